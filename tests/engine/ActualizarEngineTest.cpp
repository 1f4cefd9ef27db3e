// SPDX-License-Identifier: MIT
#include "ActualizarEngine.h"

#include "Cp1252.h"
#include "HttpTestServer.h"
#include "IniFileNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;

// One log line as the view receives it. The defaulted == lets whole vectors of lines be compared
// in EXPECT_EQ.
struct TLine {
    std::string Text;
    bool Bold;
    uint32_t Colour;
    bool operator==(const TLine&) const = default;
};

// Lets gtest print a line in failure messages, with the text converted from code page 1252 to
// UTF-8 so accented letters print readably.
std::ostream& operator<<(std::ostream& out, const TLine& line) {
    return out << "{\"" << Cp1252ToUtf8(line.Text) << "\", " << (line.Bold ? "bold" : "regular") << ", " << line.Colour
               << "}";
}

TLine Blue(const std::string& text, bool bold) {
    return {text, bold, kLogBlue};
}
// Red lines are always bold. Blue lines take the boldness given.
TLine Red(const std::string& text) {
    return {text, true, kLogRed};
}

// What the window would show, kept for the test to read.
class TRecordingView final : public IActualizarView {
public:
    std::vector<TLine> Lines;
    std::vector<TUpdaterState> States;
    std::vector<std::string> Dialogs;
    std::vector<std::string> ReleaseNotes;
    std::vector<TFocusTarget> Focus;
    std::string Caption;
    int Height = 0;
    int MaxHeight = 0;
    bool Terminated = false;

    void SetCaption(const std::string& caption) override { Caption = caption; }
    void AddLogLine(const std::string& text, bool bold, uint32_t colour) override {
        Lines.push_back({text, bold, colour});
    }
    void ClearLog() override { Lines.clear(); }
    void SetState(TUpdaterState state) override { States.push_back(state); }
    // Height sums every growth and shrink. MaxHeight keeps the peak, so a test can see that the
    // progress bar was shown (peak 26) and hidden again (back to 0).
    void GrowWindow(int pixels) override {
        Height += pixels;
        MaxHeight = std::max(MaxHeight, Height);
    }
    // A no-op, so each engine call runs to its end before returning to the test.
    void ProcessMessages() override {}
    void ShowErrorDialog(const std::string& text) override { Dialogs.push_back(text); }
    void ShowReleaseNotes(const std::string& fileName) override { ReleaseNotes.push_back(fileName); }
    void RequestTerminate() override { Terminated = true; }
    void GiveFocus(TFocusTarget target) override { Focus.push_back(target); }
    void SetProgressPosition(int /*percent*/) override {}
    void RepaintNow() override {}
};

const std::string kNoRecord = "Su equipo no tiene instalados programas Norvanta para actualizar.";
const std::string kUpToDate = Cp("Los programas Norvanta en su equipo ya están actualizados.");
// Each of these failure texts ends in "\r". The engine's red lines start with them and add a
// detail after.
const std::string kLanFailure = Cp("No fue posible actualizar los programas Norvanta.\rNo se pudo leer la "
                                   "información de instalación del servidor de programas Norvanta de su red local.\r");
const std::string kInstallFailure = Cp("No se pudieron instalar uno o más programas.\r");
const std::string kUpdateFailure = Cp("No fue posible actualizar los programas Norvanta.\r");

using TValues = std::map<std::string, std::string>;

// Two-second connect and low-speed limits make the site tests fail fast against an address where
// nothing answers.
THttpOptions ShortTimeouts() {
    THttpOptions options;
    options.ConnectTimeoutSeconds = 2;
    options.LowSpeedTimeSeconds = 2;
    return options;
}

// A workstation in a temporary folder: the suite's settings file, the
// temporary folder, the programs and data folders and a LAN server folder.
class ActualizarEngineTest : public ::testing::Test {
protected:
    // Creates the sandbox folders, then points TMPDIR and NORVANTA_COMMON_APPDATA into the
    // sandbox, so the engine's temporary files and the settings store land there.
    void SetUp() override {
        for (const char* folder : {"appdata", "tmp", "prog", "datos/System", "server"}) {
            std::filesystem::create_directories(FSandbox.Path() / folder);
        }
        // An unset variable is saved as an empty string.
        FOldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        FOldAppData = std::getenv("NORVANTA_COMMON_APPDATA") ? std::getenv("NORVANTA_COMMON_APPDATA") : "";
        setenv("TMPDIR", Dir("tmp").c_str(), 1);
        setenv("NORVANTA_COMMON_APPDATA", Dir("appdata").c_str(), 1);
    }
    // Puts back the values saved in SetUp, since other tests in the same process read these
    // variables.
    void TearDown() override {
        setenv("TMPDIR", FOldTmp.c_str(), 1);
        setenv("NORVANTA_COMMON_APPDATA", FOldAppData.c_str(), 1);
    }

    std::string Dir(const std::string& name) const { return (FSandbox.Path() / name).string(); }
    std::filesystem::path PathOf(const std::string& relative) const { return FSandbox.Path() / relative; }

