// SPDX-License-Identifier: MIT
// The console updater run as a process on a sandboxed workstation: an update
// site served by nginx on 127.0.0.1, or a LAN server folder.

#include "Cp1252.h"
#include "NvtVersion.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

namespace fs = std::filesystem;
using TValues = std::map<std::string, std::string>;

// Result of one updater run: Status stays -1 unless the process was spawned, reaped and exited
// normally, and Out and Err hold whatever the process wrote to the sandbox's output files.
struct TRun {
    int Status = -1;
    std::string Out; // UTF-8
    std::string Err;
};

// Root of the source tree, fixed when the tests are compiled; both the nginx script and the
// package fixtures are found from it.
fs::path SourceDir() {
    return fs::path(NVT_TEST_SOURCE_DIR);
}
// Package fixtures are copied from tests/data/engine into the site folder by MakeSiteGroup, never
// used in place.
fs::path PackageFixture(const std::string& name) {
    return SourceDir() / "tests/data/engine" / name;
}

// Standard error must begin with this text when a package cannot be fetched, and the HTTP client's
// own error text, such as the 404, comes after it.
const std::string kExplanation = "No es posible actualizar los programas Norvanta.\nSe presentó un problema al "
                                 "tratar de hacer la conexión con el sitio Norvanta.\nVerifique que la conexión "
                                 "a Internet esté activa.\n\n";
// Standard error must begin with this text when installing fails, whether from a damaged package
// or from a locked file on the server.
const std::string kInstallFailure = "No se pudieron instalar uno o más programas.\n";

// A workstation and its update sources in one temporary folder. Texts given
// to it are UTF-8, as on the command line.
class ActualizarConsola : public ::testing::Test {
protected:
    // Each test gets the same layout: appdata holds the settings store, tmp is the updater's
    // temporary folder, prog and datos are the install targets, server is the LAN source, site is
    // nginx's document root, and nginx is its working folder.
    void SetUp() override {
        for (const char* folder : {"appdata", "tmp", "prog", "datos/System", "server", "site", "nginx"}) {
            fs::create_directories(FSandbox.Path() / folder);
        }
    }
    // nginx is stopped only when StartSite read a nonzero port, so tests that never start a site
    // do not call the stop script.
    void TearDown() override {
        if (FPort != 0) {
            RunShell("nvt_nginx_stop '" + Dir("nginx") + "'");
        }
    }

    std::string Dir(const std::string& name) const { return (FSandbox.Path() / name).string(); }
    fs::path PathOf(const std::string& relative) const { return FSandbox.Path() / relative; }

