// One random change of a stream for the mutation fuzz tests: a bit
// flipped, a byte or 32-bit value replaced by one that often matters to a
// reader, bytes cut, inserted or repeated, or the end cut off.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace qrtest {

inline const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                0x0C, 0x12, 0x13, 0x14, 0x7F, 0x80, 0xFE, 0xFF};
inline const int32_t kInterestingInts[] = {0, -1, 1, 64, 65, 255, 256, 0x7FFF, 0x7FFFFFFF, INT32_MIN, 0x40000000};

inline void MutateStream(std::vector<uint8_t>& b, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  switch (rng() % 7) {
    case 0:
      if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!b.empty()) b[pick(b.size())] = kInteresting[pick(sizeof kInteresting)];
      break;
    case 2:
      if (b.size() >= 4) {
        int32_t v = kInterestingInts[pick(std::size(kInterestingInts))];
        std::memcpy(&b[pick(b.size() - 3)], &v, 4);
      }
      break;
    case 3: {
      size_t at = pick(b.size()), n = 1 + pick(16);
      b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), at + n)));
      break;
    }
    case 4: {
      size_t at = pick(b.size() + 1), n = 1 + pick(8);
      for (size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
      break;
    }
    case 5: {
      if (b.empty()) break;
      size_t at = pick(b.size()), n = 1 + pick(std::min<size_t>(64, b.size() - at));
      std::vector<uint8_t> chunk(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
      b.insert(b.begin() + static_cast<ptrdiff_t>(pick(b.size() + 1)), chunk.begin(), chunk.end());
      break;
    }
    default:
      b.resize(pick(b.size() + 1));
      break;
  }
}

}  // namespace qrtest
