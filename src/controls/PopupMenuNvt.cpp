// SPDX-License-Identifier: MIT
#include "PopupMenuNvt.h"

#include "DataSetNvt.h"
#include "DialogsSp.h"
#include "ImgLstNvt.h"
#include "WindowsCalc.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <array>
#include <utility>

namespace {

// The suite's text boxes: a line, a memo, a rich edit.
bool IsTextBox(const QObject* control) {
    // qobject_cast also matches subclasses, TnvtMemo among them, and a null control matches none.
    return qobject_cast<const QLineEdit*>(control) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(control) != nullptr ||
           qobject_cast<const QTextEdit*>(control) != nullptr;
}

// Only the multi-line boxes have a QTextDocument; a QLineEdit or any other control gives nullptr,
// so callers test for a line edit first.
QTextDocument* DocumentOf(QObject* control) {
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        return memo->document();
    }
    if (auto* rich = qobject_cast<QTextEdit*>(control)) {
        return rich->document();
    }
    return nullptr;
}

// Selection start and length of a text box.
std::pair<int, int> SelectionOf(QObject* control) {
    // With nothing selected, the start is the caret position and the length is 0, as a text cursor
    // reports it for the multi-line boxes.
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        return {line->hasSelectedText() ? line->selectionStart() : line->cursorPosition(),
                static_cast<int>(line->selectedText().size())};
    }
    QTextCursor cursor;
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        cursor = memo->textCursor();
    } else if (auto* rich = qobject_cast<QTextEdit*>(control)) {
        cursor = rich->textCursor();
    }
    // Length is end minus start: a selection from 3 to 8 gives {3, 5}.
    return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

// Puts the caret at position, with nothing selected.
void PlaceCaret(QObject* control, int position) {
    // setPosition with the default move mode drops the selection; the cursor must be set back
    // because textCursor returns a copy.
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        line->setCursorPosition(position);
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        QTextCursor cursor = memo->textCursor();
        cursor.setPosition(position);
        memo->setTextCursor(cursor);
    } else if (auto* rich = qobject_cast<QTextEdit*>(control)) {
        QTextCursor cursor = rich->textCursor();
        cursor.setPosition(position);
        rich->setTextCursor(cursor);
    }
}

bool CanUndo(QObject* control) {
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        return line->isUndoAvailable();
    }
    QTextDocument* document = DocumentOf(control);
    return document != nullptr && document->isUndoAvailable();
}

bool HasText(QObject* control) {
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        return !line->text().isEmpty();
    }
    QTextDocument* document = DocumentOf(control);
    return document != nullptr && !document->isEmpty();
}

bool ClipboardHasText() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data != nullptr && data->hasText();
}

