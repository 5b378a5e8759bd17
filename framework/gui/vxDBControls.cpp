// The bindings follow the dataset through one data link: any record, state
// or field change reloads the controls it concerns, and the dataset's own
// "update record" (before a post) writes what the user typed but did not
// leave yet.  Loading never writes a field, so a record only shows as
// modified after the user changed something.
#include "framework/gui/vxDBControls.h"
#include "foundation/datetime.h"
#include "foundation/qrllWideString.h"
#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtGui/QBrush>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <cmath>
#include <cstdio>

namespace vx {

namespace {

// FieldDisplayText and SetFieldFromText both choose a conversion by these three tests, so a type
// that passes none of them is handled as a number. A new field type has to be added here if it
// should not be.
bool IsText(const qr::TField& f) {
  return f.DataType == qr::ftString || f.DataType == qr::ftFixedChar || f.DataType == qr::ftMemo ||
         f.DataType == qr::ftFmtMemo;
}
bool IsDate(const qr::TField& f) {
  return f.DataType == qr::ftDate || f.DataType == qr::ftDateTime || f.DataType == qr::ftTimeStamp;
}
bool IsBoolean(const qr::TField& f) { return f.DataType == qr::ftBoolean; }

QString Number(double v) {
  // The size limit keeps the cast to qint64 in range. Other values get 15 significant digits,
  // which hides binary rounding: 0.1 + 0.2 shows as 0.3.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return QString::number(static_cast<qint64>(v));
  return QString::number(v, 'g', 15);
}

QString TwoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

QString DateText(double at) {
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  qr::DecodeDate(at, y, m, d);
  qr::DecodeTime(at, h, mi, s, ms);
  QString text = TwoDigits(d) + QLatin1Char('/') + TwoDigits(m) + QLatin1Char('/') + QString::number(y);
  // Midnight counts as having no time part, and milliseconds are dropped: 5 March 2024 at 14:07
  // gives 05/03/2024 14:07:00, at 00:00 just 05/03/2024.
  if (h || mi || s) text += QLatin1Char(' ') + TwoDigits(h) + QLatin1Char(':') + TwoDigits(mi) + QLatin1Char(':') + TwoDigits(s);
  return text;
}

[[noreturn]] void BadValue(const qr::TField& field, const QString& text) {
  throw qr::EDatabaseError("'" + text.toStdString() + "' is not a valid value for field '" + field.FieldName + "'");
}

}  // namespace

QString FieldDisplayText(const qr::TField& field) {
  if (field.IsNull()) return {};
  if (IsText(field)) {
    const std::string raw = field.AsString();
    return QString::fromStdU16String(qr::qrStringToWideString(raw, 1252));
  }
  if (IsBoolean(field)) return field.AsBoolean() ? QStringLiteral("1") : QStringLiteral("0");
  if (IsDate(field)) {
    const double at = field.AsVariant().AsDateTime();
    // A stored zero date shows as blank, the same as null.
    return at == 0 ? QString() : DateText(at);
  }
  return Number(field.AsFloat());
}

void SetFieldFromText(qr::TField& field, const QString& raw) {
  // Blanks are data in a text field but noise elsewhere: a few spaces typed into a number field
  // clear it, while in a text field they are stored.
  const QString text = IsText(field) ? raw : raw.trimmed();
  if (text.isEmpty()) {
    field.Clear();
    return;
  }
  if (IsText(field)) {
    field.SetAsString(qr::qrWideStringToString(text.toStdU16String(), 1252));
  } else if (IsBoolean(field)) {
    // Only the two texts FieldDisplayText produces are accepted.
    if (text == QLatin1String("1")) field.SetAsBoolean(true);
    else if (text == QLatin1String("0")) field.SetAsBoolean(false);
    else BadValue(field, text);
  } else if (IsDate(field)) {
    static const QRegularExpression date(QStringLiteral("^(\\d{1,2})/(\\d{1,2})/(\\d{4})$"));
    const QRegularExpressionMatch m = date.match(text);
    qr::TDateTime at = 0;
    // The captures run day, month, year and are passed on in reverse, so 5/3/2024 becomes (2024,
    // 3, 5). The pattern checks only the shape; a day such as 31/02/2024 matches it and is left
    // for TryEncodeDate to refuse.
    if (!m.hasMatch() || !qr::TryEncodeDate(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt(), at))
      BadValue(field, text);
    field.SetAsVariant(qr::Variant::FromDateTime(at));
  } else {
    QString digits = text;
    // Plain and no-break spaces are taken as digit grouping and a comma as the decimal sign: "1
    // 234,5" reads as 1234.5. A text with both signs, such as "1.234,5", ends up with two points
    // and is refused.
    digits.remove(QLatin1Char(' ')).remove(QChar(0xA0)).replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = digits.toDouble(&ok);
    if (!ok || !std::isfinite(v)) BadValue(field, text);
    field.SetAsFloat(v);
  }
}

void TDBIntComboBox::LoadFieldText(const QString& text) {
  if (isEditable()) {
    // The index goes first because changing it also changes the edit text. Setting the text
    // afterwards keeps a value that is not among the items.
    setCurrentIndex(findText(text));
    setEditText(text);
    return;
  }
  bool ok = false;
  const int i = text.trimmed().toInt(&ok);
  // With three items, "2" picks the last one, while "3", "-1" and "" all leave nothing chosen.
  setCurrentIndex(ok && i >= 0 && i < count() ? i : -1);
}

QString TDBIntComboBox::FieldText() const {
  if (isEditable()) return currentText();
  return currentIndex() < 0 ? QString() : QString::number(currentIndex());
}

// At most one of Edit, Box and Combo is set. They are plain pointers, so Control must be tested
// before any of them is used.
struct FieldBinder::Binding {
  std::string FieldName;
  QPointer<QWidget> Control;  // null once the control is gone
  QLineEdit* Edit = nullptr;
  QCheckBox* Box = nullptr;
  QComboBox* Combo = nullptr;
};

class FieldBinder::Link : public qr::TDataLink {
 public:
  explicit Link(FieldBinder& owner) : owner_(owner) {}

