// SPDX-License-Identifier: MIT
#include "DetallesFrm.h"

#include "ButtonNvt.h"
#include "Cp1252.h"
#include "DBGridNvt.h"
#include "DataSetNvt.h"
#include "DialogsSp.h"
#include "ErrorNvt.h"
#include "IconLibraryPath.h"
#include "PlatformNvt.h"
#include "PopupMenuNvt.h"
#include "TempDir.h"
#include "XmlRegistryNvt.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTimer>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

// GoogleTest finds this overload by argument lookup, so failed QString comparisons print the text
// in quotes instead of raw bytes.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The forms' popup menus draw from the icon library, found through the library search.
void LoadIconLibraryOfTheBuild() {
    ASSERT_TRUE(IconLibraryOnSearchPath()) << "put " << IconLibraryFolder() << " on LD_LIBRARY_PATH";
}

// Runs body on the window that the call opens modally, then closes it. Answers
// whether a window was shown at all.
bool WithModal(const std::function<void()>& call, const std::function<void(QDialog&)>& body) {
    // The zero-length single-shot timer is queued before call runs, and it can fire only inside an
    // event loop. The modal dialog's own loop runs it, so the active modal widget is then that
    // dialog. done(1) ends the loop so call returns. If call never enters an event loop, the timer
    // is destroyed unfired and false comes back.
    bool shown = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A modal widget that is not a QDialog is left open, and shown stays false.
        if (!dialog) {
            return;
        }
        shown = true;
        body(*dialog);
        dialog->done(1);
    });
    timer.start(0);
    call();
    return shown;
}

// What the save dialog proposed, and what the user chose (empty: cancel).
struct TChoice {
    std::string Answer;
    std::string ProposedName;
    std::string ProposedDir;
    // -1 marks that the dialog gave no filter index.
    int ProposedFilterIndex = -1;
};

