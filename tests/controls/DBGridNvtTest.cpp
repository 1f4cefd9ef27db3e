// SPDX-License-Identifier: MIT
#include "DBGridNvt.h"

#include "Cp1252.h"
#include "DialogsSp.h"
#include "TempDir.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QSqlTableModel>

#include <gtest/gtest.h>

#include <memory>

namespace {

int64_t gNow = 0;
int64_t TestTick() {
    return gNow;
}

void Press(QWidget* widget, int key, const QString& text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// Types printable ASCII as the keyboard would, 100 ms apart.
void Type(QWidget* widget, const std::string& keys) {
    for (char c : keys) {
        gNow += 100;
        Press(widget, QChar(c).toUpper().unicode(), QString(QChar(c)));
    }
}

const char* const kRows[][7] = {
    // FOLIO, NOMBRE, CUENTA_PT, CUENTA_JT, NUMERO, POLIZA, NUMERO_DOC
    {"A00000001", "Alba", "1100-01", "j1", "5", "P00000003", "d1"},
    {"A00000012", "Alberto", "1200-02", "j2", "12", "P00000010", "d2"},
    {"B00000007", "Ana Maria", "2100-01", "j3", "120", "Q00000001", "d3"},
    {"B00000100", "Beto", "2200-05", "j4", "7", "Q00000002", "d4"},
    {"C00000001", "Bruno", "3100-00", "j5", "8", "Q00000003", "d5"},
    {"C00000002", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "3200-00", "j6", "9", "Q00000004", "d6"},
};
constexpr int kLast = 4; // Bruno: where each search starts

// A grid over a real SQLite table, shown on the offscreen screen.
class DBGridNvt : public ::testing::Test {
protected:
    void SetUp() override {
        TnvtDBGrid::SetTickSource(&TestTick);
        gNow += 100000; // nothing typed in an earlier test is recent
        FConnection = QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", FConnection);
        db.setDatabaseName(QString::fromStdString(FDir.File("grid.db")));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("CREATE TABLE documentos (FOLIO TEXT, NOMBRE TEXT, CUENTA_PT TEXT, CUENTA_JT TEXT, "
                               "NUMERO INTEGER, POLIZA TEXT, NUMERO_DOC TEXT)"));
        ASSERT_TRUE(query.prepare("INSERT INTO documentos VALUES (?, ?, ?, ?, ?, ?, ?)"));
        for (const auto& row : kRows) {
            for (const char* value : row) {
                query.addBindValue(QString(value));
            }
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
        }
        Open("SELECT * FROM documentos ORDER BY rowid");
    }

    void TearDown() override {
        FGrid.reset();
        FSource.reset();
        FDataSet.reset();
        FModel.reset();
        QSqlDatabase::database(FConnection).close();
        QSqlDatabase::removeDatabase(FConnection);
        TnvtDBGrid::SetTickSource(nullptr);
    }

    // A query, or with an empty sql the editable table.
    void Open(const QString& sql) {
        FGrid.reset();
        FSource.reset();
        FDataSet.reset();
        if (sql.isEmpty()) {
            auto table = std::make_unique<QSqlTableModel>(nullptr, QSqlDatabase::database(FConnection));
            table->setTable("documentos");
            ASSERT_TRUE(table->select()) << table->lastError().text().toStdString();
            FModel = std::move(table);
        } else {
            FModel = std::make_unique<QSqlQueryModel>();
            FModel->setQuery(sql, QSqlDatabase::database(FConnection));
        }
        ASSERT_FALSE(FModel->lastError().isValid()) << FModel->lastError().text().toStdString();
        FDataSet = std::make_unique<TnvtDataSet>(FModel.get());
        FSource = std::make_unique<TnvtDataSource>();
        FSource->SetDataSet(FDataSet.get());
        FGrid = std::make_unique<TnvtDBGrid>();
        FGrid->SetDataSource(FSource.get());
        FGrid->resize(400, 200);
        FGrid->show();
    }

    // Puts the current cell on the row and the column of the field.
    void GoTo(int row, const std::string& fieldName) {
        FGrid->setCurrentIndex(FModel->index(row, FDataSet->FieldByName(fieldName).Index));
        ASSERT_EQ(FDataSet->RecNo(), row);
    }

    std::string Current(const std::string& fieldName) {
        return FDataSet->DisplayText(FDataSet->FieldByName(fieldName));
    }

    TTempDir FDir;
    QString FConnection;
    std::unique_ptr<QSqlQueryModel> FModel;
    std::unique_ptr<TnvtDataSet> FDataSet;
    std::unique_ptr<TnvtDataSource> FSource;
    std::unique_ptr<TnvtDBGrid> FGrid;
};

TEST_F(DBGridNvt, TypeAheadFindsTheRecordByTheColumnsField) {
    struct Case {
        const char* Column;
        const char* Keys;
        const char* Nombre;     // record reached
        const char* SearchText; // afterwards
    };
    const Case cases[] = {
        // "a" alone is no folio and searches as a prefix; a1 and a12 are folios.
        {"FOLIO", "a", "Alba", "a"},
        {"FOLIO", "a12", "Alberto", "a12"},
        {"FOLIO", "b7", "Ana Maria", "b7"},
        {"FOLIO", "a99", "Alba", "a99"}, // a folio that is missing: the text is kept all the same
        {"POLIZA", "p3", "Alba", "p3"},
        {"POLIZA", "q0", "Ana Maria", "q0"}, // q0 is no folio: searched as a prefix
        // Any other field keeps only the characters that still find a record.
        {"NOMBRE", "alxbe", "Alberto", "albe"},
        {"NOMBRE", "bz", "Beto", "b"},
        {"NOMBRE", "AN", "Ana Maria", "AN"},
        // An account typed in CUENTA_JT is looked for in CUENTA_PT.
        {"CUENTA_JT", "12", "Alberto", "12"},
        {"CUENTA_JT", "129", "Alberto", "129"},
        // A NUMERO column matches the whole number exactly, in the field NUMERO.
        {"NUMERO_DOC", "12", "Alberto", "12"},
        {"NUMERO_DOC", "120", "Ana Maria", "120"},
        {"NUMERO", "7", "Beto", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Column) + " " + c.Keys);
        gNow += 5000;
        GoTo(kLast, c.Column);
        Type(FGrid.get(), c.Keys);
        EXPECT_EQ(Current("NOMBRE"), c.Nombre);
        EXPECT_EQ(FGrid->SearchText(), c.SearchText);
        EXPECT_EQ(FGrid->SearchField(), c.Column);
        EXPECT_EQ(FGrid->currentIndex().row(), FDataSet->RecNo());
    }
}

