// SPDX-License-Identifier: MIT
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A package of the archive tests' fixtures, read in place.
inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(NVT_ZIP_FIXTURES) / name;
}

// Every file and folder under a folder, by relative path; folders map to "/".
inline std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = std::filesystem::relative(item.path(), folder).string();
        tree[relative] = item.is_directory() ? std::string("/") : ReadWholeFile(item.path());
    }
    return tree;
}

// One entry of a package the tests write.
struct TEntrySpec {
    std::string Name; // ending in "/" for a folder
    std::string Data;
    zip_int32_t Method = ZIP_CM_DEFLATE;
    std::optional<zip_uint32_t> UnixMode = std::nullopt; // none: libzip's attributes, no Unix mode of the entry's own
};

// Writes a package with libzip, deflating at level (0: libzip's default), with
// the archive comment; the data must live until the archive is closed.
inline void WriteZip(const std::filesystem::path& path, const std::vector<TEntrySpec>& entries, zip_uint32_t level,
                     const std::string& comment = "") {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    for (const TEntrySpec& entry : entries) {
        zip_int64_t index = 0;
        if (entry.Name.back() == '/') {
            index = zip_dir_add(archive, entry.Name.c_str(), ZIP_FL_ENC_UTF_8);
            ASSERT_GE(index, 0) << zip_strerror(archive);
        } else {
            zip_source_t* source = zip_source_buffer(archive, entry.Data.data(), entry.Data.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(archive, entry.Name.c_str(), source, ZIP_FL_ENC_UTF_8);
            ASSERT_GE(index, 0) << zip_strerror(archive);
            ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.Method, level), 0);
        }
        if (entry.UnixMode) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.UnixMode << 16);
        }
    }
    if (!comment.empty()) {
        zip_set_archive_comment(archive, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}
