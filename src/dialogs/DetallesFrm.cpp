// SPDX-License-Identifier: MIT
#include "DetallesFrm.h"

#include "ButtonNvt.h"
#include "Cp1252.h"
#include "DBGridNvt.h"
#include "DataSetNvt.h"
#include "DetallesMemoFrm.h"
#include "DialogsSp.h"
#include "EnterAsTabNvt.h"
#include "ErrorNvt.h"
#include "PopupMenuNvt.h"
#include "QtTextNvt.h"
#include "TextNvt.h"
#include "XmlRegistryNvt.h"

#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>

#include <cerrno>
#include <memory>
#include <vector>

// Callers fill this before DetailsClick. ShowDetailsGrid and Save both read it; Save writes the
// footer only when its Text is not empty.
MessageDetailsRecord MessageDetails;

namespace {

// The suite's program name belongs to its shared settings; the updater never sets it,
// so the two halves of the key meet with a doubled backslash, which the store folds.
const std::string kProgramName;
const std::string kLastFileKey = "\\Software\\Norvanta\\" + kProgramName + "\\DetalleRechazos";
constexpr char kLastFileValue[] = "FileName";

// Placed between the display texts of consecutive fields in each saved line.
constexpr char kSeparator[] = "  ";
// Text files are written out in blocks of this size, as the run-time library's buffer does.
constexpr size_t kTextBufferSize = 4096;

// When set, TSaveFileDialog::Execute hands the whole choice to it instead of showing the Qt
// dialog.
TSaveFileChooser gSaveFileChooser;

// The frame the suite's window figures count in: the form's own 336 x 163 client area
// is what its 341 x 199 outer size leaves.
const QSize kDialogFrame(5, 36);

// Attached controls stay disabled only for the scope, also when it fails.
class TControlsDisabled final {
public:
    // The data set's controls are disabled on construction and enabled again in the destructor, so
    // a throw inside the scope still re-enables them.
    explicit TControlsDisabled(TnvtDataSet& dataSet) : FDataSet(dataSet) { FDataSet.DisableControls(); }
    ~TControlsDisabled() { FDataSet.EnableControls(); }
    TControlsDisabled(const TControlsDisabled&) = delete;
    TControlsDisabled& operator=(const TControlsDisabled&) = delete;

private:
    TnvtDataSet& FDataSet;
};

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

int ParseWidth(const std::string& text) {
    // Decimal digits with an optional sign, and nothing else.
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // At most nine digits, so std::stoi cannot overflow. "", "+", "12a" or a ten-digit text raise
    // ENvtError, and "-40" gives -40.
    bool ok = i < text.size() && text.size() - i <= 9;
    for (size_t k = i; ok && k < text.size(); ++k) {
        ok = text[k] >= '0' && text[k] <= '9';
    }
    if (!ok) {
        throw ENvtError("'" + text + Cp("' no es un valor entero válido"));
    }
    return std::stoi(text);
}

} // namespace

// ---------------------------------------------------------------------------

TDetallesLayout LayoutDetalles(const QRect& grid, const QSize& button) {
    TDetallesLayout layout;
    // With the default grid (8, 8, 320, 120) and 75 x 22 buttons: top = 136, Guardar left = 253,
    // Aceptar left = 166. Window is 341 x 199, and Client is 336 x 163 after the frame.
    const int top = grid.top() + grid.height() + 8;
    const int guardarLeft = grid.left() + grid.width() - button.width();
    layout.Guardar = QRect(guardarLeft, top, button.width(), button.height());
    layout.Aceptar = QRect(guardarLeft - 12 - button.width(), top, button.width(), button.height());
    layout.Window = QSize(grid.left() + grid.width() + 13, top + button.height() + 41);
    layout.Client = layout.Window - kDialogFrame;
    return layout;
}

void ApplyColumnSpec(TnvtDataSet& dataSet, const std::string& columns) {
    std::vector<std::string> pieces;
    SplitText(columns, ";", pieces);
    // The spec is "field;width;label" triples, such as "CODIGO;8;Código". A count that is not a
    // multiple of three leaves every field untouched. A bad width throws midway, after earlier
    // triples were already applied.
    if (pieces.size() % 3 != 0) {
        return;
    }
    for (size_t i = 0; i < pieces.size(); i += 3) {
        const std::string& fieldName = pieces[i];
        dataSet.FieldByName(fieldName);
        const int width = ParseWidth(pieces[i + 1]);
        dataSet.SetDisplayLabel(fieldName, pieces[i + 2]);
        dataSet.SetDisplayWidth(fieldName, width);
        dataSet.SetVisible(fieldName, true);
    }
}

