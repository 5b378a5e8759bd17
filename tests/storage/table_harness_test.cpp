// The table harness over "QR!2" files of a folder: a table made from a
// dictionary, changed, reopened by a fresh cache, and the faults of opening
// what is no table.
#include "storage/tables/table_harness.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/qrseHeaderAccess.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::CatchEngineError;
using test::ErrorOf;
using FT = TqrFieldType;

// Counts the record changes it hears of and reports a fault on request.
class CountingExtension : public TqrTableExtension {
  QR_CLASS(CountingExtension, TqrTableExtension)
 public:
  explicit CountingExtension(int* counts) : counts_(counts) {}
  void RecordInserted(TqrBaseTransaction*, int64_t, const uint8_t*) override { ++counts_[0]; }
  void RecordUpdated(TqrBaseTransaction*, int64_t, const uint8_t* o, const uint8_t* n) override {
    if (o[0] != n[0]) ++counts_[1];
  }
  void RecordDeleted(TqrBaseTransaction*, int64_t, const uint8_t* r) override { counts_[2] += r[0]; }
  void Verify(TqrBaseTransaction*, std::vector<std::string>& faults) override { faults.emplace_back("index: fault"); }

 private:
  int* counts_;
};

struct TableHarness : ::testing::Test, test::TableWorld {
  // A fresh cache and folder, as a new process has.
  void Restart() {
    folder.reset();
    bm.reset(qr::create<TqrBufferManager>());
    folder.reset(qr::create<TqrTableFolder>(bm.get(), "/db"));
  }
  static qrOwned<TqrServerDataDict> Dictionary() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 20, 0, false);
    auto* inc =
        static_cast<TqrAdvAutoIncDescriptor*>(d->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
    inc->SetStartValue(100);
    inc->SetIncrement(5);
    return d;
  }
};

TEST_F(TableHarness, TableSurvivesARestartWithItsDictionaryRecordsAndCounter) {
  std::string digest;
  qrOwned<TqrServerDataDict> original = Dictionary();
  {
    qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
    EXPECT_EQ(table->Dictionary().GetBaseName(), "t");
    EXPECT_TRUE(table->Dictionary().GetReadOnly());
    auto t = table->StartTransaction();
    std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
    for (int i = 0; i < 60; ++i) {
      r[0] = uint8_t(i);
      table->InsertRecord(t.get(), r.data());
    }
    EXPECT_EQ(table->AutoInc()->NextValue(t.get()), 100u);
    EXPECT_EQ(table->AutoInc()->NextValue(t.get()), 105u);
    t->Commit();
    t = table->StartTransaction();
    const TqrRecordDigest d = qrTableDigest(*table, t.get());
    EXPECT_EQ(d.Count(), 60u);
    digest = std::to_string(d.Value());
    t->Rollback();
  }
  Restart();
  qrOwned<TqrTableHarness> table = TqrTableHarness::Open(*folder, "t.dat");
  EXPECT_TRUE(table->Dictionary().GetReadOnly());
  EXPECT_EQ(table->Dictionary().GetFieldsDescriptor()->Count(), 2);
  EXPECT_EQ(table->Dictionary().GetHeaderSignature(), "QR!2");
  EXPECT_EQ(table->Streams().BlockOwnerID, table->Dictionary().GetStreamDescriptor()->GetID());
  auto t = table->StartTransaction();
  EXPECT_EQ(std::to_string(qrTableDigest(*table, t.get()).Value()), digest);
  EXPECT_TRUE(table->Verify(t.get()).empty());
  EXPECT_EQ(table->AutoInc()->NextValue(t.get()), 110u);
  std::vector<std::string> names;
  table->Streams().GetStreamNames(t.get(), names);
  EXPECT_EQ(names, std::vector<std::string>{"DICT"});
  t->Rollback();
}

TEST_F(TableHarness, ExtensionsHearOfEveryChangeAndAddTheirChecks) {
  qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
  int counts[3] = {0, 0, 0};
  table->AddExtension(qrOwned<TqrTableExtension>(qr::create<CountingExtension>(counts)));
  auto t = table->StartTransaction();
  std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
  r[0] = 7;
  const int64_t a = table->InsertRecord(t.get(), r.data());
  r[0] = 9;
  table->UpdateRecord(t.get(), a, r.data());
  table->DeleteRecord(t.get(), a);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[2], 9);
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{"index: fault"});
  t->Rollback();
}

