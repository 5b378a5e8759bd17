// The payroll program's start: its arguments, the platform it shows on (a
// display, offscreen, or Qt's VNC platform on the loopback address when
// there is no display), the files an installer would have written, the
// single-instance guard, and the forms made and wired in start-up order.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace payroll {

class TPayrollData;

struct ProgramOptions {
  std::string RunMode;     // the first argument not starting with "--" or "/CONFIG:"
  std::string Script;      // --script FILE, "-" for standard input
  std::string DumpForm;    // --dump-form NAME
  bool Offscreen = false;  // --offscreen
  bool Help = false;       // --help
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

// The hooks of the backup and restore drivers, set at start-up by whoever
// links them: run once the company is open and the user logged in.  Unset,
// the buttons say the operation is not available.
// The archive-name suffix is "!" and no table is left out.
struct BackupHooks {
  std::function<void(TPayrollData& data, const std::string& comment)> Backup;
  std::function<void(TPayrollData& data)> Restore;
};
BackupHooks& CompanyBackupHooks();

// The whole program; answers the process's exit status.
int RunPayroll(int argc, char** argv);

}  // namespace payroll
