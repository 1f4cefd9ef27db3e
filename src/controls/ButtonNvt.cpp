// SPDX-License-Identifier: MIT
#include "ButtonNvt.h"

TnvtButton::TnvtButton(QWidget* parent) : QPushButton(parent), TnvtPopupMenuSwitches(true) {
    resize(75, 22);
    setAutoDefault(true);
}

TnvtButton::TnvtButton(const QString& caption, QWidget* parent) : TnvtButton(parent) {
    setText(caption);
}

// When PopUpMenu answers false, meaning it showed no menu, QPushButton's own context-menu handling
// runs instead.
void TnvtButton::contextMenuEvent(QContextMenuEvent* event) {
    if (!PopUpMenu(event)) {
        QPushButton::contextMenuEvent(event);
    }
}
