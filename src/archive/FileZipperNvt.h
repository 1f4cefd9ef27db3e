#pragma once

#include <string>

// Unpacks a module package (a ZIP archive) into a folder. Paths are CP1252.
class TnvtFileZipper final {
public:
    TnvtFileZipper();
    ~TnvtFileZipper() = default;
    TnvtFileZipper(const TnvtFileZipper&) = delete;
    TnvtFileZipper& operator=(const TnvtFileZipper&) = delete;

    // True when every entry is in the target folder; false with the reason in errorText.
    bool ExtractArchive(const std::string& archivePath, const std::string& entryFilter, const std::string& targetFolder,
                        std::string& errorText);
};
