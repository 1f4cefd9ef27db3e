// SPDX-License-Identifier: MIT
#pragma once

#include "KeyNvt.h"
#include "PublicationNvt.h"
#include "PublishErrorNvt.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The publisher's side of an update site: a publication description read
// into the manifest the updater reads, built as a site folder or as a LAN
// program server folder, and a published folder checked against its
// signature. Texts are CP1252; failures throw ENvtError (a TPublishError
// where the caller must tell bad input from a destination it cannot write).

struct TPublishedModule {
    std::string Codigo;
    std::string Valor;                          // "description,version", as the manifest's Modulos line holds it
    std::vector<std::string> Archivos;          // relative names, "\" between folders, wildcards expanded
    std::vector<std::filesystem::path> Sources; // the file behind each name
};

// A publication description: the manifest plus its section "Publicacion".
struct TDescription {
    std::string Grupo;
    std::filesystem::path Notas;
    std::vector<TPublishedModule> Modulos;
};

// Reads a description and expands every listed name into the files it stands
// for. Throws TPublishError (Input) naming the file, and the line where there
// is one, for anything the updater could not use.
TDescription ReadDescription(const std::filesystem::path& file);

// The manifest as the updater reads it: CP1252, CR LF, "Modulos" and one section per module.
std::string ManifestText(const TDescription& description);

struct TPublishOptions {
    std::optional<TPrivateKey> Key; // without one, no signature file is written
    uint64_t Numero = 0;
    std::optional<std::chrono::sys_seconds> Vence;
};

// Writes the site folder destination/GRUPO (manifest, notes, one package per
// module, signature), or the LAN program server folder destination itself
// (manifest, notes, the files at their relative paths, signature). The whole
// folder is built beside its place and then takes it in one step; an existing
// one is replaced only when it holds the group's manifest or nothing.
// Answers the folder written.
std::filesystem::path PublishSite(const TDescription& description, const std::filesystem::path& destination,
                                  const TPublishOptions& options);
std::filesystem::path PublishLan(const TDescription& description, const std::filesystem::path& destination,
                                 const TPublishOptions& options);

// Checks a published folder (site or LAN form) against its signature file:
// the signature (with the given keys; none: with the key the file names), the
// group, the expiry, every listed file and package entry, and that the
// manifest's modules and files are all vouched for. Answers the problems
// found, one sentence each (none: all is right); throws ENvtError when the
// folder cannot be read at all.
std::vector<std::string> VerifyPublication(const std::filesystem::path& folder,
                                           const std::vector<std::string>& publicKeys, std::string& summary);
