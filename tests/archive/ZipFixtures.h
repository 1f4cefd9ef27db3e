// SPDX-License-Identifier: MIT
#pragma once

#include "TempDir.h"

#include <filesystem>
#include <map>
#include <string>

// A package of the archive tests' fixtures, read in place.
inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(NVT_ZIP_FIXTURES) / name;
}

// Every file and folder under a folder, by relative path; folders map to "/".
inline std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = std::filesystem::relative(item.path(), folder).string();
        tree[relative] = item.is_directory() ? std::string("/") : ReadWholeFile(item.path());
    }
    return tree;
}
