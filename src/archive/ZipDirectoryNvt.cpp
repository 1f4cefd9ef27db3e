// SPDX-License-Identifier: MIT
#include "ZipDirectoryNvt.h"

#include "Cp1252.h"
#include "StringsNvt.h"
#include "ZipRecordsNvt.h"

#include <algorithm>

namespace {

// The end record lies in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
constexpr uint64_t kEndWindow = 65535 + kEndSize;

// Where the end records keep the directory's place: the count on this disk,
// the total count, the size and the start, in 2, 2, 4 and 4 bytes in the end
// record and in 8 bytes each in the ZIP64 one, whose own place the locator
// keeps. The reader checks them; a package rebuilt from parts rewrites them.
constexpr size_t kEndDiskCount = 8;
constexpr size_t kEndCount = 10;
constexpr size_t kEndDirectorySize = 12;
constexpr size_t kEndDirectoryStart = 16;
constexpr size_t kEnd64DiskCount = 24;
constexpr size_t kEnd64Count = 32;
constexpr size_t kEnd64DirectorySize = 40;
constexpr size_t kEnd64DirectoryStart = 48;
// Within the ZIP64 locator, the 8-byte offset of the ZIP64 end record follows the signature and a
// 4-byte disk number.
constexpr size_t kLocatorEnd64 = 8;

// True only when every byte arrived; on a short read bytes keeps its new size with undefined
// contents.
bool ReadExactly(const TReadAt& read, uint64_t offset, size_t size, std::string& bytes) {
    bytes.resize(size);
    return read(offset, size, reinterpret_cast<uint8_t*>(bytes.data())) == size;
}

// The ZIP64 extra field's values stand in for the header fields that hold all
// ones, in this order; answers where the offset's value lies in the extra field.
std::optional<size_t> ApplyZip64(const uint8_t* extra, size_t length, uint64_t& size, uint64_t& compressed,
                                 uint64_t& offset) {
    // Walks the extra fields, each a 2-byte id and a 2-byte length before its data, and uses only
    // the first field with id 1. A value that does not fit in the field keeps its all-ones value.
    // Example: size and offset all ones, compressed not: size is read at at, offset at at + 8, and
    // at + 8 is returned.
    size_t at = 0;
    while (at + 4 <= length) {
        const uint64_t id = Little(extra + at, 2);
        const size_t fieldLength = static_cast<size_t>(Little(extra + at + 2, 2));
        at += 4;
        if (at + fieldLength > length) {
            // A field that claims more bytes than the extra area holds ends the walk with no ZIP64
            // values applied from it.
            return std::nullopt;
        }
        if (id == 1) {
            size_t k = at;
            std::optional<size_t> offsetAt;
            for (uint64_t* value : {&size, &compressed, &offset}) {
                if (*value == 0xFFFFFFFF && k + 8 <= at + fieldLength) {
                    *value = Little(extra + k, 8);
                    if (value == &offset) {
                        offsetAt = k;
                    }
                    k += 8;
                }
            }
            return offsetAt;
        }
        at += fieldLength;
    }
    return std::nullopt;
}

// A field of the end record that holds all ones defers to the ZIP64 record; any other takes the new value.
void PatchField(std::string& record, size_t at, uint64_t value, int size) {
    // A rebuilt package has no more entries, bytes or earlier data than the original, so a field
    // that fitted before still fits.
    const uint64_t allOnes = size == 2 ? 0xFFFF : 0xFFFFFFFF;
    if (Little(record, at, size) != allOnes) {
        PutLittle(record, at, value, size);
    }
}

// Reads the directory in the order its parts are found, each checked before
// the next is looked for; a part below readableFrom ends the reading with the
// bytes still needed.
class TDirectoryReader final {
public:
    // readableFrom is clamped to the file size, so the unsigned sizes below do not wrap.
    TDirectoryReader(uint64_t fileSize, const TReadAt& read, uint64_t readableFrom)
        : FFileSize(fileSize), FRead(read), FReadableFrom(std::min(readableFrom, fileSize)) {}

