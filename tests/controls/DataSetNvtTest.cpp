// SPDX-License-Identifier: MIT
#include "DataSetNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "TempDir.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A real SQLite database file in a temporary folder, closed and removed with the fixture.
class DataSetNvt : public ::testing::Test {
protected:
    // SetUp names the connection after the running test, so each test gets its own entry in Qt's
    // connection registry, and TearDown removes that same name. All rows go in inside one
    // transaction. The model and the data set are built last, over the finished table, so the data
    // set starts with all kRows rows present.
    void SetUp() override {
        FConnection = QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", FConnection);
        db.setDatabaseName(QString::fromStdString(FDir.File("datos.db")));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        Exec("CREATE TABLE clientes (CLAVE INTEGER, NOMBRE TEXT)");
        QSqlQuery insert(db);
        ASSERT_TRUE(db.transaction());
        ASSERT_TRUE(insert.prepare("INSERT INTO clientes VALUES (?, ?)"));
        for (int i = 1; i <= kRows; ++i) {
            insert.addBindValue(i);
            // Names are zero-padded to four digits, so row 7 reads "Cliente 0007" and row 1000
            // reads "Cliente 1000". Ordering by CLAVE therefore also orders the names as text.
            insert.addBindValue(QString("Cliente %1").arg(i, 4, 10, QChar('0')));
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
        }
        ASSERT_TRUE(db.commit());
        FModel = std::make_unique<QSqlQueryModel>();
        FModel->setQuery("SELECT CLAVE, NOMBRE FROM clientes ORDER BY CLAVE", db);
        ASSERT_FALSE(FModel->lastError().isValid()) << FModel->lastError().text().toStdString();
        // The data set is given the raw model pointer, so the model must outlive it. TearDown
        // keeps this by resetting FDataSet first.
        FDataSet = std::make_unique<TnvtDataSet>(FModel.get());
    }

    // The data set goes before the model it reads, and both go before the connection is closed and
    // removed. Qt's removeDatabase expects no query to still be using the connection.
    void TearDown() override {
        FDataSet.reset();
        FModel.reset();
        QSqlDatabase::database(FConnection).close();
        QSqlDatabase::removeDatabase(FConnection);
    }

    // ASSERT_TRUE in a void helper only returns from Exec. A failed statement marks the test as
    // failed, but SetUp carries on.
    void Exec(const QString& sql) {
        QSqlQuery query(QSqlDatabase::database(FConnection));
        ASSERT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
    }

    // Reads the current record's NOMBRE through the data set's display text, which is the value
    // every test compares against.
    std::string Nombre() { return FDataSet->DisplayText(FDataSet->FieldByName("NOMBRE")); }

    static constexpr int kRows = 1000; // well past the 256 rows a SQLite model hands out at once
    TTempDir FDir;
    QString FConnection;
    std::unique_ptr<QSqlQueryModel> FModel;
    std::unique_ptr<TnvtDataSet> FDataSet;
};

// Walking with First and Next until Eof must visit all 1000 rows, which needs the data set to
// fetch beyond the model's first batch. Last must then land on the final row as well.
TEST_F(DataSetNvt, SeesEveryRecordBeyondTheFirstFetch) {
    EXPECT_EQ(FDataSet->RecordCount(), kRows);

    FDataSet->First();
    int visited = 0;
    std::string last;
    while (!FDataSet->Eof()) {
        ++visited;
        last = Nombre();
        FDataSet->Next();
    }
    EXPECT_EQ(visited, kRows);
    EXPECT_EQ(last, "Cliente 1000");

    FDataSet->First();
    FDataSet->Last();
    EXPECT_EQ(Nombre(), "Cliente 1000");
}

TEST_F(DataSetNvt, LocateReachesRecordsNotFetchedYet) {
    // Running the same query again resets the model to its first fetch, so rowCount is below
    // kRows. Locate must fetch further to reach rows 999 and 900.
    FModel->setQuery(FModel->query().lastQuery(), QSqlDatabase::database(FConnection)); // fresh, 256 rows fetched
    ASSERT_LT(FModel->rowCount(), kRows);
    EXPECT_TRUE(FDataSet->Locate("NOMBRE", "cliente 0999", loCaseInsensitive));
    // RecNo counts from zero, so "Cliente 0999", whose CLAVE is 999, gives 998.
    EXPECT_EQ(FDataSet->RecNo(), 998);
    // A numeric field is matched from its text; the "13.0" case in the next test shows it is
    // compared as a number.
    EXPECT_TRUE(FDataSet->Locate("CLAVE", "900", 0));
    EXPECT_EQ(Nombre(), "Cliente 0900");
}