std::string TextFileName(const std::string& chosen) {
    // The check is case-sensitive and looks anywhere in the name: "informe" gives "informe.txt",
    // while "a.txt.bak" stays as it is.
    return chosen.find(".txt") == std::string::npos ? chosen + ".txt" : chosen;
}

std::string FolderOf(const std::string& fileName) {
    // Scans from the end for the last '\' or '/' and keeps it: "C:\dir\f.txt" gives "C:\dir\". A
    // name with no separator gives "".
    for (size_t i = fileName.size(); i > 0; --i) {
        if (IsSeparator(fileName[i - 1])) {
            return fileName.substr(0, i);
        }
    }
    return {};
}

std::string FileTitleOf(const std::string& fileName) {
    std::string name = fileName.substr(FolderOf(fileName).size());
    // The text is cut from the last dot: "C:\dir\f.v1.txt" gives "f.v1".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

bool TSaveFileDialog::Execute(QWidget* parent) {
    if (gSaveFileChooser) {
        return gSaveFileChooser(*this);
    }
    const size_t bar = Filter.find('|');
    // "txt|*.TXT" becomes "txt (*.TXT)"; a filter without '|' is used as it stands.
    const QString filter = bar == std::string::npos
                               ? ToQString(Filter)
                               : ToQString(Filter.substr(0, bar)) + " (" + ToQString(Filter.substr(bar + 1)) + ")";
    // A folder this machine lacks (the suite's "C:\Mis documentos" off Windows) leaves the dialog its own.
    const std::filesystem::path folder = ToPath(InitialDir);
    const std::filesystem::path start = DirectoryExists(folder) ? folder / ToPath(FileName) : ToPath(FileName);
    const QString chosen = QFileDialog::getSaveFileName(parent, ToQString(Title), QFile::decodeName(start.c_str()),
                                                        filter, nullptr, QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty()) {
        return false;
    }
    // The chosen name goes back through QFile::encodeName to native bytes before FromPath turns it
    // into the suite's form.
    FileName = FromPath(std::filesystem::path(QFile::encodeName(chosen).toStdString()));
    return true;
}

void SetSaveFileChooser(TSaveFileChooser chooser) {
    gSaveFileChooser = std::move(chooser);
}

// ---------------------------------------------------------------------------

TDetallesForm::TDetallesForm(QWidget* owner) : QDialog(owner) {
    setWindowTitle("Detalles");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowContextHelpButtonHint);
    QFont tahoma("Tahoma");
    tahoma.setPixelSize(11);
    setFont(tahoma);
    resize(336, 163);

    nvtEnterAsTab = new TnvtEnterAsTab(this);
    nvtEnterAsTab->setObjectName("nvtEnterAsTab");
    nvtEnterAsTab->setGeometry(108, 128, 23, 22);

    btnAceptar = new TnvtButton("&Aceptar", this);
    btnAceptar->setObjectName("btnAceptar");
    btnAceptar->setGeometry(170, 136, 75, 22);
    connect(btnAceptar, &QPushButton::clicked, this, [this] { done(static_cast<int>(MessageResult::OK)); });

    dtsrcDetalles = new TnvtDataSource(this);
    dtsrcDetalles->setObjectName("dtsrcDetalles");

    grdDetalles = new TnvtDBGrid(this);
    grdDetalles->setObjectName("grdDetalles");
    grdDetalles->setGeometry(8, 8, 320, 120);
    grdDetalles->SetDataSource(dtsrcDetalles);
    grdDetalles->SetReadOnly(true);
    grdDetalles->setShowGrid(true);
    grdDetalles->setTabKeyNavigation(true);
    grdDetalles->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdDetalles->setTextElideMode(Qt::ElideRight);
    grdDetalles->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grdDetalles->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grdDetalles->horizontalHeader()->setSectionsClickable(false);
    // Set before AttachPopupMenus, along with the Ctx flag below. The grid, with PopupMenuCtx
    // true, therefore gets the help menu, while the other controls get theirs by their own flags.
    grdDetalles->SetUsarScrollHrz(false);
    grdDetalles->SetPopupMenuCtx(true);

    lblFooter = new QLabel(this);
    lblFooter->setObjectName("lblFooter");
    lblFooter->move(10, 136);
    lblFooter->hide();

    btnGuardar = new TnvtButton(QString::fromUtf8("&Guardar..."), this);
    btnGuardar->setObjectName("btnGuardar");
    btnGuardar->setGeometry(254, 136, 75, 22);
    connect(btnGuardar, &QPushButton::clicked, this, [this] { GuardarClick(); });

    sdImprimirEnArchivo.Title = "Guardar en archivo";
    sdImprimirEnArchivo.Filter = "txt|*.TXT";
    sdImprimirEnArchivo.InitialDir = "C:\\Mis documentos";

    setTabOrder(btnAceptar, btnGuardar);
    setTabOrder(btnGuardar, grdDetalles);

    // Called only after every control exists, so each one that takes part is given a menu.
    AttachPopupMenus(this);
    grdDetalles->SetHelpContext(1000);
    btnAceptar->setProperty("HelpContext", 1001);
    btnGuardar->setProperty("HelpContext", 1010);
}

