// The table proxy's walk over every record in one engine call, on the
// in-memory and the server engine: it gives what First and Next give (the
// records, their reference numbers, the order under a sort index), stops on
// the record its visitor refuses, lets its visitor read other tables, and
// passes what the visitor raises on unchanged.
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <string>
#include <typeinfo>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class RecordWalk : public EngineProxyTest {
 protected:
  // Table (i, s) with rows i = 0 .. n-1, every seventh deleted again so that
  // the walk steps over gaps; long enough to fill many record blocks.
  qrOwned<TqrSqlTableProxy> Table(const std::string& name, int n) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("i", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtWideString, 40);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    for (int i = 0; i < n; ++i) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(i), false, true);
      t->FieldAt(1)->SetValue(Variant(std::u16string(u"row ") + char16_t(u'a' + (n - i) % 26)), false, true);
      t->InsertRecord();
    }
    std::vector<uint64_t> gone;
    for (bool more = t->First(); more; more = t->Next())
      if (I(*t) % 7 == 3) gone.push_back(t->GetRefNr());
    for (uint64_t ref : gone) {
      t->GotoRefNr(ref);
      EXPECT_EQ(t->DeleteRecord(), 0);
    }
    return t;
  }
  static int64_t I(TqrSqlTableProxy& t) {
    Variant v;
    t.FieldAt(0)->GetValue(v);
    return v.AsInt64();
  }
  struct Seen {
    std::vector<std::string> rows;
    std::vector<uint64_t> refs;
    bool operator==(const Seen&) const = default;
  };
  static void Take(TqrSqlTableProxy& t, Seen& seen) {
    Variant s;
    t.FieldAt(1)->GetValue(s);
    seen.rows.push_back(std::to_string(I(t)) + "," + s.AsString());
    seen.refs.push_back(t.GetRefNr());
  }
  static Seen ByNext(TqrSqlTableProxy& t) {
    Seen seen;
    for (bool more = t.First(); more; more = t.Next()) Take(t, seen);
    return seen;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordWalk, ::testing::Values(false, true), EngineProxyTest::EngineName);

TEST_P(RecordWalk, GivesWhatFirstAndNextGiveAndStopsOnTheRefusedRecord) {
  auto t = Table("w", 600);
  const Seen expected = ByNext(*t);
  ASSERT_EQ(expected.rows.size(), 600u - 86u);
  Seen walked;
  t->EachRecord([&] {
    Take(*t, walked);
    return true;
  });
  EXPECT_EQ(walked, expected);
  EXPECT_TRUE(t->EndOfData());
  EXPECT_EQ(t->GetRefNr(), 0u) << "past the end";
  // Refused, the walk ends on that record, and Next goes on from it.
  for (size_t stopAt : {size_t{0}, size_t{40}, expected.rows.size() - 1}) {
    SCOPED_TRACE(stopAt);
    size_t visits = 0;
    t->EachRecord([&] { return visits++ != stopAt; });
    EXPECT_EQ(visits, stopAt + 1);
    EXPECT_FALSE(t->EndOfData());
    EXPECT_EQ(t->GetRefNr(), expected.refs[stopAt]);
    const bool more = t->Next();
    EXPECT_EQ(more, stopAt + 1 < expected.rows.size());
    if (more) {
      EXPECT_EQ(t->GetRefNr(), expected.refs[stopAt + 1]);
    }
  }
  // An empty table: no visit.
  auto empty = Table("e", 0);
  bool visited = false;
  empty->EachRecord([&] { return visited = true; });
  EXPECT_FALSE(visited);
}

// The visitor's own work reads other tables, and the same table through a
// second proxy, by either kind of walk.
TEST_P(RecordWalk, VisitorsReadOtherTablesInside) {
  auto a = Table("a", 50), b = Table("b", 30);
  qrOwned<TqrSqlTableProxy> a2(proxy->OpenTable(nullptr, "", "", true, 1, "", "a"));
  const Seen expectedA = ByNext(*a);
  Seen outer;
  size_t pairs = 0;
  a->EachRecord([&] {
    Take(*a, outer);
    b->EachRecord([&] { return ++pairs, true; });
    for (bool more = a2->First(); more; more = a2->Next()) ++pairs;
    return true;
  });
  EXPECT_EQ(outer, expectedA);
  EXPECT_EQ(pairs, expectedA.rows.size() * (ByNext(*b).rows.size() + expectedA.rows.size()));
}

struct VisitFailure {
  size_t at;
};

TEST_P(RecordWalk, WhatTheVisitorRaisesPassesOnUnchanged) {
  auto t = Table("x", 200);
  const Seen expected = ByNext(*t);
  size_t visits = 0;
  try {
    t->EachRecord([&] {
      if (++visits == 70) throw VisitFailure{visits};
      return true;
    });
    ADD_FAILURE() << "no exception";
  } catch (const VisitFailure& f) {
    EXPECT_EQ(f.at, 70u);
  }
  visits = 0;
  const EqrBaseException raised(qrErrInvalidParameter, "refused by the visitor");
  try {
    t->EachRecord([&] {
      if (++visits == 5) throw raised;
      return true;
    });
    ADD_FAILURE() << "no exception";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(typeid(e), typeid(EqrBaseException)) << "not turned into a table proxy failure";
    EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter);
    EXPECT_EQ(e.Message(), raised.Message());
  }
  // The table reads as before afterwards.
  EXPECT_EQ(ByNext(*t), expected);
}

// Under a sort index First and Next keep to the table's own order: so does
// the walk.
TEST_P(RecordWalk, ASortIndexLeavesTheOrderOfFirstAndNext) {
  auto t = Table("si", 60);
  ASSERT_TRUE(t->AddSortIndex("byS", {"s"}));
  t->SwitchToIndex("byS");
  const Seen expected = ByNext(*t);
  Seen walked;
  t->EachRecord([&] {
    Take(*t, walked);
    return true;
  });
  EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace qr::test
