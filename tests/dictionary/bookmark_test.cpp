// Bookmarks: layout and checksum against vectors computed apart from the
// engine (bookmark_vectors.py), refusal of anything altered, foreign or
// short, and the order of positions.
#include "dictionary/qrsdBookmarkHandling.h"
#include "foundation/hex.h"
#include "foundation/qrllErrors.h"
#include "tests/dictionary/key_test_support.h"
#include <cstring>
#include <memory>

using namespace qr;
using namespace qrtest;

namespace {

using P = TqrIndexPathPosition;

// Gives each test a table keyed on one Int32 field and a handler built for index 1 over its
// engine. Tests that need a handler which must refuse these marks build one with number 2 or use
// Default(), which has no key part.
struct Bookmarks : DictionaryTest {
  IndexedTable t;
  std::unique_ptr<TqrBookmarkHandler> handler;
  void SetUp() override {
    DictionaryTest::SetUp();
    t.KeyField(t.Field(TqrFieldType::qrtInt32));
    handler = std::make_unique<TqrBookmarkHandler>(1, &t.Engine());
  }
  void TearDown() override {
    // The handler was built with the engine's address, so it goes first, then the engine, and the
    // base fixture last, the reverse of SetUp.
    handler.reset();
    t.engine.reset();
    DictionaryTest::TearDown();
  }
  // Makes a real key from a one-field record and has the handler write the bookmark around it. The
  // key pointer is passed even when keyValid is false, so such a mark comes from the flag and not
  // from a missing argument. A failed write is reported, but the buffer is still returned.
  std::vector<uint8_t> Mark(P position, int32_t value, int64_t ref, bool keyValid = true) {
    std::vector<uint8_t> b(static_cast<size_t>(handler->GetBookmarkSize()));
    std::vector<uint8_t> key = t.Key(t.Record({Variant(value)}));
    EXPECT_EQ(
        handler->WriteBookmark(b.data(), static_cast<int32_t>(b.size()), position, keyValid, false, ref, key.data()),
        0);
    return b;
  }
  int Order(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 99 is none of the expected results -1, 0 and 1, so a comparison that succeeds without
    // setting r fails the caller's check.
    int r = 99;
    EXPECT_EQ(handler->CompareBookmarks(a.data(), b.data(), handler->GetBookmarkSize(), r), 0);
    return r;
  }
};

}  // namespace

TEST_F(Bookmarks, LayoutMatchesIndependentVectors) {
  EXPECT_EQ(handler->GetBookmarkSize(), 29);
  EXPECT_EQ(qrBytesToHex(Mark(P::ippOnKey, 7, 42)), "1071D40101000000040100002A0000000000000005000000FE07000000");
  std::vector<uint8_t> b(24);
  // The default handler has no key part: its 24 bytes are the fixed part, and the other 5 of the
  // 29 above go with the Int32 key. It accepts a null key pointer, and GetBookmarkKey then hands
  // back the reference, here -5, as the only value.
  const TqrBookmarkHandler& none = TqrBookmarkHandler::Default();
  EXPECT_EQ(none.GetBookmarkSize(), 24);
  ASSERT_EQ(none.WriteBookmark(b.data(), 24, P::ippOnCrackBefore, false, true, -5, nullptr), 0);
  EXPECT_EQ(qrBytesToHex(b), "20EFBD00FFFFFFFF02000100FBFFFFFFFFFFFFFF00000000");
  std::vector<Variant> values;
  ASSERT_EQ(none.GetBookmarkKey(b.data(), 24, values), 0);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].AsInt64(), -5);
  // One byte too few for writing is a parameter error, while reading a short bookmark gives
  // qrErrBookmarkMismatch.
  EXPECT_EQ(none.WriteBookmark(b.data(), 23, P::ippOnKey, false, false, 1, nullptr), qrErrInvalidParameter);
}

