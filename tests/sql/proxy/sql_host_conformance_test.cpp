// The host services the SQL proxies need of an engine, checked against the
// interface only: every engine that serves them runs these cases.  An engine
// that does not serve a case's services yet skips that case and says which.
#include "foundation/little_endian.h"
#include "foundation/lock_order.h"
#include "foundation/memory_stream.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Runs one set of cases against whichever engine the test parameter makes, so that both engines
// answer to the same expectations. A case builds its tables through the database interface, writes
// records as raw buffers laid out by the table's own dictionary, and reads them back through a
// cursor, either by plain moves or by the host iteration that also gives reference numbers. Where
// engines may differ, the case asks the host which behaviour to expect, or skips when a service is
// not supported. The host owns the database that the cursors work on, so a case frees its cursors
// before teardown drops the host.
class SqlHostConformance : public ::testing::TestWithParam<HostDatabaseMaker> {
 protected:
  // Declared before the host, so it is constructed first and destroyed last; the next two members
  // depend on this order in the same way.
  EngineStartup startup{Subsystem::Sql};
  // The first call fetches the parameter, the second runs it. GoogleTest constructs a fixture for
  // each test, so every case starts with its own empty database and may reuse table names such as
  // T.
  std::unique_ptr<HostDatabase> host = GetParam()();
  TqrAbstractDatabase* db = host->Database();

  // Runs after the test body and before the fixture's members are destroyed, so `db` dangles from
  // here on.
  void TearDown() override { host.reset(); }

