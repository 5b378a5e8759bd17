#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/sanitizers.h"
#include "tests/support/echo_handler.h"
#include "tests/support/fuzz_scale.h"
#include "tests/transport/wire_client.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::WireClient;
using test::WireFrame;

class WireServer : public ::testing::Test {
 protected:
  void Start(uint32_t watchdog = 10000, uint32_t lost = 10000, uint32_t maxConnections = 1024) {
    server.SetCommandHandler(&echo);
    server.ListenAddresses = {"127.0.0.1"};
    server.Port = 0;
    server.WatchdogInterval = watchdog;
    server.LostConnectionTimeout = lost;
    server.MaxConnections = maxConnections;
    server.Start();
    std::string a = server.BoundAddresses().at(0);
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  void SetUp() override {}
  void TearDown() override { server.Stop(); }

  // Waits (bounded) until `done` holds.  Waits that succeed in milliseconds
  // are given ten seconds: only a hang, never a busy machine, runs out.
  template <class F>
  static bool Eventually(F done, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  test::TqrEchoCommandHandler echo;
  TqrWinsockTransport server;
  uint16_t port = 0;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(WireServer, ConnectLoginEchoAndClose) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  EXPECT_NE(c.Remote, 0u);
  EXPECT_NE(c.Remote, 0xFFFFFFFFu);
  EXPECT_EQ(server.RemoteSessionCount(), 1u);
  ASSERT_TRUE(c.Send(c.Request(42), Bytes("hello")));
  WireFrame r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.Kind, qrfkReply);
  EXPECT_EQ(r.Header.MessageId, 42u);
  EXPECT_EQ(r.Header.Target, c.Remote);
  EXPECT_EQ(r.Header.Session, c.Session);
  EXPECT_EQ(r.Header.Version, 1);
  EXPECT_EQ(r.Text(), "hello");
  // A post is never answered; the next request's reply comes first.
  ASSERT_TRUE(c.Send(c.Request(43, qrfkPost), Bytes("p")));
  ASSERT_TRUE(c.Send(c.Request(44), Bytes("q")));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.MessageId, 44u);
  TqrFrameHeader close = c.Request(0, qrfkCloseSession);
  ASSERT_TRUE(c.Send(close));
  EXPECT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 0; }));
  // The close is not answered: the engine's session ends just after the
  // wire's handle goes.
  EXPECT_TRUE(Eventually([&] { return echo.OpenSessions() == 0; }));
  // The closed session's handle is stale now.
  ASSERT_TRUE(c.Send(c.Request(45), Bytes("x")));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.ErrorCode, qrErrInvalidHandle);
}

