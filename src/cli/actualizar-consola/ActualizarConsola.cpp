// actualizar-consola GRUPO [--revisar]: the updater without a window, for
// administrators who update workstations from scripts and remote shells.

#include "ActualizarEngine.h"
#include "ActualizarViewNvt.h"
#include "Cp1252.h"
#include "PlatformNvt.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPending = 3;

const char* const kHelp = "Uso: actualizar-consola GRUPO [--revisar]\n"
                          "\n"
                          "Actualiza los programas Norvanta del grupo GRUPO en este equipo, igual que la\n"
                          "ventana de Actualizar, y escribe en la consola cada línea de su registro.\n"
                          "\n"
                          "  --revisar   solo lista los programas que tienen mejoras; no instala nada\n"
                          "  --help      muestra esta ayuda\n"
                          "\n"
                          "Estado de salida:\n"
                          "  0  los programas ya estaban actualizados o se actualizaron bien\n"
                          "  1  el arranque o la actualización terminó con un error\n"
                          "  2  uso incorrecto (falta el grupo o una opción no es válida)\n"
                          "  3  con --revisar: hay programas con mejoras; no se instaló nada\n";

// The log on standard output: ANSI colours and bold only on a terminal, and
// the download progress rewritten on one line there.
class TConsoleView final : public IActualizarView {
public:
    TConsoleView() : FTerminal(IsTerminal(fileno(stdout))) {}

    bool Terminated() const { return FTerminated; }

    void SetCaption(const std::string& /*caption*/) override {}
    void AddLogLine(const std::string& text, bool bold, uint32_t colour) override {
        ClearProgress();
        const std::string utf8 = Cp1252ToUtf8(text);
        size_t start = 0;
        for (;;) {
            const size_t end = utf8.find('\r', start);
            const std::string line = utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (FTerminal && !line.empty()) {
                std::printf("%s%s%s\033[0m\n", bold ? "\033[1m" : "", ColourCode(colour), line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        std::fflush(stdout);
    }
    void ClearLog() override {}
    void SetState(TUpdaterState /*state*/) override {}
    void GrowWindow(int /*pixels*/) override {}
    void ProcessMessages() override {}
    void ShowErrorDialog(const std::string& text) override {
        ClearProgress();
        std::fprintf(stderr, "%s\n", Cp1252ToUtf8(text).c_str());
    }
    void NoteRecovery(const std::string& text) override {
        ClearProgress();
        std::fprintf(stderr, "%s\n", Cp1252ToUtf8(text).c_str());
    }
    // The console offers no "Ver mejoras"; a caller still learns where the notes are.
    void ShowReleaseNotes(const std::string& fileName) override { AddLogLine(fileName, false, kLogBlue); }
    void RequestTerminate() override { FTerminated = true; }
    void SetProgressPosition(int percent) override {
        if (!FTerminal) {
            return;
        }
        if (percent <= 0) {
            ClearProgress();
            return;
        }
        std::printf("\r  %3d %%", percent);
        std::fflush(stdout);
        FProgressShown = true;
    }
    void RepaintNow() override {}

private:
    static const char* ColourCode(uint32_t colour) {
        switch (colour) {
        case kLogBlue:
            return "\033[34m";
        case kLogRed:
            return "\033[31m";
        default:
            return ""; // black is the terminal's own text colour
        }
    }
    void ClearProgress() {
        if (FProgressShown) {
            std::printf("\r\033[K");
            FProgressShown = false;
        }
    }

    bool FTerminal;
    bool FTerminated = false;
    bool FProgressShown = false;
};

int Usage(const std::string& message) {
    std::fprintf(stderr, "%s\nUse «actualizar-consola --help» para ver cómo se usa.\n", message.c_str());
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    bool checkOnly = false;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (argument == "--revisar") {
            checkOnly = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return Usage("Opción no reconocida: " + argument);
        } else {
            arguments.push_back(argument);
        }
    }

    TConsoleView view;
    TActualizarEngine engine(view);
    try {
        engine.FormCreate(GroupFromArguments(arguments));
        if (view.Terminated()) {
            return kExitUsage;
        }
        switch (engine.Outcome().State) {
        case TRunState::UpToDate:
            return kExitOk;
        case TRunState::Pending:
            break;
        default:
            return kExitError;
        }
        if (checkOnly) {
            return kExitPending;
        }
        engine.btnActualizarOnClick();
        return engine.Outcome().State == TRunState::Updated ? kExitOk : kExitError;
    } catch (const std::exception& e) {
        // What the window shows in the application's error report.
        std::fprintf(stderr, "%s\n", Cp1252ToUtf8(e.what()).c_str());
        return kExitError;
    }
}
