#include "foundation/large_buffer.h"
#include "foundation/kept_scratch.h"
#include "foundation/sanitizers.h"
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <gtest/gtest.h>

using namespace qr;

namespace {

bool Counts(const TqrLargeVector<uint32_t>& v, size_t n) {
  if (v.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (v[i] != i) return false;
  return true;
}

}  // namespace

// A vector on large buffers grows from the heap into mappings and back
// without losing a value, and every byte it was given can be written.
TEST(LargeBuffer, AVectorKeepsItsValuesAcrossTheThreshold) {
  TqrLargeVector<uint32_t> v;
  for (size_t n :
       {size_t{1000}, qrLargeBufferThreshold / 4 - 1, qrLargeBufferThreshold / 4, 3 * qrLargeBufferThreshold / 4 + 5}) {
    const size_t from = v.size();
    v.resize(n);
    std::iota(v.begin() + static_cast<ptrdiff_t>(from), v.end(), static_cast<uint32_t>(from));
    ASSERT_TRUE(Counts(v, n)) << n;
  }
  TqrLargeVector<uint32_t> moved = std::move(v);
  EXPECT_TRUE(Counts(moved, 3 * qrLargeBufferThreshold / 4 + 5));
  moved.resize(10);
  moved.shrink_to_fit();
  EXPECT_TRUE(Counts(moved, 10));
}

TEST(LargeBuffer, BytesAreOwnedOnceAndFreedWithTheirOwner) {
  for (size_t n :
       {size_t{0}, size_t{1}, qrLargeBufferThreshold - 1, qrLargeBufferThreshold, 5 * qrLargeBufferThreshold + 7}) {
    TqrLargeBytes a(n);
    ASSERT_EQ(a.size(), n);
    if (n) {
      a.data()[0] = 1;
      a.data()[n - 1] = 2;
    }
    TqrLargeBytes b = std::move(a);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.size(), n);
    if (n) {
      EXPECT_EQ(b.data()[n - 1], 2);
    }
    a = std::move(b);
    EXPECT_EQ(a.size(), n);
    a.Reset();
    EXPECT_EQ(a.data(), nullptr);
  }
#if !QR_ASAN
  // Mapped buffers start on a 2 MiB boundary.
  TqrLargeBytes big(qrLargeBufferThreshold + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % qrLargeBufferThreshold, 0u);
#endif
}

