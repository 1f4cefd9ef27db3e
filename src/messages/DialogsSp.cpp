// SPDX-License-Identifier: MIT
#include "DialogsSp.h"

#include "MessageLayoutNvt.h"
#include "QtTextNvt.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>
#include <QWhatsThis>

#include <array>
#include <exception>
#include <optional>

namespace {

// Each row of kButtons describes the MessageButton whose index is its position in the array. Help
// and Details carry None because their clicks go to HelpClick and DetailsClick instead of closing
// the dialog.
struct TButtonInfo {
    const char* Name;
    const char* Caption; // UTF-8
    MessageResult Result;
};

// Captions exactly as the suite has them, accelerator markers and case included.
constexpr std::array<TButtonInfo, kMessageButtonCount> kButtons{{
    {"Yes", "&Sí", MessageResult::Yes},
    {"No", "&No", MessageResult::No},
    {"OK", "Aceptar", MessageResult::OK},
    {"Abort", "Abortar", MessageResult::Abort},
    {"Retry", "&Reintentar", MessageResult::Retry},
    {"Ignore", "Ignorar", MessageResult::Ignore},
    {"Cancel", "Cancelar", MessageResult::Cancel},
    {"All", "Todo", MessageResult::All},
    {"NoToAll", "N&o a Todo", MessageResult::NoToAll},
    {"YesToAll", "Sí a todo", MessageResult::YesToAll},
    {"Help", "Ayuda", MessageResult::None},
    {"Details", "&Detalles", MessageResult::None},
}};

// The default button carries this value in its "Tag" property so showEvent can find it and give it
// focus.
constexpr int kDefaultTag = 999;
constexpr char kTagProperty[] = "Tag";
constexpr char kCancelProperty[] = "Cancel";
// Each button records its own result under this property; the close itself uses the result
// captured in the button's click lambda.
constexpr char kResultProperty[] = "ModalResult";

// Lives as long as the process, as the suite's dialogs expect.
TCaptionWidthTable captionWidths;
// The programs put the details windows in at start-up; until then Details does nothing.
TMessageDetailsHandler detailsHandler;
// Stays empty until SetApplicationHelpSource, and while it is empty ShowApplicationHelp shows
// nothing and answers false.
TApplicationHelpSource helpSource;
// Holds one queued answer, which the next ShowMessageDialogAt takes and clears; a second
// SetNextMessageAnswer before that replaces the first.
std::optional<MessageResult> nextAnswer;
// Set on every ShowMessageDialogAt call, whether the dialog is shown, answered from the hook, or
// refused with None.
QString lastMessageText;

QString ApplicationTitle() {
    return QGuiApplication::applicationDisplayName();
}

// Used only when the caller's caption is empty. Custom has no caption of its own and falls back to
// the application's display name.
QString DefaultCaption(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning:
        return QStringLiteral("Advertencia");
    case MessageKind::Error:
        return QStringLiteral("Error");
    case MessageKind::Information:
        return QString::fromUtf8("Información");
    case MessageKind::Confirmation:
        return QString::fromUtf8("Confirmación");
    case MessageKind::Custom:
        break;
    }
    return ApplicationTitle();
}

// Custom gets no icon, so the layout leaves no room for one and the text starts at the left
// margin.
std::optional<QStyle::StandardPixmap> KindIcon(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning:
        return QStyle::SP_MessageBoxWarning;
    case MessageKind::Error:
        return QStyle::SP_MessageBoxCritical;
    case MessageKind::Information:
        return QStyle::SP_MessageBoxInformation;
    case MessageKind::Confirmation:
        return QStyle::SP_MessageBoxQuestion;
    case MessageKind::Custom:
        break;
    }
    return std::nullopt;
}

// A widget not yet placed on a screen falls back to the primary screen. That can still be null,
// and BuildMessageDialog then lays out against 640 x 480.
QScreen* ScreenOf(const QWidget* widget) {
    QScreen* screen = widget->screen();
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

} // namespace

