// SPDX-License-Identifier: MIT
// actualizar-consola GRUPO [--revisar]: the updater without a window, for
// administrators who update workstations from scripts, remote shells and the
// nightly timer.

#include "ActualizarEngine.h"
#include "ActualizarViewNvt.h"
#include "CommandLineNvt.h"
#include "Cp1252.h"
#include "PlatformNvt.h"
#include "XmlRegistryNvt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// The statuses kHelp lists: the usage status is shared with the other console programs, and
// kExitPending is returned only under --revisar, when something could be installed.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = kExitUsageNvt;
constexpr int kExitPending = 3;

const char* const kProgram = "actualizar-consola";
// What the engine logs when the group has no usable installation record.
const char* const kNoRecord = "Su equipo no tiene instalados programas Norvanta para actualizar.";

// Printed unchanged by --help, which returns 0 before any argument is checked further.
const char* const kHelp =
    "Uso: actualizar-consola [OPCIÓN]... GRUPO\n"
    "\n"
    "Actualiza los programas Norvanta del grupo GRUPO en este equipo, igual que la\n"
    "ventana de Actualizar, y escribe en la consola cada línea de su bitácora: las\n"
    "líneas de error (las rojas de la ventana) en la salida de errores y las demás\n"
    "en la salida estándar.\n"
    "\n"
    "  --revisar    solo lista los programas que tienen mejoras; no instala nada\n"
    "  --help, -h   muestra esta ayuda y termina\n"
    "  --version    muestra la versión y termina\n"
    "  --           fin de las opciones (para un GRUPO que empiece por «-»)\n"
    "\n"
    "Variables de entorno:\n"
    "  NORVANTA_COMMON_APPDATA  carpeta de datos comunes (/var/lib si no se indica);\n"
    "                           la configuración se lee de Norvanta/ProgramData.xml en ella\n"
    "  TMPDIR                   carpeta de las descargas (/tmp si no se indica)\n"
    "  NO_COLOR                 con cualquier valor no vacío, la bitácora se escribe sin colores\n"
    "  NVT_SIN_DELTA            con el valor 1, cada paquete se descarga entero, aunque el sitio\n"
    "                           permita traer solo las entradas que cambiaron\n"
    "\n"
    "Estado de salida:\n"
    "  0  los programas ya estaban actualizados o se actualizaron bien\n"
    "  1  el arranque o la actualización terminó con un error\n"
    "  2  uso incorrecto (falta el grupo, sobra un argumento o una opción no es válida)\n"
    "  3  con --revisar: hay programas con mejoras; no se instaló nada\n";

// Colour stays on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
bool ColourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

// The log on the console: red lines on standard error, the rest on standard
// output; bold and ANSI colours only where the stream is a terminal (colours
// not under NO_COLOR), and the download progress rewritten on one line there.
class TConsoleView final : public IActualizarView {
public:
    // Each stream is tested for a terminal once, here, so redirecting standard output still leaves
    // red lines coloured on a terminal standard error.
    TConsoleView()
        : FOut{stdout, IsTerminal(fileno(stdout))}, FErr{stderr, IsTerminal(fileno(stderr))}, FColour(ColourWanted()) {}

    // Set only by RequestTerminate; main reads it after FormCreate and ends with the usage status.
    bool Terminated() const { return FTerminated; }

