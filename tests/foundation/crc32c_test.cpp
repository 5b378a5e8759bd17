#include "foundation/crc32c.h"
#include <string>
#include <gtest/gtest.h>

namespace {

// The published check values, and any split of the input giving the value of
// the whole (the hardware and the table paths meet at every length).
TEST(Crc32c, KnownValuesAndAnySplit) {
  EXPECT_EQ(qr::qrCrc32c("", 0), 0u);
  EXPECT_EQ(qr::qrCrc32c("123456789", 9), 0xE3069283u);
  const std::string zeros(32, '\0');
  EXPECT_EQ(qr::qrCrc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  std::string text;
  for (int i = 0; i < 300; ++i) text += char(i * 37 + 11);
  const uint32_t whole = qr::qrCrc32c(text.data(), text.size());
  for (size_t cut = 0; cut <= text.size(); cut += 7)
    EXPECT_EQ(qr::qrCrc32c(text.data() + cut, text.size() - cut, qr::qrCrc32c(text.data(), cut)), whole) << cut;
  text[150] ^= 1;
  EXPECT_NE(qr::qrCrc32c(text.data(), text.size()), whole);
}

}  // namespace
