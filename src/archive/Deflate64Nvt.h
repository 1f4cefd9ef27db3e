// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

// Decoder for "enhanced deflate" (ZIP method 9): deflate with a 64 KiB window,
// length code 285 carrying 16 extra bits and the distance codes 30 and 31.
// No library in the suite's platform decodes it, so the suite carries its own.

// Damaged or truncated compressed data; the message is CP1252 text.
class EDeflate64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the compressed bytes come from: fills up to size bytes, answers 0 at the end.
class IByteSource {
public:
    virtual ~IByteSource() = default;
    virtual size_t Read(uint8_t* buffer, size_t size) = 0;
};

// Where the decoded bytes go, in order, in chunks of at most 64 KiB. May throw to stop.
class IByteSink {
public:
    virtual ~IByteSink() = default;
    virtual void Write(const uint8_t* data, size_t size) = 0;
};

// Decodes one whole stream up to its final block; throws EDeflate64Error on
// damaged data. Memory stays fixed (about 150 KiB) whatever the stream's size.
void Inflate64(IByteSource& source, IByteSink& sink);