    // Every group's record lives under the same installation key, with the group name appended.
    static std::string KeyPath(const std::string& group) { return Cp("\\Software\\Norvanta\\Instalación\\") + group; }
    // Opens the key with create set, then writes each value over any value of the same name and
    // leaves the others in place. Tests use it to change one value of a record that MakeLanGroup
    // wrote.
    void WriteRecord(const std::string& group, const TValues& values) {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(KeyPath(group), true);
        for (const auto& [name, value] : values) {
            store.WriteString(name, value);
        }
    }
    // Opens without creating. The tests compare a value that was never written with an empty
    // string.
    std::string ReadRecord(const std::string& group, const std::string& name) {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(KeyPath(group), false);
        return store.ReadString(name);
    }
    // A LAN group ABC with its manifest on the server and the given installed versions.
    void MakeLanGroup(const std::string& manifest, const TValues& versions) {
        // The server folder "DirRed" serves both the manifest and the module files. "Programas"
        // and "Datos" are the install targets.
        TValues record = {{"Grupo", "ABC"},
                          {"Red", "S"},
                          {"DirRed", Dir("server")},
                          {"Programas", Dir("prog")},
                          {"Datos", Dir("datos")}};
        // The version values are merged in. insert keeps an existing key, but the versions given
        // never use these field names.
        record.insert(versions.begin(), versions.end());
        WriteRecord("ABC", record);
        // The engine looks for the manifest and release notes on the server as the group name plus
        // ".ini" and ".rtf".
        WriteWholeFile(PathOf("server/ABC.ini"), manifest);
        WriteWholeFile(PathOf("server/ABC.rtf"), "{\\rtf1 Mejoras}");
    }

    // The declaration order matters. The sandbox is built first and destroyed last, and FView
    // exists before FEngine, which takes it by reference.
    TTempDir FSandbox;
    TRecordingView FView;
    TActualizarEngine FEngine{FView, ShortTimeouts()};

private:
    std::string FOldTmp;
    std::string FOldAppData;
};

} // namespace

TEST_F(ActualizarEngineTest, MissingArgumentShowsTheDialogAndEnds) {
    EXPECT_EQ(GroupFromArguments({}), std::nullopt);
    EXPECT_EQ(GroupFromArguments({"", ""}), std::nullopt);
    // The first argument is skipped, an empty second one counts as missing, and anything after the
    // second is ignored.
    EXPECT_EQ(GroupFromArguments({"", Cp1252ToUtf8(Cp("Gestión")), "otro"}), Cp("Gestión"));

    // Without a group, the engine shows a dialog and asks to end, before it sets a caption or
    // writes a log line.
    FEngine.FormCreate(std::nullopt);
    EXPECT_EQ(FView.Dialogs, std::vector<std::string>{Cp("No se especificó el parámetro del grupo de programas.")});
    EXPECT_TRUE(FView.Terminated);
    EXPECT_TRUE(FView.Lines.empty());
    EXPECT_TRUE(FView.Caption.empty());
}

TEST_F(ActualizarEngineTest, StartUpRefusesAMissingOrIncompleteRecord) {
    const TValues complete = {{"Grupo", "ABC"},    {"Red", "S"},       {"DirRed", "srv"},
                              {"Url", "http://x"}, {"Programas", "p"}, {"Datos", "d"}};
    struct TCase {
        const char* Name;
        std::string Group; // the record is written for ABC
        TValues Changes;
    };
    const TCase cases[] = {
        {"no record for the group", "XYZ", {}},
        {"group differs in letter case", "abc", {}},
        {"LAN mode without server folder", "ABC", {{"DirRed", ""}}},
        {"site mode without address", "ABC", {{"Red", "N"}, {"Url", ""}}},
        {"neither programs nor data folder", "ABC", {{"Programas", ""}, {"Datos", ""}}},
    };
    for (const TCase& c : cases) {
        TTempDir appData;
        // Each case gets a fresh settings folder, so no record from an earlier case remains.
        setenv("NORVANTA_COMMON_APPDATA", appData.Path().c_str(), 1);
        TValues record = complete;
        for (const auto& [name, value] : c.Changes) {
            record[name] = value;
        }
        WriteRecord("ABC", record);
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate(c.Group);
        // The caption shows the group as given, even when no record matches it.
        EXPECT_EQ(view.Caption, "Actualizar programas Norvanta " + c.Group) << c.Name;
        EXPECT_EQ(view.Lines, std::vector<TLine>{Red(kNoRecord)}) << c.Name;
        EXPECT_EQ(view.States, std::vector<TUpdaterState>{TUpdaterState::Final}) << c.Name;
        EXPECT_EQ(engine.Outcome().State, TRunState::Failed) << c.Name;
        EXPECT_EQ(engine.Outcome().Reason, kNoRecord) << c.Name;
    }
}

TEST_F(ActualizarEngineTest, StartUpAcceptsWhatTheRulesAllow) {
    // LAN mode needs no address, and one of the two folders suffices.
    const TValues accepted[] = {
        {{"Grupo", "ABC"}, {"Red", "S"}, {"DirRed", Dir("server")}, {"Programas", Dir("prog")}},
        {{"Grupo", "ABC"}, {"Red", "S"}, {"DirRed", Dir("server")}, {"Datos", Dir("datos")}},
    };
    for (const TValues& record : accepted) {
        TTempDir appData;
        setenv("NORVANTA_COMMON_APPDATA", appData.Path().c_str(), 1);
        WriteRecord("ABC", record);
        // A server manifest with no modules at all.
        WriteWholeFile(PathOf("server/ABC.ini"), "");
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        // An empty manifest on the server: nothing is pending.
        EXPECT_EQ(view.Lines, std::vector<TLine>{Blue(kUpToDate, true)});
        EXPECT_EQ(engine.Outcome().State, TRunState::UpToDate);
    }
}

