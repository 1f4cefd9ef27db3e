// SPDX-License-Identifier: MIT
#include "PlatformNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "TempDir.h"
#include "Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Sets an environment variable for one test and puts the old value back.
class TEnvGuard final {
public:
    // Records whether the variable existed, not just its text, because a variable set to empty
    // differs from an unset one; a null value unsets it for the guard's lifetime.
    TEnvGuard(const char* name, const char* value) : FName(name) {
        const char* old = std::getenv(name);
        FHad = old != nullptr;
        FOld = old ? old : "";
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Restores the old value or unsets it; nested guards on one name undo in reverse order, so the
    // outermost old value comes back last.
    ~TEnvGuard() { FHad ? setenv(FName, FOld.c_str(), 1) : unsetenv(FName); }

private:
    // Kept as a pointer, so the name must outlive the guard; each use here passes a literal.
    const char* FName;
    bool FHad;
    std::string FOld;
};

} // namespace

// TMPDIR gets a trailing slash, and an empty TMPDIR falls back to /tmp/.
TEST(PlatformNvt, KnownFoldersFollowTheEnvironment) {
    {
        TEnvGuard tmp("TMPDIR", "/srv/tmp");
        EXPECT_EQ(GetTempFolder(), "/srv/tmp/");
    }
    {
        TEnvGuard tmp("TMPDIR", "");
        EXPECT_EQ(GetTempFolder(), "/tmp/");
    }
    {
        // A folder whose name CP1252 cannot spell: files still land in it, not in "sb?".
        TTempDir temp;
        // The last two bytes are one UTF-8 character with no CP1252 form, so GetTempFolder's
        // CP1252 text cannot spell the folder, yet ToPath must still reach the real one.
        const std::string greek = temp.File("sb\xCE\x94");
        std::filesystem::create_directory(greek);
        TEnvGuard tmp("TMPDIR", greek.c_str());
        WriteWholeFile(ToPath(GetTempFolder() + "ABC.ini"), "x");
        EXPECT_EQ(ReadWholeFile(greek + "/ABC.ini"), "x");
        EXPECT_FALSE(std::filesystem::exists(temp.File("sb?")));
        // One that CP1252 spells stays as it is.
        const std::string spanish = temp.File("a\xC3\xB1o");
        // Replaces the greek value; at scope end this guard restores it, and then tmp restores the
        // original.
        TEnvGuard other("TMPDIR", spanish.c_str());
        EXPECT_EQ(GetTempFolder(), Utf8ToCp1252(spanish) + "/");
    }
    {
        TEnvGuard data("NORVANTA_COMMON_APPDATA", "/srv/datos");
        EXPECT_EQ(GetShellFolder(CSIDL_COMMON_APPDATA), "/srv/datos");
        // An id GetShellFolder does not know gives an empty string.
        EXPECT_EQ(GetShellFolder(0x1234), "");
    }
    {
        // Unset, the folder falls back to /var/lib.
        TEnvGuard data("NORVANTA_COMMON_APPDATA", nullptr);
        EXPECT_EQ(GetShellFolder(CSIDL_COMMON_APPDATA), "/var/lib");
    }
    {
        // As a path the folder keeps the environment's bytes; as CP1252 text it cannot.
        TEnvGuard data("NORVANTA_COMMON_APPDATA", "/srv/sb\xCE\x94");
        // native() exposes the raw bytes, whereas the CP1252 string turns the unspellable
        // character into one '?'.
        EXPECT_EQ(GetShellFolderPath(CSIDL_COMMON_APPDATA).native(), "/srv/sb\xCE\x94");
        EXPECT_EQ(GetShellFolder(CSIDL_COMMON_APPDATA), "/srv/sb?");
    }
    EXPECT_FALSE(GetCurrentUserName().empty());
}

// A backslash also counts as a trailing delimiter, and the empty path becomes the root.
TEST(PlatformNvt, TrailingDelimiter) {
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\a\\"), "C:\\a\\");
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
}