// The details list over a real SQLite table, with its own settings file and folder.
class DetallesFrm : public ::testing::Test {
protected:
    void SetUp() override {
        LoadIconLibraryOfTheBuild();
        FOldAppData = std::getenv("NORVANTA_COMMON_APPDATA") ? std::getenv("NORVANTA_COMMON_APPDATA") : "";
        setenv("NORVANTA_COMMON_APPDATA", FAppData.Path().c_str(), 1);
        // The connection is named after the running test, so each test has its own SQLite
        // connection, and TearDown removes exactly that one.
        FConnection = QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", FConnection);
        db.setDatabaseName(QString::fromStdString(FDir.File("rechazos.db")));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("CREATE TABLE rechazos (A TEXT, B TEXT)"));
        // The second row has an empty B, and the third has non-ASCII text, so saving must handle
        // both empty fields and CP1252 conversion.
        ASSERT_TRUE(query.exec(QString::fromUtf8("INSERT INTO rechazos VALUES ('a1', 'b1'), ('a2', ''), "
                                                 "('Peña', 'Año 2')")));
        Open("SELECT A, B FROM rechazos ORDER BY rowid");
        MessageDetails = {};
        MessageDetails.DataSet = FDataSet.get();
        MessageDetails.GridWidth = 400;
        MessageDetails.GridHeight = 200;
        MessageDetails.GridHelpContext = 77;
        // The chooser takes one queued answer per call and records what the dialog proposed. An
        // empty answer returns false, as a cancel. For a chosen name, it queues the next replace
        // answer with SetNextMessageAnswer, so a following "already exists" question gets it. An
        // unexpected call fails the test and cancels.
        SetSaveFileChooser([this](TSaveFileDialog& dialog) {
            EXPECT_FALSE(FAnswers.empty()) << "the save dialog was not expected";
            if (FAnswers.empty()) {
                return false;
            }
            TChoice choice;
            choice.Answer = FAnswers.front();
            FAnswers.pop_front();
            choice.ProposedName = dialog.FileName;
            choice.ProposedDir = dialog.InitialDir;
            choice.ProposedFilterIndex = dialog.FilterIndex;
            FAsked.push_back(choice);
            if (choice.Answer.empty()) {
                return false;
            }
            dialog.FileName = choice.Answer;
            if (!FReplaceAnswers.empty()) {
                SetNextMessageAnswer(FReplaceAnswers.front());
                FReplaceAnswers.pop_front();
            }
            return true;
        });
    }

    // Teardown goes from the users to what they use. MessageDetails drops its dataset pointer,
    // then the dataset, which wraps FModel, is freed before the model. The model is freed before
    // its connection is closed and removed.
    void TearDown() override {
        SetSaveFileChooser({});
        MessageDetails = {};
        FDataSet.reset();
        FModel.reset();
        QSqlDatabase::database(FConnection).close();
        QSqlDatabase::removeDatabase(FConnection);
        setenv("NORVANTA_COMMON_APPDATA", FOldAppData.c_str(), 1);
    }

    void Open(const QString& sql) {
        // The old dataset holds a pointer to the current model, so it is freed before that model
        // is replaced.
        FDataSet.reset();
        FModel = std::make_unique<QSqlQueryModel>();
        FModel->setQuery(sql, QSqlDatabase::database(FConnection));
        ASSERT_FALSE(FModel->lastError().isValid()) << FModel->lastError().text().toStdString();
        FDataSet = std::make_unique<TnvtDataSet>(FModel.get());
        // MessageDetails must point at the new dataset, or ShowDetailsGrid would use the freed
        // one.
        MessageDetails.DataSet = FDataSet.get();
    }

    // The file name of the folder as the user would choose it (CP1252).
    std::string InDir(const std::string& name) const { return FromPath(FDir.Path() / name); }

    // Opens the details list and presses "Guardar..." once for each answer list given.
    void SaveWith(std::vector<std::string> answers, std::vector<MessageResult> replaceAnswers = {}) {
        // Each call opens the window once and clicks "Guardar..." once. The answers feed the save
        // dialogs and replace questions that this one click brings up, in order.
        FAnswers.assign(answers.begin(), answers.end());
        FReplaceAnswers.assign(replaceAnswers.begin(), replaceAnswers.end());
        // An error box of the save is acknowledged as the user would.
        QTimer closer;
        // Every 10 ms any message box that is the active modal is closed, so an error shown by the
        // save cannot keep the click from returning.
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<TMessageForm*>(QApplication::activeModalWidget())) {
                box->done(1);
            }
        });
        closer.start(10);
        const bool shown = WithModal([] { ShowDetailsGrid(nullptr); },
                                     [](QDialog& dialog) {
                                         auto& form = dynamic_cast<TDetallesForm&>(dialog);
                                         form.btnGuardar->click();
                                     });
        ASSERT_TRUE(shown);
        // Answers left over mean the save dialog was shown fewer times than the test planned.
        EXPECT_TRUE(FAnswers.empty()) << "the save dialog was asked fewer times than expected";
    }

    std::string Remembered() {
        TxmlRegistry registry;
        registry.SetRootKey(HKEY_CURRENT_USER);
        if (!registry.OpenKey("\\Software\\Norvanta\\DetalleRechazos", false) || !registry.ValueExists("FileName")) {
            return "<none>";
        }
        return registry.ReadString("FileName");
    }

    TTempDir FAppData;
    TTempDir FDir;
    std::string FOldAppData;
    QString FConnection;
    std::unique_ptr<QSqlQueryModel> FModel;
    std::unique_ptr<TnvtDataSet> FDataSet;
    std::deque<std::string> FAnswers;
    std::deque<MessageResult> FReplaceAnswers;
    std::vector<TChoice> FAsked;
};

// Worked with the first case. Guardar's x is 8 + 400 − 75 = 333 and its y is 8 + 200 + 8 = 216.
// Aceptar sits 12 further left at 333 − 12 − 75 = 246. The client is 8 + 400 + 8 = 416 wide and
// 216 + 22 + 5 = 243 high. The window adds 5 and 36 to give 421 × 279.
TEST(DetallesFrmLayout, ButtonsAndWindowFollowTheGrid) {
    struct Case {
        QRect Grid;
        QRect Guardar;
        QRect Aceptar;
        QSize Window;
        QSize Client;
    };
    const Case cases[] = {
        {QRect(8, 8, 400, 200), QRect(333, 216, 75, 22), QRect(246, 216, 75, 22), QSize(421, 279), QSize(416, 243)},
        // The form's own figures give back its own client area.
        {QRect(8, 8, 320, 120), QRect(253, 136, 75, 22), QRect(166, 136, 75, 22), QSize(341, 199), QSize(336, 163)},
    };
    for (const Case& c : cases) {
        const TDetallesLayout layout = LayoutDetalles(c.Grid, QSize(75, 22));
        EXPECT_EQ(layout.Guardar, c.Guardar);
        EXPECT_EQ(layout.Aceptar, c.Aceptar);
        EXPECT_EQ(layout.Window, c.Window);
        EXPECT_EQ(layout.Client, c.Client);
    }
}