 protected:
  void ActiveChanged() override { owner_.LoadAll(); }
  void RecordChanged(qr::TField* field) override {
    // Writing a field notifies this link in turn. Store raises loading_ around its write so that
    // the control being read is not reloaded halfway through.
    if (owner_.loading_) return;
    for (auto& b : owner_.bindings_)
      if (!field || field->FieldName == b->FieldName) owner_.Load(*b);
  }
  void UpdateData() override { owner_.UpdateData(); }

 private:
  FieldBinder& owner_;
};

FieldBinder::FieldBinder(QObject* parent, qr::TDataSet* dataset)
    : QObject(parent), link_(new Link(*this)), source_(qr::create<qr::TDataSource>(nullptr)) {
  source_->SetDataSet(dataset);
  link_->SetDataSource(source_.get());
}

FieldBinder::~FieldBinder() {
  // The controls may be gone already (they are often the parent's earlier
  // children): nothing is loaded into them on the way out.
  bindings_.clear();
  // source_ is declared after link_ and is therefore destroyed first, so the link has to let go of
  // it here.
  link_->SetDataSource(nullptr);
}

qr::TDataSet* FieldBinder::DataSet() const { return source_->DataSet(); }

void FieldBinder::Bind(QLineEdit* edit, const std::string& fieldName) {
  auto b = std::make_unique<Binding>();
  b->FieldName = fieldName;
  b->Control = b->Edit = edit;
  Binding* raw = b.get();
  // The raw pointer stays good while bindings_ grows, because the vector holds the bindings
  // through unique_ptr and only moves those.
  connect(edit, &QLineEdit::editingFinished, this, [this, raw] { Store(*raw); });
  bindings_.push_back(std::move(b));
  Load(*raw);
}

void FieldBinder::Bind(QCheckBox* box, const std::string& fieldName) {
  auto b = std::make_unique<Binding>();
  b->FieldName = fieldName;
  b->Control = b->Box = box;
  Binding* raw = b.get();
  // Clicks only: the box changing because its field was loaded writes nothing.
  connect(box, &QCheckBox::clicked, this, [this, raw] { Store(*raw); });
  bindings_.push_back(std::move(b));
  Load(*raw);
}

void FieldBinder::Bind(QComboBox* combo, const std::string& fieldName) {
  auto b = std::make_unique<Binding>();
  b->FieldName = fieldName;
  b->Control = b->Combo = combo;
  Binding* raw = b.get();
  // This signal comes from a user's choice, not from setCurrentIndex, so Load can set the index
  // without a write.
  connect(combo, &QComboBox::activated, this, [this, raw] { Store(*raw); });
  bindings_.push_back(std::move(b));
  Load(*raw);
}

// When several controls share a field, the first one bound is returned. A control that has since
// been destroyed gives null, as an unknown field does.
QWidget* FieldBinder::ControlOf(const std::string& fieldName) const {
  for (const auto& b : bindings_)
    if (b->FieldName == fieldName) return b->Control;
  return nullptr;
}

qr::TField* FieldBinder::FieldOf(const QWidget* control) const {
  qr::TDataSet* d = DataSet();
  for (const auto& b : bindings_)
    if (b->Control == control) return d ? d->FindField(b->FieldName) : nullptr;
  return nullptr;
}

void FieldBinder::Load(Binding& b) {
  if (!b.Control) return;
  qr::TDataSet* d = DataSet();
  // The field is looked up on every load instead of being kept, since it may not exist yet when
  // the control is bound. A closed dataset or a missing field blanks the control.
  qr::TField* f = d && d->Active() ? d->FindField(b.FieldName) : nullptr;
  const QString text = f ? FieldDisplayText(*f) : QString();
  if (b.Edit) {
    b.Edit->setText(text);
    b.Edit->setModified(false);
  } else if (b.Box) {
    // A null Boolean has an empty text and so shows as unchecked, just like false.
    b.Box->setChecked(text == QLatin1String("1"));
  } else if (auto* ints = dynamic_cast<TDBIntComboBox*>(b.Combo)) {
    ints->LoadFieldText(text);
  } else if (b.Combo) {
    b.Combo->setCurrentIndex(b.Combo->findText(text));
  }
}

void FieldBinder::Store(Binding& b) {
  if (!b.Control) return;
  qr::TDataSet* d = DataSet();
  qr::TField* f = d && d->Active() ? d->FindField(b.FieldName) : nullptr;
  // Outside edit and insert state the control's content is dropped without an error.
  if (!f || (d->State() != qr::dsEdit && d->State() != qr::dsInsert)) return;
  loading_ = true;
  try {
    if (b.Edit) {
      if (b.Edit->isModified()) {
        SetFieldFromText(*f, b.Edit->text());
        // Reached only when the conversion succeeded. After a refused value the edit stays marked
        // as modified, so the next Store tries it again.
        b.Edit->setModified(false);
      }
    } else if (b.Box) {
      f->SetAsBoolean(b.Box->isChecked());
    } else if (auto* ints = dynamic_cast<TDBIntComboBox*>(b.Combo)) {
      SetFieldFromText(*f, ints->FieldText());
    } else if (b.Combo) {
      SetFieldFromText(*f, b.Combo->currentText());
    }
  } catch (...) {
    // Without this reset, a single refused value would leave the link ignoring every later record
    // change.
    loading_ = false;
    throw;
  }
  loading_ = false;
}

// Check boxes are left out because they store on each click; storing them here would turn an
// untouched null into false. The first value that is refused ends the loop by its exception,
// leaving the later edits pending.
void FieldBinder::UpdateData() {
  for (auto& b : bindings_)
    if (b->Edit) Store(*b);
}

void FieldBinder::LoadAll() {
  for (auto& b : bindings_) Load(*b);
}

DatasetTableModel::DatasetTableModel(QObject* parent, qr::TDataSet* dataset, std::vector<Column> columns)
    : QAbstractTableModel(parent), dataset_(dataset), columns_(std::move(columns)) {}

void DatasetTableModel::Refresh() {
  beginResetModel();
  rows_.clear();
  current_ = -1;
  qr::TDataSet& d = *dataset_;
  if (d.Active()) {
    const qr::TBookmark mark = d.GetBookmark();
    qr::TDataSetNotifyEvent scrolled = std::move(d.AfterScroll);
    // A moved-from std::function has an unspecified content, so the handler is cleared explicitly
    // before the loop scrolls through the records.
    d.AfterScroll = nullptr;
    try {
      for (d.First(); !d.Eof(); d.Next()) {
        Row row;
        row.Mark = d.GetBookmark();
        for (const Column& c : columns_) {
          if (c.GetText) {
            row.Texts << c.GetText(d);
          } else {
            qr::TField* f = d.FindField(c.FieldName);
            row.Texts << (f ? FieldDisplayText(*f) : QString());
          }
        }
        if (RowColourOf) row.Colour = RowColourOf(d);
        rows_.push_back(std::move(row));
      }
      // The bookmark is empty or no longer valid if the record has gone; the dataset then rests on
      // its first record.
      if (!mark.empty() && d.BookmarkValid(mark)) d.GotoBookmark(mark);
      else d.First();
    } catch (...) {
      // On failure the handler is put back and the reset is closed before rethrowing, since an
      // open reset would leave attached views waiting. The rows read so far remain.
      d.AfterScroll = std::move(scrolled);
      endResetModel();
      throw;
    }
    d.AfterScroll = std::move(scrolled);
  }
  endResetModel();
  // This may emit dataChanged, which must wait until the reset has ended.
  SyncToDataSet();
}

// Compares bookmarks with those taken by the last Refresh, so a record added since then is not
// found and gives -1. The dataset itself does not move.
int DatasetTableModel::SyncToDataSet() {
  int found = -1;
  if (dataset_->Active() && !dataset_->IsEmpty()) {
    const qr::TBookmark mark = dataset_->GetBookmark();
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].Mark == mark) {
        found = static_cast<int>(i);
        break;
      }
  }
  SetCurrent(found);
  return found;
}

