// SPDX-License-Identifier: MIT
#include "Cp1252.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Code points of the bytes 0x80 to 0x9F; the rest of CP1252 equals Latin-1.
constexpr std::array<char32_t, 32> kHighTable = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Writes cp as one to four UTF-8 bytes chosen by its range, high bits first: 0xE9 is below 0x800,
// so it becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

// The lead byte fixes the length, the payload bits it keeps and the least code point that length
// may carry; i must be below text.size(), which each caller's loop keeps.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text fails instead of reading past it.
    if (i + len > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms fail here (C0 80 decodes to zero, below min 0x80), and so do values past
    // U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

char32_t Cp1252ToCodePoint(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kHighTable[byte - 0x80] : static_cast<char32_t>(byte);
}

int CodePointToCp1252(char32_t codePoint) {
    // A code point from 0x80 to 0x9F maps back only where the table holds it; every other one, and
    // all above 0xFF, answer -1 after the scan.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        return static_cast<int>(codePoint);
    }
    for (size_t k = 0; k < kHighTable.size(); ++k) {
        if (kHighTable[k] == codePoint) {
            return static_cast<int>(0x80 + k);
        }
    }
    return -1;
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
    std::string out;
    // Room for one extra byte in eight, since each byte from 0x80 up grows to two or three UTF-8
    // bytes.
    out.reserve(cp1252.size() + cp1252.size() / 8);
    for (const char c : cp1252) {
        AppendUtf8(out, Cp1252ToCodePoint(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string Utf8ToCp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, i, cp);
        // A malformed byte gives one "?" and the scan moves one byte on, so a valid sequence after
        // it is still read: C3 41 becomes "?A".
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        const int byte = CodePointToCp1252(cp);
        out += byte < 0 ? '?' : static_cast<char>(byte);
        i += len;
    }
    return out;
}

bool IsValidUtf8(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        // Eight ASCII bytes at a time: nearly all of the suite's files and texts.
        if (i + 8 <= utf8.size()) {
            uint64_t word = 0;
            // memcpy reads the eight bytes without alignment demands; the mask tests bit 7 of
            // every byte, so byte order does not matter.
            std::memcpy(&word, utf8.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        char32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, i, cp);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::filesystem::path ToPath(std::string_view cp1252) {
    std::string native = Cp1252ToUtf8(cp1252);
    for (char& c : native) {
        // The backslash stays one byte in UTF-8, so replacing it after the conversion cannot touch
        // part of another character.
        if (c == '\\') {
            c = static_cast<char>(std::filesystem::path::preferred_separator);
        }
    }
    return std::filesystem::path(native);
}

std::string FromPath(const std::filesystem::path& path) {
    // path.string() gives the native narrow form, read here as UTF-8; a character CP1252 cannot
    // hold comes back as "?".
    return Utf8ToCp1252(path.string());
}
