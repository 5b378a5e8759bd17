#include "dictionary/qrsdDataDictionary.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrseRecordCompressionEngine.h"
#include "storage/tables/register_storage_tables.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Compression : ::testing::Test {
  EngineStartup startup{Subsystem::Dictionary};
  qrOwned<TqrDataDictionary> dict;
  TqrFieldsDescriptor* fields = nullptr;

  void SetUp() override {
    dict.reset(qrNewDataDictionary());
    fields = dict->GetFieldsDescriptor();
  }
  void TearDown() override { dict.reset(); }
  void Add(TqrFieldType type, int32_t units = 0) {
    fields->AddField("F" + std::to_string(fields->Count()), "", type, units, 0, false);
  }
  Bytes NewRecord() {
    Bytes r(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(r.data());
    return r;
  }
  // Sets field i to raw bytes (zero tail), not null.
  void Set(Bytes& r, int32_t i, const Bytes& value) {
    uint8_t* p = r.data() + fields->GetField(i)->fdOffset;
    std::memset(p, 0, static_cast<size_t>(fields->GetField(i)->fdLength));
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    fields->SetFieldNull(i, r.data(), false);
  }
  Bytes Pack(const Bytes& r) {
    qrOwned<TqrSmartRecordCompressionEngine> smart(create<TqrSmartRecordCompressionEngine>());
    smart->CreateForFields(*fields);
    Bytes out(r.size());
    out.resize(smart->Compress(r.data(), out.data()));
    return out;
  }
  Bytes Unpack(const Bytes& packed) {
    qrOwned<TqrSmartRecordCompressionEngine> smart(create<TqrSmartRecordCompressionEngine>());
    smart->CreateForFields(*fields);
    Bytes r(static_cast<size_t>(fields->GetRecordLength()), 0xCC);
    Bytes in(packed);  // exactly as long as the packed form: no slack to read into
    smart->Decompress(in.data(), static_cast<uint32_t>(in.size()), r.data());
    return r;
  }
  // Int32, ShortString[8], Int16 (null), NullString[6], WideString[4], Double.
  void MixedFields() {
    Add(TqrFieldType::qrtInt32);
    Add(TqrFieldType::qrtShortString, 8);
    Add(TqrFieldType::qrtInt16);
    Add(TqrFieldType::qrtNullString, 6);
    Add(TqrFieldType::qrtWideString, 4);
    Add(TqrFieldType::qrtDouble);
  }
  Bytes MixedRecord() {
    Bytes r = NewRecord();
    Set(r, 0, {0x78, 0x56, 0x34, 0x12});
    Set(r, 1, {2, 'h', 'i'});
    Set(r, 3, {'x', 'y', 'z'});
    Set(r, 4, {'Q', 0, 0xE9, 0});
    Set(r, 5, {1, 2, 3, 4, 5, 6, 7, 8});
    return r;
  }
};

TEST_F(Compression, GoldenBytes) {
  for (int i = 0; i < 10; ++i) Add(TqrFieldType::qrtInt32);
  EXPECT_EQ(Pack(NewRecord()), (Bytes{0xFF, 0xFF}));  // all null: the two bitmap bytes
}

TEST_F(Compression, ShortStringKeepsOnlyItsCharacters) {
  Add(TqrFieldType::qrtShortString, 49);  // field size 50
  ASSERT_EQ(fields->GetField(0)->fdLength, 50);
  Bytes r = NewRecord();
  Set(r, 0, {3, 'a', 'b', 'c'});
  const Bytes packed = Pack(r);
  EXPECT_EQ(packed, (Bytes{0xFE, 3, 'a', 'b', 'c'}));  // bitmap byte, then the 4-byte value
  EXPECT_EQ(Unpack(packed), r);                        // the field's other 46 bytes zero
}

TEST_F(Compression, EmptyNullStringIsItsZeroByte) {
  Add(TqrFieldType::qrtNullString, 20);
  Bytes r = NewRecord();
  Set(r, 0, {});
  EXPECT_EQ(Pack(r), (Bytes{0xFE, 0}));
}

TEST_F(Compression, MixedRecordGoldenBytesAndRoundTrip) {
  MixedFields();
  const Bytes r = MixedRecord();
  const Bytes packed = Pack(r);
  EXPECT_EQ(packed, (Bytes{0xC4,                    // bitmap: field 2 and the unused bits 6, 7 set
                           0x78, 0x56, 0x34, 0x12,  // Int32 whole
                           2, 'h', 'i',             // ShortString: length and characters
                           'x', 'y', 'z', 0,        // NullString with its zero
                           'Q', 0, 0xE9, 0, 0, 0,   // WideString with its zero character
                           1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Unpack(packed), r);
}

// A string with no end inside its field is packed cut at the field's last
// unit, so that it unpacks into the field.
TEST_F(Compression, UnterminatedStringsAreCutToTheirField) {
  Add(TqrFieldType::qrtNullString, 3);
  Add(TqrFieldType::qrtShortString, 3);
  Bytes r = NewRecord();
  Set(r, 0, {'a', 'b', 'c', 'd'});
  Set(r, 1, {200, 'e', 'f', 'g'});
  const Bytes packed = Pack(r);
  EXPECT_EQ(packed, (Bytes{0xFC, 'a', 'b', 'c', 0, 3, 'e', 'f', 'g'}));
  const Bytes back = Unpack(packed);
  EXPECT_EQ(back[3], 0);
}

TEST_F(Compression, NullEngineNeverCompresses) {
  Add(TqrFieldType::qrtInt32);
  EngineStartup tables(Subsystem::StorageTables);
  qrOwned<TqrBaseRecordCompressionEngine> none = TqrBaseRecordCompressionEngine::CreateEngine(nullptr);
  ASSERT_TRUE(none->Is<TqrNullRecordCompressionEngine>());
  Bytes r = NewRecord(), out(r.size());
  EXPECT_EQ(none->Compress(r.data(), out.data()), 0);
  ExpectError<EqrNullRecordCompressionEngineException>(
      [&] { none->Decompress(out.data(), 4, r.data()); }, qrErrNotSupported);
  none.reset();
}

TEST_F(Compression, SmartNeedsRelatedFields) {
  TqrBaseRecordCompressionDescriptor* loose = create<TqrBaseRecordCompressionDescriptor>();
  loose->Create(nullptr);
  qrOwned<TqrSmartRecordCompressionEngine> smart(create<TqrSmartRecordCompressionEngine>());
  EXPECT_EQ(ErrorOf([&] { smart->Create(loose); }), qrErrObjectNotFound);
  qrFreeAndNil(loose);
}

// Every shorter prefix of a packed record and random damage: an error (8962)
// or a record, never a read outside the input.
TEST_F(Compression, FuzzTruncatedAndCorruptedPackedInput) {
  MixedFields();
  const Bytes packed = Pack(MixedRecord());
  for (size_t len = 0; len < packed.size(); ++len) {
    SCOPED_TRACE(len);
    ExpectError<EqrSmartRecordCompressionEngineException>(
        [&] { Unpack(Bytes(packed.begin(), packed.begin() + static_cast<long>(len))); }, qrErrCorruptFile);
  }
  std::mt19937 rng(128);
  const int rounds = FuzzRounds(20000);
  for (int i = 0; i < rounds; ++i) {
    Bytes bad = packed;
    for (int j = 0; j < 3; ++j) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    bad.resize(rng() % (bad.size() + 1));
    const int32_t code = ErrorOf([&] { Unpack(bad); });
    ASSERT_TRUE(code == 0 || code == qrErrCorruptFile) << code;
  }
}

}  // namespace