  // Table T (Id Int32, Name WideString:10) with index ix on (Id, Name).
  TqrAbstractCursor* Table(const std::string& name = "T", uint8_t mode = 2) {
    // The mode goes into the index text: 2 gives "ix:2:Id+Name", which accepts repeated keys,
    // while 1 gives an index that refuses them. Memo is field 2, the number the BLOB cases use.
    qrOwned<TqrDataDictionary> d(
        MakeDictionary({"Id:Int32", "Name:WideString:10", "Memo:Blob"}, {"ix:" + std::to_string(mode) + ":Id+Name"}));
    // EXPECT rather than ASSERT, because GoogleTest's fatal checks need a function returning void.
    // The first argument is false to create a table; the release hook case passes true to replace
    // one.
    EXPECT_EQ(db->TableBuild(false, name, "", d.get(), tsPersistent, false), 0);
    TqrAbstractCursor* c = nullptr;
    // No index is named, so the cursor starts in insertion order, and a case that wants key order
    // calls SwitchToIndex("ix") first. The caller owns the cursor returned.
    EXPECT_EQ(db->CursorOpen(c, name, "", omReadWrite, smShared, 0, false), 0);
    return c;
  }
  // Builds a record buffer that serves three uses: a record to insert, a range bound and a search
  // key. A null name leaves the field as InitRecord set it, which suits keys that compare Id
  // alone.
  static std::vector<uint8_t> Row(TqrAbstractCursor* c, int32_t id, const char16_t* name) {
    TqrFieldsDescriptor* f = c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(id));
    if (name) f->SetFieldFromVariant(r.data(), 1, Variant(std::u16string(name)));
    return r;
  }
  // A failed ASSERT here returns from Put, not from the test that called it, so the case goes on
  // with a record missing.
  static void Put(TqrAbstractCursor* c, int32_t id, const char16_t* name) {
    auto r = Row(c, id, name);
    ASSERT_EQ(c->RecordInsert(qrltNoLock, r.data()), 0);
  }
  // Ids in the cursor's order, range and filters, with their reference numbers.
  static std::vector<std::pair<int32_t, uint64_t>> Scan(TqrAbstractCursor* c) {
    std::vector<std::pair<int32_t, uint64_t>> out;
    TqrFieldsDescriptor* f = c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    // The iteration fills `r` before each call of the visitor, which therefore decodes the shared
    // buffer instead of receiving the record. Returning true asks for the next record.
    EXPECT_EQ(qrSqlHostOf(c)->HostIterateRecords(false, r.data(), [&](uint64_t ref) {
      Variant v;
      f->GetFieldAsVariant(r.data(), 0, v);
      out.emplace_back(v.AsInteger(), ref);
      return true;
    }), 0);
    return out;
  }
  // Ids in the cursor's order, range and filters, read through the contract.
  static std::vector<int32_t> Ids(TqrAbstractCursor* c) {
    std::vector<int32_t> ids;
    TqrFieldsDescriptor* f = c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    // Moves the cursor to the start, so whatever position it had before a call of Ids is lost.
    EXPECT_EQ(c->SetToBegin(), 0);
    int32_t got;
    while ((got = c->RecordGetNext(qrltNoLock, r.data())) == 0) {
      Variant v;
      f->GetFieldAsVariant(r.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    // The loop stops on any error; this check keeps a failed read from passing as a short table.
    EXPECT_EQ(got, qrErrEndOfTable);
    return ids;
  }
  bool ServesHost() { return qrSqlHostOf(db) != nullptr; }
};

// The engine's SQL host services (sql_server_host.h).
#define QR_NEEDS_HOST_SERVICES(what) \
  if (!ServesHost()) GTEST_SKIP() << "needs the SQL host services (" what "), which this engine does not serve yet"
// A host service the engine answers `qrErrNotSupported` for.
#define QR_SKIP_NOT_SERVED(result, what) \
  if ((result) == qrErrNotSupported) GTEST_SKIP() << what " is not served by this engine yet"
// A contract operation the engine answers `qrErrNotSupported` for.
#define QR_SKIP_UNSUPPORTED(result, cursor, what)                                            \
  if ((result) == qrErrNotSupported) {                                                       \
    TqrAbstractServerObject::SafeFree(cursor);                                               \
    GTEST_SKIP() << what " is not served by this engine yet";                                \
  }

// An iteration's visitor runs SQL work of its own (a nested range reads
// another table): no table's commit gate is held while it runs, so two
// tables iterated inside each other, in either nesting, take their gates
// one step at a time (checking builds check the order of padlocks).
TEST_P(SqlHostConformance, IterationsNestInEitherOrder) {
  QR_NEEDS_HOST_SERVICES("record iteration");
  qrOwned<TqrAbstractCursor> a(Table("A")), b(Table("B"));
  for (int32_t id : {1, 2}) {
    Put(a.get(), id, u"a");
    Put(b.get(), id * 10, u"b");
  }
  // The second round swaps the roles, so each table is once the outer and once the inner one.
  // Taking the gates nested would then mean both orders, A before B and B before A.
  for (auto [outer, inner] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    std::vector<uint8_t> outerRecord(static_cast<size_t>(outer->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    int32_t pairs = 0;
    // `inner = inner` makes an ordinary captured copy, since C++17 does not let a lambda capture a
    // structured binding directly.
    EXPECT_EQ(qrSqlHostOf(outer)->HostIterateRecords(false, outerRecord.data(), [&, inner = inner](uint64_t) {
      // A held level below TableCommitGate shows that the outer iteration let go of its gate
      // before calling the visitor, so the inner scan can take its own.
      EXPECT_LT(static_cast<int>(qrHighestHeldLevel()), static_cast<int>(TqrLockLevel::TableCommitGate));
      pairs += static_cast<int32_t>(Scan(inner).size());
      return true;
    }), 0);
    // Two outer records times two inner ones, in both rounds.
    EXPECT_EQ(pairs, 4);
  }
}

// Id 40 is the record deleted because it is neither first nor second in the scan: the checks at
// the end read before[0] and expect before[1] as its successor, so both must survive.
TEST_P(SqlHostConformance, ReferenceNumbersStayWithTheirRecordsAcrossDeletes) {
  QR_NEEDS_HOST_SERVICES("reference numbers and record iteration");
  TqrAbstractCursor* c = Table();
  for (int32_t id : {50, 10, 40, 20, 30}) Put(c, id, u"x");
  auto before = Scan(c);
  ASSERT_EQ(before.size(), 5u);
  SqlHostCursor* h = qrSqlHostOf(c);
  // Delete the record of id 40 by its number; the others keep theirs.
  uint64_t gone = 0;
  for (auto& [id, ref] : before)
    if (id == 40) gone = ref;
  // 0 means no number was found; the same value is what the cursor reports at the end of the
  // table.
  ASSERT_NE(gone, 0u);
  ASSERT_EQ(h->HostGotoRefNr(gone), 0);
  ASSERT_EQ(c->RecordGet(qrltNoLock, nullptr), 0);
  ASSERT_EQ(c->RecordDelete(nullptr), 0);
  // The deleted number gets nothing, nor does a number no record ever had.
  auto r = Row(c, 0, nullptr);
  EXPECT_EQ(h->HostGetRecordByID(qrltNoLock, gone, r.data()), qrErrRecordNotFound);
  EXPECT_EQ(h->HostGotoRefNr(uint64_t{1} << 62), qrErrRecordNotFound);
  // Inserted after the delete, so that an engine which hands out freed numbers has the chance to
  // give this record the number of id 40.
  Put(c, 60, u"y");
  auto after = Scan(c);
  for (auto& [id, ref] : before)
    if (id != 40) {
      // Looks for the id and number as a pair, so a record that survived under another number
      // fails too.
      EXPECT_NE(std::find(after.begin(), after.end(), std::make_pair(id, ref)), after.end()) << id;
    }
  if (!host->ReusesReferenceNumbers()) {
    for (auto& [id, ref] : after) EXPECT_NE(ref, gone) << "number reused for " << id;
  }
  // Reading by number gets that record.
  EXPECT_EQ(h->HostGetRecordByID(qrltNoLock, before[0].second, r.data()), 0);
  Variant v;
  c->GetDictionary()->GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), before[0].first);
  // The next move from a record's number reads its successor in index order.
  ASSERT_EQ(h->HostGotoRefNr(before[0].second), 0);
  // Going to a number places the cursor on that record, not before it, so the next move reads the
  // following one.
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  c->GetDictionary()->GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), before[1].first);
  uint64_t ref = 0;
  ASSERT_EQ(c->SetToEnd(), 0);
  ASSERT_EQ(h->HostGetRefNr(ref), 0);
  EXPECT_EQ(ref, 0u) << "no record at the end";
  TqrAbstractServerObject::SafeFree(c);
}

