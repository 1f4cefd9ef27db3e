#include "ButtonNvt.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

// Qt Test is not linked into this folder's tests: a key press and release sent
// through the application, as the window system would deliver them.
void KeyClick(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// Shows the window and makes it the active one, so focus changes take effect.
void ShowActive(QWidget& window) {
    window.show();
    QApplication::setActiveWindow(&window);
    QApplication::processEvents();
}

} // namespace

TEST(ButtonNvt, NewButtonHasTheSuiteSizeAndBothSwitchesOn) {
    TnvtButton button;
    EXPECT_EQ(button.size(), QSize(75, 22));
    EXPECT_TRUE(button.property("PopupMenuStd").toBool());
    EXPECT_TRUE(button.property("PopupMenuCtx").toBool());
    EXPECT_EQ(button.property("PopupMenu").value<QMenu*>(), nullptr);
}

TEST(ButtonNvt, SwitchesAndMenuAreSetByName) {
    TnvtButton button;
    QMenu menu;
    EXPECT_TRUE(button.setProperty("PopupMenuStd", false));
    EXPECT_TRUE(button.setProperty("PopupMenuCtx", false));
    EXPECT_TRUE(button.setProperty("PopupMenu", QVariant::fromValue(&menu)));
    EXPECT_FALSE(button.PopupMenuStd());
    EXPECT_FALSE(button.PopupMenuCtx());
    EXPECT_EQ(button.PopupMenu(), &menu);
}

TEST(ButtonNvt, ContextClickShowsTheMenuAndForgetsADeletedOne) {
    QWidget form;
    auto* button = new TnvtButton(QStringLiteral("&Aceptar"), &form);
    ShowActive(form);

    auto* menu = new QMenu(&form);
    menu->addAction(QStringLiteral("&Qu\u00e9 es esto?"));
    button->setProperty("PopupMenu", QVariant::fromValue(menu));
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), button->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(button, &click);
    EXPECT_TRUE(click.isAccepted());
    EXPECT_TRUE(menu->isVisible());
    menu->hide();

    delete menu;
    EXPECT_EQ(button->PopupMenu(), nullptr);
    QContextMenuEvent again(QContextMenuEvent::Mouse, QPoint(5, 5), button->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(button, &again); // must not touch the deleted menu
}

TEST(ButtonNvt, EnterAndSpaceOnAFocusedButtonPressIt) {
    QWidget form;
    auto* button = new TnvtButton(QStringLiteral("&Cerrar"), &form);
    ShowActive(form);
    button->setFocus();
    int clicked = 0;
    QObject::connect(button, &QPushButton::clicked, [&clicked] { ++clicked; });
    KeyClick(button, Qt::Key_Return);
    EXPECT_EQ(clicked, 1);
    KeyClick(button, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    EXPECT_EQ(clicked, 2);
}
