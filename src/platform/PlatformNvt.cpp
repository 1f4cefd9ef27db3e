// SPDX-License-Identifier: MIT
#include "PlatformNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

const char* const kUpdaterFileName = "Actualizar";

namespace {

// An unset variable and one set to the empty string both come back as "", so callers such as
// GetTempFolder treat the two alike.
std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The native path is turned back into CP1252 text before quoting, so messages that name a path
// stay in the suite's encoding.
std::string QuotedPath(const std::filesystem::path& path) {
    return Quoted(FromPath(path));
}

// Never waits for another holder: with LOCK_NB a held lock fails at once with EWOULDBLOCK, and
// callers read that from errno after a false return. Only an interrupted call (EINTR) is tried
// again.
bool TryLock(int fd, int operation) {
    while (flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string GetTempFolder() {
    std::string folder = EnvText("TMPDIR");
    if (folder.empty()) {
        folder = "/tmp";
    }
    // The environment's bytes are turned into CP1252 text and back into a native path. When they
    // come back byte for byte, as "/tmp" does, the text names the same folder and can be handed
    // out directly.
    const std::string text = Utf8ToCp1252(folder);
    if (ToPath(text).native() == folder) {
        return IncludeTrailingPathDelimiter(text);
    }
    // The folder's bytes are not CP1252 text (say "/tmp/sbΔ"), and the suite's
    // paths are. Rather than write to a folder of another name, the folder is
    // opened once and named through its descriptor: /proc/self/fd/N is plain
    // ASCII and leads to exactly the folder the environment names.
    static std::map<std::string, int> opened;
    // One descriptor per distinct folder value, kept open in this function-local map for the life
    // of the process. Each call for that folder then yields the same /proc/self/fd text, and that
    // text stays valid. A failed open (-1) is cached as well and is not retried.
    auto found = opened.find(folder);
    if (found == opened.end()) {
        // O_PATH opens only a reference to the folder, enough to name it through /proc. O_CLOEXEC
        // keeps child processes from inheriting it.
        found = opened.emplace(folder, ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).first;
    }
    if (found->second < 0) {
        return IncludeTrailingPathDelimiter(text); // it does not exist: writing there fails and says so
    }
    // For example, descriptor 7 gives "/proc/self/fd/7/". The trailing "/" matches what
    // IncludeTrailingPathDelimiter gives on the other branches.
    return "/proc/self/fd/" + std::to_string(found->second) + "/";
}

std::string GetShellFolder(int csidl) {
    // Any CSIDL other than CSIDL_COMMON_APPDATA gets an empty path from GetShellFolderPath, and so
    // "" here.
    return Utf8ToCp1252(GetShellFolderPath(csidl).native());
}

std::filesystem::path GetShellFolderPath(int csidl) {
    if (csidl != CSIDL_COMMON_APPDATA) {
        return {};
    }
    const char* moved = std::getenv("NORVANTA_COMMON_APPDATA");
    return std::filesystem::path(moved ? moved : "/var/lib");
}

std::string GetCurrentUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no bound; 16384 bytes is used then. A lookup that
    // fails for any reason, including a buffer too small, falls through to the environment.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Success needs all of these: a zero return, a found entry and a non-empty name. An entry with
    // an empty name also falls back to $USER and $LOGNAME.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name) {
        return Utf8ToCp1252(found->pw_name);
    }
    std::string name = EnvText("USER");
    if (name.empty()) {
        name = EnvText("LOGNAME");
    }
    return Utf8ToCp1252(name);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    // Both separators count, so CP1252 text already ending in "\" is left as it is. Otherwise '/'
    // (the preferred separator here) is appended: "/tmp" becomes "/tmp/".
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        return path;
    }
    return path + static_cast<char>(std::filesystem::path::preferred_separator);
}

std::string SystemErrorText(int errnoValue) {
    // The reasons users meet most, in the suite's language; the rest as the system words them.
    switch (errnoValue) {
    case ENOENT:
        return Cp("no existe el archivo o la carpeta");
    case EACCES:
    case EPERM:
        return Cp("no tiene permiso");
    case EROFS:
        return Cp("el sistema de archivos es de solo lectura");
    case ENOSPC:
    case EDQUOT:
        return Cp("no queda espacio en el disco");
    case EISDIR:
        return Cp("es una carpeta");
    case ENOTDIR:
        return Cp("una parte de la ruta no es una carpeta");
    case ETXTBSY:
    case EBUSY:
        return Cp("está en uso");
    default:
        break;
    }
    char buffer[256];
    // The GNU strerror_r returns a pointer to the message, which may or may not point into buffer.
    // The returned pointer is used rather than buffer.
    return Utf8ToCp1252(strerror_r(errnoValue, buffer, sizeof buffer));
}

