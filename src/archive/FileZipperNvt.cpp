#include "FileZipperNvt.h"

#include "Cp1252.h"
#include "Deflate64Nvt.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"

#include <bzlib.h>
#include <fnmatch.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// The texts the update engine and its users know from the suite's earlier reader.
const char* const kCrcMismatch = "CRC mismatch";
const char* const kCannotCreateFile = "Cannot create file";
const char* const kMethodNotSupported = "Compression algorithm is not supported";

constexpr size_t kChunkSize = 256 * 1024;

struct TZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct TZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using TZipPtr = std::unique_ptr<zip_t, TZipDiscard>;
using TZipFilePtr = std::unique_ptr<zip_file_t, TZipFileClose>;

std::string Quoted(std::string_view utf8) {
    return "\"" + Utf8ToCp1252(utf8) + "\"";
}

// One entry's name, split into the parts of its relative path.
struct TEntryName {
    std::string Name; // UTF-8, "\" turned into "/"
    std::vector<std::string> Parts;
    bool IsFolder = false;
};

bool IsDriveLetter(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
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
    const auto refuse = [&](const std::string& why) {
        throw ENvtError("La entrada " + Quoted(entry.Name) + " del archivo ZIP " + why +
                        "; no se extrae nada fuera de la carpeta de destino");
    };
    if (entry.Name.front() == '/') {
        refuse("tiene una ruta absoluta");
    }
    entry.IsFolder = entry.Name.back() == '/';
    size_t start = 0;
    while (start <= entry.Name.size()) {
        size_t end = entry.Name.find('/', start);
        if (end == std::string::npos) {
            end = entry.Name.size();
        }
        std::string part = entry.Name.substr(start, end - start);
        if (entry.Parts.empty() && IsDriveLetter(part)) {
            refuse("empieza por una letra de unidad");
        }
        if (part == "..") {
            refuse("sale de la carpeta de destino");
        }
        if (!part.empty() && part != ".") {
            entry.Parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    if (entry.Parts.empty()) {
        refuse(Cp("no nombra ningún archivo"));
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
    const mode_t mode = attributes >> 16;
    executable = (mode & 0111) != 0;
    return S_ISLNK(mode);
}

// The file layer's own message names the file and the system's reason, which
// the user needs to find the program that holds it or the disk that is full.
std::string CannotCreate(const std::string& reason) {
    return kCannotCreateFile + std::string(": ") + reason;
}
std::string CannotWrite(const std::filesystem::path& path, const std::string& reason) {
    return CannotCreate("No se puede escribir el archivo \"" + FromPath(path) + "\": " + reason);
}

// Receives an entry's decoded bytes: counts them against the declared size,
// keeps the checksum and writes them out.
class TEntryWriter final : public IByteSink {
public:
    TEntryWriter(int fd, std::filesystem::path path, zip_uint64_t declaredSize)
        : FFd(fd), FPath(std::move(path)), FDeclared(declaredSize) {}
    TEntryWriter(std::vector<uint8_t>& memory, zip_uint64_t declaredSize) : FMemory(&memory), FDeclared(declaredSize) {
        memory.reserve(static_cast<size_t>(declaredSize));
    }

    void Write(const uint8_t* data, size_t size) override {
        if (size > FDeclared - FWritten) {
            // More bytes than the header declares: damaged, and never filling the disk beyond it.
            throw ENvtError(kCrcMismatch);
        }
        FCrc = libdeflate_crc32(FCrc, data, size);
        FWritten += size;
        if (FMemory) {
            FMemory->insert(FMemory->end(), data, data + size);
            return;
        }
        std::string error;
        if (!WriteAll(FFd, data, size, &error)) {
            throw ENvtError(CannotWrite(FPath, error));
        }
    }

    void Finish(zip_uint32_t expectedCrc) const {
        if (FWritten != FDeclared || FCrc != expectedCrc) {
            throw ENvtError(kCrcMismatch);
        }
    }

private:
    int FFd = -1;
    std::filesystem::path FPath;
    std::vector<uint8_t>* FMemory = nullptr;
    zip_uint64_t FDeclared;
    zip_uint64_t FWritten = 0;
    uint32_t FCrc = 0;
};

// The entry's compressed bytes as libzip hands them out.
class TRawEntry final : public IByteSource {
public:
    TRawEntry(zip_t* archive, zip_uint64_t index, const std::string& name) : FName(name) {
        FFile.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
        if (!FFile) {
            throw ENvtError("No se puede leer la entrada " + Quoted(FName) +
                            " del archivo ZIP: " + zip_strerror(archive));
        }
    }

    size_t Read(uint8_t* buffer, size_t size) override {
        const zip_int64_t n = zip_fread(FFile.get(), buffer, size);
        if (n < 0) {
            // libzip checks stored entries itself.
            if (zip_error_code_zip(zip_file_get_error(FFile.get())) == ZIP_ER_CRC) {
                throw ENvtError(kCrcMismatch);
            }
            throw ENvtError("No se puede leer la entrada " + Quoted(FName) +
                            " del archivo ZIP: " + zip_file_strerror(FFile.get()));
        }
        return static_cast<size_t>(n);
    }

private:
    std::string FName;
    TZipFilePtr FFile;
};

[[noreturn]] void Damaged(const std::string& name, const std::string& why) {
    throw ENvtError("Los datos de la entrada " + Quoted(name) + Cp(" del archivo ZIP están dañados: ") + why);
}

void CopyStored(TRawEntry& raw, TEntryWriter& out) {
    std::vector<uint8_t> buffer(kChunkSize);
    while (const size_t n = raw.Read(buffer.data(), buffer.size())) {
        out.Write(buffer.data(), n);
    }
}

void InflateDeflate(TRawEntry& raw, TEntryWriter& out, const std::string& name) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    std::vector<uint8_t> input(kChunkSize);
    std::vector<uint8_t> output(kChunkSize);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            stream.avail_in = static_cast<uInt>(raw.Read(input.data(), input.size()));
            stream.next_in = input.data();
            if (stream.avail_in == 0) {
                Damaged(name, "el flujo comprimido termina antes de tiempo");
            }
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            Damaged(name, stream.msg ? stream.msg : Cp("datos no válidos"));
        }
        out.Write(output.data(), output.size() - stream.avail_out);
    }
}

