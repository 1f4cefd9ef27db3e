// SPDX-License-Identifier: MIT
#include "Deflate64Nvt.h"

#include "Cp1252.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// The output ring holds 64 KiB, the farthest a deflate64 distance reaches (49153 plus 14 extra
// bits all set gives 65536). It is written to the sink each time it fills, so sink chunks never
// exceed this size.
constexpr unsigned kWindowSize = 1u << 16;
constexpr unsigned kWindowMask = kWindowSize - 1;
// Compressed input is read from the source up to this many bytes at a time.
constexpr unsigned kInputSize = 1u << 16;
constexpr int kMaxBits = 15;
// Codes of up to 10 bits resolve with one lookup in a 1024-entry table; longer ones, up to
// kMaxBits, go through the counting walk in Decode.
constexpr unsigned kFastBits = 10;
// The sizes of the fixed code's two alphabets, which a dynamic header may not exceed.
constexpr unsigned kMaxLitLen = 288;
constexpr unsigned kMaxDist = 32;

// Code 285 carries 16 extra bits over a base of 3, unlike plain deflate's fixed 258.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 30 and 31 (bases 32769 and 49153, 14 extra bits each) exist only in deflate64.
constexpr std::array<uint32_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header lists the code-length code's 19 lengths; entries the header
// leaves out stay 0.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Every decoding fault ends here, its message passed through Cp so that it is CP1252 text, as
// EDeflate64Error's messages are.
[[noreturn]] void Fail(const char* what) {
    throw EDeflate64Error(Cp(what));
}

// A canonical Huffman code: a direct table for short codes, the counting walk for the rest.
class THuffman final {
public:
    // Rebuilds the code from one length per symbol, where 0 means the symbol is unused. Incomplete
    // codes are accepted; only a code that needs more bit patterns than exist is rejected.
    void Build(const uint8_t* lengths, unsigned count) {
        std::array<uint16_t, kMaxBits + 1> perLength{};
        for (unsigned s = 0; s < count; ++s) {
            ++perLength[lengths[s]];
        }
        perLength[0] = 0;
        // left counts the unused codes of the current length: it doubles with each extra bit and
        // loses one for each symbol of that length. Example: lengths {1,1,1} give 2 - 3 = -1 at
        // length 1 and fail.
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left = (left << 1) - perLength[len];
            if (left < 0) {
                Fail("código Huffman sobresuscrito");
            }
        }
        FCount = perLength;
        // offset[len] is where symbols of that length start in FSymbol, so FSymbol lists symbols
        // by length and, within a length, by symbol number.
        std::array<uint16_t, kMaxBits + 2> offset{};
        for (int len = 1; len <= kMaxBits; ++len) {
            offset[len + 1] = static_cast<uint16_t>(offset[len] + perLength[len]);
        }
        // next[len] is the first canonical code of each length: codes of one length are
        // consecutive and follow those of the previous length, shifted left by one bit.
        std::array<uint16_t, kMaxBits + 1> next{};
        unsigned code = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code = (code + perLength[len - 1]) << 1;
            next[len] = static_cast<uint16_t>(code);
        }
        FFast.fill(0);
        for (unsigned s = 0; s < count; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) {
                continue;
            }
            FSymbol[offset[len]++] = static_cast<uint16_t>(s);
            const unsigned c = next[len]++;
            // Deflate sends Huffman codes most significant bit first, but the bit buffer hands out
            // bits least significant first, so the code is reversed. Every table index whose low
            // len bits equal it maps to the symbol, so the slots are filled with a stride of 1 <<
            // len.
            if (len <= kFastBits) {
                unsigned reversed = 0;
                for (unsigned b = 0; b < len; ++b) {
                    reversed |= ((c >> b) & 1u) << (len - 1 - b);
                }
                for (unsigned i = reversed; i < (1u << kFastBits); i += 1u << len) {
                    // len is at least 1, so a filled entry is never 0; symbols stay below 512 and
                    // fit in the low nine bits.
                    FFast[i] = static_cast<uint16_t>((len << 9) | s);
                }
            }
        }
    }

    std::array<uint16_t, 1u << kFastBits> FFast{}; // length << 9 | symbol; 0: use the walk
    // Number of codes of each length, with slot 0 cleared, for the walk.
    std::array<uint16_t, kMaxBits + 1> FCount{};
    // Symbols sorted by code length, for the walk.
    std::array<uint16_t, kMaxLitLen> FSymbol{};
};

// Decodes one stream block by block. It keeps a 64-bit bit buffer filled from a 64 KiB input
// buffer and writes its output into the 64 KiB ring, which is also the history that
// back-references copy from.
class TInflater final {
public:
    TInflater(IByteSource& source, IByteSink& sink) : FSource(source), FSink(sink) {}

