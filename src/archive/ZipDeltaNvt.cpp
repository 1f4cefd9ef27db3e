// SPDX-License-Identifier: MIT
#include "ZipDeltaNvt.h"

#include "Cp1252.h"
#include "EntryNamesNvt.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"
#include "ZipHandlesNvt.h"
#include "ZipRecordsNvt.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <isa-l/crc.h>
#include <unordered_map>

namespace {

// Buffer size for copying spans in RebuildZipDelta and for hashing in FileCrc32, so memory use
// stays at one chunk whatever the package size.
constexpr size_t kChunk = 1024 * 1024;

// The package as libzip sees it: the tail's bytes at their place, zeros
// before. libzip reads no more than the end records and the directory to name
// the entries, which is all the naming needs.
class TTailSource final {
public:
    // The caller must ensure that tail.size() is at most size, or FTailOffset wraps around;
    // ReadRemoteZip checks this before NamesOf builds a source.
    TTailSource(uint64_t size, std::string_view tail) : FSize(size), FTailOffset(size - tail.size()), FTail(tail) {
        zip_error_init(&FError);
    }
    ~TTailSource() { zip_error_fini(&FError); }
    TTailSource(const TTailSource&) = delete;
    TTailSource& operator=(const TTailSource&) = delete;

    // Trampoline handed to zip_source_function_create with the object as its user data, so the
    // object must outlive the libzip source and archive built on it.
    static zip_int64_t Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<TTailSource*>(self)->Answer(data, length, command);
    }

private:
    zip_int64_t Answer(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            FPosition = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // The count is clamped to the bytes left, and the inner min returns 0 instead of
            // wrapping when the position is past the end. Example: FSize 100, position 90 and
            // length 50 give count 10.
            const uint64_t count = std::min<uint64_t>(length, FSize - std::min(FPosition, FSize));
            auto* out = static_cast<uint8_t*>(data);
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t at = FPosition + k;
                // Bytes before FTailOffset read as zero, so libzip sees a file of the full package
                // size; only the end records and the directory have to be real.
                out[k] = at < FTailOffset ? 0 : static_cast<uint8_t>(FTail[at - FTailOffset]);
            }
            FPosition += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = FSize;
            stat->valid |= ZIP_STAT_SIZE;
            // For ZIP_SOURCE_STAT, libzip expects the number of bytes filled in; only the size is
            // marked valid.
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&FError, data, length);
        case ZIP_SOURCE_SEEK: {
            // libzip's helper decodes whence and offset and sets FError when the target lies
            // outside 0..FSize, which the -1 passes on.
            const zip_int64_t position = zip_source_seek_compute_offset(FPosition, FSize, data, length, &FError);
            if (position < 0) {
                return -1;
            }
            FPosition = static_cast<uint64_t>(position);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(FPosition);
        case ZIP_SOURCE_SUPPORTS:
            // The command list ends with -1; every command that Answer handles is listed, so
            // libzip sends no others.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&FError, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    uint64_t FSize;
    uint64_t FTailOffset;
    std::string_view FTail;
    uint64_t FPosition = 0;
    zip_error_t FError{};
};

TRemoteZipReading Refused(const std::string& why) {
    TRemoteZipReading reading;
    reading.Reason = why;
    return reading;
}

