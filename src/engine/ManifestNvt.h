// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

// One pending module of the update manifest. Texts are CP1252.
struct TModulo {
    std::string Codigo;
    std::string Descripcion;
    std::string NuevaVersion;
    // The lines of the module's own section, each "key=file name".
    std::vector<std::string> Archivos;
};

// Byte-wise comparison of two version texts (unsigned bytes; a prefix is the
// smaller): negative, zero or positive.
int CompareVersions(const std::string& a, const std::string& b);
// A module is pending when it is installed (version not empty) and its
// version is smaller than the one on offer.
bool IsPending(const std::string& installed, const std::string& offered);

struct TModuleValue {
    std::string Descripcion;
    std::string Version;
};
// A "Modulos" value split at its first comma; without a comma the whole value is the version.
TModuleValue SplitModuleValue(const std::string& value);

// The text after the first "=" of a "key=value" line (the whole line when it has none).
std::string LineValue(const std::string& line);

// A CP1252 text as one URL path segment: UTF-8, percent-encoded where it is not URL-safe.
std::string EncodeUrlSegment(const std::string& cp1252);

// Why a manifest entry would reach outside the folder it belongs in, as a
// Spanish sentence naming it; nothing when it is safe.
std::optional<std::string> UnsafeModuleCode(const std::string& code);
std::optional<std::string> UnsafeFileName(const std::string& code, const std::string& fileName);
