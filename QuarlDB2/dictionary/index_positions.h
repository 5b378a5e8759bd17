// Where a path in an index stands, and how a search by key places it: the
// words the engine contract, bookmarks and the index engines share, so that
// a position or action crosses those layers unchanged.
#pragma once

#include <cstdint>

namespace qr {

enum class TqrIndexPathPosition : uint8_t { ippUnknown, ippBof, ippOnCrackBefore, ippOnCrackAfter, ippOnKey, ippEof };

// How a search positions a path on a run of equal keys: the first or last
// of the run, or any of it ("Any"), or the entry beside the run.
enum class TqrSearchKeyAction : uint8_t {
  skaEqualFirst,
  skaGreaterEqual,
  skaGreater,
  skaEqualLast,
  skaSmallerEqual,
  skaSmaller,
  skaAnyEqual,
  skaAnyGreaterEqual,
  skaAnyGreater,
  skaAnySmallerEqual,
  skaAnySmaller
};

}  // namespace qr
