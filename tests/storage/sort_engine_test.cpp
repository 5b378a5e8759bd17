// The merge sort against std::sort on the same key engine: counts around
// the buffer's capacity and its multiples (runs, five-way merge passes),
// with record strides drawn at random, runs kept in memory, spilled, or
// both; input already in order; groups; failures of the temporary tables;
// no run table outlives the sort; short-string keys ordered by a word of
// their first characters.
#include "dictionary/index_descriptors.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseSortEngineMerge.h"
#include "tests/storage/folder_test_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;
using Record = std::vector<uint8_t>;

// Id:Int32 Name:ShortString:n with an index on Name (descending when asked).
struct SortWorld : ::testing::Test {
  void Make(int32_t nameLength, bool descending = false) {
    dictionary.reset(qrNewDataDictionary());
    dictionary->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    dictionary->GetFieldsDescriptor()->AddField("Name", "", FT::qrtShortString, nameLength, 0, false);
    TqrIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", 2);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1)->SetAscending(!descending);
    engine.reset(static_cast<TqrMergeSortEngine*>(qrCreateSortEngine(&tables, *index, *dictionary).release()));
  }
  Record Rec(int32_t id, const std::string& name) {
    TqrFieldsDescriptor* f = dictionary->GetFieldsDescriptor();
    Record r(static_cast<size_t>(f->GetRecordLength()), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(id));
    f->SetFieldFromVariant(r.data(), 1, Variant(name));
    return r;
  }
  int32_t IdOf(const uint8_t* record) {
    Variant v;
    dictionary->GetFieldsDescriptor()->GetFieldAsVariant(record, 0, v);
    return v.AsInteger();
  }
  std::string NameOf(const uint8_t* record) {
    Variant v;
    dictionary->GetFieldsDescriptor()->GetFieldAsVariant(record, 1, v);
    return v.AsString();
  }
  std::vector<Record> Drain() {
    std::vector<Record> out;
    Record r(static_cast<size_t>(engine->RecordLength()));
    int32_t code;
    while ((code = engine->GetNext(r.data())) == 0) out.push_back(r);
    EXPECT_EQ(code, qrErrEndOfTable);
    return out;
  }

  test::FolderWorld world;
  TqrMemoryTemporaryTables tables;
  qrOwned<TqrDataDictionary> dictionary;
  qrOwned<TqrMergeSortEngine> engine;
};

