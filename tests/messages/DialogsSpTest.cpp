// SPDX-License-Identifier: MIT
#include "DialogsSp.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "MessageLayoutNvt.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWhatsThis>
#include <QtWidgets/qtestsupport_widgets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// Failures name an answer by its number.
std::ostream& operator<<(std::ostream& out, MessageResult result) {
    // Prints the answer's integer value so gtest failure messages can show it.
    return out << static_cast<int>(result);
}

namespace {

// Milliseconds RunModal waits before closing a dialog that is still up.
constexpr int kGuardMs = 5000;
// No dialog answers this: what a call that never returned leaves behind.
constexpr auto kUnanswered = static_cast<MessageResult>(-1);

// Expected geometry comes from the form's own font: the average width of the 52 letters and the
// line height, passed to ComputeDialogMetrics.
TDialogMetrics MetricsOf(const QWidget* form) {
    const QFontMetrics fm(form->font());
    return ComputeDialogMetrics(
        AverageCharWidth(fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))),
        fm.height());
}

// Looks only at direct children, by object name; it gives nullptr when there is no such label, as
// with "Image" for the Custom kind.
QLabel* Label(const QWidget* form, const char* name) {
    return form->findChild<QLabel*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// findChildren returns children in the order they were created, so this vector shows the order in
// which the dialog added its buttons.
std::vector<QPushButton*> Buttons(const QWidget* form) {
    const QList<QPushButton*> buttons = form->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    return {buttons.begin(), buttons.end()};
}

QStringList Names(const std::vector<QPushButton*>& buttons) {
    QStringList names;
    for (const QPushButton* button : buttons) {
        names << button->objectName();
    }
    return names;
}

// The style's icon for a kind, drawn at 32 by 32, to be compared pixel for pixel with the dialog's
// image.
QImage KindImage(QStyle::StandardPixmap icon) {
    return QApplication::style()->standardIcon(icon).pixmap(32, 32).toImage();
}

// A key as the user types it, sent where the keyboard focus is.
void PressKey(int key) {
    // A dialog without a focused control still gets the key through the active modal widget; the
    // assertion returns from PressKey when neither exists.
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr) {
        target = QApplication::activeModalWidget();
    }
    ASSERT_NE(target, nullptr);
    // sendEvent delivers at once, so the dialog has handled both press and release before PressKey
    // returns.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Runs `show` and, once its dialog is up and active, `drive` on it. A dialog
// still up after the guard time is closed and the test fails, so nothing hangs.
// Answers whether drive ran.
bool RunModal(const std::function<void()>& show, const std::function<void(TMessageForm*)>& drive) {
    bool driven = false;
    bool timedOut = false;
    QTimer poll;
    poll.setInterval(10);
    // show blocks in the dialog's own event loop, so this timer, firing inside that loop every 10
    // ms, is what finds the active modal TMessageForm; driven makes sure drive runs at most once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* form = qobject_cast<TMessageForm*>(QApplication::activeModalWidget());
        if (form == nullptr || driven) {
            return;
        }
        driven = true;
        poll.stop();
        // Waits up to two seconds for the window to become active so that focus and key events
        // reach it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(form, 2000));
        drive(form);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* form = qobject_cast<TMessageForm*>(QApplication::activeModalWidget())) {
            timedOut = true;
            // The result -99 is not used by any button, and timedOut makes the test fail
            // afterwards.
            form->done(-99);
        }
    });
    poll.start();
    guard.start(kGuardMs);
    // If show returns without opening a dialog (a preset answer, or an owner that prevents
    // showing), the poll never fires with a form and RunModal answers false.
    show();
    poll.stop();
    guard.stop();
    EXPECT_FALSE(timedOut) << "the dialog did not close";
    return driven;
}

