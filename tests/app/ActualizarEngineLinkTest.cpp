// SPDX-License-Identifier: MIT
#include "ActualizarEngineLink.h"

#include "ActualizarEngine.h"
#include "ApplicationNvt.h"
#include "ButtonNvt.h"
#include "Cp1252.h"
#include "DialogsSp.h"
#include "HistoriaFrm.h"
#include "HttpTestServer.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

// Lets gtest print a QString in a failed expectation as its UTF-8 text between quotes, not as raw
// bytes.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using TValues = std::map<std::string, std::string>;

// The window with the suite's engine on a workstation in a temporary folder:
// the settings file, the temporary, programs and data folders, and an update
// site served from a folder on 127.0.0.1.
class ActualizarEngineLink : public ::testing::Test {
protected:
    // Creates every sandbox folder before anything points at it. Then it starts the server, so
    // Url() is valid when a test writes its record. The form is built last with the real engine
    // factory, and FormCreate is left to each test so the record can be written first.
    void SetUp() override {
        // "datos/System" also creates "datos". "site/ABC" holds the files served over HTTP, and
        // "server" plays the local network folder of the "Red" = "S" case.
        for (const char* folder : {"appdata", "tmp", "prog", "datos/System", "site/ABC", "server"}) {
            std::filesystem::create_directories(FSandbox.Path() / folder);
        }
        // The final 1 makes setenv replace any existing value, so the form's temporary folder and
        // NORVANTA_COMMON_APPDATA lie inside this test's sandbox.
        setenv("TMPDIR", Dir("tmp").c_str(), 1);
        setenv("NORVANTA_COMMON_APPDATA", Dir("appdata").c_str(), 1);
        // Files written under site/ are served from Url() on 127.0.0.1.
        FServer.ServeFolder(Dir("site"));
        FServer.Start();
        AddSuiteFonts();
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Actualizar programas Norvanta"));
        FForm = std::make_unique<TActualizarForm>(CreateActualizarEngine);
    }
    // Destroys the form, and with it its engine, before the server stops.
    void TearDown() override {
        FForm.reset();
        FServer.Stop();
    }

    std::string Dir(const std::string& name) const { return (FSandbox.Path() / name).string(); }
    std::string Url() const { return FServer.Url(); }

    // Writes the group's installation record, one string value per entry, under the
    // HKEY_LOCAL_MACHINE key that OpenKey creates when missing (true). Cp turns the UTF-8 key name
    // with its accented letter into the suite's CP1252 text.
    void WriteRecord(const TValues& values) {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(Cp("\\Software\\Norvanta\\Instalación\\ABC"), true);
        for (const auto& [name, value] : values) {
            store.WriteString(name, value);
        }
    }

    // GroupFromArguments picks the group from the command line; ASSERT_TRUE here returns only from
    // this helper on failure, so the calling test goes on.
    void StartAndShow(const std::vector<std::string>& arguments) {
        FForm->FormCreate(GroupFromArguments(arguments));
        FForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(FForm.get()));
    }

    TnvtButton* Button(const char* name) const { return FForm->findChild<TnvtButton*>(QString::fromLatin1(name)); }
    // Three enabled flags in the order Ver mejoras, Actualizar, Cancelar, then the cancel caption.
    // The tests expect "111 Cancelar" before a run, "000 Cancelar" during one and "001 &Cerrar" at
    // the end.
    std::string Buttons() const {
        std::string s;
        for (const char* name : {"btnVerMejoras", "btnActualizar", "btnCancelar"}) {
            s += Button(name)->isEnabled() ? '1' : '0';
        }
        return s + " " + Button("btnCancelar")->text().toStdString();
    }
    // Skips trailing empty blocks, because each log line ends with a line break that leaves an
    // empty last paragraph.
    QString LastLine() const {
        QTextBlock block = FForm->findChild<QTextEdit*>(QStringLiteral("reInfo"))->document()->lastBlock();
        while (block.isValid() && block.text().isEmpty()) {
            block = block.previous();
        }
        return block.text();
    }
    // Only the first run of the last non-empty line is read for its colour.
    QColor LastLineColour() const {
        QTextBlock block = FForm->findChild<QTextEdit*>(QStringLiteral("reInfo"))->document()->lastBlock();
        while (block.isValid() && block.text().isEmpty()) {
            block = block.previous();
        }
        return block.begin().fragment().charFormat().foreground().color();
    }

    TTempDir FSandbox;
    THttpTestServer FServer;
    std::unique_ptr<TActualizarForm> FForm;
};

} // namespace

// Both an empty command line and a single empty argument count as no group: the error dialog, a
// termination request and the caption without a group.
TEST_F(ActualizarEngineLink, MissingGroupShowsTheErrorDialogAndEndsTheProgram) {
    const std::vector<std::vector<std::string>> commandLines = {{}, {""}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(arguments.size());
        // A fresh form for each case, so the first case's termination request does not carry into
        // the second.
        FForm = std::make_unique<TActualizarForm>(CreateActualizarEngine);
        // The answer is queued before FormCreate, so the modal message box returns at once with
        // OK.
        SetNextMessageAnswer(MessageResult::OK);
        FForm->FormCreate(GroupFromArguments(arguments));
        EXPECT_EQ(LastMessageText(), QString::fromUtf8("No se especificó el parámetro del grupo de programas."));
        EXPECT_TRUE(FForm->TerminateRequested());
        EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Actualizar programas Norvanta"));
    }
}

