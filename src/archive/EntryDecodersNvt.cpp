// SPDX-License-Identifier: MIT
#include "EntryDecodersNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"
#include "ZipHandlesNvt.h"

#include <bzlib.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <stdexcept>

// One message for every size or checksum disagreement: the byte count, the CRC, the stateless
// decoder's overflow and libzip's own check all throw it.
const char* const kCrcMismatch = "CRC mismatch";

namespace {

// Size of the input and output buffers each streaming decoder allocates.
constexpr size_t kChunkSize = 256 * 1024;

// Entry names come from libzip as UTF-8 and are converted to CP1252 before being quoted into a
// message.
std::string QuotedName(const std::string& utf8) {
    return Quoted(Utf8ToCp1252(utf8));
}

// Receives an entry's decoded bytes: counts them against the declared size,
// keeps the checksum and passes them on.
class TEntryWriter final : public IByteSink {
public:
    TEntryWriter(IByteSink& next, zip_uint64_t declaredSize) : FNext(next), FDeclared(declaredSize) {}

    void Write(const uint8_t* data, size_t size) override {
        // FWritten never passes FDeclared, so the subtraction cannot wrap.
        if (size > FDeclared - FWritten) {
            // More bytes than the header declares: damaged, and never filling the disk beyond it.
            throw ENvtError(kCrcMismatch);
        }
        // The CRC is chained across writes from 0, so after the last write it covers the whole
        // entry.
        FCrc = crc32_gzip_refl(FCrc, data, size);
        FWritten += size;
        FNext.Write(data, size);
    }

    // Called after the last write: an entry shorter than declared fails, and so does a wrong
    // checksum.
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
    // Reserves the declared size once; the TEntryWriter placed in front of it stops any write
    // beyond that size.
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
    // ZIP_FL_COMPRESSED hands out the stored bytes undecoded, so each method is decoded here.
    // FFile owns the handle, and an entry that cannot be opened fails with libzip's reason.
    TRawEntry(zip_t* archive, zip_uint64_t index, const std::string& name) : FName(name) {
        FFile.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
        if (!FFile) {
            throw ENvtError("No se puede leer la entrada " + QuotedName(FName) +
                            " del archivo ZIP: " + zip_strerror(archive));
        }
    }

    // Returns 0 at the end of the entry, as IByteSource requires.
    size_t Read(uint8_t* buffer, size_t size) override {
        const zip_int64_t n = zip_fread(FFile.get(), buffer, size);
        if (n < 0) {
            // libzip checks stored entries itself.
            if (zip_error_code_zip(zip_file_get_error(FFile.get())) == ZIP_ER_CRC) {
                throw ENvtError(kCrcMismatch);
            }
            throw ENvtError("No se puede leer la entrada " + QuotedName(FName) +
                            " del archivo ZIP: " + zip_file_strerror(FFile.get()));
        }
        return static_cast<size_t>(n);
    }

private:
    std::string FName;
    TZipFilePtr FFile;
};

} // namespace

// Every decoding fault of an entry gets this message: the quoted name, then the reason.
[[noreturn]] void Damaged(const std::string& name, const std::string& why) {
    throw ENvtError("Los datos de la entrada " + QuotedName(name) + Cp(" del archivo ZIP están dañados: ") + why);
}

