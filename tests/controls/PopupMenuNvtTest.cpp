// SPDX-License-Identifier: MIT
#include "PopupMenuNvt.h"

#include "ButtonNvt.h"
#include "DataSetNvt.h"
#include "DialogsSp.h"
#include "IconLibraryPath.h"
#include "ImgLstNvt.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQueryModel>
#include <QTableView>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the event loop until the condition holds or two seconds pass.
bool ProcessUntil(const std::function<bool()>& condition) {
    // Polls the condition, processing events for up to 20 ms per round. It checks once more after
    // the two-second limit, so a change that arrives late still counts.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 2000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

// Five rounds of processing let events posted while earlier events were being handled get
// delivered before the next check.
void ProcessPending() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Shows and activates the window, then waits, because activation arrives asynchronously. Returns
// false if the window does not become active within two seconds.
bool ShowActive(QWidget* window) {
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return ProcessUntil([window] { return QApplication::activeWindow() == window; });
}

// A control that declares the popup-menu switches, as the suite's buttons and grids do.
template <typename TControl = QWidget> TControl* NewSwitchedControl(QWidget* parent, bool standard, bool contextHelp) {
    // Sets PopupMenuStd and PopupMenuCtx, the switches the tests expect AttachPopupMenus to act
    // on. PopupMenu is declared holding a null QMenu*, so the property exists for the menu to be
    // stored in.
    auto* control = new TControl(parent);
    control->setProperty("PopupMenuStd", standard);
    control->setProperty("PopupMenuCtx", contextHelp);
    control->setProperty("PopupMenu", QVariant::fromValue(static_cast<QMenu*>(nullptr)));
    return control;
}

// Reads the menu pointer back from the PopupMenu property; it is null when the property is missing
// or holds no menu.
QMenu* PopupMenuOf(const QObject* control) {
    return control->property("PopupMenu").value<QMenu*>();
}

// Renders at 16 pixels, the size the edit image list uses, so menu icons compare with the list's
// images.
QImage ImageOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Counts the Delete key presses a control receives.
class TDeleteCounter final : public QObject {
public:
    int Presses = 0;

protected:
    // Only counts and never consumes: returning the base result lets each Delete press reach the
    // text box, so the deletions still happen.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
            ++Presses;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Writes down the key events a control receives.
class TKeyRecorder final : public QObject {
public:
    std::vector<std::string> Keys;

protected:
    // Logs each key event as "+" for a press or "-" for a release, then the key name, the modifier
    // bits and the text; for example, pressing Shift+A logs "+A/<Shift bits>/A". Returning true
    // swallows the event, so the line edit's text is never changed.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            Keys.push_back((event->type() == QEvent::KeyPress ? "+" : "-") +
                           QKeySequence(key->key()).toString().toStdString() + "/" +
                           std::to_string(key->modifiers().toInt()) + "/" + key->text().toStdString());
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Returns one flag per action in menu order, separators included, so the tests can index it with
// the itm constants.
std::vector<bool> EnabledItems(const QMenu& menu) {
    std::vector<bool> enabled;
    for (const QAction* action : menu.actions()) {
        enabled.push_back(action->isEnabled());
    }
    return enabled;
}

} // namespace

// The form holds a TnvtButton, a switched grid inside a panel, a control with its own menu and a
// plain line edit. Attaching must create exactly one edit menu and one help menu for the whole
// form. The grid gets the edit menu, the button gets the help menu, an existing menu is kept, and
// a control without the switches gets no PopupMenu property.
TEST(PopupMenuNvt, AttachGivesEachSwitchedControlOneOfTheFormsTwoMenus) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    QWidget form;
    auto* panel = new QWidget(&form);
    auto* button = new TnvtButton(QStringLiteral("Aceptar"), &form);
    auto* grid = NewSwitchedControl<QTableView>(panel, true, false);
    QWidget* own = NewSwitchedControl(&form, false, true);
    auto* ownMenu = new QMenu(&form);
    own->setProperty("PopupMenu", QVariant::fromValue(ownMenu));
    auto* plain = new QLineEdit(panel);

    AttachPopupMenus(&form);
    const auto editMenus = form.findChildren<TnvtEditPopupMenu*>();
    const auto helpMenus = form.findChildren<TnvtQueEsEstoPopupMenu*>();
    ASSERT_EQ(editMenus.size(), 1);
    ASSERT_EQ(helpMenus.size(), 1);
    EXPECT_EQ(PopupMenuOf(button), helpMenus.front());
    EXPECT_EQ(PopupMenuOf(grid), editMenus.front());
    EXPECT_EQ(PopupMenuOf(own), ownMenu);
    EXPECT_FALSE(plain->property("PopupMenu").isValid());

    // Calling Attach a second time must not add menus; the unchanged lists of children show it
    // reuses the ones it made.
    AttachPopupMenus(&form);
    EXPECT_EQ(form.findChildren<TnvtEditPopupMenu*>(), editMenus);
    EXPECT_EQ(form.findChildren<TnvtQueEsEstoPopupMenu*>(), helpMenus);

    // The button pops its menu up itself; the menu learns that it opened on the button.
    ASSERT_TRUE(ShowActive(&form));
    // sendEvent delivers the request synchronously, so the menu is already visible when the next
    // line checks it.
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(button, &request);
    EXPECT_TRUE(helpMenus.front()->isVisible());
    EXPECT_EQ(helpMenus.front()->PopupComponent(), button);
    // The menu is hidden and pending events are processed before the next request, so the grid's
    // menu opens from a clean state.
    helpMenus.front()->hide();
    ProcessPending();
    // A grid gets its context-menu requests in its viewport.
    QContextMenuEvent gridRequest(QContextMenuEvent::Mouse, QPoint(2, 2), grid->mapToGlobal(QPoint(2, 2)));
    // PopupComponent must name the grid itself, not the viewport that received the event.
    QApplication::sendEvent(grid->viewport(), &gridRequest);
    EXPECT_EQ(editMenus.front()->PopupComponent(), grid);
}