void DecompressBzip2(TRawEntry& raw, TEntryWriter& out, const std::string& name) {
    std::vector<uint8_t> input(kChunkSize);
    std::vector<uint8_t> output(kChunkSize);
    bz_stream stream{};
    size_t pending = raw.Read(input.data(), input.size());
    size_t offset = 0;
    if (pending == 0) {
        Damaged(name, Cp("el flujo comprimido está vacío"));
    }
    // A writer may put several bzip2 streams one after another.
    while (pending > 0) {
        stream = bz_stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            throw std::bad_alloc();
        }
        const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, BZ2_bzDecompressEnd);
        stream.next_in = reinterpret_cast<char*>(input.data() + offset);
        stream.avail_in = static_cast<unsigned>(pending);
        int result = BZ_OK;
        while (result != BZ_STREAM_END) {
            if (stream.avail_in == 0) {
                stream.avail_in = static_cast<unsigned>(raw.Read(input.data(), input.size()));
                stream.next_in = reinterpret_cast<char*>(input.data());
                if (stream.avail_in == 0) {
                    Damaged(name, "el flujo comprimido termina antes de tiempo");
                }
            }
            stream.next_out = reinterpret_cast<char*>(output.data());
            stream.avail_out = static_cast<unsigned>(output.size());
            result = BZ2_bzDecompress(&stream);
            if (result != BZ_OK && result != BZ_STREAM_END) {
                Damaged(name, Cp("datos bzip2 no válidos"));
            }
            out.Write(output.data(), output.size() - stream.avail_out);
        }
        pending = stream.avail_in;
        offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(stream.next_in) - input.data());
        if (pending == 0) {
            pending = raw.Read(input.data(), input.size());
            offset = 0;
        }
    }
}

void DecodeDeflate64(TRawEntry& raw, TEntryWriter& out, const std::string& name) {
    try {
        Inflate64(raw, out);
    } catch (const EDeflate64Error& e) {
        Damaged(name, e.what());
    }
}

bool IsSupportedMethod(zip_uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_DEFLATE64 || method == ZIP_CM_BZIP2;
}

// Entries up to this size are decoded whole, ahead of the writing, on the second core.
constexpr zip_uint64_t kWholeLimit = 2 * 1024 * 1024;
// What decoded entries may wait in memory for their turn, so memory stays
// bounded whatever the package's size.
constexpr zip_uint64_t kAheadBudget = 12 * 1024 * 1024;

