// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Everything the toolkit-free layers ask of the operating system. Texts are
// CP1252; paths are native std::filesystem paths (see ToPath in Cp1252.h).

constexpr int CSIDL_COMMON_APPDATA = 35;

// The temporary folder ($TMPDIR when set and not empty, else /tmp), with a
// trailing separator, as CP1252 text that leads to exactly the folder the
// environment names (through /proc/self/fd when its bytes are not CP1252).
std::string GetTempFolder();
// CSIDL_COMMON_APPDATA: $NORVANTA_COMMON_APPDATA when set, else /var/lib; any other CSIDL: "".
std::string GetShellFolder(int csidl);
// The same folder as the file system names it: the environment's bytes as they are.
std::filesystem::path GetShellFolderPath(int csidl);
// The effective user's name, else $USER, else $LOGNAME, else "".
std::string GetCurrentUserName();
// Appends the native separator unless the text already ends with "/" or "\".
std::string IncludeTrailingPathDelimiter(const std::string& path);

// File name of the updater's own executable in the programs folder.
extern const char* const kUpdaterFileName;

// The suite's read-only attribute: the owner's write permission bit clear.
bool IsReadOnly(const std::filesystem::path& path);
// Sets or clears the attribute and nothing else; false when the file cannot be changed.
bool SetReadOnly(const std::filesystem::path& path, bool readOnly);

// What the file system says of a path (or an open file).
struct TFileStatus {
    bool Exists = false;
    bool IsRegular = false;
    bool IsDirectory = false;
    bool IsSymlink = false; // only when the link itself was asked about
    uint64_t Size = 0;
    unsigned Mode = 0; // permission bits
    unsigned Owner = 0;
    unsigned Group = 0;
    int Error = 0; // errno when the path could not be asked about
    // Which file it is (the file system that holds it, its inode) and when it
    // last changed: equal for the same content, since a replaced file is a new
    // one and a rewrite changes the times.
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t ModifiedNs = 0;
    int64_t ChangedNs = 0;
};
// Whether two statuses describe the same file in the same state.
bool SameFileState(const TFileStatus& a, const TFileStatus& b);
TFileStatus FileStatusOf(const std::filesystem::path& path, bool followLinks = true);
TFileStatus FileStatusOf(int fd);

bool FileExists(const std::filesystem::path& path);
bool DirectoryExists(const std::filesystem::path& path);
// Removes a file (not a folder); false with the system's reason when it cannot.
bool DeleteFileNvt(const std::filesystem::path& path, std::string* error = nullptr);
// Renames, replacing an existing target; false with the system's reason when it cannot.
bool RenameFileNvt(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error = nullptr);
// Creates the folder and its missing parents; false with the system's reason.
bool ForceDirectories(const std::filesystem::path& path, std::string* error = nullptr);

// Swaps two existing entries of one file system in one step, so that each
// name always names a whole folder (Linux renameat2 RENAME_EXCHANGE). False
// with the system's reason when the file system cannot, or either is missing.
bool ExchangePaths(const std::filesystem::path& a, const std::filesystem::path& b, std::string* error = nullptr);

// Creates one folder whose parent exists; an existing folder is no error.
// False with the system's reason when it cannot (a file of that name included).
bool MakeFolder(const std::filesystem::path& path, std::string* error = nullptr);
// Removes a folder when it is empty; nothing when it holds something, is gone
// or cannot be removed (an empty folder left behind harms nothing).
void RemoveEmptyFolder(const std::filesystem::path& path);

// Whether name matches a shell wildcard pattern (*, ? and [...]).
bool MatchesWildcard(const std::string& pattern, const std::string& name);
// Whether the descriptor is a terminal.
bool IsTerminal(int fd);
// A second descriptor of the same open file (its own close), or -1 with the system's reason.
int DuplicateDescriptor(int fd, std::string& error);

// The system's reason for an errno value, as CP1252 text: the common ones
// (missing, permission, read-only, disk full, a folder, in use) in Spanish.
std::string SystemErrorText(int errnoValue);

// How a file is shared with other processes while it is open (advisory flock).
enum class TShareMode {
    None,     // nobody else may hold it open with a lock (exclusive lock)
    ReadOnly, // others may read but not write (shared lock)
};

// An open file descriptor, closed when the object goes.
class TFileHandle final {
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    int Fd() const { return FFd; }
    bool IsOpen() const { return FFd >= 0; }
    int Release();
    // Closes the descriptor; false with the system's reason when close reports an error.
    bool Close(std::string* error = nullptr);

private:
    int FFd = -1;
};

