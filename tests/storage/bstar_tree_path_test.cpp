// Navigation in the B*-tree: search actions, steps with filters and bounds,
// refresh after deletes through another path, record numbers, estimates,
// iteration and bookmarks.
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/qrllErrors.h"
#include "tests/storage/bstar_tree_support.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using P = TqrIndexPathPosition;
using A = TqrSearchKeyAction;

// Accepts keys whose integer value is even.
class EvenKeys : public TqrBaseFilterEngine {
  QR_CLASS(EvenKeys, TqrBaseFilterEngine)
 public:
  // The key engine is borrowed: the filter stores the bare pointer and frees nothing, so the index
  // that owns the engine has to outlive it.
  explicit EvenKeys(TqrBaseKeyEngine* keys) : keys_(keys) {}
  TqrBaseFilterDescriptor* GetDescriptor() const override { return nullptr; }
  // The key is decoded through the index's own key engine, so the test does not depend on how
  // integers are laid out in key bytes. Null is ruled out before the integer is read. Zero and
  // negative even values pass, since -4 % 2 is 0.
  bool MatchRecord(const uint8_t* key) override {
    Variant v;
    keys_->KeyToVariant(key, 0, v);
    return !v.IsNull() && v.AsInteger() % 2 == 0;
  }

 private:
  TqrBaseKeyEngine* keys_;
};

struct Paths : Tree {
  // Shared by the test body and the helpers. Fill replaces it, so anything bound to *t, such as a
  // TqrBlockIndexTransaction, has to be made after Fill.
  qrOwned<ServerTransaction> t;

  // Index i holds, for each (value, count), count entries of value with
  // references value * 1000 + 1.. in order.
  void Fill(int32_t i, const std::vector<std::pair<int32_t, int32_t>>& runs) {
    // Each call starts a new transaction, even for an empty list of runs. Tests that insert their
    // own keys call Fill(0, {}) for just that effect.
    t = Begin();
    TqrBlockIndexTransaction it(*t);
    // The reference tells both the value and the place in its run: the third entry of value 2 is
    // 2003. A run of more than 1000 entries reaches into the next value's numbers, as entry 1001
    // of value 1 gets 2001, but key and reference together still differ.
    for (auto [value, count] : runs)
      for (int32_t k = 1; k <= count; ++k) ASSERT_TRUE(Index(i).InsertKey(it, Key(i, value).data(), value * 1000 + k));
  }
  // Decodes the key held in the path instead of deriving the value from RefNr, so it works both
  // for references of the form value * 1000 + k and for v + 1. It means something only while the
  // path is on an entry.
  int64_t ValueOf(int32_t i, const TqrStaticKeyBstarTreeIndexPath& path) {
    Variant v;
    Index(i).KeyEngine().KeyToVariant(path.Key, 0, v);
    return v.AsInteger();
  }
  void TearDown() override {
    // The transaction was begun through the base fixture, so it is let go before the base takes
    // its own state down. Most tests here leave it open and rely on this.
    t.reset();
    Tree::TearDown();
  }
};

struct SearchCase {
  A action;
  int32_t key;
  bool answer;
  P position;
  int64_t ref;  // of the entry the path is on or next to; 0 at an end
};

// Runs the rows in order on one path, without a filter and with reference 0. Since the path is
// reused, each row after the first also shows that a search replaces whatever position the row
// before it left.
void RunSearchTable(Paths& f, int32_t index, const std::vector<SearchCase>& cases) {
  auto& engine = f.Index(index);
  auto path = engine.CreateIndexPath();
  for (const SearchCase& c : cases) {
    const std::vector<uint8_t> key = f.Key(index, c.key);
    const bool answer = engine.FindKey(f.t.get(), key.data(), nullptr, c.action, *path, 0, 0, 0);
    const std::string what = "action " + std::to_string(int(c.action)) + " key " + std::to_string(c.key);
    EXPECT_EQ(answer, c.answer) << what;
    EXPECT_EQ(path->Position, c.position) << what;
    // At either end there is no entry to compare, so rows with ref 0 check the answer and the
    // position alone.
    if (c.ref) {
      EXPECT_EQ(path->RefNr, c.ref) << what;
    }
  }
}

}  // namespace

