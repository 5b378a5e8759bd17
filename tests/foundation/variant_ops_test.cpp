/*
 * Checks Variant arithmetic and ordering in three ways: a table of operand pairs with expected
 * results, a randomized comparison against 128-bit integers, and a table of comparisons run in
 * both directions. The arithmetic tests pass each operation as a callable to one helper, which
 * runs it and flattens the result kind, value or exception into a string. One string comparison
 * therefore checks the type of the result as well as its value. The ordering test compares the
 * returned sign directly and requires equality to agree with it.
 */
#include "foundation/variant_ops.h"
#include "foundation/variant.h"
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// "Int64:7", "Double:6.5", "Null", or "!" and the exception class.
std::string OpsDescribe(const std::function<Variant()>& op) {
  // The operation has to run inside the try, which is why callers pass a callable rather than a
  // finished Variant: a throw becomes text that a table row can expect.
  try {
    Variant v = op();
    switch (v.VarType()) {
      case varNull: return "Null";
      case varEmpty: return "Empty";
      case varInt64: return "Int64:" + std::to_string(v.AsInt64());
      case varDouble: {
        char buf[64];
        // Fifteen significant digits with %g drop trailing zeros, so 8.0 prints as "8" and 3.5 as
        // "3.5".
        snprintf(buf, sizeof buf, "Double:%.15g", v.AsDouble());
        return buf;
      }
      // Prints the raw scaled integer rather than a decimal amount, so a currency result is
      // compared without rounding.
      case varCurrency: return "Currency:" + std::to_string(v.AsCurrency().Value);
      case varDate: {
        char buf[64];
        snprintf(buf, sizeof buf, "Date:%.15g", v.AsDouble());
        return buf;
      }
      case varOleStr: return "OleStr:" + v.AsString();
      case varString: return "String:" + v.AsString();
      // An unexpected kind shows its type number in the failure message instead of passing
      // unnoticed.
      default: return "type " + std::to_string(v.VarType());
    }
  } catch (const EIntOverflow& e) {
    return std::string("!") + e.what();
  } catch (const EDivByZero& e) {
    return std::string("!") + e.what();
  } catch (const EZeroDivide& e) {
    return std::string("!") + e.what();
  } catch (const EVariantError&) {
    // The message is dropped here, so rows expecting "!cast" pin the kind of failure and not its
    // wording.
    return "!cast";
  }
}

// Takes raw units, 10000 to a whole: Money(15000) is 1.5, so adding the integer 2 gives 35000.
Variant Money(int64_t units) { return Variant(Currency{units}); }