// Index ix puts the rows in the order 1 apple, 2 apricot, 2 avocado, 2 banana, 3 cherry, 4 apex;
// the expected lists are slices of this.
TEST_P(SqlHostConformance, RangesHonourKeyCountsPartialLengthAndInclusiveBounds) {
  TqrAbstractCursor* c = Table();
  const std::vector<std::pair<int32_t, const char16_t*>> rows = {
      {1, u"apple"}, {2, u"apricot"}, {2, u"banana"}, {2, u"avocado"}, {3, u"cherry"}, {4, u"apex"}};
  for (auto& [id, name] : rows) Put(c, id, name);
  ASSERT_EQ(c->SwitchToIndex("ix", -1, false), 0);
  // A count says how many leading key fields are compared whole, and a partial length how many
  // characters of the field after them. Count 1 with partial 2 and the bound (2, "ap") means Id
  // equal to 2 and Name starting with "ap", which is apricot alone.
  struct Case {
    const char* what;
    int32_t lowId;
    const char16_t* lowName;
    int32_t lowCount, lowPartial;
    bool lowIncl;
    int32_t highId;
    const char16_t* highName;
    int32_t highCount, highPartial;
    bool highIncl;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      {"one field, both inclusive", 2, nullptr, 1, 0, true, 3, nullptr, 1, 0, true, {2, 2, 2, 3}},
      {"one field, low exclusive", 2, nullptr, 1, 0, false, 4, nullptr, 1, 0, true, {3, 4}},
      {"one field, high exclusive", 1, nullptr, 1, 0, true, 3, nullptr, 1, 0, false, {1, 2, 2, 2}},
      {"two fields", 2, u"avocado", 2, 0, true, 2, u"banana", 2, 0, true, {2, 2}},
      {"partial second field", 2, u"ap", 1, 2, true, 2, u"ap", 1, 2, true, {2}},
      {"partial first of two: 'av' only", 2, u"av", 1, 2, true, 2, u"av", 1, 2, true, {2}},
      {"empty range", 5, nullptr, 1, 0, true, 9, nullptr, 1, 0, true, {}},
  };
  for (const Case& k : cases) {
    auto low = Row(c, k.lowId, k.lowName), high = Row(c, k.highId, k.highName);
    // Each call replaces the range of the case before, so no reset is needed in between.
    ASSERT_EQ(c->RangeSet(k.lowCount, k.lowPartial, false, low.data(), k.lowIncl, k.highCount, k.highPartial, false,
                          high.data(), k.highIncl),
              0)
        << k.what;
    EXPECT_EQ(Ids(c), k.want) << k.what;
    int64_t count = -1;
    ASSERT_EQ(c->GetRecordCount(count), 0);
    // The record count must follow the range, not the table: the empty range counts 0 although six
    // records are stored.
    EXPECT_EQ(count, static_cast<int64_t>(k.want.size())) << k.what;
  }
  // An open upper side, and the whole table again after a reset.
  auto low = Row(c, 3, nullptr);
  // A high count of 0 with no buffer leaves the upper side open.
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(Ids(c), (std::vector<int32_t>{3, 4}));
  ASSERT_EQ(c->RangeReset(), 0);
  EXPECT_EQ(Ids(c).size(), rows.size());
  TqrAbstractServerObject::SafeFree(c);
}

