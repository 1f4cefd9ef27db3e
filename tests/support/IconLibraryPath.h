// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// The icon library is found through the system's library search, which reads
// LD_LIBRARY_PATH only when a process starts; CTest puts the build tree's
// library on it (see nvt_add_test).
inline std::filesystem::path IconLibraryFolder() {
    if (const char* binary = std::getenv("NVT_BINARY_DIR"); binary != nullptr && *binary != '\0') {
        return std::filesystem::path(binary) / "src" / "icons";
    }
    // Run by hand: the executable sits in <build>/tests/<folder>.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "src" / "icons";
}

inline bool IconLibraryOnSearchPath() {
    const char* current = std::getenv("LD_LIBRARY_PATH");
    const std::string path = current != nullptr ? current : "";
    return (":" + path + ":").find(":" + IconLibraryFolder().string() + ":") != std::string::npos;
}
