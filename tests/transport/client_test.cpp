/*
 * Runs TqrWinsockTransport clients over loopback TCP against two kinds of peer. Tests on the
 * fixture's real server check login, requests, posts, callbacks, concurrent use and recovery after
 * a failure; FakeServer instead speaks the frame protocol from a script, to give answers that must
 * make Start or a request fail. In the fixture StartServer has to run before Configure, because it
 * stores the port that Configure copies into a client; then come Start, Login and Call. Call hands
 * Request a Reply on its own stack, which Keep fills before Request returns.
 */
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include "tests/support/echo_handler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// The defaults differ from a good answer: Code -1 and Calls 0 remain when no callback ran at all.
struct Reply {
  uint32_t MsgId = 0;
  int32_t Code = -1;
  std::string Body;
  int Calls = 0;
};

// The cookie must point to a live Reply. The body is copied here, so the test does not depend on
// the data pointer after the callback.
void Keep(uint32_t msgId, int32_t code, const void* data, uint32_t length, void* cookie) {
  auto* r = static_cast<Reply*>(cookie);
  r->MsgId = msgId;
  r->Code = code;
  // Null data gives an empty Body whatever length says.
  r->Body.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
  ++r->Calls;
}

// Polls every 10 ms, so the default of 5000 allows 500 tries. It returns as soon as the condition
// holds and costs the full time only on failure.
template <class F>
bool Eventually(F done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, which also covers ms below 10, where the loop does not
  // run.
  return done();
}

uint16_t PortOf(const TqrWinsockTransport& server) {
  std::string a = server.BoundAddresses().at(0);
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// A server and clients of it in one process, over 127.0.0.1.
class ClientFixture : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is read back into the fixture. Passing an
  // earlier port restarts the server where its old clients expect it.
  void StartServer(uint16_t port = 0, uint32_t watchdog = 10000, uint32_t lost = 10000) {
    server.SetCommandHandler(&serverEcho);
    server.ListenAddresses = {"127.0.0.1"};
    server.Port = port;
    server.WatchdogInterval = watchdog;
    server.LostConnectionTimeout = lost;
    server.Start();
    this->port = PortOf(server);
  }
  // Sets the client up without starting it, so a test can still change options or try a login
  // before Start. A callbacks value above 0 lets the server call the client.
  void Configure(TqrWinsockTransport& c, uint8_t callbacks = 0, uint32_t heartbeat = 10000) {
    c.Mode = qrtmSend;
    c.ServerName = "127.0.0.1";
    c.Port = port;
    c.Timeout = 2000;
    c.HeartbeatInterval = heartbeat;
    c.CallbackThreadCount = callbacks;
    c.SetCommandHandler(&clientEcho);
  }
  uint32_t Login(TqrWinsockTransport& c, const std::string& user = "alice") {
    uint32_t version = 0, session = 0;
    EXPECT_EQ(c.Login(0, user, "pw", 5000, 20705, version, session), 0);
    EXPECT_EQ(version, 20705u);
    return session;
  }
  // Error codes come back in Reply.Code instead of failing the test here, so callers can expect
  // failures. What is checked on each call is that the callback ran exactly once, even for an
  // error.
  static Reply Call(TqrWinsockTransport& c, uint32_t session, uint32_t msgId, const std::string& body) {
    Reply r;
    c.Request(0, session, 0, msgId, 1000, body.data(), static_cast<uint32_t>(body.size()), Keep, &r);
    EXPECT_EQ(r.Calls, 1) << "exactly one reply callback per request";
    return r;
  }
  // Runs after tests that never started the pair too, so Stop has to accept a transport that is
  // not running.
  void TearDown() override {
    client.Stop();
    server.Stop();
  }

  // The handlers are declared before the transports that point to them. Members are destroyed in
  // reverse order, so the handlers outlive both transports.
  test::TqrEchoCommandHandler serverEcho, clientEcho;
  TqrWinsockTransport server, client;
  uint16_t port = 0;
};

