// SPDX-License-Identifier: MIT
// nvt_extract ARCHIVE FOLDER: unpacks a package as the updater does; prints the
// reason and exits with 1 when it fails.
#include "Cp1252.h"
#include "FileZipperNvt.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "uso: nvt_extract ARCHIVO.zip CARPETA\n");
        return 2;
    }
    TnvtFileZipper zipper;
    std::string error;
    if (!zipper.ExtractArchive(Utf8ToCp1252(argv[1]), "", Utf8ToCp1252(argv[2]), error)) {
        std::fprintf(stderr, "%s\n", Cp1252ToUtf8(error).c_str());
        return 1;
    }
    return 0;
}
