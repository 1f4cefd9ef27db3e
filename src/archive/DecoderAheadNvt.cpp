// SPDX-License-Identifier: MIT
#include "DecoderAheadNvt.h"

#include "Cp1252.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Unwinds a decoder on the second core once the extraction has ended.
class EDecoderStopped final : public std::runtime_error {
public:
    EDecoderStopped() : std::runtime_error(Cp("La extracción terminó antes que la decodificación")) {}
};

} // namespace

// Collects a large entry's decoded bytes into chunks and queues them for the writer.
class TDecoderAhead::TChunkQueue final : public IByteSink {
public:
    TChunkQueue(TDecoderAhead& owner, size_t slot) : FOwner(owner), FSlot(slot), FSize(owner.FLimits.Chunk) {}

    void Write(const uint8_t* data, size_t size) override {
        while (size > 0) {
            if (FFill.capacity() < FSize) {
                FFill.reserve(FSize);
            }
            const size_t n = std::min(size, FSize - FFill.size());
            FFill.insert(FFill.end(), data, data + n);
            data += n;
            size -= n;
            if (FFill.size() == FSize) {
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
    size_t FSize;
    std::vector<uint8_t> FFill;
};

TDecoderAhead::TDecoderAhead(std::vector<TAheadEntry> entries, IEntryDecoder& decoder, TAheadLimits limits)
    : FEntries(std::move(entries)), FDecoder(decoder), FLimits(limits) {
    FSlots.resize(FEntries.size());
    if (!FEntries.empty()) {
        FThread = std::thread([this] { Work(); });
    }
}

TDecoderAhead::~TDecoderAhead() {
    {
        const std::lock_guard lock(FMutex);
        FStop = true;
    }
    FChanged.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TDecoderAhead::Next() {
    const std::lock_guard lock(FMutex);
    FCurrent = FTaken++;
    FOwn = FClaimed == FCurrent && FDecoder.WriterDecodes() && FEntries[FCurrent].Whole;
    if (FOwn) {
        ++FClaimed;
    }
}

std::vector<uint8_t> TDecoderAhead::TakeWhole() {
    if (FOwn) {
        return FDecoder.DecodeWhole(FCurrent, TAheadSide::Writer);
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

void TDecoderAhead::WaitOpened() {
    std::unique_lock lock(FMutex);
    const TSlot& slot = FSlots[FCurrent];
    WaitFor(lock, [&] { return slot.Opened || slot.Done; });
    if (!slot.Opened) {
        std::rethrow_exception(slot.Error);
    }
}

bool TDecoderAhead::NextChunk(std::vector<uint8_t>& chunk) {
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

uint64_t TDecoderAhead::PeakAhead() {
    const std::lock_guard lock(FMutex);
    return FPeak;
}

uint64_t TDecoderAhead::Cost(size_t k) const {
    return FEntries[k].Whole ? FEntries[k].Size : FLimits.Chunk;
}

void TDecoderAhead::Waiting(uint64_t ahead) {
    FAhead = ahead;
    FPeak = std::max(FPeak, FAhead);
}

// Hands a full chunk to the writer once the budget has room, and takes a spare buffer for the next one.
void TDecoderAhead::Push(size_t k, std::vector<uint8_t>& fill) {
    std::unique_lock lock(FMutex);
    // The entry's own queue empty means the writer waits for it: what the writer
    // decoded ahead must not hold the budget against it.
    FChanged.wait(
        lock, [&] { return FStop || FSlots[k].Chunks.empty() || FAhead + FReserved + fill.size() <= FLimits.Budget; });
    if (FStop) {
        throw EDecoderStopped();
    }
    Waiting(FAhead + fill.size());
    FSlots[k].Chunks.push_back(std::move(fill));
    fill = std::vector<uint8_t>();
    if (!FSpare.empty()) {
        fill = std::move(FSpare.back());
        FSpare.pop_back();
    }
    lock.unlock();
    FChanged.notify_all();
}

void TDecoderAhead::Stream(size_t k) {
    TChunkQueue queue(*this, k);
    FDecoder.DecodeStream(k, queue, [&] {
        {
            const std::lock_guard lock(FMutex);
            FSlots[k].Opened = true;
        }
        FChanged.notify_all();
    });
    queue.Flush();
}

void TDecoderAhead::Work() {
    for (;;) {
        size_t k = 0;
        {
            std::unique_lock lock(FMutex);
            FChanged.wait(lock, [&] {
                return FStop || FFailed || FClaimed == FEntries.size() || FAhead + FReserved == 0 ||
                       FAhead + FReserved + Cost(FClaimed) <= FLimits.Budget;
            });
            if (FStop || FFailed || FClaimed == FEntries.size()) {
                return;
            }
            k = Claim();
        }
        std::vector<uint8_t> data;
        std::exception_ptr error;
        try {
            if (FEntries[k].Whole) {
                data = FDecoder.DecodeWhole(k, TAheadSide::Helper);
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
// Takes the next entry for decoding ahead; a small one holds its size of the
// budget while it is decoded, so the two threads cannot overdraw it together.
size_t TDecoderAhead::Claim() {
    if (FEntries[FClaimed].Whole) {
        FReserved += FEntries[FClaimed].Size;
    }
    return FClaimed++;
}

void TDecoderAhead::Store(std::unique_lock<std::mutex>& lock, size_t k, std::vector<uint8_t> data,
                          const std::exception_ptr& error) {
    if (FEntries[k].Whole) {
        FReserved -= FEntries[k].Size;
    }
    Waiting(FAhead + data.size());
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
template <class TReady> void TDecoderAhead::WaitFor(std::unique_lock<std::mutex>& lock, TReady ready) {
    while (!ready()) {
        if (!DecodeNextAhead(lock)) {
            FChanged.wait(lock);
        }
    }
}

bool TDecoderAhead::DecodeNextAhead(std::unique_lock<std::mutex>& lock) {
    if (!FDecoder.WriterDecodes() || FStop || FFailed || FClaimed == FEntries.size() || !FEntries[FClaimed].Whole ||
        FAhead + FReserved + FEntries[FClaimed].Size > FLimits.Budget) {
        return false;
    }
    const size_t k = Claim();
    lock.unlock();
    std::vector<uint8_t> data;
    std::exception_ptr error;
    try {
        data = FDecoder.DecodeWhole(k, TAheadSide::Writer);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    Store(lock, k, std::move(data), error);
    return true;
}
