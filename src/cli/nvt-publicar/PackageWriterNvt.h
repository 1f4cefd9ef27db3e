// SPDX-License-Identifier: MIT
#pragma once

#include "Sha256Nvt.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One file to put into a module package.
struct TPackageSource {
    std::filesystem::path Path;
    std::string EntryName; // CP1252, "/" between folders
};

// What a package holds, entry by entry, in the order written.
struct TPackedEntry {
    std::string Name; // CP1252, "/" between folders
    uint64_t Size = 0;
    TSha256Digest Sha256{};
};

// Writes a new ZIP package (deflate) at zipPath holding the files under their
// entry names, in the order given, each file read once for both its data and
// its SHA-256. The same files give the same bytes: fixed entry times, Unix
// permission bits as the only attributes, no extra fields. Throws ENvtError
// naming the file that could not be read or the package that could not be written.
std::vector<TPackedEntry> WritePackage(const std::filesystem::path& zipPath, const std::vector<TPackageSource>& files);
