// SPDX-License-Identifier: MIT
#include "EnterAsTabNvt.h"

#include "ButtonNvt.h"
#include "MemoNvt.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace {

// A form as the suite's dialogs lay them out: two text boxes, two memos (one read-only), a button.
struct TForm {
    // Window is declared first, so it is built before the children that take &Window as their
    // parent; it owns them and deletes them with itself.
    QWidget Window;
    QLineEdit* First = new QLineEdit(&Window);
    QLineEdit* Second = new QLineEdit(&Window);
    TnvtMemo* Memo = new TnvtMemo(&Window);
    TnvtMemo* ReadOnlyMemo = new TnvtMemo(&Window);
    TnvtButton* Button = new TnvtButton(QStringLiteral("&Aceptar"), &Window);
    // The marker is a child of the form like the controls. The last test expects it to act only on
    // key presses inside its own form.
    TnvtEnterAsTab* EnterAsTab = new TnvtEnterAsTab(&Window);

    TForm() {
        First->setObjectName(QStringLiteral("First"));
        Second->setObjectName(QStringLiteral("Second"));
        Memo->setObjectName(QStringLiteral("Memo"));
        ReadOnlyMemo->setObjectName(QStringLiteral("ReadOnlyMemo"));
        ReadOnlyMemo->setReadOnly(true);
        Button->setObjectName(QStringLiteral("Button"));
        First->setGeometry(8, 8, 100, 21);
        Second->setGeometry(8, 36, 100, 21);
        Memo->setGeometry(8, 64, 100, 60);
        ReadOnlyMemo->setGeometry(8, 130, 100, 60);
        Button->move(8, 196);
        // The tab chain is set explicitly as First, Second, Memo, ReadOnlyMemo, Button, so "next"
        // and "previous" in the cases do not depend on where the widgets sit.
        QWidget::setTabOrder(First, Second);
        QWidget::setTabOrder(Second, Memo);
        QWidget::setTabOrder(Memo, ReadOnlyMemo);
        QWidget::setTabOrder(ReadOnlyMemo, Button);
        Window.resize(200, 236);
        // The window is shown and made active so that the focus changes in the tests take effect.
        ShowActive(Window);
    }
};

// Returns an empty name when nothing has focus, so lost focus shows up as a mismatch instead of a
// null dereference.
QString FocusName(const TForm& form) {
    QWidget* focus = form.Window.focusWidget();
    return focus != nullptr ? focus->objectName() : QString();
}

} // namespace

// The marker is hidden and disabled, so it can never take focus itself. Its EnterAsTab property
// defaults to true, and its object name is fixed.
TEST(EnterAsTabNvt, IsNeverSeenNorEnabledAndIsOnByDefault) {
    TForm form;
    EXPECT_FALSE(form.EnterAsTab->isVisible());
    EXPECT_FALSE(form.EnterAsTab->isEnabled());
    EXPECT_TRUE(form.EnterAsTab->property("EnterAsTab").toBool());
    EXPECT_EQ(form.EnterAsTab->objectName(), QStringLiteral("nvtEnterAsTab"));
}

// Each case builds a fresh form, so focus cannot carry over between cases. Return and keypad Enter
// move forward and Shift+Return moves back. Turning the switch off or pressing other keys leaves
// focus in place, and both memos (including the read-only one) and the button keep their Enter.
TEST(EnterAsTabNvt, MovesTheFocusOnlyWhereTheSuiteExpects) {
    struct Case {
        const char* start;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool enterAsTab;
        const char* focusAfter;
    };
    const Case cases[] = {
        {"First", Qt::Key_Return, Qt::NoModifier, true, "Second"},
        {"First", Qt::Key_Enter, Qt::KeypadModifier, true, "Second"},
        {"Second", Qt::Key_Return, Qt::ShiftModifier, true, "First"},
        {"Second", Qt::Key_Return, Qt::NoModifier, false, "Second"},
        {"First", Qt::Key_Escape, Qt::NoModifier, true, "First"},
        {"First", Qt::Key_A, Qt::NoModifier, true, "First"},
        {"Memo", Qt::Key_Return, Qt::NoModifier, true, "Memo"},
        {"ReadOnlyMemo", Qt::Key_Return, Qt::NoModifier, true, "ReadOnlyMemo"},
        {"Button", Qt::Key_Return, Qt::NoModifier, true, "Button"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " key " + std::to_string(c.key) + (c.enterAsTab ? " on" : " off"));
        TForm form;
        form.EnterAsTab->setProperty("EnterAsTab", c.enterAsTab);
        auto* start = form.Window.findChild<QWidget*>(QString::fromLatin1(c.start));
        start->setFocus();
        ASSERT_EQ(FocusName(form), QString::fromLatin1(c.start));
        // Only the letter key is sent with text ("a"); all other keys are sent with empty text.
        KeyClick(start, c.key, c.modifiers, c.key == Qt::Key_A ? QStringLiteral("a") : QString());
        EXPECT_EQ(FocusName(form), QString::fromLatin1(c.focusAfter));
    }
}

// Return in the editable memo inserts a line break, so typing a, Return, b gives "a\nb". Return on
// the focused button must click it exactly once.
TEST(EnterAsTabNvt, MemoKeepsItsEnterAndButtonIsPressed) {
    TForm form;
    form.Memo->setFocus();
    KeyClick(form.Memo, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    KeyClick(form.Memo, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    KeyClick(form.Memo, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
    EXPECT_EQ(form.Memo->toPlainText(), QStringLiteral("a\nb"));

    int clicked = 0;
    QObject::connect(form.Button, &QPushButton::clicked, [&clicked] { ++clicked; });
    form.Button->setFocus();
    KeyClick(form.Button, Qt::Key_Return);
    EXPECT_EQ(clicked, 1);
}

// The second top-level window has no marker, so Return in its line edit must leave focus on a and
// not move it to b.
TEST(EnterAsTabNvt, ActsOnlyOnItsOwnForm) {
    TForm withMarker;
    QWidget other;
    auto* a = new QLineEdit(&other);
    auto* b = new QLineEdit(&other);
    b->move(0, 30);
    ShowActive(other);
    a->setFocus();
    KeyClick(a, Qt::Key_Return);
    EXPECT_EQ(other.focusWidget(), a);
}
