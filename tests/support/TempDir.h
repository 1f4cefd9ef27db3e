// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes. Tests never write outside such folders.
class TTempDir final {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    // Path of a name inside the folder, as UTF-8 text.
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

// Whole content of a file, or an empty text when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
// Writes the bytes, replacing the file; fails the running test on error.
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

// The test process's environment with the temporary folder and the suite's
// shared folder pointed into a sandbox, for a program the test starts.
std::vector<std::string> SandboxEnvironment(const std::string& tempFolder, const std::string& commonAppData);
// An argv- or envp-style array over the strings (which must outlive it), ended by nullptr.
std::vector<char*> CStringArray(std::vector<std::string>& strings);

// What a program run by a test did: its exit status (-1 when it did not exit) and its output.
struct TProgramRun {
    int Status = -1;
    std::string Out, Err;
};
// Runs a program with the arguments, as the suite's scripts do: no standard
// input, the outputs caught in files of dir, env added to the environment.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const TTempDir& dir,
                       const std::vector<std::pair<std::string, std::string>>& env = {});