bool IsReadOnly(const std::filesystem::path& path) {
    struct stat st {};
    // A path that cannot be stat'ed counts as not read-only. Links are followed, and only the
    // owner's write bit is looked at; group and other bits play no part.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

bool SetReadOnly(const std::filesystem::path& path, bool readOnly) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    // Only S_IWUSR changes. For example, 0644 set read-only becomes 0444, and clearing it gives
    // 0644 again. The 07777 mask drops the file-type bits of st_mode before chmod.
    const mode_t mode = readOnly ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    return chmod(path.c_str(), mode & 07777) == 0;
}

namespace {

TFileStatus StatusFrom(const struct stat& st) {
    TFileStatus status;
    status.Exists = true;
    status.IsRegular = S_ISREG(st.st_mode);
    status.IsDirectory = S_ISDIR(st.st_mode);
    status.IsSymlink = S_ISLNK(st.st_mode);
    status.Size = static_cast<uint64_t>(st.st_size);
    status.Mode = st.st_mode & 07777;
    status.Device = static_cast<uint64_t>(st.st_dev);
    status.Owner = st.st_uid;
    status.Group = st.st_gid;
    status.Inode = st.st_ino;
    // Seconds and nanoseconds are combined into one count: 3 s and 5 ns give 3000000005. Mode
    // keeps the setuid, setgid and sticky bits along with the permissions.
    status.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status.ChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return status;
}

} // namespace

TFileStatus FileStatusOf(const std::filesystem::path& path, bool followLinks) {
    struct stat st {};
    // lstat reports on a link itself, so IsSymlink can only be true when followLinks is false. On
    // failure only Error is set, and Exists stays false.
    const int result = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (result != 0) {
        TFileStatus missing;
        missing.Error = errno;
        return missing;
    }
    return StatusFrom(st);
}

TFileStatus FileStatusOf(int fd) {
    struct stat st {};
    // A failed fstat gives a default status (Exists false, Error 0) and leaves fstat's errno for
    // the caller; CopyFileOver reads it.
    return fstat(fd, &st) == 0 ? StatusFrom(st) : TFileStatus{};
}

bool SameFileState(const TFileStatus& a, const TFileStatus& b) {
    // Compares which file it is (device, inode) and its change markers. Mode, owner and group are
    // not compared directly, but chmod and chown do move the change time.
    return a.Exists == b.Exists && a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size &&
           a.ModifiedNs == b.ModifiedNs && a.ChangedNs == b.ChangedNs;
}

bool FileExists(const std::filesystem::path& path) {
    struct stat st {};
    // Links are followed, so a dangling link counts as missing. Any non-folder counts as existing,
    // a pipe or device included.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFileNvt(const std::filesystem::path& path, std::string* error) {
    if (unlink(path.c_str()) == 0) {
        return true;
    }
    if (error) {
        *error = "No se pudo eliminar " + QuotedPath(path) + ": " + SystemErrorText(errno);
    }
    return false;
}

bool RenameFileNvt(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (error) {
        *error = "No se pudo mover " + QuotedPath(from) + " a " + QuotedPath(to) + ": " + SystemErrorText(errno);
    }
    return false;
}

bool ExchangePaths(const std::filesystem::path& a, const std::filesystem::path& b, std::string* error) {
    // RENAME_EXCHANGE swaps the two names in one step and fails when either entry is missing. It
    // never falls back to two renames.
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (error) {
        *error = "No se pudo intercambiar " + QuotedPath(a) + " con " + QuotedPath(b) + ": " + SystemErrorText(errno);
    }
    return false;
}

bool ForceDirectories(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // When create_directories reports nothing but the path is not a folder (a file stands there),
    // the reason given is ENOTDIR.
    if (!ec && DirectoryExists(path)) {
        return true;
    }
    if (error) {
        *error = "No se pudo crear la carpeta " + QuotedPath(path) + ": " +
                 (ec ? SystemErrorText(ec.value()) : SystemErrorText(ENOTDIR));
    }
    return false;
}

