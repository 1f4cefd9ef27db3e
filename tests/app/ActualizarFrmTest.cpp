// SPDX-License-Identifier: MIT
#include "ActualizarFrm.h"

#include "ApplicationNvt.h"
#include "ButtonNvt.h"
#include "Cp1252.h"
#include "DialogsSp.h"
#include "ErrorNvt.h"
#include "HistoriaFrm.h"
#include "TempDir.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

// The same QString printer for gtest's failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Plays the engine's part: each event of the window runs what the test scripts.
struct TScript {
    std::function<void(IActualizarView&, const std::optional<std::string>&)> FormCreate;
    std::function<void(IActualizarView&)> Actualizar;
    std::function<void(IActualizarView&)> VerMejoras;
    int Destroyed = 0;
};

// Forwards each engine event to the script, with the view the form handed the factory. It keeps
// references, so both the view and the script must outlive it.
class TScriptedEngine final : public IActualizarEngine {
public:
    TScriptedEngine(IActualizarView& view, TScript& script) : FView(view), FScript(script) {}
    void FormCreate(const std::optional<std::string>& group) override {
        if (FScript.FormCreate) {
            FScript.FormCreate(FView, group);
        }
    }
    void btnActualizarOnClick() override {
        if (FScript.Actualizar) {
            FScript.Actualizar(FView);
        }
    }
    void btnVerMejorasOnClick() override {
        if (FScript.VerMejoras) {
            FScript.VerMejoras(FView);
        }
    }
    void FormDestroy() override { ++FScript.Destroyed; }

private:
    IActualizarView& FView;
    TScript& FScript;
};

class ActualizarFrm : public ::testing::Test {
protected:
    void SetUp() override {
        AddSuiteFonts();
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Actualizar programas Norvanta"));
        // The factory captures this, so the engine reaches the fixture's FScript, which a test may
        // fill in after the form exists.
        FForm = std::make_unique<TActualizarForm>(
            [this](IActualizarView& view) { return std::make_unique<TScriptedEngine>(view, FScript); });
    }

    // Centres the window before showing it; the layout test's last check measures this centring.
    void ShowForm() {
        FForm->CenterOnScreen();
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(FForm.get()));
    }

    // A missing child is reported by name, but nullptr is still returned, so a caller that uses it
    // will crash after the report.
    template <typename T> T* Find(const char* name) const {
        T* child = FForm->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QTextEdit* Log() const { return Find<QTextEdit>("reInfo"); }
    TnvtButton* Button(const char* name) const { return Find<TnvtButton>(name); }

    // Enabled state of "Ver mejoras", "Actualizar", "Cancelar", and the cancel button's caption.
    std::string Buttons() const {
        std::string s;
        for (const char* name : {"btnVerMejoras", "btnActualizar", "btnCancelar"}) {
            s += Button(name)->isEnabled() ? '1' : '0';
        }
        return s + " " + Button("btnCancelar")->text().toStdString();
    }

    // Declared before FForm, so it is destroyed after it: the engine's reference to the script
    // stays valid through FormDestroy.
    TScript FScript;
    std::unique_ptr<TActualizarForm> FForm;
};

// Counts the paint events a widget receives.
class TPaintCounter final : public QObject {
public:
    // The filter returns false, so every paint still reaches the widget; it is only counted.
    explicit TPaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++Count;
        }
        return false;
    }
};

} // namespace

