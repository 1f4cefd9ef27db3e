// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where each entry's bytes lie in a ZIP archive, read from its central
// directory (ZIP64 included) and its local headers. libzip reads the entries
// but does not tell where they lie; the extractor needs it to refuse a package
// whose entries share their data.
struct TZipSpan {
    std::string Name;   // as stored
    uint64_t Start = 0; // the local header
    uint64_t End = 0;   // one past the entry's compressed data
    uint64_t Size = 0;  // uncompressed, as the directory declares it
};

struct TZipLayout {
    std::vector<TZipSpan> Entries;
    uint64_t DirectoryStart = 0;
};

// Reads size bytes at offset into buffer; answers how many it read.
using TReadAt = std::function<size_t(uint64_t offset, size_t size, uint8_t* buffer)>;

// The layout of an archive of fileSize bytes; nothing when its end records or
// its directory cannot be read (libzip then says why it is no archive).
std::optional<TZipLayout> ReadZipLayout(uint64_t fileSize, const TReadAt& read);

// Two entries whose bytes overlap, or an entry whose bytes run into the
// central directory, as a Spanish reason; nothing when each has its own bytes.
std::optional<std::string> OverlappingEntries(const TZipLayout& layout);
