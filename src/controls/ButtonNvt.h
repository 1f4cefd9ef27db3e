#pragma once

#include <QMenu>
#include <QPointer>
#include <QPushButton>

// The suite's push button: 75 x 22, and the two switches that tell the popup-menu
// attachment whether the button gets one of the suite's menus and which one.
// Enter on a focused button presses it, as on every form of the suite.
class TnvtButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(bool PopupMenuStd READ PopupMenuStd WRITE SetPopupMenuStd)
    Q_PROPERTY(bool PopupMenuCtx READ PopupMenuCtx WRITE SetPopupMenuCtx)
    Q_PROPERTY(QMenu* PopupMenu READ PopupMenu WRITE SetPopupMenu)

public:
    explicit TnvtButton(QWidget* parent = nullptr);
    TnvtButton(const QString& caption, QWidget* parent = nullptr);

    bool PopupMenuStd() const { return FPopupMenuStd; }
    void SetPopupMenuStd(bool value) { FPopupMenuStd = value; }
    bool PopupMenuCtx() const { return FPopupMenuCtx; }
    void SetPopupMenuCtx(bool value) { FPopupMenuCtx = value; }
    // The context menu; not owned (it belongs to its form).
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* menu) { FPopupMenu = menu; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool FPopupMenuStd = true;
    bool FPopupMenuCtx = true;
    QPointer<QMenu> FPopupMenu;
};
