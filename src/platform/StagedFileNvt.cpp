// SPDX-License-Identifier: MIT
#include "StagedFileNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

namespace {

// Joins the path's text, as FromPath gives it, in Quoted form for the error messages below.
std::string QuotedPath(const std::filesystem::path& path) {
    return Quoted(FromPath(path));
}

// Reads the umask once per process and caches it; DefaultMode and Open's chmod test both use this
// cached value.
mode_t ProcessUmask() {
    // umask can only be read by setting it; the process never changes it, so once is enough.
    static const mode_t mask = [] {
        // umask returns the previous mask, so the mask is set to 0 here and restored at once with
        // the value just read.
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

// Gives the mode a fresh file gets from open: with umask 022, 0777 & ~022 = 0755 for an executable
// and 0666 & ~022 = 0644 otherwise.
mode_t DefaultMode(bool executable) {
    return (executable ? 0777 : 0666) & ~ProcessUmask();
}

// Creates name (the pattern's six X replaced by letters and digits no file
// of the folder has) with the mode, less the umask: mkostemp's, with the mode
// given at once, which spares a chmod per file when the mode is the default.
int CreateUnique(std::string& name, mode_t mode) {
    // sizeof minus one drops the terminating zero, so each of the six positions takes one of the
    // 62 letters and digits.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once from random_device, so concurrent calls share no
    // generator state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // name must end in the six placeholder characters; they are overwritten in place, so the
    // caller reads the chosen name back from name.
    const size_t at = name.size() - 6;
    // Up to 100 names are tried; only a clash (EEXIST) moves on to the next, and any other result
    // ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = random();
        // Each position takes the next 6 bits of the 64-bit draw, modulo 62; six positions use 36
        // of the 64 bits.
        for (size_t k = 0; k < 6; ++k, bits >>= 6) {
            name[at + k] = kLetters[bits % (sizeof kLetters - 1)];
        }
        // O_EXCL makes creation fail rather than open a file someone else made under that name,
        // and O_NOFOLLOW refuses a link placed there; open masks mode with the umask.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Success returns the descriptor; any error other than EEXIST returns -1 with errno left
        // as open set it, for the caller's message.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    // All 100 names clashed: the caller sees EEXIST as if from open.
    errno = EEXIST;
    return -1;
}

// A textual prefix test: /srv/a/b is inside /srv/a, but /srv/ab is not, because the character
// after the prefix must be a slash, and the folder is not inside itself. CopyServerFile passes
// canonical forms of both paths.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string inner = path.string();
    const std::string outer = folder.string();
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

} // namespace

// An unfinished staged file removes its temporary on destruction; after Installed the name is
// empty, so only the handle is closed.
TStagedFile::~TStagedFile() {
    Discard();
}

// The moved-from temporary name is cleared so that its destructor does not unlink the file the new
// owner now stages.
TStagedFile::TStagedFile(TStagedFile&& other) noexcept
    : FFile(std::move(other.FFile)), FTarget(std::move(other.FTarget)), FTemp(std::move(other.FTemp)) {
    other.FTemp.clear();
}

// Any temporary this object still stages is discarded before the other's is taken over; a
// self-move changes nothing.
TStagedFile& TStagedFile::operator=(TStagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        FFile = std::move(other.FFile);
        FTarget = std::move(other.FTarget);
        FTemp = std::move(other.FTemp);
        other.FTemp.clear();
    }
    return *this;
}

// For target /a/notes.txt the prefix is .notes.txt.nvt-nuevo. and Open appends six unique
// characters; the leading dot hides the file.
std::string TStagedFile::TempPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".nvt-nuevo.";
}

// KeptName(/a/notes.txt) is /a/.notes.txt.nvt-anterior, and with installation 2 it is
// /a/.notes.txt.nvt-anterior.2; 0 adds no suffix.
std::filesystem::path TStagedFile::KeptName(const std::filesystem::path& target, unsigned installation) {
    std::string name = "." + target.filename().string() + ".nvt-anterior";
    if (installation != 0) {
        name += "." + std::to_string(installation);
    }
    return target.parent_path() / name;
}

