#include "FileZipperNvt.h"

#include "Cp1252.h"
#include "Deflate64Nvt.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"

#include <bzlib.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <string_view>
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

// Receives an entry's decoded bytes: counts them against the declared size,
// keeps the checksum and writes them out.
class TEntryWriter final : public IByteSink {
public:
    TEntryWriter(int fd, zip_uint64_t declaredSize) : FFd(fd), FDeclared(declaredSize) {}

    void Write(const uint8_t* data, size_t size) override {
        if (size > FDeclared - FWritten) {
            // More bytes than the header declares: damaged, and never filling the disk beyond it.
            throw ENvtError(kCrcMismatch);
        }
        FCrc = crc32_z(FCrc, data, size);
        std::string error;
        if (!WriteAll(FFd, data, size, &error)) {
            throw ENvtError(kCannotCreateFile + std::string(": ") + error);
        }
        FWritten += size;
    }

    void Finish(zip_uint32_t expectedCrc) const {
        if (FWritten != FDeclared || FCrc != expectedCrc) {
            throw ENvtError(kCrcMismatch);
        }
    }

private:
    int FFd;
    zip_uint64_t FDeclared;
    zip_uint64_t FWritten = 0;
    uLong FCrc = crc32_z(0, nullptr, 0);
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

class TExtraction final {
public:
    TExtraction(zip_t* archive, std::filesystem::path target) : FArchive(archive), FTarget(std::move(target)) {}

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
                throw ENvtError(
                    "La entrada " + Quoted(names.back().Name) +
                    Cp(" del archivo ZIP es un enlace simbólico; no se extrae nada fuera de la carpeta de destino"));
            }
            executable.push_back(exec);
        }
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            const TEntryName& entry = names[i];
            if (!entryFilter.empty() && fnmatch(Cp1252ToUtf8(entryFilter).c_str(), entry.Name.c_str(), 0) != 0) {
                continue;
            }
            if (entry.IsFolder) {
                MakeFolders(entry.Parts, entry.Parts.size());
            } else {
                MakeFolders(entry.Parts, entry.Parts.size() - 1);
                ExtractFile(i, entry, executable[i]);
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

    void ExtractFile(zip_uint64_t index, const TEntryName& entry, bool executable) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(FArchive, index, 0, &stat) != 0) {
            throw ENvtError("No se puede leer la entrada " + Quoted(entry.Name) +
                            " del archivo ZIP: " + zip_strerror(FArchive));
        }
        const zip_uint64_t wanted = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        if ((stat.valid & wanted) != wanted) {
            Damaged(entry.Name, "faltan datos de su cabecera");
        }
        if (stat.encryption_method != ZIP_EM_NONE) {
            throw ENvtError("La entrada " + Quoted(entry.Name) +
                            Cp(" del archivo ZIP está cifrada; los paquetes de programas no llevan contraseña"));
        }
        if (!IsSupportedMethod(stat.comp_method)) {
            throw ENvtError(kMethodNotSupported);
        }
        TRawEntry raw(FArchive, index, entry.Name);

        std::filesystem::path path = FTarget;
        for (const std::string& part : entry.Parts) {
            path /= part;
        }
        std::string error;
        TFileHandle file = CreateFileWrite(path, error, executable ? 0777 : 0666);
        if (!file.IsOpen()) {
            throw ENvtError(kCannotCreateFile);
        }
        try {
            TEntryWriter out(file.Fd(), stat.size);
            switch (stat.comp_method) {
            case ZIP_CM_STORE:
                CopyStored(raw, out);
                break;
            case ZIP_CM_DEFLATE:
                InflateDeflate(raw, out, entry.Name);
                break;
            case ZIP_CM_DEFLATE64:
                DecodeDeflate64(raw, out, entry.Name);
                break;
            default:
                DecompressBzip2(raw, out, entry.Name);
                break;
            }
            out.Finish(stat.crc);
            if (!file.Close(&error)) {
                throw ENvtError(kCannotCreateFile + std::string(": ") + error);
            }
        } catch (...) {
            // A damaged file is worse than a missing one: nobody mistakes a missing one for the new version.
            file.Close();
            DeleteFileNvt(path);
            throw;
        }
    }

    zip_t* FArchive;
    std::filesystem::path FTarget;
    std::unordered_set<std::string> FKnownFolders;
};

std::filesystem::path TargetFolder(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return ToPath(folder);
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
    // libzip owns the duplicate; this handle keeps the lock until the end.
    const int copy = dup(file.Fd());
    if (copy < 0) {
        throw ENvtError("No se puede abrir el archivo \"" + archivePath + "\": " + SystemErrorText(errno));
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
    TExtraction(archive.get(), TargetFolder(targetFolder)).Run(entryFilter);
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
