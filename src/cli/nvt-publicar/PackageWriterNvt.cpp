// SPDX-License-Identifier: MIT
#include "PackageWriterNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "PublishErrorNvt.h"
#include "StringsNvt.h"

#include <zip.h>

#include <ctime>
#include <memory>

// libzip (1.7) writes no extra field for an entry made from a source, and we
// give every entry the same time and only Unix permission bits, so a package
// depends on nothing but its files. The reproducibility test guards this
// against a libzip that starts adding timestamps.

namespace {

// Midnight of 1 January 2000 in local time: libzip turns an entry's time into
// a DOS date through localtime, so this gives the same DOS date in every time zone.
time_t FixedEntryTime() {
    // tm_year counts from 1900, so 100 is 2000, and tm_isdst -1 leaves mktime to decide whether
    // daylight saving applies in the local zone.
    std::tm moment{};
    moment.tm_year = 100;
    moment.tm_mon = 0;
    moment.tm_mday = 1;
    moment.tm_isdst = -1;
    return std::mktime(&moment);
}

// One entry's data, fed to libzip from the file and hashed on the way.
struct TSource {
    std::filesystem::path Path;
    uint64_t Expected = 0; // the size when the package was started
    unsigned Mode = 0644;
    time_t Time = 0;
    // Open only between libzip's OPEN and CLOSE commands.
    TFileHandle File;
    TSha256 Hasher;
    // Name, size and hash of the bytes as libzip read them; the hash is final only after CLOSE.
    TPackedEntry Result;
    std::string Failure; // our own message, kept for the caller
    // The error code libzip gets back through ZIP_SOURCE_ERROR; Failure carries the readable
    // message.
    zip_error_t Error{};
};

// libzip calls this for each command on one entry's source. The file is read in the chunks libzip
// asks for, and each chunk is hashed and counted as it passes, so the hash and size describe
// exactly the bytes that went into the package.
zip_int64_t Feed(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& source = *static_cast<TSource*>(state);
    // Keeps our message and gives libzip only a generic read error, so zip_close fails and
    // WritePackage can raise the message.
    const auto fail = [&](const std::string& message) -> zip_int64_t {
        source.Failure = message;
        zip_error_set(&source.Error, ZIP_ER_READ, 0);
        return -1;
    };
    switch (command) {
    case ZIP_SOURCE_OPEN: {
        std::string error;
        source.File = OpenFileRead(source.Path, TShareMode::ReadOnly, error);
        if (!source.File.IsOpen()) {
            return fail(error);
        }
        // The size counts again from zero, together with the hash reset just below, so a second
        // reading does not add to the first.
        source.Result.Size = 0;
        source.Hasher.Final(); // starts again should libzip read the file twice
        return 0;
    }
    case ZIP_SOURCE_READ: {
        std::string error;
        // A negative answer is an error; any other count, zero included, goes back to libzip as
        // the bytes read.
        const int64_t got = ReadSome(source.File.Fd(), data, static_cast<size_t>(length), error);
        if (got < 0) {
            return fail("No se puede leer el archivo " + Quoted(FromPath(source.Path)) + ": " + error);
        }
        source.Hasher.Update(data, static_cast<size_t>(got));
        source.Result.Size += static_cast<uint64_t>(got);
        return got;
    }
    case ZIP_SOURCE_CLOSE:
        // The file is closed before the size is checked, so it is closed even when the check
        // fails.
        source.File = TFileHandle();
        source.Result.Sha256 = source.Hasher.Final();
        // A file that grew or shrank since its status was taken fails the whole package, e.g. 1000
        // bytes expected and 1024 read.
        if (source.Result.Size != source.Expected) {
            return fail("El archivo " + Quoted(FromPath(source.Path)) +
                        Cp(" ha cambiado mientras se empaquetaba; vuelva a publicar"));
        }
        return 0;
    // Declares the size taken before packing and the fixed time; libzip uses only the fields
    // marked in valid.
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source.Expected;
        stat->mtime = source.Time;
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.Error, data, length);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Lists exactly the commands handled above; any other command lands in default and is
        // refused.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source.Error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

// With ZIP_EXCL, an existing file at zipPath is a destination error instead of being reused.
// Entries are only queued until zip_close, and that is when Feed runs for each of them, so every
// TSource must stay alive and in place until then; hence the heap pointers.
std::vector<TPackedEntry> WritePackage(const std::filesystem::path& zipPath, const std::vector<TPackageSource>& files) {
    const std::string package = Quoted(FromPath(zipPath));
    int openError = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw TPublishError(TPublishError::Destination, "No se pudo crear el paquete " + package + ": " + reason);
    }
    const time_t entryTime = FixedEntryTime();
    std::vector<std::unique_ptr<TSource>> sources;
    // Discards the half-built archive and deletes its file, so no partial package is left; it
    // always throws.
    const auto giveUp = [&](TPublishError::TKind kind, const std::string& message) {
        zip_discard(archive);
        DeleteFileNvt(zipPath);
        throw TPublishError(kind, message);
    };
    for (const TPackageSource& file : files) {
        const TFileStatus status = FileStatusOf(file.Path);
        if (!status.IsRegular) {
            giveUp(TPublishError::Input, "No se puede leer el archivo " + Quoted(FromPath(file.Path)) +
                                             (status.Exists ? Cp(": no es un archivo") : Cp(": no existe")));
        }
        auto source = std::make_unique<TSource>();
        source->Path = file.Path;
        source->Expected = status.Size;
        // Any execute bit in the source gives 0755, otherwise 0644; no other permission bits of
        // the source are kept.
        source->Mode = (status.Mode & 0111) != 0 ? 0755 : 0644;
        source->Time = entryTime;
        source->Result.Name = file.EntryName;
        zip_error_init(&source->Error);
        zip_source_t* data = zip_source_function(archive, Feed, source.get());
        const std::string utf8 = Cp1252ToUtf8(file.EntryName);
        const zip_int64_t index =
            data == nullptr ? -1 : zip_file_add(archive, utf8.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A source that zip_file_add did not take is freed here; one that was added belongs to
            // the archive.
            if (data != nullptr) {
                zip_source_free(data);
            }
            giveUp(TPublishError::Destination, "No se pudo poner " + Quoted(file.EntryName) + " en el paquete " +
                                                   package + ": " + zip_strerror(archive));
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_mtime(archive, entry, entryTime, 0) != 0 ||
            zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, (0100000u | source->Mode) << 16) != 0) {
            giveUp(TPublishError::Destination,
                   "No se pudo preparar el paquete " + package + ": " + zip_strerror(archive));
        }
        sources.push_back(std::move(source));
    }
    // A failure inside Feed shows up only here. The first source that kept its own message is
    // reported, as an input error; without one, the failure is put down to the destination.
    if (zip_close(archive) != 0) {
        for (const auto& source : sources) {
            if (!source->Failure.empty()) {
                giveUp(TPublishError::Input, source->Failure);
            }
        }
        giveUp(TPublishError::Destination, "No se pudo escribir el paquete " + package + ": " + zip_strerror(archive));
    }
    std::vector<TPackedEntry> entries;
    for (const auto& source : sources) {
        // Error is released here only after a successful close; the failure paths leave through
        // giveUp.
        zip_error_fini(&source->Error);
        entries.push_back(source->Result);
    }
    return entries;
}
