// SPDX-License-Identifier: MIT
#include "DecoderAheadNvt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;
// What the fake decoder writes at a time.
constexpr size_t kPiece = 64 * 1024;

// The bytes of entry k: a pattern of its own, so a swapped or cut entry shows.
std::vector<uint8_t> EntryBytes(size_t k, uint64_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) {
        // k * 31 gives each entry its own offset, and i / 4096 shifts the pattern every 4 KiB,
        // where i alone repeats every 256 bytes: for k = 1, byte 0 is 31 and byte 4096 is 32, not
        // 31 again.
        bytes[i] = static_cast<uint8_t>(k * 31 + i / 4096 + i);
    }
    return bytes;
}

// Decodes made-up entries; counts what it was asked for and can fail on one entry.
class TFakeDecoder final : public IEntryDecoder {
public:
    TFakeDecoder(const std::vector<TAheadEntry>& entries, bool writerDecodes)
        : FEntries(entries), FWriterDecodes(writerDecodes) {}

    bool WriterDecodes() const override { return FWriterDecodes; }

    std::vector<uint8_t> DecodeWhole(size_t k, TAheadSide side) override {
        // The helper side may always decode; the writer side only when the decoder was built with
        // writerDecodes.
        EXPECT_TRUE(side == TAheadSide::Helper || FWriterDecodes);
        // Recorded before the failure check, so a failing entry still counts as called;
        // HighestCalled relies on this.
        Called(k);
        if (k == FailAt) {
            throw std::runtime_error("entrada " + std::to_string(k) + " estropeada");
        }
        return EntryBytes(k, FEntries[k].Size);
    }

    void DecodeStream(size_t k, IByteSink& sink, const std::function<void()>& opened) override {
        Called(k);
        // Opening is reported before the first byte reaches the sink.
        opened();
        const std::vector<uint8_t> bytes = EntryBytes(k, FEntries[k].Size);
        try {
            for (size_t at = 0; at < bytes.size(); at += kPiece) {
                // The failing entry throws once half its bytes are written, so the failure lands
                // mid-stream, after chunks were already handed on.
                if (k == FailAt && at >= bytes.size() / 2) {
                    throw std::runtime_error("entrada " + std::to_string(k) + " estropeada");
                }
                const size_t n = std::min(kPiece, bytes.size() - at);
                sink.Write(bytes.data() + at, n);
                // Counted only after Write returns, so a piece whose Write is blocked waiting for
                // room is not yet in Streamed.
                Streamed += n;
            }
        } catch (const std::runtime_error&) {
            // Marks that the exception left through this stream before it is rethrown to the
            // caller.
            StreamUnwound = true;
            throw;
        }
    }

    size_t Calls() {
        const std::lock_guard lock(FMutex);
        return FCalls.size();
    }
    size_t HighestCalled() {
        const std::lock_guard lock(FMutex);
        // Answers 0 both when nothing was called and when entry 0 was the highest called.
        return FCalls.empty() ? 0 : *std::max_element(FCalls.begin(), FCalls.end());
    }

    // SIZE_MAX is never an entry index, so by default no entry fails.
    size_t FailAt = SIZE_MAX;
    // Atomic because the decoding thread updates these while the test thread polls them.
    std::atomic<uint64_t> Streamed{0};
    std::atomic<bool> StreamUnwound{false};

private:
    void Called(size_t k) {
        const std::lock_guard lock(FMutex);
        FCalls.push_back(k);
    }

    std::vector<TAheadEntry> FEntries;
    bool FWriterDecodes;
    std::mutex FMutex;
    std::vector<size_t> FCalls;
};

// Waits, under the test's watchdog, until the condition holds.
template <class TCondition> void WaitUntil(TCondition condition) {
    // Has no timeout of its own; a condition that never holds runs until the test runner's
    // watchdog ends it.
    while (!condition()) {
        std::this_thread::sleep_for(1ms);
    }
}

// Takes every entry as the extractor does and checks each one's bytes.
void TakeAll(TDecoderAhead& ahead, const std::vector<TAheadEntry>& entries) {
    for (size_t k = 0; k < entries.size(); ++k) {
        ahead.Next();
        std::vector<uint8_t> data;
        // Whole entries arrive as one vector; streamed ones need WaitOpened first and then yield
        // chunks until NextChunk answers false.
        if (entries[k].Whole) {
            data = ahead.TakeWhole();
        } else {
            ahead.WaitOpened();
            std::vector<uint8_t> chunk;
            while (ahead.NextChunk(chunk)) {
                data.insert(data.end(), chunk.begin(), chunk.end());
            }
        }
        ASSERT_EQ(data, EntryBytes(k, entries[k].Size)) << "entrada " << k;
    }
}

TEST(DecoderAheadNvt, EntriesComeOutInOrderWhoeverDecodesThem) {
    std::vector<TAheadEntry> entries;
    for (size_t k = 0; k < 60; ++k) {
        // Mostly small entries of varied sizes, an empty one and now and then a large one.
        entries.push_back(k % 9 == 4 ? TAheadEntry{false, 3 * kMiB + k} : TAheadEntry{true, (k * 37 % 11) * 40000});
    }
    for (const bool writerDecodes : {true, false}) {
        SCOPED_TRACE(writerDecodes ? "el escritor también decodifica" : "solo decodifica el ayudante");
        TFakeDecoder decoder(entries, writerDecodes);
        // The peak bound checked below is the sum of the two values passed here.
        TDecoderAhead ahead(entries, decoder, {2 * kMiB, 256 * 1024});
        TakeAll(ahead, entries);
        EXPECT_EQ(decoder.Calls(), entries.size()) << "each entry is decoded exactly once";
        EXPECT_LE(ahead.PeakAhead(), 2 * kMiB + 256 * 1024);
    }
}

