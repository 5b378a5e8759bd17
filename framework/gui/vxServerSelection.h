// The server selection (frmServerSelection) as a Qt dialog over the
// framework's search (framework/uServerS.h): the list of servers, the
// address edit, Retry, Close and "Set &Local", and the timer that closes
// the dialog once the transport is active.
#pragma once

#include "framework/uServerS.h"
#include <QtWidgets/QDialog>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTimer;

namespace vx {

class TQuarlDM;

class TfrmServerSelection : public QDialog, public ServerSelectionView {
 public:
  TfrmServerSelection(QWidget* parent, TQuarlDM& dm);
  ~TfrmServerSelection() override;

  // StartServer's call: hands over the sub-key and the server name, shows
  // the dialog modally (the search starts once it shows) and answers
  // whether it closed with OK.  Every probe has ended when it returns.
  bool Select(const std::string& registryKey, const std::string& serverName);
  TServerSelection& Model() { return model_; }

  QLabel* lblStatus;
  QComboBox* cmbServers;
  QLineEdit* edServerName;
  QPushButton* btnRetry;
  QPushButton* btnClose;
  QPushButton* btnLocal;
  QStatusBar* StatusBar1;
  QTimer* Timer1;

  // ServerSelectionView
  void SetCaption(const std::string& text) override;
  void SetStatus(const std::string& text) override;
  void SetServers(const std::vector<std::string>& lines) override;
  std::string ServerEditText() const override;
  void SetServerEditText(const std::string& text) override;
  void FocusOn(Control control) override;
  void ProcessMessages() override;
  void Pause(uint32_t milliseconds) override;
  void StartTimer() override;
  bool StillOpen() const override;

 private:
  // Runs a search unless one is running; a press that comes while one runs
  // is taken once it ended.
  void Search(bool retry);
  TQuarlDM& dm_;
  TServerSelection model_;
  bool searching_ = false;
};

}  // namespace vx
