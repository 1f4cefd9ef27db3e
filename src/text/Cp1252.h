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

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view utf8);

// A readable UTF-8 literal of the source code as CP1252 text.
inline std::string Cp(std::string_view utf8Literal) { return Utf8ToCp1252(utf8Literal); }

// A CP1252 text that names a file or folder, as a native path: "\" becomes
// the native separator and the bytes become the file system's encoding.
std::filesystem::path ToPath(std::string_view cp1252);

// A native path back as CP1252 text, with the native separator kept.
std::string FromPath(const std::filesystem::path& path);

// Code point of a CP1252 byte, and the byte of a code point (-1 when CP1252 has none).
char32_t Cp1252ToCodePoint(unsigned char byte);
int CodePointToCp1252(char32_t codePoint);
