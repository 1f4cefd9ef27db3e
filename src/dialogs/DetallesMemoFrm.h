// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

#include <string>

class TnvtButton;
class TnvtEditPopupMenu;
class TnvtEnterAsTab;
class TnvtMemo;

// The technical details of a message, in a read-only memo.
class TDetallesMemoForm : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TDetallesMemoForm)

public:
    explicit TDetallesMemoForm(QWidget* owner);
    ~TDetallesMemoForm() override;

    TnvtEnterAsTab* nvtEnterAsTab;
    TnvtButton* btnAceptar;
    TnvtMemo* mmTexto;
    TnvtEditPopupMenu* nvtEditPopupMenu;
};

// Shows text (CP1252; a carriage return starts a new line) modally under the caption,
// or under "Detalles técnicos" when caption is empty.
void ShowTechnicalDetails(QObject* owner, const std::string& caption, const std::string& text);