TEST_F(WireServer, FramesTheServerCannotTake) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  struct Case {
    const char* what;
    TqrFrameHeader h;
    std::vector<uint8_t> body;
    uint8_t kind;
    uint16_t error;
  };
  auto with = [&](auto f) {
    TqrFrameHeader h = c.Request(7);
    f(h);
    return h;
  };
  std::vector<Case> cases = {
      {"version 2", with([](auto& h) { h.Version = 2; }), {}, qrfkErrorReply, qrErrIncompatibleVersion},
      {"unknown kind", with([](auto& h) { h.Kind = 99; }), {}, qrfkErrorReply, qrErrNotSupported},
      {"error text longer than the frame",
       with([](auto& h) { h.Flags = 1; }),
       {9, 0, 0, 0, 'x'},
       qrfkErrorReply,
       qrErrLostConnection},
      {"compressed body", with([](auto& h) { h.CompressType = 3; h.UncompressedSize = 100; }), Bytes("abc"),
       qrfkErrorReply, qrErrNotSupported},
      {"login of 535 bytes", with([](auto& h) { h.Kind = qrfkLogin; h.MessageId = 1; }),
       std::vector<uint8_t>(535), qrfkLoginReply, qrErrInvalidParameter},
      {"login of 537 bytes", with([](auto& h) { h.Kind = qrfkLogin; h.MessageId = 1; }),
       std::vector<uint8_t>(537), qrfkLoginReply, qrErrInvalidParameter},
      {"login with message id 2", with([](auto& h) { h.Kind = qrfkLogin; h.MessageId = 2; }),
       std::vector<uint8_t>(536), qrfkLoginReply, qrErrInvalidParameter},
      {"login on target 0", with([](auto& h) { h.Kind = qrfkLogin; h.MessageId = 1; h.Target = 0; }),
       std::vector<uint8_t>(536), qrfkLoginReply, qrErrInvalidParameter},
      {"login with a damaged block", with([](auto& h) { h.Kind = qrfkLogin; h.MessageId = 1; }),
       std::vector<uint8_t>(536, 0x5A), qrfkLoginReply, qrErrUnknownUser},
      {"request for a made-up session", with([](auto& h) { h.Session ^= 0x5555; }), {}, qrfkReply,
       qrErrInvalidHandle},
      {"request for a made-up transport", with([](auto& h) { h.Target ^= 0x5555; }), {}, qrfkReply,
       qrErrInvalidHandle},
      {"second connect", with([](auto& h) { h.Kind = qrfkConnect; }), {}, qrfkConnectReply, qrErrInvalidHandle},
      {"attach on an attached connection", with([](auto& h) { h.Kind = qrfkAttach; }), {}, qrfkConnectReply,
       qrErrInvalidHandle},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(k.h, k.body)) << k.what;
    WireFrame r;
    ASSERT_TRUE(c.Read(r)) << k.what;
    EXPECT_EQ(r.Header.Kind, k.kind) << k.what;
    EXPECT_EQ(r.Header.ErrorCode, k.error) << k.what;
    if (k.h.CompressType != 0) {
      // No compressor exists here; the reply says which type was asked for.
      std::string text = r.Body.size() > 4 ? std::string(r.Body.begin() + 4, r.Body.end()) : "";
      EXPECT_EQ(text, "Unknown CompressType \"3\"");
    } else {
      EXPECT_TRUE(r.Body.empty()) << k.what;
    }
  }
  // A post for a made-up session is dropped without an answer.
  TqrFrameHeader post = c.Request(8, qrfkPost);
  post.Session ^= 0x5555;
  ASSERT_TRUE(c.Send(post));
  ASSERT_TRUE(c.Send(c.Request(9), Bytes("after")));
  WireFrame r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.MessageId, 9u);
  EXPECT_EQ(r.Text(), "after");
}

TEST_F(WireServer, AttachNeedsExactlyTheMarker) {
  Start();
  WireClient first(port);
  ASSERT_TRUE(first.Open());
  auto attach = [&](WireClient& c, uint32_t target, std::vector<uint8_t> body) {
    TqrFrameHeader h;
    h.Version = 1;
    h.Kind = qrfkAttach;
    h.Target = target;
    WireFrame r;
    EXPECT_TRUE(c.Send(h, body));
    EXPECT_TRUE(c.Read(r));
    return r.Header;
  };
  std::vector<uint8_t> marker(4), wrong(4);
  qrPutLE32(marker.data(), first.Marker);
  qrPutLE32(wrong.data(), first.Marker ^ 1);
  WireClient c(port);
  struct Case {
    uint32_t target;
    std::vector<uint8_t> body;
    uint16_t error;
  } cases[] = {
      {first.Remote, wrong, qrErrInvalidHandle},
      {first.Remote, {marker[0], marker[1]}, qrErrInvalidHandle},
      {first.Remote, {}, qrErrInvalidHandle},
      {first.Remote ^ 0x77, marker, qrErrInvalidHandle},
      {first.Remote, marker, 0},
  };
  for (const Case& k : cases) {
    TqrFrameHeader h = attach(c, k.target, k.body);
    EXPECT_EQ(h.ErrorCode, k.error);
    EXPECT_EQ(h.Target, k.error == 0 ? first.Remote : 0u);
  }
  // The attached connection serves the first one's session.
  c.Remote = first.Remote;
  c.Session = first.Session;
  ASSERT_TRUE(c.Send(c.Request(5), Bytes("via attach")));
  WireFrame r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Text(), "via attach");
}

