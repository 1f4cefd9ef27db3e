// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

constexpr int kExitUsageNvt = 2;

struct TOptionNvt {
    std::string Name;
    std::string Value; // empty for an option that takes none
};

// A console program's arguments: options wherever they stand until "--", the
// other words as operands in their order. Error holds the user's message when
// an option lacks its value.
struct TArgumentsNvt {
    std::vector<TOptionNvt> Options;
    std::vector<std::string> Operands;
    std::string Error;
};

// Splits argv[1..]; the options named in valueOptions take the next argument
// or the text after "=" as their value. A lone "-" is an operand.
TArgumentsNvt SplitArguments(int argc, const char* const* argv, const std::vector<std::string>& valueOptions = {});

// Writes "PROGRAM: message" and the hint to --help on standard error; answers
// the usage exit status.
int UsageError(const std::string& program, const std::string& message);

// Writes "PROGRAM VERSION" on standard output; answers 0.
int PrintVersion(const std::string& program);