// The table pins that a name without an extension gets ".txt". An upper-case ".TXT" still gets
// ".txt" added, while ".bak" is kept. FolderOf keeps the trailing separator, whether '\\' or '/'.
// FileTitleOf drops the folder and only the last extension, so "lista.txt.bak" gives "lista.txt".
TEST(DetallesFrmLayout, FileNameRules) {
    const std::pair<const char*, const char*> textNames[] = {
        {"datos", "datos.txt"},
        {"datos.TXT", "datos.TXT.txt"},
        {"lista.txt.bak", "lista.txt.bak"},
        {"C:\\Mis documentos\\Rechazos.txt", "C:\\Mis documentos\\Rechazos.txt"},
    };
    for (const auto& [chosen, saved] : textNames) {
        EXPECT_EQ(TextFileName(chosen), saved) << chosen;
    }
    const char* const parts[][3] = {
        // name, folder, title
        {"C:\\Mis documentos\\Rechazos.txt", "C:\\Mis documentos\\", "Rechazos"},
        {"/home/ana/lista.txt.bak", "/home/ana/", "lista.txt"},
        {"datos", "", "datos"},
        {"/srv/informe", "/srv/", "informe"},
    };
    for (const auto& part : parts) {
        EXPECT_EQ(FolderOf(part[0]), part[1]) << part[0];
        EXPECT_EQ(FileTitleOf(part[0]), part[2]) << part[0];
    }
}

// The form must use the first layout case for a 400 × 200 grid, with the window's own size equal
// to the client size 416 × 243. The footer shows the record count followed by Text, here "3
// rechazos".
TEST_F(DetallesFrm, TheWindowIsLaidOutFromTheRecord) {
    MessageDetails.Caption = "Rechazos del cierre";
    MessageDetails.Text = "rechazos";
    const bool shown =
        WithModal([] { ShowDetailsGrid(nullptr); },
                  [this](QDialog& dialog) {
                      auto& form = dynamic_cast<TDetallesForm&>(dialog);
                      EXPECT_EQ(form.windowTitle(), "Rechazos del cierre");
                      EXPECT_EQ(form.grdDetalles->geometry(), QRect(8, 8, 400, 200));
                      EXPECT_EQ(form.grdDetalles->HelpContext(), 77);
                      EXPECT_EQ(form.btnGuardar->geometry(), QRect(333, 216, 75, 22));
                      EXPECT_EQ(form.btnAceptar->geometry(), QRect(246, 216, 75, 22));
                      EXPECT_EQ(form.size(), QSize(416, 243));
                      EXPECT_TRUE(form.lblFooter->isVisibleTo(&form));
                      EXPECT_EQ(form.lblFooter->pos(), QPoint(10, 212));
                      EXPECT_EQ(form.lblFooter->text(), "3 rechazos");
                      EXPECT_TRUE(form.grdDetalles->ReadOnly());
                      EXPECT_EQ(form.grdDetalles->model(), FModel.get());
                      // The grid asks for the help menu; one menu of each kind per form.
                      EXPECT_NE(qobject_cast<TnvtQueEsEstoPopupMenu*>(form.grdDetalles->PopupMenu()), nullptr);
                      EXPECT_EQ(form.findChildren<TnvtEditPopupMenu*>().size(), 1);
                      EXPECT_EQ(form.grdDetalles->HelpContext(), 77);
                      EXPECT_EQ(form.btnGuardar->property("HelpContext").toInt(), 1010);
                  });
    EXPECT_TRUE(shown);
    // After the window closes, the dataset's controls must be enabled again.
    EXPECT_FALSE(FDataSet->ControlsDisabled());

    // With an empty Caption the title falls back to "Detalles", and with an empty Text the footer
    // is hidden.
    MessageDetails.Caption.clear();
    MessageDetails.Text.clear();
    EXPECT_TRUE(WithModal([] { ShowDetailsGrid(nullptr); },
                          [](QDialog& dialog) {
                              EXPECT_EQ(dialog.windowTitle(), "Detalles");
                              EXPECT_FALSE(dynamic_cast<TDetallesForm&>(dialog).lblFooter->isVisibleTo(&dialog));
                          }));
}

