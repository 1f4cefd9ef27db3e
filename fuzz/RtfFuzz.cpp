// SPDX-License-Identifier: MIT
// Release notes come from the update site: whatever the file holds, reading
// it must not crash, hang or exhaust memory.
#include "RtfReaderNvt.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QTextDocument document;
    LoadRtf(std::string_view(reinterpret_cast<const char*>(data), size), document);
    (void)document.toPlainText();
    return 0;
}
