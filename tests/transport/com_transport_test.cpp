/*
 * Tests the COM transports in both forms: the custom one, whose client gets its peer from the
 * OnAttachTo function, and the registered one, whose client finds a running server by name. Server
 * and client live in one process, with an echo handler or PostRecorder answering. The server must
 * be started first, since the client's Start attaches to it; Login then gives the session handle
 * that requests and posts need. Many checks look at session and proxy counts as well as replies,
 * so that a stop or close on one side is seen on the other.
 */
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "tests/support/echo_handler.h"
#include "tests/support/wait_until.h"
#include "transport/media/qrllDiscovery.h"
#include "transport/media/qrtcCOMTransport.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

struct ComReply {
  uint32_t MsgId = 0;
  int32_t Code = -1;
  std::string Body;
  // Tells a null data pointer from an empty body, which Body alone cannot do.
  bool HadBody = false;
  int Calls = 0;
};

void KeepComReply(uint32_t msgId, int32_t code, const void* data, uint32_t length, void* cookie) {
  auto* r = static_cast<ComReply*>(cookie);
  r->MsgId = msgId;
  r->Code = code;
  r->HadBody = data != nullptr;
  r->Body.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
  ++r->Calls;
}

// An empty body is sent as a null pointer with length 0. The callback writes into the local r, so
// the answer must arrive before Request returns.
ComReply ComRequest(TqrBaseTransport& t, uint32_t remote, uint32_t session, uint32_t msgId, const std::string& body) {
  ComReply r;
  t.Request(remote, session, 0, msgId, 1000, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()),
            KeepComReply, &r);
  return r;
}

// A listening custom transport with the echo handler, and a client joined
// to it through OnAttachTo.
class CustomComPair : public ::testing::Test {
 protected:
  // The server starts first because client.Start calls OnAttachTo, and attaching needs a started,
  // listening server.
  void SetUp() override {
    server.Mode = qrtmListen;
    server.SetCommandHandler(&serverEcho);
    server.Start();
    client.Mode = qrtmSend;
    client.ServerName = "anything";
    // The two sides exchange interfaces here: local is the client's own end, handed to the server,
    // and peer is the server's proxy, returned to the client. This gives calls a path in both
    // directions.
    client.OnAttachTo = [this](IqrTransport* local) {
      IntfPtr<IqrTransport> peer;
      server.CreateTransportProxy(local, peer);
      return peer;
    };
    client.Start();
  }
  // The client detaches while the server is still there to release its side.
  void TearDown() override {
    client.Stop();
    server.Stop();
  }
  uint32_t Login(const std::string& user = "alice") {
    uint32_t version = 0, handle = 0;
    EXPECT_EQ(client.Login(0, user, "pw", 1000, 20705, version, handle), 0);
    EXPECT_EQ(version, test::qrEchoServerVersion);
    return handle;
  }
  // Declared before the transports so that it is destroyed after them, as the server holds a
  // pointer to it.
  test::TqrEchoCommandHandler serverEcho;
  TqrCustomCOMTransport server;
  TqrCustomCOMTransport client;
};

