// SPDX-License-Identifier: MIT
// How reading outside input grows with its size: the update manifest with many
// module sections and formatted release notes. Each input is read at a size
// and at ten times that size; linear reading takes ten times as long.
//   nvt_inputs_bench [MODULES] [RTF_BYTES]
#include "IniFileNvt.h"
#include "RtfReaderNvt.h"
#include "TempDir.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Manifest(size_t modules) {
    std::string ini = "[Modulos]\r\n";
    for (size_t i = 0; i < modules; ++i) {
        ini += "M" + std::to_string(i) + "=Modulo " + std::to_string(i) + ",2\r\n";
    }
    for (size_t i = 0; i < modules; ++i) {
        ini += "[M" + std::to_string(i) + "]\r\n1=Programa" + std::to_string(i) + ".exe\r\n";
    }
    return ini;
}

// Read as the updater reads it: the module list, then each pending module's section.
double ReadManifest(const TTempDir& temp, size_t modules) {
    const std::string file = temp.File("GRUPO.ini");
    WriteWholeFile(file, Manifest(modules));
    return Seconds([&] {
        const TIniFile ini(file);
        size_t files = 0;
        for (const auto& [code, value] : ini.ReadSectionValues("Modulos")) {
            files += ini.ReadSectionValues(code).size();
        }
        if (files != modules) {
            std::fprintf(stderr, "read %zu files of %zu\n", files, modules);
            std::exit(1);
        }
    });
}

// Release notes of alternating bold and italic groups, the worst case of a word processor.
double ReadNotes(size_t bytes) {
    std::string rtf = "{\\rtf1\\ansi ";
    while (rtf.size() < bytes) {
        rtf += "{\\b negrita }{\\i cursiva }";
    }
    rtf += "}";
    return Seconds([&] {
        QTextDocument document;
        LoadRtf(rtf, document);
    });
}

void Report(const char* what, double small, double large) {
    std::printf("%s: %.3f s, ten times the input: %.3f s, linearity %.2f\n", what, small, large, 10 * small / large);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const size_t modules = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const size_t notes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    TTempDir temp;
    const double manifestSmall = ReadManifest(temp, modules);
    const double manifestLarge = ReadManifest(temp, modules * 10);
    Report("manifest", manifestSmall, manifestLarge);
    const double notesSmall = ReadNotes(notes);
    const double notesLarge = ReadNotes(notes * 10);
    Report("release notes", notesSmall, notesLarge);
    // 1 is linear; a reader that grows with the square of its input gives 0.1.
    std::printf("ratio: %.2f\n", std::min(10 * manifestSmall / manifestLarge, 10 * notesSmall / notesLarge));
    return 0;
}