    TZipDirectoryReading Run() {
        TZipDirectory directory;
        if (FFileSize < kEndSize) {
            return Refused(Cp("El archivo es demasiado corto para ser un archivo ZIP"));
        }
        // Example: a 1000-byte file is searched from 0, and a 100000-byte one from 100000 -
        // kEndWindow.
        const uint64_t windowStart = FFileSize - std::min(FFileSize, kEndWindow);
        const uint64_t searchStart = std::max(windowStart, FReadableFrom);
        std::string tail;
        // Too few readable bytes to hold an end record: the whole window is asked for at once.
        if (FFileSize - searchStart < kEndSize) {
            return NeedFrom(windowStart);
        }
        if (!ReadExactly(FRead, searchStart, static_cast<size_t>(FFileSize - searchStart), tail)) {
            return Refused("No se puede leer el final del archivo ZIP");
        }
        // The scan starts at the last place an end record fits and moves toward the start, so it
        // finds the signature nearest the end of the file. The decrement comes first, hence the +
        // 1.
        size_t end = tail.size() - kEndSize + 1;
        do {
            --end;
        } while (end > 0 && Little(tail, end, 4) != kEndSignature);
        if (Little(tail, end, 4) != kEndSignature) {
            // When the search was cut short by readableFrom, the signature may lie in the bytes
            // not yet held, so the whole window is asked for; otherwise the file has no end
            // record.
            return searchStart > windowStart
                       ? NeedFrom(windowStart)
                       : Refused(Cp("El archivo ZIP no tiene el registro que cierra el directorio central"));
        }
        const uint64_t endOffset = searchStart + end;
        // End keeps the record, its comment and any bytes after it, and is written back as is
        // apart from the patched fields.
        directory.End = tail.substr(end);
        const std::string& record = directory.End;
        // Both disk numbers must be 0 and the two entry counts equal, which is how a single-disk
        // archive looks.
        if (Little(record, 4, 2) != 0 || Little(record, 6, 2) != 0 ||
            Little(record, kEndDiskCount, 2) != Little(record, kEndCount, 2)) {
            return Refused(Cp("El archivo ZIP ocupa varios discos"));
        }
        uint64_t count = Little(record, kEndCount, 2);
        directory.Size = Little(record, kEndDirectorySize, 4);
        directory.Start = Little(record, kEndDirectoryStart, 4);
        uint64_t directoryLimit = endOffset;
        // The locator, if any, sits just before the end record; a file with no room for one skips
        // the ZIP64 search.
        if (endOffset >= kLocatorSize) {
            const uint64_t locator = endOffset - kLocatorSize;
            if (locator < FReadableFrom) {
                // The directory lies before the locator unless the end record only points to ZIP64 ones.
                return NeedFrom(directory.Start < locator ? directory.Start : locator);
            }
            if (!ReadExactly(FRead, locator, kLocatorSize, directory.End64Locator)) {
                return Refused("No se puede leer el final del archivo ZIP");
            }
            if (Little(directory.End64Locator, 0, 4) == kEnd64LocatorSignature) {
                const uint64_t end64 = Little(directory.End64Locator, kLocatorEnd64, 8);
                // The locator's disk number must be 0, and the ZIP64 record must lie before the
                // locator with room for its fixed part.
                if (Little(directory.End64Locator, 4, 4) != 0 || end64 > locator || locator - end64 < kEnd64Size) {
                    return Refused(Cp("El registro ZIP64 final del archivo ZIP está fuera de lugar"));
                }
                if (end64 < FReadableFrom) {
                    return NeedFrom(directory.Start < end64 ? directory.Start : end64);
                }
                std::string& end64Record = directory.End64;
                // Everything from the ZIP64 record up to the locator is read, so that its
                // extensible data fits; the declared length trims it below.
                if (!ReadExactly(FRead, end64, static_cast<size_t>(locator - end64), end64Record)) {
                    return Refused("No se puede leer el final del archivo ZIP");
                }
                // The declared size leaves out the 12 bytes of signature and size field, and it
                // must cover at least the fixed part and at most the bytes read.
                const uint64_t declared = Little(end64Record, 4, 8);
                if (Little(end64Record, 0, 4) != kEnd64Signature || declared < kEnd64Size - 12 ||
                    declared > end64Record.size() - 12) {
                    return Refused(Cp("El registro ZIP64 final del archivo ZIP no es válido"));
                }
                end64Record.resize(static_cast<size_t>(12 + declared));
                if (Little(end64Record, 16, 4) != 0 || Little(end64Record, 20, 4) != 0 ||
                    Little(end64Record, kEnd64DiskCount, 8) != Little(end64Record, kEnd64Count, 8)) {
                    return Refused(Cp("El archivo ZIP ocupa varios discos"));
                }
                // The ZIP64 values replace those of the end record, and the directory must then
                // end before the ZIP64 record.
                count = Little(end64Record, kEnd64Count, 8);
                directory.Size = Little(end64Record, kEnd64DirectorySize, 8);
                directory.Start = Little(end64Record, kEnd64DirectoryStart, 8);
                directoryLimit = end64;
            } else {
                // The bytes were no locator, so none is kept; EndRecordsFor writes one only when
                // End64 is set.
                directory.End64Locator.clear();
            }
        }
        // Written as a subtraction, so that a huge Start plus Size cannot wrap past the limit.
        if (directory.Start > directoryLimit || directory.Size > directoryLimit - directory.Start) {
            return Refused(Cp("El directorio central del archivo ZIP está fuera del archivo"));
        }
        // Every record takes at least kRecordSize bytes, so a count beyond that is refused before
        // any loop trusts it.
        if (count > directory.Size / kRecordSize) {
            return Refused(Cp("El directorio central del archivo ZIP no tiene sitio para las entradas que declara"));
        }
        if (directory.Start < FReadableFrom) {
            return NeedFrom(directory.Start);
        }
        std::string records;
        if (!ReadExactly(FRead, directory.Start, static_cast<size_t>(directory.Size), records)) {
            return Refused("No se puede leer el directorio central del archivo ZIP");
        }
        size_t at = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (at + kRecordSize > records.size() || Little(records, at, 4) != kCentralSignature) {
                return Refused("El directorio central del archivo ZIP termina antes de la entrada " +
                               std::to_string(i + 1));
            }
            TZipRecord entry;
            // Name, extra and comment lengths sit at 28, 30 and 32 in the fixed part of a central
            // header; the record's length is the fixed part plus all three.
            const size_t nameLength = static_cast<size_t>(Little(records, at + 28, 2));
            const size_t extraLength = static_cast<size_t>(Little(records, at + 30, 2));
            const size_t commentLength = static_cast<size_t>(Little(records, at + 32, 2));
            const size_t length = kRecordSize + nameLength + extraLength + commentLength;
            if (at + length > records.size()) {
                return Refused("El directorio central del archivo ZIP termina dentro de la entrada " +
                               std::to_string(i + 1));
            }
            // The whole record is kept so that a rebuilt package can write it back with only its
            // offset changed.
            entry.Raw = records.substr(at, length);
            const std::string& raw = entry.Raw;
            entry.VersionMadeBy = static_cast<uint16_t>(Little(raw, 4, 2));
            entry.Flags = static_cast<uint16_t>(Little(raw, 8, 2));
            entry.Method = static_cast<uint16_t>(Little(raw, 10, 2));
            entry.Crc32 = static_cast<uint32_t>(Little(raw, 16, 4));
            entry.CompressedSize = Little(raw, 20, 4);
            entry.Size = Little(raw, 24, 4);
            entry.LocalOffset = Little(raw, 42, 4);
            entry.ExternalAttributes = static_cast<uint32_t>(Little(raw, 38, 4));
            entry.Name = raw.substr(kRecordSize, nameLength);
            const size_t extraStart = kRecordSize + nameLength;
            if (const std::optional<size_t> offsetAt =
                    ApplyZip64(reinterpret_cast<const uint8_t*>(raw.data()) + extraStart, extraLength, entry.Size,
                               entry.CompressedSize, entry.LocalOffset)) {
                // OffsetField is set here only when the offset came from the ZIP64 extra field.
                entry.OffsetField = extraStart + *offsetAt;
                entry.OffsetIn64 = true;
            }
            // Each local header must start early enough that its fixed part ends by the directory
            // start, which ReadRemoteZip relies on for its spans.
            if (entry.LocalOffset > directory.Start || directory.Start - entry.LocalOffset < kLocalSize) {
                return Refused("La entrada " + Quoted(Utf8ToCp1252(entry.Name)) +
                               Cp(" del archivo ZIP empieza fuera de la zona de datos"));
            }
            directory.Records.push_back(std::move(entry));
            at += length;
        }
        TZipDirectoryReading reading;
        reading.Directory = std::move(directory);
        return reading;
    }

private:
    static TZipDirectoryReading Refused(const std::string& why) {
        TZipDirectoryReading reading;
        reading.Reason = why;
        return reading;
    }
    TZipDirectoryReading NeedFrom(uint64_t offset) const {
        TZipDirectoryReading reading;
        reading.Needed = true;
        // The start asked for is never above the bytes already readable, so each further request
        // covers more.
        reading.NeededFrom = std::min(offset, FReadableFrom);
        return reading;
    }