    // Each block header is one bit marking the last block and two bits for its type; tables are
    // rebuilt for every coded block, and whatever remains in the ring after the last block is
    // written out.
    void Run() {
        bool last = false;
        do {
            last = Bits(1) != 0;
            switch (Bits(2)) {
            case 0:
                StoredBlock();
                break;
            case 1:
                FixedTables();
                CodedBlock();
                break;
            case 2:
                DynamicTables();
                CodedBlock();
                break;
            default:
                Fail("tipo de bloque no válido");
            }
        } while (!last);
        if (FPos > 0) {
            FSink.Write(FWindow.data(), FPos);
        }
    }

private:
    // False once the source has no more bytes.
    bool Refill() {
        FInPos = 0;
        FInEnd = FSource.Read(FInput.data(), FInput.size());
        return FInEnd > 0;
    }

    // Past the end of the input the buffer is padded with zero bytes; consuming
    // any of them means the stream was cut short.
    void Need(unsigned n) {
        if (FBitCount >= n) {
            return;
        }
        // With at least 8 input bytes left, the buffer is filled to between 57 and 64 bits in one
        // go, more than any single request needs.
        if (FInEnd - FInPos >= 8) {
            while (FBitCount <= 56) {
                FBits |= uint64_t{FInput[FInPos++]} << FBitCount;
                FBitCount += 8;
            }
            return;
        }
        // Near the end, bytes are taken one at a time and the input is refilled from the source;
        // once the source is exhausted, zero bytes are counted as padding instead.
        while (FBitCount < n) {
            if (FInPos == FInEnd && !Refill()) {
                ++FPadBytes;
            } else {
                FBits |= uint64_t{FInput[FInPos++]} << FBitCount;
            }
            FBitCount += 8;
        }
    }

    void Drop(unsigned n) {
        FBits >>= n;
        FBitCount -= n;
        // Pad bytes sit above the real bits, so fewer bits left than padding means a padded bit
        // was consumed. Example: one pad byte and 5 bits left after a drop means 3 of the zero
        // bits were read as data.
        if (FPadBytes * 8 > FBitCount) {
            Fail("datos comprimidos truncados");
        }
    }

    unsigned Bits(unsigned n) {
        Need(n);
        const auto value = static_cast<unsigned>(FBits & ((uint64_t{1} << n) - 1));
        Drop(n);
        return value;
    }

    // Loads 15 bits, which may include padding without failing, because only the bits the code
    // really uses are dropped.
    unsigned Decode(const THuffman& code) {
        Need(kMaxBits);
        const unsigned entry = code.FFast[FBits & ((1u << kFastBits) - 1)];
        if (entry != 0) {
            Drop(entry >> 9);
            return entry & 511u;
        }
        // The canonical walk takes the bits one at a time, the code's most significant bit first.
        // At each length, first is that length's first code and index is where its symbols start
        // in FSymbol; the code has this length when value lies in [first, first + count).
        uint64_t bits = FBits;
        int value = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            value |= static_cast<int>(bits & 1u);
            bits >>= 1;
            const int count = code.FCount[len];
            if (value - count < first) {
                Drop(static_cast<unsigned>(len));
                return code.FSymbol[static_cast<size_t>(index) + static_cast<size_t>(value - first)];
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        Fail("código Huffman no válido");
    }

    void Put(uint8_t byte) {
        FWindow[FPos++] = byte;
        ++FTotal;
        if (FPos == kWindowSize) {
            FSink.Write(FWindow.data(), kWindowSize);
            FPos = 0;
        }
    }

    // A distance larger than the bytes produced so far would reach before the start of the stream.
    void Copy(unsigned distance, unsigned length) {
        if (distance > FTotal) {
            Fail("distancia no válida");
        }
        FTotal += length;
        while (length > 0) {
            // from wraps around the ring through the mask; n stops where either the source or the
            // destination reaches the ring's end, so each piece is contiguous.
            const unsigned from = (FPos - distance) & kWindowMask;
            const unsigned n = std::min({length, kWindowSize - FPos, kWindowSize - from});
            // When n exceeds distance, the copy must repeat bytes it writes in this same piece,
            // which memmove would not do. Example: distance 1 and length 4 after an 'a' give
            // "aaaa" one byte at a time.
            if (n <= distance) {
                std::memmove(&FWindow[FPos], &FWindow[from], n);
            } else {
                for (unsigned k = 0; k < n; ++k) {
                    FWindow[FPos + k] = FWindow[from + k];
                }
            }
            FPos += n;
            length -= n;
            if (FPos == kWindowSize) {
                FSink.Write(FWindow.data(), kWindowSize);
                FPos = 0;
            }
        }
    }

    // Whole bytes are loaded into the bit buffer, so FBitCount % 8 is the rest of the partly read
    // byte; dropping it puts the stored length on a byte boundary. The second 16-bit value must be
    // the one's complement of the first.
    void StoredBlock() {
        Drop(FBitCount % 8);
        const unsigned length = Bits(16);
        if ((Bits(16) ^ 0xFFFFu) != length) {
            Fail("longitud de bloque almacenado no válida");
        }
        unsigned left = length;
        // Bytes already in the bit buffer are used first; the rest is copied straight from the
        // input buffer, which is refilled as needed.
        while (left > 0 && FBitCount >= 8) {
            Put(static_cast<uint8_t>(Bits(8)));
            --left;
        }
        while (left > 0) {
            if (FInPos == FInEnd && !Refill()) {
                Fail("datos comprimidos truncados");
            }
            const unsigned n = std::min({left, static_cast<unsigned>(FInEnd - FInPos), kWindowSize - FPos});
            std::memcpy(&FWindow[FPos], &FInput[FInPos], n);
            FInPos += n;
            FPos += n;
            FTotal += n;
            left -= n;
            if (FPos == kWindowSize) {
                FSink.Write(FWindow.data(), kWindowSize);
                FPos = 0;
            }
        }
    }

    // The fixed code: literals 0-143 use 8 bits, 144-255 use 9, 256-279 use 7, 280-287 use 8, and
    // all 32 distance codes use 5.
    void FixedTables() {
        std::array<uint8_t, kMaxLitLen + kMaxDist> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.begin() + kMaxLitLen, 8);
        std::fill(lengths.begin() + kMaxLitLen, lengths.end(), 5);
        FLitLen.Build(lengths.data(), kMaxLitLen);
        FDist.Build(lengths.data() + kMaxLitLen, kMaxDist);
    }