TEST_F(ActualizarEngineTest, PendingModulesAreListedInManifestOrder) {
    // Each entry is code=name,version, compared with the installed Version<code> value. Installed
    // 2013.9 against 2013.10 on the server is not pending, while installed 2013.10 against 2013.9
    // is. INV has no installed value and is not offered. ESP, whose version follows a space, is
    // not offered either.
    MakeLanGroup("[Modulos]\r\n"
                 "CONT=Contabilidad,2013.10\r\n"
                 "NOM=N\xF3mina,2013.9\r\n"
                 "BAN=Bancos y conciliaci\xF3n bancaria autom\xE1tica,1.1\r\n"
                 "INV=Inventarios,2.0\r\n"
                 "SIN=1.5\r\n"
                 "md=Metadatos en min\xFAsculas,3\r\n"
                 "MD=Metadatos,4\r\n"
                 "ESP=Espacio, 9\r\n",
                 {{"VersionCONT", "2013.9"},
                  {"VersionNOM", "2013.10"},
                  {"VersionBAN", "1.0"},
                  {"VersionSIN", "1.0"},
                  {"Versionmd", "2"},
                  {"Metadatos", "3"},
                  {"VersionESP", "1.0"}}); // INV is not installed
    FEngine.FormCreate("ABC");
    // Each name is padded with spaces or cut to 35 characters before "(version)". The BAN name is
    // cut at 35 characters, and SIN, which has no name, becomes 35 spaces.
    const std::vector<TLine> expected = {
        {"N\xF3mina" + std::string(29, ' ') + "(2013.9)", false, kLogBlack},
        {"Bancos y conciliaci\xF3n bancaria auto(1.1)", false, kLogBlack},
        {std::string(35, ' ') + "(1.5)", false, kLogBlack},
        {"Metadatos en min\xFAsculas" + std::string(12, ' ') + "(3)", false, kLogBlack},
    };
    EXPECT_EQ(FView.Lines, expected);
    // Codes match without regard to case: of "md" and "MD" the first line wins.
    EXPECT_EQ(FEngine.PendingCodes(), (std::vector<std::string>{"NOM", "BAN", "SIN", "md"}));
    EXPECT_TRUE(FView.States.empty()) << "the buttons keep their enabled state";
}

TEST_F(ActualizarEngineTest, ManifestEntriesThatLeaveTheProgramsFolderRefuseTheManifest) {
    struct TCase {
        std::string Section;
        std::string Reason;
    };
    const TCase cases[] = {
        {"[CONT]\n1=Conta.exe\n2=..\\..\\etc\\Conta.exe\n", "..\\..\\etc\\Conta.exe"},
        {"[CONT]\n1=\\\\servidor\\recurso\\Conta.exe\n", "\\\\servidor\\recurso\\Conta.exe"},
    };
    for (const TCase& c : cases) {
        TTempDir appData;
        setenv("NORVANTA_COMMON_APPDATA", appData.Path().c_str(), 1);
        // This manifest separates its lines with "\n" alone.
        MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n" + c.Section, {{"VersionCONT", "1"}});
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        // The file was read: the second line says what is wrong with it.
        EXPECT_EQ(view.Lines, std::vector<TLine>{Red(
                                  kUpdateFailure + Cp("La información de instalación nombra el archivo \"") + c.Reason +
                                  Cp("\" del módulo \"CONT\", que queda fuera de la carpeta de programas."))});
        EXPECT_EQ(view.States, std::vector<TUpdaterState>{TUpdaterState::Final});
        // A refused manifest leaves nothing pending, so no update can start from it.
        EXPECT_TRUE(engine.PendingCodes().empty());
    }

    // A code with a separator would move the local package out of the temporary folder.
    TTempDir appData;
    setenv("NORVANTA_COMMON_APPDATA", appData.Path().c_str(), 1);
    // The code itself carries "../", while its Version value sits among the others in the record.
    MakeLanGroup("[Modulos]\n../x=Otro,2\n", {{"Version../x", "1"}});
    TRecordingView view;
    TActualizarEngine engine(view);
    engine.FormCreate("ABC");
    ASSERT_EQ(view.Lines.size(), 1u);
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
    EXPECT_EQ(view.Lines[0].Text.rfind(kUpdateFailure + Cp("El código de módulo \"../x\""), 0), 0u) << view.Lines[0];
}