// Faulting in ahead never changes what a buffer holds, on any span (partial
// pages at either end, spans too small to bother with, nothing at all), and
// the growth helpers keep every value while what they add is writable.
TEST(LargeBuffer, PrefaultingKeepsContentsAndGrowthKeepsValues) {
  const size_t n = 3 * qrLargeBufferThreshold + 123;
  TqrLargeBytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes.data()[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::pair<size_t, size_t> spans[] = {{0, n}, {1, n - 2}, {4095, 4097}, {100, 10}, {n / 2, 0}, {5, 300 << 10}};
  for (const auto& [from, length] : spans) qrLargeBufferPrefault(bytes.data() + from, length);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(bytes.data()[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;

  TqrLargeVector<uint32_t> v;
  for (size_t size : {size_t{10}, qrLargeBufferThreshold / 4 + 1, qrLargeBufferThreshold}) {
    const size_t from = v.size();
    qrResizePrefaulted(v, size);
    std::iota(v.begin() + static_cast<ptrdiff_t>(from), v.end(), static_cast<uint32_t>(from));
    ASSERT_TRUE(Counts(v, size)) << size;
  }
  qrReservePrefaulted(v, 2 * qrLargeBufferThreshold);
  EXPECT_GE(v.capacity(), 2 * qrLargeBufferThreshold);
  EXPECT_TRUE(Counts(v, qrLargeBufferThreshold));
  for (size_t i = v.size(); i < v.capacity(); ++i) v.push_back(static_cast<uint32_t>(i));
  EXPECT_TRUE(Counts(v, v.capacity()));
}

// A kept buffer comes back to the next taker as the same memory; the slot
// is empty while it is out, keeps the larger of two given back, and frees
// at once what is over its limit.
TEST(KeptScratch, HandsTheSameBufferToTheNextTakerWithinItsLimit) {
  TqrKeptScratch<TqrLargeBytes> slot(4 * qrLargeBufferThreshold);
  TqrLargeBytes first = slot.Take();
  EXPECT_EQ(first.data(), nullptr);
  first = TqrLargeBytes(qrLargeBufferThreshold + 1);
  const unsigned char* firstAt = first.data();
  slot.Give(std::move(first), qrLargeBufferThreshold + 1);
  EXPECT_EQ(slot.KeptBytes(), qrLargeBufferThreshold + 1);

  TqrLargeBytes again = slot.Take();
  EXPECT_EQ(again.data(), firstAt);
  EXPECT_EQ(slot.KeptBytes(), 0u);
  // A second operation at the same time gets a buffer of its own.
  EXPECT_EQ(slot.Take().data(), nullptr);

  TqrLargeBytes small(100);
  slot.Give(std::move(small), 100);
  slot.Give(std::move(again), qrLargeBufferThreshold + 1);
  EXPECT_EQ(slot.KeptBytes(), qrLargeBufferThreshold + 1);
  TqrLargeBytes smaller(50);
  slot.Give(std::move(smaller), 50);
  EXPECT_EQ(slot.Take().data(), firstAt);

  slot.Give(TqrLargeBytes(5 * qrLargeBufferThreshold), 5 * qrLargeBufferThreshold);
  EXPECT_EQ(slot.KeptBytes(), 0u);
  slot.Give(TqrLargeBytes(), 0);
  EXPECT_EQ(slot.KeptBytes(), 0u);
}

// A slot for operations that run side by side keeps a value for each, up to
// its count and its limit together, and hands out the largest first; when it
// is full the smallest go.
TEST(KeptScratch, KeepsAValueForEachOfSeveralOperationsWithinCountAndLimit) {
  constexpr size_t kUnit = qrLargeBufferThreshold;
  TqrKeptScratch<TqrLargeBytes> slot(5 * kUnit, 2);
  TqrLargeBytes a(kUnit), b(2 * kUnit);
  const unsigned char* aAt = a.data();
  const unsigned char* bAt = b.data();
  slot.Give(std::move(a), kUnit);
  slot.Give(std::move(b), 2 * kUnit);
  EXPECT_EQ(slot.KeptBytes(), 3 * kUnit);
  TqrLargeBytes first = slot.Take(), second = slot.Take();
  EXPECT_EQ(first.data(), bAt);
  EXPECT_EQ(second.data(), aAt);
  EXPECT_EQ(slot.Take().data(), nullptr);

  slot.Give(std::move(first), 2 * kUnit);
  slot.Give(std::move(second), kUnit);
  // Full: a value no larger than the smallest kept is freed, a larger one
  // takes the smallest's place.
  slot.Give(TqrLargeBytes(kUnit), kUnit);
  EXPECT_EQ(slot.KeptBytes(), 3 * kUnit);
  TqrLargeBytes c(3 * kUnit);
  const unsigned char* cAt = c.data();
  slot.Give(std::move(c), 3 * kUnit);
  // 3 + 2 units fit the limit of 5.
  EXPECT_EQ(slot.KeptBytes(), 5 * kUnit);
  EXPECT_EQ(slot.Take().data(), cAt);
  EXPECT_EQ(slot.Take().data(), bAt);

  // Together over the limit: the smallest go until the rest fits.
  slot.Give(TqrLargeBytes(2 * kUnit), 2 * kUnit);
  slot.Give(TqrLargeBytes(4 * kUnit), 4 * kUnit);
  EXPECT_EQ(slot.KeptBytes(), 4 * kUnit);
}

// A borrowed value goes back to its slot however the borrower leaves, and
// counts as its Bytes() or, without one, its size().
TEST(KeptScratch, ABorrowedValueGoesBackOnEveryExit) {
  TqrKeptScratch<TqrLargeBytes> slot(4 * qrLargeBufferThreshold);
  const unsigned char* at = nullptr;
  try {
    TqrBorrowedScratch<TqrLargeBytes> borrowed(slot);
    borrowed.Value() = TqrLargeBytes(qrLargeBufferThreshold + 9);
    at = borrowed.Value().data();
    throw std::runtime_error("the operation fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(slot.KeptBytes(), qrLargeBufferThreshold + 9);
  {
    TqrBorrowedScratch<TqrLargeBytes> again(slot);
    EXPECT_EQ(again.Value().data(), at);
    EXPECT_EQ(slot.KeptBytes(), 0u);
  }
  EXPECT_EQ(slot.KeptBytes(), qrLargeBufferThreshold + 9);

  struct Counted {
    TqrLargeVector<uint64_t> Words;
    size_t Bytes() const { return Words.capacity() * sizeof(uint64_t); }
  };
  TqrKeptScratch<Counted> counted(size_t{1} << 20);
  {
    TqrBorrowedScratch<Counted> borrowed(counted);
    borrowed.Value().Words.reserve(1000);
  }
  const size_t kept = counted.KeptBytes();
  EXPECT_GE(kept, 1000 * sizeof(uint64_t));
  EXPECT_EQ(counted.Take().Bytes(), kept);
}
