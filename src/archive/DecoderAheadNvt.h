// SPDX-License-Identifier: MIT
#pragma once

#include "Deflate64Nvt.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One entry the decoder ahead handles, in archive order.
struct TAheadEntry {
    bool Whole = false; // decoded into memory as a whole; otherwise streamed in chunks
    uint64_t Size = 0;  // decoded size
};

// Which thread, and so which archive handle, a decoding call runs on.
enum class TAheadSide { Writer, Helper };

// Decodes the entries for the decoder ahead (the extractor's reads the package
// through libzip). Every call may throw the reason the entry cannot be decoded.
class IEntryDecoder {
public:
    virtual ~IEntryDecoder() = default;
    // Whether the writer's thread has a handle of its own to decode small entries.
    virtual bool WriterDecodes() const = 0;
    // Entry k decoded and verified.
    virtual std::vector<uint8_t> DecodeWhole(size_t k, TAheadSide side) = 0;
    // On the helper: opens entry k, calls opened once its data can be read, then
    // writes the decoded bytes into sink and verifies them.
    virtual void DecodeStream(size_t k, IByteSink& sink, const std::function<void()>& opened) = 0;
};

struct TAheadLimits {
    // What decoded data may wait in memory for the writer, whole entries and
    // chunks alike, so memory stays bounded whatever the package's size.
    uint64_t Budget = 6 * 1024 * 1024;
    // One chunk of a large entry, written with one call.
    size_t Chunk = 512 * 1024;
};

// Decodes the package's entries ahead of the writer, in archive order, on the
// second core: small ones whole, large ones in chunks through a bounded queue.
// The writer decodes a small entry it has reached itself when the helper has
// not taken it yet, so both cores decode. The helper never touches the file
// system, so the order of what appears in the target and the failure rules
// stay those of one thread.
class TDecoderAhead final {
public:
    TDecoderAhead(std::vector<TAheadEntry> entries, IEntryDecoder& decoder, TAheadLimits limits = {});
    // Stops the helper wherever it is and waits for it.
    ~TDecoderAhead();
    TDecoderAhead(const TDecoderAhead&) = delete;
    TDecoderAhead& operator=(const TDecoderAhead&) = delete;

    // Moves to the next entry, in archive order.
    void Next();
    // The current small entry's data; throws the reason it has none.
    std::vector<uint8_t> TakeWhole();
    // Waits until the current large entry is open for decoding; throws the reason it is not.
    void WaitOpened();
    // The next chunk of the current large entry, in place of the one written
    // before; false after the last one, once the entry was verified. Throws
    // the reason the entry could not be decoded.
    bool NextChunk(std::vector<uint8_t>& chunk);

    // The most decoded bytes that waited for the writer at one time.
    uint64_t PeakAhead();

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
    class TChunkQueue;

    uint64_t Cost(size_t k) const;
    size_t Claim();
    void Push(size_t k, std::vector<uint8_t>& fill);
    void Stream(size_t k);
    void Work();
    void Store(std::unique_lock<std::mutex>& lock, size_t k, std::vector<uint8_t> data,
               const std::exception_ptr& error);
    template <class TReady> void WaitFor(std::unique_lock<std::mutex>& lock, TReady ready);
    bool DecodeNextAhead(std::unique_lock<std::mutex>& lock);
    void Waiting(uint64_t ahead);

    std::vector<TAheadEntry> FEntries;
    IEntryDecoder& FDecoder;
    TAheadLimits FLimits;
    std::vector<TSlot> FSlots;
    std::vector<std::vector<uint8_t>> FSpare;
    std::mutex FMutex;
    std::condition_variable FChanged;
    size_t FClaimed = 0;    // entries taken for decoding by either thread
    size_t FTaken = 0;      // entries the writer has moved to
    uint64_t FAhead = 0;    // decoded bytes waiting for the writer
    uint64_t FReserved = 0; // sizes of the small entries being decoded ahead
    uint64_t FPeak = 0;
    bool FStop = false;   // the extraction has ended
    bool FFailed = false; // an entry could not be decoded
    std::thread FThread;
    // The writer's own: which entry it is at and whether it decodes it itself.
    size_t FCurrent = 0;
    bool FOwn = false;
};