TEST_F(ActualizarEngineTest, AManifestThatCannotBeFoundIsAFailureNotUpToDate) {
    const std::string kSiteFailure = Cp("No fue posible actualizar los programas Norvanta.\rNo se pudo leer la "
                                        "información de instalación del sitio Norvanta.\r");
    struct TCase {
        const char* Name;
        TValues Record;
        std::string Line;
    };
    const TCase cases[] = {
        {"server folder not mounted",
         {{"DirRed", Dir("no-montada")}},
         kLanFailure + Cp("No se encuentra la carpeta del servidor de programas \"") + Dir("no-montada") + "\"."},
        {"server without the manifest",
         {{"DirRed", Dir("prog")}},
         kLanFailure + Cp("No se encuentra el archivo \"") + Dir("prog") + "/ABC.ini\"."},
        {"Red neither S nor N",
         {{"Red", "s"}},
         kSiteFailure + Cp("El valor \"Red\" de la información de instalación es \"s\"; debe ser \"S\" o \"N\".")},
    };
    // A manifest in the current folder must not be read in place of the server's.
    const fs::path current = fs::current_path();
    // Moves into the sandbox and leaves an ABC.ini there with an empty module list. If the engine
    // read it, the run would report up to date instead of failing.
    fs::current_path(FSandbox.Path());
    WriteWholeFile(PathOf("ABC.ini"), "[Modulos]\n");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rebuilds the good record on each pass, then WriteRecord overwrites the one value the
        // case breaks.
        MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n[CONT]\n1=Conta.exe\n", {{"VersionCONT", "1"}});
        WriteRecord("ABC", c.Record);
        TRecordingView view;
        // Each case gets its own view and engine, so the lines and states seen come from this case
        // alone.
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        EXPECT_EQ(view.Lines, std::vector<TLine>{Red(c.Line)});
        EXPECT_EQ(view.States, std::vector<TUpdaterState>{TUpdaterState::Final});
        EXPECT_EQ(engine.Outcome().State, TRunState::Failed);
    }
    // Restores the working folder, which the whole test process shares.
    fs::current_path(current);

    // A manifest without a module list is still up to date.
    MakeLanGroup("[Otra]\n", {{"VersionCONT", "1"}});
    TRecordingView view;
    TActualizarEngine engine(view);
    engine.FormCreate("ABC");
    EXPECT_EQ(view.Lines, std::vector<TLine>{Blue(kUpToDate, true)});
    EXPECT_EQ(engine.Outcome().State, TRunState::UpToDate);
}

TEST_F(ActualizarEngineTest, AModuleCodeListedTwiceInAnotherCaseIsInstalledOnce) {
    // The lower-case "cont" line repeats CONT, so it is not installed again, and its version 3 is
    // never recorded.
    MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\ncont=Otra contabilidad,3\n[CONT]\n1=\\Conta.exe\n",
                 {{"VersionCONT", "1"}});
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    FEngine.FormCreate("ABC");
    ASSERT_EQ(FEngine.PendingCodes(), std::vector<std::string>{"CONT"});
    FEngine.btnActualizarOnClick();
    EXPECT_EQ(FEngine.Outcome().State, TRunState::Updated) << FEngine.Outcome().Reason;
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), "conta 2") << "a leading separator joins the programs folder";
    // The version written is the one from the first CONT line.
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "2");
}

TEST_F(ActualizarEngineTest, AnUpdateThatNeedsAFolderTheRecordLeavesEmptyWritesNothing) {
    struct TCase {
        const char* Empty;
        const char* Modules;
        std::string Line;
    };
    const TCase cases[] = {
        {"Programas", "CONT=Contabilidad,2\n[CONT]\n1=Conta.exe\n",
         kInstallFailure + Cp("La información de instalación de su equipo no indica la carpeta de programas "
                              "(valor \"Programas\").")},
        {"Datos", "MD=Metadatos,2\n[MD]\n1=Datos.dat\n",
         kInstallFailure + Cp("La información de instalación de su equipo no indica la carpeta de datos (valor "
                              "\"Datos\").")},
    };
    const fs::path current = fs::current_path();
    // The run starts in the empty tmp folder. If a file were written against an empty folder
    // value, it would appear there or at the root, and the two checks below would catch it.
    fs::current_path(PathOf("tmp"));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Empty);
        MakeLanGroup(std::string("[Modulos]\n") + c.Modules, {{"VersionCONT", "1"}, {"Metadatos", "1"}});
        // Overlays one empty value on the record that MakeLanGroup just wrote.
        WriteRecord("ABC", {{c.Empty, ""}});
        WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
        WriteWholeFile(PathOf("server/Datos.dat"), "datos 2");
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        // Clears the start-up lines so that only what the click writes is compared.
        view.Lines.clear();
        engine.btnActualizarOnClick();
        EXPECT_EQ(view.Lines, std::vector<TLine>{Red(c.Line)});
        EXPECT_EQ(engine.Outcome().State, TRunState::Failed);
        EXPECT_TRUE(fs::is_empty(PathOf("tmp"))) << "nothing written relative to the current folder";
        EXPECT_FALSE(fs::exists("/ABC.ini"));
    }
    fs::current_path(current);
}

