// References between tables through server cursors: target-required,
// block, cascade, clear and default actions, the violation message, the
// close request on a reference's idle target cursor, and setup errors.
#include "foundation/qrllExceptions.h"
#include "tests/server/refint_world.h"

namespace qr::server_test {
namespace {

const ClassInfo* Required() { return &TqrTargetRequiredActionDescriptor::StaticClass(); }

class RefInt : public ServerWorld {
 protected:
  // Customers(Id, Code) with ById; Orders(OrderId, CustId) with ByOrder and
  // ByCust (duplicates).  masterRefs go on Customers, detailRefs on Orders.
  void Build(const std::vector<RefSpec>& masterRefs, const std::vector<RefSpec>& detailRefs,
             int32_t custDefault = INT32_MIN) {
    session = Session();
    db = Open(session, dir.path);
    qrOwned<TqrServerDataDict> m(qrNewItem<TqrServerDataDict>());
    m->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    m->GetFieldsDescriptor()->AddField("Code", "", TqrFieldType::qrtInt32, 0, 0, false);
    AddIndexOn(*m, "ById", {0}, true);
    for (const RefSpec& r : masterRefs) AddReference(*m, r);
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("OrderId", "", TqrFieldType::qrtInt32, 0, 0, false);
    TqrFieldDescriptor* cust = d->GetFieldsDescriptor()->AddField("CustId", "", TqrFieldType::qrtInt32, 0, 0, false);
    if (custDefault != INT32_MIN) {
      auto* dv = static_cast<TqrConstDefaultValueDescriptor*>(
          cust->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()));
      dv->SetApplyOnInsert(false);
      dv->SetValue(Variant(custDefault));
    }
    AddIndexOn(*d, "ByOrder", {0}, true);
    AddIndexOn(*d, "ByCust", {1}, false);
    for (const RefSpec& r : detailRefs) AddReference(*d, r);
    ASSERT_EQ(db->TableBuild(true, "Customers", "", m.get(), tsPersistent, false), 0);
    ASSERT_EQ(db->TableBuild(true, "Orders", "", d.get(), tsPersistent, false), 0);
    ASSERT_EQ(db->CursorOpen(customersCursor, "Customers", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(db->CursorOpen(ordersCursor, "Orders", "", omReadWrite, smShared, 5000, false), 0);
    customers = std::make_unique<Rows>(customersCursor);
    orders = std::make_unique<Rows>(ordersCursor);
  }
  std::string Pending(int32_t code) {
    auto [c, text] = EqrBaseException::GetPendingError();
    EXPECT_EQ(c, code);
    return text;
  }
  static RefSpec OrdersToCustomers(std::vector<const ClassInfo*> actions, bool skipNull = false) {
    return {"Customers", "ById", {1}, std::move(actions), skipNull};
  }
  static RefSpec CustomersToOrders(std::vector<const ClassInfo*> actions) {
    return {"Orders", "ByCust", {0}, std::move(actions), false};
  }

  TqrServerSession* session = nullptr;
  TqrServerDatabase* db = nullptr;
  TqrAbstractCursor* customersCursor = nullptr;
  TqrAbstractCursor* ordersCursor = nullptr;
  std::unique_ptr<Rows> customers, orders;
};

using Table = std::vector<std::vector<int32_t>>;

// A detail whose master is missing is refused with a message naming both
// tables and their fields, and nothing is stored; with a master it goes in;
// a null key part with skip-on-null sources is accepted without a lookup.
TEST_F(RefInt, TargetRequiredRefusesAMissingMasterAndSkipsNullKeys) {
  Build({}, {OrdersToCustomers({Required()}, true)});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  EXPECT_EQ(orders->Insert({10, 2}), qrErrMasterMissing);
  EXPECT_NE(Pending(qrErrMasterMissing).find("Referential Integrity Violation. Orders(CustId) -> Customers(Id): "),
            std::string::npos);
  EXPECT_EQ(orders->All(), Table{});
  EXPECT_EQ(orders->Insert({11, 1}), 0);
  EXPECT_EQ(orders->Insert({12, INT32_MIN}), 0);
  // A modify that moves the detail to a missing master is refused too.
  EXPECT_EQ(orders->Modify(11, 1, 5), qrErrMasterMissing);
  EXPECT_EQ(orders->All(), (Table{{11, 1}, {12, INT32_MIN}}));
}

// Block-delete refuses before anything changes, naming both tables.
TEST_F(RefInt, BlockDeleteRefusesBeforeAnythingChanges) {
  const ClassInfo* block = &TqrBlockDeleteActionDescriptor::StaticClass();
  Build({CustomersToOrders({block})}, {});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(customers->Insert({2, 0}), 0);
  ASSERT_EQ(orders->Insert({10, 1}), 0);
  EXPECT_EQ(customers->Delete(1), qrErrMasterHasDetails);
  EXPECT_NE(Pending(qrErrMasterHasDetails).find("Customers(Id) -> Orders(CustId): "), std::string::npos);
  EXPECT_EQ(customers->All(), (Table{{1, 0}, {2, 0}}));
  EXPECT_EQ(customers->Delete(2), 0);
}

// Cascade-delete takes the details in the same transaction: a rollback
// brings master and details back together.
TEST_F(RefInt, CascadeDeleteTakesTheDetailsWithTheMaster) {
  Build({CustomersToOrders({&TqrCascadeDeleteActionDescriptor::StaticClass()})}, {});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(customers->Insert({2, 0}), 0);
  for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(orders->Insert({10 + i, i % 2 ? 1 : 2}), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(customers->Delete(1), 0);
  EXPECT_EQ(orders->All(), (Table{{10, 2}, {12, 2}, {14, 2}}));
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(orders->All().size(), 5u);
  ASSERT_EQ(customers->Delete(1), 0);
  EXPECT_EQ(orders->All(), (Table{{10, 2}, {12, 2}, {14, 2}}));
}

// Details that must have their master go with it in one call; one of them
// locked by another cursor of the session stops the whole delete with the
// lock's code, and
// master and details all stay.
TEST_F(RefInt, CascadeStopsWholeAtALockedDetail) {
  Build({CustomersToOrders({&TqrCascadeDeleteActionDescriptor::StaticClass()})}, {OrdersToCustomers({Required()})});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(customers->Insert({2, 0}), 0);
  for (int32_t i = 0; i < 600; ++i) ASSERT_EQ(orders->Insert({i, i % 3 ? 1 : 2}), 0);
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(db->CursorOpen(other, "Orders", "", omReadWrite, smShared, 5000, false), 0);
  Rows held(other);
  ASSERT_EQ(held.Find(500), 0);
  ASSERT_EQ(other->RecordGet(qrltWriteLock, held.record.data()), 0);
  EXPECT_EQ(customers->Delete(1), qrErrConflictingLock);
  EXPECT_EQ(customers->All().size(), 2u);
  EXPECT_EQ(orders->All().size(), 600u);
  ASSERT_EQ(other->RecordLockRelease(true), 0);
  EXPECT_EQ(customers->Delete(1), 0);
  const Table left = orders->All();
  EXPECT_EQ(left.size(), 200u);
  for (const auto& row : left) EXPECT_EQ(row[1], 2);
  TqrAbstractServerObject::SafeFree(other);
}

// Modify actions run only when the key changes: block-modify lets a change
// of another field through; cascade, clear and default follow the key.
TEST_F(RefInt, ModifyActionsFollowOnlyKeyChanges) {
  struct Case {
    const char* name;
    const ClassInfo* action;
    int32_t result;
    Table details;  // after Customers 1 -> 7
  };
  const Case cases[] = {
      {"block", &TqrBlockModifyActionDescriptor::StaticClass(), qrErrMasterHasDetails, {{10, 1}, {11, 1}, {12, 2}}},
      {"cascade", &TqrCascadeModifyActionDescriptor::StaticClass(), 0, {{10, 7}, {11, 7}, {12, 2}}},
      {"clear", &TqrClearModifyActionDescriptor::StaticClass(), 0, {{10, INT32_MIN}, {11, INT32_MIN}, {12, 2}}},
      {"default", &TqrSetDefaultModifyActionDescriptor::StaticClass(), 0, {{10, 99}, {11, 99}, {12, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Build({CustomersToOrders({c.action})}, {}, 99);
    ASSERT_EQ(customers->Insert({1, 0}), 0);
    ASSERT_EQ(customers->Insert({2, 0}), 0);
    ASSERT_EQ(orders->Insert({10, 1}), 0);
    ASSERT_EQ(orders->Insert({11, 1}), 0);
    ASSERT_EQ(orders->Insert({12, 2}), 0);
    EXPECT_EQ(customers->Modify(1, 1, 5), 0);  // Code only: no action runs
    EXPECT_EQ(customers->Modify(1, 0, 7), c.result);
    Table sorted = orders->All();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.details);
    EXPECT_EQ(customers->All(), (c.result ? Table{{1, 5}, {2, 0}} : Table{{7, 5}, {2, 0}}));
  }
}

// A default equal to the old key leaves the rows matching: the loop visits
// each once and ends, no error.
TEST_F(RefInt, SetDefaultEqualToTheOldKeyEnds) {
  Build({CustomersToOrders({&TqrSetDefaultDeleteActionDescriptor::StaticClass()})}, {}, 1);
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(orders->Insert({10, 1}), 0);
  ASSERT_EQ(orders->Insert({11, 1}), 0);
  EXPECT_EQ(customers->Delete(1), 0);
  EXPECT_EQ(orders->All(), (Table{{10, 1}, {11, 1}}));
}

// A target index with fewer key fields than the reference has sources
// fails on first use; a missing index answers 9997; a change that needs no
// lookup does not fail.
TEST_F(RefInt, SetupErrorsComeOnFirstUse) {
  struct Case {
    RefSpec spec;
    int32_t code;
  };
  const Case cases[] = {
      {{"Customers", "ById", {0, 1}, {Required()}}, qrErrInvalidDescriptor},
      {{"Customers", "Sequential Access Index", {1}, {Required()}}, qrErrInvalidIndexDescriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TearDown();
    SetUp();
    Build({}, {c.spec});
    ASSERT_EQ(customers->Insert({1, 0}), 0);
    EXPECT_EQ(orders->Insert({10, 1}), c.code);
    EXPECT_EQ(orders->All(), Table{});
  }
}

// A reference naming an index its target does not have is refused when the
// table is built, naming the index, and no table is made; the index name is
// matched without case, and a target that is not built yet is left to the
// reference's first use.
TEST_F(RefInt, ABuildRefusesAReferenceToAMissingIndex) {
  session = Session();
  db = Open(session, dir.path);
  qrOwned<TqrServerDataDict> m(qrNewItem<TqrServerDataDict>());
  m->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  AddIndexOn(*m, "ById", {0}, true);
  ASSERT_EQ(db->TableBuild(true, "Customers", "", m.get(), tsPersistent, false), 0);
  struct Case {
    RefSpec spec;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {{"Customers", "NoSuchIndex", {1}, {Required()}},
       qrErrNoSuchIndex,
       "Index \"NoSuchIndex\" named by a reference does not exist in table \"Customers\""},
      {{"", "ById", {1}, {Required()}},
       qrErrNoSuchIndex,  // the table itself has only ByOrder
       "Index \"ById\" named by a reference does not exist in table \"Orders\""},
      {{"Orders", "ByNothing", {1}, {Required()}},
       qrErrNoSuchIndex,
       "Index \"ByNothing\" named by a reference does not exist in table \"Orders\""},
      {{"Customers", "byid", {1}, {Required()}}, 0, ""},
      {{"", "BYORDER", {0}, {Required()}}, 0, ""},
      {{"NotYetBuilt", "Whatever", {1}, {Required()}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.target + "." + c.spec.index);
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("OrderId", "", TqrFieldType::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("CustId", "", TqrFieldType::qrtInt32, 0, 0, false);
    AddIndexOn(*d, "ByOrder", {0}, true);
    AddReference(*d, c.spec);
    EXPECT_EQ(db->TableBuild(false, "Orders", "", d.get(), tsPersistent, false), c.code);
    bool exists = false;
    ASSERT_EQ(db->TableExists("Orders", "", exists, false), 0);
    EXPECT_EQ(exists, c.code == 0);
    if (c.code != 0) {
      EXPECT_NE(Pending(c.code).find(c.message), std::string::npos);
    }
    if (exists) {
      ASSERT_EQ(db->TableDelete("Orders", ""), 0);
    }
  }
}

// A detail refused for its missing master leaves nothing behind, in an
// implicit transaction or in the caller's own, which then goes on and
// commits: the refused row's unique key is free again at once, with or
// without a record lock asked for.  A row that is its own master (a clone
// target) is found, since the check looks after the insert.
TEST_F(RefInt, ARefusedInsertLeavesNothingAndTheTransactionGoesOn) {
  struct Case {
    bool explicitTransaction;
    TqrLockType lock;
    bool selfReference;
  };
  const Case cases[] = {
      {false, qrltNoLock, false}, {true, qrltNoLock, false}, {true, qrltWriteLock, false},
      {false, qrltWriteLock, false}, {true, qrltNoLock, true}, {false, qrltNoLock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "explicit " << c.explicitTransaction << " lock " << int(c.lock) << " self "
                                    << c.selfReference);
    TearDown();
    SetUp();
    // Self: Orders(CustId) must name an existing OrderId.
    Build({}, {c.selfReference ? RefSpec{"", "ByOrder", {1}, {Required()}} : OrdersToCustomers({Required()})});
    ASSERT_EQ(customers->Insert({1, 0}), 0);
    const int32_t known = c.selfReference ? 10 : 1;
    int32_t level = -1, levelAfter = -2;
    if (c.explicitTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0);
      ASSERT_EQ(db->TransactionGetLevel(level), 0);
    }
    auto insert = [&](int32_t id, int32_t cust) {
      orders->Fill({id, cust});
      return ordersCursor->RecordInsert(c.lock, orders->record.data());
    };
    ASSERT_EQ(insert(10, c.selfReference ? 10 : 1), 0);
    EXPECT_EQ(insert(11, 2), qrErrMasterMissing);
    EXPECT_EQ(Pending(qrErrMasterMissing).rfind("Referential Integrity Violation. Orders(CustId) -> ", 0), 0u);
    EXPECT_EQ(insert(11, known), 0) << "the refused row's key is free";
    EXPECT_EQ(insert(12, 3), qrErrMasterMissing);
    if (c.lock != qrltNoLock) {
      EXPECT_EQ(ordersCursor->RecordLockRelease(true), 0);
    }
    if (c.explicitTransaction) {
      EXPECT_EQ(db->TransactionGetLevel(levelAfter), 0);
      EXPECT_EQ(levelAfter, level) << "no level is left open";
      EXPECT_EQ(db->TransactionCommit(), 0);
    }
    Table sorted = orders->All();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Table{{10, known}, {11, known}}));
  }
}

// One reference with a walking action and a check: the walk leaves the
// target cursor's range on its key, and a later check of another key still
// finds its master.
TEST_F(RefInt, AWalkLeftOnOneKeyHidesNoOtherMaster) {
  Build({}, {OrdersToCustomers({&TqrClearDeleteActionDescriptor::StaticClass(), Required()})});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(customers->Insert({2, 0}), 0);
  ASSERT_EQ(orders->Insert({10, 1}), 0);
  ASSERT_EQ(orders->Delete(10), 0);  // clears Customers 1
  Table masters = customers->All();
  std::sort(masters.begin(), masters.end());
  EXPECT_EQ(masters, (Table{{INT32_MIN, 0}, {2, 0}}));
  EXPECT_EQ(orders->Insert({11, 2}), 0);
  EXPECT_EQ(orders->Insert({12, 1}), qrErrMasterMissing);
  EXPECT_EQ(orders->All(), (Table{{11, 2}}));
}

// The detail cursor's idle target cursor on Customers closes when the
// server asks the table's cursors to close, so the table can be deleted.
TEST_F(RefInt, AnIdleTargetCursorClosesOnRequest) {
  Build({}, {OrdersToCustomers({Required()})});
  ASSERT_EQ(customers->Insert({1, 0}), 0);
  ASSERT_EQ(orders->Insert({10, 1}), 0);  // opens the target cursor
  TqrAbstractServerObject::SafeFree(customersCursor);
  customers.reset();
  EXPECT_EQ(db->TableDelete("Customers", ""), 0);
  // The reference now has no target table: the next insert says so.
  EXPECT_NE(orders->Insert({11, 1}), 0);
  EXPECT_EQ(orders->All(), (Table{{10, 1}}));
}

}  // namespace
}  // namespace qr::server_test
