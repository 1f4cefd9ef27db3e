// SPDX-License-Identifier: MIT
// The updater killed at random moments of a site update and of a LAN update:
// after every kill, a start that only checks (and recovers) finds each module
// wholly at the version its record names, the updater present under its own
// name and the settings file loadable; a run to completion then installs
// everything and leaves no hidden version behind.
#include "Cp1252.h"
#include "HttpTestServer.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kKey = Cp("\\Software\\Norvanta\\Instalación\\ABC");

struct TModule {
    std::string Code;
    std::string ValueName;
    std::string Folder; // below the sandbox: "prog" or "datos/System"
    std::vector<std::string> Files;
};

// Three modules of many files: the updater's own module, a program with its
// reports, and the data files (a LAN update records those without copying
// them, so a LAN server offers the first two only).
std::vector<TModule> Modules(bool withData = true) {
    std::vector<TModule> modules = {{"LIB", "VersionLIB", "prog", {"Actualizar"}},
                                    {"CONT", "VersionCONT", "prog", {"Conta.exe"}},
                                    {"MD", "Metadatos", "datos/System", {}}};
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(100 + i).substr(1);
        modules[0].Files.push_back("Lib/comun" + n + ".dll");
        modules[1].Files.push_back("Reportes/r" + n + ".rpt");
        modules[2].Files.push_back("Tabla" + n + ".dat");
    }
    if (!withData) {
        modules.pop_back();
    }
    return modules;
}

// A file's bytes at a version: large enough that unpacking takes a while.
std::string Content(const std::string& file, int version) {
    std::string bytes = file + " version " + std::to_string(version) + "\n";
    const size_t size = file == "Reportes/b.rpt" ? 200 * 1024 : 48 * 1024; // one larger than the rest
    while (bytes.size() < size) {
        bytes += bytes.substr(0, 997);
    }
    return bytes;
}

std::string Backslashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

std::string Manifest(const std::vector<TModule>& modules) {
    std::string ini = "[Modulos]\r\n";
    for (const TModule& m : modules) {
        ini += m.Code + "=" + m.Code + ",2\r\n";
    }
    for (const TModule& m : modules) {
        ini += "[" + m.Code + "]\r\n";
        for (size_t i = 0; i < m.Files.size(); ++i) {
            ini += std::to_string(i + 1) + "=" + Backslashes(m.Files[i]) + "\r\n";
        }
    }
    return ini;
}

