// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a started program's window is to be shown, by the suite's index.
enum class TShowMode : std::uint8_t {
    Hide,
    Maximize,
    Minimize,
    Restore,
    Show,
    ShowDefault,
    ShowMaximized,
    ShowMinimized,
    ShowMinNoActive,
    ShowNA,
    ShowNoActivate,
    ShowNormal,
};

// The Windows show command of a mode. Linux offers no such hint to a new
// process: there the desktop decides how the program's window shows.
int WindowsShowCommand(TShowMode mode);

// The words of a Windows command line (CP1252), as Windows programs read it:
// blanks separate words and double quotes group them; the first word, the
// program, ends at a blank outside quotes and takes "\" literally; in the
// others 2n backslashes before a quote give n and the quote groups, 2n+1 give
// n and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

using TProcessId = std::int64_t;

// Starts the command line's program (found on PATH when the word has no
// folder) with the other words as its arguments, never through a shell; in
// currentDirectory when it is not empty; with the caller's environment and no
// open file other than the standard three. With wait, returns when the program
// has ended. False when the program could not be started. processId, when
// given, receives the new process's id.
bool RunProgram(const std::string& commandLine, const std::string& currentDirectory, TShowMode showMode, bool wait,
                TProcessId* processId = nullptr);

// Whether a program that RunProgram started without waiting still runs. Ended
// programs are reaped here and on every RunProgram.
bool ProgramRunning(TProcessId processId);
