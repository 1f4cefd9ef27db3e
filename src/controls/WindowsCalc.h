// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// The desktop's calculators the suite offers in its edit menu, in order of preference.
extern const char* const kCalculatorNames[6];

// Full path (native) of the first of the calculators found in a folder of
// $PATH; "" when none is there.
std::string FindCalculator();

// Opens the desktop's calculator: raises the one this program started when it
// still runs, else starts the first found. A calculator that is missing or
// cannot be started is reported with the suite's error box.
void ShowCalculator();
