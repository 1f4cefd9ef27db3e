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

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>
#include <stdexcept>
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
// keeps the checksum and passes them on.
class TEntryWriter final : public IByteSink {
public:
    TEntryWriter(IByteSink& next, zip_uint64_t declaredSize) : FNext(next), FDeclared(declaredSize) {}

    void Write(const uint8_t* data, size_t size) override {
        if (size > FDeclared - FWritten) {
            // More bytes than the header declares: damaged, and never filling the disk beyond it.
            throw ENvtError(kCrcMismatch);
        }
        FCrc = crc32_gzip_refl(FCrc, data, size);
        FWritten += size;
        FNext.Write(data, size);
    }

    void Finish(zip_uint32_t expectedCrc) const {
        if (FWritten != FDeclared || FCrc != expectedCrc) {
            throw ENvtError(kCrcMismatch);
        }
    }

private:
    IByteSink& FNext;
    zip_uint64_t FDeclared;
    zip_uint64_t FWritten = 0;
    uint32_t FCrc = 0;
};

class TMemorySink final : public IByteSink {
public:
    TMemorySink(std::vector<uint8_t>& memory, zip_uint64_t declaredSize) : FMemory(memory) {
        memory.reserve(static_cast<size_t>(declaredSize));
    }
    void Write(const uint8_t* data, size_t size) override { FMemory.insert(FMemory.end(), data, data + size); }

private:
    std::vector<uint8_t>& FMemory;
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

// Large deflate entries stream through ISA-L's inflate, about twice as fast as
// zlib's on the suite's packages; its state holds the whole 32 KiB history.
void InflateDeflate(TRawEntry& raw, TEntryWriter& out, const std::string& name) {
    const auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    std::vector<uint8_t> input(kChunkSize);
    std::vector<uint8_t> output(kChunkSize);
    bool inputEnded = false;
    while (state->block_state != ISAL_BLOCK_FINISH) {
        if (state->avail_in == 0 && !inputEnded) {
            state->avail_in = static_cast<uint32_t>(raw.Read(input.data(), input.size()));
            state->next_in = input.data();
            inputEnded = state->avail_in == 0;
        }
        state->next_out = output.data();
        state->avail_out = static_cast<uint32_t>(output.size());
        if (isal_inflate(state.get()) != ISAL_DECOMP_OK) {
            Damaged(name, Cp("datos no válidos"));
        }
        const size_t produced = output.size() - state->avail_out;
        // Bits already read may still finish the stream once the input has ended; nothing more means cut short.
        if (produced == 0 && inputEnded && state->block_state != ISAL_BLOCK_FINISH) {
            Damaged(name, "el flujo comprimido termina antes de tiempo");
        }
        out.Write(output.data(), produced);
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

// What an entry's header must tell before any of its data is decoded.
constexpr zip_uint64_t kWantedStat = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;

bool IsSupportedMethod(zip_uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_DEFLATE64 || method == ZIP_CM_BZIP2;
}

// Entries up to this size are decoded whole, ahead of the writing; larger ones
// are decoded on the second core in chunks that the writer writes as they come,
// so inflating and writing overlap.
constexpr zip_uint64_t kWholeLimit = 2 * 1024 * 1024;
// What decoded data may wait in memory for the writer, whole entries and chunks
// alike, so memory stays bounded whatever the package's size.
constexpr zip_uint64_t kAheadBudget = 6 * 1024 * 1024;
// One chunk of a large entry, written with one call.
constexpr size_t kStreamChunk = 512 * 1024;

using TInflatePtr = std::unique_ptr<inflate_state>;

inflate_state* Inflater(TInflatePtr& state) {
    if (!state) {
        state = std::make_unique<inflate_state>();
    }
    return state.get();
}

// One entry of the package as the extraction handles it, in archive order.
struct TJob {
    zip_uint64_t Index = 0;
    const TEntryName* Name = nullptr;
    bool Executable = false;
    zip_stat_t Stat{};
    bool Decodable = false; // a complete header, a supported method, no encryption
    bool Whole = false;     // decoded into memory before its file is created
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

// Decodes a small entry into memory; deflate in one call, ISA-L's fastest path.
std::vector<uint8_t> DecodeWhole(zip_t* archive, const TJob& job, std::vector<uint8_t>& raw, inflate_state* state) {
    TRawEntry source(archive, job.Index, job.Name->Name);
    std::vector<uint8_t> data;
    if (job.Stat.comp_method != ZIP_CM_DEFLATE) {
        TMemorySink memory(data, job.Stat.size);
        TEntryWriter out(memory, job.Stat.size);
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
    uint8_t none = 0; // an empty entry's output still needs a place
    isal_inflate_init(state);
    state->next_in = raw.data();
    state->avail_in = static_cast<uint32_t>(compressed);
    state->next_out = data.empty() ? &none : data.data();
    state->avail_out = static_cast<uint32_t>(data.size());
    switch (isal_inflate_stateless(state)) {
    case ISAL_DECOMP_OK:
        break;
    case ISAL_OUT_OVERFLOW:
        // More bytes than the header declares.
        throw ENvtError(kCrcMismatch);
    default:
        Damaged(job.Name->Name, Cp("datos no válidos"));
    }
    if (state->avail_out != 0 || crc32_gzip_refl(0, data.data(), data.size()) != job.Stat.crc) {
        throw ENvtError(kCrcMismatch);
    }
    return data;
}

// Unwinds a decoder on the second core once the extraction has ended.
class EDecoderStopped final : public std::runtime_error {
public:
    EDecoderStopped() : std::runtime_error(Cp("La extracción terminó antes que la decodificación")) {}
};

// Decodes the package's entries ahead of the writer, in archive order, on the
// second core: small ones whole, large ones in chunks through a bounded queue.
// The writer decodes a small entry it has reached itself when the helper has
// not taken it yet, so both cores decode. The helper never touches the file
// system, so the order of what appears in the target and the failure rules
// stay those of one thread. Given no handle for the writer, the helper decodes
// everything on the one handle there is.
class TDecoderAhead final {
public:
    TDecoderAhead(const std::vector<TJob>& jobs, zip_t* writerArchive, zip_t* helperArchive)
        : FWriterArchive(writerArchive), FHelperArchive(helperArchive) {
        for (const TJob& job : jobs) {
            if (job.Decodable) {
                FJobs.push_back(&job);
            }
        }
        FSlots.resize(FJobs.size());
        if (!FJobs.empty()) {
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

    // Moves to the next decodable entry, in archive order.
    void Next() {
        const std::lock_guard lock(FMutex);
        FCurrent = FTaken++;
        FOwn = FClaimed == FCurrent && FWriterArchive != nullptr && FJobs[FCurrent]->Whole;
        if (FOwn) {
            ++FClaimed;
        }
    }

    // The current small entry's data; throws the reason it has none.
    std::vector<uint8_t> TakeWhole() {
        if (FOwn) {
            return DecodeWhole(FWriterArchive, *FJobs[FCurrent], FOwnRaw, Inflater(FOwnInflater));
        }
        std::unique_lock lock(FMutex);
        TSlot& slot = FSlots[FCurrent];
        WaitFor(lock, [&] { return slot.Done; });
        if (slot.Error) {
            std::rethrow_exception(slot.Error);
        }
        std::vector<uint8_t> data = std::move(slot.Data);
        FAhead -= data.size();
        lock.unlock();
        FChanged.notify_all();
        return data;
    }

    // Waits until the current large entry is open for decoding; throws the reason it is not.
    void WaitOpened() {
        std::unique_lock lock(FMutex);
        const TSlot& slot = FSlots[FCurrent];
        WaitFor(lock, [&] { return slot.Opened || slot.Done; });
        if (!slot.Opened) {
            std::rethrow_exception(slot.Error);
        }
    }

    // The next chunk of the current large entry, in place of the one written
    // before; false after the last one, once size and checksum were verified.
    // Throws the reason the entry could not be decoded.
    bool NextChunk(std::vector<uint8_t>& chunk) {
        std::unique_lock lock(FMutex);
        if (chunk.capacity() > 0 && FSpare.size() < kSpareChunks) {
            chunk.clear();
            FSpare.push_back(std::move(chunk));
        }
        TSlot& slot = FSlots[FCurrent];
        WaitFor(lock, [&] { return !slot.Chunks.empty() || slot.Done; });
        if (slot.Error) {
            // Whatever came before the fault is not worth writing.
            std::rethrow_exception(slot.Error);
        }
        if (slot.Chunks.empty()) {
            return false;
        }
        chunk = std::move(slot.Chunks.front());
        slot.Chunks.pop_front();
        FAhead -= chunk.size();
        lock.unlock();
        FChanged.notify_all();
        return true;
    }

private:
    // Empty buffers kept for the next chunks, so large entries do not allocate per chunk.
    static constexpr size_t kSpareChunks = 1;

    struct TSlot {
        bool Opened = false; // a large entry's data can be read
        bool Done = false;   // decoded, or failed with Error
        std::vector<uint8_t> Data;
        std::deque<std::vector<uint8_t>> Chunks;
        std::exception_ptr Error;
    };

    // Collects a large entry's decoded bytes into chunks and queues them for the writer.
    class TChunkQueue final : public IByteSink {
    public:
        TChunkQueue(TDecoderAhead& owner, size_t slot) : FOwner(owner), FSlot(slot) {}

        void Write(const uint8_t* data, size_t size) override {
            while (size > 0) {
                if (FFill.capacity() < kStreamChunk) {
                    FFill.reserve(kStreamChunk);
                }
                const size_t n = std::min(size, kStreamChunk - FFill.size());
                FFill.insert(FFill.end(), data, data + n);
                data += n;
                size -= n;
                if (FFill.size() == kStreamChunk) {
                    FOwner.Push(FSlot, FFill);
                }
            }
        }
        void Flush() {
            if (!FFill.empty()) {
                FOwner.Push(FSlot, FFill);
            }
        }

    private:
        TDecoderAhead& FOwner;
        size_t FSlot;
        std::vector<uint8_t> FFill;
    };

    static zip_uint64_t Cost(const TJob& job) { return job.Whole ? job.Stat.size : kStreamChunk; }

    // Hands a full chunk to the writer once the budget has room, and takes a spare buffer for the next one.
    void Push(size_t k, std::vector<uint8_t>& fill) {
        std::unique_lock lock(FMutex);
        // The entry's own queue empty means the writer waits for it: what the writer
        // decoded ahead must not hold the budget against it.
        FChanged.wait(lock, [&] { return FStop || FSlots[k].Chunks.empty() || FAhead + fill.size() <= kAheadBudget; });
        if (FStop) {
            throw EDecoderStopped();
        }
        FAhead += fill.size();
        FSlots[k].Chunks.push_back(std::move(fill));
        fill = std::vector<uint8_t>();
        if (!FSpare.empty()) {
            fill = std::move(FSpare.back());
            FSpare.pop_back();
        }
        lock.unlock();
        FChanged.notify_all();
    }

    void Stream(size_t k) {
        const TJob& job = *FJobs[k];
        TRawEntry raw(FHelperArchive, job.Index, job.Name->Name);
        {
            const std::lock_guard lock(FMutex);
            FSlots[k].Opened = true;
        }
        FChanged.notify_all();
        TChunkQueue queue(*this, k);
        TEntryWriter out(queue, job.Stat.size);
        DecodeStream(raw, out, job);
        queue.Flush();
    }

    void Work() {
        std::vector<uint8_t> raw;
        TInflatePtr inflater;
        for (;;) {
            size_t k = 0;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [&] {
                    return FStop || FFailed || FClaimed == FJobs.size() || FAhead == 0 ||
                           FAhead + Cost(*FJobs[FClaimed]) <= kAheadBudget;
                });
                if (FStop || FFailed || FClaimed == FJobs.size()) {
                    return;
                }
                k = FClaimed++;
            }
            std::vector<uint8_t> data;
            std::exception_ptr error;
            try {
                if (FJobs[k]->Whole) {
                    data = DecodeWhole(FHelperArchive, *FJobs[k], raw, Inflater(inflater));
                } else {
                    Stream(k);
                }
            } catch (...) {
                error = std::current_exception();
            }
            std::unique_lock lock(FMutex);
            Store(lock, k, std::move(data), error);
        }
    }

    // Puts a decoded entry in its place for the writer.
    void Store(std::unique_lock<std::mutex>& lock, size_t k, std::vector<uint8_t> data,
               const std::exception_ptr& error) {
        FAhead += data.size();
        FSlots[k].Data = std::move(data);
        FSlots[k].Error = error;
        FSlots[k].Done = true;
        FFailed = FFailed || error != nullptr; // the extraction ends at that entry: nothing after it is decoded
        lock.unlock();
        FChanged.notify_all();
        lock.lock();
    }

    // The writer waits for the helper: meanwhile it decodes the next small
    // entries nobody has taken yet, so the second core is not the only one decoding.
    template <class TReady> void WaitFor(std::unique_lock<std::mutex>& lock, TReady ready) {
        while (!ready()) {
            if (!DecodeNextAhead(lock)) {
                FChanged.wait(lock);
            }
        }
    }

    bool DecodeNextAhead(std::unique_lock<std::mutex>& lock) {
        if (FWriterArchive == nullptr || FStop || FFailed || FClaimed == FJobs.size() || !FJobs[FClaimed]->Whole ||
            FAhead + FJobs[FClaimed]->Stat.size > kAheadBudget) {
            return false;
        }
        const size_t k = FClaimed++;
        lock.unlock();
        std::vector<uint8_t> data;
        std::exception_ptr error;
        try {
            data = DecodeWhole(FWriterArchive, *FJobs[k], FOwnRaw, Inflater(FOwnInflater));
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        Store(lock, k, std::move(data), error);
        return true;
    }

    zip_t* FWriterArchive;
    zip_t* FHelperArchive;
    std::vector<const TJob*> FJobs;
    std::vector<TSlot> FSlots;
    std::vector<std::vector<uint8_t>> FSpare;
    std::mutex FMutex;
    std::condition_variable FChanged;
    size_t FClaimed = 0; // entries taken for decoding by either thread
    size_t FTaken = 0;   // entries the writer has moved to
    zip_uint64_t FAhead = 0;
    bool FStop = false;   // the extraction has ended
    bool FFailed = false; // an entry could not be decoded
    std::thread FThread;
    // The writer's own: which entry it is at, whether it decodes it itself, and how.
    size_t FCurrent = 0;
    bool FOwn = false;
    std::vector<uint8_t> FOwnRaw;
    TInflatePtr FOwnInflater;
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
                job.Decodable = (job.Stat.valid & kWantedStat) == kWantedStat &&
                                job.Stat.encryption_method == ZIP_EM_NONE && IsSupportedMethod(job.Stat.comp_method);
                job.Whole = job.Decodable && (job.Stat.valid & ZIP_STAT_COMP_SIZE) != 0 &&
                            job.Stat.size <= kWholeLimit && job.Stat.comp_size <= kWholeLimit;
            }
            jobs.push_back(job);
        }
        TDecoderAhead ahead(jobs, FAheadArchive ? FArchive : nullptr, FAheadArchive ? FAheadArchive : FArchive);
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
        if ((stat.valid & kWantedStat) != kWantedStat) {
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
        ahead.Next();
        if (job.Whole) {
            const std::vector<uint8_t> data = ahead.TakeWhole();
            TFileHandle file = CreateFileWrite(path, error, job.Executable ? 0777 : 0666);
            if (!file.IsOpen()) {
                throw ENvtError(CannotCreate(error));
            }
            if (!WriteAll(file.Fd(), data.data(), data.size(), &error) || !file.Close(&error)) {
                file.Close();
                DeleteFileNvt(path);
                throw ENvtError(CannotWrite(path, error));
            }
            return;
        }
        ahead.WaitOpened();
        TFileHandle file = CreateFileWrite(path, error, job.Executable ? 0777 : 0666);
        if (!file.IsOpen()) {
            throw ENvtError(CannotCreate(error));
        }
        try {
            std::vector<uint8_t> chunk;
            while (ahead.NextChunk(chunk)) {
                if (!WriteAll(file.Fd(), chunk.data(), chunk.size(), &error)) {
                    throw ENvtError(CannotWrite(path, error));
                }
            }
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

// libzip owns a duplicate of the descriptor; the handle keeps the lock until
// the end. Null with the reason when the archive cannot be opened.
TZipPtr OpenZip(const TFileHandle& file, std::string& reason) {
    const int copy = dup(file.Fd());
    if (copy < 0) {
        reason = SystemErrorText(errno);
        return nullptr;
    }
    int zipError = 0;
    TZipPtr archive(zip_fdopen(copy, ZIP_RDONLY, &zipError));
    if (!archive) {
        close(copy);
        zip_error_t details;
        zip_error_init_with_code(&details, zipError);
        reason = zip_error_strerror(&details);
        zip_error_fini(&details);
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
    std::string reason;
    TZipPtr archive = OpenZip(file, reason);
    if (!archive) {
        throw ENvtError(notZip + ": " + reason);
    }
    // The second handle has its own file position, for the decoder ahead. Without
    // one (no descriptor left, say) the decoder ahead works on the only handle.
    std::string secondError;
    TFileHandle second = OpenFileRead(ToPath(archivePath), TShareMode::ReadOnly, secondError);
    TZipPtr aheadArchive = second.IsOpen() ? OpenZip(second, secondError) : nullptr;
    if (!aheadArchive) {
        second.Close();
    }
    TExtraction(archive.get(), aheadArchive.get(), TargetFolder(targetFolder)).Run(entryFilter);
}

} // namespace

TnvtFileZipper::TnvtFileZipper() = default;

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