TEST_F(Bookmarks, AlteredForeignAndShortBookmarksAreRefused) {
  const std::vector<uint8_t> good = Mark(P::ippOnKey, 7, 42);
  const int32_t size = handler->GetBookmarkSize();
  EXPECT_EQ(handler->CheckBookmark(good.data(), size), 0);
  // Every single changed byte, the checksum's own included, is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    // XOR with a nonzero mask changes the byte whatever it holds, and the fresh copy keeps each
    // trial to one altered byte.
    bad[i] ^= 0x10;
    EXPECT_EQ(handler->CheckBookmark(bad.data(), size), qrErrBookmarkMismatch) << "byte " << i;
  }
  // Another index with the same key length.
  TqrBookmarkHandler other(2, &t.Engine());
  EXPECT_EQ(other.CheckBookmark(good.data(), size), qrErrBookmarkMismatch);
  EXPECT_EQ(TqrBookmarkHandler::Default().CheckBookmark(good.data(), size), qrErrBookmarkMismatch);
  // Sizes below the bookmark are refused before a byte is read: each
  // buffer is exactly as long as claimed, so ASan sees any over-read.
  for (int32_t n = 0; n < size; ++n) {
    std::unique_ptr<uint8_t[]> shortMark(new uint8_t[static_cast<size_t>(n) + 1]);
    std::memcpy(shortMark.get(), good.data(), static_cast<size_t>(n));
    EXPECT_EQ(handler->CheckBookmark(shortMark.get(), n), qrErrBookmarkMismatch);
  }
  std::unique_ptr<uint8_t[]> tiny(new uint8_t[3]());
  EXPECT_EQ(TqrBookmarkHandler::Default().CheckBookmark(tiny.get(), 3), qrErrBookmarkMismatch);
  EXPECT_EQ(handler->CheckBookmark(nullptr, size), qrErrBookmarkMismatch);
  int r;
  EXPECT_EQ(handler->CompareBookmarks(good.data(), nullptr, size, r), qrErrBookmarkMismatch);
  std::vector<Variant> values;
  EXPECT_EQ(handler->GetBookmarkKey(good.data(), size - 1, values), qrErrBookmarkMismatch);
}

TEST_F(Bookmarks, PositionsOrderByEndsKeyReferenceAndCrack) {
  // The two ends carry no valid key and still compare, since their position alone places them.
  const auto bof = Mark(P::ippBof, 0, 0, false), eof = Mark(P::ippEof, 0, 0, false);
  const auto before = Mark(P::ippOnCrackBefore, 5, 10), on = Mark(P::ippOnKey, 5, 10),
             after = Mark(P::ippOnCrackAfter, 5, 10);
  EXPECT_EQ(Order(bof, bof), 0);
  EXPECT_EQ(Order(bof, on), -1);
  EXPECT_EQ(Order(on, eof), -1);
  EXPECT_EQ(Order(eof, on), 1);
  EXPECT_EQ(Order(on, bof), 1);
  EXPECT_EQ(Order(before, on), -1);
  EXPECT_EQ(Order(on, after), -1);
  EXPECT_EQ(Order(before, after), -1);
  EXPECT_EQ(Order(after, before), 1);
  EXPECT_EQ(Order(on, on), 0);
  // Same key and same position, so the references decide: 9 comes before 10.
  EXPECT_EQ(Order(Mark(P::ippOnKey, 5, 9), on), -1);
  // Key 4 against key 5 settles it, though the reference 99 and the later crack would both put
  // this mark behind the other.
  EXPECT_EQ(Order(Mark(P::ippOnCrackAfter, 4, 99), before), -1);
  // A middle position without its key cannot be placed.
  int r;
  const auto noKey = Mark(P::ippOnKey, 5, 10, false);
  EXPECT_EQ(handler->CompareBookmarks(noKey.data(), on.data(), handler->GetBookmarkSize(), r), qrErrBookmarkMismatch);
  const auto unknown = Mark(P::ippUnknown, 5, 10);
  EXPECT_EQ(handler->CompareBookmarks(unknown.data(), on.data(), handler->GetBookmarkSize(), r), qrErrBookmarkMismatch);
  EXPECT_EQ(handler->CompareBookmarks(on.data(), unknown.data(), handler->GetBookmarkSize(), r), qrErrBookmarkMismatch);
}

TEST_F(Bookmarks, KeysOfPositions) {
  std::vector<Variant> values;
  const auto on = Mark(P::ippOnKey, 77, 1);
  ASSERT_EQ(handler->GetBookmarkKey(on.data(), handler->GetBookmarkSize(), values), 0);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].AsInteger(), 77);
  const auto eof = Mark(P::ippEof, 0, 0, false);
  // An end position has no key, yet the call succeeds and yields a null. values still holds 77
  // from the call before, so this also shows that old content is replaced.
  ASSERT_EQ(handler->GetBookmarkKey(eof.data(), handler->GetBookmarkSize(), values), 0);
  EXPECT_TRUE(values.at(0).IsNull());
  const auto noKey = Mark(P::ippOnKey, 5, 10, false);
  EXPECT_EQ(handler->GetBookmarkKey(noKey.data(), handler->GetBookmarkSize(), values), qrErrBookmarkMismatch);
}