TEST_F(DetallesFrm, TheFooterGroupsTheCountByThousands) {
    QSqlQuery query(QSqlDatabase::database(FConnection));
    // The 3 rows from SetUp plus 1231 new ones make 1234. The footer must group that as "1,234".
    ASSERT_TRUE(query.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1231) "
                           "INSERT INTO rechazos SELECT 'x' || i, 'y' FROM n"));
    Open("SELECT A, B FROM rechazos ORDER BY rowid");
    MessageDetails.Text = "rechazos";
    EXPECT_TRUE(WithModal(
        [] { ShowDetailsGrid(nullptr); },
        [](QDialog& dialog) { EXPECT_EQ(dynamic_cast<TDetallesForm&>(dialog).lblFooter->text(), "1,234 rechazos"); }));
}

// What the details list shows of one column: its title, whether it shows, its width.
struct TShownColumn {
    QString Title;
    bool Shown = false;
    int Width = 0;
};

// Column order follows the query's field order, so 0 is A and 1 is B.
TShownColumn ShownColumn(const TnvtDBGrid& grid, int column) {
    return {grid.model()->headerData(column, Qt::Horizontal).toString(), !grid.isColumnHidden(column),
            grid.columnWidth(column)};
}

// A specification is name;width;title triples. It applies only when the pieces split by ';' make
// whole triples, and there is at least one. When applied it overrides the caller's label, width
// and visibility, so B shows again. Otherwise the dataset's own settings stay.
TEST_F(DetallesFrm, AColumnSpecificationAppliesOnlyInWholeTriples) {
    struct Case {
        const char* Columns;
        bool Applied;
    };
    const Case cases[] = {
        {"A;10;Clave;B;30;Nombre", true},
        {"A;10", false},
        {"A;10;Clave;", false}, // the trailing ";" adds an empty fourth piece
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Columns);
        Open("SELECT A, B FROM rechazos ORDER BY rowid");
        // The caller's own settings of its fields.
        FDataSet->SetDisplayLabel("A", Cp("Código"));
        FDataSet->SetDisplayWidth("A", 4);
        FDataSet->SetVisible("B", false);
        MessageDetails.Columns = c.Columns;
        TShownColumn a;
        TShownColumn b;
        int defaultWidth = 0;
        EXPECT_TRUE(WithModal([] { ShowDetailsGrid(nullptr); },
                              [&](QDialog& dialog) {
                                  const TnvtDBGrid& grid = *dynamic_cast<TDetallesForm&>(dialog).grdDetalles;
                                  a = ShownColumn(grid, 0);
                                  b = ShownColumn(grid, 1);
                                  defaultWidth = grid.horizontalHeader()->defaultSectionSize();
                              }));
        if (c.Applied) {
            EXPECT_EQ(a.Title, "Clave");
            EXPECT_EQ(b.Title, "Nombre");
            EXPECT_TRUE(a.Shown);
            EXPECT_TRUE(b.Shown);
            EXPECT_GT(b.Width, 2 * a.Width); // 30 characters against 10
            // The width from the specification stays on the field after the window has closed.
            EXPECT_EQ(FDataSet->Field(0).DisplayWidth, 10);
        } else {
            // The grid shows the fields as the dataset has them.
            EXPECT_EQ(a.Title, QString::fromUtf8("Código"));
            EXPECT_TRUE(a.Shown);
            EXPECT_FALSE(b.Shown);
            EXPECT_LT(a.Width, defaultWidth); // 4 characters
            EXPECT_EQ(FDataSet->Field(0).DisplayWidth, 4);
        }
    }

    // Fields left out keep what the dataset gave them.
    Open("SELECT A, B FROM rechazos ORDER BY rowid");
    FDataSet->SetVisible("B", false);
    // Called directly, a specification naming only A leaves B's hidden setting as the dataset had
    // it.
    ApplyColumnSpec(*FDataSet, "A;5;Clave");
    EXPECT_FALSE(FDataSet->Field(1).Visible);
}

