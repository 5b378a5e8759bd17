/*
 * Checks a growable memory stream, a fixed-buffer stream and copying between streams, comparing
 * sizes, positions and addresses with exact figures. Most tests write a computed byte pattern,
 * force the stream to grow, shrink or be destroyed, then compare its memory with the pattern made
 * afresh. Reservation, the address range set aside, and capacity, the part of it ready for use,
 * are checked separately. A thread keeps reservations of destroyed streams for its later ones, so
 * the order in which streams are made and destroyed matters to the address checks.
 */
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include <algorithm>
#include <cstring>
#include <numeric>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

using Stream = qrOwned<TqrMemoryStream>;
Stream NewStream(int64_t reserve = 0) { return Stream(create<TqrMemoryStream>(reserve)); }

// The i / 251 term keeps pages from looking alike. With i * 7 alone the bytes would repeat every
// 256, but byte 0 is 0 and byte 4096 is 16, so a page that ends up in the wrong place is noticed.
std::vector<uint8_t> StreamPattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// The size is compared first, so memcmp runs only when the stream holds exactly n bytes.
bool HoldsPattern(TqrMemoryStream& s, size_t n) {
  auto p = StreamPattern(n);
  return s.GetSize() == static_cast<int64_t>(n) && std::memcmp(s.Memory(), p.data(), n) == 0;
}

}  // namespace

// A request below 65536 gets the default of 524288, while 65536 is taken as it is. Larger ones go
// up: 65537 to 131072, and 1000000 to 1048576, which is 16 x 65536.
TEST(MemoryStream, ReservationFollowsTheRequestedSize) {
  struct Case {
    int64_t requested, initial;
  } cases[] = {{0, 524288}, {65535, 524288}, {65536, 65536}, {65537, 131072}, {1000000, 1048576}};
  for (const auto& c : cases) {
    auto s = NewStream(c.requested);
    EXPECT_EQ(s->InitialReserveSize(), c.initial) << c.requested;
    EXPECT_EQ(s->ReservedSize(), 0) << "nothing reserved before the first write";
    EXPECT_EQ(s->Memory(), nullptr);
    // One byte is enough to make the whole reservation, yet only one page of 4096 bytes becomes
    // capacity.
    uint8_t b = 1;
    ASSERT_EQ(s->Write(&b, 1), 1);
    EXPECT_EQ(s->ReservedSize(), c.initial) << c.requested;
    EXPECT_EQ(s->Capacity(), 4096) << c.requested;
    EXPECT_EQ(s->GetSize(), 1);
  }
}