TEST_F(CustomComPair, RequestsComeBackAsTheHandlerAnswers) {
  const uint32_t s = Login();
  struct Case {
    const char* what;
    uint32_t msgId;
    std::string body;
    // The code expected in the callback. For 0xE001 the handler takes it from the first two body
    // bytes in little endian: 24 27 is 0x2724, or 10020, and "why" is its text, not a reply body.
    int32_t code;
    std::string reply;
    // False for failed requests and also for the echo of an empty body, where the code is 0 but
    // the data pointer is null.
    bool hasBody;
  } cases[] = {
      {"echo", 0x0101, "hello", 0, "hello", true},
      {"empty body: no body back", 0x0101, "", 0, "", false},
      {"binary with NULs", 0x0102, std::string("a\0b\0", 4), 0, std::string("a\0b\0", 4), true},
      {"a code with a text", 0xE001, std::string("\x24\x27", 2) + "why", 10020, "", false},
      {"no reply at all", 0xE002, "x", qrErrUnknownMessage, "", false},
      {"the handler raised: its code, no body", 0xE003, "x", qrErrInvalidParameter, "", false},
      {"a second reply is dropped", 0xE004, "x", 0, "1", true},
  };
  for (const Case& c : cases) {
    ComReply r = ComRequest(client, 0, s, c.msgId, c.body);
    EXPECT_EQ(r.Calls, 1) << c.what;
    EXPECT_EQ(r.MsgId, c.msgId) << c.what;
    EXPECT_EQ(r.Code, c.code) << c.what;
    EXPECT_EQ(r.Body, c.reply) << c.what;
    EXPECT_EQ(r.HadBody, c.hasBody) << c.what;
  }
  // A large body makes the round trip unchanged.
  std::string big(1 << 20, '\0');
  // Fills the 1048576 bytes with a pattern that runs through all 256 byte values, beginning 7,
  // 138, 13, so that zeros and high bytes are covered too.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  ComReply r = ComRequest(client, 0, s, 0x0200, big);
  EXPECT_EQ(r.Code, 0);
  // Compared with EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(r.Body == big);
}

TEST_F(CustomComPair, HandlesThatNameNoSessionFailWith11276AndCallTheCallbackOnce) {
  const uint32_t s = Login();
  // The first three pairs name no session under the default transport 0. The last has a good
  // session handle but a remote transport that does not exist, so both parts must match.
  std::vector<std::pair<uint32_t, uint32_t>> bad = {{0, 0}, {0, s + 1}, {0, 0xFFFFFFFFu}, {12345, s}};
  for (auto [remote, session] : bad) {
    ComReply r = ComRequest(client, remote, session, 0x0101, "x");
    EXPECT_EQ(r.Calls, 1);
    EXPECT_EQ(r.Code, qrErrLostConnection) << remote << "/" << session;
    EXPECT_FALSE(r.HadBody);
    client.Post(remote, session, 0, 0x0101, "x", 1, 1000);  // nothing happens, nothing raised
  }
  // The client's own transport proxy is the right remote transport.
  ASSERT_EQ(client.TransportProxies().size(), 1u);
  // The session that answered to no wrong transport works when the client's real proxy handle is
  // given in place of 0.
  EXPECT_EQ(ComRequest(client, client.TransportProxies()[0], s, 0x0101, "y").Code, 0);
}

TEST_F(CustomComPair, ARefusedLoginLeavesNothingOnEitherSide) {
  // The handle starts at 77 so that the check for 0 shows that a refused login resets it.
  uint32_t version = 0, handle = 77;
  EXPECT_EQ(client.Login(0, "refuse", "pw", 1000, 20705, version, handle), qrErrUnknownUser);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(server.SessionCount(), 0u);
  EXPECT_EQ(serverEcho.OpenSessions(), 0u);
  // The refused login's server connection was ended: only the attach is left.
  EXPECT_EQ(server.TransportProxyCount(), 1u);
  EXPECT_EQ(ComRequest(client, 0, 1, 0x0101, "x").Code, qrErrLostConnection);
}

TEST_F(CustomComPair, ClosingASessionRemovesItOnTheServerAndTheHandleDies) {
  const uint32_t a = Login(), b = Login("bob");
  EXPECT_EQ(server.SessionCount(), 2u);
  EXPECT_EQ(serverEcho.OpenSessions(), 2u);
  // Bob's session must survive: the counts fall from 2 to 1 on the transport and in the handler,
  // and his next request still works.
  client.CloseSession(0, a, 1000);
  EXPECT_EQ(server.SessionCount(), 1u);
  EXPECT_EQ(serverEcho.OpenSessions(), 1u);
  EXPECT_EQ(ComRequest(client, 0, a, 0x0101, "x").Code, qrErrLostConnection);
  EXPECT_EQ(ComRequest(client, 0, b, 0x0101, "x").Code, 0);
  client.CloseSession(0, a, 1000);  // again: nothing
  EXPECT_EQ(serverEcho.OpenSessions(), 1u);
}