bool MakeFolder(const std::filesystem::path& path, std::string* error) {
    // The new folder gets 0777 less the process's umask.
    if (mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    // errno is saved first because DirectoryExists calls stat, which can overwrite it. A file of
    // that name (EEXIST without a folder) is reported as ENOTDIR.
    const int reason = errno;
    if (reason == EEXIST && DirectoryExists(path)) {
        return true;
    }
    if (error) {
        *error = "No se pudo crear la carpeta " + QuotedPath(path) + ": " +
                 SystemErrorText(reason == EEXIST ? ENOTDIR : reason);
    }
    return false;
}

// The result is ignored, so a folder that holds entries, a missing folder and a refused removal
// all pass silently.
void RemoveEmptyFolder(const std::filesystem::path& path) {
    ::rmdir(path.c_str());
}

bool MatchesWildcard(const std::string& pattern, const std::string& name) {
    // With no flags, '*' and '?' also match '/' and a leading '.', and case is significant.
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

int DuplicateDescriptor(int fd, std::string& error) {
    // Takes the lowest free descriptor number and sets close-on-exec on the copy, so child
    // processes do not inherit it.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = SystemErrorText(errno);
    }
    return copy;
}

TFileHandle::~TFileHandle() {
    if (FFd >= 0) {
        ::close(FFd);
    }
}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
    // Without this check, a self-move would close FFd and then take back the number it had just
    // closed.
    if (this != &other) {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = other.Release();
    }
    return *this;
}

int TFileHandle::Release() {
    // Hands ownership to the caller, who must close the descriptor; the handle then holds -1 and
    // its destructor does nothing.
    const int fd = FFd;
    FFd = -1;
    return fd;
}

bool TFileHandle::Close(std::string* error) {
    if (FFd < 0) {
        return true;
    }
    // The descriptor is released before close, so even a failed close is never repeated by the
    // destructor. Closing an empty handle reports success.
    const int result = ::close(Release());
    if (result != 0 && error) {
        *error = SystemErrorText(errno);
    }
    return result == 0;
}

namespace {

TFileHandle OpenForReading(const std::filesystem::path& path, TShareMode share, bool regularOnly, std::string& error) {
    // Not blocking, a pipe without a writer cannot hold the open up.
    TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0)));
    // For a regular-only open, O_NONBLOCK lets a pipe with no writer fail the type check below
    // instead of hanging in open.
    if (!file.IsOpen()) {
        error = "No se puede abrir el archivo " + QuotedPath(path) + ": " + SystemErrorText(errno);
        return {};
    }
    if (regularOnly) {
        const TFileStatus status = FileStatusOf(file.Fd());
        if (!status.IsRegular) {
            error = "No se puede abrir el archivo " + QuotedPath(path) + ": " +
                    (status.IsDirectory ? SystemErrorText(EISDIR) : std::string("no es un archivo normal"));
            return {};
        }
        // Once the file is known to be regular, O_NONBLOCK is cleared so that the descriptor
        // handed out behaves like an ordinary blocking one.
        const int flags = fcntl(file.Fd(), F_GETFL);
        if (flags < 0 || fcntl(file.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            error = "No se puede abrir el archivo " + QuotedPath(path) + ": " + SystemErrorText(errno);
            return {};
        }
    }
    // None takes an exclusive lock, which conflicts with every other flock holder. ReadOnly takes
    // a shared lock: readers coexist, but an exclusive holder such as CreateFileWrite's keeps them
    // out.
    const int operation = share == TShareMode::None ? LOCK_EX : LOCK_SH;
    if (!TryLock(file.Fd(), operation)) {
        error = "No se puede abrir el archivo " + QuotedPath(path) + ": " +
                (errno == EWOULDBLOCK ? std::string("otro proceso lo tiene abierto") : SystemErrorText(errno));
        return {};
    }
    return file;
}

} // namespace

TFileHandle OpenFileRead(const std::filesystem::path& path, TShareMode share, std::string& error) {
    return OpenForReading(path, share, false, error);
}

TFileHandle OpenRegularFileRead(const std::filesystem::path& path, TShareMode share, std::string& error) {
    return OpenForReading(path, share, true, error);
}