// CustomizeWindowHint keeps only the listed decorations: a title bar, system menu and close box,
// with no minimise or maximise. The font is the one Qt uses for message box labels, and every
// later measurement is taken in it.
TMessageForm::TMessageForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setFont(QApplication::font("QMessageBoxLabel"));
    setLayoutDirection(QGuiApplication::layoutDirection());
}

// The dialog's exec() codes are MessageResult values, so closing without a button returns Cancel's
// code to ShowMessageDialogAt.
void TMessageForm::reject() {
    done(static_cast<int>(MessageResult::Cancel));
}

// Raising and activating first lets the default button take focus in an active window. When no
// button is tagged, Qt's own focus choice stands.
void TMessageForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    raise();
    activateWindow();
    for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->property(kTagProperty).toInt() == kDefaultTag) {
            button->setFocus(Qt::ActiveWindowFocusReason);
            break;
        }
    }
}

void TMessageForm::keyPressEvent(QKeyEvent* event) {
    // Escape belongs to the cancel button alone; without one it does nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // click() runs the cancel button's normal handler, so Escape answers that button's own
        // result, for example No in AskYesNo, not Cancel.
        for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->property(kCancelProperty).toBool()) {
                button->click();
                break;
            }
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The help popup appears at the Help button's top-left corner, or at the dialog's when there is no
// Help button.
void TMessageForm::HelpClick() {
    const QWidget* help = findChild<QPushButton*>(QStringLiteral("Help"), Qt::FindDirectChildrenOnly);
    const QPoint at = help != nullptr ? help->mapToGlobal(QPoint(0, 0)) : mapToGlobal(QPoint(0, 0));
    ShowApplicationHelp(FHelpContext, FHelpFile, at, this);
}

// The handler receives the dialog itself, and the dialog stays open afterwards.
void TMessageForm::DetailsClick() {
    if (!detailsHandler) {
        return;
    }
    try {
        detailsHandler(this);
    } catch (const std::exception& error) {
        // No exception may leave a click handler; report it as the application would.
        ShowErrorMessage(this, ToQString(error.what()));
    }
}