    void SetCaption(const std::string& /*caption*/) override {}
    // The text comes in CP1252 and goes out as UTF-8, and every '\r' in it starts a new output
    // line, so "a\rb" prints "a" and "b" on two lines. Escape codes are added only on a terminal,
    // to a non-empty line that is bold or has a colour code, and each such line ends with a reset
    // so nothing carries over to the next one.
    void AddLogLine(const std::string& text, bool bold, uint32_t colour) override {
        // Erases the progress counter first, or the log line would be written after the percentage
        // on the same line.
        ClearProgress();
        const TStream& stream = colour == kLogRed ? FErr : FOut;
        const std::string utf8 = Cp1252ToUtf8(text);
        size_t start = 0;
        for (;;) {
            const size_t end = utf8.find('\r', start);
            const std::string line = utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const char* colourCode = FColour ? ColourCode(colour) : "";
            if (stream.Terminal && !line.empty() && (bold || *colourCode != '\0')) {
                std::fprintf(stream.File, "%s%s%s\033[0m\n", bold ? "\033[1m" : "", colourCode, line.c_str());
            } else {
                std::fprintf(stream.File, "%s\n", line.c_str());
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        // Flushed on each call so that the log keeps pace with the work when the stream is a pipe
        // or a file.
        std::fflush(stream.File);
    }
    void ClearLog() override {}
    void SetState(TUpdaterState /*state*/) override {}
    void GrowWindow(int /*pixels*/) override {}
    void ProcessMessages() override {}
    // Dialogs and recovery notes go to standard error as plain text, whatever the terminal and
    // colour settings.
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
    // Drawn only when standard output is a terminal: the leading '\r' returns to the line start so
    // each call overwrites the last one, e.g. 42 prints "   42 %"; zero or less erases it, and so
    // does any later log line, dialog or note, through ClearProgress.
    void SetProgressPosition(int percent) override {
        if (!FOut.Terminal) {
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
    // Only blue and red have a code. Any other colour gets none, so on a terminal a line of that
    // colour gets escapes only when it is bold.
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
    // "\r\033[K" returns to the line start and erases to its end; this goes to standard output
    // only, because the counter is only drawn there.
    void ClearProgress() {
        if (FProgressShown) {
            std::printf("\r\033[K");
            FProgressShown = false;
        }
    }

    struct TStream {
        FILE* File;
        bool Terminal;
    };

    TStream FOut;
    TStream FErr;
    bool FColour;
    bool FTerminated = false;
    bool FProgressShown = false;
};

} // namespace

// Options are handled in their order, and --help, --version or an unknown option each ends the run
// at once. Only after them are the operands checked, so a missing or extra group never hides
// --help.
int main(int argc, char** argv) {
    const TArgumentsNvt arguments = SplitArguments(argc, argv);
    bool checkOnly = false;
    for (const TOptionNvt& option : arguments.Options) {
        if (option.Name == "--help" || option.Name == "-h") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (option.Name == "--version") {
            return PrintVersion(kProgram);
        }
        if (option.Name == "--revisar") {
            checkOnly = true;
        } else {
            return UsageError(kProgram, "opción no reconocida: «" + option.Name + "».");
        }
    }
    if (arguments.Operands.size() > 1) {
        return UsageError(kProgram, "sobra el argumento «" + arguments.Operands[1] + "».");
    }
    if (!GroupFromArguments(arguments.Operands)) {
        return UsageError(kProgram, "No se especificó el parámetro del grupo de programas.");
    }

    TConsoleView view;
    TActualizarEngine engine(view);
    // Only the exact value "1" counts; any other value leaves the choice of whole or partial
    // downloads to the engine.
    if (const char* whole = std::getenv("NVT_SIN_DELTA"); whole != nullptr && std::string(whole) == "1") {
        engine.FetchWholePackages();
    }
    try {
        engine.FormCreate(GroupFromArguments(arguments.Operands));
        // A termination requested while FormCreate ran ends the run with the usage status, before
        // the outcome is looked at.
        if (view.Terminated()) {
            return kExitUsage;
        }
        // Only UpToDate and Pending go on; every other state ends with status 1, after whatever
        // the engine already logged.
        switch (engine.Outcome().State) {
        case TRunState::UpToDate:
            return kExitOk;
        case TRunState::Pending:
            break;
        default:
            // Compared as exact text with what the engine reports, so only that one failure also
            // names the settings file that was read.
            if (engine.Outcome().Reason == kNoRecord) {
                // Which file was read tells a wrong NORVANTA_COMMON_APPDATA from a missing record.
                std::fprintf(stderr, "%s: no hay registro de instalación del grupo «%s» en %s\n", kProgram,
                             arguments.Operands[0].c_str(), SuiteSettingsPath().string().c_str());
            }
            return kExitError;
        }
        // --revisar stops here, before btnActualizarOnClick, so nothing is installed and status 3
        // tells a script that there are improvements.
        if (checkOnly) {
            return kExitPending;
        }
        engine.btnActualizarOnClick();
        const TTransferFigures transferred = engine.Transferred();
        // The byte figures are printed only after a successful update whose fetched bytes differ
        // from the size of the whole packages.
        if (engine.Outcome().State == TRunState::Updated && transferred.Fetched != transferred.WholePackages) {
            std::printf("Descargados %llu bytes de los %llu de los paquetes completos.\n",
                        static_cast<unsigned long long>(transferred.Fetched),
                        static_cast<unsigned long long>(transferred.WholePackages));
        }
        // Any state other than Updated after the update, including one that is still Pending,
        // gives status 1.
        return engine.Outcome().State == TRunState::Updated ? kExitOk : kExitError;
    } catch (const std::exception& e) {
        // What the window shows in the application's error report.
        std::fprintf(stderr, "%s\n", Cp1252ToUtf8(e.what()).c_str());
        return kExitError;
    }
}
