#include "IniFileNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"

#include <unistd.h>

#include <cerrno>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) {
        ++first;
    }
    while (last > first && IsBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string ReadFileBytes(const std::string& fileName) {
    const auto path = ToPath(fileName);
    if (!std::filesystem::exists(path)) {
        return {};
    }
    std::string error;
    TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.Fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ENvtError("No se puede leer el archivo \"" + fileName + "\": " + SystemErrorText(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

} // namespace

bool SameTextAscii(const std::string& a, const std::string& b) {
    return LowerAscii(a) == LowerAscii(b);
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

TIniFile::TIniFile(const std::string& fileName) {
    const std::string bytes = ReadFileBytes(fileName);
    TSection* current = nullptr;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        line = Trim(line);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const size_t close = line.find(']');
            const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // The profile functions find a section where it first appears; a repeated one is never read.
            if (FindSection(name) != nullptr) {
                current = nullptr;
            } else {
                FSections.push_back({name, {}});
                current = &FSections.back();
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string::npos) {
            continue;
        }
        current->Values.emplace_back(Trim(line.substr(0, equals)), Unquote(Trim(line.substr(equals + 1))));
    }
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& section) const {
    for (const TSection& candidate : FSections) {
        if (SameTextAscii(candidate.Name, section)) {
            return &candidate;
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section) const {
    const TSection* found = FindSection(section);
    return found ? found->Values : std::vector<std::pair<std::string, std::string>>{};
}