TEST_F(Paths, SearchActionsOnRunsOfEqualKeys) {
  // The index holds 1001, then 2001 to 2003, then 3001. In the table only the equal actions answer
  // false for a missing key, and they stop on the crack beside the nearest entry: 4 lands after
  // 3001 and 0 before 1001. The other actions answer true even where nothing qualifies and stand
  // at an end instead, as with greater-or-equal 4 at ippEof.
  Fill(1, {{1, 1}, {2, 3}, {3, 1}});
  RunSearchTable(*this, 1,
                 {{A::skaEqualFirst, 2, true, P::ippOnKey, 2001},
                  {A::skaEqualLast, 2, true, P::ippOnKey, 2003},
                  {A::skaGreater, 2, true, P::ippOnKey, 3001},
                  {A::skaSmaller, 2, true, P::ippOnKey, 1001},
                  {A::skaAnySmaller, 2, true, P::ippOnKey, 1001},
                  {A::skaAnyGreater, 2, true, P::ippOnKey, 3001},
                  {A::skaGreaterEqual, 2, true, P::ippOnKey, 2001},
                  {A::skaSmallerEqual, 2, true, P::ippOnKey, 2003},
                  {A::skaEqualFirst, 4, false, P::ippOnCrackAfter, 3001},
                  {A::skaEqualLast, 0, false, P::ippOnCrackBefore, 1001},
                  {A::skaGreaterEqual, 4, true, P::ippEof, 0},
                  {A::skaSmaller, 1, true, P::ippBof, 0},
                  {A::skaGreater, 0, true, P::ippOnKey, 1001},
                  {A::skaSmallerEqual, 9, true, P::ippOnKey, 3001}});
}

TEST_F(Paths, AnyActionsStayOnAUniqueKey) {
  // With one entry per value in index 0, the "any" actions stay on 2001, whereas in the run test
  // on index 1 the same skaAnyGreater and skaAnySmaller leave the run for 3001 and 1001. The
  // strict actions leave the key in both.
  Fill(0, {{1, 1}, {2, 1}, {3, 1}});
  RunSearchTable(*this, 0,
                 {{A::skaAnyGreater, 2, true, P::ippOnKey, 2001},
                  {A::skaAnySmaller, 2, true, P::ippOnKey, 2001},
                  {A::skaAnyGreaterEqual, 2, true, P::ippOnKey, 2001},
                  {A::skaAnySmallerEqual, 2, true, P::ippOnKey, 2001},
                  {A::skaGreater, 2, true, P::ippOnKey, 3001},
                  {A::skaSmaller, 2, true, P::ippOnKey, 1001}});
}

TEST_F(Paths, SearchActionsOnRunsCrossingLeaves) {
  // Three times a leaf's capacity forces every run over at least three leaves, so its first and
  // last entries lie in different leaves and a search for one of them cannot be settled within the
  // leaf where it finds the other.
  const int32_t run = static_cast<int32_t>(Index(1).Geometry().LeafCapacity) * 3;
  Fill(1, {{1, run}, {2, run}, {3, run}});
  RunSearchTable(*this, 1,
                 {{A::skaEqualFirst, 2, true, P::ippOnKey, 2001},
                  {A::skaEqualLast, 2, true, P::ippOnKey, 2000 + run},
                  {A::skaGreater, 2, true, P::ippOnKey, 3001},
                  {A::skaSmaller, 2, true, P::ippOnKey, 1000 + run},
                  {A::skaGreaterEqual, 2, true, P::ippOnKey, 2001},
                  {A::skaSmallerEqual, 2, true, P::ippOnKey, 2000 + run},
                  {A::skaEqualFirst, 4, false, P::ippOnCrackAfter, 3000 + run}});
  // A reference orders equal keys when the entries carry one.
  auto path = Index(1).CreateIndexPath();
  // The wanted entry has about one and a half leaves' worth of equal keys on either side, so it is
  // in neither the leaf where the run starts nor the one where it ends. The key alone could not
  // lead there.
  ASSERT_TRUE(Index(1).FindKey(t.get(), Key(1, 2).data(), nullptr, A::skaEqualFirst, *path, 2000 + run / 2, 0, 0));
  EXPECT_EQ(path->RefNr, 2000 + run / 2);
}