// An edit menu the form already owns is reused: no second edit menu is made, the help menu is
// still added, and the switched control gets the existing menu.
TEST(PopupMenuNvt, FormThatHoldsAnEditMenuKeepsIt) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    QWidget form;
    auto* held = new TnvtEditPopupMenu(&form);
    QWidget* grid = NewSwitchedControl(&form, true, false);
    AttachPopupMenus(&form);
    EXPECT_EQ(form.findChildren<TnvtEditPopupMenu*>(), QList<TnvtEditPopupMenu*>{held});
    EXPECT_EQ(form.findChildren<TnvtQueEsEstoPopupMenu*>().size(), 1);
    EXPECT_EQ(PopupMenuOf(grid), held);

    // Its memo uses the menu directly.
    auto* memo = new QPlainTextEdit(QStringLiteral("uno"), &form);
    held->UseFor(memo);
    ASSERT_TRUE(ShowActive(&form));
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(3, 3), memo->viewport()->mapToGlobal(QPoint(3, 3)));
    QApplication::sendEvent(memo->viewport(), &request);
    EXPECT_TRUE(held->isVisible());
    EXPECT_EQ(held->Target(), memo);
    EXPECT_TRUE(held->Item(itmSeleccionarTodo)->isEnabled());
    held->hide();
    ProcessPending();
}

