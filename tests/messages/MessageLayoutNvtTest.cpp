// SPDX-License-Identifier: MIT
#include "MessageLayoutNvt.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One-bit mask for a button index in the uint16_t set; Bit(kCancel) is 64.
constexpr uint16_t Bit(int index) {
    return static_cast<uint16_t>(1u << index);
}
// Each index is both a bit position in the button set and a CaptionWidths subscript.
constexpr int kYes = 0, kNo = 1, kOK = 2, kAbort = 3, kRetry = 4, kCancel = 6;

// Baseline for each test: a 6 by 13 average character, 50-wide captions and an 800 by 600 screen;
// tests then change single fields.
TMessageLayoutInput Input(int textWidth, int textHeight, bool hasIcon, uint16_t buttons) {
    TMessageLayoutInput input;
    input.AvgX = 6;
    input.AvgY = 13;
    input.TextWidth = textWidth;
    input.TextHeight = textHeight;
    input.HasIcon = hasIcon;
    input.Buttons = buttons;
    input.CaptionWidths.fill(50);
    input.ScreenWidth = 800;
    input.ScreenHeight = 600;
    return input;
}

// Button indexes in layout order, so a test can check the order with one vector.
std::vector<int> Indexes(const TMessageLayout& layout) {
    std::vector<int> indexes;
    for (const TMessageButtonPlace& place : layout.Buttons) {
        indexes.push_back(place.Index);
    }
    return indexes;
}

} // namespace

// Halves round away from zero in either sign (3/2 gives 2, -3/2 gives -2), 14*13/8 = 22.75 gives
// 23, a zero denominator gives -1, and a 10^10 product that no int holds still divides correctly.
TEST(MessageLayoutNvt, MulDivRoundsToNearestWithoutOverflow) {
    struct {
        int Number, Numerator, Denominator, Expected;
    } const rows[] = {
        {8, 6, 4, 12},  {10, 13, 8, 16}, {14, 13, 8, 23}, {3, 1, 2, 2},  {-3, 1, 2, -2},
        {3, -1, 2, -2}, {3, 1, -2, -2},  {5, 1, 3, 2},    {5, 1, 0, -1}, {100000, 100000, 100000, 100000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MulDiv(row.Number, row.Numerator, row.Denominator), row.Expected)
            << row.Number << " * " << row.Numerator << " / " << row.Denominator;
    }
}

// 363 still yields an average of 6 and so the same metrics as 312, while 364 yields 7.
TEST(MessageLayoutNvt, MetricsFollowTheAverageCharacter) {
    struct {
        int LettersWidth, AvgY;
        TDialogMetrics Expected;
    } const rows[] = {
        {312, 13, {12, 13, 15, 16, 75, 23, 6}},
        {363, 13, {12, 13, 15, 16, 75, 23, 6}}, // the letters' width is divided without rounding
        {364, 16, {14, 16, 18, 20, 88, 28, 7}}, // avgX 7: halves round up
    };
    for (const auto& row : rows) {
        const TDialogMetrics m = ComputeDialogMetrics(AverageCharWidth(row.LettersWidth), row.AvgY);
        const TDialogMetrics& e = row.Expected;
        EXPECT_EQ(m.HorzMargin, e.HorzMargin) << row.LettersWidth;
        EXPECT_EQ(m.VertMargin, e.VertMargin) << row.LettersWidth;
        EXPECT_EQ(m.HorzSpacing, e.HorzSpacing) << row.LettersWidth;
        EXPECT_EQ(m.VertSpacing, e.VertSpacing) << row.LettersWidth;
        EXPECT_EQ(m.ButtonWidth, e.ButtonWidth) << row.LettersWidth;
        EXPECT_EQ(m.ButtonHeight, e.ButtonHeight) << row.LettersWidth;
        EXPECT_EQ(m.ButtonSpacing, e.ButtonSpacing) << row.LettersWidth;
    }
}

// Icon, spacing and text make 32 + 15 + 100 = 147, the 32-high icon outweighs the 16-high text,
// and the 171 by 97 client is centred at (315, 252) with the 75-wide button at (171 - 75) / 2 =
// 48.
TEST(MessageLayoutNvt, OneLineWithIconAndSingleButton) {
    const TMessageLayout layout = LayOutMessage(Input(100, 16, true, Bit(kOK)));

    EXPECT_EQ(layout.ButtonWidth, 75);
    EXPECT_EQ(layout.IconTextWidth, 100 + 32 + 15);
    EXPECT_EQ(layout.IconTextHeight, 32);
    EXPECT_EQ(layout.ClientWidth, 147 + 2 * 12);
    EXPECT_EQ(layout.ClientHeight, 32 + 23 + 16 + 2 * 13);
    EXPECT_EQ(layout.Left, 400 - 171 / 2);
    EXPECT_EQ(layout.Top, 300 - 97 / 2);
    EXPECT_EQ(layout.Icon, (TLayoutRect{12, 13, 32, 32}));
    EXPECT_EQ(layout.Text, (TLayoutRect{12 + 32 + 15, 13, 100, 16}));
    ASSERT_EQ(layout.Buttons.size(), 1u);
    EXPECT_EQ(layout.Buttons[0].Index, kOK);
    EXPECT_EQ(layout.Buttons[0].Rect, (TLayoutRect{(171 - 75) / 2, 32 + 13 + 16, 75, 23}));
}

