// SPDX-License-Identifier: MIT
#pragma once

#include "Cp1252.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

// The installation record of the group ABC that the engine's runs update.
inline const std::string kRecordKey = Cp("\\Software\\Norvanta\\Instalación\\ABC");

// Whole runs of the engine in a sandbox: its folders "tmp" and "appdata"
// stand for the temporary folder and the suite's settings folder while the
// test runs.
class TEngineRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"appdata", "tmp"}) {
            std::filesystem::create_directories(FSandbox.Path() / folder);
        }
        setenv("TMPDIR", Dir("tmp").c_str(), 1);
        setenv("NORVANTA_COMMON_APPDATA", Dir("appdata").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("NORVANTA_COMMON_APPDATA");
    }
    std::string Dir(const std::string& name) const { return (FSandbox.Path() / name).string(); }

    // Writes the values into the group's record (made when missing) and saves
    // it; false (and a failed expectation) when it cannot be saved.
    static bool WriteRecord(const std::map<std::string, std::string>& values) {
        TxmlRegistry store;
        store.SetRootKey(HKEY_LOCAL_MACHINE);
        store.OpenKey(kRecordKey, true);
        for (const auto& [name, value] : values) {
            store.WriteString(name, value);
        }
        std::string error;
        const bool saved = store.Save(error);
        EXPECT_TRUE(saved) << error;
        return saved;
    }

    TTempDir FSandbox;
};
