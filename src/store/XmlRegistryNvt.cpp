#include "XmlRegistryNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"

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

// Registry keys nest a few levels; anything near this is a damaged or hostile file.
constexpr int kMaxDepth = 512;
// Put in front of element names that start with a digit, "-" or "." while the
// parser reads them (it refuses such names, the suite writes them): U+FFFF is a
// noncharacter, never part of a real name.
constexpr std::string_view kNameMark = "\xEF\xBF\xBF";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

const unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment |
                               pugi::parse_ws_pcdata_single;

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string Trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlankOrControl(text[first])) {
        ++first;
    }
    while (last > first && IsBlankOrControl(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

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

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const char* fileName, std::string_view name) {
    size_t i = 0;
    for (; fileName[i] != '\0'; ++i) {
        if (i >= name.size() || LowerAscii(fileName[i]) != LowerAscii(name[i])) {
            return false;
        }
    }
    return i == name.size();
}

// One code point of UTF-8 text; a malformed byte answers U+FFFD and length 1.
char32_t DecodeUtf8(const unsigned char* p, size_t available, size_t& length) {
    const unsigned char b = p[0];
    int extra = 0;
    char32_t cp = 0;
    if (b < 0x80) {
        length = 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
    } else {
        length = 1;
        return 0xFFFD;
    }
    if (available <= static_cast<size_t>(extra)) {
        length = 1;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    length = static_cast<size_t>(extra) + 1;
    return cp;
}

// A character reference in the file stands for a CP1252 byte, so &#x80; to
// &#x9F; (which the parser hands over as U+0080 to U+009F) are those bytes.
int SuiteByteOf(char32_t cp) {
    if (cp >= 0x80 && cp <= 0x9F) {
        return static_cast<int>(cp);
    }
    return CodePointToCp1252(cp);
}

std::string ToSuiteText(std::string_view utf8) {
    std::string text;
    text.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t i = 0;
    while (i < utf8.size()) {
        if (p[i] < 0x80) {
            text += static_cast<char>(p[i++]);
            continue;
        }
        size_t length = 1;
        const int byte = SuiteByteOf(DecodeUtf8(p + i, utf8.size() - i, length));
        text += byte >= 0 ? static_cast<char>(byte) : '?';
        i += length;
    }
    return text;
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

int LineOf(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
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

// What one pass over the markup finds before the parser runs: where the
// nesting goes too deep, and which element names need the mark.
struct TMarkupScan {
    bool TooDeep = false;
    size_t DeepOffset = 0;
    std::vector<size_t> NameStarts;
};

TMarkupScan ScanMarkup(std::string_view s) {
    TMarkupScan scan;
    const size_t n = s.size();
    int depth = 0;
    size_t i = 0;
    auto skipPast = [&](size_t from, std::string_view end) {
        const size_t found = s.find(end, from);
        return found == std::string_view::npos ? n : found + end.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        if (s.substr(i, 4) == "<!--") {
            i = skipPast(i + 4, "-->");
            continue;
        }
        if (s.substr(i, 9) == "<![CDATA[") {
            i = skipPast(i + 9, "]]>");
            continue;
        }
        if (s.substr(i, 2) == "<?") {
            i = skipPast(i + 2, "?>");
            continue;
        }
        if (s.substr(i, 2) == "<!") {
            // A DOCTYPE, which the load refuses anyway.
            i += 2;
            continue;
        }
        size_t k = i + 1;
        const bool closing = k < n && s[k] == '/';
        if (closing) {
            ++k;
        }
        if (k < n && ((s[k] >= '0' && s[k] <= '9') || s[k] == '-' || s[k] == '.')) {
            scan.NameStarts.push_back(k);
        }
        // The tag ends at the first '>' unless a quoted attribute value holds one.
        size_t m = std::min(s.find('>', k), n);
        const std::string_view tag = s.substr(k, m - k);
        if (tag.find('"') != std::string_view::npos || tag.find('\'') != std::string_view::npos) {
            m = k;
            while (m < n && s[m] != '>') {
                if (s[m] == '"' || s[m] == '\'') {
                    const size_t close = s.find(s[m], m + 1);
                    m = close == std::string_view::npos ? n : close;
                }
                ++m;
            }
        }
        const bool selfClosing = m < n && s[m - 1] == '/';
        if (closing) {
            --depth;
        } else if (!selfClosing && ++depth > kMaxDepth && !scan.TooDeep) {
            scan.TooDeep = true;
            scan.DeepOffset = i;
            return scan;
        }
        i = m;
    }
    return scan;
}

bool HasChildElement(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            return true;
        }
    }
    return false;
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes the file format writes as they are: tab, LF, CR and printable
// ASCII apart from the five that have named references.
struct TPlainTable {
    bool Plain[256] = {};
    TPlainTable() {
        for (int b = 0x20; b < 0x80; ++b) {
            Plain[b] = b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
        }
        Plain[static_cast<int>('\t')] = Plain[static_cast<int>('\n')] = Plain[static_cast<int>('\r')] = true;
    }
};

// The file format of the suite's store: CR LF lines, two spaces a level,
// everything after the byte-order mark in ASCII.
class TXmlFormatWriter final {
public:
    explicit TXmlFormatWriter(TFileOutput& out) : FOut(out) {}

    void Document(const pugi::xml_document& doc) {
        FOut.Put(kBom);
        Declaration(doc);
        for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
            if (node.type() != pugi::node_declaration && node.type() != pugi::node_doctype) {
                Node(node, 0);
            }
        }
    }

private:
    static void EncodedByte(std::string& out, unsigned value) {
        static const char kHex[] = "0123456789ABCDEF";
        if (value <= 0xFF) {
            const char reference[6] = {'&', '#', 'x', kHex[value >> 4], kHex[value & 0xF], ';'};
            out.append(reference, sizeof reference);
            return;
        }
        std::string digits;
        for (; value > 0; value >>= 4) {
            digits.insert(digits.begin(), kHex[value & 0xF]);
        }
        out += "&#x" + digits + ";";
    }

    // Text (UTF-8 in the document) as the suite writes its CP1252 bytes. A
    // character CP1252 cannot hold, which only another program can have
    // written, keeps its own code point rather than becoming "?".
    void Text(const char* utf8) {
        static const TPlainTable kPlain;
        std::string& out = FOut.Buffer();
        const auto* p = reinterpret_cast<const unsigned char*>(utf8);
        size_t plainFrom = 0;
        size_t i = 0;
        for (;;) {
            while (kPlain.Plain[p[i]]) {
                ++i;
            }
            out.append(utf8 + plainFrom, i - plainFrom);
            const unsigned char b = p[i];
            if (b == 0) {
                break;
            }
            size_t length = 1;
            switch (b) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (b < 0x80) {
                    EncodedByte(out, b);
                } else if ((b & 0xE0) == 0xC0 && (p[i + 1] & 0xC0) == 0x80) {
                    // Two bytes: the Latin-1 letters that make up nearly all of the suite's text.
                    length = 2;
                    const char32_t cp = (static_cast<char32_t>(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
                    const int byte = SuiteByteOf(cp);
                    EncodedByte(out, byte >= 0 ? static_cast<unsigned>(byte) : static_cast<unsigned>(cp));
                } else {
                    size_t available = 1;
                    while (available < 4 && p[i + available] != 0) {
                        ++available;
                    }
                    const char32_t cp = DecodeUtf8(p + i, available, length);
                    const int byte = SuiteByteOf(cp);
                    EncodedByte(out, byte >= 0 ? static_cast<unsigned>(byte) : static_cast<unsigned>(cp));
                }
            }
            i += length;
            plainFrom = i;
        }
        FOut.Put(std::string_view());
    }

    void Indent(int depth) {
        FOut.Put(std::string_view(FSpaces).substr(0, std::min<size_t>(FSpaces.size(), 2 * depth)));
    }

    void Attributes(pugi::xml_node node) {
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            FOut.Put(' ');
            FOut.Put(a.name());
            FOut.Put("=\"");
            Text(a.value());
            FOut.Put('"');
        }
    }

    void Declaration(const pugi::xml_document& doc) {
        std::vector<std::pair<std::string, std::string>> attributes;
        for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
            if (node.type() == pugi::node_declaration) {
                for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
                    attributes.emplace_back(a.name(), a.value());
                }
                break;
            }
        }
        auto set = [&](const std::string& name, const std::string& whenMissing, const std::string* forced) {
            for (auto& [key, value] : attributes) {
                if (key == name) {
                    if (forced) {
                        value = *forced;
                    } else if (name == "standalone") {
                        value = value == "yes" ? "yes" : "no";
                    }
                    return;
                }
            }
            attributes.emplace_back(name, whenMissing);
        };
        const std::string utf8 = "utf-8";
        set("version", "1.0", nullptr);
        set("encoding", utf8, &utf8);
        set("standalone", "no", nullptr);
        FOut.Put("<?xml");
        for (const auto& [name, value] : attributes) {
            FOut.Put(' ');
            FOut.Put(name);
            FOut.Put("=\"");
            Text(value.c_str());
            FOut.Put('"');
        }
        FOut.Put("?>\r\n");
    }

    void Inline(pugi::xml_node node) {
        switch (node.type()) {
        case pugi::node_pcdata:
            Text(node.value());
            break;
        case pugi::node_cdata:
            FOut.Put("<![CDATA[");
            FOut.Put(node.value());
            FOut.Put("]]>");
            break;
        case pugi::node_comment:
            FOut.Put("<!--");
            FOut.Put(node.value());
            FOut.Put("-->");
            break;
        case pugi::node_pi:
            FOut.Put("<?");
            FOut.Put(node.name());
            if (*node.value()) {
                FOut.Put(' ');
                FOut.Put(node.value());
            }
            FOut.Put("?>");
            break;
        default:
            break;
        }
    }

    // Text that another program mixed between the child elements of a key
    // goes on a line of its own without the line breaks and indentation that
    // were around it: they would come back as part of the text and grow at
    // every save.
    void MixedText(std::string_view text, int depth) {
        size_t first = 0;
        size_t last = text.size();
        while (first < last && IsXmlSpace(text[first])) {
            ++first;
        }
        while (last > first && IsXmlSpace(text[last - 1])) {
            --last;
        }
        if (first == last) {
            return;
        }
        Indent(depth);
        Text(std::string(text.substr(first, last - first)).c_str());
        FOut.Put("\r\n");
    }

    void Node(pugi::xml_node node, int depth) {
        Indent(depth);
        if (node.type() == pugi::node_element) {
            Element(node, depth);
            return;
        }
        Inline(node);
        FOut.Put("\r\n");
    }

    void Element(pugi::xml_node node, int depth) {
        const std::string_view name = node.name();
        FOut.Buffer() += '<';
        FOut.Put(name);
        Attributes(node);
        if (!node.first_child()) {
            FOut.Put("/>\r\n");
            return;
        }
        // Only child elements put the children on lines of their own: the
        // layout white space then lies around text, which the load trims. A
        // value's text beside a comment stays inline, so it reads back the same.
        const bool block = HasChildElement(node);
        FOut.Buffer() += '>';
        if (block) {
            FOut.Put("\r\n");
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
                if (child.type() == pugi::node_pcdata) {
                    MixedText(child.value(), depth + 1);
                } else {
                    Node(child, depth + 1);
                }
            }
            Indent(depth);
        } else {
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
                Inline(child);
            }
        }
        FOut.Put("</");
        FOut.Put(name);
        FOut.Put(">\r\n");
    }

    TFileOutput& FOut;
    const std::string FSpaces = std::string(2 * (kMaxDepth + 1), ' ');
};

} // namespace

std::string SuiteSettingsFileName() {
    return Trimmed(GetShellFolder(CSIDL_COMMON_APPDATA)) + "\\Norvanta\\ProgramData.xml";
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
        std::string marked;
        marked.reserve(text.size() + scan.NameStarts.size() * kNameMark.size());
        size_t from = 0;
        for (const size_t at : scan.NameStarts) {
            marked.append(text.substr(from, at - from)).append(kNameMark);
            from = at;
        }
        marked.append(text.substr(from));
        FSource = std::move(marked);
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
        for (pugi::xml_node node = FDoc.first_child(); node;) {
            if (node.type() == pugi::node_element && std::string_view(node.name()).substr(0, 3) == kNameMark) {
                node.set_name(std::string(node.name() + kNameMark.size()).c_str());
            }
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            while (node && !node.next_sibling()) {
                node = node.parent();
            }
            if (node) {
                node = node.next_sibling();
            }
        }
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
            if (child.type() == pugi::node_element && SameName(child.name(), name)) {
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
        ToPath(FFileName), [this](TFileOutput& out) { TXmlFormatWriter(out).Document(FDoc); }, error);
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
        FImpl->FRootPrefix = "\\CurrentUser\\" + Trimmed(GetCurrentUserName()) + "\\";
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