TMessageForm* BuildMessageDialog(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                 MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton) {
    // A widget owner becomes the parent. A null owner leaves the form parentless, and the caller
    // alone deletes it.
    auto* parentWidget = qobject_cast<QWidget*>(owner);
    auto* form = new TMessageForm(parentWidget);
    if (owner != nullptr && parentWidget == nullptr) {
        // The connection uses the form as its context, so it is dropped when the form is deleted
        // first and cannot delete it twice.
        QObject::connect(owner, &QObject::destroyed, form, [form] { delete form; });
    }

    const QFontMetrics metrics(form->font());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QString message = WithLineFeeds(text);
    const QScreen* screen = ScreenOf(form);
    const QRect screenRect = screen != nullptr ? screen->geometry() : QRect(0, 0, 640, 480);
    // A zero height with TextWordWrap lets the bounding rectangle grow downwards. For a 1920-pixel
    // screen, lines wrap at 960 pixels.
    const QRect textRect = metrics.boundingRect(QRect(0, 0, screenRect.width() / 2, 0),
                                                Qt::AlignLeft | Qt::TextWordWrap | Qt::TextExpandTabs, message);

    TMessageLayoutInput input;
    // The width of the 52 letters, divided by 52 and truncated, gives the average character width
    // used for the dialog units.
    input.AvgX = AverageCharWidth(metrics.horizontalAdvance(letters));
    input.AvgY = metrics.height();
    input.TextWidth = textRect.width();
    input.TextHeight = textRect.height();
    const std::optional<QStyle::StandardPixmap> icon = KindIcon(kind);
    input.HasIcon = icon.has_value();
    input.Buttons = buttons.Bits();
    for (int i = 0; i < kMessageButtonCount; ++i) {
        if (buttons.Contains(static_cast<MessageButton>(i))) {
            // The measuring lambda runs only while the process-wide table holds 0 for the button,
            // so a later dialog in another font reuses the first width.
            input.CaptionWidths[static_cast<size_t>(i)] = captionWidths.Entry(i, [&] {
                const QString buttonCaption = QString::fromUtf8(kButtons[static_cast<size_t>(i)].Caption);
                return metrics.size(Qt::TextSingleLine | Qt::TextShowMnemonic, buttonCaption).width();
            });
        }
    }
    input.ScreenWidth = screenRect.width();
    input.ScreenHeight = screenRect.height();
    // The window exists from here on, so the frame it will get is known where the platform tells it.
    form->winId();
    const QSize frame = form->frameGeometry().size() - form->geometry().size();
    input.FrameWidth = frame.width();
    input.FrameHeight = frame.height();
    input.RightToLeft = form->layoutDirection() == Qt::RightToLeft;
    // Left and Top come back relative to the screen, so the screen's origin is added when the form
    // is moved.
    const TMessageLayout layout = LayOutMessage(input);

    form->setFixedSize(layout.ClientWidth, layout.ClientHeight);
    form->move(screenRect.left() + layout.Left, screenRect.top() + layout.Top);
    form->setWindowTitle(!caption.isEmpty() ? caption : DefaultCaption(kind));

    if (icon) {
        auto* image = new QLabel(form);
        image->setObjectName(QStringLiteral("Image"));
        image->setPixmap(form->style()->standardIcon(*icon, nullptr, form).pixmap(kMessageIconSize, kMessageIconSize));
        image->setGeometry(layout.Icon.Left, layout.Icon.Top, layout.Icon.Width, layout.Icon.Height);
    }

    auto* label = new QLabel(form);
    label->setObjectName(QStringLiteral("Message"));
    // Plain text format means markup characters in the message are shown literally rather than
    // interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(message);
    label->setGeometry(layout.Text.Left, layout.Text.Top, layout.Text.Width, layout.Text.Height);

    // Creation in index order gives the tab order.
    for (const TMessageButtonPlace& place : layout.Buttons) {
        // layout.Buttons lists only the buttons in the set, in index order, so each Index selects
        // its row in kButtons.
        const TButtonInfo& info = kButtons[static_cast<size_t>(place.Index)];
        const auto index = static_cast<MessageButton>(place.Index);
        auto* button = new QPushButton(QString::fromUtf8(info.Caption), form);
        button->setObjectName(QString::fromLatin1(info.Name));
        // With autoDefault set, Enter presses whichever button has focus. If defaultButton is not
        // in the set, no button is made default or tagged.
        button->setAutoDefault(true);
        button->setProperty(kResultProperty, static_cast<int>(info.Result));
        if (index == defaultButton) {
            button->setDefault(true);
            button->setProperty(kTagProperty, kDefaultTag);
        }
        if (index == cancelButton) {
            button->setProperty(kCancelProperty, true);
        }
        button->setGeometry(place.Rect.Left, place.Rect.Top, place.Rect.Width, place.Rect.Height);
        if (index == MessageButton::Help) {
            QObject::connect(button, &QPushButton::clicked, form, &TMessageForm::HelpClick);
        } else if (index == MessageButton::Details) {
            QObject::connect(button, &QPushButton::clicked, form, &TMessageForm::DetailsClick);
        } else {
            // The result is captured by value, so the lambda does not depend on kButtons or the
            // loop variable after it runs.
            QObject::connect(button, &QPushButton::clicked, form,
                             [form, result = info.Result] { form->done(static_cast<int>(result)); });
        }
    }
    return form;
}

