// SPDX-License-Identifier: MIT
// The end of a package on the update site is outside input: reading its
// directory, planning and rebuilding must fail with a reason, never crash, and
// a rebuilt package must be one the extractor's layout check accepts.
#include "FuzzSupport.h"
#include "ZipDeltaNvt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Reads from bytes as from a file of their size.
TReadAt ReaderOf(std::string_view bytes) {
    return [bytes](uint64_t offset, size_t count, uint8_t* buffer) -> size_t {
        if (offset > bytes.size() || count > bytes.size() - offset) {
            return 0;
        }
        std::memcpy(buffer, bytes.data() + offset, count);
        return count;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose how much of the package came as its tail.
    const size_t tailSize = std::min<size_t>(size - 2, (size_t{data[0]} << 8 | data[1]) * 16 + 22);
    const std::string_view package(reinterpret_cast<const char*>(data + 2), size - 2);
    const TRemoteZipReading reading = ReadRemoteZip(package.size(), package.substr(package.size() - tailSize));
    if (reading.Needed && (reading.Needed->Offset >= package.size() - tailSize ||
                           reading.Needed->Offset + reading.Needed->Size != package.size())) {
        std::abort();
    }
    if (!reading.Zip) {
        return 0;
    }
    size_t k = 0;
    const TDeltaPlan plan = PlanZipDelta(
        *reading.Zip, [&k](const TRemoteEntry&) { return ++k % 2 == 0; }, 64);
    const auto rebuilt = FuzzFolder() / "rebuilt.zip";
    std::string error;
    if (!RebuildZipDelta(*reading.Zip, plan, ReaderOf(package), rebuilt, error)) {
        return 0;
    }
    const std::string bytes = ReadFuzzFile(rebuilt);
    if (!ReadZipDirectory(bytes.size(), ReaderOf(bytes)).Directory) {
        std::abort();
    }
    return 0;
}
