// The session notifier registry: a session object keeps the notifiers that
// want to hear about it, each registration answered by a 16-byte cookie.
//
// A cookie names the registry and the item by ids (never addresses) and
// carries the item's creation tick and a check word (owner ^ item ^ tick),
// so a cookie of another registry, a damaged one or one whose item is gone
// unregisters nothing.  The list is guarded by a lock made on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qr {

class IqrSessionNotifier {
 public:
  virtual ~IqrSessionNotifier() = default;
  // The session is closing: the notifier forgets it.
  virtual void SessionClosing() = 0;
};

struct TqrSessionNotifierCookie {
  uint32_t Owner = 0;
  uint32_t Item = 0;
  uint32_t TickCount = 0;
  uint32_t Check = 0;
  bool IsNull() const { return Owner == 0 && Item == 0 && TickCount == 0 && Check == 0; }
};
static_assert(sizeof(TqrSessionNotifierCookie) == 16);

// What a session offers to the notifiers that want to hear about it.
class IqrSessionNotifications {
 public:
  virtual ~IqrSessionNotifications() = default;
  virtual TqrSessionNotifierCookie RegisterNotifier(std::shared_ptr<IqrSessionNotifier> notifier) = 0;
  virtual int32_t UnregisterNotifier(const TqrSessionNotifierCookie& cookie) = 0;
  virtual void Clear() = 0;
};

class TqrSessionNotifications : public IqrSessionNotifications {
 public:
  TqrSessionNotifications();
  // The null cookie for a null notifier.
  TqrSessionNotifierCookie RegisterNotifier(std::shared_ptr<IqrSessionNotifier> notifier) override;
  // 1 when the cookie named a live item of this registry (now removed), else 0.
  int32_t UnregisterNotifier(const TqrSessionNotifierCookie& cookie) override;
  // Tells every notifier that the session closes, oldest first, and
  // forgets it; what a notifier raises is swallowed.
  void Clear() override;
  size_t Count();
  uint32_t Identity() const { return identity_; }

 private:
  struct Item {
    uint32_t Id;
    uint32_t TickCount;
    std::shared_ptr<IqrSessionNotifier> Notifier;
  };
  std::mutex& Lock();
  uint32_t identity_;
  uint32_t nextItem_ = 1;
  std::once_flag lockOnce_;
  std::unique_ptr<std::mutex> lock_;
  std::vector<Item> items_;
};

}  // namespace qr
