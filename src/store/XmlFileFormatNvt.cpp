// SPDX-License-Identifier: MIT
#include "XmlFileFormatNvt.h"

#include "Cp1252.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// One code point of UTF-8 text; a malformed byte answers U+FFFD and length 1.
char32_t CodePointAt(std::string_view text, size_t at, size_t& length) {
    char32_t codePoint = 0;
    length = DecodeUtf8(text, at, codePoint);
    if (length == 0) {
        length = 1;
        return 0xFFFD;
    }
    return codePoint;
}

bool HasChildElement(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            return true;
        }
    }
    return false;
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
                    const char32_t cp = CodePointAt(std::string_view(utf8 + i, available), 0, length);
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
        const std::string trimmed = TrimXmlSpace(text);
        if (trimmed.empty()) {
            return;
        }
        Indent(depth);
        Text(trimmed.c_str());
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

// A character reference in the file stands for a CP1252 byte, so &#x80; to
// &#x9F; (which the parser hands over as U+0080 to U+009F) are those bytes.
// The byte 0 is U+FFFE in the document, which never holds that noncharacter
// otherwise: the parser's and the document's texts end at a real 0.
int SuiteByteOf(char32_t cp) {
    if (cp >= 0x80 && cp <= 0x9F) {
        return static_cast<int>(cp);
    }
    if (cp == kNulCharacter) {
        return 0;
    }
    return CodePointToCp1252(cp);
}

std::string DocumentText(std::string_view cp1252) {
    std::string utf8 = Cp1252ToUtf8(cp1252);
    for (size_t at = utf8.find('\0'); at != std::string::npos; at = utf8.find('\0', at + 3)) {
        utf8.replace(at, 1, "\xEF\xBF\xBE");
    }
    return utf8;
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
        const int byte = SuiteByteOf(CodePointAt(utf8, i, length));
        text += byte >= 0 ? static_cast<char>(byte) : '?';
        i += length;
    }
    return text;
}

void WriteXmlFile(TFileOutput& out, const pugi::xml_document& doc) {
    TXmlFormatWriter(out).Document(doc);
}
