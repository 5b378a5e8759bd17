#include "foundation/thread_priority.h"
#include "tests/support/echo_handler.h"
#include "tests/transport/wire_client.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// A priority shim that records what the serving threads asked for and can
// refuse to give a priority back.
std::mutex gShimLock;
std::vector<int32_t> gAsked;
std::atomic<bool> gRefuseRestore{false};
thread_local int32_t tPriority = 0;

int32_t ShimGet() { return tPriority; }
void ShimSet(int32_t p) {
  std::lock_guard<std::mutex> l(gShimLock);
  gAsked.push_back(p);
  // Refusing to go back to normal leaves the thread where it was.
  if (gRefuseRestore.load() && p == 0) return;
  tPriority = p;
}

class RequestPriority : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = qrSetThreadPriorityShim({ShimGet, ShimSet});
    server.SetCommandHandler(&echo);
    server.ListenAddresses = {"127.0.0.1"};
    server.Port = 0;
    server.Start();
    std::string a = server.BoundAddresses().at(0);
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  void TearDown() override {
    server.Stop();
    qrSetThreadPriorityShim(old_);
    std::lock_guard<std::mutex> l(gShimLock);
    gAsked.clear();
    gRefuseRestore = false;
  }
  std::vector<int32_t> Asked() {
    std::lock_guard<std::mutex> l(gShimLock);
    return gAsked;
  }
  TqrThreadPriorityShim old_{};
  test::TqrEchoCommandHandler echo;
  TqrWinsockTransport server;
  uint16_t port = 0;
};

TEST_F(RequestPriority, ClampedForTheRequestAndRestored) {
  test::WireClient c(port);
  ASSERT_TRUE(c.Open());
  struct Case {
    int8_t priority;
    uint8_t version;
    std::vector<int32_t> asked;
  } cases[] = {
      {20, 1, {15, 0}},
      {-20, 1, {-15, 0}},
      {2, 1, {2, 0}},
      {0, 1, {}},
      {7, 0, {}},  // version 0 carries no priority
  };
  for (const Case& k : cases) {
    {
      std::lock_guard<std::mutex> l(gShimLock);
      gAsked.clear();
    }
    TqrFrameHeader h = c.Request(1);
    h.Priority = k.priority;
    h.Version = k.version;
    ASSERT_TRUE(c.Send(h, {'x'}));
    test::WireFrame r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.Text(), "x");
    // The reply leaves before the thread restores its priority.
    for (int i = 0; i < 200 && Asked().size() < k.asked.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Asked(), k.asked) << int(k.priority);
  }
}

TEST_F(RequestPriority, AThreadThatCannotRestoreEndsAndAnotherServes) {
  test::WireClient c(port);
  ASSERT_TRUE(c.Open());
  gRefuseRestore = true;
  for (int i = 0; i < 5; ++i) {
    TqrFrameHeader h = c.Request(1);
    h.Priority = -2;
    ASSERT_TRUE(c.Send(h, {'y'}));
    test::WireFrame r;
    ASSERT_TRUE(c.Read(r)) << i;
    EXPECT_EQ(r.Text(), "y");
  }
  // Every request ran on a thread at normal priority: each was a fresh one.
  std::vector<int32_t> asked = Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), -2), 5);
}

}  // namespace
}  // namespace qr
