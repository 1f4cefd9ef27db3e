// SPDX-License-Identifier: MIT
#pragma once

#include "Cp1252.h"
#include "ErrorNvt.h"

#include <string>

// The message, as UTF-8, of the ENvtError that action throws; "" when it throws none.
template <typename F> std::string ErrorTextOf(F action) {
    try {
        action();
    } catch (const ENvtError& e) {
        return Cp1252ToUtf8(e.what());
    }
    return "";
}
