/*
 * Checks the locked arithmetic helpers and the lock-free list head against exact values, first on
 * one thread and then under contention. The counter tests pin down which helpers return the value
 * before the change and which the one after it. The list tests push nodes, read them back in order
 * and watch the head's sequence number, which tells two states apart even when the same node is
 * first in both. The threaded tests join their workers before reading any total.
 */
#include "foundation/qrllLockedFuncs.h"
#include <atomic>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

TEST(LockedFuncs, ResultsAreThePreviousOrTheNewValue) {
  std::atomic<int32_t> x{7};
  // Arguments are target, new value, expected value. The result is what was found, so a caller
  // knows the exchange happened when it equals the expected value.
  EXPECT_EQ(qrLockedCompareExchange(x, 99, 5), 7);  // no match: unchanged
  EXPECT_EQ(x, 7);
  EXPECT_EQ(qrLockedCompareExchange(x, 99, 7), 7);
  EXPECT_EQ(x, 99);
  x = 7;
  // Starting from 7 and adding 5, qrLockedExchangeAdd returns the old 7 while qrLockedAdd below
  // returns the new 12.
  EXPECT_EQ(qrLockedExchangeAdd(x, 5), 7);
  EXPECT_EQ(x, 12);
  x = 7;
  EXPECT_EQ(qrLockedAdd(x, 5), 12);
  EXPECT_EQ(qrLockedSub(x, 2), 10);
  EXPECT_EQ(qrLockedExchange(x, 3), 10);
  EXPECT_EQ(x, 3);
  x = 0;
  EXPECT_EQ(qrLockedDecrement(x), -1);
  EXPECT_EQ(qrLockedIncrement(x), 0);

  std::atomic<uint32_t> u{0xFFFFFFFFu};
  EXPECT_EQ(qrLockedIncrement(u), 0u);
  // Bit 40 lies outside 32 bits, so a helper that narrowed its operand would lose it.
  std::atomic<uintptr_t> big{uintptr_t{1} << 40};
  EXPECT_EQ(qrLockedAdd(big, uintptr_t{1}), (uintptr_t{1} << 40) + 1);

  int a = 0, b = 0;
  std::atomic<int*> p{&a};
  EXPECT_EQ(qrLockedCompareExchangePointer(p, &b, static_cast<int*>(nullptr)), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(qrLockedExchangePointer(p, &b), &a);
  EXPECT_EQ(p, &b);
  std::atomic<int*> lazy{nullptr};
  // Null means this caller published its pointer; the second call gets &a back and must use that
  // instead of its own &b.
  EXPECT_EQ(qrLockedCompareExchangeObject(lazy, &a, static_cast<int*>(nullptr)), nullptr);
  EXPECT_EQ(qrLockedCompareExchangeObject(lazy, &b, static_cast<int*>(nullptr)), &a);  // published already
  EXPECT_EQ(lazy, &a);
}

TEST(LockedFuncs, ConcurrentIncrementsAreNotLost) {
  std::atomic<int32_t> x{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) qrLockedIncrement(x);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(x, 40000);
}

namespace {
struct TestNode {
  // Must stay the first member: chains store link addresses, and Drain casts what it pops straight
  // to TestNode.
  TqrLockFreeNode link;
  int value;
};
std::vector<int> Drain(TqrLockFreeHead& head) {
  std::vector<int> out;
  while (void* n = qrLockFreePop(head)) out.push_back(static_cast<TestNode*>(n)->value);
  return out;
}
}  // namespace

TEST(LockFreeHead, PopOfEmptyHeadLeavesItUnchanged) {
  TqrLockFreeHead head;
  qrLockFreeInit(head);
  EXPECT_EQ(qrLockFreePop(head), nullptr);
  EXPECT_EQ(head.Load().First, nullptr);
  EXPECT_EQ(head.Load().Sequence, 0u);
  EXPECT_EQ(qrLockFreeTakeAll(head), nullptr);
}

TEST(LockFreeHead, PushChainPutsTheChainFirstInOrder) {
  TestNode n[4] = {{{nullptr}, 0}, {{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}};
  TqrLockFreeHead head;
  qrLockFreeInit(head);
  qrLockFreePush(head, &n[3]);
  n[0].link.Next = &n[1].link;
  n[1].link.Next = &n[2].link;
  qrLockFreePushChain(head, &n[0], &n[2]);
  // A chain counts as one change however long it is: two pushes give 2, then four successful pops
  // give 6.
  EXPECT_EQ(head.Load().Sequence, 2u);
  EXPECT_EQ(Drain(head), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(head.Load().Sequence, 6u);
}

TEST(LockFreeHead, TakeAllReturnsTheWholeChain) {
  TestNode n[2] = {{{nullptr}, 0}, {{nullptr}, 1}};
  TqrLockFreeHead head;
  qrLockFreePush(head, &n[1]);
  qrLockFreePush(head, &n[0]);
  void* all = qrLockFreeTakeAll(head);
  EXPECT_EQ(all, &n[0]);
  EXPECT_EQ(qrLockFreeNextOf(all), &n[1].link);
  EXPECT_EQ(head.Load().First, nullptr);
}

TEST(LockFreeHead, StaleExchangeFailsAfterPopAndPushBack) {
  TestNode a{{nullptr}, 1}, b{{nullptr}, 2};
  TqrLockFreeHead head;
  qrLockFreePush(head, &b);
  qrLockFreePush(head, &a);
  // One thread reads the head (First = a, Next = b) ...
  TqrLockFreeHeadValue seen = head.Load();
  // ... meanwhile others pop a, pop b and push a back: First is a again.
  EXPECT_EQ(qrLockFreePop(head), &a);
  EXPECT_EQ(qrLockFreePop(head), &b);
  qrLockFreePush(head, &a);
  ASSERT_EQ(head.Load().First, seen.First);
  // Its exchange must fail: otherwise b, no longer on the head, would
  // become First.
  void* node = nullptr;
  // The head is three changes past the snapshot. The failed try also reloads seen, so the second
  // try succeeds.
  EXPECT_FALSE(detail::qrLockFreeTryPop(head, seen, node));
  EXPECT_EQ(seen.Sequence, head.Load().Sequence);
  EXPECT_TRUE(detail::qrLockFreeTryPop(head, seen, node));
  EXPECT_EQ(node, &a);
  EXPECT_EQ(head.Load().First, nullptr);
}

TEST(LockFreeHead, ConcurrentPushPopKeepsEveryNode) {
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<TestNode> nodes(kThreads * kPerThread);
  TqrLockFreeHead head;
  qrLockFreeInit(head);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].value = static_cast<int>(i);
    qrLockFreePush(head, &nodes[i]);
  }
  // Every thread pops and pushes back repeatedly: ABA chances galore.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        void* n = qrLockFreePop(head);
        // There are 16000 nodes and each of the 8 threads holds at most one, so the head cannot
        // run empty.
        ASSERT_NE(n, nullptr);
        qrLockFreePush(head, n);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<int> values = Drain(head);
  std::vector<bool> seen(nodes.size());
  for (int v : values) {
    // A value seen twice means a node was handed out twice; a short total below means one was
    // lost.
    ASSERT_FALSE(seen[v]) << v;
    seen[v] = true;
  }
  EXPECT_EQ(values.size(), nodes.size());
}
