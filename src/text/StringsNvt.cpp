// SPDX-License-Identifier: MIT
#include "StringsNvt.h"

#include <charconv>

// Only A to Z change; bytes from 0x80 up never fall in that range, whether char is signed or not.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        c = LowerAscii(c);
    }
    return text;
}

// Different lengths are unequal at once; then byte by byte with only A to Z folded, so accented
// letters must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

char LowerCp1252(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The capitals 0xC0 to 0xDE lie 0x20 below their small letters; 0xD7 sits in that range
    // without being a letter.
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
        return static_cast<char>(byte + 0x20);
    }
    switch (byte) {
    case 0x8A: // Š
    case 0x8C: // Œ
    case 0x8E: // Ž
        // These three capitals lie 0x10 below their small letters: 0x8A becomes 0x9A.
        return static_cast<char>(byte + 0x10);
    case 0x9F: // Ÿ
        return static_cast<char>(0xFF);
    default:
        return c;
    }
}

std::string LowerCp1252(std::string text) {
    for (char& c : text) {
        c = LowerCp1252(c);
    }
    return text;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

namespace {

template <typename TStrip> std::string Trim(std::string_view text, TStrip strip) {
    size_t first = 0;
    size_t last = text.size();
    // First the front, then the back only down to first, so a text made only of stripped bytes
    // ends empty.
    while (first < last && strip(text[first])) {
        ++first;
    }
    while (last > first && strip(text[last - 1])) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

} // namespace

std::string TrimBlanks(std::string_view text) {
    return Trim(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string TrimBlanksAndControls(std::string_view text) {
    // Unsigned, so bytes from 0x80 up, accented letters among them, are not taken for controls.
    return Trim(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

std::string TrimXmlSpace(std::string_view text) {
    return Trim(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

TPathEscape PathEscape(std::string_view path) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (!path.empty() && separator(path.front())) {
        return TPathEscape::Absolute; // also "\\server\share"
    }
    const bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (letter && path.size() >= 2 && path[1] == ':') {
        return TPathEscape::DriveLetter;
    }
    size_t start = 0;
    // Each part between separators is checked; start <= size lets a trailing separator end with an
    // empty part, and the loop stops once start passes the end. "a/../b" stops at its second part,
    // while "..." or "a..b" are no parent parts.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !separator(path[end])) {
            ++end;
        }
        if (path.substr(start, end - start) == "..") {
            return TPathEscape::ParentFolder;
        }
        start = end + 1;
    }
    return TPathEscape::None;
}

// Each byte that keep refuses becomes three characters: a blank, 0x20, becomes "%20".
std::string PercentEncode(std::string_view bytes, bool (*keep)(unsigned char byte)) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

bool IsUrlUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool StartsWithTextAscii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

std::string TrimLineEnd(std::string_view text) {
    // Every trailing CR and LF goes, in any order: "x\r\n\n" gives "x".
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    // from_chars takes no sign or blank for an unsigned value; a number too large fails on its
    // error, and the end check refuses trailing text such as "12a".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}
