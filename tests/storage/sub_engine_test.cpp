// Sub-engine families: registries by family, creation from a dictionary and
// the dictionary check every family runs.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/qrseRecordEngineVariable.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include "storage/tables/register_storage_tables.h"
#include "tests/support/engine_errors.h"
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::CatchEngineError;
using test::ErrorOf;
using FT = TqrFieldType;

// Holds the registrations for the length of a test. A test that unregisters engines or families
// registers them again before it ends, because this startup is still to be destroyed after it.
struct SubEngines : ::testing::Test {
  EngineStartup startup{Subsystem::StorageTables};
  // Gives fields whose lengths add up to the given bytes: four for A, the rest in byte arrays of
  // at most 8000. For 10000 that is 4 + 8000 + 1996; for 4 or less only A is added.
  static qrOwned<TqrDataDictionary> Dictionary(int32_t bytes = 100) {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    while (bytes > 4) {
      const int32_t n = std::min(bytes - 4, 8000);
      // The bytes still to place go into the name; they shrink on every pass, so no two fields
      // share a name.
      d->GetFieldsDescriptor()->AddField("B" + std::to_string(bytes), "", FT::qrtByteArray, n, 0, false);
      bytes -= n;
    }
    return d;
  }
};

TEST_F(SubEngines, OneClassUnderTwoNamesFoundInAnyCaseAndGoneWithItsLastName) {
  const ClassInfo& cls = TqrStaticRecordEngine::StaticClass();
  for (const char* name : {"ux0pPdsccau", "Static", "STATIC", "UX0PPDSCCAU"})
    EXPECT_EQ(TqrBaseSubEngine::FindEngineClass<TqrBaseRecordEngine>(name), &cls) << name;
  // Registries belong to a family: a name known to the record engines means nothing to the BLOB
  // engines.
  EXPECT_EQ(TqrBaseSubEngine::FindEngineClass<TqrBaseBlobEngine>("Static"), nullptr);
  // Unregistering takes the class, not a name, so one call removes both names. The variable engine
  // keeps the registry itself in being until it goes too.
  TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordEngine>(cls);
  EXPECT_NE(TqrBaseSubEngine::FindEngineClass<TqrBaseRecordEngine>("Variable"), nullptr);
  TqrBaseSubEngine::UnregisterEngine<TqrBaseRecordEngine>(TqrVariableRecordEngine::StaticClass());
  EXPECT_EQ(TqrBaseSubEngine::FindEngineClass<TqrBaseRecordEngine>("Static"), nullptr);
  EXPECT_EQ(TqrBaseSubEngine::FindEngineClass<TqrBaseRecordEngine>("ux0pPdsccau"), nullptr);
  // The registry is freed with its last class, and lookups on the missing registry give null
  // instead of failing.
  EXPECT_EQ(*TqrBaseRecordEngine::GetRegistry(), nullptr);
  // A duplicate name within a family is refused by the registry.
  TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(cls, "Static");
  // The registry compares names without regard to case here as well, so another spelling of a name
  // in use counts as a duplicate.
  EXPECT_THROW(TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(cls, "STATIC"), Exception);
  // Puts back the second name and the other engine, so that the family is complete again when the
  // fixture's startup ends.
  TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(cls, qrDefaultEngineName);
  TqrBaseSubEngine::RegisterEngine<TqrBaseRecordEngine>(TqrVariableRecordEngine::StaticClass(), "Variable");
}

TEST_F(SubEngines, UnknownNamesRaiseTheFamilysErrorWithItsWord) {
  struct Case {
    const char* word;
    // The families are template arguments and cannot be looped over, so the table wraps each call
    // in a function.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"Record", [] { TqrBaseSubEngine::NewEngine<TqrBaseRecordEngine>("Nope"); }},
      {"BLOB", [] { TqrBaseSubEngine::NewEngine<TqrBaseBlobEngine>("Nope"); }},
      {"autoinc", [] { TqrBaseSubEngine::NewEngine<TqrBaseAutoIncEngine>("Nope"); }},
      {"stream", [] { TqrBaseSubEngine::NewEngine<TqrBaseStreamEngine>("Nope"); }},
      {"Heap", [] { TqrBaseSubEngine::NewEngine<TqrBaseHeapEngine>("Nope"); }},
      {"BlockHeap", [] { TqrBaseSubEngine::NewEngine<TqrBaseBlockHeapEngine>("Nope"); }},
      {"RecordCompression", [] { TqrBaseSubEngine::NewEngine<TqrBaseRecordCompressionEngine>("Nope"); }},
  };
  for (const Case& c : cases) {
    EqrBaseException e = CatchEngineError(c.make);
    EXPECT_EQ(e.ErrorCode, qrErrUnsupportedEngine) << c.word;
    // Only the start of the message up to the opening quote is compared; the word in it is the
    // family's own spelling, including its case.
    EXPECT_NE(e.ErrorMsg.find(std::string("Unknown ") + c.word + " engine: \""), std::string::npos) << e.ErrorMsg;
  }
  // The family's own exception class.
  EXPECT_THROW(TqrBaseSubEngine::NewEngine<TqrBaseRecordEngine>("Nope"), EqrBaseRecordEngineException);
  EXPECT_THROW(TqrBaseSubEngine::NewEngine<TqrBaseStreamEngine>("Nope"), EqrStreamEngineException);
}

