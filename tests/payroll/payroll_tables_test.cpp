// The payroll's tables as table files and as mapped layouts: a worker stored
// through the record codec in a "WrenCrypt" file reads back whole and never
// shows as plain text; a worker table of an older layout maps onto the new
// one by the default mapping the table definitions build.
#include "mapping/qrsdFieldMapperEngineBase.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/record_codec.h"
#include "payroll/core/table_defs.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "storage/tables/table_harness.h"
#include "tests/framework/framework_test_support.h"
#include "tests/mapping/mapping_fixture.h"
#include "tests/storage/folder_test_support.h"
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using payroll::Record;

// Twelve months of doubles as the record stores them, January first. Months without a value stay
// 0, and at most twelve values may be given.
std::vector<uint8_t> Amounts(std::initializer_list<double> values) {
  std::vector<uint8_t> bytes(96, 0);
  size_t at = 0;
  for (double v : values) std::memcpy(bytes.data() + 8 * at++, &v, 8);
  return bytes;
}

// Only some fields are set and the rest stay null, so comparisons against this worker also cover
// nulls. In the arrays just March, index 2, carries a value.
Record Diallo() {
  Record w(payroll::WorkerTable());
  w.SetString("Ref", "001");
  w.SetString("FamilyName", "DIALLO");
  w.SetString("ForeName", "Awa");
  w.SetFloat("StartedDate", 43174);  // 2018-03-15
  w.SetInt("OwnAccount", 4211);
  w.SetBytes("NetSalary", Amounts({0, 0, 96495}));
  // A fraction that uses the full precision of a double, so a detour through a shorter type would
  // show.
  w.SetBytes("ExactHourFee", Amounts({0, 0, 576.92307692307691}));
  std::vector<uint8_t> dims(48);
  for (int m = 0; m < 12; ++m) {
    // The other months hold the empty marker, which has to survive beside a real number.
    const int32_t v = m == 2 ? 10 : payroll::kEmptyNumber;
    std::memcpy(dims.data() + 4 * m, &v, 4);
  }
  w.SetBytes("SalaryDim0", dims);
  return w;
}

struct PayrollTableFile : ::testing::Test, qr::test::FolderWorld {
  // The table is closed first, while the folder it lives in, which belongs to the FolderWorld
  // base, still exists.
  ~PayrollTableFile() override { table.reset(); }
  // Builds a fresh dictionary and hands it to the caller. The two null arguments are the places
  // for an older dictionary and a mapper, which a new table does not need.
  qr::qrOwned<qr::TqrServerDataDict> Dictionary(const char* id) {
    qr::qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
    payroll::DefinePayrollTable(id, d.get(), nullptr, nullptr);
    return d;
  }
  framework_test::RecordingPrompts dialogs;
  qr::qrOwned<qr::TqrTableHarness> table;
};

TEST_F(PayrollTableFile, AWorkerStoredInAWrenCryptFileReadsBackAndIsNoPlainText) {
  table = qr::TqrTableHarness::Create(*folder, "KXQS024W.qr1", Dictionary("W"), {});
  EXPECT_EQ(table->Dictionary().GetEncryptionEngine(), "WrenCrypt");
  // The record is laid out by the table's own field descriptor, so its offsets match the file that
  // receives it.
  qr::TqrFieldsDescriptor& fields = *table->Dictionary().GetFieldsDescriptor();
  const Record worker = Diallo();
  {
    // The block ends the transaction object before the table is closed below.
    auto t = table->StartTransaction();
    const std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, worker);
    (void)table->InsertRecord(t.get(), buffer.data());
    t->Commit();
  }
  // Closing the table first means that the bytes examined next are those of the finished file.
  table.reset();
  const std::optional<std::string> bytes = fs->Contents("/db/KXQS024W.qr1");
  ASSERT_TRUE(bytes);
  // Only the header block (engine names) is plain; records and the
  // dictionary stream are not.
  for (const char* plain : {"DIALLO", "Awa", "FamilyName", "ExactHourFee"})
    EXPECT_EQ(bytes->find(plain), std::string::npos) << plain << " is readable in the file";

  Restart();
  // No dictionary is passed this time: the layout used for decoding comes from the file itself.
  table = qr::TqrTableHarness::Open(*folder, "KXQS024W.qr1");
  auto t = table->StartTransaction();
  ASSERT_EQ(table->Records().GetRecordCount(t.get()), 1);
  qr::TqrFieldsDescriptor& stored = *table->Dictionary().GetFieldsDescriptor();
  // The buffer takes its size from the stored layout. The count above is 1, so a single step from
  // reference 0 must fetch Diallo.
  std::vector<uint8_t> buffer(stored.GetRecordLength());
  int64_t ref = 0;
  table->Records().GetNextRecord(t.get(), ref, 0, buffer.data());
  Record back(payroll::WorkerTable());
  payroll::DecodeRecord(stored, buffer.data(), back);
  // Both records come from WorkerTable(), so an index means the same field in each, and null
  // fields are compared as well.
  for (size_t i = 0; i < worker.Table().Fields.size(); ++i)
    EXPECT_EQ(back.Value(static_cast<int>(i)), worker.Value(static_cast<int>(i))) << worker.Table().Fields[i].Name;
  // Through the worker year: the null SalaryDim1 reads as empty markers.
  const payroll::WorkerYear year = payroll::LoadWorkerYear(back);
  EXPECT_EQ(year.SalaryDim0[2], 10);
  EXPECT_EQ(year.SalaryDim1[2], payroll::kEmptyNumber);
  EXPECT_EQ(year.NetSalary[2], 96495);
  EXPECT_EQ(year.Days[2], 0.0f);
  // Nothing was changed, so the transaction is given up, not committed.
  t->Rollback();
}

