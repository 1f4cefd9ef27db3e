// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

// Reads up to size bytes of the entry being visited; 0 at its end. Throws
// ENvtError when the entry cannot be read or is damaged (its CRC-32 differs).
using TEntryRead = std::function<size_t(char* buffer, size_t size)>;

// Visits each file entry of an archive in its order (folders are skipped),
// with its name as stored and a reader of its uncompressed bytes, so that a
// caller can check what a package holds before it is unpacked. False with the
// reason (CP1252) when the archive or an entry cannot be read.
bool ForEachEntryContent(const std::filesystem::path& archivePath,
                         const std::function<void(const std::string& storedName, const TEntryRead& read)>& visit,
                         std::string& error);
