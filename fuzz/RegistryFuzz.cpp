// SPDX-License-Identifier: MIT
// The settings file is written by other programs of the suite: whatever it
// holds, loading it must not crash, and a document that loads must save and
// load again to the very same bytes.
#include "FuzzSupport.h"
#include "XmlRegistryNvt.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = FuzzFolder() / "ProgramData.xml";
    WriteFuzzFile(file, data, size);
    try {
        TxmlRegistry registry(file.string(), "ProgramData");
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.OpenKey("\\Software\\Norvanta\\Instalaci\xF3n\\ABC", true);
        (void)registry.ReadString("Grupo");
        registry.WriteString("VersionLIB", "2026.1");
    } catch (const EXmlRegistryError&) {
        return 0; // refused with a message, file untouched
    }
    const std::string first = ReadFuzzFile(file);
    try {
        TxmlRegistry again(file.string(), "ProgramData");
        again.OpenKey("\\Software", true);
    } catch (const EXmlRegistryError&) {
        std::abort(); // our own output must always load
    }
    if (ReadFuzzFile(file) != first) {
        std::abort(); // a second save of an unchanged document changes nothing
    }
    return 0;
}