void DatasetTableModel::SelectRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  // The move is skipped for the row already current, which relies on SyncToDataSet being called
  // whenever the dataset was moved by other means. If the move throws, current_ keeps its old
  // value.
  if (row != current_) dataset_->GotoBookmark(rows_[static_cast<size_t>(row)].Mark);
  SetCurrent(row);
}

void DatasetTableModel::SetCurrent(int row) {
  if (row == current_) return;
  const int old = current_;
  current_ = row;
  const int last = columnCount() - 1;
  // Only the text colour depends on the current row, so that is the only role announced. The old
  // row is checked against the present row count.
  if (old >= 0 && old < rowCount()) emit dataChanged(index(old, 0), index(old, last), {Qt::ForegroundRole});
  if (row >= 0) emit dataChanged(index(row, 0), index(row, last), {Qt::ForegroundRole});
}

int DatasetTableModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so any valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DatasetTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DatasetTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) return row.Texts.value(index.column());
  if (role == Qt::ForegroundRole) {
    if (!row.Colour.Colour.isValid()) return {};
    // An empty answer leaves the colour to the view, which lets its own selection colour show on
    // the current row.
    if (index.row() == current_ && !row.Colour.WhenSelected) return {};
    return QBrush(row.Colour.Colour);
  }
  return {};
}

