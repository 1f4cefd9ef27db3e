// SPDX-License-Identifier: MIT
#include "PublicarNvt.h"

#include "Cp1252.h"
#include "IniFileNvt.h"
#include "ManifestNvt.h"
#include "PackageWriterNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"
#include "ZipHandlesNvt.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The module code for which ReadDescription takes files from OrigenMD= instead of Origen=.
// PublishLan copies none of its files, and VerifyPublication skips its file list when checking a
// LAN folder. Every one of these comparisons is exact, so "md" is an ordinary module.
const std::string kMetadata = "MD";

// Errors are tagged by side: Input for what the publisher supplied (description, notes, source
// files) and Destination for the output folder. A caller of TPublishError can therefore tell them
// apart.
[[noreturn]] void BadInput(const std::string& message) {
    throw TPublishError(TPublishError::Input, message);
}
[[noreturn]] void BadDestination(const std::string& message) {
    throw TPublishError(TPublishError::Destination, message);
}

std::string PathText(const fs::path& path) {
    return Quoted(FromPath(path));
}

// Reads a whole input file into memory. Failing to open or read it becomes an Input error that
// names what the file is, its quoted path and the system's message.
std::string ReadInput(const fs::path& path, const std::string& what) {
    std::string error;
    const TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    std::string bytes;
    if (!file.IsOpen() || !ReadToEnd(file.Fd(), bytes, error)) {
        BadInput("No se puede leer " + what + " " + PathText(path) + ": " + error);
    }
    return bytes;
}

// ---- The description ----

struct TItem {
    // One NAME=VALUE line, with both sides trimmed and one pair of surrounding quotes removed from
    // the value. Line is the 1-based line number that error messages cite.
    std::string Key, Value;
    size_t Line = 0;
};
// Line is the line of the section's header. Items keep the order of the file, and repeated keys
// are kept as separate items.
struct TSection {
    std::string Name;
    size_t Line = 0;
    std::vector<TItem> Items;
};

// The description read as the profile functions read an INI file, but strictly:
// what they would skip in silence (a line without "=", a repeated section) is
// a mistake of the publisher, reported with its line.
class TDescriptionReader final {
public:
    // The whole file is read, converted and parsed here, so Find, PathOf and Fail only consult the
    // parsed sections. FName is quoted once for all messages.
    explicit TDescriptionReader(const fs::path& file) : FFile(file), FName(PathText(file)) {
        std::string bytes = ReadInput(file, Cp("la descripción de publicación"));
        // Editors on Linux write UTF-8; the manifest is CP1252.
        if (IsValidUtf8(bytes) && std::any_of(bytes.begin(), bytes.end(), [](char c) { return c & 0x80; })) {
            const std::string cp = Utf8ToCp1252(bytes);
            if (Cp1252ToUtf8(cp) != bytes) {
                Fail(0, Cp("tiene caracteres que Windows-1252 no puede guardar"));
            }
            bytes = cp;
        }
        Parse(bytes);
    }

    [[noreturn]] void Fail(size_t line, const std::string& why) const {
        BadInput(Cp("La descripción de publicación ") + FName +
                 (line > 0 ? Cp(", línea ") + std::to_string(line) : std::string()) + ": " + why);
    }

    // Lookup ignores ASCII case, so "publicacion" finds [Publicacion]. The pointer stays valid for
    // the reader's lifetime because FSections is not changed after construction.
    const TSection* Find(const std::string& name) const {
        const auto found = FIndex.find(LowerAscii(name));
        return found == FIndex.end() ? nullptr : &FSections[found->second];
    }