struct TLibdeflateFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One entry of the package as the extraction handles it, in archive order.
struct TJob {
    zip_uint64_t Index = 0;
    const TEntryName* Name = nullptr;
    bool Executable = false;
    zip_stat_t Stat{};
    bool Whole = false; // decoded into memory before its file is created
};

// A decoded entry waiting for its turn, or the reason it could not be decoded.
struct TDecoded {
    std::vector<uint8_t> Data;
    std::exception_ptr Error;
};

void DecodeStream(TRawEntry& raw, TEntryWriter& out, const TJob& job) {
    switch (job.Stat.comp_method) {
    case ZIP_CM_STORE:
        CopyStored(raw, out);
        break;
    case ZIP_CM_DEFLATE:
        InflateDeflate(raw, out, job.Name->Name);
        break;
    case ZIP_CM_DEFLATE64:
        DecodeDeflate64(raw, out, job.Name->Name);
        break;
    default:
        DecompressBzip2(raw, out, job.Name->Name);
        break;
    }
    out.Finish(job.Stat.crc);
}

// Decodes a small entry into memory. Deflate goes through libdeflate, which
// decodes whole buffers about twice as fast as zlib's streaming inflate.
std::vector<uint8_t> DecodeWhole(zip_t* archive, const TJob& job, std::vector<uint8_t>& raw,
                                 libdeflate_decompressor* deflater) {
    TRawEntry source(archive, job.Index, job.Name->Name);
    std::vector<uint8_t> data;
    if (job.Stat.comp_method != ZIP_CM_DEFLATE) {
        TEntryWriter out(data, job.Stat.size);
        DecodeStream(source, out, job);
        return data;
    }
    const auto compressed = static_cast<size_t>(job.Stat.comp_size);
    raw.resize(compressed + 1);
    size_t got = 0;
    while (got < raw.size()) {
        const size_t n = source.Read(raw.data() + got, raw.size() - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got != compressed) {
        Damaged(job.Name->Name, Cp("su tamaño comprimido no es el declarado"));
    }
    data.resize(static_cast<size_t>(job.Stat.size));
    size_t produced = 0;
    switch (libdeflate_deflate_decompress(deflater, raw.data(), compressed, data.data(), data.size(), &produced)) {
    case LIBDEFLATE_SUCCESS:
        break;
    case LIBDEFLATE_SHORT_OUTPUT:
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        throw ENvtError(kCrcMismatch);
    default:
        Damaged(job.Name->Name, Cp("datos no válidos"));
    }
    if (produced != data.size() || libdeflate_crc32(0, data.data(), data.size()) != job.Stat.crc) {
        throw ENvtError(kCrcMismatch);
    }
    return data;
}

// Decodes the small entries ahead of the writer, in archive order, on its own
// handle of the archive; the writer decodes the entry it has reached itself
// when the helper has not taken it yet, so both cores decode. The helper never
// touches the file system, so the order of what appears in the target and the
// failure rules stay those of one thread.
class TDecoderAhead final {
public:
    TDecoderAhead(const std::vector<TJob>& jobs, zip_t* ownArchive, zip_t* aheadArchive)
        : FOwnArchive(ownArchive), FAheadArchive(aheadArchive) {
        for (const TJob& job : jobs) {
            if (job.Whole) {
                FWhole.push_back(&job);
            }
        }
        FSlots.resize(FWhole.size());
        if (!FWhole.empty() && FAheadArchive) {
            FThread = std::thread([this] { Work(); });
        }
    }
    ~TDecoderAhead() {
        {
            const std::lock_guard lock(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    TDecoderAhead(const TDecoderAhead&) = delete;
    TDecoderAhead& operator=(const TDecoderAhead&) = delete;

    // The next small entry, in archive order: its data, or the reason it has none.
    TDecoded Take() {
        std::unique_lock lock(FMutex);
        const size_t k = FTaken++;
        if (FClaimed == k) {
            ++FClaimed;
            lock.unlock();
            return Decode(*FWhole[k], FOwnArchive, FOwnRaw, FOwnDeflater);
        }
        FChanged.wait(lock, [&] { return FSlots[k].Done; });
        TDecoded decoded = std::move(FSlots[k].Result);
        FAhead -= decoded.Data.size();
        FChanged.notify_all();
        return decoded;
    }

private:
    struct TSlot {
        bool Done = false;
        TDecoded Result;
    };
    using TDeflaterPtr = std::unique_ptr<libdeflate_decompressor, TLibdeflateFree>;

    static TDecoded Decode(const TJob& job, zip_t* archive, std::vector<uint8_t>& raw, TDeflaterPtr& deflater) {
        TDecoded decoded;
        try {
            if (!deflater) {
                deflater.reset(libdeflate_alloc_decompressor());
                if (!deflater) {
                    throw std::bad_alloc();
                }
            }
            decoded.Data = DecodeWhole(archive, job, raw, deflater.get());
        } catch (...) {
            decoded.Error = std::current_exception();
        }
        return decoded;
    }

    void Work() {
        std::vector<uint8_t> raw;
        TDeflaterPtr deflater;
        for (;;) {
            size_t k = 0;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [&] {
                    return FStop || FClaimed == FWhole.size() || FAhead == 0 ||
                           FAhead + FWhole[FClaimed]->Stat.size <= kAheadBudget;
                });
                if (FStop || FClaimed == FWhole.size()) {
                    return;
                }
                k = FClaimed++;
            }
            TDecoded decoded = Decode(*FWhole[k], FAheadArchive, raw, deflater);
            const bool failed = decoded.Error != nullptr;
            {
                const std::lock_guard lock(FMutex);
                FAhead += decoded.Data.size();
                FSlots[k].Result = std::move(decoded);
                FSlots[k].Done = true;
                FStop = FStop || failed; // the extraction ends at that entry
            }
            FChanged.notify_all();
        }
    }

    zip_t* FOwnArchive;
    zip_t* FAheadArchive;
    std::vector<const TJob*> FWhole;
    std::vector<TSlot> FSlots;
    std::vector<uint8_t> FOwnRaw;
    TDeflaterPtr FOwnDeflater;
    std::mutex FMutex;
    std::condition_variable FChanged;
    size_t FClaimed = 0; // small entries taken for decoding by either thread
    size_t FTaken = 0;   // small entries handed to the writer
    zip_uint64_t FAhead = 0;
    bool FStop = false;
    std::thread FThread;
};

class TExtraction final {
public:
    TExtraction(zip_t* archive, zip_t* aheadArchive, std::filesystem::path target)
        : FArchive(archive), FAheadArchive(aheadArchive), FTarget(std::move(target)) {}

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
                throw ENvtError("La entrada " + Quoted(names.back().Name) +
                                Cp(" del archivo ZIP es un enlace simbólico; no se extrae nada fuera de la carpeta "
                                   "de destino"));
            }
            executable.push_back(exec);
        }
        std::vector<TJob> jobs;
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            if (!entryFilter.empty() && fnmatch(Cp1252ToUtf8(entryFilter).c_str(), names[i].Name.c_str(), 0) != 0) {
                continue;
            }
            TJob job;
            job.Index = i;
            job.Name = &names[i];
            job.Executable = executable[i];
            zip_stat_init(&job.Stat);
            if (!names[i].IsFolder) {
                if (zip_stat_index(FArchive, i, 0, &job.Stat) != 0) {
                    throw ENvtError("No se puede leer la entrada " + Quoted(names[i].Name) +
                                    " del archivo ZIP: " + zip_strerror(FArchive));
                }
                const zip_uint64_t wanted = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                                            ZIP_STAT_ENCRYPTION_METHOD;
                job.Whole = (job.Stat.valid & wanted) == wanted && job.Stat.encryption_method == ZIP_EM_NONE &&
                            IsSupportedMethod(job.Stat.comp_method) && job.Stat.size <= kWholeLimit &&
                            job.Stat.comp_size <= kWholeLimit;
            }
            jobs.push_back(job);
        }
        TDecoderAhead ahead(jobs, FArchive, FAheadArchive);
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
            const std::filesystem::path folder = FTarget / relative;
            if (mkdir(folder.c_str(), 0777) != 0) {
                const int reason = errno;
                if (reason != EEXIST || !DirectoryExists(folder)) {
                    throw ENvtError("No se pudo crear la carpeta \"" + FromPath(folder) +
                                    "\": " + SystemErrorText(reason == EEXIST ? ENOTDIR : reason));
                }
            }
            FKnownFolders.insert(relative);
        }
    }

    void ExtractFile(const TJob& job, TDecoderAhead& ahead) {
        const zip_stat_t& stat = job.Stat;
        const zip_uint64_t wanted = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        if ((stat.valid & wanted) != wanted) {
            Damaged(job.Name->Name, "faltan datos de su cabecera");
        }
        if (stat.encryption_method != ZIP_EM_NONE) {
            throw ENvtError("La entrada " + Quoted(job.Name->Name) +
                            Cp(" del archivo ZIP está cifrada; los paquetes de programas no llevan contraseña"));
        }
        if (!IsSupportedMethod(stat.comp_method)) {
            throw ENvtError(kMethodNotSupported);
        }
        std::filesystem::path path = FTarget;
        for (const std::string& part : job.Name->Parts) {
            path /= part;
        }
        std::string error;
        if (job.Whole) {
            TDecoded decoded = ahead.Take();
            if (decoded.Error) {
                std::rethrow_exception(decoded.Error);
            }
            TFileHandle file = CreateFileWrite(path, error, job.Executable ? 0777 : 0666);
            if (!file.IsOpen()) {
                throw ENvtError(CannotCreate(error));
            }
            if (!WriteAll(file.Fd(), decoded.Data.data(), decoded.Data.size(), &error) || !file.Close(&error)) {
                file.Close();
                DeleteFileNvt(path);
                throw ENvtError(CannotWrite(path, error));
            }
            return;
        }
        TRawEntry raw(FArchive, job.Index, job.Name->Name);
        TFileHandle file = CreateFileWrite(path, error, job.Executable ? 0777 : 0666);
        if (!file.IsOpen()) {
            throw ENvtError(CannotCreate(error));
        }
        try {
            TEntryWriter out(file.Fd(), path, stat.size);
            DecodeStream(raw, out, job);
            if (!file.Close(&error)) {
                throw ENvtError(CannotWrite(path, error));
            }
        } catch (...) {
            // A damaged file is worse than a missing one: nobody mistakes a missing one for the new version.
            file.Close();
            DeleteFileNvt(path);
            throw;
        }
    }

    zip_t* FArchive;
    zip_t* FAheadArchive;
    std::filesystem::path FTarget;
    std::unordered_set<std::string> FKnownFolders;
};

