// SPDX-License-Identifier: MIT
#pragma once

#include "DataSetNvt.h"
#include "PopupMenuNvt.h"

#include <QLabel>
#include <QPointer>
#include <QTableView>

#include <cstdint>
#include <string>

// The suite's data grid: a table over a TnvtDataSet (through a TnvtDataSource)
// with a read-only look and a caption label that follow the grid's state.
class TnvtCustomDBGrid : public QTableView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtCustomDBGrid)
    Q_PROPERTY(QLabel* Etiqueta READ Etiqueta WRITE SetEtiqueta)
    Q_PROPERTY(bool NoEditable READ NoEditable WRITE SetNoEditable)
    Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
    Q_PROPERTY(TnvtDataSource* DataSource READ DataSource WRITE SetDataSource)
    Q_PROPERTY(int HelpContext READ HelpContext WRITE SetHelpContext)

public:
    explicit TnvtCustomDBGrid(QWidget* parent = nullptr);
    ~TnvtCustomDBGrid() override;

    // The caption label, not owned; forgotten when it is destroyed.
    QLabel* Etiqueta() const { return FEtiqueta; }
    void SetEtiqueta(QLabel* label);

    // For viewing only: read-only, button-face colour, skipped by Tab.
    bool NoEditable() const { return FNoEditable; }
    void SetNoEditable(bool value);

    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);

    TnvtDataSource* DataSource() const { return FDataSource; }
    void SetDataSource(TnvtDataSource* dataSource);
    // The data source's dataset, nullptr when there is none.
    TnvtDataSet* DataSet() const;

    int HelpContext() const { return FHelpContext; }
    void SetHelpContext(int value) { FHelpContext = value; }

    using QTableView::edit;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    void BindDataSet(TnvtDataSet* dataSet);
    void ApplyFields();
    void FollowRecord(int row);
    void SetBaseColour(bool buttonFace);

    QPointer<QLabel> FEtiqueta;
    QPointer<TnvtDataSource> FDataSource;
    QPointer<TnvtDataSet> FBoundDataSet;
    QMetaObject::Connection FSourceConnection;
    bool FNoEditable = false;
    bool FReadOnly = false;
    int FHelpContext = 0;
    bool FFollowing = false;
};

// The grid the suite's forms place: type-ahead search on the current column,
// Enter reported as OnEnterKey, sideways scrolling with Left and Right, and the
// switches of the popup-menu attachment.
class TnvtDBGrid final : public TnvtCustomDBGrid, public TnvtPopupMenuSwitches {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TnvtDBGrid)
    Q_PROPERTY(bool UsarScrollHrz READ UsarScrollHrz WRITE SetUsarScrollHrz)
    Q_PROPERTY(bool PopupMenuStd READ PopupMenuStd WRITE SetPopupMenuStd)
    Q_PROPERTY(bool PopupMenuCtx READ PopupMenuCtx WRITE SetPopupMenuCtx)
    Q_PROPERTY(QMenu* PopupMenu READ PopupMenu WRITE SetPopupMenu)

public:
    // The longest search text, and the pause after which typing starts a new search.
    static constexpr size_t kMaxSearchText = 32;
    static constexpr int64_t kSearchPauseMs = 2000;

    explicit TnvtDBGrid(QWidget* parent = nullptr);
    ~TnvtDBGrid() override;

    bool UsarScrollHrz() const { return FUsarScrollHrz; }
    void SetUsarScrollHrz(bool value) { FUsarScrollHrz = value; }

    // What the user has typed so far (CP1252), and the field of the current column.
    const std::string& SearchText() const { return FSearchText; }
    const std::string& SearchField() const { return FSearchField; }
    virtual void UpdateSearchField();

    // One typed character (CP1252) for the type-ahead search. Raises the dataset's
    // errors of the folio, account and number searches.
    void TypeAhead(unsigned char c);

    // The clock of the pause, in milliseconds; tests set their own. nullptr restores the system's.
    using TTickSource = int64_t (*)();
    static void SetTickSource(TTickSource source);

signals:
    // Enter while the dataset is browsed.
    void OnEnterKey(QObject* sender);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool MultiSelect() const;

    bool FUsarScrollHrz = true;
    std::string FSearchText;
    std::string FSearchField;
};
