// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QSqlQueryModel>

#include <string>
#include <vector>

// What a dataset is doing: the suite's grids type ahead only while it is browsed.
enum class TDataSetState { Inactive, Browse, Edit, Insert };

// Options of TnvtDataSet::Locate.
enum TLocateOption : unsigned {
    loCaseInsensitive = 1u << 0,
    loPartialKey = 1u << 1,
};

// One field of a dataset: a column of its model with the suite's display settings.
struct TnvtField {
    std::string FieldName;    // as the query names it, CP1252
    std::string DisplayLabel; // grid title, CP1252
    int DisplayWidth = 0;     // in characters
    bool Visible = true;
    int Index = 0; // column of the model
    bool Numeric = false;
};

// The suite's dataset over a Qt SQL model: field objects with display labels,
// widths and visibility, a current record with first/next/end, locate, a state,
// and the attached controls that can be held still while the cursor moves.
// SQLite cannot tell a query's size, so the model hands rows out 256 at a time;
// every operation that must see all records fetches the rest first.
class TnvtDataSet final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtDataSet)

public:
    // The model is not owned; its query must already have run.
    explicit TnvtDataSet(QSqlQueryModel* model, QObject* parent = nullptr);
    ~TnvtDataSet() override;

    QSqlQueryModel* Model() const { return FModel; }
    TDataSetState State() const { return FState; }
    bool Active() const { return FState != TDataSetState::Inactive; }

    // Field objects in the model's column order.
    int FieldCount() const { return static_cast<int>(FFields.size()); }
    const TnvtField& Field(int index) const { return FFields.at(static_cast<size_t>(index)); }
    // nullptr when the dataset has no field of that name (compared case-insensitively).
    const TnvtField* FindField(const std::string& fieldName) const;
    // Raises ENvtError when the dataset has no field of that name.
    const TnvtField& FieldByName(const std::string& fieldName) const;
    void SetDisplayLabel(const std::string& fieldName, const std::string& label);
    void SetDisplayWidth(const std::string& fieldName, int width);
    void SetVisible(const std::string& fieldName, bool visible);

    // The cursor. RecNo is the model row of the current record, -1 when there is none.
    void First();
    void Next();
    void Last();
    bool Eof() const { return FEof; }
    bool IsEmpty() const;
    int RecNo() const { return FRow; }
    // Makes row the current record (the grid's own navigation); out of range is ignored.
    void MoveTo(int row);
    // Number of records, all of them fetched.
    int RecordCount();

    // The field's value in the current record as the user sees it (CP1252), "" when there is none.
    std::string DisplayText(const TnvtField& field) const;
    std::string DisplayText(int row, const TnvtField& field) const;

    // Moves to the first record whose field matches value (CP1252); false and no move when none does.
    // Raises ENvtError for a field the dataset lacks and for a value that is no number when the
    // field is numeric and the match is exact.
    bool Locate(const std::string& fieldName, const std::string& value, unsigned options);

    // State changes the grid makes when its editor opens and closes.
    void Edit();
    void Insert();
    void Post();
    void Cancel();

    // Attached controls stop following the cursor until the matching EnableControls.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisableCount > 0; }

signals:
    // The current record moved (only while the controls are enabled, and once on enabling them).
    void RecordChanged(int row);
    // Labels, widths or visibility changed (only while the controls are enabled, and once on enabling them).
    void FieldsChanged();
    void StateChanged(TDataSetState state);

private:
    void FetchAll();
    bool FetchRow(int row);
    void SetRow(int row);
    void SetState(TDataSetState state);
    TnvtField& MutableField(const std::string& fieldName);
    void FieldsTouched();
    void BuildFields();

    QPointer<QSqlQueryModel> FModel;
    std::vector<TnvtField> FFields;
    TDataSetState FState = TDataSetState::Inactive;
    int FRow = -1;
    bool FEof = true;
    int FDisableCount = 0;
    bool FPendingRecord = false;
    bool FPendingFields = false;
};

// What links a grid to a dataset; the dataset belongs to the caller.
class TnvtDataSource final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtDataSource)

public:
    explicit TnvtDataSource(QObject* parent = nullptr);
    ~TnvtDataSource() override;

    TnvtDataSet* DataSet() const { return FDataSet; }
    void SetDataSet(TnvtDataSet* dataSet);
    // The dataset's state, Inactive when there is none.
    TDataSetState State() const;

signals:
    void DataSetChanged(TnvtDataSet* dataSet);

private:
    QPointer<TnvtDataSet> FDataSet;
};
