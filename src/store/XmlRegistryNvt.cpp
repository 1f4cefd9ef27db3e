// SPDX-License-Identifier: MIT
#include "XmlRegistryNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"
#include "XmlFileFormatNvt.h"
#include "XmlMarkupScanNvt.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <pugixml.hpp>
#include <string_view>

namespace {

// A settings file holds a few thousand values; one this large is not one.
constexpr uint64_t kMaxFileSize = 64 * 1024 * 1024;
// How long a save waits for another program's save to end.
constexpr int kLockWaitMs = 30 * 1000;

// parse_fragment lets the parser accept text and several elements at the top level, which Load
// then refuses itself with its own messages; parse_doctype keeps a DOCTYPE as a node so Load can
// refuse it by name.
const unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment |
                               pugi::parse_ws_pcdata_single;

// Only ASCII letters, digits and "-", ".", ":", "_" pass; every byte above 0x7F, such as a CP1252
// letter, does not and so becomes "_" in ElementName.
bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// The naming rule: every character outside the allowed set becomes "_".
std::string ElementName(std::string_view segment) {
    // The length is kept byte for byte, so "Mi clave" and "Mi_clave" give the same element name
    // "Mi_clave".
    std::string name(segment);
    for (char& c : name) {
        if (!IsNameChar(c)) {
            c = '_';
        }
    }
    return name;
}

// Turns the parser's status into the phrase Load puts after "no es un XML válido:"; any status not
// listed gets the general phrase.
const char* ParseFailure(pugi::xml_parse_status status) {
    switch (status) {
    case pugi::status_unrecognized_tag:
        return "etiqueta no reconocida";
    case pugi::status_bad_pi:
        return "instrucción de proceso mal formada";
    case pugi::status_bad_comment:
        return "comentario mal formado";
    case pugi::status_bad_cdata:
        return "sección CDATA mal formada";
    case pugi::status_bad_doctype:
        return "declaración DOCTYPE mal formada";
    case pugi::status_bad_pcdata:
        return "texto mal formado";
    case pugi::status_bad_start_element:
        return "etiqueta de apertura mal formada";
    case pugi::status_bad_attribute:
        return "atributo mal formado";
    case pugi::status_bad_end_element:
        return "etiqueta de cierre mal formada";
    case pugi::status_end_element_mismatch:
        return "las etiquetas de apertura y cierre no coinciden";
    case pugi::status_out_of_memory:
        return "memoria insuficiente";
    default:
        return "el documento está mal formado";
    }
}

} // namespace

std::filesystem::path SuiteSettingsPath() {
    // The folder is the file system's bytes, kept as they are: only the suite's own names are added.
    return std::filesystem::path(TrimBlanksAndControls(GetShellFolderPath(CSIDL_COMMON_APPDATA).native()) +
                                 "/Norvanta/ProgramData.xml");
}

std::string SuiteSettingsFileName() {
    return FromPath(SuiteSettingsPath());
}

// Splits on "\", drops empty segments and starts each kept one with "\"; a segment of digits only
// is wrapped in "_" so that no element name begins with a digit. For example "Soft\\42\" gives
// "\Soft\_42_", and an empty path gives "".
std::string KeyPathToStoragePath(const std::string& keyPath) {
    std::string result;
    size_t i = 0;
    // The "<=" lets the segment after the last "\" be handled; end + 1 then passes the size and
    // ends the loop.
    while (i <= keyPath.size()) {
        size_t end = keyPath.find('\\', i);
        if (end == std::string::npos) {
            end = keyPath.size();
        }
        const std::string segment = keyPath.substr(i, end - i);
        if (!segment.empty()) {
            const bool digits = segment.find_first_not_of("0123456789") == std::string::npos;
            result += digits ? "\\_" + segment + "_" : "\\" + segment;
        }
        i = end + 1;
    }
    return result;
}

