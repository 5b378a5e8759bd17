// The legacy form of the dictionary stream and the refusals of bodies that
// an older peer cannot read.
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/hex_fixture_support.h"
#include <algorithm>
#include <functional>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using Legacy = DictionaryTest;

// Passed to Save as the version of the receiving peer. It matches the number in the golden file's
// name, so changing one means making the other anew.
constexpr int32_t kOldPeer = 19999;

// Uses only features that the old peer can read, so each refusal below comes from the one change
// its row makes. The rows rely on the shape: field 0 is an Int32 with a default value, field 1 is
// text. The cast must name the same class as the one passed to CreateDefaultValueDescriptor.
DictPtr Small() {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* id = d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Name", "", FT::qrtShortString, 10, 0, false);
  static_cast<TqrConstDefaultValueDescriptor*>(
      id->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
      ->SetValue(Variant(int32_t{7}));
  return d;
}

// Gives the offset of the first match in the raw bytes, or npos. The text must not occur earlier
// in the stream by chance, since callers count from the result.
size_t FindLegacyItem(const std::vector<uint8_t>& hay, std::string_view text) {
  auto it = std::search(hay.begin(), hay.end(), text.begin(), text.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

TEST_F(Legacy, SmallDictionaryGoldenBytesForPeer19999) {
  const std::vector<uint8_t> golden = ReadHexFixture("legacy_dictionary_19999.hex");
  DictPtr d = Small();
  EXPECT_EQ(Save(*d, kOldPeer), golden);

  DictPtr back = NewDictionary();
  // Reads the golden bytes and not the output of Save, so the reader is tested on its own.
  Load(*back, golden);
  EXPECT_EQ(back->GetVersion(), 2);
  // The parts are compared one by one: the reader adds descriptors that the source lacks, so the
  // two whole dictionaries would differ.
  EXPECT_TRUE(back->GetFieldsDescriptor()->IsEqual(*d->GetFieldsDescriptor()));
  EXPECT_TRUE(back->GetIndicesDescriptor()->IsEqual(*d->GetIndicesDescriptor()));
  EXPECT_TRUE(back->GetStreamDescriptor()->IsEqual(*d->GetStreamDescriptor()));
  EXPECT_TRUE(back->GetFilesDescriptor()->IsEqual(*d->GetFilesDescriptor()));
  // The legacy reader always makes the AutoInc and BLOB descriptors.
  ASSERT_NE(back->GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(back->GetAutoIncDescriptor()->GetAutoIncEngine(), "ux0pPdsccau");
  ASSERT_NE(back->GetBlobDescriptor(), nullptr);
  EXPECT_TRUE(back->GetBlobDescriptor()->Is<TqrHeapBlobDescriptor>());
  auto* def = static_cast<TqrConstDefaultValueDescriptor*>(
      back->GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor());
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->GetValue().AsInteger(), 7);
  EXPECT_TRUE(def->HasDefaultSettings());
}

// A version-2 dictionary keeps the legacy frame for every peer; current
// peers get current bodies inside it.
TEST_F(Legacy, VersionTwoDictionaryKeepsTheFrameWithCurrentBodies) {
  DictPtr d = NewDictionary();
  Load(*d, ReadHexFixture("legacy_dictionary_19999.hex"));
  auto* def = static_cast<TqrConstDefaultValueDescriptor*>(
      d->GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor());
  // This setting and the field locale are both features that the old peer cannot read. They must
  // survive the trip to a current peer and cause the refusal at the end of the test.
  def->SetApplyOnModify(true);
  d->GetFieldsDescriptor()->GetField(1)->CreateLocaleDescriptor();
  const std::vector<uint8_t> bytes = Save(*d, 20705);
  EXPECT_EQ(bytes[10], 0x02) << "stream version";
  EXPECT_NE(FindLegacyItem(bytes, "BDVD"), std::string::npos);
  DictPtr back = NewDictionary();
  Load(*back, bytes);
  EXPECT_TRUE(back->IsEqual(*d));
  EXPECT_TRUE(static_cast<TqrConstDefaultValueDescriptor*>(
                  back->GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor())
                  ->GetApplyOnModify());

  ExpectError<EqrBaseException>([&] { Save(*d, kOldPeer); }, 12039);
}

TEST_F(Legacy, VersionOneStreamHasNoDataLength) {
  DictPtr d = NewDictionary();
  // The version decides whether the data length is padded, so it is set before the fields are laid
  // out.
  d->SetVersion(1);
  d->GetFieldsDescriptor()->AddField("C", "", FT::qrtChar, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("I", "", FT::qrtInt32, 0, 0, false);
  const std::vector<uint8_t> bytes = Save(*d, 20705);
  EXPECT_EQ(bytes[10], 0x01);
  DictPtr back = NewDictionary();
  Load(*back, bytes);
  EXPECT_EQ(back->GetVersion(), 1);
  EXPECT_EQ(back->GetFieldsDescriptor()->GetLogicalLength(), 5);
  // 1 + 4 = 5 bytes, unpadded. From version 2 on the length would be rounded up to 8, so the
  // reader must respect the version when it works out the layout.
  EXPECT_EQ(back->GetFieldsDescriptor()->GetDataLength(), 5);
}

// One change to the dictionary of Small and the error code that saving it for the old peer must
// give. Rows with 15498 are also checked for the text about a higher version.
struct Refusal {
  const char* what;
  std::function<void(TqrDataDictionary&)> change;
  int32_t code;
};

// Everything an older peer could not read back is refused, never dropped;
// the same dictionary goes to a current peer.
TEST_F(Legacy, NewerBodiesAreRefusedForOldPeers) {
  // Makes an index with one key field over field 0, since CheckValid refuses a composite key
  // without any. The rows that use it capture it by reference, which works because both live until
  // the end of the test.
  auto indexM = [](TqrDataDictionary& d, uint8_t duplicates) {
    TqrIndexDescriptor* idx = d.GetIndicesDescriptor()->AddIndex("M", 0, nullptr, nullptr, "", duplicates);
    static_cast<TqrCompKeyDescriptor*>(idx->GetKeyDescriptor())->AddKeyField(0);
    return idx;
  };
  // Fills in a target table and one source field, so that the reference is complete before a row
  // adds its single unreadable option.
  auto reference = [](TqrDataDictionary& d) {
    TqrReferenceDescriptor* r = qrGetRefIntegrityDescriptor(d)->AddReference();
    static_cast<TqrTableTargetCursorDescriptor*>(r->GetTargetCursor())->SetTableName("Other");
    static_cast<TqrFieldSourceDescriptor*>(r->AddSource())->SetFieldNumber(0);
    return r;
  };
  const Refusal refusals[] = {
      {"table locale", [](auto& d) { d.CreateLocaleDescriptor(); }, 15498},
      {"GUID field", [](auto& d) { d.GetFieldsDescriptor()->AddField("G", "", FT::qrtGuid, 0, 0, false); }, 15498},
      {"BCD field", [](auto& d) { d.GetFieldsDescriptor()->AddField("B", "", FT::qrtBCD, 10, 2, false); }, 15498},
      {"FmtBCD field", [](auto& d) { d.GetFieldsDescriptor()->AddField("F", "", FT::qrtFmtBCD, 10, 2, false); },
       15498},
      {"nested table",
       [](auto& d) {
         TqrNestedTableDescriptor* t = d.GetTablesDescriptor()->AddTable("Lines");
         t->GetFieldsDescriptor()->AddField("X", "", FT::qrtInt32, 0, 0, false);
         t->CreateRecordDescriptor();
       },
       15498},
      {"record-level rules",
       [](auto& d) {
         d.GetFieldsDescriptor()
             ->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass())
             ->AddValidation("Chk", &TqrSqlCheckValidationDescriptor::StaticClass());
       },
       15498},
      {"advanced AutoInc", [](auto& d) { d.CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()); }, 15498},
      {"field locale", [](auto& d) { d.GetFieldsDescriptor()->GetField(1)->CreateLocaleDescriptor(); }, 12039},
      {"field rules",
       [](auto& d) {
         d.GetFieldsDescriptor()->GetField(0)->CreateValidationsDescriptor(
             TqrFieldValidationsDescriptor::StaticClass());
       },
       12039},
      {"default applied on modify",
       [](auto& d) {
         static_cast<TqrBaseDefaultValueDescriptor*>(d.GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor())
             ->SetApplyOnModify(true);
       },
       12039},
      {"default at the server only",
       [](auto& d) {
         d.GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor()->SetApplyAt(qrApplyAtServer);
       },
       12039},
      {"key filter",
       [](auto& d) {
         d.GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->SetKeyFilter(
             create<TqrSimpleExpressionFilterDescriptor>());
       },
       12039},
      {"duplicates mode 1", [&](auto& d) { indexM(d, 1); }, 12039},
      {"key field locale",
       [&](auto& d) {
         static_cast<TqrCompKeyDescriptor*>(indexM(d, 0)->GetKeyDescriptor())->GetKeyField(0)->CreateLocaleDescriptor();
       },
       12039},
      {"target password",
       [&](auto& d) {
         static_cast<TqrTableTargetCursorDescriptor*>(reference(d)->GetTargetCursor())->SetPassword("secret");
       },
       12039},
      {"source option", [&](auto& d) { reference(d)->GetSource(0)->SetNullFlag(true); }, 12039},
      {"action option", [&](auto& d) { reference(d)->AddAction()->SetNullFlag(true); }, 12039},
      {"record engine in file 1",
       [](auto& d) {
         // File 1 must exist before the record engine can be moved there.
         d.GetFilesDescriptor()->AddFile("DAT", 0, "");
         d.GetRecordDescriptor()->SetFileNumber(1);
       },
       12039},
      {"record compression",
       [](auto& d) {
         static_cast<TqrHeapRecordDescriptor*>(d.CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()))
             ->CreateRecordCompressionDescriptor();
       },
       12039},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    DictPtr d = Small();
    r.change(*d);
    // The dictionary is proved valid first, so the error that follows can only concern the peer's
    // version.
    d->CheckValid(false);
    const EqrBaseException e = CatchEngineError([&] { Save(*d, kOldPeer); });
    EXPECT_EQ(e.ErrorCode, r.code) << e.what();
    if (r.code == 15498) {
      EXPECT_NE(std::string(e.what()).find("Higher dictionary version required"), std::string::npos) << e.what();
    }
    DictPtr back = NewDictionary();
    // The same content goes to a current peer and must come back equal, which shows that no part
    // was lost on the way.
    Load(*back, Save(*d, 20705));
    EXPECT_TRUE(back->IsEqual(*d));
  }
}

TEST_F(Legacy, FileKindsAreChecked) {
  DictPtr d = Small();
  d->GetFilesDescriptor()->AddFile("BLB", 0, "");
  d->GetFilesDescriptor()->AddFile("BL2", 0, "");
  d->GetFieldsDescriptor()->AddField("Memo", "", FT::qrtBlobMemo, 0, 0, false);
  d->CreateBlobDescriptor()->SetFileNumber(1);
  const std::vector<uint8_t> good = Save(*d, kOldPeer);
  DictPtr back = NewDictionary();
  Load(*back, good);
  EXPECT_EQ(back->GetBlobDescriptor()->GetFileNumber(), 1);
  EXPECT_EQ(back->GetFilesDescriptor()->GetFile(2)->GetExtension(), "BL2");

  // Offsets into the good stream, just past each extension. The kind itself is one byte further
  // on, so the checks below use offset + 1.
  const size_t second = FindLegacyItem(good, "BL2") + 3;  // the kind after the extension
  const size_t first = FindLegacyItem(good, "BLB") + 3;
  // These stop the test if the stream is laid out otherwise, because the patches would then hit
  // unrelated bytes. The file that holds the BLOBs has kind 2 and the other has kind 1.
  ASSERT_EQ(good[second], 0x02);
  ASSERT_EQ(good[second + 1], 0x01);
  ASSERT_EQ(good[first + 1], 0x02);
  struct Case {
    size_t at;
    uint8_t kind;
    // Kind 2 on the second file makes two BLOB files and gives 10004; kinds 0 and 7 are not known
    // and give 15498.
    int32_t code;
  } cases[] = {{second + 1, 2, 10004}, {second + 1, 0, 15498}, {first + 1, 7, 15498}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.kind;
    ExpectError<EqrDataDictionaryException>([&] { Load(*back, bad); }, c.code);
    // The target held the good dictionary before. After a failed load it equals a new one, so
    // neither the old content nor a half-read one remains.
    EXPECT_TRUE(back->IsEqual(*NewDictionary()));
  }
  ExpectError<EqrDataDictionaryException>(
      [&] {
        std::vector<uint8_t> bad = good;
        bad[second + 1] = 2;
        Load(*back, bad);
      },
      10004, "QuarlDB: A BLOB file has already been defined [$2714/10004]");
}

}  // namespace