TEST_F(DBGridNvt, ErrorsOfTheNumberAndAccountSearchesAreReported) {
    struct Case {
        const char* Sql;
        const char* Column;
        const char* Keys;
        const char* Message;
    };
    const Case cases[] = {
        {"SELECT * FROM documentos ORDER BY rowid", "NUMERO_DOC", "x", "'x' no es un valor numérico válido"},
        {"SELECT NOMBRE, CUENTA_JT FROM documentos ORDER BY rowid", "CUENTA_JT", "1", "No existe el campo 'CUENTA_PT'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Column);
        Open(c.Sql);
        gNow += 5000;
        GoTo(kLast, c.Column);
        SetNextMessageAnswer(MessageResult::OK);
        Type(FGrid.get(), c.Keys);
        EXPECT_EQ(LastMessageText(), QString::fromUtf8(c.Message));
        EXPECT_EQ(FDataSet->RecNo(), kLast);
        EXPECT_EQ(FGrid->SearchText(), "");
    }
}

TEST_F(DBGridNvt, APauseBackspaceOrEscapeStartANewSearch) {
    GoTo(kLast, "NOMBRE");
    Type(FGrid.get(), "be");
    gNow += 1900; // with the key's own 100 ms, exactly the pause: still one search
    Type(FGrid.get(), "t");
    EXPECT_EQ(FGrid->SearchText(), "bet");
    gNow += 2001;
    Type(FGrid.get(), "a");
    EXPECT_EQ(FGrid->SearchText(), "a");
    EXPECT_EQ(Current("NOMBRE"), "Alba");

    struct Clear {
        int Key;
        const char* Text;
    };
    for (const Clear& clear : {Clear{Qt::Key_Backspace, "\b"}, Clear{Qt::Key_Escape, "\x1b"}}) {
        Type(FGrid.get(), "l");
        ASSERT_EQ(FGrid->SearchText(), "al");
        Press(FGrid.get(), clear.Key, clear.Text);
        EXPECT_EQ(FGrid->SearchText(), ""); // the whole text, not one character
        Type(FGrid.get(), "a");
    }
}

TEST_F(DBGridNvt, ThePauseIsSharedByAllGrids) {
    TnvtDBGrid other;
    other.SetDataSource(FSource.get());
    GoTo(kLast, "NOMBRE");
    Type(FGrid.get(), "a");
    gNow += 1500;
    Type(&other, "b");
    gNow += 1500; // 3 s after this grid's last key, 1.6 s after the other grid's
    Type(FGrid.get(), "l");
    EXPECT_EQ(FGrid->SearchText(), "al");
}

TEST_F(DBGridNvt, TheSearchTextStopsAt32Characters) {
    GoTo(0, "NOMBRE");
    Type(FGrid.get(), std::string(33, 'x'));
    EXPECT_EQ(FGrid->SearchText(), std::string(32, 'x'));
    EXPECT_EQ(FDataSet->RecNo(), 5);
}

TEST_F(DBGridNvt, SpaceTogglesTheSelectionOnlyAtTheStartOfAMultiSelectSearch) {
    GoTo(1, "NOMBRE");
    FGrid->clearSelection();
    Type(FGrid.get(), " ");
    EXPECT_TRUE(FGrid->selectionModel()->selectedIndexes().isEmpty()); // no multi-select: searched, not found
    EXPECT_EQ(FGrid->SearchText(), "");

    FGrid->setSelectionMode(QAbstractItemView::MultiSelection);
    FGrid->clearSelection();
    Type(FGrid.get(), " ");
    EXPECT_TRUE(FGrid->selectionModel()->isRowSelected(1, {}));
    Type(FGrid.get(), " ");
    EXPECT_FALSE(FGrid->selectionModel()->isRowSelected(1, {}));
    Type(FGrid.get(), "ana m");
    EXPECT_EQ(FGrid->SearchText(), "ana m");
    EXPECT_EQ(Current("NOMBRE"), "Ana Maria");
    EXPECT_FALSE(FGrid->selectionModel()->isRowSelected(2, {}));
}

TEST_F(DBGridNvt, EnterIsReportedWhileBrowsingOnly) {
    int entered = 0;
    QObject* sender = nullptr;
    QObject::connect(FGrid.get(), &TnvtDBGrid::OnEnterKey, [&](QObject* s) {
        ++entered;
        sender = s;
    });
    GoTo(1, "NOMBRE");
    Press(FGrid.get(), Qt::Key_Return, "\r");
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(sender, FGrid.get());
    EXPECT_EQ(FDataSet->RecNo(), 1);

    FDataSet->Edit();
    Press(FGrid.get(), Qt::Key_Return, "\r");
    Type(FGrid.get(), "b");
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(FGrid->SearchText(), "");
    FDataSet->Post();
}

TEST_F(DBGridNvt, LeftAndRightScrollSidewaysOrMoveBetweenColumns) {
    FGrid->resize(160, 120);
    for (int i = 0; i < FDataSet->FieldCount(); ++i) {
        FGrid->setColumnWidth(i, 100);
    }
    QApplication::processEvents();
    QScrollBar* bar = FGrid->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 1);
    GoTo(0, "NOMBRE");
    const int column = FGrid->currentIndex().column();
    const int start = bar->value();

    Press(FGrid.get(), Qt::Key_Right);
    Press(FGrid.get(), Qt::Key_Right);
    EXPECT_EQ(bar->value(), start + 2 * bar->singleStep());
    Press(FGrid.get(), Qt::Key_Left);
    EXPECT_EQ(bar->value(), start + bar->singleStep());
    EXPECT_EQ(FGrid->currentIndex().column(), column);

    FGrid->SetUsarScrollHrz(false);
    Press(FGrid.get(), Qt::Key_Right);
    EXPECT_EQ(FGrid->currentIndex().column(), column + 1);
    EXPECT_EQ(FDataSet->RecNo(), 0);
}

