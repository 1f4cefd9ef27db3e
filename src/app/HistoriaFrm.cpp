// SPDX-License-Identifier: MIT
#include "HistoriaFrm.h"

#include "ButtonNvt.h"
#include "Cp1252.h"
#include "RtfReaderNvt.h"

#include <QTextEdit>

#include <fstream>
#include <iterator>

// Builds a fixed layout in pixels: a read-only text area over most of the dialog and one Aceptar
// button below it that closes the dialog as accepted.
THistoriaForm::THistoriaForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("HistoriaForm"));
    setWindowTitle(QStringLiteral("Mejoras"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(551, 360);

    reHistoria = new QTextEdit(this);
    reHistoria->setObjectName(QStringLiteral("reHistoria"));
    reHistoria->setGeometry(8, 8, 537, 318);
    reHistoria->setReadOnly(true);
    reHistoria->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    btnAceptar = new TnvtButton(QStringLiteral("&Aceptar"), this);
    btnAceptar->setObjectName(QStringLiteral("btnAceptar"));
    btnAceptar->setGeometry(470, 330, 75, 22);
    connect(btnAceptar, &QPushButton::clicked, this, &QDialog::accept);

    // The button comes before the text in the tab order and holds the focus when the dialog opens.
    setTabOrder(btnAceptar, reHistoria);
    btnAceptar->setFocus();
}

// Reads the whole file as raw bytes and hands them to LoadRtf for the text area's document; a file
// that cannot be opened yields no bytes, so LoadRtf gets an empty string.
void THistoriaForm::LoadNotes(const std::string& fileName) {
    std::ifstream in(ToPath(fileName), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LoadRtf(bytes, *reHistoria->document());
}
