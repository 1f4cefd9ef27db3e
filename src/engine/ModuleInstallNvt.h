// SPDX-License-Identifier: MIT
#pragma once

#include "PlatformNvt.h"
#include "StagedFileNvt.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the journal says a module's installation will record when it commits:
// the installation record's key, the version value and the new version (CP1252).
struct TModuleCommit {
    std::string KeyPath;
    std::string ValueName;
    std::string Version;
};

// One module installed wholly or not at all. Before its first file is
// replaced, a journal beside the programs (written with the safe replacement)
// names the module; each replacement then adds a line to it before it
// happens. A replaced file's old version is kept beside it under a hidden
// name (a rename, not a copy) until the module commits: its new files reach
// the disk, its version is recorded and saved, and only then are the old
// versions deleted and the journal removed. Anything that fails before the
// commit puts the old files back and removes the files the module created.
// An installation that is cut short (a kill, a power cut) is finished or
// rolled back by RecoverJournal at the next start.
class TModuleInstall final : public IFileReplacer {
public:
    // The installation's number tells its journal and kept versions from those of
    // another module that is still unfinished (see JournalPath).
    TModuleInstall(const std::filesystem::path& programsFolder, const TModuleCommit& commit, unsigned number = 0);
    // Rolls back unless Finish() ran.
    ~TModuleInstall() override;
    TModuleInstall(const TModuleInstall&) = delete;
    TModuleInstall& operator=(const TModuleInstall&) = delete;

    // Clears the suite's read-only attribute of a file the module will replace;
    // a rollback sets it again.
    void ClearReadOnly(const std::filesystem::path& target);
    void Announce(const std::filesystem::path& target) override;
    void Replace(TStagedFile& staged) override;
    bool InUseAllowed(const std::filesystem::path& target) const override { return FInUseAllowed.count(target) != 0; }
    // The running updater's file: replaced by the rename although it runs.
    void AllowInUse(const std::filesystem::path& target) { FInUseAllowed.insert(target); }
    // A folder the module makes is in the journal first: a rollback removes it again.
    void MakeFolder(const std::filesystem::path& folder) override;

    // The module's new files and their names reach the disk, before its
    // version is recorded; throws ENvtError.
    void Sync();
    // The version is recorded and saved: the old versions go, and the journal.
    void Finish();
    // Puts the old versions back, removes what the module created and the journal.
    void RollBack();

private:
    void Append(const std::string& line);

    std::filesystem::path FJournal;
    unsigned FNumber = 0;
    TFileHandle FLines;
    std::set<std::filesystem::path> FReplaced;
    std::set<std::filesystem::path> FFolders;
    std::set<std::filesystem::path> FInUseAllowed;
    bool FDone = false;
    TWriteBehind FWriteBehind; // each new file starts for the disk as it is put in place
};

// The journal of an installation in the programs folder, and the lock that one
// updater at a time holds on the folder. An update numbers its modules' installations
// 0, 1, 2...: while one module's files go to the disk the next one is written,
// so two journals may be left, the higher number the later.
std::filesystem::path JournalPath(const std::filesystem::path& programsFolder, unsigned number = 0);
std::filesystem::path LockPath(const std::filesystem::path& programsFolder);

// Finishes or rolls back each installation a journal of the programs folder
// left unfinished, the latest first: finished when the record already holds
// the module's new version (readVersion gives the recorded value for a key and
// value name), rolled back otherwise. Answers what was done, one Spanish
// sentence per journal (none when there was none). Throws ENvtError when it
// cannot be done; the journals not yet recovered stay for the next start.
std::vector<std::string> RecoverJournals(
    const std::filesystem::path& programsFolder,
    const std::function<std::string(const std::string& keyPath, const std::string& valueName)>& readVersion);
