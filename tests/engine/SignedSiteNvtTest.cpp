// SPDX-License-Identifier: MIT
// A workstation whose record names the publisher's key installs only what
// that key signed; one without a key updates as before.
#include "ActualizarEngine.h"
#include "Cp1252.h"
#include "EngineRunTest.h"
#include "HttpTestServer.h"
#include "PublicationNvt.h"
#include "QuietView.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace {

// Prefix of the last log line when the engine cannot read the site's installation information;
// several cases add their own reason after it, and the check matches by prefix only.
const std::string kSiteFailure =
    Cp("No fue posible actualizar los programas Norvanta.\rNo se pudo leer la información de instalación del "
       "sitio Norvanta.\r");

// What the publisher puts on the site, before a case changes it.
struct TSite {
    // The manifest offers module CONT at version 2 with two files, while the record written by Run
    // holds version 1, so the site is always newer than the workstation.
    std::map<std::string, std::string> Files = {
        {"ABC.ini", "[Modulos]\r\nCONT=Contabilidad,2\r\n[CONT]\r\n1=Conta.exe\r\n2=Reportes\\Balance.rpt\r\n"},
        {"ABC.rtf", "{\\rtf1 Mejoras}"},
        {"CONT_ABC.zip", ReadWholeFile(NVT_ENGINE_DATA "/CONT.zip")}};
    TPublication Publication;
    // Signs the files as constructed: each entry in Archivos holds the name, byte size and SHA-256
    // of the bytes in Files, so changing Files after construction makes them differ from the
    // publication.
    TSite() {
        Publication.Grupo = "ABC";
        Publication.Numero = 20261213000000;
        for (const auto& [name, bytes] : Files) {
            Publication.Archivos.push_back({name, bytes.size(), TSha256::Of(bytes)});
        }
    }
};

class SignedSite : public TEngineRunTest {
protected:
    // The sandbox gets a programs folder, the HTTP site and a LAN server folder; the server serves
    // "site", so the group's files are reached under ABC at its URL.
    void SetUp() override {
        TEngineRunTest::SetUp();
        for (const char* folder : {"prog", "site/ABC", "server"}) {
            fs::create_directories(FSandbox.Path() / folder);
        }
        FServer.ServeFolder(Dir("site"));
        FServer.Start();
    }

    // Publishes the site (signed with signer, then changed by tamper) and
    // writes the record naming keys; answers the engine's log after one run.
    std::vector<std::string> Run(const TSite& site, const TPrivateKey& signer, const std::string& keys,
                                 const std::function<void(std::map<std::string, std::string>&)>& tamper = nullptr,
                                 const std::string& lastPublication = "") {
        // Works on a copy so that tamper never changes the TSite shared by several cases.
        std::map<std::string, std::string> files = site.Files;
        // The signature is made before tamper runs, so tamper can change a signed file or the
        // signature itself, or remove it.
        files["ABC.firma"] = WritePublication(site.Publication, signer);
        if (tamper) {
            tamper(files);
        }
        // The group folder is emptied first so that no file from an earlier run (such as a
        // signature a case erased) is still served.
        fs::remove_all(Dir("site/ABC"));
        fs::create_directories(Dir("site/ABC"));
        for (const auto& [name, bytes] : files) {
            WriteWholeFile(Dir("site/ABC/" + name), bytes);
        }
        // Red "N" makes the engine go to Url rather than a server folder; ClavePublica may list
        // several keys separated by commas, and Publicacion is the last publication number this
        // workstation installed.
        WriteRecord({{"Grupo", "ABC"},
                     {"Red", "N"},
                     {"Url", FServer.Url()},
                     {"Programas", Dir("prog")},
                     {"VersionCONT", "1"},
                     {"ClavePublica", keys},
                     {"Publicacion", lastPublication}});
        TQuietView view;
        TActualizarEngine engine(view);
        // FormCreate can end the run by itself, for example when the site's files do not verify;
        // the update button is pressed only while the run is still pending.
        engine.FormCreate("ABC");
        if (engine.Outcome().State == TRunState::Pending) {
            engine.btnActualizarOnClick();
        }
        FOutcome = engine.Outcome().State;
        return view.Lines;
    }
    // Reads back a value from the record under HKEY_LOCAL_MACHINE, which shows what the engine
    // wrote or left unchanged after the run.
    std::string Recorded(const std::string& name) {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(kRecordKey, false);
        return store.ReadString(name);
    }

    THttpTestServer FServer;
    TRunState FOutcome = TRunState::UpToDate;
};

} // namespace

