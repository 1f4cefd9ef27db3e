// SPDX-License-Identifier: MIT
#pragma once

#include "PlatformNvt.h"

#include <QDialog>
#include <QRect>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class TnvtButton;
class TnvtDataSet;
class TnvtDataSource;
class TnvtDBGrid;
class TnvtEnterAsTab;

// What the Details button of the message dialog shows. Process-wide; texts are CP1252.
struct MessageDetailsRecord {
    std::string Caption;            // empty keeps the window's own caption
    TnvtDataSet* DataSet = nullptr; // not owned; set: the rows in the details list
    std::string Columns;            // "FIELD;width;Label;..." for the details list
    int32_t GridWidth = 0;
    int32_t GridHeight = 0;
    int32_t GridHelpContext = 0;
    std::string Text; // with a dataset: the words after the record count; without: the technical details
};
extern MessageDetailsRecord MessageDetails;

// The Details button's action: the details list when MessageDetails names a dataset,
// else the technical details. Errors are shown over the message dialog, which stays open.
void DetailsClick(QWidget* messageDialog);

// The details list for the contents of MessageDetails, shown modally and destroyed
// afterwards. Raises ENvtError for a column list (Columns) the dataset does not fit.
void ShowDetailsGrid(QObject* owner);

// Where the details list puts its buttons and how large the window becomes, from the
// grid's place and size and the buttons' size. Window is the outer size the suite's
// figures give; Client is what remains inside the frame those figures count in.
struct TDetallesLayout {
    QRect Guardar;
    QRect Aceptar;
    QSize Window;
    QSize Client;
};
TDetallesLayout LayoutDetalles(const QRect& grid, const QSize& button);

// Applies "FIELD;width;Label" triples to the dataset's fields: label, width, visible.
// A number of pieces that is no multiple of 3 changes nothing. Raises ENvtError for a
// field the dataset lacks or a width that is no decimal integer.
void ApplyColumnSpec(TnvtDataSet& dataSet, const std::string& columns);

// The name a chosen file is saved under: ".txt" appended unless the name holds it.
std::string TextFileName(const std::string& chosen);
// The text up to and including the last separator ("" when there is none), and the
// file part after it without its extension.
std::string FolderOf(const std::string& fileName);
std::string FileTitleOf(const std::string& fileName);

// The save-file dialog of the details list: what it proposes, and what the user chose.
struct TSaveFileDialog {
    std::string Title;
    std::string Filter;     // "description|mask"
    std::string InitialDir; // CP1252
    std::string FileName;   // proposed on entry, chosen on return (full path)
    int FilterIndex = 1;
    // Shows the dialog; false when the user cancels.
    bool Execute(QWidget* parent);
};
// Test hook: answers Execute instead of a real file dialog. An empty function restores the dialog.
using TSaveFileChooser = std::function<bool(TSaveFileDialog& dialog)>;
void SetSaveFileChooser(TSaveFileChooser chooser);

// The details list: the rows of a dataset in a read-only grid, an optional footer
// with the record count, and the rows saved to a text file on request.
class TDetallesForm : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TDetallesForm)

public:
    explicit TDetallesForm(QWidget* owner);
    ~TDetallesForm() override;

    TnvtEnterAsTab* nvtEnterAsTab;
    TnvtButton* btnAceptar;
    TnvtDataSource* dtsrcDetalles;
    TnvtDBGrid* grdDetalles;
    QLabel* lblFooter;
    TnvtButton* btnGuardar;
    TSaveFileDialog sdImprimirEnArchivo;

    // The text file behind a save: created, or opened for reading, then written
    // one CR LF line at a time. Raise ENvtError with the suite's messages.
    void CreateTextFile(const std::string& name);
    virtual void OpenTextFile(const std::string& name);
    void WriteTextLine(const std::string& line);
    void CloseTextFile(bool deleteFile);

    // The click on btnGuardar: asks for a file and writes every record to it. Raises
    // ENvtError when the file cannot be replaced, created or written.
    void Save();

    // The footer's text as it is written to the file (CP1252); empty without footer.
    const std::string& FooterText() const { return FFooterText; }
    void SetFooterText(const std::string& text);

    bool FileOpen() const { return FFileOpen; }
    const std::string& FilePath() const { return FFilePath; }
    bool Saved() const { return FSaved; }

private:
    void GuardarClick();
    void FlushText();
    bool ReadLastFileName();
    void SaveLastFileName(const std::string& name);

    bool FFileOpen = false;
    TFileHandle FTextFile;
    std::string FBuffer;
    std::string FFilePath;
    bool FSaved = false;
    std::string FFooterText;
};
