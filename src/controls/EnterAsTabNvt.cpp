// SPDX-License-Identifier: MIT
#include "EnterAsTabNvt.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

TnvtEnterAsTab::TnvtEnterAsTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("nvtEnterAsTab"));
    resize(23, 22);
    setEnabled(false);
    setVisible(false);
    // A key the focused control ignores travels up to its window; the
    // application's filter sees it arrive there, before the window acts on it.
    qApp->installEventFilter(this);
}

TnvtEnterAsTab::~TnvtEnterAsTab() {
    if (qApp != nullptr) {
        qApp->removeEventFilter(this);
    }
}

bool TnvtEnterAsTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !FEnterAsTab || watched != window() || window() == this) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) {
        return false;
    }
    QWidget* form = window();
    if (qobject_cast<QPushButton*>(form->focusWidget()) != nullptr) {
        return false;
    }
    const bool back = key->modifiers().testFlag(Qt::ShiftModifier);
    QKeyEvent tab(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
    QCoreApplication::sendEvent(form, &tab);
    key->accept();
    return true;
}