// The second window must show the label set after the first one closed, not "Uno", so nothing from
// the earlier specification carries over.
TEST_F(DetallesFrm, ALaterWindowShowsTheFieldsAsTheyAreNow) {
    MessageDetails.Columns = "A;10;Uno;B;10;Dos";
    EXPECT_TRUE(WithModal([] { ShowDetailsGrid(nullptr); }, [](QDialog&) {}));
    // Relabelled while no window shows the dataset, then shown again without a column list.
    FDataSet->SetDisplayLabel("A", "Otro");
    MessageDetails.Columns.clear();
    QString title;
    EXPECT_TRUE(WithModal(
        [] { ShowDetailsGrid(nullptr); },
        [&](QDialog& dialog) { title = ShownColumn(*dynamic_cast<TDetallesForm&>(dialog).grdDetalles, 0).Title; }));
    EXPECT_EQ(title, "Otro");
}

// An unknown field name or a width that is not an integer makes ShowDetailsGrid throw ENvtError
// before any window shows. Afterwards the dataset's controls are enabled again, and no
// TDetallesForm is left among the top-level widgets.
TEST_F(DetallesFrm, ABadColumnSpecificationShowsNoWindow) {
    struct Case {
        const char* Columns;
        std::string Message;
    };
    const Case cases[] = {
        {"A;10;Clave;NADA;5;Nada", "No existe el campo 'NADA'"},
        {"A;diez;Clave", Cp("'diez' no es un valor entero válido")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Columns);
        MessageDetails.Columns = c.Columns;
        std::string message;
        const bool shown = WithModal(
            [&] {
                try {
                    ShowDetailsGrid(nullptr);
                } catch (const ENvtError& error) {
                    message = error.what();
                }
            },
            [](QDialog&) {});
        EXPECT_FALSE(shown);
        EXPECT_EQ(message, c.Message);
        EXPECT_FALSE(FDataSet->ControlsDisabled());
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            EXPECT_EQ(qobject_cast<TDetallesForm*>(widget), nullptr);
        }
    }
}

// Each record is its fields joined by two spaces, ending in CR LF. A blank line follows. Then,
// only when Text is not empty, a line with the count and Text follows. An empty result gives just
// the blank line. After saving, the dataset is left at its end.
TEST_F(DetallesFrm, SavesEveryRecordAsCrLfLines) {
    struct Case {
        const char* Sql;
        const char* Text;
        std::string Bytes;
    };
    const Case cases[] = {
        {"SELECT A, B FROM rechazos ORDER BY rowid", "", "a1  b1\r\na2  \r\n" + Cp("Peña  Año 2") + "\r\n\r\n"},
        {"SELECT A, B FROM rechazos ORDER BY rowid", "rechazos",
         "a1  b1\r\na2  \r\n" + Cp("Peña  Año 2") + "\r\n\r\n3 rechazos\r\n"},
        {"SELECT A, B FROM rechazos WHERE A = 'nadie'", "", "\r\n"},
        {"SELECT A, B FROM rechazos WHERE A = 'nadie'", "rechazos", "\r\n0 rechazos\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Sql) + " / " + c.Text);
        Open(c.Sql);
        FDataSet->SetVisible("B", false); // hidden fields are saved too
        MessageDetails.Text = c.Text;
        // The name has no extension, so the file is read back with ".txt" added.
        const std::string name = InDir("lista" + std::to_string(++n));
        SaveWith({name});
        EXPECT_EQ(ReadWholeFile(ToPath(name + ".txt")), c.Bytes);
        EXPECT_TRUE(FDataSet->Eof());
        EXPECT_FALSE(FDataSet->ControlsDisabled());
    }
}

TEST_F(DetallesFrm, SavingSeesRecordsBeyondTheFirstFetch) {
    QSqlQuery query(QSqlDatabase::database(FConnection));
    // 603 rows in all, more than the model fetches at first, which the next assertion checks.
    ASSERT_TRUE(query.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                           "INSERT INTO rechazos SELECT 'x' || i, 'y' FROM n"));
    Open("SELECT A, B FROM rechazos ORDER BY rowid");
    ASSERT_LT(FModel->rowCount(), 603);
    SaveWith({InDir("todos.txt")});
    const std::string bytes = ReadWholeFile(FDir.Path() / "todos.txt");
    // 603 record lines plus the blank line give 604 newlines. There is no footer line because Text
    // is empty.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 604);
    EXPECT_NE(bytes.find("x600  y\r\n\r\n"), std::string::npos);
}