QVariant DatasetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return section < columnCount() ? columns_[static_cast<size_t>(section)].Title : QVariant();
  return QVariant();
}

void AddValidate(TValidateList& list, const std::string& caption, const std::string& message, uint8_t kind,
                 QWidget* control) {
  list.push_back({caption, message, control, kind});
}

bool GetValidate(const TValidateList& list, size_t index, std::string& caption, uint8_t& kind, QWidget*& control,
                 std::string& message) {
  // The output arguments are left untouched here, so a caller can count the index up until the
  // answer is false.
  if (index >= list.size()) return false;
  const TValidateRec& r = list[index];
  caption = r.Caption;
  kind = r.Kind;
  control = r.Control;
  message = r.Message;
  return true;
}

KeyPreview::KeyPreview(QWidget* form, std::function<bool(QKeyEvent*)> handler)
    : QObject(form), form_(form), handler_(std::move(handler)) {
  // Filtering at the application sees a key before the focused control does; a filter on the form
  // alone would miss keys sent to its children. Qt removes the filter when this object is
  // destroyed with the form.
  QCoreApplication::instance()->installEventFilter(this);
}

bool KeyPreview::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  // Keys for other top-level windows, such as a dialog opened over the form, pass through. The
  // cast also drops receivers that are not widgets, such as the native window object.
  if (!w || w->window() != form_ || !form_->isVisible()) return false;
  return handler_(static_cast<QKeyEvent*>(event));
}

}  // namespace vx
