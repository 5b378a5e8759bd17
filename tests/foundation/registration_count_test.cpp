// The count behind a register/unregister pair: the first start registers,
// the last stop unregisters, and a register step that raises is not counted
// (the next start tries again instead of believing the pair registered).
#include "foundation/registration_count.h"
#include <stdexcept>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(RegistrationCount, OnlyTheFirstStartAndTheLastStopRunTheirSteps) {
  RegistrationCount count;
  int registered = 0, unregistered = 0;
  auto reg = [&] { ++registered; };
  auto unreg = [&] { ++unregistered; };
  count.Stop(unreg);  // a stop without a start does nothing
  EXPECT_EQ(unregistered, 0);
  count.Start(reg);
  count.Start(reg);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(count.Count(), 2);
  count.Stop(unreg);
  EXPECT_EQ(unregistered, 0);
  count.Stop(unreg);
  EXPECT_EQ(unregistered, 1);
  EXPECT_EQ(count.Count(), 0);
}

TEST(RegistrationCount, AStartWhoseStepRaisesIsNotCounted) {
  RegistrationCount count;
  int attempts = 0;
  EXPECT_THROW(count.Start([&] {
    ++attempts;
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(count.Count(), 0);
  count.Start([&] { ++attempts; });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(count.Count(), 1);
}

}  // namespace
}  // namespace qr
