// SPDX-License-Identifier: MIT
#include "ZipDeltaNvt.h"

#include "Cp1252.h"
#include "FileZipperNvt.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "ZipFixtures.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

// The Unix mode of the packages' entries that name none.
constexpr zip_uint32_t kDefaultMode = 0100644;

// A package written by libzip at its default level, with the archive comment.
std::string LibzipPackage(const fs::path& path, std::vector<TEntrySpec> entries, const std::string& comment) {
    for (TEntrySpec& entry : entries) {
        entry.UnixMode = entry.UnixMode.value_or(kDefaultMode);
    }
    WriteZip(path, entries, 0, comment);
    return ReadWholeFile(path);
}

// Appends little-endian fields, each a value and its size in bytes (past
// eight bytes, zeros).
void Put(std::string& out, std::initializer_list<std::pair<uint64_t, int>> fields) {
    for (const auto& [value, size] : fields) {
        for (int k = 0; k < size; ++k) {
            out += static_cast<char>(k < 8 ? value >> (8 * k) & 0xFF : 0);
        }
    }
}

// A package written by hand, as a streaming writer makes it: stored entries
// whose sizes follow their data in a descriptor, UTF-8 names, every offset in
// a ZIP64 extra field and ZIP64 end records.
std::string StreamedPackage(const std::vector<TEntrySpec>& entries, const std::string& comment) {
    std::string body;
    std::string directory;
    for (const TEntrySpec& entry : entries) {
        const bool folder = entry.Name.back() == '/';
        const auto crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.Data.data()), static_cast<uInt>(entry.Data.size())));
        const uint64_t flags = 0x0800 | (folder ? 0 : 0x0008);
        const uint64_t offset = body.size();
        const uint64_t size = entry.Data.size();
        // Signature, version, flags, method, time and date; CRC and sizes come in the descriptor.
        Put(body, {{0x04034b50, 4}, {45, 2}, {flags, 2}, {0, 2}, {0, 4}, {0, 12}, {entry.Name.size(), 2}, {0, 2}});
        body += entry.Name + entry.Data;
        if (!folder) {
            Put(body, {{0x08074b50, 4}, {crc, 4}, {size, 4}, {size, 4}});
        }
        // Made by Unix; no comment, disk 0, no internal attributes; the offset only in the ZIP64 field.
        Put(directory, {{0x02014b50, 4},
                        {0x0300 | 45, 2},
                        {45, 2},
                        {flags, 2},
                        {0, 2},
                        {0, 4},
                        {crc, 4},
                        {size, 4},
                        {size, 4},
                        {entry.Name.size(), 2},
                        {12, 2},
                        {0, 6},
                        {uint64_t{folder ? 040755u : entry.UnixMode.value_or(kDefaultMode)} << 16, 4},
                        {0xFFFFFFFF, 4}});
        directory += entry.Name;
        Put(directory, {{1, 2}, {8, 2}, {offset, 8}});
    }
    std::string package = body + directory;
    const uint64_t end64 = package.size();
    const uint64_t count = entries.size();
    Put(package, {{0x06064b50, 4},
                  {44, 8},
                  {45, 2},
                  {45, 2},
                  {0, 8},
                  {count, 8},
                  {count, 8},
                  {directory.size(), 8},
                  {body.size(), 8}});
    Put(package, {{0x07064b50, 4}, {0, 4}, {end64, 8}, {1, 4}});
    Put(package,
        {{0x06054b50, 4}, {0, 4}, {0xFFFF, 2}, {0xFFFF, 2}, {0xFFFFFFFF, 4}, {0xFFFFFFFF, 4}, {comment.size(), 2}});
    return package + comment;
}

// Reads the package's directory the way the updater will: a short tail first,
// then what the reading asks for.
TRemoteZipReading ReadFromTail(const std::string& package, size_t firstTail) {
    size_t tail = std::min(firstTail, package.size());
    for (int rounds = 1;; ++rounds) {
        TRemoteZipReading reading =
            ReadRemoteZip(package.size(), std::string_view(package).substr(package.size() - tail));
        if (!reading.Needed || rounds == 4) {
            return reading;
        }
        EXPECT_EQ(reading.Needed->Offset + reading.Needed->Size, package.size());
        EXPECT_LT(reading.Needed->Offset, package.size() - tail);
        tail = static_cast<size_t>(package.size() - reading.Needed->Offset);
    }
}

