// The framework's small forms as Qt windows: the gauge (frmGauge) and the
// rebuild progress (frmRebuildProgress) that follow long operations, the
// status window (frmStatus) of a company being opened, the about form
// (frmAboutWren) and the login dialog (frmWrenLogin).  What they show is
// computed by the framework (vxGauge, vxLogin); these classes only draw it
// and hand the user's presses back.
#pragma once

#include "framework/vxGauge.h"
#include "framework/vxLogin.h"
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QDialog>
#include <functional>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace vx {

class TfrmGauge : public QDialog {
 public:
  explicit TfrmGauge(QWidget* parent = nullptr);
  // Caption and total of overall steps (0: one bar); shown, not modal.
  void StartProgress(const std::string& caption, int totalSteps);
  // Lays the form out, sets the text and the bars, lets the interface
  // run; answers the abort flag.
  bool UpdateProgress(const std::string& text, int64_t count, int64_t index);
  void EndProgress();
  Gauge& Model() { return model_; }

  QFrame* Bevel;
  QLabel* lblProgress;
  QProgressBar* Gauge1;
  QProgressBar* Gauge2;
  QLabel* lblComplete;
  QPushButton* btnAbort;

 private:
  void Apply();
  Gauge model_;
};

class TfrmRebuildProgress : public QDialog {
 public:
  explicit TfrmRebuildProgress(QWidget* parent = nullptr);
  // The caption "%s Table %s" from the action and the table; both labels
  // hidden, the bar at 0, shown without being modal.
  void StartRebuild(const std::string& caption);
  // Shows one status of the task; answers the cancel flag.  An error in the
  // status is shown in a message box.  `elapsedMs` < 0 reads the form's clock.
  bool ShowStatus(const TaskProgress& status, int64_t elapsedMs = -1);

  QLabel* lbProgress;
  QLabel* lbSpeed;
  QProgressBar* pbPercentComplete;
  QPushButton* btnCancel;

 private:
  bool cancel_ = false;
  QElapsedTimer started_;
};

// The Qt side of the progress sink: the gauge and rebuild forms.
class QtProgressSink : public ProgressSink {
 public:
  explicit QtProgressSink(QWidget* parent);
  void GaugeStart(const std::string& caption) override;
  bool GaugeUpdate(const std::string& text, int position) override;
  void GaugeEnd() override;
  void RebuildStart(const std::string& caption) override;
  bool RebuildStatus(const TaskProgress& status, const std::string& text) override;
  void RebuildEnd() override;
  TfrmGauge* Gauge() { return gauge_; }
  TfrmRebuildProgress* Rebuild() { return rebuild_; }

 private:
  TfrmGauge* gauge_;
  TfrmRebuildProgress* rebuild_;
};

class TfrmStatus : public QDialog {
 public:
  explicit TfrmStatus(QWidget* parent = nullptr);
  // The status label (and a line of the memo); the interface runs.
  void SetStatus(const std::string& text);
  QLabel* lblStatus;
  QPlainTextEdit* memStatus;
};

class TfrmAboutWren : public QDialog {
 public:
  // `versionText`: the data module's VersionText when shown.
  TfrmAboutWren(QWidget* parent, std::function<std::string()> versionText);
  QLabel* lblApplicationInfo;
  QLabel* lblVersionInfo;
  QLabel* lblFileDate;
  QLabel* lblReportEngine;
  QLabel* lblDatabaseVersion;
  QPushButton* btnGreat;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<std::string()> versionText_;
};

// The login dialog over the framework's login check.  Never pre-filled.
class TfrmWrenLoginForm : public QDialog, public LoginDialogDriver {
 public:
  // `connectedTo`: the data module's ConnectedTo when shown.
  TfrmWrenLoginForm(QWidget* parent, std::function<std::string()> connectedTo);
  // Shows the dialog modally for `dialog` (LoginDialogDriver).
  void ShowModal(TfrmWrenLogin& dialog) override;
  // The server label's text: ConnectedTo between its first "@" and the
  // next one, trimmed; "" without an "@".
  static std::string ServerLabelText(const std::string& connectedTo);
  // Empties both edits (log-off).
  void ClearEdits();

  QLineEdit* edUsername;
  QLineEdit* edPassword;
  QPushButton* btnLogin;
  QPushButton* btnCancel;
  QPushButton* btnServer;
  QLabel* lblServerName;
  // The server button's work (forget the server, deactivate the database).
  std::function<void()> OnServer;

 private:
  TfrmWrenLogin* model_ = nullptr;
  std::function<std::string()> connectedTo_;
};

}  // namespace vx
