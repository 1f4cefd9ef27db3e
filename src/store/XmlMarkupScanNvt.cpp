#include "XmlMarkupScanNvt.h"

#include "XmlFileFormatNvt.h"

#include <algorithm>

namespace {

// Put in front of element names that start with a digit, "-" or "." while the
// parser reads them: U+FFFF is a noncharacter, never part of a real name.
constexpr std::string_view kNameMark = "\xEF\xBF\xBF";

} // namespace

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

std::string MarkNames(std::string_view text, const TMarkupScan& scan) {
    std::string marked;
    marked.reserve(text.size() + scan.NameStarts.size() * kNameMark.size());
    size_t from = 0;
    for (const size_t at : scan.NameStarts) {
        marked.append(text.substr(from, at - from)).append(kNameMark);
        from = at;
    }
    marked.append(text.substr(from));
    return marked;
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
