// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IFileReplacer;

// Unpacks a module package (a ZIP archive) into a folder. Paths are CP1252.
class TnvtFileZipper final {
public:
    TnvtFileZipper();
    ~TnvtFileZipper() = default;
    TnvtFileZipper(const TnvtFileZipper&) = delete;
    TnvtFileZipper& operator=(const TnvtFileZipper&) = delete;

    // True when every entry is in the target folder; false with the reason in errorText.
    // Each file is written beside its target and handed whole to the replacer
    // (renamed over the old one when there is none). Names match the files
    // already there without regard to letter case. A package that lacks one of
    // requiredFiles (CP1252, any case) or whose entries share their bytes is
    // refused before anything is written.
    bool ExtractArchive(const std::string& archivePath, const std::string& entryFilter, const std::string& targetFolder,
                        std::string& errorText, IFileReplacer* replacer = nullptr,
                        const std::vector<std::string>& requiredFiles = {});

    // The bytes the package's entries declare once unpacked; nothing when its
    // directory cannot be read (the extraction then says why).
    static std::optional<uint64_t> UnpackedSize(const std::string& archivePath);
};
