// A stable sort of (word, item) pairs by the word alone: least significant
// byte first, one counting pass per byte, skipping every byte that is the
// same in all words (keys of a narrow range need two or three passes, not
// eight).  Used where a 64-bit prefix orders items and the items themselves
// are only compared where prefixes tie.
//
// Invariants:
//   1. Pairs with equal words keep their input order (each pass is stable).
//   2. Memory: one scratch array as long as the input, reused by callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qr {

using TqrWordItem = std::pair<uint64_t, uint32_t>;

// Sorts items by .first; scratch is resized as needed and left unspecified.
// Any vector of TqrWordItem, whatever its allocator.
template <class Items>
void qrRadixSortByWord(Items& items, Items& scratch) {
  const size_t n = items.size();
  if (n < 2) return;
  uint64_t all = ~uint64_t{0}, any = 0;
  bool ordered = true;
  for (size_t i = 0; i < n; ++i) {
    all &= items[i].first;
    any |= items[i].first;
    if (i > 0 && items[i - 1].first > items[i].first) ordered = false;
  }
  if (ordered) return;
  const uint64_t varying = all ^ any;
  scratch.resize(n);
  Items* from = &items;
  Items* to = &scratch;
  for (uint32_t shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    size_t count[256] = {};
    for (const TqrWordItem& x : *from) ++count[(x.first >> shift) & 0xFF];
    size_t at = 0;
    for (size_t& c : count) {
      const size_t k = c;
      c = at;
      at += k;
    }
    TqrWordItem* out = to->data();
    for (const TqrWordItem& x : *from) out[count[(x.first >> shift) & 0xFF]++] = x;
    std::swap(from, to);
  }
  if (from != &items) items.swap(scratch);
}

}  // namespace qr