TEST_P(SqlHostConformance, BatchesInsertEveryRecordAndRefuseBadFrames) {
  TqrAbstractCursor* c = Table();
  const int32_t length = c->GetDictionary()->GetFieldsDescriptor()->GetRecordLength();
  TqrMemoryStream batch;
  // The second number is how many records follow. Each record is then framed by its own length.
  int32_t header[2] = {0, 3};
  (void)batch.Write(header, sizeof header);
  for (int32_t id : {7, 5, 6}) {
    auto r = Row(c, id, u"b");
    (void)batch.Write(&length, sizeof length);
    (void)batch.Write(r.data(), length);
  }
  // The result is kept because the skip macro must see it before any check; that macro also frees
  // the cursor.
  const int32_t inserted = c->RecordInsertBatch(&batch);
  QR_SKIP_UNSUPPORTED(inserted, c, "RecordInsertBatch");
  ASSERT_EQ(inserted, 0);
  EXPECT_EQ(Ids(c), (std::vector<int32_t>{7, 5, 6})) << "in the order of the batch";
  // A frame whose length is not the record length inserts nothing more.
  TqrMemoryStream bad;
  int32_t badHeader[2] = {0, 1};
  // One byte short of a record, and as many bytes are written below, so the frame is consistent in
  // itself and wrong only against the table.
  int32_t badLength = length - 1;
  (void)bad.Write(badHeader, sizeof badHeader);
  (void)bad.Write(&badLength, sizeof badLength);
  std::vector<uint8_t> junk(static_cast<size_t>(length), 0);
  (void)bad.Write(junk.data(), badLength);
  EXPECT_NE(c->RecordInsertBatch(&bad), 0);
  EXPECT_EQ(Ids(c).size(), 3u);
  TqrAbstractServerObject::SafeFree(c);
}

// A batch carries each BLOB as a block that the record's BLOB field points
// at by stream offset; a record a unique index refuses ends the batch and
// keeps the records before it.
TEST_P(SqlHostConformance, BatchesCarryBlobBlocksAndStopAtAKeyViolation) {
  TqrAbstractCursor* c = Table("U", 1);
  TqrFieldsDescriptor* f = c->GetDictionary()->GetFieldsDescriptor();
  const size_t length = static_cast<size_t>(f->GetRecordLength());
  // Eight bytes for the two header numbers; the record count is filled in once the entries are
  // laid out.
  std::vector<uint8_t> bytes(8, 0);
  struct Entry {
    int32_t id;
    std::string blob;
  };
  const Entry entries[] = {{1, "xyz"}, {2, ""}, {1, "dup"}, {3, "never"}};
  for (const Entry& e : entries) {
    auto r = Row(c, e.id, u"a");
    // An entry is a 4-byte frame length, the record, then for a non-empty BLOB a 4-byte size and
    // its bytes. The first one starts at 8, its record at 12 and its BLOB block at 12 + length;
    // "xyz" makes the frame length + 7.
    const size_t at = bytes.size();
    bytes.resize(at + 4 + length);
    if (!e.blob.empty()) {
      f->SetFieldNull(2, r.data(), false);
      // The offset counts from the start of the stream, not of the frame. It must be set before
      // the record is copied into the batch below, since `r` is a separate buffer.
      qrPutLE64(f->GetFieldPointer(2, r.data()), at + 4 + length);
      bytes.resize(bytes.size() + 4 + e.blob.size());
      qrPutLE32(bytes.data() + at + 4 + length, static_cast<uint32_t>(e.blob.size()));
      std::memcpy(bytes.data() + at + 8 + length, e.blob.data(), e.blob.size());
    }
    std::memcpy(bytes.data() + at + 4, r.data(), length);
    // Written last, because the frame also covers the BLOB block, whose size is known only now.
    // The 4 taken off is the length field itself.
    qrPutLE32(bytes.data() + at, static_cast<uint32_t>(bytes.size() - at - 4));
  }
  qrPutLE32(bytes.data() + 4, static_cast<uint32_t>(std::size(entries)));
  // A block offset past the end refuses the whole batch before anything is stored.
  std::vector<uint8_t> bad = bytes;
  // Position 12 is the first record, after 8 header bytes and its 4-byte frame length. An offset
  // equal to the stream's size is the first one past the end.
  qrPutLE64(f->GetFieldPointer(2, bad.data() + 12), bad.size());
  TqrMemoryStream badStream;
  badStream.WriteBuffer(bad.data(), static_cast<int32_t>(bad.size()));
  const int32_t refused = c->RecordInsertBatch(&badStream);
  QR_SKIP_UNSUPPORTED(refused, c, "RecordInsertBatch");
  EXPECT_EQ(refused, qrErrInvalidParameter);
  EXPECT_TRUE(Ids(c).empty());

  TqrMemoryStream batch;
  batch.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(c->RecordInsertBatch(&batch), qrErrKeyViolation);
  // An atomic engine undoes the two good records as well. Otherwise ids 1 and 2 stay, the repeated
  // 1 is refused and 3 is not reached.
  if (host->BatchesAreAtomic()) {
    EXPECT_TRUE(Ids(c).empty()) << "the implicit transaction is rolled back whole";
    TqrAbstractServerObject::SafeFree(c);
    return;
  }
  ASSERT_EQ(Ids(c), (std::vector<int32_t>{1, 2}));
  std::vector<uint8_t> r(length);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  // In a stored record the field holds the engine's own BLOB number, no longer the stream offset
  // the batch carried.
  const uint64_t blob = qrGetLE64(f->GetFieldPointer(2, r.data()));
  int64_t n = 0;
  ASSERT_EQ(c->BlobGetLength(2, blob, n, false), 0);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  EXPECT_TRUE(f->IsFieldNull(2, r.data())) << "an empty block stores no BLOB";
  TqrAbstractServerObject::SafeFree(c);
}