    // A path of the section "Publicacion", relative to the description's folder.
    fs::path PathOf(const TItem& item) const {
        // Relative values resolve against the description's folder, not the working directory:
        // "datos" in /pub/desc.ini gives /pub/datos. Absolute values are used as written.
        const fs::path path = ToPath(item.Value);
        return path.is_absolute() ? path : FFile.parent_path() / path;
    }

private:
    // Splits on LF and counts every line, including blank lines and comments, so reported numbers
    // match an editor's. A final LF adds no empty line, because the loop ends when start reaches
    // the size.
    void Parse(const std::string& bytes) {
        size_t start = 0;
        size_t number = 0;
        TSection* current = nullptr;
        while (start < bytes.size()) {
            size_t end = bytes.find('\n', start);
            if (end == std::string::npos) {
                end = bytes.size();
            }
            // The line is trimmed, then a trailing CR is dropped and the rest trimmed again. So "a
            // = b  \r" and "a = b" give the same text.
            const std::string line = TrimBlanks(bytes.substr(start, end - start));
            const std::string text =
                !line.empty() && line.back() == '\r' ? TrimBlanks(line.substr(0, line.size() - 1)) : line;
            // With no LF left, end is the size and start goes one past it, which ends the loop.
            start = end + 1;
            ++number;
            if (text.empty() || text.front() == ';') {
                continue;
            }
            if (text.front() == '[') {
                // A header needs the closing bracket and a non-blank name, so "[]", "[  ]" and
                // "[x" all fail. A lone "[" fails on the bracket test before substr is reached.
                if (text.back() != ']' || TrimBlanks(text.substr(1, text.size() - 2)).empty()) {
                    Fail(number, Cp("una sección se escribe [NOMBRE]"));
                }
                const std::string name = TrimBlanks(text.substr(1, text.size() - 2));
                // Duplicate headers are found by the lowercased name: [Modulos] followed by
                // [MODULOS] fails at the second one. The index value is the section's position in
                // FSections.
                if (!FIndex.emplace(LowerAscii(name), FSections.size()).second) {
                    Fail(number, Cp("la sección [") + name + Cp("] ya apareció antes"));
                }
                FSections.push_back({name, number, {}});
                // current is reassigned right after each push_back, so a reallocation of FSections
                // never leaves it pointing at a moved section.
                current = &FSections.back();
                continue;
            }
            const size_t equals = text.find('=');
            // A line without "=", or with "=" first (an empty name), is an error here, where
            // profile functions would skip it.
            if (equals == std::string::npos || equals == 0) {
                Fail(number, Cp("se esperaba NOMBRE=VALOR o [SECCIÓN]"));
            }
            // Items are only accepted once a section has been opened.
            if (current == nullptr) {
                Fail(number, Cp("la línea está antes de la primera sección"));
            }
            std::string value = TrimBlanks(text.substr(equals + 1));
            // Quotes are stripped after trimming, so Notas=" a b.rtf " gives " a b.rtf " with its
            // inner blanks. A lone quote character is kept as the value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            current->Items.push_back({TrimBlanks(text.substr(0, equals)), value, number});
        }
    }

    fs::path FFile;
    std::string FName;
    std::vector<TSection> FSections;
    std::map<std::string, size_t> FIndex;
};

// Only "*" and "?" count as wildcards; other pattern characters are taken literally.
bool HasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

// A name found on disk below origin, as the manifest writes it; the reader
// fails when CP1252 cannot hold it.
std::string ManifestName(const TDescriptionReader& reader, size_t line, const fs::path& relative) {
    // Each path component goes to CP1252 and back. A component that does not come back equal
    // cannot be written in the manifest. Components are joined with backslashes, so "sub/a.dll"
    // becomes "sub\a.dll".
    std::string name;
    for (const fs::path& part : relative) {
        const std::string cp = FromPath(part);
        if (ToPath(cp) != part) {
            reader.Fail(line, "el archivo " + Quoted(Utf8ToCp1252(relative.string())) +
                                  Cp(" tiene un nombre que Windows-1252 no puede escribir"));
        }
        name += (name.empty() ? "" : "\\") + cp;
    }
    return name;
}

// The files one listed name stands for, in name order.
std::vector<std::string> Expand(const TDescriptionReader& reader, const TItem& item, const fs::path& origin,
                                const std::string& code) {
    // Forward slashes become backslashes first, so both separators are accepted and the file-name
    // check sees the manifest's form.
    std::string name = item.Value;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.empty()) {
        reader.Fail(item.Line, Cp("falta el nombre del archivo"));
    }
    if (const auto unsafe = UnsafeFileName(code, name)) {
        reader.Fail(item.Line, *unsafe);
    }
    // The name splits at its last backslash: "bin\*.dll" gives folder "bin" and last "*.dll",
    // while "a.exe" gives an empty folder and last "a.exe".
    const size_t slash = name.rfind('\\');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (HasWildcard(folder)) {
        reader.Fail(item.Line, Cp("solo la última parte de un nombre puede llevar * o ?"));
    }
    const fs::path base = origin / ToPath(folder);
    // A name without wildcards must be an existing regular file. It is returned with the spelling
    // of the description, not the case found on disk.
    if (!HasWildcard(last)) {
        if (!FileStatusOf(origin / ToPath(name)).IsRegular) {
            reader.Fail(item.Line, "no existe el archivo " + PathText(origin / ToPath(name)));
        }
        return {name};
    }
    if (!DirectoryExists(base)) {
        reader.Fail(item.Line, "no existe la carpeta " + PathText(base));
    }
    std::vector<std::string> names;
    std::error_code ec;
    // Only regular files count. Each one's path relative to the pattern's folder is put in
    // manifest form and then matched, unless the pattern is just "*". A failing status check sets
    // ec, which stops the loop and is reported below.
    const auto take = [&](const fs::directory_entry& entry) {
        if (entry.is_regular_file(ec)) {
            const std::string relative = ManifestName(reader, item.Line, entry.path().lexically_relative(base));
            if (last == "*" || MatchesWildcard(last, relative)) {
                // Matches are listed relative to the origin again by putting the folder back in
                // front: "bin" plus "x\y.dll" gives "bin\x\y.dll".
                names.push_back(folder.empty() ? relative : folder + "\\" + relative);
            }
        }
    };
    // A bare "*" walks the whole subtree, so "bin\*" takes every file under bin and its
    // subfolders. Any other pattern looks only at the files directly in the folder, so "bin\*.dll"
    // skips bin\x\.
    if (last == "*") {
        for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            take(*it);
        }
    }
    if (ec) {
        reader.Fail(item.Line, "no se puede leer la carpeta " + PathText(base) + ": " + SystemErrorText(ec.value()));
    }
    // A pattern that matches nothing is an error rather than an empty module.
    if (names.empty()) {
        reader.Fail(item.Line, Quoted(item.Value) + Cp(" no corresponde a ningún archivo de ") + PathText(base));
    }
    // Sorting by byte order makes the listing independent of the order in which directories are
    // read.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Every fault found here is thrown as an Input error through the reader. The description returned
