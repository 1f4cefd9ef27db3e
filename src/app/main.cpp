// Actualizar: updates the Norvanta programs of the group named by its first argument.
#include "ActualizarEngine.h"
#include "ActualizarEngineLink.h"
#include "ActualizarFrm.h"
#include "ApplicationNvt.h"

#include <QApplication>

#include <string>
#include <vector>

int main(int argc, char** argv) {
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