TEST_P(SqlHostConformance, BlobLinksNameTheirTableAndBlob) {
  QR_NEEDS_HOST_SERVICES("BLOB links");
  TqrAbstractCursor* a = Table("A");
  TqrAbstractCursor* b = Table("B");
  uint64_t source = 0, plain = 0, link = 0;
  ASSERT_EQ(a->BlobCreate(2, source), 0);
  ASSERT_EQ(a->BlobWrite(2, source, 0, 3, "abc"), 0);
  ASSERT_EQ(b->BlobCreate(2, plain), 0);
  SqlHostCursor* hb = qrSqlHostOf(b);
  ASSERT_EQ(hb->HostBlobCreateLink(2, "A", source, link), 0);
  // Starts as true so that the false expected for a plain BLOB must have been written by the call.
  bool isLink = true;
  std::string table;
  uint64_t target = 0;
  ASSERT_EQ(hb->HostBlobGetLink(2, plain, isLink, table, target), 0);
  EXPECT_FALSE(isLink);
  ASSERT_EQ(hb->HostBlobGetLink(2, link, isLink, table, target), 0);
  EXPECT_TRUE(isLink);
  EXPECT_TRUE(qrSameText(table, "A"));
  EXPECT_EQ(target, source);
  int64_t length = 0;
  if (host->ReadsThroughLinks()) {
    ASSERT_EQ(b->BlobGetLength(2, link, length, false), 0);
    EXPECT_EQ(length, 3) << "a link reads as the BLOB it names";
  } else {
    EXPECT_EQ(b->BlobGetLength(2, link, length, false), qrErrNotSupported);
  }
  // A link names a BLOB that is there.
  EXPECT_NE(hb->HostBlobCreateLink(2, "A", source + 1000, link), 0);
  EXPECT_NE(hb->HostBlobCreateLink(2, "NOSUCH", source, link), 0);
  TqrAbstractServerObject::SafeFree(a);
  TqrAbstractServerObject::SafeFree(b);
}