// The positions of `input` in the key engine's order: the records stay put,
// as the test's own code runs unoptimised in the sanitizer build and moving
// a quarter of a million vectors cost more than the sort it checks.
std::vector<size_t> SortedOrder(const std::vector<Record>& input, TqrBaseKeyEngine& key, bool stable) {
  std::vector<size_t> order(input.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto before = [&](size_t a, size_t b) { return key.CompareRecordsFull(input[a].data(), input[b].data()) < 0; };
  if (stable) std::stable_sort(order.begin(), order.end(), before);
  else std::sort(order.begin(), order.end(), before);
  return order;
}

// Five-way merges needed before the final merge of `runs` runs.
int32_t PassesFor(int32_t runs) {
  int32_t passes = 0;
  while (runs > 5) {
    runs -= 4;
    ++passes;
  }
  return passes;
}

TEST_F(SortWorld, TheMergeSortDeliversWhatStdSortGivesAroundTheBufferAndItsMultiples) {
  struct Case {
    const char* what;
    int64_t times;   // multiples of MaxRecords
    int64_t offset;  // added to them
  };
  const Case cases[] = {
      {"none", 0, 0},         {"one", 0, 1},        {"MaxRecords-1", 1, -1}, {"MaxRecords", 1, 0},
      {"MaxRecords+1", 1, 1}, {"5x", 5, 0},         {"6x", 6, 0},            {"10x+1 (11 runs)", 10, 1},
      {"25x", 25, 0},         {"26x", 26, 0},
  };
  std::mt19937 rng(4711);
  // Runs in memory, all spilled, or spilled once three are held.
  for (const int64_t budget : {TqrMergeSortEngine::kMemoryBudget, int64_t{0}, int64_t{3} * (1 << 20) + 3 * 40000})
  for (const Case& c : cases) {
    // The sanitizer builds leave out the two longest cases, three quarters
    // of the records: 5x, 6x and 10x+1 already take the merge through zero,
    // one and two passes in every budget.
    if (test::SmallScale() && c.times > 10) continue;
    // Name lengths of 100 to 250 give strides of 112 to 272 bytes.
    Make(std::uniform_int_distribution<int32_t>(100, 250)(rng));
    engine->SetMemoryBudget(budget);
    const int64_t m = engine->MaxRecords();
    ASSERT_EQ(m, TqrMergeSortEngine::kBufferSize / engine->RecordStride());
    const int64_t n = c.times * m + c.offset;
    SCOPED_TRACE(std::string(c.what) + " stride=" + std::to_string(engine->RecordStride()) +
                 " n=" + std::to_string(n) + " budget=" + std::to_string(budget));
    std::vector<Record> input;
    // Few distinct names: many equal keys cross run boundaries.
    std::uniform_int_distribution<int32_t> word(0, static_cast<int32_t>(std::min<int64_t>(n / 3 + 1, 5000)));
    for (int64_t i = 0; i < n; ++i) {
      input.push_back(Rec(static_cast<int32_t>(i), "k" + std::to_string(word(rng) * 7919 % 100003)));
      ASSERT_EQ(engine->Put(input.back().data()), 0);
    }
    const std::vector<size_t> want = SortedOrder(input, engine->KeyEngine(), false);
    const std::vector<Record> got = Drain();
    ASSERT_EQ(got.size(), want.size());
    std::string previous;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(engine->KeyEngine().CompareRecordsFull(got[i].data(), input[want[i]].data()), 0) << "at " << i;
      // Letters and digits collate as their bytes do: the key is really Name.
      std::string name = NameOf(got[i].data());
      if (i > 0) {
        ASSERT_LE(previous, name) << "at " << i;
      }
      previous = std::move(name);
    }
    // Nothing lost or doubled: the ids come back once each.
    std::vector<int32_t> ids;
    for (const Record& r : got) ids.push_back(IdOf(r.data()));
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i));
    const int32_t runs = n > m ? static_cast<int32_t>((n + m - 1) / m) : 0;
    EXPECT_EQ(engine->RunsWritten(), runs);
    EXPECT_EQ(engine->MergePasses(), PassesFor(runs));
    EXPECT_EQ(engine->MemoryRuns(), std::min<int32_t>(runs, budget == 0 ? 0 : budget < (1 << 24) ? 3 : runs));
    EXPECT_EQ(engine->RunCount(), 0u) << "exhausted runs are dropped while delivering";
    EXPECT_EQ(engine->GetNext(nullptr), qrErrEndOfTable);
    engine.reset();
    EXPECT_EQ(tables.Live(), 0);
  }
}

TEST_F(SortWorld, ElevenRunsAreMergedTwiceLeavingThreeForDelivery) {
  Make(119);  // record length 128: 8192 records in the buffer
  engine->SetMemoryBudget(0);
  ASSERT_EQ(engine->MaxRecords(), 8192);
  std::vector<uint8_t> r = Rec(0, "x");
  for (int32_t i = 0; i < 8192; ++i) ASSERT_EQ(engine->Put(Rec(i, "x").data()), 0);
  EXPECT_EQ(tables.Created(), 0);
  ASSERT_EQ(engine->Put(r.data()), 0);
  EXPECT_EQ(tables.Created(), 1) << "the 8193rd record writes the first run";
  for (int32_t i = 8193; i < 10 * 8192 + 1; ++i) ASSERT_EQ(engine->Put(Rec(i, "y" + std::to_string(i % 13)).data()), 0);
  ASSERT_EQ(engine->GetNext(r.data()), 0);
  EXPECT_EQ(engine->RunsWritten(), 11);
  EXPECT_EQ(engine->MergePasses(), 2);
  EXPECT_EQ(engine->RunCount(), 3u);
  EXPECT_EQ(tables.Created(), 13);
}

