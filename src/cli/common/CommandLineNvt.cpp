// SPDX-License-Identifier: MIT
#include "CommandLineNvt.h"

#include "NvtVersion.h"

#include <algorithm>
#include <cstdio>

// Anything after "--", shorter than two characters or not starting with '-' is an operand, so "-"
// and "" are operands. An option not in valueOptions keeps the whole word as its name, so "--x=1"
// is named "--x=1". A value option takes the text after its first "=" ("--clave=a=b" gives "a=b")
// or else the next argument, even one starting with '-'. When nothing follows, Error is set and
// the later arguments are not split.
TArgumentsNvt SplitArguments(int argc, const char* const* argv, const std::vector<std::string>& valueOptions) {
    TArgumentsNvt result;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            result.Operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const bool takesValue = std::find(valueOptions.begin(), valueOptions.end(), name) != valueOptions.end();
        if (!takesValue) {
            result.Options.push_back({argument, ""});
        } else if (equals != std::string::npos) {
            result.Options.push_back({name, argument.substr(equals + 1)});
        } else if (i + 1 < argc) {
            result.Options.push_back({name, argv[++i]});
        } else {
            result.Error = "falta el valor tras «" + name + "».";
            break;
        }
    }
    return result;
}

// Every program that calls this exits with the same usage status, 2.
int UsageError(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nPruebe «%s --help» para más información.\n", program.c_str(), message.c_str(),
                 program.c_str());
    return kExitUsageNvt;
}

int PrintVersion(const std::string& program) {
    std::printf("%s %s\n", program.c_str(), NVT_VERSION);
    return 0;
}
