// SPDX-License-Identifier: MIT
#include "FileZipperNvt.h"

#include "Cp1252.h"
#include "DecoderAheadNvt.h"
#include "EntryDecodersNvt.h"
#include "ErrorNvt.h"
#include "NameResolverNvt.h"
#include "PlatformNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"
#include "ZipDirectoryNvt.h"

#include <zip.h>

#include <algorithm>
#include <memory>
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

struct TZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using TZipPtr = std::unique_ptr<zip_t, TZipDiscard>;

std::string QuotedName(std::string_view utf8) {
    return Quoted(Utf8ToCp1252(utf8));
}

// One entry's name, split into the parts of its relative path.
struct TEntryName {
    std::string Name; // UTF-8, "\" turned into "/"
    std::vector<std::string> Parts;
    bool IsFolder = false;
};

[[noreturn]] void RefuseEntry(const std::string& name, const std::string& why) {
    throw ENvtError("La entrada " + QuotedName(name) + " del archivo ZIP " + why +
                    "; no se extrae nada fuera de la carpeta de destino");
}

// Packages come from the suite's own site, but a damaged or forged one must not
// write outside the target folder: such names end the extraction.
TEntryName CheckedName(const char* raw, zip_uint64_t index) {
    if (raw == nullptr || *raw == '\0') {
        throw ENvtError("La entrada " + std::to_string(index + 1) + " del archivo ZIP no tiene nombre");
    }
    TEntryName entry;
    entry.Name = raw;
    for (char& c : entry.Name) {
        if (c == '\\') {
            c = '/';
        }
    }
    switch (PathEscape(entry.Name)) {
    case TPathEscape::Absolute:
        RefuseEntry(entry.Name, "tiene una ruta absoluta");
    case TPathEscape::DriveLetter:
        RefuseEntry(entry.Name, "empieza por una letra de unidad");
    case TPathEscape::ParentFolder:
        RefuseEntry(entry.Name, "sale de la carpeta de destino");
    case TPathEscape::None:
        break;
    }
    entry.IsFolder = entry.Name.back() == '/';
    size_t start = 0;
    while (start <= entry.Name.size()) {
        size_t end = entry.Name.find('/', start);
        if (end == std::string::npos) {
            end = entry.Name.size();
        }
        std::string part = entry.Name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            entry.Parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    if (entry.Parts.empty()) {
        RefuseEntry(entry.Name, Cp("no nombra ningún archivo"));
    }
    return entry;
}

bool IsUnixSymlink(zip_t* archive, zip_uint64_t index, bool& executable) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    executable = false;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX) {
        return false;
    }
    // A Unix mode in the upper half: permission bits and the file type (0120000 a link).
    const zip_uint32_t mode = attributes >> 16;
    executable = (mode & 0111) != 0;
    return (mode & 0170000) == 0120000;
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
    bool Executable = false;
    bool Decodable = false; // a complete header, a supported method, no encryption
};

// The CP1252 form of a UTF-8 entry name, when CP1252 can hold all of it.
std::optional<std::string> Cp1252Name(const std::string& utf8) {
    std::string cp1252 = Utf8ToCp1252(utf8);
    if (Cp1252ToUtf8(cp1252) != utf8) {
        return std::nullopt;
    }
    return cp1252;
}

class TExtraction final {
public:
    TExtraction(zip_t* archive, zip_t* aheadArchive, std::string target, IFileReplacer& replacer)
        : FArchive(archive), FAheadArchive(aheadArchive), FTargetText(std::move(target)), FTarget(ToPath(FTargetText)),
          FReplacer(replacer) {}

    // Refuses, before anything is written, a package that lacks a file it must bring.
    void Require(const std::vector<std::string>& requiredFiles) { FRequired = requiredFiles; }

    void Run(const std::string& entryFilter) {
        const zip_int64_t count = zip_get_num_entries(FArchive, 0);
        std::vector<TEntryName> names;
        std::vector<bool> executable;
        names.reserve(static_cast<size_t>(count));
        // Every name is checked before the first byte is written.
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            // Flagged names are UTF-8. Unflagged ones are CP437 by the format, but zip on
            // Linux writes UTF-8 without the flag: valid UTF-8 is taken as such (libzip's guess).
            names.push_back(CheckedName(zip_get_name(FArchive, i, ZIP_FL_ENC_GUESS), i));
            bool exec = false;
            if (IsUnixSymlink(FArchive, i, exec)) {
                throw ENvtError("La entrada " + QuotedName(names.back().Name) +
                                Cp(" del archivo ZIP es un enlace simbólico; no se extrae nada fuera de la carpeta "
                                   "de destino"));
            }
            executable.push_back(exec);
        }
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
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            if (!entryFilter.empty() && !MatchesWildcard(Cp1252ToUtf8(entryFilter), names[i].Name)) {
                continue;
            }
            TJob job;
            job.Entry.Index = i;
            job.Entry.Name = names[i].Name;
            job.Name = &names[i];
            job.Executable = executable[i];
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
    // Where an entry's relative path leads: each part takes the name of an
    // entry already there in another letter case (a name CP1252 cannot hold is
    // taken as it is).
    std::filesystem::path PathOf(const std::string& relative) {
        if (const std::optional<std::string> cp1252 = Cp1252Name(relative)) {
            return ToPath(FNames.Resolve(FTargetText, *cp1252));
        }
        return FTarget / relative;
    }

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
            std::string error;
            if (!MakeFolder(PathOf(relative), &error)) {
                throw ENvtError(error);
            }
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
        std::string relative;
        for (const std::string& part : job.Name->Parts) {
            relative += (relative.empty() ? "" : "/") + part;
        }
        const std::filesystem::path path = PathOf(relative);
        std::string error;
        ahead.Next();
        FReplacer.Announce(path);
        TStagedFile staged;
        if (job.Entry.Whole) {
            const std::vector<uint8_t> data = ahead.TakeWhole();
            if (!staged.Open(path, job.Executable, error, FReplacer.InUseAllowed(path))) {
                throw ENvtError(CannotCreate(error));
            }
            if (!WriteAll(staged.Fd(), data.data(), data.size(), &error)) {
                throw ENvtError(CannotWrite(path, error));
            }
            Install(staged);
            return;
        }
        ahead.WaitOpened();
        if (!staged.Open(path, job.Executable, error, FReplacer.InUseAllowed(path))) {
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
    std::string FTargetText; // CP1252
    std::filesystem::path FTarget;
    IFileReplacer& FReplacer;
    std::vector<std::string> FRequired;
    TNameResolver FNames; // one extraction: each folder is read once
    std::unordered_set<std::string> FKnownFolders;
};

std::string TargetFolder(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return folder;
}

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
    TExtraction extraction(archive.get(), aheadArchive.get(), TargetFolder(targetFolder), replacer);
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
