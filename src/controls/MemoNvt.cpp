// SPDX-License-Identifier: MIT
#include "MemoNvt.h"

#include <QKeyEvent>

TnvtMemo::TnvtMemo(QWidget* parent) : QPlainTextEdit(parent) {}

TnvtMemo::~TnvtMemo() = default;

void TnvtMemo::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers others = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    // Only Shift and Keypad may be held, so the numeric keypad's Enter counts too; accepting the
    // key keeps it from travelling up to the window, where Enter-as-Tab and the default button
    // would see it.
    if (enter && others == Qt::NoModifier && isReadOnly()) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