// Input already in key order (equal keys included) is delivered as it came
// without a merge, in memory or spilled; input whose buffers are each in
// order but overlap, or that is in order but for its last record, is still
// merged into key order.  The runs and passes count as for any input.
TEST_F(SortWorld, InputInOrderSkipsTheSortAndTheMergeButCountsTheSame) {
  struct Case {
    const char* what;
    int32_t buffers;  // multiples of MaxRecords, plus 7 records
    int32_t shape;    // 0 ascending, 1 ascending but the last, 2 each buffer ascending (sawtooth)
    bool inOrder;
  };
  const Case cases[] = {
      {"one buffer", 0, 0, true},         {"7 buffers ascending", 7, 0, true},
      {"7 buffers but the last", 7, 1, false}, {"sawtooth of 7 buffers", 7, 2, false},
  };
  for (const int64_t budget : {TqrMergeSortEngine::kMemoryBudget, int64_t{0}, int64_t{2} * (1 << 20) + 80000})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " budget=" + std::to_string(budget));
      Make(119);
      engine->SetMemoryBudget(budget);
      const int32_t m = engine->MaxRecords();
      const int32_t n = c.buffers * m + 7;
      std::vector<Record> input;
      char name[16];
      for (int32_t i = 0; i < n; ++i) {
        int32_t k = i / 2;  // pairs of equal keys
        if (c.shape == 2) k = (i % m) * 8 + i / m;
        if (c.shape == 1 && i == n - 1) k = -1;
        std::snprintf(name, sizeof name, "k%09d", k + 1);
        input.push_back(Rec(i, name));
        ASSERT_EQ(engine->Put(input.back().data()), 0);
      }
      EXPECT_EQ(engine->InputInOrder(), c.inOrder);
      const std::vector<Record> got = Drain();
      ASSERT_EQ(got.size(), input.size());
      if (c.inOrder) {
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], input[i]) << "as it came, at " << i;
      } else {
        std::vector<int32_t> ids;
        for (size_t i = 0; i < got.size(); ++i) {
          if (i > 0) {
            ASSERT_LE(NameOf(got[i - 1].data()), NameOf(got[i].data())) << "at " << i;
          }
          ids.push_back(IdOf(got[i].data()));
        }
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i));
      }
      const int32_t runs = n > m ? (n + m - 1) / m : 0;
      EXPECT_EQ(engine->RunsWritten(), runs);
      EXPECT_EQ(engine->MergePasses(), PassesFor(runs));
      EXPECT_EQ(engine->RunCount(), 0u);
      engine.reset();
      EXPECT_EQ(tables.Live(), 0);
    }
}

struct Group {
  std::vector<std::string> names;
  std::vector<bool> starts;
};

int32_t Collect(void* routineData, void* callerData, const uint8_t* record, int32_t, int32_t) {
  auto* world = static_cast<SortWorld*>(routineData);
  auto* group = static_cast<Group*>(callerData);
  Variant v;
  world->dictionary->GetFieldsDescriptor()->GetFieldAsVariant(record, 1, v);
  group->names.push_back(v.AsString());
  return group->names.size() == 1000 ? 1 : 0;
}