// Mirrors Open's choice of mode: an old regular file keeps its bits and executable only adds the
// execute bits the umask allows. With umask 022, an old 0644 file written as executable would
// become 0755, so the answer is false.
bool TStagedFile::KeepsMode(const std::filesystem::path& target, bool executable) {
    struct stat old {};
    // lstat, so a link or a missing target answers false: Open gives such a target the default
    // mode.
    if (lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return false;
    }
    // The execute bits the umask leaves: umask 027 leaves 0110.
    const mode_t execute = DefaultMode(true) & 0111;
    return !executable || (old.st_mode & execute) == execute;
}

// Discards any earlier staging, checks the target with lstat, picks the mode, creates the
// temporary beside the target, then gives it the old owner and mode. On a false return error names
// the target and this object stages no file; on success the caller writes through Fd and a
// replacer renames TempPath over Target.
bool TStagedFile::Open(const std::filesystem::path& target, bool executable, std::string& error, bool inUseAllowed) {
    Discard();
    const std::string failure = "No se puede crear el archivo " + QuotedPath(target) + ": ";
    mode_t mode = DefaultMode(executable);
    struct stat old {};
    // lstat, not stat: a link is judged as itself, so a link to a folder or device is replaced by
    // a regular file rather than refused.
    const bool present = lstat(target.c_str(), &old) == 0;
    const bool exists = present && S_ISREG(old.st_mode);
    if (present && !exists) {
        if (S_ISDIR(old.st_mode)) {
            error = failure + SystemErrorText(EISDIR);
            return false;
        }
        // A device, pipe or socket in the way is never replaced; a link is, and is not followed.
        if (!S_ISLNK(old.st_mode)) {
            error = failure + "no es un archivo normal";
            return false;
        }
    }
    if (exists) {
        // The read-only attribute binds even for root, as it does on Windows.
        if ((old.st_mode & S_IWUSR) == 0) {
            error = failure + "es de solo lectura";
            return false;
        }
        // Opened only to test a lock; held closes at the end of this block, which releases any
        // lock the test took.
        TFileHandle held(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        // Only an exclusive flock that would block refuses the target; a failed open or any other
        // flock error lets the write go on.
        if (!inUseAllowed && held.IsOpen() && flock(held.Fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            error = failure + "otro proceso lo tiene abierto";
            return false;
        }
        // The old bits including set-user-ID, set-group-ID and sticky are kept, and executable
        // adds the execute bits the umask allows: old 0640, umask 022, executable gives 0640 |
        // 0111 = 0751.
        mode = (old.st_mode & 07777) | (executable ? (DefaultMode(true) & 0111) : 0);
    }
    // The XXXXXX suffix is what CreateUnique overwrites in place.
    std::string name = (target.parent_path() / (TempPrefix(target) + "XXXXXX")).string();
    FFile = TFileHandle(CreateUnique(name, mode));
    if (!FFile.IsOpen()) {
        error = failure + SystemErrorText(errno);
        return false;
    }
    // Set only once the file exists, so Discard unlinks only a temporary this object created.
    FTarget = target;
    FTemp = name;
    // Example: old mode 0664 with umask 022: 0664 & 022 = 0020, so open created 0644 and fchmod
    // must give back group write.
    bool chmodNeeded = (mode & ProcessUmask()) != 0; // the umask took bits the old file has
    // A target already owned by the effective user and group needs no fchown; a failed fchown
    // leaves chmodNeeded as it was.
    if (exists && (old.st_uid != geteuid() || old.st_gid != getegid())) {
        // Only root may give the file back to its owner; anyone else keeps the mode.
        // A change of owner may drop bits (set-user-ID), so the mode is set again after it.
        chmodNeeded = fchown(FFile.Fd(), old.st_uid, old.st_gid) == 0 || chmodNeeded;
    }
    // A failed fchmod discards the temporary, so no file is left behind by this false return.
    if (chmodNeeded && fchmod(FFile.Fd(), mode) != 0) {
        error = failure + SystemErrorText(errno);
        Discard();
        return false;
    }
    return true;
}

// Only closes the handle, reporting a close error with the target's name; the temporary stays
// named for Replace or Discard.
bool TStagedFile::Finish(std::string& error) {
    std::string reason;
    if (!FFile.Close(&reason)) {
        error = "No se puede escribir el archivo " + QuotedPath(FTarget) + ": " + reason;
        return false;
    }
    return true;
}

// The temporary is unlinked once and its name cleared, so later calls unlink nothing; an unlink
// error is ignored.
void TStagedFile::Discard() {
    FFile.Close();
    if (!FTemp.empty()) {
        ::unlink(FTemp.c_str());
        FTemp.clear();
    }
}

// link fails across file systems or where hard links are unsupported; the caller sees only false.
bool MakeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
    return ::link(existing.c_str(), link.c_str()) == 0;
}

// rename replaces to within one file system in a single step and acts on the names: a link at to
// is replaced, not followed.
void RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw ENvtError("No se puede reemplazar el archivo " + QuotedPath(to) + ": " + SystemErrorText(errno));
    }
}

