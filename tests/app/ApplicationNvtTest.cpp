// SPDX-License-Identifier: MIT
#include "ApplicationNvt.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>

#include <gtest/gtest.h>

// The save dialog of the details list, as Qt builds it, speaks Spanish once the
// translations are loaded.
TEST(ApplicationNvt, QtsOwnWordsInTheSaveDialogAreSpanish) {
    // The Spanish catalogue for Qt's own strings lives in Qt's translations folder; without it the
    // dialog stays in English, so the test is skipped rather than failed.
    const QString file = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_es.qm");
    if (!QFile::exists(file)) {
        GTEST_SKIP() << "no " << file.toStdString() << ": install qt6-translations-l10n";
    }
    ASSERT_TRUE(LoadQtTranslations());

    QFileDialog dialog(nullptr, QStringLiteral("Guardar en archivo"));
    // The Qt-built dialog is required: only it has the QDialogButtonBox and QLabel children read
    // below, and a native dialog would leave findChild with nothing to return.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList words;
    for (const QPushButton* button : dialog.findChild<QDialogButtonBox*>()->findChildren<QPushButton*>()) {
        words << button->text();
    }
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        words << label->text();
    }
    // Buttons and labels without text are dropped so a failure message lists only real words.
    words.removeAll(QString());
    for (const char* word : {"&Guardar", "Cancelar", "&Nombre de fichero:"}) {
        EXPECT_TRUE(words.contains(QString::fromUtf8(word))) << word << " in " << words.join(" | ").toStdString();
    }
}