TEST(PopupMenuNvt, MenusCarryTheirCaptionsImagesAndHelpContexts) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    struct TItem {
        const char* Caption; // nullptr: separator
        int Image;
        int HelpContext;
    };
    // The expected edit menu, separators included, with each item's image index (-1 for no icon)
    // and help context. The help menu holds only the last of these items.
    const std::vector<TItem> editItems = {
        {"&Deshacer", imgDeshacer, 1107},
        {nullptr, -1, 0},
        {"Cor&tar", imgCortar, 1108},
        {"&Copiar", imgCopiar, 1109},
        {"&Pegar", imgPegar, 1110},
        {nullptr, -1, 0},
        {"Borr&ar", imgBorrar, 1111},
        {"&Seleccionar todo", -1, 1112},
        {nullptr, -1, 0},
        {"Ca&lculadora", imgCalc, 1380},
        {"¿&Qué es esto?", imgQueEs, 1384},
    };
    QWidget form;
    TnvtEditPopupMenu edit(&form);
    TnvtQueEsEstoPopupMenu help(&form);
    const TnvtEdtImgLst16 images;
    // Compares the number of actions first. Then, for each action, it checks whether it is a
    // separator, its caption, its HelpContext property and its icon; the icon must be null for -1
    // or render the same as that index in a fresh TnvtEdtImgLst16.
    const auto check = [&images](const QMenu& menu, const std::vector<TItem>& items) {
        ASSERT_EQ(menu.actions().size(), static_cast<qsizetype>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            const QAction* action = menu.actions()[static_cast<qsizetype>(i)];
            SCOPED_TRACE("item " + std::to_string(i));
            EXPECT_EQ(action->isSeparator(), items[i].Caption == nullptr);
            if (items[i].Caption == nullptr) {
                continue;
            }
            EXPECT_EQ(action->text(), QString::fromUtf8(items[i].Caption));
            EXPECT_EQ(action->property("HelpContext").toInt(), items[i].HelpContext);
            if (items[i].Image < 0) {
                EXPECT_TRUE(action->icon().isNull());
            } else {
                EXPECT_EQ(ImageOf(action->icon()), ImageOf(images.Icon(items[i].Image)));
            }
        }
    };
    check(edit, editItems);
    check(help, {{"¿&Qué es esto?", imgQueEs, 1384}});

    // The select-all action's parent is the form, not the menu, and it is added to the form's
    // actions. This lets its Ctrl+S shortcut fire from the form, which the Ctrl+S test relies on.
    QAction* selectAll = edit.SelectAllAction();
    ASSERT_NE(selectAll, nullptr);
    EXPECT_EQ(selectAll->parent(), &form);
    EXPECT_TRUE(form.actions().contains(selectAll));
    EXPECT_EQ(selectAll->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
}