TEST_F(WireServer, HandlerAnswers) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  WireFrame r;
  // Error code with its text.
  std::vector<uint8_t> body = {0xA1, 0x3C};  // 15521
  body.push_back('x');
  ASSERT_TRUE(c.Send(c.Request(0xE001), body));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.ErrorCode, 15521);
  EXPECT_EQ(r.Header.Flags, 1);
  EXPECT_EQ(r.Body, (std::vector<uint8_t>{1, 0, 0, 0, 'x'}));
  // No answer from the handler: 15522.
  ASSERT_TRUE(c.Send(c.Request(0xE002)));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.Kind, qrfkReply);
  EXPECT_EQ(r.Header.ErrorCode, qrErrUnknownMessage);
  // The handler raises: 15521, and the connection goes on.
  ASSERT_TRUE(c.Send(c.Request(0xE003)));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.ErrorCode, qrErrUnexpected);
  // Two answers: only the first goes out.
  ASSERT_TRUE(c.Send(c.Request(0xE004)));
  ASSERT_TRUE(c.Send(c.Request(1000), Bytes("next")));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Text(), "1");
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.MessageId, 1000u);
  EXPECT_EQ(r.Text(), "next");
}

TEST_F(WireServer, VersionZeroClientsGetNoErrorText) {
  Start();
  WireClient c(port);
  TqrFrameHeader h;
  h.Version = 0;
  h.Kind = qrfkConnect;
  ASSERT_TRUE(c.Send(h));
  WireFrame r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.Version, 0);
  c.Remote = r.Header.Target;
  ASSERT_EQ(c.Login("v0"), 0);
  TqrFrameHeader q = c.Request(0xE001);
  q.Version = 0;
  ASSERT_TRUE(c.Send(q, {0xA1, 0x3C, 'x'}));
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Header.ErrorCode, 15521);
  EXPECT_EQ(r.Header.Flags, 0);
  EXPECT_TRUE(r.Body.empty());
}

TEST_F(WireServer, RefusedUserGetsTheEngineCode) {
  Start();
  WireClient c(port);
  ASSERT_FALSE(c.Open(0, "refuse"));
  EXPECT_EQ(c.Login("refuse"), qrErrUnknownUser);
  EXPECT_EQ(c.Login("someone"), 0);
}

TEST_F(WireServer, FrameSizeLimits) {
  Start();
  struct Case {
    const char* what;
    uint32_t total;
    bool login;
    bool closed;
  } cases[] = {
      {"below the header size", 31, false, true},
      {"zero", 0, false, true},
      {"above 4096 before a login", 4097, false, true},
      {"4 GB claimed after a login", 0xFFFFFFFFu, true, true},
  };
  for (const Case& k : cases) {
    WireClient c(port);
    if (k.login) {
      ASSERT_TRUE(c.Open());
    }
    uint8_t head[32];
    TqrFrameHeader h = c.Request(1);
    h.TotalSize = k.total;
    h.Encode(head);
    ASSERT_TRUE(c.SendRaw(head, sizeof head)) << k.what;
    EXPECT_EQ(c.ClosedByPeer(10000), k.closed) << k.what;
  }
  // After a login a frame above 64 KB goes through.
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(c.Send(c.Request(3), big));
  WireFrame r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.Body, big);
}

TEST_F(WireServer, AHeaderInPiecesIsPutTogether) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  TqrFrameHeader h = c.Request(11);
  h.TotalSize = 32 + 3;
  uint8_t frame[35];
  h.Encode(frame);
  std::memcpy(frame + 32, "abc", 3);
  for (size_t cut : {size_t{20}, size_t{1}, size_t{33}}) {
    ASSERT_TRUE(c.SendRaw(frame, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.SendRaw(frame + cut, sizeof frame - cut));
    WireFrame r;
    ASSERT_TRUE(c.Read(r)) << cut;
    EXPECT_EQ(r.Text(), "abc");
  }
}