TEST_F(ClientFixture, LoginRequestPostAndClose) {
  StartServer();
  Configure(client);
  client.Start();
  uint32_t session = Login(client);
  EXPECT_EQ(server.RemoteSessionCount(), 1u);
  Reply r = Call(client, session, 0x1234, "abc");
  EXPECT_EQ(r.MsgId, 0x1234u);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Body, "abc");
  // An error code with its text: the text becomes the thread's pending error.
  r = Call(client, session, 0xE001, std::string("\x0f\x27", 2) + "boom");
  // The first two body bytes, 0f 27, are the code in little endian: 0x270F is 9999. The rest,
  // "boom", is the text, which goes to the pending error and not to the reply body.
  EXPECT_EQ(r.Code, 9999);
  EXPECT_TRUE(r.Body.empty());
  EXPECT_EQ(EqrBaseException::GetPendingError(), std::make_pair(int32_t{9999}, std::string("boom")));
  r = Call(client, session, 0xE002, "");
  EXPECT_EQ(r.Code, qrErrUnknownMessage);
  EXPECT_EQ(EqrBaseException::GetPendingError().first, 0) << "a reply without text clears the pending error";
  client.Post(0, session, 0, 0x77, "p", 1, 1000);
  // The post gets no reply of its own, and the next request on the same client must still receive
  // its own body.
  EXPECT_EQ(Call(client, session, 1, "after the post").Body, "after the post");
  // A client request never names a remote transport.
  Reply bad;
  // The same wrong handle is reported in two ways: Request passes the code to its callback, while
  // Post, which has no callback, throws.
  client.Request(5, session, 0, 1, 1000, nullptr, 0, Keep, &bad);
  EXPECT_EQ(bad.Code, qrErrInvalidHandle);
  EXPECT_THROW(client.Post(5, session, 0, 1, nullptr, 0, 1000), EqrBaseException);
  client.CloseSession(0, session, 1000);
  EXPECT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 0; }));
  EXPECT_EQ(Call(client, session, 1, "x").Code, qrErrInvalidHandle) << "the closed session's handle is stale";
  EXPECT_EQ(server.RemoteTransportCount(), 1u) << "every connection attached to the one client transport";
}

TEST_F(ClientFixture, LoginFailures) {
  StartServer();
  Configure(client);
  // Session starts at 7 so that the check for 0 proves that a failed login overwrites the caller's
  // value.
  uint32_t version = 0, session = 7;
  EXPECT_NE(client.Login(0, "alice", "pw", 0, 20705, version, session), 0) << "not started";
  EXPECT_EQ(session, 0u);
  client.Start();
  EXPECT_EQ(client.Login(0, "refuse", "pw", 0, 20705, version, session), qrErrUnknownUser);
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(client.Login(0, std::string(300, 'u'), "pw", 0, 20705, version, session), 0)
      << "names are cut to 255 bytes";
}

// A listening socket run by a script: accepts connections one after
// another and hands each to `serve`.
class FakeServer {
 public:
  // Without a serve function no thread is started: the kernel still completes connections into the
  // backlog, but nobody reads or answers them. The thread starts last, when the socket and Port
  // are ready.
  explicit FakeServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so the port is 0 and the kernel picks a free one; getsockname then
    // reads it back for Port.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    if (serve_) thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the flag ends Loop, join waits for a running serve function, and then the
  // listening socket can be closed with no thread still using it.
  ~FakeServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // TotalSize counts the 32 header bytes, so 35 means a body of three. Returns false when the peer
  // closes or stays silent too long.
  static bool ReadFrame(int fd, TqrFrameHeader& h, std::vector<uint8_t>& body) {
    uint8_t head[32];
    if (!ReadExactly(fd, head, 32)) return false;
    h = TqrFrameHeader::Decode(head);
    body.assign(h.TotalSize - 32, 0);
    return body.empty() || ReadExactly(fd, body.data(), body.size());
  }
  // A nonzero total goes into the header in place of the true size, while the bytes sent stay the
  // same; this is how the tests announce false lengths. The header is taken by value, so the
  // caller's copy is unchanged. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, and the
  // send result is ignored.
  static void Write(int fd, TqrFrameHeader h, const std::vector<uint8_t>& body, uint32_t total = 0) {
    h.TotalSize = total != 0 ? total : 32 + static_cast<uint32_t>(body.size());
    std::vector<uint8_t> all(32);
    h.Encode(all.data());
    all.insert(all.end(), body.begin(), body.end());
    (void)!::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
  }
  // Answers a connect and a login like a server would.
  static bool Handshake(int fd) {
    TqrFrameHeader h;
    std::vector<uint8_t> body;
    if (!ReadFrame(fd, h, body) || h.Kind != qrfkConnect) return false;
    TqrFrameHeader r;
    r.Version = 1;
    r.Kind = qrfkConnectReply;
    r.Target = 77;
    Write(fd, r, {1, 2, 3, 4});
    if (!ReadFrame(fd, h, body) || h.Kind != qrfkLogin) return false;
    r.Kind = qrfkLoginReply;
    r.MessageId = 1;
    r.Session = 5;
    // The login answer carries two little endian numbers: session 5, the same as in the header,
    // then version 20705.
    std::vector<uint8_t> b(8);
    qrPutLE32(b.data(), 5);
    qrPutLE32(b.data() + 4, 20705);
    Write(fd, r, b);
    return true;
  }
  uint16_t Port = 0;

