// SPDX-License-Identifier: MIT
#include "WindowsCalc.h"

#include "Cp1252.h"
#include "DialogsSp.h"
#include "Procesos.h"

#include <QString>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The calculator this program started last; 0 before the first.
TProcessId calculatorProcess = 0;

// Splits $PATH at ':' and returns the first folder, in PATH order, where name is a regular file.
// Because the loop runs while start <= size, a trailing ':' still yields a last, empty entry:
// "/usr/bin:" checks /usr/bin and then the current folder.
std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    const std::string folders = path;
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        // An empty entry is the current folder.
        const fs::path folder = end > start ? fs::path(folders.substr(start, end - start)) : fs::current_path();
        std::error_code error;
        const fs::path candidate = folder / name;
        // The error_code overload does not throw; an unreadable candidate just counts as not
        // found.
        if (fs::is_regular_file(candidate, error)) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// Brings the calculator's window to the front where the desktop lets a tool do so.
void RaiseCalculator(TProcessId process) {
    // Raising needs both an X display and xdotool on PATH; without either, nothing happens.
    const char* display = std::getenv("DISPLAY");
    const std::string tool = FindOnPath("xdotool");
    if (display == nullptr || *display == '\0' || tool.empty()) {
        return;
    }
    // The tool path is quoted so a folder with blanks stays one word. The call waits, so the
    // window is activated before this returns.
    RunProgram("\"" + FromPath(tool) + "\" search --onlyvisible --pid " + std::to_string(process) + " windowactivate",
               "", TShowMode::Hide, true);
}

} // namespace

const char* const kCalculatorNames[6] = {"gnome-calculator", "kcalc",         "galculator",
                                         "mate-calc",        "qalculate-gtk", "xcalc"};

std::string FindCalculator() {
    for (const char* name : kCalculatorNames) {
        if (std::string found = FindOnPath(name); !found.empty()) {
            return found;
        }
    }
    return {};
}

void ShowCalculator() {
    const std::string calculator = FindCalculator();
    if (calculator.empty()) {
        ShowErrorMessage(nullptr, QString::fromUtf8("No es posible encontrar la calculadora estándar de Windows.\r"
                                                    "Verifique que el archivo \"Calc.exe\" exista o se encuentre "
                                                    "disponible en la ruta de acceso a los archivos."));
        return;
    }
    // Only the calculator this program started is tracked. When it still runs it is raised, so a
    // second copy is not started.
    if (calculatorProcess != 0 && ProgramRunning(calculatorProcess)) {
        RaiseCalculator(calculatorProcess);
        return;
    }
    const fs::path path(calculator);
    TProcessId process = 0;
    // The calculator runs from its own folder without waiting. Its process id is kept for the next
    // call.
    if (!RunProgram("\"" + FromPath(path) + "\"", FromPath(path.parent_path()), TShowMode::ShowNormal, false,
                    &process)) {
        ShowErrorMessage(nullptr, QString::fromUtf8("No es posible abrir la calculadora estándar de Windows.\r"
                                                    "Verifique que el archivo \"Calc.exe\" no se encuentre dañado "
                                                    "y que éste sea el correcto."));
        return;
    }
    calculatorProcess = process;
}