TEST_F(CustomComPair, EitherSideStoppingEndsTheOthersObjects) {
  const uint32_t s = Login();
  server.Stop();
  EXPECT_EQ(serverEcho.OpenSessions(), 0u);
  EXPECT_EQ(client.TransportProxyCount(), 0u);
  EXPECT_FALSE(client.IsConnected());
  // The client was not stopped, but its attach is gone, so both the old session and a new login
  // fail with the lost connection code.
  EXPECT_EQ(ComRequest(client, 0, s, 0x0101, "x").Code, qrErrLostConnection);
  uint32_t version = 0, handle = 0;
  EXPECT_EQ(client.Login(0, "alice", "pw", 1000, 20705, version, handle), qrErrLostConnection);

  // Started again, a new client attaches; its stop frees the server's side.
  server.Start();
  // A restarted server does not bring the client back by itself: the client has to stop and start
  // again to attach anew.
  client.Stop();
  client.Start();
  (void)Login();
  EXPECT_EQ(server.TransportProxyCount(), 1u);
  client.Stop();
  EXPECT_EQ(server.TransportProxyCount(), 0u);
  EXPECT_EQ(server.SessionCount(), 0u);
  EXPECT_EQ(serverEcho.OpenSessions(), 0u);
}

TEST_F(CustomComPair, TheServerReachesTheClientSessionByEngineSessionId) {
  // The pair is symmetric: the client serves requests with a handler too.
  test::TqrEchoCommandHandler clientEcho;
  client.SetCommandHandler(&clientEcho);
  (void)Login();
  // With remote 0 the server finds the client by the id its own handler gave the session, not by
  // the handle that Login returned.
  const uint32_t sid = 1;  // the echo handler's first session id
  ComReply r = ComRequest(server, 0, sid, 0x0303, "to the client");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Body, "to the client");
  EXPECT_EQ(ComRequest(server, 0, sid + 1, 0x0303, "x").Code, qrErrLostConnection);
}

// Keeps what each post brought and answers it anyway: the answer must go
// nowhere.
class PostRecorder : public TqrBaseCommandHandler {
 public:
  // Accepts any user and gives the fixed session id 41, which then shows up in the recorded lines.
  int32_t AddSession(TqrBaseTransport&, const std::string&, const std::string&, const std::string&, uint32_t,
                     uint32_t, uint32_t& sessionId, uint32_t& serverVersion) override {
    sessionId = 41;
    serverVersion = 1;
    return 0;
  }
  // Records "id/session/body" with the numbers in decimal: message 0x0505 with body "note" becomes
  // "1285/41/note". Null data is recorded as an empty body. The lock guards seen against calls
  // from several threads.
  void Process(TqrDataMessage& m) override {
    std::lock_guard<std::mutex> l(lock);
    seen.push_back(std::to_string(m.MessageId) + "/" + std::to_string(m.SessionHandle) + "/" +
                   std::string(reinterpret_cast<const char*>(m.Data), m.Data ? size_t(m.DataLength) : 0));
    TqrBaseTransport::Reply(m.MessageId, 0, "stray", 5);
  }
  std::mutex lock;
  std::vector<std::string> seen;
};

TEST(CustomCom, PostsReachTheHandlerAndTheirRepliesGoNowhere) {
  // The recorder comes first so that it outlives the transports that use it.
  PostRecorder recorder;
  TqrCustomCOMTransport server, client;
  server.Mode = qrtmListen;
  server.SetCommandHandler(&recorder);
  server.Start();
  client.OnAttachTo = [&server](IqrTransport* local) {
    IntfPtr<IqrTransport> peer;
    server.CreateTransportProxy(local, peer);
    return peer;
  };
  client.ServerName = "x";
  client.Start();
  uint32_t version = 0, session = 0;
  ASSERT_EQ(client.Login(0, "u", "p", 1000, 1, version, session), 0);
  client.Post(0, session, 0, 0x0505, "note", 4, 1000);
  client.Post(0, session, 0, 0x0506, nullptr, 0, 1000);
  // The request after them gets its own reply, not a post's.
  ComReply r = ComRequest(client, 0, session, 0x0507, "q");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Body, "stray");
  // The list has the two posts before the request, in the order sent, so they were already handled
  // when the request returned.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"1285/41/note", "1286/41/", "1287/41/q"}));
}

