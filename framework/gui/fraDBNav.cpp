// The frame hooks its form once: key presses (seen before the controls),
// the close question and deactivation.  Button handlers run guarded, so a
// database error of a save reaches the exception handler and the silent
// abort of a refused validation ends the action quietly.
#include "framework/gui/fraDBNav.h"
#include "client/client_database.h"
#include "client/client_errors.h"
#include "client/qrdb.h"
#include "foundation/consistency_check.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include <QtCore/QDateTime>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>
#include <cmath>
#include <cstdio>

namespace vx {

namespace {

constexpr const char* kModule = "MyComps/fraDBNav";
// Format1 puts the master table's DisplayName in place of %s. This question comes before a move to
// another record, the next one before the form closes.
const char* const kModifiedSave = "%s a \xc3\xa9t\xc3\xa9 modifi\xc3\xa9\rvoulez-vous enregister les modifications??";
const char* const kModifiedDrop = "%s a \xc3\xa9t\xc3\xa9 modifi\xc3\xa9\rvoulez-vous abandonner les modifications??";

bool IsEditing(const qr::TDataSet& d) { return d.State() == qr::dsEdit || d.State() == qr::dsInsert; }

// Replaces the first %s only; a format without one comes back unchanged. The argument is inserted
// as it is, so percent signs in it have no effect.
std::string Format1(const char* format, const std::string& arg) {
  std::string out(format);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// Unwinds the whole action, so nothing after the refusal runs. The exception itself tells the user
// nothing, which is why Validate and SaveWithDetails show their reason before calling this.
void SilentAbort() { throw qr::EAbort("Operation aborted"); }

// The remainder keeps the result to two digits for the values passed here: 7 gives 07, 59 stays
// 59.
std::string Padded2(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n % 100);
  return b;
}

// The text a validation reads of a control: a line edit's or a combo's.
QString ControlText(QWidget* control) {
  // A control of another class, or none, gives an empty text, which a kind-0 check then reports as
  // empty.
  if (auto* e = qobject_cast<QLineEdit*>(control)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(control)) return c->currentText();
  return {};
}

struct Button {
  const char* caption;
  QStyle::StandardPixmap glyph;
};
// The order is fixed: entry i becomes BitBtn[i] with tag i + 1, and the hints in UpdateButtons and
// the cases in OnBitBtnClick count the same way. Some literals are split because a hex escape
// takes in every hex digit that follows: without the split, the c or d after \xa9 would become
// part of the escape.
const Button kButtons[7] = {
    {"Enr.+&Nouveau", QStyle::SP_DialogSaveButton}, {"Enr.+&Fermer", QStyle::SP_DialogApplyButton},
    {"&Abandonner", QStyle::SP_DialogCancelButton}, {"Premi\xc3\xa8re", QStyle::SP_MediaSkipBackward},
    {"Pr\xc3\xa9""c\xc3\xa9""dente", QStyle::SP_MediaSeekBackward}, {"Suivante", QStyle::SP_MediaSeekForward},
    {"Derni\xc3\xa8re", QStyle::SP_MediaSkipForward}};

}  // namespace

double DefaultLocalNow() {
  const QDateTime t = QDateTime::currentDateTime();
  // The date gives whole days and the time a fraction of one, so 18:00:00 adds 0.75. Milliseconds
  // are dropped.
  return qr::EncodeDate(t.date().year(), t.date().month(), t.date().day()) +
         qr::EncodeTime(t.time().hour(), t.time().minute(), t.time().second(), 0);
}

EditFrameClock& FrameClock() {
  // One clock serves every frame. It is created on the first call and returned by reference, so
  // its Local and Server functions can be replaced for all of them.
  static EditFrameClock clock;
  return clock;
}

TDBEditFrame::TDBEditFrame(QWidget* parentForm) : QWidget(parentForm), ParentForm(parentForm) {
  setObjectName(QStringLiteral("DBEditFrame1"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* labels = new QVBoxLayout;
  VXNavAdded = new QLabel(QStringLiteral("Date added"), this);
  VXNavAdded->setObjectName(QStringLiteral("VXNavAdded"));
  VXNavLastMod = new QLabel(QStringLiteral("Last modified"), this);
  VXNavLastMod->setObjectName(QStringLiteral("VXNavLastMod"));
  for (QLabel* l : {VXNavAdded, VXNavLastMod}) {
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labels->addWidget(l);
  }
  outer->addLayout(labels);
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("pnlButtons"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
  for (int i = 0; i < 7; ++i) {
    auto* b = new QPushButton(style()->standardIcon(kButtons[i].glyph), QString::fromUtf8(kButtons[i].caption), panel);
    b->setObjectName(QStringLiteral("BitBtn%1").arg(i + 1));
    b->setProperty("Tag", i + 1);
    // In a dialog, Enter would otherwise press an auto-default button while the user is typing.
    b->setAutoDefault(false);
    // A mouse click does not take the focus, so the control being edited gets no focus-out.
    // OnBitBtnClick therefore has the binders write their values itself.
    b->setFocusPolicy(Qt::TabFocus);
    connect(b, &QPushButton::clicked, this, [this, i] { Guarded(ParentForm, [this, i] { OnBitBtnClick(i + 1); }); });
    BitBtn[static_cast<size_t>(i)] = b;
    row->addWidget(b);
  }
  outer->addWidget(panel);
}

TDBEditFrame::~TDBEditFrame() {
  if (hooked_ && ParentForm) ParentForm->removeEventFilter(this);
}

// Checks the whole setup before any state changes, so a failed check leaves the frame's mode, kind
// and user as they were. Then it places the form, hooks it on the first call, shows it and loads
// the data.
void TDBEditFrame::EdFormEdit(TEditMode mode, int kind, const std::string& userName) {
  const std::string frame = objectName().toStdString();
  if (!ParentForm) qr::qrAssertionFailed(kModule, 645, frame + ".DBFrame's FCurrForm not assigned!");
  if (userName.empty()) qr::qrAssertionFailed(kModule, 647, "EdFormInit's aUserName is blank!");
  if (!MasterTable) qr::qrAssertionFailed(kModule, 649, "DBEditFrame's MasterTable is not assigned.");
  if (!MasterTable->ServerTable)
    qr::qrAssertionFailed(kModule, 650, std::string(MasterTable->Name()) + "'s ServerTable is not assigned.");
  if (!DataSource) qr::qrAssertionFailed(kModule, 652, frame + ".DBFrame's DataSource not assigned!");
  TQRVXTable& server = *MasterTable->ServerTable;
  const std::string serverName(server.Name());
  // Kinds 1 and 3 work on a single record and must not name an auto-increment field. The other
  // kinds need the field and its index, on the master and on each detail table, because Validate
  // looks keys up in that index and SaveWithDetails writes the number into that field.
  if (kind == 1 || kind == 3) {
    if (!server.AutoIncField.empty())
      qr::qrAssertionFailed(kModule, 667, serverName + "'s AutoIncField is set on singlerecord dataset!");
    if (!server.AutoIncFieldIndex.empty())
      qr::qrAssertionFailed(kModule, 668, serverName + "'s AutoIncFieldIndex is set on singlerecord dataset!");
  } else {
    if (server.AutoIncField.empty()) qr::qrAssertionFailed(kModule, 655, serverName + "'s AutoIncField not set.");
    if (server.AutoIncFieldIndex.empty())
      qr::qrAssertionFailed(kModule, 656, serverName + "'s AutoIncFieldIndex not set.");
    for (TQREditTable* d : DetailTables) {
      if (!d || !d->ServerTable) qr::qrAssertionFailed(kModule, 658, "A detail table's ServerTable is not assigned.");
      const std::string name(d->ServerTable->Name());
      if (d->ServerTable->AutoIncField.empty()) qr::qrAssertionFailed(kModule, 659, name + "'s AutoIncField not set.");
      if (d->ServerTable->AutoIncFieldIndex.empty())
        qr::qrAssertionFailed(kModule, 660, name + "'s AutoIncFieldIndex not set.");
    }
  }
  currentUser_ = userName;
  kind_ = kind;
  editMode_ = mode;
  // The form goes to the top of the screen, its right edge 25 pixels left of
  // the active form's, kept on the screen.
  if (QWidget* active = QApplication::activeWindow(); active && active != ParentForm) {
    // With the active form's right edge at 1225, right is 1200. A form 800 wide would start at
    // 400, but on a screen 1000 wide it is pulled back to 200. A form wider than the screen starts
    // at 0.
    const int right = active->frameGeometry().right() - 25;
    int left = right - ParentForm->frameGeometry().width();
    if (QScreen* s = QGuiApplication::primaryScreen())
      left = std::max(0, std::min(left, s->geometry().width() - ParentForm->frameGeometry().width()));
    ParentForm->move(std::max(0, left), 0);
  }
  // Hooking happens once per frame, since a second KeyPreview would run each key's action twice.
  if (!hooked_) {
    ParentForm->installEventFilter(this);
    new KeyPreview(ParentForm, [this](QKeyEvent* e) { return KeyDown(e); });
    MasterTable->OnServerTimeStamp = [this](qr::TDataSet*, qr::TDateTime& dt, TEditMode& em) { TimeStamp(dt, em); };
    hooked_ = true;
  }
  // Closing passes through eventFilter, which cancels and closes the copies of the previous edit
  // before new ones are loaded.
  if (ParentForm->isVisible()) {
    closeAsked_ = true;  // closing to show again asks nothing
    ParentForm->close();
    closeAsked_ = false;
  }
  ParentForm->show();
  ParentForm->raise();
  ParentForm->activateWindow();
  LoadDataToEdit();
}

// Gives an empty text when the field is missing, null or zero, so the label goes blank rather than
// showing a meaningless date.
QString TDBEditFrame::AuditText(const char* format, const char* fieldName) const {
  qr::TField* f = MasterTable->FindField(fieldName);
  if (!f || f->IsNull() || f->AsVariant().AsDateTime() == 0) return {};
  const double at = f->AsVariant().AsDateTime();
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  qr::DecodeDate(at, y, m, d);
  qr::DecodeTime(at, h, mi, s, ms);
  std::string text = format;
  const std::string parts[3] = {currentUser_, Padded2(d) + "/" + Padded2(m) + "/" + std::to_string(y),
                                Padded2(h) + ":" + Padded2(mi) + ":" + Padded2(s)};
  // Each pass fills the first %s still left, so the order of parts must match the format: user,
  // date, time. 3 February 2024 at 07:05:09 gives 03/02/2024 and 07:05:09.
  for (const std::string& p : parts) {
    const size_t at2 = text.find("%s");
    if (at2 != std::string::npos) text.replace(at2, 2, p);
  }
  return QString::fromStdString(text);
}

// Reloads the copies for the current mode, then the bound controls, the audit labels and the
// buttons. EdFormEdit, the save-and-new button and the move buttons all end here, so the server
// table must already stand on the wanted record.
void TDBEditFrame::LoadDataToEdit() {
  if (OnBeforeLoadingData) OnBeforeLoadingData(this);
  TQRVXTable& server = *MasterTable->ServerTable;
  loading_ = true;
  try {
    if (editMode_ == emView || editMode_ == emEdit) {
      if (server.TableType == ttSingleRecord)
        server.First();
      else
        editing_ = server.GetBookmark();
      MasterTable->LoadData();
      // Edit comes after LoadData, which rebuilds the copy and ends by clearing its posted flag.
      // In view mode the copy stays in browse state.
      if (editMode_ == emEdit) MasterTable->Edit();
      for (TQREditTable* d : DetailTables) d->LoadData();
    } else {
      // editing_ is not renewed here and may still hold an earlier record; its users check the
      // mode first.
      MasterTable->LoadAppendRecord();
      for (TQREditTable* d : DetailTables) d->LoadAppendRecord();
    }
  } catch (...) {
    // loading_ must not stay set after a failed load, so it is cleared on this path too.
    loading_ = false;
    throw;
  }
  loading_ = false;
  if (DataSource) DataSource->LoadAll();
  if (OnAfterDataLoaded) OnAfterDataLoaded(this);
  const bool hasAdded = MasterTable->FindField("DateAdded") != nullptr;
  if (hasAdded) VXNavAdded->setText(AuditText("Cr\xc3\xa9""e par %s le %s \xc3\xa0 %s", "DateAdded"));
  if (MasterTable->FindField("LastModified"))
    VXNavLastMod->setText(AuditText("Modifi\xc3\xa9 par %s le %s \xc3\xa0 %s", "LastModified"));
  // Posting here takes in whatever the controls and the OnAfterDataLoaded handler wrote during
  // loading, and ClearPosted then keeps IsModified from counting it as the user's change. A new
  // record is therefore in edit state afterwards, not insert, so the save has to go by editMode_.
  if (MasterTable->State() != qr::dsBrowse) {
    try {
      MasterTable->Post();
      MasterTable->Edit();
    } catch (const qr::EqrDatabaseError& e) {
      // Error 9732 is passed over without a message, others are shown; loading goes on in both
      // cases.
      if (e.GetErrorCode() != 9732) Prompts().ShowMessage(e.what());
    }
    MasterTable->ClearPosted();
  }
  // The key as loaded: a kind-0 check lets it pass unchanged.
  loadedKey_.clear();
  // For a new record the loaded key is empty, so any key typed is looked up in the index.
  if (qr::TField* key = MasterTable->FindField(server.AutoIncField))
    loadedKey_ = editMode_ == emAppend ? QString() : FieldDisplayText(*key);
  UpdateButtons();
}

bool TDBEditFrame::IsModified() const {
  // Two tests are needed: Modified covers changes not yet posted, Posted those already posted to
  // the copy but not yet saved.
  auto changed = [](const TQREditTable* t) { return t && t->Active() && (t->qr::TDataSet::Modified() || t->Posted()); };
  if (changed(MasterTable)) return true;
  for (const TQREditTable* d : DetailTables)
    if (changed(d)) return true;
  return false;
}

// Tries the step on a second table so that the real one does not move. The probe takes over the
// index but no filter or range, so the ends are those of the whole index.
bool TDBEditFrame::IsAtEnd(TQRVXTable& table, bool towardsStart) {
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  probe->SetSession(table.GetSession());
  probe->SetDatabase(table.GetDatabase());
  probe->SetTableName(table.TableName());
  probe->SetPassword(table.Password());
  probe->SetIndexName(table.IndexName());
  probe->Open();
  // An empty table counts as being at both ends, which turns off all four move buttons.
  bool atEnd = true;
  try {
    if (!probe->IsEmpty() && !table.IsEmpty()) {
      probe->GotoBookmark(table.GetBookmark());
      if (towardsStart) {
        // The end is found by stepping past it: on the first of three records Prior reaches Bof,
        // on the second it does not.
        probe->Prior();
        atEnd = probe->Bof();
      } else {
        probe->Next();
        atEnd = probe->Eof();
      }
    }
  } catch (...) {
    probe->Close();
    throw;
  }
  probe->Close();
  return atEnd;
}

void TDBEditFrame::UpdateButtons() {
  const char* const hints[7] = {
      "<ctrl>S / F2 - Enregistrer la poste courante et continuer avec une nouvelle",
      "<ctrl>Entr\xc3\xa9 - Enregistrer la poste courante et fermer la fen\xc3\xaatre",
      "<Esc> - Abandonner la poste courante (n'enregistrer pas)",
      "<Ctrl><Home> Deplacer \xc3\xa0 la premi\xc3\xa8re poste",
      "<PgUp> Poste pr\303\251cedente",
      "<PgDn> Poste prochaine",
      "<Ctrl><End> Deplacer \xc3\xa0 la derni\xc3\xa8re poste"};
  // All buttons are enabled first, so the rules below only switch off and nothing remains from an
  // earlier kind.
  for (int i = 0; i < 7; ++i) {
    BitBtn[static_cast<size_t>(i)]->setToolTip(QString::fromUtf8(hints[i]));
    BitBtn[static_cast<size_t>(i)]->setEnabled(true);
  }
  auto enable = [this](int button, bool on) { BitBtn[static_cast<size_t>(button - 1)]->setEnabled(on); };
  if (kind_ == 1 || kind_ == 2)
    BitBtn[2]->setToolTip(QString::fromUtf8("<Esc> / <ctrl>W - Fermer la fen\xc3\xaatre courante"));
  // Kind 2 loses both save buttons. Kind 3 keeps only save-and-close and cancel, kind 4 those two
  // and save-and-new. Kind 5 keeps everything except moves past an end. KeyDown asks the buttons
  // too, so disabling one also turns off its key.
  if (kind_ == 2) enable(1, false), enable(2, false);
  if (kind_ == 3) enable(1, false);
  if (kind_ == 3 || kind_ == 4)
    for (int b = 4; b <= 7; ++b) enable(b, false);
  if (kind_ == 2 || kind_ == 5) {
    TQRVXTable& server = *MasterTable->ServerTable;
    const bool first = IsAtEnd(server, true), last = IsAtEnd(server, false);
    enable(4, !first);
    enable(5, !first);
    enable(6, !last);
    enable(7, !last);
  }
}

// Called by SaveRecordTo for the master copy. Only a client application asks for the server's
// time; the others use the local clock.
void TDBEditFrame::TimeStamp(qr::TDateTime& dt, TEditMode& em) {
  const EditFrameClock& clock = FrameClock();
  const auto local = [&clock] { return clock.Local ? clock.Local() : DefaultLocalNow(); };
  TQuarlDM* dm = QuarlDM();
  if (dm && dm->DBAppType == kAppClient) {
    dt = clock.Server ? clock.Server() : 0;
    // A value without a date part counts as no answer: 0 and 0.5 both floor to 0, while 45000.5 is
    // accepted.
    if (std::floor(dt) == 0) {
      Prompts().ShowMessage("Server's InfoPlugin componentz not activated.\rUsing local timestamp.");
      dt = local();
    }
  } else {
    dt = local();
  }
  // This replaces the mode SaveRecordTo derived from the target's state, so the frame's own mode
  // decides which stamp is written.
  em = editMode_;
}

// Goes through the handler's list in order and stops at the first failure: it shows the message,
// focuses the control and aborts the save. The bound fields are read as well as the controls, so
// the typed values must have been written to them before.
void TDBEditFrame::Validate() {
  TValidateList list;
  OnValidate(this, list);
  TQRVXTable& server = *MasterTable->ServerTable;
  for (const TValidateRec& r : list) {
    const QString text = ControlText(r.Control);
    qr::TField* field = DataSource ? DataSource->FieldOf(r.Control) : nullptr;
    // A control without a bound field counts as empty, so kinds 2 and 3 refuse it.
    const bool emptyValue = !field || field->IsNull() || FieldDisplayText(*field).isEmpty();
    std::string failure;
    // Kind 0 is a key: it must be filled in and, unless unchanged, not yet in use. If 17 was
    // loaded, 17 with a trailing space passes without a lookup, while 18 is searched in the index.
    // Without this exception a record would collide with itself.
    if (r.Kind == 0) {
      if (text.trimmed().isEmpty()) {
        // The default texts bring their own leading space; a message from the list is joined
        // directly to the caption.
        failure = r.Caption + (r.Message.empty() ? " cannot be empty!" : r.Message);
      } else if (text.trimmed() != loadedKey_.trimmed() &&
                 server.KeyExistsInIndex(server.AutoIncFieldIndex, {qr::Variant(text.trimmed().toStdString())})) {
        failure = r.Caption + " " + text.toStdString() + (r.Message.empty() ? " already in use!" : r.Message);
      }
    } else if (r.Kind == 2) {
      // Kind 2 also looks at a line edit's own text, whereas kind 3 goes by the field alone. Kinds
      // not named here pass unchecked.
      const bool emptyCombo = dynamic_cast<TDBIntComboBox*>(r.Control) && emptyValue;
      if ((qobject_cast<QLineEdit*>(r.Control) && text.trimmed().isEmpty()) || emptyCombo || emptyValue)
        failure = r.Caption + "\r" + (r.Message.empty() ? " cannot be empty!" : r.Message);
    } else if (r.Kind == 3) {
      if (emptyValue) failure = r.Caption + (r.Message.empty() ? " cannot be empty!" : r.Message);
    }
    if (!failure.empty()) {
      Prompts().ShowMessage(failure);
      if (r.Control) r.Control->setFocus();
      SilentAbort();
    }
  }
}

// Saves the master and its details under one transaction when the server table has a
// qr::TqrDatabase. The master's number is settled first because every detail record carries it;
// then the details are written, and the master last.
void TDBEditFrame::SaveWithDetails() {
  TQRVXTable& server = *MasterTable->ServerTable;
  auto* database = dynamic_cast<qr::TqrDatabase*>(server.GetDatabase());
  if (DetailTables.size() > 2) {
    // Writing a master and its details outside one transaction could leave
    // half of them: nothing is written.
    Prompts().ShowMessage("Invalid number of Detail tables");
    SilentAbort();
  }
  // The transaction has to name every server table written below: the master's and each detail's.
  std::vector<qr::TqrTable*> tables{&server};
  for (TQREditTable* d : DetailTables) tables.push_back(d->ServerTable);
  if (database) database->TransactionStartWith(tables, false);
  try {
    qr::Variant number;
    if (editMode_ == emAppend) {
      // If the counter stands at 41, the new record gets 42. The number goes into the master copy
      // and the server table's counter, and the loop below gives it to the detail records.
      const int64_t next = server.GetAutoIncValue() + 1;
      number = qr::Variant(next);
      if (IsEditing(*MasterTable) == false) MasterTable->Edit();
      MasterTable->FieldByName(server.AutoIncField)->SetAsVariant(number);
      server.SetAutoIncValue(next);
    } else {
      number = MasterTable->FieldByName(server.AutoIncField)->AsVariant();
    }
    for (TQREditTable* d : DetailTables) {
      // A row still being edited is posted before First moves away from it.
      if (IsEditing(*d)) d->Post();
      const std::string& field = d->ServerTable->AutoIncField;
      for (d->First(); !d->Eof(); d->Next()) {
        d->Edit();
        d->FieldByName(field)->SetAsVariant(number);
        d->Post();
      }
      // This replaces the records the detail's server table shows with those of the copy.
      d->SaveDetailTableTo(*d->ServerTable);
    }
    if (editMode_ == emAppend)
      MasterTable->AppendRecordTo(server);
    else
      MasterTable->SaveCurrentRecordTo(server);
  } catch (...) {
    // Open edits on the copies and the server tables are cancelled before the rollback, so that no
    // table is left in edit or insert state. The error is then passed on to the caller.
    for (TQREditTable* d : DetailTables)
      if (IsEditing(*d)) d->Cancel();
    if (IsEditing(*MasterTable)) MasterTable->Cancel();
    if (IsEditing(server)) server.Cancel();
    for (TQREditTable* d : DetailTables)
      if (IsEditing(*d->ServerTable)) d->ServerTable->Cancel();
    if (database && database->InTransaction()) database->Rollback();
    throw;
  }
  if (database && database->InTransaction()) database->Commit();
}

// The order matters: the controls write to the copy first, the validations read it next, and the
// server table is touched only once all have accepted. A refusal leaves by exception, so callers
// continue only after a completed save.
void TDBEditFrame::SaveToServer() {
  if (currentUser_.empty()) qr::qrAssertionFailed(kModule, 732, "FCurrentUser is not assigned!");
  if (OnBeforeSavingToServer) OnBeforeSavingToServer(this);
  if (DataSource) DataSource->UpdateData();
  if (OnValidate) Validate();
  if (OnBoolValidate) {
    bool accept = true;
    OnBoolValidate(this, accept);
    if (!accept) SilentAbort();
  }
  TQRVXTable& server = *MasterTable->ServerTable;
  // The server table may have moved since loading, and SaveCurrentRecordTo edits whatever record
  // is current, so it is first put back on the one that was loaded. Appending needs no position.
  if (server.TableType == ttSingleRecord)
    server.First();
  else if (editMode_ == emEdit && !editing_.empty())
    server.GotoBookmark(editing_);
  if (!DetailTables.empty()) {
    SaveWithDetails();
  } else if (editMode_ == emAppend) {
    MasterTable->AppendRecordTo(server);
  } else {
    MasterTable->SaveCurrentRecordTo(server);
  }
  if (OnAfterDataSaved) OnAfterDataSaved(this);
}

void TDBEditFrame::OnBitBtnClick(int tag) {
  // Every binding of the form writes what was typed but not yet left.
  // (The binders have no meta-object of their own: findChildren would take any object.)
  for (QObject* o : ParentForm->findChildren<QObject*>())
    if (auto* b = dynamic_cast<FieldBinder*>(o)) b->UpdateData();
  if (OnLeaveRecord) OnLeaveRecord(this);
  QObject* sender = BitBtn[static_cast<size_t>(tag - 1)];
  switch (tag) {
    case 1:
      // A record being edited is saved as itself; the frame then takes a new one.
      SaveToServer();
      editMode_ = emAppend;
      LoadDataToEdit();
      // LoadDataToEdit has already raised this event with the frame as sender. This second call
      // passes the button, so a handler runs twice and can tell the two apart by the sender.
      if (OnAfterDataLoaded) OnAfterDataLoaded(sender);
      return;
    case 2:
      // If the save is refused or fails, its exception skips the close and the form stays open
      // with the user's input.
      SaveToServer();
      closeAsked_ = true;
      ParentForm->close();
      // Reset in case the close was refused: otherwise a later close would drop changes without
      // asking.
      closeAsked_ = false;
      return;
    case 3:
      // closeAsked_ stays false here, so eventFilter asks before changes are dropped.
      ParentForm->close();
      return;
    default:
      break;
  }
  if (tag < 4 || tag > 7) return;
  if (IsModified()) {
    QApplication::beep();
    // Any answer but yes drops the changes and still moves on. A save that fails throws, so the
    // frame stays on its record.
    if (Prompts().ConfirmDlg(Format1(kModifiedSave, MasterTable->DisplayName), 1) == kDialogYes) SaveToServer();
  }
  TQRVXTable& server = *MasterTable->ServerTable;
  // Previous and next are meant from the record being shown, so the server table returns to it
  // before stepping. A new record has no place yet, so the step starts from wherever the table
  // stands.
  if (editMode_ != emAppend && !editing_.empty() && server.BookmarkValid(editing_)) server.GotoBookmark(editing_);
  switch (tag) {
    case 4: server.First(); break;
    case 5: server.Prior(); break;
    case 6: server.Next(); break;
    case 7: server.Last(); break;
  }
  // After the move an existing record is shown, so append mode becomes edit; view mode stays view.
  if (editMode_ == emAppend) editMode_ = emEdit;
  LoadDataToEdit();
}

bool TDBEditFrame::KeyDown(QKeyEvent* e) {
  // The keypad flag is masked out so that the keypad's Enter and page keys work like the main
  // ones.
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  int tag = 0;
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::ControlModifier) tag = 2;
  else if (e->key() == Qt::Key_Escape && mods == Qt::NoModifier) tag = 3;
  else if (e->key() == Qt::Key_PageUp && mods == Qt::NoModifier && !SkipPgUpDown) tag = 5;
  else if (e->key() == Qt::Key_PageDown && mods == Qt::NoModifier && !SkipPgUpDown) tag = 6;
  else if (e->key() == Qt::Key_F2 && mods == Qt::NoModifier) tag = 1;
  bool used = false;
  // The key of a disabled button is not used up here, so it can still reach the focused control.
  if (tag != 0 && BitBtn[static_cast<size_t>(tag - 1)]->isEnabled()) {
    Guarded(ParentForm, [this, tag] { OnBitBtnClick(tag); });
    used = true;
  }
  // The earlier handler sees the key even when a button has just used it; either of them can mark
  // it as used.
  if (PreviousKeyDown && PreviousKeyDown(e)) used = true;
  return used;
}

// Returning true keeps the event from the form, which happens only for a refused close.
bool TDBEditFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ParentForm && event->type() == QEvent::Close) {
    bool accept = true;
    // While the program ends no one can answer: the changes go, so that
    // the end is not held up.
    if (!closeAsked_ && !ClosingDown() && IsModified()) {
      QApplication::beep();
      accept = Prompts().ConfirmDlg(Format1(kModifiedDrop, MasterTable->DisplayName), 1) == kDialogYes;
    }
    // The earlier close handler runs after the question and is given its answer.
    if (PreviousCloseQuery) PreviousCloseQuery(accept);
    if (!accept) {
      // Qt creates close events as accepted, so swallowing the event is not enough: without
      // ignore() the form would close anyway.
      event->ignore();
      return true;
    }
    ClosingCopies();
    return false;
  }
  // The form stays above the windows behind it, never above a question or
  // a window it opened itself: those would be hidden and the form blocked.
  if (watched == ParentForm && event->type() == QEvent::WindowDeactivate && ParentForm->isVisible() &&
      !QApplication::activeModalWidget()) {
    // The search climbs from the active window through its parents; reaching ParentForm means the
    // form itself or a window of its own is active. With no active window in this program the
    // result is null, and the form is raised as well.
    QWidget* now = QApplication::activeWindow();
    while (now && now != ParentForm) now = now->parentWidget();
    if (!now) ParentForm->raise();
  }
  return false;
}

// Drops unposted input, then closes each copy. Copies already closed are skipped, so a second
// close of the form does nothing here.
void TDBEditFrame::ClosingCopies() {
  if (MasterTable && MasterTable->Active()) {
    if (IsEditing(*MasterTable)) MasterTable->Cancel();
    MasterTable->Close();
  }
  for (TQREditTable* d : DetailTables)
    if (d && d->Active()) {
      if (IsEditing(*d)) d->Cancel();
      d->Close();
    }
}

}  // namespace vx
