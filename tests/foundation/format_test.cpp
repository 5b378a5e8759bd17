/*
 * Runs tables of format strings, arguments and expected results through Format and
 * FormatFloatFixed. Format is tested for the text it builds and for the EConvertError it throws
 * when the arguments do not suit the string, FormatFloatFixed for its rounding. A failing row
 * prints its format string or number, and the loop goes on with the next row.
 */
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include <gtest/gtest.h>

using qr::Format;

TEST(Format, Directives) {
  struct Case {
    std::string fmt;
    qr::FormatArgs args;
    std::string out;
  } cases[] = {
      {"%s [$%x/%d]", {"Table does not exist.", 10024, 10024}, "Table does not exist. [$2728/10024]"},
      {"%d|%5d|%-5d|%.4d|%.3d", {7, 42, 42, -5, 12345}, "7|   42|42   |-0005|12345"},
      {"%x|%.4x|%x", {255, 10, -1}, "FF|000A|FFFFFFFF"},
      {"%x", {static_cast<long long>(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%u", {-1}, "4294967295"},
      {"%s|%5s|%-5s|%.2s", {"ab", "ab", "ab", "abcdef"}, "ab|   ab|ab   |ab"},
      {"%*d|%-*s|%.*f", {4, 7, 3, "x", 1, 2.25}, "   7|x  |2.3"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"100%%", {}, "100%"},
      {"%f|%.0f|%.3f|%f", {1.5, 2.5, -0.0004, -1234.5}, "1.50|3|0.000|-1234.50"},
      {"%n", {1234567.891}, "1,234,567.89"},
      {"%e", {1234.5}, "1.23450000000000E+003"},
      {"%g|%g|%g|%g", {0.1, 100.0, 1e20, 0.000001}, "0.1|100|1E+020|1E-006"},
      {"%g", {123456789012345678.0}, "1.23456789012346E+017"},
      {"%s", {'c'}, "c"},
  };
  // An explicit index also moves the running position: '%1:s %0:s %s' takes argument 1, then 0,
  // and the plain %s continues with 1, giving "b a b". A star takes its number from the argument
  // just ahead of the value.
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args), c.out) << c.fmt;
}

TEST(Format, MismatchRaisesConvertError) {
  struct Case {
    std::string fmt;
    qr::FormatArgs args;
    std::string message;
  } cases[] = {
      {"%d", {"text"}, "Format '%d' invalid or incompatible with argument"},
      {"%s", {5}, "Format '%s' invalid or incompatible with argument"},
      {"%f", {5}, "Format '%f' invalid or incompatible with argument"},
      {"%d %d", {5}, "No argument for format '%d %d'"},
      {"%", {5}, "Format '%' invalid or incompatible with argument"},
      {"%k", {5}, "Format '%k' invalid or incompatible with argument"},
  };
  for (const auto& c : cases) {
    try {
      Format(c.fmt, c.args);
      ADD_FAILURE() << c.fmt;
    } catch (const qr::EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(Format, FixedRoundsHalfAwayFromZeroOnDecimalDigits) {
  struct Case {
    double v;
    int decimals;
    std::string out;
  } cases[] = {
      {2.25, 1, "2.3"},      {-2.25, 1, "-2.3"},   {0.125, 2, "0.13"},     {9.995, 2, "9.99"}, {9.9951, 2, "10.00"},
      {0.0, 2, "0.00"},      {999.5, 0, "1000"},    {0.05, 1, "0.1"},       {1e-20, 3, "0.000"},
      {123456789.0, 0, "123456789"}, {0.000123, 5, "0.00012"}, {1e20, 1, "100000000000000000000.0"},
  };
  // Exact ties go away from zero, so 0.125 gives 0.13, but the double nearest to 9.995 lies just
  // below the tie and gives 9.99.
  for (const auto& c : cases) EXPECT_EQ(qr::FormatFloatFixed(c.v, c.decimals), c.out) << c.v;
}
