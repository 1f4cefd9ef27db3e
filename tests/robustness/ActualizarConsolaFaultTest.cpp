// SPDX-License-Identifier: MIT
// The console updater run as a process while the machine misbehaves: a server
// that breaks off or stalls, a disk that fills up, a module file that another
// program holds or that sits in a folder the user may not write to. Nothing
// may be lost, nothing recorded that was not installed, and the user is told.

#include "Cp1252.h"
#include "HttpTestServer.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using TValues = std::map<std::string, std::string>;

constexpr uid_t kNobody = 65534;

const std::string kInstallFailure = "No se pudieron instalar uno o más programas.\n";
const std::string kConnectionFailure = "No es posible actualizar los programas Norvanta.\nSe presentó un problema "
                                       "al tratar de hacer la conexión con el sitio Norvanta.\n";
const std::string kSuccess = "se instalaron satisfactoriamente";

fs::path Fixture(const std::string& name) {
    const fs::path source = NVT_TEST_SOURCE_DIR;
    return fs::exists(source / "tests/robustness/data" / name) ? source / "tests/robustness/data" / name
                                                               : source / "tests/data/engine" / name;
}

// The update site: files from memory, one of them served with a fault.
std::unique_ptr<THttpTestServer> SiteServer(std::map<std::string, std::string> files, const std::string& faultPath,
                                            THttpFault fault) {
    auto server = std::make_unique<THttpTestServer>();
    server->ServeFiles(std::move(files), faultPath, fault);
    server->Start();
    return server;
}

struct TRun {
    int Status = -1;
    std::string Out; // UTF-8
    std::string Err;
};

// How the updater is run: as user nobody when the test runs as root (root
// ignores permission bits), and with its files limited in size (a full disk).
struct TRunOptions {
    bool AsNobody = false;
    rlim_t FileSizeLimit = RLIM_INFINITY;
};