std::string Package(const TModule& module, const fs::path& scratch) {
    const fs::path path = scratch / (module.Code + ".zip");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    std::vector<std::string> contents;
    contents.reserve(module.Files.size());
    for (const std::string& file : module.Files) {
        contents.push_back(Content(file, 2));
        zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        EXPECT_GE(zip_file_add(archive, file.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return ReadWholeFile(path);
}

class TStation final {
public:
    TStation(const std::string& red, const std::string& url, const std::vector<TModule>& modules) {
        for (const char* folder : {"appdata/Norvanta", "tmp", "prog", "datos/System", "server"}) {
            fs::create_directories(FSandbox.Path() / folder);
        }
        TxmlRegistry store(Settings(), "ProgramData");
        store.OpenKey(kKey, true);
        for (const auto& [name, value] : std::map<std::string, std::string>{{"Grupo", "ABC"},
                                                                            {"Red", red},
                                                                            {"Url", url},
                                                                            {"DirRed", Dir("server")},
                                                                            {"Programas", Dir("prog")},
                                                                            {"Datos", Dir("datos")}}) {
            store.WriteString(name, value);
        }
        for (const TModule& m : modules) {
            store.WriteString(m.ValueName, "1");
            for (const std::string& file : m.Files) {
                fs::create_directories((FSandbox.Path() / m.Folder / file).parent_path());
                WriteWholeFile(FSandbox.Path() / m.Folder / file, Content(file, 1));
            }
        }
    }

    std::string Dir(const std::string& relative) const { return (FSandbox.Path() / relative).string(); }
    std::string Settings() const { return Dir("appdata/Norvanta/ProgramData.xml"); }

    void MakeServer(const std::vector<TModule>& modules) const {
        WriteWholeFile(Dir("server/ABC.ini"), Manifest(modules));
        WriteWholeFile(Dir("server/ABC.rtf"), "{\\rtf1 Mejoras}");
        for (const TModule& m : modules) {
            for (const std::string& file : m.Files) {
                fs::create_directories(fs::path(Dir("server/" + file)).parent_path());
                WriteWholeFile(Dir("server/" + file), Content(file, 2));
            }
        }
    }

    // Runs the console updater; with a delay, kills it then. The exit status, or -1 when killed.
    int Run(const std::vector<std::string>& arguments, std::chrono::microseconds killAfter = {},
            rlim_t fileSizeLimit = RLIM_INFINITY) const {
        std::vector<std::string> env = SandboxEnvironment(Dir("tmp"), Dir("appdata"));
        std::vector<char*> envp = CStringArray(env);
        std::vector<std::string> args = {ACTUALIZAR_CONSOLA};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = CStringArray(args);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
                _exit(120);
            }
            // A write past the limit fails with EFBIG, as one on a full disk fails with ENOSPC.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(121);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(123);
        }
        if (killAfter.count() > 0) {
            std::this_thread::sleep_for(killAfter);
            kill(child, SIGKILL);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Each module wholly at the version its record names; the settings file loads.
    void ExpectEveryModuleWhole(const std::vector<TModule>& modules, const std::string& when) const {
        std::unique_ptr<TxmlRegistry> store;
        ASSERT_NO_THROW(store = std::make_unique<TxmlRegistry>(Settings(), "ProgramData")) << when;
        ASSERT_TRUE(store->OpenKey(kKey, false)) << when;
        for (const TModule& m : modules) {
            const std::string recorded = store->ReadString(m.ValueName);
            ASSERT_TRUE(recorded == "1" || recorded == "2") << when << ": " << m.Code << " " << recorded;
            for (const std::string& file : m.Files) {
                EXPECT_TRUE(ReadWholeFile(Dir(m.Folder + "/" + file)) == Content(file, std::stoi(recorded)))
                    << when << ": " << m.Code << " recorded at " << recorded << ", " << file << " is not";
            }
        }
    }

    // Hidden versions the updater leaves only while it runs.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> found;
        for (const char* folder : {"prog", "datos"}) {
            for (const auto& entry : fs::recursive_directory_iterator(Dir(folder))) {
                const std::string name = entry.path().filename().string();
                if (name.find(".nvt-") != std::string::npos && name != ".nvt-actualizar.bloqueo") {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }

private:
    TTempDir FSandbox;
};

void KillAtRandomMoments(const std::string& red, const std::string& url, int kills, unsigned seed) {
    const std::vector<TModule> modules = Modules(red == "N");
    // How long a whole update takes here: the kills fall within it.
    const auto start = std::chrono::steady_clock::now();
    {
        TStation station(red, url, modules);
        station.MakeServer(modules);
        ASSERT_EQ(station.Run({"ABC"}), 0);
        station.ExpectEveryModuleWhole(modules, "an update not cut short");
    }
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(1, whole.count());
    for (int k = 0; k < kills; ++k) {
        TStation station(red, url, modules);
        station.MakeServer(modules);
        const std::chrono::microseconds at(moment(random));
        const std::string when = "kill " + std::to_string(k) + " at " + std::to_string(at.count()) + " us";
        station.Run({"ABC"}, at);
        EXPECT_TRUE(fs::exists(station.Dir("prog/Actualizar"))) << when << ": the updater is in its place";
        const int checked = station.Run({"ABC", "--revisar"}); // recovers, then lists what is pending
        EXPECT_TRUE(checked == 0 || checked == 3) << when << ": " << checked;
        station.ExpectEveryModuleWhole(modules, when);
        EXPECT_EQ(station.Leftovers(), std::vector<std::string>{}) << when;
        ASSERT_EQ(station.Run({"ABC"}), 0) << when;
        station.ExpectEveryModuleWhole(modules, when + ", then completed");
        EXPECT_EQ(TxmlRegistry(station.Settings(), "ProgramData").OpenKey(kKey, false), true);
        EXPECT_EQ(station.Leftovers(), std::vector<std::string>{}) << when;
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

} // namespace

TEST(ActualizarConsolaKills, ASiteUpdateKilledAtRandomMomentsIsFinishedOrUndone) {
    TTempDir scratch;
    std::map<std::string, std::string> site = {{"/ABC/ABC.ini", Manifest(Modules())},
                                               {"/ABC/ABC.rtf", "{\\rtf1 Mejoras}"}};
    for (const TModule& m : Modules()) {
        site["/ABC/" + m.Code + "_ABC.zip"] = Package(m, scratch.Path());
    }
    THttpTestServer server;
    server.ServeFiles(site);
    server.Start();
    KillAtRandomMoments("N", server.Url(), 50, 20261213);
}

TEST(ActualizarConsolaKills, ALanUpdateKilledAtRandomMomentsIsFinishedOrUndone) {
    KillAtRandomMoments("S", "", 50, 1312);
}

// A module that fails in the middle (its third entry damaged, or the disk full
// while it is written) is back to its old files, bit for bit, with their mode
// and owner, and its version is not recorded.
TEST(ActualizarConsolaKills, AModuleThatFailsMidwayIsBackToItsOldFilesBitForBit) {
    const TModule module{"CONT", "VersionCONT", "prog", {"Conta.exe", "Reportes/a.rpt", "Reportes/b.rpt"}};
    TTempDir scratch;
    const std::string package = Package(module, scratch.Path());
    // The third entry's CRC in its central header, as a damaged download would have it.
    std::string damaged = package;
    const size_t third = damaged.find("Reportes/b.rpt", damaged.find(std::string("PK\x01\x02", 4)));
    ASSERT_NE(third, std::string::npos);
    damaged[third - 46 + 16] ^= 0x55;
    struct TCase {
        const char* Name;
        std::string Package;
        rlim_t Limit;
    };
    for (const TCase& c :
         {TCase{"a damaged third entry", damaged, RLIM_INFINITY}, TCase{"a full disk", package, 100 * 1024}}) {
        SCOPED_TRACE(c.Name);
        THttpTestServer server;
        server.ServeFiles({{"/ABC/ABC.ini", Manifest({module})},
                           {"/ABC/ABC.rtf", "{\\rtf1 Mejoras}"},
                           {"/ABC/CONT_ABC.zip", c.Package}});
        server.Start();
        TStation station("N", server.Url(), {module});
        // The old files belong to another user (where the test may give them one) and have their own mode.
        for (const std::string& file : module.Files) {
            const std::string path = station.Dir("prog/" + file);
            ASSERT_EQ(chmod(path.c_str(), 0750), 0);
            if (geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
        // The disk fills up in the last file: the first two fit under the limit.
        EXPECT_EQ(station.Run({"ABC"}, {}, c.Limit), 1);
        for (const std::string& file : module.Files) {
            const std::string path = station.Dir("prog/" + file);
            EXPECT_TRUE(ReadWholeFile(path) == Content(file, 1)) << file;
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u) << file;
            if (geteuid() == 0) {
                EXPECT_EQ(st.st_uid, 65534u) << file;
            }
        }
        EXPECT_EQ(station.Leftovers(), std::vector<std::string>{});
        TxmlRegistry store(station.Settings(), "ProgramData");
        store.OpenKey(kKey, false);
        EXPECT_EQ(store.ReadString("VersionCONT"), "1");
    }
}
