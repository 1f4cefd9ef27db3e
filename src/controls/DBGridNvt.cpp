// SPDX-License-Identifier: MIT
#include "DBGridNvt.h"

#include "Cp1252.h"
#include "DialogsSp.h"
#include "ErrorNvt.h"
#include "QtTextNvt.h"
#include "TextNvt.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QSqlQueryModel>

#include <chrono>

namespace {

// Monotonic milliseconds from steady_clock. Only differences between ticks are used, so changes to
// the wall clock do not affect the pause.
int64_t SystemTick() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Shared by every grid of the process, so a key in any grid restarts the pause for all.
int64_t gLastTypeAheadTick = 0;
// Also process-wide: SetTickSource replaces the clock for every grid at once.
TnvtDBGrid::TTickSource gTickSource = &SystemTick;

// Until the type-ahead step ends, whatever happens.
class TBusyCursor final {
public:
    // The cursor is restored in the destructor, so it comes back even when a Locate call throws
    // out of TypeAhead.
    TBusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// The character a key types, as a CP1252 byte; -1 when it types none.
int TypedChar(const QKeyEvent* event) {
    // Enter, Backspace and Escape become the control codes 13, 8 and 27, which keyPressEvent and
    // TypeAhead test. Delete and the Tab keys type nothing and go to the table's normal handling.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Delete:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return -1;
    default:
        break;
    }
    const QString text = event->text();
    // Empty text, or more than one UTF-16 unit from a single key, counts as typing nothing.
    if (text.size() != 1) {
        return -1;
    }
    return CodePointToCp1252(text.at(0).unicode());
}

} // namespace

// ---------------------------------------------------------------------------

TnvtCustomDBGrid::TnvtCustomDBGrid(QWidget* parent) : QTableView(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
}

TnvtCustomDBGrid::~TnvtCustomDBGrid() = default;

void TnvtCustomDBGrid::SetEtiqueta(QLabel* label) {
    FEtiqueta = label;
    // The label's enabled state is copied at once; changeEvent keeps it in step afterwards.
    if (FEtiqueta) {
        FEtiqueta->setEnabled(isEnabled());
    }
}

// Colours come from the application palette, not the grid's own. Button is used for the read-only
// or disabled look, Base for the normal one.
void TnvtCustomDBGrid::SetBaseColour(bool buttonFace) {
    QPalette pal = palette();
    const QPalette system = QApplication::palette();
    pal.setColor(QPalette::Base, buttonFace ? system.color(QPalette::Active, QPalette::Button)
                                            : system.color(QPalette::Active, QPalette::Base));
    setPalette(pal);
}

void TnvtCustomDBGrid::SetNoEditable(bool value) {
    FNoEditable = value;
    // ClickFocus lets the mouse still focus the grid while Tab passes it by.
    setFocusPolicy(value ? Qt::ClickFocus : Qt::StrongFocus);
    SetReadOnly(value);
    SetBaseColour(value);
}

void TnvtCustomDBGrid::SetReadOnly(bool value) {
    FReadOnly = value;
    if (value) {
        // An open editor is closed with RevertModelCache. Through closeEditor this also sends
        // Cancel to the dataset, before the edit triggers are turned off.
        if (state() == QAbstractItemView::EditingState) {
            if (QWidget* editor = indexWidget(currentIndex())) {
                closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
            }
        }
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    } else {
        // In TnvtDBGrid, a typed character while the dataset browses is taken by the type-ahead
        // search before it reaches AnyKeyPressed.
        setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::AnyKeyPressed);
    }
}

TnvtDataSet* TnvtCustomDBGrid::DataSet() const {
    return FDataSource ? FDataSource->DataSet() : nullptr;
}

void TnvtCustomDBGrid::SetDataSource(TnvtDataSource* dataSource) {
    if (FDataSource == dataSource) {
        return;
    }
    // The old source's signal is dropped first, so a source that is no longer set can no longer
    // rebind this grid.
    disconnect(FSourceConnection);
    FDataSource = dataSource;
    if (FDataSource) {
        FSourceConnection = connect(FDataSource, &TnvtDataSource::DataSetChanged, this,
                                    [this](TnvtDataSet* dataSet) { BindDataSet(dataSet); });
    }
    // The grid always rebinds. A null source, or a source without a dataset, leaves the grid with
    // no model.
    BindDataSet(DataSet());
}

void TnvtCustomDBGrid::BindDataSet(TnvtDataSet* dataSet) {
    if (FBoundDataSet) {
        // This removes every connection from the old dataset to this grid. Its FieldsChanged and
        // RecordChanged then stop reaching a grid that no longer shows it.
        disconnect(FBoundDataSet, nullptr, this, nullptr);
    }
    FBoundDataSet = dataSet;
    // The model is set before ApplyFields runs, because ApplyFields reads model().
    setModel(dataSet ? dataSet->Model() : nullptr);
    if (!dataSet) {
        return;
    }
    connect(dataSet, &TnvtDataSet::FieldsChanged, this, [this] { ApplyFields(); });
    connect(dataSet, &TnvtDataSet::RecordChanged, this, [this](int row) { FollowRecord(row); });
    // The columns come from the fields as they are now, also while the controls are held
    // still: enabling them again reports only what changed in between, and the model's
    // titles may still be those another grid gave it.
    ApplyFields();
    // While controls are disabled the current row is left alone; EnableControls will emit
    // RecordChanged later if the row moved.
    if (!dataSet->ControlsDisabled()) {
        FollowRecord(dataSet->RecNo());
    }
}