// The first entry of a run, found with and without the even-key filter,
// against the model: runs of one to five entries (long ones crossing
// leaves), every present value for both first-entry actions, and the gaps
// for greater-or-equal.  A filtered search goes on to the first accepted
// entry at or after the run's start, past the run where it accepts none.
TEST_F(Paths, FirstOfARunMatchesTheModelWithAndWithoutAFilter) {
  // The seed is fixed and the raw generator output is used with a modulus, not a library
  // distribution, so the same runs come out with every standard library.
  std::mt19937 rng(11);
  std::vector<std::pair<int32_t, int32_t>> runs;
  // A step of one or two leaves random gaps among the values, which the greater-or-equal searches
  // below need as absent keys.
  for (int32_t v = 1; v < 1500; v += 1 + int32_t(rng() % 2)) runs.push_back({v, 1 + int32_t(rng() % 5)});
  // The last value is even, so a filtered search from any value up to 1600 still has an entry to
  // accept. Its length of two leaf capacities gives a run that has to cross a leaf boundary.
  runs.push_back({1600, int32_t(Index(1).Geometry().LeafCapacity) * 2});
  Fill(1, runs);
  // Built in ascending value and reference order, the order the index is expected to keep. The
  // lower_bound below depends on it.
  std::vector<std::pair<int64_t, int64_t>> model;  // value, reference
  for (auto [v, n] : runs)
    for (int32_t k = 1; k <= n; ++k) model.push_back({v, int64_t(v) * 1000 + k});
  EvenKeys even(&Index(1).KeyEngine());
  even.SetActive(true);
  auto path = Index(1).CreateIndexPath();
  for (const bool filtered : {false, true})
    for (int32_t v = 0; v <= 1601; ++v) {
      // The comparison looks at the value only, so the 0 given as the probe's count plays no part.
      const bool present = std::binary_search(runs.begin(), runs.end(), std::pair<int32_t, int32_t>{v, 0},
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
      // References start at value * 1000 + 1, so the probe {v, 0} sorts before the whole run of v
      // and lands on its first entry, or on the next present value if v is a gap.
      size_t m = size_t(std::lower_bound(model.begin(), model.end(), std::pair<int64_t, int64_t>{v, 0}) - model.begin());
      while (filtered && m < model.size() && model[m].first % 2 != 0) ++m;
      for (const A action : {A::skaEqualFirst, A::skaGreaterEqual}) {
        // An absent key makes the equal action answer false and stop on a crack, which the search
        // tables cover. Only greater-or-equal has an entry to find for a gap.
        if (!present && action == A::skaEqualFirst) continue;
        const std::string what = std::to_string(v) + (filtered ? " filtered" : "") + " action " +
                                 std::to_string(int(action));
        // With the filter on, even the equal action has to answer true when its own run is
        // refused. A search for 1, which is present but odd, must stand on the first entry of the
        // next even value.
        ASSERT_TRUE(Index(1).FindKey(t.get(), Key(1, v).data(), filtered ? &even : nullptr, action, *path, 0, 0, 0))
            << what;
        // Reached only for 1601, the one value beyond the last run: the search still answers true,
        // but the path stands at the end and there is no entry to step on from.
        if (m == model.size()) {
          EXPECT_EQ(path->Position, P::ippEof) << what;
          continue;
        }
        ASSERT_EQ(path->Position, P::ippOnKey) << what;
        ASSERT_EQ(path->RefNr, model[m].second) << what;
        // The path steps on from there as from any other entry.
        const bool more = Index(1).Next(t.get(), *path, filtered ? &even : nullptr);
        // The expected successor is worked out from the model, not from the path, so a wrong
        // landing place and a wrong step cannot cancel out.
        size_t next = m + 1;
        while (filtered && next < model.size() && model[next].first % 2 != 0) ++next;
        ASSERT_EQ(more, next < model.size()) << what;
        if (more) {
          ASSERT_EQ(path->RefNr, model[next].second) << what;
        }
      }
    }
}

// Steps from random positions against the model, both ways, with and
// without the even-key filter.
TEST_F(Paths, StepsMatchTheModelBothWays) {
  std::mt19937 rng(5);
  std::vector<std::pair<int32_t, int32_t>> runs;
  for (int32_t v = 0; v < 3000; ++v) runs.push_back({v, 1 + int32_t(rng() % 3)});
  Fill(1, runs);
  std::vector<std::pair<int64_t, int64_t>> model;  // value, reference
  for (auto [v, n] : runs)
    for (int32_t k = 1; k <= n; ++k) model.push_back({v, v * 1000 + k});
  EvenKeys even(&Index(1).KeyEngine());
  even.SetActive(true);
  auto path = Index(1).CreateIndexPath();
  for (int round = 0; round < 200; ++round) {
    // Odd rounds filter the steps but not the search that comes before them, so a filtered walk
    // may well start on an odd key that the filter itself would refuse.
    const bool filtered = round % 2 == 1;
    const size_t at = rng() % model.size();
    // Passing the reference puts the path on the exact entry drawn, which may be in the middle of
    // a run, not just on the run's first entry.
    ASSERT_TRUE(Index(1).FindKey(t.get(), Key(1, model[at].first).data(), nullptr, A::skaEqualFirst, *path,
                                 model[at].second, 0, 0));
    ASSERT_EQ(path->RefNr, model[at].second);
    const bool forward = rng() % 2 == 0;
    size_t m = at;
    for (int step = 0; step < 50; ++step) {
      // The model's next accepted entry.
      bool more = false;
      // The model moves before it tests, as a step does, and the bound is checked first, so m
      // never drops below 0. If no entry is accepted, more stays false: filtered forward from the
      // last entry of 2998 only 2999 is left, which is odd, so the path must end at ippEof.
      while (forward ? m + 1 < model.size() : m > 0) {
        m = forward ? m + 1 : m - 1;
        if (!filtered || model[m].first % 2 == 0) {
          more = true;
          break;
        }
      }
      const bool got = forward ? Index(1).Next(t.get(), *path, filtered ? &even : nullptr)
                               : Index(1).Prior(t.get(), *path, filtered ? &even : nullptr);
      ASSERT_EQ(got, more) << round << " " << step;
      if (!more) {
        EXPECT_EQ(path->Position, forward ? P::ippEof : P::ippBof);
        break;
      }
      ASSERT_EQ(path->RefNr, model[m].second) << round << " " << step;
    }
  }
  // From the ends.
  path->SetToBof();
  ASSERT_TRUE(Index(1).Next(t.get(), *path, nullptr));
  EXPECT_EQ(path->RefNr, model.front().second);
  path->SetToEof();
  // The last value, 2999, is odd, so the filtered step back from the end cannot just take the last
  // entry. It has to pass over that whole run.
  ASSERT_TRUE(Index(1).Prior(t.get(), *path, &even));
  EXPECT_EQ(ValueOf(1, *path) % 2, 0);
}

// A path on an entry deleted through another path ends up on the crack
// before the next entry, both when its leaf only changed and when the leaf
// went in a merge.
TEST_F(Paths, ARefreshedPathOnADeletedEntryStandsBeforeTheNextOne) {
  Fill(0, {});
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 3000; ++v) ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
  auto path = Index(0).CreateIndexPath();
  ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 100).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  // The delete goes by key and reference and is not given the path, which still stands on the
  // entry until RefreshPath looks at the tree again.
  ASSERT_TRUE(Index(0).DeleteKey(it, Key(0, 100).data(), 101));
  Index(0).RefreshPath(t.get(), *path);
  EXPECT_EQ(path->Position, P::ippOnCrackBefore);
  EXPECT_TRUE(path->Deleted);
  EXPECT_EQ(path->CheckPosition(), qrErrRecordDeleted);
  // Standing on the crack before 101, the step must land on 101 itself, reference 102. A path that
  // counted as being on 101 already would skip to 103.
  ASSERT_TRUE(Index(0).Next(t.get(), *path, nullptr));
  EXPECT_EQ(path->RefNr, 102);
  // Emptying the neighbourhood makes the path's leaf go.
  ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 1500).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  // The path is on 1500, in the middle of the thousand keys that go. The next survivor is 2000,
  // hence reference 2001 after the step.
  for (int32_t v = 1000; v < 2000; ++v) ASSERT_TRUE(Index(0).DeleteKey(it, Key(0, v).data(), v + 1));
  // Checked before the path is refreshed, so that a failure further down points to the path and
  // not to a tree the merges left damaged.
  ASSERT_TRUE(Index(0).CheckInvariants(t.get()).Faults.empty());
  Index(0).RefreshPath(t.get(), *path);
  EXPECT_TRUE(path->Deleted);
  ASSERT_TRUE(Index(0).Next(t.get(), *path, nullptr));
  EXPECT_EQ(path->RefNr, 2001);
  ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 2500).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  // This time there is no RefreshPath: the path waits on the crack after 2500, that entry goes,
  // and the step back has to notice by itself and reach 2499, reference 2500.
  path->SetToCrackAfter();
  ASSERT_TRUE(Index(0).DeleteKey(it, Key(0, 2500).data(), 2501));
  ASSERT_TRUE(Index(0).Prior(t.get(), *path, nullptr));
  EXPECT_EQ(path->RefNr, 2500);
}

