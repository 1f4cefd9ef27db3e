// SPDX-License-Identifier: MIT
#include "PackageByPartsNvt.h"

#include "Cp1252.h"
#include "EntryNamesNvt.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "Sha256Nvt.h"
#include "SignedSiteNvt.h"
#include "StagedFileNvt.h"
#include "ZipContentNvt.h"
#include "ZipDeltaNvt.h"

#include <map>
#include <set>
#include <vector>

namespace {

// The spool of the fetched bytes, at their offsets in the package (a sparse
// file: what is not fetched takes no room); it goes when the fetch ends.
class TSpool final {
public:
    explicit TSpool(std::filesystem::path path) : FPath(std::move(path)) {}
    ~TSpool() {
        FFile.Close();
        DeleteFileNvt(FPath);
    }
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    bool Open(std::string& error) {
        FFile = CreateFileWrite(FPath, error, 0600);
        return FFile.IsOpen();
    }
    void Write(uint64_t offset, const char* data, size_t size) {
        std::string error;
        if (!WriteAt(FFile.Fd(), offset, data, size, error)) {
            throw ENvtError("No se puede escribir el archivo \"" + FromPath(FPath) + "\": " + error);
        }
    }
    // Every fetched byte is in: the spool is read from now on.
    bool StartReading(std::string& error) {
        if (!FFile.Close(&error)) {
            return false;
        }
        FFile = OpenFileRead(FPath, TShareMode::ReadOnly, error);
        return FFile.IsOpen();
    }
    size_t Read(uint64_t offset, size_t size, uint8_t* buffer) const {
        return ReadAt(FFile.Fd(), offset, size, buffer);
    }

private:
    std::filesystem::path FPath;
    TFileHandle FFile;
};

// Whether the file under the target folder is what the entry would leave
// there: the same size, the same mode after the extraction, and the same
// CRC-32 (the directory's) or, on a signed site, the same SHA-256 (the
// publisher's). A file that cannot be read is not.
class TInstalledFiles final {
public:
    TInstalledFiles(const std::string& targetFolder, const std::vector<const TPublishedEntry*>* signedEntries)
        : FTargets(targetFolder), FSigned(signedEntries != nullptr) {
        if (signedEntries != nullptr) {
            for (const TPublishedEntry* entry : *signedEntries) {
                FSignedEntries.emplace(entry->Name, entry);
            }
        }
    }

    bool AlreadyThere(const TRemoteEntry& entry) {
        const std::filesystem::path local = FTargets.PathOf(entry.Relative);
        const TFileStatus status = FileStatusOf(local, false);
        if (!status.IsRegular || status.Size != entry.Record->Size ||
            !TStagedFile::KeepsMode(local, entry.Executable)) {
            return false;
        }
        if (FSigned) {
            const TPublishedEntry* published = Signed(entry.Record->Name);
            return published != nullptr && FileHasDigest(local, published->Size, published->Sha256);
        }
        std::string error;
        const std::optional<uint32_t> crc = FileCrc32(local, error);
        return crc && *crc == entry.Record->Crc32;
    }

    const TPublishedEntry* Signed(const std::string& storedName) const {
        const auto found = FSignedEntries.find(storedName);
        return found == FSignedEntries.end() ? nullptr : found->second;
    }

private:
    TEntryTargets FTargets;
    bool FSigned;
    std::map<std::string, const TPublishedEntry*> FSignedEntries;
};

// Every file entry of the rebuilt package against the publisher's list:
// listed, with its size and SHA-256. Throws ENvtError with the reason.
void CheckSignedEntries(const std::filesystem::path& packagePath, const TInstalledFiles& installed) {
    std::string error;
    std::vector<char> buffer(1024 * 1024);
    const bool read = ForEachEntryContent(
        packagePath,
        [&](const std::string& name, const TEntryRead& readSome) {
            const TPublishedEntry* published = installed.Signed(name);
            TCountingHash hash;
            for (size_t got; (got = readSome(buffer.data(), buffer.size())) != 0;) {
                hash.Add(buffer.data(), got);
            }
            if (published == nullptr || published->Size != hash.Size || published->Sha256 != hash.Hash.Final()) {
                throw ENvtError(Cp("La entrada \"") + Utf8ToCp1252(name) + "\" del paquete \"" +
                                FromPath(packagePath.filename()) +
                                Cp("\" no es la que firmó el editor (su tamaño o su resumen SHA-256 no coinciden)."));
            }
        },
        error);
    if (!read) {
        throw ENvtError(error);
    }
}

// The file entries a plan leaves out: their files are installed already.
std::vector<std::string> LeftOut(const TRemoteZip& zip, const TDeltaPlan& plan) {
    std::vector<bool> kept(zip.Entries.size(), false);
    for (const size_t index : plan.Kept) {
        kept[index] = true;
    }
    std::vector<std::string> unchanged;
    for (size_t index = 0; index < zip.Entries.size(); ++index) {
        if (!kept[index] && !zip.Entries[index].IsFolder) {
            unchanged.push_back(zip.Entries[index].Relative);
        }
    }
    return unchanged;
}

} // namespace

