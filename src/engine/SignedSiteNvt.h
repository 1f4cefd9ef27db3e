// SPDX-License-Identifier: MIT
#pragma once

#include "PublicationNvt.h"
#include "Sha256Nvt.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What a workstation whose record names the publisher's public key
// ("ClavePublica") checks: the signature file of the group's publication, and
// against it every file the update reads. Every check throws ENvtError with a
// Spanish reason; texts are CP1252.
class TSignedSite final {
public:
    // The record's value: one key, or two while the publisher changes keys.
    explicit TSignedSite(const std::string& clavePublica);

    // Reads the signature file and checks its signature, its group, that its
    // number is not below the last one this workstation installed, and that
    // it has not expired at now.
    void Check(const std::filesystem::path& signatureFile, const std::string& group, const std::string& lastNumber,
               std::chrono::system_clock::time_point now);
    // A file as it lies on disk (the manifest, the notes) against its signed size and digest.
    void CheckFile(const std::string& name, const std::filesystem::path& path) const;
    // Bytes hashed on their way (a package downloading, a file copied) against the signed ones.
    void CheckDigest(const std::string& name, uint64_t size, const TSha256Digest& digest) const;
    // The local file already holds the signed bytes of the named file: the same
    // size and SHA-256 (false when it is missing, not a regular file or unreadable).
    bool AlreadyHas(const std::string& name, const std::filesystem::path& local) const;

    uint64_t Number() const { return FPublication.Numero; }
    // What the signature file says (after Check).
    const TPublication& Publication() const { return FPublication; }

private:
    const TPublishedFile& Signed(const std::string& name) const;

    std::vector<std::string> FKeys;
    TPublication FPublication;
};

// A hasher that also counts, for a download or a copy.
struct TCountingHash {
    TSha256 Hash;
    uint64_t Size = 0;
    void Add(const char* data, size_t size) {
        Hash.Update(data, size);
        Size += size;
    }
};