TDetallesForm::~TDetallesForm() {
    // A save that failed midway can leave the file open. The handle is still released here,
    // without flushing.
    if (FFileOpen) {
        // A window that goes while a save failed still releases its file.
        FTextFile.Close();
    }
}

void TDetallesForm::SetFooterText(const std::string& text) {
    FFooterText = text;
    lblFooter->setText(ToQString(text));
    lblFooter->adjustSize();
}

void TDetallesForm::CreateTextFile(const std::string& name) {
    // A file already open is first closed without deletion, which flushes its pending lines.
    if (FFileOpen) {
        CloseTextFile(false);
    }
    std::string error;
    TFileHandle file = CreateFileWrite(ToPath(name), error);
    if (!file.IsOpen()) {
        throw ENvtError("Error al tratar de crear: " + name);
    }
    FTextFile = std::move(file);
    FBuffer.clear();
    FFilePath = name;
    FFileOpen = true;
}

void TDetallesForm::OpenTextFile(const std::string& name) {
    if (FFileOpen) {
        CloseTextFile(false);
    }
    std::string error;
    TFileHandle file = OpenFileRead(ToPath(name), TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError("No es posible encontrar el archivo.");
    }
    FTextFile = std::move(file);
    FBuffer.clear();
    FFilePath = name;
    FFileOpen = true;
}

void TDetallesForm::FlushText() {
    if (FBuffer.empty()) {
        return;
    }
    std::string error;
    const bool written = WriteAll(FTextFile.Fd(), FBuffer.data(), FBuffer.size(), &error);
    // The buffer is cleared even when writing fails, so the next try does not write stale lines
    // again.
    FBuffer.clear();
    if (!written) {
        throw ENvtError("Error de E/S: " + error);
    }
}

void TDetallesForm::WriteTextLine(const std::string& line) {
    if (!FFileOpen) {
        throw ENvtError(Cp("Error de E/S: el archivo no está abierto"));
    }
    FBuffer += line;
    // Lines end with CRLF. The flush happens once the buffer reaches 4096 bytes, so one block can
    // exceed that by up to a line.
    FBuffer += "\r\n";
    if (FBuffer.size() >= kTextBufferSize) {
        FlushText();
    }
}

void TDetallesForm::CloseTextFile(bool deleteFile) {
    if (!FFileOpen) {
        return;
    }
    // Cleared first, so a flush or close that throws does not leave the form believing the file is
    // open. A failed flush still closes the handle before rethrowing.
    FFileOpen = false;
    std::string error;
    try {
        FlushText();
    } catch (...) {
        FTextFile.Close();
        throw;
    }
    if (!FTextFile.Close(&error)) {
        throw ENvtError("Error de E/S: " + error);
    }
    // As on the suite's first platform, a read-only file is not deleted; the result is not looked at.
    if (deleteFile && !IsReadOnly(ToPath(FFilePath))) {
        DeleteFileNvt(ToPath(FFilePath));
    }
}

bool TDetallesForm::ReadLastFileName() {
    TxmlRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    // With false the key is not created. A missing key or value answers false and leaves FFilePath
    // as it was.
    if (registry.OpenKey(kLastFileKey, false) && registry.ValueExists(kLastFileValue)) {
        FFilePath = registry.ReadString(kLastFileValue);
        return true;
    }
    return false;
}

void TDetallesForm::SaveLastFileName(const std::string& name) {
    TxmlRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    if (registry.OpenKey(kLastFileKey, true)) {
        registry.WriteString(kLastFileValue, name);
    }
}