class DialogsSp : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the application title, which the Custom kind and ShowErrorMessage use as their
        // caption.
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Norvanta Prueba"));
        SetMessageDetailsHandler({});
        SetApplicationHelpSource({});
        // Override cursors are stacked for the whole application, so every one left by an earlier
        // test is popped.
        while (QGuiApplication::overrideCursor() != nullptr) {
            QGuiApplication::restoreOverrideCursor();
        }
    }
    void TearDown() override {
        SetMessageDetailsHandler({});
        SetApplicationHelpSource({});
    }

    // The form has no parent, so the unique_ptr is its only owner; OK is the default button and
    // Cancel the cancel button.
    static std::unique_ptr<TMessageForm> Build(const QString& text, MessageKind kind, MessageButtons buttons,
                                               const QString& caption = QString()) {
        return std::unique_ptr<TMessageForm>(
            BuildMessageDialog(nullptr, text, kind, caption, buttons, MessageButton::OK, MessageButton::Cancel));
    }

    // Centring is checked against this geometry's width and height; its origin is not taken into
    // account.
    static QRect Screen() { return QGuiApplication::primaryScreen()->geometry(); }
};

TEST_F(DialogsSp, KindGivesIconCaptionAndTextPlace) {
    struct {
        MessageKind Kind;
        QString Caption;
        bool HasIcon;
        QStyle::StandardPixmap Icon;
    } const rows[] = {
        {MessageKind::Warning, QStringLiteral("Advertencia"), true, QStyle::SP_MessageBoxWarning},
        {MessageKind::Error, QStringLiteral("Error"), true, QStyle::SP_MessageBoxCritical},
        {MessageKind::Information, QString::fromUtf8("Información"), true, QStyle::SP_MessageBoxInformation},
        {MessageKind::Confirmation, QString::fromUtf8("Confirmación"), true, QStyle::SP_MessageBoxQuestion},
        {MessageKind::Custom, QStringLiteral("Norvanta Prueba"), false, QStyle::SP_MessageBoxWarning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Caption.toStdString());
        const auto form = Build(QStringLiteral("Hola"), row.Kind, {MessageButton::OK});
        const TDialogMetrics m = MetricsOf(form.get());
        EXPECT_EQ(form->windowTitle(), row.Caption);

        QLabel* message = Label(form.get(), "Message");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), QStringLiteral("Hola"));
        // The text starts one vertical margin below the top, level with the icon.
        EXPECT_EQ(message->y(), m.VertMargin);
        EXPECT_EQ(message->height(), QFontMetrics(form->font()).height());
        // With an icon, the icon's 32 pixels count as the height of the top row; without one, the
        // label's single line does.
        const int iconTextHeight = row.HasIcon ? 32 : message->height();
        // Example: with VertMargin 10, VertSpacing 8 and ButtonHeight 25, a dialog with an icon is
        // 32 + 25 + 8 + 20 = 85 pixels high.
        EXPECT_EQ(form->height(), iconTextHeight + m.ButtonHeight + m.VertSpacing + 2 * m.VertMargin);

        QLabel* image = Label(form.get(), "Image");
        if (!row.HasIcon) {
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(message->x(), m.HorzMargin);
            continue;
        }
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->geometry(), QRect(m.HorzMargin, m.VertMargin, 32, 32));
        // The text starts after the icon plus the horizontal spacing.
        EXPECT_EQ(message->x(), image->x() + 32 + m.HorzSpacing);
        const QImage shown = image->pixmap().toImage();
        EXPECT_EQ(shown, KindImage(row.Icon));
        for (const auto& other : rows) {
            // A style may draw two kinds with the same picture, so the image is compared only with
            // icons that really look different.
            if (other.HasIcon && other.Icon != row.Icon && KindImage(other.Icon) != KindImage(row.Icon)) {
                EXPECT_NE(shown, KindImage(other.Icon));
            }
        }
    }

    // A caption passed by the caller replaces the kind's caption.
    const auto titled = Build(QStringLiteral("Hola"), MessageKind::Error, {}, QStringLiteral("Mi título"));
    EXPECT_EQ(titled->windowTitle(), QStringLiteral("Mi título"));
}

