// SPDX-License-Identifier: MIT
// Actualizar: updates the Norvanta programs of the group named by its first argument.
#include "ActualizarEngine.h"
#include "ActualizarEngineLink.h"
#include "ActualizarFrm.h"
#include "ApplicationNvt.h"
#include "NvtVersion.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kHelp = "Uso: Actualizar [OPCIÓN]... GRUPO\n"
                          "\n"
                          "Abre la ventana que actualiza los programas Norvanta del grupo GRUPO: lista los\n"
                          "programas que tienen mejoras y los instala al pulsar «Actualizar». Necesita una\n"
                          "pantalla gráfica; sin ella, use actualizar-consola.\n"
                          "\n"
                          "  --help, -h   muestra esta ayuda y termina\n"
                          "  --version    muestra la versión y termina\n"
                          "\n"
                          "También acepta las opciones de Qt (por ejemplo -platform offscreen).\n";

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt aborts with an English message when it finds no display: say it in the
// suite's language first. A platform chosen by name (offscreen, vnc...) or
// with -platform is the user's to judge.
bool DisplayAvailable(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0) {
            return true;
        }
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform != nullptr ? platform : "";
    if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) {
        return true;
    }
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Actualizar %s\n", NVT_VERSION);
            return 0;
        }
    }
    if (!DisplayAvailable(argc, argv)) {
        std::fputs("Actualizar: no hay pantalla gráfica (ni DISPLAY ni WAYLAND_DISPLAY); "
                   "use actualizar-consola para actualizar desde la consola.\n",
                   stderr);
        return 1;
    }

    QApplication application(argc, argv);
    PrepareApplication();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Actualizar programas Norvanta"));

    // The shell has split and unquoted the words; Qt's own options are not ours.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    TActualizarForm form(CreateActualizarEngine);
    form.FormCreate(GroupFromArguments(arguments));
    if (form.TerminateRequested()) {
        return 1;
    }
    form.CenterOnScreen();
    form.show();
    return QApplication::exec();
}