TEST(DecoderAheadNvt, WholeEntriesWaitingForTheWriterStayWithinTheBudget) {
    const std::vector<TAheadEntry> entries(10, TAheadEntry{true, kMiB});
    TFakeDecoder decoder(entries, false);
    TDecoderAhead ahead(entries, decoder, {4 * kMiB, 256 * 1024});
    // The writer takes nothing yet: the helper fills the budget and stops there.
    WaitUntil([&] { return ahead.PeakAhead() >= 4 * kMiB; });
    // The pause gives a helper that oversteps the budget time to decode a fifth entry before the
    // counts are read.
    std::this_thread::sleep_for(50ms);
    // A 4 MiB budget of 1 MiB entries leaves room for four decodes.
    EXPECT_EQ(decoder.Calls(), 4u);
    EXPECT_EQ(ahead.PeakAhead(), 4 * kMiB);
    TakeAll(ahead, entries);
    // Taking the entries frees room, yet nothing queued later raises the peak above the budget.
    EXPECT_EQ(ahead.PeakAhead(), 4 * kMiB);
}

TEST(DecoderAheadNvt, ALargeEntryIsQueuedNoFurtherThanTheBudget) {
    const std::vector<TAheadEntry> entries{{false, 16 * kMiB}, {true, 1000}};
    TFakeDecoder decoder(entries, false);
    TDecoderAhead ahead(entries, decoder, {4 * kMiB, kMiB});
    // Four chunks wait; the fifth is full and waits for room inside the write of its last piece.
    const uint64_t blockedAt = 5 * kMiB - kPiece;
    WaitUntil([&] { return decoder.Streamed >= blockedAt; });
    std::this_thread::sleep_for(50ms);
    // Equality, after the pause, shows no piece gets through while the helper is blocked.
    EXPECT_EQ(decoder.Streamed, blockedAt);
    EXPECT_EQ(ahead.PeakAhead(), 4 * kMiB);
    TakeAll(ahead, entries);
    EXPECT_LE(ahead.PeakAhead(), 4 * kMiB);
}

TEST(DecoderAheadNvt, AFailedEntryEndsTheDecodingThere) {
    struct TCase {
        const char* Name;
        std::vector<TAheadEntry> Entries;
        size_t FailAt;
    };
    const TCase cases[] = {
        {"una entrada pequeña", std::vector<TAheadEntry>(6, TAheadEntry{true, 300000}), 2},
        {"una entrada grande", {{true, 1000}, {false, 8 * kMiB}, {true, 1000}, {true, 1000}}, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeDecoder decoder(c.Entries, false);
        decoder.FailAt = c.FailAt;
        TDecoderAhead ahead(c.Entries, decoder, {2 * kMiB, 256 * 1024});
        // The entries before the failing one are taken normally and must arrive intact.
        std::vector<TAheadEntry> before(c.Entries.begin(), c.Entries.begin() + static_cast<std::ptrdiff_t>(c.FailAt));
        TakeAll(ahead, before);
        ahead.Next();
        try {
            if (c.Entries[c.FailAt].Whole) {
                ahead.TakeWhole();
            } else {
                ahead.WaitOpened();
                std::vector<uint8_t> chunk;
                while (ahead.NextChunk(chunk)) {
                }
            }
            // Reached only if taking the failed entry did not throw.
            ADD_FAILURE() << "the failed entry was handed over";
        } catch (const std::runtime_error& e) {
            // The decoder's exception reaches the writer with its message unchanged.
            EXPECT_EQ(std::string(e.what()), "entrada " + std::to_string(c.FailAt) + " estropeada");
        }
        // Equality shows the failing entry itself was called and no later entry was started.
        EXPECT_EQ(decoder.HighestCalled(), c.FailAt) << "nothing after the failed entry is decoded";
    }
}

TEST(DecoderAheadNvt, AWriterThatStopsEarlyEndsTheHelperWhereverItWaits) {
    {
        // The helper waits for room in the middle of a large entry.
        const std::vector<TAheadEntry> entries{{false, 64 * kMiB}, {true, 1000}};
        TFakeDecoder decoder(entries, false);
        {
            // Leaving this block destroys ahead while the helper is blocked on a full budget; the
            // expectations after it show the stream was unwound, not finished.
            TDecoderAhead ahead(entries, decoder, {2 * kMiB, 256 * 1024});
            ahead.Next();
            ahead.WaitOpened();
            std::vector<uint8_t> chunk;
            ASSERT_TRUE(ahead.NextChunk(chunk));
            // 2 MiB streamed means the budget is full and the helper is waiting for room.
            WaitUntil([&] { return decoder.Streamed >= 2 * kMiB; });
        }
        EXPECT_TRUE(decoder.StreamUnwound);
        EXPECT_LT(decoder.Streamed, 64 * kMiB);
    }
    {
        // The helper waits for the writer to take whole entries.
        const std::vector<TAheadEntry> entries(20, TAheadEntry{true, kMiB});
        TFakeDecoder decoder(entries, true);
        {
            // Here the writer decodes too; the 3 MiB budget holds three of the 1 MiB entries.
            TDecoderAhead ahead(entries, decoder, {3 * kMiB, 256 * 1024});
            ahead.Next();
            ahead.TakeWhole();
            // Waits until the helper has decoded ahead, so ahead is destroyed while it waits for
            // the writer.
            WaitUntil([&] { return decoder.Calls() >= 4; });
        }
        // Fewer calls than entries shows destruction stopped the helper instead of decoding the
        // rest.
        EXPECT_LT(decoder.Calls(), entries.size());
    }
}

} // namespace
