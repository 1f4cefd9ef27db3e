// SPDX-License-Identifier: MIT
#include "StringsNvt.h"

#include <gtest/gtest.h>

TEST(StringsNvt, AsciiFoldingTouchesOnlyAsciiLetters) {
    EXPECT_TRUE(SameTextAscii("LiB", "lib"));
    EXPECT_FALSE(SameTextAscii("LIB", "LIBS"));
    EXPECT_FALSE(SameTextAscii("\xC9", "\xE9")); // É and é: module codes and keys fold only A to Z
    EXPECT_EQ(LowerAscii("ACTUALIZAR.EXE \xC9"), "actualizar.exe \xC9");
}

TEST(StringsNvt, FileNameFoldingFoldsTheCp1252Letters) {
    // Capitals and their small letters; × (D7) and ß (DF) have no pair, and the small letters stay.
    EXPECT_EQ(LowerCp1252("ACTUALIZAR \xC1\xC9\xCD\xD3\xDA\xD1\xDC \x8A\x8C\x8E\x9F"),
              "actualizar \xE1\xE9\xED\xF3\xFA\xF1\xFC \x9A\x9C\x9E\xFF");
    EXPECT_EQ(LowerCp1252("\xD7\xDF\xE9\xFF\x80"), "\xD7\xDF\xE9\xFF\x80");
}

TEST(StringsNvt, TrimmingAndQuoting) {
    EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(TrimBlanks("\r a \n"), "\r a \n"); // only blanks and tabs
    EXPECT_EQ(TrimBlanksAndControls(std::string("\r\n a b \0", 8)), "a b");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(Quoted("C:\\a b"), "\"C:\\a b\"");
}

TEST(StringsNvt, PercentEncodingKeepsOnlyWhatItIsTold) {
    EXPECT_EQ(PercentEncode("a b/\xC3\xB3~", IsUrlUnreserved), "a%20b%2F%C3%B3~");
    EXPECT_EQ(PercentEncode("a b/?", [](unsigned char b) { return b > 0x20 && b < 0x7F; }), "a%20b/?");
}

TEST(StringsNvt, PathEscapeFindsEveryWayOutOfTheFolder) {
    const struct {
        const char* Path;
        TPathEscape Expected;
    } cases[] = {
        {"Programas/NvtVentas", TPathEscape::None},
        {"System\\..datos\\a..b", TPathEscape::None}, // dots inside a name are no way out
        {"./a", TPathEscape::None},
        {"/etc/passwd", TPathEscape::Absolute},
        {"\\\\servidor\\recurso\\a", TPathEscape::Absolute},
        {"C:\\Windows", TPathEscape::DriveLetter},
        {"c:", TPathEscape::DriveLetter},
        {"..", TPathEscape::ParentFolder},
        {"a/../../b", TPathEscape::ParentFolder},
        {"a\\..", TPathEscape::ParentFolder},
        {"1:\\a", TPathEscape::None}, // not a drive letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathEscape(c.Path), c.Expected) << c.Path;
    }
}
