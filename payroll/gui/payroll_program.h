// The payroll program's start: its arguments, the platform it shows on (a
// display, offscreen, or Qt's VNC platform on the loopback address when
// there is no display), the files an installer would have written, the
// single-instance guard, and the forms made and wired in start-up order.
#pragma once

#include "framework/gui/vxForms.h"
#include "framework/gui/vxServerSelection.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "payroll/data/company_list.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/gui/DSalBrws.h"
#include "payroll/gui/DSalMenu.h"
#include "payroll/gui/DFastRep.h"
#include "payroll/gui/ECompany.h"
#include "payroll/gui/SImport.h"
#include <QtCore/QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace payroll {

struct ProgramOptions {
  std::string RunMode;     // the first argument not starting with "--" or "/CONFIG:"
  std::string Script;      // --script FILE, "-" for standard input
  std::string DumpForm;    // --dump-form NAME
  bool Offscreen = false;  // --offscreen
  bool Help = false;       // --help
  int Port = 0;            // --port N (1 to 65535; 0: the transport's own, 16000)
  std::string Error;       // a usage error, when not empty
};
ProgramOptions ParseProgramOptions(const std::vector<std::string>& args);
// What --help prints.
std::string ProgramHelp();

// The program's clock: QR_NOW (YYYY-MM-DD[Thh:mm[:ss]]) when set, else the
// machine's; false when QR_NOW is set to anything else.
bool ProgramNow(double& now);

// The first start's files, each written only when missing: the alias file
// $XDG_CONFIG_HOME/QuarlDB2/qrServer.init naming "Solvenda" (its folder under
// $XDG_DATA_HOME made) when neither an alias nor a settings file is found,
// and the company list with one demonstration company whose years are the
// clock's last, this and next year.  False with `error` set when a file
// cannot be written.
bool WriteFirstStartFiles(double now, std::string& error);

// The single-instance guard: an exclusive lock on "VAVozuvov.lock" in the
// per-user runtime folder (mode 0700), and a local socket beside it on
// which a second start asks the first to come forward.
class SingleInstance {
 public:
  enum State { kFirst, kSecond, kError };
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Takes the lock in `folder` ("" for the runtime folder).  kFirst starts
  // listening (Qt's event loop must run for OnActivate); kSecond has already
  // sent "activate" to the first.
  State Acquire(const std::string& folder = "");
  std::function<void()> OnActivate;

 private:
  int lock_ = -1;
  void* server_ = nullptr;  // the QLocalServer, made once the lock is held
};

// The backup and restore the buttons run once the company is open and the
// user logged in: the company's drivers (archive-name suffix "!", no table
// left out) unless a test puts others in.
struct BackupHooks {
  std::function<void(TPayrollData& data, const std::string& comment)> Backup;
  std::function<void(TPayrollData& data)> Restore;
};
BackupHooks DriverBackupHooks();
BackupHooks& CompanyBackupHooks();

class StatusForm;

// The program's data modules and forms, made and wired as the start makes
// them (the engine must be started and the dialogs installed first): the
// login dialog, the company session, the main form, the status, about and
// progress forms.  The progress forms are the process's progress sink for
// the object's life.
class PayrollForms {
 public:
  PayrollForms(std::vector<CompanyEntry> companies, std::function<double()> clock);
  ~PayrollForms();
  PayrollForms(const PayrollForms&) = delete;
  PayrollForms& operator=(const PayrollForms&) = delete;

  // The data module first: the utilities' scratch table is bound to its
  // database and goes before it.
  vx::TQuarlDM dm;
  vx::TDBUtil util;
  TPayrollData data;
  std::unique_ptr<vx::TfrmWrenLoginForm> loginForm;
  std::unique_ptr<vx::TfrmServerSelection> serverSelection;
  CompanySession session;
  std::unique_ptr<TfrmPayrollMenu> menu;
  std::unique_ptr<vx::TfrmStatus> status;
  std::unique_ptr<vx::TfrmAboutWren> about;
  std::unique_ptr<vx::QtProgressSink> progress;
  std::unique_ptr<TfrmSalaryBrowse> browse;
  std::unique_ptr<TfrmEditCompany> company;
  std::unique_ptr<TfrmSalaryFastReport> reports;
  std::unique_ptr<TfrmImport> import;

  // The main form's FormShow through the exception handler (the splash is
  // released in every case), then its FormActivate.
  void FormShow(const std::function<void()>& releaseSplash = {});
  // The form of that object name among the ones made here, else null.
  QWidget* Form(const QString& name);

 private:
  std::unique_ptr<StatusForm> statusSink_;
  vx::ProgressSink* previousProgress_ = nullptr;
};

// The splash form (frmSplash) shown while the program starts.
QWidget* MakeSplash();

// The whole program; answers the process's exit status.
int RunPayroll(int argc, char** argv);

}  // namespace payroll