 private:
  // recv may return part of what was asked for, so this loops until n bytes are in. The 3000 ms
  // limit applies to each wait, not to the whole read.
  static bool ReadExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 3000) <= 0) return false;
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Serves one connection at a time; others wait in the backlog until serve returns and its socket
  // is closed. The 50 ms poll lets the loop notice stop_ when no client comes.
  void Loop() {
    while (!stop_.load()) {
      pollfd q{fd_, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve_(c);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ClientFixture, StartFailsWithCannotConnect) {
  struct Case {
    const char* what;
    std::function<void(int)> serve;  // null: the socket is never accepted
    bool closed;                     // the port has no listener at all
  } cases[] = {
      {"closed port", nullptr, true},
      {"accepts and never answers", nullptr, false},
      {"answers the connect with an error", [](int fd) {
         // The reply reuses the request's header, so just the kind and the error code differ from
         // what the client sent.
         TqrFrameHeader h;
         std::vector<uint8_t> b;
         if (!FakeServer::ReadFrame(fd, h, b)) return;
         h.Kind = qrfkConnectReply;
         h.ErrorCode = qrErrInvalidHandle;
         FakeServer::Write(fd, h, {});
       }, false},
      {"answers with another kind", [](int fd) {
         TqrFrameHeader h;
         std::vector<uint8_t> b;
         if (!FakeServer::ReadFrame(fd, h, b)) return;
         h.Kind = qrfkErrorReply;
         FakeServer::Write(fd, h, {});
       }, false},
      {"claims a 4 GB connect answer", [](int fd) {
         // The header announces 0xFFFFFFF0 bytes but only the 32 header bytes are sent.
         TqrFrameHeader h;
         std::vector<uint8_t> b;
         if (!FakeServer::ReadFrame(fd, h, b)) return;
         h.Kind = qrfkConnectReply;
         FakeServer::Write(fd, h, {}, 0xFFFFFFF0u);
       }, false},
  };
  for (const Case& k : cases) {
    uint16_t p;
    std::unique_ptr<FakeServer> fake;
    if (k.closed) {
      // Binding and closing again yields a port number that was free a moment ago. The FakeServer
      // is destroyed at the end of this block, before the client tries to connect.
      FakeServer gone(nullptr);
      p = gone.Port;
    } else {
      // Held outside the block so that the fake server lives until after the client, which is
      // declared later and destroyed first.
      fake = std::make_unique<FakeServer>(k.serve);
      p = fake->Port;
    }
    TqrWinsockTransport c;
    c.Mode = qrtmSend;
    c.ServerName = "127.0.0.1";
    c.Port = p;
    c.Timeout = 300;
    c.HeartbeatInterval = 0;
    uint64_t start = qrTickCount64();
    try {
      c.Start();
      ADD_FAILURE() << k.what << ": started";
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, qrErrCannotConnect) << k.what;
    }
    // Start may take its 300 ms Timeout plus 1000 ms of slack, 1300 ms in all.
    EXPECT_LT(qrTickCount64() - start, 300u + 1000u) << k.what << ": bounded by Timeout";
    EXPECT_FALSE(c.IsStarted()) << k.what;
  }
}

TEST_F(ClientFixture, MalformedRepliesAreLostCommunication) {
  struct Case {
    const char* what;
    std::function<void(int fd, const TqrFrameHeader& request)> answer;
    // Tells whether the client may go on using the connection: a well-formed error reply leaves it
    // open, while the other answers make the client drop it.
    bool connectionKept;
  } cases[] = {
      {"kind 255", [](int fd, const TqrFrameHeader& q) {
         TqrFrameHeader h = q;
         h.Kind = qrfkErrorReply;
         h.ErrorCode = qrErrIncompatibleVersion;
         FakeServer::Write(fd, h, {});
       }, true},
      {"error text longer than the frame", [](int fd, const TqrFrameHeader& q) {
         // The body starts with the little endian length 200, but a single byte of text follows
         // it.
         TqrFrameHeader h = q;
         h.Kind = qrfkReply;
         h.ErrorCode = 5;
         h.Flags = qrFrameFlagErrorText;
         FakeServer::Write(fd, h, {200, 0, 0, 0, 'x'});
       }, false},
      {"total size 20", [](int fd, const TqrFrameHeader& q) {
         // 20 is less than the 32 bytes of the header itself.
         TqrFrameHeader h = q;
         h.Kind = qrfkReply;
         FakeServer::Write(fd, h, {}, 20);
       }, false},
      {"total size above MaxFrameSize", [](int fd, const TqrFrameHeader& q) {
         // 0x7FFFFFFF is far above the 1 << 20 (1048576) bytes that the client sets as
         // MaxFrameSize below.
         TqrFrameHeader h = q;
         h.Kind = qrfkReply;
         FakeServer::Write(fd, h, {}, 0x7FFFFFFF);
       }, false},
      {"closes instead of answering", [](int, const TqrFrameHeader&) {}, false},
  };
  for (const Case& k : cases) {
    std::atomic<int> connections{0};
    FakeServer fake([&](int fd) {
      ++connections;
      if (!FakeServer::Handshake(fd)) return;
      TqrFrameHeader q;
      std::vector<uint8_t> b;
      if (!FakeServer::ReadFrame(fd, q, b)) return;
      // When the answer sends nothing, the read loop below gives up after 3 seconds of silence
      // unless the client leaves first; then serve returns and Loop closes the socket.
      k.answer(fd, q);
      // Wait for the client to go, so that a kept connection stays open.
      while (FakeServer::ReadFrame(fd, q, b)) {
      }
    });
    TqrWinsockTransport c;
    c.Mode = qrtmSend;
    c.ServerName = "127.0.0.1";
    c.Port = fake.Port;
    c.HeartbeatInterval = 0;
    c.MaxFrameSize = 1 << 20;
    c.Start();
    uint32_t version = 0, session = 0;
    ASSERT_EQ(c.Login(0, "alice", "pw", 0, 20705, version, session), 0) << k.what;
    Reply r = Call(c, session, 0x1234, "abc");
    EXPECT_EQ(r.Code, qrErrLostConnection) << k.what;
    EXPECT_EQ(r.MsgId, 0x1234u) << k.what;
    EXPECT_EQ(c.ClientConnectionCount(), k.connectionKept ? 1u : 0u) << k.what;
    // Closing the client's side ends the fake server's read loop at once, so its destructor need
    // not wait out the 3 second limit.
    c.Stop();
  }
}

TEST_F(ClientFixture, ThreadsShareOneClientTransportAndRepliesNeverCross) {
  StartServer();
  Configure(client);
  client.Start();
  uint32_t session = Login(client);
  const int kThreads = 16, kRequests = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // The body is unique to thread and request, and its length varies from request to request:
        // thread 3, request 98 sends "3/98z", as 98 % 97 is 1. A reply given to the wrong caller
        // therefore shows.
        std::string body = std::to_string(t) + "/" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'z');
        // The threads use the same message ids 1 to 200, so the id alone could not tell their
        // replies apart.
        Reply r = Call(client, session, static_cast<uint32_t>(1 + i), body);
        if (r.Code != 0 || r.Body != body || r.MsgId != static_cast<uint32_t>(1 + i)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.RemoteTransportCount(), 1u) << "one connect frame: the other connections attached";
  EXPECT_LE(client.ClientConnectionCount(), static_cast<size_t>(kThreads) + 1);
}

