// The payroll's table dictionaries, the block-size choice and the table-name
// prefix.
#include "payroll/core/table_defs.h"
#include "dictionary/qrsdDataDictionary.h"
#include "framework/uQuarlDM.h"
#include "payroll/core/company_session.h"
#include "payroll/core/records.h"
#include "startup/engine_startup.h"
#include "tests/framework/framework_test_support.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using qr::EngineStartup;
using qr::Subsystem;
using qr::TqrDataDictionary;

// Hands the caller a dictionary of its own, filled for one table id. In calls such as
// IndexLines(*Defined("W")) the temporary owner lives until the full expression ends, so the
// reference stays valid while the lines are built.
qr::qrOwned<TqrDataDictionary> Defined(const std::string& id) {
  qr::qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  payroll::DefinePayrollTable(id, d.get(), nullptr, nullptr);
  return d;
}

// The table's own indices as "NAME F1[:text]+F2 unique|dup", without the
// sequential access index every dictionary has.
std::vector<std::string> IndexLines(TqrDataDictionary& d) {
  std::vector<std::string> lines;
  qr::TqrMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
  for (int32_t i = 0; i < indices->Count(); ++i) {
    qr::TqrIndexDescriptor* index = indices->GetIndex(i);
    // The skip has to come before the cast below: the cast is unchecked, and the key of the
    // sequential index is not a composite key.
    if (index->GetKeyDescriptor()->Is<qr::TqrRefKeyDescriptor>()) continue;
    auto* key = static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    std::string line = index->GetName() + " ";
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      qr::TqrKeyFieldDescriptor* kf = key->GetKeyField(k);
      line += (k ? "+" : "") + d.GetFieldsDescriptor()->GetField(kf->GetFieldNumber())->GetName();
      if (kf->Is<qr::TqrExtTextKeyFieldDescriptor>()) {
        line += ":text";
        EXPECT_TRUE(static_cast<qr::TqrTextKeyFieldDescriptor*>(kf)->GetIgnoreCase()) << line;
      }
      EXPECT_TRUE(kf->GetAscending()) << line;
    }
    line += index->GetDuplicates() == 0 ? " unique" : " dup";
    lines.push_back(line);
  }
  return lines;
}

// The engine's dictionary part runs for the length of each test. startup is declared first and so
// destroyed last, after prompts and after the dictionaries, which are locals of the test bodies.
class PayrollTableDefs : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Dictionary};
  framework_test::RecordingPrompts prompts;
};