void TnvtCustomDBGrid::ApplyFields() {
    TnvtDataSet* dataSet = FBoundDataSet;
    QAbstractItemModel* itemModel = model();
    if (!dataSet || !itemModel) {
        return;
    }
    // Column width is the field's character count plus two characters of padding. For example,
    // DisplayWidth 10 with a 7-pixel average gives 10*7 + 2*7 = 84 pixels.
    const int charWidth = fontMetrics().averageCharWidth();
    for (int i = 0; i < dataSet->FieldCount(); ++i) {
        const TnvtField& field = dataSet->Field(i);
        itemModel->setHeaderData(field.Index, Qt::Horizontal, ToQString(field.DisplayLabel));
        setColumnHidden(field.Index, !field.Visible);
        setColumnWidth(field.Index, field.DisplayWidth * charWidth + 2 * charWidth);
    }
}

void TnvtCustomDBGrid::FollowRecord(int row) {
    // FFollowing stops a loop. Setting the current index calls currentChanged, which would
    // otherwise move the dataset again.
    if (!model() || row < 0 || FFollowing) {
        return;
    }
    // The current column is kept. If it is hidden, the first visible one is used instead. If every
    // column is hidden, visibleColumn ends at columnCount, the index is invalid and nothing moves.
    const int column = currentIndex().isValid() ? currentIndex().column() : 0;
    int visibleColumn = column;
    if (isColumnHidden(visibleColumn)) {
        for (visibleColumn = 0; visibleColumn < model()->columnCount() && isColumnHidden(visibleColumn);
             ++visibleColumn) {
        }
    }
    const QModelIndex index = model()->index(row, visibleColumn);
    if (!index.isValid() || index == currentIndex()) {
        return;
    }
    FFollowing = true;
    // NoUpdate moves the current cell without touching the selection, so rows picked in a
    // multi-select grid stay picked.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    FFollowing = false;
    scrollTo(index);
}

void TnvtCustomDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // The user moved to another row, so the dataset follows. The guard keeps the RecordChanged
    // this causes from coming back through FollowRecord.
    if (!FFollowing && FBoundDataSet && current.isValid() && current.row() != FBoundDataSet->RecNo()) {
        FFollowing = true;
        FBoundDataSet->MoveTo(current.row());
        FFollowing = false;
    }
}

// While read-only, every editing path is refused, whichever trigger or call asks for it.
bool TnvtCustomDBGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (FReadOnly) {
        return false;
    }
    const bool editing = QTableView::edit(index, trigger, event);
    // The dataset enters Edit only when Qt actually opened an editor.
    if (editing && FBoundDataSet) {
        FBoundDataSet->Edit();
    }
    return editing;
}

void TnvtCustomDBGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    QTableView::closeEditor(editor, hint);
    if (FBoundDataSet) {
        // A reverted editor cancels and any other close posts. In TnvtDataSet both only return the
        // state to Browse.
        if (hint == QAbstractItemDelegate::RevertModelCache) {
            FBoundDataSet->Cancel();
        } else {
            FBoundDataSet->Post();
        }
    }
}

void TnvtCustomDBGrid::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // A disabled grid takes the button-face colour. An enabled one goes back to the normal
        // base colour.
        SetBaseColour(!isEnabled());
        if (FEtiqueta) {
            FEtiqueta->setEnabled(isEnabled());
        }
    }
}