TEST(PopupMenuNvt, EditItemsFollowTheControlTheMenuOpensOn) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    struct TCase {
        const char* Name;
        std::function<QWidget*(QWidget*)> Make;
        bool ClipboardText;
        // Deshacer, Cortar, Copiar, Pegar, Borrar, Seleccionar todo
        std::vector<bool> Enabled;
    };
    // insert counts as typing, so the line has an undo step, and the first four characters are
    // then selected.
    const auto typedLine = [](QWidget* parent) {
        auto* line = new QLineEdit(parent);
        line->insert("hola mundo"); // typed, so it can be undone
        line->setSelection(0, 4);
        return line;
    };
    // Selects positions 2 to 7, across the line break. Read-only is set after the typing, so the
    // memo still has an undo step.
    const auto typedMemo = [](QWidget* parent, bool readOnly) {
        auto* memo = new QPlainTextEdit(parent);
        memo->insertPlainText("hola\nmundo");
        QTextCursor cursor = memo->textCursor();
        cursor.setPosition(2);
        cursor.setPosition(7, QTextCursor::KeepAnchor);
        memo->setTextCursor(cursor);
        memo->setReadOnly(readOnly);
        return memo;
    };
    const std::vector<TCase> cases = {
        {"editable line with a selection", typedLine, true, {true, true, true, true, true, true}},
        {"editable memo with a selection",
         [&](QWidget* p) { return typedMemo(p, false); },
         true,
         {true, true, true, true, true, true}},
        {"read-only memo with a selection",
         [&](QWidget* p) { return typedMemo(p, true); },
         true,
         {true, true, true, true, true, true}},
        {"empty line, empty clipboard",
         [](QWidget* p) { return new QLineEdit(p); },
         false,
         {false, false, false, false, true, false}},
        {"memo with text set, nothing selected",
         [](QWidget* p) { return new QPlainTextEdit(QStringLiteral("uno\ndos"), p); },
         true,
         {false, false, false, true, true, true}},
        {"not a text box",
         [](QWidget* p) { return new QPushButton(QStringLiteral("Aceptar"), p); },
         true,
         {false, false, false, false, false, false}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QWidget form;
        QWidget* control = c.Make(&form);
        TnvtEditPopupMenu menu(&form);
        // The clipboard is set before the menu opens because the cases expect Pegar to follow its
        // contents at that moment.
        if (c.ClipboardText) {
            QGuiApplication::clipboard()->setText(QStringLiteral("pegado"));
        } else {
            QGuiApplication::clipboard()->clear();
        }
        ASSERT_TRUE(ShowActive(&form));

        // Target and the enabled flags are read right after PopupFor returns.
        menu.PopupFor(control, form.mapToGlobal(QPoint(5, 5)));
        EXPECT_EQ(menu.Target(), control);
        const std::vector<bool> enabled = EnabledItems(menu);
        EXPECT_EQ(std::vector<bool>({enabled[itmDeshacer], enabled[itmCortar], enabled[itmCopiar], enabled[itmPegar],
                                     enabled[itmBorrar], enabled[itmSeleccionarTodo]}),
                  c.Enabled);
        // Calculadora and Qué es esto stay enabled whatever the control is.
        EXPECT_TRUE(enabled[itmCalculadora]);
        EXPECT_TRUE(enabled[itmQueEs]);
        // The menu opens with its first enabled item highlighted.
        QAction* first = nullptr;
        // Separators are skipped. In the button case all six edit items are off, so the first
        // enabled action is Calculadora.
        for (QAction* action : menu.actions()) {
            if (first == nullptr && action->isEnabled() && !action->isSeparator()) {
                first = action;
            }
        }
        // The highlight may come after the popup, so it is polled instead of checked once.
        EXPECT_TRUE(ProcessUntil([&] { return menu.activeAction() == first; }));
        menu.hide();
        ProcessPending();
    }
}

// Runs the same steps on a line edit and a memo. Each step opens the menu on the box and triggers
// one item, so every item must act on the box the menu opened on.
TEST(PopupMenuNvt, ItemsRunTheTextBoxesOwnEditing) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    for (const bool memo : {false, true}) {
        SCOPED_TRACE(memo ? "memo" : "line");
        QWidget form;
        TnvtEditPopupMenu menu(&form);
        QWidget* box = nullptr;
        std::function<QString()> text;
        std::function<void(int, int)> select;
        if (memo) {
            auto* edit = new QPlainTextEdit(&form);
            edit->insertPlainText("hola mundo");
            box = edit;
            text = [edit] { return edit->toPlainText(); };
            select = [edit](int start, int length) {
                QTextCursor cursor = edit->textCursor();
                cursor.setPosition(start);
                cursor.setPosition(start + length, QTextCursor::KeepAnchor);
                edit->setTextCursor(cursor);
            };
        } else {
            auto* edit = new QLineEdit(&form);
            edit->insert("hola mundo");
            box = edit;
            text = [edit] { return edit->text(); };
            select = [edit](int start, int length) { edit->setSelection(start, length); };
        }
        ASSERT_TRUE(ShowActive(&form));
        // Opens the menu on the box each time, then hides it and processes pending events, so no
        // step leaks into the next.
        const auto click = [&](TEditItem item) {
            menu.PopupFor(box, form.mapToGlobal(QPoint(5, 5)));
            menu.Item(item)->trigger();
            menu.hide();
            ProcessPending();
        };

        // Worked sequence: copying "hola" leaves the text unchanged. Cutting "mundo" leaves "hola
        // ", and undo restores "hola mundo". Pasting "mundo" over "hola" gives "mundo mundo", and
        // select all then selects all eleven characters.
        select(0, 4);
        click(itmCopiar);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "hola");
        EXPECT_EQ(text(), "hola mundo");
        select(5, 5);
        click(itmCortar);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "mundo");
        EXPECT_EQ(text(), "hola ");
        click(itmDeshacer);
        EXPECT_EQ(text(), "hola mundo");
        select(0, 4);
        click(itmPegar);
        EXPECT_EQ(text(), "mundo mundo");
        select(0, 0);
        click(itmSeleccionarTodo);
        EXPECT_EQ(memo ? static_cast<QPlainTextEdit*>(box)->textCursor().selectedText()
                       : static_cast<QLineEdit*>(box)->selectedText(),
                  "mundo mundo");
    }
}