TEST_F(DialogsSp, LongTextWrapsAtHalfTheScreenAndLineBreaksCount) {
    QString longText;
    // Sixty words are far wider than half of any common screen, so the text has to wrap.
    for (int i = 0; i < 60; ++i) {
        longText += QStringLiteral("palabra ");
    }
    const auto shortForm = Build(QStringLiteral("Breve"), MessageKind::Custom, {MessageButton::OK});
    const auto longForm = Build(longText.trimmed(), MessageKind::Custom, {MessageButton::OK});
    const int lineHeight = QFontMetrics(longForm->font()).height();
    QLabel* shortLabel = Label(shortForm.get(), "Message");
    QLabel* longLabel = Label(longForm.get(), "Message");

    // The width is at most half the screen and less than one word short of it, which shows the
    // wrap uses the full limit.
    EXPECT_LE(longLabel->width(), Screen().width() / 2);
    EXPECT_GT(longLabel->width(), Screen().width() / 2 - QFontMetrics(longForm->font()).horizontalAdvance("palabra "));
    EXPECT_GE(longLabel->height(), 3 * lineHeight);
    // The label's own height for its width equals its height, so the text was measured at the
    // width it is shown at.
    EXPECT_EQ(longLabel->heightForWidth(longLabel->width()), longLabel->height()) << "the label wraps as measured";
    // The dialog grows downwards by exactly what the text grew.
    EXPECT_EQ(longForm->height() - shortForm->height(), longLabel->height() - shortLabel->height());
    // The Custom kind has no icon, so the form is exactly the label plus two horizontal margins
    // wide.
    EXPECT_EQ(longForm->width(), longLabel->width() + 2 * MetricsOf(longForm.get()).HorzMargin);

    // The suite breaks lines with a lone carriage return; CR LF is one break too.
    for (const QString& text : {QStringLiteral("Uno\rDos"), QStringLiteral("Uno\r\nDos")}) {
        const auto form = Build(text, MessageKind::Custom, {MessageButton::OK});
        QLabel* label = Label(form.get(), "Message");
        // Both kinds of line break become a single newline in the label.
        EXPECT_EQ(label->text(), QStringLiteral("Uno\nDos"));
        EXPECT_GT(label->height(), lineHeight);
        // Between one and three line heights means exactly two lines, so CR LF does not add an
        // empty line.
        EXPECT_LT(label->height(), 3 * lineHeight);
        EXPECT_EQ(label->sizeHint().height(), label->height()) << "the label shows what was measured";
    }
}