TEST_F(SubEngines, AbstractBaseHasNoRegistry) {
  // Only the families own a registry; asking the common base for one is a programming error and
  // fails an assertion.
  EXPECT_THROW(TqrBaseSubEngine::GetRegistry(), EAssertionFailed);
}

TEST_F(SubEngines, FamilyListKeepsStartOrderAndGoesWithItsLastFamily) {
  std::vector<std::string> words;
  for (const TqrSubEngineFamily* f : TqrBaseSubEngine::Families()) words.push_back(f->Word);
  // The order matters as well as the set: registration order is what Families() returns.
  EXPECT_EQ(words, (std::vector<std::string>{"RecordCompression", "BlockHeap", "Heap", "Record", "BLOB", "autoinc",
                                             "stream"}));
  // Nested start-ups register once and unregister with the last.
  qrRegisterStorageTables();
  EXPECT_EQ(TqrBaseSubEngine::Families().size(), 7u);
  qrUnregisterStorageTables();
  EXPECT_EQ(TqrBaseSubEngine::Families().size(), 7u);
  // This second call uses up the registration made by the fixture's startup, which is why the
  // families vanish although the startup object still lives.
  qrUnregisterStorageTables();
  EXPECT_TRUE(TqrBaseSubEngine::Families().empty());
  EXPECT_EQ(*TqrBaseRecordEngine::GetRegistry(), nullptr);
  // Brings the count back to one, for the fixture's startup to release at the end.
  qrRegisterStorageTables();
}

TEST_F(SubEngines, CheckAllFamiliesVisitsNestedTablesButStreamsOnlyAtTheTop) {
  auto d = Dictionary();
  TqrNestedTableDescriptor* nested = d->GetTablesDescriptor()->AddTable("Lines");
  nested->GetFieldsDescriptor()->AddField("X", "", FT::qrtInt32, 0, 0, false);
  nested->CreateRecordDescriptor()->SetRecordEngine("Static");
  // Passes when it does not throw: the nested table's engine name is known. The checks below
  // change one name at a time.
  TqrBaseSubEngine::CheckAllFamilies(*d);

  nested->CreateAutoIncDescriptor()->SetAutoIncEngine("Counter");
  EqrBaseException e = CatchEngineError([&] { TqrBaseSubEngine::CheckAllFamilies(*d); });
  EXPECT_EQ(e.ErrorCode, qrErrUnsupportedEngine);
  EXPECT_NE(e.ErrorMsg.find("Unknown autoinc engine: \"Counter\""), std::string::npos) << e.ErrorMsg;
  // Takes the bad name away again, so that the next failure can only come from the record engine.
  nested->RemoveAutoIncDescriptor();

  nested->GetRecordDescriptor()->SetRecordEngine("Paged");
  e = CatchEngineError([&] { TqrBaseSubEngine::CheckAllFamilies(*d); });
  EXPECT_NE(e.ErrorMsg.find("Unknown Record engine: \"Paged\""), std::string::npos) << e.ErrorMsg;
  nested->GetRecordDescriptor()->SetRecordEngine("Static");

  // Only the top level has a stream descriptor.
  d->GetStreamDescriptor()->SetStreamEngine("Tape");
  e = CatchEngineError([&] { TqrBaseSubEngine::CheckAllFamilies(*d); });
  EXPECT_NE(e.ErrorMsg.find("Unknown stream engine: \"Tape\""), std::string::npos) << e.ErrorMsg;
}

TEST_F(SubEngines, StaticRecordCheckRaisesTheFileBlockSizeOrRefusesTooLongRecords) {
  // A plain dictionary's usable size is the whole block: a block holds a
  // record up to its size less 33 bytes (record lengths here are multiples
  // of 4).
  struct Case {
    int32_t length;
    // Block size codes of the file before and after the check. 4060 + 33 = 4093 fits in 4096,
    // while 4064 + 33 = 4097 does not and moves code 0 to 1. 65500 + 33 = 65533 fits in 65536, but
    // 65504 gives 65537 and is refused. Code 2 stays for a length of 5000: the check raises a size
    // and does not lower it.
    int32_t before, after;
    int32_t error;
  };
  const Case cases[] = {
      {104, 0, 0, 0},    {4060, 0, 0, 0}, {4064, 0, 1, 0},          {5000, 2, 2, 0},
      {40000, 0, 4, 0}, {65500, 0, 4, 0}, {65504, 0, 0, qrErrRecordTooLarge},
  };
  for (const Case& c : cases) {
    // The record is four bytes longer than its fields, so a length of 104 needs 100 bytes of
    // fields.
    auto d = Dictionary(c.length - 4);
    ASSERT_EQ(d->GetFieldsDescriptor()->GetRecordLength(), c.length) << "the helper adds the null bitmap";
    TqrFileDescriptor* file = d->GetFilesDescriptor()->GetFile(0);
    file->SetBlockSize(static_cast<uint8_t>(c.before));
    EXPECT_EQ(ErrorOf([&] { TqrBaseSubEngine::CheckAllFamilies(*d); }), c.error) << c.length;
    if (!c.error) {
      EXPECT_EQ(file->GetBlockSize(), c.after) << c.length;
    }
  }
}

}  // namespace
}  // namespace qr