TEST_F(ClientFixture, AFailedTransportFailsAtOnceUntilRestarted) {
  StartServer();
  // Kept because the restart below must use the same port, which the client still has configured.
  uint16_t serverPort = port;
  Configure(client);
  client.Start();
  uint32_t session = Login(client);
  EXPECT_EQ(Call(client, session, 1, "a").Code, 0);
  server.Stop();
  // Each idle connection (the heartbeat thread may have made a second one)
  // breaks with 11276; then a new one cannot be made: Failed.
  for (int i = 0; i < 4 && !client.IsFailed(); ++i) EXPECT_EQ(Call(client, session, 1, "a").Code, qrErrLostConnection);
  EXPECT_TRUE(client.IsFailed());
  // The counter is read after the failure, so that the request, post and login below can be shown
  // to send nothing. The post returns without throwing.
  uint64_t sent = client.Counters().MessagesSent;
  EXPECT_EQ(Call(client, session, 1, "a").Code, qrErrLostConnection);
  client.Post(0, session, 0, 1, "a", 1, 100);
  uint32_t version = 0, s2 = 0;
  EXPECT_EQ(client.Login(0, "alice", "pw", 0, 20705, version, s2), qrErrLostConnection);
  EXPECT_EQ(client.Counters().MessagesSent, sent) << "no traffic once failed";
  // A restarted server and a restarted transport recover.
  StartServer(serverPort);
  client.Stop();
  client.Start();
  EXPECT_FALSE(client.IsFailed());
  // The old session belonged to the stopped server, so a new login is needed after the restart.
  session = Login(client);
  EXPECT_EQ(Call(client, session, 1, "back").Body, "back");
}

