// SPDX-License-Identifier: MIT
#include "WindowsCalc.h"

#include "DialogsSp.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The texts must match LastMessageText exactly, including the carriage return that separates the
// two lines.
const QString kNotFound =
    QString::fromUtf8("No es posible encontrar la calculadora estándar de Windows.\rVerifique que "
                      "el archivo \"Calc.exe\" exista o se encuentre disponible en la ruta de "
                      "acceso a los archivos.");
const QString kNotOpened =
    QString::fromUtf8("No es posible abrir la calculadora estándar de Windows.\rVerifique que el "
                      "archivo \"Calc.exe\" no se encuentre dañado y que éste sea el correcto.");

// Sets an environment variable for the test and puts the old value back.
class TEnvironmentGuard final {
public:
    // The old value is copied into FOld before setenv, because setenv may change the storage that
    // getenv's pointer refers to. FName keeps only the pointer, so the name must outlive the
    // guard, as the string literals used here do.
    TEnvironmentGuard(const char* name, const std::string& value) : FName(name) {
        if (const char* old = std::getenv(name)) {
            FOld = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // A variable that was missing before is removed rather than set to empty, so absent and empty
    // stay different.
    ~TEnvironmentGuard() {
        if (FOld) {
            setenv(FName, FOld->c_str(), 1);
        } else {
            unsetenv(FName);
        }
    }
    TEnvironmentGuard(const TEnvironmentGuard&) = delete;
    TEnvironmentGuard& operator=(const TEnvironmentGuard&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};

// The permissions are set after writing, so a file without write permission can still be created
// with its text.
void WriteProgram(const fs::path& path, const std::string& text, fs::perms perms) {
    WriteWholeFile(path, text);
    fs::permissions(path, perms);
}

// A calculator stand-in that writes down its name, process and folder and then stays running.
void WriteCalculator(const fs::path& folder, const std::string& name) {
    // The script appends a line "name pid folder" to the marker file. $$ is the shell's process
    // id, and exec keeps that same id for sleep, so the id written down is the process left
    // running that TKillAtEnd and the test kill.
    WriteProgram(folder / name,
                 "#!/bin/sh\necho \"" + name + " $$ $(pwd)\" >> \"$NVT_CALC_MARKER\"\nexec /bin/sleep 30\n",
                 fs::perms::owner_all);
}

std::vector<std::string> MarkerLines(const fs::path& marker) {
    std::istringstream text(ReadWholeFile(marker));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Polls every 10 ms for up to 10 s until at least count lines exist. It then returns whatever is
// there, so a timeout shows up as a wrong line count in the caller's assertion.
std::vector<std::string> WaitForLines(const fs::path& marker, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (MarkerLines(marker).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return MarkerLines(marker);
}

// A line such as "kcalc 4321 /tmp/x" gives 4321. The name is read only to skip it, and a line
// without a number leaves 0.
pid_t ProcessOf(const std::string& line) {
    std::istringstream words(line);
    std::string name;
    pid_t pid = 0;
    words >> name >> pid;
    return pid;
}

// Kills the calculators a test started, also when it stops early.
class TKillAtEnd final {
public:
    // Holds a reference to the caller's vector, so ids pushed after construction are also killed
    // at scope exit, even when an ASSERT ends the test early.
    explicit TKillAtEnd(const std::vector<pid_t>& pids) : FPids(pids) {}
    ~TKillAtEnd() {
        for (const pid_t pid : FPids) {
            kill(pid, SIGKILL);
        }
    }
    TKillAtEnd(const TKillAtEnd&) = delete;
    TKillAtEnd& operator=(const TKillAtEnd&) = delete;

private:
    const std::vector<pid_t>& FPids;
};

// Whether the process has ended (it may wait to be reaped) within ten seconds.
bool WaitUntilEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// PATH holds only a fresh temp folder in each case. With no xcalc there, the "not found" text is
// expected. A file that exists but cannot run gives the "not opened" text. SetNextMessageAnswer
// answers the error box, so ShowCalculator returns without anyone clicking.
TEST(WindowsCalc, CalculatorThatCannotBeFoundOrStartedIsReported) {
    struct TCase {
        const char* Name;
        const char* File; // written as xcalc, or nothing
        fs::perms Perms;
        QString Message;
    };
    const std::vector<TCase> cases = {
        {"none on the path", nullptr, fs::perms::none, kNotFound},
        {"not a program", "esto no es un programa\n", fs::perms::owner_all, kNotOpened},
        {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write, kNotOpened},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir folder;
        if (c.File != nullptr) {
            WriteProgram(folder.Path() / "xcalc", c.File, c.Perms);
        }
        // The guard is built inside the loop body, so PATH is put back at the end of every case.
        TEnvironmentGuard path("PATH", folder.Path().string());
        SetNextMessageAnswer(MessageResult::OK);
        ShowCalculator();
        EXPECT_EQ(LastMessageText(), c.Message);
    }
}

// xcalc's folder comes first on PATH, yet kcalc must be the one chosen. So the choice follows the
// program's name, not PATH order.
TEST(WindowsCalc, StartsThePreferredCalculatorInItsFolderAndOnlyOnceWhileItRuns) {
    TTempDir work;
    const fs::path first = work.Path() / "primero";
    const fs::path second = work.Path() / "segundo";
    fs::create_directories(first);
    fs::create_directories(second);
    WriteCalculator(first, "xcalc");
    WriteCalculator(second, "kcalc");
    const fs::path marker = work.Path() / "marcas.txt";
    TEnvironmentGuard markerVariable("NVT_CALC_MARKER", marker.string());
    TEnvironmentGuard display("DISPLAY", "");
    TEnvironmentGuard path("PATH", first.string() + ":" + second.string());
    std::vector<pid_t> started;
    TKillAtEnd killAtEnd(started);

    EXPECT_EQ(FindCalculator(), (second / "kcalc").string());
    // Any message from here on would replace this text.
    SetNextMessageAnswer(MessageResult::OK);
    // Seeds LastMessageText with a known text. The final check that it is unchanged proves no
    // error box was shown by any of the starts below.
    ShowErrorMessage(nullptr, QStringLiteral("sin mensajes"));
    SetNextMessageAnswer(MessageResult::OK);

    ShowCalculator();
    std::vector<std::string> lines = WaitForLines(marker, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The line must come from kcalc, and its last word, the folder where it ran, must be kcalc's
    // own folder.
    EXPECT_EQ(lines[0].substr(0, 6), "kcalc ");
    EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), second.string());
    started.push_back(ProcessOf(lines[0]));

    // While the first calculator still runs, another call must start nothing. The 300 ms wait
    // gives a wrongly started copy time to write its line.
    ShowCalculator();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(MarkerLines(marker).size(), 1u) << "a second calculator was started";

    // Only after the first process has ended (or waits to be collected) may ShowCalculator start a
    // new one, with a different process id.
    ASSERT_EQ(kill(started[0], SIGKILL), 0);
    ASSERT_TRUE(WaitUntilEnded(started[0]));
    ShowCalculator();
    lines = WaitForLines(marker, 2);
    ASSERT_EQ(lines.size(), 2u);
    started.push_back(ProcessOf(lines[1]));
    EXPECT_NE(started[1], started[0]);
    EXPECT_EQ(LastMessageText(), QStringLiteral("sin mensajes"));
}
