// SPDX-License-Identifier: MIT
#include "PublicationNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "StringsNvt.h"

#include <cstdio>
#include <optional>

namespace {

using namespace std::chrono;

// The prefix of the last line. The reader looks for the same line through ValueOf(last, "Firma").
const std::string kSignatureLine = "Firma=";

// Names compare as the suite's file system compares them: A to Z folded, "\" and "/" alike.
bool SameName(std::string_view a, std::string_view b) {
    // Names of different lengths never match. Only ASCII letters are folded by LowerAscii; other
    // bytes must be equal.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '/' ? '\\' : LowerAscii(a[i]);
        const char y = b[i] == '/' ? '\\' : LowerAscii(b[i]);
        if (x != y) {
            return false;
        }
    }
    return true;
}

void CheckText(std::string_view what, std::string_view text, bool forbidBar) {
    // Refuses empty text, bytes below 0x20 and DEL, so no value can break or split a line. With
    // forbidBar it also refuses '|', which separates package from entry name. Bytes of 0x80 and up
    // pass.
    bool bad = text.empty();
    for (const char c : text) {
        bad = bad || static_cast<unsigned char>(c) < 0x20 || c == 0x7F || (forbidBar && c == '|');
    }
    if (bad) {
        throw ENvtError(Cp("No se puede firmar ") + std::string(what) + " " + Quoted(text) +
                        Cp(": está vacío o tiene caracteres de control") + (forbidBar ? " o \"|\"" : ""));
    }
}

// A decimal number as the format writes it: no leading zero.
bool ParseNumber(std::string_view text, uint64_t& value) {
    // "0" is accepted, but "07" is refused. Each number in a signed file therefore has a single
    // spelling.
    return !(text.size() > 1 && text[0] == '0') && ParseDecimal(text, value);
}

// One line of the file: its number (from 1) and its text without the line end.
struct TLine {
    size_t Number = 0;
    std::string_view Text;
    // The reader cuts the signed bytes at the Start of the last line.
    size_t Start = 0; // offset of its first byte
};

// Splits at LF and drops one CR before it. A final line without LF still counts, and a trailing LF
// adds no empty line. "a\r\nb" gives "a" at 0 and "b" at 3; empty input gives no lines.
std::vector<TLine> SplitLines(std::string_view bytes) {
    std::vector<TLine> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        const size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        if (end > start && bytes[end - 1] == '\r') {
            --end;
        }
        lines.push_back({lines.size() + 1, bytes.substr(start, end - start), start});
        start = next;
    }
    return lines;
}

[[noreturn]] void Malformed(const TLine& line, const std::string& why) {
    // The number reported is TLine::Number, counting from 1.
    throw ENvtError(Cp("La línea ") + std::to_string(line.Number) + Cp(" del archivo de firma no es válida: ") + why);
}

// The value of a "Name=value" line, or nothing when the line has another name.
std::optional<std::string_view> ValueOf(const TLine& line, std::string_view name) {
    // The name must match exactly, case included, and be followed by '='. The value after it may
    // be empty, so "Grupo=" yields an empty view.
    if (line.Text.size() > name.size() && line.Text.substr(0, name.size()) == name && line.Text[name.size()] == '=') {
        return line.Text.substr(name.size() + 1);
    }
    return std::nullopt;
}

// "<size> <sha256> <rest>" of an Archivo or Entrada line.
std::string_view SizeAndDigest(const TLine& line, std::string_view value, uint64_t& size, TSha256Digest& digest) {
    // For "1234 <64 hex> name", the size is parsed up to the first blank, with no leading zero
    // allowed.
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos || !ParseNumber(value.substr(0, blank), size)) {
        Malformed(line, Cp("falta el tamaño, un número decimal"));
    }
    const std::string_view rest = value.substr(blank + 1);
    // At least 66 bytes are needed: 64 hex digits, a blank, and at least one byte of name. The
    // returned rest is therefore never empty.
    if (rest.size() < 66 || rest[64] != ' ' || !DigestFromHex(rest.substr(0, 64), digest)) {
        Malformed(line, Cp("falta el resumen SHA-256 (64 cifras hexadecimales) tras el tamaño"));
    }
    return rest.substr(65);
}

std::string FirstLine() {
    return std::string(kSignatureFormat) + " " + std::to_string(kSignatureVersion);
}

// An exact first line passes. The same format name with another version asks for a newer program;
// anything else, including no lines at all, is not a signature file.
void CheckFormatLine(const std::vector<TLine>& lines) {
    const std::string expected = FirstLine();
    if (!lines.empty() && lines[0].Text == expected) {
        return;
    }
    const std::string prefix = std::string(kSignatureFormat) + " ";
    if (!lines.empty() && lines[0].Text.substr(0, prefix.size()) == prefix) {
        throw ENvtError(Cp("El archivo de firma tiene el formato ") + Quoted(lines[0].Text) +
                        Cp(", que esta versión no conoce (conoce ") + Quoted(expected) +
                        Cp("); hace falta una versión más reciente de Actualizar"));
    }
    throw ENvtError(Cp("No es un archivo de firma de publicación: su primera línea no es ") + Quoted(expected));
}

} // namespace

