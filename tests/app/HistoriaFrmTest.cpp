// SPDX-License-Identifier: MIT
#include "HistoriaFrm.h"

#include "ActualizarFrm.h"
#include "ApplicationNvt.h"
#include "ButtonNvt.h"

#include <QApplication>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

// Lets gtest print a failing QString comparison as quoted text instead of an unreadable object
// dump.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

TEST(HistoriaFrm, LaysOutTheViewer) {
    // Run before the font check, which expects the form's family to resolve to Tahoma.
    AddSuiteFonts();
    QWidget owner;
    THistoriaForm form(&owner);
    auto* notes = form.findChild<QTextEdit*>(QStringLiteral("reHistoria"));
    auto* button = form.findChild<TnvtButton*>(QStringLiteral("btnAceptar"));
    ASSERT_NE(notes, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Mejoras"));
    EXPECT_EQ(form.size(), QSize(551, 360));
    // The mask covers both hints, so the expectation fails if either a minimize or a maximize
    // button is offered.
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(QFontInfo(form.font()).family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(notes->geometry(), QRect(8, 8, 537, 318));
    EXPECT_TRUE(notes->isReadOnly());
    EXPECT_EQ(notes->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(button->geometry(), QRect(470, 330, 75, 22));
    EXPECT_EQ(button->text(), QStringLiteral("&Aceptar"));
    form.show();
    // Focus is assigned only once the window is active, so the focus checks wait for that first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QApplication::focusWidget(), button);
    // The tab order runs from the button to the viewer, so one Tab moves focus there.
    QTest::keyClick(button, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), notes);
}

TEST(HistoriaFrm, ShowsTheNotesRenderedAndAnUnreadableFileEmpty) {
    QWidget owner;
    THistoriaForm form(&owner);
    auto* notes = form.findChild<QTextEdit*>(QStringLiteral("reHistoria"));
    // NVT_RTF_DATA is a string-literal macro joined to the file name at compile time.
    form.LoadNotes(NVT_RTF_DATA "/LibreOfficeNotes.rtf");
    const QTextCursor found = notes->document()->find(QString::fromUtf8("Versión 2024.3"));
    ASSERT_FALSE(found.isNull());
    EXPECT_EQ(found.charFormat().fontWeight(), QFont::Bold);
    EXPECT_TRUE(notes->toPlainText().startsWith(QStringLiteral("Mejoras de los programas Norvanta\n")));

    // A missing file clears the viewer rather than leaving the previous notes in it.
    form.LoadNotes("/no/existe/ABC.rtf");
    EXPECT_TRUE(notes->toPlainText().isEmpty());
}

TEST(HistoriaFrm, EnterOnAceptarClosesWithOk) {
    QWidget owner;
    owner.show();
    THistoriaForm form(&owner);
    int result = -1;
    // exec blocks in its own event loop, so the key press is queued with a zero timer that runs
    // inside that loop.
    QTimer::singleShot(0, [&] {
        if (QTest::qWaitForWindowActive(&form) && form.focusWidget() != nullptr) {
            QTest::keyClick(form.focusWidget(), Qt::Key_Return); // the focus starts on "&Aceptar"
        }
        if (form.isVisible()) {
            // Closes the form if Return did not, so exec returns Rejected and the expectation
            // below fails instead of the test hanging.
            form.reject(); // never hang; the expectation below reports it
        }
    });
    result = form.exec();
    EXPECT_EQ(result, QDialog::Accepted);
}
