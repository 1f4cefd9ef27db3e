// SPDX-License-Identifier: MIT
#include "TextNvt.h"

#include "Cp1252.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

// A fraction at or above this counts as a half in RoundToStep, so one that falls short of 0.5 by
// less than 0.00000001 still rounds away from zero.
constexpr long double kHalfDown = 0.49999999L;
// The step FormatNumber compares at: values within half of it count as equal in its fit and zero
// checks.
constexpr long double kZeroTolerance = 0.000001L;
// Extended precision carries 18 significant decimal digits, and no more are ever written.
constexpr int kMaxPrecision = 18;

// One CP1252 byte for a separator the locale writes in UTF-8, or the default.
char SeparatorFrom(const char* utf8, char fallback) {
    if (utf8 == nullptr || *utf8 == '\0') {
        return fallback;
    }
    // Locales that group with a narrow or thin space: CP1252's nearest is the no-break space.
    if (std::string_view(utf8) == "\u202F" || std::string_view(utf8) == "\u2009") {
        return '\xA0';
    }
    const std::string cp = Utf8ToCp1252(utf8);
    // The separator must be one CP1252 byte; a "?" the conversion made, not one the locale gave,
    // means CP1252 has no such character.
    if (cp.size() != 1 || (cp[0] == '?' && std::string(utf8) != "?")) {
        return fallback;
    }
    return cp[0];
}

// Read without setlocale, so the process's own locale (printf, Qt) is left as it is.
TNumberLocale UserNumberLocale() {
    TNumberLocale result;
    // An empty locale name takes LC_NUMERIC from the environment; when that fails, both separators
    // keep their defaults.
    locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (user != static_cast<locale_t>(nullptr)) {
        result.ThousandSeparator = SeparatorFrom(nl_langinfo_l(THOUSEP, user), ',');
        result.DecimalSeparator = SeparatorFrom(nl_langinfo_l(RADIXCHAR, user), '.');
        freelocale(user);
    }
    // Equal separators would make "1,234" ambiguous, so the pair falls back to both defaults.
    if (result.ThousandSeparator == result.DecimalSeparator) {
        result = TNumberLocale{};
    }
    return result;
}

std::atomic<TNumberLocale>& LocaleSlot() {
    // Built once, on first use; SetNumberLocale then replaces the pair as a whole, so no reader
    // sees one old and one new separator.
    static std::atomic<TNumberLocale> slot{UserNumberLocale()};
    return slot;
}

// Computed in single precision on purpose: the suite's number formatting and
// its limits were fixed against the float powers of ten (10^-2 is then not
// exactly 0.01 even in extended precision, which decides some roundings).
// Computing it in long double would change what FormatNumber and
// MaxForDigits give for values on a rounding edge.
long double PowerOfTen(int exponent) {
    return static_cast<long double>(std::pow(10.0f, static_cast<float>(exponent)));
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsFolioLetter(char c, bool lowerZ) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= (lowerZ ? 'z' : 'y'));
}

// value's significant digits (precision of them, rounded) and the decimal
// exponent of the first: value = d.ddd x 10^exponent. value is finite, not zero.
struct TDecimal {
    std::string Digits;
    int Exponent = 0;
};

// precision-1 decimals in scientific form give precision significant digits: 1234.5 at 3 is
// "1.23e+03", Digits "123", Exponent 3; 9.99 at 2 carries to "1.0e+01", Digits "10", Exponent 1.
TDecimal ToDecimal(long double value, int precision) {
    char buffer[64];
    const auto done =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific, precision - 1);
    const std::string text(buffer, done.ptr);
    TDecimal result;
    const size_t e = text.find('e');
    for (size_t i = 0; i < e; ++i) {
        if (IsDigit(text[i])) {
            result.Digits += text[i];
        }
    }
    result.Exponent = std::atoi(text.c_str() + e + 1);
    return result;
}

std::string SpecialText(long double value) {
    if (std::isnan(value)) {
        return "NAN";
    }
    return value < 0 ? "-INF" : "INF";
}

std::string Negated(const std::string& text) {
    // A text that shows no digit other than zero carries no sign.
    return text.find_first_of("123456789") == std::string::npos ? text : "-" + text;
}