TEST(CustomCom, NamesAndTheMissingEvent) {
  TqrCustomCOMTransport listening;
  listening.Mode = qrtmListen;
  listening.Start();
  // Start sets the name itself. Any nonempty name is normalized to "Internal", while an empty one
  // stays empty.
  EXPECT_EQ(listening.ServerName, "Internal");
  EXPECT_EQ(listening.NormalizeServerName("Payroll"), "Internal");
  EXPECT_EQ(listening.NormalizeServerName(""), "");
  EXPECT_TRUE(listening.GetServerNames(60000).empty());  // at once, without OnAttachTo

  TqrCustomCOMTransport client;
  client.ServerName = "x";
  try {
    client.Start();
    ADD_FAILURE() << "a client without OnAttachTo started";
  } catch (const EqrCustomCOMTransportException& e) {
    EXPECT_NE(e.GetErrorText().find("OnAttachTo must be assigned"), std::string::npos);
  }
  EXPECT_FALSE(client.IsStarted());
  // The failed Start also clears the name that was set above.
  EXPECT_EQ(client.ServerName, "");

  // Attaching needs a started, listening transport.
  TqrCustomCOMTransport notListening;
  // Attaching is refused both before the first start and after a stop, and the out interface stays
  // empty.
  IntfPtr<IqrTransport> local;
  EXPECT_THROW(notListening.CreateTransportProxy(nullptr, local), EqrBaseException);
  listening.Stop();
  EXPECT_THROW(listening.CreateTransportProxy(nullptr, local), EqrBaseException);
  EXPECT_FALSE(local);
}

// ---- registered ----

class RegisteredComServer {
 public:
  // Start makes the server known under this name, so a client can find it as soon as the
  // constructor returns.
  explicit RegisteredComServer(const std::string& name) {
    transport.Mode = qrtmListen;
    transport.ServerName = name;
    transport.SetCommandHandler(&echo);
    transport.Start();
  }
  // The handler is declared before the transport, so it is still alive while the transport is
  // destroyed.
  test::TqrEchoCommandHandler echo;
  TqrRegisteredCOMTransport transport;
};

// Turns the exception from Start into its error code, with 0 for success, so that tests can
// compare results in a table. The caller owns the client and so decides how long it stays
// attached.
int32_t StartRegisteredClient(TqrRegisteredCOMTransport& client, const std::string& name) {
  client.Mode = qrtmSend;
  client.ServerName = name;
  try {
    client.Start();
    return 0;
  } catch (const EqrBaseException& e) {
    return e.ErrorCode;
  }
}

// Case is ignored, but the whole name must match: "Pa" does not find "Pay", and an empty name
// finds nothing.
TEST(RegisteredCom, ClientsFindServersByNameIgnoringCase) {
  RegisteredComServer pay("Pay");
  struct Case {
    const char* name;
    int32_t code;
  } cases[] = {{"Pay", 0}, {"pay", 0}, {"PAY", 0}, {"nope", qrErrCannotConnect}, {"Pa", qrErrCannotConnect},
               {"", qrErrCannotConnect}};
  for (const Case& c : cases) {
    // Created anew for each case, so its destruction detaches it before the next case runs.
    TqrRegisteredCOMTransport client;
    EXPECT_EQ(StartRegisteredClient(client, c.name), c.code) << c.name;
    EXPECT_EQ(client.IsStarted(), c.code == 0) << c.name;
  }
  EXPECT_EQ(pay.transport.TransportProxyCount(), 0u);  // every client stopped at its end
  // The list keeps the spelling used at registration. The test searches it instead of comparing it
  // whole, since other servers may be registered as well.
  std::vector<std::string> names = pay.transport.GetServerNames(60000);
  EXPECT_NE(std::find(names.begin(), names.end(), "Pay"), names.end());
}

