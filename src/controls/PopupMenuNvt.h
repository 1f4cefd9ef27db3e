// SPDX-License-Identifier: MIT
#pragma once

#include <QMenu>
#include <QPointer>

#include <cstdint>

class QContextMenuEvent;
class TnvtEdtImgLst16;

// What a control of the suite publishes for AttachPopupMenus: whether it takes
// part ("PopupMenuStd"), which menu it asks for ("PopupMenuCtx": the help menu
// when true, else the edit menu), and the menu it was given ("PopupMenu", not
// owned, forgotten when it is destroyed), which its context-menu request pops
// up. The control derives from it after its widget class and declares the
// three properties with these accessors.
class TnvtPopupMenuSwitches {
public:
    bool PopupMenuStd() const { return FPopupMenuStd; }
    void SetPopupMenuStd(bool value) { FPopupMenuStd = value; }
    bool PopupMenuCtx() const { return FPopupMenuCtx; }
    void SetPopupMenuCtx(bool value) { FPopupMenuCtx = value; }
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* menu) { FPopupMenu = menu; }

protected:
    explicit TnvtPopupMenuSwitches(bool popupMenuCtx) : FPopupMenuCtx(popupMenuCtx) {}
    ~TnvtPopupMenuSwitches() = default;
    TnvtPopupMenuSwitches(const TnvtPopupMenuSwitches&) = delete;
    TnvtPopupMenuSwitches& operator=(const TnvtPopupMenuSwitches&) = delete;

    // Pops the menu up for a context-menu request and accepts it; false when the
    // control has no menu and its own handling goes on.
    bool PopUpMenu(QContextMenuEvent* event) const;

private:
    bool FPopupMenuStd = true;
    bool FPopupMenuCtx;
    QPointer<QMenu> FPopupMenu;
};

// The suite's popup menus: the standard Spanish edit menu of its text boxes
// and the one-item help menu of its other controls, drawn with the images of
// the icon library. A menu learns the control it pops up on from that
// control's context-menu request.
class TnvtPopupMenu : public QMenu {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtPopupMenu)

public:
    TnvtEdtImgLst16* Images() const { return FImages; }
    // The control the menu last popped up on (none before the first time).
    QWidget* PopupComponent() const { return FPopupComponent; }
    // Pops the menu up for control at a screen position.
    void PopupFor(QWidget* control, const QPoint& globalPos);
    // Makes the menu control's context menu (a text box that uses it directly).
    void UseFor(QWidget* control);
    // Notes control as the popup component whenever it asks for its context
    // menu: for controls that pop up their own "PopupMenu".
    void Watch(QWidget* control);

protected:
    // Raises ENvtError when the images cannot be loaded; the menu is then not created.
    explicit TnvtPopupMenu(QWidget* owner);
    QAction* AddItem(const QString& caption, int image, int helpContext);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TnvtEdtImgLst16* FImages = nullptr;
    QPointer<QWidget> FPopupComponent;
};

// Items of the edit menu, by position.
enum TEditItem : int {
    itmDeshacer = 0,
    itmCortar = 2,
    itmCopiar = 3,
    itmPegar = 4,
    itmBorrar = 6,
    itmSeleccionarTodo = 7,
    itmCalculadora = 9,
    itmQueEs = 10,
};

// The edit menu. It enables its items for the text box it pops up on, and
// gives its owner the select-all shortcut "Ctrl+S" for the focused text box.
class TnvtEditPopupMenu final : public TnvtPopupMenu {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtEditPopupMenu)

public:
    explicit TnvtEditPopupMenu(QWidget* owner);

    QAction* Item(TEditItem item) const { return actions().value(item); }
    // The select-all action, owned by the owner so that its form takes the shortcut.
    QAction* SelectAllAction() const { return FSelectAll; }
    // The control the items act on.
    QWidget* Target() const { return FTarget; }

    // Enables the items for the popup component and highlights the first one.
    void UpdateItems();
    // With a sender (an item) keeps the target; without one (the shortcut) takes
    // the focused text box, and answers false when the focus is on no text box.
    bool ResolveTarget(QObject* sender);

    void Undo(QObject* sender);
    void Cut(QObject* sender);
    void Copy(QObject* sender);
    void Paste(QObject* sender);
    // Deletes the selection with one Delete key press per character from its
    // start, or one press without a selection; nothing on a read-only text box.
    void Delete(QObject* sender);
    void SelectAll(QObject* sender);

private:
    void TextBoxOperation(QObject* sender, const char* slot);

    QPointer<QWidget> FTarget;
    QPointer<QAction> FSelectAll;
};

// The help menu of controls other than text boxes: "¿&Qué es esto?" alone.
class TnvtQueEsEstoPopupMenu final : public TnvtPopupMenu {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtQueEsEstoPopupMenu)

public:
    explicit TnvtQueEsEstoPopupMenu(QWidget* owner);
};

// Gives every control of the form that declares "PopupMenuStd" (true) one of
// the form's two menus in its "PopupMenu": the help menu when its
// "PopupMenuCtx" is true, else the edit menu. A form gets at most one menu of
// each kind; existing ones are reused.
void AttachPopupMenus(QWidget* form);

// Shows the help topic of the control's "HelpContext" at its top left corner,
// from the application's help source; nothing without a context, topic or source.
void ShowControlHelp(QWidget* control);

// Modifier keys of SimulateKeyPress.
using TShiftState = std::uint8_t;
constexpr TShiftState ssShift = 1 << 0;
constexpr TShiftState ssAlt = 1 << 1;
constexpr TShiftState ssCtrl = 1 << 2;

// Types a key (a Windows virtual-key code) with modifiers: Ctrl, Shift and Alt
// pressed in that order, the key pressed and released, the modifiers released
// in reverse. The events join the application's queue and go to the widget that
// has the keyboard when they are processed (the open popup menu, if any).
// Qt knows no extended keys: the flag changes nothing here.
void SimulateKeyPress(std::uint16_t key, TShiftState shift, bool extended);