TEST_F(SignedSite, OnlyWhatTheKeySignedIsInstalled) {
    // The stranger's key signs nothing; its public key serves as the wrong key and as the second
    // key during a change of keys.
    const TPrivateKey publisher = TPrivateKey::Generate();
    const TPrivateKey stranger = TPrivateKey::Generate();
    const std::string key = publisher.PublicKeyText();
    const TSite site;

    // Signed and whole: installed, and the publication recorded.
    Run(site, publisher, key);
    EXPECT_EQ(FOutcome, TRunState::Updated);
    // Only the start of Conta.exe is compared, which is enough to show that the package was
    // unpacked into the programs folder.
    EXPECT_EQ(ReadWholeFile(Dir("prog/Conta.exe")).substr(0, 5), "conta");
    // A successful run stores the number of the publication it installed.
    EXPECT_EQ(Recorded("Publicacion"), "20261213000000");

    struct TCase {
        const char* Name;
        std::function<void(std::map<std::string, std::string>&)> Tamper;
        std::string Keys;
        std::string Last; // the publication this workstation installed last
        TSite Site;
        std::string Reason; // the start of the line that ends the run
    };
    // The signature names group XYZ while the record names ABC.
    TSite otherGroup;
    otherGroup.Publication.Grupo = "XYZ";
    // Vence is set one day before now, in whole seconds, so the signed publication has already
    // expired.
    TSite expired;
    expired.Publication.Vence =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
    // Flips the low bit of the middle byte: the file keeps its size, so only its hash shows the
    // change.
    const auto flip = [](const std::string& name) {
        return [name](std::map<std::string, std::string>& files) { files[name][files[name].size() / 2] ^= 1; };
    };
    // Each Reason is the start of the engine's last line. The package and missing-signature cases
    // end with a message that differs from kSiteFailure, and the older-publication case gives Last
    // a larger number than the site's.
    const std::vector<TCase> cases = {
        {"a changed package", flip("CONT_ABC.zip"), key, "", site,
         Cp("No es posible actualizar los programas Norvanta.")},
        {"a changed manifest", flip("ABC.ini"), key, "", site, kSiteFailure + Cp("El archivo \"ABC.ini\" no es")},
        {"changed notes", flip("ABC.rtf"), key, "", site, kSiteFailure + Cp("El archivo \"ABC.rtf\" no es")},
        {"a changed signature file", flip("ABC.firma"), key, "", site, kSiteFailure},
        {"no signature file", [](auto& files) { files.erase("ABC.firma"); }, key, "", site,
         Cp("No es posible actualizar los programas Norvanta.")},
        {"another key", nullptr, stranger.PublicKeyText(), "", site, kSiteFailure},
        {"another group's signature", nullptr, key, "", otherGroup, kSiteFailure + Cp("La firma es de otro grupo")},
        {"an older publication", nullptr, key, "20261214000000", site,
         kSiteFailure + Cp("El sitio ofrece la publicación 20261213000000, anterior a la 20261214000000")},
        {"an expired publication", nullptr, key, "", expired,
         kSiteFailure + Cp("El sitio ofrece una publicación que venció el ")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The programs folder is emptied so that the Conta.exe installed by the first run cannot
        // satisfy the check that nothing was installed.
        fs::remove_all(Dir("prog"));
        fs::create_directories(Dir("prog"));
        const std::vector<std::string> lines = Run(c.Site, publisher, c.Keys, c.Tamper, c.Last);
        EXPECT_EQ(FOutcome, TRunState::Failed);
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 finds Reason only at the very start, so this is a starts-with
        // test; on failure the line is shown as UTF-8.
        EXPECT_EQ(lines.back().rfind(c.Reason, 0), 0u) << Cp1252ToUtf8(lines.back());
        EXPECT_FALSE(fs::exists(Dir("prog/Conta.exe"))) << "nothing installed";
        // Run always writes version 1, so a 1 here means the failed run did not record the new
        // version.
        EXPECT_EQ(Recorded("VersionCONT"), "1");
    }

    // While the publisher changes keys the record names both; either verifies.
    fs::remove_all(Dir("prog"));
    fs::create_directories(Dir("prog"));
    // The stranger's key comes first, so verification has to try each listed key, not only the
    // first.
    Run(site, publisher, stranger.PublicKeyText() + "," + key);
    EXPECT_EQ(FOutcome, TRunState::Updated);
}

// A LAN server folder: each file is hashed as it is copied and put in place
// only when it is the signed one; a changed one leaves the module as it was.
// A file the workstation already holds as signed is not read from the server
// at all (so a changed copy there does no harm), though its line is written.
TEST_F(SignedSite, ALanFileThatIsNotTheSignedOneIsNeverPutInPlace) {
    const TPrivateKey publisher = TPrivateKey::Generate();
    // The server folder holds each file as it is, not packed, and the names keep the manifest's
    // backslashes.
    const std::map<std::string, std::string> files = {
        {"ABC.ini", "[Modulos]\r\nCONT=Contabilidad,2\r\n[CONT]\r\n1=Conta.exe\r\n2=Reportes\\Balance.rpt\r\n"},
        {"ABC.rtf", "{\\rtf1 Mejoras}"},
        {"Conta.exe", "conta 2"},
        {"Reportes\\Balance.rpt", "balance 2"}};
    TPublication publication;
    publication.Grupo = "ABC";
    // Publication 7 is what the successful cases must record.
    publication.Numero = 7;
    for (const auto& [name, bytes] : files) {
        publication.Archivos.push_back({name, bytes.size(), TSha256::Of(bytes)});
    }
    const struct {
        const char* Name;
        bool Changed;     // the server's report is not the signed one
        bool AlreadyHere; // the workstation holds the signed report already
    } cases[] = {
        {"a changed report", true, false},
        {"as signed", false, false},
        {"a changed report the workstation already holds as signed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A changed server copy matters only when the workstation does not already hold the signed
        // bytes.
        const bool changed = c.Changed && !c.AlreadyHere;
        fs::remove_all(Dir("server"));
        fs::create_directories(Dir("server/Reportes"));
        for (const auto& [name, bytes] : files) {
            std::string path = name;
            // Turns the manifest's backslash into a path separator the filesystem accepts.
            std::replace(path.begin(), path.end(), '\\', '/');
            // "balance X" has the same length as the signed "balance 2", so the size still matches
            // and only the hash tells them apart.
            WriteWholeFile(Dir("server/" + path), c.Changed && path == "Reportes/Balance.rpt" ? "balance X" : bytes);
        }
        WriteWholeFile(Dir("server/ABC.firma"), WritePublication(publication, publisher));
        fs::remove_all(Dir("prog"));
        fs::create_directories(Dir("prog"));
        // The old Conta.exe lets the changed case check that the module is put back as it was.
        WriteWholeFile(Dir("prog/Conta.exe"), "conta 1");
        // The workstation already holds the report exactly as signed, so the engine need not read
        // the server's copy.
        if (c.AlreadyHere) {
            fs::create_directories(Dir("prog/Reportes"));
            WriteWholeFile(Dir("prog/Reportes/Balance.rpt"), "balance 2");
        }
        // Red "S" with DirRed makes the engine copy from the server folder instead of downloading.
        ASSERT_TRUE(WriteRecord({{"Grupo", "ABC"},
                                 {"Red", "S"},
                                 {"DirRed", Dir("server")},
                                 {"Programas", Dir("prog")},
                                 {"VersionCONT", "1"},
                                 {"ClavePublica", publisher.PublicKeyText()},
                                 {"Publicacion", ""}}));
        TQuietView view;
        TActualizarEngine engine(view);
        engine.FormCreate("ABC");
        // If FormCreate already ended the run, its last log line is printed to explain why.
        ASSERT_EQ(engine.Outcome().State, TRunState::Pending) << Cp1252ToUtf8(view.Lines.back());
        engine.btnActualizarOnClick();
        if (changed) {
            EXPECT_EQ(engine.Outcome().State, TRunState::Failed);
            EXPECT_NE(view.Lines.back().find(Cp("\"Reportes\\Balance.rpt\" no es el que firmó el editor")),
                      std::string::npos)
                << Cp1252ToUtf8(view.Lines.back());
            // Conta.exe matched its hash and was not the changed file, yet it is back to the old
            // bytes.
            EXPECT_EQ(ReadWholeFile(Dir("prog/Conta.exe")), "conta 1") << "the module is back to its old files";
            EXPECT_FALSE(fs::exists(Dir("prog/Reportes/Balance.rpt")));
            EXPECT_EQ(Recorded("VersionCONT"), "1");
        } else {
            EXPECT_EQ(engine.Outcome().State, TRunState::Updated);
            EXPECT_EQ(ReadWholeFile(Dir("prog/Conta.exe")), "conta 2");
            EXPECT_EQ(ReadWholeFile(Dir("prog/Reportes/Balance.rpt")), "balance 2");
            EXPECT_EQ(Recorded("Publicacion"), "7");
            // The progress line for the report is written even when the copy was skipped because
            // the workstation already held it.
            EXPECT_NE(std::find(view.Lines.begin(), view.Lines.end(), "Reportes\\Balance.rpt..."), view.Lines.end());
        }
    }
}
