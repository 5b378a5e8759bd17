// The data module in server and client mode over loopback TCP/IP (ports the
// system picks), the transport probe, and the server search the selection
// form runs, against a view that records what it is shown.
#include "client/client_errors.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/uServerS.h"
#include "framework/vxUtils.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace network_modes_test {

using framework_test::DataModuleWorld;
using framework_test::EnvironmentVariable;
using framework_test::RecordingPrompts;
using framework_test::TempFolder;

// A TCP listener on 127.0.0.1 that takes connections and never answers: a
// server too slow for any handshake.
class SilentListener {
 public:
  // Port 0 in the zeroed address lets the kernel choose, and getsockname writes the chosen port
  // back into the same struct. The kernel completes TCP connections from the listen queue by
  // itself, so a client's connect succeeds although accept is never called, and the client then
  // waits for bytes that do not come. If a step fails the port stays 0, which the tests check
  // before using it.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      port_ = 0;
    else
      port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    // The descriptor is -1 when the socket could not be made, and then there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port nothing listens on (bound, then let go).
uint16_t FreePort() {
  // The same port 0 and getsockname steps as in SilentListener, but without listen. A connection
  // to the returned port is therefore refused instead of being left waiting, which makes it a
  // different failure from the silent one.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Linux keeps one entry in this folder for each thread of the process; the name test skips "." and
// "..". The result is 0 if the folder cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The system's clock as a date-time (days since 1899-12-30), local time.
double LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  // 25569 is the number of days from 1899-12-30 to 1970-01-01, and tm_gmtoff is the zone's offset
  // in seconds east of UTC. With t = 43200 and an offset of 3600 the result is 25569 + 46800 /
  // 86400, about 25569.54, which is 13:00 local time.
  return 25569.0 + (static_cast<double>(t) + static_cast<double>(local.tm_gmtoff)) / 86400.0;
}

// The members' order matters: the engine is started first and shut down last, and the folder
// exists before the variables that point into it. Data modules made in a test body come after all
// of these and go before them, so they run their whole life with the redirected environment and
// the recorded prompts.
class NetworkModes : public ::testing::Test {
 protected:
  qr::EngineStartup startup_{qr::Subsystem::Server};
  RecordingPrompts prompts;
  TempFolder config{"qr-net-config"};
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", config.Path()};
  // The fixture does not create the folder "none", so the system-wide configuration folders of the
  // machine cannot influence a test.
  EnvironmentVariable configDirs{"XDG_CONFIG_DIRS", config / "none"};
  EnvironmentVariable localAddresses{"QR_LOCAL_ADDRESSES", std::string("127.0.0.1")};

