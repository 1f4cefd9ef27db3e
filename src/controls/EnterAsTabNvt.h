// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

// Dropped on a form, turns Enter into Tab: the focus moves to the next control in
// tab order (the previous one with Shift), unless a push button has the focus.
// It sees only the Enter that the focused control leaves unclaimed, so a
// multi-line editor keeps its own. Never shown, never enabled.
class TnvtEnterAsTab final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool EnterAsTab READ EnterAsTab WRITE SetEnterAsTab)

public:
    explicit TnvtEnterAsTab(QWidget* parent = nullptr);
    ~TnvtEnterAsTab() override;
    Q_DISABLE_COPY_MOVE(TnvtEnterAsTab)

    bool EnterAsTab() const { return FEnterAsTab; }
    void SetEnterAsTab(bool value) { FEnterAsTab = value; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool FEnterAsTab = true;
};
