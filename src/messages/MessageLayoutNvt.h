// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// The arithmetic of the suite's message dialog, free of any window toolkit: the
// dialog measures its font, captions and text, and this unit turns those
// figures into the rectangles of its controls.

inline constexpr int kMessageButtonCount = 12;
inline constexpr int kMessageIconSize = 32;

// Multiply, then divide, rounded to the nearest integer (halves away from zero),
// with a 64-bit intermediate; a zero divisor answers -1.
int MulDiv(int number, int numerator, int denominator);

// avgX from the measured width of the 52 letters A to Z and a to z.
int AverageCharWidth(int lettersWidth);

struct TDialogMetrics final {
    int HorzMargin = 0;
    int VertMargin = 0;
    int HorzSpacing = 0;
    int VertSpacing = 0;
    int ButtonWidth = 0; // the minimum width of every button
    int ButtonHeight = 0;
    int ButtonSpacing = 0;
};

TDialogMetrics ComputeDialogMetrics(int avgX, int avgY);

// The width a button's caption needs, measured once per process: the first
// dialog that shows a button fixes it for every later one, whatever its font.
class TCaptionWidthTable final {
public:
    // The stored entry (measured width + 8); measure runs only while the entry is 0.
    int Entry(int buttonIndex, const std::function<int()>& measure);
    int Peek(int buttonIndex) const;

private:
    std::array<int, kMessageButtonCount> FWidths{};
};

struct TLayoutRect final {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    bool operator==(const TLayoutRect&) const = default;
};

struct TMessageLayoutInput final {
    int AvgX = 0;
    int AvgY = 0;
    int TextWidth = 0; // the message measured wrapped at half the screen width
    int TextHeight = 0;
    bool HasIcon = false;
    uint16_t Buttons = 0;                                 // bit i is button i
    std::array<int, kMessageButtonCount> CaptionWidths{}; // table entries of the buttons in the set
    int ScreenWidth = 0;
    int ScreenHeight = 0;
    int FrameWidth = 0; // what the window frame adds to the client size
    int FrameHeight = 0;
    bool RightToLeft = false;
};

struct TMessageButtonPlace final {
    int Index = 0;
    TLayoutRect Rect;
};

struct TMessageLayout final {
    TDialogMetrics Metrics;
    int ButtonWidth = 0; // common to every button of the dialog
    int IconTextWidth = 0;
    int IconTextHeight = 0;
    int ClientWidth = 0;
    int ClientHeight = 0;
    int Left = 0; // outer position, centred on the screen
    int Top = 0;
    TLayoutRect Icon; // empty without an icon
    TLayoutRect Text;
    std::vector<TMessageButtonPlace> Buttons; // in index order
};

TMessageLayout LayOutMessage(const TMessageLayoutInput& input);

// Outer position that centres a window of the given outer size on an owner
// window's outer rectangle.
void CentreOn(const TLayoutRect& owner, int outerWidth, int outerHeight, int& left, int& top);