TEST(MemoryStream, GrowthDoublesTheReservationAndKeepsTheData) {
  auto s = NewStream();
  auto data = StreamPattern(600 * 1024);
  // Written in pieces so that the stream grows many times.
  for (size_t off = 0; off < data.size(); off += 10000) {
    // The last piece is shorter: 614400 bytes make 61 writes of 10000 and one of 4400.
    int32_t n = static_cast<int32_t>(std::min<size_t>(10000, data.size() - off));
    ASSERT_EQ(s->Write(data.data() + off, n), n);
  }
  // 614400 bytes do not fit in 524288, so the reservation doubles once. The capacity is exactly
  // 150 pages of 4096.
  EXPECT_EQ(s->ReservedSize(), 1048576);
  EXPECT_EQ(s->Capacity(), 614400);
  EXPECT_TRUE(HoldsPattern(*s, data.size()));

  auto big = StreamPattern(5 * 1024 * 1024 + 3);
  // Without going back to 0 the write would append after the first 614400 bytes, and both the size
  // and the pattern would differ. The 5 MB and 3 bytes take the reservation from 1 MB through 2
  // and 4 to 8.
  s->SetPosition(0);
  s->WriteBuffer(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(s->ReservedSize(), 8 * 1048576);
  EXPECT_EQ(s->Capacity() % 4096, 0);
  EXPECT_TRUE(HoldsPattern(*s, big.size()));
}

TEST(MemoryStream, GrowthMovesWhenTheFollowingRangeIsTaken) {
  auto s = NewStream();
  auto data = StreamPattern(300000);
  s->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  // Taken before the growth, both to find the end of the 524288-byte reservation and to show
  // afterwards that the memory moved.
  uint8_t* before = static_cast<uint8_t*>(s->Memory());
  // Occupy the page right after the reservation (or find it occupied).
  void* guard = mmap(before + s->ReservedSize(), 4096, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere; such a page is unmapped at once. If the call fails because the range is in use, the
  // range is blocked all the same.
  bool ours = guard == before + s->ReservedSize();
  if (guard != MAP_FAILED && !ours) munmap(guard, 4096);
  auto more = StreamPattern(700000);
  s->SetPosition(0);
  s->WriteBuffer(more.data(), static_cast<int32_t>(more.size()));
  EXPECT_NE(s->Memory(), before);
  // A reservation that moved is a single new mapping and lists no bases, unlike one extended in
  // place, which counts 2 in the next test.
  EXPECT_EQ(s->ReservationBaseCount(), 0u);
  EXPECT_EQ(s->ReservedSize(), 1048576);
  EXPECT_TRUE(HoldsPattern(*s, more.size()));
  if (ours) munmap(guard, 4096);
}

TEST(MemoryStream, GrowthExtendsInPlaceWhenTheFollowingRangeIsFree) {
  // New mappings are placed top-down, right below the lowest one: hold a
  // range that the stream's reservation will lie under, then free it.  Holes
  // elsewhere in the address space can catch the reservation; try again then.
  auto data = StreamPattern(100000);
  auto more = StreamPattern(900000);  // allocated first: it must not take the freed range
  std::vector<Stream> misses;
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The held megabyte leaves room for the growth: a 524288-byte reservation ending where it
    // starts can double into its lower half once it is freed.
    void* hold = mmap(nullptr, 1 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hold, MAP_FAILED);
    auto s = NewStream();
    s->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    uint8_t* before = static_cast<uint8_t*>(s->Memory());
    bool below = before + s->ReservedSize() == hold;
    // Freed before the check, so that both outcomes release it and a miss leaks nothing.
    munmap(hold, 1 << 20);
    if (!below) {
      misses.push_back(std::move(s));  // keep it, so the next try lands elsewhere
      continue;
    }
    s->SetPosition(0);
    s->WriteBuffer(more.data(), static_cast<int32_t>(more.size()));
    EXPECT_EQ(s->Memory(), before);
    // The range now consists of two adjoining mappings of 524288 bytes, and each has to be
    // released by its own base.
    EXPECT_EQ(s->ReservationBaseCount(), 2u);
    EXPECT_EQ(s->ReservedSize(), 1048576);
    EXPECT_TRUE(HoldsPattern(*s, more.size()));
    s->Clear();
    EXPECT_EQ(s->ReservationBaseCount(), 0u);
    // msync fails for an address that is not mapped, which makes it a probe that never touches the
    // memory. Steps of 65536 give 16 probes over both halves.
    EXPECT_EQ(s->Memory(), nullptr);
    // Every base was released: no page of the whole reservation is mapped.
    for (size_t off = 0; off < 1048576; off += 65536) EXPECT_NE(msync(before + off, 4096, MS_ASYNC), 0) << off;
    return;
  }
  GTEST_SKIP() << "no reservation landed below a held range";
}

TEST(MemoryStream, ShrinkingKeepsMemoryAndClearReleasesIt) {
  auto s = NewStream();
  auto data = StreamPattern(20000);
  s->WriteBuffer(data.data(), 20000);
  // Capacity goes up in whole pages: 20000 bytes need 5 pages, or 20480, and the 30000 further
  // down need 8, or 32768.
  EXPECT_EQ(s->Capacity(), 20480);
  s->SetSize(100);
  EXPECT_EQ(s->GetSize(), 100);
  EXPECT_EQ(s->GetPosition(), 100) << "a position past the new end moves to it";
  EXPECT_EQ(s->Capacity(), 20480);
  s->SetCapacity(4096);
  EXPECT_EQ(s->Capacity(), 20480) << "a smaller capacity gives nothing back";
  s->SetSize(30000);
  EXPECT_EQ(s->Capacity(), 32768);
  s->Clear();
  EXPECT_EQ(s->Capacity(), 0);
  EXPECT_EQ(s->ReservedSize(), 0);
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_EQ(s->GetPosition(), 0);
  EXPECT_EQ(s->Memory(), nullptr);
}

// A stream's reservation outlives it in its thread, for the thread's next
// stream: what that stream is given still reads as zeros, its reservation
// and capacity are its own, and a reservation too large to keep, or kept by
// a thread that ended, is unmapped.
TEST(MemoryStream, ANewStreamStartsInTheReservationOfOneDestroyedAndSeesNoneOfItsBytes) {
  uint8_t* old = nullptr;
  {
    auto a = NewStream();
    auto data = StreamPattern(700000);
    a->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    old = static_cast<uint8_t*>(a->Memory());
  }
  auto b = NewStream();
  // Nothing is reserved until a size is set, so this call is what takes over the old range. The
  // 700000 bytes round up to 171 pages, 700416 bytes.
  b->SetSize(700000);
  EXPECT_EQ(b->Memory(), old) << "the reservation of the stream destroyed is taken again";
  EXPECT_EQ(b->ReservedSize(), 1048576);
  EXPECT_EQ(b->Capacity(), 700416);
  const auto* p = static_cast<const uint8_t*>(b->Memory());
  // The first stream filled these same addresses with the pattern, so a byte left uncleared would
  // show here.
  EXPECT_TRUE(std::all_of(p, p + 700000, [](uint8_t c) { return c == 0; }));
  b->SetSize(0);
  // The stream is destroyed with a size of 4096, far below the capacity it had reached.
  b->SetSize(4096);
  b.reset();

  // A smaller stream takes the range trimmed to its own reservation.
  auto c = NewStream(65536);
  uint8_t one = 7;
  ASSERT_EQ(c->Write(&one, 1), 1);
  EXPECT_EQ(c->ReservedSize(), 65536);
  EXPECT_EQ(c->Capacity(), 4096);
  // Uses the reservation to its last byte, so the zero check below covers all of it and not just
  // the first page.
  c->SetSize(65536);
  p = static_cast<const uint8_t*>(c->Memory());
  EXPECT_EQ(p[0], 7);
  EXPECT_TRUE(std::all_of(p + 1, p + 65536, [](uint8_t x) { return x == 0; }));
  auto data = StreamPattern(200000);
  c->SetPosition(0);
  c->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  // 200000 bytes need two doublings from 65536, through 131072 to 262144.
  EXPECT_EQ(c->ReservedSize(), 262144);
  EXPECT_TRUE(HoldsPattern(*c, data.size()));
}

TEST(MemoryStream, StreamsMadeOneAfterAnotherFaultTheirPagesOnce) {
  auto rounds = [](int n) {
    rusage before{}, after{};
    // RUSAGE_THREAD counts the faults of the calling thread alone, so other threads cannot disturb
    // the figure.
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < n; ++i) {
      auto s = NewStream();
      s->SetSize(512 * 1024);
      std::memset(s->Memory(), i, 512 * 1024);
    }
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  // Warms up: the first stream pays for its page faults and leaves its reservation to the measured
  // rounds. Twenty streams on fresh memory would cost about 20 x 128 = 2560 faults.
  rounds(1);
  // Each round writes 128 pages; fresh memory would fault every one.
  EXPECT_LT(rounds(20), 128) << "pages faulted again for every stream";
}

TEST(MemoryStream, ReservationsNotKeptAreUnmapped) {
  auto mapped = [](uint8_t* at) { return msync(at, 4096, MS_ASYNC) == 0; };
  uint8_t* large = nullptr;
  {
    auto s = NewStream();
    s->SetSize(3 * 1024 * 1024);
    large = static_cast<uint8_t*>(s->Memory());
  }
  EXPECT_FALSE(mapped(large)) << "a reservation above 1 MB is not kept";

  // Two are kept: of three destroyed in turn, the first goes.
  uint8_t* first = nullptr;
  {
    // All three live at the same time, so each has a reservation of its own. The explicit resets
    // fix the order; leaving the scope would destroy them in reverse, with a last.
    auto a = NewStream(), b = NewStream(), c = NewStream();
    for (auto* s : {a.get(), b.get(), c.get()}) s->SetSize(4096);
    first = static_cast<uint8_t*>(a->Memory());
    a.reset();
    b.reset();
    c.reset();
  }
  EXPECT_FALSE(mapped(first));

  uint8_t* inThread = nullptr;
  std::thread([&] {
    auto s = NewStream();
    s->SetSize(4096);
    inThread = static_cast<uint8_t*>(s->Memory());
    s.reset();
    EXPECT_TRUE(mapped(inThread)) << "kept while the thread runs";
  }).join();
  // The join comes first, so the thread's own clean-up at exit is finished and the pointer it
  // wrote can be read.
  EXPECT_FALSE(mapped(inThread)) << "unmapped when the thread ended";
}

TEST(MemoryStream, PositionsOutsideTheData) {
  auto s = NewStream();
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Seeking past the end leaves the size alone. The write of 4 bytes at 10 then makes it 14, from
  // which the two seeks below give 12 and 13.
  EXPECT_EQ(s->Seek(10, soBeginning), 10);
  EXPECT_EQ(s->Write(buf, 4), 4);
  EXPECT_EQ(s->GetSize(), 14) << "a write past the end sets the size to the end of the write";
  EXPECT_EQ(s->Seek(-2, soEnd), 12);
  EXPECT_EQ(s->Seek(1, soCurrent), 13);
  s->SetPosition(20);
  EXPECT_EQ(s->Read(buf, 4), 0) << "reading beyond the size";
  s->SetPosition(-1);
  EXPECT_EQ(s->Read(buf, 4), 0);
  EXPECT_EQ(s->Write(buf, 4), 0) << "writing at a negative position";
  s->SetPosition(0);
  EXPECT_EQ(s->Read(buf, -1), 0);
  EXPECT_EQ(s->Write(buf, -1), 0);
  EXPECT_EQ(s->Write(buf, 0), 0) << "position + count not positive";
  // 2147483645 + 4 is past 2147483647, so the end of the write has to be worked out without
  // wrapping in 32 bits.
  s->SetPosition(INT32_MAX - 2);
  EXPECT_EQ(s->Write(buf, 4), 0) << "an end past 2^31 - 1 writes nothing";
  EXPECT_EQ(s->GetSize(), 14);
  s->SetPosition(12);
  // Two bytes lie between 12 and 14. The position is then at the end, where ReadBuffer throws
  // because it cannot deliver its full count.
  EXPECT_EQ(s->Read(buf, 8), 2) << "a read stops at the size";
  EXPECT_THROW(s->ReadBuffer(buf, 1), EReadError);
}

TEST(MemoryStream, ReservationLimitRaisesOutOfMemory) {
  // Making the stream succeeds, since nothing is reserved yet; the limit shows at the first write,
  // which must leave the stream empty.
  auto s = NewStream(int64_t{1} << 30);  // 1 GB: above the doubling limit
  uint8_t b = 0;
  EXPECT_THROW(s->Write(&b, 1), EOutOfMemory);
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_EQ(s->Memory(), nullptr);
  EXPECT_THROW(s->SetSize(-1), EStreamError);
}

TEST(StaticMemoryStream, WritesAreClippedAtTheBuffersEnd) {
  uint8_t buffer[6] = {};
  qrOwned<TqrStaticMemoryStream> s(create<TqrStaticMemoryStream>(buffer, 6));
  uint8_t src[4] = {1, 2, 3, 4};
  // Two bytes of room remain at position 4, so half of the source is written and the rest dropped.
  s->SetPosition(4);
  EXPECT_EQ(s->Write(src, 4), 2);
  EXPECT_EQ(s->GetPosition(), 6);
  EXPECT_EQ(s->Write(src, 4), 0);
  EXPECT_EQ(s->GetSize(), 6);
  EXPECT_EQ(buffer[4], 1);
  EXPECT_EQ(buffer[5], 2);
  s->SetPosition(0);
  uint8_t out[6];
  // Asks for more than either buffer holds; the clipping to 6 is what keeps the read inside out.
  // It also leaves the position at the end, so WriteBuffer has no room and throws.
  EXPECT_EQ(s->Read(out, 10), 6);
  EXPECT_THROW(s->WriteBuffer(src, 4), EWriteError);
  EXPECT_THROW(s->SetSize(10), EStreamError);
}

TEST(Stream, CopyFromCopiesWholeSourceOrCount) {
  auto a = NewStream(), b = NewStream();
  auto data = StreamPattern(100000);
  a->WriteBuffer(data.data(), 100000);
  // The source stands at its end after the write, so a count of 0 must go back to its start to
  // copy all 100000 bytes.
  EXPECT_EQ(b->CopyFrom(a.get(), 0), 100000);
  EXPECT_TRUE(HoldsPattern(*b, 100000));
  // Only 10 bytes are left from here, so a count of 20 cannot be met and the copy throws instead
  // of stopping short.
  a->SetPosition(99990);
  EXPECT_THROW(b->CopyFrom(a.get(), 20), EReadError);
}
