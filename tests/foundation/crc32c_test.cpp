#include "foundation/crc32c.h"
#include <string>
#include <vector>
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

// Inputs long enough for the streams that run side by side, at every
// alignment and remainder around their stride, against the definition one
// bit at a time.
TEST(Crc32c, LongInputsMatchTheBitwiseDefinition) {
  auto bitwise = [](const uint8_t* p, size_t n, uint32_t crc) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
    }
    return ~c;
  };
  std::vector<uint8_t> data(4 * 4096 + 64);
  uint32_t x = 12345;
  for (uint8_t& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  for (size_t n : {size_t{767}, size_t{768}, size_t{769}, size_t{775}, size_t{1536}, size_t{2303}, size_t{4096},
                   size_t{16384}, data.size() - 3})
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}})
      EXPECT_EQ(qr::qrCrc32c(data.data() + offset, n, 0x1234u), bitwise(data.data() + offset, n, 0x1234u))
          << n << " at " << offset;
}

}  // namespace