// Checks each control's geometry and caption, the window's font, flags and tab order, and its
// placement on the screen.
TEST_F(ActualizarFrm, LaysOutTheWindowAsTheSuiteDesignedIt) {
    struct Case {
        const char* name;
        QRect geometry;
        const char* caption;
    };
    const Case cases[] = {
        {"lblInfo", QRect(8, 8, 367, 39),
         "Recuerde que si opera en una red local con varias estaciones de trabajo, es necesario actualizar los "
         "programas Norvanta de todos los equipos antes de entrar al sistema."},
        {"btnVerMejoras", QRect(405, 8, 75, 22), "Ver &mejoras"},
        {"btnActualizar", QRect(405, 36, 75, 22), "&Actualizar"},
        {"lblActualizar", QRect(), "&Programas que tienen mejoras para su equipo:"}, // sized to its caption
        {"btnCancelar", QRect(405, 64, 75, 22), "Cancelar"},
        {"reInfo", QRect(8, 83, 385, 257), ""},
        {"pbDownload", QRect(8, 347, 385, 19), ""},
    };
    ShowForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QWidget* widget = Find<QWidget>(c.name);
        if (c.geometry.isValid()) {
            EXPECT_EQ(widget->geometry(), c.geometry);
        }
        const QVariant text = widget->property("text");
        // Widgets without a text property are skipped, as is the progress bar, whose text is its
        // percentage and not a caption.
        if (text.isValid() && !qobject_cast<const QProgressBar*>(widget)) {
            EXPECT_EQ(text.toString(), QString::fromUtf8(c.caption));
        }
    }
    EXPECT_EQ(Find<QLabel>("lblActualizar")->pos(), QPoint(8, 64));
    // Nothing the window says is clipped: a label without word wrap is as wide as
    // its caption, and the wrapped reminder fits its box.
    for (const QLabel* label : FForm->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QFontMetrics metrics = label->fontMetrics();
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height());
        } else {
            // The '&' accelerator marker is not drawn, so it is left out of the width the caption
            // needs.
            const QString caption = QString(label->text()).remove(QLatin1Char('&'));
            EXPECT_GE(label->width(), metrics.horizontalAdvance(caption));
            EXPECT_GE(label->height(), metrics.height());
        }
    }
    EXPECT_EQ(FForm->size(), QSize(486, 347));
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Actualizar programas Norvanta"));
    EXPECT_FALSE(FForm->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(FForm->font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(FForm->font().pointSize(), 8);
    EXPECT_EQ(QFontInfo(FForm->font()).family(), QStringLiteral("Tahoma")); // the stand-in was added
    EXPECT_EQ(Log()->font().family(), QStringLiteral("Courier New"));
    EXPECT_TRUE(QFontInfo(Log()->font()).fixedPitch());
    EXPECT_TRUE(Log()->isReadOnly());
    EXPECT_EQ(Find<QProgressBar>("pbDownload")->maximum(), 100);
    // The progress bar lies just below the visible client area.
    EXPECT_TRUE(Find<QProgressBar>("pbDownload")->visibleRegion().isEmpty());

    // Tab order, from the focused first button.
    EXPECT_EQ(QApplication::focusWidget(), Button("btnVerMejoras"));
    // Four tabs walk the whole order and wrap back to the first button.
    for (const char* next : {"btnActualizar", "btnCancelar", "reInfo", "btnVerMejoras"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(next));
    }
    // The label's accelerator focuses the log.
    QTest::keyClick(FForm.get(), Qt::Key_P, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), Log());

    const QRect screen = FForm->screen()->availableGeometry();
    // Allows 4 pixels in all between the frame's centre and the available screen's centre, for
    // rounding.
    EXPECT_LE((FForm->frameGeometry().center() - screen.center()).manhattanLength(), 4)
        << FForm->frameGeometry().center().x() << "," << FForm->frameGeometry().center().y() << " "
        << screen.center().x() << "," << screen.center().y();
}

TEST_F(ActualizarFrm, EachLogLineCarriesItsOwnColourAndWeight) {
    // A '\r' inside the text splits it into separate log lines, each in the same colour and
    // weight.
    FForm->LogInfo("a\rb", false);
    FForm->LogError(Cp("No se encontró\rel archivo"));
    FForm->LogInfo(Cp("después"), true);
    FForm->AddLogLine("Contabilidad      (2024.3)", false, kLogBlack);
    FForm->LogFinalError("fin");

    struct Line {
        const char* text;
        QColor colour;
        bool bold;
    };
    const QColor blue(0, 0, 255), red(255, 0, 0), black(0, 0, 0);
    const Line lines[] = {
        {"a", blue, false},        {"b", blue, false},      {"No se encontró", red, true},
        {"el archivo", red, true}, {"después", blue, true}, {"Contabilidad      (2024.3)", black, false},
        {"fin", red, true},
    };
    QTextBlock block = Log()->document()->begin();
    for (const Line& line : lines) {
        SCOPED_TRACE(line.text);
        ASSERT_TRUE(block.isValid());
        EXPECT_EQ(block.text(), QString::fromUtf8(line.text));
        // Every run of a line is checked, so a line whose colour or weight changes part-way fails.
        for (auto it = block.begin(); !it.atEnd(); ++it) { // every run of the line
            EXPECT_EQ(it.fragment().charFormat().foreground().color(), line.colour);
            EXPECT_EQ(it.fragment().charFormat().fontWeight() == QFont::Bold, line.bold);
        }
        block = block.next();
    }
    // The last line is followed by its line break: an empty paragraph in the log's own attributes.
    ASSERT_TRUE(block.isValid());
    EXPECT_TRUE(block.text().isEmpty());
    EXPECT_FALSE(block.next().isValid());
    // NoBrush shows that the final paragraph has no foreground of its own, so the last line's
    // colour does not carry into it.
    EXPECT_EQ(block.charFormat().foreground().style(), Qt::NoBrush);
    EXPECT_EQ(Buttons(), "001 &Cerrar"); // LogFinalError set the final state
}