// CreateFileWrite on a read-only file fails with a Spanish message and leaves the bytes; once the
// bit is cleared, writing replaces them.
TEST(PlatformNvt, ReadOnlyFileIsNeitherReplacedNorTruncated) {
    TTempDir dir;
    const auto file = dir.Path() / "a.txt";
    WriteWholeFile(file, "old");
    ASSERT_TRUE(SetReadOnly(file, true));
    EXPECT_TRUE(IsReadOnly(file));
    std::string error;
    EXPECT_FALSE(CreateFileWrite(file, error).IsOpen());
    EXPECT_NE(error.find("solo lectura"), std::string::npos) << error;
    EXPECT_EQ(ReadWholeFile(file), "old");
    ASSERT_TRUE(SetReadOnly(file, false));
    TFileHandle h = CreateFileWrite(file, error);
    ASSERT_TRUE(h.IsOpen()) << error;
    EXPECT_TRUE(WriteAll(h.Fd(), "new", 3));
    h.Close();
    EXPECT_EQ(ReadWholeFile(file), "new");
}

TEST(PlatformNvt, FileLockedByAnotherProcessCannotBeOpened) {
    TTempDir dir;
    const auto file = dir.Path() / "locked.bin";
    WriteWholeFile(file, "x");
    int ready[2];
    // The pipe tells the parent the child already holds the lock, so the checks never run before
    // flock.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(file.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        // Keeps the child, and so its lock, alive until the parent kills it.
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::string error;
    EXPECT_FALSE(OpenFileRead(file, TShareMode::ReadOnly, error).IsOpen());
    EXPECT_NE(error.find("otro proceso"), std::string::npos) << error;
    EXPECT_FALSE(CreateFileWrite(file, error).IsOpen());
    kill(child, SIGKILL);
    // Reaping the child makes sure its descriptor, and so the flock, is gone before the unshared
    // open.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(OpenFileRead(file, TShareMode::None, error).IsOpen()) << error;
    close(ready[0]);
    close(ready[1]);
}

// Device files and pipes are refused, the device with a 'no es un archivo normal' message, while a
// symlink is replaced by a regular file.
TEST(PlatformNvt, OnlyFilesAndLinksAreReplaced) {
    TTempDir dir;
    std::string error;
    EXPECT_FALSE(CreateFileWrite("/dev/null", error).IsOpen());
    EXPECT_NE(error.find("no es un archivo normal"), std::string::npos) << error;
    const auto fifo = dir.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(CreateFileWrite(fifo, error).IsOpen());
    // A link is replaced by a file; what it pointed to stays as it was.
    const auto target = dir.Path() / "target.txt";
    const auto link = dir.Path() / "link.txt";
    WriteWholeFile(target, "keep");
    std::filesystem::create_symlink(target, link);
    TFileHandle h = CreateFileWrite(link, error);
    ASSERT_TRUE(h.IsOpen()) << error;
    EXPECT_TRUE(WriteAll(h.Fd(), "new", 3));
    h.Close();
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadWholeFile(link), "new");
    EXPECT_EQ(ReadWholeFile(target), "keep");
}

namespace {

// Counts direct entries only, used to show no temporary file is left beside the result.
size_t EntriesIn(const std::filesystem::path& folder) {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

} // namespace

// The new content lands under the old name with the old mode, through a link
// onto what it points to, in folders made on the way; nothing stays beside it.
TEST(PlatformNvt, ReplaceFileSafelyPutsTheNewBytesInPlace) {
    TTempDir dir;
    std::string error;
    const auto file = dir.Path() / "ProgramData.xml";
    // Old content longer than the new shows the result is not the new bytes over a tail of the
    // old.
    WriteWholeFile(file, "old content, longer than the new");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(ReplaceFileSafely(file, "new", error)) << error;
    EXPECT_EQ(ReadWholeFile(file), "new");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // One entry means nothing temporary stayed in the folder.
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);

    const auto link = dir.Path() / "link.xml";
    std::filesystem::create_symlink(file, link);
    ASSERT_TRUE(ReplaceFileSafely(link, "through the link", error)) << error;
    // Unlike CreateFileWrite, the link survives and the file it points to takes the bytes.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadWholeFile(file), "through the link");

