// SPDX-License-Identifier: MIT
#pragma once

#include "HttpNvt.h"
#include "PublicationNvt.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A module's package fetched by parts: the end of the package on the site
// tells its entries (the ZIP central directory); an entry whose file is
// already installed as the extraction would leave it is not fetched; the
// others come by range requests, and a package of just those is written
// where the whole one would go, for the extraction to unpack as any other.
enum class TPartsState {
    Done,       // the package of the changed entries is in place
    Downloaded, // the package was small enough to come whole with the first read: it is in place
    Whole,      // download the whole package instead (the reason is no fault)
    Failed,     // the download failed: explanation and error text as a whole download gives them
};

struct TPartsResult {
    TPartsState State = TPartsState::Whole;
    uint64_t Fetched = 0;     // bytes received from the site, whatever the state
    uint64_t PackageSize = 0; // of the whole package on the site (0 when unknown)
    // The file entries left out because their files are already installed:
    // paths under the target folder as the extraction writes them (UTF-8, "/").
    std::vector<std::string> Unchanged;
};

struct TPartsOptions {
    // The first read from the end of the package: a package no larger comes whole in it.
    uint64_t TailBytes = 64 * 1024;
    // Ranges closer than this are asked for as one: a few bytes more rather than one part more.
    uint64_t Gap = 4 * 1024;
    // Above this share of the package (in percent), the whole one is downloaded:
    // the parts would save little, and a whole download can be taken up again
    // after a cut. Below it every byte saved counts on a slow link, even when
    // most of the package changed.
    unsigned MaxPercent = 90;
};

// Fetches url's package by parts into packagePath (its spool of fetched bytes
// lies beside it while it runs), comparing with the files under targetFolder
// (CP1252). A signed site's entries (signedEntries, from the signature file;
// nullptr without a key) are compared by SHA-256 instead of CRC-32, and each
// fetched entry is checked against them: a difference is a failed download.
TPartsResult FetchPackageByParts(THttpTransfer& http, const std::string& url, const std::filesystem::path& packagePath,
                                 const std::string& targetFolder,
                                 const std::vector<const TPublishedEntry*>* signedEntries, std::string& explanation,
                                 std::string& errorText, const TPartsOptions& options = {});