TPartsResult FetchPackageByParts(THttpTransfer& http, const std::string& url, const std::filesystem::path& packagePath,
                                 const std::string& targetFolder,
                                 const std::vector<const TPublishedEntry*>* signedEntries, std::string& explanation,
                                 std::string& errorText, const TPartsOptions& options) {
    TPartsResult result;
    auto failed = [&](const std::string& reason) {
        DeleteFileNvt(packagePath);
        explanation = THttpTransfer::FailureExplanation();
        errorText = reason;
        result.State = TPartsState::Failed;
        return result;
    };
    // A request that did not bring its ranges: failed, or a whole download instead.
    auto stopped = [&](TRangeResult got) {
        result.State = got == TRangeResult::Failed ? TPartsState::Failed : TPartsState::Whole;
        return result;
    };
    // The end of the package: its size, its version on the site and its directory.
    std::string tail;
    TRemoteVersion version;
    TRangeResult got = http.FetchTail(url, options.TailBytes, tail, version, explanation, errorText);
    result.Fetched += tail.size();
    if (got != TRangeResult::Ranges) {
        return stopped(got);
    }
    result.PackageSize = version.Size;
    if (tail.size() >= version.Size) {
        // A small package came whole in the first read: it is downloaded.
        std::string error;
        if (!ReplaceFileSafely(packagePath, tail, error)) {
            return failed(error);
        }
        result.State = TPartsState::Downloaded;
        return result;
    }
    TRemoteZipReading reading = ReadRemoteZip(version.Size, tail);
    if (reading.Needed) {
        // A directory larger than the first read: the rest of it, from the same version.
        std::string more(version.Size - reading.Needed->Offset, '\0');
        got = http.FetchRanges(
            url, {{reading.Needed->Offset, version.Size - 1}}, version,
            [&](uint64_t offset, const char* data, size_t size) {
                more.replace(offset - reading.Needed->Offset, size, data, size);
                result.Fetched += size;
            },
            explanation, errorText);
        if (got != TRangeResult::Ranges) {
            return stopped(got);
        }
        reading = ReadRemoteZip(version.Size, more);
        tail = std::move(more);
    }
    if (!reading.Zip) {
        return result; // whatever the extraction would say of it, it says of the whole package
    }
    const TRemoteZip& zip = *reading.Zip;
    if (signedEntries != nullptr) {
        // Every entry the publisher signed is in the package: one left out of
        // the directory would keep an old file the publication replaces.
        std::set<std::string> names;
        for (const TRemoteEntry& entry : zip.Entries) {
            names.insert(entry.Record->Name);
        }
        for (const TPublishedEntry* published : *signedEntries) {
            if (names.count(published->Name) == 0) {
                return failed(Cp("Al paquete \"") + FromPath(packagePath.filename()) + Cp("\" le falta la entrada \"") +
                              Utf8ToCp1252(published->Name) + Cp("\", que firmó el editor."));
            }
        }
    }

    // The entries whose files are not installed as the package has them.
    TInstalledFiles installed(targetFolder, signedEntries);
    const TDeltaPlan plan = PlanZipDelta(
        zip, [&installed](const TRemoteEntry& entry) { return installed.AlreadyThere(entry); }, options.Gap);
    if (plan.FetchBytes * 100 > plan.PackageSize * options.MaxPercent) {
        return result; // most of it changed
    }
    result.Unchanged = LeftOut(zip, plan);

    // Their bytes, each at its offset in the spool, then the package of just those.
    TSpool spool(packagePath.string() + ".partes");
    std::string error;
    if (!spool.Open(error)) {
        return failed(error);
    }
    try {
        spool.Write(zip.TailOffset, tail.data(), tail.size());
        std::vector<TByteRange> ranges;
        for (const TByteSpan& span : plan.Fetch) {
            ranges.push_back({span.Offset, span.Offset + span.Size - 1});
        }
        if (!ranges.empty()) {
            got = http.FetchRanges(
                url, ranges, version,
                [&](uint64_t offset, const char* data, size_t size) {
                    spool.Write(offset, data, size);
                    result.Fetched += size;
                },
                explanation, errorText);
            if (got != TRangeResult::Ranges) {
                return stopped(got);
            }
        }
    } catch (const ENvtError& e) {
        return failed(e.what());
    }
    if (!spool.StartReading(error)) {
        return failed(error);
    }
    if (!RebuildZipDelta(
            zip, plan,
            [&spool](uint64_t offset, size_t size, uint8_t* buffer) { return spool.Read(offset, size, buffer); },
            packagePath, error)) {
        return failed(error);
    }
    if (signedEntries != nullptr) {
        try {
            CheckSignedEntries(packagePath, installed);
        } catch (const ENvtError& e) {
            return failed(e.what());
        }
    }
    result.State = TPartsState::Done;
    return result;
}