namespace {

// The file's content as one load found it: the parser works in place, so the
// document points into the source.
struct TLoaded {
    // The parser works in place, so the document's names and values point into this string: it
    // must not be reassigned after the parse, and being declared before Doc it outlives it.
    std::string Source;
    pugi::xml_document Doc;
    bool ReadOnly = false;
    // Taken from the descriptor that was read, so TrySave can tell whether the file on disk is
    // still the one in memory.
    TFileStatus State; // of the file read; Exists false when there was none
};

// A value this object wrote, kept to be written again into the file as it is
// when the object saves, so that what other programs saved meanwhile stays.
struct TWrite {
    // Relative to the root name, as ValuePath gives it; Find puts FRootName in front.
    std::string StoragePath;
    std::string Text; // as the document holds it
};

// Removes every text and CDATA child but keeps element and comment children, then puts the new
// text first among what remains; an empty text leaves no text node at all.
void SetText(pugi::xml_node node, const std::string& text) {
    for (pugi::xml_node child = node.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            node.remove_child(child);
        }
        child = next;
    }
    if (!text.empty()) {
        pugi::xml_node value =
            node.first_child() ? node.prepend_child(pugi::node_pcdata) : node.append_child(pugi::node_pcdata);
        value.set_value(text.c_str());
    }
}

} // namespace

struct TxmlRegistry::TImpl {
    // Put in front of every key by OpenKey; SetRootKey changes it, so it affects only keys opened
    // afterwards.
    std::string FRootPrefix = "\\LocalMachine\\";
    uint32_t FRootKey = HKEY_LOCAL_MACHINE;
    // Already in storage form; ValuePath runs KeyPathToStoragePath on it again, which leaves it as
    // it is, since "_42_" is no longer digits only, while a value named "7" becomes "_7_".
    std::string FCurrentPath;
    // Set by the first OpenKey with create and never cleared; the destructor saves only when it is
    // set.
    bool FSaveOnRelease = false;
    bool FUnchangedSinceSave = false; // set by an explicit Save

    std::filesystem::path FPath;
    std::string FFileName; // CP1252, for messages
    std::string FRootName;
    // Replaced as a whole by TrySave when the file had to be read again.
    std::unique_ptr<TLoaded> FLoaded = std::make_unique<TLoaded>();
    // Replayed in order on a fresh read of the file by TrySave and cleared only after a save
    // succeeds.
    std::vector<TWrite> FWrites; // since the last save

    // The reason completes the sentence that starts with the quoted file name.
    [[noreturn]] void Fail(const std::string& reason) const {
        throw EXmlRegistryError(Cp("El archivo de configuración ") + Quoted(FFileName) + " " + reason);
    }

    void Load(TLoaded& loaded) const;
    pugi::xml_node Find(pugi::xml_document& doc, const std::string& storagePath, bool create) const;
    pugi::xml_node Find(const std::string& storagePath) { return Find(FLoaded->Doc, storagePath, false); }
    std::string ValuePath(const std::string& name) const { return KeyPathToStoragePath(FCurrentPath + "\\" + name); }
    void Save();
    bool TrySave(std::string& error);
};

