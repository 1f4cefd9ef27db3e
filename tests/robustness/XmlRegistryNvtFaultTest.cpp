// SPDX-License-Identifier: MIT
// The settings file shared by the suite's programs must survive a full disk
// and a process killed in the middle of a save: it is always either the old
// document or the new one, never a part of either.

#include "PlatformNvt.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TChildResult {
    int Status = -1;
    std::string Err;
};

// Runs body in a forked child whose files may grow to at most fileSizeLimit
// bytes (when given) and answers its exit status and error output.
TChildResult RunInChild(const std::function<void()>& body, rlim_t fileSizeLimit = RLIM_INFINITY) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        // A write past the limit then fails with EFBIG, as one on a full disk fails with ENOSPC.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(10);
        }
        try {
            body();
        } catch (...) {
            _exit(11);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    TChildResult result;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        result.Err.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    waitpid(child, &result.Status, 0);
    return result;
}

// The savers' lock file beside the settings file, which stays for the next save.
bool IsLockFile(const fs::path& path) {
    return path.filename() == ".ProgramData.xml.lock";
}

// What lies in the folder apart from the lock file.
size_t EntriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::count_if(fs::directory_iterator(folder), fs::directory_iterator(),
                                             [](const fs::directory_entry& e) { return !IsLockFile(e.path()); }));
}

// Removes the temporary files a killed save leaves beside the settings file.
size_t RemoveLeftovers(const fs::path& folder, const fs::path& keep) {
    size_t removed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != keep && !IsLockFile(entry.path())) {
            fs::remove(entry.path());
            ++removed;
        }
    }
    return removed;
}

class XmlRegistryNvtFaults : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Folder());
        // An installation record of the suite, and the update that records new versions.
        TxmlRegistry registry(File(), "ProgramData");
        registry.OpenKey("\\Software\\Norvanta\\Instalaci\xF3n\\ABC", true);
        registry.WriteString("Grupo", "ABC");
        registry.WriteString("Programas", "/opt/norvanta");
        registry.WriteString("VersionLIB", "2025.1");
    }
    fs::path Folder() const { return FDir.Path() / "Norvanta"; }
    std::string File() const { return (Folder() / "ProgramData.xml").string(); }

    // Records new versions and a large value, so that the new document is
    // far larger than the old one and its save takes a while.
    static void Update(const std::string& file, size_t bulk) {
        TxmlRegistry registry(file, "ProgramData");
        registry.OpenKey("\\Software\\Norvanta\\Instalaci\xF3n\\ABC", true);
        registry.WriteString("VersionLIB", "2026.1");
        registry.WriteString("Notas", std::string(bulk, 'n'));
        for (size_t i = 0; i < bulk / 4096; ++i) {
            registry.WriteString("Modulo" + std::to_string(i) + "\\Version", "2026." + std::to_string(i));
        }
    }

    // The bytes the update saves when nothing goes wrong.
    std::string NewDocument(size_t bulk) const {
        const std::string copy = FDir.File("copia.xml");
        WriteWholeFile(copy, ReadWholeFile(File()));
        Update(copy, bulk);
        return ReadWholeFile(copy);
    }

    TTempDir FDir;
};

} // namespace

// The disk fills up while the store writes: the file keeps the old document,
// no temporary file stays behind and the failure is reported. A limit that
// just lets the new document through shows the limit is what made it fail.
TEST_F(XmlRegistryNvtFaults, AFullDiskDuringTheSaveLeavesTheOldDocument) {
    const std::string oldDocument = ReadWholeFile(File());
    const std::string newDocument = NewDocument(256 * 1024);
    ASSERT_GT(newDocument.size(), 256u * 1024);
    struct Case {
        rlim_t limit;
        bool saved;
    };
    const Case cases[] = {
        {0, false},
        {4096, false},
        {newDocument.size() / 2, false},
        {newDocument.size() - 1, false},
        {newDocument.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        WriteWholeFile(File(), oldDocument);
        const std::string file = File();
        const TChildResult run = RunInChild([&] { Update(file, 256 * 1024); }, c.limit);
        ASSERT_TRUE(WIFEXITED(run.Status)) << run.Err;
        EXPECT_EQ(WEXITSTATUS(run.Status), 0) << run.Err;
        EXPECT_EQ(ReadWholeFile(File()), c.saved ? newDocument : oldDocument);
        EXPECT_EQ(EntriesIn(Folder()), 1u);
        if (c.saved) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_NE(run.Err.find("No se pudo guardar el archivo de configuraci"), std::string::npos) << run.Err;
            EXPECT_NE(run.Err.find("ProgramData.xml"), std::string::npos) << run.Err;
        }
    }
}

// A hundred saves killed at random moments, from before the load to after the
// rename: the file is always exactly the old or the new document.
TEST_F(XmlRegistryNvtFaults, AProcessKilledDuringTheSaveLeavesTheOldOrTheNewDocument) {
    constexpr size_t kBulk = 1024 * 1024;
    const std::string oldDocument = ReadWholeFile(File());
    const std::string newDocument = NewDocument(kBulk);
    const std::string file = File();

    auto start = [&] {
        const pid_t child = fork();
        if (child == 0) {
            Update(file, kBulk);
            _exit(0);
        }
        return child;
    };
    // How long an undisturbed update takes here, from the fork to its end.
    std::vector<long> durations;
    for (int i = 0; i < 5; ++i) {
        WriteWholeFile(File(), oldDocument);
        const auto begin = std::chrono::steady_clock::now();
        const pid_t child = start();
        ASSERT_GT(child, 0);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        durations.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count()));
        ASSERT_EQ(ReadWholeFile(File()), newDocument);
    }
    std::sort(durations.begin(), durations.end());
    const long window = durations[2] * 3 / 2;

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(0, window);
    int oldCount = 0;
    int newCount = 0;
    size_t leftovers = 0;
    for (int i = 0; i < 100; ++i) {
        WriteWholeFile(File(), oldDocument);
        const long at = moment(random);
        const pid_t child = start();
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(at));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const std::string now = ReadWholeFile(File());
        if (now == oldDocument) {
            ++oldCount;
        } else if (now == newDocument) {
            ++newCount;
        } else {
            ADD_FAILURE() << "killed after " << at << " us: the file holds " << now.size() << " bytes, neither "
                          << oldDocument.size() << " nor " << newDocument.size();
        }
        leftovers += RemoveLeftovers(Folder(), File());
    }
    // Kills landed both before and after the new file took the old one's place.
    EXPECT_GT(oldCount, 0) << "window " << window << " us";
    EXPECT_GT(newCount, 0) << "window " << window << " us";
    RecordProperty("old", oldCount);
    RecordProperty("new", newCount);
    RecordProperty("leftovers", static_cast<int>(leftovers));
}