// The worker table gets blocks twice the size of the other three.
TEST_F(PayrollTableFile, TheFourTablesMakeFilesWithTheirBlockSizes) {
  const std::pair<const char*, uint32_t> cases[] = {{"W", 8192}, {"P", 4096}, {"R", 4096}, {"B", 4096}};
  for (const auto& [id, blockSize] : cases) {
    table = qr::TqrTableHarness::Create(*folder, std::string("KXQS024") + id + ".qr1", Dictionary(id), {});
    EXPECT_EQ(table->File()->GetBlockSize(), blockSize) << id;
    // Each table is closed before the next is created, so only one is open at a time.
    table.reset();
  }
  EXPECT_TRUE(dialogs.shown.empty());
}

// A worker table stored without "ExactHourFee", mapped to the program's
// layout through the default mapping: every other value kept, the new
// field null.
struct PayrollRestructure : qr::test::MappingFixture {
  // Creates the table and opens a shared read-write cursor on it; both calls return 0 on success.
  // The cursor gives the mapping engine the physical layout of its side.
  qr::TqrAbstractCursor* Build(const std::string& name, qr::TqrDataDictionary& d) {
    EXPECT_EQ(db->TableBuild(true, name, "", &d, qr::tsPersistent, false), 0);
    qr::TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, name, "", qr::omReadWrite, qr::smShared, 0, false), 0);
    return c;
  }
  framework_test::RecordingPrompts dialogs;
};

TEST_F(PayrollRestructure, AFieldMissingFromTheStoredLayoutComesBackNull) {
  qr::qrOwned<qr::TqrDataDictionary> stored(qr::qrNewDataDictionary());
  payroll::DefinePayrollTable("W", stored.get(), nullptr, nullptr);
  qr::TqrFieldsDescriptor& oldFields = *stored->GetFieldsDescriptor();
  // Taking one field out of today's definition produces the older layout, so the two differ in
  // exactly that field.
  oldFields.RemoveField(oldFields.FieldIndex("ExactHourFee"));
  qr::qrOwned<qr::TqrDataDictionary> current(qr::qrNewDataDictionary());
  qr::qrOwned<qr::TqrTableMapperDescriptor> mapper(qr::create<qr::TqrTableMapperDescriptor>());
  // With an older dictionary and a mapper given, the definition also fills the mapper with the
  // default mapping from old to new.
  payroll::DefinePayrollTable("W", current.get(), stored.get(), mapper.get());
  // The engine is created from this mapping, so the test stops here if there is none.
  ASSERT_NE(mapper->RecordMapping(), nullptr);
  EXPECT_EQ(current->GetFieldsDescriptor()->Count(), 97);

  qr::TqrAbstractCursor* source = Build("OLDW", *stored);
  qr::TqrAbstractCursor* target = Build("NEWW", *current);
  qr::qrOwned<qr::TqrBaseRecordMapperEngine> engine(
      qr::TqrBaseRecordMapperEngine::CreateForDescriptor(mapper->RecordMapping(), source, target));
  // MapRecord is called between BeginMapping and EndMapping, once per record.
  engine->BeginMapping();
  const payroll::Record worker = Diallo();
  // Diallo has an ExactHourFee, but the source layout has no room for it, so the value is lost at
  // this point and the mapping cannot bring it back.
  const std::vector<uint8_t> from = payroll::EncodeRecord(Fields(source), worker);
  std::vector<uint8_t> to = MappingFixture::Record(target);
  ASSERT_EQ(engine->MapRecord(from.data(), to.data()), 0);
  engine->EndMapping();
  payroll::Record back(payroll::WorkerTable());
  payroll::DecodeRecord(Fields(target), to.data(), back);
  EXPECT_TRUE(back.IsNull("ExactHourFee"));
  for (size_t i = 0; i < worker.Table().Fields.size(); ++i) {
    const std::string name = worker.Table().Fields[i].Name;
    // Checked above as null; the worker still holds a value there, so comparing it would fail.
    if (name == "ExactHourFee") continue;
    EXPECT_EQ(back.Value(static_cast<int>(i)), worker.Value(static_cast<int>(i))) << name;
  }
  // A field the program no longer has is simply not mapped.
  EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