// The extractor's names for the entries, by the same code on the same library.
std::vector<TEntryName> NamesOf(uint64_t packageSize, std::string_view tail, const TZipDirectory& directory,
                                std::string& reason) {
    // Declared before archive, so it is destroyed after the archive that reads through it.
    TTailSource source(packageSize, tail);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* zipSource = zip_source_function_create(&TTailSource::Callback, &source, &error);
    TZipPtr archive(zipSource ? zip_open_from_source(zipSource, ZIP_RDONLY, &error) : nullptr);
    if (!archive) {
        reason = Cp("El archivo ZIP no es válido: ") + zip_error_strerror(&error);
        // A source that zip_open_from_source refused still belongs to the caller, so it is freed
        // here.
        zip_source_free(zipSource);
        zip_error_fini(&error);
        return {};
    }
    zip_error_fini(&error);
    std::vector<TEntryName> names;
    try {
        // Name-based refusals from ReadEntryNames arrive as ENvtError and become the reason; any
        // failure returns an empty vector with reason set.
        names = ReadEntryNames(archive.get());
    } catch (const ENvtError& e) {
        reason = e.what();
        return {};
    }
    // libzip picks the end record its own way: both readings must be of one directory.
    bool same = names.size() == directory.Records.size();
    // The comparison goes index by index, so names[i] is known to describe directory.Records[i],
    // which ReadRemoteZip relies on when it pairs them.
    for (size_t i = 0; same && i < names.size(); ++i) {
        zip_stat_t stat;
        same = zip_stat_index(archive.get(), i, 0, &stat) == 0 && stat.crc == directory.Records[i].Crc32 &&
               stat.comp_size == directory.Records[i].CompressedSize;
    }
    if (!same) {
        reason = "El directorio central del archivo ZIP admite dos lecturas";
        return {};
    }
    return names;
}

} // namespace

TRemoteZipReading ReadRemoteZip(uint64_t packageSize, std::string_view tail) {
    // Checked first because tailOffset below is an unsigned difference.
    if (tail.size() > packageSize) {
        return Refused("El final del paquete es mayor que el paquete");
    }
    const uint64_t tailOffset = packageSize - tail.size();
    // Serves only the bytes held in tail; any request reaching below tailOffset or past the end
    // returns 0, a short read. ReadZipDirectory is told tailOffset as readableFrom, so it asks for
    // more bytes instead of reading there.
    const TReadAt read = [&](uint64_t offset, size_t size, uint8_t* buffer) -> size_t {
        if (offset < tailOffset || offset - tailOffset > tail.size() || size > tail.size() - (offset - tailOffset)) {
            return 0;
        }
        std::memcpy(buffer, tail.data() + (offset - tailOffset), size);
        return size;
    };
    TZipDirectoryReading reading = ReadZipDirectory(packageSize, read, tailOffset);
    if (reading.Needed) {
        TRemoteZipReading more;
        // The caller fetches from NeededFrom to the end of the package and calls again with the
        // longer tail; a later call may ask again, for example first for the ZIP64 record and then
        // for the directory.
        more.Needed = TByteSpan{reading.NeededFrom, packageSize - reading.NeededFrom};
        return more;
    }
    if (!reading.Directory) {
        return Refused(reading.Reason);
    }
    std::string reason;
    const std::vector<TEntryName> names = NamesOf(packageSize, tail, *reading.Directory, reason);
    // NamesOf signals refusal only through reason; its empty vector alone would also fit a package
    // with no entries.
    if (!reason.empty()) {
        return Refused(reason);
    }
    TRemoteZip zip;
    zip.PackageSize = packageSize;
    zip.TailOffset = tailOffset;
    // The directory is moved into zip before any pointer to its records is taken, so
    // Entries[i].Record points into zip itself.
    zip.Directory = std::move(*reading.Directory);
    const std::vector<TZipRecord>& records = zip.Directory.Records;
    std::vector<size_t> byOffset(records.size());
    std::unordered_map<std::string, size_t> files; // folded path -> its first entry
    for (size_t i = 0; i < records.size(); ++i) {
        TRemoteEntry entry;
        entry.Record = &records[i];
        entry.Relative = names[i].Relative();
        entry.IsFolder = names[i].IsFolder;
        entry.Executable = names[i].Executable;
        zip.Entries.push_back(std::move(entry));
        byOffset[i] = i;
        if (!names[i].IsFolder) {
            // Paths are folded to lower case in CP1252, so "Doc/A.txt" and "doc/a.TXT" collide.
            // Both entries are marked, and a third one marks the first again along with itself.
            const auto [first, added] = files.emplace(LowerCp1252(Utf8ToCp1252(names[i].Relative())), i);
            if (!added) {
                zip.Entries[first->second].Repeated = true;
                zip.Entries[i].Repeated = true;
            }
        }
    }
    // Each span then runs from an entry's local header to the next local header in file order, and
    // the last one runs to the directory start.
    std::sort(byOffset.begin(), byOffset.end(),
              [&](size_t a, size_t b) { return records[a].LocalOffset < records[b].LocalOffset; });
    for (size_t k = 0; k < byOffset.size(); ++k) {
        TRemoteEntry& entry = zip.Entries[byOffset[k]];
        entry.SpanStart = entry.Record->LocalOffset;
        entry.SpanEnd = k + 1 < byOffset.size() ? records[byOffset[k + 1]].LocalOffset : zip.Directory.Start;
        const std::string name = Quoted(Utf8ToCp1252(entry.Record->Name));
        // Equal ends happen only when two entries share a local offset. The last entry cannot hit
        // this, because ReadZipDirectory demands a full local header before the directory start,
        // so byOffset[k + 1] exists here.
        if (entry.SpanEnd == entry.SpanStart) {
            return Refused("Las entradas " + name + " y " + Quoted(Utf8ToCp1252(records[byOffset[k + 1]].Name)) +
                           Cp(" del archivo ZIP empiezan en el mismo byte"));
        }
        // A local header's fixed part comes before its name, extra field and data.
        if (entry.SpanEnd - entry.SpanStart < kLocalSize ||
            entry.SpanEnd - entry.SpanStart - kLocalSize < entry.Record->CompressedSize) {
            // The first test keeps the subtraction in the second from wrapping; the data
            // descriptor, name and extra field must also fit in what remains, but only the
            // compressed size is checked here.
            return Refused("Los datos de la entrada " + name + Cp(" del archivo ZIP no caben antes de la siguiente"));
        }
    }
    TRemoteZipReading result;
    result.Zip = std::move(zip);
    return result;
}