TEST_F(ActualizarEngineTest, LanUpdateCopiesEveryListedFileAndRecordsVersions) {
    const std::string updater = kUpdaterFileName;
    // The LIB section names the updater in lower case and a file under "BIN\\". The CONT section
    // uses the key "A" instead of a number, and its file is still copied.
    MakeLanGroup("[Modulos]\nLIB=Comunes,5\nMD=Metadatos,7\nCONT=Contabilidad,2\n"
                 "[LIB]\n1=" +
                     LowerAscii(updater) +
                     "\n2=BIN\\COMUN.DLL\n"
                     "[MD]\n1=nada.dat\n"
                     "[CONT]\nA=Conta.exe\n",
                 {{"VersionLIB", "4"}, {"Metadatos", "6"}, {"VersionCONT", "1"}});
    // The listed names are in other letter cases than the files on the server
    // and in the programs folder, which also lacks the folder "bin".
    std::filesystem::create_directories(PathOf("server/bin"));
    WriteWholeFile(PathOf("server/" + LowerAscii(updater)), "nuevo actualizador");
    WriteWholeFile(PathOf("server/bin/comun.dll"), "comun 5");
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    WriteWholeFile(PathOf("prog/Conta.exe"), "conta 1");
    // The old Conta.exe is read-only, and the run still replaces it.
    ASSERT_TRUE(SetReadOnly(PathOf("prog/Conta.exe"), true));
    WriteWholeFile(PathOf("prog/" + updater), "actualizador en uso");

    FEngine.FormCreate("ABC");
    FView.Lines.clear();
    // Runs the whole update before returning, since the view processes no messages.
    FEngine.btnActualizarOnClick();

    const std::vector<TLine> expected = {
        Blue("", true),
        Blue("Instalando programas...", true),
        Blue("Comunes...", false),
        Blue(LowerAscii(updater) + "...", false),
        Blue("BIN\\COMUN.DLL...", false),
        Blue("Metadatos...", false),
        Blue("Contabilidad...", false),
        Blue("Conta.exe...", false),
        Blue("", true),
        Blue("Los programas Norvanta ABC se instalaron satisfactoriamente.", true),
    };
    EXPECT_EQ(FView.Lines, expected);
    EXPECT_EQ(FView.States, (std::vector<TUpdaterState>{TUpdaterState::Running, TUpdaterState::Final}));
    EXPECT_EQ(FView.Focus, (std::vector<TFocusTarget>{TFocusTarget::Log, TFocusTarget::CancelButton}));
    EXPECT_EQ(FView.MaxHeight, 0) << "a LAN update shows no progress bar";
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), "conta 2");
    // The backslash in the manifest becomes a folder. It is created with the manifest's letter
    // case, while the server's files are found whatever their case.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/BIN/COMUN.DLL")), "comun 5");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/" + updater)), "nuevo actualizador");
    EXPECT_FALSE(fs::exists(PathOf("prog/" + LowerAscii(updater)))) << "one updater, under the name it had";
    EXPECT_FALSE(FileExists(PathOf("prog/nada.dat")));
    // After success, the manifest and the release notes are copied into the programs folder.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/ABC.ini")), ReadWholeFile(PathOf("server/ABC.ini")));
    EXPECT_EQ(ReadWholeFile(PathOf("prog/ABC.rtf")), "{\\rtf1 Mejoras}");
    EXPECT_EQ(ReadRecord("ABC", "VersionLIB"), "5");
    EXPECT_EQ(ReadRecord("ABC", "Metadatos"), "7");
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "2");
    // MD's version is kept under the value "Metadatos", not under VersionMD.
    EXPECT_EQ(ReadRecord("ABC", "VersionMD"), "");

    // The next start finds everything installed.
    TRecordingView again;
    // This runs while FEngine still exists, so the finished update has given up whatever holds the
    // programs folder.
    TActualizarEngine second(again);
    second.FormCreate("ABC");
    EXPECT_EQ(again.Lines, std::vector<TLine>{Blue(kUpToDate, true)});
}

TEST_F(ActualizarEngineTest, LanFailureKeepsEarlierModulesAndRestoresTheUpdater) {
    const std::string updater = kUpdaterFileName;
    // LIB lists the updater, but the server lacks it: the running one must not be lost.
    MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\nLIB=Comunes,5\nNOM=N\xF3mina,3\n"
                 "[CONT]\n1=Conta.exe\n[LIB]\n1=" +
                     updater + "\n[NOM]\n1=Nomina.exe\n",
                 {{"VersionCONT", "1"}, {"VersionLIB", "4"}, {"VersionNOM", "2"}});
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    WriteWholeFile(PathOf("server/Nomina.exe"), "nomina 3");
    WriteWholeFile(PathOf("prog/" + updater), "actualizador en uso");

    FEngine.FormCreate("ABC");
    FEngine.btnActualizarOnClick();

    ASSERT_FALSE(FView.Lines.empty());
    const TLine last = FView.Lines.back();
    EXPECT_EQ(last.Colour, kLogRed);
    EXPECT_EQ(last.Text.rfind(kInstallFailure, 0), 0u) << last;
    EXPECT_NE(last.Text.find(updater), std::string::npos) << last;
    EXPECT_EQ(FEngine.Outcome().State, TRunState::Failed);
    // The outcome carries the same text as the last red line.
    EXPECT_EQ(FEngine.Outcome().Reason, last.Text);
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "2");
    EXPECT_EQ(ReadRecord("ABC", "VersionLIB"), "4");
    EXPECT_EQ(ReadRecord("ABC", "VersionNOM"), "2");
    EXPECT_FALSE(FileExists(PathOf("prog/Nomina.exe")));
    // The manifest is copied only after every module succeeded.
    EXPECT_FALSE(FileExists(PathOf("prog/ABC.ini")));
    EXPECT_EQ(ReadWholeFile(PathOf("prog/" + updater)), "actualizador en uso");
    // The running updater keeps its content, and no copy of it is left in the temporary folder.
    EXPECT_FALSE(FileExists(PathOf("tmp/" + updater)));
    EXPECT_EQ(FView.States.back(), TUpdaterState::Final);
}

