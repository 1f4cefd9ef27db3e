// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The suite's text and number helpers. Texts are CP1252 bytes; a character is
// one byte. Numbers are long double (extended precision). No function throws.

// The separators the number texts use (CP1252 bytes).
struct TNumberLocale {
    char ThousandSeparator = ',';
    char DecimalSeparator = '.';
};

// The separators in force: the user's locale (LC_NUMERIC) where it defines a
// separator CP1252 can hold, else "," and ".", unless SetNumberLocale chose them.
TNumberLocale GetNumberLocale();
void SetNumberLocale(const TNumberLocale& locale);

// +1, 0 or -1.
long double SignOf(long double x);
// value rounded to a multiple of step (step > 0); halves round away from zero.
long double RoundToStep(long double value, long double step);
// -1, 0 or +1: a against b, equal when they differ by less than half the tolerance.
int CompareWithin(long double a, long double b, long double tolerance);
// The largest value written with intDigits integer digits and decimals decimals (3, 2: 999.99).
long double MaxForDigits(int intDigits, int decimals);

// The last n characters of s (all of s when it is shorter; empty when n <= 0).
std::string RightText(const std::string& s, int n);
// width >= 0: s left-aligned in width characters, cut at its end;
// width < 0: s right-aligned in -width characters, cut at its beginning.
std::string PadText(const std::string& s, char fill, int16_t width);
// value in exactly width characters with leading zeros ("-" first when negative).
std::string ZeroPadNumber(int16_t width, long double value);
// Every character is 0-9 (true for the empty text).
bool IsAllDigits(const std::string& s);
// Cuts s at every delimiter into list (cleared first); a trailing delimiter
// adds an empty item, an empty s gives no item, an empty delimiter one item.
void SplitText(const std::string& s, const std::string& delimiter, std::vector<std::string>& list);
// A number as the suite's grids and dialogs show it. Options: "J" zero-filled
// whole number, "C" empty for zero, "F" no thousands separators; strict
// (only with an upper-case option) answers "Error" for what does not fit.
std::string FormatNumber(long double value, int width, int decimals, int minDecimals, const std::string& options,
                         bool strict);
// s is an optional sign and decimal digits that fit in 32 bits, and within
// min..max when checkRange is set.
bool IsIntInRange(const std::string& s, bool checkRange, int32_t min, int32_t max);
// s is a document number (folio): digits, or 1 to 3 letters and a number, 9 characters at most.
bool IsFolio(const std::string& s, bool lowerZ);
// The folio in its normal form of 9 characters (A00000012), or "" when s is none.
std::string NormalizeFolio(const std::string& s, bool lowerZ);
