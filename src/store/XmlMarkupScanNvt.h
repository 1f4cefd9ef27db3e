#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

// What one pass over the markup finds before the parser runs: where the
// nesting goes too deep, and which element names need the mark.
struct TMarkupScan {
    bool TooDeep = false;
    size_t DeepOffset = 0;
    std::vector<size_t> NameStarts;
};

TMarkupScan ScanMarkup(std::string_view text);

// The parser refuses element names that start with a digit, "-" or "." (the
// suite writes them): the text with a mark put in front of each such name, and
// the parsed document's names without it again.
std::string MarkNames(std::string_view text, const TMarkupScan& scan);
void UnmarkNames(pugi::xml_document& doc);

// The line (from 1) of an offset into the text.
int LineOf(std::string_view text, size_t offset);
