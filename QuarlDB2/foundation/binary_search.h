// The engine's one binary search over a sorted run of positions 0..count-1
// (index pages, sorted lists, registries, header arrays): the caller
// compares the element at a position with its key, the search picks the
// positions.
//
// Invariant: the midpoint of a range [lo, end) is lo + (end - lo - 1) / 2,
// the lower middle, so when equal elements repeat, which one an exact search
// meets is the same as for the classic closed-range loop the sorted lists
// always used.
#pragma once

#include <cstddef>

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

}  // namespace qr
