// The quick sort that the engine's lists share.
//
// It stays inside the range it is given and ends whatever the comparison
// answers: a comparison that is no consistent order (one that always answers
// "less", or never "equal") yields some order of the same items, never an
// access outside the list or an endless loop.  For a consistent order it
// makes the same exchanges as the classic two-index split around the middle
// item, so the results of existing sorts do not change.
#pragma once

#include <cstdint>

namespace qr {

// Sorts positions lo..hi.  pick(i) makes position i the pivot of the part
// being split; compare(i) answers the item at i against that pivot (negative,
// 0, positive); exchange(i, j) swaps two positions (i may equal j) and must
// keep the pivot that pick chose, should it be held by position.
template <class Pick, class Compare, class Exchange>
void qrBoundedQuickSort(int32_t lo, int32_t hi, Pick& pick, Compare& compare, Exchange& exchange) {
  while (lo < hi) {
    pick(static_cast<int32_t>(static_cast<uint32_t>(lo + hi) >> 1));
    int32_t i = lo, j = hi;
    while (i <= j) {
      while (i < hi && compare(i) < 0) ++i;
      while (j > lo && compare(j) > 0) --j;
      if (i <= j) {
        exchange(i, j);
        ++i;
        --j;
      }
    }
    // The first split moves both ends, so each part is smaller than lo..hi;
    // recursing into the smaller one keeps the depth logarithmic.
    if (j - lo < hi - i) {
      if (lo < j) qrBoundedQuickSort(lo, j, pick, compare, exchange);
      lo = i;
    } else {
      if (i < hi) qrBoundedQuickSort(i, hi, pick, compare, exchange);
      hi = j;
    }
  }
}

}  // namespace qr
