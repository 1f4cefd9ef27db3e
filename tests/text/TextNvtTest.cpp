// SPDX-License-Identifier: MIT
#include "TextNvt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Every test states its separators; the user's locale never leaks in.
class TextNvt : public ::testing::Test {
protected:
    void SetUp() override {
        // The separators are saved and restored so that no test's setting reaches the next one. As
        // the expected strings show, each test starts with ',' for thousands and '.' for decimals.
        FSaved = GetNumberLocale();
        SetNumberLocale({',', '.'});
    }
    void TearDown() override { SetNumberLocale(FSaved); }

private:
    TNumberLocale FSaved;
};

} // namespace

TEST_F(TextNvt, RoundsAndComparesWithinATolerance) {
    struct Case {
        long double value, step, rounded;
    };
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. A value as close to a half as
    // 2.499999995 also gives 3, but 2.4999999 gives 2. Other steps work the same way: 7 is 3.5
    // steps of 2, so it gives 8.
    const Case cases[] = {
        {2.5L, 1, 3},       {-2.5L, 1, -3},    {2.4999999L, 1, 2}, {2.499999995L, 1, 3},
        {1.3L, 0.5L, 1.5L}, {-1.2L, 0.5L, -1}, {0, 0.01L, 0},      {7, 2, 8},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(static_cast<double>(RoundToStep(c.value, c.step)), static_cast<double>(c.rounded), 1e-12)
            << static_cast<double>(c.value) << " to " << static_cast<double>(c.step);
    }
    // A difference of 0.0000004 is within the tolerance and counts as equal, while a difference of
    // 0.000001 already counts as smaller.
    EXPECT_EQ(CompareWithin(1.0L, 1.0000004L, 0.000001L), 0);
    EXPECT_EQ(CompareWithin(1.0L, 1.000001L, 0.000001L), -1);
    EXPECT_EQ(CompareWithin(5, 3, 1), 1);
    EXPECT_EQ(SignOf(-0.5L), -1);
    EXPECT_EQ(SignOf(0), 0);
    // Three integer digits with two decimals give 999.99.
    EXPECT_NEAR(static_cast<double>(MaxForDigits(3, 2)), 999.99, 1e-6);
    EXPECT_NEAR(static_cast<double>(MaxForDigits(5, 0)), 99999, 1e-9);
}

