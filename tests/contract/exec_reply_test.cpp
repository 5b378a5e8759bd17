/*
 * Pins the bytes of an execution reply's tail and handle in both directions. Each case writes one
 * reply and compares it with golden bytes, then reads those same golden bytes back, so a mistake
 * shared by writer and reader still shows. Shortened copies of the bytes must be refused.
 */
#include "contract/exec_reply.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

std::vector<uint8_t> BytesOf(TqrMemoryStream& s) {
  // Takes the whole stream whatever its position is.
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

qrOwned<TqrMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Writing leaves the position at the end, so without this a reader would find nothing.
  s->SetPosition(0);
  return s;
}

struct TailCase {
  const char* Name;
  bool WithCursor;
  int32_t Version;
  // Numbers are 32 bits, low byte first. The first case holds 7 rows affected, 3 rows read, 2 log
  // lines, then each line's length before its bytes.
  std::vector<uint8_t> Golden;
};

// The tails as clients of both sides of the counts' version read them.
const TailCase kTailCases[] = {
    {"rows affected", false, qrExecReplyCountsVersion,
     {7, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}},
    {"cursor, counts", true, qrExecReplyCountsVersion,
     {1, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}},
    {"cursor, older client", true, qrExecReplyCountsVersion - 1,
     {1, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}},
};

TEST(ExecReply, TailWritesItsLayoutAndReadsBack) {
  for (const TailCase& t : kTailCases) {
    SCOPED_TRACE(t.Name);
    TqrExecReply written;
    written.Live = false;
    written.IndexId = 2;
    // Appears as four 0xFF bytes where the counts are written.
    written.RecordCount = -1;
    written.RowsAffected = 7;
    written.RowsRead = 3;
    written.Log = {"ab", "c"};
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    qrWriteExecReplyTail(*out, t.WithCursor, t.Version, written);
    EXPECT_EQ(BytesOf(*out), t.Golden);

    TqrExecReply read;
    auto in = StreamOf(t.Golden);
    ASSERT_EQ(qrReadExecReplyTail(*in, t.WithCursor, t.Version, read), 0);
    EXPECT_EQ(in->GetPosition(), in->GetSize()) << "the whole tail is taken";
    EXPECT_EQ(read.Live, written.Live);
    EXPECT_EQ(read.RowsRead, 3);
    EXPECT_EQ(read.Log, written.Log);
    // A tail with a cursor has no place for this number, so it must read as -1 although 7 was
    // written.
    EXPECT_EQ(read.RowsAffected, t.WithCursor ? -1 : 7);
    // The index and record count travel only with a cursor and from this version on; otherwise the
    // index reads as -1.
    const bool counts = t.WithCursor && t.Version >= qrExecReplyCountsVersion;
    EXPECT_EQ(read.IndexId, counts ? 2 : -1);
    EXPECT_EQ(read.RecordCount, -1);

    // Tries each length from nothing to one byte short, so a cut inside a number, a length or a
    // text is covered.
    for (size_t cut = 0; cut < t.Golden.size(); ++cut) {
      auto s = StreamOf(std::vector<uint8_t>(t.Golden.begin(), t.Golden.begin() + static_cast<ptrdiff_t>(cut)));
      EXPECT_EQ(qrReadExecReplyTail(*s, t.WithCursor, t.Version, read), qrErrInvalidParameter) << "cut at " << cut;
    }
  }
}

TEST(ExecReply, HandleReadsBackAndAShortHeadIsRefused) {
  qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
  // The high bit is set, so a handle squeezed through a signed or narrower type would not come
  // back equal.
  qrWriteExecReplyHandle(*out, 0x80000001u);
  EXPECT_EQ(BytesOf(*out), (std::vector<uint8_t>{1, 0, 0, 0x80}));
  uint32_t handle = 0;
  auto in = StreamOf(BytesOf(*out));
  ASSERT_TRUE(qrReadExecReplyHandle(*in, handle));
  EXPECT_EQ(handle, 0x80000001u);
  auto shortHead = StreamOf({1, 0, 0});
  EXPECT_FALSE(qrReadExecReplyHandle(*shortHead, handle));
}

}  // namespace
