// SPDX-License-Identifier: MIT
#include "DataSetNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "QtTextNvt.h"

#include <QSqlField>
#include <QSqlQueryModel>
#include <QSqlRecord>

namespace {

// Column types counted as numbers. They choose the default DisplayWidth, and they make Locate
// compare exact searches as numbers.
bool IsNumericType(int typeId) {
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Widths the suite's datasets give their fields when the database declares no size.
constexpr int kNumericDisplayWidth = 10;
constexpr int kTextDisplayWidth = 20;

} // namespace

// Fields are built and the cursor set at construction. A model reset rebuilds both, then announces
// the new fields now or defers them while controls are disabled.
TnvtDataSet::TnvtDataSet(QSqlQueryModel* model, QObject* parent) : QObject(parent), FModel(model) {
    BuildFields();
    First();
    if (FModel) {
        connect(FModel, &QAbstractItemModel::modelReset, this, [this] {
            BuildFields();
            First();
            FieldsTouched();
        });
    }
}

TnvtDataSet::~TnvtDataSet() = default;

void TnvtDataSet::BuildFields() {
    // Clearing invalidates any TnvtField reference taken earlier from FieldByName or Field.
    FFields.clear();
    if (!FModel) {
        SetState(TDataSetState::Inactive);
        return;
    }
    const QSqlRecord record = FModel->record();
    for (int i = 0; i < record.count(); ++i) {
        const QSqlField sqlField = record.field(i);
        TnvtField field;
        field.FieldName = FromQString(sqlField.name());
        field.DisplayLabel = field.FieldName;
        field.Numeric = IsNumericType(sqlField.metaType().id());
        // A length of zero or less means the driver gave no size. A numeric column then gets 10
        // characters, a text column 20.
        field.DisplayWidth =
            sqlField.length() > 0 ? sqlField.length() : (field.Numeric ? kNumericDisplayWidth : kTextDisplayWidth);
        // Index equals the field's position in FFields, which MutableField relies on.
        field.Index = i;
        FFields.push_back(field);
    }
    // With no columns the state is Inactive. With columns it is Browse, even when there are no
    // rows.
    SetState(FFields.empty() ? TDataSetState::Inactive : TDataSetState::Browse);
}

const TnvtField* TnvtDataSet::FindField(const std::string& fieldName) const {
    const QString wanted = ToQString(fieldName);
    for (const TnvtField& field : FFields) {
        // Names are compared without case, so "folio" finds "FOLIO". With duplicate names, the
        // first one wins.
        if (ToQString(field.FieldName).compare(wanted, Qt::CaseInsensitive) == 0) {
            return &field;
        }
    }
    return nullptr;
}

const TnvtField& TnvtDataSet::FieldByName(const std::string& fieldName) const {
    const TnvtField* field = FindField(fieldName);
    if (!field) {
        throw ENvtError("No existe el campo '" + fieldName + "'");
    }
    return *field;
}

TnvtField& TnvtDataSet::MutableField(const std::string& fieldName) {
    // Because Index is also the position in the list, the field that was found is reached again
    // here in writable form.
    return FFields.at(static_cast<size_t>(FieldByName(fieldName).Index));
}

void TnvtDataSet::SetDisplayLabel(const std::string& fieldName, const std::string& label) {
    MutableField(fieldName).DisplayLabel = label;
    FieldsTouched();
}

void TnvtDataSet::SetDisplayWidth(const std::string& fieldName, int width) {
    MutableField(fieldName).DisplayWidth = width;
    FieldsTouched();
}

void TnvtDataSet::SetVisible(const std::string& fieldName, bool visible) {
    MutableField(fieldName).Visible = visible;
    FieldsTouched();
}

void TnvtDataSet::FieldsTouched() {
    // While controls are disabled only a flag is set. EnableControls emits once, however many
    // changes came in between.
    if (ControlsDisabled()) {
        FPendingFields = true;
    } else {
        emit FieldsChanged();
    }
}

bool TnvtDataSet::FetchRow(int row) {
    if (!FModel || row < 0) {
        return false;
    }
    // More rows are fetched only until the wanted row is loaded or the result runs out.
    while (row >= FModel->rowCount() && FModel->canFetchMore()) {
        FModel->fetchMore();
    }
    return row < FModel->rowCount();
}

void TnvtDataSet::FetchAll() {
    if (!FModel) {
        return;
    }
    while (FModel->canFetchMore()) {
        FModel->fetchMore();
    }
}

bool TnvtDataSet::IsEmpty() const {
    return !FModel || FModel->rowCount() == 0;
}

void TnvtDataSet::SetRow(int row) {
    FRow = row;
    // The same deferral for the row. EnableControls reports FRow as it is then, so only the last
    // position is announced.
    if (ControlsDisabled()) {
        FPendingRecord = true;
    } else {
        emit RecordChanged(FRow);
    }
}

void TnvtDataSet::First() {
    const bool any = FetchRow(0);
    // On an empty result the cursor sits at -1 with FEof set.
    FEof = !any;
    SetRow(any ? 0 : -1);
}

void TnvtDataSet::Next() {
    if (FetchRow(FRow + 1)) {
        FEof = false;
        SetRow(FRow + 1);
    } else {
        // Like the suite's datasets, the cursor stays on the last record and only reports the end.
        FEof = true;
    }
}

void TnvtDataSet::Last() {
    FetchAll();
    // Every row is loaded first. An empty result gives row -1 with FEof set; otherwise the cursor
    // is on the last row.
    const int count = FModel ? FModel->rowCount() : 0;
    FEof = count == 0;
    SetRow(count - 1);
}

void TnvtDataSet::MoveTo(int row) {
    // Moving to the current row sends no signal, and a row beyond the result leaves the cursor
    // where it was.
    if (row == FRow || !FetchRow(row)) {
        return;
    }
    FEof = false;
    SetRow(row);
}

int TnvtDataSet::RecordCount() {
    FetchAll();
    return FModel ? FModel->rowCount() : 0;
}

std::string TnvtDataSet::DisplayText(const TnvtField& field) const {
    // With no current row (an empty result, or a row of -1), the text is empty.
    if (FRow < 0) {
        return {};
    }
    return DisplayText(FRow, field);
}

std::string TnvtDataSet::DisplayText(int row, const TnvtField& field) const {
    if (!FModel) {
        return {};
    }
    return FromQString(FModel->data(FModel->index(row, field.Index), Qt::DisplayRole).toString());
}

bool TnvtDataSet::Locate(const std::string& fieldName, const std::string& value, unsigned options) {
    const TnvtField& field = FieldByName(fieldName);
    const bool partial = (options & loPartialKey) != 0;
    const Qt::CaseSensitivity cs = (options & loCaseInsensitive) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString wanted = ToQString(value);
    double number = 0;
    // Only exact searches compare as numbers. A prefix search on a numeric field compares text, so
    // "12" finds 120 and 125.
    const bool byNumber = field.Numeric && !partial;
    if (byNumber) {
        bool ok = false;
        // The text is trimmed before parsing, so " 42 " gives 42. A text that does not parse, such
        // as "4a", throws before any row is read.
        number = wanted.trimmed().toDouble(&ok);
        if (!ok) {
            throw ENvtError("'" + value + Cp("' no es un valor numérico válido"));
        }
    }
    // Every row is loaded and scanned in order, and the first match wins.
    FetchAll();
    const int count = FModel ? FModel->rowCount() : 0;
    for (int row = 0; row < count; ++row) {
        const QVariant data = FModel->data(FModel->index(row, field.Index), Qt::EditRole);
        // A NULL cell never matches, not even an empty search text.
        if (data.isNull()) {
            continue;
        }
        bool match;
        if (byNumber) {
            bool ok = false;
            const double have = data.toDouble(&ok);
            // Exact numeric equality, so "42" matches both 42 and 42.0.
            match = ok && have == number;
        } else {
            const QString text = data.toString();
            match = partial ? text.startsWith(wanted, cs) : text.compare(wanted, cs) == 0;
        }
        if (match) {
            FEof = false;
            // When the match is already the current row, no RecordChanged is emitted.
            if (row != FRow) {
                SetRow(row);
            }
            return true;
        }
    }
    // When nothing is found, the cursor and FEof are left unchanged.
    return false;
}

void TnvtDataSet::SetState(TDataSetState state) {
    // StateChanged is emitted only on a real change.
    if (state == FState) {
        return;
    }
    FState = state;
    emit StateChanged(FState);
}

void TnvtDataSet::Edit() {
    // Edit starts only from Browse; calls in Inactive or Insert state are ignored.
    if (FState == TDataSetState::Browse) {
        SetState(TDataSetState::Edit);
    }
}

void TnvtDataSet::Insert() {
    if (FState != TDataSetState::Inactive) {
        SetState(TDataSetState::Insert);
    }
}

void TnvtDataSet::Post() {
    if (FState == TDataSetState::Edit || FState == TDataSetState::Insert) {
        SetState(TDataSetState::Browse);
    }
}

void TnvtDataSet::Cancel() {
    // Cancel does the same as Post: both only return Edit or Insert to Browse, and no values are
    // written or reverted here.
    Post();
}

void TnvtDataSet::DisableControls() {
    ++FDisableCount;
}

void TnvtDataSet::EnableControls() {
    // An unmatched EnableControls is ignored, so the count never drops below zero.
    if (FDisableCount == 0) {
        return;
    }
    if (--FDisableCount > 0) {
        return;
    }
    // Only the outermost EnableControls emits. Fields are sent before the record, so a grid
    // applies its columns before it follows the row.
    if (FPendingFields) {
        FPendingFields = false;
        emit FieldsChanged();
    }
    if (FPendingRecord) {
        FPendingRecord = false;
        emit RecordChanged(FRow);
    }
}

TnvtDataSource::TnvtDataSource(QObject* parent) : QObject(parent) {}

TnvtDataSource::~TnvtDataSource() = default;

void TnvtDataSource::SetDataSet(TnvtDataSet* dataSet) {
    if (FDataSet == dataSet) {
        return;
    }
    FDataSet = dataSet;
    // Emitted with the new dataset, which may be null; each grid bound to this source rebinds on
    // it.
    emit DataSetChanged(dataSet);
}

TDataSetState TnvtDataSource::State() const {
    // With no dataset the state reads Inactive, so TnvtDBGrid gives keys the table's normal
    // handling instead of searching.
    return FDataSet ? FDataSet->State() : TDataSetState::Inactive;
}