// An empty path or a file that does not exist gives a document holding just the root element, with
// State left showing no file; any other status error goes on to the open, which throws.
void TxmlRegistry::TImpl::Load(TLoaded& loaded) const {
    pugi::xml_document& doc = loaded.Doc;
    const TFileStatus status = FileStatusOf(FPath);
    if (FPath.empty() || (!status.Exists && status.Error == ENOENT)) {
        doc.append_child(FRootName.c_str());
        return;
    }
    // A directory is not refused by this check.
    if (status.Exists && !status.IsRegular && !status.IsDirectory) {
        Fail("no es un archivo normal.");
    }
    // The size is checked before reading, and ReadToEnd gets the same cap in case the file grows
    // between the status and the read.
    if (status.Size > kMaxFileSize) {
        Fail(Cp("es más grande de lo que admite un archivo de configuración (64 MiB)."));
    }
    std::string error;
    TFileHandle file = OpenRegularFileRead(FPath, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw EXmlRegistryError(error);
    }
    loaded.State = FileStatusOf(file.Fd());
    loaded.ReadOnly = IsReadOnly(FPath);
    if (!ReadToEnd(file.Fd(), loaded.Source, error, kMaxFileSize)) {
        Fail("no se puede leer: " + error);
    }
    file.Close();

    // text views into Source from here on; only the byte-order mark is skipped.
    std::string_view text = loaded.Source;
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    // The search stops at the first line that fails, counting from 1.
    if (!IsValidUtf8(text)) {
        // A line feed never sits inside a multi-byte sequence, so lines can be checked one by one.
        int line = 1;
        for (size_t from = 0; from < text.size(); ++line) {
            const size_t end = std::min(text.find('\n', from), text.size());
            if (!IsValidUtf8(text.substr(from, end - from))) {
                break;
            }
            from = end + 1;
        }
        Fail(Cp("no está codificado en UTF-8 válido (línea ") + std::to_string(line) + ").");
    }
    // The scan runs on the text as read; its offsets are turned into lines of that same text.
    const TMarkupScan scan = ScanMarkup(text);
    if (!scan.Failure.empty()) {
        Fail(Cp("no es un XML válido: ") + Cp(scan.Failure) + Cp(" (línea ") +
             std::to_string(LineOf(text, scan.FailOffset)) + ").");
    }
    if (scan.TooDeep) {
        Fail(Cp("anida los elementos a más de ") + std::to_string(kMaxDepth) + Cp(" niveles (línea ") +
             std::to_string(LineOf(text, scan.DeepOffset)) + ").");
    }
    // Must come before the parse, which works in place: Source gets the edited text and text
    // points into it again.
    if (!scan.Edits.empty()) {
        loaded.Source = EditedText(text, scan);
        text = loaded.Source;
    }
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(const_cast<char*>(text.data()), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed) {
        // The edits add no line feeds, so a line counted in the edited text is the same line in
        // the file.
        Fail(Cp("no es un XML válido: ") + Cp(ParseFailure(parsed.status)) + Cp(" (línea ") +
             std::to_string(LineOf(text, static_cast<size_t>(parsed.offset))) + ").");
    }
    // Fail never returns, so the cases that call it do not fall through into the next one.
    int elements = 0;
    for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_doctype:
            Fail(Cp("declara un tipo de documento (DOCTYPE); no se admiten DOCTYPE ni entidades."));
        case pugi::node_pcdata:
        case pugi::node_cdata:
            Fail(Cp("no es un XML válido: hay texto fuera del elemento raíz."));
        case pugi::node_element:
            ++elements;
            break;
        default:
            break;
        }
    }
    if (elements != 1) {
        Fail(Cp(elements == 0 ? "no es un XML válido: no tiene elemento raíz."
                              : "no es un XML válido: tiene más de un elemento raíz."));
    }
    // Only after the root checks, and only when the scan added marks or null references.
    if (!scan.Edits.empty()) {
        UnmarkNames(doc);
    }
}

// The root name joins the path, e.g. "ProgramData\LocalMachine\Soft" gives three segments; the
// first is skipped when it matches the document element exactly, otherwise it is looked up beneath
// it. Without create a missing segment gives a null node.
pugi::xml_node TxmlRegistry::TImpl::Find(pugi::xml_document& doc, const std::string& storagePath, bool create) const {
    const std::string full = FRootName + storagePath;
    std::vector<std::string_view> segments;
    size_t i = 0;
    while (i <= full.size()) {
        size_t end = full.find('\\', i);
        if (end == std::string::npos) {
            end = full.size();
        }
        if (end > i) {
            segments.push_back(std::string_view(full).substr(i, end - i));
        }
        i = end + 1;
    }
    pugi::xml_node node = doc.document_element();
    size_t first = 0;
    if (!segments.empty() && segments[0] == node.name()) {
        first = 1;
    }
    // The depth limit is checked only when creating, since only then can the document grow deeper
    // than the load accepts.
    if (create && static_cast<int>(segments.size() - first) >= kMaxDepth) {
        throw EXmlRegistryError("La clave " + Quoted(storagePath) + Cp(" anida más de ") + std::to_string(kMaxDepth) +
                                " niveles.");
    }
    for (size_t s = first; s < segments.size() && node; ++s) {
        const std::string name = ElementName(segments[s]);
        pugi::xml_node found;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            // Each segment goes through ElementName first, so the lookup matches the stored form
            // of the name.
            if (child.type() == pugi::node_element && SameTextAscii(child.name(), name)) {
                found = child;
                break;
            }
        }
        if (!found && create) {
            found = node.append_child(name.c_str());
        }
        node = found;
    }
    return node;
}

