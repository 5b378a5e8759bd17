/*
 * Keeps a last-in, first-out list by optimistic retry: a push or pop builds the new pair from a
 * snapshot and installs it only if the head still equals that snapshot.
 */
#include "foundation/qrllLockedFuncs.h"

namespace qr {

void qrLockFreeInit(TqrLockFreeHead& head) { head.Value.store({nullptr, 0}, std::memory_order_relaxed); }

void qrLockFreePush(TqrLockFreeHead& head, void* node) { qrLockFreePushChain(head, node, node); }

void qrLockFreePushChain(TqrLockFreeHead& head, void* firstNode, void* lastNode) {
  TqrLockFreeHeadValue seen = head.Value.load();
  for (;;) {
    // Relinked on every try: a failed exchange reloads seen, and a stale link would drop nodes
    // pushed meanwhile.
    qrLockFreeSetNext(lastNode, seen.First);
    TqrLockFreeHeadValue next{static_cast<TqrLockFreeNode*>(firstNode), seen.Sequence + 1};
    if (head.Value.compare_exchange_weak(seen, next)) return;
  }
}

namespace detail {
bool qrLockFreeTryPop(TqrLockFreeHead& head, TqrLockFreeHeadValue& seen, void*& node) {
  // Empty counts as a finished attempt; answering false here would make qrLockFreePop spin, since
  // seen is not reloaded.
  if (!seen.First) {
    node = nullptr;
    return true;
  }
  // May read a node another thread already took and relinked; the sequence
  // then differs and the exchange below fails.
  TqrLockFreeHeadValue next{qrLockFreeNextOf(seen.First), seen.Sequence + 1};
  TqrLockFreeNode* first = seen.First;
  if (!head.Value.compare_exchange_strong(seen, next)) return false;
  node = first;
  return true;
}
}  // namespace detail

void* qrLockFreePop(TqrLockFreeHead& head) {
  TqrLockFreeHeadValue seen = head.Value.load();
  void* node;
  while (!detail::qrLockFreeTryPop(head, seen, node)) {
  }
  return node;
}

void* qrLockFreeTakeAll(TqrLockFreeHead& head) {
  TqrLockFreeHeadValue seen = head.Value.load();
  // Success leaves seen as the old pair. An empty head still advances: (null, 7) becomes (null,
  // 8).
  while (!head.Value.compare_exchange_weak(seen, TqrLockFreeHeadValue{nullptr, seen.Sequence + 1})) {
  }
  return seen.First;
}

}  // namespace qr