TEST_F(ActualizarEngineTest, CompletionNotesNameTheWebApplications) {
    const std::string end = Cp(", es necesario instalar la aplicación Web.\rEl instalador se ubica en la carpeta de "
                               "programas Norvanta de su equipo.");
    struct TCase {
        std::string Codes;
        std::string Note; // empty: no note
    };
    // Both "XV" and "XVS" give the "Norvanta en ruta" note, and lower-case "klv" gives the "Kelvo"
    // note. Two modules share one sentence that ends in "correspondiente".
    const TCase cases[] = {
        {"KLV,XVS", Cp("Para completar la instalación de \"Kelvo móvil\" y de \"Norvanta en ruta\", es necesario "
                       "instalar la aplicación Web correspondiente.\rEl instalador se ubica en la carpeta de "
                       "programas Norvanta de su equipo.")},
        {"klv", Cp("Para completar la instalación de \"Kelvo móvil\"") + end},
        {"XV", Cp("Para completar la instalación de \"Norvanta en ruta\"") + end},
        {"CONT", ""},
    };
    for (const TCase& c : cases) {
        TTempDir appData;
        setenv("NORVANTA_COMMON_APPDATA", appData.Path().c_str(), 1);
        std::string manifest = "[Modulos]\n";
        TValues versions;
        size_t start = 0;
        // The "<=" lets the piece after the last comma through. "KLV,XVS" gives KLV then XVS, and
        // "CONT" gives one pass, after which start passes the size and the loop stops.
        while (start <= c.Codes.size()) {
            const size_t comma = std::min(c.Codes.find(',', start), c.Codes.size());
            const std::string code = c.Codes.substr(start, comma - start);
            // Each module gets the name "M" plus its code and version 2 over an installed 1. With
            // no file section, it has nothing to copy.
            manifest += code + "=M" + code + ",2\n";
            versions["Version" + code] = "1";
            start = comma + 1;
        }
        MakeLanGroup(manifest, versions);
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        engine.btnActualizarOnClick();
        std::vector<TLine> tail = {Blue("", true),
                                   Blue("Los programas Norvanta ABC se instalaron satisfactoriamente.", true)};
        if (!c.Note.empty()) {
            tail.push_back(Blue("", true));
            tail.push_back(Blue(c.Note, true));
        }
        ASSERT_GE(view.Lines.size(), tail.size());
        // Only the end of the log is compared, because the lines before it depend on the modules.
        EXPECT_EQ(std::vector<TLine>(view.Lines.end() - static_cast<long>(tail.size()), view.Lines.end()), tail)
            << c.Codes;
    }
}

TEST_F(ActualizarEngineTest, ReleaseNotesAreShownOrTheirAbsenceReported) {
    MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n", {{"VersionCONT", "1"}});
    FEngine.FormCreate("ABC");
    FEngine.btnVerMejorasOnClick();
    // On a LAN group, the notes are shown straight from the server folder.
    EXPECT_EQ(FView.ReleaseNotes, std::vector<std::string>{Dir("server") + "/ABC.rtf"});

    std::filesystem::remove(PathOf("server/ABC.rtf"));
    FView.Lines.clear();
    FEngine.btnVerMejorasOnClick();
    // This message has the same wording as the LAN start-up failure, but without the final "\r".
    EXPECT_EQ(FView.Lines,
              std::vector<TLine>{Red(Cp("No fue posible presentar las mejoras de los programas Norvanta.\rNo se "
                                        "pudo leer la información de instalación del servidor de programas "
                                        "Norvanta de su red local."))});
    // Because no state is pushed, the buttons keep their state.
    EXPECT_TRUE(FView.States.empty()) << "the buttons keep their state";
}

TEST_F(ActualizarEngineTest, SiteManifestDownloadFailureEndsStartUp) {
    // Nothing listens on port 9 of this machine.
    WriteRecord("ABC", {{"Grupo", "ABC"}, {"Red", "N"}, {"Url", "http://127.0.0.1:9"}, {"Programas", Dir("prog")}});
    FEngine.FormCreate("ABC");
    ASSERT_EQ(FView.Lines.size(), 1u);
    const std::string explanation = Cp("No es posible actualizar los programas Norvanta.\rSe presentó un problema al "
                                       "tratar de hacer la conexión con el sitio Norvanta.\rVerifique que la "
                                       "conexión a Internet esté activa.\r\r");
    EXPECT_EQ(FView.Lines[0].Text.rfind(explanation, 0), 0u) << FView.Lines[0];
    // The download client's own error text is appended after the fixed explanation and its blank
    // line.
    EXPECT_GT(FView.Lines[0].Text.size(), explanation.size()) << "the client's error text follows";
    EXPECT_EQ(FView.Lines[0].Colour, kLogRed);
    EXPECT_EQ(FView.States, std::vector<TUpdaterState>{TUpdaterState::Final});
    EXPECT_FALSE(FileExists(PathOf("tmp/ABC.rtf"))) << "the release notes are not fetched after a failure";
}