// Iterate flags the first record of each key; IterateGroup hands out one
// key's records per call and leaves the next key's first record in place;
// both work with the caller's buffer and with the engine's own.
TEST_F(SortWorld, GroupsAreFlaggedAndDeliveredOneAtATimeAlsoAcrossRuns) {
  for (const int32_t count : {7, 3 * 8192 + 5}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> keys = {"c", "a", "b", "a", "c", "a", "d"};
    for (bool grouped : {false, true}) {
      Make(119);
      for (int32_t i = 0; i < count; ++i) ASSERT_EQ(engine->Put(Rec(i, keys[static_cast<size_t>(i) % 7]).data()), 0);
      const int32_t per = count / 7, extra = count % 7;  // records 0..extra-1 of the cycle get one more
      auto countOf = [&](const std::string& k) {
        int32_t c = 0;
        for (int32_t i = 0; i < 7; ++i) c += keys[static_cast<size_t>(i)] == k ? per + (i < extra) : 0;
        return c;
      };
      if (!grouped) {
        std::vector<bool> starts;
        bool start = false;
        uint8_t* record = nullptr;  // the engine's own
        std::vector<std::string> seen;
        struct Ctx {
          SortWorld* w;
          bool* start;
          std::vector<bool>* starts;
          std::vector<std::string>* seen;
        } ctx{this, &start, &starts, &seen};
        auto routine = [](void* rd, void* cd, const uint8_t* rec, int32_t, int32_t) -> int32_t {
          auto* c = static_cast<Ctx*>(rd);
          (void)cd;
          Variant v;
          c->w->dictionary->GetFieldsDescriptor()->GetFieldAsVariant(rec, 1, v);
          c->seen->push_back(v.AsString());
          c->starts->push_back(*c->start);
          return 0;
        };
        EXPECT_TRUE(engine->Iterate(record, &start, nullptr, routine, &ctx));
        ASSERT_EQ(seen.size(), static_cast<size_t>(count));
        for (size_t i = 0; i < seen.size(); ++i)
          EXPECT_EQ(starts[i], i == 0 || seen[i] != seen[i - 1]) << i;
        EXPECT_FALSE(engine->Iterate(record, nullptr, nullptr, routine, &ctx)) << "nothing left";
      } else {
        Record buffer(static_cast<size_t>(engine->RecordLength()));
        for (const std::string k : {"a", "b", "c", "d"}) {
          Group g;
          uint8_t* record = buffer.data();
          const bool whole = engine->IterateGroup(record, &g, Collect, this);
          EXPECT_EQ(record, buffer.data());
          const size_t want = std::min<size_t>(static_cast<size_t>(countOf(k)), 1000);
          ASSERT_EQ(g.names.size(), want) << k;
          for (const std::string& n : g.names) EXPECT_EQ(n, k);
          EXPECT_EQ(whole, g.names.size() < 1000) << "a routine that stops the walk makes it answer false";
          if (g.names.size() == 1000) break;  // the routine stopped the walk
        }
      }
      engine.reset();
      EXPECT_EQ(tables.Live(), 0);
    }
  }
}

TEST_F(SortWorld, NoRecordsAnswerEndOfTableAndPutAfterDeliveryIsRefused) {
  Make(10);
  EXPECT_EQ(engine->Put(nullptr), qrErrInvalidParameter);
  uint8_t* record = nullptr;
  EXPECT_EQ(engine->GetNext(nullptr), qrErrEndOfTable);
  EXPECT_FALSE(engine->Iterate(record, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(engine->IterateGroup(record, nullptr, nullptr, nullptr));
  const Record r = Rec(1, "a");
  EXPECT_THROW((void)engine->Put(r.data()), EAssertionFailed);
}

// Names that share their first eight characters or more, differ only in
// case, in bytes above 0x7F, or by being a prefix of one another, and nulls:
// the order of the key engine itself, in one buffer, across runs held in
// memory and across spilled runs.
TEST_F(SortWorld, ShortStringKeysSortAsTheKeyEngineComparesThem) {
  struct Case {
    const char* what;
    int32_t nameLength;
    bool descending;
    bool ignoreCase;
    TqrNullBehaviour nulls;
    int32_t charLimit;  // 0: the whole field
  };
  const Case cases[] = {
      {"ascending", 20, false, false, TqrNullBehaviour::nbTop, 0},
      {"descending", 20, true, false, TqrNullBehaviour::nbTop, 0},
      {"without case", 20, false, true, TqrNullBehaviour::nbTop, 0},
      {"without case, descending", 20, true, true, TqrNullBehaviour::nbTop, 0},
      {"nulls last", 20, false, false, TqrNullBehaviour::nbBottom, 0},
      {"nulls last, descending", 20, true, false, TqrNullBehaviour::nbBottom, 0},
      {"field of 5 characters", 5, false, false, TqrNullBehaviour::nbTop, 0},
      {"key of 9 characters", 20, false, false, TqrNullBehaviour::nbTop, 9},
  };
  const char alphabet[] = {'a', 'A', 'b', 'z', 'Z', '`', '{', '\x01', '\xE9', '\xFF'};
  std::mt19937 rng(1213);
  for (const Case& c : cases)
    for (const bool spill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (spill ? ", spilled" : ""));
      dictionary.reset(qrNewDataDictionary());
      dictionary->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
      dictionary->GetFieldsDescriptor()->AddField("Name", "", FT::qrtShortString, c.nameLength, 0, false);
      TqrIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", 2);
      TqrKeyFieldDescriptor* field = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())
                                         ->AddKeyField(1, &TqrTextKeyFieldDescriptor::StaticClass());
      field->SetAscending(!c.descending);
      field->SetNullBehaviour(c.nulls);
      static_cast<TqrTextKeyFieldDescriptor*>(field)->SetIgnoreCase(c.ignoreCase);
      if (c.charLimit) field->SetKeyCharLimit(c.charLimit);
      engine.reset(static_cast<TqrMergeSortEngine*>(qrCreateSortEngine(&tables, *index, *dictionary).release()));
      if (spill) engine->SetMemoryBudget(0);
      const int32_t n = engine->MaxRecords() * 5 / 2;
      std::vector<Record> input;
      std::uniform_int_distribution<int32_t> length(0, std::min(12, c.nameLength)), letter(0, 9), percent(0, 99);
      for (int32_t i = 0; i < n; ++i) {
        std::string name(static_cast<size_t>(length(rng)), ' ');
        // Most names start with eight a's: only the characters after decide.
        for (size_t k = 0; k < name.size(); ++k) name[k] = k < 8 && percent(rng) < 80 ? 'a' : alphabet[letter(rng)];
        input.push_back(Rec(i, name));
        if (percent(rng) < 5) dictionary->GetFieldsDescriptor()->SetFieldNull(1, input.back().data(), true);
        ASSERT_EQ(engine->Put(input.back().data()), 0);
      }
      TqrBaseKeyEngine& key = engine->KeyEngine();
      const std::vector<size_t> want = SortedOrder(input, key, true);
      const std::vector<Record> got = Drain();
      ASSERT_EQ(got.size(), want.size());
      std::vector<int32_t> ids;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(key.CompareRecordsFull(got[i].data(), input[want[i]].data()), 0) << "at " << i;
        ids.push_back(IdOf(got[i].data()));
      }
      std::sort(ids.begin(), ids.end());
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i));
      engine.reset();
    }
}