// therefore has a valid group, an existing notes file and at least one module, each with at least
// one existing file.
TDescription ReadDescription(const fs::path& file) {
    const TDescriptionReader reader(file);
    const TSection* publication = reader.Find("Publicacion");
    if (publication == nullptr) {
        reader.Fail(0, Cp("falta la sección [Publicacion] (Grupo=, Origen=, OrigenMD=, Notas=)"));
    }
    TDescription description;
    std::optional<fs::path> origin, originMD;
    // Keys ignore ASCII case and unknown keys fail. When a key is repeated, its last value wins,
    // because each assignment overwrites the one before.
    for (const TItem& item : publication->Items) {
        if (SameTextAscii(item.Key, "Grupo")) {
            description.Grupo = item.Value;
        } else if (SameTextAscii(item.Key, "Origen")) {
            origin = reader.PathOf(item);
        } else if (SameTextAscii(item.Key, "OrigenMD")) {
            originMD = reader.PathOf(item);
        } else if (SameTextAscii(item.Key, "Notas")) {
            description.Notas = reader.PathOf(item);
        } else {
            reader.Fail(item.Line, Cp("[Publicacion] no admite ") + Quoted(item.Key) +
                                       Cp(" (admite Grupo, Origen, OrigenMD y Notas)"));
        }
    }
    const std::string& group = description.Grupo;
    // Grupo names the published folder and the files GRUPO.ini, GRUPO.rtf, GRUPO.firma and
    // CODE_GRUPO.zip. It therefore cannot be empty, "." or "..", and cannot hold control
    // characters or any character Windows forbids in file names.
    if (group.empty() || group == "." || group == ".." || std::any_of(group.begin(), group.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || std::string("\\/:*?\"<>|").find(c) != std::string::npos;
        })) {
        reader.Fail(publication->Line, Cp("falta Grupo= o no es un nombre de carpeta válido"));
    }
    // The notes file is checked now, so that publishing never starts without it.
    if (description.Notas.empty() || !FileStatusOf(description.Notas).IsRegular) {
        reader.Fail(publication->Line, description.Notas.empty()
                                           ? Cp("falta Notas= (las notas de la versión, RTF)")
                                           : "no existe el archivo de notas " + PathText(description.Notas));
    }

    const TSection* modules = reader.Find("Modulos");
    if (modules == nullptr || modules->Items.empty()) {
        reader.Fail(0, Cp("falta la sección [Modulos] o no tiene ningún módulo"));
    }
    std::set<std::string> codes;
    for (const TItem& line : modules->Items) {
        if (const auto unsafe = UnsafeModuleCode(line.Key)) {
            reader.Fail(line.Line, *unsafe);
        }
        // Codes are unique ignoring ASCII case. Publicacion and Modulos are refused because a
        // module's file list is read from the section that bears its code.
        if (!codes.insert(LowerAscii(line.Key)).second || SameTextAscii(line.Key, "Publicacion") ||
            SameTextAscii(line.Key, "Modulos")) {
            reader.Fail(line.Line,
                        Cp("el módulo ") + Quoted(line.Key) + Cp(" está repetido o tiene un nombre reservado"));
        }
        const bool metadata = line.Key == kMetadata;
        const std::optional<fs::path>& from = metadata ? originMD : origin;
        // Each origin is required only by modules that use it, so a description whose only module
        // is the metadata one needs only OrigenMD=.
        if (!from) {
            reader.Fail(publication->Line, std::string(metadata ? "falta OrigenMD=" : "falta Origen=") +
                                               Cp(" (la carpeta de la que se toman los archivos del módulo ") +
                                               Quoted(line.Key) + ")");
        }
        // The folder is checked for every module that uses it, so the fault is reported at the
        // first such module.
        if (!DirectoryExists(*from)) {
            reader.Fail(publication->Line, "no existe la carpeta de origen " + PathText(*from));
        }
        const TSection* files = reader.Find(line.Key);
        if (files == nullptr || files->Items.empty()) {
            reader.Fail(line.Line, Cp("el módulo ") + Quoted(line.Key) + Cp(" no tiene archivos (falta su sección [") +
                                       line.Key + Cp("] o está vacía)"));
        }
        TPublishedModule module;
        module.Codigo = line.Key;
        module.Valor = line.Value;
        // The key is the CP1252-lowercased name. The same spelling listed twice, for instance by a
        // pattern and then by name, is kept once. Spellings that differ only in case, such as
        // "a.dll" and "A.DLL", are an error.
        std::map<std::string, std::string> seen; // folded name -> name
        for (const TItem& item : files->Items) {
            for (std::string& name : Expand(reader, item, *from, line.Key)) {
                const auto [at, added] = seen.emplace(LowerCp1252(name), name);
                if (!added && at->second != name) {
                    reader.Fail(item.Line, Quoted(at->second) + " y " + Quoted(name) +
                                               Cp(" solo se distinguen por mayúsculas y minúsculas, que Windows no "
                                                  "distingue"));
                }
                if (added) {
                    // Sources and Archivos stay parallel: index k of each describes the same file.
                    // PublishSite and PublishLan rely on this.
                    module.Sources.push_back(*from / ToPath(name));
                    module.Archivos.push_back(std::move(name));
                }
            }
        }
        description.Modulos.push_back(std::move(module));
    }
    return description;
}