    uint64_t FFileSize;
    // Held by reference, so the reader must not outlive the read it was given; ReadZipDirectory
    // keeps it to a single call.
    const TReadAt& FRead;
    uint64_t FReadableFrom;
};

} // namespace

TZipDirectoryReading ReadZipDirectory(uint64_t fileSize, const TReadAt& read, uint64_t readableFrom) {
    return TDirectoryReader(fileSize, read, readableFrom).Run();
}

// Writes the ZIP64 record, then the locator, then the end record. The ZIP64 record is to follow
// the directory directly, so the locator points at start + size.
std::string EndRecordsFor(const TZipDirectory& directory, uint64_t count, uint64_t start, uint64_t size) {
    std::string records;
    if (!directory.End64.empty()) {
        std::string end64 = directory.End64;
        PutLittle(end64, kEnd64DiskCount, count, 8);
        PutLittle(end64, kEnd64Count, count, 8);
        PutLittle(end64, kEnd64DirectorySize, size, 8);
        PutLittle(end64, kEnd64DirectoryStart, start, 8);
        std::string locator = directory.End64Locator;
        PutLittle(locator, kLocatorEnd64, start + size, 8);
        records += end64 + locator;
    }
    std::string end = directory.End;
    PatchField(end, kEndDiskCount, count, 2);
    PatchField(end, kEndCount, count, 2);
    PatchField(end, kEndDirectorySize, size, 4);
    PatchField(end, kEndDirectoryStart, start, 4);
    return records + end;
}

