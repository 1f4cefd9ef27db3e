// SPDX-License-Identifier: MIT
// Updates by parts against updates of whole packages, end to end through the
// engine: the same folders come out of both, the parts cost fewer bytes, and
// every way a server can fail them ends as a whole download or a failed one.
#include "ActualizarEngine.h"
#include "Cp1252.h"
#include "EngineRunTest.h"
#include "HttpTestServer.h"
#include "KeyNvt.h"
#include "PublicationNvt.h"
#include "QuietView.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// A module's files: relative path ("/" between folders) -> content, and which are executable.
struct TFiles {
    std::map<std::string, std::string> Content;
    std::map<std::string, bool> Executable;
};

// The package of the files, as a publisher on Unix makes it: deflate, Unix modes, folder entries.
std::string PackageOf(const TFiles& files, const fs::path& scratch) {
    const fs::path path = scratch / "paquete.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    std::map<std::string, bool> folders;
    for (const auto& [name, bytes] : files.Content) {
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            folders[name.substr(0, slash + 1)] = true;
        }
    }
    for (const auto& [folder, unused] : folders) {
        zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8);
    }
    for (const auto& [name, bytes] : files.Content) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(archive);
        const zip_uint32_t mode = files.Executable.count(name) != 0 && files.Executable.at(name) ? 0100755 : 0100644;
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return ReadWholeFile(path);
}

// Random text and bytes: compressible and not, of mixed sizes.
std::string RandomBytes(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    const bool text = random() % 2 == 0;
    for (char& c : bytes) {
        c = text ? static_cast<char>('a' + random() % 16) : static_cast<char>(random());
    }
    return bytes;
}

TFiles RandomTree(std::mt19937& random) {
    TFiles files;
    for (int i = 0; i < 40; ++i) {
        const std::string folder = i % 4 == 0 ? "" : "carpeta" + std::to_string(i % 3) + "/";
        const std::string name = folder + "archivo" + std::to_string(i) + (i % 5 == 0 ? ".exe" : ".dat");
        files.Content[name] = RandomBytes(random, 100 + random() % (i % 7 == 0 ? 300000 : 20000));
        files.Executable[name] = i % 5 == 0;
    }
    return files;
}

// Edits in place, appended bytes, new files in a new folder, removed entries and a changed mode.
void Change(TFiles& files, std::mt19937& random) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files.Content) {
        names.push_back(name);
    }
    for (int k = 0; k < 4; ++k) {
        std::string& bytes = files.Content[names[random() % names.size()]];
        bytes[random() % bytes.size()] ^= 0x5a;
    }
    files.Content[names[random() % names.size()]] += RandomBytes(random, 1000);
    const std::string fresh = "nueva" + std::to_string(random() % 1000) + "/dentro/archivo.dat";
    files.Content[fresh] = RandomBytes(random, 5000);
    files.Content.erase(names[random() % names.size()]);
    const std::string& flipped = names[random() % names.size()];
    files.Executable[flipped] = !files.Executable[flipped];
}

// A release: the files a workstation holds, the files of the new version and its package.
struct TRelease {
    TFiles Old;
    TFiles New;
    std::string Package;
};
TRelease MakeRelease(std::mt19937& random, const fs::path& scratch) {
    TRelease release;
    release.Old = RandomTree(random);
    release.New = release.Old;
    Change(release.New, random);
    release.Package = PackageOf(release.New, scratch);
    return release;
}

// Every file and folder under a folder with its mode: what two updates must leave alike.
std::map<std::string, std::string> TreeWithModes(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.path().filename() == ".nvt-actualizar.bloqueo") {
            continue; // the updaters' lock, left for the next one
        }
        struct stat st {};
        stat(item.path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        tree[fs::relative(item.path(), folder).string()] =
            item.is_directory() ? "/ " + mode : mode + " " + ReadWholeFile(item.path());
    }
    return tree;
}

// The paths whose mode or content differ between two folders (empty when they are alike).
std::vector<std::string> Differences(const fs::path& a, const fs::path& b) {
    const auto left = TreeWithModes(a);
    const auto right = TreeWithModes(b);
    std::vector<std::string> differ;
    for (const auto& [name, value] : left) {
        const auto other = right.find(name);
        if (other == right.end() || other->second != value) {
            differ.push_back(name + (other == right.end()
                                         ? " (only in " + a.filename().string() + ")"
                                         : " (" + value.substr(0, 5) + " / " + other->second.substr(0, 5) + ")"));
        }
    }
    for (const auto& [name, value] : right) {
        if (left.count(name) == 0) {
            differ.push_back(name + " (only in " + b.filename().string() + ")");
        }
    }
    return differ;
}