TEST_F(DialogsSp, ButtonsInIndexOrderWithNamesCaptionsAndResults) {
    struct {
        MessageButtons Set;
        QStringList Names;
        QStringList Captions;
    } const rows[] = {
        {{MessageButton::Cancel, MessageButton::OK}, {"OK", "Cancel"}, {"Aceptar", "Cancelar"}},
        {{MessageButton::Cancel, MessageButton::No, MessageButton::Yes},
         {"Yes", "No", "Cancel"},
         {QString::fromUtf8("&Sí"), "&No", "Cancelar"}},
        {{MessageButton::Cancel, MessageButton::Ignore, MessageButton::Retry, MessageButton::Abort},
         {"Abort", "Retry", "Ignore", "Cancel"},
         {"Abortar", "&Reintentar", "Ignorar", "Cancelar"}},
        {{MessageButton::Details, MessageButton::Help, MessageButton::YesToAll, MessageButton::NoToAll,
          MessageButton::All},
         {"All", "NoToAll", "YesToAll", "Help", "Details"},
         {"Todo", "N&o a Todo", QString::fromUtf8("Sí a todo"), "Ayuda", "&Detalles"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Names.join(' ').toStdString());
        const auto form = Build(QStringLiteral("Texto"), MessageKind::Information, row.Set);
        const TDialogMetrics m = MetricsOf(form.get());
        std::vector<QPushButton*> buttons = Buttons(form.get());
        ASSERT_EQ(Names(buttons), row.Names);
        // All buttons in a dialog share the width of the first one.
        const int width = buttons.front()->width();
        // Example: three buttons 75 wide with spacing 4 take 3 × 79 − 4 = 233 pixels.
        const int group = static_cast<int>(buttons.size()) * (width + m.ButtonSpacing) - m.ButtonSpacing;
        // The group is centred with integer division, so an odd leftover pixel goes to the right.
        EXPECT_EQ(buttons.front()->x(), (form->width() - group) / 2);
        for (size_t i = 0; i < buttons.size(); ++i) {
            EXPECT_EQ(buttons[i]->text(), row.Captions[static_cast<qsizetype>(i)]);
            EXPECT_EQ(buttons[i]->width(), width);
            EXPECT_GE(width, m.ButtonWidth);
            EXPECT_EQ(buttons[i]->height(), m.ButtonHeight);
            // Information has an icon, so the button row starts below the 32-pixel icon row plus
            // margin and spacing.
            EXPECT_EQ(buttons[i]->y(), 32 + m.VertMargin + m.VertSpacing);
            if (i > 0) {
                EXPECT_EQ(buttons[i]->x(), buttons[i - 1]->x() + width + m.ButtonSpacing);
                EXPECT_EQ(buttons[i - 1]->nextInFocusChain(), buttons[i]) << "tab order is index order";
            }
        }
    }

    // Each button answers its result; Help and Details answer nothing and keep the dialog open.
    struct {
        const char* Name;
        int Result;
    } const results[] = {{"Yes", 6},    {"No", 7},  {"OK", 1},      {"Abort", 3},     {"Retry", 4}, {"Ignore", 5},
                         {"Cancel", 2}, {"All", 8}, {"NoToAll", 9}, {"YesToAll", 10}, {"Help", 0},  {"Details", 0}};
    const MessageButtons everyButton{MessageButton::Yes,      MessageButton::No,    MessageButton::OK,
                                     MessageButton::Abort,    MessageButton::Retry, MessageButton::Ignore,
                                     MessageButton::Cancel,   MessageButton::All,   MessageButton::NoToAll,
                                     MessageButton::YesToAll, MessageButton::Help,  MessageButton::Details};
    for (const auto& row : results) {
        SCOPED_TRACE(row.Name);
        const auto form = Build(QStringLiteral("Texto"), MessageKind::Warning, everyButton);
        // The form is shown so that closing it can be seen; result -1 marks that no button
        // answered.
        form->show();
        form->setResult(-1);
        auto* button = form->findChild<QPushButton*>(QString::fromLatin1(row.Name));
        ASSERT_NE(button, nullptr);
        button->click();
        if (row.Result == 0) {
            EXPECT_TRUE(form->isVisible());
            EXPECT_EQ(form->result(), -1);
        } else {
            EXPECT_FALSE(form->isVisible());
            EXPECT_EQ(form->result(), row.Result);
        }
    }
}

TEST_F(DialogsSp, CaptionWidthsOutliveTheFontThatMeasuredThem) {
    const MessageButtons set{MessageButton::Retry, MessageButton::Cancel};
    const auto first = Build(QStringLiteral("Texto"), MessageKind::Error, set);
    const QFontMetrics normal(first->font());
    // TextShowMnemonic leaves the ampersand out of the measure; 8 pixels are added to the wider
    // caption.
    const int widest = std::max(normal.size(Qt::TextShowMnemonic, QStringLiteral("&Reintentar")).width(),
                                normal.size(Qt::TextShowMnemonic, QStringLiteral("Cancelar")).width()) +
                       8;

    // A later dialog in a tiny font keeps the widths measured first, which are
    // now wider than its minimum: every button takes the widest.
    const QFont saved = QApplication::font("QMessageBoxLabel");
    QFont tiny(QStringLiteral("Liberation Mono"));
    tiny.setPixelSize(4);
    QApplication::setFont(tiny, "QMessageBoxLabel");
    const auto later = Build(QStringLiteral("Texto"), MessageKind::Error, set);
    QApplication::setFont(saved, "QMessageBoxLabel");

    // Checks that the tiny font was really applied before relying on it.
    ASSERT_EQ(later->font().pixelSize(), 4);
    const TDialogMetrics m = MetricsOf(later.get());
    // Unless the tiny font's minimum width is smaller than widest, equal widths below would prove
    // nothing.
    ASSERT_LT(m.ButtonWidth, widest);
    const std::vector<QPushButton*> buttons = Buttons(later.get());
    ASSERT_EQ(buttons.size(), 2u);
    // Both buttons keep the width measured with the normal font for the first dialog.
    EXPECT_EQ(buttons[0]->width(), widest);
    EXPECT_EQ(buttons[1]->width(), widest);
    EXPECT_EQ(buttons[1]->x(), buttons[0]->x() + widest + m.ButtonSpacing);
    EXPECT_EQ(later->width(), 2 * widest + m.ButtonSpacing + 2 * m.HorzMargin);
}

TEST_F(DialogsSp, EmptyButtonSetShowsNoButtonAndAnswersCancelOnClose) {
    MessageResult result = kUnanswered;
    const bool shown = RunModal(
        [&] {
            // Help context 0; OK and Cancel are named as default and cancel, but the set has
            // neither button.
            result = ShowMessageDialog(nullptr, QStringLiteral("Sin botones"), MessageKind::Information, QString(), {},
                                       MessageButton::OK, MessageButton::Cancel, 0);
        },
        [](TMessageForm* form) {
            const TDialogMetrics m = MetricsOf(form);
            EXPECT_TRUE(Buttons(form).empty());
            // The height still includes a button row although the set is empty.
            EXPECT_EQ(form->height(), 32 + m.ButtonHeight + m.VertSpacing + 2 * m.VertMargin);
            PressKey(Qt::Key_Return);
            PressKey(Qt::Key_Escape);
            // With no default and no cancel button, Return and Escape leave the dialog open.
            EXPECT_TRUE(form->isVisible()) << "no default and no cancel button";
            // Closing with the window's close box answers Cancel.
            form->close();
        });
    EXPECT_TRUE(shown);
    EXPECT_EQ(result, MessageResult::Cancel);
}

TEST_F(DialogsSp, ShowErrorMessageHasOneCentredAceptarForEnterAndEscape) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        int closedWith = -1;
        const bool shown =
            RunModal([] { ShowErrorMessage(nullptr, QStringLiteral("No se pudo leer el archivo.")); },
                     [&](TMessageForm* form) {
                         // Records the code the dialog finishes with; 1 is the OK result from the
                         // button table above.
                         QObject::connect(form, &QDialog::finished, [&](int r) { closedWith = r; });
                         EXPECT_EQ(form->windowTitle(), QStringLiteral("Norvanta Prueba"));
                         const std::vector<QPushButton*> buttons = Buttons(form);
                         ASSERT_EQ(buttons.size(), 1u);
                         EXPECT_EQ(buttons[0]->text(), QStringLiteral("Aceptar"));
                         // The single button carries the Tag property 999.
                         EXPECT_EQ(buttons[0]->property("Tag").toInt(), 999);
                         EXPECT_EQ(QApplication::focusWidget(), buttons[0]);
                         EXPECT_EQ(buttons[0]->x(), (form->width() - buttons[0]->width()) / 2);
                         EXPECT_EQ(Label(form, "Image")->pixmap().toImage(), KindImage(QStyle::SP_MessageBoxCritical));
                         // No owner: centred on the screen, in front.
                         const QRect frame = form->frameGeometry();
                         // On the screen each half is truncated separately: a 1920 screen and a
                         // 301 frame give 960 − 150 = 810, not 809.
                         EXPECT_EQ(frame.left(), Screen().width() / 2 - frame.width() / 2);
                         EXPECT_EQ(frame.top(), Screen().height() / 2 - frame.height() / 2);
                         EXPECT_TRUE(form->isActiveWindow());
                         PressKey(key);
                     });
        EXPECT_TRUE(shown);
        EXPECT_EQ(closedWith, 1) << key;
    }

    // Only an empty application title lets the kind's caption show.
    QGuiApplication::setApplicationDisplayName(QString());
    QString caption;
    RunModal([] { ShowErrorMessage(nullptr, QStringLiteral("x")); },
             [&](TMessageForm* form) {
                 caption = form->windowTitle();
                 PressKey(Qt::Key_Return);
             });
    // With an empty application title, the Error kind's own caption is used.
    EXPECT_EQ(caption, QStringLiteral("Error"));
}