std::string ManifestText(const TDescription& description) {
    // Lines end in CRLF. [Modulos] lists CODE=VALUE in description order, then each module gets a
    // section numbered from 1, for example "[APP]", "Archivo1=a.exe", "Archivo2=bin\b.dll".
    std::string text = "[Modulos]\r\n";
    for (const TPublishedModule& module : description.Modulos) {
        text += module.Codigo + "=" + module.Valor + "\r\n";
    }
    for (const TPublishedModule& module : description.Modulos) {
        text += "\r\n[" + module.Codigo + "]\r\n";
        for (size_t i = 0; i < module.Archivos.size(); ++i) {
            text += "Archivo" + std::to_string(i + 1) + "=" + module.Archivos[i] + "\r\n";
        }
    }
    return text;
}

namespace {

// ---- The destination ----

// A folder built beside the one it replaces, which takes its place in one
// step (or is removed when publishing fails), so that the updater never sees
// half a publication.
class TStagedFolder final {
public:
    // An existing target is replaced only if it is an empty folder or a folder holding the
    // manifest name, which marks a previous publication. A file, or a non-empty folder without it,
    // is refused.
    TStagedFolder(const fs::path& destination, const std::string& manifestName) : FTarget(Normal(destination)) {
        const fs::path& target = FTarget;
        const TFileStatus status = FileStatusOf(target, false);
        if (status.Exists) {
            std::error_code ec;
            const bool empty = status.IsDirectory && fs::is_empty(target, ec);
            if (!status.IsDirectory || (!empty && !FileExists(target / ToPath(manifestName)))) {
                BadDestination("La carpeta de destino " + PathText(target) +
                               Cp(" ya existe y no es una publicación (no tiene ") + manifestName +
                               Cp("); no se sustituye"));
            }
        }
        std::string error;
        // A bare name such as "pub" has no parent part, so its stage is created in the current
        // folder.
        const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        if (!ForceDirectories(parent, &error)) {
            BadDestination(error);
        }
        std::random_device random;
        // The stage is a hidden sibling of the target, for example ".pub.nueva-12345", so that
        // Commit only renames within one parent folder.
        FStage = parent / ("." + target.filename().string() + ".nueva-" + std::to_string(random()));
        // The stage must also be empty, so nothing left in a folder of that name can end up in the
        // publication.
        if (!MakeFolder(FStage, &error) || !fs::is_empty(FStage)) {
            BadDestination(error.empty() ? "No se pudo crear la carpeta " + PathText(FStage) : error);
        }
    }
    // Unless Commit has cleared FStage, any exception thrown while publishing removes the
    // half-built stage here.
    ~TStagedFolder() {
        if (!FStage.empty()) {
            std::error_code ec;
            fs::remove_all(FStage, ec);
        }
    }
    // Copying is deleted because two copies would each remove the same stage.
    TStagedFolder(const TStagedFolder&) = delete;
    TStagedFolder& operator=(const TStagedFolder&) = delete;