TEST_F(ClientFixture, AStaleAttachFailsTheTransport) {
  StartServer();
  uint16_t serverPort = port;
  Configure(client, 0, 0);
  client.Start();
  uint32_t session = Login(client);
  // A new server on the same port knows nothing of this client transport.
  server.Stop();
  StartServer(serverPort);
  // The idle connection breaks, then the new one's attach is refused.
  for (int i = 0; i < 3 && !client.IsFailed(); ++i) EXPECT_EQ(Call(client, session, 1, "x").Code, qrErrLostConnection);
  EXPECT_TRUE(client.IsFailed());
  // Here the new server does accept TCP connections, unlike in the test above; it is the attach
  // that fails, and it leaves no remote transport behind.
  EXPECT_EQ(server.RemoteTransportCount(), 0u);
  client.Stop();
  client.Start();
  session = Login(client);
  EXPECT_EQ(Call(client, session, 1, "again").Body, "again");
}

TEST_F(ClientFixture, CallbacksReachTheClientSession) {
  StartServer();
  // 0xE006 asks the calling client for 0x1234 with the same body.
  Configure(client, 1);
  client.Start();
  uint32_t session = Login(client);
  Reply r = Call(client, session, 0xE006, "ping");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Body, "ping");
  TqrWinsockTransport plain;
  Configure(plain, 0);
  plain.Start();
  uint32_t s2 = Login(plain);
  EXPECT_EQ(Call(plain, s2, 0xE006, "ping").Code, qrErrLostConnection) << "no callback connection offered";
  // The server logs in on the client, requests, posts and closes through
  // the callback connection.
  uint32_t rt = 0;
  for (auto& candidate : server.RemoteTransportTable().Snapshot())
    if (candidate->SupportsCallbacks()) rt = candidate->Handle;
  // Of the two connected clients only the first offers callbacks, so the search can match just one
  // remote transport.
  ASSERT_NE(rt, 0u);
  uint32_t version = 0, remoteSession = 0;
  ASSERT_EQ(server.Login(rt, "srv", "pw", 0, 20705, version, remoteSession), 0);
  EXPECT_EQ(version, 20705u);
  // The roles are now reversed: the server has logged in on the client, so the session is counted
  // there and answered by clientEcho.
  EXPECT_EQ(client.RemoteSessionCount(), 1u);
  Reply back;
  server.Request(rt, remoteSession, 0, 0x55, 1000, "hi", 2, Keep, &back);
  EXPECT_EQ(back.Code, 0);
  EXPECT_EQ(back.Body, "hi");
  Reply unknown;
  unknown.Code = 12345;
  // Transport 0 means that the session is named by the engine's own id. Unlike a client request
  // with a stale handle, an unknown id here is dropped without a callback.
  server.Request(0, 999999, 0, 0x55, 1000, "hi", 2, Keep, &unknown);
  EXPECT_EQ(unknown.Calls, 0) << "an unknown engine session gets no callback";
  server.PostToAllSessions(0x66, 0, "all", 3, 1000);
  server.CloseSession(rt, remoteSession, 1000);
  EXPECT_TRUE(Eventually([&] { return client.RemoteSessionCount() == 0; }));
  uint32_t plainRt = 0;
  for (auto& candidate : server.RemoteTransportTable().Snapshot())
    if (candidate->Handle != rt) plainRt = candidate->Handle;
  EXPECT_EQ(server.Login(plainRt, "srv", "pw", 0, 20705, version, remoteSession), qrErrNotSupported);
  plain.Stop();
}

