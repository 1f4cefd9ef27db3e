// SPDX-License-Identifier: MIT
#include "DetallesMemoFrm.h"

#include "ButtonNvt.h"
#include "Cp1252.h"
#include "IconLibraryPath.h"
#include "MemoNvt.h"
#include "PopupMenuNvt.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

// The forms' popup menus draw from the icon library, found through the library search.
void LoadIconLibraryOfTheBuild() {
    // Fails with a message naming the icon library folder to add to LD_LIBRARY_PATH when the
    // library search cannot find it.
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
}

// Runs body on the window the call shows modally, then presses its "&Aceptar".
bool WithModal(const std::function<void()>& call, const std::function<void(TDetallesMemoForm&)>& body) {
    bool shown = false;
    // The zero-delay timer is queued before call(), because call() blocks inside the modal
    // window's event loop and only that loop can run the callback.
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TDetallesMemoForm*>(QApplication::activeModalWidget());
        // Any other modal widget, or none, leaves shown false and nothing is pressed.
        if (!form) {
            return;
        }
        shown = true;
        body(*form);
        // Pressing "&Aceptar" closes the window, which ends the modal loop and lets call() return.
        form->btnAceptar->click();
    });
    call();
    return shown;
}

TEST(DetallesMemoFrm, ShowsTheTextReadOnlyUnderItsCaption) {
    LoadIconLibraryOfTheBuild();
    struct Case {
        std::string Caption;
        QString Title;
    };
    // With an empty caption the window takes its default title; with a caption, the caption
    // becomes the title.
    const Case cases[] = {
        {"", QString::fromUtf8("Detalles técnicos")},
        {Cp("Conexión rechazada"), QString::fromUtf8("Conexión rechazada")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Caption);
        QWidget owner;
        const bool shown =
            WithModal([&] { ShowTechnicalDetails(&owner, c.Caption, Cp("Línea uno\rLínea dos\r\nLínea tres")); },
                      [&](TDetallesMemoForm& form) {
                          EXPECT_EQ(form.windowTitle(), c.Title);
                          EXPECT_EQ(form.parentWidget(), &owner);
                          EXPECT_EQ(form.size(), QSize(469, 115));
                          EXPECT_TRUE(form.mmTexto->isReadOnly());
                          EXPECT_EQ(form.mmTexto->geometry(), QRect(8, 8, 454, 73));
                          // The text mixes a bare "\r" with "\r\n", and each must come out as a
                          // single line feed in the memo.
                          EXPECT_EQ(form.mmTexto->toPlainText(), QString::fromUtf8("Línea uno\nLínea dos\nLínea tres"));
                          EXPECT_EQ(form.btnAceptar->geometry(), QRect(387, 87, 75, 22));
                          EXPECT_EQ(form.btnAceptar->text(), "&Aceptar");
                          // The form has exactly one popup menu child, and it is the form's own
                          // nvtEditPopupMenu.
                          EXPECT_EQ(form.findChildren<TnvtEditPopupMenu*>(), QList{form.nvtEditPopupMenu});
                      });
        EXPECT_TRUE(shown);
        // Destroyed once closed.
        EXPECT_TRUE(owner.findChildren<TDetallesMemoForm*>().isEmpty());
    }
}

// Enter in the read-only text is the memo's: it neither moves the focus to
// "&Aceptar" nor, pressed again, closes the window.
TEST(DetallesMemoFrm, EnterInTheTextKeepsTheWindowOpen) {
    LoadIconLibraryOfTheBuild();
    bool openAfterEnter = false;
    QString focusAfterEnter;
    const bool shown =
        WithModal([] { ShowTechnicalDetails(nullptr, "", Cp("Conexión rechazada\rpor el servidor")); },
                  [&](TDetallesMemoForm& form) {
                      // Makes the form the active window so that the focus set next and the key
                      // clicks reach it.
                      QApplication::setActiveWindow(&form);
                      form.mmTexto->setFocus();
                      // Each press goes to whatever holds the focus at that moment. Had the first
                      // Return moved the focus to "&Aceptar", the second would press it and close
                      // the window.
                      for (int i = 0; i < 2; ++i) {
                          KeyClick(QApplication::focusWidget(), Qt::Key_Return);
                      }
                      // Read inside body, before WithModal presses "&Aceptar".
                      openAfterEnter = form.isVisible();
                      const QWidget* focus = QApplication::focusWidget();
                      focusAfterEnter = focus != nullptr ? focus->objectName() : QString();
                      // The read-only memo takes Enter without adding a line.
                      EXPECT_EQ(form.mmTexto->toPlainText(), QString::fromUtf8("Conexión rechazada\npor el servidor"));
                  });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(focusAfterEnter.toStdString(), "mmTexto");
}

} // namespace