TEST_F(Paths, RecordNumbersAgreeForEveryPosition) {
  std::vector<std::pair<int32_t, int32_t>> runs;
  // Even values get one entry and odd values two, so 1500 values make 750 + 1500 = 2250 entries,
  // and record numbers drift away from key values.
  for (int32_t v = 0; v < 1500; ++v) runs.push_back({v, 1 + v % 2});
  Fill(1, runs);
  auto& e = Index(1);
  auto path = e.CreateIndexPath();
  const int32_t total = e.GetKeyCount(t.get());
  ASSERT_EQ(total, 2250);
  for (bool fromEnd : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      // Numbers start at 1 from the chosen end. Setting each one and reading it back proves that
      // the two methods are inverse to each other in both directions.
      ASSERT_EQ(e.SetRecNo(t.get(), n, fromEnd, nullptr, nullptr, nullptr, *path), 0) << n;
      int64_t back = 0;
      ASSERT_EQ(e.GetRecNo(t.get(), *path, fromEnd, back, nullptr, nullptr, nullptr), 0) << n;
      ASSERT_EQ(back, n);
    }
    // The error names the end that was overrun. Counted from the end, number 2251 would lie before
    // the first entry, so it reports the beginning of the table, and number 0 reports the opposite
    // end.
    EXPECT_EQ(e.SetRecNo(t.get(), total + 1, fromEnd, nullptr, nullptr, nullptr, *path),
              fromEnd ? qrErrBeginningOfTable : qrErrEndOfTable);
    EXPECT_EQ(path->Position, fromEnd ? P::ippBof : P::ippEof);
    EXPECT_EQ(e.SetRecNo(t.get(), 0, fromEnd, nullptr, nullptr, nullptr, *path),
              fromEnd ? qrErrEndOfTable : qrErrBeginningOfTable);
  }
  ASSERT_EQ(e.SetRecNo(t.get(), 1, false, nullptr, nullptr, nullptr, *path), 0);
  EXPECT_EQ(path->RefNr, 1);
  // Within bounds [100, 200): the first entry of 100 is number 1.
  const std::vector<uint8_t> k100 = Key(1, 100), k200 = Key(1, 200);
  // The fourth field makes a bound exclusive, so 100 is in and 200 is out. The values 100 to 199
  // hold 50 + 2 * 50 = 150 entries, which makes 199002 number 150 and puts 151 past the end.
  TqrRangeBound lower{k100.data(), 0, 0, false, true}, upper{k200.data(), 0, 0, true, true};
  ASSERT_EQ(e.SetRecNo(t.get(), 1, false, nullptr, &upper, &lower, *path), 0);
  EXPECT_EQ(path->RefNr, 100001);
  ASSERT_EQ(e.SetRecNo(t.get(), 150, false, nullptr, &upper, &lower, *path), 0);
  EXPECT_EQ(path->RefNr, 199002);
  EXPECT_EQ(e.SetRecNo(t.get(), 151, false, nullptr, &upper, &lower, *path), qrErrEndOfTable);
  ASSERT_EQ(e.SetRecNo(t.get(), 1, true, nullptr, &upper, &lower, *path), 0);
  EXPECT_EQ(path->RefNr, 199002);
  int64_t n = 0;
  // An entry outside the bounds has no number within them. 50 lies below the lower bound, and 200
  // is itself the excluded upper bound, so each reports the side it is on.
  ASSERT_TRUE(e.FindKey(t.get(), Key(1, 50).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  EXPECT_EQ(e.GetRecNo(t.get(), *path, false, n, nullptr, &upper, &lower), qrErrBeginningOfTable);
  ASSERT_TRUE(e.FindKey(t.get(), Key(1, 200).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  EXPECT_EQ(e.GetRecNo(t.get(), *path, false, n, nullptr, &upper, &lower), qrErrEndOfTable);
  // With the even-key filter every second value counts.
  EvenKeys even(&e.KeyEngine());
  even.SetActive(true);
  // Accepted values have one entry each, so the numbers run 100, 102, 104 and the third is 104001.
  // Unfiltered, number 3 would be 101002.
  ASSERT_EQ(e.SetRecNo(t.get(), 3, false, &even, &upper, &lower, *path), 0);
  EXPECT_EQ(path->RefNr, 104001);
  ASSERT_EQ(e.GetRecNo(t.get(), *path, false, n, &even, &upper, &lower), 0);
  EXPECT_EQ(n, 3);
}

TEST_F(Paths, EstimatesCountInclusiveBoundsAndStayWithinTwiceTheTruth) {
  Fill(0, {});
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 1; v <= 10; ++v) ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v));
  auto& e = Index(0);
  // A negative low or high stands for no bound on that side, which works because the keys start at
  // 1. The count starts at -1, so a call that left it unset would show.
  auto estimate = [&](int32_t low, int32_t high, bool exclusive = false) {
    const std::vector<uint8_t> kl = Key(0, low), kh = Key(0, high);
    TqrRangeBound lower{kl.data(), 0, 0, exclusive, true}, upper{kh.data(), 0, 0, exclusive, true};
    int64_t count = -1;
    EXPECT_EQ(e.EstimateKeyCount(t.get(), low >= 0 ? &lower : nullptr, false, count, high >= 0 ? &upper : nullptr), 0);
    return count;
  };
  EXPECT_EQ(estimate(-1, -1), 10);
  EXPECT_EQ(estimate(3, 7), 5);
  EXPECT_EQ(estimate(5, 5), 1);
  // With both ends excluded, 3 to 7 leaves 4, 5 and 6. The next two cases keep an empty or
  // reversed range at 0 instead of a negative count.
  EXPECT_EQ(estimate(3, 7, true), 3);
  EXPECT_EQ(estimate(5, 5, true), 0);
  EXPECT_EQ(estimate(8, 3), 0);
  // Many leaves: ranges of 1000+ entries within a factor of 2.
  const int32_t n = FuzzRounds(60000);
  for (int32_t v = 11; v <= n; ++v) ASSERT_TRUE(e.InsertKey(it, Key(0, v).data(), v));
  std::mt19937 rng(9);
  for (int round = 0; round < 100; ++round) {
    // n has to be above 1000, or the modulus would be zero or wrap. With n = 60000, low goes up to
    // 59000, and high is then 59999 or 60000, so each range has at least 1000 entries and ends
    // within the keys.
    const int32_t low = 1 + int32_t(rng() % uint32_t(n - 1000));
    const int32_t high = low + 999 + int32_t(rng() % uint32_t(n - low - 999 + 1));
    const int64_t truth = high - low + 1, got = estimate(low, high);
    // Doubling the estimate avoids rounding in the test's favour: for 1001 entries an estimate of
    // 500 fails here, but would pass against 1001 / 2.
    EXPECT_GE(got * 2, truth) << low << ".." << high;
    EXPECT_LE(got, truth * 2) << low << ".." << high;
  }
  EXPECT_EQ(estimate(-1, -1), n);
}

