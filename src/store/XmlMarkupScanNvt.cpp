// SPDX-License-Identifier: MIT
#include "XmlMarkupScanNvt.h"

#include "XmlFileFormatNvt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Put in front of element names that start with a digit, "-" or "." while the
// parser reads them: U+FFFF is a noncharacter, never part of a real name.
constexpr std::string_view kNameMark = "\xEF\xBF\xBF";
// How the suite writes the byte 0 in text.
constexpr std::string_view kNulReference = "&#x00;";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes of a name as far as the scan needs to tell (the parser judges the
// rest), and the bytes that end a run of text; a table, since the scan looks
// at most bytes of the file.
struct TByteTable {
    bool Name[256] = {};
    bool TextStop[256] = {};
    TByteTable() {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            Name[b] = !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '<' && c != '?' && c != '"' && c != '\'';
        }
        TextStop[static_cast<unsigned char>('<')] = TextStop[static_cast<unsigned char>('&')] = true;
    }
};
const TByteTable kBytes;

bool IsNameByte(char c) {
    return kBytes.Name[static_cast<unsigned char>(c)];
}

// Characters XML lets a reference name; the C0 controls, which the suite
// itself writes as references, are let through too.
bool IsReferableCharacter(unsigned long c) {
    return (c >= 0x01 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

class TScanner final {
public:
    explicit TScanner(std::string_view s) : FS(s), FN(s.size()) {}

    TMarkupScan Run() {
        for (const std::string_view reserved : {kNameMark, kNulMark}) {
            const size_t at = FS.find(reserved);
            if (at != std::string_view::npos) {
                Fail(at, "contiene un carácter que XML no admite");
                return std::move(FScan);
            }
        }
        size_t i = 0;
        while (i < FN && FScan.Failure.empty() && !FScan.TooDeep) {
            i = TextEnd(i);
            if (i < FN && FS[i] == '&') {
                if (!FLenient) {
                    Reference(i, FN);
                }
                ++i;
            } else if (i < FN) {
                i = Markup(i);
            }
        }
        return std::move(FScan);
    }

private:
    static constexpr std::string_view kNulMark = "\xEF\xBF\xBE";

    // The first '<' or '&' from i on, eight bytes at a time through the runs without one.
    size_t TextEnd(size_t i) const {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHighs = 0x8080808080808080ull;
        const auto hasByte = [](uint64_t word, char c) {
            const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
            return ((x - kOnes) & ~x & kHighs) != 0;
        };
        for (; i + 8 <= FN; i += 8) {
            uint64_t word = 0;
            std::memcpy(&word, FS.data() + i, 8);
            if (hasByte(word, '<') || hasByte(word, '&')) {
                break;
            }
        }
        while (i < FN && !kBytes.TextStop[static_cast<unsigned char>(FS[i])]) {
            ++i;
        }
        return i;
    }

    void Fail(size_t at, const char* why) {
        if (FScan.Failure.empty()) {
            FScan.Failure = why;
            FScan.FailOffset = at;
        }
    }

    size_t SkipPast(size_t from, std::string_view end) const {
        const size_t found = FS.find(end, from);
        return found == std::string_view::npos ? FN : found + end.size();
    }

    // The references in text or an attribute value, FS[from, to).
    void References(size_t from, size_t to, bool attribute) {
        if (FLenient) {
            return;
        }
        const std::string_view part = FS.substr(from, to - from);
        if (attribute && part.find('<') != std::string_view::npos) {
            Fail(from + part.find('<'), "hay un «<» dentro del valor de un atributo");
            return;
        }
        for (size_t at = part.find('&'); at != std::string_view::npos; at = part.find('&', at + 1)) {
            Reference(from + at, to);
            if (!FScan.Failure.empty()) {
                return;
            }
        }
    }

    static int HexDigit(char c) {
        return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    }

    void Reference(size_t at, size_t to) {
        // The suite's own form, &#xHH; with upper-case digits, by far the most frequent.
        if (at + 6 <= to && FS[at + 1] == '#' && FS[at + 2] == 'x' && FS[at + 5] == ';' && HexDigit(FS[at + 3]) >= 0 &&
            HexDigit(FS[at + 4]) >= 0) {
            if (FS[at + 3] == '0' && FS[at + 4] == '0') {
                FScan.Edits.push_back({at, kNulReference.size(), kNulMark});
            }
            return;
        }
        size_t k = at + 1;
        while (k < to && IsNameByte(FS[k]) && FS[k] != ';' && FS[k] != '&') {
            ++k;
        }
        if (k >= to || FS[k] != ';' || k == at + 1) {
            Fail(at, "hay un «&» que no empieza ninguna referencia");
            return;
        }
        const std::string_view name = FS.substr(at + 1, k - at - 1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") {
            return;
        }
        if (name[0] != '#') {
            Fail(at, "hace referencia a una entidad que no está definida");
            return;
        }
        const bool hex = name.size() > 1 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        unsigned long value = 0;
        bool valid = !digits.empty() && digits.size() <= 8;
        for (const char c : digits) {
            const int digit = (c >= '0' && c <= '9')          ? c - '0'
                              : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                              : -1;
            valid = valid && digit >= 0;
            value = value * (hex ? 16 : 10) + static_cast<unsigned long>(std::max(digit, 0));
        }
        if (valid && value == 0 && FS.substr(at, kNulReference.size()) == kNulReference) {
            FScan.Edits.push_back({at, kNulReference.size(), kNulMark});
            return;
        }
        if (!valid || !IsReferableCharacter(value)) {
            Fail(at, "hace referencia a un carácter que XML no admite");
        }
    }

    // The markup that starts at FS[i] == '<'; answers where the text after it begins.
    size_t Markup(size_t i) {
        if (FS.substr(i, 4) == "<!--") {
            return SkipPast(i + 4, "-->");
        }
        if (FS.substr(i, 9) == "<![CDATA[") {
            return SkipPast(i + 9, "]]>");
        }
        if (FS.substr(i, 2) == "<?") {
            size_t k = i + 2;
            while (k < FN && IsNameByte(FS[k])) {
                ++k;
            }
            if (i != 0 && FS.substr(i + 2, k - i - 2) == "xml") {
                Fail(i, "la declaración XML no está al principio del archivo");
            }
            return SkipPast(i + 2, "?>");
        }
        if (FS.substr(i, 2) == "<!") {
            // A DOCTYPE, which the load refuses anyway: what follows it is left to the parser.
            FLenient = true;
            return i + 2;
        }
        size_t k = i + 1;
        const bool closing = k < FN && FS[k] == '/';
        if (closing) {
            ++k;
        }
        if (k < FN && ((FS[k] >= '0' && FS[k] <= '9') || FS[k] == '-' || FS[k] == '.')) {
            FScan.Edits.push_back({k, 0, kNameMark});
        }
        // Only a tag with a quote can hold attributes worth a look; the parser judges the rest.
        const size_t gt = std::min(FS.find('>', k), FN);
        const std::string_view tag = FS.substr(k, gt - k);
        const bool quoted = tag.find('"') != std::string_view::npos || tag.find('\'') != std::string_view::npos;
        size_t end = gt;
        if (quoted) {
            while (k < FN && IsNameByte(FS[k])) {
                ++k;
            }
            end = closing || FLenient ? FN : Attributes(k);
            if (end == FN) {
                end = TagEnd(k);
            }
        }
        const bool selfClosing = end < FN && FS[end - 1] == '/';
        if (closing) {
            --FDepth;
        } else if (!selfClosing && ++FDepth > kMaxDepth) {
            FScan.TooDeep = true;
            FScan.DeepOffset = i;
        }
        return end;
    }

    // The attributes of a start tag from FS[k]; answers the offset of its '>',
    // or FN when the tag is malformed in a way the parser reports itself.
    size_t Attributes(size_t k) {
        std::vector<std::string_view> names;
        for (;;) {
            while (k < FN && IsSpace(FS[k])) {
                ++k;
            }
            if (k < FN && FS[k] == '>') {
                return k;
            }
            if (FS.substr(k, 2) == "/>") {
                return k + 1;
            }
            const size_t nameStart = k;
            while (k < FN && IsNameByte(FS[k])) {
                ++k;
            }
            const std::string_view name = FS.substr(nameStart, k - nameStart);
            while (k < FN && IsSpace(FS[k])) {
                ++k;
            }
            if (name.empty() || k >= FN || FS[k] != '=') {
                return FN;
            }
            ++k;
            while (k < FN && IsSpace(FS[k])) {
                ++k;
            }
            if (k >= FN || (FS[k] != '"' && FS[k] != '\'')) {
                return FN;
            }
            const size_t close = FS.find(FS[k], k + 1);
            if (close == std::string_view::npos) {
                return FN;
            }
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                Fail(nameStart, "repite un atributo en el mismo elemento");
                return FN;
            }
            names.push_back(name);
            References(k + 1, close, true);
            if (!FScan.Failure.empty()) {
                return FN;
            }
            k = close + 1;
        }
    }

    // The end of a tag with quotes: the first '>' outside a quoted value.
    size_t TagEnd(size_t k) const {
        size_t m = k;
        while (m < FN && FS[m] != '>') {
            if (FS[m] == '"' || FS[m] == '\'') {
                const size_t close = FS.find(FS[m], m + 1);
                m = close == std::string_view::npos ? FN : close;
            }
            ++m;
        }
        return std::min(m, FN);
    }

    std::string_view FS;
    size_t FN;
    TMarkupScan FScan;
    int FDepth = 0;
    bool FLenient = false;
};

} // namespace

TMarkupScan ScanMarkup(std::string_view text) {
    return TScanner(text).Run();
}

std::string EditedText(std::string_view text, const TMarkupScan& scan) {
    std::string edited;
    edited.reserve(text.size() + scan.Edits.size() * kNameMark.size());
    size_t from = 0;
    for (const TMarkupScan::TEdit& edit : scan.Edits) {
        edited.append(text.substr(from, edit.Offset - from)).append(edit.Insert);
        from = edit.Offset + edit.Length;
    }
    edited.append(text.substr(from));
    return edited;
}

void UnmarkNames(pugi::xml_document& doc) {
    for (pugi::xml_node node = doc.first_child(); node;) {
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

int LineOf(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}