// Requests sent back to back reach the server in one piece or in several;
// each is answered, in order, whatever the pieces hold: several whole
// frames, a frame larger than what the server reads at once, the start of
// the next frame, a frame across that read's end.
TEST_F(WireServer, RequestsSentTogetherAreEachAnswered) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  struct Case {
    const char* what;
    std::vector<size_t> bodies;  // the requests' body sizes
    size_t cut;                  // bytes sent before a pause (0: all at once)
  };
  const Case cases[] = {
      {"three small", {5, 1, 7}, 0},
      {"a large one between small ones", {3, 40000, 4}, 0},
      {"across the read's end", {9000, 9000, 9000}, 0},
      {"the next frame's header cut", {6, 6}, 32 + 6 + 10},
      {"the next frame's body cut", {6, 6}, 32 + 6 + 32 + 2},
      {"a large frame cut", {6, 70000}, 32 + 6 + 32 + 20000},
  };
  uint32_t id = 0;
  for (const Case& k : cases) {
    std::vector<uint8_t> all;
    std::vector<std::string> texts;
    for (size_t n : k.bodies) {
      std::string text(n, 'a');
      for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i + id) % 26);
      TqrFrameHeader h = c.Request(++id);
      h.TotalSize = qrFrameHeaderSize + static_cast<uint32_t>(n);
      uint8_t head[qrFrameHeaderSize];
      h.Encode(head);
      all.insert(all.end(), head, head + qrFrameHeaderSize);
      all.insert(all.end(), text.begin(), text.end());
      texts.push_back(std::move(text));
    }
    const size_t cut = k.cut == 0 ? all.size() : k.cut;
    ASSERT_TRUE(c.SendRaw(all.data(), cut)) << k.what;
    if (cut < all.size()) {
      // Longer than a served connection is waited on: the rest comes to a
      // socket handed back to the pool.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      ASSERT_TRUE(c.SendRaw(all.data() + cut, all.size() - cut)) << k.what;
    }
    const uint32_t first = id - static_cast<uint32_t>(texts.size()) + 1;
    for (size_t i = 0; i < texts.size(); ++i) {
      WireFrame r;
      ASSERT_TRUE(c.Read(r)) << k.what << " reply " << i;
      EXPECT_EQ(r.Header.MessageId, first + i) << k.what;
      EXPECT_TRUE(r.Text() == texts[i]) << k.what << " reply " << i;
    }
  }
}

TEST_F(WireServer, StalledAndAnonymousConnectionsAreClosed) {
  Start(50, 400);
  std::vector<std::unique_ptr<WireClient>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<WireClient>(port));
    uint8_t ten[10] = {};
    ASSERT_TRUE(stalled.back()->SendRaw(ten, sizeof ten));
  }
  // A live client is served meanwhile.
  WireClient live(port);
  ASSERT_TRUE(live.Open(1000));
  ASSERT_TRUE(live.Send(live.Request(1), Bytes("ok")));
  WireFrame r;
  ASSERT_TRUE(live.Read(r, 10000));
  EXPECT_EQ(r.Text(), "ok");
  for (auto& s : stalled) EXPECT_TRUE(s->ClosedByPeer(10000));
  EXPECT_TRUE(Eventually([&] { return server.ServerConnectionCount() <= 1; }));
}

