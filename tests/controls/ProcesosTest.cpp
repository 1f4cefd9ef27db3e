// SPDX-License-Identifier: MIT
#include "Procesos.h"

#include "Cp1252.h"
#include "TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One row of the splitting table: the raw command line and the words SplitCommandLine must give
// back, in the same order.
struct TSplitCase {
    std::string CommandLine;
    std::vector<std::string> Words;
};

// Kills a program a test left running.
class TProgramGuard final {
public:
    // Keeps a reference rather than a copy, so an id that RunProgram fills in through its out
    // pointer after the guard is built is still the one killed. An id of zero or less means
    // nothing was started, and it is left alone.
    explicit TProgramGuard(TProcessId& id) : FId(id) {}
    ~TProgramGuard() {
        // The running check comes first, so a program that already ended and was collected is not
        // signalled.
        if (FId > 0 && ProgramRunning(FId)) {
            kill(static_cast<pid_t>(FId), SIGKILL);
        }
    }
    TProgramGuard(const TProgramGuard&) = delete;
    TProgramGuard& operator=(const TProgramGuard&) = delete;

private:
    TProcessId& FId;
};

} // namespace

// The table pins the splitting rules. Blanks and tabs separate words. Quotes group text and are
// dropped. Backslashes are literal unless a quote follows them. Before a quote, 2n backslashes
// give n backslashes and the quote still toggles, while 2n+1 give n backslashes and a literal
// quote. Worked: a\\\\"b c" has four backslashes, which give two, and the quote opens, so the word
// is a\\b c. Inside quotes, "" gives one literal quote and quoting goes on, so a"b"" c d becomes
// ab" c d. An unclosed quote runs to the end of the line.
TEST(Procesos, SplitsCommandLinesAsWindowsProgramsDo) {
    const std::vector<TSplitCase> cases = {
        {"", {}},
        {" \t ", {}},
        {"prog", {"prog"}},
        {"  prog\ta  b ", {"prog", "a", "b"}},
        {R"("C:\Program Files\Calc.exe" x)", {R"(C:\Program Files\Calc.exe)", "x"}},
        {R"(C:\dir\prog "a\" b)", {R"(C:\dir\prog)", R"(a" b)"}},
        {R"("pro"g"ram x" y)", {"program x", "y"}},
        {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
        {R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
        {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
        {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
        {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
        {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p trail\)", {"p", R"(trail\)"}},
        {R"(p "open quote)", {"p", "open quote"}},
    };
    // Streaming the command line names the failing case in the message.
    for (const TSplitCase& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.CommandLine), c.Words) << c.CommandLine;
    }
}

// The first run proves that waiting blocks for the whole 0.3 s. The second passes shell syntax
// ($(...), ;, backquotes) that must reach touch as plain file names, which proves no shell reads
// the line. The files must appear in the given folder, so that folder is the working directory.
TEST(Procesos, WaitsForTheProgramInItsFolderWithItsWordsAndNoShell) {
    TTempDir folder;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunProgram("sleep 0.3", "", TShowMode::ShowNormal, true));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    // The command goes in as CP1252 through Cp, while the file name on disk is compared as the
    // UTF-8 literal "Año.txt".
    const std::string command = Cp(R"(touch "a b.txt" $(id);x `y` "Año.txt")");
    ASSERT_TRUE(RunProgram(command, FromPath(folder.Path()), TShowMode::Hide, true));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The expected order is byte order after the sort: '$' (0x24) < 'A' (0x41) < '`' (0x60) < 'a'
    // (0x61).
    EXPECT_EQ(names, (std::vector<std::string>{"$(id);x", "Año.txt", "`y`", "a b.txt"}));
}

TEST(Procesos, ProgramGetsNoOpenFileOfTheCaller) {
    TTempDir folder;
    const int file = ::open(folder.File("abierto").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    // F_DUPFD makes a copy at 50 or above without the close-on-exec flag. The original from open
    // has no such flag either, so both would be inherited if the child kept the caller's
    // descriptors.
    const int leaked = fcntl(file, F_DUPFD, 50); // no close-on-exec
    ASSERT_EQ(leaked, 50);
    // The descriptors are closed before the result is asserted, so a failed start does not leave
    // them open for later tests.
    const bool started =
        RunProgram(R"(/bin/sh -c "ls /proc/self/fd > fds.txt")", FromPath(folder.Path()), TShowMode::Hide, true);
    ::close(leaked);
    ::close(file);
    ASSERT_TRUE(started);
    // Only 0, 1 and 2 plus the one descriptor ls itself opens to list /proc/self/fd may appear.
    // Neither file nor 50 may show up.
    EXPECT_EQ(ReadWholeFile(folder.Path() / "fds.txt"), "0\n1\n2\n3\n");
}

// Without waiting, RunProgram must return well before sleep 30 ends and must give a positive id
// through its last argument.
TEST(Procesos, StartsWithoutWaitingAndKnowsWhenTheProgramEnded) {
    TProcessId id = 0;
    TProgramGuard guard(id);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunProgram("sleep 30", "", TShowMode::ShowNormal, false, &id));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_GT(id, 0);
    EXPECT_TRUE(ProgramRunning(id));

    // SIGTERM ends the sleep. The loop then polls every 10 ms, for at most 20 s, until
    // ProgramRunning sees it gone.
    ASSERT_EQ(kill(static_cast<pid_t>(id), SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ProgramRunning(id) && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    EXPECT_FALSE(ProgramRunning(id));
    // Once ProgramRunning reports false it must already have collected the child. A waitpid here
    // must therefore not return the id again.
    EXPECT_NE(waitpid(static_cast<pid_t>(id), nullptr, WNOHANG), static_cast<pid_t>(id)) << "already reaped";
}

// Every command line here must make RunProgram answer false. The cases are empty, blank, an
// unknown name, an executable-marked file with no valid format, a script without the execute bit,
// and a folder.
TEST(Procesos, ReportsWhatCannotBeStarted) {
    TTempDir folder;
    WriteWholeFile(folder.Path() / "roto", "no es un programa\n");
    fs::permissions(folder.Path() / "roto", fs::perms::owner_all);
    WriteWholeFile(folder.Path() / "sinpermiso", "#!/bin/sh\n");
    fs::permissions(folder.Path() / "sinpermiso", fs::perms::owner_read | fs::perms::owner_write);
    const std::string dir = FromPath(folder.Path()) + "/";
    for (const std::string& commandLine :
         {std::string(""), std::string("   "), std::string("programa-que-no-existe-nvt"), dir + "roto",
          dir + "sinpermiso", dir}) {
        EXPECT_FALSE(RunProgram(commandLine, "", TShowMode::ShowNormal, true)) << commandLine;
    }
    // A working folder that does not exist fails the run. The same program in an existing folder
    // succeeds, which shows the folder alone caused the failure.
    EXPECT_FALSE(RunProgram("true", dir + "no-existe", TShowMode::ShowNormal, true));
    EXPECT_TRUE(RunProgram("true", dir, TShowMode::ShowNormal, true));
}