TEST_F(SortWorld, DescendingKeysComeBackLargestFirst) {
  Make(8, true);
  for (const char* s : {"b", "d", "a", "c"}) ASSERT_EQ(engine->Put(Rec(0, s).data()), 0);
  std::string order;
  for (const Record& r : Drain()) {
    Variant v;
    dictionary->GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 1, v);
    order += v.AsString();
  }
  EXPECT_EQ(order, "dcba");
}

// A run that cannot be written answers its code from Put with its table
// dropped; a merge that cannot write answers the code to every later call,
// never the end of the records.
TEST_F(SortWorld, TemporaryTableFailuresAreAnsweredAndLeaveNoTable) {
  constexpr int32_t kDiskFull = 15443;
  Make(119);
  engine->SetMemoryBudget(0);
  for (int32_t i = 0; i < 8192; ++i) ASSERT_EQ(engine->Put(Rec(i, "n").data()), 0);
  tables.FailInsertsFrom(100, kDiskFull);
  const Record r = Rec(9, "n");
  EXPECT_EQ(engine->Put(r.data()), kDiskFull);
  EXPECT_EQ(tables.Live(), 0);
  tables.FailInsertsFrom(0, 0);
  // Out of order, so that delivery must merge.
  for (int32_t i = 0; i < 6 * 8192; ++i) ASSERT_EQ(engine->Put(Rec(i, i % 2 ? "m" : "n").data()), 0);
  tables.FailInsertsFrom(tables.Inserted() + 8192 + 10, kDiskFull);  // inside the first merge
  Record out(static_cast<size_t>(engine->RecordLength()));
  EXPECT_EQ(test::ErrorOf([&] { (void)engine->GetNext(out.data()); }), kDiskFull);
  EXPECT_EQ(engine->GetNext(out.data()), kDiskFull);
  engine.reset();
  EXPECT_EQ(tables.Live(), 0);
}

TEST_F(SortWorld, TheMergeSortIsTheProcessSortEngineWhileTheTableEnginesRun) {
  EXPECT_EQ(qrGetSortEngineClass(), &TqrMergeSortEngine::StaticClass());
  qrUnregisterMergeSortEngine();
  EXPECT_EQ(qrGetSortEngineClass(), nullptr);
  qrRegisterMergeSortEngine();
  EXPECT_EQ(qrGetSortEngineClass(), &TqrMergeSortEngine::StaticClass());
}

}  // namespace
}  // namespace qr