TEST_F(Paths, IterationStopsWhenTheRoutineSaysSoAndHonoursBounds) {
  Fill(1, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}});
  auto& e = Index(1);
  auto path = e.CreateIndexPath();
  std::vector<int64_t> seen;
  // A result other than 0 ends the walk after the current entry, so the third entry is still
  // recorded. The path then stands at ippEof, just as after a complete walk.
  e.Iterate(t.get(), *path, nullptr, nullptr, nullptr, [&](const uint8_t*, int64_t ref) {
    seen.push_back(ref);
    return seen.size() == 3 ? 2 : 0;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1001, 1002, 2001}));
  EXPECT_EQ(path->Position, P::ippEof);
  const std::vector<uint8_t> k2 = Key(1, 2), k4 = Key(1, 4);
  // The lower bound is exclusive and the upper one inclusive, so the whole run of 2 drops out and
  // the whole run of 4 stays in. The backward walk uses the same bounds and must give the exact
  // reverse.
  TqrRangeBound lower{k2.data(), 0, 0, true, true}, upper{k4.data(), 0, 0, false, true};
  seen.clear();
  e.Iterate(t.get(), *path, nullptr, &upper, &lower, [&](const uint8_t*, int64_t ref) {
    seen.push_back(ref);
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{3001, 3002, 4001, 4002}));
  seen.clear();
  e.IterateBackward(t.get(), *path, nullptr, &upper, &lower, [&](const uint8_t*, int64_t ref) {
    seen.push_back(ref);
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{4002, 4001, 3002, 3001}));
  EXPECT_EQ(path->Position, P::ippBof);
}

