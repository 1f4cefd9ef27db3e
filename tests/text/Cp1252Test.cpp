// SPDX-License-Identifier: MIT
#include "Cp1252.h"

#include <gtest/gtest.h>

TEST(Cp1252, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    // All 256 byte values are included, NUL among them.
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    const std::string utf8 = Cp1252ToUtf8(all);
    EXPECT_TRUE(IsValidUtf8(utf8));
    // The same 256 bytes come back only when each byte maps to a distinct character and back.
    EXPECT_EQ(Utf8ToCp1252(utf8), all);
}

TEST(Cp1252, ConvertsTheCharactersOfTheSuite) {
    struct Case {
        const char* cp1252;
        const char* utf8;
    };
    const Case cases[] = {
        {"Instalaci\xF3n", "Instalación"},
        {"A\xF1o & C\xED"
         "a",
         "Año & Cía"},
        {"\x80 \x85 \x99", "€ … ™"},
        {"\xBF\xC1", "¿Á"},
    };
    for (const Case& c : cases) {
        // Each case is checked in both directions.
        EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
        EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
    }
}

TEST(Cp1252, UnrepresentableAndMalformedBecomeQuestionMarks) {
    // A character with no CP1252 byte becomes one '?'. Malformed input becomes one '?' per byte,
    // so the surrogate's three bytes give three.
    EXPECT_EQ(Utf8ToCp1252("日本"), "??");
    EXPECT_EQ(Utf8ToCp1252("a\xC3"), "a?");           // truncated sequence
    EXPECT_EQ(Utf8ToCp1252("\xC0\xAF"), "??");        // overlong "/"
    EXPECT_EQ(Utf8ToCp1252("\xED\xA0\x80x"), "???x"); // surrogate
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80")); // above U+10FFFF
}

TEST(Cp1252, BackslashBecomesTheNativeSeparator) {
    // ToPath turns backslashes into '/' and reads the text as CP1252. FromPath converts back.
    EXPECT_EQ(ToPath("C:\\Norvanta\\Datos\\System").string(), "C:/Norvanta/Datos/System");
    EXPECT_EQ(ToPath("/srv/Almac\xE9n/a.txt").string(), "/srv/Almacén/a.txt");
    EXPECT_EQ(FromPath("/srv/Almacén"), "/srv/Almac\xE9n");
}
