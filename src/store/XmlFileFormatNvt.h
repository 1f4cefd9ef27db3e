// SPDX-License-Identifier: MIT
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

class TFileOutput;

// The file format of the suite's settings store (ProgramData.xml).

// Registry keys nest a few levels; anything near this is a damaged or hostile file.
constexpr int kMaxDepth = 512;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What stands for the byte 0 in the document's text (U+FFFE, a noncharacter).
constexpr char32_t kNulCharacter = 0xFFFE;

// The CP1252 byte a character of the document stands for, or -1 when there is none.
int SuiteByteOf(char32_t codePoint);
// Text of the document (UTF-8) as the suite's CP1252 text; "?" for what it cannot hold.
std::string ToSuiteText(std::string_view utf8);
// The suite's CP1252 text as text of the document.
std::string DocumentText(std::string_view cp1252);

// Writes the document in the file format: byte-order mark, declaration, CR LF
// lines, two spaces a level, everything after the byte-order mark in ASCII.
void WriteXmlFile(TFileOutput& out, const pugi::xml_document& doc);
