// SPDX-License-Identifier: MIT
#include "ManifestNvt.h"

#include "Cp1252.h"
#include "StringsNvt.h"

#include <algorithm>

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

// Compares byte by byte as unsigned values, then a shorter prefix sorts first. For "1.10" against
// "1.9", index 2 holds '1' against '9', so the result is -1. "1.2" against "1.2a" is also -1,
// decided by length.
int CompareVersions(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const auto left = static_cast<unsigned char>(a[i]);
        const auto right = static_cast<unsigned char>(b[i]);
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

// An empty installed version is never pending, whatever is offered.
bool IsPending(const std::string& installed, const std::string& offered) {
    return !installed.empty() && CompareVersions(installed, offered) < 0;
}

// Splits at the first comma only: "abc,1,2" gives abc and "1,2". Without a comma the first part is
// empty and the whole value is the second.
TModuleValue SplitModuleValue(const std::string& value) {
    const size_t comma = value.find(',');
    if (comma == std::string::npos) {
        return {"", value};
    }
    return {value.substr(0, comma), value.substr(comma + 1)};
}

// Without '=' the whole line is returned.
std::string LineValue(const std::string& line) {
    const size_t equals = line.find('=');
    return equals == std::string::npos ? line : line.substr(equals + 1);
}

// Converts the text to UTF-8 first, so each byte outside the unreserved set is percent-encoded
// from its UTF-8 form.
std::string EncodeUrlSegment(const std::string& cp1252) {
    return PercentEncode(Cp1252ToUtf8(cp1252), IsUrlUnreserved);
}

std::optional<std::string> UnsafeModuleCode(const std::string& code) {
    // Rejects exactly ".." and any code holding a slash or backslash. The returned message is
    // CP1252 text quoting the code.
    if (code == ".." || std::any_of(code.begin(), code.end(), IsSeparator)) {
        return Cp("El código de módulo \"") + code +
               Cp("\" no es válido: no puede ser \"..\" ni contener separadores de carpeta.");
    }
    return std::nullopt;
}

std::optional<std::string> UnsafeFileName(const std::string& code, const std::string& fileName) {
    // A leading separator is joined to the programs folder like any name; what
    // follows it must stay inside (a second separator starts a network path).
    const std::string_view joined =
        !fileName.empty() && IsSeparator(fileName.front()) ? std::string_view(fileName).substr(1) : fileName;
    // Only one leading separator is dropped before the check: "\bin\a.dll" is checked as
    // "bin\a.dll". Any escape kind other than None is refused.
    if (PathEscape(joined) != TPathEscape::None) {
        return Cp("La información de instalación nombra el archivo \"") + fileName + Cp("\" del módulo \"") + code +
               Cp("\", que queda fuera de la carpeta de programas.");
    }
    return std::nullopt;
}
