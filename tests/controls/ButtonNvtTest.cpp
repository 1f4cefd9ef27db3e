// SPDX-License-Identifier: MIT
#include "ButtonNvt.h"

#include "WidgetTestSupport.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <gtest/gtest.h>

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