TEST_F(ActualizarEngineTest, SiteDownloadFailureInstallsNothingAndRestoresTheWindow) {
    // An update site on this machine with the packages of CONT and KLV; NOM's is missing.
    fs::create_directories(PathOf("site/ABC"));
    // The site holds the manifest, notes and packages in a folder named after the group. Each
    // package is named <code>_ABC.zip.
    WriteWholeFile(PathOf("site/ABC/ABC.ini"), "[Modulos]\nCONT=Contabilidad,2\nNOM=N\xF3mina,3\nKLV=Kelvo,2\n"
                                               "[CONT]\n1=Conta.exe\n[NOM]\n1=Nomina.exe\n[KLV]\n1=Kelvo.exe\n");
    WriteWholeFile(PathOf("site/ABC/ABC.rtf"), "{\\rtf1 Mejoras}");
    WriteWholeFile(PathOf("site/ABC/CONT_ABC.zip"), "paquete");
    WriteWholeFile(PathOf("site/ABC/KLV_ABC.zip"), "paquete");
    THttpTestServer server;
    server.ServeFolder(Dir("site"));
    server.Start();
    WriteRecord("ABC", {{"Grupo", "ABC"},
                        {"Red", "N"},
                        {"Url", server.Url()},
                        {"Programas", Dir("prog")},
                        {"Datos", Dir("datos")},
                        {"VersionCONT", "1"},
                        {"VersionNOM", "2"},
                        {"VersionKLV", "1"}});

    FEngine.FormCreate("ABC");
    ASSERT_EQ(FEngine.PendingCodes(), (std::vector<std::string>{"CONT", "NOM", "KLV"}));
    FView.Lines.clear();
    FEngine.btnActualizarOnClick();
    // The click is synchronous, so the server can stop once it returns.
    server.Stop();

    ASSERT_EQ(FView.Lines.size(), 6u);
    // The packages download in manifest order. NOM's missing package stops the run before KLV, and
    // nothing is installed.
    const std::vector<TLine> start = {Blue("", true), Blue("", true), Blue("Descargando programas...", true),
                                      Blue("Contabilidad...", false), Blue("N\xF3mina...", false)};
    EXPECT_EQ(std::vector<TLine>(FView.Lines.begin(), FView.Lines.begin() + 5), start);
    EXPECT_EQ(FView.Lines[5].Colour, kLogRed);
    EXPECT_NE(FView.Lines[5].Text.find("404"), std::string::npos) << FView.Lines[5];
    EXPECT_EQ(FView.MaxHeight, 26) << "the progress bar was shown";
    EXPECT_EQ(FView.Height, 0) << "and hidden again";
    EXPECT_EQ(FView.States.back(), TUpdaterState::Final);
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "1");
    EXPECT_FALSE(FileExists(PathOf("tmp/KLV_ABC.zip"))) << "no download after the failure";
    EXPECT_EQ(ReadWholeFile(PathOf("tmp/CONT_ABC.zip")), "paquete") << "downloaded packages stay";
}

// The progress position is count * 100 / total, truncated. For example, 999 of 1000 gives 99, and
// half of 3 GiB gives 50. A total of 0 gives 0.
TEST(ActualizarEngineProgress, PositionIsTheTruncatedPercentageIn64Bits) {
    struct TCase {
        int64_t Total;
        int64_t Count;
        int Position;
    };
    const int64_t big = 3LL * 1024 * 1024 * 1024; // count * 100 overflows 32 bits long before this
    const TCase cases[] = {
        {1000, 9, 0},       {1000, 10, 1},      {1000, 999, 99}, {1000, 1000, 100},
        {big, big - 1, 99}, {big, big / 2, 50}, {big, 43, 0},    {0, 500, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Count << " of " << c.Total);
        EXPECT_EQ(ProgressPosition(c.Count, c.Total), c.Position);
    }
}

TEST_F(ActualizarEngineTest, ASecondUpdaterOfTheSameProgramsFolderIsRefused) {
    MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n[CONT]\n1=Conta.exe\n", {{"VersionCONT", "1"}});
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    // The hold only applies while modules are pending, which this record ensures.
    FEngine.FormCreate("ABC"); // the first one holds the folder until its update ends
    ASSERT_EQ(FEngine.Outcome().State, TRunState::Pending);

    TRecordingView view;
    TActualizarEngine second(view);
    second.FormCreate("ABC");
    EXPECT_EQ(second.Outcome().State, TRunState::Failed);
    // The refusal names the programs folder that is being held.
    EXPECT_EQ(view.Lines, std::vector<TLine>{Red(kUpdateFailure +
                                                 Cp("Otro programa Actualizar está actualizando la carpeta de "
                                                    "programas \"") +
                                                 Dir("prog") + Cp("\". Espere a que termine y vuelva a intentarlo."))});

    // The update ends the hold, so a later engine starts normally.
    FEngine.btnActualizarOnClick();
    EXPECT_EQ(FEngine.Outcome().State, TRunState::Updated);
    TRecordingView after;
    TActualizarEngine third(after);
    third.FormCreate("ABC");
    EXPECT_EQ(third.Outcome().State, TRunState::UpToDate) << "the folder is free once the update ended";
}