TEST_F(PayrollTableDefs, EachTableHasItsFieldsRecordLengthAndBlockSize) {
  struct Case {
    const char* id;
    int fields, indices, record, blockCode;
  };
  // The block code follows from the record length: 4444 lies between 4063 and 8156 and gives 1,
  // while 628, 88 and 92 are within 4062 and give 0.
  const Case cases[] = {{"W", 97, 4, 4444, 1}, {"P", 60, 0, 628, 0}, {"R", 12, 4, 88, 0}, {"B", 19, 2, 92, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = Defined(c.id);
    qr::TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    ASSERT_EQ(fields->Count(), c.fields);
    EXPECT_EQ(IndexLines(*d).size(), static_cast<size_t>(c.indices));
    EXPECT_EQ(fields->GetRecordLength(), c.record);
    EXPECT_EQ(d->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), c.blockCode);
    // The dictionary follows the layouts the records are read with, field by field.
    const payroll::TableDef* layout = payroll::FindTable(c.id);
    ASSERT_NE(layout, nullptr);
    for (int32_t i = 0; i < fields->Count(); ++i) {
      qr::TqrFieldDescriptor* f = fields->GetField(i);
      EXPECT_EQ(f->GetName(), layout->Fields[i].Name);
      EXPECT_EQ(f->FieldType(), payroll::EngineType(layout->Fields[i].Type)) << f->GetName();
      // The dictionary holds the units as the engine sizes the type.
      int32_t units = layout->Fields[i].Units, decimals = 0, length = 0;
      bool required = false;
      qr::TqrFieldDescriptor::CalcFieldSize(f->FieldType(), units, decimals, required, length);
      EXPECT_EQ(f->GetUnits(), units) << f->GetName();
      EXPECT_FALSE(f->fdRequired) << f->GetName();
    }
    d->CheckValid(false);
  }
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(PayrollTableDefs, IndicesHaveTheirKeysInOrderAndOnlyBonusNumbersAreUnique) {
  // Comparing whole vectors also fixes the order of the indices. The same field can be keyed in
  // two ways: in W, FamilyName is a text key in idxName and a plain one in idxBornDate and
  // idxStartedDate.
  EXPECT_EQ(IndexLines(*Defined("W")),
            (std::vector<std::string>{"idxNo Ref:text dup", "idxName FamilyName:text+ForeName:text dup",
                                      "idxBornDate BirthDate+FamilyName+ForeName dup",
                                      "idxStartedDate StartedDate+FamilyName+ForeName dup"}));
  EXPECT_EQ(IndexLines(*Defined("R")), (std::vector<std::string>{"idxNo No unique", "idxName Name:text+No dup",
                                                                 "idxSum Sum dup", "idxUser SortValue+No dup"}));
  EXPECT_EQ(IndexLines(*Defined("B")),
            (std::vector<std::string>{"byRef Ref:text dup", "byDims SalDim0+SalDim1+SalDim2+SalDim3 dup"}));
  EXPECT_TRUE(IndexLines(*Defined("P")).empty());
}

TEST_F(PayrollTableDefs, StorageIsSetUpAlike) {
  for (const char* id : {"W", "P", "R", "B"}) {
    SCOPED_TRACE(id);
    auto d = Defined(id);
    qr::TqrFileDescriptor* file = d->GetFilesDescriptor()->GetFile(0);
    EXPECT_EQ(d->GetFilesDescriptor()->Count(), 1);
    EXPECT_EQ(file->GetDescription(), "Data/DataDict File");
    EXPECT_EQ(file->GetInitialSize(), 4);
    EXPECT_EQ(file->GetGrowSize(), 1);
    EXPECT_EQ(d->GetEncryptionEngine(), "WrenCrypt");
    ASSERT_NE(d->GetAutoIncDescriptor(), nullptr);
    EXPECT_EQ(d->GetAutoIncDescriptor()->GetAutoIncEngine(), "ux0pPdsccau");
    ASSERT_NE(d->GetRecordDescriptor(), nullptr);
    EXPECT_EQ(d->GetRecordDescriptor()->GetRecordEngine(), "ux0pPdsccau");
    EXPECT_EQ(d->GetRecordDescriptor()->GetFileNumber(), 0);
    // The cast gives null for another kind of blob storage, so the assertion after it also proves
    // that a heap is used.
    auto* blob = dynamic_cast<qr::TqrHeapBlobDescriptor*>(d->GetBlobDescriptor());
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->GetBlobEngine(), "ux0pPdsccau");
    ASSERT_NE(blob->GetHeapDescriptor(), nullptr);
    EXPECT_NE(blob->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  }
}

TEST_F(PayrollTableDefs, AnotherIdClearsTheDictionaryAndSaysSo) {
  // Ids are matched whole and by case: "w" and "WW" are refused just like "X", and so is an empty
  // id.
  for (const char* id : {"X", "w", "WW", ""}) {
    SCOPED_TRACE(id);
    // Messages pile up over the rounds, and the check at the end wants exactly one, so each round
    // starts with an empty list.
    prompts.shown.clear();
    auto d = Defined("W");  // what was there before goes
    payroll::DefinePayrollTable(id, d.get(), nullptr, nullptr);
    EXPECT_EQ(d->GetFieldsDescriptor()->Count(), 0);
    EXPECT_TRUE(IndexLines(*d).empty());
    EXPECT_EQ(d->GetEncryptionEngine(), "");
    EXPECT_EQ(d->GetAutoIncDescriptor(), nullptr);
    EXPECT_EQ(prompts.shown, (std::vector<std::string>{"message: Dictionary for table ID: " + std::string(id) +
                                                       " is empty or invalid, programming error"}));
  }
}

TEST_F(PayrollTableDefs, NullDictionaryIsReported) {
  payroll::DefinePayrollTable("W", nullptr, nullptr, nullptr);
  EXPECT_EQ(prompts.shown, (std::vector<std::string>{"message: Dictionary is NIL for table ID W - programming error"}));
}

TEST_F(PayrollTableDefs, BlockSizeFollowsTheRecordLength) {
  struct Case {
    int length, code;
  };
  // Each limit is tested from both sides: 4062 still fits code 0 and 4063 needs code 1. Past 65464
  // no block is large enough and the answer is -1.
  const Case cases[] = {{1, 0},     {4062, 0},  {4063, 1},  {8156, 1},  {8157, 2},  {16348, 2},
                        {16349, 3}, {32732, 3}, {32733, 4}, {65464, 4}, {65465, -1}};
  for (const Case& c : cases) EXPECT_EQ(vx::BlockSizeCodeFor(c.length), c.code) << c.length;

  // A record of about 5,000 bytes moves a dictionary from code 0 to 1; one
  // too long for any block keeps its code and says so.
  qr::qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  d->GetFieldsDescriptor()->AddField("A", "", qr::TqrFieldType::qrtByteArray, 5000, 0, false);
  EXPECT_TRUE(vx::CheckBlockSizes(d.get(), "T"));
  EXPECT_EQ(d->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 1);
  // Fourteen more fields bring the record to at least 15 times 5000, or 75000 bytes, which is over
  // the 65464 limit.
  for (const char* name : {"B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O"})
    d->GetFieldsDescriptor()->AddField(name, "", qr::TqrFieldType::qrtByteArray, 5000, 0, false);
  ASSERT_GE(d->GetFieldsDescriptor()->GetRecordLength(), 65465);
  EXPECT_FALSE(vx::CheckBlockSizes(d.get(), "T"));
  EXPECT_EQ(d->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 1);
  EXPECT_EQ(prompts.shown, (std::vector<std::string>{"message: This exceeds the permitted block size. HELP!"}));
  prompts.shown.clear();
  EXPECT_FALSE(vx::CheckBlockSizes(nullptr, "Q"));
  EXPECT_EQ(prompts.shown,
            (std::vector<std::string>{"message: Dictionary for table ID: Q is empty or invalid, programming error"}));
}

TEST(PayrollTablePrefix, CodeOfficeAndYearMakeSevenCharacters) {
  struct Case {
    const char* code;
    int office;
    const char* year;
    const char* prefix;
    bool ok;
  };
  // The prefix is the code, an S, the office number and the third and fourth characters of the
  // year: KXQ, 3 and 2031 give KXQS331. Success means exactly seven characters. Office 10 makes
  // eight, and year "24" has nothing from its third character on, so only KXQS0 is left. The
  // prefix is stored even when the result is false.
  const Case cases[] = {
      {"KXQ", 0, "2024", "KXQS024", true},   {"KXQ", 3, "2031", "KXQS331", true},
      {"KXQ", 10, "2031", "KXQS1031", false}, {"KXQ", 0, "24", "KXQS0", false},
      {"KX", 0, "2024", "KXS024", false},     {"KXQ", 0, "20245", "KXQS024", true},
  };
  for (const Case& c : cases) {
    vx::TableNaming naming;
    EXPECT_EQ(payroll::BuildCompanyPrefix(naming, c.code, c.office, c.year), c.ok) << c.prefix;
    EXPECT_EQ(naming.TablePrefix, c.prefix);
    // Positions count from 1: a full prefix fills 1 to 7 and the one-letter table id is at 8. Both
    // values are set on failure too.
    EXPECT_EQ(naming.TableIDStart, 8);
    EXPECT_EQ(naming.TableIDLength, 1);
  }
  vx::TableNaming naming;
  // The last three arguments are the required prefix length, the length of the table id and its
  // start. AB, C and DE make five characters, so 5 succeeds, and the 7 asked for below fails.
  EXPECT_TRUE(payroll::BuildTablePrefix(naming, "AB", "C", "DE", 5, 2, 6));
  EXPECT_EQ(naming.TablePrefix, "ABCDE");
  EXPECT_EQ(naming.TableIDStart, 6);
  EXPECT_EQ(naming.TableIDLength, 2);
  EXPECT_FALSE(payroll::BuildTablePrefix(naming, "AB", "C", "DE", 7, 1, 8));
}

}  // namespace