class PackageByParts : public TEngineRunTest {
protected:
    void SetUp() override {
        TEngineRunTest::SetUp();
        fs::create_directories(FSandbox.Path() / "scratch");
    }

    // The site's files for a module CONT at version 2 whose package is package.
    void Publish(const std::string& package, const std::string& etag, TRangeAnswer answer = TRangeAnswer::Parts,
                 THttpFault fault = THttpFault::None) {
        FSite["/ABC/ABC.ini"] = "[Modulos]\r\nCONT=Contabilidad,2\r\n[CONT]\r\n1=archivo0.exe\r\n";
        FSite["/ABC/ABC.rtf"] = "{\\rtf1 Mejoras}";
        FPackage = {package, etag, "", answer, fault};
    }
    void StartServer() {
        FServer = std::make_unique<THttpTestServer>();
        FServer->ServeRanged("/ABC/CONT_ABC.zip", FPackage); // before the catch-all route of the others
        FServer->ServeFiles(FSite);
        FServer->Start();
    }

    // One update of the workstation whose programs are in prog; answers the outcome.
    TRunState Update(const std::string& prog, bool byParts, TTransferFigures* figures = nullptr,
                     const std::string& key = "") {
        WriteRecord({{"Grupo", "ABC"},
                     {"Red", "N"},
                     {"Url", FServer->Url()},
                     {"Programas", prog},
                     {"VersionCONT", "1"},
                     {"ClavePublica", key},
                     {"Publicacion", ""}});
        FView.Lines.clear();
        TActualizarEngine engine(FView);
        if (!byParts) {
            engine.FetchWholePackages();
        }
        engine.FormCreate("ABC");
        EXPECT_EQ(engine.Outcome().State, TRunState::Pending) << Cp1252ToUtf8(FView.Lines.back());
        engine.btnActualizarOnClick();
        if (figures != nullptr) {
            *figures = engine.Transferred();
        }
        return engine.Outcome().State;
    }
    std::string LastLine() const { return FView.Lines.empty() ? "" : Cp1252ToUtf8(FView.Lines.back()); }

    // A workstation holding the files as an update of the old package left them.
    void Install(const TFiles& files, const std::string& prog) {
        fs::remove_all(prog);
        for (const auto& [name, bytes] : files.Content) {
            fs::create_directories((fs::path(prog) / name).parent_path());
            WriteWholeFile(fs::path(prog) / name, bytes);
            const bool executable = files.Executable.count(name) != 0 && files.Executable.at(name);
            fs::permissions(fs::path(prog) / name, executable ? fs::perms(0755) : fs::perms(0644));
        }
    }

    std::map<std::string, std::string> FSite;
    TRangedFile FPackage;
    std::unique_ptr<THttpTestServer> FServer;
    TQuietView FView;
};

} // namespace

TEST_F(PackageByParts, LeavesTheSameFoldersAsWholePackagesForFewerBytes) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const TRelease release = MakeRelease(random, Dir("scratch"));
        const TFiles& old = release.Old;
        Publish(release.Package, "\"v2-" + std::to_string(seed) + "\"");
        StartServer();
        Install(old, Dir("parts"));
        Install(old, Dir("whole"));
        TTransferFigures parts;
        TTransferFigures whole;
        ASSERT_EQ(Update(Dir("parts"), true, &parts), TRunState::Updated) << LastLine();
        ASSERT_EQ(Update(Dir("whole"), false, &whole), TRunState::Updated) << LastLine();
        EXPECT_EQ(Differences(Dir("parts"), Dir("whole")), std::vector<std::string>{});
        EXPECT_EQ(whole.Fetched, FPackage.Body.size());
        EXPECT_EQ(parts.WholePackages, FPackage.Body.size());
        EXPECT_LT(parts.Fetched, whole.Fetched) << "the unchanged entries are not fetched";
    }
}

