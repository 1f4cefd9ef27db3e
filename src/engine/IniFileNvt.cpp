// SPDX-License-Identifier: MIT
#include "IniFileNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

namespace {

// Strips one pair of enclosing quotation marks only when both ends hold the same mark, single or
// double: "'abc'" gives abc, while "'abc\"" and a lone quote come back unchanged.
std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// A missing file yields no bytes, so the constructor builds an instance with no sections. A file
// that exists but cannot be opened or read throws ENvtError instead.
std::string ReadFileBytes(const std::string& fileName) {
    const auto path = ToPath(fileName);
    if (!FileStatusOf(path).Exists) {
        return {};
    }
    std::string error;
    TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    std::string bytes;
    if (!ReadToEnd(file.Fd(), bytes, error)) {
        throw ENvtError("No se puede leer el archivo \"" + fileName + "\": " + error);
    }
    return bytes;
}

} // namespace

TIniFile::TIniFile(const std::string& fileName) {
    const std::string bytes = ReadFileBytes(fileName);
    TSection* current = nullptr;
    size_t start = 0;
    // Splits at each newline. The last line may lack one, in which case end is set to the size,
    // and start then steps past the end, which stops the loop.
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        // Drops the carriage return of a CRLF line before trimming, so Windows line ends read the
        // same as bare newlines.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        line = TrimBlanks(line);
        // Blank lines and lines whose first non-blank character is ';' are comments.
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // Without a closing bracket the rest of the line is the name: "[abc" names the section
            // abc.
            const size_t close = line.find(']');
            const std::string name =
                TrimBlanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // The profile functions find a section where it first appears; a repeated one is never read.
            if (!FIndex.emplace(LowerAscii(name), FSections.size()).second) {
                // Clearing current makes every name=value line of the repeated section fall
                // through at the null check below, so only its first occurrence holds values.
                current = nullptr;
            } else {
                FSections.push_back({name, {}});
                current = &FSections.back();
            }
            continue;
        }
        const size_t equals = line.find('=');
        // Lines before the first section, and lines without '=', are skipped.
        if (current == nullptr || equals == std::string::npos) {
            continue;
        }
        // A repeated key keeps every occurrence, in file order.
        current->Values.emplace_back(TrimBlanks(line.substr(0, equals)), Unquote(TrimBlanks(line.substr(equals + 1))));
    }
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& section) const {
    const auto found = FIndex.find(LowerAscii(section));
    return found == FIndex.end() ? nullptr : &FSections[found->second];
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section) const {
    const TSection* found = FindSection(section);
    return found ? found->Values : std::vector<std::pair<std::string, std::string>>{};
}