// Shortest text of at most precision significant digits; exponent notation only
// when the integer part needs more than precision digits or the value is below 0.00001.
std::string GeneralText(long double value, int precision) {
    if (!std::isfinite(value)) {
        return SpecialText(value);
    }
    if (value == 0) {
        return "0";
    }
    const char decimal = GetNumberLocale().DecimalSeparator;
    TDecimal d = ToDecimal(value, precision);
    // Trailing zeros go so the text is shortest: 1.50 leaves the digits "15".
    while (d.Digits.size() > 1 && d.Digits.back() == '0') {
        d.Digits.pop_back();
    }
    std::string text;
    // 1234567 at precision 3 has Exponent 6 and gives "1.23E6"; 0.000012 has Exponent -5 and stays
    // fixed.
    if (d.Exponent >= precision || d.Exponent < -5) {
        text = d.Digits.substr(0, 1);
        if (d.Digits.size() > 1) {
            text += decimal + d.Digits.substr(1);
        }
        text += "E" + std::to_string(d.Exponent);
    } else if (d.Exponent < 0) {
        text = "0" + std::string(1, decimal) + std::string(static_cast<size_t>(-d.Exponent - 1), '0') + d.Digits;
    } else {
        const size_t intDigits = static_cast<size_t>(d.Exponent) + 1;
        if (d.Digits.size() <= intDigits) {
            text = d.Digits + std::string(intDigits - d.Digits.size(), '0');
        } else {
            text = d.Digits.substr(0, intDigits) + decimal + d.Digits.substr(intDigits);
        }
    }
    return value < 0 ? Negated(text) : text;
}

// Fixed notation: precision significant digits at most, exactly decimals
// decimals; grouped inserts the thousands separator.
std::string FixedText(long double value, int precision, int decimals, bool grouped) {
    precision = std::clamp(precision, 1, kMaxPrecision);
    decimals = std::clamp(decimals, 0, kMaxPrecision);
    if (!std::isfinite(value)) {
        return SpecialText(value);
    }
    const TNumberLocale locale = GetNumberLocale();
    int kept = decimals;
    if (value != 0) {
        const TDecimal d = ToDecimal(value, precision);
        // The rounded integer part needs more digits than precision allows (12345 at precision 3
        // has five), so the general form with an exponent is used.
        if (d.Exponent + 1 > precision) {
            return GeneralText(value, precision);
        }
        // Decimals are cut to the significant digits the integer part leaves, and zeros pad the
        // rest: 12.345 at precision 4 with 3 decimals is written with 2, then gets one "0". Zero
        // keeps all its decimals.
        kept = std::min(decimals, precision - (d.Exponent + 1));
    }
    char buffer[128];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed, kept);
    std::string digits(buffer, done.ptr);
    // to_chars always writes '.', so the parts are split here and joined again with the locale's
    // separator.
    std::string integer = digits.substr(0, digits.find('.'));
    std::string fraction = kept > 0 ? digits.substr(digits.find('.') + 1) : std::string();
    fraction.append(static_cast<size_t>(decimals - kept), '0');
    if (grouped) {
        // Insertion runs from the right, so each position still counts from the unchanged front:
        // "1234567" takes a separator at 4, then at 1.
        for (int i = static_cast<int>(integer.size()) - 3; i > 0; i -= 3) {
            integer.insert(static_cast<size_t>(i), 1, locale.ThousandSeparator);
        }
    }
    std::string text = integer;
    if (decimals > 0) {
        text += locale.DecimalSeparator + fraction;
    }
    // signbit also sees -0.0; Negated keeps the sign off a text such as "0.00" that -0.001 gives.
    return std::signbit(value) ? Negated(text) : text;
}

// A whole number with at least minDigits digits.
std::string ZeroFilledWhole(long double value, int minDigits) {
    if (!std::isfinite(value)) {
        return SpecialText(value);
    }
    // Fractions from one half up round away from zero, smaller ones toward it: 2.5 gives 3, -2.4
    // gives 2 before the sign returns.
    const long double whole = std::fabs(value) - std::floor(std::fabs(value)) < 0.5L ? std::floor(std::fabs(value))
                                                                                     : std::ceil(std::fabs(value));
    std::string text = FixedText(whole, kMaxPrecision, 0, false);
    if (static_cast<int>(text.size()) < minDigits) {
        text.insert(0, static_cast<size_t>(minDigits) - text.size(), '0');
    }
    return value < 0 ? Negated(text) : text;
}

// Drops the trailing zeros after the decimal separator; answers how many decimals remain.
int TrimDecimalZeros(std::string& text, char decimal) {
    const size_t point = text.find(decimal);
    if (point == std::string::npos) {
        return 0;
    }
    while (text.size() > point + 1 && text.back() == '0') {
        text.pop_back();
    }
    return static_cast<int>(text.size() - point - 1);
}