// Appending must ignore the caret: the empty line and "tres" land after "dos" even though the
// click put the caret inside "uno".
TEST_F(ActualizarFrm, EmptyLineGoesToTheEndWhereverTheUserClicked) {
    ShowForm();
    FForm->LogInfo("uno", true);
    FForm->LogInfo("dos", true);
    QTextCursor inside(Log()->document());
    inside.setPosition(1);
    QTest::mouseClick(Log()->viewport(), Qt::LeftButton, {}, Log()->cursorRect(inside).center());
    ASSERT_LT(Log()->textCursor().position(), 3); // the click placed the caret inside "uno"
    FForm->LogInfo("", true);
    FForm->LogInfo("tres", false);
    EXPECT_EQ(Log()->toPlainText(), QStringLiteral("uno\ndos\n\ntres\n"));
}

TEST_F(ActualizarFrm, EveryLineIsPaintedBeforeTheWorkGoesOn) {
    ShowForm();
    TPaintCounter paints(Log()->viewport());
    // Pending paints are flushed and the count reset first, so any paint counted afterwards comes
    // from LogInfo itself.
    QApplication::processEvents();
    paints.Count = 0;
    FForm->LogInfo("Descargando programas...", true); // no event loop runs in between
    EXPECT_GT(paints.Count, 0);
}

// The engine's update run as the window sees it: a download phase that fails,
// with the user trying to close the window meanwhile.
TEST_F(ActualizarFrm, UpdateRunRefusesToCloseAndEndsInTheFinalState) {
    FScript.FormCreate = [](IActualizarView& view, const std::optional<std::string>&) {
        view.AddLogLine("Contabilidad      (2024.3)", false, kLogBlack);
    };
    std::string during;
    int heightDuring = 0;
    bool barVisibleDuring = false;
    // Starts true so that it is false only if close() refuses and the window is still visible
    // after Escape and the event processing.
    bool closedDuring = true;
    int barPaints = -1;
    FScript.Actualizar = [&](IActualizarView& view) {
        view.SetState(TUpdaterState::Running);
        during = Buttons();
        closedDuring = FForm->close();
        QTest::keyClick(FForm.get(), Qt::Key_Escape);
        view.ProcessMessages();
        closedDuring = closedDuring || !FForm->isVisible();

        view.GrowWindow(26);
        view.ProcessMessages();
        heightDuring = FForm->height();
        auto* bar = Find<QProgressBar>("pbDownload");
        barVisibleDuring = !bar->visibleRegion().isEmpty();
        TPaintCounter paints(bar);
        // Seven progress events carry only three distinct values, and 0 repeats the bar's starting
        // value, so only the 40 and the 90 should paint.
        for (int percent : {0, 0, 40, 40, 40, 90, 90}) { // progress events, most of them without news
            view.SetProgressPosition(percent);
            view.RepaintNow();
        }
        barPaints = paints.Count;
        EXPECT_EQ(bar->value(), 90);
        view.AddLogLine(Cp("No es posible actualizar los programas Norvanta."), true, kLogRed);
        view.GrowWindow(-26);
        view.SetState(TUpdaterState::Final);
    };

    ShowForm();
    FForm->FormCreate(std::string("ABC"));
    EXPECT_EQ(Buttons(), "111 Cancelar");
    QTest::mouseClick(Button("btnActualizar"), Qt::LeftButton);

    EXPECT_EQ(during, "000 Cancelar");
    EXPECT_FALSE(closedDuring);
    EXPECT_EQ(heightDuring, 347 + 26);
    EXPECT_TRUE(barVisibleDuring);
    EXPECT_EQ(barPaints, 2); // 40 and 90 changed the bar; the rest did not
    EXPECT_EQ(FForm->height(), 347);
    EXPECT_EQ(Buttons(), "001 &Cerrar");

    // Afterwards Esc (the cancel button) closes the window.
    QTest::keyClick(FForm.get(), Qt::Key_Escape);
    EXPECT_FALSE(FForm->isVisible());
    // Destroying the form must call the engine's FormDestroy exactly once.
    FForm.reset();
    EXPECT_EQ(FScript.Destroyed, 1);
}