// Each login of a client is a session the server keeps until it closes: a
// client that logs in again and again is refused past its share, and so are
// all clients together past theirs; the refusal costs the client nothing
// else, and a place given back is taken again.
TEST_F(WireServer, SessionsAreBoundedPerClientAndInAll) {
  server.MaxSessionsPerTransport = 3;
  server.MaxSessions = 5;
  Start();
  WireClient a(port);
  ASSERT_TRUE(a.Open());
  for (int i = 1; i < 3; ++i) ASSERT_EQ(a.Login("a" + std::to_string(i)), 0) << i;
  const uint32_t third = a.Session;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.Login("more"), qrErrTooManyClients) << i;
  EXPECT_EQ(echo.OpenSessions(), 3u) << "a refused login opens no engine session";
  // Still usable: its sessions answer, and a closed one's place is free.
  a.Session = third;
  ASSERT_TRUE(a.Send(a.Request(42), Bytes("still")));
  WireFrame r;
  ASSERT_TRUE(a.Read(r));
  EXPECT_EQ(r.Text(), "still");
  ASSERT_TRUE(a.Send(a.Request(0, qrfkCloseSession)));
  ASSERT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 2; }));
  EXPECT_EQ(a.Login("again"), 0);
  // A second client gets the two places left in all, then the refusal.
  WireClient b(port);
  ASSERT_TRUE(b.Open());
  EXPECT_EQ(b.Login("b2"), 0);
  EXPECT_EQ(b.Login("b3"), qrErrTooManyClients);
  EXPECT_EQ(server.RemoteSessionCount(), 5u);
}

TEST_F(WireServer, MaxConnectionsIsACap) {
  Start(10000, 10000, 64);
  std::vector<std::unique_ptr<WireClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<WireClient>(port));
    ASSERT_TRUE(held.back()->Open());
  }
  WireClient extra(port);
  EXPECT_TRUE(extra.ClosedByPeer(10000));
  held.pop_back();
  ASSERT_TRUE(Eventually([&] { return server.ServerConnectionCount() < 64; }));
  WireClient next(port);
  EXPECT_TRUE(next.Open());
  EXPECT_LE(server.ServerThreadCount(), 64u + 2) << "server threads stay bounded by the cap";
}

TEST_F(WireServer, SessionsOfALostClientEndAfterTheTimeout) {
  Start(50, 300);
  {
    WireClient c(port);
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(server.RemoteSessionCount(), 1u);
  }
  // The session leaves the wire's list first, then the engine and the
  // client's transport: each is waited for, not read at the first one.
  EXPECT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 0; }, 10000));
  EXPECT_TRUE(Eventually([&] { return server.RemoteTransportCount() == 0 && echo.OpenSessions() == 0; }, 10000))
      << "transports " << server.RemoteTransportCount() << ", engine sessions " << echo.OpenSessions();
}

TEST_F(WireServer, ADeadClientsCallbackConnectionIsDropped) {
  Start(50, 300);
  {
    WireClient c(port);
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.Send(c.Request(2, qrfkCallbackConnect)));
    WireFrame r;
    ASSERT_TRUE(c.Read(r));
    ASSERT_EQ(r.Header.Kind, qrfkCallbackConnectReply);
    ASSERT_EQ(r.Header.ErrorCode, 0);
  }
  // The connection is no longer read for requests; its close is still seen.
  EXPECT_TRUE(Eventually([&] { return server.ServerConnectionCount() == 0; }, 10000));
  EXPECT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 0; }, 10000));
  EXPECT_TRUE(Eventually([&] { return echo.OpenSessions() == 0; }, 10000)) << echo.OpenSessions();
}

TEST_F(WireServer, SilentClientWithHeartbeatIsClosed) {
  Start(50, 10000);
  WireClient quiet(port);
  ASSERT_TRUE(quiet.Open(100));
  WireClient never(port);
  ASSERT_TRUE(never.Open(0));
  EXPECT_TRUE(quiet.ClosedByPeer(10000));
  EXPECT_TRUE(Eventually([&] { return server.RemoteSessionCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.RemoteSessionCount(), 1u) << "heartbeat interval 0 is never closed for silence";
}

TEST_F(WireServer, StopWithRequestsInFlight) {
  Start();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WireClient>(port));
    ASSERT_TRUE(clients.back()->Open());
    std::vector<uint8_t> ms(4);
    qrPutLE32(ms.data(), 60000);
    ASSERT_TRUE(clients.back()->Send(clients.back()->Request(0xE005), ms));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByPeer(10000));
  EXPECT_EQ(server.ServerThreadCount(), 0u);
}

