// SPDX-License-Identifier: MIT
#pragma once

#include "ByteRangesNvt.h"
#include "Cp1252.h"
#include "HttpNvt.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the tests of the HTTP transfer share: the explanation of a failed
// transfer, the bytes servers send, and a recorder of a transfer's events.

inline const std::string kExplanation =
    Cp("No es posible actualizar los programas Norvanta.\r"
       "Se presentó un problema al tratar de hacer la conexión con el sitio Norvanta.\r"
       "Verifique que la conexión a Internet esté activa.");

// size bytes of every value, in an order that differs with seed.
inline std::string Pattern(size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * seed + i / 251) % 256);
    }
    return bytes;
}

using TPieces = std::vector<std::pair<uint64_t, std::string>>;

// Records the progress events and the body pieces of a transfer.
struct TEvents {
    explicit TEvents(THttpTransfer& transfer) {
        transfer.OnWorkBegin = [this](int64_t expected) { Begins.push_back(expected); };
        transfer.OnWork = [this](int64_t soFar) { Counts.push_back(soFar); };
        transfer.OnWorkEnd = [this] { ++Ends; };
        transfer.OnBody = [this](const char* data, size_t size) { Body.append(data, size); };
    }
    TRangeSink Sink() {
        return [this](uint64_t offset, const char* data, size_t size) {
            Pieces.emplace_back(offset, std::string(data, size));
        };
    }
    std::vector<int64_t> Begins;
    std::vector<int64_t> Counts;
    int Ends = 0;
    std::string Body;
    TPieces Pieces;
};