// The package's bytes as the downloads give them: the planned ranges and the tail, nothing else.
TReadAt FetchedBytes(const std::string& package, const TDeltaPlan& plan, uint64_t tailOffset) {
    return [&package, plan, tailOffset](uint64_t offset, size_t size, uint8_t* buffer) -> size_t {
        // Every byte asked for lies in the tail or in a fetched range.
        uint64_t at = offset;
        while (at < offset + size && at < tailOffset) {
            const auto range = std::find_if(plan.Fetch.begin(), plan.Fetch.end(), [at](const TByteSpan& r) {
                return at >= r.Offset && at < r.Offset + r.Size;
            });
            if (range == plan.Fetch.end()) {
                break;
            }
            at = range->Offset + range->Size;
        }
        if ((at < offset + size && at < tailOffset) || offset + size > package.size()) {
            ADD_FAILURE() << "read outside what was fetched: " << offset << "+" << size;
            return 0;
        }
        std::memcpy(buffer, package.data() + offset, size);
        return size;
    };
}

std::vector<TEntrySpec> SampleEntries() {
    std::string large;
    std::mt19937 random(7);
    for (int k = 0; k < 300000; ++k) {
        large += static_cast<char>('a' + random() % 3);
    }
    return {
        {"Léame.txt", "Notas de la versión\r\n", ZIP_CM_DEFLATE},
        {"sub/", ""},
        {"sub/programa.sh", "#!/bin/sh\necho hola\n", ZIP_CM_STORE, 0100755},
        {"sub/datos.bin", large, ZIP_CM_DEFLATE},
        {"vacía/", ""},
        {"sub/nivel2/año.txt", "contenido\n", ZIP_CM_STORE},
        {"último.dat", std::string(5000, 'z'), ZIP_CM_DEFLATE},
    };
}

} // namespace

