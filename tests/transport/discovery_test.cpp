#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/value_conversion.h"
#include "tests/support/echo_handler.h"
#include "transport/media/qrllDiscovery.h"
#include "transport/media/qrtwBroadcast.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// ---- datagrams ----

TEST(DiscoveryDatagrams, RequestAndAnswerLayout) {
  // The length is given because the literal holds a zero byte that belongs to the datagram: 22
  // characters and the terminator make 23.
  EXPECT_EQ(qrDiscoveryRequest(), std::string("Quarl/qrWinsock/Client\0", 23));
  TqrGuid g{};
  // Gives the bytes distinct values, 0, 17, 34 up to 15 * 17 = 255, so a swapped or dropped byte
  // changes the text.
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i * 17);
  const std::string a = qrDiscoveryAnswer("accounts", g, 20705);
  const std::string expected =
      std::string("Quarl/qrWinsock/Server:accounts\0", 32) + qrGuidToText(g.data()) + std::string("\0", 1) +
      std::string("20705\0", 6);
  EXPECT_EQ(a, expected);
  // 32 hex digits, four dashes and two braces.
  EXPECT_EQ(qrGuidToText(g.data()).size(), 38u);
}

TEST(DiscoveryDatagrams, RequestsMatchInAnyCaseAndNothingElse) {
  // The text up to the first zero byte, or up to the end of the datagram, has to equal the request
  // as a whole. One letter less ("Clien") or more ("Clients") fails, while bytes behind the zero
  // are ignored.
  struct Case {
    std::string datagram;
    bool request;
  } cases[] = {
      {std::string("Quarl/qrWinsock/Client\0", 23), true},
      {std::string("QUARL/QRWINSOCK/CLIENT\0", 23), true},
      {"quarl/qrwinsock/client", true},  // no zero byte: the datagram ends the text
      {std::string("Quarl/qrWinsock/Client\0trailing", 31), true},
      {"Quarl/qrWinsock/Clien", false},
      {"Quarl/qrWinsock/Clients", false},
      {std::string("Quarl/qrWinsock/Server:x\0", 25), false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrIsDiscoveryRequest(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size()),
              c.request)
        << c.datagram;
}

TEST(DiscoveryDatagrams, AnswersAreReadWithinTheirBytes) {
  TqrGuid g{};
  g[0] = 0xAB;
  const std::string guid = qrGuidToText(g.data());
  // The name decides whether an answer is taken; damage behind it costs just the damaged field. An
  // unreadable GUID becomes the null GUID and the version after it is still read as 5, while "12x"
  // gives version 0, not 12. The literals are split before a digit because "\07" would be read as
  // one octal escape.
  struct Case {
    std::string datagram;
    bool taken;
    std::string name;
    int32_t version;
    bool nullGuid;
  } cases[] = {
      {qrDiscoveryAnswer("accounts", g, 20705), true, "accounts@10.0.0.7", 20705, false},
      {"QUARL/QRWINSOCK/SERVER:Pay" + std::string("\0", 1) + guid + std::string("\0" "7\0", 3), true,
       "Pay@10.0.0.7", 7, false},
      // Cut after the name: no GUID, no version.
      {"Quarl/qrWinsock/Server:cut", true, "cut@10.0.0.7", 0, true},
      {"Quarl/qrWinsock/Server:v" + std::string("\0", 1) + guid + std::string("\0" "12x", 4), true, "v@10.0.0.7", 0,
       false},
      {"Quarl/qrWinsock/Server:g" + std::string("\0not-a-guid\0" "5", 13), true, "g@10.0.0.7", 5, true},
      {std::string("Quarl/qrWinsock/Server:\0", 24) + guid, false, "", 0, true},  // empty name
      {"Quarl/qrWinsock/Serve", false, "", 0, true},
      {std::string("Quarl/qrWinsock/Client\0", 23), false, "", 0, true},
  };
  for (const Case& c : cases) {
    // The sender's address is passed in separately, since the datagram carries just the bare name;
    // the parser joins them as name@address.
    auto r = qrParseDiscoveryAnswer(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size(),
                                    "10.0.0.7");
    ASSERT_EQ(r.has_value(), c.taken) << c.datagram;
    // A rejected datagram has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->ServerName, c.name);
    EXPECT_EQ(r->ServerVersion, c.version);
    EXPECT_EQ(r->ServerGUID == TqrGuid{}, c.nullGuid) << c.datagram;
  }
}

TEST(DiscoveryRateLimit, FourRequestsASecondPerSource) {
  // Room for two sources, so that the third one below forces a window out.
  TqrDiscoveryRateLimit limit(2);
  int admitted = 0;
  // Twenty requests at 1000 to 1019 ms share one window: the first four are admitted and sixteen
  // refused.
  for (int i = 0; i < 20; ++i) admitted += limit.Admit(1, 1000 + i) ? 1 : 0;
  EXPECT_EQ(admitted, 4);
  EXPECT_TRUE(limit.Admit(2, 1010)) << "another source keeps its own count";
  // 999 ms after the first request the old count still holds; at 2000 it is over.
  EXPECT_FALSE(limit.Admit(1, 1999));
  EXPECT_TRUE(limit.Admit(1, 2000)) << "a new second starts a new count";
  // A third source pushes out the oldest window (source 2's); it starts
  // afresh when it comes back, so memory stays bounded.
  EXPECT_TRUE(limit.Admit(3, 2001));
  // 2002 is just 992 ms after source 2's request at 1010. A window kept from then and measured
  // from that request would already count one and refuse the fourth of these.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limit.Admit(2, 2002));
}

TEST(DiscoveryReplies, NamesAreSortedAndKeptOnce) {
  TqrGetServerNamesHandler names;
  TqrBroadcastReplyCollector all;
  // Names arrive unsorted and twice, as they do on the network, where a server sends its answer
  // two times.
  for (const char* n : {"beta@127.0.0.3", "alpha@127.0.0.2", "beta@127.0.0.3", "alpha@127.0.0.2"}) {
    TqrBroadcastReply r = TqrBroadcastReply::FromTexts(n, "20705", "");
    names.HandleReply(r);
    all.HandleReply(r);
  }
  EXPECT_EQ(names.Names(), (std::vector<std::string>{"alpha@127.0.0.2", "beta@127.0.0.3"}));
  ASSERT_EQ(all.Replies().size(), 2u);
  EXPECT_EQ(all.Replies()[0].ServerName, "alpha@127.0.0.2");
}

// ---- on the loopback network ----

// A UDP socket of the test's own, bound to `address:port`.
class Udp {
 public:
  Udp(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    // A failed bind is recorded rather than reported, because Serve uses this class to ask whether
    // a port is free.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Udp() { ::close(fd_); }
  bool Bound() const { return bound_; }
  void SendTo(const char* address, uint16_t port, const std::string& data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    // ASSERT_EQ returns from this function alone, so after a failed send the calling test goes on
    // with the failure recorded.
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(data.size()));
  }
  struct Received {
    std::string Data, From;
  };
  // Everything that arrives within `ms`.
  std::vector<Received> Collect(int ms) { return Receive(ms, SIZE_MAX); }
  // At least `want` datagrams, however long a loaded machine takes to send
  // them (a minute at most), and then everything that arrives within `ms`
  // more, so that one too many still shows.
  std::vector<Received> CollectAtLeast(size_t want, int ms) {
    // Returns as soon as the wanted number is in, so the minute costs nothing on a normal run.
    // With `want` 0 it returns at once and the second call does the whole wait.
    std::vector<Received> out = Receive(60000, want);
    for (Received& r : Receive(ms, SIZE_MAX)) out.push_back(std::move(r));
    return out;
  }

 private:
  // What arrives within `ms`, or until `enough` datagrams came.
  std::vector<Received> Receive(int ms, size_t enough) {
    std::vector<Received> out;
    // One deadline for the whole call: the time left is worked out anew for each poll, so a steady
    // stream of datagrams cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < enough) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop head, where the deadline decides.
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      char a[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
      out.push_back({std::string(buf, static_cast<size_t>(n)), a});
    }
    return out;
  }

  int fd_ = -1;
  bool bound_ = false;
};

// Runs servers and clients on different 127.x.x.x addresses of one host, so the sender's address
// tells them apart although they share port numbers.
class DiscoveryOnLoopback : public ::testing::Test {
 protected:
  // A listening transport on `address`, on `port`.  Port 0: a port the
  // kernel chooses whose UDP pair (the port and the next one) is free too,
  // since other programs of this host hold ephemeral UDP ports.
  std::unique_ptr<TqrWinsockTransport> Serve(const char* address, const char* name, bool respond,
                                             uint16_t port = 0) {
    for (int attempt = 0;; ++attempt) {
      auto s = std::make_unique<TqrWinsockTransport>();
      s->Mode = qrtmListen;
      s->SetCommandHandler(&echo);
      s->ListenAddresses = {address};
      s->Port = port;
      s->ServerName = name;
      s->RespondToBroadcasts = respond;
      try {
        s->Start();
        // The temporary socket is closed at the end of this condition, which leaves the next port
        // free for the test's own client socket. If it was taken, the transport is destroyed and
        // the loop asks the kernel for another port.
        if (port != 0 || Udp("0.0.0.0", static_cast<uint16_t>(PortOf(*s) + 1)).Bound()) return s;
      } catch (const EqrBaseException&) {
        // A port the caller asked for cannot be exchanged for another, so its failure is passed on
        // at once.
        if (port != 0 || attempt == 20) throw;
      }
    }
  }
  static uint16_t PortOf(TqrWinsockTransport& s) {
    const std::string a = s.BoundAddresses().at(0);
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  // Has to be in place before the test body creates its transports; the 1 replaces a value the
  // environment may already hold.
  void SetUp() override { ::setenv("QR_LOCAL_ADDRESSES", "127.0.0.1", 1); }
  void TearDown() override { ::unsetenv("QR_LOCAL_ADDRESSES"); }
  // Servers hold a pointer to this handler. It is a fixture member, so it outlives the transports,
  // which are locals of the test bodies.
  test::TqrEchoCommandHandler echo;
};

TEST_F(DiscoveryOnLoopback, ARequestIsAnsweredTwiceFromTheListenAddress) {
  auto server = Serve("127.0.0.2", "accounts", true);
  const uint16_t port = PortOf(*server);
  Udp client("127.0.0.1", static_cast<uint16_t>(port + 1));
  ASSERT_TRUE(client.Bound());
  const std::string expected = qrDiscoveryAnswer("accounts", server->GetServerGUID(), qrEngineVersion);
  // The last two rows sit on either side of the size limit: 23 + 398 = 421 bytes is dropped, 23 +
  // 397 = 420 is still answered.
  struct Case {
    std::string request;
    size_t answers;
  } cases[] = {
      {qrDiscoveryRequest(), 2},
      {std::string("qUARL/QRWINSOCK/cLIENT\0", 23), 2},
      {"Hello", 0},
      {std::string("Quarl/qrWinsock/Server:x\0", 25), 0},
      // Over 420 bytes: dropped unread, even when it starts like a request.
      {qrDiscoveryRequest() + std::string(421 - 23, 'x'), 0},
      {qrDiscoveryRequest() + std::string(420 - 23, 'x'), 2},
  };
  // A round takes at least 250 + 260 = 510 ms, so no more than two requests fall into one second,
  // below the limit of four.
  for (const Case& c : cases) {
    client.SendTo("127.0.0.2", port, c.request);
    auto got = client.CollectAtLeast(c.answers, 250);
    ASSERT_EQ(got.size(), c.answers) << c.request.substr(0, 30);
    for (auto& g : got) {
      EXPECT_EQ(g.Data, expected);
      EXPECT_EQ(g.From, "127.0.0.2");
    }
    // Stay under the per-source limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
  }
}

TEST_F(DiscoveryOnLoopback, AServerWithoutTheOptionStaysSilent) {
  auto server = Serve("127.0.0.2", "quiet", false);
  const uint16_t port = PortOf(*server);
  Udp client("127.0.0.1", static_cast<uint16_t>(port + 1));
  // The same request gets two answers in the test above, so silence here comes from the option.
  client.SendTo("127.0.0.2", port, qrDiscoveryRequest());
  EXPECT_TRUE(client.Collect(300).empty());
}

TEST_F(DiscoveryOnLoopback, AFloodFromOneSourceIsCappedWhileOthersAreAnswered) {
  auto server = Serve("127.0.0.2", "capped", true);
  const uint16_t port = PortOf(*server);
  // Both senders use the same port and differ in address alone, which is what the limit has to
  // tell apart.
  Udp flooder("127.0.0.4", static_cast<uint16_t>(port + 1));
  Udp other("127.0.0.5", static_cast<uint16_t>(port + 1));
  for (int i = 0; i < 40; ++i) flooder.SendTo("127.0.0.2", port, qrDiscoveryRequest());
  other.SendTo("127.0.0.2", port, qrDiscoveryRequest());
  auto flood = flooder.CollectAtLeast(2, 400);
  // At most four requests answered within the second (the flood took far
  // less), each answer sent twice; possibly a second window on a slow run.
  EXPECT_GE(flood.size(), 2u);
  // Two windows of four requests, two copies each, make 16; without the cap 40 requests would
  // bring 80.
  EXPECT_LE(flood.size(), 2u * 2 * qrMaxAnsweredRequestsPerSecond);
  // Exactly one request, answered in two copies: the flood used up nothing of this source's count.
  EXPECT_EQ(other.CollectAtLeast(2, 200).size(), 2u);
}

TEST_F(DiscoveryOnLoopback, TwoServersComeBackSortedAndNobodyMeansEmpty) {
  // Started in reverse order of their names, so a sorted result is not simply the starting order.
  // The second server reuses the first one's port, since a client looks on one port.
  auto beta = Serve("127.0.0.3", "beta", true);
  const uint16_t port = PortOf(*beta);
  auto alpha = Serve("127.0.0.2", "alpha", true, port);
  TqrWinsockTransport client;
  client.Port = port;
  // Each phase sends at most four requests from 127.0.0.1 and waits out
  // the servers' one-second window before the next.
  const auto nextWindow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); };
  // Declared outside the block so that it outlives the broadcast that fills it and can be read
  // afterwards.
  TqrBroadcastReplyCollector replies;
  {
    auto broadcast = client.CreateActiveBroadcast(replies, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broadcast->Stop();
  }
  auto got = replies.Replies();
  // Several requests went out and were answered twice each, yet each server appears once. The
  // assertion stops the test before the indexing below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ServerName, "alpha@127.0.0.2");
  EXPECT_EQ(got[0].ServerGUID, alpha->GetServerGUID());
  EXPECT_EQ(got[0].ServerVersion, qrEngineVersion);
  EXPECT_EQ(got[1].ServerName, "beta@127.0.0.3");
  nextWindow();
  EXPECT_EQ(client.GetServerNames(400), (std::vector<std::string>{"alpha@127.0.0.2", "beta@127.0.0.3"}));

  std::vector<std::string> offered;
  client.OnChooseServer = [&](const std::vector<std::string>& names, std::string& name) {
    offered = names;
    // Picks the last name, so getting beta back shows that the handler's choice counts and not
    // merely the first entry.
    name = names.back();
    return true;
  };
  std::vector<bool> finding;
  client.OnFindServers = [&](bool starting) { finding.push_back(starting); };
  client.Timeout = 400;
  nextWindow();
  EXPECT_EQ(client.ChooseServer(), "beta@127.0.0.3");
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(finding, (std::vector<bool>{true, false}));

  alpha->Stop();
  beta->Stop();
  const auto start = std::chrono::steady_clock::now();
  // No pause for a new window is needed, as nobody is left to answer. The call must still wait out
  // its full 300 ms, because it cannot know that no answer will come.
  EXPECT_TRUE(client.GetServerNames(300).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(DiscoveryOnLoopback, AClientWithoutServerNameFindsItsServerOrFails) {
  auto server = Serve("127.0.0.2", "found", true);
  TqrWinsockTransport client;
  client.Mode = qrtmSend;
  client.Port = PortOf(*server);
  client.Timeout = 400;
  // In send mode with no server name set, Start looks for a server first and stores what it found
  // in ServerName.
  client.Start();
  EXPECT_EQ(client.ServerName, "found@127.0.0.2");
  client.Stop();
  server->Stop();

  TqrWinsockTransport lonely;
  lonely.Mode = qrtmSend;
  // The port the stopped server had, so nothing answers there.
  lonely.Port = client.Port;
  lonely.Timeout = 200;
  try {
    lonely.Start();
    FAIL() << "started without a server";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, 11278);
  }
}

TEST_F(DiscoveryOnLoopback, PausingTwiceAndResumingOnceLeavesTheSendersPaused) {
  // A stand-in server counting the requests that reach its port.
  auto probe = Serve("127.0.0.2", "probe", false);
  const uint16_t port = PortOf(*probe);
  // Bound to the wildcard address, so it sees requests whichever local address they are sent to.
  // The probe was started with answering off and serves to pick the port.
  Udp counter("0.0.0.0", port);
  ASSERT_TRUE(counter.Bound());
  TqrBroadcastReplyCollector replies;
  TqrWinsockTransport client;
  client.Port = port;
  auto broadcast = client.CreateActiveBroadcast(replies, 20);
  // Proves that requests are flowing before the pause; otherwise the silence checked below would
  // mean nothing.
  EXPECT_FALSE(counter.CollectAtLeast(1, 0).empty());
  broadcast->Pause();
  broadcast->Pause();
  broadcast->Resume();
  (void)counter.Collect(60);  // one request may have been under way
  // Pauses are counted: two pauses and one resume leave one outstanding. At an interval of 20 ms,
  // 200 ms would otherwise bring about ten requests.
  EXPECT_TRUE(counter.Collect(200).empty());
  broadcast->Resume();
  EXPECT_FALSE(counter.CollectAtLeast(1, 0).empty());
  broadcast->Stop();
}

}  // namespace
}  // namespace qr