// A Boolean property of the control that is set; any other type counts as absent.
bool BooleanPropertySet(const QObject* control, const char* name) {
    // The type must be exactly Bool: a property holding int 1 or the string "true" counts as
    // unset, and so does an unknown name, whose QVariant is invalid.
    const QVariant value = control->property(name);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

void SendDeleteKey(QWidget* target) {
    // sendEvent delivers at once, so the deletion has happened when this returns; only a press is
    // sent, no release.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
}

int QtKeyOf(std::uint16_t virtualKey) {
    if ((virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z')) {
        return virtualKey; // Qt's codes for letters and digits are the same
    }
    // Twelve codes in order: 0x70 gives Key_F1 and 0x7B gives Key_F12.
    if (virtualKey >= 0x70 && virtualKey <= 0x7B) {
        return Qt::Key_F1 + (virtualKey - 0x70);
    }
    switch (virtualKey) {
    case 0x08:
        return Qt::Key_Backspace;
    case 0x09:
        return Qt::Key_Tab;
    case 0x0D:
        return Qt::Key_Return;
    case 0x10:
        return Qt::Key_Shift;
    case 0x11:
        return Qt::Key_Control;
    case 0x12:
        return Qt::Key_Alt;
    case 0x1B:
        return Qt::Key_Escape;
    case 0x20:
        return Qt::Key_Space;
    case 0x21:
        return Qt::Key_PageUp;
    case 0x22:
        return Qt::Key_PageDown;
    case 0x23:
        return Qt::Key_End;
    case 0x24:
        return Qt::Key_Home;
    case 0x25:
        return Qt::Key_Left;
    case 0x26:
        return Qt::Key_Up;
    case 0x27:
        return Qt::Key_Right;
    case 0x28:
        return Qt::Key_Down;
    case 0x2D:
        return Qt::Key_Insert;
    case 0x2E:
        return Qt::Key_Delete;
    default:
        return Qt::Key_unknown;
    }
}

// The widget that takes keyboard input now: the open popup's focus or the popup, else the focused widget.
QWidget* KeyboardReceiver() {
    // While a menu or other popup is open, it takes the keys even though another widget keeps the
    // focus.
    if (QWidget* popup = QApplication::activePopupWidget()) {
        return popup->focusWidget() != nullptr ? popup->focusWidget() : popup;
    }
    if (QWidget* focus = QApplication::focusWidget()) {
        return focus;
    }
    // This may be null when no window is active, and DeliverKeyPress then drops the keys.
    return QApplication::activeWindow();
}

void DeliverKeyPress(std::uint16_t virtualKey, TShiftState shift) {
    QWidget* receiver = KeyboardReceiver();
    if (receiver == nullptr) {
        return;
    }
    struct TModifier {
        TShiftState Bit;
        Qt::Key Key;
        Qt::KeyboardModifier Modifier;
    };
    // The array order sets the press order (Ctrl, Shift, Alt) and, walked backwards, the release
    // order.
    static constexpr std::array<TModifier, 3> kModifiers = {{
        {ssCtrl, Qt::Key_Control, Qt::ControlModifier},
        {ssShift, Qt::Key_Shift, Qt::ShiftModifier},
        {ssAlt, Qt::Key_Alt, Qt::AltModifier},
    }};
    // Trace for Ctrl+Shift: the Ctrl press carries no modifiers, the Shift press carries Ctrl, the
    // key's press and release carry both, the Shift release carries both and the Ctrl release
    // carries Ctrl only.
    Qt::KeyboardModifiers held;
    for (const TModifier& modifier : kModifiers) {
        if ((shift & modifier.Bit) != 0) {
            // A modifier key's own event carries the state before it, as keyboards report it.
            QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyPress, modifier.Key, held));
            held |= modifier.Modifier;
        }
    }
    const int key = QtKeyOf(virtualKey);
    QString text;
    // Text is set only without Ctrl or Alt. Virtual key 'B' gives Qt::Key_B with text "b", or "B"
    // with Shift. Digits and space give themselves as text, and every other key gives none.
    if ((held & (Qt::ControlModifier | Qt::AltModifier)) == 0) {
        if (key >= Qt::Key_A && key <= Qt::Key_Z) {
            text = QChar((held & Qt::ShiftModifier) != 0 ? key : key - 'A' + 'a');
        } else if ((key >= Qt::Key_0 && key <= Qt::Key_9) || key == Qt::Key_Space) {
            text = QChar(key);
        }
    }
    QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyPress, key, held, text));
    QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyRelease, key, held, text));
    // Each release carries the modifiers still held, its own included, and is removed from held
    // only afterwards.
    for (auto it = kModifiers.rbegin(); it != kModifiers.rend(); ++it) {
        if ((shift & it->Bit) != 0) {
            QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyRelease, it->Key, held));
            held &= ~it->Modifier;
        }
    }
}

// 40 is 0x28, which QtKeyOf turns into Qt::Key_Down.
constexpr std::uint16_t kVkDown = 40;

} // namespace

TnvtPopupMenu::TnvtPopupMenu(QWidget* owner) : QMenu(owner) {
    // Parented to the menu. Its constructor loads the edit images and can raise ENvtError, which
    // then leaves this constructor as well.
    FImages = new TnvtEdtImgLst16(this);
}

