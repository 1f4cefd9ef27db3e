// SPDX-License-Identifier: MIT
#include "ModuleInstallNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"

#include <map>
#include <system_error>
#include <vector>

namespace {

constexpr char kJournalHeader[] = "NVT-DIARIO 1";
constexpr char kJournalName[] = ".nvt-actualizar.diario";

// One line of the journal: "M\ttarget" (its read-only attribute was cleared),
// "N\ttarget" (a new version may be written beside it), "R\ttarget\t1"
// (replaced, the old one kept), "R\ttarget\t0" (created) or "D\tfolder"
// (a folder that may have been made).
struct TJournalLine {
    char Kind = 0;
    std::filesystem::path Target;
    bool Kept = false;
};

struct TJournal {
    TModuleCommit Commit;
    std::vector<TJournalLine> Lines;
};

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

TJournal ReadJournal(const std::filesystem::path& path) {
    std::string error;
    TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    std::string bytes;
    if (!file.IsOpen() || !ReadToEnd(file.Fd(), bytes, error, 64 * 1024 * 1024)) {
        throw ENvtError(error);
    }
    TJournal journal;
    size_t start = 0;
    bool header = false;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            break; // a line cut short by a kill was never acted on
        }
        const std::vector<std::string> fields = SplitTabs(bytes.substr(start, end - start));
        start = end + 1;
        if (!header) {
            if (fields.size() != 1 || fields[0] != kJournalHeader) {
                throw ENvtError("el diario de instalación \"" + FromPath(path) + "\" no tiene un formato conocido");
            }
            header = true;
        } else if (fields.size() == 2 && fields[0] == "CLAVE") {
            journal.Commit.KeyPath = fields[1];
        } else if (fields.size() == 2 && fields[0] == "VALOR") {
            journal.Commit.ValueName = fields[1];
        } else if (fields.size() == 2 && fields[0] == "VERSION") {
            journal.Commit.Version = fields[1];
        } else if (fields.size() == 2 && (fields[0] == "N" || fields[0] == "M" || fields[0] == "D")) {
            journal.Lines.push_back({fields[0][0], fields[1], false});
        } else if (fields.size() == 3 && fields[0] == "R") {
            journal.Lines.push_back({'R', fields[1], fields[2] == "1"});
        }
    }
    return journal;
}

// Removes what writes of new versions cut short by a kill left beside their
// targets: each folder is read once, however many of its files the journal names.
void RemoveStagedVersions(const std::vector<TJournalLine>& lines) {
    std::map<std::filesystem::path, std::set<std::string>> prefixes; // folder -> TempPrefix of its targets
    for (const TJournalLine& line : lines) {
        if (line.Kind == 'N') {
            prefixes[line.Target.parent_path()].insert(TStagedFile::TempPrefix(line.Target));
        }
    }
    for (const auto& [folder, wanted] : prefixes) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 6 && wanted.count(name.substr(0, name.size() - 6)) != 0) {
                DeleteFileNvt(it->path());
            }
        }
    }
}

void Remove(const std::filesystem::path& path) {
    std::string error;
    if (FileStatusOf(path, false).Exists && !DeleteFileNvt(path, &error)) {
        throw ENvtError(error);
    }
}

// Undoes the journal's replacements, the first line of each target counting.
// The old version gets its hidden name as a second link, so that its own
// name never goes missing (the running updater's least of all): the rename
// that follows swaps the new version in at once. Where the file system has no
// hard links, the old version is renamed instead.
void KeepOldVersion(const std::filesystem::path& target, unsigned number) {
    const std::filesystem::path kept = TStagedFile::KeptName(target, number);
    Remove(kept); // left by an installation that was never finished or rolled back
    if (!MakeHardLink(target, kept)) {
        RenameOver(target, kept);
    }
}