// For packages of every shape and random sets of files already installed: the
// rebuilt package holds exactly the other entries, byte for byte, for libzip
// and for the extractor, and reads only what the plan fetched.
TEST(ZipDeltaNvt, RebuiltPackageHoldsExactlyTheChangedEntries) {
    TTempDir dir;
    const std::string comment = "Paquete de prueba";
    struct TPackage {
        const char* Name;
        std::string Bytes;
        bool Zip64;
    };
    const std::vector<TPackage> packages = {
        {"libzip", LibzipPackage(dir.Path() / "libzip.zip", SampleEntries(), comment), false},
        {"streamed", StreamedPackage(SampleEntries(), comment), true},
        {"zip -fz", ReadWholeFile(Fixture("zip64.zip")), true},
        {"7-Zip deflate64", ReadWholeFile(Fixture("deflate64.zip")), false},
    };
    std::mt19937 random(2024);
    for (const TPackage& package : packages) {
        // The original as libzip's strict check and the extractor take it, the same for every round
        // (zip -fz writes local ZIP64 fields that the strict check refuses).
        SCOPED_TRACE(package.Name);
        const fs::path original = dir.Path() / "original.zip";
        WriteWholeFile(original, package.Bytes);
        int zipError = 0;
        zip_t* strict = zip_open(original.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zipError);
        const int check = strict ? ZIP_CHECKCONS : 0;
        if (strict) {
            zip_discard(strict);
        }
        TnvtFileZipper zipper;
        std::string error;
        TTempDir whole;
        ASSERT_TRUE(zipper.ExtractArchive(FromPath(original), "", FromPath(whole.Path()), error)) << error;
        const auto all = Tree(whole.Path());
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(package.Name) + ", round " + std::to_string(round));
            const size_t firstTail = round % 2 == 0 ? 40 : 128 * 1024;
            const TRemoteZipReading reading = ReadFromTail(package.Bytes, firstTail);
            ASSERT_TRUE(reading.Zip) << reading.Reason;
            const TRemoteZip& zip = *reading.Zip;
            EXPECT_EQ(!zip.Directory.End64.empty(), package.Zip64);
            // Round 0: nothing installed; round 1: everything; then at random.
            std::set<size_t> there;
            for (size_t i = 0; i < zip.Entries.size(); ++i) {
                if (round == 1 || (round > 1 && random() % 2 == 0)) {
                    there.insert(i);
                }
            }
            const uint64_t gap = round < 3 ? 0 : 4096;
            std::vector<size_t> asked;
            const TDeltaPlan plan = PlanZipDelta(
                zip,
                [&](const TRemoteEntry& entry) {
                    asked.push_back(static_cast<size_t>(entry.Record - zip.Directory.Records.data()));
                    return there.count(asked.back()) != 0;
                },
                gap);
            // Folder entries are kept without asking; each file entry is asked once.
            std::map<std::string, std::string> expected;
            std::vector<std::string> keptNames;
            uint64_t changed = 0;
            for (size_t i = 0; i < zip.Entries.size(); ++i) {
                const TRemoteEntry& entry = zip.Entries[i];
                EXPECT_EQ(std::count(asked.begin(), asked.end(), i), entry.IsFolder ? 0 : 1) << entry.Relative;
                if (!entry.IsFolder && there.count(i) != 0) {
                    continue;
                }
                keptNames.push_back(entry.Record->Name);
                changed += entry.IsFolder ? 0 : entry.Record->CompressedSize;
                const fs::path relative = fs::u8path(entry.Relative);
                for (fs::path folder = entry.IsFolder ? relative : relative.parent_path(); !folder.empty();
                     folder = folder.parent_path()) {
                    expected[folder.string()] = "/";
                }
            }
            EXPECT_EQ(plan.Kept.size(), keptNames.size());
            EXPECT_EQ(plan.ChangedBytes, changed);
            EXPECT_EQ(plan.PackageSize, package.Bytes.size());
            uint64_t sum = 0;
            for (size_t k = 0; k < plan.Fetch.size(); ++k) {
                sum += plan.Fetch[k].Size;
                EXPECT_LE(plan.Fetch[k].Offset + plan.Fetch[k].Size, zip.TailOffset);
                if (k > 0) {
                    EXPECT_GT(plan.Fetch[k].Offset, plan.Fetch[k - 1].Offset + plan.Fetch[k - 1].Size + gap);
                }
            }
            EXPECT_EQ(plan.FetchBytes, sum);

            const fs::path rebuilt = dir.Path() / "rebuilt.zip";
            ASSERT_TRUE(RebuildZipDelta(zip, plan, FetchedBytes(package.Bytes, plan, zip.TailOffset), rebuilt, error))
                << error;
            const std::string bytes = ReadWholeFile(rebuilt);
            const TReadAt readRebuilt = [&bytes](uint64_t offset, size_t size, uint8_t* buffer) -> size_t {
                if (offset > bytes.size() || size > bytes.size() - offset) {
                    return 0;
                }
                std::memcpy(buffer, bytes.data() + offset, size);
                return size;
            };
            const std::optional<TZipLayout> layout = ReadZipLayout(bytes.size(), readRebuilt);
            ASSERT_TRUE(layout);
            EXPECT_EQ(OverlappingEntries(*layout), std::nullopt);
            const TZipDirectoryReading again = ReadZipDirectory(bytes.size(), readRebuilt);
            ASSERT_TRUE(again.Directory) << again.Reason;
            EXPECT_EQ(again.Directory->End.substr(22), zip.Directory.End.substr(22)); // the comment
            EXPECT_EQ(!again.Directory->End64.empty(), package.Zip64);

            // libzip reads the same entries, and finds the new package as consistent as the old one.
            zip_t* archive = zip_open(rebuilt.c_str(), ZIP_RDONLY | check, &zipError);
            ASSERT_NE(archive, nullptr) << zipError;
            ASSERT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(keptNames.size()));
            for (size_t k = 0; k < keptNames.size(); ++k) {
                EXPECT_STREQ(zip_get_name(archive, k, ZIP_FL_ENC_RAW), keptNames[k].c_str());
            }
            zip_discard(archive);

            TTempDir target;
            ASSERT_TRUE(zipper.ExtractArchive(FromPath(rebuilt), "", FromPath(target.Path()), error)) << error;
            for (const size_t i : plan.Kept) {
                if (!zip.Entries[i].IsFolder) {
                    const std::string relative = fs::u8path(zip.Entries[i].Relative).string();
                    expected[relative] = all.at(relative);
                }
            }
            EXPECT_EQ(Tree(target.Path()), expected);
        }
    }
}

