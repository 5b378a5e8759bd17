/*
 * Reads two environment variables on each call to size the long tests up or down.
 */
#include "tests/support/fuzz_scale.h"
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <gtest/gtest.h>

namespace qr::test {

int FuzzRounds(int rounds) {
  const char* text = std::getenv("QR_FUZZ_SCALE");
  if (!text || !*text) return rounds;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // Trailing text such as "2x" leaves end short of the terminator, and the negated comparison also
  // turns away NaN.
  if (*end != '\0' || !(factor >= 1.0)) {
    ADD_FAILURE() << "QR_FUZZ_SCALE must be a number of at least 1, not \"" << text << "\"";
    return rounds;
  }
  const double scaled = std::round(rounds * factor);
  // Compared as a double first, because casting an out-of-range value to int is undefined.
  return scaled >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(scaled);
}

bool SmallScale() {
  const char* text = std::getenv("QR_SMALL_SCALE");
  return text && std::string_view(text) == "1";
}

int WholeOrSmall(int whole, int small) { return SmallScale() ? small : whole; }

}  // namespace qr::test