    const fs::path& Path() const { return FStage; }

    // A target that does not exist yet is made by a single rename. An existing one is swapped with
    // the stage, which then holds the previous publication and is removed below.
    void Commit() {
        std::string error;
        if (!FileStatusOf(FTarget, false).Exists) {
            if (!RenameFileNvt(FStage, FTarget, &error)) {
                BadDestination(error);
            }
        } else if (!ExchangePaths(FStage, FTarget, &error)) {
            // A file system without the exchange: the old folder goes aside for a moment.
            const fs::path old = FStage.string() + ".anterior";
            if (!RenameFileNvt(FTarget, old, &error)) {
                BadDestination(error);
            }
            if (!RenameFileNvt(FStage, FTarget, &error)) {
                // If the new folder cannot take the target's place, the old one is moved back as
                // well as possible. The stage, still in FStage, is then removed by the destructor.
                RenameFileNvt(old, FTarget);
                BadDestination(error);
            }
            // Pointing FStage at the set-aside folder makes the removal below delete the previous
            // publication.
            FStage = old;
        }
        // What is left at the stage is the previous publication, or nothing.
        std::error_code ec;
        fs::remove_all(FStage, ec);
        FStage.clear();
    }

private:
    // Without a trailing separator, so that the stage is the folder's sibling.
    static fs::path Normal(const fs::path& path) {
        fs::path normal = path.lexically_normal();
        // "out/pub/" normalises to a path with an empty filename, so its parent "out/pub" is used
        // instead, and the stage becomes ".pub..." in "out".
        return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
    }

    fs::path FTarget;
    fs::path FStage;
};

void WriteOutput(const fs::path& path, std::string_view bytes) {
    std::string error;
    // Any failure to write an output file is a Destination error.
    if (!ReplaceFileSafely(path, bytes, error)) {
        BadDestination(error);
    }
}

TPublishedFile PublishedFileOf(const std::string& name, std::string_view bytes) {
    // Size and SHA-256 are taken from the bytes in memory, the same bytes that were written.
    return {name, bytes.size(), TSha256::Of(bytes)};
}

// The manifest and the notes, written into the folder and listed in the publication.
void WriteManifestAndNotes(const TDescription& description, const fs::path& folder, TPublication& publication) {
    // Both texts are prepared before anything is written. For group "Ventas" they become
    // Ventas.ini and Ventas.rtf, which are the first two files the publication lists. The notes
    // are copied byte for byte.
    const std::string manifest = ManifestText(description);
    const std::string notes = ReadInput(description.Notas, "el archivo de notas");
    WriteOutput(folder / ToPath(description.Grupo + ".ini"), manifest);
    WriteOutput(folder / ToPath(description.Grupo + ".rtf"), notes);
    publication.Archivos.push_back(PublishedFileOf(description.Grupo + ".ini", manifest));
    publication.Archivos.push_back(PublishedFileOf(description.Grupo + ".rtf", notes));
}

TPublication NewPublication(const TDescription& description, const TPublishOptions& options) {
    TPublication publication;
    publication.Grupo = description.Grupo;
    publication.Numero = options.Numero;
    publication.Vence = options.Vence;
    return publication;
}

void Sign(const TPublication& publication, const fs::path& folder, const TPublishOptions& options) {
    // The signature is written only with a key and after every file has been listed, so it covers
    // them all. Without a key the folder has no GRUPO.firma.
    if (options.Key) {
        WriteOutput(folder / ToPath(publication.Grupo + ".firma"), WritePublication(publication, *options.Key));
    }
}

// Copies a file, hashing what it copies; the copy keeps the execute bits.
TPublishedFile CopyAndDigest(const fs::path& source, const fs::path& target, const std::string& name) {
    std::string error;
    const TFileHandle in = OpenFileRead(source, TShareMode::ReadOnly, error);
    if (!in.IsOpen()) {
        BadInput(error);
    }
    if (!ForceDirectories(target.parent_path(), &error)) {
        BadDestination(error);
    }
    // New files get 0666 plus the source's execute bits: a source with mode 0755 gives 0777, and
    // one with 0644 gives 0666.
    TFileHandle out = CreateFileWrite(target, error, 0666 | (FileStatusOf(in.Fd()).Mode & 0111));
    if (!out.IsOpen()) {
        BadDestination(error);
    }
    TSha256 hasher;
    TPublishedFile file{name, 0, {}};
    // Each chunk is hashed and counted as it is read, before being written, so the digest
    // describes the data read from the source.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const int64_t got = ReadSome(in.Fd(), buffer.data(), buffer.size(), error);
        if (got < 0) {
            BadInput("No se puede leer el archivo " + PathText(source) + ": " + error);
        }
        if (got == 0) {
            break;
        }
        hasher.Update(buffer.data(), static_cast<size_t>(got));
        file.Size += static_cast<uint64_t>(got);
        if (!WriteAll(out.Fd(), buffer.data(), static_cast<size_t>(got), &error)) {
            BadDestination("No se pudo escribir " + PathText(target) + ": " + error);
        }
    }
    // Closing is checked because a write error may only show when the file is closed.
    if (!out.Close(&error)) {
        BadDestination("No se pudo escribir " + PathText(target) + ": " + error);
    }
    file.Sha256 = hasher.Final();
    return file;
}