void TDetallesForm::Save() {
    // The dialog is offered again whenever the user declines to replace an existing file.
    // Cancelling returns without writing anything.
    for (;;) {
        if (ReadLastFileName()) {
            // The last saved name seeds the dialog's file title and folder; without one, the title
            // is "Rechazos".
            sdImprimirEnArchivo.FileName = FileTitleOf(FFilePath);
            sdImprimirEnArchivo.InitialDir = FolderOf(FFilePath);
            sdImprimirEnArchivo.FilterIndex = 0;
        } else {
            sdImprimirEnArchivo.FileName = "Rechazos";
        }
        if (!sdImprimirEnArchivo.Execute(this)) {
            return;
        }
        FFilePath = TextFileName(sdImprimirEnArchivo.FileName);
        if (!FileExists(ToPath(FFilePath))) {
            break;
        }
        const std::string question = FFilePath + " ya existe.\r" + Cp("¿Desea reemplazarlo?");
        // Any answer other than No replaces the file: it is opened and closed with deletion, then
        // created anew below.
        if (AskYesNo(this, ToQString(question), true) != MessageResult::No) {
            const std::string name = FFilePath;
            OpenTextFile(name);
            CloseTextFile(true);
            break;
        }
    }
    const std::string name = FFilePath;
    try {
        CreateTextFile(name);
        TnvtDataSet* dataSet = dtsrcDetalles->DataSet();
        if (dataSet) {
            // While the cursor walks every record, the attached grid does not follow it.
            TControlsDisabled controls(*dataSet);
            dataSet->First();
            while (!dataSet->Eof()) {
                std::string line;
                for (int i = 0; i < dataSet->FieldCount(); ++i) {
                    if (i > 0) {
                        line += kSeparator;
                    }
                    line += dataSet->DisplayText(dataSet->Field(i));
                }
                WriteTextLine(line);
                dataSet->Next();
            }
        }
        WriteTextLine("");
        if (!MessageDetails.Text.empty()) {
            // The footer is the text that ShowDetailsGrid set, written after one blank line.
            WriteTextLine(FFooterText);
        }
    } catch (...) {
        // The window stays open for another try: the file must not stay half open.
        if (FFileOpen) {
            // The handle is closed and the buffered lines are dropped. Whatever reached the disk
            // stays there, and the caller sees the error.
            FFileOpen = false;
            FBuffer.clear();
            FTextFile.Close();
        }
        throw;
    }
    // The name is remembered only after every line was built. The final close flushes the rest,
    // and FSaved becomes true only when that close succeeds.
    SaveLastFileName(name);
    CloseTextFile(false);
    FSaved = true;
}

void TDetallesForm::GuardarClick() {
    try {
        Save();
    } catch (const std::exception& error) {
        // Only std::exception types are caught. Their text is shown in the suite's error box, and
        // the window stays open.
        ShowErrorMessage(this, ToQString(error.what()));
    }
}

// ---------------------------------------------------------------------------

void ShowDetailsGrid(QObject* owner) {
    // The form is destroyed when this returns, after exec. An owner that is not a widget leaves it
    // without a parent.
    auto form = std::make_unique<TDetallesForm>(qobject_cast<QWidget*>(owner));
    if (!MessageDetails.Caption.empty()) {
        form->setWindowTitle(ToQString(MessageDetails.Caption));
    }
    TnvtDBGrid* grid = form->grdDetalles;
    // The grid is sized from MessageDetails, and the buttons and window size are then derived from
    // its new geometry.
    grid->setGeometry(grid->x(), grid->y(), MessageDetails.GridWidth, MessageDetails.GridHeight);
    grid->SetHelpContext(MessageDetails.GridHelpContext);

    const TDetallesLayout layout = LayoutDetalles(grid->geometry(), form->btnGuardar->size());
    form->btnGuardar->setGeometry(layout.Guardar);
    form->btnAceptar->setGeometry(layout.Aceptar);

    if (TnvtDataSet* dataSet = MessageDetails.DataSet) {
        TControlsDisabled controls(*dataSet);
        form->dtsrcDetalles->SetDataSet(dataSet);
        ApplyColumnSpec(*dataSet, MessageDetails.Columns);
        if (!MessageDetails.Text.empty()) {
            dataSet->Last();
            dataSet->First();
            const int count = dataSet->RecordCount();
            form->SetFooterText(FormatNumber(count, 18, 0, 0, "N", true) + " " + MessageDetails.Text);
            // The label sits 4 pixels above the buttons' top: with the default layout at 132.
            form->lblFooter->move(10, layout.Guardar.top() - 4);
            form->lblFooter->show();
        }
    }
    // The window keeps the client size the layout derived, 336 x 163 for the default grid.
    form->setFixedSize(layout.Client);
    form->exec();
}

void DetailsClick(QWidget* messageDialog) {
    try {
        // With a data set the records are shown in the grid; otherwise Caption and Text go to the
        // technical details window.
        if (MessageDetails.DataSet) {
            ShowDetailsGrid(messageDialog);
        } else {
            ShowTechnicalDetails(messageDialog, MessageDetails.Caption, MessageDetails.Text);
        }
    } catch (const std::exception& error) {
        ShowErrorMessage(messageDialog, ToQString(error.what()));
    }
}