void TnvtPopupMenu::PopupFor(QWidget* control, const QPoint& globalPos) {
    // Stored before popup because popup emits aboutToShow, and the handlers connected to it read
    // PopupComponent.
    FPopupComponent = control;
    popup(globalPos);
}

void TnvtPopupMenu::UseFor(QWidget* control) {
    // With CustomContextMenu, Qt emits customContextMenuRequested with a position local to the
    // widget that got the event, instead of calling the control's own context-menu handling.
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(control, &QWidget::customContextMenuRequested, this, [this, control](const QPoint& pos) {
        // A scrolling text box reports the position in its viewport.
        auto* area = qobject_cast<QAbstractScrollArea*>(control);
        const QWidget* origin = area != nullptr ? area->viewport() : control;
        PopupFor(control, origin->mapToGlobal(pos));
    });
}

void TnvtPopupMenu::Watch(QWidget* control) {
    control->installEventFilter(this);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) {
        // The viewport passes its context-menu events to the area without sending them.
        area->viewport()->installEventFilter(this);
    }
}

bool TnvtPopupMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu && watched->isWidgetType()) {
        auto* control = static_cast<QWidget*>(watched);
        auto* area = qobject_cast<QAbstractScrollArea*>(control->parentWidget());
        // An event on a scroll area's viewport is credited to the area, so the text box itself,
        // not its viewport, becomes PopupComponent. The filter only records the control and never
        // shows the menu.
        FPopupComponent = area != nullptr && area->viewport() == control ? area : control;
    }
    return QMenu::eventFilter(watched, event);
}

QAction* TnvtPopupMenu::AddItem(const QString& caption, int image, int helpContext) {
    QAction* item = addAction(caption);
    // A negative image means no icon; an index past the list gives a null icon, because
    // QList::value returns a default value.
    if (image >= 0) {
        item->setIcon(FImages->Icon(image));
    }
    item->setProperty("HelpContext", helpContext);
    return item;
}

TnvtEditPopupMenu::TnvtEditPopupMenu(QWidget* owner) : TnvtPopupMenu(owner) {
    // Each action calls its handler with the action as sender, which tells ResolveTarget to use
    // the control recorded when the menu opened.
    const auto item = [this](const QString& caption, int image, int helpContext,
                             void (TnvtEditPopupMenu::*run)(QObject*)) {
        QAction* action = AddItem(caption, image, helpContext);
        connect(action, &QAction::triggered, this, [this, action, run] { (this->*run)(action); });
    };
    item(QStringLiteral("&Deshacer"), imgDeshacer, 1107, &TnvtEditPopupMenu::Undo);
    addSeparator();
    item(QStringLiteral("Cor&tar"), imgCortar, 1108, &TnvtEditPopupMenu::Cut);
    item(QStringLiteral("&Copiar"), imgCopiar, 1109, &TnvtEditPopupMenu::Copy);
    item(QStringLiteral("&Pegar"), imgPegar, 1110, &TnvtEditPopupMenu::Paste);
    addSeparator();
    item(QStringLiteral("Borr&ar"), imgBorrar, 1111, &TnvtEditPopupMenu::Delete);
    item(QStringLiteral("&Seleccionar todo"), -1, 1112, &TnvtEditPopupMenu::SelectAll);
    addSeparator();
    connect(AddItem(QStringLiteral("Ca&lculadora"), imgCalc, 1380), &QAction::triggered, this,
            [] { ShowCalculator(); });
    connect(AddItem(QString::fromUtf8("¿&Qué es esto?"), imgQueEs, 1384), &QAction::triggered, this,
            [this] { ShowControlHelp(PopupComponent()); });
    connect(this, &QMenu::aboutToShow, this, &TnvtEditPopupMenu::UpdateItems);

    // The window-wide shortcut needs a widget to live on, so without an owner there is no
    // FSelectAll.
    if (owner != nullptr) {
        FSelectAll = new QAction(QStringLiteral("&Seleccionar todo"), owner);
        FSelectAll->setObjectName(QStringLiteral("actSeleccionarTodo"));
        FSelectAll->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
        FSelectAll->setShortcutContext(Qt::WindowShortcut);
        owner->addAction(FSelectAll);
        // A shortcut passes a null sender, so SelectAll acts on whichever text box has the focus.
        connect(FSelectAll, &QAction::triggered, this, [this] { SelectAll(nullptr); });
    }
}