    // Sources scripts/lib/nginx.sh in a fresh bash and runs the command after it, returning what
    // it printed to standard output; the result is empty if popen fails. The whole line sits
    // inside one pair of single quotes, so both the script path and the command go through Escape.
    static std::string RunShell(const std::string& command) {
        const std::string script = (SourceDir() / "scripts/lib/nginx.sh").string();
        const std::string line = "bash -c '. \"" + Escape(script) + "\" && " + Escape(command) + "'";
        std::string output;
        if (FILE* pipe = popen(line.c_str(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe)) {
                output += buffer;
            }
            pclose(pipe);
        }
        return output;
    }
    // Turns each single quote into '\'' (close the quote, an escaped quote, reopen), so text
    // survives inside single quotes: a'b becomes a'\''b.
    static std::string Escape(const std::string& text) {
        std::string escaped;
        for (char c : text) {
            escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return escaped;
    }

    // nginx serving the sandbox's site folder; answers the base URL.
    std::string StartSite() {
        // The start script prints the chosen port; atoi gives 0 for output that is not a number,
        // which leaves FPort at 0, fails the expectation with nginx's start log, and keeps
        // TearDown from stopping a server that never ran.
        const std::string port = RunShell("nvt_nginx_start '" + Dir("nginx") + "' '" + Dir("site") + "'");
        FPort = std::atoi(port.c_str());
        EXPECT_GT(FPort, 0) << "nginx did not start: " << ReadWholeFile(PathOf("nginx/start.log"));
        return "http://127.0.0.1:" + std::to_string(FPort);
    }

    // The settings are an XML file under appdata/Norvanta with root element ProgramData, the same
    // path the updater names in its errors; each call makes a new store object on that file.
    TxmlRegistry Store() const {
        return TxmlRegistry(FromPath(PathOf("appdata/Norvanta/ProgramData.xml")), "ProgramData");
    }
    // The key text is in CP1252 like the values: "Instalación" and the group, converted from
    // UTF-8, both carry accents that must match what the updater looks up.
    static std::string KeyPath(const std::string& group) {
        return Cp("\\Software\\Norvanta\\Instalación\\") + Utf8ToCp1252(group);
    }
    // Opens the group's key with creation allowed and writes every value as a CP1252 string.
    void WriteRecord(const std::string& group, const TValues& values) {
        TxmlRegistry store = Store();
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(KeyPath(group), true);
        for (const auto& [name, value] : values) {
            store.WriteString(name, Utf8ToCp1252(value));
        }
    }
    // Opens the key without creating it and converts the value back to UTF-8 so tests compare
    // against UTF-8 literals.
    std::string ReadRecord(const std::string& group, const std::string& name) {
        TxmlRegistry store = Store();
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(KeyPath(group), false);
        return Cp1252ToUtf8(store.ReadString(name));
    }

    // A site-mode group: the manifest and notes, and one package per module
    // (code -> fixture file) in the group's folder of the site.
    void MakeSiteGroup(const std::string& group, const std::string& manifestUtf8, const TValues& packages,
                       const TValues& versions) {
        // The site starts first because the record's Url needs its port. Red "N" selects site mode
        // with an empty DirRed. std::map::insert skips existing keys, so a versions entry named
        // like a base field, such as "Url", cannot replace it.
        const std::string url = StartSite();
        TValues record = {{"Grupo", group},           {"Url", url},           {"Red", "N"}, {"DirRed", ""},
                          {"Programas", Dir("prog")}, {"Datos", Dir("datos")}};
        record.insert(versions.begin(), versions.end());
        WriteRecord(group, record);
        const fs::path folder = PathOf("site/" + group);
        fs::create_directories(folder);
        // The manifest is stored in CP1252 with the group's name, and the notes are a one-line RTF
        // document.
        WriteWholeFile(folder / (group + ".ini"), Utf8ToCp1252(manifestUtf8));
        WriteWholeFile(folder / (group + ".rtf"), "{\\rtf1\\ansi Mejoras de " + group + "\\par}");
        for (const auto& [code, fixture] : packages) {
            // Each package is named code_group.zip, for example "LIB_Gestión Norte.zip", so the
            // blank and the accent must be carried through the download URL.
            fs::copy_file(PackageFixture(fixture), folder / (code + "_" + group + ".zip"));
        }
    }

    // Runs the console updater; on a terminal (a pseudo-terminal made by script) when asked.
    TRun Run(const std::vector<std::string>& arguments, bool onTerminal = false,
             const std::vector<std::string>& extraEnvironment = {}) {
        // argv[0] is the built updater's path from ACTUALIZAR_CONSOLA; posix_spawn does not search
        // PATH, so it must be a full path.
        std::vector<std::string> args = {ACTUALIZAR_CONSOLA};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // For a terminal run the whole command line is quoted into one string and handed to
        // script, which runs it on a pseudo-terminal (-c), stays quiet (-q), returns the child's
        // exit code (-e) and writes its typescript to /dev/null.
        if (onTerminal) {
            std::string command;
            for (const std::string& a : args) {
                command += " '" + Escape(a) + "'";
            }
            args = {"/usr/bin/script", "-qec", command, "/dev/null"};
        }
        std::vector<char*> argv = CStringArray(args);
        // Extra variables come after the sandbox environment that points at the sandbox's tmp and
        // appdata folders, for example NO_COLOR=1.
        std::vector<std::string> env = SandboxEnvironment(Dir("tmp"), Dir("appdata"));
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp = CStringArray(env);
        const std::string out = Dir("out.txt");
        const std::string err = Dir("err.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is /dev/null, and standard output and error are truncated sandbox files,
        // so a later Run in the same test replaces the earlier output.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        TRun run;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot run " << argv[0];
        int status = 0;
        // Status is set only when the spawn worked, waitpid reaped this child and it exited
        // normally; a child killed by a signal leaves -1.
        if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            run.Status = WEXITSTATUS(status);
        }
        // Both files are read even when the run failed, so the expectations can show what was
        // printed.
        run.Out = ReadWholeFile(out);
        run.Err = ReadWholeFile(err);
        return run;
    }

    TTempDir FSandbox;
    // Port of the running nginx; 0 means StartSite was never called or did not get a port.
    int FPort = 0;
};

// Holds a lock on a file as another process would (a program that runs from
// it, another workstation copying it).
class TFileLock final {
public:
    // Opens the file read-only and takes the flock without blocking, so a lock that cannot be had
    // fails the test at once instead of hanging. LOCK_SH and LOCK_EX are passed by the tests; the
    // lock lasts until the destructor closes the descriptor, which is why the tests scope it.
    TFileLock(const fs::path& path, int operation) : FFd(open(path.c_str(), O_RDONLY)) {
        EXPECT_GE(FFd, 0) << path;
        EXPECT_EQ(flock(FFd, operation | LOCK_NB), 0) << path;
    }
    ~TFileLock() { close(FFd); }
    // Not copyable, so exactly one object closes the descriptor.
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int FFd;
};

const std::string kGroup = "Gestión Norte"; // blanks and an accent must survive the URLs

// [Modulos] maps a code to a name and version, and each code's section lists its files. NUEVO has
// no installed version, and VIEJO and NUEVO have no package in kPackages.
const std::string kManifest = "[Modulos]\r\n"
                              "LIB=Librerías comunes,2014.2\r\n"
                              "CONT=Contabilidad general y presupuestos del ejercicio,2013.10\r\n"
                              "VIEJO=Ya al día,2013.10\r\n"
                              "NUEVO=No instalado,9.0\r\n"
                              "MD=Metadatos,2014.1\r\n"
                              "KLV=Kelvo móvil,1.1\r\n"
                              "[LIB]\r\n1=ACTUALIZAR\r\n2=bin\\comun.dll\r\n"
                              "[CONT]\r\n1=Conta.exe\r\n2=Reportes\\Balance.rpt\r\n"
                              "[MD]\r\n1=no-se-toca.dat\r\n"
                              "[KLV]\r\n1=Kelvo.exe\r\n";
const TValues kPackages = {{"LIB", "LIB.zip"}, {"CONT", "CONT.zip"}, {"MD", "MD.zip"}, {"KLV", "KLV.zip"}};
// MD's installed version is kept under "Metadatos", not "VersionMD". The expected pending list
// leaves out VIEJO, recorded 2013.9 against 2013.10, but lists CONT, recorded 2013.09 against the
// same 2013.10.
const TValues kInstalled = {{"VersionLIB", "2014.1"},
                            {"VersionCONT", "2013.09"},
                            {"VersionVIEJO", "2013.9"},
                            {"Metadatos", "2013.12"},
                            {"VersionKLV", "1.0"}};
// Names are padded or cut to 35 characters before the version: "Librerías comunes" is 17
// characters plus 18 blanks, and "Contabilidad general y presupuestos" is exactly 35, so its
// parenthesis follows without a blank.
const std::string kPendingList = "Librerías comunes                  (2014.2)\n"
                                 "Contabilidad general y presupuestos(2013.10)\n"
                                 "Metadatos                          (2014.1)\n"
                                 "Kelvo móvil                        (1.1)\n";

} // namespace

