// Data-aware controls over the client datasets: line edits, check boxes and
// combo boxes bound to a field of a dataset (FieldBinder), the integer
// combo box whose field holds the chosen position (TDBIntComboBox), a table
// model that shows a dataset's records in a grid (DatasetTableModel), the
// validation list the edit frame checks (TValidateList), and the key
// preview a form needs to see keys before its controls do.
//
// Texts of short-string fields are stored in code page 1252 and shown as
// UTF-8; dates show as dd/mm/yyyy.
#pragma once

#include "client/platform_dataset.h"
#include <QtCore/QAbstractTableModel>
#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtWidgets/QComboBox>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QKeyEvent;
class QWidget;

namespace vx {

// A field's value as a control shows it: a short string converted from code
// page 1252, a date as dd/mm/yyyy (a time part as hh:mm:ss), a Boolean as
// "1"/"0", a number in its shortest form; "" for null.
QString FieldDisplayText(const qr::TField& field);
// Stores a control's text into the field: "" makes it null; a number or
// date that does not read raises qr::EDatabaseError naming the field.
void SetFieldFromText(qr::TField& field, const QString& text);

// Drop-down lists hold the field's value as the position of the chosen
// item (an integer text, "" for none); editable ones hold the text.
class TDBIntComboBox : public QComboBox {
 public:
  explicit TDBIntComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}
  // The field's text made into the choice: an empty text, a position beyond
  // the items or no number choose nothing.
  void LoadFieldText(const QString& text);
  // The choice as the field's text.
  QString FieldText() const;
};

// The bindings of one form's controls to the fields of one dataset, by
// field name (the fields may be made after the binding: an edit copy gets
// its fields when it is first loaded).  A control shows its field whenever
// the record changes; leaving a line edit, clicking a check box or choosing
// in a combo box writes the field (the dataset must be editing).
class FieldBinder : public QObject {
 public:
  FieldBinder(QObject* parent, qr::TDataSet* dataset);
  ~FieldBinder() override;
  qr::TDataSet* DataSet() const;
  void Bind(QLineEdit* edit, const std::string& fieldName);
  void Bind(QCheckBox* box, const std::string& fieldName);
  void Bind(QComboBox* combo, const std::string& fieldName);
  // Every control's pending edit into its field (a line edit's typed text).
  void UpdateData();
  // Every control from its field.
  void LoadAll();
  // The control bound to a field, or null.
  QWidget* ControlOf(const std::string& fieldName) const;
  // The field a control is bound to, or null (no field yet, or not bound).
  qr::TField* FieldOf(const QWidget* control) const;

 private:
  struct Binding;
  class Link;
  void Load(Binding& b);
  void Store(Binding& b);
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::unique_ptr<Link> link_;
  qr::qrOwned<qr::TDataSource> source_;
  bool loading_ = false;
};

// A grid's view of a dataset: one row per record the dataset shows (in its
// current order, filter and range), one column per field.  The rows are read
// when Refresh() runs; the current record is followed both ways
// (SelectRow moves the dataset, SyncToDataSet finds the dataset's record).
class DatasetTableModel : public QAbstractTableModel {
 public:
  struct Column {
    std::string FieldName;
    QString Title;
    // The cell's text with the dataset on the row's record; unset: the
    // field's FieldDisplayText ("" when the dataset has no such field).
    std::function<QString(qr::TDataSet&)> GetText;
  };
  // A row's text colour (invalid: the default) and whether it holds on the
  // selected row too.
  struct RowColour {
    QColor Colour;
    bool WhenSelected = true;
  };
  DatasetTableModel(QObject* parent, qr::TDataSet* dataset, std::vector<Column> columns);

  std::function<RowColour(qr::TDataSet&)> RowColourOf;

  // Reads the rows again; the dataset stays on its record, and its
  // AfterScroll event does not run meanwhile.
  void Refresh();
  // The row of the dataset's current record, -1 when it shows none.
  int SyncToDataSet();
  // Moves the dataset to the row's record.
  void SelectRow(int row);
  int CurrentRow() const { return current_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  struct Row {
    qr::TBookmark Mark;
    QStringList Texts;
    RowColour Colour;
  };
  void SetCurrent(int row);
  qr::TDataSet* dataset_;
  std::vector<Column> columns_;
  std::vector<Row> rows_;
  int current_ = -1;
};

// One entry of a validation list: the kind 0 (required and unique), 2
// (required) or 3 (required value); an empty message means the default.
struct TValidateRec {
  std::string Caption;
  std::string Message;
  QWidget* Control = nullptr;
  uint8_t Kind = 2;
};
using TValidateList = std::vector<TValidateRec>;
void AddValidate(TValidateList& list, const std::string& caption, const std::string& message, uint8_t kind,
                 QWidget* control);
// False when there is no such entry.
bool GetValidate(const TValidateList& list, size_t index, std::string& caption, uint8_t& kind, QWidget*& control,
                 std::string& message);

// Lets a form see the key presses of its controls first (a form's key
// preview): `handler` answers true when it used the key, which then goes
// no further.  Lives as long as the form.
class KeyPreview : public QObject {
 public:
  KeyPreview(QWidget* form, std::function<bool(QKeyEvent*)> handler);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* form_;
  std::function<bool(QKeyEvent*)> handler_;
};

}  // namespace vx
