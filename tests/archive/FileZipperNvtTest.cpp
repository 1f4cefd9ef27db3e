// SPDX-License-Identifier: MIT
#include "FileZipperNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "ZipFixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace {

bool Extract(const fs::path& archive, const fs::path& target, std::string& error, const std::string& filter = "") {
    TnvtFileZipper zipper;
    return zipper.ExtractArchive(FromPath(archive), filter, FromPath(target), error);
}

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Text that deflate shrinks but not to nothing, different for every seed.
std::string Words(size_t size, uint32_t seed) {
    static const char* const words[] = {"factura ", "cliente ", "almacén ", "pedido ",  "proveedor ",
                                        "importe ", "fecha ",   "serie ",   "folio\r\n"};
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % 9];
        text += std::to_string(seed % 1000);
    }
    text.resize(size);
    return text;
}

// The extraction tests deflate at the fastest level: some of their entries are tens of megabytes.
constexpr zip_uint32_t kFastLevel = 1;

// Runs body in a child process, for limits the test process must not take on;
// answers the child's exit code (0: its checks held).
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets the process open only so many more descriptors.
void LeaveDescriptors(int count) {
    int highest = 0;
    for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(item.path().filename().string()));
    }
    const auto limit = static_cast<rlim_t>(highest + 1 + count);
    const rlimit descriptors{limit, limit};
    setrlimit(RLIMIT_NOFILE, &descriptors);
    // Fill the gaps below, so that only the numbers above the highest stay free.
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) {
            break;
        }
        if (fd > highest) {
            close(fd);
            break;
        }
    }
}

// Sanitizers keep freed memory in quarantine and add shadow memory, so peak
// sizes mean nothing there; and their runtime opens descriptors of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(FileZipperNvt, EveryMethodGivesTheTreeOfTheStoredPackage) {
    TTempDir dir;
    std::string error;
    ASSERT_TRUE(Extract(Fixture("stored.zip"), dir.Path(), error)) << error;
    const auto expected = Tree(dir.Path());
    // The package's own sources, an empty folder, and a non-ASCII name.
    for (const char* kept : {"Léame.txt", "sub/programa.sh", "sub/nivel2/datos.txt"}) {
        EXPECT_EQ(expected.at(kept), ReadWholeFile(Fixture("tree") / kept)) << kept;
    }
    EXPECT_EQ(expected.at("vacía"), "/");
    EXPECT_EQ(expected.at("sub/patron.bin").size(), 99000u);

    // zip's deflate and ZIP64; 7-Zip's deflate64 and bzip2.
    for (const char* name : {"deflate.zip", "zip64.zip", "deflate64.zip", "bzip2.zip"}) {
        SCOPED_TRACE(name);
        TTempDir target;
        std::string unchanged = "sin cambios";
        EXPECT_TRUE(Extract(Fixture(name), target.Path(), unchanged)) << unchanged;
        EXPECT_EQ(unchanged, "sin cambios");
        EXPECT_EQ(Tree(target.Path()), expected);
    }
}

