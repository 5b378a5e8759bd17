// The payroll program's main form (frmPayrollMenu): the company, office and
// year lists, the two status lines, and the buttons that open the company
// (through the company session) before they act; the remembered selection;
// and the login-state texts the form shows.
//
// The browse form, the company form and the backup drivers are set as
// hooks at start-up: each runs once the company is open and the user
// logged in.
#pragma once

#include "framework/uQuarlDM.h"
#include "payroll/data/company_list.h"
#include "payroll/data/company_open.h"
#include <QtWidgets/QMainWindow>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QAction;

namespace payroll {

// What ShowLoginState puts on the main form.
struct LoginStateView {
  std::string Server;  // "Mode serveur interne. Pas encore connecté à un serveur."
  std::string Info;    // "Personne connecté", or the user and the login time
  bool LoggedIn = false;  // the lists are disabled and the info small
};
// The texts for a data module and the login state; `companyOpen` tells
// whether the company table is open.
LoginStateView ShowLoginState(const vx::TQuarlDM& dm, const vx::LoginState& login, bool companyOpen);

class TfrmPayrollMenu : public QMainWindow {
 public:
  TfrmPayrollMenu(TPayrollData& data, CompanySession& session);

  // The run mode of the command line (SetDBAppType's argument) and whether
  // the start-up checks run (not for scripts and dumps).
  std::string RunMode;
  bool RunChecks = true;
  // The program's other forms close with the main form; the about form.
  std::function<void()> ShowAbout;
  // After the company is open: the browse form, the company form, and the
  // backup (with the archive comment) and restore drivers.
  std::function<void()> ShowBrowse, EditCompany, RestoreCompany;
  std::function<void(const std::string& comment)> BackupCompany;
  // Runs when the form closes (the program's other forms, the tables).
  std::function<void()> OnClose;
  // Log-off's clearing of the login dialog's edits.
  std::function<void()> ClearLoginEdits;
  // The clock of the archive comment.
  std::function<double()> Now;

  // FormShow: checks, hints, run mode, the lists from the company list and
  // the remembered selection; placed at (2, 2).
  void FormShow();
  // FormActivate: the status lines, the lists' state, the open year.
  void FormActivate();
  // A selection list changed (`yearList`: the year list itself).
  void SelectionChanged(bool yearList);
  // The company of the current selection into the session; false after
  // the error dialog when the lists select nothing.
  bool TakeSelection();

  void btnBrowseClick();
  void btnUserClick();
  void btnBackUpClick();
  void btnRestoreClick();
  void btnLogOffClick();

  std::vector<CompanyEntry> Companies;
  QComboBox* cmbCompany;
  QComboBox* cmbOffice;
  QComboBox* cmbYear;
  QLabel* lblServer;
  QLabel* lblInfo;
  QPushButton* btnBrowse;
  QPushButton* btnUser;
  QPushButton* btnBackUp;
  QPushButton* btnRestore;
  QPushButton* btnLogOff;
  QPushButton* btnExit;
  QAction* actLanguage;
  QAction* actExit;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FillOffices(const QString& keep);
  void FillYears(const QString& keep);
  void WriteSelection();
  // Opens the company for a button (its Tag) and runs `then` when it is open.
  void OpenThen(int tag, const std::function<void()>& then);
  TPayrollData& data_;
  CompanySession& session_;
  bool filling_ = false;
  bool closed_ = false;
};

}  // namespace payroll
