// The engine's binary search over a sorted run of positions 0..count-1
// (sorted lists, registries, header arrays): the caller compares the element
// at a position with its key, the search picks the positions.  Index pages,
// whose entries sit at a fixed stride and are often not in the processor's
// caches, take the branch-free lower bound below.
//
// Invariant: the midpoint of a range [lo, end) is lo + (end - lo - 1) / 2,
// the lower middle, so when equal elements repeat, which one an exact search
// meets is the same as for the classic closed-range loop the sorted lists
// always used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

struct BinarySearchResult {
  size_t index;  // the equal element found, else where the key would go
  bool found;
};

// `compare(i)` answers the sign of element i against the key: below 0 when
// the element sorts before it, 0 when equal, above 0 when after.  An exact
// search stops at the first equal element it meets; with `firstEqual` it
// goes on to the first of the equal run (a lower bound).
template <class Compare>
BinarySearchResult qrBinarySearch(size_t count, Compare&& compare, bool firstEqual = false) {
  size_t lo = 0, end = count;
  bool found = false;
  while (lo < end) {
    const size_t mid = lo + (end - lo - 1) / 2;
    const int c = compare(mid);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0 || firstEqual) {
      if (c == 0) found = true;
      end = mid;
    } else {
      return {mid, true};
    }
  }
  return {lo, found};
}

// The lower bound over count entries laid out `stride` bytes apart from
// `base` (an index page's slots): the first entry for which `below(entry)`,
// "the entry sorts before the key", is false.  For runs without repeats it
// is the equal element an exact search finds.  The range halves without a
// branch on the comparison, and the two entries the next step may read are
// prefetched, so on a page not yet in the processor's caches the misses of
// successive steps overlap instead of following one another; a mispredicted
// comparison costs no refetch either.
template <class Below>
size_t qrLowerBoundEntries(const uint8_t* base, size_t stride, size_t count, const Below& below) {
  if (count == 0) return 0;
  size_t lo = 0, n = count;
  while (n > 1) {
    const size_t half = n / 2;
    const size_t next = (n - half) / 2;
    if (next > 0) {
      __builtin_prefetch(base + (lo + next - 1) * stride);
      __builtin_prefetch(base + (lo + half + next - 1) * stride);
    }
    const bool step = below(base + (lo + half - 1) * stride);
    lo += step ? half : 0;
    n -= half;
  }
  return lo + (below(base + lo * stride) ? 1 : 0);
}

// The same lower bound when a guess of where it lies is at hand (say, from
// interpolating the key between a page's first and last entries): two
// probes `radius` entries either side of the guess, read side by side,
// bracket it, and the search above finishes inside the bracket.  A good
// guess costs two overlapping misses and a search over a few cache lines
// instead of the halvings that each wait for the one before; a bad one costs
// the two probes and a search of what they leave.
template <class Below>
size_t qrLowerBoundEntriesNear(const uint8_t* base, size_t stride, size_t count, size_t guess, size_t radius,
                               const Below& below) {
  // The lower bound lies in [lo, hi]: entries before lo sort before the key,
  // the entry at hi (when hi < count) does not.
  if (count == 0) return 0;
  guess = guess < count ? guess : count - 1;
  size_t lo = 0, hi = count;
  const size_t left = guess > radius ? guess - radius : 0;
  const size_t right = guess + radius;
  if (right < count) __builtin_prefetch(base + right * stride);
  if (left > 0) {
    if (below(base + left * stride)) {
      lo = left + 1;
    } else {
      hi = left;
    }
  }
  if (right < hi) {
    if (below(base + right * stride)) {
      lo = right + 1;
    } else {
      hi = right;
    }
  }
  return lo + qrLowerBoundEntries(base + lo * stride, stride, hi - lo, below);
}

}  // namespace qr