    const auto nested = dir.Path() / "a" / "b" / "new.xml";
    // A known umask makes the new file's 0644 predictable; it is restored before the ASSERT so a
    // failure cannot leak it.
    const mode_t mask = umask(022);
    const bool made = ReplaceFileSafely(
        nested,
        [](TFileOutput& out) {
            // 200 KiB plus one byte through the output's two Put forms.
            out.Put(std::string(200 * 1024, 'x'));
            out.Put('!');
        },
        error);
    umask(mask);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(ReadWholeFile(nested), std::string(200 * 1024, 'x') + "!");
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PlatformNvt, ReplaceFileSafelyRefusesWhatItMustNotReplace) {
    TTempDir dir;
    const auto readOnly = dir.Path() / "solo.xml";
    WriteWholeFile(readOnly, "keep");
    ASSERT_TRUE(SetReadOnly(readOnly, true));
    const auto folder = dir.Path() / "carpeta";
    std::filesystem::create_directory(folder);
    const auto fifo = dir.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A read-only file, a folder and a pipe must each fail with an error text.
    for (const auto& path : {readOnly, folder, fifo}) {
        SCOPED_TRACE(path.string());
        std::string error;
        EXPECT_FALSE(ReplaceFileSafely(path, "new", error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(ReadWholeFile(readOnly), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Still only the three entries made above, so nothing was left behind.
    EXPECT_EQ(EntriesIn(dir.Path()), 3u);
}

namespace {

using ::testing::HasSubstr;

// Bytes cycle through 26 letters in steps of 7, so a chunk at a wrong offset that is not a
// multiple of 26 changes the content, unlike a one-letter fill.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i * 7 % 26);
    }
    return bytes;
}

// Permission bits including setuid, setgid and sticky; on a failed stat the zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace

// With umask 022 the target gets 0644 plus the source's execute bits and no other source bit: 0700
// gives 0644 | 0100 = 0744, and 0444 still gives a writable 0644.
TEST(PlatformNvtFiles, CopyFileOverReplacesTheTargetAndKeepsExecuteBits) {
    TTempDir temp;
    const mode_t mask = umask(022);
    struct TCase {
        unsigned SourceMode;
        unsigned TargetMode;
    };
    const TCase cases[] = {{0644, 0644}, {0755, 0755}, {0700, 0744}, {0444, 0644}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.SourceMode);
        const std::string source = temp.File("source.exe"), target = temp.File("target.exe");
        const std::string content = Pattern(700 * 1024); // more than one buffer
        WriteWholeFile(source, content);
        ASSERT_EQ(chmod(source.c_str(), c.SourceMode), 0);
        // A 2 MiB target, larger than the source, shows the copy truncates the old content.
        WriteWholeFile(target, std::string(2 * 1024 * 1024, 'o'));

        CopyFileOver(Utf8ToCp1252(source), Utf8ToCp1252(target), false);
        EXPECT_EQ(ReadWholeFile(target), content);
        EXPECT_EQ(ModeOf(target), c.TargetMode);
        // Only the source is removed; the next round copies over the target left from this one.
        std::filesystem::remove(source);
    }
    umask(mask);
}

TEST(PlatformNvtFiles, CopyFileOverRaisesWhatStopsIt) {
    TTempDir temp;
    const std::string source = temp.File("source.txt"), target = temp.File("target.txt");
    WriteWholeFile(source, "new");

    WriteWholeFile(target, "old");
    ASSERT_TRUE(SetReadOnly(target, true));
    // With the third argument false a read-only target makes it throw and keeps the old bytes;
    // with it true the bit is cleared and the copy goes through.
    EXPECT_THROW(CopyFileOver(source, target, false), ENvtError);
    EXPECT_EQ(ReadWholeFile(target), "old");
    CopyFileOver(source, target, true);
    EXPECT_EQ(ReadWholeFile(target), "new");
    EXPECT_FALSE(IsReadOnly(target));

    struct TCase {
        const char* Name;
        std::string Source;
        std::string Target;
        std::string Message;
    };
    const TCase cases[] = {
        // The system's reason comes in the suite's language.
        {"missing source", temp.File("missing.txt"), target, "missing.txt\": no existe el archivo o la carpeta"},
        {"target folder missing", source, temp.File("none/target.txt"), "No se puede crear el archivo"},
    };
    // Each failure must surface as an ENvtError whose text holds the expected message; reaching
    // ADD_FAILURE means nothing was thrown.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            CopyFileOver(c.Source, c.Target, true);
            ADD_FAILURE() << "no error raised";
        } catch (const ENvtError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Message));
        }
    }
    EXPECT_EQ(ReadWholeFile(target), "new");

    // Another holder of the source keeps it from being read without sharing.
    std::string error;
    // A ReadOnly-share open of the source makes the copy throw, and no target is created.
    TFileHandle holder = OpenFileRead(source, TShareMode::ReadOnly, error);
    ASSERT_TRUE(holder.IsOpen()) << error;
    EXPECT_THROW(CopyFileOver(source, temp.File("copy.txt"), false), ENvtError);
    EXPECT_FALSE(FileExists(temp.File("copy.txt")));
}

