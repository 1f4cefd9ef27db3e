// SPDX-License-Identifier: MIT
#include "RtfReaderNvt.h"

#include "TempDir.h"

#include <QColor>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <string>

// Readable failures: gtest finds this through the QString argument.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Reads a fixture from the NVT_RTF_DATA folder. An empty result is reported as a non-fatal failure
// naming the file, and the empty string is still returned, so the test goes on and fails on its
// own expectations.
std::string Fixture(const char* name) {
    const std::string bytes = ReadWholeFile(std::filesystem::path(NVT_RTF_DATA) / name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// The document's characters as stored (line breaks stay U+2028), one "\n" between paragraphs.
QString Shown(const QTextDocument& document) {
    // toRawText keeps U+2029 between blocks and U+2028 for line breaks. Only the paragraph
    // separator becomes "\n", so a \line stays distinguishable from a \par in the expected
    // strings.
    return document.toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

// Parses into a fresh document and keeps only its characters, so the cases that use this compare
// text and ignore formatting.
QString Text(std::string_view rtf) {
    QTextDocument document;
    LoadRtf(rtf, document);
    return Shown(document);
}

// The format of the first character of the first occurrence of the text.
QTextCharFormat FormatOf(const QTextDocument& document, const QString& text) {
    const QTextCursor found = document.find(text);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor cursor(const_cast<QTextDocument*>(&document));
    // A cursor's charFormat is that of the character before its position, so selectionStart + 1
    // yields the first matched character. For example, "Mejoras" found at 0 is read at position 1,
    // which gives the format of "M".
    cursor.setPosition(found.selectionStart() + 1);
    return cursor.charFormat();
}

QTextBlockFormat BlockOf(const QTextDocument& document, const QString& text) {
    // Takes the block of the first match; unlike FormatOf, a text that is not found goes
    // unreported here.
    return document.find(text).block().blockFormat();
}

// One expected appearance: the text to look up, its bold, italic and underline flags, its size in
// points and its foreground colour.
struct TLook {
    const char* text;
    bool bold;
    bool italic;
    bool underline;
    double points;
    QColor colour; // invalid: the automatic colour
};

void ExpectLooks(const QTextDocument& document, const std::vector<TLook>& looks) {
    for (const TLook& look : looks) {
        SCOPED_TRACE(look.text);
        const QTextCharFormat format = FormatOf(document, QString::fromUtf8(look.text));
        // Bold means a weight of exactly QFont::Bold; any other weight counts as not bold.
        EXPECT_EQ(format.fontWeight() == QFont::Bold, look.bold);
        EXPECT_EQ(format.fontItalic(), look.italic);
        EXPECT_EQ(format.fontUnderline(), look.underline);
        // The comparison is exact, so RTF half-points must map cleanly, e.g. \fs30 to 15.
        EXPECT_DOUBLE_EQ(format.fontPointSize(), look.points);
        if (look.colour.isValid()) {
            EXPECT_EQ(format.foreground().color(), look.colour);
        } else {
            // The automatic colour must leave no foreground brush at all, not merely a black one.
            EXPECT_EQ(format.foreground().style(), Qt::NoBrush);
        }
    }
}

} // namespace

// Release notes as a simple word processor saves them: list bullets, a picture,
// an unknown \* group, CP1252 bytes and one character beyond CP1252.
TEST(RtfReaderNvt, ReadsNotesOfASimpleWordProcessor) {
    QTextDocument document;
    LoadRtf(Fixture("WordPadNotes.rtf"), document);
    EXPECT_EQ(Shown(document), QString::fromUtf8("Mejoras de los programas Norvanta\n"
                                                 "Versión 2024.3 (12 de marzo)\n"
                                                 "·\tFacturación: el folio admite la letra Ñ y el símbolo €.\n"
                                                 "·\tImportante: respalde sus datos\u2028antes de actualizar.\n"
                                                 "Código\tDescripción\n"
                                                 "Marca ✓  lista {ok}\n"
                                                 "Fin."));
    // The colours that the fixture's colour table is expected to give these runs.
    const QColor blue(0, 0, 255), red(255, 0, 0), green(0, 128, 0);
    ExpectLooks(document, {
                              {"Mejoras", true, false, false, 14, {}},
                              {"Versión", true, false, false, 10, blue},
                              {"(12 de", false, false, false, 10, {}},
                              {"Facturación", false, true, false, 10, {}},
                              {"Ñ", false, false, true, 10, {}},
                              {"Importante", false, false, false, 10, red},
                              {"Fin.", false, false, false, 8, green},
                          });
    EXPECT_EQ(BlockOf(document, QStringLiteral("Mejoras")).alignment(), Qt::AlignHCenter);
    EXPECT_EQ(BlockOf(document, QStringLiteral("Importante")).leftMargin(), 48); // 720 twips
    // Together with the 48 above, these values imply 15 twips per unit, so -24 is a hanging first
    // line of -360 twips.
    EXPECT_EQ(BlockOf(document, QStringLiteral("Importante")).textIndent(), -24);
    EXPECT_EQ(FormatOf(document, QStringLiteral("Mejoras")).fontFamilies().toStringList(),
              QStringList{QStringLiteral("Tahoma")});
    EXPECT_EQ(FormatOf(document, QStringLiteral("Descripci")).fontFamilies().toStringList(),
              QStringList{QStringLiteral("Courier New")});
}

// The same notes after a round trip through LibreOffice Writer's RTF export:
// style sheet, page styles, \uN with CP1252 fallbacks, list text, a picture.
TEST(RtfReaderNvt, ReadsNotesWrittenByLibreOffice) {
    QTextDocument document;
    LoadRtf(Fixture("LibreOfficeNotes.rtf"), document);
    // The text matches the WordPad notes except after the check mark, where this export puts
    // U+2006 six-per-em spaces around a plain space.
    EXPECT_EQ(Shown(document), QString::fromUtf8("Mejoras de los programas Norvanta\n"
                                                 "Versión 2024.3 (12 de marzo)\n"
                                                 "·\tFacturación: el folio admite la letra Ñ y el símbolo €.\n"
                                                 "·\tImportante: respalde sus datos\u2028antes de actualizar.\n"
                                                 "Código\tDescripción\n"
                                                 "Marca ✓\u2006 \u2006 lista {ok}\n"
                                                 "Fin."));
    const QColor blue(0, 0, 255), red(255, 0, 0), green(0, 128, 0);
    // The same looks as in the WordPad notes, without the "(12 de" run.
    ExpectLooks(document, {
                              {"Mejoras", true, false, false, 14, {}},
                              {"Versión", true, false, false, 10, blue},
                              {"Facturación", false, true, false, 10, {}},
                              {"Ñ", false, false, true, 10, {}},
                              {"Importante", false, false, false, 10, red},
                              {"Fin.", false, false, false, 8, green},
                          });
    EXPECT_EQ(BlockOf(document, QStringLiteral("Mejoras")).alignment(), Qt::AlignHCenter);
}

TEST(RtfReaderNvt, ControlWordsAndSymbolsGiveTheirCharacters) {
    struct Case {
        const char* rtf;
        const char* text;
    };
    const Case cases[] = {
        {R"({\rtf1 a\par b\line c\tab d})", "a\nb\u2028c\td"},
        {R"({\rtf1 \'e1\'C9\'80\'9f})", "áÉ€Ÿ"},
        {R"({\rtf1 \u241?x \u-3913?y})", "ñx \uF0B7y"},           // negative N is N + 65536
        {R"({\rtf1\uc2 \u8364\'80\'80z \uc0\u8364 z})", "€z €z"}, // \ucN fallback lengths
        {R"({\rtf1 \u-10179?\u-8704?})", "\U0001F600"},           // a surrogate pair
        {R"({\rtf1 {\u233\'e9}\'e9})", "éé"},                     // a group ends the fallback
        {R"({\rtf1 \{\}\\ a\~b\-c\_d})", "{}\\ a\u00A0bc\u2011d"},
        {R"({\rtf1 \emdash\endash\lquote\rquote\ldblquote\rdblquote\bullet})", "—–‘’“”•"},
        {R"({\rtf1 keep{\*\unknown hidden}{\fldinst x}{\foo shown} end})", "keepshown end"},
        {R"({\rtf1 {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt enlace}}})", "enlace"},
        {R"({\rtf1 a\bin3 }}}b})", "ab"}, // \bin skips raw bytes
        {R"({\rtf1 a\abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz99999999999999 b})", "ab"},
        {"{\\rtf1 a\r\nb\\\r\nc}", "ab\nc"}, // "\" + new line is \par
        {"  \r\n{\\rtf1 x}", "x"},
    };
    // Each snippet is parsed on its own, and SCOPED_TRACE names the RTF that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf);
        EXPECT_EQ(Text(c.rtf), QString::fromUtf8(c.text));
    }
}

TEST(RtfReaderNvt, EachGroupRestoresTheFormattingAroundIt) {
    QTextDocument document;
    // "dos" gets its bold, italic, underline, red and 15 pt only inside its group, and the closing
    // brace brings back 8 pt plain. \plain then drops both \b and the \fs16 size, so "cinco" falls
    // back to the 12 pt default.
    LoadRtf(R"({\rtf1{\colortbl;\red255\green0\blue0;}\fs16 uno {\b\i\ul\cf1\fs30 dos} tres \b cuatro\plain  cinco})",
            document);
    const QColor red(255, 0, 0);
    ExpectLooks(document, {
                              {"uno", false, false, false, 8, {}},
                              {"dos", true, true, true, 15, red},
                              {"tres", false, false, false, 8, {}},
                              {"cuatro", true, false, false, 8, {}},
                              {"cinco", false, false, false, 12, {}},
                          });
    // A colour index beyond the table, and the table's automatic entry, show the default colour.
    QTextDocument other;
    // \cf7 is past the two-entry table and \cf0 is its empty automatic entry; both must leave the
    // foreground unset.
    LoadRtf(R"({\rtf1{\colortbl;\red0\green0\blue255;}\cf7 fuera \cf0 auto})", other);
    ExpectLooks(other, {{"fuera", false, false, false, 12, {}}, {"auto", false, false, false, 12, {}}});
}

// Damaged files show what can be read and never bring the viewer down.
TEST(RtfReaderNvt, BrokenInputShowsWhatCanBeRead) {
    struct Case {
        std::string rtf;
        const char* text;
    };
    // Each case must return without crashing and keep the readable text. A 300000-brace unclosed
    // run and 100000-deep nesting test depth. Input that does not open with {\rtf, after leading
    // white space, is plain text: a lone "{" or "}" shows as is, byte 0xF3 reads as CP1252 ó, and
    // CR LF or a lone CR each break the paragraph. The NUL case gives length 13 explicitly so the
    // NUL stays in the string; the NUL and 0x01 are then dropped from the text.
    const Case cases[] = {
        {R"({\rtf1 uno\par dos)", "uno\ndos"},      // missing closing brace
        {R"({\rtf1 {\b uno}}} dos}}})", "uno dos"}, // stray closing braces
        {R"({\rtf1 uno\'e)", "uno"},                // cut inside \'hh
        {R"({\rtf1 uno\'zz dos})", "unozz dos"},    // \' without hex digits
        {R"({\rtf1 uno\u)", "uno"},                 // cut after a control word
        {R"({\rtf1 uno\)", "uno"},                  // cut after the backslash
        {R"({\rtf1 uno\bin999999999 dos})", "uno"}, // \bin beyond the end
        {R"({\rtf1 uno\bin-5 dos})", "unodos"},
        {R"({\rtf1 uno\fs-20 dos\fs999999999999999999 tres})", "unodostres"},
        {R"({\rtf1{\colortbl;\red999\green-3\blue;}\cf1 uno})", "uno"},
        {std::string("{\\rtf1 a\0b\x01"
                     "c}",
                     13),
         "abc"},
        {"{\\rtf1 " + std::string(300000, '{') + "sin cerrar", "sin cerrar"},
        {"{\\rtf1 " + std::string(100000, '{') + "hondo" + std::string(100000, '}') + "}", "hondo"},
        {"", ""},
        {"{", "{"},
        {"}", "}"}, // not RTF: plain text
        {"Versi\xF3n 2024.3\r\nSin formato\rtercera", "Versión 2024.3\nSin formato\ntercera"},
    };
    for (const Case& c : cases) {
        // Only the first 60 bytes are traced, because some inputs are hundreds of kilobytes of
        // braces.
        SCOPED_TRACE(c.rtf.substr(0, 60));
        EXPECT_EQ(Text(c.rtf), QString::fromUtf8(c.text));
    }
}