void TnvtEditPopupMenu::UpdateItems() {
    FTarget = PopupComponent();
    QWidget* target = FTarget;
    const bool isEdit = IsTextBox(target);
    // A control that is no text box yields 0, which disables Cut and Copy; Delete stays enabled
    // for any text box, with or without a selection.
    const int selected = isEdit ? SelectionOf(target).second : 0;
    Item(itmDeshacer)->setEnabled(isEdit && CanUndo(target));
    Item(itmCortar)->setEnabled(selected > 0);
    Item(itmCopiar)->setEnabled(selected > 0);
    Item(itmPegar)->setEnabled(isEdit && ClipboardHasText());
    Item(itmBorrar)->setEnabled(isEdit);
    Item(itmSeleccionarTodo)->setEnabled(isEdit && HasText(target));
    // The queued Down key reaches the menu once it is open as the active popup, moving its
    // highlight onto an item.
    SimulateKeyPress(kVkDown, 0, false);
}

bool TnvtEditPopupMenu::ResolveTarget(QObject* sender) {
    // From a menu item: FTarget was set by UpdateItems when the menu opened.
    if (sender != nullptr) {
        return true;
    }
    // From the shortcut: the focused widget becomes the target only if it is a text box; otherwise
    // the operation does nothing.
    QWidget* focused = QApplication::focusWidget();
    if (!IsTextBox(focused)) {
        return false;
    }
    FTarget = focused;
    return true;
}

void TnvtEditPopupMenu::TextBoxOperation(QObject* sender, const char* slot) {
    // FTarget is checked again because the control recorded at show time need not be a text box.
    if (ResolveTarget(sender) && IsTextBox(FTarget)) {
        // Called by name through the meta-object system; undo, cut, copy, paste and selectAll are
        // public slots of all three Qt text widgets.
        QMetaObject::invokeMethod(FTarget, slot);
    }
}

void TnvtEditPopupMenu::Undo(QObject* sender) {
    TextBoxOperation(sender, "undo");
}

void TnvtEditPopupMenu::Cut(QObject* sender) {
    TextBoxOperation(sender, "cut");
}

void TnvtEditPopupMenu::Copy(QObject* sender) {
    TextBoxOperation(sender, "copy");
}

void TnvtEditPopupMenu::Paste(QObject* sender) {
    TextBoxOperation(sender, "paste");
}

void TnvtEditPopupMenu::SelectAll(QObject* sender) {
    TextBoxOperation(sender, "selectAll");
}

void TnvtEditPopupMenu::Delete(QObject* sender) {
    if (!ResolveTarget(sender) || !IsTextBox(FTarget)) {
        return;
    }
    QWidget* target = FTarget;
    // Qt's own text boxes call their read-only switch "readOnly".
    if (BooleanPropertySet(target, "ReadOnly") || BooleanPropertySet(target, "readOnly") ||
        BooleanPropertySet(target, "NoEditable")) {
        return;
    }
    // A data-aware text box stops deleting as soon as its record is no longer being edited.
    const QVariant source = target->property("DataSource");
    // Read only when the property holds exactly a TnvtDataSource pointer; the QPointer turns null
    // if the source is destroyed while the keys are handled.
    const QPointer<TnvtDataSource> dataSource =
        source.metaType() == QMetaType::fromType<TnvtDataSource*>() ? source.value<TnvtDataSource*>() : nullptr;
    const auto [start, length] = SelectionOf(target);
    if (length <= 0) {
        // With no selection, a single Delete key acts at the caret.
        SendDeleteKey(target);
        return;
    }
    // The selection collapses to its start and is removed one Delete key at a time, so each
    // character goes through the control's own key handling: a selection {4, 3} becomes three
    // Delete keys at position 4.
    PlaceCaret(target, start);
    for (int i = 0; i < length && FTarget != nullptr; ++i) {
        SendDeleteKey(FTarget);
        // After each key the dataset is checked, and once an active dataset has left Edit and
        // Insert, the remaining keys are not sent.
        if (dataSource && dataSource->DataSet() != nullptr && dataSource->DataSet()->Active() &&
            dataSource->State() != TDataSetState::Edit && dataSource->State() != TDataSetState::Insert) {
            break;
        }
    }
}

