// The main form's server line in each run mode.
#include "framework/uQuarlDM.h"
#include "framework/vxLogin.h"
#include "payroll/gui/DSalMenu.h"
#include "startup/engine_startup.h"
#include <string>
#include <gtest/gtest.h>

namespace login_state_test {

// Feeds a run mode, a server address and a connection name into ShowLoginState and compares the
// server line it returns. The mode picks the opening words, and the line ends in either the
// connected server or the not-yet-connected text. The login state stays empty throughout, so the
// info text and LoggedIn are the same in each case.
TEST(LoginState, TheServerLineOfEachRunMode) {
  qr::EngineStartup startup{qr::Subsystem::Server};
  vx::TQuarlDM dm;
  vx::LoginState nobody;
  struct Case {
    uint8_t mode;
    const char* serverAddress;
    const char* connectedTo;
    const char* line;
  } cases[] = {
      {vx::kAppClient, "", "", "Mode client. Pas encore connect\xc3\xa9 \xc3\xa0 un serveur."},
      {vx::kAppClient, "", "WrenPayrollServer@10.0.0.5", "Mode client. Serveur: WrenPayrollServer@10.0.0.5"},
      {vx::kAppServer, "WrenPayrollServer", "Embedded local server",
       "Mode serveur interne. WrenPayrollServer  -  Serveur: Embedded local server"},
      {vx::kAppServer, "", "", "Mode serveur interne. Pas encore connect\xc3\xa9 \xc3\xa0 un serveur."},
      {vx::kAppEmbedded, "", "Embedded local server", "Mode serveur interne. Serveur: Embedded local server"},
  };
  // One dm serves all the cases, so each pass sets all three fields; one left out would keep the
  // previous case's value.
  for (const Case& c : cases) {
    dm.DBAppType = c.mode;
    dm.ServerAddress = c.serverAddress;
    dm.ConnectedTo = c.connectedTo;
    const payroll::LoginStateView view = payroll::ShowLoginState(dm, nobody, false);
    EXPECT_EQ(view.Server, c.line);
    EXPECT_EQ(view.Info, "Personne connect\xc3\xa9");
    EXPECT_FALSE(view.LoggedIn);
  }
}

}  // namespace login_state_test