// The header access a record engine keeps: one object call after call,
// its image given back when each call ends (no pin outlives it), and a
// second caller while it is open gets an access of its own.
TEST_F(TableHarness, AKeptHeaderAccessServesEachCallAndHoldsNothingBetween) {
  qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
  TqrBaseFile* file = table->File();
  TqrKeptHeaderAccess kept;
  const TqrBaseFileHeaderAccess* first = nullptr;
  {
    TqrKeptHeaderAccess::Scope a = kept.Open(table->Access(), nullptr, false);
    EXPECT_TRUE(kept.LastOpenKept());
    first = &*a;
    EXPECT_TRUE(qrFindBlock(file, 0)->IsPinned());
    {
      TqrKeptHeaderAccess::Scope b = kept.Open(table->Access(), nullptr, false);
      EXPECT_FALSE(kept.LastOpenKept());
      EXPECT_NE(&*b, first);
      EXPECT_EQ(b->HeaderImage, a->HeaderImage);
    }
    EXPECT_TRUE(qrFindBlock(file, 0)->IsPinned()) << "the first caller still holds its image";
  }
  EXPECT_FALSE(qrFindBlock(file, 0)->IsPinned());
  auto t = table->StartTransaction();
  int64_t ref = 0;
  {
    TqrKeptHeaderAccess::Scope c = kept.Open(table->Access(), t.get(), true);
    EXPECT_TRUE(kept.LastOpenKept());
    EXPECT_EQ(&*c, first);
  }
  // Inserts and deletes open the header through their engine's kept access
  // inside the transaction; what they counted goes with its rollback.
  std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
  for (int i = 0; i < 3; ++i) ref = table->InsertRecord(t.get(), r.data());
  table->DeleteRecord(t.get(), ref);
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 2);
  t->Rollback();
  t = table->StartTransaction();
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 0);
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  t->Rollback();
  EXPECT_FALSE(qrFindBlock(file, 0)->IsPinned());
}

// A count outside any transaction is the committed table's: kept between
// calls, it follows every commit (of records or of other header data) and
// never shows what a transaction holds or rolled back.
TEST_F(TableHarness, ACountOutsideATransactionFollowsEachCommit) {
  qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
  auto committed = [&] { return table->Records().GetRecordCount(nullptr); };
  std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
  std::vector<int64_t> refs;
  EXPECT_EQ(committed(), 0);
  auto t = table->StartTransaction();
  for (int i = 0; i < 3; ++i) refs.push_back(table->InsertRecord(t.get(), r.data()));
  EXPECT_EQ(committed(), 0) << "an uncommitted insert was counted";
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 3);
  t->Commit();
  EXPECT_EQ(committed(), 3);
  t = table->StartTransaction();
  table->DeleteRecord(t.get(), refs[0]);
  EXPECT_EQ(committed(), 3);
  t->Rollback();
  EXPECT_EQ(committed(), 3) << "a rolled-back delete was counted";
  t = table->StartTransaction();
  EXPECT_EQ(table->AutoInc()->NextValue(t.get()), 100u);
  t->Commit();
  EXPECT_EQ(committed(), 3);
  t = table->StartTransaction();
  table->DeleteRecord(t.get(), refs[1]);
  table->InsertRecord(t.get(), r.data());
  table->InsertRecord(t.get(), r.data());
  t->Commit();
  EXPECT_EQ(committed(), 4);
  EXPECT_EQ(committed(), 4);
}

TEST_F(TableHarness, RefusedDictionaryLeavesNoFile) {
  qrOwned<TqrServerDataDict> d = Dictionary();
  d->GetRecordDescriptor()->SetRecordEngine("Paged");
  EXPECT_EQ(ErrorOf([&] { TqrTableHarness::Create(*folder, "t.dat", std::move(d), {}); }), qrErrUnsupportedEngine);
  FileStatus st;
  EXPECT_NE(fs->Stat("/db/t.dat", &st), 0);
  d = Dictionary();
  static_cast<TqrAdvAutoIncDescriptor*>(d->GetAutoIncDescriptor())->SetIncrement(0);
  EXPECT_EQ(ErrorOf([&] { TqrTableHarness::Create(*folder, "t.dat", std::move(d), {}); }), qrErrInvalidDescriptor);
  EXPECT_NE(fs->Stat("/db/t.dat", &st), 0);
}

TEST_F(TableHarness, AFileWithoutDictNamesTheFile) {
  TqrTableFileOptions options;
  options.StreamEngine = qrDefaultEngineName;
  TqrBaseFile* file = folder->CreateTableFile("empty.dat", options);
  {
    // A stream section but no "DICT".
    TqrBlockAccess access(file, 0, "empty", nullptr);
    auto t = folder->StartTransaction();
    TqrBaseStreamEngine::CreateEngine(nullptr, &access, t.get());
    t->Commit();
  }
  Restart();
  EqrBaseException e = CatchEngineError([&] { TqrTableHarness::Open(*folder, "empty.dat"); });
  EXPECT_EQ(e.ErrorCode, qrErrCannotOpenFile);
  EXPECT_NE(e.ErrorMsg.find("The data dictionary is missing (/db/empty.dat)"), std::string::npos) << e.ErrorMsg;
}

