// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fixed parts of the records a ZIP archive is made of, for the reader of
// its directory and for the rebuilding of a package from its parts.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kLocatorSize = 20;
constexpr uint64_t kEnd64Size = 56;
constexpr uint64_t kRecordSize = 46;
constexpr uint64_t kLocalSize = 30;

// A field of size bytes, little-endian as every ZIP record stores it.
uint64_t Little(const uint8_t* p, int size);
uint64_t Little(const std::string& bytes, size_t at, int size);
void PutLittle(std::string& bytes, size_t at, uint64_t value, int size);
