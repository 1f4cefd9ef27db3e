// SPDX-License-Identifier: MIT
#include "ZipRecordsNvt.h"

// Walks from the last byte down and shifts each one in below those already read, so bytes 0x34
// 0x12 with size 2 give 0x1234; sizes above 8 would shift the first bytes out.
uint64_t Little(const uint8_t* p, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

uint64_t Little(const std::string& bytes, size_t at, int size) {
    return Little(reinterpret_cast<const uint8_t*>(bytes.data()) + at, size);
}

// Writes the low size bytes of value, lowest first, over bytes already in the string; the string
// must already reach at + size.
void PutLittle(std::string& bytes, size_t at, uint64_t value, int size) {
    for (int k = 0; k < size; ++k) {
        bytes[at + static_cast<size_t>(k)] = static_cast<char>(value >> (8 * k) & 0xFF);
    }
}