TEST(FileZipperNvt, LargeEntriesOfEveryMethodStreamIntoTheirFiles) {
    for (const char* name : {"large.zip", "large64.zip", "largebz2.zip"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        WriteWholeFile(dir.Path() / "grande3m.txt", "versión anterior");
        std::string error;
        ASSERT_TRUE(Extract(Fixture(name), dir.Path(), error)) << error;
        EXPECT_EQ(ReadWholeFile(dir.Path() / "a.txt"), "primero\n");
        EXPECT_EQ(ReadWholeFile(dir.Path() / "grande3m.txt"), std::string(3145728, 'x'));
    }
}

TEST(FileZipperNvt, OverwritesAndReusesWhateverTheTargetsTrailingSeparator) {
    for (const char* suffix : {"", "/", "\\"}) {
        SCOPED_TRACE(suffix);
        TTempDir dir;
        fs::create_directories(dir.Path() / "sub/nivel2");
        WriteWholeFile(dir.Path() / "Léame.txt", "versión anterior, bastante más larga que la nueva .................");
        WriteWholeFile(dir.Path() / "sub/nivel2/datos.txt", "viejo");
        WriteWholeFile(dir.Path() / "sub/otro.txt", "no es del paquete");
        std::string error;
        ASSERT_TRUE(Extract(Fixture("deflate.zip"), FromPath(dir.Path()) + suffix, error)) << error;
        EXPECT_EQ(ReadWholeFile(dir.Path() / "Léame.txt"), ReadWholeFile(Fixture("tree/Léame.txt")));
        EXPECT_EQ(ReadWholeFile(dir.Path() / "sub/nivel2/datos.txt"),
                  ReadWholeFile(Fixture("tree/sub/nivel2/datos.txt")));
        EXPECT_EQ(ReadWholeFile(dir.Path() / "sub/otro.txt"), "no es del paquete");
    }
}

TEST(FileZipperNvt, OnlyUnixEntriesWithAnExecuteBitBecomeExecutable) {
    TTempDir dir;
    std::string error;
    ASSERT_TRUE(Extract(Fixture("deflate.zip"), dir.Path(), error)) << error;
    struct stat script {};
    struct stat text {};
    ASSERT_EQ(stat((dir.Path() / "sub/programa.sh").c_str(), &script), 0);
    ASSERT_EQ(stat((dir.Path() / "Léame.txt").c_str(), &text), 0);
    EXPECT_NE(script.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(text.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

TEST(FileZipperNvt, FailureStopsAtTheEntryAndKeepsWhatCameBefore) {
    struct TCase {
        const char* Archive;
        const char* Error;                                        // exact text, or the start of it followed by "..."
        std::vector<std::pair<const char*, const char*>> Present; // name, content
        std::vector<const char*> Absent;
    };
    const std::vector<TCase> cases = {
        {"crc.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"b.txt", "c.txt"}},
        {"oversize.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"grande.txt"}},
        {"undersize.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"grande.txt"}},
        {"lzma.zip",
         "Compression algorithm is not supported",
         {{"a.txt", "primero\n"}, {"c.txt", "tercero\n"}},
         {"grande.txt"}},
        // Entries too large to be decoded in memory: their partial file goes again.
        {"largecrc.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"grande3m.txt"}},
        {"largeover.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"grande3m.txt"}},
        {"large64under.zip", "CRC mismatch", {{"a.txt", "primero\n"}}, {"grande3m.txt"}},
        {"encrypted.zip", "La entrada \"b.txt\" del archivo ZIP está cifrada...", {{"a.txt", "primero\n"}}, {"b.txt"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Archive);
        TTempDir dir;
        std::string error;
        const size_t descriptors = OpenDescriptors();
        EXPECT_FALSE(Extract(Fixture(c.Archive), dir.Path(), error));
        const std::string expected = Cp(c.Error);
        if (expected.ends_with("...")) {
            EXPECT_EQ(error.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << error;
        } else {
            EXPECT_EQ(error, expected);
        }
        for (const auto& [name, content] : c.Present) {
            EXPECT_EQ(ReadWholeFile(dir.Path() / name), content) << name;
        }
        for (const char* name : c.Absent) {
            EXPECT_FALSE(fs::exists(dir.Path() / name)) << name;
        }
        // The archive is closed and unlocked: the caller deletes it next.
        EXPECT_EQ(OpenDescriptors(), descriptors);
        std::string lockError;
        EXPECT_TRUE(OpenFileRead(Fixture(c.Archive), TShareMode::None, lockError).IsOpen()) << lockError;
    }
}

TEST(FileZipperNvt, UndecodableEntryLeavesTheInstalledFileAlone) {
    TTempDir dir;
    WriteWholeFile(dir.Path() / "grande.txt", "versión instalada");
    std::string error;
    EXPECT_FALSE(Extract(Fixture("lzma.zip"), dir.Path(), error));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "grande.txt"), "versión instalada");
}

TEST(FileZipperNvt, ReadOnlyThirdFileGivesCannotCreateFile) {
    TTempDir dir;
    fs::create_directories(dir.Path() / "sub");
    WriteWholeFile(dir.Path() / "sub/programa.sh", "antiguo");
    ASSERT_TRUE(SetReadOnly(dir.Path() / "sub/programa.sh", true));
    std::string error;
    EXPECT_FALSE(Extract(Fixture("deflate.zip"), dir.Path(), error));
    EXPECT_EQ(error.rfind("Cannot create file: ", 0), 0u) << error;
    EXPECT_NE(error.find("programa.sh\": es de solo lectura"), std::string::npos) << error;
    EXPECT_EQ(ReadWholeFile(dir.Path() / "sub/nivel2/datos.txt"), ReadWholeFile(Fixture("tree/sub/nivel2/datos.txt")));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "sub/patron.bin").size(), 99000u);
    EXPECT_EQ(ReadWholeFile(dir.Path() / "sub/programa.sh"), "antiguo");
    EXPECT_FALSE(fs::exists(dir.Path() / "Léame.txt"));
}

TEST(FileZipperNvt, ArchiveOrTargetThatCannotBeUsed) {
    TTempDir dir;
    std::string error;
    // The target folder itself is not created; its first sub-folder then cannot be.
    EXPECT_FALSE(Extract(Fixture("deflate.zip"), dir.Path() / "falta", error));
    EXPECT_EQ(error, Cp("No se pudo crear la carpeta \"") + FromPath(dir.Path() / "falta/vacía") +
                         "\": " + SystemErrorText(ENOENT));
    EXPECT_FALSE(fs::exists(dir.Path() / "falta"));

    error.clear();
    EXPECT_FALSE(Extract(dir.Path() / "no-existe.zip", dir.Path(), error));
    EXPECT_EQ(error, "No se puede abrir el archivo \"" + FromPath(dir.Path() / "no-existe.zip") +
                         "\": " + SystemErrorText(ENOENT));

    // Another process writing the package holds it exclusively.
    fs::copy_file(Fixture("deflate.zip"), dir.Path() / "ocupado.zip");
    std::string lockError;
    TFileHandle writer = OpenFileRead(dir.Path() / "ocupado.zip", TShareMode::None, lockError);
    ASSERT_TRUE(writer.IsOpen()) << lockError;
    fs::create_directory(dir.Path() / "destino");
    error.clear();
    EXPECT_FALSE(Extract(dir.Path() / "ocupado.zip", dir.Path() / "destino", error));
    EXPECT_NE(error.find("otro proceso lo tiene abierto"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(dir.Path() / "destino"));
}

TEST(FileZipperNvt, EntriesThatWouldLeaveTheTargetWriteNothing) {
    for (const char* name : {"parent.zip", "parentback.zip", "deep.zip", "absolute.zip", "drive.zip", "symlink.zip"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const fs::path target = dir.Path() / "destino";
        fs::create_directory(target);
        std::string error;
        EXPECT_FALSE(Extract(Fixture(name), target, error));
        EXPECT_TRUE(error.ends_with(Cp("; no se extrae nada fuera de la carpeta de destino"))) << error;
        // Not even the harmless entry before it.
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists("/tmp/fuera.txt"));
    }
}

TEST(FileZipperNvt, EntryNamesBecomeNativePaths) {
    struct TCase {
        const char* Archive;
        const char* Path; // UTF-8, below the target
        const char* Content;
    };
    const std::vector<TCase> cases = {
        {"cp437.zip", "Año.txt", "fuera\n"},              // no UTF-8 flag: the archive's code page
        {"backslash.zip", "dir/sub/otro.txt", "fuera\n"}, // "\" separates folders too
        {"duplicate.zip", "a1.txt", "dos\n"},             // the later entry of a name wins
        {"nul.zip", "nul x.txt", "fuera\n"},              // a NUL byte does not cut the name short
        {"bzip2.zip", "Léame.txt", nullptr},              // UTF-8 flag set by 7-Zip
        {"deflate.zip", "Léame.txt", nullptr},            // Info-ZIP's unflagged UTF-8
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Archive);
        TTempDir dir;
        std::string error;
        ASSERT_TRUE(Extract(Fixture(c.Archive), dir.Path(), error)) << error;
        ASSERT_TRUE(fs::is_regular_file(dir.Path() / c.Path));
        if (c.Content) {
            EXPECT_EQ(ReadWholeFile(dir.Path() / c.Path), c.Content);
        }
    }
}

TEST(FileZipperNvt, EntryFilterSelectsMatchingNames) {
    TTempDir dir;
    std::string error;
    ASSERT_TRUE(Extract(Fixture("deflate.zip"), dir.Path(), error, "sub/*.sh")) << error;
    EXPECT_EQ(Tree(dir.Path()),
              (std::map<std::string, std::string>{
                  {"sub", "/"}, {"sub/programa.sh", ReadWholeFile(Fixture("tree/sub/programa.sh"))}}));
}

// Whatever the bytes, the extractor answers: no crash, nothing outside the
// target, no more on disk than the entries declare, and a reason when it fails.
TEST(FileZipperNvt, DamagedArchivesFailCleanly) {
    TTempDir dir;
    const std::string good = ReadWholeFile(Fixture("deflate.zip"));
    std::vector<std::pair<std::string, std::string>> inputs = {{"empty", ""}, {"text", "esto no es un ZIP\r\n"}};
    for (size_t cut = 0; cut < good.size(); cut += 1013) {
        inputs.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
    }
    // The end record's directory offset pointing past the end of the file.
    std::string farDirectory = good;
    const size_t end = farDirectory.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    farDirectory[end + 16] = '\xF0';
    farDirectory[end + 19] = '\x7F';
    inputs.emplace_back("directory past the end", farDirectory);
    for (const auto& [what, bytes] : inputs) {
        SCOPED_TRACE(what);
        const fs::path archive = dir.Path() / "paquete.zip";
        const fs::path target = dir.Path() / "destino";
        WriteWholeFile(archive, bytes);
        fs::create_directory(target);
        std::string error;
        EXPECT_FALSE(Extract(archive, target, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
        fs::remove_all(target);
    }

    // Every single byte of a small package changed in turn.
    const std::string small = ReadWholeFile(Fixture("oversize.zip"));
    for (size_t at = 0; at < small.size(); ++at) {
        SCOPED_TRACE(at);
        std::string bytes = small;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        const fs::path archive = dir.Path() / "paquete.zip";
        const fs::path target = dir.Path() / "destino";
        WriteWholeFile(archive, bytes);
        fs::create_directory(target);
        std::string error;
        if (!Extract(archive, target, error)) {
            EXPECT_FALSE(error.empty());
        }
        uintmax_t written = 0;
        for (const auto& item : fs::recursive_directory_iterator(target)) {
            written += item.is_regular_file() ? item.file_size() : 0;
        }
        EXPECT_LE(written, 100008u + 0xFFFFu);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
        fs::remove_all(target);
    }
}

// Large entries of every kind between small ones, more than the memory the
// extraction may hold: everything arrives in order and memory stays bounded.
// With one descriptor short, the second core decodes on the only handle.
TEST(FileZipperNvt, LargeAndSmallEntriesMixedStayInOrderAndInBoundedMemory) {
    TTempDir dir;
    std::vector<TEntrySpec> entries;
    for (int k = 0; k < 24; ++k) {
        if (k % 6 == 2) {
            const zip_int32_t method = k % 12 == 2 ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
            entries.push_back({"grande/g" + std::to_string(k) + ".bin", Words(20u << 20, k), method});
        }
        entries.push_back({"p" + std::to_string(k % 3) + "/t" + std::to_string(k) + ".txt",
                           Words(static_cast<size_t>(k) * 97 * 1024, k + 100), ZIP_CM_DEFLATE});
    }
    const fs::path archive = dir.Path() / "mezcla.zip";
    WriteZip(archive, entries, kFastLevel);
    ASSERT_FALSE(HasFatalFailure());

    for (const bool oneHandle : {false, true}) {
        SCOPED_TRACE(oneHandle ? "one handle" : "two handles");
        if (oneHandle && kSanitized) {
            continue; // the plain build runs it
        }
        const fs::path target = dir.Path() / "destino";
        fs::remove_all(target);
        fs::create_directory(target);
        const int code = InChild([&] {
            if (oneHandle) {
                // The archive's handle, libzip's copy of it and the second handle, whose copy then
                // fails; closing it leaves one descriptor for the files written.
                LeaveDescriptors(3);
            }
            const long before = PeakKiB();
            std::string error;
            if (!Extract(archive, target, error)) {
                WriteWholeFile(target.parent_path() / "error.txt", error);
                return 1;
            }
            // Decoded data waiting for its turn is held to a few MiB whatever the package's size.
            return kSanitized || PeakKiB() - before < 24 * 1024 ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << ReadWholeFile(dir.Path() / "error.txt");
        for (const TEntrySpec& entry : entries) {
            EXPECT_TRUE(ReadWholeFile(target / entry.Name) == entry.Data) << entry.Name;
        }
    }
}

// The writer stops while the second core decodes ahead: the extraction ends
// with the writer's reason, the old file stays as it was, nothing hangs.
TEST(FileZipperNvt, WriterFailureWhileTheDecoderRunsAheadEndsCleanly) {
    for (const char* name : {"large.zip", "large64.zip", "largebz2.zip"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        WriteWholeFile(dir.Path() / "grande3m.txt", "instalado");
        ASSERT_TRUE(SetReadOnly(dir.Path() / "grande3m.txt", true));
        std::string error;
        const size_t descriptors = OpenDescriptors();
        EXPECT_FALSE(Extract(Fixture(name), dir.Path(), error));
        EXPECT_EQ(error, "Cannot create file: No se puede crear el archivo \"" +
                             (dir.Path() / "grande3m.txt").string() + "\": es de solo lectura");
        EXPECT_EQ(ReadWholeFile(dir.Path() / "grande3m.txt"), "instalado");
        EXPECT_EQ(OpenDescriptors(), descriptors);

        // A file size limit makes the writer fail in the middle of the large entry.
        ASSERT_TRUE(SetReadOnly(dir.Path() / "grande3m.txt", false));
        const int code = InChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1u << 20, 1u << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string childError;
            const bool extracted = Extract(Fixture(name), dir.Path(), childError);
            WriteWholeFile(dir.Path() / "error.txt", childError);
            return extracted ? 1 : 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(ReadWholeFile(dir.Path() / "error.txt"), "Cannot create file: No se puede escribir el archivo \"" +
                                                               (dir.Path() / "grande3m.txt").string() +
                                                               "\": " + SystemErrorText(EFBIG));
        EXPECT_EQ(ReadWholeFile(dir.Path() / "a.txt"), "primero\n");
        EXPECT_EQ(ReadWholeFile(dir.Path() / "grande3m.txt"), "instalado") << "a failed entry leaves the old file";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3)
            << "a.txt, grande3m.txt and error.txt: no partial new version is left";
    }
}

// A large deflate entry whose data ends early, as the second core meets it.
TEST(FileZipperNvt, LargeDeflateEntryCutShortIsDamaged) {
    TTempDir dir;
    const std::vector<TEntrySpec> entries = {{"a.txt", "primero\n", ZIP_CM_DEFLATE},
                                             {"grande.txt", Words(3u << 20, 7), ZIP_CM_DEFLATE}};
    const fs::path archive = dir.Path() / "corto.zip";
    WriteZip(archive, entries, kFastLevel);
    ASSERT_FALSE(HasFatalFailure());
    // Halve the compressed size the entry declares, in its local and its central header.
    std::string bytes = ReadWholeFile(archive);
    const auto halve = [&](const std::string& signature, size_t sizeOffset, size_t nameOffset) {
        for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
            if (bytes.compare(at + nameOffset, 10, "grande.txt") == 0) {
                uint32_t size = 0;
                std::memcpy(&size, bytes.data() + at + sizeOffset, 4);
                size /= 2;
                std::memcpy(bytes.data() + at + sizeOffset, &size, 4);
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(halve(std::string("PK\x03\x04", 4), 18, 30));
    ASSERT_TRUE(halve(std::string("PK\x01\x02", 4), 20, 46));
    WriteWholeFile(archive, bytes);

    WriteWholeFile(dir.Path() / "grande.txt", "instalado");
    std::string error;
    EXPECT_FALSE(Extract(archive, dir.Path(), error));
    EXPECT_EQ(error, Cp("Los datos de la entrada \"grande.txt\" del archivo ZIP están dañados: el flujo comprimido "
                        "termina antes de tiempo"));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "a.txt"), "primero\n");
    EXPECT_EQ(ReadWholeFile(dir.Path() / "grande.txt"), "instalado") << "a damaged entry leaves the old file";
}

// Entries that point at one stream: every header is honest about its sizes, so
// only where the bytes lie shows that a small package would write a great deal.
TEST(FileZipperNvt, EntriesThatShareTheirBytesAreRefusedBeforeAnythingIsWritten) {
    struct TCase {
        const char* Name;
        uint32_t (*Patch)(uint32_t firstOffset, uint32_t secondOffset, uint32_t compressed);
        size_t Field; // offset in the second entry's central header
        std::string Reason;
    };
    const TCase cases[] = {
        {"two entries on one stream", [](uint32_t first, uint32_t, uint32_t) { return first; }, 42,
         Cp("Las entradas \"a.txt\" y \"b.txt\" del archivo ZIP comparten sus datos; el paquete está dañado")},
        {"an entry running into the directory", [](uint32_t, uint32_t, uint32_t size) { return size + 4096; }, 20,
         Cp("La entrada \"b.txt\" del archivo ZIP invade su directorio central; el paquete está dañado")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string data = Words(64 * 1024, 3);
        const fs::path archive = dir.Path() / "bomba.zip";
        WriteZip(archive, {{"a.txt", data, ZIP_CM_DEFLATE}, {"b.txt", data, ZIP_CM_DEFLATE}}, kFastLevel);
        ASSERT_FALSE(HasFatalFailure());
        std::string bytes = ReadWholeFile(archive);
        const auto u32 = [&](size_t at) {
            uint32_t value = 0;
            std::memcpy(&value, bytes.data() + at, 4);
            return value;
        };
        const size_t firstCentral = bytes.find(std::string("PK\x01\x02", 4));
        const size_t secondCentral = bytes.find(std::string("PK\x01\x02", 4), firstCentral + 4);
        ASSERT_NE(secondCentral, std::string::npos);
        const uint32_t patched = c.Patch(u32(firstCentral + 42), u32(secondCentral + 42), u32(secondCentral + 20));
        std::memcpy(bytes.data() + secondCentral + c.Field, &patched, 4);
        WriteWholeFile(archive, bytes);
        fs::create_directory(dir.Path() / "destino");

        std::string error;
        EXPECT_FALSE(Extract(archive, dir.Path() / "destino", error));
        EXPECT_EQ(error, c.Reason);
        EXPECT_TRUE(fs::is_empty(dir.Path() / "destino"));
    }
}

// A package made on Windows carries no mode: the program it replaces stays runnable.
TEST(FileZipperNvt, AReplacedFileKeepsItsModeAndARenamedTargetCase) {
    TTempDir dir;
    const fs::path archive = dir.Path() / "modo.zip";
    WriteZip(archive, {{"PROGRAMA", "nuevo", ZIP_CM_DEFLATE}, {"lib/COMUN.DLL", "comun", ZIP_CM_STORE}}, kFastLevel);
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(dir.Path() / "prog/Lib");
    WriteWholeFile(dir.Path() / "prog/Programa", "viejo");
    WriteWholeFile(dir.Path() / "prog/Lib/Comun.dll", "viejo");
    fs::permissions(dir.Path() / "prog/Programa", fs::perms(0755));
    std::string error;
    ASSERT_TRUE(Extract(archive, dir.Path() / "prog", error)) << error;
    EXPECT_EQ(ReadWholeFile(dir.Path() / "prog/Programa"), "nuevo");
    EXPECT_EQ(ReadWholeFile(dir.Path() / "prog/Lib/Comun.dll"), "comun");
    EXPECT_EQ(fs::status(dir.Path() / "prog/Programa").permissions(), fs::perms(0755));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.Path() / "prog"), fs::recursive_directory_iterator()),
              3)
        << "no second file in another case, nothing hidden left";
}