TEST_F(DialogsSp, AskYesNoFocusesTheDefaultAndAnswersKeys) {
    struct {
        bool DefaultNo;
        std::vector<int> Keys; // empty: the close box
        const char* Focused;
        MessageResult Expected;
    } const rows[] = {
        {true, {Qt::Key_Escape}, "No", MessageResult::No},
        {true, {Qt::Key_Return}, "No", MessageResult::No},
        {false, {Qt::Key_Return}, "Yes", MessageResult::Yes},
        {false, {Qt::Key_Escape}, "Yes", MessageResult::No},
        {false, {Qt::Key_Tab, Qt::Key_Return}, "Yes", MessageResult::No},
        {true, {Qt::Key_Tab, Qt::Key_Return}, "No", MessageResult::Yes},
        {true, {}, "No", MessageResult::Cancel},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.DefaultNo << " " << row.Keys.size() << " " << row.Expected);
        MessageResult result = kUnanswered;
        RunModal([&] { result = AskYesNo(nullptr, QString::fromUtf8("¿Reemplazar el archivo?"), row.DefaultNo); },
                 [&](TMessageForm* form) {
                     EXPECT_EQ(form->windowTitle(), QStringLiteral("Norvanta Prueba"));
                     EXPECT_EQ(Names(Buttons(form)), QStringList({"Yes", "No"}));
                     EXPECT_EQ(Label(form, "Image")->pixmap().toImage(), KindImage(QStyle::SP_MessageBoxWarning));
                     ASSERT_NE(QApplication::focusWidget(), nullptr);
                     EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(row.Focused));
                     for (const int key : row.Keys) {
                         PressKey(key);
                     }
                     if (row.Keys.empty()) {
                         form->close();
                     }
                 });
        EXPECT_EQ(result, row.Expected);
    }
}

