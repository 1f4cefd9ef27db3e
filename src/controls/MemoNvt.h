// SPDX-License-Identifier: MIT
#pragma once

#include <QPlainTextEdit>

// The suite's memo: a multi-line text box that keeps Enter for itself, read-only
// or not, as the suite's memos accept returns. A read-only memo does nothing with
// it, so Enter neither moves the focus (Enter-as-Tab) nor presses the window's
// default button.
class TnvtMemo final : public QPlainTextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtMemo)

public:
    explicit TnvtMemo(QWidget* parent = nullptr);
    ~TnvtMemo() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
