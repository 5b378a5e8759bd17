// Cascades that reach further: deleting a customer deletes its orders in
// one call on the target cursor's range, and each order deleted that way
// still acts on its own details (its lines go, its notes lose their order,
// a payment refuses the whole delete).  The tables must end as a model
// that deletes the same rows one by one says.
#include "tests/server/refint_world.h"
#include <algorithm>
#include <map>
#include <random>

namespace qr::server_test {
namespace {

using Table = std::vector<std::vector<int32_t>>;

class RefIntCascade : public ServerWorld {
 protected:
  // A table of Int32 fields "Id" and "Owner", unique index ById, index
  // ByOwner with duplicates, and the given references.
  void BuildTable(const std::string& name, const std::vector<RefSpec>& refs) {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Owner", "", TqrFieldType::qrtInt32, 0, 0, false);
    AddIndexOn(*d, "ById", {0}, true);
    AddIndexOn(*d, "ByOwner", {1}, false);
    for (const RefSpec& r : refs) AddReference(*d, r);
    ASSERT_EQ(db->TableBuild(true, name, "", d.get(), tsPersistent, false), 0);
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(db->CursorOpen(c, name, "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
    rows[name] = std::make_unique<Rows>(c);
  }
  static RefSpec Details(const std::string& table, const ClassInfo& action) {
    return {table, "ByOwner", {0}, {&action}, false};
  }

  TqrServerDatabase* db = nullptr;
  std::map<std::string, std::unique_ptr<Rows>> rows;
};

// Customers -> Orders (cascade); Orders -> Lines (cascade), Notes (clear),
// Payments (block).  Random rows, then every customer deleted in a random
// order, the tables compared with the model after each delete.
TEST_F(RefIntCascade, NestedCascadesEndAsRowByRowDeletesWould) {
  db = Open(Session(), dir.path);
  BuildTable("Lines", {});
  BuildTable("Notes", {});
  BuildTable("Payments", {});
  BuildTable("Orders", {Details("Lines", TqrCascadeDeleteActionDescriptor::StaticClass()),
                        Details("Notes", TqrClearDeleteActionDescriptor::StaticClass()),
                        Details("Payments", TqrBlockDeleteActionDescriptor::StaticClass())});
  BuildTable("Customers", {Details("Orders", TqrCascadeDeleteActionDescriptor::StaticClass())});
  std::map<std::string, Table> model;
  std::mt19937 random(45);
  auto add = [&](const std::string& table, int32_t id, int32_t owner) {
    ASSERT_EQ(rows[table]->Insert({id, owner}), 0);
    model[table].push_back({id, owner});
  };
  constexpr int32_t kCustomers = 8, kOrders = 60;
  for (int32_t c = 1; c <= kCustomers; ++c) add("Customers", c, INT32_MIN);
  for (int32_t o = 1; o <= kOrders; ++o) add("Orders", 100 + o, 1 + static_cast<int32_t>(random() % kCustomers));
  for (int32_t l = 1; l <= 150; ++l) add("Lines", 1000 + l, 101 + static_cast<int32_t>(random() % kOrders));
  for (int32_t n = 1; n <= 40; ++n) add("Notes", 5000 + n, 101 + static_cast<int32_t>(random() % kOrders));
  for (int32_t p = 1; p <= 3; ++p) add("Payments", 9000 + p, 101 + static_cast<int32_t>(random() % kOrders));
  ASSERT_FALSE(HasFailure());

  auto ownedBy = [&](const std::string& table, int32_t owner) {
    std::vector<int32_t> ids;
    for (const auto& row : model[table])
      if (row[1] == owner) ids.push_back(row[0]);
    return ids;
  };
  auto erase = [&](const std::string& table, int32_t id) {
    auto& t = model[table];
    t.erase(std::remove_if(t.begin(), t.end(), [id](const auto& row) { return row[0] == id; }), t.end());
  };
  std::vector<int32_t> order(kCustomers);
  for (int32_t i = 0; i < kCustomers; ++i) order[static_cast<size_t>(i)] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  int refusals = 0, cascades = 0;
  for (int32_t customer : order) {
    SCOPED_TRACE(customer);
    bool paid = false;
    for (int32_t o : ownedBy("Orders", customer)) paid = paid || !ownedBy("Payments", o).empty();
    const int32_t result = rows["Customers"]->Delete(customer);
    if (paid) {
      EXPECT_EQ(result, qrErrMasterHasDetails);
      ++refusals;
    } else {
      EXPECT_EQ(result, 0);
      for (int32_t o : ownedBy("Orders", customer)) {
        for (int32_t l : ownedBy("Lines", o)) erase("Lines", l);
        for (auto& note : model["Notes"])
          if (note[1] == o) note[1] = INT32_MIN;
        erase("Orders", o);
        ++cascades;
      }
      erase("Customers", customer);
    }
    for (auto& [name, expected] : model) {
      Table stored = rows[name]->All();
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(stored, expected) << name;
    }
    int32_t level = -1;
    EXPECT_EQ(db->TransactionGetLevel(level), qrErrNoTransaction);
  }
  // The seed gives both kinds: refused deletes and deep cascades.
  EXPECT_GT(refusals, 0);
  EXPECT_GT(cascades, 10);
}

}  // namespace
}  // namespace qr::server_test
