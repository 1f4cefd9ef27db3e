// SPDX-License-Identifier: MIT
#include "FileZipperNvt.h"

#include "Cp1252.h"
#include "DecoderAheadNvt.h"
#include "EntryDecodersNvt.h"
#include "EntryNamesNvt.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"
#include "ZipDirectoryNvt.h"
#include "ZipHandlesNvt.h"

#include <zip.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The texts the update engine and its users know from the suite's earlier reader.
const char* const kCannotCreateFile = "Cannot create file";
const char* const kMethodNotSupported = "Compression algorithm is not supported";

// Entries up to this size are decoded whole, ahead of the writing; larger ones
// are decoded on the second core in chunks that the writer writes as they come,
// so inflating and writing overlap.
constexpr zip_uint64_t kWholeLimit = 2 * 1024 * 1024;

std::string QuotedName(std::string_view utf8) {
    return Quoted(Utf8ToCp1252(utf8));
}

// The file layer's own message names the file and the system's reason, which
// the user needs to find the program that holds it or the disk that is full.
std::string CannotCreate(const std::string& reason) {
    return kCannotCreateFile + std::string(": ") + reason;
}
std::string CannotWrite(const std::filesystem::path& path, const std::string& reason) {
    return CannotCreate("No se puede escribir el archivo \"" + FromPath(path) + "\": " + reason);
}

// One entry of the package as the extraction handles it, in archive order.
struct TJob {
    TEntryJob Entry;
    const TEntryName* Name = nullptr;
    bool Decodable = false; // a complete header, a supported method, no encryption
};

class TExtraction final {
public:
    TExtraction(zip_t* archive, zip_t* aheadArchive, std::string target, IFileReplacer& replacer)
        : FArchive(archive), FAheadArchive(aheadArchive), FTargets(std::move(target)), FReplacer(replacer) {}

    // Refuses, before anything is written, a package that lacks a file it must bring.
    void Require(const std::vector<std::string>& requiredFiles) { FRequired = requiredFiles; }