TEST_F(ActualizarEngineTest, ALibPackageWithoutTheUpdaterItListsTouchesNothing) {
    fs::create_directories(PathOf("site/ABC"));
    // LIB's list names "Actualizar" and Conta.exe. The package is a test-data zip that holds other
    // files.
    WriteWholeFile(PathOf("site/ABC/ABC.ini"), "[Modulos]\nLIB=Comunes,2\n[LIB]\n1=Actualizar\n2=Conta.exe\n");
    WriteWholeFile(PathOf("site/ABC/ABC.rtf"), "{\\rtf1 Mejoras}");
    // A package that brings other files, and not the updater its list names.
    WriteWholeFile(PathOf("site/ABC/LIB_ABC.zip"), ReadWholeFile(NVT_ENGINE_DATA "/CONT.zip"));
    THttpTestServer server;
    server.ServeFolder(Dir("site"));
    server.Start();
    WriteRecord(
        "ABC",
        {{"Grupo", "ABC"}, {"Red", "N"}, {"Url", server.Url()}, {"Programas", Dir("prog")}, {"VersionLIB", "1"}});
    WriteWholeFile(PathOf("prog/Actualizar"), "actualizador 1");
    FEngine.FormCreate("ABC");
    FEngine.btnActualizarOnClick();
    EXPECT_EQ(FEngine.Outcome().State, TRunState::Failed);
    EXPECT_NE(FView.Lines.back().Text.find(Cp("El paquete no contiene el archivo \"Actualizar\"")), std::string::npos)
        << FView.Lines.back();
    // The package is checked before anything is written, so neither the updater nor Conta.exe
    // changes and the version stays 1.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Actualizar")), "actualizador 1");
    EXPECT_FALSE(fs::exists(PathOf("prog/Conta.exe"))) << "nothing of the module is written";
    EXPECT_EQ(ReadRecord("ABC", "VersionLIB"), "1");
}

TEST_F(ActualizarEngineTest, LanSourcesAreRegularFilesOrLinksThatStayInTheServerFolder) {
    // A file outside the server folder that a link may point at.
    WriteWholeFile(PathOf("secreto"), "solo para root");
    WriteWholeFile(PathOf("server/Real.exe"), "conta 2");
    struct TCase {
        const char* Name;
        std::function<void()> Make; // makes server/Conta.exe
        bool Installs;
    };
    const TCase cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(PathOf("server/Conta.exe").c_str(), 0666), 0); }, false},
        {"a link out of the server", [&] { fs::create_symlink(PathOf("secreto"), PathOf("server/Conta.exe")); }, false},
        {"a link inside the server", [&] { fs::create_symlink(PathOf("server/Real.exe"), PathOf("server/Conta.exe")); },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n[CONT]\n1=Conta.exe\n", {{"VersionCONT", "1"}});
        // Clears both files before each case, since mkfifo and create_symlink fail on an existing
        // name.
        fs::remove(PathOf("server/Conta.exe"));
        fs::remove(PathOf("prog/Conta.exe"));
        c.Make();
        TRecordingView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        // Were the pipe opened for reading, the call could wait forever.
        engine.btnActualizarOnClick(); // a pipe must not block it
        EXPECT_EQ(engine.Outcome().State, c.Installs ? TRunState::Updated : TRunState::Failed);
        // A missing file reads as an empty string here.
        EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), c.Installs ? "conta 2" : "");
        EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), c.Installs ? "2" : "1");
    }
}

TEST_F(ActualizarEngineTest, AProgramsFolderWithoutRoomForTheNewFilesIsToldBeforeAnythingChanges) {
    MakeLanGroup("[Modulos]\nCONT=Contabilidad,2\n[CONT]\n1=Conta.exe\n", {{"VersionCONT", "1"}});
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    // An old Conta.exe sits in the programs folder, so the check below can show it is left
    // untouched.
    WriteWholeFile(PathOf("prog/Conta.exe"), "conta 1");
    THttpOptions options = ShortTimeouts();
    options.FreeSpaceMargin = UINT64_MAX / 4; // no disk has that much to spare
    TRecordingView view;
    TActualizarEngine engine(view, options);
    engine.FormCreate("ABC");
    view.Lines.clear();
    engine.btnActualizarOnClick();
    EXPECT_EQ(engine.Outcome().State, TRunState::Failed);
    ASSERT_EQ(view.Lines.size(), 1u);
    // The 7 in the message is the size of "conta 2", the one file to copy. The margin's share of
    // the message follows after it.
    EXPECT_EQ(view.Lines[0].Text.rfind(kInstallFailure + Cp("No hay espacio suficiente en la carpeta \"") +
                                           Dir("prog") + Cp("\": se necesitan 7 bytes más "),
                                       0),
              0u)
        << view.Lines[0];
    // The space check comes before any copy, so the old file and the recorded version stay.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), "conta 1");
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "1");
}