TnvtQueEsEstoPopupMenu::TnvtQueEsEstoPopupMenu(QWidget* owner) : TnvtPopupMenu(owner) {
    connect(AddItem(QString::fromUtf8("¿&Qué es esto?"), imgQueEs, 1384), &QAction::triggered, this,
            [this] { ShowControlHelp(PopupComponent()); });
    connect(this, &QMenu::aboutToShow, this, [] { SimulateKeyPress(kVkDown, 0, false); });
}

bool TnvtPopupMenuSwitches::PopUpMenu(QContextMenuEvent* event) const {
    // False leaves the event to the caller when no menu is set.
    if (FPopupMenu == nullptr) {
        return false;
    }
    // Shown without PopupFor, so this path does not set PopupComponent itself.
    FPopupMenu->popup(event->globalPos());
    event->accept();
    return true;
}

void AttachPopupMenus(QWidget* form) {
    // Menus the form already has are reused; only missing ones are created, parented to the form.
    TnvtEditPopupMenu* editMenu = form->findChild<TnvtEditPopupMenu*>();
    TnvtQueEsEstoPopupMenu* helpMenu = form->findChild<TnvtQueEsEstoPopupMenu*>();
    if (editMenu == nullptr) {
        editMenu = new TnvtEditPopupMenu(form);
    }
    if (helpMenu == nullptr) {
        helpMenu = new TnvtQueEsEstoPopupMenu(form);
    }
    for (QWidget* control : form->findChildren<QWidget*>()) {
        const QVariant standard = control->property("PopupMenuStd");
        // Only controls whose PopupMenuStd property exists and is true take part; an absent
        // property gives an invalid QVariant and the control is skipped.
        if (!standard.isValid() || !standard.toBool()) {
            continue;
        }
        // PopupMenuCtx true picks the help-only menu; anything else, an absent property included,
        // picks the edit menu.
        TnvtPopupMenu* menu = control->property("PopupMenuCtx").toBool() ? static_cast<TnvtPopupMenu*>(helpMenu)
                                                                         : static_cast<TnvtPopupMenu*>(editMenu);
        // Stored as QMenu* in the PopupMenu property; Watch then lets the menu record this control
        // as PopupComponent on its context-menu events.
        control->setProperty("PopupMenu", QVariant::fromValue(static_cast<QMenu*>(menu)));
        menu->Watch(control);
    }
}

void ShowControlHelp(QWidget* control) {
    if (control == nullptr) {
        return;
    }
    const QVariant context = control->property("HelpContext");
    // A control without a HelpContext property gets no help; a value that toInt cannot convert
    // gives 0.
    if (!context.isValid()) {
        return;
    }
    // The help is placed at the control's top-left corner in screen coordinates.
    ShowApplicationHelp(context.toInt(), QString(), control->mapToGlobal(QPoint(0, 0)), control);
}

// Returns at once: the receiver is chosen and the events are posted only when the zero-delay timer
// fires in qApp's event loop, with key and shift copied into the lambda.
void SimulateKeyPress(std::uint16_t key, TShiftState shift, bool extended) {
    (void)extended;
    // Like the system's input queue: the receiver is found when the keys are processed.
    QTimer::singleShot(0, qApp, [key, shift] { DeliverKeyPress(key, shift); });
}