// Holds a lock on a file as another program would (one that runs from it).
class TFileLock final {
public:
    explicit TFileLock(const fs::path& path) : FFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(FFd, 0) << path;
        EXPECT_EQ(flock(FFd, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~TFileLock() { close(FFd); }
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int FFd;
};

// A workstation in one temporary folder: the settings file, the temporary
// folder, the programs and data folders and a LAN server folder.
class TWorkstation final {
public:
    TWorkstation() {
        for (const char* folder : {"appdata/Norvanta", "tmp", "prog", "datos/System", "server"}) {
            fs::create_directories(FSandbox.Path() / folder);
        }
    }

    fs::path PathOf(const std::string& relative) const { return FSandbox.Path() / relative; }
    std::string Dir(const std::string& relative) const { return PathOf(relative).string(); }
    std::string SettingsFile() const { return Dir("appdata/Norvanta/ProgramData.xml"); }

    void WriteRecord(const TValues& values) const {
        TxmlRegistry store(SettingsFile(), "ProgramData");
        store.OpenKey(Cp("\\Software\\Norvanta\\Instalación\\ABC"), true);
        for (const auto& [name, value] : values) {
            store.WriteString(name, value);
        }
    }
    std::string ReadRecord(const std::string& name) const {
        TxmlRegistry store(SettingsFile(), "ProgramData");
        store.OpenKey(Cp("\\Software\\Norvanta\\Instalación\\ABC"), false);
        return store.ReadString(name);
    }

    // The record of a workstation with three installed modules, in site mode
    // ("N", served from url) or LAN mode ("S").
    void MakeWorkstation(const std::string& red, const std::string& url, const std::string& second) const {
        WriteRecord({{"Grupo", "ABC"},
                     {"Url", url},
                     {"Red", red},
                     {"DirRed", Dir("server")},
                     {"Programas", Dir("prog")},
                     {"Datos", Dir("datos")},
                     {"VersionCONT", "1"},
                     {"Version" + second, "1"},
                     {"VersionKLV", "1"}});
    }
    static std::string Manifest(const std::string& second, const std::string& secondFile) {
        return "[Modulos]\r\nCONT=Contabilidad,2\r\n" + second +
               "=Segundo,2\r\nKLV=Kelvo,2\r\n[CONT]\r\n1=Conta.exe\r\n" + "2=Reportes\\Balance.rpt\r\n[" + second +
               "]\r\n1=" + secondFile + "\r\n[KLV]\r\n1=Kelvo.exe\r\n";
    }

    // The site's files: the manifest, the notes and the packages CONT, second and KLV.
    static std::map<std::string, std::string> SiteFiles(const std::string& second, const std::string& secondFile,
                                                        const std::string& secondPackage) {
        return {{"/ABC/ABC.ini", Manifest(second, secondFile)},
                {"/ABC/ABC.rtf", "{\\rtf1\\ansi Mejoras\\par}"},
                {"/ABC/CONT_ABC.zip", ReadWholeFile(Fixture("CONT.zip"))},
                {"/ABC/" + second + "_ABC.zip", ReadWholeFile(Fixture(secondPackage))},
                {"/ABC/KLV_ABC.zip", ReadWholeFile(Fixture("KLV.zip"))}};
    }

    // The LAN server folder with the same modules unpacked.
    void MakeServer(const std::string& second, const std::string& secondFile) const {
        WriteWholeFile(PathOf("server/ABC.ini"), Manifest(second, secondFile));
        WriteWholeFile(PathOf("server/ABC.rtf"), "{\\rtf1\\ansi Mejoras\\par}");
        fs::create_directories(PathOf("server/Reportes"));
        std::string secondPath = secondFile;
        std::replace(secondPath.begin(), secondPath.end(), '\\', '/');
        fs::create_directories(PathOf("server/" + secondPath).parent_path());
        WriteWholeFile(PathOf("server/Conta.exe"), "conta 2013.10\n");
        WriteWholeFile(PathOf("server/Reportes/Balance.rpt"), "balance 2013.10\n");
        WriteWholeFile(PathOf("server/" + secondPath), "modulo 2\n");
        WriteWholeFile(PathOf("server/Kelvo.exe"), "kelvo 1.1\n");
    }

    // Gives the sandbox to nobody, so that the updater can run as nobody.
    void GiveSandboxToNobody() const {
        if (geteuid() != 0) {
            return;
        }
        ASSERT_EQ(chmod(FSandbox.Path().c_str(), 0755), 0);
        for (const auto& entry : fs::recursive_directory_iterator(FSandbox.Path())) {
            ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        }
    }

    TRun Run(const TRunOptions& options = {}) const {
        const std::string out = Dir("out.txt");
        const std::string err = Dir("err.txt");
        std::vector<std::string> env = SandboxEnvironment(Dir("tmp"), Dir("appdata"));
        std::vector<char*> envp = CStringArray(env);
        std::string program = ACTUALIZAR_CONSOLA;
        std::string group = "ABC";
        char* argv[] = {program.data(), group.data(), nullptr};

        const pid_t child = fork();
        if (child == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
                _exit(120);
            }
            // A write past the limit then fails with EFBIG, as one on a full disk fails with ENOSPC.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{options.FileSizeLimit, options.FileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(121);
            }
            if (options.AsNobody && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                 setresuid(kNobody, kNobody, kNobody) != 0)) {
                _exit(122);
            }
            execve(argv[0], argv, envp.data());
            _exit(123);
        }
        TRun run;
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            run.Status = WEXITSTATUS(status);
        }
        run.Out = ReadWholeFile(out);
        run.Err = ReadWholeFile(err);
        return run;
    }

    // Nothing of the update is installed or recorded, and the user was told why.
    void ExpectNothingInstalled(const TRun& run, const std::string& second) const {
        EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
        EXPECT_EQ(run.Out.find("Instalando programas"), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find(kSuccess), std::string::npos) << run.Out;
        for (const std::string& code : {std::string("CONT"), second, std::string("KLV")}) {
            EXPECT_EQ(ReadRecord("Version" + code), "1") << code;
        }
        EXPECT_FALSE(fs::exists(PathOf("prog/Conta.exe")));
        EXPECT_FALSE(fs::exists(PathOf("prog/Kelvo.exe")));
        EXPECT_FALSE(fs::exists(PathOf("prog/ABC.ini")));
    }

private:
    TTempDir FSandbox;
};

} // namespace

