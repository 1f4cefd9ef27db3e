// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

// What one pass over the markup finds before the parser runs. The parser is
// lenient where the file must be well-formed XML (undefined entities, a bare
// "&", "<" in an attribute value, a repeated attribute, a declaration that is
// not at the beginning, a reference to a character XML does not allow), so
// the pass refuses those; it also finds where the nesting goes too deep and
// what the text needs before the parser may read it (Edits).
struct TMarkupScan {
    // Why the text is not well-formed XML (UTF-8), and where; empty when it may be.
    std::string Failure;
    size_t FailOffset = 0;
    bool TooDeep = false;
    size_t DeepOffset = 0;
    // Replacements, in order of offset: a mark before each element name that
    // starts with a digit, "-" or "." (the parser refuses such names, the suite
    // writes them), and the suite's reference to the byte 0, which would end
    // the parser's text, as the character that stands for it in the document.
    struct TEdit {
        size_t Offset;
        size_t Length;
        std::string_view Insert;
    };
    std::vector<TEdit> Edits;
};

TMarkupScan ScanMarkup(std::string_view text);

// The text with the scan's edits made, for the parser.
std::string EditedText(std::string_view text, const TMarkupScan& scan);
// The parsed document's element names without the mark again.
void UnmarkNames(pugi::xml_document& doc);

// The line (from 1) of an offset into the text.
int LineOf(std::string_view text, size_t offset);
