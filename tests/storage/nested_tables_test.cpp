// Nested tables of a harness table: their records, keys and BLOBs live in the
// root table's file under the nested table's owner id, apart from the
// root's, and come back whole after a restart; Verify walks them and names
// the nested table of each fault.
#include "folder_test_support.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <cstdint>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

// Root "o.dat" (Id, index ById) with the nested table "Lines" (No, Data
// BLOB, index ByNo) and, inside it, "Notes" (Text).
struct NestedTables : ::testing::Test, test::FolderWorld {
  ~NestedTables() override { table.reset(); }

  void Make() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    Index(*d, "ById");
    TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
    lines->GetFieldsDescriptor()->AddField("No", "", FT::qrtInt32, 0, 0, false);
    lines->GetFieldsDescriptor()->AddField("Data", "", FT::qrtBlob, 0, 0, false);
    lines->CreateRecordDescriptor();
    qrUseBlobEngine(*lines, qrDefaultEngineName);
    Index(*lines, "ByNo");
    TqrNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable("Notes");
    notes->GetFieldsDescriptor()->AddField("Text", "", FT::qrtShortString, 8, 0, false);
    notes->CreateRecordDescriptor();
    table = TqrTableHarness::Create(*folder, "o.dat", std::move(d), {}, [](TqrTableHarness& h, TqrBaseTransaction* t) {
      TqrIndicesExtension::Attach(h, t);
      qrAttachNestedExtensions(h, t);
    });
  }
  static void Index(TqrBaseTableDescriptor& d, const char* name) {
    TqrIndexDescriptor* x = d.EnsureIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(0);
  }
  void Reopen() {
    table.reset();
    Restart();
    table = TqrTableHarness::Open(*folder, "o.dat");
    TqrIndicesExtension::Attach(*table, nullptr);
    qrAttachNestedExtensions(*table, nullptr);
  }
  TqrTableHarness& Lines() const { return *table->FindNested("Lines"); }
  static std::vector<uint8_t> Row(TqrTableHarness& h, int32_t value, uint64_t blob = 0) {
    TqrFieldsDescriptor* f = h.Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(h.Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(value));
    if (blob) {
      f->SetFieldNull(1, r.data(), false);
      qrPutLE64(f->GetFieldPointer(1, r.data()), blob);
    }
    return r;
  }
  // The first field of every record the table holds, in record order.
  static std::vector<int64_t> Values(TqrTableHarness& h, TqrBaseTransaction* t) {
    std::vector<int64_t> values;
    std::vector<uint8_t> r(h.Records().GetRecordLength());
    for (int64_t ref = 0;;) {
      h.Records().GetNextRecord(t, ref, ref, r.data());
      if (ref == 0) break;
      Variant v;
      h.Dictionary().GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 0, v);
      values.push_back(v.AsInteger());
    }
    return values;
  }

  qrOwned<TqrTableHarness> table;
};

TEST_F(NestedTables, EachTableKeepsItsOwnRecordsKeysAndBlobsAcrossARestart) {
  Make();
  ASSERT_EQ(table->Nested().size(), 1u);
  EXPECT_EQ(table->FindNested("lines"), &Lines());
  ASSERT_NE(table->FindNested("Lines:Notes"), nullptr);
  EXPECT_EQ(table->FindNested("Notes"), nullptr);
  EXPECT_EQ(Lines().Dictionary().GetBaseName(), "o:Lines");
  {
    auto t = table->StartTransaction();
    for (int32_t id : {3, 1, 2}) table->InsertRecord(t.get(), Row(*table, id).data());
    uint64_t blob = 0;
    Lines().Blobs()->CreateBlob(t.get(), blob);
    Lines().Blobs()->WriteBlob(t.get(), 0, blob, reinterpret_cast<const uint8_t*>("hello"), 5);
    Lines().InsertRecord(t.get(), Row(Lines(), 20, blob).data());
    Lines().InsertRecord(t.get(), Row(Lines(), 10).data());
    TqrTableHarness& notes = *table->FindNested("Lines:Notes");
    notes.InsertRecord(t.get(), Row(notes, 0).data());
    t->Commit();
  }
  // A rolled-back change leaves every table as it was.
  {
    auto t = table->StartTransaction();
    table->InsertRecord(t.get(), Row(*table, 9).data());
    Lines().InsertRecord(t.get(), Row(Lines(), 90).data());
    t->Rollback();
  }
  Reopen();
  auto t = table->StartTransaction();
  EXPECT_EQ(Values(*table, t.get()), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(Values(Lines(), t.get()), (std::vector<int64_t>{20, 10}));
  EXPECT_EQ(table->FindNested("Lines:Notes")->Records().GetRecordCount(t.get()), 1);
  // The nested table's index orders its own records only.
  TqrIndicesExtension* byNo = Lines().FindExtension<TqrIndicesExtension>();
  ASSERT_NE(byNo, nullptr);
  EXPECT_EQ(byNo->Indices().GetIndexCount(), 1);
  std::vector<uint8_t> r(Lines().Records().GetRecordLength());
  int64_t ref = 0;
  Lines().Records().GetNextRecord(t.get(), ref, 0, r.data());
  const uint64_t blob = qrGetLE64(Lines().Dictionary().GetFieldsDescriptor()->GetFieldPointer(1, r.data()));
  qrOwned<TqrMemoryStream> text(create<TqrMemoryStream>());
  ASSERT_EQ(Lines().Blobs()->ReadBlob(t.get(), 0, blob, 100, nullptr, nullptr, *text), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(text->Memory()), static_cast<size_t>(text->GetSize())), "hello");
  EXPECT_TRUE(table->Verify(t.get()).empty());
  t->Rollback();
}

// A record put into a nested table behind its index's back is a fault of
// that table: the root's Verify reports it, under the nested table's name.
TEST_F(NestedTables, VerifyNamesTheNestedTableOfAFault) {
  Make();
  auto t = table->StartTransaction();
  table->InsertRecord(t.get(), Row(*table, 1).data());
  int64_t ref = 0;
  Lines().Records().InsertRecord(t.get(), ref, Row(Lines(), 7).data());
  t->Commit();
  const std::vector<std::string> faults = table->Verify(nullptr);
  ASSERT_FALSE(faults.empty());
  for (const std::string& f : faults) EXPECT_EQ(f.rfind("Lines: ", 0), 0u) << f;
  EXPECT_FALSE(Lines().Verify(nullptr).empty());
}

}  // namespace
}  // namespace qr
