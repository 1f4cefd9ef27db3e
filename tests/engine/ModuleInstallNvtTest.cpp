// SPDX-License-Identifier: MIT
#include "ModuleInstallNvt.h"

#include "ErrorNvt.h"
#include "StagedFileNvt.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace {

const TModuleCommit kCommit{"\\Software\\Norvanta\\ABC", "VersionCONT", "2"};

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every name in the folder, with the content of each file.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            contents[fs::relative(entry.path(), folder).string()] = ReadWholeFile(entry.path());
        }
    }
    return contents;
}

// Writes a new version of target through the replacer, as extraction does.
void WriteNew(IFileReplacer& replacer, const fs::path& target, const std::string& bytes) {
    replacer.Announce(target);
    TStagedFile staged;
    std::string error;
    ASSERT_TRUE(staged.Open(target, false, error)) << error;
    ASSERT_EQ(write(staged.Fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(staged.Finish(error)) << error;
    replacer.Replace(staged);
}

class ModuleInstallNvt : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(FTemp.Path() / "prog/bin");
        WriteWholeFile(Prog("Conta.exe"), "conta 1");
        ASSERT_EQ(chmod(Prog("Conta.exe").c_str(), 0750), 0);
        WriteWholeFile(Prog("bin/comun.dll"), "comun 1");
        WriteWholeFile(Prog("Otro.txt"), "no es del modulo");
        FBefore = Contents(Prog(""));
    }
    fs::path Prog(const std::string& name) const { return FTemp.Path() / "prog" / name; }
    fs::path Journal() const { return JournalPath(Prog("")); }

    // Runs work in a child process, which work ends as a kill would end it
    // (DieNow, while its installations live): nothing is rolled back or finished.
    static void RunThenDie(const std::function<void()>& work) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            work();
            _exit(1); // work returned: its installations' destructors ran
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work did not end in DieNow";
    }
    static void DieNow() { _exit(0); }

    // The module's three files written, the process then ending as a kill would end it.
    void InstallAndDie() {
        RunThenDie([this] {
            TModuleInstall install(Prog(""), kCommit);
            WriteNew(install, Prog("Conta.exe"), "conta 2");
            WriteNew(install, Prog("bin/comun.dll"), "comun 2");
            WriteNew(install, Prog("Nuevo.dll"), "nuevo 2");
            TStagedFile halfWritten; // a new version still being written
            std::string error;
            halfWritten.Open(Prog("Otro.txt"), false, error);
            install.Announce(Prog("Otro.txt"));
            DieNow();
        });
    }

    // The programs folder back as SetUp left it, for the next case.
    void Restore() {
        for (const auto& [name, bytes] : FBefore) {
            WriteWholeFile(Prog(name), bytes);
        }
        fs::remove(Prog("Nuevo.dll"));
    }

    TTempDir FTemp;
    std::map<std::string, std::string> FBefore;
};

} // namespace

TEST_F(ModuleInstallNvt, ARolledBackModuleLeavesTheOldFilesBitForBit) {
    {
        TModuleInstall install(Prog(""), kCommit);
        WriteNew(install, Prog("Conta.exe"), "conta 2");
        WriteNew(install, Prog("Conta.exe"), "conta 2 otra vez"); // a package may hold a name twice
        WriteNew(install, Prog("Nuevo.dll"), "nuevo 2");
        install.MakeFolders(Prog("Informes/2024"));
        WriteNew(install, Prog("Informes/2024/Balance.rpt"), "balance 2");
        EXPECT_EQ(ReadWholeFile(Prog("Conta.exe")), "conta 2 otra vez");
        EXPECT_EQ(ModeOf(Prog("Conta.exe")), 0750u) << "the new version takes the old one's mode";
        install.RollBack();
    }
    EXPECT_EQ(Contents(Prog("")), FBefore);
    EXPECT_FALSE(fs::exists(Prog("Informes"))) << "the folders the module made go too";
    EXPECT_EQ(ModeOf(Prog("Conta.exe")), 0750u);

    // A read-only file is made writable for the module, and read-only again by the rollback.
    ASSERT_EQ(chmod(Prog("Conta.exe").c_str(), 0550), 0);
    {
        TModuleInstall install(Prog(""), kCommit);
        install.ClearReadOnly(Prog("Conta.exe"));
        WriteNew(install, Prog("Conta.exe"), "conta 2");
        install.RollBack();
    }
    EXPECT_EQ(Contents(Prog("")), FBefore);
    EXPECT_EQ(ModeOf(Prog("Conta.exe")), 0550u);
    ASSERT_EQ(chmod(Prog("Conta.exe").c_str(), 0750), 0);

    // Leaving the scope without a commit rolls back too (an exception on the way).
    {
        TModuleInstall install(Prog(""), kCommit);
        WriteNew(install, Prog("bin/comun.dll"), "comun 2");
    }
    EXPECT_EQ(Contents(Prog("")), FBefore);
}

TEST_F(ModuleInstallNvt, ACommittedModuleKeepsOnlyTheNewFiles) {
    TModuleInstall install(Prog(""), kCommit);
    WriteNew(install, Prog("Conta.exe"), "conta 2");
    WriteNew(install, Prog("Nuevo.dll"), "nuevo 2");
    install.Sync();
    install.Finish();
    std::map<std::string, std::string> after = FBefore;
    after["Conta.exe"] = "conta 2";
    after["Nuevo.dll"] = "nuevo 2";
    EXPECT_EQ(Contents(Prog("")), after);
    EXPECT_EQ(ModeOf(Prog("Conta.exe")), 0750u);
}

