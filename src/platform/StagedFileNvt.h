// SPDX-License-Identifier: MIT
#pragma once

#include "PlatformNvt.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A new version of a file, written beside it under a hidden temporary name
// and put in its place by a rename only once it is whole, so that the path
// names the whole old file or the whole new one at every moment. The new file
// takes the old one's permission bits and owner (the owner where the process
// may give it); a new file gets the default mode. Texts are CP1252.
class TStagedFile final {
public:
    TStagedFile() = default;
    ~TStagedFile();
    TStagedFile(TStagedFile&& other) noexcept;
    TStagedFile& operator=(TStagedFile&& other) noexcept;
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    // Creates the temporary file in target's folder. Refuses a target that is a
    // folder, not a regular file, read-only or held open by another process
    // (the suite's "in use"), with a message naming it. executable adds the
    // execute bits (a package entry made on Unix that asks for them). inUseAllowed:
    // the running updater's own file, which is moved aside, never written over.
    bool Open(const std::filesystem::path& target, bool executable, std::string& error, bool inUseAllowed = false);

    int Fd() const { return FFile.Fd(); }
    const std::filesystem::path& Target() const { return FTarget; }
    const std::filesystem::path& TempPath() const { return FTemp; }

    // Closes the finished temporary file; false with the reason (the disk full at the end, say).
    bool Finish(std::string& error);
    // Removes the temporary file; the target is as it was. Also done by the destructor.
    void Discard();
    // The temporary file was renamed into place: nothing is left to discard.
    void Installed() { FTemp.clear(); }

    // The hidden names a file's versions take in its folder: the new one while
    // it is written (this prefix, then a unique suffix) and the old one kept
    // until a module commits. Two modules may be unfinished at once (one on
    // its way to the disk while the next is written), each keeping its own
    // old versions: the installation's number tells their kept names apart.
    static std::string TempPrefix(const std::filesystem::path& target);
    static std::filesystem::path KeptName(const std::filesystem::path& target, unsigned installation = 0);
    // Whether a new version written over target (Open with executable) would
    // keep the mode target has now: false when target is no regular file.
    static bool KeepsMode(const std::filesystem::path& target, bool executable);

private:
    TFileHandle FFile;
    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
};

// Where the whole new versions of files go: the plain replacement renames
// them over the old ones; an installation keeps the old ones to roll back.
class IFileReplacer {
public:
    virtual ~IFileReplacer() = default;
    // A new version of target is about to be written beside it.
    virtual void Announce(const std::filesystem::path& target) = 0;
    // Puts the finished new version in place of its target; throws ENvtError.
    virtual void Replace(TStagedFile& staged) = 0;
    // Whether target may be replaced although a process holds it open: the
    // running updater's own file, moved aside by the rename.
    virtual bool InUseAllowed(const std::filesystem::path& /*target*/) const { return false; }
    // Makes one folder whose parent exists (nothing when it exists); throws ENvtError.
    virtual void MakeFolder(const std::filesystem::path& folder);
    // Makes the folder and whatever folders above it are missing, one at a time.
    void MakeFolders(const std::filesystem::path& folder);
};

class TPlainReplacer final : public IFileReplacer {
public:
    void Announce(const std::filesystem::path&) override {}
    void Replace(TStagedFile& staged) override;
};

// A second name for an existing file; false when the file system cannot give one.
bool MakeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link);

// Renames from over to, without following links; throws ENvtError naming the target.
void RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a file of a program-server folder into staged. Only a regular file is
// read (a pipe, device or socket is refused without blocking), and a symbolic
// link only when what it names lies inside serverFolder. Throws ENvtError
// naming the file.
// onData sees each piece of the file as it is copied (to hash it on the way).
void CopyServerFile(const std::filesystem::path& source, const std::filesystem::path& serverFolder, TStagedFile& staged,
                    const std::function<void(const char* data, size_t size)>& onData = nullptr);

// Free bytes for an unprivileged writer in the file system that holds the
// folder; nothing when it cannot be told.
std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder);
// Whether the process may create files in the folder; false with the reason.
bool CanWriteIn(const std::filesystem::path& folder, std::string& error);
// Starts writing files to the disk on a thread of its own, so that whoever
// writes them goes on at once: the one who asked has its next file to
// unpack, while the disk takes the last ones. Drain waits until every file
// given has been started; the data itself is waited for by SyncFiles.
class TWriteBehind final {
public:
    TWriteBehind();
    ~TWriteBehind();
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    void Start(const std::filesystem::path& file);
    void Drain();

private:
    void Run();

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::filesystem::path> FQueue;
    bool FBusy = false;
    bool FStopping = false;
    std::thread FThread; // last: it starts once the rest is ready
};

// Brings files to the disk, their data and their names: each file's data
// (fdatasync, whose writing began as the file was finished), then each folder
// that holds them. On a journaling file system the first one commits the
// journal with all their sizes and names, and the rest find them committed.
// Nothing else of the file system is written out (not the downloaded
// packages beside them, which are about to go). False with the reason.
bool SyncFiles(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
               std::string& error);

// Reads up to size bytes at offset without moving the file position; answers how many
// (fewer only at the end of the file or on an error).
size_t ReadAt(int fd, uint64_t offset, size_t size, void* buffer);
// Writes all size bytes at offset without moving the file position; false with the system's reason.
bool WriteAt(int fd, uint64_t offset, const void* data, size_t size, std::string& error);

// Opens a file for appending (created when missing), without following a final link.
TFileHandle OpenFileAppend(const std::filesystem::path& path, std::string& error);
