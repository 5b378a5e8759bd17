// The reply queue: order of plain and compound messages, the first-part
// error rule, and the split of malformed compound bodies (which must neither
// loop nor read outside the body).
#include "foundation/little_endian.h"
#include "transport/qrllDataMessageQueue.h"
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using qr::TqrDataMessageQueue;

struct PartSpec {
  uint32_t id;
  uint32_t size;  // as written in the header (may lie)
  int32_t error;
  std::string data;
};

// Lays the parts end to end, each a 12-byte little-endian header of id, size and error followed by
// its data. The size is written as given and not computed, which lets a case lie about it;
// trailing appends bytes that belong to no part.
std::vector<uint8_t> RawParts(const std::vector<PartSpec>& parts, size_t trailing = 0) {
  std::vector<uint8_t> body;
  for (const PartSpec& p : parts) {
    uint8_t h[12];
    qr::qrPutLE32(h, p.id);
    qr::qrPutLE32(h + 4, p.size);
    qr::qrPutLE32(h + 8, static_cast<uint32_t>(p.error));
    body.insert(body.end(), h, h + 12);
    body.insert(body.end(), p.data.begin(), p.data.end());
  }
  body.insert(body.end(), trailing, 0xAB);
  return body;
}

// A well-formed part: its size counts the header too, so "rec" gives 12 + 3 = 15 and empty data
// gives 12. Braced initialisers are evaluated left to right, so the size is read before data is
// moved away.
PartSpec Part(uint32_t id, int32_t error, std::string data) {
  return {id, static_cast<uint32_t>(12 + data.size()), error, std::move(data)};
}

struct Popped {
  uint32_t id;
  int32_t error;
  std::string data;
  bool operator==(const Popped&) const = default;
};

std::vector<Popped> Drain(TqrDataMessageQueue& q) {
  std::vector<Popped> out;
  while (auto m = q.Pop()) out.push_back({m->MessageId, m->ErrorCode, std::string(m->Data.begin(), m->Data.end())});
  return out;
}

TEST(DataMessageQueue, PopOnEmptyQueueIsNil) {
  TqrDataMessageQueue q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Pop(), nullptr);
  q.DropFront();  // nothing to drop, nothing breaks
}

TEST(DataMessageQueue, CompoundPartsTakeTheCompoundsPlaceInOrder) {
  TqrDataMessageQueue q;
  int owner = 0;
  q.Push(&owner, 0x101, 7, 0, "A", 1);
  auto c = RawParts({Part(0x321, 0, "rec"), Part(0x311, 0, "bm")});
  q.Push(&owner, 255, 7, 0, c.data(), static_cast<uint32_t>(c.size()));
  q.Push(&owner, 0x102, 7, 0, "B", 1);
  auto first = q.Pop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->MessageId, 0x101u);
  // The compound itself is never handed out. Its parts take over its owner and session handle, and
  // the plain message pushed after it waits behind both.
  auto p1 = q.Pop();
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->Owner, &owner);
  EXPECT_EQ(p1->SessionHandle, 7u);
  EXPECT_EQ(Drain(q), (std::vector<Popped>{{0x311, 0, "bm"}, {0x102, 0, "B"}}));
}

TEST(DataMessageQueue, CompoundSplitting) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::vector<Popped> expected;
  };
  // The walk ends at the first part that is shorter than its header or does not fit in the rest of
  // the body, and keeps the parts before it. In the size 100 case, "a" takes 13 bytes and only 12
  // + 5 = 17 remain, so "a" is all that comes out.
  const Case cases[] = {
      {"first part failed: later parts dropped",
       RawParts({Part(0x331, 10245, ""), Part(0x321, 0, "r"), Part(0x311, 0, "b")}),
       {{0x331, 10245, ""}}},
      {"later part failed: every part kept with its code",
       RawParts({Part(0x331, 0, "x"), Part(0x321, 8708, ""), Part(0x311, 0, "b")}),
       {{0x331, 0, "x"}, {0x321, 8708, ""}, {0x311, 0, "b"}}},
      {"part of size 12 has no data", RawParts({Part(0x375, 0, "")}), {{0x375, 0, ""}}},
      {"part size 0 stops the walk", RawParts({Part(0x301, 0, "ok"), {0x302, 0, 0, "zz"}}), {{0x301, 0, "ok"}}},
      {"part size 4 stops the walk", RawParts({{0x302, 4, 0, "zzzz"}}), {}},
      {"part running past the body", RawParts({Part(0x301, 0, "a"), {0x302, 100, 0, "short"}}), {{0x301, 0, "a"}}},
      {"huge part size does not wrap", RawParts({{0x302, 0xFFFFFFF8u, 0, "x"}}), {}},
      {"trailing bytes shorter than a header", RawParts({Part(0x301, 0, "a")}, 5), {{0x301, 0, "a"}}},
      {"nested compound part stops the walk", RawParts({Part(0x301, 0, "a"), Part(255, 0, "")}), {{0x301, 0, "a"}}},
      {"empty compound body yields nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqrDataMessageQueue q;
    q.Push(nullptr, 255, 1, 0, c.body.data(), static_cast<uint32_t>(c.body.size()));
    // A plain message behind the compound shows that a malformed or empty body is consumed without
    // holding up what follows.
    q.Push(nullptr, 0x999, 1, 0, nullptr, 0);
    std::vector<Popped> expected = c.expected;
    expected.push_back({0x999, 0, ""});
    EXPECT_EQ(Drain(q), expected);
  }
}

TEST(DataMessageQueue, WriteCompoundPartRoundTripsThroughTheQueue) {
  // Three parts of 15, 14 and 12 bytes, 41 in all. Each call returns the address just past its
  // part, so p must end exactly at the end of body.
  std::vector<uint8_t> body(12 + 3 + 12 + 2 + 12);
  uint8_t* p = body.data();
  p = qr::qrWriteCompoundPart(p, 0x321, 0, "rec", 3);
  // Data already in place is not copied over itself.
  std::memcpy(p + 12, "bm", 2);
  // The argument p + 12 is worked out before p is assigned, so it points at the data area of the
  // part being written.
  p = qr::qrWriteCompoundPart(p, 0x311, 0, p + 12, 2);
  p = qr::qrWriteCompoundPart(p, 0x316, 9, nullptr, 0);
  ASSERT_EQ(p, body.data() + body.size());
  TqrDataMessageQueue q;
  q.Push(nullptr, 255, 0, 0, body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(Drain(q), (std::vector<Popped>{{0x321, 0, "rec"}, {0x311, 0, "bm"}, {0x316, 9, ""}}));
  // Without data the area is zero-filled.
  std::vector<uint8_t> z(16, 0xEE);
  (void)qr::qrWriteCompoundPart(z.data(), 1, 0, nullptr, 4);
  // The 0xEE fill makes it visible whether the four bytes behind the header were really written.
  EXPECT_EQ(std::vector<uint8_t>(z.begin() + 12, z.end()), std::vector<uint8_t>(4, 0));
}

}  // namespace
