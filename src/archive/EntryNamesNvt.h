// SPDX-License-Identifier: MIT
#pragma once

#include "NameResolverNvt.h"

#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

// One entry's name as the extractor reads it, split into the parts of its relative path.
struct TEntryName {
    std::string Name; // UTF-8, "\" turned into "/"
    std::vector<std::string> Parts;
    bool IsFolder = false;
    bool Executable = false; // a Unix entry with an execute bit
    // The parts joined by "/": what the entry writes under the target folder.
    std::string Relative() const;
};

// The names of the archive's entries, in its order. Flagged names are UTF-8;
// unflagged ones are CP437 by the format, but zip on Linux writes UTF-8
// without the flag: valid UTF-8 is taken as such (libzip's guess). Throws
// ENvtError for a name that would write outside the target folder or names
// nothing, and for a symbolic link.
std::vector<TEntryName> ReadEntryNames(zip_t* archive);

// Where relative paths (UTF-8) lead in a target folder (CP1252; trailing
// separators are dropped): each part takes the name of an entry already there
// in another letter case; a name CP1252 cannot hold is taken as it is. Keep
// one for one extraction.
class TEntryTargets final {
public:
    explicit TEntryTargets(std::string targetFolder);
    std::filesystem::path PathOf(const std::string& relative);

private:
    std::string FTargetText; // CP1252
    std::filesystem::path FTarget;
    TNameResolver FNames; // each folder is read once
};
