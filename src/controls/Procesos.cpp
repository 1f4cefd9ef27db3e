// SPDX-License-Identifier: MIT
#include "Procesos.h"

#include "Cp1252.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>

// The spawned program receives this process's environment through this pointer, passed as the last
// argument of posix_spawn and posix_spawnp.
extern char** environ;

namespace {

// Only space and tab separate words, so a newline or other whitespace stays inside a word.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Programs started without waiting and not yet reaped.
std::set<pid_t>& StartedPrograms() {
    // A function-local static, created on first use. RunProgram and ProgramRunning share it, so a
    // pid started without waiting stays listed until a reap finds it ended.
    static std::set<pid_t> started;
    return started;
}

void ReapEndedPrograms() {
    auto& started = StartedPrograms();
    // Each pid is polled with WNOHANG, so this never blocks. An entry goes when waitpid returns
    // its pid (ended and now reaped) or fails with ECHILD (no longer a child here). A 0 result
    // (still running) or another error keeps it.
    for (auto it = started.begin(); it != started.end();) {
        const pid_t result = waitpid(*it, nullptr, WNOHANG);
        if (result == *it || (result < 0 && errno == ECHILD)) {
            it = started.erase(it);
        } else {
            ++it;
        }
    }
}

// Owns a file-actions object. It destroys the object only when init succeeded, so callers must
// check Ok before using Get.
class TSpawnActions final {
public:
    TSpawnActions() { FOk = posix_spawn_file_actions_init(&FActions) == 0; }
    ~TSpawnActions() {
        if (FOk) {
            posix_spawn_file_actions_destroy(&FActions);
        }
    }
    TSpawnActions(const TSpawnActions&) = delete;
    TSpawnActions& operator=(const TSpawnActions&) = delete;

    bool Ok() const { return FOk; }
    posix_spawn_file_actions_t* Get() { return &FActions; }

private:
    posix_spawn_file_actions_t FActions{};
    bool FOk = false;
};

} // namespace

int WindowsShowCommand(TShowMode mode) {
    // One entry per TShowMode, indexed by the enumerator's position in the declaration.
    static constexpr int kCommands[] = {0, 3, 6, 9, 5, 10, 3, 2, 7, 8, 4, 1};
    return kCommands[static_cast<int>(mode)];
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = commandLine.size();
    // Leading blanks are skipped; an empty or all-blank line yields no words at all.
    while (i < n && IsBlank(commandLine[i])) {
        ++i;
    }
    if (i == n) {
        return words;
    }

    std::string program;
    bool quoted = false;
    // In the program word, quotes only toggle and are dropped, and backslashes are copied as they
    // stand: "C:\Program Files\a.exe" -x gives C:\Program Files\a.exe.
    for (; i < n && (quoted || !IsBlank(commandLine[i])); ++i) {
        if (commandLine[i] == '"') {
            quoted = !quoted;
        } else {
            program += commandLine[i];
        }
    }
    words.push_back(program);

    for (;;) {
        while (i < n && IsBlank(commandLine[i])) {
            ++i;
        }
        if (i == n) {
            break;
        }
        std::string word;
        quoted = false;
        while (i < n && (quoted || !IsBlank(commandLine[i]))) {
            // Backslashes are counted before looking at the next character. For a\\\"b, three
            // backslashes before a quote give one backslash and a literal quote: a\"b.
            size_t backslashes = 0;
            while (i < n && commandLine[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && commandLine[i] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                } else if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    word += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quote are all kept. A blank outside quotes is left
                // for the outer loop, which ends the word.
                word.append(backslashes, '\\');
                if (i < n && (quoted || !IsBlank(commandLine[i]))) {
                    word += commandLine[i];
                    ++i;
                }
            }
        }
        // A word made only of "" is pushed as an empty argument.
        words.push_back(word);
    }
    return words;
}

bool RunProgram(const std::string& commandLine, const std::string& currentDirectory, TShowMode showMode, bool wait,
                TProcessId* processId) {
    (void)showMode; // see WindowsShowCommand
    ReapEndedPrograms();
    const std::vector<std::string> words = SplitCommandLine(commandLine);
    // A line whose program word is empty, such as "" alone, starts nothing.
    if (words.empty() || words.front().empty()) {
        return false;
    }

    std::vector<std::string> arguments;
    arguments.push_back(ToPath(words.front()).string());
    for (size_t i = 1; i < words.size(); ++i) {
        arguments.push_back(Cp1252ToUtf8(words[i]));
    }
    // argv points into the strings of arguments, so that vector must stay alive and unchanged
    // until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    TSpawnActions actions;
    // In the child, every descriptor from 3 up is closed, leaving only stdin, stdout and stderr.
    // Failing to set up either action fails the whole run.
    if (!actions.Ok() || posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3) != 0) {
        return false;
    }
    std::string directory;
    if (!currentDirectory.empty()) {
        directory = ToPath(currentDirectory).string();
        if (posix_spawn_file_actions_addchdir_np(actions.Get(), directory.c_str()) != 0) {
            return false;
        }
    }

    pid_t pid = 0;
    // A program word with no '/' is looked up on PATH by posix_spawnp; otherwise it is taken as a
    // path.
    const bool searchPath = arguments.front().find('/') == std::string::npos;
    const int error = searchPath ? posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ)
                                 : posix_spawn(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ);
    // The spawn functions return the error number itself, not -1 with errno.
    if (error != 0) {
        return false;
    }
    if (processId != nullptr) {
        *processId = pid;
    }
    if (wait) {
        // The wait is retried only when a signal interrupts it. The exit status is discarded, and
        // a waited program is never put in the started set.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        StartedPrograms().insert(pid);
    }
    return true;
}

bool ProgramRunning(TProcessId processId) {
    ReapEndedPrograms();
    // Only pids that RunProgram recorded without waiting can answer true. An ended one was just
    // removed by the reap above.
    return StartedPrograms().count(static_cast<pid_t>(processId)) != 0;
}