TEST(RegisteredCom, OfTwoNamesDifferingInCaseTheFirstRegisteredAnswers) {
  // Declarators are initialized from left to right, so "Twin" is registered before "TWIN".
  RegisteredComServer first("Twin"), second("TWIN");
  TqrRegisteredCOMTransport client;
  ASSERT_EQ(StartRegisteredClient(client, "twin"), 0);
  EXPECT_EQ(first.transport.TransportProxyCount(), 1u);
  EXPECT_EQ(second.transport.TransportProxyCount(), 0u);
  client.Stop();
  // With the first server gone, the same lookup must fall through to the second one.
  first.transport.Stop();
  ASSERT_EQ(StartRegisteredClient(client, "twin"), 0);
  EXPECT_EQ(second.transport.TransportProxyCount(), 1u);
}

TEST(RegisteredCom, AStoppedServerIsGoneAndItsObjectRefusesAttaching) {
  auto server = std::make_unique<RegisteredComServer>("Gone");
  // Holds a reference to the server's registered object past the stop, as a client that looked it
  // up earlier would.
  IntfPtr<IqrServer> object;
  for (auto& [name, o] : qrRunningObjects())
    if (name == std::string(qrCOMServerPrefix) + "Gone") (void)o->QueryInterface(object);
  ASSERT_TRUE(object);
  server->transport.Stop();
  IntfPtr<IqrTransport> out;
  EXPECT_EQ(object->AttachTransport(nullptr, out), RPC_E_DISCONNECTED);
  EXPECT_FALSE(out);
  try {
    // Shows how that result reaches callers: the check throws, and the exception carries the
    // transport's own lost connection code.
    qrOleCheck(RPC_E_DISCONNECTED);
    ADD_FAILURE();
  } catch (const EqrOleException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrLostConnection);
  }
  TqrRegisteredCOMTransport client;
  EXPECT_EQ(StartRegisteredClient(client, "Gone"), qrErrCannotConnect);
}

TEST(RegisteredCom, AnyThreadOfTheClientReachesTheServer) {
  RegisteredComServer server("Threads");
  TqrRegisteredCOMTransport client;
  ASSERT_EQ(StartRegisteredClient(client, "threads"), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      uint32_t version = 0, session = 0;
      // Each thread logs in for itself, so four sessions share one client transport.
      if (client.Login(0, "u" + std::to_string(t), "pw", 1000, 20705, version, session) != 0) {
        failures.fetch_add(1);
        return;
      }
      for (int i = 0; i < 200; ++i) {
        // Thread 2's request 17 sends "2:17", so an answer that went to another thread would be
        // counted as a failure.
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        ComReply r = ComRequest(client, 0, session, 0x0101, body);
        if (r.Code != 0 || r.Body != body) failures.fetch_add(1);
      }
      client.CloseSession(0, session, 1000);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.echo.OpenSessions(), 0u);
}

TEST(RegisteredCom, ABroadcastHandsOverRegisteredNamesUntilPaused) {
  RegisteredComServer server("Heard");
  TqrRegisteredCOMTransport client;
  TqrGetServerNamesHandler handler;
  std::unique_ptr<IqrActiveBroadcast> b = client.CreateActiveBroadcast(handler, 10);
  // Waits up to 6000 times 10 ms, a minute, but stops at the first name heard.
  for (int i = 0; i < 6000 && handler.Names().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> names = handler.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Heard"), names.end());
  // Pauses are counted: two pauses and one resume leave a count of one, so the broadcast must stay
  // silent.
  b->Pause();
  b->Pause();
  b->Resume();
  // Still paused once: after a pass in progress ends, ten intervals go by
  // with no name heard.  A broadcast that runs on hears one every interval.
  EXPECT_TRUE(test::WaitUntil([&] {
    // A name from a pass still under way spoils just this try; the names are cleared and the next
    // 100 ms are judged afresh.
    handler.Clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return handler.Names().empty();
  }));
  b->Stop();
}

}  // namespace
}  // namespace qr
