// SPDX-License-Identifier: MIT
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, which is why the
    // string's own buffer is passed.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nvt-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    }
    FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Tests take write permission away on purpose; give it back so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    // The top folder is not visited by the iteration, so its permission is restored here.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

extern char** environ;

std::vector<std::string> SandboxEnvironment(const std::string& tempFolder, const std::string& commonAppData) {
    std::vector<std::string> env;
    // The two variables are dropped and then appended with the sandbox values, so each appears
    // exactly once.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("NORVANTA_COMMON_APPDATA=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.push_back("TMPDIR=" + tempFolder);
    env.push_back("NORVANTA_COMMON_APPDATA=" + commonAppData);
    return env;
}

std::vector<char*> CStringArray(std::vector<std::string>& strings) {
    std::vector<char*> array;
    for (std::string& s : strings) {
        // The pointers aim into the strings' buffers, so growing or destroying the vector
        // invalidates the array.
        array.push_back(s.data());
    }
    array.push_back(nullptr);
    return array;
}

TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const TTempDir& dir,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    const std::string out = dir.File("salida.txt");
    const std::string err = dir.File("errores.txt");
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    // argv is built before fork, so the child only redirects, sets variables and calls execv.
    std::vector<char*> argv = CStringArray(strings);
    const pid_t child = fork();
    if (child == 0) {
        // Exit status 120 marks a failed redirection and 121 a failed execv. _exit skips the
        // atexit handlers and stream flushes inherited from the test process.
        if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr)) {
            _exit(120);
        }
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    TProgramRun run;
    int status = 0;
    // A failed fork, a failed wait or a death by signal leaves Status at -1.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.Status = WEXITSTATUS(status);
    }
    // The output files are read in every case, and a program that never started leaves them empty.
    run.Out = ReadWholeFile(out);
    run.Err = ReadWholeFile(err);
    return run;
}