std::string PackageName(const TDescription& description, const TPublishedModule& module) {
    // Module "APP" in group "Ventas" gives "APP_Ventas.zip". VerifyPublication looks packages up
    // by the same pattern.
    return module.Codigo + "_" + description.Grupo + ".zip";
}

} // namespace

fs::path PublishSite(const TDescription& description, const fs::path& destination, const TPublishOptions& options) {
    // A site publication lives in a subfolder named after the group; the returned path is that
    // subfolder.
    fs::path target = destination / ToPath(description.Grupo);
    TStagedFolder stage(target, description.Grupo + ".ini");
    TPublication publication = NewPublication(description, options);
    WriteManifestAndNotes(description, stage.Path(), publication);

    // One package per module, the modules shared out among the processor's cores.
    const size_t count = description.Modulos.size();
    // Each slot of entries and failures is written only by the thread that took its index. They
    // are read only after every thread has joined, so no lock is needed.
    std::vector<std::vector<TPackedEntry>> entries(count);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // next++ gives out each index exactly once. A thread stops as soon as the index it draws
        // reaches count.
        for (size_t i = next++; i < count; i = next++) {
            try {
                const TPublishedModule& module = description.Modulos[i];
                std::vector<TPackageSource> sources;
                for (size_t k = 0; k < module.Archivos.size(); ++k) {
                    std::string entry = module.Archivos[k];
                    // Entry names inside the ZIP use "/" between folders, as WritePackage expects.
                    std::replace(entry.begin(), entry.end(), '\\', '/');
                    sources.push_back({module.Sources[k], entry});
                }
                entries[i] = WritePackage(stage.Path() / ToPath(PackageName(description, module)), sources);
            } catch (...) {
                failures[i] = std::current_exception();
                next = count; // the others stop after the package they are writing
            }
        }
    };
    // hardware_concurrency may report 0, which becomes 1, and there are never more threads than
    // modules. With 8 cores and 3 modules, 2 threads join the calling one.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, count);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread& thread : pool) {
        thread.join();
    }
    // The first failure in module order is rethrown, and the stage destructor then removes the
    // partial folder.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // Package digests are read back from the files on disk. Entries are recorded under their
    // package name, in module order and then in the order WritePackage returned them.
    for (size_t i = 0; i < count; ++i) {
        const std::string package = PackageName(description, description.Modulos[i]);
        const TFileDigest digest = DigestOfFile(stage.Path() / ToPath(package));
        publication.Archivos.push_back({package, digest.Size, digest.Sha256});
        for (const TPackedEntry& entry : entries[i]) {
            publication.Entradas.push_back({package, entry.Name, entry.Size, entry.Sha256});
        }
    }
    Sign(publication, stage.Path(), options);
    stage.Commit();
    return target;
}

fs::path PublishLan(const TDescription& description, const fs::path& destination, const TPublishOptions& options) {
    // A LAN publication is the destination folder itself, with each file copied under its manifest
    // name, subfolders included.
    TStagedFolder stage(destination, description.Grupo + ".ini");
    TPublication publication = NewPublication(description, options);
    WriteManifestAndNotes(description, stage.Path(), publication);
    // When two modules list the same file with different case, the first spelling is the one
    // copied and signed.
    std::set<std::string> copied; // folded names: a file two modules list is copied once
    for (const TPublishedModule& module : description.Modulos) {
        // The LAN update copies no file of the metadata module; it only records its version.
        if (module.Codigo == kMetadata) {
            continue;
        }
        for (size_t k = 0; k < module.Archivos.size(); ++k) {
            const std::string& name = module.Archivos[k];
            if (copied.insert(LowerCp1252(name)).second) {
                publication.Archivos.push_back(CopyAndDigest(module.Sources[k], stage.Path() / ToPath(name), name));
            }
        }
    }
    Sign(publication, stage.Path(), options);
    stage.Commit();
    return destination;
}