// The first save proposes "Rechazos" in "C:\\Mis documentos". Once a file is saved, the next
// dialog proposes that file's title and its folder with a trailing '/', and filter index 0.
TEST_F(DetallesFrm, ProposesRechazosFirstAndThenTheRememberedFile) {
    EXPECT_EQ(Remembered(), "<none>");
    SaveWith({InDir("primero.txt")});
    ASSERT_EQ(FAsked.size(), 1u);
    EXPECT_EQ(FAsked[0].ProposedName, "Rechazos");
    EXPECT_EQ(FAsked[0].ProposedDir, "C:\\Mis documentos");
    EXPECT_EQ(Remembered(), InDir("primero.txt"));

    SaveWith({""}); // cancelled: nothing written, nothing remembered
    ASSERT_EQ(FAsked.size(), 2u);
    EXPECT_EQ(FAsked[1].ProposedName, "primero");
    EXPECT_EQ(FAsked[1].ProposedDir, FromPath(FDir.Path()) + "/");
    EXPECT_EQ(FAsked[1].ProposedFilterIndex, 0);
    EXPECT_EQ(Remembered(), InDir("primero.txt"));
}

TEST_F(DetallesFrm, AnExistingFileIsReplacedUnlessTheAnswerIsNo) {
    SaveWith({InDir("primero.txt")});
    struct Case {
        MessageResult Answer;
        bool Replaced;
    };
    // Only No keeps the old file. Yes and Cancel both replace it.
    for (const Case c :
         {Case{MessageResult::No, false}, Case{MessageResult::Yes, true}, Case{MessageResult::Cancel, true}}) {
        SCOPED_TRACE(static_cast<int>(c.Answer));
        WriteWholeFile(FDir.Path() / "datos.txt", "viejo");
        FAsked.clear();
        // No brings the dialog back; the second time the user cancels.
        if (c.Replaced) {
            SaveWith({InDir("datos")}, {c.Answer});
        } else {
            SaveWith({InDir("datos"), ""}, {c.Answer});
            ASSERT_EQ(FAsked.size(), 2u);
            // After a No, the dialog proposes the last file actually saved, not the name that was
            // turned down.
            EXPECT_EQ(FAsked[1].ProposedName, "primero"); // the remembered file, not the rejected one
        }
        EXPECT_EQ(LastMessageText().toStdString(),
                  FromPath(FDir.Path() / "datos.txt") + " ya existe.\r" + "¿Desea reemplazarlo?");
        const std::string bytes = ReadWholeFile(FDir.Path() / "datos.txt");
        EXPECT_EQ(bytes == "viejo", !c.Replaced);
        // A refused replace leaves the remembered file unchanged.
        EXPECT_EQ(Remembered(), InDir(c.Replaced ? "datos.txt" : "primero.txt"));
    }
}

