// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The suite's text is single-byte Windows code page 1252, kept in std::string.
// These are the only places where it meets UTF-8: the console, the XML parser,
// Qt (through its own edge) and file-system paths.

// CP1252 bytes to UTF-8. The five bytes CP1252 leaves undefined map to the
// C1 control characters of the same value, so every byte survives a round trip.
std::string Cp1252ToUtf8(std::string_view cp1252);

// UTF-8 to CP1252. A character that CP1252 cannot hold, and every byte of a
// malformed sequence, becomes "?".
std::string Utf8ToCp1252(std::string_view utf8);

// Decodes the UTF-8 sequence at text[at] into codePoint; answers its length,
// or 0 when it is malformed (overlong, a surrogate, cut short).
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& codePoint);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view utf8);

// A readable UTF-8 literal of the source code as CP1252 text.
inline std::string Cp(std::string_view utf8Literal) {
    return Utf8ToCp1252(utf8Literal);
}

// Suite text handed to a log or a message, as a parameter type only: CP1252
// text, or a literal of the source code. A literal must be plain ASCII, the
// same in UTF-8 and CP1252; one with accents does not compile here and goes
// through Cp() instead.
class TCpText final {
public:
    template <size_t N> consteval TCpText(const char (&literal)[N]) : FText(literal, N - 1) {
        for (size_t i = 0; i + 1 < N; ++i) {
            if (static_cast<unsigned char>(literal[i]) >= 0x80) {
                throw "a literal with accents is UTF-8: convert it with Cp()";
            }
        }
    }
    TCpText(const std::string& cp1252) : FText(cp1252) {}

    std::string Str() const { return std::string(FText); }

private:
    std::string_view FText;
};

// A CP1252 text that names a file or folder, as a native path: "\" becomes
// the native separator and the bytes become the file system's encoding.
std::filesystem::path ToPath(std::string_view cp1252);

// A native path back as CP1252 text, with the native separator kept.
std::string FromPath(const std::filesystem::path& path);

// Code point of a CP1252 byte, and the byte of a code point (-1 when CP1252 has none).
char32_t Cp1252ToCodePoint(unsigned char byte);
int CodePointToCp1252(char32_t codePoint);