TEST_P(SqlHostConformance, TemporaryTablesLiveInNoFolderAndDieWithTheirCursor) {
  QR_NEEDS_HOST_SERVICES("CreateTemporary");
  // Taken before the table exists and compared after its last cursor is freed.
  const std::vector<std::string> filesBefore = host->FolderFiles();
  qrOwned<TqrDataDictionary> d(MakeDictionary({"Id:Int32", "Name:WideString:10", "Memo:Blob"}, {"ix:2:Id"}));
  TqrAbstractCursor* owner = nullptr;
  const int32_t made = host->Host().HostCreateTemporary(*d, 0, owner);
  QR_SKIP_NOT_SERVED(made, "CreateTemporary");
  ASSERT_EQ(made, 0);
  // Inserted in descending order, so that reading 1, 2 shows the index at work and not the
  // insertion order.
  Put(owner, 2, u"b");
  Put(owner, 1, u"a");
  ASSERT_EQ(owner->SwitchToIndex("ix", -1, false), 0);
  EXPECT_EQ(Ids(owner), (std::vector<int32_t>{1, 2})) << "the dictionary's index is kept";
  TqrStrings tables;
  ASSERT_EQ(db->TableGetList(tables), 0);
  EXPECT_TRUE(tables.empty());
  TqrAbstractCursor* copy = nullptr;
  ASSERT_EQ(owner->Duplicate(omReadWrite, copy), 0);
  EXPECT_EQ(Ids(copy), (std::vector<int32_t>{1, 2})) << "a duplicate sees the same table in the same order";
  // Writes through either cursor reach the other.
  Put(copy, 3, u"c");
  EXPECT_EQ(Ids(owner), (std::vector<int32_t>{1, 2, 3}));
  TqrAbstractCursor* second = nullptr;
  ASSERT_EQ(copy->Duplicate(omReadOnly, second), 0);
  EXPECT_EQ(Ids(second).size(), 3u) << "a duplicate of a duplicate too";
  TqrAbstractServerObject::SafeFree(second);
  // The maker's cursor goes while the duplicate is still open, which is the point where engines
  // may differ.
  TqrAbstractServerObject::SafeFree(owner);
  if (host->TemporaryOutlivesItsMaker()) {
    EXPECT_EQ(Ids(copy), (std::vector<int32_t>{1, 2, 3})) << "the table stays while a cursor reads it";
  } else {
    // Moving to the start still succeeds on the orphaned cursor; the missing table is reported by
    // the first read.
    EXPECT_EQ(copy->SetToBegin(), 0);
    EXPECT_EQ(copy->RecordGetNext(qrltNoLock, nullptr), qrErrNoSuchTable) << "the table went with its cursor";
  }
  TqrAbstractServerObject::SafeFree(copy);
  EXPECT_EQ(host->FolderFiles(), filesBefore) << "nothing of the table is left on disk";
}

// Notes which cursor each call names, in order. Called is static so that it fits a plain function
// pointer, with the log handed back through `data`; the log must outlive the hook.
struct HookLog {
  std::vector<TqrAbstractCursor*> calls;
  static void Called(void* data, TqrAbstractCursor* c) { static_cast<HookLog*>(data)->calls.push_back(c); }
};

TEST_P(SqlHostConformance, ReleaseHookRunsBeforeTheTableGoes) {
  QR_NEEDS_HOST_SERVICES("the release hook");
  TqrAbstractCursor* c = Table();
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(db->CursorOpen(other, "T", "", omReadWrite, smShared, 0, false), 0);
  HookLog log;
  qrSqlHostOf(c)->HostSetReleaseHook(&HookLog::Called, &log);
  // Replacing the table warns the hooked cursor, and only it.  An engine
  // that keeps a table its cursors hold refuses the replacement after that.
  const bool kept = host->KeepsTablesCursorsHold();
  qrOwned<TqrDataDictionary> d(MakeDictionary({"Id:Int32"}));
  // True asks to replace the existing table. Both cursors are open on it, but `other` has no hook
  // and so must not appear in the log.
  EXPECT_EQ(db->TableBuild(true, "T", "", d.get(), tsPersistent, false), kept ? qrErrTableOpen : 0);
  EXPECT_EQ(log.calls, (std::vector<TqrAbstractCursor*>{c}));
  if (kept) {
    // Deleting the table warns it again.
    EXPECT_EQ(db->TableDelete("T", ""), qrErrTableOpen);
    EXPECT_EQ(log.calls, (std::vector<TqrAbstractCursor*>{c, c}));
  }
  // A removed hook hears nothing.
  qrSqlHostOf(c)->HostSetReleaseHook(nullptr, &log);
  const size_t heard = log.calls.size();
  if (kept) {
    EXPECT_EQ(db->TableDelete("T", ""), qrErrTableOpen);
    TqrAbstractServerObject::SafeFree(other);
    TqrAbstractServerObject::SafeFree(c);
    // Nulled because the frees at the end of the test run on this path too and must not see the
    // freed cursors again.
    other = c = nullptr;
  }
  ASSERT_EQ(db->TableDelete("T", ""), 0);
  EXPECT_EQ(log.calls.size(), heard);
  TqrAbstractServerObject::SafeFree(c);
  TqrAbstractServerObject::SafeFree(other);
}