TEST_F(ModuleInstallNvt, AKilledInstallationIsRolledBackOrFinishedAtTheNextStart) {
    struct TCase {
        const char* Name;
        std::string Recorded; // the version the record holds at the next start
        std::map<std::string, std::string> Expected;
    };
    std::map<std::string, std::string> finished = FBefore;
    finished["Conta.exe"] = "conta 2";
    finished["bin/comun.dll"] = "comun 2";
    finished["Nuevo.dll"] = "nuevo 2";
    const TCase cases[] = {
        {"the record still holds the old version", "1", FBefore},
        {"the record was saved before the kill", "2", finished},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallAndDie();
        ASSERT_TRUE(fs::exists(Journal()));
        std::string askedKey, askedValue;
        const auto done = RecoverJournals(Prog(""), [&](const std::string& key, const std::string& value) {
            askedKey = key;
            askedValue = value;
            return c.Recorded;
        });
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(askedKey, kCommit.KeyPath);
        EXPECT_EQ(askedValue, kCommit.ValueName);
        EXPECT_EQ(Contents(Prog("")), c.Expected) << "no hidden version is left either";
        EXPECT_TRUE(RecoverJournals(Prog(""), [](const std::string&, const std::string&) { return ""; }).empty())
            << "nothing is left to recover";
        Restore();
    }
}

// Two modules unfinished at once (the first on its way to the disk while the
// second is written), both replacing Conta.exe and the second replacing the
// file the first created: each recovery leaves every module wholly at the
// version the record holds.
TEST_F(ModuleInstallNvt, TwoUnfinishedInstallationsAreRecoveredLatestFirst) {
    const TModuleCommit first{"\\Software\\Norvanta\\ABC", "VersionCONT", "2"};
    const TModuleCommit second{"\\Software\\Norvanta\\ABC", "VersionNOM", "7"};
    auto both = FBefore;
    both["Conta.exe"] = "nom 7";
    both["Nuevo.dll"] = "nuevo 7";
    both["bin/comun.dll"] = "comun 2";
    auto onlyFirst = FBefore;
    onlyFirst["Conta.exe"] = "conta 2";
    onlyFirst["Nuevo.dll"] = "nuevo 2";
    onlyFirst["bin/comun.dll"] = "comun 2";
    const struct {
        const char* Name;
        std::map<std::string, std::string> Recorded;
        std::map<std::string, std::string> Expected;
    } cases[] = {
        {"neither recorded", {{"VersionCONT", "1"}, {"VersionNOM", "6"}}, FBefore},
        {"the first recorded", {{"VersionCONT", "2"}, {"VersionNOM", "6"}}, onlyFirst},
        {"both recorded", {{"VersionCONT", "2"}, {"VersionNOM", "7"}}, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RunThenDie([&] {
            TModuleInstall one(Prog(""), first, 0);
            WriteNew(one, Prog("Conta.exe"), "conta 2");
            WriteNew(one, Prog("Nuevo.dll"), "nuevo 2");
            WriteNew(one, Prog("bin/comun.dll"), "comun 2");
            TModuleInstall two(Prog(""), second, 1);
            WriteNew(two, Prog("Conta.exe"), "nom 7");
            WriteNew(two, Prog("Nuevo.dll"), "nuevo 7");
            DieNow();
        });
        ASSERT_TRUE(fs::exists(JournalPath(Prog(""), 1)));
        const auto done = RecoverJournals(
            Prog(""), [&](const std::string&, const std::string& value) { return c.Recorded.at(value); });
        ASSERT_EQ(done.size(), 2u);
        EXPECT_NE(done[0].find("(VersionNOM)"), std::string::npos) << "the later one first: " << done[0];
        EXPECT_EQ(Contents(Prog("")), c.Expected) << "no hidden version is left either";
        Restore();
    }
}

TEST(StagedFileNvt, RefusesWhatTheSuiteCannotReplaceAndKeepsOwnerAndMode) {
    TTempDir temp;
    const fs::path readOnly = temp.Path() / "solo-lectura.exe";
    WriteWholeFile(readOnly, "x");
    ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    fs::create_directory(temp.Path() / "carpeta");
    ASSERT_EQ(mkfifo((temp.Path() / "tubo").c_str(), 0666), 0);
    for (const fs::path& target : {readOnly, temp.Path() / "carpeta", temp.Path() / "tubo"}) {
        TStagedFile staged;
        std::string error;
        EXPECT_FALSE(staged.Open(target, false, error)) << target;
        EXPECT_NE(error.find(target.filename().string()), std::string::npos) << error;
    }
    for (const auto& entry : fs::directory_iterator(temp.Path())) {
        EXPECT_EQ(entry.path().filename().string().find(".nvt-nuevo"), std::string::npos) << "a refusal leaves nothing";
    }

    // The new version has the old one's mode, bits the umask drops included.
    for (const unsigned mode : {0666u, 0640u, 0750u, 0700u}) {
        const fs::path old = temp.Path() / "modo.exe";
        WriteWholeFile(old, "viejo");
        ASSERT_EQ(chmod(old.c_str(), mode), 0);
        TStagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Open(old, false, error)) << error;
        ASSERT_TRUE(staged.Finish(error));
        TPlainReplacer().Replace(staged);
        EXPECT_EQ(ModeOf(old), mode);
    }

    // Root gives the new version the old one's owner.
    if (geteuid() == 0) {
        const fs::path owned = temp.Path() / "ajeno.exe";
        WriteWholeFile(owned, "viejo");
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
        TStagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Open(owned, false, error)) << error;
        ASSERT_TRUE(staged.Finish(error));
        TPlainReplacer().Replace(staged);
        struct stat st {};
        ASSERT_EQ(stat(owned.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}