TDeltaPlan PlanZipDelta(const TRemoteZip& zip, const TAlreadyThere& alreadyThere, uint64_t gap) {
    TDeltaPlan plan;
    plan.PackageSize = zip.PackageSize;
    std::vector<TByteSpan> spans;
    for (size_t i = 0; i < zip.Entries.size(); ++i) {
        const TRemoteEntry& entry = zip.Entries[i];
        // Folder entries are fetched too: a few bytes each, and the new package
        // then holds nothing that was not on the site.
        if (!entry.IsFolder && !entry.Repeated && alreadyThere(entry)) {
            continue;
        }
        // Kept is filled in index order, so it stays in directory order, which RebuildZipDelta
        // uses for the new directory.
        plan.Kept.push_back(i);
        if (!entry.IsFolder) {
            plan.ChangedBytes += entry.Record->CompressedSize;
        }
        // Bytes from TailOffset on are already held, so only the part before them is fetched.
        // Example: span 900..1200 with TailOffset 1000 fetches 100 bytes from 900; a span wholly
        // in the tail adds nothing.
        const uint64_t end = std::min(entry.SpanEnd, zip.TailOffset);
        if (entry.SpanStart < end) {
            spans.push_back({entry.SpanStart, end - entry.SpanStart});
        }
    }
    std::sort(spans.begin(), spans.end(), [](const TByteSpan& a, const TByteSpan& b) { return a.Offset < b.Offset; });
    for (const TByteSpan& span : spans) {
        if (!plan.Fetch.empty()) {
            TByteSpan& last = plan.Fetch.back();
            const uint64_t lastEnd = last.Offset + last.Size;
            // Spans of different entries never overlap and are sorted, so span.Offset is never
            // below lastEnd and the difference cannot wrap. Example: last 0..100, span 150..200,
            // gap 64: 50 ≤ 64, so last becomes 0..200.
            if (span.Offset - lastEnd <= gap) {
                last.Size = span.Offset + span.Size - last.Offset;
                continue;
            }
        }
        plan.Fetch.push_back(span);
    }
    for (const TByteSpan& range : plan.Fetch) {
        // Merged ranges include the gap bytes between them, so FetchBytes can exceed the sum of
        // the kept spans.
        plan.FetchBytes += range.Size;
    }
    return plan;
}