// A damaged dictionary stream (cut short, or a byte changed to a value not
// allowed where it stands) is refused with a code and the file's name,
// whatever the stream reader raised.
TEST_F(TableHarness, ADamagedDictionaryNamesTheFileAndCarriesACode) {
  std::vector<uint8_t> dict;
  {
    qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
    auto t = table->StartTransaction();
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    ASSERT_EQ(table->Streams().ReadStreamByName(t.get(), "DICT", *s), 0);
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    dict.assign(p, p + s->GetSize());
    t->Rollback();
  }
  ASSERT_GT(dict.size(), 64u);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"cut in half", [](std::vector<uint8_t>& d) { d.resize(d.size() / 2); }},
      {"cut to 3 bytes", [](std::vector<uint8_t>& d) { d.resize(3); }},
      {"a tag byte changed",
       [](std::vector<uint8_t>& d) {
         for (size_t i = 8; i < d.size(); i += 7) d[i] = 0xFF;
       }},
      {"zeroed", [](std::vector<uint8_t>& d) { std::fill(d.begin(), d.end(), 0); }},
  };
  // Writes the file's "DICT" through a bare stream engine, as a damaged
  // file cannot be opened as a table.
  auto putDict = [&](const std::vector<uint8_t>& bytes) {
    Restart();
    TqrBaseFile* file = folder->OpenTableFile("t.dat", nullptr);
    {
      TqrBlockAccess access(file, 0, "t", nullptr);
      qrOwned<TqrBaseStreamEngine> streams = TqrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr);
      auto t = folder->StartTransaction();
      qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
      s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
      s->SetPosition(0);
      ASSERT_EQ(streams->WriteStreamByName(t.get(), "DICT", *s), 0);
      t->Commit();
    }
    folder->CloseTableFile(file);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = dict;
    c.damage(damaged);
    putDict(damaged);
    Restart();
    EqrBaseException e = CatchEngineError([&] { TqrTableHarness::Open(*folder, "t.dat"); });
    EXPECT_NE(e.ErrorCode, 0) << e.what();
    EXPECT_NE(std::string(e.what()).find("/db/t.dat"), std::string::npos) << e.what();
    putDict(dict);
    Restart();
    EXPECT_EQ(ErrorOf([&] { TqrTableHarness::Open(*folder, "t.dat"); }), 0);
  }
}

// An open that fails leaves the file closed, so the same table fails the
// same way when opened again in the process; a class name the damage cut
// with a NUL shows up to the NUL and the message keeps its file and code.
TEST_F(TableHarness, AFailedOpenClosesTheFileAndFailsAlikeAgain) {
  TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {}).reset();
  Restart();
  const std::optional<std::string> bytes = fs->Contents("/db/t.dat");
  ASSERT_TRUE(bytes);
  const size_t at = bytes->find("TqrBaseStreamDescriptor");
  ASSERT_NE(at, std::string::npos);
  {
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(fs->Open("/db/t.dat", FileOpenMode{}, &h), 0);
    const char nul = 0;
    ASSERT_EQ(h->WriteAt(&nul, 1, at + 17).bytes, 1u);
  }
  std::string first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const EqrBaseException e = CatchEngineError([&] { TqrTableHarness::Open(*folder, "t.dat"); });
    EXPECT_EQ(e.ErrorCode, qrErrUnsupportedDescriptor) << e.what();
    EXPECT_EQ(folder->FindTableFile("t.dat"), nullptr);
    const std::string message = e.ErrorMsg;
    EXPECT_EQ(message.find('\0'), std::string::npos);
    EXPECT_NE(message.find("StreamDescriptor class is not supported: TqrBaseStreamDesc [/db/t.dat]"), std::string::npos)
        << message;
    EXPECT_NE(std::string(e.what()).find("[$3C8B/15499]"), std::string::npos) << e.what();
    if (round == 0) first = message;
    EXPECT_EQ(message, first);
  }
}

// A dictionary of an older version reads back with a default AutoInc and BLOB
// descriptor its stored form does not carry; a table made from one opens again
// with its records, whether or not it has a BLOB field.
TEST_F(TableHarness, TablesOfOlderDictionaryVersionsOpenAgain) {
  for (const int32_t version : {1, 2, 3})
    for (const bool withBlob : {false, true}) {
      const std::string name = "v" + std::to_string(version) + (withBlob ? "b" : "") + ".dat";
      SCOPED_TRACE(name);
      std::string digest;
      {
        qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
        d->SetVersion(version);
        d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
        d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 7, 0, false);
        if (withBlob) d->GetFieldsDescriptor()->AddField("M", "", FT::qrtBlobMemo, 0, 0, false);
        qrOwned<TqrTableHarness> table = TqrTableHarness::Create(*folder, name, std::move(d), {});
        auto t = table->StartTransaction();
        std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
        for (int i = 0; i < 3; ++i) {
          r[0] = uint8_t(i + 1);
          table->InsertRecord(t.get(), r.data());
        }
        t->Commit();
        t = table->StartTransaction();
        digest = std::to_string(qrTableDigest(*table, t.get()).Value());
        t->Rollback();
      }
      Restart();
      qrOwned<TqrTableHarness> table;
      ASSERT_EQ(ErrorOf([&] { table = TqrTableHarness::Open(*folder, name); }), 0);
      EXPECT_EQ(table->Dictionary().GetVersion(), version);
      auto t = table->StartTransaction();
      EXPECT_EQ(std::to_string(qrTableDigest(*table, t.get()).Value()), digest);
      EXPECT_TRUE(table->Verify(t.get()).empty());
      t->Rollback();
    }
}

}  // namespace
}  // namespace qr
