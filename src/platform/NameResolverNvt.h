// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

// The suite's manifests and packages were written for a file system where
// "Actualizar.exe" and "ACTUALIZAR.EXE" name one file. A resolver gives each
// component of a relative name the name of the entry already on disk that
// matches it without regard to letter case (CP1252 letters folded as the
// suite folds them); a component with no such entry keeps the name as given.
// When two entries differ only in case, the exact match wins, otherwise the
// first in name order. Each folder is read once per resolver; the names it
// hands out for entries still to be created are remembered, so that a later
// name in another case leads to the same entry. Keep one resolver for one
// extraction or one module.
class TNameResolver final {
public:
    // The folder (CP1252, used as it is) followed by the resolved relative
    // name (CP1252, "\" or "/" between components; empty and "." components
    // are skipped), with the native separator between them.
    std::string Resolve(const std::string& folder, const std::string& relative);

private:
    struct TListing {
        std::unordered_set<std::string> Names;                 // CP1252
        std::unordered_map<std::string, std::string> ByFolded; // folded -> the name that answers for it
    };
    TListing& ListingOf(const std::string& folder);

    std::map<std::string, TListing> FListings;
};