namespace {

void CopyStored(TRawEntry& raw, TEntryWriter& out) {
    std::vector<uint8_t> buffer(kChunkSize);
    // Copies until the source answers 0.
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
    // Input is read only once the decoder has used all of it and the source has not ended. The
    // output buffer is reset on every pass, and whatever was produced, possibly nothing, is
    // written on.
    while (state->block_state != ISAL_BLOCK_FINISH) {
        if (state->avail_in == 0 && !inputEnded) {
            state->avail_in = static_cast<uint32_t>(raw.Read(input.data(), input.size()));
            state->next_in = input.data();
            // An empty read marks the end, so the source is never read again.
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
    // The first read happens before any stream starts, so an entry with no compressed bytes fails
    // at once.
    size_t pending = raw.Read(input.data(), input.size());
    size_t offset = 0;
    if (pending == 0) {
        Damaged(name, Cp("el flujo comprimido está vacío"));
    }
    // A writer may put several bzip2 streams one after another.
    while (pending > 0) {
        // Each stream gets a fresh decoder; the guard ends it when the iteration closes, whether
        // the stream finished or threw.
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
        // Input left after a stream's end is the start of the next stream, and offset locates it
        // in the buffer. Example: 1000 bytes read with a stream ending after 700 leave pending 300
        // at offset 700. With nothing left, the source is read again, and an empty read ends the
        // loop.
        pending = stream.avail_in;
        offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(stream.next_in) - input.data());
        if (pending == 0) {
            pending = raw.Read(input.data(), input.size());
            offset = 0;
        }
    }
}

// Deflate64 faults become the entry's damaged-data message; errors thrown by the writer, such as
// too many bytes, pass through unchanged.
void DecodeDeflate64(TRawEntry& raw, TEntryWriter& out, const std::string& name) {
    try {
        Inflate64(raw, out);
    } catch (const EDeflate64Error& e) {
        Damaged(name, e.what());
    }
}

// Every method other than store, deflate and deflate64 is decoded as bzip2, the fourth method
// IsSupportedMethod accepts. The size and CRC are checked only after the whole entry has passed
// through out.
void DecodeEntry(TRawEntry& raw, TEntryWriter& out, const TEntryJob& job) {
    switch (job.Stat.comp_method) {
    case ZIP_CM_STORE:
        CopyStored(raw, out);
        break;
    case ZIP_CM_DEFLATE:
        InflateDeflate(raw, out, job.Name);
        break;
    case ZIP_CM_DEFLATE64:
        DecodeDeflate64(raw, out, job.Name);
        break;
    default:
        DecompressBzip2(raw, out, job.Name);
        break;
    }
    out.Finish(job.Stat.crc);
}

// Decodes a small entry into memory; deflate in one call, ISA-L's fastest path.
std::vector<uint8_t> DecodeEntryWhole(zip_t* archive, const TEntryJob& job, std::vector<uint8_t>& raw,
                                      inflate_state* state) {
    TRawEntry source(archive, job.Index, job.Name);
    std::vector<uint8_t> data;
    // Methods other than deflate take the streaming path into memory.
    if (job.Stat.comp_method != ZIP_CM_DEFLATE) {
        TMemorySink memory(data, job.Stat.size);
        TEntryWriter out(memory, job.Stat.size);
        DecodeEntry(source, out, job);
        return data;
    }
    const auto compressed = static_cast<size_t>(job.Stat.comp_size);
    // One byte more than the declared compressed size is asked for, so data longer than declared
    // shows as a count mismatch. Example: comp_size 100 and a source that yields 101 bytes give
    // got 101 and fail.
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
        Damaged(job.Name, Cp("su tamaño comprimido no es el declarado"));
    }
    // The output buffer is exactly the declared size: more data makes the stateless decoder
    // overflow, and less leaves avail_out above 0.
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
        Damaged(job.Name, Cp("datos no válidos"));
    }
    // Fewer bytes than declared, or a wrong CRC over the whole buffer, both give the mismatch
    // message.
    if (state->avail_out != 0 || crc32_gzip_refl(0, data.data(), data.size()) != job.Stat.crc) {
        throw ENvtError(kCrcMismatch);
    }
    return data;
}

} // namespace

bool IsSupportedMethod(zip_uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_DEFLATE64 || method == ZIP_CM_BZIP2;
}

TZipEntryDecoder::TZipEntryDecoder(std::vector<const TEntryJob*> jobs, zip_t* writerArchive, zip_t* helperArchive)
    : FJobs(std::move(jobs)), FWriterArchive(writerArchive), FHelperArchive(helperArchive) {}

TZipEntryDecoder::~TZipEntryDecoder() = default;

// One TAheadEntry per job, in the same order, so index k names the same entry in the decoder ahead
// and here.
std::vector<TAheadEntry> TZipEntryDecoder::AheadEntries() const {
    std::vector<TAheadEntry> entries;
    entries.reserve(FJobs.size());
    for (const TEntryJob* job : FJobs) {
        entries.push_back({job->Whole, job->Stat.size});
    }
    return entries;
}

// Each side keeps its own archive handle, inflate state and raw buffer. They are created on first
// use and reused for later entries, so the two threads never share decoding state.
std::vector<uint8_t> TZipEntryDecoder::DecodeWhole(size_t k, TAheadSide side) {
    const bool writer = side == TAheadSide::Writer;
    TSideState& state = writer ? FWriterState : FHelperState;
    if (!state.Inflater) {
        state.Inflater = std::make_unique<inflate_state>();
    }
    return DecodeEntryWhole(writer ? FWriterArchive : FHelperArchive, *FJobs[k], state.Raw, state.Inflater.get());
}

// Streaming always uses the helper's archive. opened runs only after the entry has been opened, so
// an open failure throws without calling it.
void TZipEntryDecoder::DecodeStream(size_t k, IByteSink& sink, const std::function<void()>& opened) {
    const TEntryJob& job = *FJobs[k];
    TRawEntry raw(FHelperArchive, job.Index, job.Name);
    opened();
    TEntryWriter out(sink, job.Stat.size);
    DecodeEntry(raw, out, job);
}