// Errors go to standard error as UTF-8 rather than to the caller; exceptions thrown inside
// TrySave, such as Find's depth error, still pass through.
void TxmlRegistry::TImpl::Save() {
    std::string error;
    if (!TrySave(error)) {
        std::cerr << Cp1252ToUtf8(Cp("No se pudo guardar el archivo de configuración ") + Quoted(FFileName) + ": " +
                                  error)
                  << std::endl;
    }
}

// One program saves at a time: under the lock beside the file, the file is
// read as it is now, this object's writes are made on it again in their
// order, and the result replaces the file. What another program saved after
// this object was loaded therefore stays, unless this object wrote the same value.
bool TxmlRegistry::TImpl::TrySave(std::string& error) {
    // A bare file name has no parent, so the lock and the folder check use the current directory.
    std::filesystem::path folder = FPath.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (!ForceDirectories(folder, &error)) {
        return false;
    }
    // The lock file is the settings file's name with a leading "." and ".lock", in the same
    // folder; the wait lasts at most kLockWaitMs.
    const TFileHandle lock =
        LockFileExclusive(folder / ("." + FPath.filename().native() + ".lock"), kLockWaitMs, error);
    if (!lock.IsOpen()) {
        return false;
    }
    // Under the lock no other save is under way: a temporary file beside the
    // settings was left by one that a kill or a power cut cut short.
    RemoveUnfinishedReplacements(FPath);
    // Nobody saved since the load (every save makes a new file; a rewrite in
    // place changes the times): the document in memory is the file with this
    // object's writes, and reading the file again would change nothing.
    std::unique_ptr<TLoaded> current;
    // When the file differs from the one loaded, it is read again and every recorded write is made
    // on it in order, so the last of two writes to the same value wins.
    if (!SameFileState(FileStatusOf(FPath), FLoaded->State)) {
        current = std::make_unique<TLoaded>();
        try {
            Load(*current);
        } catch (const EXmlRegistryError& e) {
            error = e.what();
            return false;
        }
        // The read-only flag of the file as it is now decides; a fresh read that fails gives its
        // message as the error.
        if (current->ReadOnly) {
            error = "es de solo lectura";
            return false;
        }
        for (const TWrite& write : FWrites) {
            SetText(Find(current->Doc, write.StoragePath, true), write.Text);
        }
    }
    const pugi::xml_document& doc = current ? current->Doc : FLoaded->Doc;
    if (!ReplaceFileSafely(
            FPath, [&doc](TFileOutput& out) { WriteXmlFile(out, doc); }, error)) {
        return false;
    }
    // Only after the file is replaced does the fresh document become the one in memory, so later
    // reads also see what other programs saved.
    if (current) {
        FLoaded = std::move(current);
    }
    // Recorded after writing so that the next save can skip reading again when nobody has saved
    // since.
    FLoaded->State = FileStatusOf(FPath);
    FWrites.clear();
    return true;
}

TxmlRegistry::TxmlRegistry() : TxmlRegistry(SuiteSettingsPath()) {}

// Load runs here, so a damaged file makes the constructor throw EXmlRegistryError.
TxmlRegistry::TxmlRegistry(const std::string& fileName, const std::string& rootName)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->FPath = ToPath(fileName);
    FImpl->FFileName = fileName;
    FImpl->FRootName = rootName;
    FImpl->Load(*FImpl->FLoaded);
}

TxmlRegistry::TxmlRegistry(const std::filesystem::path& file) : FImpl(std::make_unique<TImpl>()) {
    FImpl->FPath = file;
    FImpl->FFileName = FromPath(file);
    FImpl->FRootName = "ProgramData";
    FImpl->Load(*FImpl->FLoaded);
}

// No save when no key was opened with create, when Save succeeded and nothing changed since, when
// there is no path or the file was read-only; any exception is caught so none leaves the
// destructor.
TxmlRegistry::~TxmlRegistry() {
    if (!FImpl->FSaveOnRelease || FImpl->FUnchangedSinceSave || FImpl->FPath.empty() || FImpl->FLoaded->ReadOnly) {
        return;
    }
    try {
        FImpl->Save();
    } catch (const std::exception& e) {
        std::cerr << "No se pudo guardar el archivo de configuración " << Cp1252ToUtf8(Quoted(FImpl->FFileName)) << ": "
                  << Cp1252ToUtf8(e.what()) << std::endl;
    }
}

