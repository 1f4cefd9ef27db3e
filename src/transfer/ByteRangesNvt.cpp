// SPDX-License-Identifier: MIT
#include "ByteRangesNvt.h"

#include "StringsNvt.h"

#include <algorithm>
#include <cstring>

namespace {

// The longest line of the headers inside a multipart body.
constexpr size_t kMaxPartHeaderLine = 8192;

} // namespace

// Reads the three decimals around the dash and the slash and refuses the value unless First <=
// Last < Total. For example, "bytes 100-199/1000" gives First 100, Last 199 and Total 1000, while
// "bytes 5-4/10" fails.
std::optional<TContentRange> ParseContentRange(std::string_view value) {
    const std::string_view unit = "bytes ";
    if (!StartsWithTextAscii(value, unit)) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    TContentRange range;
    // The dash must come before the slash, or slash - dash - 1 would wrap around to a huge length.
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash ||
        !ParseDecimal(value.substr(0, dash), range.First) ||
        !ParseDecimal(value.substr(dash + 1, slash - dash - 1), range.Last) ||
        !ParseDecimal(value.substr(slash + 1), range.Total) || range.First > range.Last || range.Last >= range.Total) {
        return std::nullopt;
    }
    return range;
}

std::string BoundaryOf(const std::string& contentType) {
    const size_t semicolon = contentType.find(';');
    // Without a ';' the type has no parameters, so it has no boundary and "" comes back.
    if (!SameTextAscii(TrimBlanks(std::string_view(contentType).substr(0, semicolon)), "multipart/byteranges") ||
        semicolon == std::string::npos) {
        return "";
    }
    std::string_view parameters = std::string_view(contentType).substr(semicolon + 1);
    while (!parameters.empty()) {
        const size_t next = parameters.find(';');
        const std::string parameter = TrimBlanks(parameters.substr(0, next));
        // The last parameter has no ';' after it, so the rest becomes empty and the loop ends.
        parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        if (StartsWithTextAscii(parameter, "boundary=")) {
            // Nine is the length of "boundary=". Quotes are stripped only when they enclose the
            // whole value.
            std::string boundary = parameter.substr(9);
            if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
                boundary = boundary.substr(1, boundary.size() - 2);
            }
            return boundary;
        }
    }
    return "";
}

bool TMultipartReader::Feed(const char* data, size_t size, std::string& failure) {
    // Bytes are taken either as part data, counted down by FRemaining, or as text gathered in
    // FLine up to '\n'. Anything after the closing delimiter is passed over.
    while (size > 0 && FState != TState::Epilogue) {
        if (FState == TState::Data) {
            // The count is capped at FRemaining, so a part's data never takes in the line break
            // and delimiter that follow it.
            const size_t count = static_cast<size_t>(std::min<uint64_t>(size, FRemaining));
            FData(data, count);
            data += count;
            size -= count;
            FRemaining -= count;
            if (FRemaining == 0) {
                FState = TState::DataEnd;
            }
            continue;
        }
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        // A line can be split across Feed calls; without a newline the whole piece stays in FLine
        // for the next call.
        const size_t count = newline ? static_cast<size_t>(newline - data) + 1 : size;
        FLine.append(data, count);
        data += count;
        size -= count;
        // The check runs after appending, so an overlong line fails even before its newline
        // arrives.
        if (FLine.size() > kMaxPartHeaderLine) {
            failure = "El servidor envió una respuesta de varias partes que no se puede leer.";
            return false;
        }
        if (newline) {
            const std::string line = TrimLineEnd(FLine);
            FLine.clear();
            if (!Line(line, failure)) {
                return false;
            }
        }
    }
    return true;
}

bool TMultipartReader::Line(const std::string& line, std::string& failure) {
    switch (FState) {
    case TState::Preamble:
    case TState::Delimiter:
        // The bare delimiter opens a part's headers and the delimiter with "--" closes the body.
        // Either way, the previous part's Content-Range is dropped.
        if (line.compare(0, FDelimiter.size(), FDelimiter) == 0) {
            const std::string rest = TrimBlanks(std::string_view(line).substr(FDelimiter.size()));
            if (rest.empty() || rest == "--") {
                FState = rest.empty() ? TState::Headers : TState::Epilogue;
                FContentRange.clear();
                return true;
            }
        }
        if (FState == TState::Preamble) {
            return true; // text before the first part is no part
        }
        break;
    // After a part's bytes, only an empty line may come. Any other line falls through to the
    // failure.
    case TState::DataEnd:
        // The line break that ends a part's bytes.
        if (line.empty()) {
            FState = TState::Delimiter;
            return true;
        }
        break;
    case TState::Headers:
        if (line.empty()) {
            // FBegin sets FRemaining from the Content-Range. The next Feed bytes are then data,
            // not lines.
            if (!FBegin(FContentRange, FRemaining, failure)) {
                return false;
            }
            FState = TState::Data;
            return true;
        }
        // Only Content-Range is kept; 14 is the length of "content-range:". Other part headers are
        // ignored.
        if (StartsWithTextAscii(line, "content-range:")) {
            FContentRange = TrimBlanks(std::string_view(line).substr(14));
        }
        return true;
    case TState::Data:
    case TState::Epilogue:
        return true;
    }
    failure = "El servidor envió una respuesta de varias partes que no se puede leer.";
    return false;
}

void TRangeBatch::Take(const char* data, size_t size, const TRangeSink& sink, uint64_t& delivered) {
    while (size > 0) {
        size_t count = size;
        // A byte at the next wanted range's start goes to the sink. Bytes before that start, or
        // past every range, are skipped. For example, with ranges 10-19 and 30-39 and a joined
        // part 10-39, the first 10 bytes are sent, the next 10 are skipped (30 - 20) and the last
        // 10 are sent.
        if (FNext < FRanges.size() && FPosition == FRanges[FNext].First) {
            TByteRange& range = FRanges[FNext];
            count = static_cast<size_t>(std::min<uint64_t>(size, range.Last - range.First + 1));
            sink(FPosition, data, count);
            delivered += count;
            // First advances, so Missing reports only what has not come yet.
            range.First += count;
            if (range.First > range.Last) {
                ++FNext;
            }
        } else if (FNext < FRanges.size()) {
            count = static_cast<size_t>(std::min<uint64_t>(size, FRanges[FNext].First - FPosition));
        }
        FPosition += count;
        data += count;
        size -= count;
        // This is set for skipped bytes as well as delivered ones.
        FProgressed = true;
    }
}
