// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small text helpers the layers share. Texts are CP1252 bytes unless a
// function says otherwise.

// The letters A to Z in lower case; every other byte unchanged.
char LowerAscii(char c);
std::string LowerAscii(std::string text);
// Whether two texts are equal when the letters A to Z are folded (module
// codes, INI sections and keys, the settings file's element names).
bool SameTextAscii(std::string_view a, std::string_view b);
// Whether text begins with prefix, the letters A to Z folded (HTTP header names and values).
bool StartsWithTextAscii(std::string_view text, std::string_view prefix);

// The CP1252 letters in lower case as the suite's file system folds them:
// A to Z, the accented capitals À to Þ (not ×), Š, Œ, Ž and Ÿ.
char LowerCp1252(char c);
std::string LowerCp1252(std::string text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// The text between double quotes, as messages name a file or a value.
std::string Quoted(std::string_view text);

// The text without leading and trailing blanks and tabs.
std::string TrimBlanks(std::string_view text);
// The text without leading and trailing blanks and control characters (bytes up to 0x20).
std::string TrimBlanksAndControls(std::string_view text);
// The text without the XML white space (blank, tab, CR, LF) around it.
std::string TrimXmlSpace(std::string_view text);
// The text without the line end (CR, LF) it ends with.
std::string TrimLineEnd(std::string_view text);

// A decimal number of digits only (no sign, no blank) that fits; false for any other text.
bool ParseDecimal(std::string_view text, uint64_t& value);

// Where a relative path (parts separated by "/" or "\") would lead out of the
// folder it is meant for: it is absolute, starts with a drive letter, or has a
// ".." part. Package entries and the manifest's file names are refused then.
enum class TPathEscape { None, Absolute, DriveLetter, ParentFolder };
TPathEscape PathEscape(std::string_view relativePath);

// The bytes with every byte for which keep answers false written as %XX
// (upper-case hexadecimal).
std::string PercentEncode(std::string_view bytes, bool (*keep)(unsigned char byte));
// What stays as it is in a URL path segment: letters, digits and - . _ ~.
bool IsUrlUnreserved(unsigned char byte);