// A site update whose second package is missing: the window grows while the
// packages download, shrinks again after the failure and ends with "&Cerrar".
TEST_F(ActualizarEngineLink, FailedDownloadRestoresTheHeightAndEndsInTheFinalState) {
    // The manifest lists CONT and NOM at 2014.01, but only CONT's package is written to the site.
    WriteWholeFile(FSandbox.Path() / "site/ABC/ABC.ini", "[Modulos]\r\nCONT=Contabilidad,2014.01\r\n"
                                                         "NOM=Nomina,2014.01\r\n[CONT]\r\n1=Contabilidad\r\n"
                                                         "[NOM]\r\n1=Nomina\r\n");
    WriteWholeFile(FSandbox.Path() / "site/ABC/ABC.rtf", R"({\rtf1 {\b Mejoras}\par})");
    WriteWholeFile(FSandbox.Path() / "site/ABC/CONT_ABC.zip", std::string(300000, 'z'));
    // "Red" = "N" makes the engine use the site at Url(); both installed versions are 2013.12,
    // below the site's 2014.01.
    WriteRecord({{"Grupo", "ABC"},
                 {"Url", Url()},
                 {"Red", "N"},
                 {"Programas", Dir("prog")},
                 {"Datos", Dir("datos")},
                 {"VersionCONT", "2013.12"},
                 {"VersionNOM", "2013.12"}});
    StartAndShow({"ABC", "ignorado"});
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Actualizar programas Norvanta ABC"));
    EXPECT_EQ(Buttons(), "111 Cancelar");

    // Pending events are processed during the run: a timer samples the window then.
    int tallest = 0;
    std::string buttonsDuring;
    QTimer sampler;
    // Records the greatest height seen, and the button state only at the first tick, which falls
    // inside the run.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        tallest = std::max(tallest, FForm->height());
        if (buttonsDuring.empty()) {
            buttonsDuring = Buttons();
        }
    });
    // An interval of 0 fires whenever the event loop runs. The click runs the whole update before
    // it returns, so the timer ticks only while the engine processes pending events.
    sampler.start(0);
    QTest::mouseClick(Button("btnActualizar"), Qt::LeftButton);
    sampler.stop();

    // The window's designed height is 347; it peaks at 26 more while downloading and is back to
    // 347 once the run has failed.
    EXPECT_EQ(tallest, 347 + 26);
    EXPECT_EQ(buttonsDuring, "000 Cancelar");
    EXPECT_EQ(FForm->height(), 347);
    EXPECT_EQ(Buttons(), "001 &Cerrar");
    EXPECT_EQ(LastLineColour(), QColor(255, 0, 0));
    // The package that did arrive stays in the temporary folder, while nothing was installed into
    // the programs folder.
    EXPECT_TRUE(std::filesystem::exists(FSandbox.Path() / "tmp/CONT_ABC.zip"));
    EXPECT_FALSE(std::filesystem::exists(FSandbox.Path() / "prog/Contabilidad"));
    EXPECT_EQ(QApplication::focusWidget(), Button("btnCancelar"));
    // In the final state, closing the window is allowed again.
    EXPECT_TRUE(FForm->close());
}

// With "Red" = "S" the engine reads the manifest and the notes from "DirRed", a plain folder here.
TEST_F(ActualizarEngineLink, VerMejorasShowsTheNotesOrSaysTheyAreMissing) {
    WriteWholeFile(FSandbox.Path() / "server/ABC.ini", "[Modulos]\r\nCONT=Contabilidad,2014.01\r\n");
    WriteRecord({{"Grupo", "ABC"},
                 {"Red", "S"},
                 {"DirRed", Dir("server")},
                 {"Programas", Dir("prog")},
                 {"VersionCONT", "2013.12"}});
    StartAndShow({"ABC"});

    // No notes on the server: the red two-line message, and the buttons stay as they were.
    QTest::mouseClick(Button("btnVerMejoras"), Qt::LeftButton);
    EXPECT_EQ(LastLine(), QString::fromUtf8("No se pudo leer la información de instalación del servidor de programas "
                                            "Norvanta de su red local."));
    EXPECT_EQ(LastLineColour(), QColor(255, 0, 0));
    EXPECT_EQ(Buttons(), "111 Cancelar");

    WriteWholeFile(FSandbox.Path() / "server/ABC.rtf", R"({\rtf1\ansi Nueva versi\'f3n\par})");
    QString shown;
    // Queued before the click because the viewer runs its own modal loop inside the click, and
    // this lambda runs inside that loop. Without a viewer it does nothing, so the empty shown
    // fails the expectation.
    QTimer::singleShot(0, [&] {
        auto* viewer = FForm->findChild<THistoriaForm*>();
        if (viewer == nullptr) {
            return;
        }
        shown = viewer->findChild<QTextEdit*>(QStringLiteral("reHistoria"))->toPlainText();
        QTest::keyClick(viewer->findChild<TnvtButton*>(QStringLiteral("btnAceptar")), Qt::Key_Return);
        // If Return on Aceptar did not close the viewer, reject does, so the click can return and
        // the test does not hang.
        if (viewer->isVisible()) {
            viewer->reject();
        }
    });
    QTest::mouseClick(Button("btnVerMejoras"), Qt::LeftButton);
    EXPECT_EQ(shown, QString::fromUtf8("Nueva versión"));
    EXPECT_EQ(Buttons(), "111 Cancelar");
}
