/*
 * Checks the transport's binary layouts byte by byte and by round trip: the 32-byte frame header,
 * the length-prefixed error text and the login block with its IV. The tests share no state, since
 * each builds its own input. Numbers wider than a byte are read back as little-endian, and input
 * that claims more than it holds, or was changed after it was built, has to be refused.
 */
#include "transport/wire/frame.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "tests/support/engine_errors.h"
#include <cstring>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(FrameHeader, EncodesEveryFieldAtItsOffset) {
  TqrFrameHeader h;
  h.Target = 0x11223344;
  h.Session = 0x55667788;
  h.Version = 1;
  // A negative priority travels as one byte, 256 - 15 = 241 = 0xF1, and Decode has to restore the
  // sign.
  h.Priority = -15;
  h.Flags = 1;
  h.MessageId = 0xE001;
  h.TotalSize = 37;
  h.ErrorCode = 15521;
  h.Kind = qrfkReply;
  h.CompressType = 3;
  h.UncompressedSize = 100;
  uint8_t b[32];
  h.Encode(b);
  EXPECT_EQ(qrGetLE32(b + 0), 0x11223344u);
  EXPECT_EQ(qrGetLE32(b + 4), 0x55667788u);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 0xF1);
  EXPECT_EQ(b[10], 1);
  EXPECT_EQ(qrGetLE32(b + 12), 0xE001u);
  EXPECT_EQ(qrGetLE32(b + 16), 37u);
  EXPECT_EQ(qrGetLE32(b + 20), 0u);
  EXPECT_EQ(qrGetLE16(b + 24), 15521);
  EXPECT_EQ(b[26], 2);
  EXPECT_EQ(b[27], 3);
  EXPECT_EQ(qrGetLE32(b + 28), 100u);
  TqrFrameHeader back = TqrFrameHeader::Decode(b);
  EXPECT_EQ(back.Priority, -15);
  EXPECT_EQ(back.Session, h.Session);
  EXPECT_EQ(back.UncompressedSize, 100u);
}

TEST(FrameErrorText, ClaimsBeyondTheFrameAreRefused) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
  };
  // The lengths are passed explicitly because the literals contain zero bytes. In the 0xffffffff
  // case a 32-bit sum of 4 + length would wrap to 3 and seem to fit.
  const Case cases[] = {
      {std::string("\x01\0\0\0x", 5), true, "x"},
      {std::string("\x01\0\0\0xyz", 7), true, "x"},
      {std::string("\0\0\0\0", 4), true, ""},
      {std::string("\x02\0\0\0x", 5), false, ""},
      {std::string("\xff\xff\xff\xff", 4), false, ""},
      {std::string("\x01\0\0", 3), false, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    size_t used = 0;
    bool ok = qrParseErrorTextBlock(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), text, used);
    EXPECT_EQ(ok, c.ok) << c.bytes.size();
    if (ok) {
      EXPECT_EQ(text, c.text);
      // The four length bytes count as used but bytes after the text do not: the "xyz" case uses 5
      // of its 7.
      EXPECT_EQ(used, 4 + c.text.size());
    }
  }
}

TEST(LoginBlock, RoundTripsAndKeepsTheGivenIV) {
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TqrLoginData in{"alice", "pw", 5000, 20705};
  TqrLoginBlock b = qrMakeLoginBlock(in, iv);
  EXPECT_EQ(std::memcmp(b.data() + 520, iv, 8), 0);
  TqrLoginData out;
  ASSERT_TRUE(qrReadLoginBlock(b.data(), out));
  EXPECT_EQ(out.UserName, "alice");
  EXPECT_EQ(out.Password, "pw");
  EXPECT_EQ(out.Timeout, 5000u);
  EXPECT_EQ(out.ClientVersion, 20705u);
  // Same IV, same block: the check covers the plain text.
  EXPECT_EQ(qrMakeLoginBlock(in, iv), b);
  // A fresh IV each time otherwise.
  EXPECT_NE(qrMakeLoginBlock(in), qrMakeLoginBlock(in));
}

TEST(LoginBlock, DamageFailsTheCheck) {
  TqrLoginBlock b = qrMakeLoginBlock({"bob", "secret", 0, 1});
  // The IV fills bytes 520 to 527, so 519, 520 and 528 test its edges: a changed IV must fail like
  // changed content.
  for (size_t at : {size_t{0}, size_t{300}, size_t{519}, size_t{520}, size_t{528}}) {
    TqrLoginBlock d = b;
    d[at] ^= 0x40;
    TqrLoginData out;
    EXPECT_FALSE(qrReadLoginBlock(d.data(), out)) << at;
  }
}

TEST(LoginBlock, NamesLongerThan255AreRefused) {
  EXPECT_EQ(test::ErrorOf([] { (void)qrMakeLoginBlock({std::string(256, 'u'), "", 0, 0}); }), qrErrInvalidParameter);
  TqrLoginBlock ok = qrMakeLoginBlock({std::string(255, 'u'), std::string(255, 'p'), 0, 0});
  TqrLoginData out;
  ASSERT_TRUE(qrReadLoginBlock(ok.data(), out));
  EXPECT_EQ(out.UserName.size(), 255u);
}

}  // namespace
}  // namespace qr
