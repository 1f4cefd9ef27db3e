// SPDX-License-Identifier: MIT
#pragma once

#include "PopupMenuNvt.h"

#include <QPushButton>

// The suite's push button: 75 x 22, and the two switches that tell the popup-menu
// attachment whether the button gets one of the suite's menus and which one.
// Enter on a focused button presses it, as on every form of the suite.
class TnvtButton : public QPushButton, public TnvtPopupMenuSwitches {
    Q_OBJECT
    Q_PROPERTY(bool PopupMenuStd READ PopupMenuStd WRITE SetPopupMenuStd)
    Q_PROPERTY(bool PopupMenuCtx READ PopupMenuCtx WRITE SetPopupMenuCtx)
    Q_PROPERTY(QMenu* PopupMenu READ PopupMenu WRITE SetPopupMenu)

public:
    explicit TnvtButton(QWidget* parent = nullptr);
    TnvtButton(const QString& caption, QWidget* parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};