// Borrar is expected to delete by sending Delete key presses, one per selected character, starting
// from the selection's start. The counter checks how many presses were sent.
TEST(PopupMenuNvt, DeleteRemovesTheSelectionWithOneKeyPressPerCharacterFromItsStart) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    struct TCase {
        const char* Name;
        bool Memo;
        int Start;
        int Length;
        const char* Property; // a Boolean switch set on the text box, or nullptr
        const char* Expected;
        int Presses;
        int Caret;
    };
    // For "abcdefgh" with positions 2 to 5 selected, three presses from position 2 remove "cde",
    // giving "abfgh" with the caret at 2, and a selection made backwards gives the same result.
    // With nothing selected, one press removes "c". In the memo, positions 4 to 7 cover "d", the
    // line break and "e", leaving "ab\ncfgh".
    const std::vector<TCase> cases = {
        {"three selected", false, 2, 3, nullptr, "abfgh", 3, 2},
        {"three selected backwards", false, 5, -3, nullptr, "abfgh", 3, 2},
        {"nothing selected", false, 2, 0, nullptr, "abdefgh", 1, 2},
        {"read-only", false, 2, 3, "readOnly", "abcdefgh", 0, -1},
        {"NoEditable", false, 2, 3, "NoEditable", "abcdefgh", 0, -1},
        {"ReadOnly of a suite control", false, 2, 3, "ReadOnly", "abcdefgh", 0, -1},
        {"memo across a line end", true, 4, 3, nullptr, "ab\ncfgh", 3, 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QWidget form;
        TnvtEditPopupMenu menu(&form);
        QWidget* box = nullptr;
        if (c.Memo) {
            auto* memo = new QPlainTextEdit(QStringLiteral("ab\ncd\nefgh"), &form);
            QTextCursor cursor = memo->textCursor();
            cursor.setPosition(c.Start);
            cursor.setPosition(c.Start + c.Length, QTextCursor::KeepAnchor);
            memo->setTextCursor(cursor);
            box = memo;
        } else {
            auto* line = new QLineEdit(QStringLiteral("abcdefgh"), &form);
            line->setSelection(c.Start, c.Length);
            box = line;
        }
        // Properties are set by name. "readOnly" sets QLineEdit's own read-only property, while
        // "NoEditable" and "ReadOnly" become dynamic properties; in all three cases the box must
        // get no presses.
        if (c.Property != nullptr) {
            box->setProperty(c.Property, true);
        }
        TDeleteCounter counter;
        box->installEventFilter(&counter);
        ASSERT_TRUE(ShowActive(&form));

        menu.PopupFor(box, form.mapToGlobal(QPoint(5, 5)));
        menu.Item(itmBorrar)->trigger();
        menu.hide();
        ProcessPending();
        if (c.Memo) {
            auto* memo = static_cast<QPlainTextEdit*>(box);
            EXPECT_EQ(memo->toPlainText(), c.Expected);
            EXPECT_EQ(memo->textCursor().position(), c.Caret);
        } else {
            auto* line = static_cast<QLineEdit*>(box);
            EXPECT_EQ(line->text(), c.Expected);
            // A Caret of -1 marks the read-only cases, where only the unchanged text is checked.
            if (c.Caret >= 0) {
                EXPECT_EQ(line->cursorPosition(), c.Caret);
                EXPECT_FALSE(line->hasSelectedText());
            }
        }
        EXPECT_EQ(counter.Presses, c.Presses);
    }
}