bool RebuildZipDelta(const TRemoteZip& zip, const TDeltaPlan& plan, const TReadAt& fetched,
                     const std::filesystem::path& packagePath, std::string& error) {
    TFileHandle file = CreateFileWrite(packagePath, error);
    if (!file.IsOpen()) {
        return false;
    }
    // Each failure closes and deletes the partial file and returns false, so every later check
    // ends with return fail(...).
    auto fail = [&](const std::string& reason) {
        error = reason;
        file.Close();
        DeleteFileNvt(packagePath);
        return false;
    };
    // The data is written in original file order, so each entry's new offset is the total of the
    // kept spans before it and never more than its old offset.
    std::vector<size_t> byOffset = plan.Kept;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](size_t a, size_t b) { return zip.Entries[a].SpanStart < zip.Entries[b].SpanStart; });
    std::vector<uint64_t> newOffset(zip.Entries.size());
    std::vector<uint8_t> chunk(kChunk);
    uint64_t written = 0;
    for (const size_t i : byOffset) {
        const TRemoteEntry& entry = zip.Entries[i];
        newOffset[i] = written;
        for (uint64_t at = entry.SpanStart; at < entry.SpanEnd;) {
            // Tail bytes are read through fetched as well, so it must serve both the downloaded
            // ranges and the tail at their original offsets.
            const size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, entry.SpanEnd - at));
            if (fetched(at, size, chunk.data()) != size) {
                return fail("Faltan bytes de la entrada " + Quoted(Utf8ToCp1252(entry.Record->Name)) +
                            Cp(" descargados del paquete"));
            }
            // Signature of a local header: what was fetched must start where the directory says.
            if (at == entry.SpanStart && (size < 4 || Little(chunk.data(), 4) != kLocalSignature)) {
                return fail("La entrada " + Quoted(Utf8ToCp1252(entry.Record->Name)) +
                            Cp(" del paquete no empieza con su cabecera local"));
            }
            std::string writeError;
            if (!WriteAll(file.Fd(), chunk.data(), size, &writeError)) {
                return fail(writeError);
            }
            at += size;
            written += size;
        }
    }
    const uint64_t directoryStart = written;
    std::string tail;
    // The records are written in directory order, even though the data went out in offset order.
    for (const size_t i : plan.Kept) {
        std::string record = zip.Entries[i].Record->Raw;
        // The new offset is never above the old one, so it fits the field, which is 8 bytes wide
        // when it sits in the ZIP64 extra field and 4 bytes otherwise.
        PutLittle(record, zip.Entries[i].Record->OffsetField, newOffset[i], zip.Entries[i].Record->OffsetIn64 ? 8 : 4);
        tail += record;
    }
    const uint64_t directorySize = tail.size();
    // The end records get the kept count, and the directory's new start and size.
    tail += EndRecordsFor(zip.Directory, plan.Kept.size(), directoryStart, directorySize);
    std::string writeError;
    // A failure to close is also treated as a write failure, so a package that did not reach the
    // disk is deleted.
    if (!WriteAll(file.Fd(), tail.data(), tail.size(), &writeError) || !file.Close(&writeError)) {
        return fail(writeError);
    }
    return true;
}

std::optional<uint32_t> FileCrc32(const std::filesystem::path& path, std::string& error) {
    TFileHandle file = OpenRegularFileRead(path, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    std::vector<uint8_t> buffer(kChunk);
    // crc32_gzip_refl continues from the CRC it is given, so chunks add up to the CRC of the whole
    // file; gzip and ZIP use the same CRC-32, and an empty file gives 0.
    uint32_t crc = 0;
    for (;;) {
        // A negative count is a read error, reported through error; 0 is the end of the file.
        const int64_t count = ReadSome(file.Fd(), buffer.data(), buffer.size(), error);
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return crc;
        }
        crc = crc32_gzip_refl(crc, buffer.data(), static_cast<uint64_t>(count));
    }
}