uint32_t TxmlRegistry::RootKey() const {
    return FImpl->FRootKey;
}

// For the current user the prefix holds the user name, e.g. "\CurrentUser\<name>\"; any other root
// key gets "\Unknown\".
void TxmlRegistry::SetRootKey(uint32_t rootKey) {
    FImpl->FRootKey = rootKey;
    if (rootKey == HKEY_CURRENT_USER) {
        FImpl->FRootPrefix = "\\CurrentUser\\" + TrimBlanksAndControls(GetCurrentUserName()) + "\\";
    } else if (rootKey == HKEY_LOCAL_MACHINE) {
        FImpl->FRootPrefix = "\\LocalMachine\\";
    } else {
        FImpl->FRootPrefix = "\\Unknown\\";
    }
}

// With create the key is not made in the document yet, only on the first write, and the answer is
// always true; without it the answer says whether the element exists.
bool TxmlRegistry::OpenKey(const std::string& key, bool create) {
    FImpl->FCurrentPath = KeyPathToStoragePath(FImpl->FRootPrefix + key);
    FImpl->FUnchangedSinceSave = FImpl->FUnchangedSinceSave && !create;
    if (!FImpl->FSaveOnRelease) {
        FImpl->FSaveOnRelease = create;
    }
    if (create) {
        return true;
    }
    return static_cast<bool>(FImpl->Find(FImpl->FCurrentPath));
}

// An element with element children is a key, not a value, and reads as empty, the same as a
// missing value; all text and CDATA children are joined and comments skipped.
std::string TxmlRegistry::ReadString(const std::string& name) {
    const pugi::xml_node node = FImpl->Find(FImpl->ValuePath(name));
    if (!node || node.find_child([](pugi::xml_node child) { return child.type() == pugi::node_element; })) {
        return {};
    }
    std::string utf8;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            utf8 += child.value();
        }
    }
    return ToSuiteText(utf8);
}

// On a read-only file the write is dropped without a word; otherwise it is made on the document
// now and recorded for TrySave to make again.
void TxmlRegistry::WriteString(const std::string& name, const std::string& value) {
    if (FImpl->FLoaded->ReadOnly) {
        return;
    }
    TWrite write{FImpl->ValuePath(name), DocumentText(value)};
    SetText(FImpl->Find(FImpl->FLoaded->Doc, write.StoragePath, true), write.Text);
    FImpl->FWrites.push_back(std::move(write));
    FImpl->FUnchangedSinceSave = false;
}

// True for any element at the path, a key included.
bool TxmlRegistry::ValueExists(const std::string& name) {
    return static_cast<bool>(FImpl->Find(FImpl->ValuePath(name)));
}

namespace {

// An element with element children counts as a key and any other element as a value, empty ones
// too; names come back in stored form, "_42_" and "_" included, and a null key gives an empty
// list.
void ChildNames(pugi::xml_node key, bool keys, std::vector<std::string>& names) {
    names.clear();
    for (pugi::xml_node child = key.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        const bool isKey = static_cast<bool>(
            child.find_child([](pugi::xml_node grandChild) { return grandChild.type() == pugi::node_element; }));
        if (isKey == keys) {
            names.push_back(ToSuiteText(child.name()));
        }
    }
}

} // namespace

void TxmlRegistry::GetValueNames(std::vector<std::string>& names) {
    ChildNames(FImpl->Find(FImpl->FCurrentPath), false, names);
}

void TxmlRegistry::GetKeyNames(std::vector<std::string>& names) {
    ChildNames(FImpl->Find(FImpl->FCurrentPath), true, names);
}

// On success the destructor skips saving until the next write or OpenKey with create.
bool TxmlRegistry::Save(std::string& error) {
    if (FImpl->FPath.empty()) {
        error = "no hay nombre de archivo";
        return false;
    }
    if (FImpl->FLoaded->ReadOnly) {
        error = "es de solo lectura";
        return false;
    }
    if (!FImpl->TrySave(error)) {
        return false;
    }
    FImpl->FUnchangedSinceSave = true;
    return true;
}
