// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The byte ranges of HTTP: what a request for parts of a file asks for, and
// how the parts of a reply are read. Nothing here talks to the network.

// Bytes First to Last of a file, both included, as HTTP writes them.
struct TByteRange {
    uint64_t First = 0;
    uint64_t Last = 0;
};

// Receives the bytes of a file from offset on, in the order they arrive.
using TRangeSink = std::function<void(uint64_t offset, const char* data, size_t size)>;

// "bytes FIRST-LAST/TOTAL", the position of a part in its file.
struct TContentRange {
    uint64_t First = 0;
    uint64_t Last = 0;
    uint64_t Total = 0;
};

// A Content-Range value "bytes FIRST-LAST/TOTAL"; nothing for any other text.
std::optional<TContentRange> ParseContentRange(std::string_view value);

// The boundary of a multipart/byteranges body, or "" for any other type.
std::string BoundaryOf(const std::string& contentType);

// Reads a multipart/byteranges body as it streams: each part's headers, then
// exactly as many bytes as its Content-Range announces, then the delimiter of
// the next part or the closing one. Anything else fails.
class TMultipartReader final {
public:
    // A part begins with this Content-Range: false with failure refuses it,
    // otherwise length is how many bytes it holds.
    using TPartBegin = std::function<bool(const std::string& contentRange, uint64_t& length, std::string& failure)>;
    using TPartData = std::function<void(const char* data, size_t size)>;

    TMultipartReader(std::string boundary, TPartBegin begin, TPartData data)
        : FDelimiter("--" + std::move(boundary)), FBegin(std::move(begin)), FData(std::move(data)) {}

    bool Feed(const char* data, size_t size, std::string& failure);

    // Whether the closing delimiter has come.
    bool Finished() const { return FState == TState::Epilogue; }

private:
    enum class TState { Preamble, Headers, Data, DataEnd, Delimiter, Epilogue };

    bool Line(const std::string& line, std::string& failure);

    std::string FDelimiter;
    TPartBegin FBegin;
    TPartData FData;
    TState FState = TState::Preamble;
    std::string FLine;
    std::string FContentRange;
    uint64_t FRemaining = 0;
};

// The ranges one request asks for, and which of their bytes have come. A
// part of the reply must begin at the first byte still missing and end within
// the last range; a part that spans several ranges (a server that joined
// them) carries the bytes between them too, which are passed over.
class TRangeBatch final {
public:
    explicit TRangeBatch(std::vector<TByteRange> ranges) : FRanges(std::move(ranges)) {}

    bool BeginPart(uint64_t first, uint64_t last) {
        if (FNext >= FRanges.size() || first != FRanges[FNext].First || last > FRanges.back().Last) {
            return false;
        }
        FPosition = first;
        FPartEnd = last + 1;
        return true;
    }
    // Bytes the current part still holds.
    uint64_t PartLeft() const { return FPartEnd - FPosition; }

    // The next bytes of the current part (no more than PartLeft).
    void Take(const char* data, size_t size, const TRangeSink& sink, uint64_t& delivered);

    bool Progressed() const { return FProgressed; }
    std::vector<TByteRange> Missing() const {
        return std::vector<TByteRange>(FRanges.begin() + static_cast<std::ptrdiff_t>(FNext), FRanges.end());
    }

private:
    std::vector<TByteRange> FRanges; // First moves on as bytes come
    size_t FNext = 0;                // the first range with bytes missing
    uint64_t FPosition = 0;          // in the file, of the current part's next byte
    uint64_t FPartEnd = 0;
    bool FProgressed = false;
};