TEST_F(TextNvt, PadsAndCutsToAWidth) {
    struct Case {
        std::string s;
        char fill;
        int16_t width;
        std::string expected;
    };
    const std::string ten = "Inventario";
    const std::string forty(40, 'x');
    // A positive width pads on the right and cuts the end. A negative width keeps the rightmost
    // characters and pads on the left, so "12345" at -3 is "345" and "7" is "007".
    const Case cases[] = {
        {ten, ' ', 35, ten + std::string(25, ' ')},
        {forty, ' ', 35, std::string(35, 'x')},
        {"12345", '0', -3, "345"},
        {"7", '0', -3, "007"},
        {"abc", '*', 0, ""},
        {"", '-', 2, "--"},
        {"abc", '.', -1, "c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PadText(c.s, c.fill, c.width), c.expected) << c.s << " in " << c.width;
    }
    // At most the last n characters are kept, and zero or a negative n gives "".
    EXPECT_EQ(RightText("abcdef", 2), "ef");
    EXPECT_EQ(RightText("ab", 5), "ab");
    EXPECT_EQ(RightText("ab", 0), "");
    EXPECT_EQ(RightText("ab", -1), "");
}

TEST_F(TextNvt, ZeroPadsNumbersToAnExactWidth) {
    struct Case {
        int16_t width;
        long double value;
        std::string expected;
    };
    // The sign takes one of the width's places, and leading digits are cut: 1234567 in 5 gives
    // "34567", and -1234 in 3 gives "-34".
    const Case cases[] = {
        {5, 42, "00042"},      {5, -42, "-0042"},
        {5, 1234567, "34567"}, {9, 12, "000000012"},
        {6, 2.5L, "0002.5"},   {1, 0, "0"},
        {3, -1234, "-34"},     {20, 123456789012345678.0L, "00123456789012345678"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZeroPadNumber(c.width, c.value), c.expected) << static_cast<double>(c.value);
    }
    SetNumberLocale({'.', ','});
    // The decimal separator follows the locale.
    EXPECT_EQ(ZeroPadNumber(6, 2.5L), "0002,5");
}

TEST_F(TextNvt, TellsDigitsAndIntegers) {
    // The empty text counts as all digits, but a sign does not.
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123456789"));
    EXPECT_FALSE(IsAllDigits("12a"));
    EXPECT_FALSE(IsAllDigits("-1"));

    struct Case {
        std::string s;
        bool checkRange;
        int32_t min, max;
        bool expected;
    };
    // Even without checkRange, values must fit in int32 and may carry one leading '+'. min and max
    // are inclusive, and they are ignored when checkRange is false, as "99" shows.
    const Case cases[] = {
        {"2147483647", false, 0, 0, true},
        {"2147483648", false, 0, 0, false},
        {"-2147483648", false, 0, 0, true},
        {"-2147483649", false, 0, 0, false},
        {"+15", false, 0, 0, true},
        {"", false, 0, 0, false},
        {"-", false, 0, 0, false},
        {"+-1", false, 0, 0, false},
        {"12a", false, 0, 0, false},
        {" 12", false, 0, 0, false},
        {"5", true, 1, 5, true},
        {"1", true, 1, 5, true},
        {"6", true, 1, 5, false},
        {"0", true, 1, 5, false},
        {"99", false, 1, 5, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsIntInRange(c.s, c.checkRange, c.min, c.max), c.expected) << "\"" << c.s << "\"";
    }
}

TEST_F(TextNvt, SplitsAtEveryDelimiter) {
    struct Case {
        std::string s, delimiter;
        std::vector<std::string> expected;
    };
    // Empty pieces are kept, so n delimiters give n+1 pieces, except that an empty text gives
    // none. An empty delimiter leaves the text whole, and ";;" is matched as a unit from the left.
    const Case cases[] = {
        {"", ",", {}},
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",", ",", {"", ""}},
        {"a\\b\\", "\\", {"a", "b", ""}},
        {"uno;;dos;tres", ";;", {"uno", "dos;tres"}},
        {"Codigo;Nombre", "", {"Codigo;Nombre"}},
    };
    // list starts non-empty and is reused, so each call must replace its content rather than
    // append to it.
    std::vector<std::string> list{"left over"};
    for (const Case& c : cases) {
        SplitText(c.s, c.delimiter, list);
        EXPECT_EQ(list, c.expected) << "\"" << c.s << "\" at \"" << c.delimiter << "\"";
    }
}

