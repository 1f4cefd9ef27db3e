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
