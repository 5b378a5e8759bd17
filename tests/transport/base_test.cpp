/*
 * Checks the parts of a transport that need no connection: priority bounds, throttling, counters,
 * session calls, reply storage and the settings format, plus the handle table and the socket error
 * mapping. Times, ids and settings bytes are mostly passed in by hand, so the expected values
 * follow by arithmetic. Within a test the steps often build on one another, as throttle totals and
 * issued handles carry over from earlier calls.
 */
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "tests/support/engine_errors.h"
#include "transport/handle_table.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Overrides nothing but the name, so the tests see the base class's own behaviour.
class BareTransport : public TqrBaseTransport {
 public:
  std::string GetTransportName() const override { return "bare"; }
};

TEST(TransportBase, ClampPriorityKeepsTheBounds) {
  BareTransport t;
  struct Case {
    int32_t in, out;
  } cases[] = {{20, 15}, {-20, -15}, {0, 0}, {7, 7}, {-15, -15}, {15, 15}};
  for (auto c : cases) EXPECT_EQ(t.ClampPriority(c.in), c.out) << c.in;
  // The bounds are read at each call, so narrowing them affects the same object at once.
  t.ThreadPriorityMin = -2;
  t.ThreadPriorityMax = 2;
  EXPECT_EQ(t.ClampPriority(15), 2);
  EXPECT_EQ(t.ClampPriority(-15), -2);
}

TEST(TransportBase, ThrottleCountsFromTheSecondMessageOfASecond) {
  BareTransport t;
  EXPECT_EQ(t.ThrottleWait(false, 600, 5100), 0u) << "off while MaxBytesPerSecond is 0";
  t.SetMaxBytesPerSecond(1000);
  // Seconds are whole seconds of the clock passed in, not spans from the first message: at 10300
  // the wait is 300, counted from 10000 although the first message came at 10100. Likewise 11000
  // opens a new second only 900 ms after that message. The steps share one running total, so their
  // order matters.
  struct Step {
    uint64_t now;
    uint32_t bytes, wait;
  } steps[] = {
      {10100, 600, 0},    // a new second: not counted
      {10200, 600, 0},    // 600
      {10300, 600, 300},  // 1200 > 1000: the elapsed part of the second
      {10400, 600, 400},  // 1800
      {10500, 800, 1500}, // 2600: one extra second per further 1000
      {11000, 600, 0},    // a new second again
  };
  for (auto s : steps) EXPECT_EQ(t.ThrottleWait(false, s.bytes, s.now), s.wait) << s.now;
  t.SetPingTime(100);
  // A message at 20000 opens a new second and would owe nothing for its bytes, so the 50 comes
  // from the ping time alone.
  EXPECT_EQ(t.ThrottleWait(true, 1, 20000), 50u) << "half the ping time at least";
}

TEST(TransportBase, CountersFollowKeepStats) {
  BareTransport t;
  // Each direction takes a message count, an uncompressed size and the actual size; both
  // uncompressed sizes are 0 here to exercise the fallback.
  t.RecordStats(1, 0, 100, 1, 0, 132);
  TqrTrafficCounters c = t.Counters();
  EXPECT_EQ(c.MessagesSent, 1u);
  EXPECT_EQ(c.UncompressedSent, 100u) << "0 counts the actual bytes";
  EXPECT_EQ(c.BytesReceived, 132u);
  EXPECT_EQ(c.UncompressedReceived, 132u);
  t.KeepStats = false;
  t.RecordStats(5, 5, 5, 5, 5, 5);
  // Still 1: with KeepStats off the new figures are dropped, while those already gathered stay.
  EXPECT_EQ(t.Counters().MessagesSent, 1u);
  t.ResetStatistics();
  c = t.Counters();
  EXPECT_EQ(c.MessagesSent + c.BytesSent + c.UncompressedSent + c.MessagesReceived + c.BytesReceived +
                c.UncompressedReceived,
            0u);
}