// from_chars takes "-" but not "+", so one leading "+" is skipped and "+-3" refused; an empty text
// or a lone "+" fails on first != last, an overflow on its error.
bool ToInt32(const std::string& s, int32_t& value) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return false;
        }
    }
    const auto result = std::from_chars(first, last, value);
    return first != last && result.ec == std::errc() && result.ptr == last;
}

bool IsIntBetween(const std::string& s, int32_t min, int32_t max) {
    return IsIntInRange(s, true, min, max);
}

} // namespace

TNumberLocale GetNumberLocale() {
    return LocaleSlot().load();
}

void SetNumberLocale(const TNumberLocale& locale) {
    LocaleSlot().store(locale);
}

long double SignOf(long double x) {
    if (x > 0) {
        return 1;
    }
    if (x < 0) {
        return -1;
    }
    return 0;
}

long double RoundToStep(long double value, long double step) {
    // Rounding works on the magnitude and the sign comes back last, so halves go away from zero:
    // -2.5 with step 1 gives q 2.5, f 0.5, n 3, then -3.
    const long double q = std::fabs(value) / step;
    const long double f = q - std::trunc(q);
    long double n = q - f;
    if (!(f < kHalfDown)) {
        n += 1;
    }
    return n * step * SignOf(value);
}

int CompareWithin(long double a, long double b, long double tolerance) {
    // The difference rounds to a multiple of tolerance and only its sign is kept: 1.0000004
    // against 1 at 0.000001 is 0.4 steps, rounded to 0, so equal.
    return static_cast<int>(SignOf(RoundToStep(a - b, tolerance)));
}

long double MaxForDigits(int intDigits, int decimals) {
    // With 3 and 2: 999 plus 1 - 10^-2, about 999.99.
    return (PowerOfTen(intDigits) - 1) + (1 - PowerOfTen(-decimals));
}

std::string RightText(const std::string& s, int n) {
    if (s.empty() || n <= 0) {
        return {};
    }
    if (s.size() < static_cast<size_t>(n)) {
        return s;
    }
    return s.substr(s.size() - static_cast<size_t>(n));
}

std::string PadText(const std::string& s, char fill, int16_t width) {
    if (width >= 0) {
        // Fill is appended, then the text is cut to width: "ab" at 4 with fill x gives "abxx",
        // "abcdef" at 3 gives "abc".
        return (s + std::string(static_cast<size_t>(width), fill)).substr(0, static_cast<size_t>(width));
    }
    const int count = -static_cast<int>(width);
    // Fill goes in front and the last -width characters stay: "ab" at -4 with fill 0 gives "00ab".
    return RightText(std::string(static_cast<size_t>(count), fill) + s, count);
}

std::string ZeroPadNumber(int16_t width, long double value) {
    if (value >= 0) {
        // 42 at width 5 gives "00042"; a negative value pads into width-1 after its "-", so -42 at
        // 5 gives "-0042".
        return PadText(GeneralText(value, kMaxPrecision), '0', static_cast<int16_t>(-static_cast<int>(width)));
    }
    const int inner = static_cast<int>(width) - 1;
    return "-" + PadText(GeneralText(-value, kMaxPrecision), '0', static_cast<int16_t>(-inner));
}

bool IsAllDigits(const std::string& s) {
    return std::all_of(s.begin(), s.end(), IsDigit);
}