TFileHandle LockFileExclusive(const std::filesystem::path& lockPath, int waitMs, std::string& error, bool* busy) {
    if (busy) {
        *busy = false;
    }
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The file is
    // created 0666 less the umask when missing.
    TFileHandle file(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file.IsOpen()) {
        error = "No se puede crear el archivo de bloqueo " + QuotedPath(lockPath) + ": " + SystemErrorText(errno);
        return {};
    }
    // Short naps rather than a blocking flock: the wait stays bounded when a holder hangs.
    constexpr int kNapMs = 2;
    // waited counts naps only, not time spent in flock. With waitMs 10 there are six attempts (at
    // 0, 2, 4, 6, 8 and 10) and five naps; with waitMs 0, one attempt and no nap.
    for (int waited = 0; !TryLock(file.Fd(), LOCK_EX); waited += kNapMs) {
        if (errno != EWOULDBLOCK) {
            error = "No se puede bloquear el archivo " + QuotedPath(lockPath) + ": " + SystemErrorText(errno);
            return {};
        }
        if (waited >= waitMs) {
            if (busy) {
                *busy = true;
            }
            error = "No se puede bloquear el archivo " + QuotedPath(lockPath) + ": otro proceso lo tiene bloqueado";
            return {};
        }
        usleep(kNapMs * 1000);
    }
    return file;
}

TFileHandle CreateFileWrite(const std::filesystem::path& path, std::string& error, unsigned mode) {
    const std::string failure = "No se puede crear el archivo " + QuotedPath(path) + ": ";
    struct stat st {};
    // lstat, so a link at the name is examined as a link and then unlinked, never followed to its
    // target.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = failure + SystemErrorText(EISDIR);
            return {};
        }
        // A device, pipe or socket in the way is never removed; a link is replaced, not followed.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            error = failure + "no es un archivo normal";
            return {};
        }
        if (S_ISREG(st.st_mode)) {
            // The read-only attribute binds even for root, as it does on Windows.
            if ((st.st_mode & S_IWUSR) == 0) {
                error = failure + "es de solo lectura";
                return {};
            }
            // A probe open of the old file to see whether another process holds a lock on it. When
            // the probe cannot be opened at all, the code goes on to unlink.
            TFileHandle old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (old.IsOpen() && !TryLock(old.Fd(), LOCK_EX)) {
                error = failure + "otro proceso lo tiene abierto";
                return {};
            }
        }
        // Unlinking rather than truncating leaves any process that has the old file open with its
        // old content. The name then gets a new inode.
        if (unlink(path.c_str()) != 0) {
            error = failure + SystemErrorText(errno);
            return {};
        }
    }
    // O_EXCL makes the open fail with EEXIST if something reappeared at the name after the unlink,
    // instead of opening it. The mode is reduced by the umask.
    TFileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.IsOpen()) {
        error = failure + SystemErrorText(errno);
        return {};
    }
    if (!TryLock(file.Fd(), LOCK_EX)) {
        error = failure + "otro proceso lo tiene abierto";
        return {};
    }
    return file;
}

TFileHandle OpenFileContinue(const std::filesystem::path& path, std::string& error) {
    const std::string failure = "No se puede abrir el archivo " + QuotedPath(path) + ": ";
    // O_APPEND sends every write to the current end whatever the read position; reads start at
    // offset 0. O_NOFOLLOW refuses a link as the last component.
    TFileHandle file(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.IsOpen()) {
        error = failure + SystemErrorText(errno);
        return {};
    }
    const TFileStatus status = FileStatusOf(file.Fd());
    if (!status.IsRegular) {
        error = failure + "no es un archivo normal";
        return {};
    }
    // The read-only attribute binds even for root, as it does on Windows.
    if ((status.Mode & S_IWUSR) == 0) {
        error = failure + "es de solo lectura";
        return {};
    }
    if (!TryLock(file.Fd(), LOCK_EX)) {
        error = failure + "otro proceso lo tiene abierto";
        return {};
    }
    return file;
}

bool TruncateFile(int fd, uint64_t size, std::string& error) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = SystemErrorText(errno);
        return false;
    }
    return true;
}