TEST_F(TextNvt, FormatsNumbersStrictAndLenient) {
    struct Case {
        long double value;
        int width, decimals, minDecimals;
        std::string options;
        bool strict;
        std::string expected;
    };
    // NaN and infinity give "Error" when strict and "" when lenient.
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    const long double inf = std::numeric_limits<long double>::infinity();
    // "N" adds thousands separators. When strict, it also checks the value against the largest one
    // that fits: 1000 with 5 digits and 2 decimals exceeds 999.99 and gives "Error". Lower-case
    // "n" and no option do neither. "F" trims trailing zeros down to minDecimals. "C" leaves zero
    // blank. "J" rounds and zero-pads, with at most 18 digits. A lenient value too wide for its
    // width turns to exponent form.
    const Case cases[] = {
        {1234, 18, 0, 0, "N", true, "1,234"},
        {1234567.891L, 12, 2, 0, "N", true, "1,234,567.89"},
        {-1234567, 12, 0, 0, "N", true, "-1,234,567"},
        {1000, 5, 2, 0, "N", true, "Error"},
        {999.99L, 5, 2, 0, "N", true, "999.99"},
        {-99999, 5, 2, 0, "N", true, "-99,999"}, // only the upper bound is checked
        {99999, 5, 2, 0, "N", true, "Error"},
        {1000, 5, 2, 0, "n", true, "1000"},
        {1000, 5, 2, 0, "", true, "1000"},
        {12.5L, 10, 2, 0, "F", true, "12.5"},
        {12.5L, 10, 2, 2, "F", true, "12.50"},
        {12.345L, 10, 2, 0, "F", true, "12.35"},
        {12.5L, 10, 2, 3, "F", true, "12.50"},
        {1234.5L, 10, 2, 0, "N", true, "1,234.5"},
        {0, 10, 2, 0, "C", true, ""},
        {0.0000001L, 10, 2, 0, "C", true, ""},
        {0, 10, 2, 0, "N", true, "0"},
        {-0.001L, 10, 2, 0, "F", true, "0"},
        {42, 5, 0, 0, "J", true, "00042"},
        {-42.6L, 5, 0, 0, "J", true, "-00043"},
        {42, 25, 0, 0, "J", true, "000000000000000042"},
        {nan, 10, 2, 0, "N", true, "Error"},
        {inf, 10, 2, 0, "N", true, "Error"},
        {12.5L, 10, 2, 0, "n", false, "12.5"},
        {12.0L, 10, 2, 0, "", false, "12"},
        {1234567.5L, 10, 0, 0, "", false, "1234568"},
        {0, 10, 2, 0, "c", false, ""},
        {nan, 10, 2, 0, "", false, ""},
        {-inf, 10, 2, 0, "", false, ""},
        {123456789.0L, 5, 2, 0, "", false, "1.2346E8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatNumber(c.value, c.width, c.decimals, c.minDecimals, c.options, c.strict), c.expected)
            << static_cast<double>(c.value) << " width " << c.width << " decimals " << c.decimals << " options \""
            << c.options << "\" strict " << c.strict;
    }
}

// With a decimal comma the decimals must still be counted and trimmed: looking
// for "." there would drop them and round 12.5 to 13.
TEST_F(TextNvt, FormatsWithTheLocaleSeparators) {
    // Now '.' separates thousands and ',' separates decimals.
    SetNumberLocale({'.', ','});
    EXPECT_EQ(FormatNumber(1234.5L, 10, 2, 0, "N", true), "1.234,5");
    EXPECT_EQ(FormatNumber(12.5L, 10, 2, 0, "F", true), "12,5");
    EXPECT_EQ(FormatNumber(12.5L, 10, 2, 0, "", false), "12,5");
    EXPECT_EQ(FormatNumber(12, 10, 2, 0, "", false), "12");
    EXPECT_EQ(FormatNumber(1234, 18, 0, 0, "N", true), "1.234");
}

TEST_F(TextNvt, RecognisesAndNormalisesFolios) {
    struct Case {
        std::string s;
        bool lowerZ;
        std::string normal; // empty: no folio
    };
    // A folio has up to three leading letters or '_', then digits that are not all zero, nine
    // characters at most, zero-filled to nine. So "a12" becomes "A00000012". A lower-case 'z' is
    // taken only with lowerZ.
    const Case cases[] = {
        {"123", false, "000000123"},
        {"000000001", false, "000000001"},
        {"987654321", false, "987654321"},
        {"a12", false, "A00000012"},
        {"ab5", false, "AB0000005"},
        {"abc7", false, "ABC000007"},
        {"A1", false, "A00000001"},
        {"A00001", false, "A00000001"},
        {"_99999999", false, "_99999999"},
        {"z5", true, "Z00000005"},
        {"z5", false, ""},
        {"az5", false, ""},
        {"AB", false, ""},
        {"ABC", false, ""},
        {"A0", false, ""},
        {"ABCD12", false, ""},
        {"A0000", false, ""},
        {"ABC1000000", false, ""}, // ten characters
        {"ABC999999", false, "ABC999999"},
        {"AB9999999", false, "AB9999999"},
        {"AB0000000", false, ""},
        {"A 12", false, ""},
        {"", false, ""},
        {"1234567890", false, ""},
        {"12a", false, ""},
        {"-12", false, ""},
        {"A-5", false, ""},
        {"A#5", false, ""},
        {"\xD1"
         "5",
         false, ""},
    };
    for (const Case& c : cases) {
        // Both functions must agree, and an empty normal form means the text is not a folio.
        EXPECT_EQ(IsFolio(c.s, c.lowerZ), !c.normal.empty()) << "\"" << c.s << "\" lowerZ " << c.lowerZ;
        EXPECT_EQ(NormalizeFolio(c.s, c.lowerZ), c.normal) << "\"" << c.s << "\" lowerZ " << c.lowerZ;
    }
}
