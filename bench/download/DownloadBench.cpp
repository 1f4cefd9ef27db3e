// SPDX-License-Identifier: MIT
// Fetches one URL into one file the way the updater does, with no window.
#include "Cp1252.h"
#include "HttpNvt.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The suite breaks lines with a lone carriage return; a terminal needs a line feed.
std::string ForConsole(std::string text) {
    std::replace(text.begin(), text.end(), '\r', '\n');
    return Cp1252ToUtf8(text);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "uso: %s URL ARCHIVO\n", argv[0]);
        return 2;
    }
    THttpTransfer transfer;
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    if (!transfer.DownloadFile(Utf8ToCp1252(argv[1]), Utf8ToCp1252(argv[2]), explanation, errorText)) {
        std::fprintf(stderr, "%s\n\n%s\n", ForConsole(explanation).c_str(), ForConsole(errorText).c_str());
        return 1;
    }
    return 0;
}