bool ReadToEnd(int fd, std::string& bytes, std::string& error, uint64_t limit) {
    bytes.clear();
    const TFileStatus status = FileStatusOf(fd);
    // Space is reserved only when the size is known and within limit. A pipe or a larger file
    // grows the buffer as it reads.
    if (status.IsRegular && status.Size <= limit) {
        bytes.reserve(static_cast<size_t>(status.Size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = SystemErrorText(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // bytes never exceeds limit, so the subtraction cannot wrap. For example, with limit 100,
        // 90 bytes held and a read of 20, 20 > 10 and the read fails.
        if (static_cast<uint64_t>(n) > limit - bytes.size()) {
            error = Cp("es más grande de lo admitido (") + std::to_string(limit) + " bytes)";
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

int64_t ReadSome(int fd, void* data, size_t size, std::string& error) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        // 0 is returned as it is and means end of file; only EINTR is retried.
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            error = SystemErrorText(errno);
            return -1;
        }
    }
}

bool WriteAll(int fd, const void* data, size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error) {
                *error = SystemErrorText(errno);
            }
            return false;
        }
        // A write that takes nothing is reported as a full disk, so the loop cannot spin without
        // end.
        if (n == 0) {
            if (error) {
                *error = SystemErrorText(ENOSPC);
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

TFileOutput::TFileOutput(int fd) : FFd(fd) {
    // Room for one chunk plus a little more, so a Put that just crosses kChunk seldom reallocates
    // before it flushes.
    FBuffer.reserve(kChunk + 256);
}

bool TFileOutput::Flush() {
    // Start writing back what is done while the rest is produced, so that the
    // closing fsync has little left to wait for.
    constexpr size_t kWriteBack = 1024 * 1024;
    // After the first failure later buffers are dropped unwritten, and each Flush keeps returning
    // false.
    if (FFailed.empty() && !FBuffer.empty()) {
        if (!WriteAll(FFd, FBuffer.data(), FBuffer.size(), &FFailed)) {
            // EIO is used when no reason was set, so FFailed is never empty after a failure.
            FFailed = FFailed.empty() ? SystemErrorText(EIO) : FFailed;
        }
        FWritten += FBuffer.size();
        // Writeback starts once at least 1 MiB has been handed over since the last start. For
        // example, 16 flushes of 64 KiB start the range [0, 1 MiB). The result is ignored; the
        // closing fsync in ReplaceFileSafely does the durable part.
        if (FWritten - FStarted >= kWriteBack) {
            sync_file_range(FFd, static_cast<off_t>(FStarted), static_cast<off_t>(FWritten - FStarted),
                            SYNC_FILE_RANGE_WRITE);
            FStarted = FWritten;
        }
    }
    FBuffer.clear();
    return FFailed.empty();
}

void RemoveUnfinishedReplacements(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The temporary file's name: "." + the file's name + "." + mkostemp's six characters.
    const std::string prefix = "." + path.filename().string() + ".";
    // For "/d/conf.ini" the prefix is ".conf.ini." and ".conf.ini.a1B2c3" matches. A suffix of any
    // other length, or with other characters, is kept.
    auto isTempSuffix = [](std::string_view suffix) {
        return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
               });
    };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only regular files are removed; a failed unlink or a directory read error passes
        // silently.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            isTempSuffix(std::string_view(name).substr(prefix.size())) && it->is_regular_file(ec)) {
            ::unlink(it->path().c_str());
        }
    }
}

bool ReplaceFileSafely(const std::filesystem::path& target, const std::function<void(TFileOutput&)>& write,
                       std::string& error) {
    std::filesystem::path path = target;
    std::error_code ec;
    // canonical resolves every link in the path. A dangling link makes it fail, and the
    // replacement is refused.
    if (std::filesystem::is_symlink(path, ec)) {
        // Replace what the link points to, not the link.
        path = std::filesystem::canonical(path, ec);
        if (ec) {
            error = SystemErrorText(ec.value());
            return false;
        }
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (!ForceDirectories(folder, &error)) {
        return false;
    }
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists) {
        // Any target that is not a regular file, folder or not, is reported with the EISDIR text.
        if (!S_ISREG(st.st_mode)) {
            error = SystemErrorText(EISDIR);
            return false;
        }
        if ((st.st_mode & S_IWUSR) == 0) {
            error = "es de solo lectura";
            return false;
        }
    }
    // Keeping the temporary file in the target's folder keeps it on the same file system, so the
    // rename below can replace the target in one step. The leading dot and six characters match
    // what RemoveUnfinishedReplacements looks for.
    std::string tempName = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the six chosen characters into tempName's buffer in place, so tempName then
    // holds the real name for unlink and rename.
    TFileHandle temp(mkostemp(tempName.data(), O_CLOEXEC));
    if (!temp.IsOpen()) {
        error = SystemErrorText(errno);
        return false;
    }
    // Every failure from here on closes and removes the temporary file. The target has not been
    // touched, since the rename is the last step.
    auto fail = [&](const std::string& reason) {
        error = reason;
        temp.Close();
        ::unlink(tempName.c_str());
        return false;
    };
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(temp.Fd(), st.st_uid, st.st_gid) != 0) {
            // Only root may give the file back to its owner; anyone else keeps the mode.
        }
    } else {
        // umask can only be read by setting it, so it is set to 0 and restored at once. With umask
        // 022 the new file gets 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // mkostemp creates the file 0600, so the final mode must be set explicitly.
    if (fchmod(temp.Fd(), mode) != 0) {
        return fail(SystemErrorText(errno));
    }
    TFileOutput out(temp.Fd());
    // The callback's write failures are kept inside out; the Flush below writes what remains and
    // reports the first failure.
    write(out);
    if (!out.Flush()) {
        return fail(out.Failure());
    }
    // The content reaches the disk before the rename, so the name never leads to a file whose data
    // is not yet stored.
    if (fsync(temp.Fd()) != 0) {
        return fail(SystemErrorText(errno));
    }
    std::string closeError;
    if (!temp.Close(&closeError)) {
        return fail(closeError);
    }
    // rename replaces the old name in one step. A reader sees the old file or the new one, never a
    // mix.
    if (::rename(tempName.c_str(), path.c_str()) != 0) {
        return fail(SystemErrorText(errno));
    }
    // Syncing the folder makes the rename itself durable. Failing to open or sync it does not undo
    // the completed replacement.
    TFileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsOpen()) {
        fsync(dir.Fd());
    }
    return true;
}

