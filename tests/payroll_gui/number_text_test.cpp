// The forms' number texts: amounts grouped by thousands in whole francs,
// rates with a decimal comma and no trailing zeros, and what typing reads.
#include "payroll/gui/number_text.h"
#include <cmath>
#include <limits>
#include <gtest/gtest.h>

namespace {

// Checks the two formatters and the parser that stand between numbers and the forms' text, each
// with a table of cases. Amounts are rounded to whole numbers and rates to at most two decimals;
// the parser turns grouped text such as 106 000 back into a number.
TEST(NumberText, AmountsAreWholeFrancsGroupedByThousands) {
  // Halves go to the even neighbour: 96495.5 gives 96 496 but 96494.5 gives 96 494. What rounds to
  // zero loses its minus sign, and NaN shows as 0.
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},           {-0.4, "0"},          {999, "999"},         {1000, "1 000"},
               {106000, "106 000"}, {96495.5, "96 496"}, {96494.5, "96 494"}, {-6000, "-6 000"},
               {1234567890, "1 234 567 890"}, {std::numeric_limits<double>::quiet_NaN(), "0"}};
  for (const auto& c : cases) EXPECT_EQ(payroll::AmountText(c.value).toStdString(), c.text) << c.value;
}

TEST(NumberText, RatesHaveADecimalCommaAndNoTrailingZeros) {
  // 2.125 is an exact tie and becomes 2,12; 3.6f is slightly below 3.6 as a double and still shows
  // as 3,6.
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},        {3.6f, "3,6"},   {17.5, "17,5"}, {10, "10"},     {2.125, "2,12"},
               {-0.001, "0"},  {0.456, "0,46"}, {1234.5, "1 234,5"}, {-2.5, "-2,5"}};
  for (const auto& c : cases) EXPECT_EQ(payroll::RateText(c.value).toStdString(), c.text) << c.value;
}

TEST(NumberText, TypingAcceptsBlanksAndEitherDecimalMark) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"", true, 0},          {"100000", true, 100000}, {"106 000", true, 106000},
               {"17,5", true, 17.5},   {"17.5", true, 17.5},     {" -2,5 ", true, -2.5},
               {"1,2,3", false, 0},    {"abc", false, 0},        {"1e9", false, 0},
               {"inf", false, 0},      {"-", false, 0},          {"12a", false, 0}};
  for (const auto& c : cases) {
    // The -99 marks an untouched result: refused text must leave the caller's value as it was.
    double v = -99;
    EXPECT_EQ(payroll::ParseNumberText(QString::fromUtf8(c.text), v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
}

}  // namespace
