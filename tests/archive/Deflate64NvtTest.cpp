// SPDX-License-Identifier: MIT
#include "Deflate64Nvt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes a deflate bit stream: values least significant bit first, Huffman codes most significant first.
class TBitWriter final {
public:
    // Header fields and extra bits are written lowest bit first.
    void Bits(unsigned value, unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            Bit((value >> k) & 1u);
        }
    }
    void Code(unsigned code, unsigned length) {
        // Huffman codes go out highest bit first; k-- > 0 counts length - 1 down to 0 without
        // unsigned wraparound.
        for (unsigned k = length; k-- > 0;) {
            Bit((code >> k) & 1u);
        }
    }
    void Align() {
        // Pads with zero bits to a byte boundary, where a stored block's lengths and bytes must
        // start.
        while (FUsed != 0) {
            Bit(0);
        }
    }
    void Byte(uint8_t byte) { Bits(byte, 8); }
    // Fixed-table codes.
    void LitLen(unsigned symbol) {
        // Deflate's fixed literal/length table: 0-143 take 8-bit codes from 0x30, 144-255 9-bit
        // codes from 0x190, 256-279 7-bit codes from 0 and 280-287 8-bit codes from 0xC0; 'Z' (90)
        // becomes 0x8A and 285 becomes 0xC5.
        if (symbol < 144) {
            Code(0x30 + symbol, 8);
        } else if (symbol < 256) {
            Code(0x190 + symbol - 144, 9);
        } else if (symbol < 280) {
            Code(symbol - 256, 7);
        } else {
            Code(0xC0 + symbol - 280, 8);
        }
    }
    // Fixed distance codes are all 5 bits long and equal to the symbol.
    void Dist(unsigned symbol) { Code(symbol, 5); }
    std::vector<uint8_t> Bytes() {
        // Completes the last partial byte; without it the final bits would sit in a byte still
        // being filled.
        Align();
        return FBytes;
    }

private:
    void Bit(unsigned bit) {
        if (FUsed == 0) {
            FBytes.push_back(0);
        }
        // Each bit goes to position FUsed of the last byte, filling bytes from the lowest bit up.
        FBytes.back() = static_cast<uint8_t>(FBytes.back() | (bit << FUsed));
        FUsed = (FUsed + 1) % 8;
    }
    std::vector<uint8_t> FBytes;
    unsigned FUsed = 0;
};

class TMemorySource final : public IByteSource {
public:
    TMemorySource(const std::vector<uint8_t>& data, size_t chunk) : FData(data), FChunk(chunk) {}
    size_t Read(uint8_t* buffer, size_t size) override {
        // Each read hands over at most FChunk bytes, so the inflater must cope with input split
        // anywhere; 0 at the end.
        const size_t n = std::min({size, FChunk, FData.size() - FPos});
        std::copy_n(FData.begin() + static_cast<long>(FPos), n, buffer);
        FPos += n;
        return n;
    }

private:
    // Holds a reference, so the vector must outlive the source.
    const std::vector<uint8_t>& FData;
    size_t FChunk;
    size_t FPos = 0;
};

class TMemorySink final : public IByteSink {
public:
    void Write(const uint8_t* data, size_t size) override { FData.insert(FData.end(), data, data + size); }
    std::vector<uint8_t> FData;
};

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream, size_t chunk = 65536) {
    TMemorySource source(stream, chunk);
    TMemorySink sink;
    Inflate64(source, sink);
    return sink.FData;
}

void CopyMatch(std::vector<uint8_t>& out, size_t distance, size_t length) {
    for (size_t k = 0; k < length; ++k) {
        // Copied byte by byte so an overlapping match (distance below length) repeats its own
        // output, as deflate requires; distance 1 repeats the last byte.
        out.push_back(out[out.size() - distance]);
    }
}

// A stored block of 50,000 bytes, then a fixed block whose matches need what only
// deflate64 has: code 285 with 16 extra bits, and distance codes 30 and 31.
struct TLongStream {
    std::vector<uint8_t> Stream;
    std::vector<uint8_t> Expected;
};

TLongStream MakeLongStream() {
    TLongStream s;
    for (unsigned k = 0; k < 50000; ++k) {
        s.Expected.push_back(static_cast<uint8_t>((k * 7 + k / 251) & 0xFF));
    }
    TBitWriter w;
    w.Bits(0, 1); // not last
    w.Bits(0, 2); // stored
    w.Align();
    const size_t storedLength = 50000;
    // The stored length and its one's complement, 16 bits each: 50000 and 15535.
    w.Bits(storedLength, 16);
    w.Bits(~storedLength & 0xFFFFu, 16);
    for (size_t k = 0; k < storedLength; ++k) {
        w.Byte(s.Expected[k]);
    }
    w.Bits(1, 1);  // last
    w.Bits(1, 2);  // fixed tables
    w.LitLen(285); // length 3 + 65535 = 65538
    w.Bits(65535, 16);
    // Code 31 has base 49153 and 14 extra bits; 49153 + 777 = 49930 reaches back into the 50000
    // stored bytes.
    w.Dist(31); // distance 49153 + 777
    w.Bits(777, 14);
    // Expected now holds 50000 + 65538 = 115538 bytes.
    CopyMatch(s.Expected, 49153 + 777, 65538);
    w.LitLen(285); // length 3 + 297 = 300
    w.Bits(297, 16);
    // Code 30 has base 32769; zero extra bits keep the distance at that base.
    w.Dist(30); // distance 32769
    w.Bits(0, 14);
    CopyMatch(s.Expected, 32769, 300);
    w.LitLen('Z');
    s.Expected.push_back('Z');
    // Code 284 has base 227 and 5 extra bits.
    w.LitLen(284); // length 227 + 31 = 258, as in plain deflate
    w.Bits(31, 5);
    // Distance code 0 is distance 1: the 'Z' just written is repeated 258 times.
    w.Dist(0);
    CopyMatch(s.Expected, 1, 258);
    // Symbol 256 ends the block, and the block was marked last, so the stream ends here.
    w.LitLen(256);
    s.Stream = w.Bytes();
    return s;
}

} // namespace