TEST_F(Paths, ABookmarkPutsAnotherPathBackOnItsEntry) {
  Fill(1, {{1, 400}, {2, 400}, {3, 400}});
  auto& e = Index(1);
  auto path = e.CreateIndexPath(), other = e.CreateIndexPath();
  // Entry 2222 is one of 400 with the same key, so a bookmark that kept only the key could not
  // bring the other path back to it. The step to 2223 shows that it does.
  ASSERT_TRUE(e.FindKey(t.get(), Key(1, 2).data(), nullptr, A::skaEqualFirst, *path, 2222, 0, 0));
  std::vector<uint8_t> bookmark(static_cast<size_t>(path->GetBookmarkSize()));
  ASSERT_EQ(path->GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), 0);
  ASSERT_EQ(other->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), 0);
  ASSERT_TRUE(e.Next(t.get(), *other, nullptr));
  EXPECT_EQ(other->RefNr, 2223);
  EXPECT_EQ(other->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size()) - 1), qrErrBookmarkMismatch);
  // One flipped bit has to be noticed although the length is right. The path must also stay on
  // 2223 after both refusals, so a bookmark is checked before it moves anything.
  bookmark[20] ^= 1;
  EXPECT_EQ(other->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), qrErrBookmarkMismatch);
  EXPECT_EQ(other->RefNr, 2223);
}