TEST_F(DialogsSp, OwnerChainDecidesWhereTheDialogShows) {
    QWidget window;
    window.setGeometry(60, 40, 600, 450);
    auto* field = new QWidget(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QObject orphan;
    // An object owned by the application; the scope guard deletes it when the test ends.
    QObject* appChild = new QObject(QCoreApplication::instance());
    const auto dropAppChild = qScopeGuard([appChild] { delete appChild; });

    enum class Place { Screen, Window, Given, Nothing };
    struct {
        const char* Name;
        QObject* Owner;
        // -1 for X or Y means the position is not given.
        int X, Y;
        Place Where;
    } const rows[] = {
        {"none", nullptr, -1, -1, Place::Screen},
        {"application", QCoreApplication::instance(), -1, -1, Place::Screen},
        {"parentless object", &orphan, -1, -1, Place::Screen},
        {"control of a window", field, -1, -1, Place::Window},
        {"window", &window, -1, -1, Place::Window},
        {"object of the application", appChild, -1, -1, Place::Nothing},
        {"x and y", field, 10, 20, Place::Given},
        {"x only", nullptr, 10, -1, Place::Given},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        MessageResult result = kUnanswered;
        QRect frame;
        QWidget* parent = nullptr;
        const bool shown = RunModal(
            [&] {
                result = ShowMessageDialogAt(row.Owner, QStringLiteral("Aviso"), MessageKind::Information, QString(),
                                             {MessageButton::OK}, MessageButton::OK, MessageButton::OK, 0, row.X, row.Y,
                                             QString());
            },
            [&](TMessageForm* form) {
                frame = form->frameGeometry();
                parent = form->parentWidget();
                PressKey(Qt::Key_Return);
            });
        // An owner that is an object of the application makes the call answer None without showing
        // anything.
        if (row.Where == Place::Nothing) {
            EXPECT_FALSE(shown);
            EXPECT_EQ(result, MessageResult::None);
            continue;
        }
        ASSERT_TRUE(shown);
        EXPECT_EQ(result, MessageResult::OK);
        // On the screen each half is truncated on its own; on a window the difference is halved.
        const QRect owner = window.frameGeometry();
        // Centring on a window halves the difference: a 600-wide owner frame and a 301-wide dialog
        // give owner.left() + 149.
        const int centredX = row.Where == Place::Window ? owner.left() + (owner.width() - frame.width()) / 2
                                                        : Screen().width() / 2 - frame.width() / 2;
        const int centredY = row.Where == Place::Window ? owner.top() + (owner.height() - frame.height()) / 2
                                                        : Screen().height() / 2 - frame.height() / 2;
        // The dialog's parent is the window whenever the owner is inside it, including the field
        // with a given position.
        EXPECT_EQ(parent, row.Where == Place::Window || row.Owner == field ? &window : nullptr);
        if (row.Where == Place::Given) {
            EXPECT_EQ(frame.left(), row.X);
            // With only X given, Y falls back to the centred value.
            EXPECT_EQ(frame.top(), row.Y >= 0 ? row.Y : centredY);
        } else {
            EXPECT_EQ(frame.left(), centredX);
            EXPECT_EQ(frame.top(), centredY);
        }
    }
}

TEST_F(DialogsSp, BusyCursorIsResetToTheArrowAndStaysSo) {
    // Two cursors are stacked, so popping only the top one would still leave the wait cursor.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    const QCursor* duringDialog = QGuiApplication::overrideCursor();
    RunModal([] { ShowErrorMessage(nullptr, QStringLiteral("Ocupado")); },
             [&](TMessageForm*) {
                 duringDialog = QGuiApplication::overrideCursor();
                 PressKey(Qt::Key_Escape);
             });
    // The whole stack is gone while the dialog is up, and no cursor is pushed back after it
    // closes.
    EXPECT_EQ(duringDialog, nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(DialogsSp, HelpAndDetailsWorkWhileTheDialogStaysOpen) {
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        std::vector<std::pair<int, QString>> helpAsked;
        std::vector<QWidget*> detailsFor;
        if (installed) {
            // The help source records the context and file it was asked for and gives the topic
            // text to show.
            SetApplicationHelpSource([&](int context, const QString& file) {
                helpAsked.emplace_back(context, file);
                return QStringLiteral("Tema de ayuda");
            });
            SetMessageDetailsHandler([&](QWidget* dialog) { detailsFor.push_back(dialog); });
        }
        TMessageForm* seen = nullptr;
        bool helpShown = false;
        MessageResult result = kUnanswered;
        RunModal(
            [&] {
                result = ShowMessageDialogAt(nullptr, QStringLiteral("Con ayuda"), MessageKind::Confirmation, QString(),
                                             {MessageButton::OK, MessageButton::Help, MessageButton::Details},
                                             MessageButton::OK, MessageButton::OK, 1234, -1, -1,
                                             QStringLiteral("suite.hlp"));
            },
            [&](TMessageForm* form) {
                seen = form;
                EXPECT_EQ(form->HelpContext(), 1234);
                form->findChild<QPushButton*>(QStringLiteral("Help"))->click();
                // Help counts as shown if What's This mode is on or a visible QWhatsThat popup is
                // on screen.
                helpShown = QWhatsThis::inWhatsThisMode() || [] {
                    for (const QWidget* w : QApplication::topLevelWidgets()) {
                        if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QWhatsThat") {
                            return true;
                        }
                    }
                    return false;
                }();
                form->findChild<QPushButton*>(QStringLiteral("Details"))->click();
                EXPECT_TRUE(form->isVisible());
                // After Details the dialog is still the active modal one, so its loop keeps going
                // until OK.
                EXPECT_EQ(QApplication::activeModalWidget(), form);
                form->findChild<QPushButton*>(QStringLiteral("OK"))->click();
            });
        EXPECT_EQ(result, MessageResult::OK);
        EXPECT_EQ(helpShown, installed);
        if (installed) {
            EXPECT_EQ(helpAsked, (std::vector<std::pair<int, QString>>{{1234, QStringLiteral("suite.hlp")}}));
            EXPECT_EQ(detailsFor, std::vector<QWidget*>{seen});
        }
        // Hides any help popup and clears the handlers so the next round and the next test start
        // without them.
        QWhatsThis::hideText();
        SetApplicationHelpSource({});
        SetMessageDetailsHandler({});
    }
}

TEST_F(DialogsSp, FailingDetailsIsReportedNotThrownThroughTheClick) {
    // The suite's errors carry CP1252 text, accents included.
    SetMessageDetailsHandler([](QWidget*) { throw ENvtError(Cp("No hay detalles de la conexión.")); });
    const auto form = Build(QStringLiteral("Texto"), MessageKind::Error, {MessageButton::OK, MessageButton::Details});
    // A preset answer lets the dialog reporting the error return without being shown.
    SetNextMessageAnswer(MessageResult::OK);
    form->findChild<QPushButton*>(QStringLiteral("Details"))->click();
    // The click did not throw; the error was reported as a message whose text, turned into UTF-8,
    // is recorded.
    EXPECT_EQ(LastMessageText(), QString::fromUtf8("No hay detalles de la conexión."));
}

TEST_F(DialogsSp, NextAnswerIsUsedOnceWithoutShowing) {
    // The preset answer is used by the next message instead of showing it, and its text is still
    // recorded.
    SetNextMessageAnswer(MessageResult::No);
    MessageResult result = kUnanswered;
    const bool shown = RunModal([&] { result = AskYesNo(nullptr, QStringLiteral("¿Seguir?"), false); },
                                [](TMessageForm*) { PressKey(Qt::Key_Escape); });
    EXPECT_FALSE(shown);
    EXPECT_EQ(result, MessageResult::No);
    EXPECT_EQ(LastMessageText(), QStringLiteral("¿Seguir?"));

    const bool shownAfter = RunModal([&] { result = AskYesNo(nullptr, QStringLiteral("Otra"), false); },
                                     [](TMessageForm*) { PressKey(Qt::Key_Return); });
    // The preset was used up by the first call, so this dialog is shown, and Return answers the
    // default Yes.
    EXPECT_TRUE(shownAfter);
    EXPECT_EQ(result, MessageResult::Yes);
}

TEST_F(DialogsSp, BuiltDialogBelongsToItsOwner) {
    QWidget window;
    QPointer<TMessageForm> ofWindow = BuildMessageDialog(&window, QStringLiteral("a"), MessageKind::Custom, QString(),
                                                         {MessageButton::OK}, MessageButton::OK, MessageButton::OK);
    // A dialog built for a window has it as parent but is still a window of its own.
    EXPECT_EQ(ofWindow->parentWidget(), &window);
    EXPECT_TRUE(ofWindow->isWindow());

    auto owner = std::make_unique<QObject>();
    QPointer<TMessageForm> ofObject = BuildMessageDialog(owner.get(), QStringLiteral("b"), MessageKind::Custom,
                                                         QString(), {}, MessageButton::OK, MessageButton::OK);
    ASSERT_FALSE(ofObject.isNull());
    // A dialog owned by a plain object is deleted with it, which the QPointer shows by becoming
    // null.
    owner.reset();
    EXPECT_TRUE(ofObject.isNull());
}

} // namespace
