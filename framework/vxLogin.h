// The login check: a user name and password against a user table or against
// the user fields of the company record, and the rights level it grants for
// the session.  The window comes with the program's user interface; here the
// dialog is its two edits, its buttons' handlers and the state they leave.
//
// The login state (vx::Login(), with the database utilities) lasts from a
// successful login until log-off.
//
// The names and passwords keep honest users apart; they are stored as plain
// text and are no security.  User names compare without ASCII case,
// passwords exactly.
#pragma once

#include "framework/vxDBUtil.h"
#include <cstdint>
#include <functional>
#include <string>

namespace qr {
class TqrDatabase;
}

namespace vx {

class TQRVXTable;

// Levels a login grants.
constexpr uint8_t kLevelNone = 0;
constexpr uint8_t kLevelBrowse = 1;
constexpr uint8_t kLevelNormal = 2;
constexpr uint8_t kLevelAccounts = 3;
constexpr uint8_t kLevelAdmin = 4;

// The disabled mark of a user table's "Expired" field.
constexpr int32_t kUserDisabled = 9253;

// What CheckLogin answers.
enum LoginResult : int { kLoginAccepted = 0, kLoginEmpty = 1, kLoginUnknown = 2, kLoginWrongPassword = 3,
                         kLoginDisabled = 4 };


class TfrmWrenLogin {
 public:
  TQRVXTable* UserTable = nullptr;
  qr::TqrDatabase* UserDataBase = nullptr;
  bool UseCompanyUsers = false;
  // The two edits.
  std::string edUsername, edPassword;
  // The clock of LoginTime; the machine's unless set.
  std::function<double()> Now;

  // 0 accepted, 1 empty name or user table not available, 2 unknown user,
  // 3 wrong password, 4 disabled; sets the level (and, after a user-table
  // login, the user ID and number).
  int CheckLogin();
  // The company record's L + "UserName" / L + "UserPwd": 1 empty name,
  // 2 unknown, 3 wrong password, 0 accepted.
  int CheckCompanyUser(const std::string& level);

  // Remembers both edits for Cancel.
  void FormShow();
  // Takes the edits and checks them; true when the dialog closes (accepted,
  // or an empty name), after the error dialog of a refusal.
  bool btnLoginClick();
  // Puts the remembered texts back.
  void btnCancelClick();

 private:
  std::string shownUser_, shownPassword_;
};

// Shows the login dialog modally: the program's window, qrtool's scripted
// presses, a test's.  Returns once the dialog closed.
class LoginDialogDriver {
 public:
  virtual ~LoginDialogDriver() = default;
  virtual void ShowModal(TfrmWrenLogin& dialog) = 0;
};

}  // namespace vx