TEST_F(DBGridNvt, NoEditableAndDisablingGreyTheGridAndItsLabel) {
    Open({}); // an editable table, so that only the grid can refuse the editor
    const QColor window = QApplication::palette().color(QPalette::Active, QPalette::Base);
    const QColor buttonFace = QApplication::palette().color(QPalette::Active, QPalette::Button);
    ASSERT_NE(window, buttonFace);
    EXPECT_FALSE(FGrid->NoEditable());
    EXPECT_FALSE(FGrid->ReadOnly());

    FGrid->SetNoEditable(true);
    EXPECT_TRUE(FGrid->ReadOnly());
    EXPECT_EQ(FGrid->palette().color(QPalette::Active, QPalette::Base), buttonFace);
    EXPECT_FALSE(FGrid->focusPolicy() & Qt::TabFocus);
    GoTo(0, "NOMBRE");
    FGrid->edit(FGrid->currentIndex());
    EXPECT_EQ(FGrid->indexWidget(FGrid->currentIndex()), nullptr);
    EXPECT_EQ(FDataSet->State(), TDataSetState::Browse);
    FGrid->SetNoEditable(false);
    EXPECT_TRUE(FGrid->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(FGrid->palette().color(QPalette::Active, QPalette::Base), window);

    auto label = std::make_unique<QLabel>("&Documentos:");
    FGrid->SetEtiqueta(label.get());
    FGrid->setEnabled(false);
    EXPECT_FALSE(label->isEnabled());
    EXPECT_EQ(FGrid->palette().color(QPalette::Active, QPalette::Base), buttonFace);
    FGrid->setEnabled(true);
    EXPECT_TRUE(label->isEnabled());
    EXPECT_EQ(FGrid->palette().color(QPalette::Active, QPalette::Base), window);

    label.reset();
    EXPECT_EQ(FGrid->Etiqueta(), nullptr);
    FGrid->setEnabled(false); // must not reach the destroyed label
    EXPECT_FALSE(FGrid->isEnabled());
}

TEST_F(DBGridNvt, TheEditorPutsTheDataSetInEditStateUntilItCloses) {
    Open({});
    GoTo(0, "NOMBRE");
    const QModelIndex index = FGrid->currentIndex();
    FGrid->edit(index);
    QWidget* editor = FGrid->indexWidget(index);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(FDataSet->State(), TDataSetState::Edit);
    Press(editor, Qt::Key_Escape, "\x1b");
    EXPECT_EQ(FDataSet->State(), TDataSetState::Browse);
}

TEST_F(DBGridNvt, ColumnsFollowTheFields) {
    FDataSet->SetDisplayLabel("NOMBRE", Cp("Razón social"));
    FDataSet->SetVisible("CUENTA_JT", false);
    FDataSet->SetDisplayWidth("FOLIO", 9);
    FDataSet->SetDisplayWidth("NOMBRE", 30);
    const int nombre = FDataSet->FieldByName("NOMBRE").Index;
    EXPECT_EQ(FModel->headerData(nombre, Qt::Horizontal).toString(), QString::fromUtf8("Razón social"));
    EXPECT_TRUE(FGrid->isColumnHidden(FDataSet->FieldByName("CUENTA_JT").Index));
    EXPECT_GT(FGrid->columnWidth(nombre), 2 * FGrid->columnWidth(FDataSet->FieldByName("FOLIO").Index));
}

TEST_F(DBGridNvt, PublishesThePopupMenuSwitches) {
    EXPECT_TRUE(FGrid->property("PopupMenuStd").toBool());
    EXPECT_FALSE(FGrid->property("PopupMenuCtx").toBool());
    EXPECT_TRUE(FGrid->property("UsarScrollHrz").toBool());
    QMenu menu;
    menu.addAction(QStringLiteral("Copiar"));
    EXPECT_TRUE(FGrid->setProperty("PopupMenu", QVariant::fromValue(&menu)));
    EXPECT_EQ(FGrid->PopupMenu(), &menu);
    // A right click in the rows pops the given menu up.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), FGrid->viewport()->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(FGrid->viewport(), &click);
    EXPECT_TRUE(click.isAccepted());
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
}

} // namespace