bool ReplaceFileSafely(const std::filesystem::path& path, std::string_view bytes, std::string& error) {
    // The captured view is used only during this call, while bytes is still alive.
    return ReplaceFileSafely(
        path, [bytes](TFileOutput& out) { out.Put(bytes); }, error);
}

void ClearReadOnly(const std::string& fileName) {
    // Never through a symbolic link: one planted in a shared folder such as
    // the temporary folder would hand over the mode of a file elsewhere. The
    // file is opened without following a final link and changed through that
    // descriptor; one that cannot be opened for reading is changed by name,
    // again without following a link.
    const std::filesystem::path path = ToPath(fileName);
    // O_NONBLOCK keeps a pipe from holding up the open. O_NOFOLLOW makes a link fail with ELOOP,
    // which the EACCES-only branch below also passes over, so the link is left alone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0) {
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
            fchmod(fd, (st.st_mode | S_IWUSR) & 07777);
        }
        ::close(fd);
    } else if (errno == EACCES && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        // A failure here shows when the file is written: that step names it.
        const int changed = fchmodat(AT_FDCWD, path.c_str(), (st.st_mode | S_IWUSR) & 07777, AT_SYMLINK_NOFOLLOW);
        // The result is discarded on purpose, as the comment above explains.
        static_cast<void>(changed);
    }
}

void CopyFileOver(const std::string& source, const std::string& target, bool clearReadOnly) {
    if (clearReadOnly) {
        // CreateFileWrite refuses a read-only target, so clearing the attribute first lets the
        // copy replace it.
        ClearReadOnly(target);
    }
    std::string error;
    // An exclusive lock on the source makes the copy fail when another process holds any flock on
    // it.
    TFileHandle in = OpenFileRead(ToPath(source), TShareMode::None, error);
    if (!in.IsOpen()) {
        throw ENvtError(error);
    }
    const TFileStatus status = FileStatusOf(in.Fd());
    if (!status.Exists) {
        // errno here is what fstat left behind when it failed.
        throw ENvtError("No se puede leer el archivo \"" + source + "\": " + SystemErrorText(errno));
    }
    // A program copied from the server must stay runnable: keep its execute bits.
    TFileHandle out = CreateFileWrite(ToPath(target), error, 0666 | (status.Mode & 0111));
    // The target is asked for 0666 plus the source's execute bits. For example, a 0755 source asks
    // for 0777, which a umask of 022 turns into 0755.
    if (!out.IsOpen()) {
        throw ENvtError(error);
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(in.Fd(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ENvtError("No se puede leer el archivo \"" + source + "\": " + SystemErrorText(errno));
        }
        if (got == 0) {
            break;
        }
        if (!WriteAll(out.Fd(), buffer.data(), static_cast<size_t>(got), &error)) {
            throw ENvtError("No se puede escribir el archivo \"" + target + "\": " + error);
        }
    }
    // close can report a write error deferred until then. The copy is not fsynced.
    if (!out.Close(&error)) {
        throw ENvtError("No se puede escribir el archivo \"" + target + "\": " + error);
    }
}