// True counts as -1, hence true + 4 is 3. Currency products are scaled back once: 15000 * 20000 /
// 10000 = 30000, or 1.5 * 2 = 3. Dividing currency by an integer keeps currency and 1 / 3 comes
// out as 3333 units, while currency over currency is a plain ratio and becomes a double.
TEST(VariantOps, ResultKindsFollowTheOperands) {
  struct Case {
    const char* name;
    std::function<Variant()> op;
    const char* want;
  } cases[] = {
      {"int + int", [] { return VariantAdd(int32_t(3), int16_t(4)); }, "Int64:7"},
      {"bool + int", [] { return VariantAdd(true, int32_t(4)); }, "Int64:3"},
      {"int + double", [] { return VariantAdd(int32_t(3), 0.5); }, "Double:3.5"},
      {"int + single", [] { return VariantAdd(int32_t(3), 0.5f); }, "Double:3.5"},
      {"currency + int", [] { return VariantAdd(Money(15000), int32_t(2)); }, "Currency:35000"},
      {"currency + currency", [] { return VariantAdd(Money(1), Money(2)); }, "Currency:3"},
      {"currency + double", [] { return VariantAdd(Money(15000), 0.25); }, "Double:1.75"},
      {"currency * int", [] { return VariantMultiply(Money(15000), int32_t(3)); }, "Currency:45000"},
      {"currency * currency", [] { return VariantMultiply(Money(15000), Money(20000)); }, "Currency:30000"},
      {"currency / int", [] { return VariantDivide(Money(10000), int32_t(3)); }, "Currency:3333"},
      {"int / currency", [] { return VariantDivide(int32_t(1), Money(30000)); }, "Currency:3333"},
      {"currency / currency", [] { return VariantDivide(Money(10000), Money(40000)); }, "Double:0.25"},
      {"date + int", [] { return VariantAdd(Variant::FromDateTime(100.5), int32_t(2)); }, "Date:102.5"},
      {"int + date", [] { return VariantAdd(int32_t(2), Variant::FromDateTime(100.5)); }, "Date:102.5"},
      {"date - double", [] { return VariantSubtract(Variant::FromDateTime(100.5), 0.25); }, "Date:100.25"},
      {"date - date is days", [] { return VariantSubtract(Variant::FromDateTime(100.5), Variant::FromDateTime(90)); },
       "Double:10.5"},
      {"text + int", [] { return VariantAdd(Variant("2.5"), int32_t(1)); }, "Double:3.5"},
      {"int * text", [] { return VariantMultiply(int32_t(2), Variant(u"4")); }, "Double:8"},
      {"text + text", [] { return VariantAdd(Variant("ab"), Variant("cd")); }, "String:abcd"},
      {"wide + byte text", [] { return VariantAdd(Variant(u"ab"), Variant("cd")); }, "OleStr:abcd"},
      {"non-numeric text", [] { return VariantAdd(Variant("x"), int32_t(1)); }, "!cast"},
      {"null + int", [] { return VariantAdd(Variant::Null(), int32_t(1)); }, "Null"},
      {"text + null", [] { return VariantAdd(Variant("a"), Variant::Null()); }, "Null"},
      {"empty + int", [] { return VariantAdd(Variant(), int32_t(1)); }, "Int64:1"},
      {"bytes + int", [] { return VariantAdd(Variant::FromBytes({1}), int32_t(1)); }, "!cast"},
      {"7 / 2 truncates", [] { return VariantDivide(int32_t(7), int32_t(2)); }, "Int64:3"},
      {"-7 / 2 toward zero", [] { return VariantDivide(int32_t(-7), int32_t(2)); }, "Int64:-3"},
      {"int / 0", [] { return VariantDivide(int32_t(7), int32_t(0)); }, "!Division by zero"},
      {"double / 0", [] { return VariantDivide(7.0, int32_t(0)); }, "!Floating point division by zero"},
      {"uint64 max - 1", [] { return VariantSubtract(UINT64_MAX, int32_t(1)); }, "!Integer overflow"},
      {"negate int", [] { return VariantNegate(int32_t(5)); }, "Int64:-5"},
      {"negate INT64_MIN", [] { return VariantNegate(INT64_MIN); }, "!Integer overflow"},
      {"negate currency", [] { return VariantNegate(Money(5)); }, "Currency:-5"},
      {"negate text", [] { return VariantNegate(Variant("1.5")); }, "Double:-1.5"},
      {"negate null", [] { return VariantNegate(Variant::Null()); }, "Null"},
      {"currency overflow", [] { return VariantMultiply(Money(INT64_MAX / 2), int32_t(3)); }, "!Integer overflow"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the row name
  // identifies the failure.
  for (const auto& c : cases) EXPECT_EQ(OpsDescribe(c.op), c.want) << c.name;
}

// Sums, differences, products and quotients of 64-bit integers against the
// same operations in 128 bits: the result or the overflow must match.
TEST(VariantOps, IntegerArithmeticMatches128BitModel) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937_64 rng(20261212);
  // The last two values straddle the square root of 2^63: 3037000499 squared still fits in int64,
  // 3037000500 squared does not.
  std::vector<int64_t> edges = {0, 1, -1, 2, -2, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1,
                                INT32_MAX, INT32_MIN, int64_t(1) << 32, -(int64_t(1) << 32), 3037000499, 3037000500};
  auto pick = [&]() -> int64_t {
    // Uniform 64-bit values alone would nearly always overflow when multiplied. The random right
    // shift spreads magnitudes while keeping the sign, and the -1000 to 1000 range yields small
    // operands and some zero divisors.
    switch (rng() % 4) {
      case 0: return edges[rng() % edges.size()];
      case 1: return int64_t(rng());
      case 2: return int64_t(rng()) >> (rng() % 63);
      default: return int64_t(rng() % 2001) - 1000;
    }
  };
  auto model = [](__int128 r) -> std::string {
    // The range check must come before the narrowing cast, which would otherwise wrap an overflow
    // into a plausible value.
    if (r < INT64_MIN || r > INT64_MAX) return "!Integer overflow";
    return "Int64:" + std::to_string(int64_t(r));
  };
  for (int i = 0; i < 20000; ++i) {
    int64_t x = pick(), y = pick();
    // Widening comes before the arithmetic, so the model itself cannot overflow: even INT64_MIN *
    // INT64_MIN is only 2^126.
    __int128 X = x, Y = y;
    ASSERT_EQ(OpsDescribe([&] { return VariantAdd(x, y); }), model(X + Y)) << x << " + " << y;
    ASSERT_EQ(OpsDescribe([&] { return VariantSubtract(x, y); }), model(X - Y)) << x << " - " << y;
    ASSERT_EQ(OpsDescribe([&] { return VariantMultiply(x, y); }), model(X * Y)) << x << " * " << y;
    // The zero test keeps X / Y from being evaluated with a zero divisor. INT64_MIN / -1 gives
    // 2^63 in the model and so expects an overflow.
    ASSERT_EQ(OpsDescribe([&] { return VariantDivide(x, y); }), y == 0 ? "!Division by zero" : model(X / Y))
        << x << " / " << y;
    ASSERT_EQ(OpsDescribe([&] { return VariantNegate(x); }), model(-X)) << "-" << x;
  }
}

TEST(VariantOps, OrderAcrossKinds) {
  // NaN gets a fixed place, equal to itself and below the numbers, unlike the built-in operators,
  // where it is unordered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Variant a, b;
    // Sign of a against b. The double literal 9223372036854775807.0 rounds up to 2^63, so
    // INT64_MAX must come out smaller; converting the integer to double first would wrongly give
    // 0.
    int want;
    // With 0, text is ordered by code unit, so "B" (0x42) precedes "a" (0x61); the row passing
    // 0x0409 expects the reverse.
    LCID lcid = 0;
  } cases[] = {
      {"int vs double", int32_t(3), 3.0, 0},
      {"int vs fraction", int32_t(3), 3.5, -1},
      {"big int vs its double", INT64_MAX, 9223372036854775807.0, -1},
      {"int64 exact", INT64_MAX, INT64_MAX - 1, 1},
      {"uint64 vs int64", UINT64_MAX, INT64_MAX, 1},
      {"currency vs int", Variant(Currency{30000}), int32_t(3), 0},
      {"currency vs double", Variant(Currency{25000}), 2.4, 1},
      {"date vs double", Variant::FromDateTime(10.0), 10.0, 0},
      {"bool vs int", true, int32_t(-1), 0},
      {"nan equals nan", nan, nan, 0},
      {"nan below numbers", nan, -1e300, -1},
      {"nan below ints", nan, INT64_MIN, -1},
      {"-0 equals +0", -0.0, 0.0, 0},
      {"null first", Variant::Null(), INT64_MIN, -1},
      {"null equals null", Variant::Null(), Variant::Null(), 0},
      {"code units: upper first", Variant(u"B"), Variant(u"a"), -1},
      {"byte text via 1252", Variant("\x80"), Variant(u"\u20AC"), 0},
      {"wide vs byte text", Variant(u"abc"), Variant("abd"), -1},
      {"collator: a before B", Variant(u"a"), Variant(u"B"), -1, 0x0409},
      {"prefix first", Variant(u"ab"), Variant(u"abc"), -1},
      {"text vs number", Variant("10"), int32_t(9), 1},
      {"bytes bytewise", Variant::FromBytes({1, 0xFF}), Variant::FromBytes({2}), -1},
      {"bytes high bit", Variant::FromBytes({0x80}), Variant::FromBytes({0x7F}), 1},
      {"bytes prefix", Variant::FromBytes({1, 2}), Variant::FromBytes({1, 2, 0}), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariantCompare(c.a, c.b, c.lcid), c.want) << c.name;
    // Swapping the operands must flip the sign exactly, which catches a conversion applied to only
    // one side.
    EXPECT_EQ(VariantCompare(c.b, c.a, c.lcid), -c.want) << c.name << " (mirrored)";
    EXPECT_EQ(VariantEquals(c.a, c.b, c.lcid), c.want == 0) << c.name;
  }
  EXPECT_THROW(VariantCompare(Variant::FromBytes({1}), int32_t(1)), EVariantError);
  // Text against a number is compared numerically, as "10" above 9 shows, so text that does not
  // parse throws instead of falling back to a text order.
  EXPECT_THROW(VariantCompare(Variant("x"), int32_t(1)), EVariantError);
}

}  // namespace
}  // namespace qr