TEST_F(Paths, AnEmptyIndexAnswersAtItsEnds) {
  t = Begin();
  auto& e = Index(0);
  auto path = e.CreateIndexPath();
  EXPECT_FALSE(e.FindKey(t.get(), Key(0, 1).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
  // In an empty index the searches for greater and smaller still answer true and stand at the end
  // they ran towards, while the equal search answers false.
  EXPECT_TRUE(e.FindKey(t.get(), Key(0, 1).data(), nullptr, A::skaGreater, *path, 0, 0, 0));
  EXPECT_EQ(path->Position, P::ippEof);
  EXPECT_TRUE(e.FindKey(t.get(), Key(0, 1).data(), nullptr, A::skaSmaller, *path, 0, 0, 0));
  EXPECT_EQ(path->Position, P::ippBof);
  EXPECT_FALSE(e.Next(t.get(), *path, nullptr));
  EXPECT_EQ(e.SetRecNo(t.get(), 1, false, nullptr, nullptr, nullptr, *path), qrErrEndOfTable);
  int64_t count = -1;
  EXPECT_EQ(e.EstimateKeyCount(t.get(), nullptr, false, count, nullptr), 0);
  EXPECT_EQ(count, 0);
}

// Single steps resume from a copy of their leaf; a change between two steps
// must be seen by the second, in both directions.
TEST_F(Paths, SingleStepsSeeChangesMadeBetweenThem) {
  struct Change {
    const char* what;
    std::function<void(Paths&, TqrBlockIndexTransaction&, int32_t current, int32_t dir)> run;
    int32_t expectedStep;  // the next value, as a multiple of dir from the current one
  };
  auto insert = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).InsertKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  auto erase = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).DeleteKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  // Only even keys are present, so the place next to the path is free for an insert. Going forward
  // from 1004, the cases expect 1006, 1005, 1008, 1006 and 1006; going backward from 996 they
  // mirror this.
  const std::vector<Change> changes = {
      {"nothing", [](Paths&, TqrBlockIndexTransaction&, int32_t, int32_t) {}, 2},
      {"a key inserted next to the path", [&](Paths& f, auto& it, int32_t v, int32_t d) { insert(f, it, v + d); }, 1},
      {"the next key deleted", [&](Paths& f, auto& it, int32_t v, int32_t d) { erase(f, it, v + 2 * d); }, 4},
      {"the path's own key deleted", [&](Paths& f, auto& it, int32_t v, int32_t) { erase(f, it, v); }, 2},
      {"a level that inserted next to the path rolled back",
       [&](Paths& f, auto& it, int32_t v, int32_t d) {
         f.t->StartLevel();
         insert(f, it, v + d);
         f.t->Rollback();
       },
       2},
  };
  for (const int32_t dir : {1, -1}) {
    for (const Change& c : changes) {
      Fill(0, {});
      TqrBlockIndexTransaction it(*t);
      for (int32_t v = 0; v < 3000; v += 2) insert(*this, it, v);
      auto path = Index(0).CreateIndexPath();
      ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 1000).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
      auto step = [&] { return dir > 0 ? Index(0).Next(t.get(), *path, nullptr) : Index(0).Prior(t.get(), *path, nullptr); };
      // Two steps, so the second resumes from a copy.
      ASSERT_TRUE(step());
      ASSERT_TRUE(step());
      const int32_t current = static_cast<int32_t>(ValueOf(0, *path));
      ASSERT_EQ(current, 1000 + 4 * dir) << c.what;
      c.run(*this, it, current, dir);
      ASSERT_TRUE(step()) << c.what;
      EXPECT_EQ(ValueOf(0, *path), current + c.expectedStep * dir) << c.what << ", direction " << dir;
      // Takes back this case's keys, so that the next one can insert the same values into an index
      // that is empty again.
      t->Rollback();
    }
  }
}

TEST_F(Paths, TheFirstStepAfterASearchSeesChangesMadeSinceTheSearch) {
  auto insert = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).InsertKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  auto erase = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).DeleteKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  struct Change {
    const char* what;
    std::function<void(Paths&, TqrBlockIndexTransaction&, int32_t dir)> run;
    int32_t expectedStep;  // the value reached, as a multiple of dir from 1000
  };
  const std::vector<Change> changes = {
      {"nothing", [](Paths&, TqrBlockIndexTransaction&, int32_t) {}, 2},
      {"a key inserted next to the path", [&](Paths& f, auto& it, int32_t d) { insert(f, it, 1000 + d); }, 1},
      {"the next key deleted", [&](Paths& f, auto& it, int32_t d) { erase(f, it, 1000 + 2 * d); }, 4},
      {"the path's own key deleted", [&](Paths& f, auto& it, int32_t) { erase(f, it, 1000); }, 2},
      {"a level that inserted next to the path rolled back",
       [&](Paths& f, auto& it, int32_t d) {
         f.t->StartLevel();
         insert(f, it, 1000 + d);
         f.t->Rollback();
       },
       2},
      {"a level that inserted next to the path committed",
       [&](Paths& f, auto& it, int32_t d) {
         // Unlike the rolled-back level, the committed one keeps its key, so the step must stop at
         // 1001 or 999. The pair shows that the end of a level counts as a change only as far as
         // its effect on the tree.
         f.t->StartLevel();
         insert(f, it, 1000 + d);
         f.t->Commit();
       },
       1},
  };
  for (const int32_t dir : {1, -1}) {
    for (const Change& c : changes) {
      Fill(0, {});
      TqrBlockIndexTransaction it(*t);
      for (int32_t v = 0; v < 3000; v += 2) insert(*this, it, v);
      auto path = Index(0).CreateIndexPath();
      // A step first, so a leaf copy is kept from before the search.
      ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 2000).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
      ASSERT_TRUE(Index(0).Next(t.get(), *path, nullptr));
      ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 1000).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
      c.run(*this, it, dir);
      ASSERT_TRUE(dir > 0 ? Index(0).Next(t.get(), *path, nullptr) : Index(0).Prior(t.get(), *path, nullptr))
          << c.what;
      EXPECT_EQ(ValueOf(0, *path), 1000 + c.expectedStep * dir) << c.what << ", direction " << dir;
      t->Rollback();
    }
  }
}

