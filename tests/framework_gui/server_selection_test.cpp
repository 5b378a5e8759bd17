// The server selection form: what it shows while searching, with servers
// found and with none (each grabbed), and a selection the user completes
// with "Set &Local" and Retry against a server on the loopback address.
#include "framework/gui/vxServerSelection.h"
#include "framework/uQuarlDM.h"
#include "framework/vxUtils.h"
#include "startup/engine_startup.h"
#include "tests/framework/framework_test_support.h"
#include "tests/framework_gui/qt_app.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <QtCore/QTimer>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace server_selection_test {

using framework_test::EnvironmentVariable;
using framework_test::TempFolder;

// Joins the list's entries with | so that one comparison checks their number, order and texts.
QString Items(QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items.join(QLatin1Char('|'));
}

// Each test gets a listening server on the loopback address and a configuration folder of its own.
// The order of the fields matters: they are built from top to bottom and destroyed in reverse, so
// the engine startup surrounds both transports, and the folder exists before the variables that
// point into it.
class ServerSelectionForm : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::App();
    listening.Mode = qr::qrtmListen;
    listening.Port = 0;
    listening.ListenAddresses = {"127.0.0.1"};
    listening.Start();
    const std::string bound = listening.BoundAddresses().at(0);
    port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  }

  qr::EngineStartup startup_{qr::Subsystem::Server};
  TempFolder config{"qr-selection-config"};
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", config.Path()};
  // Points the search for system-wide settings into the temporary folder, so settings on the
  // machine cannot change the result.
  EnvironmentVariable configDirs{"XDG_CONFIG_DIRS", config / "none"};
  // No address to broadcast from: no answer can come.
  EnvironmentVariable localAddresses{"QR_LOCAL_ADDRESSES", std::string("192.0.2.1")};
  qr::TqrWinsockTransport listening;
  uint16_t port = 0;
  vx::TQuarlDM dm;
};

TEST_F(ServerSelectionForm, WhatItShowsSearchingWithServersFoundAndWithNone) {
  vx::TfrmServerSelection form(nullptr, dm);
  form.Model().RegistryKey = "Payroll";
  form.Model().Show();
  form.show();
  // The Broadcast function captures this list by reference, so changing it between the searches
  // decides what the next search finds.
  std::vector<std::string> found;
  // Probe is called in the middle of SearchServer, which is the moment to check and grab what the
  // form shows while searching. Returning false says that no server was reached, so the search
  // goes on to the broadcast.
  form.Model().Probe = [&](qr::TqrWinsockTransport&, uint32_t) {
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Searching for servers..."));
    EXPECT_EQ(form.lblStatus->text(), QStringLiteral("Activating client TCP-IP transport"));
    EXPECT_EQ(Items(form.cmbServers), QStringLiteral("[broadcasting to available servers]"));
    EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmServerSelection")));
    return false;
  };
  form.Model().Broadcast = [&](qr::TqrWinsockTransport&, uint32_t) { return found; };

  found = {"WrenPayrollServer@192.168.1.20", "WrenPayrollServer@192.168.1.31"};
  form.Model().SearchServer(form);
  EXPECT_EQ(Items(form.cmbServers), QStringLiteral("[Servers found, please select]|WrenPayrollServer@192.168.1.20|"
                                                   "WrenPayrollServer@192.168.1.31"));
  // Entry 0 is the prompt, so the servers begin at 1 and entry 2 is the address ending in .31.
  EXPECT_EQ(form.cmbServers->currentIndex(), 0);
  EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmServerSelection-found")));
  // A server chosen from the list goes into the address edit.
  form.cmbServers->setCurrentIndex(2);
  // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so the test
  // sends it itself.
  emit form.cmbServers->activated(2);
  EXPECT_EQ(form.edServerName->text(), QStringLiteral("WrenPayrollServer@192.168.1.31"));

  found.clear();
  form.Model().SearchServer(form);
  EXPECT_EQ(form.cmbServers->currentText(), QStringLiteral("[no servers responded to broadcast]"));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("No database server found."));
  EXPECT_EQ(form.lblStatus->text(),
            QStringLiteral("If you're sure a server is running,\nplease enter its address manually?"));
  EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmServerSelection-none")));
  EXPECT_FALSE(form.Model().Connected());
}

TEST_F(ServerSelectionForm, SetLocalAndRetryReachTheServerAndRememberIt) {
  // The client has to be told the port the system picked, as the form asks only for an address.
  dm.qrWinsockTransport1->Port = port;
  vx::TfrmServerSelection form(nullptr, dm);
  bool selected = false;
  // Select returns only when the form is done, so it is started from the event loop that RunScript
  // runs, and the script then works the form from inside it.
  QTimer::singleShot(0, [&] { selected = form.Select("Payroll", "WrenPayrollServer"); });
  // The closing wait keeps the script going after the connection is made. If the script ended at
  // once, RunScript would close a dialog that is still open, and Select could end without its own
  // result.
  const guitest::ScriptRun run = guitest::RunScript(QStringLiteral(
      "window frmServerSelection\n"
      "expect cmbServers current \"[no servers responded to broadcast]\"\n"
      "expect edServerName text \"\"\n"
      "click btnLocal\n"
      "expect edServerName text 127.0.0.1\n"
      "click btnRetry\n"
      "expect cmbServers current \"[using current valid server address]\"\n"
      "wait 1000\n"),
      10000);
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(selected);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(dm.qrWinsockTransport1->IsStarted());
  EXPECT_EQ(dm.qrWinsockTransport1->ServerName, "127.0.0.1");
  // The address is read back under the key given to Select; XDG_CONFIG_HOME is set to the
  // temporary folder, so it is not a user's own setting.
  EXPECT_EQ(vx::RegReadString(true, "Payroll", "UseServerName"), "127.0.0.1");
}

TEST_F(ServerSelectionForm, CloseGivesUpWithoutATransport) {
  dm.qrWinsockTransport1->Port = port;
  vx::TfrmServerSelection form(nullptr, dm);
  // Starts as true, so the false checked below can only come from Select.
  bool selected = true;
  QTimer::singleShot(0, [&] { selected = form.Select("Payroll", "WrenPayrollServer"); });
  const guitest::ScriptRun run = guitest::RunScript(QStringLiteral(
      "window frmServerSelection\n"
      "expect cmbServers current \"[no servers responded to broadcast]\"\n"
      "click btnClose\n"),
      10000);
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(selected);
  // Giving up must leave the transport stopped, even though a server is listening on the port it
  // was given.
  EXPECT_FALSE(dm.qrWinsockTransport1->IsStarted());
}

}  // namespace server_selection_test