    void Run(const std::string& entryFilter) {
        // Every name is checked before the first byte is written.
        const std::vector<TEntryName> names = ReadEntryNames(FArchive);
        const zip_uint64_t count = names.size();
        for (const std::string& required : FRequired) {
            const bool present = std::any_of(names.begin(), names.end(), [&](const TEntryName& name) {
                return !name.IsFolder && SameTextAscii(Utf8ToCp1252(name.Name), required);
            });
            if (!present) {
                throw ENvtError(Cp("El paquete no contiene el archivo \"") + required +
                                Cp("\" que su lista de archivos nombra; está dañado y no se instala"));
            }
        }
        std::vector<TJob> jobs;
        for (zip_uint64_t i = 0; i < count; ++i) {
            if (!entryFilter.empty() && !MatchesWildcard(Cp1252ToUtf8(entryFilter), names[i].Name)) {
                continue;
            }
            TJob job;
            job.Entry.Index = i;
            job.Entry.Name = names[i].Name;
            job.Name = &names[i];
            zip_stat_t& stat = job.Entry.Stat;
            zip_stat_init(&stat);
            if (!names[i].IsFolder) {
                if (zip_stat_index(FArchive, i, 0, &stat) != 0) {
                    throw ENvtError("No se puede leer la entrada " + QuotedName(names[i].Name) +
                                    " del archivo ZIP: " + zip_strerror(FArchive));
                }
                job.Decodable = (stat.valid & kWantedStat) == kWantedStat && stat.encryption_method == ZIP_EM_NONE &&
                                IsSupportedMethod(stat.comp_method);
                job.Entry.Whole = job.Decodable && (stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.size <= kWholeLimit &&
                                  stat.comp_size <= kWholeLimit;
            }
            jobs.push_back(job);
        }
        std::vector<const TEntryJob*> decodable;
        for (const TJob& job : jobs) {
            if (job.Decodable) {
                decodable.push_back(&job.Entry);
            }
        }
        // Given no handle for the writer, the helper decodes everything on the one handle there is.
        TZipEntryDecoder decoder(std::move(decodable), FAheadArchive ? FArchive : nullptr,
                                 FAheadArchive ? FAheadArchive : FArchive);
        TDecoderAhead ahead(decoder.AheadEntries(), decoder);
        for (const TJob& job : jobs) {
            if (job.Name->IsFolder) {
                MakeFolders(job.Name->Parts, job.Name->Parts.size());
            } else {
                MakeFolders(job.Name->Parts, job.Name->Parts.size() - 1);
                ExtractFile(job, ahead);
            }
        }
    }

private:
    // Folders are made one level at a time; each level's parent was handled before it.
    void MakeFolders(const std::vector<std::string>& parts, size_t levels) {
        std::string relative;
        for (size_t k = 0; k < levels; ++k) {
            if (k > 0) {
                relative += '/';
            }
            relative += parts[k];
            if (FKnownFolders.count(relative) != 0) {
                continue;
            }
            FReplacer.MakeFolder(FTargets.PathOf(relative));
            FKnownFolders.insert(relative);
        }
    }

    // The whole entry, checked, goes into place; a failure leaves the old file as it was.
    void Install(TStagedFile& staged) {
        std::string error;
        if (!staged.Finish(error)) {
            throw ENvtError(CannotCreate(error));
        }
        FReplacer.Replace(staged);
    }

    void ExtractFile(const TJob& job, TDecoderAhead& ahead) {
        const zip_stat_t& stat = job.Entry.Stat;
        if ((stat.valid & kWantedStat) != kWantedStat) {
            Damaged(job.Name->Name, "faltan datos de su cabecera");
        }
        if (stat.encryption_method != ZIP_EM_NONE) {
            throw ENvtError("La entrada " + QuotedName(job.Name->Name) +
                            Cp(" del archivo ZIP está cifrada; los paquetes de programas no llevan contraseña"));
        }
        if (!IsSupportedMethod(stat.comp_method)) {
            throw ENvtError(kMethodNotSupported);
        }
        const std::filesystem::path path = FTargets.PathOf(job.Name->Relative());
        std::string error;
        ahead.Next();
        FReplacer.Announce(path);
        TStagedFile staged;
        if (job.Entry.Whole) {
            const std::vector<uint8_t> data = ahead.TakeWhole();
            if (!staged.Open(path, job.Name->Executable, error, FReplacer.InUseAllowed(path))) {
                throw ENvtError(CannotCreate(error));
            }
            if (!WriteAll(staged.Fd(), data.data(), data.size(), &error)) {
                throw ENvtError(CannotWrite(path, error));
            }
            Install(staged);
            return;
        }
        ahead.WaitOpened();
        if (!staged.Open(path, job.Name->Executable, error, FReplacer.InUseAllowed(path))) {
            throw ENvtError(CannotCreate(error));
        }
        std::vector<uint8_t> chunk;
        while (ahead.NextChunk(chunk)) {
            if (!WriteAll(staged.Fd(), chunk.data(), chunk.size(), &error)) {
                throw ENvtError(CannotWrite(path, error));
            }
        }
        Install(staged);
    }

    zip_t* FArchive;
    zip_t* FAheadArchive;
    TEntryTargets FTargets;
    IFileReplacer& FReplacer;
    std::vector<std::string> FRequired;
    std::unordered_set<std::string> FKnownFolders;
};

// libzip owns a duplicate of the descriptor; the handle keeps the lock until
// the end. Null with the reason when the archive cannot be opened.
TZipPtr OpenZip(const TFileHandle& file, std::string& reason) {
    TFileHandle copy(DuplicateDescriptor(file.Fd(), reason));
    if (!copy.IsOpen()) {
        return nullptr;
    }
    int zipError = 0;
    TZipPtr archive(zip_fdopen(copy.Fd(), ZIP_RDONLY, &zipError));
    if (archive) {
        copy.Release(); // libzip closes it
    } else {
        zip_error_t details;
        zip_error_init_with_code(&details, zipError);
        reason = zip_error_strerror(&details);
        zip_error_fini(&details);
    }
    return archive;
}

void Extract(const std::string& archivePath, const std::string& entryFilter, const std::string& targetFolder,
             IFileReplacer& replacer, const std::vector<std::string>& requiredFiles) {
    std::string error;
    TFileHandle file = OpenFileRead(ToPath(archivePath), TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    const std::string notZip = "El archivo \"" + archivePath + Cp("\" no es un archivo ZIP válido");
    const TFileStatus status = FileStatusOf(file.Fd());
    if (!status.IsRegular || status.Size == 0) {
        // libzip would take an empty file for an empty archive.
        throw ENvtError(notZip);
    }
    std::string reason;
    TZipPtr archive = OpenZip(file, reason);
    if (!archive) {
        throw ENvtError(notZip + ": " + reason);
    }
    // Entries that share their bytes would each be written whole: a small
    // package could fill the disk although every entry is honest about its size.
    const std::optional<TZipLayout> layout =
        ReadZipLayout(status.Size, [&file](uint64_t offset, size_t size, uint8_t* buffer) {
            return ReadAt(file.Fd(), offset, size, buffer);
        });
    if (!layout) {
        throw ENvtError(notZip + Cp(": no se puede leer su directorio central"));
    }
    if (const std::optional<std::string> overlap = OverlappingEntries(*layout)) {
        throw ENvtError(*overlap);
    }
    // The second handle has its own file position, for the decoder ahead. Without
    // one (no descriptor left, say) the decoder ahead works on the only handle.
    std::string secondError;
    TFileHandle second = OpenFileRead(ToPath(archivePath), TShareMode::ReadOnly, secondError);
    TZipPtr aheadArchive = second.IsOpen() ? OpenZip(second, secondError) : nullptr;
    if (!aheadArchive) {
        second.Close();
    }
    TExtraction extraction(archive.get(), aheadArchive.get(), targetFolder, replacer);
    extraction.Require(requiredFiles);
    extraction.Run(entryFilter);
}

} // namespace

TnvtFileZipper::TnvtFileZipper() = default;

bool TnvtFileZipper::ExtractArchive(const std::string& archivePath, const std::string& entryFilter,
                                    const std::string& targetFolder, std::string& errorText, IFileReplacer* replacer,
                                    const std::vector<std::string>& requiredFiles) {
    try {
        TPlainReplacer plain;
        Extract(archivePath, entryFilter, targetFolder, replacer ? *replacer : plain, requiredFiles);
        return true;
    } catch (const std::bad_alloc&) {
        errorText = "No hay memoria suficiente para extraer el archivo \"" + archivePath + "\"";
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    return false;
}

std::optional<uint64_t> TnvtFileZipper::UnpackedSize(const std::string& archivePath) {
    std::string error;
    TFileHandle file = OpenRegularFileRead(ToPath(archivePath), TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    const std::optional<TZipLayout> layout =
        ReadZipLayout(FileStatusOf(file.Fd()).Size, [&file](uint64_t offset, size_t size, uint8_t* buffer) {
            return ReadAt(file.Fd(), offset, size, buffer);
        });
    if (!layout) {
        return std::nullopt;
    }
    uint64_t total = 0;
    for (const TZipSpan& entry : layout->Entries) {
        total += entry.Size;
    }
    return total;
}
