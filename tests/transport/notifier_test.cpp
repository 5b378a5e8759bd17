/*
 * Exercises a notifier registry through its cookies: registration hands one out, unregistration
 * accepts only an unaltered cookie of the same registry whose item is still listed, and Clear
 * empties the registry after telling its notifiers. A counting notifier, which can be made to
 * throw, shows each SessionClosing call, so silent removal by cookie can be told from removal by
 * Clear.
 */
#include "transport/qrllSessionNotifications.h"
#include <memory>
#include <stdexcept>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class CountingNotifier : public IqrSessionNotifier {
 public:
  explicit CountingNotifier(bool raise = false) : raise_(raise) {}
  void SessionClosing() override {
    // Counted before the throw, so a notifier that fails still shows that it was called.
    ++closing;
    if (raise_) throw std::runtime_error("notifier fails");
  }
  int closing = 0;

 private:
  bool raise_;
};

TEST(SessionNotifications, CookiesUnregisterOnlyTheirOwnLiveItem) {
  TqrSessionNotifications reg, other;
  auto n = std::make_shared<CountingNotifier>();
  EXPECT_TRUE(reg.RegisterNotifier(nullptr).IsNull());
  TqrSessionNotifierCookie good = reg.RegisterNotifier(n);
  TqrSessionNotifierCookie foreign = other.RegisterNotifier(n);
  // Check is the XOR of the other three words, so the cases that change Item or TickCount
  // recompute it; otherwise the check word alone would explain the refusal.
  EXPECT_EQ(good.Check, good.Owner ^ good.Item ^ good.TickCount);
  auto changed = [](TqrSessionNotifierCookie c, auto f) {
    f(c);
    return c;
  };
  struct Case {
    const char* what;
    TqrSessionNotifierCookie cookie;
  } refused[] = {
      {"null cookie", {}},
      {"another registry's", foreign},
      {"changed check word", changed(good, [](auto& c) { c.Check ^= 1; })},
      {"changed item, check fixed", changed(good, [](auto& c) { c.Item += 7; c.Check = c.Owner ^ c.Item ^ c.TickCount; })},
      {"changed tick, check fixed", changed(good, [](auto& c) { c.TickCount += 1; c.Check = c.Owner ^ c.Item ^ c.TickCount; })},
  };
  for (const Case& k : refused) EXPECT_EQ(reg.UnregisterNotifier(k.cookie), 0) << k.what;
  EXPECT_EQ(reg.Count(), 1u);
  EXPECT_EQ(reg.UnregisterNotifier(good), 1);
  EXPECT_EQ(reg.UnregisterNotifier(good), 0) << "a stale cookie";
  EXPECT_EQ(reg.Count(), 0u);
  EXPECT_EQ(other.Count(), 1u);
  other.Clear();
  EXPECT_EQ(other.UnregisterNotifier(foreign), 0);
  // n sits in both registries; its single call comes from other.Clear(), as reg dropped it by
  // cookie.
  EXPECT_EQ(n->closing, 1) << "only Clear tells a notifier";
}

TEST(SessionNotifications, ClearTellsEveryNotifierEvenWhenOneFails) {
  TqrSessionNotifications reg;
  auto a = std::make_shared<CountingNotifier>(true);
  auto b = std::make_shared<CountingNotifier>();
  (void)reg.RegisterNotifier(a);
  (void)reg.RegisterNotifier(b);
  reg.Clear();
  EXPECT_EQ(a->closing, 1);
  EXPECT_EQ(b->closing, 1);
  EXPECT_EQ(reg.Count(), 0u);
  reg.Clear();
  EXPECT_EQ(b->closing, 1) << "a cleared notifier is not told again";
}

}  // namespace
}  // namespace qr