std::filesystem::path TargetFolder(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return ToPath(folder);
}

// libzip owns a duplicate of the descriptor; the handle keeps the lock until the end.
TZipPtr OpenZip(const TFileHandle& file, const std::string& notZip) {
    const int copy = dup(file.Fd());
    if (copy < 0) {
        throw ENvtError(notZip + ": " + SystemErrorText(errno));
    }
    int zipError = 0;
    TZipPtr archive(zip_fdopen(copy, ZIP_RDONLY, &zipError));
    if (!archive) {
        close(copy);
        zip_error_t details;
        zip_error_init_with_code(&details, zipError);
        const std::string reason = zip_error_strerror(&details);
        zip_error_fini(&details);
        throw ENvtError(notZip + ": " + reason);
    }
    return archive;
}

void Extract(const std::string& archivePath, const std::string& entryFilter, const std::string& targetFolder) {
    std::string error;
    TFileHandle file = OpenFileRead(ToPath(archivePath), TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    const std::string notZip = "El archivo \"" + archivePath + Cp("\" no es un archivo ZIP válido");
    struct stat info {};
    if (fstat(file.Fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        // libzip would take an empty file for an empty archive.
        throw ENvtError(notZip);
    }
    TZipPtr archive = OpenZip(file, notZip);
    // The second handle has its own file position, for the decoder ahead.
    std::string secondError;
    TFileHandle second = OpenFileRead(ToPath(archivePath), TShareMode::ReadOnly, secondError);
    TZipPtr aheadArchive = second.IsOpen() ? OpenZip(second, notZip) : nullptr;
    TExtraction(archive.get(), aheadArchive.get(), TargetFolder(targetFolder)).Run(entryFilter);
}

} // namespace

TnvtFileZipper::TnvtFileZipper() = default;
TnvtFileZipper::~TnvtFileZipper() = default;

bool TnvtFileZipper::ExtractArchive(const std::string& archivePath, const std::string& entryFilter,
                                    const std::string& targetFolder, std::string& errorText) {
    try {
        Extract(archivePath, entryFilter, targetFolder);
        return true;
    } catch (const std::bad_alloc&) {
        errorText = "No hay memoria suficiente para extraer el archivo \"" + archivePath + "\"";
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    return false;
}
