// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// A SHA-256 digest: 32 bytes.
using TSha256Digest = std::array<uint8_t, 32>;

// SHA-256 over data given in pieces, through libcrypto (which uses the
// processor's SHA instructions where there are some). Not copyable.
class TSha256 final {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Update(const void* data, size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The digest of everything given since construction or the last Final;
    // the hasher then starts again from nothing.
    TSha256Digest Final();

    // The digest of one text.
    static TSha256Digest Of(std::string_view bytes);

private:
    struct TContext;
    std::unique_ptr<TContext> FContext;
};

// The digest as 64 lower-case hexadecimal digits.
std::string DigestToHex(const TSha256Digest& digest);
// 64 hexadecimal digits (either case) back into a digest; false for anything else.
bool DigestFromHex(std::string_view hex, TSha256Digest& digest);

// Size and SHA-256 of a file (read once, others may read it meanwhile).
// Throws ENvtError naming the file and the reason when it cannot be read.
struct TFileDigest {
    uint64_t Size = 0;
    TSha256Digest Sha256{};
};
TFileDigest DigestOfFile(const std::filesystem::path& path);
// Whether path is a regular file of that size and SHA-256; false when it is
// missing, of another kind or unreadable.
bool FileHasDigest(const std::filesystem::path& path, uint64_t size, const TSha256Digest& sha256);

// SHA-256 and size of bytes given in pieces, hashed on a thread of its own so
// that whoever gives them (a download) goes on at once: each piece is copied
// into a block, and full blocks are hashed in order while the next fill.
// Memory is bounded: when every block waits to be hashed, Add waits.
class TBackgroundSha256 final {
public:
    TBackgroundSha256();
    ~TBackgroundSha256();
    TBackgroundSha256(const TBackgroundSha256&) = delete;
    TBackgroundSha256& operator=(const TBackgroundSha256&) = delete;

    void Add(const char* data, size_t size);
    uint64_t Size() const { return FSize; }
    // Waits for every byte given, and answers the digest; the hasher is done then.
    TSha256Digest Final();

private:
    struct TState;
    std::unique_ptr<TState> FState;
    uint64_t FSize = 0;
};