// Check mode exits with 3 when updates are pending, prints only the list, and leaves the record
// and the programs folder untouched, while the manifest and notes are still downloaded into tmp.
TEST_F(ActualizarConsola, CheckListsThePendingModulesAndInstallsNothing) {
    MakeSiteGroup(kGroup, kManifest, kPackages, kInstalled);
    const TRun run = Run({kGroup, "--revisar"});
    EXPECT_EQ(run.Status, 3) << run.Err;
    EXPECT_EQ(run.Out, kPendingList);
    EXPECT_EQ(ReadRecord(kGroup, "VersionLIB"), "2014.1");
    EXPECT_FALSE(fs::exists(PathOf("prog/Conta.exe")));
    // The manifest and the notes were fetched through the encoded URLs.
    EXPECT_TRUE(fs::exists(PathOf("tmp/" + kGroup + ".ini")));
    EXPECT_TRUE(fs::exists(PathOf("tmp/" + kGroup + ".rtf")));
}

TEST_F(ActualizarConsola, SiteUpdateInstallsRecordsAndReplacesTheRunningUpdater) {
    MakeSiteGroup(kGroup, kManifest, kPackages, kInstalled);
    // A copy already in tmp under the updater's own name must not block moving the running updater
    // aside, and tmp must be empty at the end.
    const std::string updater = kUpdaterFileName;
    WriteWholeFile(PathOf("prog/" + updater), "actualizador 2014.1");
    WriteWholeFile(PathOf("prog/Conta.exe"), "conta 2013.9");
    // The installed Conta.exe is read-only, and the run must still replace it.
    ASSERT_TRUE(SetReadOnly(PathOf("prog/Conta.exe"), true));
    WriteWholeFile(PathOf("tmp/" + updater), "movido en una actualización anterior");
    TRun run;
    {
        // The running updater holds its file: it can only be replaced once moved aside.
        TFileLock running(PathOf("prog/" + updater), LOCK_SH);
        // The run happens inside the scope so the shared lock is held throughout and released
        // before the files are checked.
        run = Run({kGroup});
    }
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out, kPendingList +
                           "\n\nDescargando programas...\n"
                           "Librerías comunes...\n"
                           "Contabilidad general y presupuestos del ejercicio...\n"
                           "Metadatos...\n"
                           "Kelvo móvil...\n"
                           "\nInstalando programas...\n"
                           "Librerías comunes...\n"
                           "Contabilidad general y presupuestos del ejercicio...\n"
                           "Metadatos...\n"
                           "Kelvo móvil...\n"
                           "\nLos programas Norvanta " +
                           kGroup +
                           " se instalaron satisfactoriamente.\n"
                           "\nPara completar la instalación de \"Kelvo móvil\", es necesario instalar la "
                           "aplicación Web.\nEl instalador se ubica en la carpeta de programas Norvanta "
                           "de su equipo.\n");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/" + updater)), "actualizador 2014.2\n");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/bin/comun.dll")), "comun 2014.2\n");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), "conta 2013.10\n");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Reportes/Balance.rpt")), "balance 2013.10\n");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Kelvo.exe")), "kelvo 1.1\n");
    EXPECT_EQ(ReadWholeFile(PathOf("datos/System/Diccionario.dat")), "diccionario 2014.1\n");
    EXPECT_FALSE(fs::exists(PathOf("prog/Diccionario.dat")));
    // Only modules with a package and an older version get new records; VIEJO keeps 2013.9, NUEVO
    // and VersionMD stay empty, and MD's version goes to "Metadatos".
    for (const auto& [name, version] : TValues{{"VersionLIB", "2014.2"},
                                               {"VersionCONT", "2013.10"},
                                               {"Metadatos", "2014.1"},
                                               {"VersionKLV", "1.1"},
                                               {"VersionVIEJO", "2013.9"},
                                               {"VersionNUEVO", ""},
                                               {"VersionMD", ""}}) {
        EXPECT_EQ(ReadRecord(kGroup, name), version) << name;
    }
    // The manifest is copied into the programs folder byte for byte, still in CP1252.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/" + kGroup + ".ini")), Utf8ToCp1252(kManifest));
    EXPECT_TRUE(fs::exists(PathOf("prog/" + kGroup + ".rtf")));
    // Nothing is left behind in the temporary folder.
    EXPECT_TRUE(fs::is_empty(PathOf("tmp"))) << fs::directory_iterator(PathOf("tmp"))->path();

    // A second run with everything current exits with 0 and prints only the up-to-date line.
    const TRun again = Run({kGroup});
    EXPECT_EQ(again.Status, 0);
    EXPECT_EQ(again.Out, "Los programas Norvanta en su equipo ya están actualizados.\n");
}

