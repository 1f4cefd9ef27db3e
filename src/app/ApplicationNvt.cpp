#include "ApplicationNvt.h"

#include "DetallesFrm.h"
#include "DialogsSp.h"

#include <QFile>
#include <QFontDatabase>

void AddSuiteFonts() {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
        return;
    }
    for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
        const QString path = QFile::decodeName(file);
        if (QFile::exists(path)) {
            QFontDatabase::addApplicationFont(path);
        }
    }
}

void PrepareApplication() {
    AddSuiteFonts();
    SetMessageDetailsHandler(&DetailsClick);
}
