// SPDX-License-Identifier: MIT
#include "QtTextNvt.h"

#include "Cp1252.h"

#include <gtest/gtest.h>

#include <string>

// Bytes 1 to 255, skipping NUL, so the character for byte b sits at index b - 1; 0x80 and 0x91
// check the CP1252 range that differs from Latin-1.
TEST(QtTextNvt, EveryCp1252ByteSurvivesTheRoundTrip) {
    std::string all;
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const QString text = ToQString(all);
    ASSERT_EQ(text.size(), 255);
    EXPECT_EQ(text.at(0xE9 - 1), QChar(0x00E9)); // é
    EXPECT_EQ(text.at(0x80 - 1), QChar(0x20AC)); // the euro sign
    EXPECT_EQ(text.at(0x91 - 1), QChar(0x2018)); // left single quotation mark
    EXPECT_EQ(FromQString(text), all);
}

// A character outside the basic plane is two UTF-16 units yet becomes one '?', and a null QString
// gives an empty string.
TEST(QtTextNvt, WhatCp1252CannotHoldBecomesAQuestionMark) {
    struct Case {
        QString Text;
        std::string Cp1252;
    };
    const Case cases[] = {
        {QString::fromUtf8("Año"), Cp("Año")},
        {QString::fromUtf8("Ωmega"), "?mega"},
        {QString::fromUtf8("a\U0001F600b"), "a?b"}, // one character outside the basic plane, one "?"
        {QString(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromQString(c.Text), c.Cp1252);
    }
}

// A lone CR, CRLF and LF each become one LF, so two CRs in a row yield two.
TEST(QtTextNvt, EveryWayTheSuiteEndsALineBecomesALineFeed) {
    EXPECT_EQ(WithLineFeeds(QStringLiteral("a\rb\r\nc\nd\r\re")), QStringLiteral("a\nb\nc\nd\n\ne"));
}
