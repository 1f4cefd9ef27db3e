// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// An INI file read by the Windows profile rules: section and key names match
// without regard to the case of A to Z; a value is the text after the first
// "=" with surrounding blanks and one pair of enclosing quotation marks
// removed; a missing file reads as a file without sections. Texts are CP1252.
class TIniFile final {
public:
    // Reads the whole file; throws ENvtError when it exists but cannot be read.
    explicit TIniFile(const std::string& fileName);

    // The name=value lines of a section in file order, names and values
    // unquoted and trimmed; an absent section gives none.
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;

private:
    struct TSection {
        std::string Name;
        std::vector<std::pair<std::string, std::string>> Values;
    };
    const TSection* FindSection(const std::string& section) const;

    std::vector<TSection> FSections;
    // Section names folded as the profile functions fold them, to their place: one lookup per
    // section keeps a manifest of many modules linear to read.
    std::unordered_map<std::string, size_t> FIndex;
};
