// The commit gate's kind of lock: readers pass together, a writer waits for
// the readers inside and keeps new ones out, and a thread may nest reads,
// writes and reads inside its own write.
#include "foundation/shared_gate.h"
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Waits until `done` holds (a minute at most: the bound only tells a hang
// from a loaded machine).
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// What another thread did stays undone for a while (a wait that should not
// end does not).
template <class F>
bool StaysFalse(F done) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !done();
}

TEST(SharedGate, ReadersPassTogetherAndAWriterWaitsForThem) {
  TqrSharedGate gate(TqrLockLevel::Unranked);
  std::atomic<int> inside{0};
  std::atomic<bool> release{false}, written{false};
  auto reader = [&] {
    gate.EnterRead();
    inside.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
    inside.fetch_sub(1);
    gate.LeaveRead();
  };
  std::thread r1(reader), r2(reader);
  ASSERT_TRUE(Eventually([&] { return inside.load() == 2; })) << "the second reader waited for the first";
  EXPECT_EQ(gate.Readers(), 2u);
  std::thread w([&] {
    gate.EnterWrite();
    EXPECT_EQ(inside.load(), 0) << "the writer came in with readers inside";
    written.store(true);
    gate.LeaveWrite();
  });
  EXPECT_TRUE(StaysFalse([&] { return written.load(); }));
  release.store(true);
  r1.join();
  r2.join();
  w.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(gate.Readers(), 0u);
}

TEST(SharedGate, ReadersWaitWhileAWriterHasIt) {
  TqrSharedGate gate(TqrLockLevel::Unranked);
  std::atomic<bool> read{false};
  gate.EnterWrite();
  std::thread r([&] {
    gate.EnterRead();
    read.store(true);
    gate.LeaveRead();
  });
  EXPECT_TRUE(StaysFalse([&] { return read.load(); }));
  gate.LeaveWrite();
  r.join();
  EXPECT_TRUE(read.load());
}

TEST(SharedGate, OneThreadNestsReadsAndWrites) {
  TqrSharedGate gate(TqrLockLevel::Unranked);
  // Nested reads count the thread once; its own read does not keep its
  // write waiting.
  gate.EnterRead();
  gate.EnterRead();
  EXPECT_EQ(gate.Readers(), 1u);
  gate.EnterWrite();
  gate.EnterWrite();
  gate.LeaveWrite();
  gate.LeaveWrite();
  gate.LeaveRead();
  gate.LeaveRead();
  EXPECT_EQ(gate.Readers(), 0u);

  // A read begun inside the write goes on after it as a read: another
  // writer waits for its end.
  gate.EnterWrite();
  gate.EnterRead();
  EXPECT_EQ(gate.Readers(), 0u);
  gate.LeaveWrite();
  EXPECT_EQ(gate.Readers(), 1u);
  std::atomic<bool> written{false};
  std::thread w([&] {
    gate.EnterWrite();
    written.store(true);
    gate.LeaveWrite();
  });
  EXPECT_TRUE(StaysFalse([&] { return written.load(); }));
  gate.LeaveRead();
  w.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(gate.Readers(), 0u);
}

}  // namespace
}  // namespace qr
