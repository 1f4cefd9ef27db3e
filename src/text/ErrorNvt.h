// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>

// The error the suite's operations raise: its message is CP1252 text, shown to
// the user as it stands (after the fixed explanation of the action that failed).
class ENvtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
