// SPDX-License-Identifier: MIT
// The update manifest comes from the update site or a LAN server: whatever it
// holds, reading it must not crash, and what it names must either be refused
// or stay a plain path segment inside its folder.
#include "FuzzSupport.h"
#include "IniFileNvt.h"
#include "ManifestNvt.h"

#include <cstdlib>

namespace {

bool IsUrlSafe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = FuzzFolder() / "ABC.ini";
    WriteFuzzFile(file, data, size);
    const TIniFile ini(file.string());
    const auto modules = ini.ReadSectionValues("Modulos");
    // Section names match without regard to the case of A to Z.
    if (ini.ReadSectionValues("mODULOS") != modules) {
        std::abort();
    }
    for (const auto& [code, value] : modules) {
        const TModuleValue split = SplitModuleValue(value);
        (void)IsPending("1.0", split.Version);
        if (UnsafeModuleCode(code)) {
            continue;
        }
        for (const char c : EncodeUrlSegment(code)) {
            if (!IsUrlSafe(c)) {
                std::abort();
            }
        }
        for (const auto& [key, fileName] : ini.ReadSectionValues(code)) {
            (void)UnsafeFileName(code, fileName);
            (void)LineValue(key + "=" + fileName);
        }
    }
    return 0;
}
