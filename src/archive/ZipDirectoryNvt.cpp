// SPDX-License-Identifier: MIT
#include "ZipDirectoryNvt.h"

#include "Cp1252.h"
#include "StringsNvt.h"

#include <algorithm>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

uint64_t Little(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

bool ReadExactly(const TReadAt& read, uint64_t offset, size_t size, std::vector<uint8_t>& bytes) {
    bytes.resize(size);
    return read(offset, size, bytes.data()) == size;
}

// The ZIP64 extra field's values stand in for the header fields that hold all ones, in this order.
void ApplyZip64(const uint8_t* extra, size_t length, uint64_t& size, uint64_t& compressed, uint64_t& offset) {
    size_t at = 0;
    while (at + 4 <= length) {
        const uint64_t id = Little(extra + at, 2);
        const size_t fieldLength = static_cast<size_t>(Little(extra + at + 2, 2));
        at += 4;
        if (at + fieldLength > length) {
            return;
        }
        if (id == 1) {
            size_t k = at;
            for (uint64_t* value : {&size, &compressed, &offset}) {
                if (*value == 0xFFFFFFFF && k + 8 <= at + fieldLength) {
                    *value = Little(extra + k, 8);
                    k += 8;
                }
            }
            return;
        }
        at += fieldLength;
    }
}

} // namespace

std::optional<TZipLayout> ReadZipLayout(uint64_t fileSize, const TReadAt& read) {
    // The end record is in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
    const uint64_t tailSize = std::min<uint64_t>(fileSize, 65535 + 22);
    std::vector<uint8_t> tail;
    if (tailSize < 22 || !ReadExactly(read, fileSize - tailSize, static_cast<size_t>(tailSize), tail)) {
        return std::nullopt;
    }
    size_t end = tail.size() - 22 + 1;
    do {
        --end;
    } while (end > 0 && Little(&tail[end], 4) != kEndSignature);
    if (Little(&tail[end], 4) != kEndSignature) {
        return std::nullopt;
    }
    const uint64_t endOffset = fileSize - tailSize + end;
    uint64_t count = Little(&tail[end + 10], 2);
    uint64_t directorySize = Little(&tail[end + 12], 4);
    uint64_t directoryStart = Little(&tail[end + 16], 4);
    std::vector<uint8_t> bytes;
    if (endOffset >= 20 && ReadExactly(read, endOffset - 20, 20, bytes) &&
        Little(bytes.data(), 4) == kEnd64LocatorSignature) {
        const uint64_t end64 = Little(&bytes[8], 8);
        if (!ReadExactly(read, end64, 56, bytes) || Little(bytes.data(), 4) != kEnd64Signature) {
            return std::nullopt;
        }
        count = Little(&bytes[32], 8);
        directorySize = Little(&bytes[40], 8);
        directoryStart = Little(&bytes[48], 8);
    }
    if (directoryStart > fileSize || directorySize > fileSize - directoryStart || count > directorySize / 46) {
        return std::nullopt;
    }
    std::vector<uint8_t> directory;
    if (!ReadExactly(read, directoryStart, static_cast<size_t>(directorySize), directory)) {
        return std::nullopt;
    }
    TZipLayout layout;
    layout.DirectoryStart = directoryStart;
    size_t at = 0;
    std::vector<uint8_t> local;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > directory.size() || Little(&directory[at], 4) != kCentralSignature) {
            return std::nullopt;
        }
        const uint8_t* header = &directory[at];
        uint64_t compressed = Little(header + 20, 4);
        uint64_t size = Little(header + 24, 4);
        const size_t nameLength = static_cast<size_t>(Little(header + 28, 2));
        const size_t extraLength = static_cast<size_t>(Little(header + 30, 2));
        const size_t commentLength = static_cast<size_t>(Little(header + 32, 2));
        uint64_t offset = Little(header + 42, 4);
        if (at + 46 + nameLength + extraLength + commentLength > directory.size()) {
            return std::nullopt;
        }
        TZipSpan span;
        span.Name.assign(reinterpret_cast<const char*>(header + 46), nameLength);
        ApplyZip64(header + 46 + nameLength, extraLength, size, compressed, offset);
        if (!ReadExactly(read, offset, 30, local) || Little(local.data(), 4) != kLocalSignature) {
            return std::nullopt;
        }
        span.Start = offset;
        span.Size = size;
        span.End = offset + 30 + Little(&local[26], 2) + Little(&local[28], 2) + compressed;
        layout.Entries.push_back(std::move(span));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return layout;
}

std::optional<std::string> OverlappingEntries(const TZipLayout& layout) {
    std::vector<const TZipSpan*> spans;
    for (const TZipSpan& span : layout.Entries) {
        spans.push_back(&span);
    }
    std::sort(spans.begin(), spans.end(), [](const TZipSpan* a, const TZipSpan* b) { return a->Start < b->Start; });
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i]->End > layout.DirectoryStart) {
            return "La entrada " + Quoted(Utf8ToCp1252(spans[i]->Name)) +
                   Cp(" del archivo ZIP invade su directorio central; el paquete está dañado");
        }
        if (i + 1 < spans.size() && spans[i]->End > spans[i + 1]->Start) {
            return "Las entradas " + Quoted(Utf8ToCp1252(spans[i]->Name)) + " y " +
                   Quoted(Utf8ToCp1252(spans[i + 1]->Name)) +
                   Cp(" del archivo ZIP comparten sus datos; el paquete está dañado");
        }
    }
    return std::nullopt;
}