// Before an update both the close box and Cancelar close the window; it is shown again between the
// two attempts.
TEST_F(ActualizarFrm, CloseBoxAndCancelButtonCloseBeforeAnUpdate) {
    ShowForm();
    EXPECT_TRUE(FForm->close());
    ShowForm();
    QTest::mouseClick(Button("btnCancelar"), Qt::LeftButton);
    EXPECT_FALSE(FForm->isVisible());
}

TEST_F(ActualizarFrm, CaptionAndErrorDialogConvertTheSuiteText) {
    FScript.FormCreate = [](IActualizarView& view, const std::optional<std::string>& group) {
        if (!group) {
            view.ShowErrorDialog(Cp("No se especificó el parámetro del grupo de programas."));
            view.RequestTerminate();
            return;
        }
        view.SetCaption("Actualizar programas Norvanta " + *group);
    };
    SetNextMessageAnswer(MessageResult::OK);
    // No group: the script shows the error dialog, whose text must arrive converted from CP1252,
    // and asks the program to end.
    FForm->FormCreate(std::nullopt);
    EXPECT_EQ(LastMessageText(), QString::fromUtf8("No se especificó el parámetro del grupo de programas."));
    EXPECT_TRUE(FForm->TerminateRequested());

    // The CP1252 group name must appear as "Año" in the title, and the application's display name
    // follows the caption.
    FForm->FormCreate(Cp("Año"));
    EXPECT_EQ(FForm->windowTitle(), QString::fromUtf8("Actualizar programas Norvanta Año"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), FForm->windowTitle());
}

TEST_F(ActualizarFrm, AnErrorEscapingAClickIsReportedAndTheWindowStays) {
    // The exception escapes the click handler after the final state is set. The form must show its
    // message in a dialog and keep the window open.
    FScript.Actualizar = [](IActualizarView& view) {
        view.SetState(TUpdaterState::Final);
        throw ENvtError(Cp("Acceso denegado a ProgramData.xml: año"));
    };
    ShowForm();
    SetNextMessageAnswer(MessageResult::OK);
    QTest::mouseClick(Button("btnActualizar"), Qt::LeftButton);
    EXPECT_EQ(LastMessageText(), QString::fromUtf8("Acceso denegado a ProgramData.xml: año"));
    EXPECT_TRUE(FForm->isVisible());
}

TEST_F(ActualizarFrm, ReleaseNotesOpenModallyCentredOnTheWindowAndClose) {
    TTempDir folder;
    WriteWholeFile(folder.Path() / "ABC.rtf", R"({\rtf1\ansi{\b Versi\'f3n 2024.3}\par})");
    // The viewer loads the RTF file; its \'f3 escape must come out as "ó" in the plain text.
    FScript.VerMejoras = [&](IActualizarView& view) { view.ShowReleaseNotes(FromPath(folder.Path() / "ABC.rtf")); };
    ShowForm();

    struct Seen {
        QString title;
        QString text;
        QPoint centreOffset;
        bool modal = false;
    };
    for (const bool withButton : {true, false}) {
        SCOPED_TRACE(withButton ? "Aceptar" : "close box");
        Seen seen;
        // Runs inside the viewer's modal loop, started by the click below. It records what the
        // viewer shows, then closes it by Aceptar or by its close box, depending on the round.
        QTimer::singleShot(0, [&] {
            auto* viewer = FForm->findChild<THistoriaForm*>();
            if (viewer == nullptr) {
                return; // nothing opened; the expectations below report it
            }
            seen.title = viewer->windowTitle();
            seen.text = viewer->findChild<QTextEdit*>(QStringLiteral("reHistoria"))->toPlainText();
            seen.centreOffset = viewer->geometry().center() - FForm->geometry().center();
            seen.modal = QApplication::activeModalWidget() == viewer;
            if (withButton) {
                QTest::mouseClick(viewer->findChild<TnvtButton*>(QStringLiteral("btnAceptar")), Qt::LeftButton);
            } else {
                viewer->close();
            }
        });
        QTest::mouseClick(Button("btnVerMejoras"), Qt::LeftButton); // returns when the viewer closes
        EXPECT_EQ(seen.title, QStringLiteral("Mejoras"));
        EXPECT_EQ(seen.text, QString::fromUtf8("Versión 2024.3"));
        // Within 2 pixels in all of the main window's centre, allowing for rounding.
        EXPECT_LE(seen.centreOffset.manhattanLength(), 2);
        EXPECT_TRUE(seen.modal);
        // No viewer may remain as a child after it closes, whichever way it was closed.
        EXPECT_EQ(FForm->findChildren<THistoriaForm*>().size(), 0); // released when closed
    }
}
