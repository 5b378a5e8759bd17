// The word sort against std::stable_sort: words that differ in one byte
// only, in the high bytes only, all equal, already ordered, or spread over
// the whole range; equal words must keep their input order.
#include "storage/tables/word_radix_sort.h"
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(WordRadixSort, SortsStablyLikeAStableSortOfTheWords) {
  struct Case {
    const char* what;
    size_t count;
    std::function<uint64_t(std::mt19937_64&, size_t)> word;
  } cases[] = {
      {"empty", 0, [](std::mt19937_64&, size_t) { return uint64_t{0}; }},
      {"one", 1, [](std::mt19937_64& g, size_t) { return g(); }},
      {"all equal", 500, [](std::mt19937_64&, size_t) { return uint64_t{0x8000000000000007}; }},
      {"ordered", 500, [](std::mt19937_64&, size_t i) { return uint64_t{i} * 3; }},
      {"descending", 500, [](std::mt19937_64&, size_t i) { return ~uint64_t{i}; }},
      {"low byte only, many ties", 3000, [](std::mt19937_64& g, size_t) { return g() % 7; }},
      {"high byte only", 3000, [](std::mt19937_64& g, size_t) { return (g() % 5) << 56; }},
      {"signed range around zero", 3000,
       [](std::mt19937_64& g, size_t) { return uint64_t(int64_t(g() % 2001) - 1000) ^ (uint64_t{1} << 63); }},
      {"whole range", 3000, [](std::mt19937_64& g, size_t) { return g(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 g(c.count + 17);
    std::vector<TqrWordItem> items(c.count);
    for (size_t i = 0; i < c.count; ++i) items[i] = {c.word(g, i), static_cast<uint32_t>(i)};
    std::vector<TqrWordItem> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const TqrWordItem& a, const TqrWordItem& b) { return a.first < b.first; });
    std::vector<TqrWordItem> scratch;
    qrRadixSortByWord(items, scratch);
    EXPECT_EQ(items, expected);
  }
}

}  // namespace
}  // namespace qr