// Calls the free MakeFolder, qualified with :: because this member has the same name, and turns
// its error text into ENvtError.
void IFileReplacer::MakeFolder(const std::filesystem::path& folder) {
    std::string error;
    if (!::MakeFolder(folder, &error)) {
        throw ENvtError(error);
    }
}

// Walks up from folder collecting each missing level until one exists, then creates them top down:
// for /a/b/c with only /a present, missing is [/a/b/c, /a/b] and MakeFolder runs on /a/b, then
// /a/b/c. Each call is virtual, so a replacer sees every folder made.
void IFileReplacer::MakeFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty() && !DirectoryExists(at); at = at.parent_path()) {
        missing.push_back(at);
        // At a root, parent_path returns the same path, so the walk stops here instead of pushing
        // it again without end.
        if (at == at.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        MakeFolder(*it);
    }
}

// Installed runs only after the rename succeeds, so the destructor leaves the new target alone; if
// RenameOver throws, the temporary is still discarded later.
void TPlainReplacer::Replace(TStagedFile& staged) {
    RenameOver(staged.TempPath(), staged.Target());
    staged.Installed();
}

// Checks a link at source, opens the source, carries its execute bits to the staged file, copies
// in 256 KiB pieces and finishes the staged file; every failure throws ENvtError.
void CopyServerFile(const std::filesystem::path& source, const std::filesystem::path& serverFolder, TStagedFile& staged,
                    const std::function<void(const char* data, size_t size)>& onData) {
    const std::string cannotRead = "No se puede leer el archivo " + QuotedPath(source) + ": ";
    struct stat link {};
    // Only a link at source itself triggers the check; canonical then resolves every link along
    // both paths, so the comparison is between real locations.
    if (lstat(source.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        const std::filesystem::path named = std::filesystem::canonical(source, ec);
        const std::filesystem::path server = std::filesystem::canonical(serverFolder, ec);
        if (ec || !IsInside(named, server)) {
            throw ENvtError(cannotRead + "es un enlace a un archivo fuera de la carpeta del servidor");
        }
    }
    // Opened without waiting (a pipe must not block the update), and refused
    // while another workstation's copy holds it.
    std::string error;
    TFileHandle in = OpenRegularFileRead(source, TShareMode::None, error);
    if (!in.IsOpen()) {
        throw ENvtError(error);
    }
    struct stat st {};
    // fstat on the open handle, so the mode read belongs to the file actually opened.
    if (fstat(in.Fd(), &st) != 0) {
        throw ENvtError(cannotRead + SystemErrorText(errno));
    }
    // A program on the server stays runnable: its execute bits carry over.
    struct stat mine {};
    // Only when the source has some execute bit; source 0750, staged 0644, umask 022 gives 0750 &
    // 0755 & 0111 = 0110, so 0754. A failed fstat of the staged file skips the change.
    if ((st.st_mode & 0111) != 0 && fstat(staged.Fd(), &mine) == 0 &&
        fchmod(staged.Fd(), (mine.st_mode & 07777) | (st.st_mode & DefaultMode(true) & 0111)) != 0) {
        throw ENvtError("No se puede crear el archivo " + QuotedPath(staged.Target()) + ": " + SystemErrorText(errno));
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(in.Fd(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error throws and 0 ends the copy.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw ENvtError(cannotRead + SystemErrorText(errno));
        }
        if (got == 0) {
            break;
        }
        // onData is called only after WriteAll succeeds, so a hash follows exactly what reached
        // the staged file.
        if (!WriteAll(staged.Fd(), buffer.data(), static_cast<size_t>(got), &error)) {
            throw ENvtError("No se puede escribir el archivo " + QuotedPath(staged.Target()) + ": " + error);
        }
        if (onData) {
            onData(buffer.data(), static_cast<size_t>(got));
        }
    }
    // Finish closes the handle, where a delayed write error such as a full disk can show up.
    if (!staged.Finish(error)) {
        throw ENvtError(error);
    }
}

// f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
// bytes give 4096000.
std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

bool CanWriteIn(const std::filesystem::path& folder, std::string& error) {
    // access checks with the real user and group IDs; creating an entry needs both write and
    // search permission on the folder.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        error = SystemErrorText(errno);
        return false;
    }
    return true;
}

// Flushes every file's data with fdatasync, then every folder's entries with fsync; all_of stops
// at the first failure and && skips the folders once a file fails, leaving that failure's message.
bool SyncFiles(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
               std::string& error) {
    auto sync = [&](const std::filesystem::path& path, int flags, int (*how)(int)) {
        // A read-only descriptor is enough for both syncs; O_DIRECTORY makes the open fail when a
        // folder name is no folder.
        TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
        // errno comes from whichever of open and the sync call failed.
        if (!file.IsOpen() || how(file.Fd()) != 0) {
            error = "No se pudo escribir en el disco " + QuotedPath(path) + ": " + SystemErrorText(errno);
            return false;
        }
        return true;
    };
    return std::all_of(files.begin(), files.end(), [&](const auto& file) { return sync(file, 0, ::fdatasync); }) &&
           std::all_of(folders.begin(), folders.end(),
                       [&](const auto& folder) { return sync(folder, O_DIRECTORY, ::fsync); });
}

// 0666 is masked by the umask only when the file is created; with O_APPEND each write goes to the
// current end.
TFileHandle OpenFileAppend(const std::filesystem::path& path, std::string& error) {
    TFileHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file.IsOpen()) {
        error = SystemErrorText(errno);
    }
    return file;
}

