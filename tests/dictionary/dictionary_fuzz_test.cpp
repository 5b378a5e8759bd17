// Mutation fuzzing of LoadFromStream: streams of the samples with bytes
// flipped, replaced, cut, inserted and repeated must load or fail with an
// engine error, never crash or read outside the stream (run it under
// AddressSanitizer), and a failure must leave the default dictionary.
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/stream_mutation.h"
#include "tests/support/fuzz_scale.h"
#include <cstring>
#include <random>

using namespace qr;
using namespace qrtest;

namespace {

using Fuzz = DictionaryTest;

}  // namespace

TEST_F(Fuzz, MutatedStreamsLoadOrFailCleanly) {
  DictPtr all = Sample("all");
  all->CheckValid(false);
  const std::vector<std::vector<uint8_t>> seeds = {Save(*all), Save(*NewDictionary())};
  DictPtr fresh = NewDictionary();
  DictPtr d = NewDictionary();
  std::mt19937_64 rng(20705);
  int loaded = 0, failed = 0;
  const int rounds = qr::test::FuzzRounds(100000);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> bytes = seeds[rng() % seeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) MutateStream(bytes, rng);
    try {
      Load(*d, bytes);
      ++loaded;
    } catch (const Exception&) {
      ++failed;
      if (i % 997 == 0) {
        ASSERT_TRUE(d->IsEqual(*fresh)) << "iteration " << i;
      }
    }
  }
  EXPECT_GT(failed, rounds / 2);
  EXPECT_GT(loaded, 0);
}