// The server breaks off in the middle of the second package: the download
// fails with the connection line and the client's reason, nothing is unpacked
// and nothing recorded. The first package stays in the temporary folder.
TEST(ActualizarConsolaFaults, AServerThatBreaksOffInstallsNothing) {
    struct TCase {
        const char* Name;
        THttpFault Fault;
        const char* Reason; // as the client words it
    };
    for (const TCase& c : {TCase{"closed", THttpFault::Drop, "transfer closed with 66 bytes remaining"},
                           TCase{"reset", THttpFault::Reset, "reset by peer"},
                           TCase{"short body", THttpFault::Short, "transfer closed with 100 bytes remaining"}}) {
        SCOPED_TRACE(c.Name);
        TWorkstation station;
        const auto server =
            SiteServer(TWorkstation::SiteFiles("NOM", "Nomina.exe", "NOM.zip"), "/ABC/NOM_ABC.zip", c.Fault);
        station.MakeWorkstation("N", server->Url(), "NOM");
        const TRun run = station.Run();
        station.ExpectNothingInstalled(run, "NOM");
        // The log's black lines end on standard output; its red lines are on standard error.
        EXPECT_TRUE(run.Out.ends_with("Segundo...\n")) << run.Out;
        ASSERT_EQ(run.Err.rfind(kConnectionFailure, 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find(c.Reason, kConnectionFailure.size()), std::string::npos)
            << "the client's reason follows:\n"
            << run.Err;
        EXPECT_TRUE(fs::exists(station.PathOf("tmp/CONT_ABC.zip")));
        EXPECT_EQ(server->Requests().back(), "/ABC/NOM_ABC.zip") << "the third package is not asked for";
    }
}

// A server that sends half the second package and then nothing: the transfer
// gives up after its low-speed time (a minute) instead of hanging for ever.
TEST(ActualizarConsolaFaults, AStalledServerInstallsNothing) {
    TWorkstation station;
    const auto server =
        SiteServer(TWorkstation::SiteFiles("NOM", "Nomina.exe", "NOM.zip"), "/ABC/NOM_ABC.zip", THttpFault::Stall);
    station.MakeWorkstation("N", server->Url(), "NOM");
    const TRun run = station.Run();
    station.ExpectNothingInstalled(run, "NOM");
    EXPECT_TRUE(run.Out.ends_with("Segundo...\n")) << run.Out;
    EXPECT_EQ(run.Err.rfind(kConnectionFailure, 0), 0u) << run.Err;
}

// The disk fills up while the second package is unpacked (its 1 MiB file is
// larger than what the process may write; its download of 1 KB was not): the
// red line says so, the first module stays installed and recorded, the second
// and third are not recorded, and the settings file is whole.
TEST(ActualizarConsolaFaults, AFullDiskDuringAnExtractionRecordsOnlyWhatWasWritten) {
    TWorkstation station;
    const auto server = SiteServer(TWorkstation::SiteFiles("GRANDE", "Grande.dat", "GRANDE.zip"), "", THttpFault::None);
    station.MakeWorkstation("N", server->Url(), "GRANDE");
    const TRun run = station.Run({false, 256 * 1024});
    EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("Segundo...\n"), std::string::npos) << run.Out;
    ASSERT_EQ(run.Err.rfind(kInstallFailure, 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find("Grande.dat"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out.find(kSuccess), std::string::npos) << run.Out;
    EXPECT_EQ(station.ReadRecord("VersionCONT"), "2");
    EXPECT_EQ(station.ReadRecord("VersionGRANDE"), "1");
    EXPECT_EQ(station.ReadRecord("VersionKLV"), "1");
    EXPECT_EQ(ReadWholeFile(station.PathOf("prog/Conta.exe")), "conta 2013.10\n");
    EXPECT_FALSE(fs::exists(station.PathOf("prog/Grande.dat"))) << "no half-written file is left";
    EXPECT_FALSE(fs::exists(station.PathOf("prog/Kelvo.exe")));
    EXPECT_TRUE(fs::exists(station.PathOf("tmp/GRANDE_ABC.zip")));
}

// The disk fills up when the settings file is saved at the end: every module
// was unpacked, but the versions cannot be recorded. The update ends with the
// red line instead of the success notes, and the file keeps the old document.
// A settings file marked read-only is left alone without a word, as the suite
// leaves it.
TEST(ActualizarConsolaFaults, AFailedSaveOfTheVersionsIsReported) {
    struct TCase {
        const char* Name;
        bool ReadOnly;
        rlim_t Limit;
    };
    for (const TCase& c : {TCase{"full disk", false, 200 * 1024}, TCase{"read-only file", true, RLIM_INFINITY}}) {
        SCOPED_TRACE(c.Name);
        TWorkstation station;
        const auto server = SiteServer(TWorkstation::SiteFiles("NOM", "Nomina.exe", "NOM.zip"), "", THttpFault::None);
        station.MakeWorkstation("N", server->Url(), "NOM");
        // Other programs of the suite keep their data in the same file.
        {
            TxmlRegistry store(station.SettingsFile(), "ProgramData");
            store.OpenKey("\\Software\\Norvanta\\Contabilidad", true);
            store.WriteString("Historial", std::string(300 * 1024, 'h'));
        }
        const std::string before = ReadWholeFile(station.SettingsFile());
        ASSERT_GT(before.size(), 300u * 1024);
        if (c.ReadOnly) {
            ASSERT_TRUE(SetReadOnly(station.SettingsFile(), true));
        }
        const TRun run = station.Run({false, c.Limit});
        EXPECT_EQ(ReadWholeFile(station.SettingsFile()), before);
        if (c.ReadOnly) {
            EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
            EXPECT_NE(run.Out.find(kSuccess), std::string::npos) << run.Out;
            EXPECT_EQ(ReadWholeFile(station.PathOf("prog/Kelvo.exe")), "kelvo 1.1\n");
            continue;
        }
        // Each module's version is saved as it commits: the first save fails, and the
        // module goes back to its old files so that the disk agrees with the record.
        EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
        EXPECT_FALSE(fs::exists(station.PathOf("prog/Conta.exe")));
        EXPECT_FALSE(fs::exists(station.PathOf("prog/Kelvo.exe")));
        EXPECT_NE(run.Out.find("Contabilidad...\n"), std::string::npos) << run.Out;
        ASSERT_EQ(run.Err.rfind(kInstallFailure + "No se pudo guardar el archivo de configuraci", 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find("ProgramData.xml"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out.find(kSuccess), std::string::npos) << run.Out;
    }
}

// A module file that another program holds, or that is read-only in a folder
// the user may not write to, in either mode: the red line names the file, the
// module before it stays installed and recorded, it and the next are not.
TEST(ActualizarConsolaFaults, AModuleFileThatCannotBeReplacedIsNamed) {
    struct TCase {
        const char* Name;
        const char* Red;
        bool Locked;
    };
    for (const TCase& c : {TCase{"site, locked", "N", true}, TCase{"site, protected folder", "N", false},
                           TCase{"LAN, locked", "S", true}, TCase{"LAN, protected folder", "S", false}}) {
        SCOPED_TRACE(c.Name);
        TWorkstation station;
        const auto server =
            SiteServer(TWorkstation::SiteFiles("BLOQ", "Bloqueada\\Modulo.dll", "BLOQ.zip"), "", THttpFault::None);
        station.MakeWorkstation(c.Red, server->Url(), "BLOQ");
        station.MakeServer("BLOQ", "Bloqueada\\Modulo.dll");
        fs::create_directories(station.PathOf("prog/Reportes")); // a LAN copy makes no folders
        const fs::path folder = station.PathOf("prog/Bloqueada");
        const fs::path file = folder / "Modulo.dll";
        fs::create_directories(folder);
        WriteWholeFile(file, "modulo 1\n");
        TRun run;
        if (c.Locked) {
            TFileLock running(file);
            run = station.Run();
        } else {
            station.GiveSandboxToNobody();
            ASSERT_EQ(lchown(folder.c_str(), 0, 0), 0);
            ASSERT_EQ(lchown(file.c_str(), 0, 0), 0);
            ASSERT_TRUE(SetReadOnly(file, true));
            ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
            run = station.Run({true, RLIM_INFINITY});
        }
        EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
        ASSERT_EQ(run.Err.rfind(kInstallFailure, 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find("Modulo.dll"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out.find(kSuccess), std::string::npos) << run.Out;
        EXPECT_EQ(ReadWholeFile(file), "modulo 1\n");
        EXPECT_EQ(station.ReadRecord("VersionCONT"), "2");
        EXPECT_EQ(station.ReadRecord("VersionBLOQ"), "1");
        EXPECT_EQ(station.ReadRecord("VersionKLV"), "1");
        EXPECT_EQ(ReadWholeFile(station.PathOf("prog/Conta.exe")), "conta 2013.10\n");
        EXPECT_FALSE(fs::exists(station.PathOf("prog/Kelvo.exe")));
    }
}
