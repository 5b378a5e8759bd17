/*
 * Checks the number and text helpers of vxUtils.h against exact expected results: mask formatting,
 * scaling, rounding, number clean-up, splitting and joining. The formatting and clean-up cases
 * take French settings, a blank and a comma as separators, so a helper that ignored its settings
 * argument would give another text. The tests share no state; the one that changes its settings
 * works on its own copy.
 */
#include "framework/vxUtils.h"
#include <gtest/gtest.h>

namespace {

vx::UtilsSettings FrenchSettings() {
  vx::UtilsSettings s;
  s.ThousandSeparator = " ";
  s.DecimalSeparator = ",";
  s.AmountMask = "###,###,###,###";
  return s;
}

TEST(Utils, FormatWithMaskFollowsTheMaskCharacters) {
  const vx::UtilsSettings fr = FrenchSettings();
  struct Case {
    const char* mask;
    double value;
    const char* text;
  } cases[] = {
      {"###,###,###,###", 1234567, "1 234 567"},
      {"###,###,###,###", -1234567, "-1 234 567"},
      {"###,###", 999, "999"},
      {"###,###", 1000, "1 000"},
      {"###", 0, ""},  // no digit when every place is optional
      {"###", 0.4, ""},
      {"###", 0.5, "1"},  // halves away from zero
      {"###", -0.5, "-1"},
      {"###", 2.5, "3"},
      {"#0", 0, "0"},
      {"000", 7, "007"},
      {"#,##0.00", 1234.5, "1 234,50"},
      {"#,##0.##", 1234.5, "1 234,5"},
      {"#,##0.##", 1234, "1 234"},
      {"0.00", 0.005, "0,01"},
      {"###", 1234567, "1234567"},  // more digits than places: all shown, not grouped
      {"########", 150000, "150000"},
      {"# F", 12, "12 F"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, vx::FormatWithMask(c.mask, c.value, fr)) << c.mask << " " << c.value;
}

TEST(Utils, FormatAmountAppliesScaleAndMask) {
  vx::UtilsSettings fr = FrenchSettings();
  EXPECT_EQ("1 234 567", vx::FormatAmount(1234567, fr));
  // The scale multiplies the amount before the mask rounds it: 1234567 * 0.001 = 1234.567, shown
  // as 1 235.
  fr.AmountScale = 0.001;
  EXPECT_EQ("1 235", vx::FormatAmount(1234567, fr));
  EXPECT_EQ("", vx::FormatAmountTrimmed(0, fr));
}

TEST(Utils, RoundToDigitsRoundsHalvesToEven) {
  // 0.25 and 0.75 are exact in binary, so both are true halves: 2.5 tenths goes to the even 2, 7.5
  // tenths to the even 8. FormatWithMask differs here and takes halves away from zero.
  EXPECT_DOUBLE_EQ(0.2, vx::RoundToDigits(1, 0.25));
  EXPECT_DOUBLE_EQ(0.8, vx::RoundToDigits(1, 0.75));
  EXPECT_EQ(7, vx::RoundToDigits(0, 7));
  EXPECT_EQ(0, vx::RoundToDigits(0, 0));
  EXPECT_EQ(2, vx::RoundToDigits(0, 2.5));
  EXPECT_EQ(4, vx::RoundToDigits(0, 3.5));
  EXPECT_EQ(-2, vx::RoundToDigits(0, -2.5));
  EXPECT_DOUBLE_EQ(12.35, vx::RoundToDigits(2, 12.3456));
}

TEST(Utils, CleanNumberStringKeepsDigitsSignAndDecimalSeparator) {
  const vx::UtilsSettings fr = FrenchSettings();
  EXPECT_EQ("1234,50", vx::CleanNumberString("1 234,50 f", fr));
  EXPECT_EQ("0", vx::CleanNumberString("abc", fr));
  EXPECT_EQ("0", vx::CleanNumberString("-", fr));
  // The sign survives although a blank parts it from the digits; a sign with no digit after it, as
  // above, counts as 0.
  EXPECT_EQ("-12", vx::CleanNumberString("- 12 F", fr));
  EXPECT_EQ("1.5", vx::CleanNumberString("1.5x"));  // the default decimal point
}

TEST(Utils, TextPartsSplitAndTrim) {
  EXPECT_EQ("b", vx::GetTextPart("a|b|c", "|", 1));
  EXPECT_EQ("", vx::GetTextPart("a|b|c", "|", 3));
  EXPECT_EQ("a", vx::GetTextPart(" a |b", "|", 0));
  EXPECT_EQ("c", vx::GetBarPart("a|b| c ", 2));
  // Starting at -1 shows that the call writes the count. It counts separators, not parts: the two
  // bars in "a|b| c" give 2.
  int count = -1;
  EXPECT_EQ("c", vx::CountAndLastBarPart("a|b| c", count));
  EXPECT_EQ(2, count);
  EXPECT_EQ("abc", vx::CountAndLastPart("abc", ";", count));
  EXPECT_EQ(0, count);
  // Close has no bar, so its part 0 is the whole text and its part 1 is empty; the result keeps
  // one element per input.
  EXPECT_EQ((std::vector<std::string>{"Save", "Open", "Close"}),
            vx::SplitListPart({"Save|Enregistrer", "Open|Ouvrir", "Close"}, 0));
  EXPECT_EQ((std::vector<std::string>{"Enregistrer", "Ouvrir", ""}),
            vx::SplitListPart({"Save|Enregistrer", "Open|Ouvrir", "Close"}, 1));
}

TEST(Utils, JoinAndCapitalize) {
  EXPECT_EQ("b", vx::JoinWithSeparator("", ", ", "b"));
  EXPECT_EQ("a, b", vx::JoinWithSeparator("a", ", ", "b"));
  EXPECT_EQ("Décembre", vx::CapitalizeFirst("Décembre"));
  EXPECT_EQ("Abc", vx::CapitalizeFirst("abc"));
  EXPECT_EQ("\xC9t\xE9", vx::CapitalizeFirst("\xE9t\xE9"));  // é -> É in code page 1252
  EXPECT_EQ("", vx::CapitalizeFirst(""));
}

}  // namespace
