// SPDX-License-Identifier: MIT
#include "NameResolverNvt.h"

#include "Cp1252.h"
#include "StringsNvt.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The CP1252 form of a name read from disk; false when it holds a character
// CP1252 cannot (such a name can only be matched as it is, never by folding).
bool DiskNameToCp1252(const std::string& utf8, std::string& cp1252) {
    cp1252.clear();
    for (size_t at = 0; at < utf8.size();) {
        char32_t codePoint = 0;
        const size_t length = DecodeUtf8(utf8, at, codePoint);
        const int byte = length == 0 ? -1 : CodePointToCp1252(codePoint);
        if (byte < 0) {
            return false;
        }
        cp1252 += static_cast<char>(byte);
        at += length;
    }
    return true;
}

} // namespace

TNameResolver::TListing& TNameResolver::ListingOf(const std::string& folder) {
    const auto found = FListings.find(folder);
    if (found != FListings.end()) {
        return found->second;
    }
    TListing& listing = FListings[folder];
    std::vector<std::string> names;
    std::error_code error;
    // A folder that does not exist (yet) or cannot be read has no entries to match.
    for (std::filesystem::directory_iterator it(ToPath(folder), error), end; !error && it != end; it.increment(error)) {
        std::string name;
        if (DiskNameToCp1252(it->path().filename().string(), name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
        listing.ByFolded.emplace(LowerCp1252(name), name); // the first in name order answers
        listing.Names.insert(std::move(name));
    }
    return listing;
}

std::string TNameResolver::Resolve(const std::string& folder, const std::string& relative) {
    std::string path = folder;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = start;
        while (end < relative.size() && !IsSeparator(relative[end])) {
            ++end;
        }
        std::string component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        TListing& listing = ListingOf(path);
        if (!listing.Names.count(component)) {
            const auto [match, added] = listing.ByFolded.emplace(LowerCp1252(component), component);
            if (added) {
                listing.Names.insert(component); // to be created under this name
            } else {
                component = match->second;
            }
        }
        if (!path.empty() && !IsSeparator(path.back())) {
            path += '/';
        }
        path += component;
    }
    return path;
}