// All buttons take the widest caption in the set, 90; the client is 3 * 90 + 2 * 6 + 24 = 306
// wide, and the frame is added before centring, so Left is 400 - 314 / 2 = 243.
TEST(MessageLayoutNvt, WideCaptionWidensEveryButtonAndFrameMovesTheCentre) {
    TMessageLayoutInput input = Input(200, 45, false, Bit(kYes) | Bit(kNo) | Bit(kCancel));
    input.CaptionWidths[kCancel] = 90;
    input.CaptionWidths[kAbort] = 300; // not in the set: must not count
    input.FrameWidth = 8;
    input.FrameHeight = 31;
    const TMessageLayout layout = LayOutMessage(input);

    EXPECT_EQ(layout.ButtonWidth, 90);
    const int group = 3 * 90 + 2 * 6;
    EXPECT_EQ(layout.ClientWidth, group + 24);
    EXPECT_EQ(layout.ClientHeight, 45 + 23 + 16 + 26);
    EXPECT_EQ(layout.Left, 400 - (306 + 8) / 2);
    EXPECT_EQ(layout.Top, 300 - (110 + 31) / 2);
    EXPECT_EQ(layout.Icon, TLayoutRect{});
    // Without an icon the text starts at the margin, even when the buttons are wider.
    EXPECT_EQ(layout.Text, (TLayoutRect{12, 13, 200, 45}));
    EXPECT_EQ(Indexes(layout), (std::vector<int>{kYes, kNo, kCancel}));
    // Each button steps by 96, its 90 width plus the 6 spacing.
    for (size_t i = 0; i < layout.Buttons.size(); ++i) {
        EXPECT_EQ(layout.Buttons[i].Rect, (TLayoutRect{12 + static_cast<int>(i) * 96, 45 + 13 + 16, 90, 23})) << i;
    }
}

// Bits 12 and 15 name no button; four 75-wide buttons with 6 between make a 318 group, so they
// step by 81.
TEST(MessageLayoutNvt, ButtonsFollowIndexOrderAndIgnoreUnknownBits) {
    const uint16_t set = Bit(kCancel) | Bit(kRetry) | Bit(kOK) | Bit(kAbort) | Bit(12) | Bit(15);
    const TMessageLayout layout = LayOutMessage(Input(20, 16, true, set));
    EXPECT_EQ(Indexes(layout), (std::vector<int>{kOK, kAbort, kRetry, kCancel}));
    const int group = 4 * 75 + 3 * 6;
    EXPECT_EQ(layout.ClientWidth, group + 24); // wider than icon and text
    EXPECT_EQ(layout.Buttons.front().Rect.Left, 12);
    EXPECT_EQ(layout.Buttons.back().Rect.Left, 12 + 3 * 81);
    // The text stays right of the icon, not centred over the buttons.
    EXPECT_EQ(layout.Text.Left, 12 + 32 + 15);
}

// The height still counts the 23 button height and the 16 spacing.
TEST(MessageLayoutNvt, EmptyButtonSetStillReservesTheRow) {
    const TMessageLayout layout = LayOutMessage(Input(100, 40, true, 0));
    EXPECT_TRUE(layout.Buttons.empty());
    EXPECT_EQ(layout.ClientWidth, 147 + 24);
    EXPECT_EQ(layout.ClientHeight, 40 + 23 + 16 + 26);
}

// The text's left of 59 is mirrored across the 171 client width: 171 - 59 - 100 = 12.
TEST(MessageLayoutNvt, RightToLeftMirrorsTheText) {
    TMessageLayoutInput input = Input(100, 16, true, Bit(kOK));
    input.RightToLeft = true;
    const TMessageLayout layout = LayOutMessage(input);
    EXPECT_EQ(layout.Text, (TLayoutRect{171 - 59 - 100, 13, 100, 16}));
}

// Entry measures an index once and keeps the width plus 8; Peek reads 0 for an unmeasured index
// without measuring.
TEST(MessageLayoutNvt, CaptionWidthIsMeasuredOncePerButton) {
    TCaptionWidthTable table;
    int calls = 0;
    EXPECT_EQ(table.Entry(kRetry, [&] { return ++calls, 70; }), 78);
    EXPECT_EQ(table.Entry(kRetry, [&] { return ++calls, 20; }), 78);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(table.Peek(kOK), 0);
    EXPECT_EQ(table.Entry(kOK, [&] { return ++calls, 40; }), 48);
    EXPECT_EQ(calls, 2);
}

// The third and fourth values act as width and height; (100 - 171) / 2 = -35.5 truncates to -35,
// not -36.
TEST(MessageLayoutNvt, CentreOnOwnerTruncatesTowardZero) {
    int left = 0;
    int top = 0;
    CentreOn({100, 50, 400, 300}, 171, 97, left, top);
    EXPECT_EQ(left, 100 + 229 / 2);
    EXPECT_EQ(top, 50 + 203 / 2);
    CentreOn({0, 0, 100, 100}, 171, 97, left, top);
    EXPECT_EQ(left, -35);
    EXPECT_EQ(top, 1);
}
