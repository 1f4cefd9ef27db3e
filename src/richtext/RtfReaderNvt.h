// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

class QTextDocument;

// Reads the suite's release notes, RTF as word processors write it, into the
// document, replacing what it held: paragraphs and their alignment and indents,
// bold, italic, underline, font sizes and families, the colour table, CP1252
// bytes, Unicode escapes, tabs and line breaks. Whatever it does not know
// (pictures, objects, \* groups, other control words) is left out; broken or
// truncated input shows what can be read, and text that is not RTF at all is
// shown as plain CP1252 text. It never fails and depends on nothing but the bytes.
void LoadRtf(std::string_view bytes, QTextDocument& document);