void RollBackLines(const std::vector<TJournalLine>& lines, unsigned number) {
    std::set<std::filesystem::path> done;
    for (const TJournalLine& line : lines) {
        if (line.Kind != 'R') {
            continue;
        }
        if (!done.insert(line.Target).second) {
            continue;
        }
        const std::filesystem::path kept = TStagedFile::KeptName(line.Target, number);
        if (line.Kept) {
            if (FileStatusOf(kept, false).Exists) {
                // Two links to one file (killed before the new version came in): the rename does nothing.
                RenameOver(kept, line.Target);
                Remove(kept);
            } // otherwise the old file was never moved: it is still in place
        } else {
            Remove(line.Target);
        }
    }
    // The folders the module made, the deepest first; one that holds something
    // not of the module's (or is gone) stays as it is.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->Kind == 'D') {
            RemoveEmptyFolder(it->Target);
        }
    }
    // The old files were read-only before the module began: they are again.
    for (const TJournalLine& line : lines) {
        if (line.Kind == 'M' && FileStatusOf(line.Target, false).IsRegular) {
            SetReadOnly(line.Target, true);
        }
    }
}

void FinishLines(const std::vector<TJournalLine>& lines, unsigned number) {
    for (const TJournalLine& line : lines) {
        if (line.Kind == 'R' && line.Kept) {
            Remove(TStagedFile::KeptName(line.Target, number));
        }
    }
}

std::string JournalText(const std::filesystem::path& path) {
    if (path.native().find_first_of("\t\n") != std::string::npos) {
        throw ENvtError("No se puede instalar el archivo \"" + FromPath(path) +
                        "\": su nombre lleva un tabulador o un salto de línea");
    }
    return path.native();
}

} // namespace

std::filesystem::path JournalPath(const std::filesystem::path& programsFolder, unsigned number) {
    std::string name = kJournalName;
    if (number != 0) {
        name += "." + std::to_string(number);
    }
    return programsFolder / name;
}

std::filesystem::path LockPath(const std::filesystem::path& programsFolder) {
    return programsFolder / ".nvt-actualizar.bloqueo";
}

TModuleInstall::TModuleInstall(const std::filesystem::path& programsFolder, const TModuleCommit& commit,
                               unsigned number)
    : FJournal(JournalPath(programsFolder, number)), FNumber(number) {
    const std::string header = std::string(kJournalHeader) + "\nCLAVE\t" + commit.KeyPath + "\nVALOR\t" +
                               commit.ValueName + "\nVERSION\t" + commit.Version + "\n";
    std::string error;
    if (!ReplaceFileSafely(FJournal, header, error)) {
        throw ENvtError("No se puede escribir el diario de instalación \"" + FromPath(FJournal) + "\": " + error);
    }
    FLines = OpenFileAppend(FJournal, error);
    if (!FLines.IsOpen()) {
        DeleteFileNvt(FJournal);
        throw ENvtError("No se puede escribir el diario de instalación \"" + FromPath(FJournal) + "\": " + error);
    }
}

TModuleInstall::~TModuleInstall() {
    if (!FDone) {
        try {
            RollBack();
        } catch (const std::exception&) {
            // The journal stays: the next start tries again.
        }
    }
}

void TModuleInstall::Append(const std::string& line) {
    std::string error;
    if (!WriteAll(FLines.Fd(), line.data(), line.size(), &error)) {
        throw ENvtError("No se puede escribir el diario de instalación \"" + FromPath(FJournal) + "\": " + error);
    }
}

void TModuleInstall::ClearReadOnly(const std::filesystem::path& target) {
    const TFileStatus status = FileStatusOf(target, false);
    if (status.IsRegular && IsReadOnly(target)) {
        Append("M\t" + JournalText(target) + "\n");
        ::ClearReadOnly(FromPath(target));
    }
}

void TModuleInstall::MakeFolder(const std::filesystem::path& folder) {
    if (FileStatusOf(folder, false).Exists) {
        IFileReplacer::MakeFolder(folder); // says what is wrong when it is no folder
        return;
    }
    Append("D\t" + JournalText(folder) + "\n");
    IFileReplacer::MakeFolder(folder);
}

void TModuleInstall::Announce(const std::filesystem::path& target) {
    Append("N\t" + JournalText(target) + "\n");
}