// A data-aware text box stops after the first key press when its record is only
// being browsed, and deletes the whole selection while it is edited.
TEST(PopupMenuNvt, DeleteStopsWhenTheRecordOfADataAwareBoxIsNotEdited) {
    // The inner braces destroy the connection handle, the model and the data set before
    // removeDatabase, which expects no live handle to the connection.
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    {
        // A named in-memory connection with a one-row model gives the data set a record it can
        // Edit.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("delete"));
        database.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(database.open());
        QSqlQueryModel model;
        model.setQuery(QStringLiteral("SELECT 'x' AS NOMBRE"), database);
        TnvtDataSet dataSet(&model);
        TnvtDataSource source;
        source.SetDataSet(&dataSet);
        for (const bool edited : {false, true}) {
            SCOPED_TRACE(edited ? "edited" : "browsed");
            // The first pass calls Cancel, so the data set is only browsing. The line is linked to
            // the data set through its DataSource property.
            edited ? dataSet.Edit() : dataSet.Cancel();
            QWidget form;
            TnvtEditPopupMenu menu(&form);
            auto* line = new QLineEdit(QStringLiteral("abcdefgh"), &form);
            line->setProperty("DataSource", QVariant::fromValue(&source));
            line->setSelection(2, 3);
            TDeleteCounter counter;
            line->installEventFilter(&counter);
            ASSERT_TRUE(ShowActive(&form));
            menu.PopupFor(line, form.mapToGlobal(QPoint(5, 5)));
            menu.Item(itmBorrar)->trigger();
            menu.hide();
            ProcessPending();
            // While browsing, one press deletes only "c", giving "abdefgh". While editing, three
            // presses delete "cde", giving "abfgh".
            EXPECT_EQ(counter.Presses, edited ? 3 : 1);
            EXPECT_EQ(line->text(), edited ? QStringLiteral("abfgh") : QStringLiteral("abdefgh"));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("delete"));
}

// With the button focused, Ctrl+S must change nothing and leave the menu without a target. With
// the line focused, Ctrl+S selects all the line's text and makes the line the target, even though
// the menu was never opened.
TEST(PopupMenuNvt, CtrlSSelectsAllOfTheFocusedTextBoxOnly) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* line = new QLineEdit(QStringLiteral("hola mundo"), &form);
    auto* button = new QPushButton(QStringLiteral("Aceptar"), &form);
    layout->addWidget(line);
    layout->addWidget(button);
    TnvtEditPopupMenu menu(&form);
    ASSERT_TRUE(ShowActive(&form));

    button->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return QApplication::focusWidget() == button; }));
    SimulateKeyPress('S', ssCtrl, false);
    // Events are processed before the check, so a Ctrl+S that had acted on the line would already
    // show.
    ProcessPending();
    EXPECT_FALSE(line->hasSelectedText());
    EXPECT_EQ(menu.Target(), nullptr);

    line->setFocus();
    // The caret is placed inside the text so the check proves the whole text was selected, not
    // just the part from the caret to the end, which would be "a mundo".
    line->setCursorPosition(3);
    ASSERT_TRUE(ProcessUntil([&] { return QApplication::focusWidget() == line; }));
    SimulateKeyPress('S', ssCtrl, false);
    EXPECT_TRUE(ProcessUntil([&] { return line->selectedText() == "hola mundo"; }));
    EXPECT_EQ(menu.Target(), line);
}

