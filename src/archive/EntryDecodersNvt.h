// SPDX-License-Identifier: MIT
#pragma once

#include "DecoderAheadNvt.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct inflate_state;

// The text the update engine and its users know from the suite's earlier reader.
extern const char* const kCrcMismatch;

// What an entry's header must tell before any of its data is decoded.
constexpr zip_uint64_t kWantedStat = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;

// Stored, deflate, deflate64 and bzip2.
bool IsSupportedMethod(zip_uint16_t method);

// One file entry to decode: where it is, its name (UTF-8) for messages, and its header.
struct TEntryJob {
    zip_uint64_t Index = 0;
    std::string Name;
    zip_stat_t Stat{};
    bool Whole = false; // decoded into memory before its file is created
};

[[noreturn]] void Damaged(const std::string& name, const std::string& why);

// Decodes the package's entries from their raw data, each thread on its own
// libzip handle: the writer's (null when there is none) and the helper's.
class TZipEntryDecoder final : public IEntryDecoder {
public:
    TZipEntryDecoder(std::vector<const TEntryJob*> jobs, zip_t* writerArchive, zip_t* helperArchive);
    ~TZipEntryDecoder() override;
    TZipEntryDecoder(const TZipEntryDecoder&) = delete;
    TZipEntryDecoder& operator=(const TZipEntryDecoder&) = delete;

    // What the decoder ahead needs to know of the jobs, in the same order.
    std::vector<TAheadEntry> AheadEntries() const;

    bool WriterDecodes() const override { return FWriterArchive != nullptr; }
    std::vector<uint8_t> DecodeWhole(size_t k, TAheadSide side) override;
    void DecodeStream(size_t k, IByteSink& sink, const std::function<void()>& opened) override;

private:
    // Each side's buffer of compressed bytes and inflate state, kept between entries.
    struct TSideState {
        std::vector<uint8_t> Raw;
        std::unique_ptr<inflate_state> Inflater;
    };

    std::vector<const TEntryJob*> FJobs;
    zip_t* FWriterArchive;
    zip_t* FHelperArchive;
    TSideState FWriterState;
    TSideState FHelperState;
};