TEST_F(WireServer, StatisticsNamesAndCounts) {
  Start();
  WireClient c(port);
  ASSERT_TRUE(c.Open());
  auto stats = server.Statistics();
  std::vector<std::string> names;
  for (auto& [n, v] : stats) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Uptime", "Local Address", "Total Sockets", "Connected Transports",
                                              "Open Sessions", "Messages sent", "Actual bytes sent",
                                              "Uncompressed bytes sent", "Ratio sent", "Messages received",
                                              "Actual bytes received", "Uncompressed bytes received",
                                              "Ratio received"}));
  EXPECT_EQ(stats[0].second.substr(0, 5), "0.00:") << "days.hh:mm:ss since the start";
  EXPECT_EQ(stats[1].second, "127.0.0.1");
  EXPECT_EQ(stats[4].second, "1");
  EXPECT_EQ(stats[5].second, "2") << "connect and login replies";
}

TEST_F(WireServer, ManySocketsEchoConcurrently) {
  Start();
  // The full size is for thread-sanitizer builds and long runs by hand.
#if QR_TSAN
  const bool full = true;
#else
  const char* scale = std::getenv("QR_FUZZ_SCALE");
  const bool full = scale && *scale;
#endif
  const int kSockets = full ? 32 : 8, kEchoes = full ? 1000 : 200;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int s = 0; s < kSockets; ++s)
    threads.emplace_back([&, s] {
      WireClient c(port);
      if (!c.Open()) return;
      for (int i = 0; i < kEchoes; ++i) {
        std::string text = std::to_string(s) + ":" + std::to_string(i);
        WireFrame r;
        if (!c.Send(c.Request(static_cast<uint32_t>(i + 1)), Bytes(text)) || !c.Read(r) || r.Text() != text) return;
      }
      good.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kSockets);
}

// A thread that served a request keeps waiting on that connection for a
// while before handing it back to the pool; requests are answered whether
// they come within that wait or after it, and a hang-up during it ends the
// connection.
// A client that sends request after request and never reads the replies
// fills the server's send buffer: the reply waits for room at most the
// lost-connection time, then the connection is closed; its thread is not
// held, and the other clients are served meanwhile.
TEST_F(WireServer, AClientThatNeverReadsLosesItsConnectionNotAThread) {
  Start(50, 300);
  WireClient greedy(port);
  ASSERT_TRUE(greedy.Open());
  std::thread sender([&] {
    const std::vector<uint8_t> body(65536, 0x5A);
    for (uint32_t id = 1; id <= 1024; ++id)
      if (!greedy.Send(greedy.Request(id), body)) return;
  });
  const bool closed = Eventually([&] { return server.ServerConnectionCount() == 0; }, 10000);
  EXPECT_TRUE(closed);
  WireClient other(port);
  if (closed) {
    ASSERT_TRUE(other.Open());
    WireFrame r;
    ASSERT_TRUE(other.Send(other.Request(7), Bytes("other")));
    ASSERT_TRUE(other.Read(r, 3000));
    EXPECT_EQ(r.Text(), "other");
  } else {
    server.Stop();  // ends the reply stuck in its send, so the sender ends
  }
  sender.join();
  EXPECT_TRUE(greedy.ClosedByPeer(10000));
}

