// SPDX-License-Identifier: MIT
#pragma once

#include "ZipDirectoryNvt.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An update by parts: the updater reads the end of a module's package on the
// update site, keeps the entries whose files are already installed as they
// would be unpacked, fetches the others and writes a smaller package of just
// those, which the extractor then unpacks as any other.

struct TByteSpan {
    uint64_t Offset = 0;
    uint64_t Size = 0;
};

// One entry of a package on the site, in directory order.
struct TRemoteEntry {
    const TZipRecord* Record = nullptr; // in TRemoteZip::Directory
    // The entry's local header, data and data descriptor: up to the next
    // entry's local header in offset order, or to the central directory.
    uint64_t SpanStart = 0;
    uint64_t SpanEnd = 0;
    std::string Relative; // UTF-8, "/" between parts: the path the extractor writes under its target folder
    bool IsFolder = false;
    bool Executable = false; // the extraction sets the execute bits
    bool Repeated = false;   // another file entry writes the same path (letter case aside)
};

struct TRemoteZip {
    uint64_t PackageSize = 0;
    uint64_t TailOffset = 0; // the bytes from here to the end came with the directory
    TZipDirectory Directory;
    std::vector<TRemoteEntry> Entries; // Entries[i].Record == &Directory.Records[i]
    TRemoteZip() = default;
    TRemoteZip(const TRemoteZip&) = delete; // the entries point into the directory
    TRemoteZip& operator=(const TRemoteZip&) = delete;
    TRemoteZip(TRemoteZip&&) = default;
    TRemoteZip& operator=(TRemoteZip&&) = default;
};

// What the end of a package gave: its entries; or the bytes to fetch first
// (from Needed.Offset to the end of the package) and read again; or why the
// package cannot be updated by parts (Spanish, CP1252: it is then downloaded whole).
struct TRemoteZipReading {
    std::optional<TRemoteZip> Zip;
    std::optional<TByteSpan> Needed;
    std::string Reason;
};

// Reads the entries of a package of packageSize bytes from its last
// tail.size() bytes. Refuses a package whose entries share their start or
// whose declared data does not fit before the next entry, and one the
// extractor would refuse by its names (outside the target, symbolic links).
TRemoteZipReading ReadRemoteZip(uint64_t packageSize, std::string_view tail);

// Whether a file entry is already installed: the same size, checksum and mode.
using TAlreadyThere = std::function<bool(const TRemoteEntry& entry)>;

struct TDeltaPlan {
    std::vector<size_t> Kept;     // the entries of the new package, indexes in directory order
    std::vector<TByteSpan> Fetch; // in offset order; what the tail already holds is left out
    uint64_t FetchBytes = 0;      // the sum of Fetch
    uint64_t PackageSize = 0;     // of the whole package
    uint64_t ChangedBytes = 0;    // compressed bytes of the kept file entries
};

// Keeps every folder entry, every repeated file entry and each file entry that
// alreadyThere does not vouch for; ranges less than gap bytes apart are
// fetched as one.
TDeltaPlan PlanZipDelta(const TRemoteZip& zip, const TAlreadyThere& alreadyThere, uint64_t gap);

// Writes at packagePath a ZIP archive of the kept entries: each one's local
// header, data and descriptor as fetched, then their directory records in the
// original order with their new offsets, the end records (ZIP64 ones when the
// package had them) and the archive comment. fetched reads the package's bytes
// at their original offsets, those of plan.Fetch and of the tail: a sparse
// file the downloads were written into keeps memory small for any package
// size. The file is created afresh (not at the path fetched reads from); on
// failure it is removed and the reason (CP1252) is in error.
bool RebuildZipDelta(const TRemoteZip& zip, const TDeltaPlan& plan, const TReadAt& fetched,
                     const std::filesystem::path& packagePath, std::string& error);

// The CRC-32 of a file, as a ZIP directory records it; nothing with the reason
// when it cannot be read.
std::optional<uint32_t> FileCrc32(const std::filesystem::path& path, std::string& error);