// pwrite may write less than asked, so the loop resumes at done until all bytes are out; a return
// of 0 with bytes left is reported as ENOSPC rather than repeated.
bool WriteAt(int fd, uint64_t offset, const void* data, size_t size, std::string& error) {
    size_t done = 0;
    while (done < size) {
        const ssize_t put =
            pwrite(fd, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = SystemErrorText(put < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Stops at end of file or at any error other than EINTR and returns the count so far; the caller
// cannot tell the two apart.
size_t ReadAt(int fd, uint64_t offset, size_t size, void* buffer) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got =
            pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// The thread starts here and runs Run until the destructor sets FStopping.
TWriteBehind::TWriteBehind() : FThread([this] { Run(); }) {}

// FStopping is set under the lock so Run cannot miss it between its test and its wait; Run still
// starts every queued file before returning, and join waits for that.
TWriteBehind::~TWriteBehind() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TWriteBehind::Start(const std::filesystem::path& file) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FQueue.push_back(file);
    }
    // notify_all because Run and any Drain callers wait on the same condition.
    FChanged.notify_all();
}

// FBusy covers a file already taken off the queue but not yet started, so an empty queue alone
// does not end the wait.
void TWriteBehind::Drain() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [this] { return FQueue.empty() && !FBusy; });
}

// Takes files one at a time off the queue, releasing the lock during the system calls so Start and
// Drain do not wait on the disk.
void TWriteBehind::Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        // The wait returns for work or for stopping; the loop ends only once FStopping is set and
        // the queue is empty.
        FChanged.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FQueue.empty()) {
            return; // stopping, with nothing left
        }
        // Popped and FBusy set before the unlock, so Drain never sees an empty queue while a file
        // is still in progress.
        const std::filesystem::path file = std::move(FQueue.front());
        FQueue.pop_front();
        FBusy = true;
        lock.unlock();
        // Only a start: whatever fails here is found again by the sync that waits for the data.
        TFileHandle handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (handle.IsOpen()) {
            // Offset 0 with length 0 covers the whole file; SYNC_FILE_RANGE_WRITE starts writeback
            // of dirty pages without waiting for it.
            sync_file_range(handle.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        lock.lock();
        FBusy = false;
        // Wakes Drain callers to test their condition again.
        FChanged.notify_all();
    }
}