TEST_F(DetallesFrm, AFailedSaveIsReportedAndChangesNothing) {
    SaveWith({InDir("primero.txt")});

    // A folder that does not exist.
    const std::string missing = InDir("no-existe/lista.txt");
    SaveWith({missing});
    // The name is CP1252 text, so it is converted before comparing with the UTF-8 message.
    EXPECT_EQ(LastMessageText().toStdString(), Cp1252ToUtf8("Error al tratar de crear: " + missing));

    // A read-only file, which replacing cannot remove.
    WriteWholeFile(FDir.Path() / "fijo.txt", "fijo");
    ASSERT_TRUE(SetReadOnly(FDir.Path() / "fijo.txt", true));
    SaveWith({InDir("fijo.txt")}, {MessageResult::Yes});
    EXPECT_EQ(LastMessageText().toStdString(), Cp1252ToUtf8("Error al tratar de crear: " + InDir("fijo.txt")));
    EXPECT_EQ(ReadWholeFile(FDir.Path() / "fijo.txt"), "fijo");

    // A file another program holds locked cannot be opened for replacing.
    WriteWholeFile(FDir.Path() / "ocupado.txt", "ocupado");
    // LOCK_NB makes the test fail at once instead of blocking if the file is already locked.
    const int fd = ::open((FDir.Path() / "ocupado.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    SaveWith({InDir("ocupado.txt")}, {MessageResult::Yes});
    // A locked file gives the "cannot find" message rather than the create error.
    EXPECT_EQ(LastMessageText().toStdString(), "No es posible encontrar el archivo.");
    ::close(fd);
    EXPECT_EQ(ReadWholeFile(FDir.Path() / "ocupado.txt"), "ocupado");

    EXPECT_FALSE(FDataSet->ControlsDisabled());
    // None of the three failures may change the remembered name.
    EXPECT_EQ(Remembered(), InDir("primero.txt"));

    // The window is still usable: the next save works.
    SaveWith({InDir("segundo")});
    EXPECT_EQ(Remembered(), InDir("segundo.txt"));
}

// Files this process writes may not grow past the limit while the object lives.
class TFileSizeLimit final {
public:
    // Only the soft limit is lowered. SIGXFSZ is ignored so that a write past the limit fails with
    // an error the save can report, instead of the signal ending the test process. The destructor
    // restores both.
    explicit TFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = FOld;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~TFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &FOld);
        signal(SIGXFSZ, FOldHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    rlimit FOld{};
    sighandler_t FOldHandler = nullptr;
};

TEST_F(DetallesFrm, AWriteFailureIsReportedAndTheNextSaveWorks) {
    QSqlQuery query(QSqlDatabase::database(FConnection));
    // 2003 rows write far more than the 1000-byte limit set below.
    ASSERT_TRUE(query.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO rechazos SELECT 'x' || i, 'y' FROM n"));
    Open("SELECT A, B FROM rechazos ORDER BY rowid");
    SaveWith({InDir("primero.txt")});
    {
        // The limit is dropped at the end of this block, before the next save.
        TFileSizeLimit limit(1000);
        SaveWith({InDir("grande.txt")});
    }
    // "Error de E/S: " is 14 characters, so only the prefix is compared.
    EXPECT_EQ(LastMessageText().left(14), "Error de E/S: ");
    EXPECT_FALSE(FDataSet->ControlsDisabled());
    EXPECT_EQ(Remembered(), InDir("primero.txt"));
    SaveWith({InDir("grande.txt")});
    EXPECT_EQ(Remembered(), InDir("grande.txt"));
    // The same name saves in full afterwards and matches primero.txt byte for byte, so the cut-off
    // file does not remain.
    EXPECT_EQ(ReadWholeFile(FDir.Path() / "grande.txt"), ReadWholeFile(FDir.Path() / "primero.txt"));
}

TEST_F(DetallesFrm, TextFileOperations) {
    TDetallesForm form(nullptr);
    const std::string name = InDir("a.txt");
    form.CreateTextFile(name);
    EXPECT_TRUE(form.FileOpen());
    EXPECT_EQ(form.FilePath(), name);
    form.WriteTextLine("uno");
    // Creating a second file while one is open closes the first, with its line written out.
    form.CreateTextFile(InDir("b.txt")); // closes the first one, written out
    EXPECT_EQ(ReadWholeFile(FDir.Path() / "a.txt"), "uno\r\n");
    form.WriteTextLine(std::string(5000, 'x'));
    form.CloseTextFile(false);
    EXPECT_FALSE(form.FileOpen());
    // 5000 characters plus CR LF give 5002 bytes.
    EXPECT_EQ(ReadWholeFile(FDir.Path() / "b.txt").size(), 5002u);
    form.CloseTextFile(true); // nothing open: nothing deleted
    EXPECT_TRUE(FileExists(FDir.Path() / "b.txt"));

    form.OpenTextFile(InDir("b.txt"));
    // true deletes the file that was open.
    form.CloseTextFile(true);
    EXPECT_FALSE(FileExists(FDir.Path() / "b.txt"));

    // Opening a missing file throws ENvtError and leaves no file open.
    try {
        form.OpenTextFile(InDir("b.txt"));
        FAIL() << "opened a missing file";
    } catch (const ENvtError& error) {
        EXPECT_EQ(std::string(error.what()), "No es posible encontrar el archivo.");
    }
    EXPECT_FALSE(form.FileOpen());
}

// DetailsClick shows the list window when a dataset is set. With no dataset, it shows the memo
// window for Text.
TEST_F(DetallesFrm, DetailsClickShowsTheListOrTheTechnicalDetails) {
    QString kind;
    const auto click = [] { DetailsClick(nullptr); };
    const auto seen = [&kind](QDialog& dialog) { kind = dialog.metaObject()->className(); };
    EXPECT_TRUE(WithModal(click, seen));
    EXPECT_EQ(kind, "TDetallesForm");

    MessageDetails.DataSet = nullptr;
    MessageDetails.Text = "Detalle";
    EXPECT_TRUE(WithModal(click, seen));
    EXPECT_EQ(kind, "TDetallesMemoForm");

    // An error of the list is shown over the message dialog instead of escaping the click.
    MessageDetails.DataSet = FDataSet.get();
    MessageDetails.Columns = "X;1;X";
    // The error box is answered through SetNextMessageAnswer instead of showing as a window, so
    // WithModal sees no dialog and returns false. LastMessageText still holds the error.
    SetNextMessageAnswer(MessageResult::OK);
    EXPECT_FALSE(WithModal(click, seen));
    EXPECT_EQ(LastMessageText(), "No existe el campo 'X'");
}

} // namespace

// Installed as the programs do at start-up, the message dialog's Details button
// opens the details windows over it, and the message dialog stays open underneath.
TEST_F(DetallesFrm, TheMessageDialogsDetailsButtonOpensThem) {
    // The scope guard uninstalls the handler even when an assertion ends the test early.
    SetMessageDetailsHandler(&DetailsClick);
    const auto uninstall = qScopeGuard([] { SetMessageDetailsHandler({}); });
    MessageDetails.DataSet = nullptr;
    MessageDetails.Caption = "Rechazos";
    // The literal is split because 'c' is a hex digit, and "\xE9cnico" would make the escape take
    // more digits.
    MessageDetails.Text = "Detalle t\xE9"
                          "cnico";
    QString opened;
    bool messageStillOpen = false;
    // step 0: waiting for the message box. step 1: Details clicked. step 2: the details window was
    // seen and accepted.
    int step = 0;
    // A timer does not fire again while its own handler runs, so the nested window
    // gets a timer of its own.
    QTimer poll;
    QTimer nestedPoll;
    poll.setInterval(20);
    nestedPoll.setInterval(20);
    QObject::connect(&nestedPoll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // At step 1 any modal that is not a message box is the details window. Its title comes
        // from Caption.
        if (step == 1 && modal != nullptr && qobject_cast<TMessageForm*>(modal) == nullptr) {
            step = 2;
            opened = modal->windowTitle();
            static_cast<QDialog*>(modal)->accept();
        }
    });
    // click() on Details returns only after the nested window's own event loop ends. So the
    // visibility check right after it shows whether the message box stayed open underneath, and OK
    // then ends the message dialog.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* form = qobject_cast<TMessageForm*>(QApplication::activeModalWidget());
        if (step == 0 && form != nullptr) {
            step = 1;
            nestedPoll.start();
            form->findChild<QPushButton*>(QStringLiteral("Details"))->click(); // runs the nested window
            messageStillOpen = form->isVisible();
            form->findChild<QPushButton*>(QStringLiteral("OK"))->click();
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    // After 5 s every open modal is rejected, so a window that never closed cannot hang the test.
    // The timer still being active at the end shows it never had to fire.
    QObject::connect(&guard, &QTimer::timeout, [] {
        while (QWidget* modal = QApplication::activeModalWidget()) {
            static_cast<QDialog*>(modal)->reject();
        }
    });
    poll.start();
    guard.start(5000);
    const MessageResult result =
        ShowMessageDialog(nullptr, QStringLiteral("Hubo rechazos."), MessageKind::Information, QString(),
                          {MessageButton::OK, MessageButton::Details}, MessageButton::OK, MessageButton::OK, 0);
    poll.stop();
    nestedPoll.stop();
    EXPECT_TRUE(guard.isActive()) << "a window did not close";
    guard.stop();
    EXPECT_EQ(step, 2);
    EXPECT_EQ(opened, QStringLiteral("Rechazos"));
    EXPECT_TRUE(messageStillOpen);
    EXPECT_EQ(result, MessageResult::OK);
}