TEST_F(WireServer, ARequestAfterAPauseIsServed) {
  Start();
  auto owned = std::make_unique<WireClient>(port);
  WireClient& c = *owned;
  ASSERT_TRUE(c.Open());
  struct Pause {
    int Ms;
  };
  const Pause pauses[] = {{0}, {1}, {5}, {60}, {0}, {150}, {2}};
  uint32_t id = 0;
  for (const Pause& p : pauses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(p.Ms));
    std::string text = "after " + std::to_string(p.Ms) + " ms";
    WireFrame r;
    ASSERT_TRUE(c.Send(c.Request(++id), Bytes(text))) << text;
    ASSERT_TRUE(c.Read(r, 3000)) << text;
    EXPECT_EQ(r.Header.MessageId, id);
    EXPECT_EQ(r.Text(), text);
  }
  // Other connections are served while the first one's thread waits on it.
  WireClient other(port);
  ASSERT_TRUE(other.Open());
  WireFrame r;
  ASSERT_TRUE(other.Send(other.Request(7), Bytes("other")));
  ASSERT_TRUE(other.Read(r, 3000));
  EXPECT_EQ(r.Text(), "other");
  ASSERT_TRUE(c.Send(c.Request(++id), Bytes("last")));
  ASSERT_TRUE(c.Read(r, 3000));
  EXPECT_EQ(r.Text(), "last");
  owned.reset();
  EXPECT_TRUE(Eventually([&] { return server.ServerConnectionCount() == 1; }, 10000));
}

TEST_F(WireServer, MutatedFramesFuzz) {
  Start(50, 2000);
  std::mt19937 rng(4711);
  // QR_FUZZ_SCALE=100 sends 200,000 frames.  A connection carries a few
  // frames in a row, so frames after a damaged one meet a server that may
  // be mid-way through dropping it, and a long run does not use up the
  // ephemeral ports.
  const int frames = test::FuzzRounds(2000);
  WireClient seed(port);
  ASSERT_TRUE(seed.Open());
  for (int sent = 0, opened = 0; sent < frames; ++opened) {
    // The clients open connections faster than the server can drop them;
    // they wait now and then for the server to catch up, below the cap of
    // 1024 connections at which a new one would be closed at accept.
    if (opened % 64 == 63) {
      ASSERT_TRUE(Eventually([&] { return server.ServerConnectionCount() < 256; }))
          << "connections closed by their clients are dropped (" << sent << " frames sent)";
    }
    WireClient c(port);
    if (rng() % 2 == 0) {
      ASSERT_TRUE(c.Open()) << "after " << sent << " frames";
    } else {
      c.Remote = seed.Remote;
      c.Session = seed.Session;
    }
    for (int k = static_cast<int>(rng() % 8); k >= 0 && sent < frames; --k) {
      ++sent;
      // Not 0xE005: its random waits of up to a minute would hold
      // connections open far longer than the run.
      TqrFrameHeader h = c.Request(rng() % 4 == 0 ? 0xE000 + rng() % 5 : rng());
      const uint8_t kinds[] = {1, 2, 3, 10, 11, 12, 20, 21, 22, 30, 31, 254, 255, 77};
      h.Kind = kinds[rng() % sizeof kinds];
      std::vector<uint8_t> body(rng() % 600);
      for (auto& b : body) b = static_cast<uint8_t>(rng());
      uint8_t head[32];
      h.TotalSize = 32 + static_cast<uint32_t>(body.size());
      h.Encode(head);
      std::vector<uint8_t> frame(head, head + 32);
      frame.insert(frame.end(), body.begin(), body.end());
      for (int m = static_cast<int>(rng() % 4); m >= 0; --m)
        frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 8 == 0) frame.resize(rng() % frame.size());
      if (!c.SendRaw(frame.data(), frame.size())) break;
    }
  }
  // The fuzzed frames may have closed the shared session; a new client is
  // served as before.
  WireClient after(port);
  ASSERT_TRUE(after.Open());
  WireFrame r;
  ASSERT_TRUE(after.Send(after.Request(5), Bytes("alive")));
  ASSERT_TRUE(after.Read(r));
  EXPECT_EQ(r.Text(), "alive");
}

}  // namespace
}  // namespace qr