namespace {

// ---- Checking a published folder ----

// The entries of a package against those the publication lists for it.
void VerifyPackage(const fs::path& path, const std::string& package, const TPublication& publication,
                   std::vector<std::string>& problems) {
    // Problems are collected rather than thrown, so one damaged package does not hide faults in
    // the others.
    int error = 0;
    const TZipPtr archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        problems.push_back("El paquete " + Quoted(package) + Cp(" no se puede abrir como archivo ZIP"));
        return;
    }
    std::map<std::string, const TPublishedEntry*> listed;
    for (const TPublishedEntry* entry : publication.EntriesOf(package)) {
        listed.emplace(entry->Name, entry);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> buffer(1 << 20);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        // libzip's encoding guess returns UTF-8, which is converted to CP1252 so that it compares
        // with the signed names.
        const std::string name = Utf8ToCp1252(raw == nullptr ? "" : raw);
        const auto found = listed.find(name);
        if (found == listed.end()) {
            problems.push_back("El paquete " + Quoted(package) + " tiene la entrada " + Quoted(name) +
                               Cp(", que la firma no incluye"));
            continue;
        }
        const TPublishedEntry& entry = *found->second;
        // Erasing each listed name reports a second entry with the same name as unlisted. It also
        // leaves only the missing entries in the map for the loop at the end.
        listed.erase(found);
        const TZipFilePtr file(zip_fopen_index(archive.get(), index, 0));
        TSha256 hasher;
        uint64_t size = 0;
        // got starts at -1 when the entry cannot be opened, so it is reported as damaged. An empty
        // entry keeps 0 and is compared by size and digest.
        zip_int64_t got = file ? 0 : -1;
        while (file && (got = zip_fread(file.get(), buffer.data(), buffer.size())) > 0) {
            hasher.Update(buffer.data(), static_cast<size_t>(got));
            size += static_cast<uint64_t>(got);
        }
        if (got < 0) {
            problems.push_back("La entrada " + Quoted(name) + " del paquete " + Quoted(package) +
                               Cp(" está dañada y no se puede leer"));
        } else if (size != entry.Size || hasher.Final() != entry.Sha256) {
            problems.push_back("La entrada " + Quoted(name) + " del paquete " + Quoted(package) +
                               Cp(" no es la que se firmó (su tamaño o su resumen SHA-256 no coinciden)"));
        }
    }
    for (const auto& [name, entry] : listed) {
        problems.push_back("Falta la entrada " + Quoted(name) + " en el paquete " + Quoted(package));
    }
}

// The key a signature file names on its line "Clave=", for a check without a key of the caller's.
std::string KeyNamedIn(const std::string& bytes) {
    // Searching for "\nClave=" means the key line is never the first line. 7 is the length of that
    // marker: "...\nClave=abc\r\n" gives "abc".
    const size_t at = bytes.find("\nClave=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = bytes.find_first_of("\r\n", at + 1);
    return bytes.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

fs::path SignatureFileIn(const fs::path& folder) {
    if (!DirectoryExists(folder)) {
        throw ENvtError("No existe la carpeta " + PathText(folder));
    }
    // "out/Ventas" gives "out/Ventas/Ventas.firma". A LAN folder named differently from its group
    // falls back to the single .firma file inside it. None, or several, give an empty path.
    fs::path own = folder / (folder.lexically_normal().filename().string() + ".firma");
    if (FileExists(own)) {
        return own;
    }
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".firma") {
            found.push_back(it->path());
        }
    }
    if (ec) {
        throw ENvtError("No se puede leer la carpeta " + PathText(folder) + ": " + SystemErrorText(ec.value()));
    }
    return found.size() == 1 ? found[0] : fs::path();
}

} // namespace

