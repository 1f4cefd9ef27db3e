#include "ButtonNvt.h"

#include <QContextMenuEvent>
#include <QMenu>

TnvtButton::TnvtButton(QWidget* parent) : QPushButton(parent) {
    resize(75, 22);
    setAutoDefault(true);
}

TnvtButton::TnvtButton(const QString& caption, QWidget* parent) : TnvtButton(parent) {
    setText(caption);
}

void TnvtButton::contextMenuEvent(QContextMenuEvent* event) {
    if (FPopupMenu == nullptr) {
        QPushButton::contextMenuEvent(event);
        return;
    }
    FPopupMenu->popup(event->globalPos());
    event->accept();
}
