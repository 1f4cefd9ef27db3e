// SPDX-License-Identifier: MIT
#pragma once

#include "ErrorNvt.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Registry hives of the settings store.
constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;

// The settings file could not be read or parsed; it was left untouched.
class EXmlRegistryError : public ENvtError {
public:
    using ENvtError::ENvtError;
};

// The suite's shared settings file, ProgramData.xml, as the file system names it.
std::filesystem::path SuiteSettingsPath();
// Its path as CP1252 text, for messages.
std::string SuiteSettingsFileName();

// A registry-style key path as the store's path of element segments: doubled
// backslashes collapse, empty segments go, an all-digit segment becomes _digits_.
std::string KeyPathToStoragePath(const std::string& keyPath);

// The suite's settings store: ProgramData.xml in the shape of a registry.
// Short-lived: construct (loads), set RootKey, OpenKey, read or write, release
// (saves when a creating OpenKey was made). All texts are CP1252.
class TxmlRegistry final {
public:
    // The suite's file.
    TxmlRegistry();
    // Any file (CP1252 path); throws EXmlRegistryError when it exists but cannot be read or parsed.
    TxmlRegistry(const std::string& fileName, const std::string& rootName);
    // A file named as the file system names it, with the document element ProgramData.
    explicit TxmlRegistry(const std::filesystem::path& file);
    ~TxmlRegistry();
    TxmlRegistry(const TxmlRegistry&) = delete;
    TxmlRegistry& operator=(const TxmlRegistry&) = delete;

    uint32_t RootKey() const;
    void SetRootKey(uint32_t rootKey);

    bool OpenKey(const std::string& key, bool create);
    std::string ReadString(const std::string& name);
    void WriteString(const std::string& name, const std::string& value);
    bool ValueExists(const std::string& name);
    // Names, as the file spells them, of the current key's values (elements
    // without child elements) and of its sub-keys; empty when the key is missing.
    void GetValueNames(std::vector<std::string>& names);
    void GetKeyNames(std::vector<std::string>& names);
    // Saves now, as the release would, and answers why it cannot (a read-only
    // file included) instead of only reporting it; the release then saves
    // again only when something changed after this call. A save rewrites the
    // file as it is at that moment with this object's writes made on it, so
    // values other programs saved meanwhile stay.
    bool Save(std::string& error);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
