#include "transport/qrllSessionNotifications.h"
#include <memory>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class CountingNotifier : public IqrSessionNotifier {
 public:
  void SessionNotify(uint32_t action) override { seen.push_back(action); }
  std::vector<uint32_t> seen;
};

TEST(SessionNotifications, CookiesUnregisterOnlyTheirOwnLiveItem) {
  TqrSessionNotifications reg, other;
  auto n = std::make_shared<CountingNotifier>();
  EXPECT_TRUE(reg.RegisterNotifier(nullptr).IsNull());
  TqrSessionNotifierCookie good = reg.RegisterNotifier(n);
  TqrSessionNotifierCookie foreign = other.RegisterNotifier(n);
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
  reg.Notify(5);
  EXPECT_EQ(n->seen, std::vector<uint32_t>{5});
  EXPECT_EQ(reg.UnregisterNotifier(good), 1);
  EXPECT_EQ(reg.UnregisterNotifier(good), 0) << "a stale cookie";
  EXPECT_EQ(reg.Count(), 0u);
  EXPECT_EQ(other.Count(), 1u);
  other.Clear();
  EXPECT_EQ(other.UnregisterNotifier(foreign), 0);
}

}  // namespace
}  // namespace qr