TEST_P(SqlHostConformance, IndicesAreAddedBuiltAndDroppedAtTheCursor) {
  QR_NEEDS_HOST_SERVICES("AddIndex, the rebuild task and DropIndex at the cursor");
  TqrAbstractCursor* c = Table();
  for (int32_t id : {3, 1, 2, 1}) Put(c, id, u"n");
  SqlHostCursor* h = qrSqlHostOf(c);
  // Adds an index in two steps, descriptor first and then the rebuild task that fills it, and
  // returns the first error of either. The scratch dictionary repeats the table's fields so that
  // the descriptor is built over the same layout.
  auto add = [&](const std::string& name, uint8_t mode) {
    qrOwned<TqrDataDictionary> scratch(MakeDictionary({"Id:Int32", "Name:WideString:10", "Memo:Blob"},
                                                      {name + ":" + std::to_string(mode) + ":Id"}));
    TqrIndexDescriptor* index = scratch->GetIndicesDescriptor()->FindIndex(name);
    int32_t r = h->HostAddIndex(*index, false);
    if (r != 0) return r;
    TqrAbstractTaskInfo* task = nullptr;
    // The number is looked up in the cursor's own dictionary, as the index need not have the same
    // number there as in the scratch one.
    r = h->HostRebuildIndexTask(c->GetDictionary()->GetIndicesDescriptor()->GetIndexNumber(name), task);
    if (task) {
      bool done = false;
      TqrTaskStatus status;
      // Polls until the task is done, or until the status itself cannot be read.
      while (!done && task->GetStatus(done, status) == 0) {
      }
      int32_t result = 0;
      // The task's result is read from the four bytes at offset 20 of the status, by memcpy
      // because the bytes need not be aligned for an integer.
      std::memcpy(&result, status.Bytes + 20, sizeof result);
      if (r == 0) r = result;
      TqrAbstractServerObject::SafeFree(task);
    }
    return r;
  };
  const int32_t first = add("uq", 0);
  // The skip macro used here returns without freeing the cursor, so it is freed first.
  if (first == qrErrNotSupported) TqrAbstractServerObject::SafeFree(c);
  QR_SKIP_NOT_SERVED(first, "AddIndex at the cursor");
  // A unique index over repeated keys is refused, as table files refuse it.
  EXPECT_EQ(first, qrErrKeyViolation);
  // The refused index must be gone from the dictionary again, though its descriptor was handed in
  // before the keys were checked.
  EXPECT_EQ(c->GetDictionary()->GetIndicesDescriptor()->GetIndexNumber("uq"), -1);
  ASSERT_EQ(add("byId", 2), 0);
  EXPECT_EQ(add("byId", 2), qrErrIndexExists);
  ASSERT_EQ(c->SwitchToIndex("byId", -1, false), 0);
  EXPECT_EQ(Ids(c), (std::vector<int32_t>{1, 1, 2, 3}));
  int32_t n = c->GetDictionary()->GetIndicesDescriptor()->GetIndexNumber("byId");
  // The index dropped is the one the cursor is reading by at this moment.
  ASSERT_EQ(h->HostDropIndex(n), 0);
  EXPECT_EQ(c->GetDictionary()->GetIndicesDescriptor()->GetIndexNumber("byId"), -1);
  EXPECT_EQ(h->HostDropIndex(99), qrErrNoSuchIndex);
  TqrAbstractServerObject::SafeFree(c);
}

