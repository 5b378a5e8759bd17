/*
 * Keeps a session's notifiers in registration order and hands out a cookie for each, with which it
 * can be taken out again. Registry ids come from one counter shared by all registries, item ids
 * from the registry's own, and UnregisterNotifier checks both before it removes anything. The list
 * is touched only under the lock, and Clear calls the notifiers with that lock released.
 */
#include "transport/qrllSessionNotifications.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <atomic>

namespace qr {

namespace {
std::atomic<uint32_t> gNextRegistry{1};
}  // namespace

TqrSessionNotifications::TqrSessionNotifications() : identity_(gNextRegistry.fetch_add(1)) {
  // Zero is skipped when the counter wraps, because a null cookie has owner 0.
  if (identity_ == 0) identity_ = gNextRegistry.fetch_add(1);
}

std::mutex& TqrSessionNotifications::Lock() {
  std::call_once(lockOnce_, [this] { lock_ = std::make_unique<std::mutex>(); });
  return *lock_;
}

TqrSessionNotifierCookie TqrSessionNotifications::RegisterNotifier(std::shared_ptr<IqrSessionNotifier> notifier) {
  if (!notifier) return {};
  std::lock_guard<std::mutex> l(Lock());
  uint32_t id = nextItem_++;
  if (id == 0) id = nextItem_++;
  auto tick = static_cast<uint32_t>(qrTickCount64());
  items_.push_back({id, tick, std::move(notifier)});
  return {identity_, id, tick, identity_ ^ id ^ tick};
}

int32_t TqrSessionNotifications::UnregisterNotifier(const TqrSessionNotifierCookie& c) {
  if (c.Owner != identity_ || (c.Owner ^ c.Item ^ c.TickCount) != c.Check) return 0;
  // Declared before the guard, so it is destroyed after the unlock and a notifier's destructor may
  // use the registry.
  std::shared_ptr<IqrSessionNotifier> released;
  std::lock_guard<std::mutex> l(Lock());
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.Id == c.Item; });
  if (it == items_.end() || it->TickCount != c.TickCount) return 0;
  released = std::move(it->Notifier);
  items_.erase(it);
  return 1;
}

void TqrSessionNotifications::Clear() {
  // Item by item, so a notifier registered while others are told is told too.
  for (;;) {
    std::shared_ptr<IqrSessionNotifier> n;
    {
      std::lock_guard<std::mutex> l(Lock());
      if (items_.empty()) return;
      // Taken out before the call, so SessionClosing may itself register or unregister here
      // without deadlock.
      n = std::move(items_.front().Notifier);
      items_.erase(items_.begin());
    }
    try {
      n->SessionClosing();
    } catch (...) {
      // A failing notifier does not keep the others from hearing of it.
    }
  }
}

size_t TqrSessionNotifications::Count() {
  std::lock_guard<std::mutex> l(Lock());
  return items_.size();
}

}  // namespace qr