// 0555 gains only the owner write bit, becoming 0755; a second call changes nothing.
TEST(PlatformNvtFiles, ClearReadOnlySetsOnlyTheOwnerWriteBit) {
    TTempDir temp;
    const std::string file = temp.File("file.txt");
    WriteWholeFile(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0555), 0);
    ClearReadOnly(file);
    EXPECT_EQ(ModeOf(file), 0755u);
    ClearReadOnly(file);
    EXPECT_EQ(ModeOf(file), 0755u);

    // A missing file is no error and is not created.
    ClearReadOnly(temp.File("missing.txt"));
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "missing.txt"));

    // A link planted where the file is expected is not followed, also for a
    // file the process cannot read.
    for (const mode_t mode : {0444u, 0000u}) {
        // elsewhere is rewritten and given the round's mode, then planted becomes a fresh link to
        // it; its mode must stay unchanged, also when 0000 leaves it unreadable.
        const std::string elsewhere = temp.File("elsewhere.txt");
        WriteWholeFile(elsewhere, "x");
        ASSERT_EQ(chmod(elsewhere.c_str(), mode), 0);
        const std::string planted = temp.File("planted.txt");
        std::filesystem::remove(planted);
        std::filesystem::create_symlink(elsewhere, planted);
        ClearReadOnly(planted);
        EXPECT_EQ(ModeOf(elsewhere), static_cast<unsigned>(mode));
        std::filesystem::remove(elsewhere);
    }
}

TEST(PlatformNvt, OpensOnlyARegularFileForReadingWithoutWaitingOnAPipe) {
    // Opening a FIFO for reading blocks until a writer appears, so the watchdog bounds the test if
    // the open waits.
    const TWatchdog watchdog(std::chrono::seconds(60));
    const TTempDir dir;
    const std::filesystem::path fifo = dir.Path() / "tuberia";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string error;
    EXPECT_FALSE(OpenRegularFileRead(fifo, TShareMode::ReadOnly, error).IsOpen());
    EXPECT_NE(error.find("no es un archivo normal"), std::string::npos) << error;
    // A character device is refused as well.
    EXPECT_FALSE(OpenRegularFileRead("/dev/zero", TShareMode::ReadOnly, error).IsOpen());
    const std::filesystem::path file = dir.Path() / "a.txt";
    WriteWholeFile(file, "abc");
    TFileHandle handle = OpenRegularFileRead(file, TShareMode::ReadOnly, error);
    ASSERT_TRUE(handle.IsOpen()) << error;
    std::string bytes;
    ASSERT_TRUE(ReadToEnd(handle.Fd(), bytes, error));
    EXPECT_EQ(bytes, "abc");
}

TEST(PlatformNvt, ALockFileHasOneHolderAtATime) {
    const TWatchdog watchdog(std::chrono::seconds(60));
    const TTempDir dir;
    const std::filesystem::path lock = dir.Path() / ".a.lock";
    std::string error;
    TFileHandle first = LockFileExclusive(lock, 0, error);
    ASSERT_TRUE(first.IsOpen()) << error;
    // While first holds the lock, a 50 wait fails with the holder message.
    EXPECT_FALSE(LockFileExclusive(lock, 50, error).IsOpen());
    EXPECT_NE(error.find("otro proceso lo tiene bloqueado"), std::string::npos) << error;
    // The next holder gets it as soon as the first lets go.
    std::thread release([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.Close();
    });
    // The thread lets go after 20 ms, well inside the 30000 wait, so this succeeds once the lock
    // is free.
    EXPECT_TRUE(LockFileExclusive(lock, 30000, error).IsOpen()) << error;
    release.join();
    // A lock in a missing folder fails, and the error names the file.
    EXPECT_FALSE(LockFileExclusive(dir.Path() / "no" / "a.lock", 0, error).IsOpen());
    EXPECT_NE(error.find("a.lock"), std::string::npos) << error;
}
