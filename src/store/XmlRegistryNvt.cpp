#include "XmlRegistryNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"
#include "XmlFileFormatNvt.h"
#include "XmlMarkupScanNvt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pugixml.hpp>
#include <string_view>

namespace {

const unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment |
                               pugi::parse_ws_pcdata_single;

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// The naming rule: every character outside the allowed set becomes "_".
std::string ElementName(std::string_view segment) {
    std::string name(segment);
    for (char& c : name) {
        if (!IsNameChar(c)) {
            c = '_';
        }
    }
    return name;
}

// IsValidUtf8 with a fast path over ASCII, which is nearly all of a suite file.
bool IsValidUtf8Text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t length = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : 2;
        if (i + length > n || !IsValidUtf8(text.substr(i, length))) {
            return false;
        }
        i += length;
    }
    return true;
}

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

std::string SuiteSettingsFileName() {
    return TrimBlanksAndControls(GetShellFolder(CSIDL_COMMON_APPDATA)) + "\\Norvanta\\ProgramData.xml";
}

std::string KeyPathToStoragePath(const std::string& keyPath) {
    std::string result;
    size_t i = 0;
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

struct TxmlRegistry::TImpl {
    std::string FRootPrefix = "\\LocalMachine\\";
    uint32_t FRootKey = HKEY_LOCAL_MACHINE;
    std::string FCurrentPath;
    bool FSaveOnRelease = false;
    bool FUnchangedSinceSave = false; // set by an explicit Save

    std::string FFileName;
    std::string FRootName;
    bool FReadOnly = false;
    std::string FSource; // the parser works in place: the document points into it
    pugi::xml_document FDoc;

    [[noreturn]] void Fail(const std::string& reason) const {
        throw EXmlRegistryError(Cp("El archivo de configuración ") + Quoted(FFileName) + " " + reason);
    }

    void Load();
    pugi::xml_node Find(const std::string& storagePath, bool create);
    std::string ValuePath(const std::string& name) const { return KeyPathToStoragePath(FCurrentPath + "\\" + name); }
    void Save() const;
    bool TrySave(std::string& error) const;
};

void TxmlRegistry::TImpl::Load() {
    const std::filesystem::path path = ToPath(FFileName);
    struct stat st {};
    if (FFileName.empty() || (stat(path.c_str(), &st) != 0 && errno == ENOENT)) {
        FDoc.append_child(FRootName.c_str());
        return;
    }
    std::string error;
    TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw EXmlRegistryError(error);
    }
    FReadOnly = IsReadOnly(path);
    size_t expected = 64 * 1024;
    if (fstat(file.Fd(), &st) == 0 && S_ISREG(st.st_mode)) {
        expected = static_cast<size_t>(st.st_size) + 1;
    }
    size_t used = 0;
    for (;;) {
        if (used == FSource.size()) {
            FSource.resize(std::max(expected, FSource.size() * 2));
        }
        const ssize_t n = ::read(file.Fd(), FSource.data() + used, FSource.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Fail("no se puede leer: " + SystemErrorText(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    FSource.resize(used);
    file.Close();

    std::string_view text = FSource;
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    if (!IsValidUtf8Text(text)) {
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
    const TMarkupScan scan = ScanMarkup(text);
    if (scan.TooDeep) {
        Fail(Cp("anida los elementos a más de ") + std::to_string(kMaxDepth) + Cp(" niveles (línea ") +
             std::to_string(LineOf(text, scan.DeepOffset)) + ").");
    }
    if (!scan.NameStarts.empty()) {
        FSource = MarkNames(text, scan);
        text = FSource;
    }
    const pugi::xml_parse_result parsed =
        FDoc.load_buffer_inplace(const_cast<char*>(text.data()), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed) {
        Fail(Cp("no es un XML válido: ") + Cp(ParseFailure(parsed.status)) + Cp(" (línea ") +
             std::to_string(LineOf(text, static_cast<size_t>(parsed.offset))) + ").");
    }
    int elements = 0;
    for (pugi::xml_node node = FDoc.first_child(); node; node = node.next_sibling()) {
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
    if (!scan.NameStarts.empty()) {
        UnmarkNames(FDoc);
    }
}

pugi::xml_node TxmlRegistry::TImpl::Find(const std::string& storagePath, bool create) {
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
    pugi::xml_node node = FDoc.document_element();
    size_t first = 0;
    if (!segments.empty() && segments[0] == node.name()) {
        first = 1;
    }
    if (create && static_cast<int>(segments.size() - first) >= kMaxDepth) {
        throw EXmlRegistryError("La clave " + Quoted(storagePath) + Cp(" anida más de ") + std::to_string(kMaxDepth) +
                                " niveles.");
    }
    for (size_t s = first; s < segments.size() && node; ++s) {
        const std::string name = ElementName(segments[s]);
        pugi::xml_node found;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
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

void TxmlRegistry::TImpl::Save() const {
    std::string error;
    if (!TrySave(error)) {
        std::cerr << Cp1252ToUtf8(Cp("No se pudo guardar el archivo de configuración ") + Quoted(FFileName) + ": " +
                                  error)
                  << std::endl;
    }
}

bool TxmlRegistry::TImpl::TrySave(std::string& error) const {
    return ReplaceFileSafely(
        ToPath(FFileName), [this](TFileOutput& out) { WriteXmlFile(out, FDoc); }, error);
}

TxmlRegistry::TxmlRegistry() : TxmlRegistry(SuiteSettingsFileName(), "ProgramData") {}

TxmlRegistry::TxmlRegistry(const std::string& fileName, const std::string& rootName)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->FFileName = fileName;
    FImpl->FRootName = rootName;
    FImpl->Load();
}

TxmlRegistry::~TxmlRegistry() {
    if (!FImpl->FSaveOnRelease || FImpl->FUnchangedSinceSave || FImpl->FFileName.empty() || FImpl->FReadOnly) {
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

bool TxmlRegistry::OpenKey(const std::string& key, bool create) {
    FImpl->FCurrentPath = KeyPathToStoragePath(FImpl->FRootPrefix + key);
    FImpl->FUnchangedSinceSave = FImpl->FUnchangedSinceSave && !create;
    if (!FImpl->FSaveOnRelease) {
        FImpl->FSaveOnRelease = create;
    }
    if (create) {
        return true;
    }
    return static_cast<bool>(FImpl->Find(FImpl->FCurrentPath, false));
}

std::string TxmlRegistry::ReadString(const std::string& name) {
    const pugi::xml_node node = FImpl->Find(FImpl->ValuePath(name), false);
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

void TxmlRegistry::WriteString(const std::string& name, const std::string& value) {
    if (FImpl->FReadOnly) {
        return;
    }
    pugi::xml_node node = FImpl->Find(FImpl->ValuePath(name), true);
    FImpl->FUnchangedSinceSave = false;
    for (pugi::xml_node child = node.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            node.remove_child(child);
        }
        child = next;
    }
    if (!value.empty()) {
        pugi::xml_node text =
            node.first_child() ? node.prepend_child(pugi::node_pcdata) : node.append_child(pugi::node_pcdata);
        const std::string utf8 = Cp1252ToUtf8(value);
        text.set_value(utf8.c_str());
    }
}

bool TxmlRegistry::ValueExists(const std::string& name) {
    return static_cast<bool>(FImpl->Find(FImpl->ValuePath(name), false));
}

namespace {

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
    ChildNames(FImpl->Find(FImpl->FCurrentPath, false), false, names);
}

void TxmlRegistry::GetKeyNames(std::vector<std::string>& names) {
    ChildNames(FImpl->Find(FImpl->FCurrentPath, false), true, names);
}

bool TxmlRegistry::Save(std::string& error) {
    if (FImpl->FFileName.empty()) {
        error = "no hay nombre de archivo";
        return false;
    }
    if (FImpl->FReadOnly) {
        error = "es de solo lectura";
        return false;
    }
    if (!FImpl->TrySave(error)) {
        return false;
    }
    FImpl->FUnchangedSinceSave = true;
    return true;
}
