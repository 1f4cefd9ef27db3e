// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A working folder for the whole fuzzing run, made once per process.
inline const std::filesystem::path& FuzzFolder() {
    // The lambda runs once, on the first call, and every later call returns the same folder, so
    // all inputs of a run share it.
    static const std::filesystem::path folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nvt-fuzz-XXXXXX";
        // mkdtemp replaces the six X with a unique suffix and creates the folder; with TMPDIR
        // unset or empty it goes under /tmp, and failure aborts the run.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline void WriteFuzzFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    // Truncating keeps a shorter input from ending in bytes left by the previous one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string ReadFuzzFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