MessageResult ShowMessageDialogAt(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                  MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton,
                                  int helpContext, int x, int y, const QString& helpFile) {
    // The text is remembered before the test hook is consulted, so LastMessageText also reports
    // messages that were never shown.
    lastMessageText = text;
    if (nextAnswer) {
        const MessageResult answer = *nextAnswer;
        nextAnswer.reset();
        return answer;
    }

    QWidget* ownerForm = nullptr;
    // The walk stops at the first window on the owner chain. If a parent on the way is the
    // application object, nothing is shown and None is returned. A chain that ends without a
    // window, including a null owner or the application object passed directly, shows the dialog
    // with no owner.
    for (QObject* current = owner; current != nullptr;) {
        if (auto* widget = qobject_cast<QWidget*>(current); widget != nullptr && widget->isWindow()) {
            ownerForm = widget;
            break;
        }
        current = current->parent();
        if (current != nullptr && current == QCoreApplication::instance()) {
            return MessageResult::None;
        }
    }

    // The owner form may go while the dialog is up and take the dialog with it.
    const QPointer<TMessageForm> form =
        BuildMessageDialog(ownerForm, text, kind, caption, buttons, defaultButton, cancelButton);
    // If the owner window deletes the form during exec, the QPointer becomes null and this guard's
    // delete does nothing.
    const auto release = qScopeGuard([&form] { delete form.data(); });
    form->SetHelpContext(helpContext);
    form->SetHelpFile(helpFile);

    // Starts from the screen-centred position from the layout; a non-negative x or y replaces that
    // coordinate alone.
    QPoint position = form->pos();
    if (x >= 0) {
        position.setX(x);
    }
    if (y >= 0) {
        position.setY(y);
    }
    // Only when both coordinates are left out and an owner window exists does the dialog centre on
    // the owner's outer rectangle instead.
    if (x < 0 && y < 0 && ownerForm != nullptr) {
        const QRect ownerRect = ownerForm->frameGeometry();
        const QSize outer = form->frameGeometry().size();
        int left = 0;
        int top = 0;
        CentreOn({ownerRect.left(), ownerRect.top(), ownerRect.width(), ownerRect.height()}, outer.width(),
                 outer.height(), left, top);
        position = QPoint(left, top);
    }
    form->move(position);

    // A busy cursor of the caller must not stay over the dialog; it is not brought back.
    while (QGuiApplication::overrideCursor() != nullptr) {
        QGuiApplication::restoreOverrideCursor();
    }
    // exec() returns the code given to done(), either by a button's lambda or by reject(), and
    // that code is a MessageResult value.
    return static_cast<MessageResult>(form->exec());
}

MessageResult ShowMessageDialog(QObject* owner, const QString& text, MessageKind kind, const QString& caption,
                                MessageButtons buttons, MessageButton defaultButton, MessageButton cancelButton,
                                int helpContext) {
    return ShowMessageDialogAt(owner, text, kind, caption, buttons, defaultButton, cancelButton, helpContext, -1, -1,
                               QString());
}

// No is the cancel button, so Escape answers No, while the close box answers Cancel through
// reject().
MessageResult AskYesNo(QObject* owner, const QString& text, bool defaultNo) {
    return ShowMessageDialog(owner, text, MessageKind::Warning, ApplicationTitle(),
                             {MessageButton::Yes, MessageButton::No},
                             defaultNo ? MessageButton::No : MessageButton::Yes, MessageButton::No, 0);
}

// OK is both the default and the cancel button, so Enter and Escape both answer OK.
void ShowErrorMessage(QObject* owner, const QString& text) {
    ShowMessageDialog(owner, text, MessageKind::Error, ApplicationTitle(), {MessageButton::OK}, MessageButton::OK,
                      MessageButton::OK, 0);
}

void SetMessageDetailsHandler(TMessageDetailsHandler handler) {
    detailsHandler = std::move(handler);
}

void SetApplicationHelpSource(TApplicationHelpSource source) {
    helpSource = std::move(source);
}

bool ShowApplicationHelp(int helpContext, const QString& helpFile, const QPoint& globalPos, QWidget* over) {
    if (!helpSource) {
        return false;
    }
    const QString topic = helpSource(helpContext, helpFile);
    if (topic.isEmpty()) {
        return false;
    }
    QWhatsThis::showText(globalPos, topic, over);
    return true;
}

void SetNextMessageAnswer(MessageResult result) {
    nextAnswer = result;
}

QString LastMessageText() {
    return lastMessageText;
}
