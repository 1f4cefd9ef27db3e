// SPDX-License-Identifier: MIT
#include "EntryNamesNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

#include <algorithm>
#include <optional>

namespace {

// Builds the message with the name in CP1252 and throws, so each refusing case of the switch below
// ends there and needs no break.
[[noreturn]] void RefuseEntry(const std::string& name, const std::string& why) {
    throw ENvtError("La entrada " + Quoted(Utf8ToCp1252(name)) + " del archivo ZIP " + why +
                    "; no se extrae nada fuera de la carpeta de destino");
}

// Packages come from the suite's own site, but a damaged or forged one must not
// write outside the target folder: such names end the extraction.
TEntryName CheckedName(const char* raw, zip_uint64_t index) {
    // Entries are numbered from one for the user: index 0 is reported as "entrada 1".
    if (raw == nullptr || *raw == '\0') {
        throw ENvtError("La entrada " + std::to_string(index + 1) + " del archivo ZIP no tiene nombre");
    }
    TEntryName entry;
    entry.Name = raw;
    // Backslashes become slashes before the escape check, so a name such as "..\x" is refused as
    // leaving the folder, just like "../x".
    for (char& c : entry.Name) {
        if (c == '\\') {
            c = '/';
        }
    }
    switch (PathEscape(entry.Name)) {
    case TPathEscape::Absolute:
        RefuseEntry(entry.Name, "tiene una ruta absoluta");
    case TPathEscape::DriveLetter:
        RefuseEntry(entry.Name, "empieza por una letra de unidad");
    case TPathEscape::ParentFolder:
        RefuseEntry(entry.Name, "sale de la carpeta de destino");
    case TPathEscape::None:
        break;
    }
    // Name is not empty here, since an empty raw name was refused above.
    entry.IsFolder = entry.Name.back() == '/';
    size_t start = 0;
    // Using <= also takes the part after the last slash. Empty and "." parts are dropped:
    // "a//./b/" gives the parts "a" and "b".
    while (start <= entry.Name.size()) {
        size_t end = entry.Name.find('/', start);
        if (end == std::string::npos) {
            end = entry.Name.size();
        }
        std::string part = entry.Name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            entry.Parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    // A name made only of separators and dots, such as "./", names nothing and is refused.
    if (entry.Parts.empty()) {
        RefuseEntry(entry.Name, Cp("no nombra ningún archivo"));
    }
    return entry;
}

// Only entries marked as made on Unix are checked. If the attributes cannot be read, the entry is
// taken as no link and not executable.
bool IsUnixSymlink(zip_t* archive, zip_uint64_t index, bool& executable) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    executable = false;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX) {
        return false;
    }
    // A Unix mode in the upper half: permission bits and the file type (0120000 a link).
    const zip_uint32_t mode = attributes >> 16;
    // Any one of the three execute bits counts: mode 0100755 is an executable regular file, not a
    // link.
    executable = (mode & 0111) != 0;
    return (mode & 0170000) == 0120000;
}

// The CP1252 form of a UTF-8 entry name, when CP1252 can hold all of it.
std::optional<std::string> Cp1252Name(const std::string& utf8) {
    // A name passes only if converting it to CP1252 and back gives the same UTF-8, so no character
    // was lost.
    std::string cp1252 = Utf8ToCp1252(utf8);
    if (Cp1252ToUtf8(cp1252) != utf8) {
        return std::nullopt;
    }
    return cp1252;
}

std::string WithoutTrailingSeparators(std::string folder) {
    // The size > 1 test keeps a lone "/" or "\" as it is.
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return folder;
}

} // namespace

std::string TEntryName::Relative() const {
    std::string relative;
    for (const std::string& part : Parts) {
        // For example, the parts "a" and "b" give "a/b".
        relative += (relative.empty() ? "" : "/") + part;
    }
    return relative;
}

std::vector<TEntryName> ReadEntryNames(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<TEntryName> names;
    // A negative count is taken as zero for the reservation.
    names.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        // The first bad name throws, so no list is returned when any name is refused.
        names.push_back(CheckedName(zip_get_name(archive, i, ZIP_FL_ENC_GUESS), i));
        // Besides the link test, this call fills the entry's Executable flag.
        if (IsUnixSymlink(archive, i, names.back().Executable)) {
            throw ENvtError("La entrada " + Quoted(Utf8ToCp1252(names.back().Name)) +
                            Cp(" del archivo ZIP es un enlace simbólico; no se extrae nada fuera de la carpeta "
                               "de destino"));
        }
    }
    return names;
}

TEntryTargets::TEntryTargets(std::string targetFolder)
    : FTargetText(WithoutTrailingSeparators(std::move(targetFolder))), FTarget(ToPath(FTargetText)) {}

std::filesystem::path TEntryTargets::PathOf(const std::string& relative) {
    // Names that CP1252 can hold go through the resolver, which matches the letter case of what is
    // already on disk. Other names are appended to the target as they are.
    if (const std::optional<std::string> cp1252 = Cp1252Name(relative)) {
        return ToPath(FNames.Resolve(FTargetText, *cp1252));
    }
    return FTarget / relative;
}