// Returns the first match in Archivos by SameName, or nullptr. The pointer stays valid only while
// Archivos is not changed.
const TPublishedFile* TPublication::FindFile(std::string_view name) const {
    for (const TPublishedFile& file : Archivos) {
        if (SameName(file.Name, name)) {
            return &file;
        }
    }
    return nullptr;
}

// Returns every entry of the package, in file order. The result is empty when there is none.
std::vector<const TPublishedEntry*> TPublication::EntriesOf(std::string_view package) const {
    std::vector<const TPublishedEntry*> entries;
    for (const TPublishedEntry& entry : Entradas) {
        if (SameName(entry.Package, package)) {
            entries.push_back(&entry);
        }
    }
    return entries;
}

// Writes CRLF lines in the order the reader demands. All names are checked as they are written,
// and a bad one throws before anything is returned. The Clave line always comes from the signing
// key itself.
std::string WritePublication(const TPublication& publication, const TPrivateKey& key) {
    CheckText("el grupo", publication.Grupo, false);
    std::string text = FirstLine() + "\r\n";
    text += "Grupo=" + publication.Grupo + "\r\n";
    text += "Numero=" + std::to_string(publication.Numero) + "\r\n";
    if (publication.Vence) {
        text += "Vence=" + FormatUtc(*publication.Vence) + "\r\n";
    }
    text += "Clave=" + key.PublicKeyText() + "\r\n";
    for (const TPublishedFile& file : publication.Archivos) {
        CheckText("el archivo", file.Name, false);
        text += "Archivo=" + std::to_string(file.Size) + " " + DigestToHex(file.Sha256) + " " + file.Name + "\r\n";
    }
    for (const TPublishedEntry& entry : publication.Entradas) {
        CheckText("el paquete", entry.Package, true);
        CheckText("la entrada", entry.Name, false);
        text += "Entrada=" + std::to_string(entry.Size) + " " + DigestToHex(entry.Sha256) + " " + entry.Package + "|" +
                entry.Name + "\r\n";
    }
    // The signature covers every byte before this line, including the previous line's CRLF. That
    // is exactly the range the reader takes as signedBytes.
    text += kSignatureLine + EncodeBase64(key.Sign(text)) + "\r\n";
    return text;
}

