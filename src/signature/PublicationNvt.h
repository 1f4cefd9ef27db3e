// SPDX-License-Identifier: MIT
#pragma once

#include "KeyNvt.h"
#include "Sha256Nvt.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a publisher vouches for in a group's signature file, group + ".firma":
// the group, the publication number, an optional expiry, and the size and
// SHA-256 of every file the updater reads and of every entry of every package.
// Texts are CP1252.
//
// The file is text, one "Name=value" item per line, each line ended by CR LF:
//
//   NVT-FIRMA 1
//   Grupo=ABC
//   Numero=20240517103000
//   Vence=2024-08-15T10:30:00Z            (optional)
//   Clave=ed25519:<base64>                (the key that signed; for the messages only)
//   Archivo=<size> <sha256> <name>        (one per file, in any number)
//   Entrada=<size> <sha256> <package>|<entry name>
//   Firma=<base64 of the 64-byte Ed25519 signature>
//
// The first line names the format and its version; a reader refuses any
// other. The signature line is the last; it signs every byte before it. The
// size is decimal, the digest 64 lower-case hexadecimal digits; a name is the
// rest of the line (blanks included). File names are relative, with "\"
// between folders as in the manifest; entry names are as the package holds
// them, with "/" between folders.

constexpr const char* kSignatureFormat = "NVT-FIRMA";
constexpr int kSignatureVersion = 1;

struct TPublishedFile {
    std::string Name; // relative, "\" between folders
    uint64_t Size = 0;
    TSha256Digest Sha256{};
};

struct TPublishedEntry {
    std::string Package; // the package's file name, code + "_" + group + ".zip"
    std::string Name;    // the entry's name, "/" between folders
    uint64_t Size = 0;   // uncompressed
    TSha256Digest Sha256{};
};

struct TPublication {
    std::string Grupo;
    // Grows with every publication of the group; an updater refuses one older than it has seen.
    uint64_t Numero = 0;
    // After this moment (UTC) the publication is out of date.
    std::optional<std::chrono::sys_seconds> Vence;
    std::vector<TPublishedFile> Archivos;
    std::vector<TPublishedEntry> Entradas;
    // After ReadSignedPublication: the public key (as given) that verified the signature.
    std::string SignedBy;

    // The file of that name, matched without regard to the case of A to Z
    // ("\" and "/" taken as one); nullptr when it is not listed.
    const TPublishedFile* FindFile(std::string_view name) const;
    // The entries of one package (its name matched as FindFile does), in file order.
    std::vector<const TPublishedEntry*> EntriesOf(std::string_view package) const;
};

// The signature file of a publication, signed with the key. Throws ENvtError
// when a text cannot be written in the format (an empty group, a line break
// or control character in a name, "|" in a package name).
std::string WritePublication(const TPublication& publication, const TPrivateKey& key);

// Reads a signature file and checks its signature against the keys (one, or
// two while the publisher changes keys): any one that verifies is enough.
// Throws ENvtError with a Spanish reason for an unknown format or version, a
// malformed line (with its number), a missing signature, or a signature that
// none of the keys verifies (signed by another key, or the file was changed).
// The caller still checks the group, the number, the expiry and the files.
TPublication ReadSignedPublication(std::string_view bytes, const std::vector<std::string>& publicKeys);

// The default publication number: the moment as YYYYMMDDHHMMSS in UTC.
uint64_t PublicationNumberOf(std::chrono::system_clock::time_point moment);
// "YYYY-MM-DDTHH:MM:SSZ", and back (false for any other text or an impossible date).
std::string FormatUtc(std::chrono::sys_seconds moment);
bool ParseUtc(std::string_view text, std::chrono::sys_seconds& moment);
