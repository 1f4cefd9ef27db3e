// SPDX-License-Identifier: MIT
#include "RtfReaderNvt.h"

#include "Cp1252.h"
#include "QtTextNvt.h"
#include "StringsNvt.h"

#include <QColor>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Qt reads no RTF, and no well-kept library in Debian turns RTF into a
// QTextDocument; release notes need only a small subset, read here.

namespace {

// Groups nested deeper than this share the innermost state: enough for any
// word processor, and a file of a million "{" costs no memory.
constexpr std::size_t kMaxDepth = 200;
// Letters of a control word beyond 32 are read past but not kept, so an overlong word matches
// nothing known and costs bounded memory.
constexpr std::size_t kMaxWordLength = 32;
constexpr int kDefaultHalfPoints = 24; // 12 point, the format's default

// Character formatting a group carries; equality decides when the pending run must be flushed with
// a new format.
struct TCharState {
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    int HalfPoints = kDefaultHalfPoints;
    int Colour = 0; // index into the colour table; 0 is the automatic colour
    // Also an index into the colour table, 0 meaning no background.
    int Highlight = 0;
    // -1 is set by no font table entry, so no family is set until a font is chosen.
    int Font = -1;
    bool operator==(const TCharState&) const = default;
};

// Paragraph layout in twips, turned into pixels by BlockFormat.
struct TParaState {
    Qt::Alignment Alignment = Qt::AlignLeft;
    int LeftTwips = 0;
    int RightTwips = 0;
    int FirstTwips = 0;
    int BeforeTwips = 0;
    int AfterTwips = 0;
};

// Where text bytes go: the document, nowhere, the font table or the colour table.
enum class TDestination { Text, Skip, FontTable, ColourTable };

// One per open group: "{" pushes a copy of the current state and "}" pops it, so changes made
// inside a group end with it.
struct TState {
    TCharState Char;
    TParaState Para;
    TDestination Destination = TDestination::Text;
    int UnicodeSkip = 1; // \ucN: fallback characters that follow each \uN
};

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Twips at 96 dots per inch.
qreal Pixels(int twips) {
    // 1440 twips per inch over 96 pixels per inch gives 15 twips per pixel: 720 twips (half an
    // inch) is 48 pixels.
    return twips / 15.0;
}

// Destinations whose text is never shown.
bool IsSkippedDestination(std::string_view word) {
    // Matching is exact and case-sensitive.
    static const std::string_view kSkipped[] = {"stylesheet",
                                                "info",
                                                "pict",
                                                "object",
                                                "header",
                                                "headerl",
                                                "headerr",
                                                "headerf",
                                                "footer",
                                                "footerl",
                                                "footerr",
                                                "footerf",
                                                "footnote",
                                                "listtable",
                                                "listoverridetable",
                                                "rsidtbl",
                                                "xmlnstbl",
                                                "themedata",
                                                "colorschememapping",
                                                "latentstyles",
                                                "datastore",
                                                "falt",
                                                "pn",
                                                "filetbl",
                                                "revtbl",
                                                "fldinst",
                                                "template",
                                                "bkmkstart",
                                                "bkmkend",
                                                "annotation",
                                                "atnid",
                                                "atnauthor",
                                                "private",
                                                "generator",
                                                "userprops",
                                                "docvar",
                                                "xe",
                                                "tc",
                                                "nonshppict",
                                                "shpinst",
                                                "sp",
                                                "mmathPr",
                                                "pgdsctbl",
                                                "wgrffmtfilter",
                                                "passwordhash",
                                                "background"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

// Reads the RTF byte by byte with a stack of group states and writes through a QTextCursor.
// Characters gather in FRun while the character state stays the same and go in together at Flush;
// a paragraph break flushes and inserts a block. Font and colour tables fill FFonts and FColours
// as their groups are read, and CharFormat looks them up when a run is inserted.
class TRtfParser final {
public:
    // input is a view, so its bytes must outlive Run.
    TRtfParser(std::string_view input, QTextDocument& document) : FIn(input), FCursor(&document) {}

    void Run() {
        // One edit block for the whole load: outside one, every insertion lays
        // out its paragraph again to place the cursor, which makes a long
        // paragraph of many formatted runs take time that grows with its square.
        FCursor.beginEditBlock();
        // The base state, which "}" never pops: it pops only while more than one remains.
        FStates.emplace_back();
        while (FPos < FIn.size()) {
            const char c = FIn[FPos++];
            switch (c) {
            case '{':
                FSkipChars = 0;
                // Past kMaxDepth, "{" only counts in FOverflow and the matching "}" uncounts it
                // before any real pop, so deeper groups change the shared innermost state.
                if (FStates.size() < kMaxDepth) {
                    FStates.push_back(FStates.back());
                } else {
                    ++FOverflow;
                }
                break;
            case '}':
                FSkipChars = 0;
                if (FOverflow > 0) {
                    --FOverflow;
                } else if (FStates.size() > 1) {
                    EndGroup();
                } // a stray "}" is ignored
                break;
            case '\\':
                ReadControl();
                break;
            // Line breaks in the source are not text; a paragraph needs \par.
            case '\r':
            case '\n':
                break;
            case '\t':
                Character(u'\t');
                break;
            default:
                // Any other byte, letters and digits included, is text for the current
                // destination.
                TextByte(static_cast<unsigned char>(c));
                break;
            }
        }
        // Pending text goes in before the last block takes its paragraph format.
        Flush();
        FCursor.setBlockFormat(BlockFormat(State().Para));
        // The last \par of a file ends its last line; it does not open another one.
        if (FCursor.block().text().isEmpty() && FCursor.document()->blockCount() > 1) {
            // The previous block's format is saved before the separator is deleted and set again
            // afterwards, so the merged block keeps it rather than the one just set on the empty
            // block.
            const QTextBlockFormat previous = FCursor.block().previous().blockFormat();
            FCursor.deletePreviousChar();
            FCursor.setBlockFormat(previous);
        }
        FCursor.endEditBlock();
    }

private:
    TState& State() { return FStates.back(); }

    // A font table ends when its group closes into a non-table state; its last entry may lack a
    // ";", so it is committed here.
    void EndGroup() {
        const TDestination ending = State().Destination;
        FStates.pop_back();
        if (ending == TDestination::FontTable && State().Destination != TDestination::FontTable) {
            CommitFont();
        }
    }

    // After a backslash: one non-letter is a control symbol; otherwise letters, an optional signed
    // number and one delimiting space.
    void ReadControl() {
        // A backslash at the very end is ignored.
        if (FPos >= FIn.size()) {
            return;
        }
        const char c = FIn[FPos];
        if (!IsLetter(c)) {
            ++FPos;
            ControlSymbol(c);
            return;
        }
        std::string word;
        while (FPos < FIn.size() && IsLetter(FIn[FPos])) {
            if (word.size() < kMaxWordLength) {
                word += FIn[FPos];
            }
            ++FPos;
        }
        bool hasParameter = false;
        bool negative = false;
        int64_t value = 0;
        // A minus counts only when a digit follows; in "\li-x" the minus stays and is read as
        // text.
        if (FPos < FIn.size() && FIn[FPos] == '-' && FPos + 1 < FIn.size() && IsDigit(FIn[FPos + 1])) {
            negative = true;
            ++FPos;
        }
        while (FPos < FIn.size() && IsDigit(FIn[FPos])) {
            hasParameter = true;
            value = std::min<int64_t>(value * 10 + (FIn[FPos] - '0'), int64_t{INT_MAX} + 1);
            ++FPos;
        }
        // One space after a word is its delimiter, not text.
        if (FPos < FIn.size() && FIn[FPos] == ' ') {
            ++FPos;
        }
        if (negative) {
            value = -value;
        }
        const int parameter = static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
        if (FSkipChars > 0) {
            --FSkipChars;
            return;
        }
        ControlWord(word, hasParameter, parameter);
    }

    void ControlSymbol(char c) {
        // \' escapes pass so that TextByte counts the byte they produce as the fallback character.
        if (c != '\'' && FSkipChars > 0) {
            --FSkipChars;
            return;
        }
        switch (c) {
        case '\'': {
            // Two hex digits give one byte: \'e9 is 14 * 16 + 9 = 233.
            const int high = FPos < FIn.size() ? HexDigitValue(FIn[FPos]) : -1;
            const int low = FPos + 1 < FIn.size() ? HexDigitValue(FIn[FPos + 1]) : -1;
            // With no hex digit at all only the \' is dropped and the next byte is read as usual.
            if (high < 0) {
                return;
            }
            if (low < 0) { // half an escape: drop it rather than show a stray digit
                ++FPos;
                return;
            }
            FPos += 2;
            TextByte(static_cast<unsigned char>(high * 16 + low));
            return;
        }
        case '{':
        case '}':
        case '\\':
            // Escaped braces and backslash are text, not structure.
            TextByte(static_cast<unsigned char>(c));
            return;
        case '*':
            // Marks the rest of this group skipped; ControlWord then ignores every word in it
            // except \bin.
            State().Destination = TDestination::Skip;
            return;
        case '~':
            Character(u'\u00A0');
            return;
        case '_':
            Character(u'\u2011');
            return;
        case '\r':
        case '\n':
            // A backslash before a line break is read as \par.
            ControlWord("par", false, 0);
            return;
        default: // "\-" optional hyphen, "\:" index entry and the like show nothing
            return;
        }
    }

    void ControlWord(std::string_view word, bool hasParameter, int parameter) {
        TState& state = State();
        // A toggle with no parameter or a nonzero one turns on: \b and \b1 set bold, \b0 clears
        // it.
        const bool on = !hasParameter || parameter != 0;
        if (word == "bin") {
            // \binN is followed by N raw bytes, passed over even in skipped groups so braces among
            // them cannot change the nesting; a negative N counts as 0 and the skip stops at the
            // end of input.
            FPos += std::min<std::size_t>(std::max(parameter, 0), FIn.size() - FPos);
            return;
        }
        if (state.Destination == TDestination::Skip) {
            return;
        }
        if (word == "fonttbl") {
            state.Destination = TDestination::FontTable;
            // A new font table starts with no entry pending.
            FFontNumber = -1;
            FFontName.clear();
            return;
        }
        if (word == "colortbl") {
            state.Destination = TDestination::ColourTable;
            // A new colour table replaces any earlier one.
            FColours.clear();
            FColourSet = false;
            FRed = FGreen = FBlue = 0;
            return;
        }
        if (IsSkippedDestination(word)) {
            state.Destination = TDestination::Skip;
            return;
        }
        if (state.Destination == TDestination::FontTable) {
            if (word == "f" && hasParameter) {
                CommitFont();
                FFontNumber = parameter;
            }
            return;
        }
        if (state.Destination == TDestination::ColourTable) {
            // Components are kept within 0..255 for QColor.
            const int component = std::clamp(parameter, 0, 255);
            if (word == "red") {
                FRed = component;
                FColourSet = true;
            } else if (word == "green") {
                FGreen = component;
                FColourSet = true;
            } else if (word == "blue") {
                FBlue = component;
                FColourSet = true;
            }
            return;
        }
        // Rows, pages and sections also end a paragraph.
        if (word == "par" || word == "row" || word == "page" || word == "sect") {
            Paragraph();
        } else if (word == "line") {
            Character(QChar::LineSeparator);
        } else if (word == "tab" || word == "cell") {
            Character(u'\t');
        } else if (word == "b") {
            state.Char.Bold = on;
        } else if (word == "i") {
            state.Char.Italic = on;
        } else if (word == "ul") {
            state.Char.Underline = on;
        } else if (word == "ulnone" || word == "ul0") {
            state.Char.Underline = false;
        } else if (word == "fs") {
            // In half points: \fs20 is 10 point; a missing or nonpositive parameter gives 12
            // point, and the cap 3276 is 1638 point.
            state.Char.HalfPoints = hasParameter && parameter > 0 ? std::min(parameter, 3276) : kDefaultHalfPoints;
        } else if (word == "cf") {
            state.Char.Colour = std::max(parameter, 0);
        } else if (word == "highlight" || word == "cb") {
            state.Char.Highlight = std::max(parameter, 0);
        } else if (word == "f") {
            state.Char.Font = parameter;
        } else if (word == "deff") {
            // \deff also sets the font that \plain restores.
            FDefaultFont = parameter;
            state.Char.Font = parameter;
        } else if (word == "plain") {
            state.Char = TCharState{};
            state.Char.Font = FDefaultFont;
        } else if (word == "pard") {
            state.Para = TParaState{};
        } else if (word == "ql") {
            state.Para.Alignment = Qt::AlignLeft;
        } else if (word == "qc") {
            state.Para.Alignment = Qt::AlignHCenter;
        } else if (word == "qr") {
            state.Para.Alignment = Qt::AlignRight;
        } else if (word == "qj") {
            state.Para.Alignment = Qt::AlignJustify;
        } else if (word == "li") {
            state.Para.LeftTwips = parameter;
        } else if (word == "ri") {
            state.Para.RightTwips = parameter;
        } else if (word == "fi") {
            state.Para.FirstTwips = parameter;
        } else if (word == "sb") {
            state.Para.BeforeTwips = parameter;
        } else if (word == "sa") {
            state.Para.AfterTwips = parameter;
        } else if (word == "uc") {
            // The fallback count is kept between 0 and 10.
            state.UnicodeSkip = std::clamp(parameter, 0, 10);
        } else if (word == "u" && hasParameter) {
            Character(QChar(static_cast<char16_t>(parameter < 0 ? parameter + 65536 : parameter)));
            FSkipChars = state.UnicodeSkip;
        } else if (word == "emdash") {
            Character(u'\u2014');
        } else if (word == "endash") {
            Character(u'\u2013');
        } else if (word == "lquote") {
            Character(u'\u2018');
        } else if (word == "rquote") {
            Character(u'\u2019');
        } else if (word == "ldblquote") {
            Character(u'\u201C');
        } else if (word == "rdblquote") {
            Character(u'\u201D');
        } else if (word == "bullet") {
            Character(u'\u2022');
        } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
            Character(u' ');
        }
        // Every other control word changes nothing that the viewer shows.
    }

    void TextByte(unsigned char byte) {
        if (FSkipChars > 0) {
            --FSkipChars;
            return;
        }
        switch (State().Destination) {
        case TDestination::Text:
            // Control characters other than tab are dropped; each byte maps to its CP1252
            // character, 0xE9 to U+00E9.
            if (byte >= 0x20 || byte == '\t') {
                Character(QChar(static_cast<char16_t>(Cp1252ToCodePoint(byte))));
            }
            return;
        case TDestination::FontTable:
            // Each ";" closes a font entry; control bytes are left out of the name.
            if (byte == ';') {
                CommitFont();
            } else if (byte >= 0x20) {
                FFontName += static_cast<char>(byte);
            }
            return;
        case TDestination::ColourTable:
            if (byte == ';') {
                // An entry with no component words becomes an invalid QColor, which CharFormat
                // treats like the automatic colour.
                FColours.push_back(FColourSet ? QColor(FRed, FGreen, FBlue) : QColor());
                FColourSet = false;
                FRed = FGreen = FBlue = 0;
            }
            return;
        case TDestination::Skip:
            return;
        }
    }

    void Character(QChar c) {
        if (State().Destination != TDestination::Text) {
            return;
        }
        // A formatting change between characters flushes the run so far with its own format;
        // FRunChar then takes the new state.
        if (!FRun.isEmpty() && !(FRunChar == State().Char)) {
            Flush();
        }
        FRunChar = State().Char;
        FRun += c;
    }

    void Paragraph() {
        Flush();
        // The block being ended takes the current paragraph format before a new block is inserted
        // after it.
        FCursor.setBlockFormat(BlockFormat(State().Para));
        FCursor.insertBlock();
    }

    void Flush() {
        if (FRun.isEmpty()) {
            return;
        }
        // One insertText per run, inside the edit block begun in Run.
        FCursor.insertText(FRun, CharFormat(FRunChar));
        FRun.clear();
    }

    // Trims spaces on both sides and stores the name under its number; an entry with no number or
    // an empty name is dropped, and a later entry with the same number replaces the earlier one.
    void CommitFont() {
        if (FFontNumber >= 0) {
            std::string name = FFontName;
            while (!name.empty() && name.back() == ' ') {
                name.pop_back();
            }
            const std::size_t first = name.find_first_not_of(' ');
            name = first == std::string::npos ? std::string() : name.substr(first);
            if (!name.empty()) {
                FFonts[FFontNumber] = ToQString(name);
            }
        }
        FFontNumber = -1;
        FFontName.clear();
    }

    QColor TableColour(int index) const {
        // Index 0 and any index past the table give an invalid colour, leaving Qt's default.
        if (index <= 0 || static_cast<std::size_t>(index) >= FColours.size()) {
            return QColor();
        }
        return FColours[static_cast<std::size_t>(index)];
    }

    QTextCharFormat CharFormat(const TCharState& s) const {
        QTextCharFormat format;
        format.setFontWeight(s.Bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(s.Italic);
        format.setFontUnderline(s.Underline);
        // 24 half points give 12.0 point.
        format.setFontPointSize(s.HalfPoints / 2.0);
        if (const QColor colour = TableColour(s.Colour); colour.isValid()) {
            format.setForeground(colour);
        }
        if (const QColor colour = TableColour(s.Highlight); colour.isValid()) {
            format.setBackground(colour);
        }
        if (const auto font = FFonts.find(s.Font); font != FFonts.end()) {
            format.setFontFamilies({font->second});
        }
        return format;
    }

    // Negative margins become 0; only the first-line indent may stay negative, for hanging
    // indents.
    static QTextBlockFormat BlockFormat(const TParaState& p) {
        QTextBlockFormat format;
        format.setAlignment(p.Alignment);
        format.setLeftMargin(Pixels(std::max(p.LeftTwips, 0)));
        format.setRightMargin(Pixels(std::max(p.RightTwips, 0)));
        format.setTextIndent(Pixels(p.FirstTwips));
        format.setTopMargin(Pixels(std::max(p.BeforeTwips, 0)));
        format.setBottomMargin(Pixels(std::max(p.AfterTwips, 0)));
        return format;
    }

    std::string_view FIn;
    std::size_t FPos = 0;
    QTextCursor FCursor;
    std::vector<TState> FStates;
    // Count of "{" past kMaxDepth not yet closed.
    std::size_t FOverflow = 0;
    int FSkipChars = 0;

    // Text waiting for Flush, all in the format FRunChar.
    QString FRun;
    TCharState FRunChar;

    std::map<int, QString> FFonts;
    int FDefaultFont = -1;
    // The font entry being read: its number and name bytes, committed at ";", at a new \f or at
    // the table's end.
    int FFontNumber = -1;
    std::string FFontName;

    std::vector<QColor> FColours;
    // Whether the colour entry being read named any component; FRed, FGreen and FBlue collect its
    // values.
    bool FColourSet = false;
    int FRed = 0;
    int FGreen = 0;
    int FBlue = 0;
};

// The RTF that starts after any leading blank lines, or nothing when the text is not RTF.
std::string_view RtfPart(std::string_view bytes) {
    // Spaces, tabs and line breaks may precede "{\rtf", matched case-sensitively; any other first
    // byte means the text is loaded as plain text.
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || bytes.substr(start, 5) != "{\\rtf") {
        return {};
    }
    return bytes.substr(start);
}

// CR LF and a lone CR become LF, NUL bytes are dropped, and the rest is decoded as CP1252.
void LoadPlainText(std::string_view bytes, QTextDocument& document) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else if (c != '\0') {
            text += c;
        }
    }
    document.setPlainText(ToQString(text));
}

} // namespace

// Clears the document first, so it holds only this content, then reads RTF or plain text as
// RtfPart decides.
void LoadRtf(std::string_view bytes, QTextDocument& document) {
    document.clear();
    const std::string_view rtf = RtfPart(bytes);
    if (rtf.empty()) {
        LoadPlainText(bytes, document);
        return;
    }
    TRtfParser parser(rtf, document);
    parser.Run();
}