// Sorting the table by a key the host hands in (descending Name, then Id):
// afterwards the records come in that order with ascending reference
// numbers, none lost, and the table's own index still finds every one.
TEST_P(SqlHostConformance, SortRecordsPutsTheRecordsAndTheirNumbersInKeyOrder) {
  QR_NEEDS_HOST_SERVICES("SortRecords at the cursor");
  TqrAbstractCursor* c = Table();
  const std::vector<std::pair<int32_t, const char16_t*>> rows = {
      {1, u"delta"}, {2, u"alpha"}, {3, u"charlie"}, {4, u"bravo"}, {5, u"alpha"}, {6, u"echo"}, {7, u"bravo"}};
  for (auto& [id, name] : rows) Put(c, id, name);
  qrOwned<TqrDataDictionary> scratch(
      MakeDictionary({"Id:Int32", "Name:WideString:10", "Memo:Blob"}, {"k:2:Name+Id"}));
  auto* key = static_cast<TqrCompKeyDescriptor*>(scratch->GetIndicesDescriptor()->FindIndex("k")->GetKeyDescriptor());
  // Changes the scratch key only; the table's index ix keeps its ascending order.
  key->GetKeyField(0)->SetAscending(false);
  const int32_t r = qrSqlHostOf(c)->HostSortRecords(*key);
  QR_SKIP_UNSUPPORTED(r, c, "SortRecords at the cursor");
  ASSERT_EQ(r, 0);
  // In reference number order, whatever order the cursor reads in.
  std::vector<std::pair<uint64_t, int32_t>> byRef;
  for (auto& [id, ref] : Scan(c)) byRef.emplace_back(ref, id);
  std::sort(byRef.begin(), byRef.end());
  std::vector<int32_t> ids;
  for (auto& [ref, id] : byRef) ids.push_back(id);
  // Descending by name: echo 6, delta 1, charlie 3, then bravo 4 and 7, then alpha 2 and 5. Equal
  // names fall back to Id, which is still ascending.
  EXPECT_EQ(ids, (std::vector<int32_t>{6, 1, 3, 4, 7, 2, 5}));
  ASSERT_EQ(c->SwitchToIndex("ix", -1, false), 0);
  EXPECT_EQ(Ids(c), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  TqrAbstractServerObject::SafeFree(c);
}

// A search leaves the cursor between records, so each case is judged by what the next move reads.
// Over 10, 20, 20, 30, a search for smaller than 20 stops just before the first 20, and greater
// than 30 succeeds but stands at the end.
TEST_P(SqlHostConformance, KeySearchesPlaceTheCursorOnCracks) {
  TqrAbstractCursor* c = Table("T", 2);
  for (int32_t id : {10, 20, 20, 30}) Put(c, id, u"k");
  ASSERT_EQ(c->SwitchToIndex("ix", -1, false), 0);
  struct Case {
    TqrSearchKeyAction action;
    int32_t key;
    int32_t result;
    int32_t next;  // id read by the next move (0: end; -1: where a failed search leaves the cursor is the engine's)
  };
  using A = TqrSearchKeyAction;
  const std::vector<Case> cases = {
      {A::skaEqualFirst, 20, 0, 20},  {A::skaGreater, 20, 0, 30},   {A::skaGreaterEqual, 25, 0, 30},
      {A::skaEqualFirst, 25, qrErrRecordNotFound, -1}, {A::skaSmaller, 20, 0, 20}, {A::skaGreater, 30, 0, 0},
  };
  for (const Case& k : cases) {
    auto r = Row(c, k.key, nullptr);
    EXPECT_EQ(c->SetToKey(k.action, 1, 0, false, r.data()), k.result) << static_cast<int>(k.action) << " " << k.key;
    // The key buffer is reused for the record read. The move is made even after a failed search,
    // but its outcome is then ignored.
    int32_t got = c->RecordGetNext(qrltNoLock, r.data());
    if (k.next < 0) continue;
    Variant v;
    c->GetDictionary()->GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 0, v);
    // A failed move counts as 0, which no record uses as its id.
    EXPECT_EQ(got == 0 ? v.AsInteger() : 0, k.next) << static_cast<int>(k.action) << " " << k.key;
  }
  TqrAbstractServerObject::SafeFree(c);
}

// One fixed name is enough, as each suite below has a single parameter and its own prefix.
std::string EngineName(const ::testing::TestParamInfo<HostDatabaseMaker>&) { return "engine"; }

// The maker is stored here and run by the fixture, so no engine is started when the tests are
// registered.
INSTANTIATE_TEST_SUITE_P(Memory, SqlHostConformance,
                         ::testing::Values(HostDatabaseMaker([] { return std::make_unique<MemoryHostDatabase>(); })),
                         EngineName);
// Each case run here gets a new server engine over its own temporary folder, which the host
// removes when it is destroyed.
INSTANTIATE_TEST_SUITE_P(Server, SqlHostConformance,
                         ::testing::Values(HostDatabaseMaker([] { return std::make_unique<ServerHostDatabase>(); })),
                         EngineName);

}  // namespace
}  // namespace qr::test