std::vector<std::string> VerifyPublication(const fs::path& folder, const std::vector<std::string>& publicKeys,
                                           std::string& summary) {
    // Problems are returned as a list. Only a missing or unreadable folder, or an unreadable
    // signature file, throws. summary is set only once the signature has been read.
    std::vector<std::string> problems;
    const fs::path signatureFile = SignatureFileIn(folder);
    if (signatureFile.empty()) {
        problems.push_back("La carpeta " + PathText(folder) + Cp(" no tiene un archivo de firma (GRUPO.firma)"));
        return problems;
    }
    std::string error;
    const TFileHandle handle = OpenFileRead(signatureFile, TShareMode::ReadOnly, error);
    std::string bytes;
    // The signature file is read up to 256 MiB.
    if (!handle.IsOpen() || !ReadToEnd(handle.Fd(), bytes, error, 256 * 1024 * 1024)) {
        throw ENvtError(error);
    }
    std::vector<std::string> keys = publicKeys;
    // Without caller keys, the key named in the file itself is used. That shows the folder matches
    // its signature but not who signed it, which the summary states.
    if (keys.empty()) {
        keys.push_back(KeyNamedIn(bytes));
    }
    TPublication publication;
    try {
        publication = ReadSignedPublication(bytes, keys);
    } catch (const ENvtError& e) {
        problems.push_back(FromPath(signatureFile.filename()) + ": " + e.what());
        return problems;
    }
    summary = "Grupo " + publication.Grupo + Cp(", publicación número ") + std::to_string(publication.Numero) +
              (publication.Vence ? ", vence el " + FormatUtc(*publication.Vence) : std::string()) + ", firmada con " +
              publication.SignedBy + (publicKeys.empty() ? " (la clave que nombra la propia firma)" : "");
    const std::string group = publication.Grupo;
    // The file's stem is compared with the group ignoring ASCII case.
    if (!SameTextAscii(FromPath(signatureFile.stem()), group)) {
        problems.push_back("La firma es del grupo " + Quoted(group) + ", pero el archivo se llama " +
                           Quoted(FromPath(signatureFile.filename())));
    }
    if (publication.Vence && *publication.Vence < std::chrono::system_clock::now()) {
        problems.push_back(Cp("La publicación caducó el ") + FormatUtc(*publication.Vence));
    }
    for (const TPublishedFile& file : publication.Archivos) {
        // A name that fails the same file-name rule as the description is never opened.
        if (UnsafeFileName(group, file.Name)) {
            problems.push_back("La firma nombra " + Quoted(file.Name) + ", que queda fuera de la carpeta");
            continue;
        }
        const fs::path path = folder / ToPath(file.Name);
        if (!FileStatusOf(path).IsRegular) {
            problems.push_back("Falta el archivo " + Quoted(file.Name));
            continue;
        }
        const TFileDigest digest = DigestOfFile(path);
        if (digest.Size != file.Size || digest.Sha256 != file.Sha256) {
            problems.push_back("El archivo " + Quoted(file.Name) +
                               Cp(" no es el que se firmó (su tamaño o su resumen SHA-256 no coinciden)"));
        } else if (!publication.EntriesOf(file.Name).empty()) {
            VerifyPackage(path, file.Name, publication, problems);
        }
    }
    // A single message is enough, so the loop stops at the first entry whose package is not
    // signed.
    for (const TPublishedEntry& entry : publication.Entradas) {
        if (publication.FindFile(entry.Package) == nullptr) {
            problems.push_back("La firma tiene entradas del paquete " + Quoted(entry.Package) +
                               Cp(", pero no el paquete mismo"));
            break;
        }
    }

    // Everything the updater will read must be vouched for.
    for (const std::string& name : {group + ".ini", group + ".rtf"}) {
        if (publication.FindFile(name) == nullptr) {
            problems.push_back("La firma no incluye " + Quoted(name));
        }
    }
    // The manifest checks below read GRUPO.ini from disk, so they run only when the signature
    // covers it.
    if (publication.FindFile(group + ".ini") == nullptr) {
        return problems;
    }
    // Site publications sign package entries and LAN ones do not, which decides which manifest
    // check follows. A site needs CODE_GRUPO.zip for each module; a LAN folder needs every file
    // listed outside the metadata module.
    const bool site = !publication.Entradas.empty();
    const TIniFile manifest(FromPath(folder / ToPath(group + ".ini")));
    for (const auto& [code, value] : manifest.ReadSectionValues("Modulos")) {
        if (site) {
            if (publication.FindFile(code + "_" + group + ".zip") == nullptr) {
                problems.push_back(Cp("La firma no incluye el paquete del módulo ") + Quoted(code));
            }
            continue;
        }
        if (code == kMetadata) {
            continue;
        }
        for (const auto& [key, name] : manifest.ReadSectionValues(code)) {
            if (publication.FindFile(name) == nullptr) {
                problems.push_back(Cp("La firma no incluye el archivo ") + Quoted(name) + Cp(" del módulo ") +
                                   Quoted(code));
            }
        }
    }
    return problems;
}