// The planner names each file as the extractor writes it: every relative path
// of a fixture's file entries is a file the extraction made, with the execute
// bit where the extraction set it.
TEST(ZipDeltaNvt, EntriesAreNamedAsTheExtractorWritesThem) {
    for (const char* name : {"stored.zip", "deflate.zip", "cp437.zip", "backslash.zip", "nul.zip", "bzip2.zip"}) {
        SCOPED_TRACE(name);
        const std::string package = ReadWholeFile(Fixture(name));
        const TRemoteZipReading reading = ReadRemoteZip(package.size(), package);
        ASSERT_TRUE(reading.Zip) << reading.Reason;
        TTempDir target;
        TnvtFileZipper zipper;
        std::string error;
        ASSERT_TRUE(zipper.ExtractArchive(FromPath(Fixture(name)), "", FromPath(target.Path()), error)) << error;
        size_t files = 0;
        for (const TRemoteEntry& entry : reading.Zip->Entries) {
            const fs::path path = target.Path() / fs::u8path(entry.Relative);
            EXPECT_EQ(fs::is_directory(path), entry.IsFolder) << entry.Relative;
            if (!entry.IsFolder) {
                ++files;
                EXPECT_TRUE(fs::is_regular_file(path)) << entry.Relative;
                EXPECT_EQ((fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none, entry.Executable)
                    << entry.Relative;
            }
        }
        EXPECT_GT(files, 0u);
    }
    // Two entries for one file (letter case aside) are both fetched, whatever is installed.
    TTempDir dir;
    const std::string package =
        LibzipPackage(dir.Path() / "twice.zip", {{"Dos.txt", "uno"}, {"otro.txt", "x"}, {"DOS.TXT", "dos"}}, "");
    const TRemoteZipReading reading = ReadRemoteZip(package.size(), package);
    ASSERT_TRUE(reading.Zip) << reading.Reason;
    const TDeltaPlan plan = PlanZipDelta(
        *reading.Zip, [](const TRemoteEntry&) { return true; }, 0);
    EXPECT_EQ(plan.Kept, (std::vector<size_t>{0, 2}));
}

// A package that cannot be updated by parts says why, so the updater downloads it whole.
TEST(ZipDeltaNvt, DamagedOrRefusedPackagesGiveAReason) {
    TTempDir dir;
    const std::string good = LibzipPackage(dir.Path() / "good.zip", SampleEntries(), "comentario");
    const size_t directory = good.rfind("PK\1\2"); // the last record
    const size_t firstRecord = good.find("PK\1\2");
    const size_t end = good.rfind("PK\5\6");
    auto patched = [&](size_t at, uint32_t value) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k) {
            bytes[at + static_cast<size_t>(k)] = static_cast<char>(value >> (8 * k));
        }
        return bytes;
    };
    struct TCase {
        const char* What;
        std::string Package;
        const char* Reason;
    };
    const std::vector<TCase> cases = {
        {"not a ZIP archive", std::string(100000, 'x'), "no tiene el registro que cierra"},
        {"directory past the end", patched(end + 16, static_cast<uint32_t>(good.size())), "fuera del archivo"},
        {"two entries at one offset", patched(directory + 42, 0), "empiezan en el mismo byte"},
        {"data longer than its room", patched(firstRecord + 20, 1000000), "no caben antes de la siguiente"},
        {"entry after the data", patched(directory + 42, static_cast<uint32_t>(end)), "fuera de la zona de datos"},
        {"a name outside the target", ReadWholeFile(Fixture("parent.zip")), "sale de la carpeta de destino"},
        {"a symbolic link", ReadWholeFile(Fixture("symlink.zip")), "enlace"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const TRemoteZipReading reading = ReadRemoteZip(c.Package.size(), c.Package);
        EXPECT_FALSE(reading.Zip);
        EXPECT_FALSE(reading.Needed);
        EXPECT_NE(reading.Reason.find(c.Reason), std::string::npos) << reading.Reason;
    }
    // Too short a tail asks for the end window first, then for the directory.
    const std::string package = StreamedPackage(SampleEntries(), "");
    const TRemoteZipReading first =
        ReadRemoteZip(package.size(), std::string_view(package).substr(package.size() - 10));
    ASSERT_TRUE(first.Needed);
    EXPECT_EQ(first.Needed->Offset, package.size() > 65557 ? package.size() - 65557 : 0);
    const size_t lastRecord = package.rfind("PK\1\2");
    const TRemoteZipReading second = ReadRemoteZip(package.size(), std::string_view(package).substr(lastRecord));
    ASSERT_TRUE(second.Needed);
    EXPECT_EQ(second.Needed->Offset, package.find("PK\1\2"));
}

TEST(ZipDeltaNvt, FileCrcIsTheOneTheDirectoryRecords) {
    TTempDir dir;
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(3);
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    WriteWholeFile(dir.Path() / "a.bin", data);
    std::string error;
    EXPECT_EQ(FileCrc32(dir.Path() / "a.bin", error),
              crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    WriteWholeFile(dir.Path() / "empty", "");
    EXPECT_EQ(FileCrc32(dir.Path() / "empty", error), 0u);
    EXPECT_EQ(FileCrc32(dir.Path() / "missing", error), std::nullopt);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}