// Each case runs on the record left by the one before, so a failed Locate must leave the cursor
// where it was. For example, after "cliente 0008" fails case-sensitively, the record is still
// 0007.
TEST_F(DataSetNvt, LocateMatchesByTheOptions) {
    struct Case {
        const char* Field;
        const char* Value;
        unsigned Options;
        bool Found;
        const char* Nombre; // current record afterwards
    };
    const Case cases[] = {
        {"NOMBRE", "cliente 0007", loCaseInsensitive, true, "Cliente 0007"},
        {"NOMBRE", "cliente 0008", 0, false, "Cliente 0007"}, // case matters, no move
        {"NOMBRE", "Cliente 0008", 0, true, "Cliente 0008"},
        {"NOMBRE", "Cliente 05", 0, false, "Cliente 0008"}, // no partial key: whole value
        {"NOMBRE", "cLIENTE 05", loCaseInsensitive | loPartialKey, true, "Cliente 0500"},
        {"nombre", "Cliente 0003", 0, true, "Cliente 0003"}, // field names ignore case
        {"CLAVE", "12", 0, true, "Cliente 0012"},
        {"CLAVE", "13.0", 0, true, "Cliente 0013"},
        {"CLAVE", "99", loPartialKey, true, "Cliente 0099"}, // first record whose text starts with 99
        {"CLAVE", "5000", 0, false, "Cliente 0099"},
    };
    // SCOPED_TRACE labels each failure with its field and value. With loPartialKey, CLAVE is
    // compared by the number's text, so "99" finds 99 before 990 to 999.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + " " + c.Value);
        EXPECT_EQ(FDataSet->Locate(c.Field, c.Value, c.Options), c.Found);
        EXPECT_EQ(Nombre(), c.Nombre);
    }
}

// Positions on CLAVE 4 first, and the last check shows that neither error moves the cursor off
// "Cliente 0004".
TEST_F(DataSetNvt, LocateRaisesForAMissingFieldAndANonNumber) {
    FDataSet->Locate("CLAVE", "4", 0);
    try {
        FDataSet->Locate("CUENTA_PT", "1", loPartialKey);
        FAIL() << "no error for a missing field";
    } catch (const ENvtError& error) {
        EXPECT_EQ(std::string(error.what()), "No existe el campo 'CUENTA_PT'");
    }
    try {
        FDataSet->Locate("CLAVE", "1a", 0);
        FAIL() << "no error for a value that is no number";
    } catch (const ENvtError& error) {
        EXPECT_EQ(std::string(error.what()), Cp("'1a' no es un valor numérico válido"));
    }
    EXPECT_EQ(Nombre(), "Cliente 0004");
}

// DisableControls nests: two calls need two EnableControls before any signal fires again. The
// three moves and the relabel made while disabled are held back. Re-enabling then sends one
// RecordChanged with the final row 2 (First gives 0, and two Next calls give 2) and one
// FieldsChanged, not one signal per change.
TEST_F(DataSetNvt, DisabledControlsHearOfTheCursorOnceWhenEnabledAgain) {
    std::vector<int> records;
    int fields = 0;
    QObject::connect(FDataSet.get(), &TnvtDataSet::RecordChanged, [&records](int row) { records.push_back(row); });
    QObject::connect(FDataSet.get(), &TnvtDataSet::FieldsChanged, [&fields] { ++fields; });
    FDataSet->DisableControls();
    FDataSet->DisableControls();
    FDataSet->First();
    FDataSet->Next();
    FDataSet->Next();
    FDataSet->SetDisplayLabel("NOMBRE", "Nombre");
    FDataSet->EnableControls();
    EXPECT_TRUE(FDataSet->ControlsDisabled());
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(fields, 0);
    FDataSet->EnableControls();
    EXPECT_FALSE(FDataSet->ControlsDisabled());
    EXPECT_EQ(records, std::vector<int>{2});
    EXPECT_EQ(fields, 1);

    // Once controls are enabled again, each move is reported at once.
    FDataSet->Next();
    EXPECT_EQ(records, (std::vector<int>{2, 3}));
}

// Field names and the Numeric flag come from the query's columns, and DisplayLabel starts as the
// field name. Setting a property on an unknown field name throws ENvtError.
TEST_F(DataSetNvt, FieldsComeFromTheQueryAndCanBeRelabelled) {
    ASSERT_EQ(FDataSet->FieldCount(), 2);
    EXPECT_EQ(FDataSet->Field(0).FieldName, "CLAVE");
    EXPECT_TRUE(FDataSet->Field(0).Numeric);
    EXPECT_FALSE(FDataSet->Field(1).Numeric);
    EXPECT_EQ(FDataSet->Field(1).DisplayLabel, "NOMBRE");
    FDataSet->SetDisplayLabel("NOMBRE", Cp("Razón social"));
    FDataSet->SetDisplayWidth("NOMBRE", 30);
    FDataSet->SetVisible("CLAVE", false);
    EXPECT_EQ(FDataSet->Field(1).DisplayLabel, Cp("Razón social"));
    EXPECT_EQ(FDataSet->Field(1).DisplayWidth, 30);
    EXPECT_FALSE(FDataSet->Field(0).Visible);
    EXPECT_THROW(FDataSet->SetDisplayWidth("NADA", 3), ENvtError);
}

// After the model's query is replaced with an empty result, the data set stays in Browse with no
// current record. RecNo is -1, the display text is empty, and Locate returns false instead of
// throwing.
TEST_F(DataSetNvt, AnEmptyResultHasNoCurrentRecord) {
    FModel->setQuery("SELECT CLAVE, NOMBRE FROM clientes WHERE CLAVE < 0", QSqlDatabase::database(FConnection));
    EXPECT_EQ(FDataSet->State(), TDataSetState::Browse);
    EXPECT_TRUE(FDataSet->Eof());
    EXPECT_TRUE(FDataSet->IsEmpty());
    EXPECT_EQ(FDataSet->RecNo(), -1);
    EXPECT_EQ(FDataSet->RecordCount(), 0);
    EXPECT_EQ(FDataSet->DisplayText(FDataSet->Field(1)), "");
    EXPECT_FALSE(FDataSet->Locate("NOMBRE", "C", loPartialKey));
}

} // namespace
