// SPDX-License-Identifier: MIT
#include "MessageLayoutNvt.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

// Halves round away from zero: MulDiv(10, 15, 8) is 150 plus 4, over 8, giving 19, and MulDiv(-3,
// 1, 2) is -((3 + 1) / 2), giving -2.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    const int64_t product = static_cast<int64_t>(number) * numerator;
    const int64_t absDenominator = std::llabs(denominator);
    const int64_t half = absDenominator / 2;
    const bool negative = (product < 0) != (denominator < 0);
    const int64_t magnitude = (std::llabs(product) + half) / absDenominator;
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// Integer division truncates: letters 370 pixels wide give 7.
int AverageCharWidth(int lettersWidth) {
    return lettersWidth / 52;
}

// Horizontal figures are quarters of avgX and vertical ones eighths of avgY. With avgX 7 and avgY
// 16, HorzMargin is 14, VertMargin 16, ButtonWidth MulDiv(50, 7, 4), giving 88, and ButtonHeight
// 28.
TDialogMetrics ComputeDialogMetrics(int avgX, int avgY) {
    TDialogMetrics metrics;
    metrics.HorzMargin = MulDiv(8, avgX, 4);
    metrics.VertMargin = MulDiv(8, avgY, 8);
    metrics.HorzSpacing = MulDiv(10, avgX, 4);
    metrics.VertSpacing = MulDiv(10, avgY, 8);
    metrics.ButtonWidth = MulDiv(50, avgX, 4);
    metrics.ButtonHeight = MulDiv(14, avgY, 8);
    metrics.ButtonSpacing = MulDiv(4, avgX, 4);
    return metrics;
}

// An entry of 0 means not yet measured; the +8 is padding around the caption. at() throws
// std::out_of_range for an index outside 0 to 11.
int TCaptionWidthTable::Entry(int buttonIndex, const std::function<int()>& measure) {
    int& entry = FWidths.at(static_cast<size_t>(buttonIndex));
    if (entry == 0) {
        entry = measure() + 8;
    }
    return entry;
}

int TCaptionWidthTable::Peek(int buttonIndex) const {
    return FWidths.at(static_cast<size_t>(buttonIndex));
}

TMessageLayout LayOutMessage(const TMessageLayoutInput& input) {
    TMessageLayout layout;
    const TDialogMetrics& m = layout.Metrics = ComputeDialogMetrics(input.AvgX, input.AvgY);
    // Bits above the 12 known buttons are masked off, so they add no button and no width.
    const uint16_t buttons = input.Buttons & ((1u << kMessageButtonCount) - 1);

    // Every button gets one width: the metric minimum, or the widest caption in the set if that is
    // larger.
    layout.ButtonWidth = m.ButtonWidth;
    for (int i = 0; i < kMessageButtonCount; ++i) {
        if (buttons & (1u << i)) {
            layout.ButtonWidth = std::max(layout.ButtonWidth, input.CaptionWidths[static_cast<size_t>(i)]);
        }
    }

    layout.IconTextWidth = input.TextWidth;
    layout.IconTextHeight = input.TextHeight;
    if (input.HasIcon) {
        // With an icon, the text is pushed right by the icon's 32 pixels plus HorzSpacing, and the
        // block is at least as tall as the icon.
        layout.IconTextWidth += kMessageIconSize + m.HorzSpacing;
        layout.IconTextHeight = std::max(layout.IconTextHeight, kMessageIconSize);
    }

    const int count = std::popcount(buttons);
    // With no buttons the group is 0 wide. Two buttons 88 wide with spacing 7 make 2 * 88 + 7,
    // which is 183.
    const int groupWidth = count == 0 ? 0 : count * layout.ButtonWidth + (count - 1) * m.ButtonSpacing;

    layout.ClientWidth = std::max(layout.IconTextWidth, groupWidth) + 2 * m.HorzMargin;
    layout.ClientHeight = layout.IconTextHeight + m.ButtonHeight + m.VertSpacing + 2 * m.VertMargin;
    // The outer window, client plus frame, is centred on the screen; the result is relative to the
    // screen's origin.
    layout.Left = input.ScreenWidth / 2 - (layout.ClientWidth + input.FrameWidth) / 2;
    layout.Top = input.ScreenHeight / 2 - (layout.ClientHeight + input.FrameHeight) / 2;

    if (input.HasIcon) {
        layout.Icon = {m.HorzMargin, m.VertMargin, kMessageIconSize, kMessageIconSize};
    }
    // Text.Left works out to HorzMargin plus any icon offset. Right-to-left mirrors only the text;
    // the icon keeps its left position.
    layout.Text = {layout.IconTextWidth - input.TextWidth + m.HorzMargin, m.VertMargin, input.TextWidth,
                   input.TextHeight};
    if (input.RightToLeft) {
        layout.Text.Left = layout.ClientWidth - layout.Text.Left - layout.Text.Width;
    }

    // The button row is centred horizontally and sits VertSpacing below the taller of the icon and
    // the text.
    int x = (layout.ClientWidth - groupWidth) / 2;
    const int y = layout.IconTextHeight + m.VertMargin + m.VertSpacing;
    for (int i = 0; i < kMessageButtonCount; ++i) {
        if (buttons & (1u << i)) {
            layout.Buttons.push_back({i, {x, y, layout.ButtonWidth, m.ButtonHeight}});
            x += layout.ButtonWidth + m.ButtonSpacing;
        }
    }
    return layout;
}

// A window larger than its owner gets a position left of or above the owner's, and the result can
// be negative.
void CentreOn(const TLayoutRect& owner, int outerWidth, int outerHeight, int& left, int& top) {
    left = owner.Left + (owner.Width - outerWidth) / 2;
    top = owner.Top + (owner.Height - outerHeight) / 2;
}
