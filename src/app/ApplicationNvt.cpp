// SPDX-License-Identifier: MIT
#include "ApplicationNvt.h"

#include "DetallesFrm.h"
#include "DialogsSp.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QTranslator>

// Wine's Tahoma files are added only when no Tahoma family exists; each missing file is skipped.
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

bool LoadQtTranslations() {
    // Parented to the application object, so an application must already exist; a failed load
    // deletes it at once.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

// A missing Spanish translation only warns, and Qt's own texts then stay in English.
void PrepareApplication() {
    AddSuiteFonts();
    if (!LoadQtTranslations()) {
        qWarning("Falta la traducción de Qt al español (qtbase_es.qm en %s): instale qt6-translations-l10n",
                 qUtf8Printable(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    }
    SetMessageDetailsHandler(&DetailsClick);
}