TEST_F(ClientFixture, SessionCallbackObjectsAndAGoneSession) {
  StartServer();
  // Handles that name nothing: the session is gone.
  TqrRemoteSessionCallback cb(server, 12345, 678);
  // The two Request forms report the same failure differently: one returns the code and takes a
  // vector for the reply, the other calls the callback once.
  std::vector<uint8_t> reply;
  EXPECT_EQ(cb.Request(nullptr, 0, 0x10, "x", 1, reply, 100), qrErrLostConnection);
  Reply r;
  cb.Request(0, 0x10, 100, "x", 1, Keep, &r);
  EXPECT_EQ(r.Code, qrErrLostConnection);
  EXPECT_EQ(r.Calls, 1);
  // Two separate objects, so that the pointer comparisons below show which one the name "b" holds.
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::shared_ptr<void> existing;
  cb.Publish("b", first, existing);
  EXPECT_EQ(existing, nullptr);
  cb.Publish("a", std::make_shared<int>(3), existing);
  cb.Publish("b", second, existing);
  EXPECT_EQ(existing, first) << "a name already published keeps its first object";
  EXPECT_EQ(cb.Lookup("b"), first);
  // Withdraw returns the object and removes the name, so a second one finds null. Other names,
  // such as "a", stay.
  EXPECT_EQ(cb.Withdraw("b"), first);
  EXPECT_EQ(cb.Lookup("b"), nullptr);
  EXPECT_EQ(cb.Withdraw("b"), nullptr);
  EXPECT_NE(cb.Lookup("a"), nullptr);
  // Disconnect tells the session's notifiers.
  struct Closing : IqrSessionNotifier {
    int told = 0;
    void SessionClosing() override { ++told; }
  };
  auto n = std::make_shared<Closing>();
  (void)cb.Notifications().RegisterNotifier(n);
  cb.Disconnect();
  EXPECT_EQ(n->told, 1);
}

TEST_F(ClientFixture, HeartbeatsKeepAQuietClientOpen) {
  StartServer(0, 50, 10000);
  // Half a second between heartbeats leaves a late one half a second of
  // slack on a loaded machine; five silence limits go by.
  Configure(client, 0, 500);
  client.Start();
  uint32_t session = Login(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(server.RemoteSessionCount(), 1u) << "heartbeats every 500 ms beat a 1 s silence limit";
  EXPECT_EQ(Call(client, session, 1, "still").Body, "still");
}

}  // namespace
}  // namespace qr