// With the third argument true, a simulated key must not reach the field until the queue is
// processed. Modifiers are then expected to go down in Control, Shift, Alt order around the key
// and come up in reverse, with the modifier bits rising and falling step by step. For Shift+A:
// Shift goes down with the Shift bit already set, A goes down and up with text "A", and Shift
// comes up with 0.
TEST(PopupMenuNvt, SimulatedKeysReachTheFocusedControlWhenProcessedWithModifiersAround) {
    struct TCase {
        std::uint16_t Key;
        TShiftState Shift;
        std::vector<std::string> Keys;
    };
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    const int alt = Qt::AltModifier;
    // The combined bits of all three modifiers, the state while the main key is pressed and
    // released in the last case.
    const auto all = std::to_string(ctrl | shift | alt);
    const std::vector<TCase> cases = {
        {46, 0, {"+Del/0/", "-Del/0/"}},
        {'A',
         ssShift,
         {"+Shift/" + std::to_string(shift) + "/", "+A/" + std::to_string(shift) + "/A",
          "-A/" + std::to_string(shift) + "/A", "-Shift/0/"}},
        {'7', 0, {"+7/0/7", "-7/0/7"}},
        {0x73,
         ssAlt | ssShift | ssCtrl,
         {"+Control/" + std::to_string(ctrl) + "/", "+Shift/" + std::to_string(ctrl | shift) + "/", "+Alt/" + all + "/",
          "+F4/" + all + "/", "-F4/" + all + "/", "-Alt/" + std::to_string(ctrl | shift) + "/",
          "-Shift/" + std::to_string(ctrl) + "/", "-Control/0/"}},
    };
    QWidget form;
    auto* field = new QLineEdit(&form);
    ASSERT_TRUE(ShowActive(&form));
    field->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return QApplication::focusWidget() == field; }));
    for (const TCase& c : cases) {
        // Each case gets a new recorder that is removed afterwards, so its list holds only that
        // case's events.
        TKeyRecorder recorder;
        field->installEventFilter(&recorder);
        SimulateKeyPress(c.Key, c.Shift, true);
        EXPECT_TRUE(recorder.Keys.empty()) << "delivered before the queue was processed";
        ProcessPending();
        field->removeEventFilter(&recorder);
        EXPECT_EQ(recorder.Keys, c.Keys) << "key " << c.Key;
    }
}

TEST(PopupMenuNvt, QueEsEstoShowsTheHelpTopicOfTheControlItOpenedOn) {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
    std::vector<int> asked;
    // The callback records each help context it is asked for and returns a fixed text.
    SetApplicationHelpSource([&asked](int context, const QString&) {
        asked.push_back(context);
        return QStringLiteral("Ayuda del control");
    });
    QWidget form;
    auto* withContext = new QPushButton(QStringLiteral("Aceptar"), &form);
    withContext->setProperty("HelpContext", 4321);
    auto* without = new QPushButton(QStringLiteral("Cancelar"), &form);
    TnvtQueEsEstoPopupMenu help(&form);
    TnvtEditPopupMenu edit(&form);
    ASSERT_TRUE(ShowActive(&form));

    // Both menus are opened first on the button without HelpContext and then on the one with 4321.
    // Triggering the last item must ask only for 4321, once per menu.
    for (TnvtPopupMenu* menu : std::initializer_list<TnvtPopupMenu*>{&help, &edit}) {
        menu->PopupFor(without, form.mapToGlobal(QPoint(1, 1)));
        // The last action of both menus is Qué es esto, as the caption test lays them out.
        menu->actions().last()->trigger();
        menu->hide();
        menu->PopupFor(withContext, form.mapToGlobal(QPoint(1, 1)));
        menu->actions().last()->trigger();
        menu->hide();
        ProcessPending();
    }
    // ShowControlHelp(nullptr) runs before the check, so it must not add to asked either. The
    // source is then cleared, because the callback captures asked, a local that ends with this
    // test.
    ShowControlHelp(nullptr);
    SetApplicationHelpSource(nullptr);
    EXPECT_EQ(asked, (std::vector<int>{4321, 4321}));
}