void TnvtCustomDBGrid::keyPressEvent(QKeyEvent* event) {
    // A read-only grid offers nothing to cut, paste or undo.
    if (FReadOnly && (event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Paste) ||
                      event->matches(QKeySequence::Undo))) {
        // Accepted so that the key stops here and is not passed on to the parent widget.
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// ---------------------------------------------------------------------------

TnvtDBGrid::TnvtDBGrid(QWidget* parent) : TnvtCustomDBGrid(parent), TnvtPopupMenuSwitches(false) {}

TnvtDBGrid::~TnvtDBGrid() = default;

void TnvtDBGrid::SetTickSource(TTickSource source) {
    gTickSource = source ? source : &SystemTick;
}

void TnvtDBGrid::UpdateSearchField() {
    // Cleared first: if no field matches the current column, the search field stays empty.
    FSearchField.clear();
    TnvtDataSet* dataSet = DataSet();
    const QModelIndex current = currentIndex();
    if (!dataSet || !current.isValid()) {
        return;
    }
    for (int i = 0; i < dataSet->FieldCount(); ++i) {
        // Fields are matched by their model column Index, not by their position in the field list.
        if (dataSet->Field(i).Index == current.column()) {
            FSearchField = dataSet->Field(i).FieldName;
            return;
        }
    }
}

bool TnvtDBGrid::MultiSelect() const {
    // These are the two selection modes in which space toggles a row instead of searching.
    return selectionMode() == QAbstractItemView::MultiSelection ||
           selectionMode() == QAbstractItemView::ExtendedSelection;
}

void TnvtDBGrid::TypeAhead(unsigned char c) {
    // Backspace and Escape drop the whole search text, not just its last character.
    if (c == 8 || c == 27) {
        FSearchText.clear();
        return;
    }
    // Other control codes are ignored, including 13, which keyPressEvent has already turned into
    // OnEnterKey.
    if (c < 32) {
        return;
    }
    const int64_t now = gTickSource();
    // A pause example: with the last key at 1000 ms, a key at 3500 ms gives 2500, which is more
    // than 2000, so a new search starts from this character. A key at 2900 ms gives 900 and
    // extends the old text.
    if (now - gLastTypeAheadTick > kSearchPauseMs) {
        FSearchText.clear();
    }
    TnvtDataSet* dataSet = DataSet();
    // Space at the start of a search in a multi-select grid toggles the current row. The tick is
    // not updated, so this does not extend the pause.
    if (c == ' ' && MultiSelect() && FSearchText.empty() && dataSet && !dataSet->IsEmpty()) {
        if (currentIndex().isValid()) {
            selectionModel()->select(currentIndex(), QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
        }
        return;
    }
    // The tick is recorded before the length check. Keys past 32 characters are ignored, yet they
    // still keep the current search alive.
    gLastTypeAheadTick = now;
    if (FSearchText.size() >= kMaxSearchText) {
        return;
    }
    // The candidate becomes the search text only where a branch adopts it. In the last branch a
    // miss keeps the old text, so the next key extends the last text that found something.
    const std::string candidate = FSearchText + static_cast<char>(c);
    TBusyCursor busy;
    // The field is refreshed on every key. Moving to another column within the pause searches that
    // column with the text typed so far.
    UpdateSearchField();
    if (!dataSet) {
        return;
    }
    const auto fieldHas = [this](const char* part) { return FSearchField.find(part) != std::string::npos; };
    // In folio and policy columns, a text that passes IsFolio is searched whole and
    // case-insensitively in its normalised form. It is kept even when nothing is found, and
    // Locate's errors reach the caller.
    if ((fieldHas("FOLIO") || fieldHas("POLIZA")) && IsFolio(candidate, false)) {
        dataSet->Locate(FSearchField, NormalizeFolio(candidate, false), loCaseInsensitive);
        FSearchText = candidate;
    } else if (fieldHas("CUENTA_JT")) {
        dataSet->Locate("CUENTA_PT", candidate, loCaseInsensitive | loPartialKey);
        FSearchText = candidate;
    } else if (fieldHas("NUMERO")) {
        dataSet->Locate("NUMERO", candidate, 0);
        FSearchText = candidate;
    } else {
        try {
            // Any other column is searched by case-insensitive prefix. A field name that does not
            // exist throws, which the handler below swallows.
            if (dataSet->Locate(FSearchField, candidate, loCaseInsensitive | loPartialKey)) {
                FSearchText = candidate;
            }
        } catch (const ENvtError&) {
            // A column without a searchable field simply finds nothing.
        }
    }
}

void TnvtDBGrid::keyPressEvent(QKeyEvent* event) {
    // With UsarScrollHrz on (the default), Left and Right scroll the view by one step instead of
    // moving the current cell.
    if (UsarScrollHrz() && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        horizontalScrollBar()->triggerAction(event->key() == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                                                          : QAbstractSlider::SliderSingleStepAdd);
        event->accept();
        return;
    }
    const int c = TypedChar(event);
    // Ctrl, Alt or Meta chords are shortcuts, not typing, so they take the table's normal
    // handling.
    const bool commandKey = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    // Without a source, or while the dataset edits or inserts, keys take the table's normal
    // handling so an open editor receives them.
    if (c < 0 || commandKey || !DataSource() || DataSource()->State() != TDataSetState::Browse) {
        TnvtCustomDBGrid::keyPressEvent(event);
        return;
    }
    // The key is accepted before anything else, so it counts as handled even when TypeAhead
    // throws.
    event->accept();
    if (c == 13) {
        emit OnEnterKey(this);
        return;
    }
    try {
        TypeAhead(static_cast<unsigned char>(c));
    } catch (const ENvtError& error) {
        // The application's error report: the key is spent, the grid stays as it was.
        ShowErrorMessage(this, ToQString(error.what()));
    }
}

void TnvtDBGrid::contextMenuEvent(QContextMenuEvent* event) {
    // When PopUpMenu shows no menu, the base grid's context-menu handling runs instead.
    if (!PopUpMenu(event)) {
        TnvtCustomDBGrid::contextMenuEvent(event);
    }
}