// Any refusal, or a need for more bytes, yields nothing, as does a local header that cannot be
// read or lacks its signature.
std::optional<TZipLayout> ReadZipLayout(uint64_t fileSize, const TReadAt& read) {
    const TZipDirectoryReading reading = ReadZipDirectory(fileSize, read);
    if (!reading.Directory) {
        return std::nullopt;
    }
    TZipLayout layout;
    layout.DirectoryStart = reading.Directory->Start;
    std::string local;
    for (const TZipRecord& record : reading.Directory->Records) {
        if (!ReadExactly(read, record.LocalOffset, kLocalSize, local) || Little(local, 0, 4) != kLocalSignature) {
            return std::nullopt;
        }
        TZipSpan span;
        span.Name = record.Name;
        span.Start = record.LocalOffset;
        span.Size = record.Size;
        // The span uses the name and extra lengths of the local header at 26 and 28, which may
        // differ from the central record's, and it ends after the compressed data, leaving out any
        // data descriptor.
        span.End =
            record.LocalOffset + kLocalSize + Little(local, 26, 2) + Little(local, 28, 2) + record.CompressedSize;
        layout.Entries.push_back(std::move(span));
    }
    return layout;
}

std::optional<std::string> OverlappingEntries(const TZipLayout& layout) {
    std::vector<const TZipSpan*> spans;
    for (const TZipSpan& span : layout.Entries) {
        spans.push_back(&span);
    }
    // Once sorted by start, checking neighbours is enough: if an entry ran into one further on, it
    // would also run past the start of the next one.
    std::sort(spans.begin(), spans.end(), [](const TZipSpan* a, const TZipSpan* b) { return a->Start < b->Start; });
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i]->End > layout.DirectoryStart) {
            return "La entrada " + Quoted(Utf8ToCp1252(spans[i]->Name)) +
                   Cp(" del archivo ZIP invade su directorio central; el paquete está dañado");
        }
        if (i + 1 < spans.size() && spans[i]->End > spans[i + 1]->Start) {
            return "Las entradas " + Quoted(Utf8ToCp1252(spans[i]->Name)) + " y " +
                   Quoted(Utf8ToCp1252(spans[i + 1]->Name)) +
                   Cp(" del archivo ZIP comparten sus datos; el paquete está dañado");
        }
    }
    return std::nullopt;
}