TEST(TransportBase, SessionsWithoutHandlerOrEventAreNotSupported) {
  BareTransport t;
  uint32_t id = 0, version = 0;
  EXPECT_EQ(t.AddSession("u", "p", "", 0, 0, id, version), qrErrNotSupported);
  EXPECT_EQ(t.RemoveSession(1), qrErrNotSupported);
  // The id is made from the name's length, so the 3 for "abc" below proves that the arguments and
  // both outputs pass through the event.
  t.OnAddSession = [](const std::string& u, const std::string&, uint32_t, uint32_t, uint32_t& s, uint32_t& v) {
    s = static_cast<uint32_t>(u.size());
    v = 9;
    return 0;
  };
  EXPECT_EQ(t.AddSession("abc", "p", "", 0, 0, id, version), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(version, 9u);
}

TEST(TransportBase, StoreReplyModes) {
  const uint8_t reply[] = {'a', 'b', 'c'};
  {
    std::vector<uint8_t> block{'x'};
    // A value no reply here would produce, so an unwanted write to the length would show.
    uint32_t length = 99;
    TqrStreamReplyCookie c{7, 0, &block, nullptr, &length, 0};
    qrStoreReply(8, 0, reply, 3, &c);
    EXPECT_EQ(c.Result, qrErrUnknownMessage);
    EXPECT_EQ(block, std::vector<uint8_t>{'x'}) << "another message id touches nothing";
    EXPECT_EQ(length, 99u);
    qrStoreReply(7, 0, reply, 3, &c);
    EXPECT_EQ(c.Result, 0);
    EXPECT_EQ(block, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(length, 3u);
    // An error reply without data still replaces the result and sets the length to 0.
    qrStoreReply(7, 15521, nullptr, 0, &c);
    EXPECT_EQ(c.Result, 15521);
    EXPECT_EQ(length, 0u);
  }
  for (uint8_t mode : {1, 2}) {
    TqrMemoryStream s;
    // The stream starts with two bytes and its position behind them, so the three reply bytes are
    // appended to make 5. Mode 1 then rewinds to the start, while mode 2 leaves the position at
    // the end.
    s.WriteBuffer("12", 2);
    TqrStreamReplyCookie c{7, 0, nullptr, &s, nullptr, mode};
    qrStoreReply(7, 0, reply, 3, &c);
    EXPECT_EQ(s.GetSize(), 5);
    EXPECT_EQ(s.GetPosition(), mode == 1 ? 0 : 5) << int(mode);
  }
}

TEST(TransportSettings, BlocksAndTheirVersions) {
  TqrWinsockTransport a;
  a.RespondToBroadcasts = true;
  a.CompressLimit = 4000;
  a.Port = 17001;
  a.ServerThreadPriority = 2;
  a.ListenThreadPriority = -1;
  a.BroadcastThreadPriority = 1;
  TqrMemoryStream s;
  a.WriteSettings(s);
  // Writing leaves the position at the end, so reading back needs the rewind.
  s.SetPosition(0);
  TqrWinsockTransport b;
  b.ReadSettings(s);
  EXPECT_TRUE(b.RespondToBroadcasts);
  EXPECT_EQ(b.CompressLimit, 4000u);
  EXPECT_EQ(b.Port, 17001);
  EXPECT_EQ(b.ServerThreadPriority, 2);
  EXPECT_EQ(b.ListenThreadPriority, -1);
  EXPECT_EQ(b.BroadcastThreadPriority, 1);

  // Base block, pooled version and words, then the TCP/IP words.
  auto block = [](std::vector<int32_t> words, int64_t limit, std::vector<int32_t> tcp = {2, 0, 0}) {
    auto m = std::make_unique<TqrMemoryStream>();
    int32_t v1 = 1;
    m->WriteBuffer(&v1, 4);
    uint8_t flag = 0;
    m->WriteBuffer(&flag, 1);
    // The 64-bit limit sits between the version and the remaining words: {2, 16500, 0, 0} with
    // limit 512 is written as 2, 512, 16500, 0, 0. Changing this order would shift every later
    // field.
    m->WriteBuffer(&words[0], 4);
    m->WriteBuffer(&limit, 8);
    for (size_t i = 1; i < words.size(); ++i) m->WriteBuffer(&words[i], 4);
    for (int32_t w : tcp) m->WriteBuffer(&w, 4);
    m->SetPosition(0);
    return m;
  };
  {
    TqrWinsockTransport c;
    auto v1 = block({1}, 777);
    c.ReadSettings(*v1);
    EXPECT_EQ(c.CompressLimit, 777u);
    EXPECT_EQ(c.Port, 16000) << "version 1 carries the limit only";
  }
  {
    TqrWinsockTransport c;
    // Both blocks name a port; the TCP/IP block comes later in the stream and its 17500 wins over
    // 16500.
    auto tcp1 = block({2, 16500, 0, 0}, 512, {1, 17500});
    c.ReadSettings(*tcp1);
    EXPECT_EQ(c.Port, 17500) << "the TCP/IP block's version 1 carries the port";
    TqrWinsockTransport d3;
    // The pooled block is the valid one from above, so the error can come only from the TCP/IP
    // version 3.
    auto tcp3 = block({2, 16500, 0, 0}, 512, {3, 0, 0});
    EXPECT_EQ(test::ErrorOf([&] { d3.ReadSettings(*tcp3); }), qrErrStreamVersion);
  }
  TqrWinsockTransport d;
  auto v3 = block({3, 1, 1, 1}, 1);
  EXPECT_EQ(test::ErrorOf([&] { d.ReadSettings(*v3); }), qrErrStreamVersion);
  TqrMemoryStream bad;
  int32_t v2 = 2;
  // Four bytes are enough: the base block's version is refused before any field behind it is
  // needed.
  bad.WriteBuffer(&v2, 4);
  bad.SetPosition(0);
  BareTransport e;
  EXPECT_EQ(test::ErrorOf([&] { e.ReadSettings(bad); }), qrErrStreamVersion);
}

TEST(HandleTable, NeverIssuesZeroOrAllOnes) {
  TqrHandleTable<int> t;
  // Starts just below the top, so the second Add has to step over both 0xFFFFFFFF and 0 to reach
  // 1.
  t.SetNextForTest(0xFFFFFFFEu);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(t.Add(std::make_shared<int>(i)));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFEu, 1, 2, 3}));
  EXPECT_EQ(t.Find(0), nullptr);
  EXPECT_EQ(t.Find(0xFFFFFFFFu), nullptr);
  EXPECT_NE(t.Remove(2), nullptr);
  EXPECT_EQ(t.Remove(2), nullptr) << "only one caller gets it";
  EXPECT_EQ(t.Find(2), nullptr);
  // An id still in use is skipped when the counter comes round.
  t.SetNextForTest(1);
  // Handle 1 is still held and 2 was freed above, so 2 is the first free one.
  EXPECT_EQ(t.Add(std::make_shared<int>(9)), 2u);
}

TEST(HandleTable, StartsAtARandomPlacePerTable) {
  TqrHandleTable<int> a, b;
  EXPECT_NE(a.Add(std::make_shared<int>(0)), b.Add(std::make_shared<int>(0)));
}

TEST(SocketErrors, CodesTheProgramCompares) {
  struct Case {
    int err;
    // The expected values are the Winsock numbers for the same conditions, such as 10048 for an
    // address in use. EACCES stands for an errno value that passes through unchanged.
    int32_t code;
  } cases[] = {{EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
               {ECONNRESET, 10054}, {ENOBUFS, 10055},       {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
               {EHOSTUNREACH, 10065}, {EALREADY, 10037},    {EACCES, EACCES}};
  for (auto c : cases) EXPECT_EQ(qrSocketErrorCode(c.err), c.code) << c.err;
}

}  // namespace
}  // namespace qr