// Opens an existing file for reading and takes the lock the share mode asks
// for. Fails with a message naming the path when the file is missing or
// another process holds a conflicting lock.
TFileHandle OpenFileRead(const std::filesystem::path& path, TShareMode share, std::string& error);

// OpenFileRead for a regular file only: a pipe, device or folder is refused
// without waiting for a writer on the other end.
TFileHandle OpenRegularFileRead(const std::filesystem::path& path, TShareMode share, std::string& error);

// Takes the exclusive lock of a lock file (created when missing, never
// removed, so every process locks the same file), waiting up to waitMs for
// another holder. The lock lasts as long as the handle. Fails with a message
// naming the file when it cannot be created or the wait runs out; busy, when
// given, tells the second case (another process holds it) from the first.
TFileHandle LockFileExclusive(const std::filesystem::path& lockPath, int waitMs, std::string& error,
                              bool* busy = nullptr);

// Creates a file for writing with an exclusive lock, replacing an existing one
// (removed first, so a running program or a large old file costs nothing).
// Refuses a file that is read-only or locked by another process. The new
// file gets the permission bits of mode, less the process's umask.
TFileHandle CreateFileWrite(const std::filesystem::path& path, std::string& error, unsigned mode = 0666);

// Opens an existing regular file to read it and to write at its end, with
// the exclusive lock CreateFileWrite takes, to go on with a file begun
// earlier. Refuses a missing file, a link, a read-only file or one another
// process holds open, with a message naming it.
TFileHandle OpenFileContinue(const std::filesystem::path& path, std::string& error);
// Cuts an open file to size bytes; false with the system's reason.
bool TruncateFile(int fd, uint64_t size, std::string& error);

// Reads from the descriptor's position to the end into bytes (replacing
// them); false with the system's reason, or when more than limit bytes come.
bool ReadToEnd(int fd, std::string& bytes, std::string& error, uint64_t limit = UINT64_MAX);

// Reads up to size bytes from the descriptor's position: the count read (0 at
// the end of the file), or -1 with the system's reason.
int64_t ReadSome(int fd, void* data, size_t size, std::string& error);

// Writes all bytes; false with the system's reason on a short or failed write.
bool WriteAll(int fd, const void* data, size_t size, std::string* error = nullptr);

// Buffered output into the new content of a file that ReplaceFileSafely
// writes; the first failure sticks and the rest is dropped.
class TFileOutput final {
public:
    explicit TFileOutput(int fd);
    void Put(std::string_view bytes) {
        FBuffer.append(bytes);
        if (FBuffer.size() >= kChunk) {
            Flush();
        }
    }
    void Put(char c) { FBuffer += c; }
    // For appending in place; the next Put(bytes) flushes when it has grown enough.
    std::string& Buffer() { return FBuffer; }
    bool Flush();
    const std::string& Failure() const { return FFailed; }

private:
    static constexpr size_t kChunk = 64 * 1024;
    int FFd;
    size_t FWritten = 0;
    size_t FStarted = 0;
    std::string FBuffer;
    std::string FFailed;
};

// Replaces the content of a file so that its path names, at every moment and
// after a crash or a full disk, either the whole old file or the whole new one:
// write produces the bytes into a temporary file beside it, which reaches the
// disk before it is renamed over the old one. The new file keeps the old one's
// mode (and owner, where the process may give it); a new file gets 0666 less
// the umask. A symbolic link is followed, missing folders are created. Refuses
// a target that is read-only, a folder or not a regular file. False with the
// reason (CP1252) when the file could not be replaced; the old file is then untouched.
bool ReplaceFileSafely(const std::filesystem::path& path, const std::function<void(TFileOutput&)>& write,
                       std::string& error);
bool ReplaceFileSafely(const std::filesystem::path& path, std::string_view bytes, std::string& error);
// Removes what replacements of path cut short by a kill or a power cut left
// beside it (their temporary files, never read). Only for a caller that holds
// the lock every writer of path takes: another writer's file still being
// written would go too.
void RemoveUnfinishedReplacements(const std::filesystem::path& path);

// Clears the suite's read-only attribute of a regular file; a missing file is
// no error, and a symbolic link is left alone (never followed).
void ClearReadOnly(const std::string& fileName);
// Copies source over target (CP1252 paths), keeping the source's execute
// bits; throws ENvtError naming the file and the reason when it cannot.
void CopyFileOver(const std::string& source, const std::string& target, bool clearReadOnly);