TEST_F(Paths, TheFirstStepAfterASearchHonoursCracksAndKeyFilters) {
  Fill(0, {});
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 3000; v += 2) ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
  // Together with 999 this gives 1000 an odd neighbour on each side, so the filtered and
  // unfiltered steps from 1000 differ in both directions.
  ASSERT_TRUE(Index(0).InsertKey(it, Key(0, 1001).data(), 1002));
  ASSERT_TRUE(Index(0).InsertKey(it, Key(0, 999).data(), 1000));
  EvenKeys even(&Index(0).KeyEngine());
  even.SetActive(true);
  auto path = Index(0).CreateIndexPath();
  struct Case {
    int32_t search;
    A action;
    bool forward;
    bool filtered;
    int64_t expected;
  };
  const Case cases[] = {
      // On a key: the neighbour in either direction, odd ones skipped by the filter.
      {1000, A::skaEqualFirst, true, false, 1001},
      {1000, A::skaEqualFirst, false, false, 999},
      {1000, A::skaEqualFirst, true, true, 1002},
      {1000, A::skaEqualFirst, false, true, 998},
      // On the crack before 1004 (1003 is absent): forward reaches 1004 itself.
      {1003, A::skaEqualFirst, true, false, 1004},
      {1003, A::skaEqualFirst, false, false, 1002},
      // Past the last key and before the first: the crack at the tree's ends.
      {5000, A::skaEqualFirst, false, false, 2998},
      {-5, A::skaEqualFirst, true, false, 0},
  };
  // The search result is ignored on purpose: absent keys answer false, and the crack they leave
  // the path on is what these rows step from.
  for (const Case& c : cases) {
    (void)Index(0).FindKey(t.get(), Key(0, c.search).data(), nullptr, c.action, *path, 0, 0, 0);
    TqrBaseFilterEngine* filter = c.filtered ? &even : nullptr;
    ASSERT_TRUE(c.forward ? Index(0).Next(t.get(), *path, filter) : Index(0).Prior(t.get(), *path, filter))
        << c.search << (c.forward ? " forward" : " backward");
    EXPECT_EQ(ValueOf(0, *path), c.expected) << c.search << (c.forward ? " forward" : " backward");
  }
}

// A search leaves the cursor on the crack beside the entry it found; the
// step onto that entry reads no page while nothing changed, and must see
// every change made since the search.
TEST_F(Paths, TheStepFromTheCrackBesideAFoundEntrySeesChangesMadeSinceTheSearch) {
  auto insert = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).InsertKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  auto erase = [](Paths& f, TqrBlockIndexTransaction& it, int32_t v) {
    ASSERT_TRUE(f.Index(0).DeleteKey(it, f.Key(0, v).data(), v + 1)) << v;
  };
  struct Change {
    const char* what;
    std::function<void(Paths&, TqrBlockIndexTransaction&, int32_t dir)> run;
    int32_t expectedStep;  // the value reached, as a multiple of dir from 1000
  };
  // Here 0 means that the step reaches 1000 itself. A key inserted beyond it changes the leaf but
  // not the answer, while a delete that stands moves the answer on to 1002 or 998.
  const std::vector<Change> changes = {
      {"nothing", [](Paths&, TqrBlockIndexTransaction&, int32_t) {}, 0},
      {"a key inserted beyond the entry", [&](Paths& f, auto& it, int32_t d) { insert(f, it, 1000 + d); }, 0},
      {"the entry deleted", [&](Paths& f, auto& it, int32_t) { erase(f, it, 1000); }, 2},
      {"a level that deleted the entry rolled back",
       [&](Paths& f, auto& it, int32_t) {
         f.t->StartLevel();
         erase(f, it, 1000);
         f.t->Rollback();
       },
       0},
      {"a level that deleted the entry committed",
       [&](Paths& f, auto& it, int32_t) {
         f.t->StartLevel();
         erase(f, it, 1000);
         f.t->Commit();
       },
       2},
  };
  for (const int32_t dir : {1, -1}) {
    for (const Change& c : changes) {
      Fill(0, {});
      TqrBlockIndexTransaction it(*t);
      for (int32_t v = 0; v < 3000; v += 2) insert(*this, it, v);
      auto path = Index(0).CreateIndexPath();
      ASSERT_TRUE(Index(0).FindKey(t.get(), Key(0, 1000).data(), nullptr, A::skaEqualFirst, *path, 0, 0, 0));
      // The crack is taken on the side the step comes from, so that the step enters the entry
      // instead of leaving it.
      if (dir > 0) path->SetToCrackBefore();
      else path->SetToCrackAfter();
      c.run(*this, it, dir);
      ASSERT_TRUE(dir > 0 ? Index(0).Next(t.get(), *path, nullptr) : Index(0).Prior(t.get(), *path, nullptr))
          << c.what;
      EXPECT_TRUE(path->IsOnKey()) << c.what;
      EXPECT_EQ(ValueOf(0, *path), 1000 + c.expectedStep * dir) << c.what << ", direction " << dir;
      t->Rollback();
    }
  }
}
