// Descents read inner nodes from copies kept between operations, and range
// walks step through a copy of their leaf.  Each change below runs between
// descents that filled the copies and descents that must see the change:
// splits and merges, a rolled-back level whose nodes were new, another
// engine on the same file, another transaction's commit, a new or no root.
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrseIndicesEngineSimple.h"
#include "tests/storage/bstar_tree_support.h"
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

struct NodeCopies : Tree {
  std::set<int32_t> present;  // the values index 0 must hold

  TqrStaticKeyBstarTreeIndexEngine& Unique() { return Index(0); }
  void Insert(TqrBaseTransaction& t, int32_t from, int32_t to, int32_t step,
              TqrStaticKeyBstarTreeIndexEngine* through = nullptr) {
    TqrBlockIndexTransaction it(t);
    auto& index = through ? *through : Unique();
    for (int32_t v = from; v < to; v += step) {
      ASSERT_TRUE(index.InsertKey(it, Key(0, v).data(), v + 1)) << v;
      present.insert(v);
    }
  }
  void Delete(TqrBaseTransaction& t, int32_t from, int32_t to) {
    TqrBlockIndexTransaction it(t);
    for (int32_t v = from; v < to; ++v)
      if (present.erase(v)) {
        ASSERT_TRUE(Unique().DeleteKey(it, Key(0, v).data(), v + 1)) << v;
      }
  }
  bool Found(TqrBaseTransaction* t, int32_t v) {
    auto path = Unique().CreateIndexPath();
    return Unique().FindKey(t, Key(0, v).data(), nullptr, TqrSearchKeyAction::skaEqualFirst, *path, 0, 0, 0) &&
           path->RefNr == v + 1;
  }
  // Descends to every value of the range, filling the copies.
  void Warm(TqrBaseTransaction* t, int32_t from, int32_t to) {
    for (int32_t v = from; v < to; v += 97) (void)Found(t, v);
    ASSERT_GT(Unique().CachedNodeCount(), 0u) << "the descents kept no node copies";
  }
  void ExpectAgrees(TqrBaseTransaction* t, int32_t upTo, const std::string& what) {
    int wrong = 0;
    for (int32_t v = 0; v < upTo && wrong < 5; ++v)
      if (Found(t, v) != (present.count(v) == 1)) {
        ++wrong;
        ADD_FAILURE() << what << ": value " << v << (present.count(v) ? " not found" : " found");
      }
    // The walk of a range sees exactly the values held.
    std::vector<int32_t> walked;
    auto path = Unique().CreateIndexPath();
    Unique().Iterate(t, *path, nullptr, nullptr, nullptr, [&](const uint8_t*, int64_t ref) {
      walked.push_back(static_cast<int32_t>(ref - 1));
      return 0;
    });
    EXPECT_EQ(walked, std::vector<int32_t>(present.begin(), present.end())) << what;
    const auto faults = Unique().CheckInvariants(t).Faults;
    EXPECT_TRUE(faults.empty()) << what << ": " << faults.front();
  }
};

struct CopyCase {
  const char* what;
  // Runs after the tree holds 0..3999 step 2 and the copies were filled
  // through t; answers the transaction the check reads through.
  std::function<TqrBaseTransaction*(NodeCopies&, qrOwned<ServerTransaction>& t)> change;
};

const std::vector<CopyCase>& CopyCases() {
  static const std::vector<CopyCase> cases = {
      {"leaf splits put separators into copied nodes",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         f.Insert(*t, 1, 4000, 2);
         return t.get();
       }},
      {"merges take separators and pages away",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         f.Delete(*t, 300, 3700);
         return t.get();
       }},
      {"a rolled-back level drops the nodes it made",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         const std::set<int32_t> before = f.present;
         t->StartLevel();
         f.Insert(*t, 4000, 20000, 1);
         f.Warm(t.get(), 4000, 20000);
         t->Rollback();
         f.present = before;
         // Pages freed by the rollback are handed out again.
         f.Insert(*t, 30001, 36000, 2);
         return t.get();
       }},
      {"another engine on the same file changes the tree",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         qrOwned<TqrSimpleIndicesEngine> other(create<TqrSimpleIndicesEngine>());
         other->Create(*f.dict->GetIndicesDescriptor(), nullptr, {f.access.get()});
         f.Insert(*t, 1, 4000, 2, &static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*other->GetIndexEngine(0)));
         return t.get();
       }},
      {"another transaction commits while the copies hold the committed state",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         NodeCopies::CommitAll(t);
         f.Warm(nullptr, 0, 4000);
         auto other = f.Begin();
         f.Insert(*other, 1, 4000, 2);
         NodeCopies::CommitAll(other);
         t = f.Begin();
         return static_cast<TqrBaseTransaction*>(nullptr);
       }},
      // The root and the page count are copied too: a stale root reads a
      // freed page, a stale count cuts a long leaf walk short as damage.
      {"deleting every value leaves no root, inserts make a new one",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         f.Delete(*t, 0, 4000);
         EXPECT_FALSE(f.Found(t.get(), 2));
         f.Insert(*t, 5000, 5010, 1);
         return t.get();
       }},
      {"a taller tree gets a new root, and a rolled-back level takes it away",
       [](NodeCopies& f, qrOwned<ServerTransaction>& t) {
         const std::set<int32_t> before = f.present;
         const int height = f.Unique().CheckInvariants(t.get()).Height;
         t->StartLevel();
         f.Insert(*t, 4000, 150000, 1);
         EXPECT_GT(f.Unique().CheckInvariants(t.get()).Height, height);
         f.Warm(t.get(), 0, 150000);
         t->Rollback();
         f.present = before;
         return t.get();
       }},
  };
  return cases;
}

struct NodeCopiesAfter : NodeCopies, ::testing::WithParamInterface<size_t> {};

TEST_P(NodeCopiesAfter, NoCopyAnswersForATreeThatChanged) {
  const CopyCase& c = CopyCases()[GetParam()];
  auto t = Begin();
  Insert(*t, 0, 4000, 2);
  ASSERT_GE(Unique().CheckInvariants(t.get()).Height, 2);
  Warm(t.get(), 0, 4000);
  TqrBaseTransaction* reader = c.change(*this, t);
  ExpectAgrees(reader, 40000, c.what);
  t->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Changes, NodeCopiesAfter, ::testing::Range<size_t>(0, CopyCases().size()));

}  // namespace
