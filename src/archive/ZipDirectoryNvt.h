// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Reads size bytes at offset into buffer; answers how many it read.
using TReadAt = std::function<size_t(uint64_t offset, size_t size, uint8_t* buffer)>;

// One record of an archive's central directory: the fields the extractor and
// an update by parts need, and the record itself to write it again.
struct TZipRecord {
    std::string Name; // as stored
    uint16_t VersionMadeBy = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t Size = 0;
    uint64_t LocalOffset = 0;
    uint32_t ExternalAttributes = 0;
    std::string Raw; // the whole record, name, extra field and comment included
    // Where LocalOffset is kept in Raw: 4 bytes at 42, or 8 in the ZIP64 extra field.
    size_t OffsetField = 42;
    bool OffsetIn64 = false;
};

// An archive's central directory and the records that end the archive.
struct TZipDirectory {
    std::vector<TZipRecord> Records; // in directory order
    uint64_t Start = 0;
    uint64_t Size = 0;
    std::string End64;        // the ZIP64 end record as stored; empty when the archive has none
    std::string End64Locator; // ditto, its locator
    std::string End;          // the end record and everything after it (the archive comment)
};

// What reading a directory gave: the directory, or why there is none (Spanish,
// CP1252), or the bytes still needed when only part of the archive was given.
struct TZipDirectoryReading {
    std::optional<TZipDirectory> Directory;
    std::string Reason;
    uint64_t NeededFrom = 0; // with Needed: the bytes from here to the end of the archive
    bool Needed = false;
};

// The directory of an archive of fileSize bytes; read may only answer for the
// bytes from readableFrom on (the rest is then asked for in NeededFrom). The
// end records, the directory and every entry's start are checked to lie
// within the archive, in their order, and the counts to agree.
TZipDirectoryReading ReadZipDirectory(uint64_t fileSize, const TReadAt& read, uint64_t readableFrom = 0);

// The records that end an archive whose directory now holds count records of
// size bytes at start, the ZIP64 ones when the directory had them; everything
// else, the archive comment included, as read.
std::string EndRecordsFor(const TZipDirectory& directory, uint64_t count, uint64_t start, uint64_t size);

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

// The layout of an archive of fileSize bytes; nothing when its end records or
// its directory cannot be read (libzip then says why it is no archive).
std::optional<TZipLayout> ReadZipLayout(uint64_t fileSize, const TReadAt& read);

// Two entries whose bytes overlap, or an entry whose bytes run into the
// central directory, as a Spanish reason; nothing when each has its own bytes.
std::optional<std::string> OverlappingEntries(const TZipLayout& layout);