    void DynamicTables() {
        // The header gives 257-288 literal/length lengths, 1-32 distance lengths and 4-19
        // code-length lengths; more than 286 literal/length codes is rejected.
        const unsigned litLenCount = Bits(5) + 257;
        const unsigned distCount = Bits(5) + 1;
        const unsigned codeLenCount = Bits(4) + 4;
        if (litLenCount > 286) {
            Fail("demasiados códigos de longitud");
        }
        std::array<uint8_t, 19> codeLengths{};
        for (unsigned k = 0; k < codeLenCount; ++k) {
            codeLengths[kCodeLengthOrder[k]] = static_cast<uint8_t>(Bits(3));
        }
        THuffman codeLengthCode;
        codeLengthCode.Build(codeLengths.data(), 19);

        std::array<uint8_t, kMaxLitLen + kMaxDist> lengths{};
        const unsigned total = litLenCount + distCount;
        unsigned k = 0;
        // Literal/length and distance lengths are read as one sequence, so a repeat may run from
        // one into the other. Symbol 16 repeats the previous length 3-6 times, 17 writes 3-10
        // zeros and 18 writes 11-138 zeros.
        while (k < total) {
            const unsigned symbol = Decode(codeLengthCode);
            if (symbol < 16) {
                lengths[k++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (k == 0) {
                    Fail("repetición sin longitud anterior");
                }
                value = lengths[k - 1];
                repeat = 3 + Bits(2);
            } else if (symbol == 17) {
                repeat = 3 + Bits(3);
            } else {
                repeat = 11 + Bits(7);
            }
            if (k + repeat > total) {
                Fail("demasiadas longitudes de código");
            }
            std::fill_n(lengths.begin() + k, repeat, value);
            k += repeat;
        }
        // Symbol 256 ends a block; a code without it could never end one.
        if (lengths[256] == 0) {
            Fail("falta el código de fin de bloque");
        }
        FLitLen.Build(lengths.data(), litLenCount);
        FDist.Build(lengths.data() + litLenCount, distCount);
    }

    // Symbols below 256 are literals and 256 ends the block; 257 and above start a match whose
    // length, then distance, each take extra bits. Example: symbol 266 is index 9, base 13 plus
    // one extra bit, so the length is 13 or 14.
    void CodedBlock() {
        for (;;) {
            unsigned symbol = Decode(FLitLen);
            if (symbol < 256) {
                Put(static_cast<uint8_t>(symbol));
                continue;
            }
            if (symbol == 256) {
                return;
            }
            symbol -= 257;
            // The fixed code includes symbols 286 and 287, which are no valid length codes.
            if (symbol >= kLengthBase.size()) {
                Fail("código de longitud no válido");
            }
            const unsigned length = kLengthBase[symbol] + Bits(kLengthExtra[symbol]);
            const unsigned distSymbol = Decode(FDist);
            const unsigned distance = kDistBase[distSymbol] + Bits(kDistExtra[distSymbol]);
            Copy(distance, length);
        }
    }

    IByteSource& FSource;
    IByteSink& FSink;
    std::array<uint8_t, kInputSize> FInput{};
    size_t FInPos = 0;
    size_t FInEnd = 0;
    uint64_t FBits = 0;
    unsigned FBitCount = 0;
    // Zero bytes appended after the source ended.
    unsigned FPadBytes = 0;
    std::array<uint8_t, kWindowSize> FWindow{};
    unsigned FPos = 0;
    // Bytes produced since the stream started, which bounds any valid distance.
    uint64_t FTotal = 0;
    THuffman FLitLen;
    THuffman FDist;
};

} // namespace

void Inflate64(IByteSource& source, IByteSink& sink) {
    // About 150 KiB of state: on the heap, not the caller's stack.
    auto inflater = std::make_unique<TInflater>(source, sink);
    inflater->Run();
}