TEST_F(ActualizarConsola, FailedDownloadInstallsNothing) {
    TValues packages = kPackages;
    // Removing CONT makes the second download fail after LIB has been fetched, so the update stops
    // before the install phase.
    packages.erase("CONT"); // the second package is missing on the site: 404
    MakeSiteGroup("ABC", kManifest, packages, kInstalled);
    const TRun run = Run({"ABC"});
    EXPECT_EQ(run.Status, 1);
    // The black lines on standard output, the red ones on standard error.
    EXPECT_TRUE(run.Out.ends_with("Contabilidad general y presupuestos del ejercicio...\n")) << run.Out;
    // rfind(text, 0) == 0 checks that the output begins with text.
    ASSERT_EQ(run.Err.rfind(kExplanation, 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find("404", kExplanation.size()), std::string::npos) << "the client's error text follows";
    EXPECT_EQ(run.Out.find("Instalando"), std::string::npos);
    for (const auto& [name, version] : kInstalled) {
        EXPECT_EQ(ReadRecord("ABC", name), version) << name;
    }
    EXPECT_FALSE(fs::exists(PathOf("prog/bin/comun.dll")));
    // Packages downloaded before the failure remain in tmp.
    EXPECT_TRUE(fs::exists(PathOf("tmp/LIB_ABC.zip"))) << "downloaded packages stay";
}

TEST_F(ActualizarConsola, DamagedPackageStopsTheUpdateAndTheUpdaterComesBack) {
    // The manifest uses bare \n line endings. CONT comes before the damaged LIB package and KLV
    // after it, and LIB lists the updater, so it is moved aside before LIB is opened.
    const std::string manifest = "[Modulos]\nCONT=Contabilidad,2013.10\nLIB=Comunes,2014.2\nKLV=Kelvo,1.1\n"
                                 "[CONT]\n1=Conta.exe\n[LIB]\n1=actualizar\n[KLV]\n1=Kelvo.exe\n";
    MakeSiteGroup("ABC", manifest, {{"CONT", "CONT.zip"}, {"LIB", "LIB-danado.zip"}, {"KLV", "KLV.zip"}},
                  {{"VersionCONT", "2013.09"}, {"VersionLIB", "2014.1"}, {"VersionKLV", "1.0"}});
    const std::string updater = kUpdaterFileName;
    WriteWholeFile(PathOf("prog/" + updater), "actualizador 2014.1");
    const TRun run = Run({"ABC"});
    EXPECT_EQ(run.Status, 1);
    ASSERT_NE(run.Out.find("Comunes...\n"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err.rfind(kInstallFailure, 0), 0u) << run.Err;
    EXPECT_EQ(run.Out.find("satisfactoriamente"), std::string::npos);
    // CONT was installed and recorded before LIB failed, while LIB and KLV keep their old versions
    // and Kelvo.exe is never written.
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "2013.10");
    EXPECT_EQ(ReadRecord("ABC", "VersionLIB"), "2014.1");
    EXPECT_EQ(ReadRecord("ABC", "VersionKLV"), "1.0");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Conta.exe")), "conta 2013.10\n");
    EXPECT_FALSE(fs::exists(PathOf("prog/Kelvo.exe")));
    // The group's manifest is copied only after a successful install.
    EXPECT_FALSE(fs::exists(PathOf("prog/ABC.ini")));
    EXPECT_TRUE(fs::exists(PathOf("tmp/LIB_ABC.zip")));
    EXPECT_TRUE(fs::exists(PathOf("tmp/KLV_ABC.zip")));
    // The updater that was moved aside for the package is back in the programs folder.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/" + updater)), "actualizador 2014.1");
    EXPECT_FALSE(fs::exists(PathOf("tmp/" + updater)));
}

TEST_F(ActualizarConsola, LanUpdateCopiesFileByFileAndStopsAtALockedFile) {
    // In LAN mode each listed file is copied from DirRed and printed by name. CONT's files are
    // free, but Nomina.exe is locked, so the first run must record CONT and leave NOM at 2.
    const std::string manifest = "[Modulos]\nCONT=Contabilidad,2\nNOM=Nómina,3\n"
                                 "[CONT]\n1=Conta.exe\n2=Reportes\\Balance.rpt\n[NOM]\n1=Nomina.exe\n";
    WriteRecord("ABC", {{"Grupo", "ABC"},
                        {"Red", "S"},
                        {"DirRed", Dir("server")},
                        {"Programas", Dir("prog")},
                        {"VersionCONT", "1"},
                        {"VersionNOM", "2"}});
    WriteWholeFile(PathOf("server/ABC.ini"), Utf8ToCp1252(manifest));
    WriteWholeFile(PathOf("server/ABC.rtf"), "{\\rtf1 Mejoras}");
    fs::create_directories(PathOf("server/Reportes"));
    fs::create_directories(PathOf("prog/Reportes"));
    WriteWholeFile(PathOf("server/Conta.exe"), "conta 2");
    WriteWholeFile(PathOf("server/Reportes/Balance.rpt"), "balance 2");
    WriteWholeFile(PathOf("server/Nomina.exe"), "nomina 3");

    TRun locked;
    {
        // Another workstation is copying the file from the server.
        TFileLock copying(PathOf("server/Nomina.exe"), LOCK_EX);
        // The exclusive lock is held only for the first run; the second run below finds the file
        // free.
        locked = Run({"ABC"});
    }
    EXPECT_EQ(locked.Status, 1);
    EXPECT_EQ(locked.Out.rfind("Contabilidad                       (2)\n"
                               "Nómina                             (3)\n"
                               "\nInstalando programas...\n"
                               "Contabilidad...\nConta.exe...\nReportes\\Balance.rpt...\n"
                               "Nómina...\nNomina.exe...\n",
                               0),
              0u)
        << locked.Out;
    EXPECT_EQ(locked.Err.rfind(kInstallFailure, 0), 0u) << locked.Err;
    EXPECT_NE(locked.Err.find("otro proceso lo tiene abierto"), std::string::npos) << locked.Err;
    EXPECT_EQ(ReadRecord("ABC", "VersionCONT"), "2");
    EXPECT_EQ(ReadRecord("ABC", "VersionNOM"), "2");
    // CONT's files installed before the failure stay in place.
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Reportes/Balance.rpt")), "balance 2");

    // Once the file is free the rest installs; the server folder is left as it was.
    const TRun run = Run({"ABC"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    EXPECT_EQ(ReadWholeFile(PathOf("prog/Nomina.exe")), "nomina 3");
    EXPECT_EQ(ReadRecord("ABC", "VersionNOM"), "3");
    EXPECT_EQ(ReadWholeFile(PathOf("prog/ABC.ini")), Utf8ToCp1252(manifest));
    EXPECT_TRUE(fs::exists(PathOf("server/ABC.ini")));
    EXPECT_NE(run.Out.find("Los programas Norvanta ABC se instalaron satisfactoriamente.\n"), std::string::npos);
}

TEST_F(ActualizarConsola, StartUpFailuresAndUsage) {
    // One start-up case: arguments, the expected exit status, and the exact standard output and
    // error.
    struct TCase {
        const char* Name;
        std::vector<std::string> Arguments;
        int Status;
        std::string Out;
        std::string Err;
    };
    // Record ABC has an empty Url, which the updater treats like having no record at all.
    WriteRecord("ABC", {{"Grupo", "ABC"}, {"Red", "N"}, {"Url", ""}, {"Programas", Dir("prog")}});
    const std::string noRecord = "Su equipo no tiene instalados programas Norvanta para actualizar.\n";
    const std::string settings = Dir("appdata") + "/Norvanta/ProgramData.xml\n";
    const std::string hint = "\nPruebe «actualizar-consola --help» para más información.\n";
    const std::string noGroup = "actualizar-consola: No se especificó el parámetro del grupo de programas." + hint;
    // Usage errors exit with 2 and print the hint, a missing or unusable record exits with 1, and
    // --version exits with 0 even when a group is given. After "--", "--revisar" is read as a
    // group name.
    const TCase cases[] = {
        {"no group", {}, 2, "", noGroup},
        {"empty group", {""}, 2, "", noGroup},
        {"only the check option", {"--revisar"}, 2, "", noGroup},
        {"unknown option", {"ABC", "--rapido"}, 2, "", "actualizar-consola: opción no reconocida: «--rapido»." + hint},
        {"unknown option after the group",
         {"--revisar", "ABC", "-x"},
         2,
         "",
         "actualizar-consola: opción no reconocida: «-x»." + hint},
        {"extra operand", {"ABC", "DEF"}, 2, "", "actualizar-consola: sobra el argumento «DEF»." + hint},
        {"extra operand after --",
         {"--", "ABC", "--revisar"},
         2,
         "",
         "actualizar-consola: sobra el argumento «--revisar»." + hint},
        {"a group after -- is no option",
         {"--", "--revisar"},
         1,
         "",
         noRecord + "actualizar-consola: no hay registro de instalación del grupo «--revisar» en " + settings},
        {"group not installed",
         {"XYZ"},
         1,
         "",
         noRecord + "actualizar-consola: no hay registro de instalación del grupo «XYZ» en " + settings},
        {"record without address",
         {"--revisar", "ABC"},
         1,
         "",
         noRecord + "actualizar-consola: no hay registro de instalación del grupo «ABC» en " + settings},
        {"version", {"--version", "ABC"}, 0, std::string("actualizar-consola ") + NVT_VERSION + "\n", ""},
    };
    for (const TCase& c : cases) {
        const TRun run = Run(c.Arguments);
        EXPECT_EQ(run.Status, c.Status) << c.Name;
        EXPECT_EQ(run.Out, c.Out) << c.Name;
        EXPECT_EQ(run.Err, c.Err) << c.Name;
    }
    // Help wins over an unknown group and an unknown option that follows it, exits with 0 and
    // writes nothing to standard error.
    for (const char* help : {"--help", "-h"}) {
        const TRun run = Run({"XYZ", help, "--rapido"});
        EXPECT_EQ(run.Status, 0) << help;
        EXPECT_EQ(run.Out.rfind("Uso: actualizar-consola [OPCIÓN]... GRUPO\n", 0), 0u) << run.Out;
        EXPECT_NE(run.Out.find("bitácora"), std::string::npos) << "the log keeps the suite's name";
        EXPECT_EQ(run.Err, "") << help;
    }
}

// On a terminal standard error shares the pseudo-terminal with standard output, so Err is empty
// and every line ends in \r\n. Only the first line gets bold and red. NO_COLOR with any value
// drops the red but keeps the bold, while an empty NO_COLOR keeps both.
TEST_F(ActualizarConsola, ColoursAndBoldOnlyOnATerminalAndNoColoursUnderNoColor) {
    // The red line goes to standard error, which the pseudo-terminal shares with standard output.
    const std::string line = "Su equipo no tiene instalados programas Norvanta para actualizar.";
    const std::string settings = "actualizar-consola: no hay registro de instalación del grupo «XYZ» en " +
                                 Dir("appdata") + "/Norvanta/ProgramData.xml";
    struct TCase {
        const char* Name;
        bool Terminal;
        std::vector<std::string> Environment;
        std::string Out;
        std::string Err;
    };
    const TCase cases[] = {
        {"not a terminal", false, {}, "", line + "\n" + settings + "\n"},
        {"terminal", true, {}, "\033[1m\033[31m" + line + "\033[0m\r\n" + settings + "\r\n", ""},
        {"terminal, NO_COLOR", true, {"NO_COLOR=1"}, "\033[1m" + line + "\033[0m\r\n" + settings + "\r\n", ""},
        {"terminal, NO_COLOR empty",
         true,
         {"NO_COLOR="},
         "\033[1m\033[31m" + line + "\033[0m\r\n" + settings + "\r\n",
         ""},
    };
    for (const TCase& c : cases) {
        // Every case names a group that has no record, so each run exits with 1 and prints the
        // same two lines.
        const TRun run = Run({"XYZ"}, c.Terminal, c.Environment);
        EXPECT_EQ(run.Status, 1) << c.Name;
        EXPECT_EQ(run.Out, c.Out) << c.Name;
        EXPECT_EQ(run.Err, c.Err) << c.Name;
    }
}