  // The payroll database served in server mode on 127.0.0.1 and a port the
  // system picks; answers discovery as "TestServer".
  void StartServed(DataModuleWorld& server) {
    // Mode, port and address are set before Open, which starts the listening. The helper returns
    // void because ASSERT_TRUE needs that, so the port is handed over in a field.
    server.dm.DBAppType = vx::kAppServer;
    server.dm.qrWinsockTransport1->Port = 0;
    server.dm.qrWinsockTransport1->ListenAddresses = {"127.0.0.1"};
    ASSERT_TRUE(server.Open());
    const std::string bound = server.dm.qrWinsockTransport1->BoundAddresses().at(0);
    port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  }
  // Stays 0 until StartServed has read the bound port.
  uint16_t port = 0;
};

TEST_F(NetworkModes, AClientReachesTheServedDatabaseWithoutAliasFileOrLocalPlugin) {
  // The server is declared outside the inner block, so the client is destroyed while the server
  // still runs, and the server's own stamp can be checked afterwards.
  DataModuleWorld server("qr-net-server");
  StartServed(server);
  {
    vx::TQuarlDM client;
    client.DBAppType = vx::kAppClient;
    // The alias file of this machine is there, and a client has no use for it.
    std::filesystem::create_directories(config / "QuarlDB2");
    // The alias points at the configuration folder, which is not where the served database lies.
    // If the client took it, the trace would hold "AliasFromFile", which the count below rules
    // out.
    std::ofstream(config / "QuarlDB2/qrServer.init") << "[Aliases]\nSolvenda=" << config.Path() << "\n";
    client.qrWinsockTransport1->Port = port;
    std::vector<std::string> handedOver;
    // Plays the part of the selection form: it notes what StartServer passes, points the transport
    // at the server and returns the outcome of the probe. The port was set before StartServer
    // because this handler leaves it alone.
    client.SelectServer = [&](const std::string& key, const std::string& name) {
      handedOver = {key, name};
      client.qrWinsockTransport1->Mode = qr::qrtmSend;
      client.qrWinsockTransport1->ServerName = "127.0.0.1";
      return client.TryTransport(*client.qrWinsockTransport1, 1000);
    };
    ASSERT_TRUE(client.StartServer("Payroll", "WrenPayrollServer"));
    EXPECT_EQ(handedOver, (std::vector<std::string>{"Payroll", "WrenPayrollServer"}));
    EXPECT_EQ(client.ConnectedTo, "127.0.0.1");
    ASSERT_TRUE(client.OpenDatabase("Solvenda")) << (prompts.shown.empty() ? "" : prompts.shown.back());
    EXPECT_TRUE(prompts.shown.empty()) << prompts.shown.front();
    EXPECT_EQ(std::count(client.TraceList.begin(), client.TraceList.end(), "AliasFromFile"), 0);
    // The two plugins are alternatives: a client takes its server information from the remote one,
    // and the local one stays inactive.
    EXPECT_FALSE(client.qrServerInfoPlugin1->GetActive());
    EXPECT_TRUE(client.qrRemoteServerInfoPlugin1->GetActive());
    EXPECT_EQ(client.VersionText, "Connected to DB Server Version: 2.0705\rClient: 2.0705 Linux [WrenCrypt]");
    EXPECT_EQ(client.ConnectedTo, "127.0.0.1");
    EXPECT_EQ(client.ServerAddress, "");
    // What the client sees is the server's folder: a table made there is found.
    server.dm.TableDefProc = [](const std::string&, qr::TqrDataDictionary* program, qr::TqrDataDictionary*,
                                qr::TqrTableMapperDescriptor*) {
      // Supplies the one field that SafeCreateTable needs to build a table in the server's folder.
      program->GetFieldsDescriptor()->AddField("Id", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
    };
    vx::TQRVXTable& seen = server.AddTable("tblSeen", "Seen");
    seen.SetTableName("ABCS024W");
    // The negative check comes first; without it the positive one after the creation could be met
    // by a table that was there before.
    EXPECT_FALSE(client.qrRemoteDB->TableExists("ABCS024W", ""));
    ASSERT_TRUE(server.dm.SafeCreateTable(*server.dm.qrRemoteDB, seen));
    EXPECT_TRUE(client.qrRemoteDB->TableExists("ABCS024W", ""));
    // A table with a filter handler of this program opens on the server's
    // engine, which cannot call the handler; filtering by it is refused.
    {
      // Made without an owner and held by qrOwned, so the table is gone at the end of this block,
      // before the client closes its database.
      qr::qrOwned<vx::TQRVXTable> table(qr::create<vx::TQRVXTable>(nullptr));
      table->SetDatabase(client.qrRemoteDB.get());
      table->SetSession(client.qrRemoteSE.get());
      table->SetTableName("ABCS024W");
      // Setting the handler and opening the table must both work; the refusal is expected at
      // SetFiltered and not earlier.
      table->SetOnFilterRecord([](qr::TDataSet*, bool& accept) { accept = false; });
      table->Open();
      EXPECT_TRUE(table->Active());
      try {
        table->SetFiltered(true);
        ADD_FAILURE() << "filtered by a handler the server cannot call";
      } catch (const qr::EqrDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode, qr::qrErrNotSupported);
      }
      table->Close();
    }

    // The edit stamps come from the server's clock in client mode.
    const double stamp = client.ServerTimeStamp(1.5);
    // The tolerance is one minute in days, 1/1440. The argument 1.5 lies tens of thousands of days
    // away from today, so a stamp that merely handed it back would fail here.
    EXPECT_NEAR(stamp, LocalNow(), 1.0 / 24 / 60) << stamp;
    EXPECT_TRUE(prompts.shown.empty());
    client.CloseDatabase();
    // With the database closed the same call falls back to its argument and tells the user so. The
    // check for no prompts therefore has to come before CloseDatabase.
    EXPECT_EQ(client.ServerTimeStamp(1.5), 1.5);
    EXPECT_EQ(prompts.shown, std::vector<std::string>{
                                 "message: Server's InfoPlugin componentz not activated.\rUsing local timestamp."});
  }
  // The server's own edits stamp its local time, without a word.
  prompts.shown.clear();
  // A server-mode module also returns the argument, but without the message. The prompts were
  // cleared first because the recorder is shared by both modules and still held the client's text.
  EXPECT_EQ(server.dm.ServerTimeStamp(1.5), 1.5);
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(NetworkModes, AServedClientReachesOnlyTheServedAliases) {
  DataModuleWorld server("qr-net-reach");
  StartServed(server);
  // These checks read the server's own state after it has started; no client connects.
  // ServerAddress holds the name given to discovery, while ConnectedTo holds a fixed text for the
  // embedded engine.
  EXPECT_TRUE(server.dm.qrServerCommandHandler1->PathsRestricted());
  EXPECT_EQ(server.dm.ServerAddress, "TestServer");
  EXPECT_EQ(server.dm.ConnectedTo, "Embedded local server");
}

TEST_F(NetworkModes, AClosedSelectionEndsTheStartSilentlyAndWithoutItTheStartFails) {
  // Both failures run on the same module, so the first one must leave it fit for another
  // StartServer call.
  vx::TQuarlDM client;
  client.DBAppType = vx::kAppClient;
  try {
    client.StartServer("Payroll", "WrenPayrollServer");
    ADD_FAILURE() << "no selection form";
  } catch (const qr::Exception& e) {
    EXPECT_EQ(e.Message(), "Server selection form not included in this project!");
  }
  client.SelectServer = [](const std::string&, const std::string&) { return false; };
  // A handler that returns false is the user's cancel. It surfaces as EAbort, with the remote
  // engine inactive, ConnectedTo empty and no prompt.
  EXPECT_THROW(client.StartServer("Payroll", "WrenPayrollServer"), qr::EAbort);
  EXPECT_FALSE(client.qrRemoteServerEngine1->GetActive());
  EXPECT_EQ(client.ConnectedTo, "");
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(NetworkModes, TheProbeTouchesTheTransportOnlyWhenTheServerAnswered) {
  DataModuleWorld server("qr-net-probe");
  StartServed(server);
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  struct Case {
    const char* what;
    std::string name;
    uint16_t port;
    bool answered;
    std::string nameAfter;
  } cases[] = {
      {"nobody listens", "127.0.0.1", FreePort(), false, "127.0.0.1"},
      {"a server too slow to answer", "127.0.0.1", silent.Port(), false, "127.0.0.1"},
      {"the server by address", "127.0.0.1", port, true, "127.0.0.1"},
      {"the server by discovery", "", port, true, "TestServer@127.0.0.1"},
  };
  for (const Case& c : cases) {
    // A fresh module for each row, because a transport that an earlier row started would answer
    // true without a probe.
    vx::TQuarlDM dm;
    qr::TqrWinsockTransport& t = *dm.qrWinsockTransport1;
    t.Mode = qr::qrtmSend;
    t.ServerName = c.name;
    t.Port = c.port;
    EXPECT_EQ(dm.TryTransport(t, 1000), c.answered) << c.what;
    EXPECT_EQ(t.IsStarted(), c.answered) << c.what;
    EXPECT_EQ(t.ServerName, c.nameAfter) << c.what;
    // An active transport is not probed again.
    if (c.answered) {
      EXPECT_TRUE(dm.TryTransport(t, 1)) << c.what;
    }
  }
}

TEST_F(NetworkModes, AProbeStillRunningWhenTheDataModuleGoesIsWaitedFor) {
  // Declared before the data module, so the listener stays open until the module is gone and the
  // probe cannot end early through a closed connection.
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  // Counted before the module exists, so the probe's thread shows as a rise above this number and
  // its end as a return to it.
  const int before = ThreadCount();
  {
    vx::TQuarlDM dm;
    dm.qrWinsockTransport1->ServerName = "127.0.0.1";
    dm.qrWinsockTransport1->Port = silent.Port();
    // The wait ends long before the probe's handshake gives up.
    EXPECT_FALSE(dm.TryTransport(*dm.qrWinsockTransport1, 20));
    EXPECT_GT(ThreadCount(), before);
  }
  // Exact equality holds only if the module's destructor waits for the probe's thread; a detached
  // one would still be counted here.
  EXPECT_EQ(ThreadCount(), before);
}

// ---- the server search ----

// Records what the search shows; the address edit is a field.
class RecordingView : public vx::ServerSelectionView {
 public:
  // The setters overwrite, so a test sees the last caption, status and list that a search left
  // behind and not the steps in between.
  void SetCaption(const std::string& text) override { caption = text; }
  void SetStatus(const std::string& text) override { status = text; }
  void SetServers(const std::vector<std::string>& lines) override { servers = lines; }
  std::string ServerEditText() const override { return edit; }
  void SetServerEditText(const std::string& text) override { edit = text; }
  void FocusOn(Control control) override { focus = control; }
  void ProcessMessages() override {}
  // Adds up the requested time without sleeping, so tests can check the total wait and still run
  // fast.
  void Pause(uint32_t milliseconds) override { paused += milliseconds; }
  void StartTimer() override { timer = true; }
  std::string caption, status, edit;
  std::vector<std::string> servers;
  Control focus = kRetryButton;
  uint32_t paused = 0;
  bool timer = false;
};

// Runs the real TServerSelection with its two ways to the network replaced. SearchServer calls
// Probe first, which follows the scripted lists and, for a yes, goes on to the real TryTransport
// against the listener; Broadcast returns the scripted list of servers. The listener is declared
// before the data module and so outlives the transport that connects to it.
class ServerSearch : public NetworkModes {
 protected:
  ServerSearch() {
    selection.RegistryKey = "Payroll";
    selection.ServerName = "WrenPayrollServer";
    selection.Show();
    // The probe records the address it was given; it answers from `answers`
    // (true: the listener below is reached) and raises the codes in `raises`.
    selection.Probe = [this](qr::TqrWinsockTransport& t, uint32_t limit) {
      // Recorded before any outcome is decided, so refused and raising probes count too. An empty
      // server name with a limit of 1000 becomes "/1000".
      probed.push_back(t.ServerName + "/" + std::to_string(limit));
      if (!raises.empty()) {
        // Each code is removed before it is thrown, so it hits one probe and the next one goes on
        // to the answers.
        const int32_t code = raises.front();
        raises.erase(raises.begin());
        throw qr::EqrBaseException(code, "refused");
      }
      // The front answer is read but not removed: a single true serves every later probe, and an
      // empty list means no.
      if (answers.empty() || !answers.front()) return false;
      t.ServerName = "127.0.0.1";
      t.Port = listening.Port;
      return dm.TryTransport(t, limit);
    };
    selection.Broadcast = [this](qr::TqrWinsockTransport&, uint32_t wait) {
      broadcastWaits.push_back(wait);
      return found;
    };
  }
  void SetUp() override {
    listening.Mode = qr::qrtmListen;
    listening.Port = 0;
    listening.ListenAddresses = {"127.0.0.1"};
    listening.Start();
    const std::string bound = listening.BoundAddresses().at(0);
    // Writes the chosen port back into the transport. The probe reads it when it is called, so it
    // gets this value although the lambda was made earlier, in the constructor.
    listening.Port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  }

  qr::TqrWinsockTransport listening;
  vx::TQuarlDM dm;
  vx::TServerSelection selection{dm, *dm.qrWinsockTransport1};
  RecordingView view;
  std::vector<std::string> probed;
  std::vector<bool> answers;
  std::vector<int32_t> raises;
  std::vector<std::string> found;
  std::vector<uint32_t> broadcastWaits;
};

TEST_F(ServerSearch, WhatTheSearchShowsForEachWayItEnds) {
  struct Case {
    const char* what;
    std::vector<bool> answers;
    std::vector<std::string> found;
    std::vector<std::string> servers;
    std::string caption, status;
    vx::ServerSelectionView::Control focus;
    bool connected;
  } cases[] = {
      {"the remembered server answers", {true}, {}, {"[using current valid server address]"},
       "Searching for servers...", "Activating client TCP-IP transport", vx::ServerSelectionView::kRetryButton, true},
      {"servers answer the broadcast", {false}, {"A@10.0.0.2", "B@10.0.0.3"},
       {"[Servers found, please select]", "A@10.0.0.2", "B@10.0.0.3"}, "Searching for servers...",
       "Activating client TCP-IP transport", vx::ServerSelectionView::kServerList, false},
      {"nobody answers", {false}, {}, {"[no servers responded to broadcast]"}, "No database server found.",
       "If you're sure a server is running,\rplease enter its address manually?", vx::ServerSelectionView::kServerEdit,
       false},
  };
  for (const Case& c : cases) {
    // The first row leaves the transport started and the selection connected. Stop, Show and a new
    // view undo that, so the later rows can expect no connection.
    dm.qrWinsockTransport1->Stop();
    selection.Show();
    view = RecordingView();
    answers = c.answers;
    found = c.found;
    broadcastWaits.clear();
    selection.SearchServer(view);
    EXPECT_EQ(view.servers, c.servers) << c.what;
    EXPECT_EQ(view.caption, c.caption) << c.what;
    EXPECT_EQ(view.status, c.status) << c.what;
    EXPECT_EQ(view.focus, c.focus) << c.what;
    EXPECT_EQ(selection.Connected(), c.connected) << c.what;
    EXPECT_EQ(view.timer, c.connected) << c.what;
    EXPECT_EQ(dm.qrWinsockTransport1->IsStarted(), c.connected) << c.what;
    // A search that fails its probe broadcasts once with a wait of 500; a remembered server that
    // answers makes the broadcast needless.
    EXPECT_EQ(broadcastWaits, c.connected ? std::vector<uint32_t>{} : std::vector<uint32_t>{500}) << c.what;
    EXPECT_EQ(view.paused, c.connected ? 0u : 1000u) << c.what;
  }
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(ServerSearch, ActivationErrorsAreReportedExceptCannotConnectWhichSearchesAgain) {
  // The first probe raises this code and the search goes round again; the second finds the true
  // answer and connects. That makes two probes and no message.
  raises = {qr::qrErrCannotConnect};
  answers = {true};
  selection.SearchServer(view);
  EXPECT_TRUE(selection.Connected());
  EXPECT_EQ(probed.size(), 2u);
  EXPECT_TRUE(prompts.shown.empty());

  dm.qrWinsockTransport1->Stop();
  selection.Show();
  view = RecordingView();
  probed.clear();
  // The answer is still true here, so a second round would connect. One probe and no connection
  // show that this code ends the search, with a message instead of a retry.
  raises = {10065};
  selection.SearchServer(view);
  EXPECT_FALSE(selection.Connected());
  EXPECT_EQ(probed.size(), 1u);
  EXPECT_FALSE(view.timer);
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: On activating client's TCP/IP transport:\rError "
                                                    "message: EOSError refused\rError no: 10065 Network address not "
                                                    "available"});
}

TEST_F(ServerSearch, RetryRemembersTheTypedAddressAndSearchesOnceWithIt) {
  // Nobody answers: the list says so and the form waits for the user.
  selection.SearchServer(view);
  // The script has no answers yet, so the probe fails; the part before the slash is empty because
  // no server is remembered.
  EXPECT_EQ(probed, std::vector<std::string>{"/1000"});
  EXPECT_EQ(view.servers, std::vector<std::string>{"[no servers responded to broadcast]"});
  // "Set &Local", then Retry with a probe that still fails: one round only.
  selection.SetLocal(view);
  EXPECT_EQ(view.edit, "127.0.0.1");
  probed.clear();
  selection.Retry(view);
  EXPECT_EQ(probed, std::vector<std::string>{"127.0.0.1/1000"});
  // The address is stored although the probe failed, so it is there for the next search.
  EXPECT_EQ(vx::RegReadString(true, "Payroll", "UseServerName"), "127.0.0.1");
  EXPECT_EQ(view.edit, "127.0.0.1");
  // A chosen server goes into the edit; the list's first line does not.
  selection.ServerChosen(view, 0, "[Servers found, please select]");
  EXPECT_EQ(view.edit, "127.0.0.1");
  selection.ServerChosen(view, 1, "A@10.0.0.2");
  EXPECT_EQ(view.edit, "A@10.0.0.2");
  // Retry with an answering server connects.
  answers = {true};
  selection.Retry(view);
  EXPECT_TRUE(selection.Connected());
  EXPECT_TRUE(view.timer);
  // What is stored is the text of the edit, not the address the probe put into the transport,
  // which was 127.0.0.1.
  EXPECT_EQ(vx::RegReadString(true, "Payroll", "UseServerName"), "A@10.0.0.2");
}

}  // namespace network_modes_test
