// The record edit frame every edit form embeds (DBEditFrame1): seven
// navigator buttons and two audit labels that turn a form into a record
// editor.  It loads the server table's current record (and its detail
// tables) into edit copies, lets the form's bound controls edit the copies,
// validates them, writes them back inside one transaction (numbering a new
// master itself when detail records must carry its number), stamps the audit
// times, asks before unsaved changes are lost, and moves through the server
// table.
//
// Frame kinds: 1 single record viewing, 2 viewing with navigation, 3 single
// record editing, 4 new record, 5 editing with navigation.
// States: idle --EdFormEdit--> loaded (view, edit or append) --save or
// navigation--> loaded again; closing the form closes the copies.
// Invariants: IsModified() is false right after a load or a save; after
// the save of button 1 (F2) the frame is in append mode.
#pragma once

#include "framework/QREdTabl.h"
#include "framework/gui/vxDBControls.h"
#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace vx {

// The clocks of the frames' time stamps.  Local: QR_NOW when set, else the
// machine's.  Server: the server's time in client mode, set by the network
// modes; unset, or a time without a date part, makes the frame say so and
// use the local clock.
struct EditFrameClock {
  std::function<double()> Local;
  std::function<double()> Server;
};
EditFrameClock& FrameClock();
// The local clock as the frames read it by default.
double DefaultLocalNow();

class TDBEditFrame : public QWidget {
 public:
  // `parentForm` is the edit form the frame sits in.
  explicit TDBEditFrame(QWidget* parentForm);
  ~TDBEditFrame() override;

  bool Horizontal = false;  // kept for the forms that set it; no effect
  QWidget* ParentForm;
  FieldBinder* DataSource = nullptr;  // the form's bindings to the master copy
  TQREditTable* MasterTable = nullptr;
  std::vector<TQREditTable*> DetailTables;
  bool SkipPgUpDown = false;
  std::function<void(QObject* sender)> OnBeforeLoadingData, OnAfterDataLoaded, OnAfterDataSaved, OnLeaveRecord,
      OnBeforeSavingToServer;
  std::function<void(QObject* sender, TValidateList& list)> OnValidate;
  std::function<void(QObject* sender, bool& accept)> OnBoolValidate;
  // The form's own key, close-query and deactivate handlers, run after the
  // frame's (a close handler may keep the form by setting accept false).
  std::function<bool(QKeyEvent*)> PreviousKeyDown;
  std::function<void(bool& accept)> PreviousCloseQuery;

  // Checks the wiring, places and shows the form, loads the data.
  void EdFormEdit(TEditMode mode, int kind, const std::string& userName);
  void LoadDataToEdit();
  void SaveToServer();
  void OnBitBtnClick(int tag);
  bool IsModified() const;
  // True when no record lies before (towardsStart) or after the table's
  // current record in its index; an empty table is at its end.
  static bool IsAtEnd(TQRVXTable& table, bool towardsStart);
  void UpdateButtons();

  TEditMode EditMode() const { return editMode_; }
  int Kind() const { return kind_; }
  // The frame's kind while a record is shown (an edit form that locks some of
  // its pages); UpdateButtons shows it.
  void SetKind(int kind) { kind_ = kind; }
  const std::string& CurrentUser() const { return currentUser_; }

  QLabel* VXNavAdded;
  QLabel* VXNavLastMod;
  std::array<QPushButton*, 7> BitBtn{};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool KeyDown(QKeyEvent* event);
  void TimeStamp(qr::TDateTime& dt, TEditMode& em);
  void SaveWithDetails();
  void ClosingCopies();
  void Validate();
  QString AuditText(const char* format, const char* field) const;

  TEditMode editMode_ = emNone;
  int kind_ = 0;
  bool loading_ = false;
  bool hooked_ = false;
  qr::TBookmark editing_;
  std::string currentUser_;
  // The key the record had when it was loaded: a kind-0 check lets an
  // unchanged key pass.
  QString loadedKey_;
  bool closeAsked_ = false;
};

}  // namespace vx
