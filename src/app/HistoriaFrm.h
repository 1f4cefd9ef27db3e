// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

#include <string>

class QTextEdit;
class TnvtButton;

// The release notes viewer that "Ver &mejoras" opens: the group's notes,
// rendered, with one button to close it.
class THistoriaForm final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(THistoriaForm)

public:
    explicit THistoriaForm(QWidget* owner);

    // Shows the notes file (a CP1252 path); a file that cannot be read shows empty.
    void LoadNotes(const std::string& fileName);

private:
    QTextEdit* reHistoria;
    TnvtButton* btnAceptar;
};