TEST(Deflate64Nvt, DecodesLongLengthsAndFarDistancesWhateverTheInputChunks) {
    const TLongStream s = MakeLongStream();
    // Chunks of 1 and 7 bytes split codes and stored data across reads; 1 MiB hands over the whole
    // stream at once.
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(Inflate(s.Stream, chunk), s.Expected);
    }
}

// Without matches longer than 258 bytes or farther than 32 KiB, a deflate stream
// means the same in deflate64: zlib's dynamic blocks cover every other code.
TEST(Deflate64Nvt, AgreesWithZlibOnPlainDeflateStreams) {
    std::vector<uint8_t> data;
    uint32_t seed = 12345;
    for (int k = 0; k < 200000; ++k) {
        // A linear congruential sequence; (seed >> 16) & 3 picks one of four letters, so the data
        // compresses into plenty of matches.
        seed = seed * 1103515245u + 12345u;
        data.push_back(static_cast<uint8_t>("ACGT"[(seed >> 16) & 3]));
    }
    for (const int level : {1, 9}) {
        SCOPED_TRACE(level);
        z_stream z{};
        // windowBits -15 gives raw deflate with no zlib header or checksum.
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // compressBound plus a margin leaves room for a single Z_FINISH call to finish the stream.
        std::vector<uint8_t> stream(compressBound(static_cast<uLong>(data.size())) + 64);
        z.next_in = data.data();
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = stream.data();
        z.avail_out = static_cast<uInt>(stream.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        // Keeps only the bytes deflate produced.
        stream.resize(z.total_out);
        deflateEnd(&z);
        EXPECT_EQ(Inflate(stream), data);
    }
}

TEST(Deflate64Nvt, DamagedStreamsFail) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Stream;
    };
    std::vector<TCase> cases;
    {
        TBitWriter w;
        w.Bits(1, 1);
        w.Bits(3, 2); // reserved block type
        cases.push_back({"reserved block type", w.Bytes()});
    }
    {
        TBitWriter w;
        w.Bits(1, 1);
        w.Bits(0, 2);
        w.Align();
        w.Bits(5, 16);
        // A valid stored header needs 5 followed by its complement, 0xFFFA.
        w.Bits(5, 16); // not the complement
        cases.push_back({"stored length check", w.Bytes()});
    }
    {
        TBitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        w.LitLen('a');
        w.LitLen(257); // length 3
        // Distance code 1 means distance 2, but only one byte has been output.
        w.Dist(1);     // distance 2, but one byte was written
        w.LitLen(256);
        cases.push_back({"distance before the start", w.Bytes()});
    }
    {
        TBitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        // 286 has a code in the fixed table but is not a valid length symbol.
        w.LitLen(286);
        cases.push_back({"length code 286", w.Bytes()});
    }
    {
        TBitWriter w;
        w.Bits(1, 1);
        w.Bits(2, 2);
        // HLIT 29 + 257 = 286, HDIST 0 + 1 = 1 and HCLEN 15 + 4 = 19.
        w.Bits(29, 5); // 286 literal/length codes
        w.Bits(0, 5);
        w.Bits(15, 4); // 19 code length codes
        for (int k = 0; k < 19; ++k) {
            // Only two one-bit codes exist, so nineteen lengths of 1 cannot form a prefix code.
            w.Bits(1, 3); // nineteen codes of one bit: over-subscribed
        }
        cases.push_back({"over-subscribed code", w.Bytes()});
    }
    cases.push_back({"empty input", {}});
    const TLongStream s = MakeLongStream();
    // Cuts after 1 byte, after 4 bytes, inside the stored data and two bytes before the end,
    // inside the final block.
    for (const size_t cut : {size_t{1}, size_t{4}, size_t{30000}, s.Stream.size() - 2}) {
        cases.push_back(
            {"truncated", std::vector<uint8_t>(s.Stream.begin(), s.Stream.begin() + static_cast<long>(cut))});
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_THROW(Inflate(c.Stream), EDeflate64Error);
        // Repeated with one-byte reads, so the failure must be found wherever the input runs out.
        EXPECT_THROW(Inflate(c.Stream, 1), EDeflate64Error);
    }
}