TPublication ReadSignedPublication(std::string_view bytes, const std::vector<std::string>& publicKeys) {
    // Every configured key is parsed first. A bad key throws with its reason instead of quietly
    // never verifying.
    if (publicKeys.empty()) {
        throw ENvtError(Cp("No hay ninguna clave pública con la que comprobar el archivo de firma"));
    }
    for (const std::string& publicKey : publicKeys) {
        ParsePublicKey(publicKey);
    }
    const std::vector<TLine> lines = SplitLines(bytes);
    CheckFormatLine(lines);

    // The signature first: an altered file is reported as altered, whatever line was touched.
    const TLine& last = lines.back();
    // CheckFormatLine has already ensured at least one line. With a single line, that line is the
    // format line and carries no Firma value.
    const auto signatureText = ValueOf(last, "Firma");
    if (lines.size() < 2 || !signatureText) {
        throw ENvtError(Cp("El archivo de firma no está firmado: su última línea debe ser la firma (Firma=...)"));
    }
    std::string signature;
    if (!DecodeBase64(*signatureText, signature)) {
        Malformed(last, "la firma debe estar en base64");
    }
    // The signed bytes end at the start of the last line. Bytes after the Firma line's own value,
    // such as its CRLF, are not covered.
    const std::string_view signedBytes = bytes.substr(0, last.Start);
    TPublication publication;
    // The first key that verifies wins. SignedBy keeps that key's configured text as given,
    // untrimmed.
    for (const std::string& publicKey : publicKeys) {
        if (VerifySignature(publicKey, signedBytes, signature)) {
            publication.SignedBy = publicKey;
            break;
        }
    }
    if (publication.SignedBy.empty()) {
        std::string signer;
        // Only for the message: the unsigned file's last Clave line is compared with the
        // configured keys, trimmed. A Clave naming an unknown key is reported as another key;
        // otherwise the file counts as altered.
        for (const TLine& line : lines) {
            if (const auto value = ValueOf(line, "Clave")) {
                signer = std::string(*value);
            }
        }
        bool known = false;
        for (const std::string& publicKey : publicKeys) {
            known = known || (!signer.empty() && TrimBlanks(publicKey) == signer);
        }
        if (!signer.empty() && !known) {
            throw ENvtError(Cp("La publicación está firmada con otra clave (") + signer +
                            Cp("), no con la clave pública de este equipo"));
        }
        throw ENvtError(Cp("La firma de la publicación no es válida: el archivo de firma se ha modificado o no lo "
                           "firmó la clave pública de este equipo"));
    }

    // The items in their fixed order: Grupo, Numero, [Vence], Clave, Archivo..., Entrada...
    size_t at = 1;
    // Refuses the last line, which is the signature line, so a missing item is reported there
    // instead of reading Firma as that item. The index advances only on success.
    const auto required = [&](const char* name) {
        const TLine& line = lines[at];
        const auto value = at + 1 < lines.size() ? ValueOf(line, name) : std::nullopt;
        if (!value) {
            Malformed(line, Cp("se esperaba ") + Quoted(std::string(name) + "="));
        }
        ++at;
        return *value;
    };
    publication.Grupo = std::string(required("Grupo"));
    // Captured before required advances at, so a bad number is reported on its own line.
    const TLine& numberLine = lines[at];
    if (!ParseNumber(required("Numero"), publication.Numero)) {
        Malformed(numberLine, Cp("el número de publicación debe ser un número decimal"));
    }
    // Vence is optional. On the Firma line, ValueOf finds no Vence, so the check ends harmlessly
    // there.
    if (const auto expiry = ValueOf(lines[at], "Vence")) {
        sys_seconds moment;
        if (!ParseUtc(*expiry, moment)) {
            Malformed(lines[at], Cp("la fecha de caducidad debe escribirse AAAA-MM-DDTHH:MM:SSZ"));
        }
        publication.Vence = moment;
        ++at;
    }
    // The Clave value is not compared here; the signature has already decided which key signed.
    required("Clave");
    for (; at + 1 < lines.size(); ++at) {
        const TLine& line = lines[at];
        // Archivo lines are accepted only before the first Entrada. A later one matches neither
        // branch and is refused.
        if (const auto value = ValueOf(line, "Archivo"); value && publication.Entradas.empty()) {
            TPublishedFile file;
            file.Name = std::string(SizeAndDigest(line, *value, file.Size, file.Sha256));
            publication.Archivos.push_back(std::move(file));
        } else if (const auto entryValue = ValueOf(line, "Entrada")) {
            TPublishedEntry entry;
            const std::string_view rest = SizeAndDigest(line, *entryValue, entry.Size, entry.Sha256);
            const size_t bar = rest.find('|');
            // The first '|' splits the rest, so the package holds no '|' but the name may. Both
            // parts must be non-empty, matching what WritePublication allows.
            if (bar == 0 || bar == std::string_view::npos || bar + 1 == rest.size()) {
                Malformed(line, Cp("se esperaba el paquete, «|» y el nombre de la entrada"));
            }
            entry.Package = std::string(rest.substr(0, bar));
            entry.Name = std::string(rest.substr(bar + 1));
            publication.Entradas.push_back(std::move(entry));
        } else {
            Malformed(line, Cp("se esperaba «Archivo=», «Entrada=» o la firma"));
        }
    }
    return publication;
}

// Packs the UTC second as the decimal digits YYYYMMDDHHMMSS: year * 10^10 + month * 10^8 + day *
// 10^6 + hours * 10^4 + minutes * 100 + seconds. Any later second gives a larger number.
uint64_t PublicationNumberOf(system_clock::time_point moment) {
    const sys_seconds seconds = floor<std::chrono::seconds>(moment);
    const sys_days day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    return ((static_cast<uint64_t>(static_cast<int>(date.year())) * 100 + static_cast<unsigned>(date.month())) * 100 +
            static_cast<unsigned>(date.day())) *
               1000000 +
           static_cast<uint64_t>(time.hours().count()) * 10000 + static_cast<uint64_t>(time.minutes().count()) * 100 +
           static_cast<uint64_t>(time.seconds().count());
}

std::string FormatUtc(sys_seconds moment) {
    const sys_days day = floor<days>(moment);
    const year_month_day date(day);
    const hh_mm_ss time(moment - day);
    char text[32];
    // Fixed widths give the same 20-character shape that ParseUtc demands, so the two round-trip
    // for four-digit years.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

bool ParseUtc(std::string_view text, sys_seconds& moment) {
    // Every place holds a digit except the separators of "YYYY-MM-DDTHH:MM:SSZ".
    const std::string_view shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the shape needs a digit, and any other place needs that exact separator.
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    const auto field = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const year_month_day date{year(field(0, 4)), month(static_cast<unsigned>(field(5, 2))),
                              day(static_cast<unsigned>(field(8, 2)))};
    const int hours = field(11, 2);
    const int minutes = field(14, 2);
    const int secs = field(17, 2);
    // date.ok() rejects days such as the 30th of February. "24:00:00" and a 60th second are
    // refused too.
    if (!date.ok() || hours > 23 || minutes > 59 || secs > 59) {
        return false;
    }
    moment = sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(secs);
    return true;
}