void TModuleInstall::Replace(TStagedFile& staged) {
    const std::filesystem::path& target = staged.Target();
    FFolders.insert(target.parent_path());
    if (!FReplaced.insert(target).second) {
        // Written twice in one module: the first old version is the one kept.
        RenameOver(staged.TempPath(), target);
        staged.Installed();
        return;
    }
    const bool exists = FileStatusOf(target, false).Exists;
    Append("R\t" + JournalText(target) + (exists ? "\t1\n" : "\t0\n"));
    if (exists) {
        KeepOldVersion(target, FNumber);
    }
    RenameOver(staged.TempPath(), target);
    staged.Installed();
    FWriteBehind.Start(target);
}

void TModuleInstall::Sync() {
    FWriteBehind.Drain();
    std::string error;
    if (!SyncFiles(std::vector<std::filesystem::path>(FReplaced.begin(), FReplaced.end()),
                   std::vector<std::filesystem::path>(FFolders.begin(), FFolders.end()), error)) {
        throw ENvtError(error);
    }
}

void TModuleInstall::Finish() {
    FDone = true;
    FLines.Close();
    FinishLines(ReadJournal(FJournal).Lines, FNumber);
    DeleteFileNvt(FJournal);
}

void TModuleInstall::RollBack() {
    FDone = true;
    FLines.Close();
    RollBackLines(ReadJournal(FJournal).Lines, FNumber);
    DeleteFileNvt(FJournal);
}

namespace {

// The journals of the programs folder by number; a kill while one was first
// written leaves only the safe replacement's temporary file, which goes.
std::map<unsigned, std::filesystem::path> FindJournals(const std::filesystem::path& programsFolder) {
    std::map<unsigned, std::filesystem::path> journals;
    const std::string name = kJournalName;
    const std::string unfinished = "." + name + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(programsFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string found = it->path().filename().string();
        if (found.compare(0, unfinished.size(), unfinished) == 0) {
            DeleteFileNvt(it->path());
        } else if (found == name) {
            journals[0] = it->path();
        } else if (found.size() > name.size() + 1 && found.compare(0, name.size() + 1, name + ".") == 0 &&
                   found.find_first_not_of("0123456789", name.size() + 1) == std::string::npos &&
                   found.size() - name.size() - 1 <= 9) {
            journals[static_cast<unsigned>(std::stoul(found.substr(name.size() + 1)))] = it->path();
        }
    }
    if (ec) {
        throw ENvtError("No se puede leer la carpeta \"" + FromPath(programsFolder) + "\": " + ec.message());
    }
    return journals;
}

std::string RecoverJournal(
    const std::filesystem::path& journal, unsigned number,
    const std::function<std::string(const std::string& keyPath, const std::string& valueName)>& readVersion) {
    const TJournal read = ReadJournal(journal);
    // In this process every unfinished new version was removed by its own
    // writer; after a kill they are still there.
    RemoveStagedVersions(read.Lines);
    const bool committed =
        !read.Commit.Version.empty() && readVersion(read.Commit.KeyPath, read.Commit.ValueName) == read.Commit.Version;
    if (committed) {
        FinishLines(read.Lines, number);
    } else {
        RollBackLines(read.Lines, number);
    }
    std::string error;
    if (!DeleteFileNvt(journal, &error)) {
        throw ENvtError(error);
    }
    return committed ? Cp("Se terminó la instalación interrumpida de la versión ") + read.Commit.Version + " (" +
                           read.Commit.ValueName + ")."
                     : Cp("Se deshizo la instalación interrumpida de la versión ") + read.Commit.Version + " (" +
                           read.Commit.ValueName + Cp("); quedaron los archivos anteriores.");
}

} // namespace

std::vector<std::string> RecoverJournals(
    const std::filesystem::path& programsFolder,
    const std::function<std::string(const std::string& keyPath, const std::string& valueName)>& readVersion) {
    std::vector<std::string> done;
    const std::map<unsigned, std::filesystem::path> journals = FindJournals(programsFolder);
    // The later installation first: it may have replaced a file the earlier one had replaced too.
    for (auto it = journals.rbegin(); it != journals.rend(); ++it) {
        done.push_back(RecoverJournal(it->second, it->first, readVersion));
    }
    return done;
}