void SplitText(const std::string& s, const std::string& delimiter, std::vector<std::string>& list) {
    list.clear();
    if (delimiter.empty()) {
        // Nothing to cut at: an empty delimiter would otherwise never move on.
        if (!s.empty()) {
            list.push_back(s);
        }
        return;
    }
    size_t p = 0;
    while (p < s.size()) {
        // Items are cut up to each delimiter found from p: "a,b," at "," gives "a" and "b", then p
        // reaches the end.
        size_t found = s.find(delimiter, p);
        if (found == std::string::npos) {
            found = s.size();
        }
        list.push_back(s.substr(p, found - p));
        p = found + delimiter.size();
    }
    // This adds the empty last item, so "a,b," gives three items and "," two empty ones.
    if (s.size() >= delimiter.size() && s.compare(s.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
        list.emplace_back();
    }
}

std::string FormatNumber(long double value, int width, int decimals, int minDecimals, const std::string& options,
                         bool strict) {
    // Rounding to decimals comes first, so every check below sees the value as it will be shown.
    value = RoundToStep(value, PowerOfTen(-decimals));
    // Options in lower case (or none) ask for the lenient form.
    if (std::none_of(options.begin(), options.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        strict = false;
    }
    std::string upper = options;
    // Options match in either case from here on; only the strict decision above looked at their
    // case.
    std::transform(upper.begin(), upper.end(), upper.begin(), UpperAscii);
    const bool wholeZeros = upper.find('J') != std::string::npos;
    const bool emptyZero = upper.find('C') != std::string::npos;
    const bool ungrouped = upper.find('F') != std::string::npos;
    const char decimal = GetNumberLocale().DecimalSeparator;

    if (strict) {
        // Too large for the integer digits width leaves: width 5 with 2 decimals allows 999.99, so
        // 1000 is "Error".
        if (CompareWithin(value, MaxForDigits(width - decimals, decimals), kZeroTolerance) == 1) {
            return "Error";
        }
        std::string t = FixedText(value, width, decimals, false);
        if (t.find_first_of("Ee") != std::string::npos || t.find("NAN") != std::string::npos ||
            t.find("INF") != std::string::npos) {
            return "Error";
        }
        if (wholeZeros) {
            if (width <= 0) {
                return GeneralText(value, 15);
            }
            return ZeroFilledWhole(value, std::min(width, kMaxPrecision));
        }
        // n is the decimals the value needs, raised to minDecimals and capped at decimals: 1.5
        // with 3 decimals and minDecimals 2 trims "1.500" to one decimal and shows "1.50".
        int n = TrimDecimalZeros(t, decimal);
        n = std::min(std::max(n, minDecimals), decimals);
        if (emptyZero && CompareWithin(value, 0, kZeroTolerance) == 0) {
            return {};
        }
        return FixedText(value, width, n, !ungrouped);
    }

    // With no decimals every whole digit up to 18 is kept; otherwise width limits the significant
    // digits.
    std::string t = FixedText(value, decimals == 0 ? kMaxPrecision : width, decimals, false);
    if (t.find("NAN") != std::string::npos || t.find("INF") != std::string::npos) {
        return {};
    }
    if (t.find_first_of("Ee") != std::string::npos) {
        return t;
    }
    // Trailing zeros go, then a bare separator: "12.500" gives "12.5", "12.000" gives "12".
    if (t.find(decimal) != std::string::npos) {
        TrimDecimalZeros(t, decimal);
        if (t.back() == decimal) {
            t.pop_back();
        }
    }
    if (emptyZero && CompareWithin(value, 0, kZeroTolerance) == 0) {
        return {};
    }
    return t;
}

bool IsIntInRange(const std::string& s, bool checkRange, int32_t min, int32_t max) {
    int32_t value = 0;
    if (!ToInt32(s, value)) {
        return false;
    }
    return !checkRange || (value >= min && value <= max);
}

bool IsFolio(const std::string& s, bool lowerZ) {
    if (s.empty() || s.size() > 9 || s.find(' ') != std::string::npos) {
        return false;
    }
    if (IsDigit(s[0])) {
        // A folio that starts with a digit must be a whole number that fits in 32 bits; no range
        // applies.
        return IsIntInRange(s, false, 0, 0);
    }
    if (!IsFolioLetter(s[0], lowerZ) || s.size() < 2) {
        return false;
    }
    // Two characters are one letter and one digit 1 to 9, so "A0" is refused.
    if (s.size() == 2) {
        return s[1] >= '1' && s[1] <= '9';
    }
    bool result = false;
    if (IsDigit(s[1])) {
        result = IsIntBetween(s.substr(1), 1, 99999999);
    }
    if (IsFolioLetter(s[1], lowerZ) && IsDigit(s[2])) {
        result = IsIntBetween(s.substr(2), 1, 9999999);
    }
    // Three letters need at least one digit after them and answer at once; otherwise result holds
    // the one- or two-letter check.
    if (IsFolioLetter(s[1], lowerZ) && IsFolioLetter(s[2], lowerZ)) {
        return s.size() > 3 && IsIntBetween(s.substr(3), 1, 999999);
    }
    return result;
}

std::string NormalizeFolio(const std::string& s, bool lowerZ) {
    if (!IsFolio(s, lowerZ)) {
        return {};
    }
    // IsFolio has checked that each number part converts.
    size_t letters = 0;
    while (letters < 3 && !IsDigit(s[letters])) {
        ++letters;
    }
    int32_t number = 0;
    ToInt32(s.substr(letters), number);
    std::string prefix = s.substr(0, letters);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), UpperAscii);
    // "a12" gives prefix "A", number 12 and ZeroPadNumber(8, 12) = "00000012", so "A00000012"; a
    // digits-only folio is padded to nine.
    return prefix + ZeroPadNumber(static_cast<int16_t>(9 - letters), number);
}