// What a server can do to an update by parts: each ends as a whole update of
// the package the site then serves would end, or in a failed download that
// installs nothing.
TEST_F(PackageByParts, AServerThatCannotServePartsGivesAWholeDownloadOrAFailure) {
    std::mt19937 random(7);
    const TRelease release = MakeRelease(random, Dir("scratch"));
    const TFiles& old = release.Old;
    const TFiles& files = release.New;
    const std::string& v2 = release.Package;
    TFiles newer = files;
    Change(newer, random);
    const std::string v3 = PackageOf(newer, Dir("scratch"));
    // A byte of a new entry's data turned: the entry is fetched, and its data is damaged.
    std::string damaged = v2;
    std::string added;
    for (const auto& [name, bytes] : files.Content) {
        added = old.Content.count(name) == 0 ? name : added;
    }
    damaged[damaged.find(added) + added.size() + 200] ^= 0x55;

    struct TCase {
        const char* Name;
        const std::string* First; // what the site serves first
        TRangeAnswer Answer;
        const std::string* Later; // what the site serves from the second request of the package on
        THttpFault LaterFault;
        const std::string* Installed; // the package a whole update installs; nullptr: the update fails
        const char* Failure = "";     // then the start of its red line
    };
    const TCase cases[] = {
        {"a server without ranges", &v2, TRangeAnswer::Ignore, &v2, THttpFault::None, &v2},
        {"ranges joined into one part", &v2, TRangeAnswer::Joined, &v2, THttpFault::None, &v2},
        {"only the first range of several", &v2, TRangeAnswer::FirstOnly, &v2, THttpFault::None, &v2},
        {"the package replaced between two requests", &v2, TRangeAnswer::Parts, &v3, THttpFault::None, &v3},
        {"the connection cut in the entries' fetch", &v2, TRangeAnswer::Parts, &v2, THttpFault::Drop, nullptr,
         "No es posible actualizar los programas Norvanta."},
        {"a damaged entry fetched", &damaged, TRangeAnswer::Parts, &damaged, THttpFault::None, nullptr,
         "No se pudieron instalar uno o m\xE1s programas."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The reference: a whole update from a sound server.
        Install(old, Dir("esperado"));
        if (c.Installed != nullptr) {
            Publish(*c.Installed, "\"ref\"");
            StartServer();
            ASSERT_EQ(Update(Dir("esperado"), false), TRunState::Updated) << LastLine();
        }
        Publish(*c.First, "\"v2\"", c.Answer);
        StartServer();
        int requests = 0;
        FServer->OnRequest([&](const httplib::Request& request) {
            // Before the second request of the package is answered, once its end was read.
            if (request.path == "/ABC/CONT_ABC.zip" && ++requests == 2) {
                const bool same = c.Later == &v2 || c.Later == &damaged;
                FServer->ServeRanged("/ABC/CONT_ABC.zip",
                                     {*c.Later, same ? "\"v2\"" : "\"v3\"", "", c.Answer, c.LaterFault});
            }
        });
        Install(old, Dir("prog"));
        const TRunState state = Update(Dir("prog"), true);
        EXPECT_EQ(state, c.Installed != nullptr ? TRunState::Updated : TRunState::Failed) << LastLine();
        if (c.Installed == nullptr) {
            EXPECT_EQ(FView.Lines.back().rfind(c.Failure, 0), 0u) << LastLine();
        }
        EXPECT_EQ(Differences(Dir("prog"), Dir("esperado")), std::vector<std::string>{});
        FServer.reset();
    }
}

// A signed site: files are compared with the publisher's SHA-256 of each
// entry, and each fetched entry is checked against it. A package on the site
// whose changed entry is not the one signed is a failed download, though its
// own directory and CRC-32 agree with it.
TEST_F(PackageByParts, OnASignedSiteEveryEntryIsTheOneThePublisherSigned) {
    std::mt19937 random(11);
    const TRelease release = MakeRelease(random, Dir("scratch"));
    TFiles forged = release.New;
    forged.Content["nueva-forjada.dat"] = "no firmado";
    forged.Content.begin()->second += "cambiado";
    const std::string forgedPackage = PackageOf(forged, Dir("scratch"));
    const TPrivateKey publisher = TPrivateKey::Generate();
    // The publisher signs the release and its entries; the site serves the package given.
    auto publishSigned = [&](const std::string& served) {
        TPublication publication;
        publication.Grupo = "ABC";
        publication.Numero = 5;
        Publish(served, "\"firmado\"");
        for (const char* name : {"ABC.ini", "ABC.rtf"}) {
            const std::string& bytes = FSite["/ABC/" + std::string(name)];
            publication.Archivos.push_back({name, bytes.size(), TSha256::Of(bytes)});
        }
        publication.Archivos.push_back({"CONT_ABC.zip", release.Package.size(), TSha256::Of(release.Package)});
        for (const auto& [name, bytes] : release.New.Content) {
            publication.Entradas.push_back({"CONT_ABC.zip", name, bytes.size(), TSha256::Of(bytes)});
        }
        FSite["/ABC/ABC.firma"] = WritePublication(publication, publisher);
        StartServer();
    };

    publishSigned(release.Package);
    Install(release.Old, Dir("parts"));
    Install(release.Old, Dir("whole"));
    TTransferFigures parts;
    ASSERT_EQ(Update(Dir("parts"), true, &parts, publisher.PublicKeyText()), TRunState::Updated) << LastLine();
    ASSERT_EQ(Update(Dir("whole"), false, nullptr, publisher.PublicKeyText()), TRunState::Updated) << LastLine();
    EXPECT_EQ(Differences(Dir("parts"), Dir("whole")), std::vector<std::string>{});
    EXPECT_LT(parts.Fetched, parts.WholePackages);

    // The site serves a package the publisher did not make, with the signature
    // of the real one: an entry changed and one added, or an entry left out
    // (which would keep an old file the publication replaces).
    TFiles shorter = release.New;
    shorter.Content.erase(std::prev(shorter.Content.end()));
    const struct {
        std::string Package;
        const char* Reason;
    } forgeries[] = {{forgedPackage, "no es la que firm"}, {PackageOf(shorter, Dir("scratch")), "le falta la entrada"}};
    for (const auto& forgery : forgeries) {
        SCOPED_TRACE(forgery.Reason);
        publishSigned(forgery.Package);
        Install(release.Old, Dir("prog"));
        EXPECT_EQ(Update(Dir("prog"), true, nullptr, publisher.PublicKeyText()), TRunState::Failed);
        EXPECT_NE(LastLine().find(forgery.Reason), std::string::npos) << LastLine();
        Install(release.Old, Dir("esperado"));
        EXPECT_EQ(Differences(Dir("prog"), Dir("esperado")), std::vector<std::string>{}) << "nothing was installed";
    }
}

// A whole download that breaks off is taken up where it stopped by the next
// run, while the package on the site is the same.
TEST_F(PackageByParts, ABrokenOffWholeDownloadGoesOnAtTheNextRun) {
    std::mt19937 random(13);
    const TRelease release = MakeRelease(random, Dir("scratch"));
    const TFiles& old = release.Old;
    const std::string& v2 = release.Package;
    Install(old, Dir("esperado"));
    Publish(v2, "\"v2\"");
    StartServer();
    ASSERT_EQ(Update(Dir("esperado"), false), TRunState::Updated) << LastLine();

    Publish(v2, "\"v2\"", TRangeAnswer::Parts, THttpFault::Drop);
    StartServer();
    Install(old, Dir("prog"));
    EXPECT_EQ(Update(Dir("prog"), false), TRunState::Failed);
    ASSERT_TRUE(fs::exists(Dir("tmp/CONT_ABC.zip.parcial"))) << "the partial package waits for the next run";

    FServer->ServeRanged("/ABC/CONT_ABC.zip", {v2, "\"v2\"", "", TRangeAnswer::Parts, THttpFault::None});
    std::vector<std::string> ranges;
    FServer->OnRequest([&](const httplib::Request& request) {
        if (request.path == "/ABC/CONT_ABC.zip") {
            ranges.push_back(request.get_header_value("Range"));
        }
    });
    TTransferFigures figures;
    ASSERT_EQ(Update(Dir("prog"), false, &figures), TRunState::Updated) << LastLine();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u) << "it asked for the rest only: " << ranges[0];
    EXPECT_LT(figures.Fetched, v2.size());
    EXPECT_EQ(Differences(Dir("prog"), Dir("esperado")), std::vector<std::string>{});
}
