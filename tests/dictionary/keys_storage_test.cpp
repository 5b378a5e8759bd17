/*
 * Builds small dictionaries in memory and checks what their key, index, locale, file and engine
 * descriptors derive or refuse. A test usually starts from the table that KeyTable makes, adds an
 * index, changes one descriptor and reads the answer back from the dictionary or from the
 * descriptor itself. Field, file and index numbers are positions counted from 0, and a new
 * dictionary already holds file 0 and index 0, so the first index a test adds gets number 1. The
 * four fixture aliases name one fixture class, which gives each group its own suite name without a
 * second set-up.
 */
#include "tests/dictionary/dictionary_test_support.h"

using namespace qr;
using namespace qrtest;

namespace {
using FT = TqrFieldType;
using Keys = DictionaryTest;
using Indices = DictionaryTest;
using Locale = DictionaryTest;
using Storage = DictionaryTest;

// Fields 0 Int32 (required), 1 ShortString 20, 2 ShortString 40,
// 3 WideString 40, 4 ByteArray 16, 5 NullString 40.
DictPtr KeyTable() {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  // Id is the only required field. The null tests depend on this: a key over Id alone cannot hold
  // a null, while one that adds S20 can.
  f->AddField("Id", "", FT::qrtInt32, 0, 0, true);
  f->AddField("S20", "", FT::qrtShortString, 20, 0, false);
  f->AddField("S40", "", FT::qrtShortString, 40, 0, false);
  f->AddField("W40", "", FT::qrtWideString, 40, 0, false);
  f->AddField("B16", "", FT::qrtByteArray, 16, 0, false);
  f->AddField("N40", "", FT::qrtNullString, 40, 0, false);
  return d;
}

// Adds an index in file 0 and hands back its key, ready for key fields. The cast holds only for
// composite keys: a null keyClass gives a composite key by default, and any other class passed
// here must be a composite one too. Indexes over TqrRefKeyDescriptor therefore go through AddIndex
// directly. Keep the dictionary alive while the returned pointer is in use.
TqrCompKeyDescriptor* AddKeyIndex(TqrDataDictionary& d, const char* name, const ClassInfo* keyClass) {
  TqrIndexDescriptor* idx = d.GetIndicesDescriptor()->AddIndex(name, 0, nullptr, keyClass, "", 0);
  return static_cast<TqrCompKeyDescriptor*>(idx->GetKeyDescriptor());
}
}  // namespace

// Each row shows how a stored number follows a change in the list it points into. Row 3, 1, -1
// gives 2: entry 1 goes away and number 3 slides down. Row 3, -1, 3 gives 4: a new entry at 3
// pushes the old one up, while one at 4 leaves it at 3. Row 3, 1, 5 gives 2, since an entry passes
// from below to above. A number equal to the second argument takes the third, so 2, 2, 5 gives 5
// and 2, 2, -1 gives -1.
TEST(Renumbering, ListenerNumbersFollowMoves) {
  struct Case {
    int32_t m, o, n, want;
  } cases[] = {
      {2, 2, 5, 5}, {2, 2, -1, -1}, {3, 1, -1, 2}, {3, 5, -1, 3}, {3, -1, 0, 4},
      {3, -1, 3, 4}, {3, -1, 4, 3}, {3, 1, 5, 2}, {3, 5, 1, 4},  {-1, -1, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qrRenumber(c.m, c.o, c.n), c.want) << c.m << " " << c.o << " " << c.n;
}

TEST_F(Keys, KeyFieldLengthsFollowTheOverrides) {
  DictPtr d = KeyTable();
  TqrCompKeyDescriptor* key = AddKeyIndex(*d, "K", nullptr);
  // For text a character limit must be below the field's units to count: 10 on S40 gives 10 + 1 =
  // 11 bytes and on W40 (10 + 1) * 2 = 22, while 25 on S20 leaves 21. A byte limit on text works
  // only beside such a character limit, so 0 and 30 still give 41. A byte array takes a byte limit
  // below its size, 8 but not 20, and an Int32 ignores both limits.
  struct Case {
    int32_t field, chars, bytes, wantLength, wantChars;
  } cases[] = {
      {2, 10, 30, 30, 10}, {2, 10, 0, 11, 10},  {2, 0, 30, 41, 40}, {2, 40, 0, 41, 40},
      {3, 10, 100, 22, 10}, {3, 0, 0, 82, 40},  {4, 0, 8, 8, 0},    {4, 0, 20, 16, 0},
      {4, 0, 0, 16, 0},     {5, 5, 0, 6, 5},    {0, 3, 2, 4, 0},    {1, 25, 0, 21, 20},
  };
  for (const Case& c : cases) {
    // Each row appends one more key field to the same key. Only that key field's own figures are
    // read, so the earlier rows cannot disturb it.
    TqrKeyFieldDescriptor* kf = key->AddKeyField(c.field);
    kf->SetKeyCharLimit(c.chars);
    kf->SetKeyByteLimit(c.bytes);
    EXPECT_EQ(kf->GetKeyLength(), c.wantLength) << c.field << " " << c.chars << " " << c.bytes;
    EXPECT_EQ(kf->GetKeyChars(), c.wantChars) << c.field << " " << c.chars << " " << c.bytes;
  }
}

TEST_F(Keys, CompositeKeyLengthsAndNulls) {
  DictPtr d = KeyTable();
  TqrCompKeyDescriptor* comp = AddKeyIndex(*d, "Comp", nullptr);
  comp->AddKeyField(0);
  comp->AddKeyField(1);
  // 4 bytes for Id, 21 for S20 and 1 byte of null flags.
  EXPECT_EQ(comp->GetKeyLength(), 26);
  EXPECT_TRUE(comp->MayContainNulls());
  TqrCompKeyDescriptor* noNull = AddKeyIndex(*d, "NoNull", &TqrNoNullCompKeyDescriptor::StaticClass());
  noNull->AddKeyField(0);
  noNull->AddKeyField(1);
  // A no-null key has no flag byte, so the same two fields take 25 bytes. Putting an optional
  // field such as S20 in it is accepted here and refused only by CheckValid.
  EXPECT_EQ(noNull->GetKeyLength(), 25);
  EXPECT_EQ(d->GetKeyLength(1), 26);
  // A bookmark is 24 bytes plus the key: index 2 is NoNull, so 24 + 25.
  EXPECT_EQ(d->GetBookmarkSize(2), 49);

  // The cached length follows every change of the key fields.
  TqrCompKeyDescriptor* text = AddKeyIndex(*d, "Text", nullptr);
  TqrKeyFieldDescriptor* kf = text->AddKeyField(2);
  EXPECT_EQ(text->GetKeyLength(), 42);
  kf->SetKeyCharLimit(10);
  EXPECT_EQ(text->GetKeyLength(), 12);
  // The eight Int32 key fields bring the count to nine. One flag byte covers eight key fields, so
  // the ninth needs a second byte, which is the 2 in the sum.
  for (int i = 0; i < 8; ++i) text->AddKeyField(0);
  EXPECT_EQ(text->GetKeyLength(), 11 + 8 * 4 + 2);
  text->ClearKeyFields();
  // With no key fields there are no flag bytes either, so the length is 0 and not 1.
  EXPECT_EQ(text->GetKeyLength(), 0);

  TqrCompKeyDescriptor* req = AddKeyIndex(*d, "Req", nullptr);
  req->AddKeyField(0);
  EXPECT_FALSE(req->MayContainNulls());
  // S20 can be null, but a key field set to nbFilterNull no longer makes the key count as one that
  // may contain nulls.
  req->AddKeyField(1)->SetNullBehaviour(TqrNullBehaviour::nbFilterNull);
  EXPECT_FALSE(req->MayContainNulls());
  EXPECT_FALSE(d->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->MayContainNulls());
}

TEST_F(Keys, KeyLengthFollowsFieldChanges) {
  // Key and bookmark buffers are sized by these answers: a stale one would
  // make them too small.
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Id", "", FT::qrtInt32, 0, 0, true);
  TqrCompKeyDescriptor* key = AddKeyIndex(*d, "K", nullptr);
  key->AddKeyField(0);
  // A key field may name a field that is yet to come. It adds nothing to the length until that
  // field exists, and then the next call counts it without any change to the key.
  key->AddKeyField(1);  // its field does not exist yet
  EXPECT_EQ(key->GetKeyLength(), 1 + 4);
  TqrFieldDescriptor* name = f->AddField("Name", "", FT::qrtShortString, 20, 0, false);
  EXPECT_EQ(key->GetKeyLength(), 1 + 4 + 21);
  EXPECT_EQ(d->GetBookmarkSize(1), 24 + 26);

  // fdUnits is a plain member, so writing it updates nothing by itself. RecalcOffsets derives the
  // new field length, 60 + 1 = 61, and the key length must follow. The second round with 30 units
  // shows that it shrinks as well as grows.
  name->fdUnits = 60;
  f->RecalcOffsets();
  EXPECT_EQ(key->GetKeyLength(), 1 + 4 + 61);
  EXPECT_EQ(d->GetKeyLength(1), 66);
  name->fdUnits = 30;
  f->RecalcOffsets();
  EXPECT_EQ(key->GetKeyLength(), 1 + 4 + 31);

  // A read-only dictionary answers the same.
  d->CheckValid(false);
  d->MakeReadOnly();
  EXPECT_EQ(key->GetKeyLength(), 36);
  // 24 bytes plus the 36-byte key.
  EXPECT_EQ(d->GetBookmarkSize(1), 60);
}

// AddKeyField takes any of these fields without complaint; the faults come out in CheckValid.
// Number 7 is past the six fields of the table, and the no-null key passes Id but stops at S20,
// the first optional field. The messages end with the code in hexadecimal and decimal, so $2714
// and 10004 are one number.
TEST_F(Keys, ValidationOfKeys) {
  struct Case {
    const char* name;
    const ClassInfo* keyClass;
    std::vector<int32_t> fields;
    int32_t code;
    std::string message;
  } cases[] = {
      {"field number", nullptr, {7}, 9999, "QuarlDB: Invalid field number: 7 [$270F/9999]"},
      {"no key fields", nullptr, {}, 10004, "QuarlDB: Composite key requires a minimum of one field [$2714/10004]"},
      {"not required", &TqrNoNullCompKeyDescriptor::StaticClass(), {0, 1}, 10004,
       "QuarlDB: Field \"S20\" is not marked as required [$2714/10004]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dictionary for each row keeps one row's fault from being reported for the next.
    DictPtr d = KeyTable();
    TqrCompKeyDescriptor* key = AddKeyIndex(*d, "K", c.keyClass);
    for (int32_t n : c.fields) key->AddKeyField(n);
    try {
      d->CheckValid(false);
      // ADD_FAILURE records the failure and lets the loop go on, so the remaining rows still run.
      // The two handlers below make the same checks because the rows may raise either of two
      // exception classes.
      ADD_FAILURE() << "accepted";
    } catch (const EqrBaseKeyDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      EXPECT_EQ(e.Message(), c.message);
    } catch (const EqrKeyFieldDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST_F(Indices, ValidForTableChecksFilesAndKeyFields) {
  DictPtr d = KeyTable();
  TqrCompKeyDescriptor* key = AddKeyIndex(*d, "K", nullptr);
  TqrIndexDescriptor* idx = d->GetIndicesDescriptor()->FindIndex("K");
  EXPECT_FALSE(d->CanAddConstraintItem(idx));  // no key field yet
  // Field 5 is the last one in KeyTable, so this is the highest number that the check accepts.
  key->AddKeyField(5);
  EXPECT_TRUE(d->CanAddConstraintItem(idx));
  EXPECT_TRUE(d->CanAddConstraintItem(key));
  DictPtr small = NewDictionary();
  small->GetFieldsDescriptor()->AddField("Only", "", FT::qrtInt32, 0, 0, false);
  EXPECT_FALSE(idx->IsValidForTable(small.get()));  // field 5 is not there
  idx->SetUniqueName("IX_K");
  EXPECT_FALSE(d->CanAddConstraintItem(idx));  // its name is taken in this table
  // Fields run from 0 to 5, so this second key field points past the end.
  key->AddKeyField(6);
  EXPECT_FALSE(d->CanAddConstraintItem(key));
}

// Index names are compared without regard to letter case, both for duplicates and in lookups. The
// three refused calls must leave no half-made index behind, which the count of 1 proves.
TEST_F(Indices, AddIndexChecks) {
  DictPtr d = KeyTable();
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  ExpectError<EqrBaseIndicesDescriptorException>(
      [&] { indices->AddIndex("SEQUENTIAL ACCESS INDEX", 0, nullptr, nullptr, "", 0); }, 10027,
      "QuarlDB: Duplicated index name: SEQUENTIAL ACCESS INDEX [$272B/10027]");
  ExpectError<EqrBaseIndicesDescriptorException>([&] { indices->AddIndex("X", 3, nullptr, nullptr, "", 0); }, 9999,
                                                 "QuarlDB: Invalid file number: 3 [$270F/9999]");
  ExpectError<EqrBaseIndicesDescriptorException>([&] { indices->AddIndex("a:b", 0, nullptr, nullptr, "", 0); },
                                                 10022);
  EXPECT_EQ(indices->Count(), 1);
  // The simple form takes a flag in place of a duplicates mode; true is stored as mode 2.
  EXPECT_EQ(indices->AddIndexSimple("Dup", 0, nullptr, nullptr, "", true)->GetDuplicates(), 2);
  EXPECT_EQ(indices->FindIndex("dup"), indices->GetIndex(1));
  EXPECT_EQ(d->GetIndexNumber("DUP"), 1);

  // The sequential index, Dup and these 255 make 257. AddIndex itself sets no limit here; the
  // number is judged by CheckValid.
  for (int i = 0; i < 255; ++i)
    indices->AddIndex("I" + std::to_string(i), 0, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  EXPECT_EQ(indices->Count(), 257);
  ExpectError<EqrBaseIndicesDescriptorException>([&] { d->CheckValid(false); }, 9487,
                                                 "QuarlDB: Too many indexes on table. [$250F/9487]");
  // The last index must go first: once Dup is removed the others move down and number 256 no
  // longer exists. The two removals leave 255, which CheckValid accepts.
  indices->RemoveIndex(256);
  indices->RemoveIndexByName("dup");
  d->CheckValid(false);
}

TEST_F(Indices, DefaultIndexFollowsRemovals) {
  DictPtr d = KeyTable();
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  indices->AddIndex("A", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  indices->AddIndex("B", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  // B is number 2 at this point. Removing index 0 moves B to 1, and the default must move with it
  // or it would point past the end.
  indices->SetDefaultIndex(2);
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  EXPECT_EQ(indices->GetIndex(1)->GetName(), "B");
  EXPECT_EQ(indices->GetIndex(1)->GetNumber(), 1);
  // This removes the default index itself, so the default falls back to 0.
  indices->RemoveIndex(1);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  ExpectError<EqrMainIndicesDescriptorException>([&] { indices->SetDefaultIndex(5); }, 9999,
                                                 "QuarlDB: Invalid default index number: 5 [$270F/9999]");
  // A negative number raises no error, unlike one past the end, and the default reads 0
  // afterwards.
  indices->SetDefaultIndex(-3);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->ClearIndices(true);
  // An empty list has no default, shown as -1, and the next index added becomes the default again.
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  indices->AddIndex("C", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
}

TEST_F(Indices, FilesInUseCannotBeRemoved) {
  DictPtr d = KeyTable();
  d->GetFilesDescriptor()->AddFile("idx", 0, "Index file");
  d->GetIndicesDescriptor()->AddIndex("InFile1", 1, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  // File 0 is in use as well, by the record engine, yet the message names file 1, so file 1 is
  // asked about before file 0. A refusal removes nothing, hence the count of 2.
  ExpectError<EqrIndexDescriptorException>(
      [&] { d->GetFilesDescriptor()->ClearFiles(true); }, 15502,
      "QuarlDB: Cannot remove file 1 because it is still referenced by an index [$3C8E/15502]");
  EXPECT_EQ(d->GetFilesDescriptor()->Count(), 2);
  d->GetIndicesDescriptor()->RemoveIndexByName("InFile1");
  // Listeners answer in the order they registered: the record descriptor
  // came before the default index.
  ExpectError<EqrBaseRecordDescriptorException>(
      [&] { d->GetFilesDescriptor()->ClearFiles(true); }, 15502,
      "QuarlDB: Cannot remove file 0 because it is still referenced by a record engine [$3C8E/15502]");
  EXPECT_EQ(d->GetFilesDescriptor()->Count(), 2);
}

TEST_F(Indices, AddIndexCopyKeepsItsOwnIds) {
  DictPtr source = Sample("all");
  DictPtr d = NewDictionary();
  d->AssignLayout(*source);
  d->GetFilesDescriptor()->AddFile("blb", 2, "");
  TqrMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
  TqrIndexDescriptor* src = source->GetIndicesDescriptor()->FindIndex("ByName");
  const uint32_t sourceId = src->GetID();
  // The highest id given out so far in the target. The copy and its key fields must come out above
  // it, which shows that they took new ids from this dictionary and not those of the source.
  const uint32_t before = d->GetCurrentID();
  TqrIndexDescriptor* copy = indices->AddIndexCopy(*src);
  EXPECT_EQ(src->GetID(), sourceId);
  EXPECT_GT(copy->GetID(), before);
  EXPECT_TRUE(copy->IsEqual(*src));
  auto* key = static_cast<TqrCompKeyDescriptor*>(copy->GetKeyDescriptor());
  ASSERT_EQ(key->GetKeyFieldCount(), 2);
  EXPECT_GT(key->GetKeyField(0)->GetID(), before);
  EXPECT_EQ(copy->GetConstraintName(), "IX_ByName");
  // The copy can be found by its constraint name, so it is registered in the target and not merely
  // held in its index list.
  EXPECT_EQ(d->FindConstraintItem("IX_ByName"), copy);
}

TEST_F(Locale, LocaleSettings) {
  DictPtr d = NewDictionary();
  TqrLocaleDescriptor* locale = d->CreateLocaleDescriptor();
  EXPECT_EQ(locale->GetLocale(), 0x0409u);
  // 0 is kept as it is and yields code page 0, while 2048 below is replaced on entry and reads
  // back as 0x0409.
  locale->SetLocale(0);
  EXPECT_EQ(locale->GetLocale(), 0u);
  EXPECT_EQ(locale->GetStorageCodePage(), 0);
  locale->SetLocale(2048);
  EXPECT_EQ(locale->GetLocale(), 0x0409u);
  locale->SetLocale(0x0407);
  EXPECT_EQ(locale->GetStorageCodePage(), 1252);
  // An override code page wins over the one that follows from the locale, here 850 over 1252.
  locale->SetOverrideCodePage(850);
  EXPECT_EQ(locale->GetStorageCodePage(), 850);

  // Three bits are set, and exactly three of the five getters must answer true. The combined value
  // 0x11004 comes back unchanged.
  locale->SetCompareFlags(0x10000 | 0x4 | 0x1000);
  EXPECT_TRUE(locale->GetIgnoreKanaType());
  EXPECT_FALSE(locale->GetIgnoreNonSpace());
  EXPECT_TRUE(locale->GetIgnoreSymbols());
  EXPECT_FALSE(locale->GetIgnoreWidth());
  EXPECT_TRUE(locale->GetStringSort());
  EXPECT_EQ(locale->GetCompareFlags(), 0x11004u);

  // The setters store values they cannot support; Validate refuses them.
  locale->SetLocale(12345);
  ExpectError<EqrLocaleDescriptorException>([&] { locale->Validate(); }, 10043,
                                            "QuarlDB: Locale not supported/installed: 12345 [$273B/10043]");
  // The locale is made valid again first, otherwise the locale would be reported and the code page
  // not reached.
  locale->SetLocale(0x0409);
  locale->SetOverrideCodePage(1);
  ExpectError<EqrLocaleDescriptorException>([&] { locale->Validate(); }, 10043,
                                            "QuarlDB: Invalid codepage: 1 [$273B/10043]");
}

// A locale is looked up outward: a key field asks itself, then its field, then the table. Name has
// its own, so only Id is affected when the table's locale is removed, and Id then has none and
// code page 0.
TEST_F(Locale, EffectiveLocaleIsInherited) {
  DictPtr d = Sample("all");
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  TqrFieldDescriptor* id = f->GetField(f->FieldIndex("Id"));
  TqrFieldDescriptor* name = f->GetField(f->FieldIndex("Name"));
  EXPECT_EQ(id->GetLocaleDescriptor(), d->GetOwnLocaleDescriptor());
  EXPECT_EQ(name->GetLocaleDescriptor(), name->GetOwnLocaleDescriptor());
  auto* byId = static_cast<TqrCompKeyDescriptor*>(d->GetIndicesDescriptor()->FindIndex("ByName")->GetKeyDescriptor());
  // The text key field has its own locale; the Id key field inherits the
  // table's through its field.
  EXPECT_EQ(byId->GetKeyField(0)->GetLocaleDescriptor(), byId->GetKeyField(0)->GetOwnLocaleDescriptor());
  EXPECT_EQ(byId->GetKeyField(1)->GetLocaleDescriptor(), d->GetOwnLocaleDescriptor());
  EXPECT_EQ(id->GetStorageCodePage(), 1252);

  d->RemoveLocaleDescriptor();
  EXPECT_EQ(id->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(id->GetStorageCodePage(), 0);
  d->MakeReadOnly();
  EXPECT_EQ(name->GetStorageCodePage(), 1252);
  EXPECT_EQ(id->GetLocaleDescriptor(), nullptr);
}

TEST_F(Storage, BlockSizes) {
  DictPtr d = NewDictionary();
  TqrFileDescriptor* file = d->GetFilesDescriptor()->GetFile(0);
  file->SetBlockSizeBytes(16384);
  // Sizes are stored as codes, where the size is 4096 shifted left by the code: 4096 << 2 = 16384.
  // Codes 0 to 4 are valid, and code 5 converts to 0.
  EXPECT_EQ(file->GetBlockSize(), 2);
  EXPECT_EQ(file->GetUsableBlockSize(), 16384);
  ExpectError<EqrFileDescriptorException>([&] { file->SetBlockSizeBytes(10000); }, 10004,
                                          "QuarlDB: 10000 is not a valid BlockSize [$2714/10004]");
  ExpectError<EqrFileDescriptorException>([&] { file->SetBlockSize(5); }, 10004);
  ExpectError<EqrFilesDescriptorException>([&] { d->GetFilesDescriptor()->AddFile("x", 9, ""); }, 10004);
  // The refused calls left the earlier size in place.
  EXPECT_EQ(file->GetBlockSize(), 2);
  const int32_t sizes[] = {4096, 8192, 16384, 32768, 65536};
  for (int code = 0; code <= 4; ++code) EXPECT_EQ(qrBlockSizeOfCode(code), sizes[code]);
  EXPECT_EQ(qrBlockSizeOfCode(5), 0);
}

TEST_F(Storage, FileExtensionRules) {
  DictPtr d = NewDictionary();
  TqrFilesDescriptor* files = d->GetFilesDescriptor();
  ExpectError<EqrFilesDescriptorException>([&] { files->AddFile("", 0, ""); }, 10042,
                                           "QuarlDB: Invalid file extension: \"\" [$273A/10042]");
  files->AddFile("dat", 0, "");
  ExpectError<EqrFilesDescriptorException>([&] { files->AddFile("DAT", 0, ""); }, 10009,
                                           "QuarlDB: Duplicated file extension: \"DAT\" [$2719/10009]");
  ExpectError<EqrFilesDescriptorException>([&] { files->AddFile("a*b", 0, ""); }, 10042);
  EXPECT_EQ(files->FindFile("Dat"), 1);
  // With false the files go even though the record engine still uses file 0; with true the same
  // call would be refused.
  files->ClearFiles(false);
  // Extension rules depend on the position: the first file may not have an extension, while later
  // ones must have one.
  ExpectError<EqrFilesDescriptorException>([&] { files->AddFile("x", 0, ""); }, 10042,
                                           "QuarlDB: Invalid file extension: \"x\" [$273A/10042]");
  ExpectError<EqrFilesDescriptorException>([&] { files->Validate(); }, 10003,
                                           "QuarlDB: FilesDescriptor requires a minimum of one file [$2713/10003]");
}

// Each row moves one engine into file 1 and expects ClearFiles to name that engine. The file is
// added first because SetFileNumber refuses a number without a file, as the last check shows.
TEST_F(Storage, EngineDescriptorsRefuseRemovalOfTheirFile) {
  struct Case {
    const char* user;
    std::function<void(TqrDataDictionary&)> place;
  } cases[] = {
      {"a blob engine", [](TqrDataDictionary& d) { d.CreateBlobDescriptor()->SetFileNumber(1); }},
      {"an autoinc engine", [](TqrDataDictionary& d) { d.CreateAutoIncDescriptor()->SetFileNumber(1); }},
      {"a record engine", [](TqrDataDictionary& d) { d.GetRecordDescriptor()->SetFileNumber(1); }},
  };
  for (const Case& c : cases) {
    DictPtr d = NewDictionary();
    d->GetFilesDescriptor()->AddFile("ext", 0, "");
    c.place(*d);
    ExpectError<EqrDictionaryItemException>(
        [&] { d->GetFilesDescriptor()->ClearFiles(true); }, 15502,
        std::string("QuarlDB: Cannot remove file 1 because it is still referenced by ") + c.user + " [$3C8E/15502]");
    EXPECT_EQ(d->GetFilesDescriptor()->Count(), 2);
  }
  DictPtr d = NewDictionary();
  ExpectError<EqrBaseRecordDescriptorException>([&] { d->GetRecordDescriptor()->SetFileNumber(3); }, 9999,
                                                "QuarlDB: Invalid file number: 3 [$270F/9999]");
}

TEST_F(Storage, DefaultsAndHeapChainCompletion) {
  DictPtr d = KeyTable();
  auto* record = static_cast<TqrHeapRecordDescriptor*>(d->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
  EXPECT_EQ(record->GetRecordEngine(), "ux0pPdsccau");
  EXPECT_EQ(record->GetHeaderSection(), "Record");
  EXPECT_EQ(record->GetHeapDescriptor(), nullptr);
  EXPECT_EQ(record->CreateRecordCompressionDescriptor()->GetEngine(), "Smart");
  auto* autoInc = static_cast<TqrAdvAutoIncDescriptor*>(d->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
  EXPECT_EQ(autoInc->GetStartValue(), 1);
  EXPECT_EQ(autoInc->GetIncrement(), 1);
  EXPECT_EQ(autoInc->GetHeaderSection(), "AutoInc");
  // Validation also completes the dictionary: the heap descriptor was null above, and this call
  // creates it together with its block heap. Code that compares dictionaries must validate both or
  // neither.
  d->CheckValid(false);
  ASSERT_NE(record->GetHeapDescriptor(), nullptr);
  ASSERT_NE(record->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  EXPECT_EQ(record->GetHeapDescriptor()->GetBlockHeapDescriptor()->GetEngine(), "ux0pPdsccau");

  DictPtr other = KeyTable();
  auto* plain = static_cast<TqrAdvAutoIncDescriptor*>(other->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
  other->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass());
  other->CheckValid(false);
  // The second dictionary gets its parts in another order, with compression added after
  // validation. Equality must depend on the settings and not on the order in which they were made.
  static_cast<TqrHeapRecordDescriptor*>(other->GetRecordDescriptor())->CreateRecordCompressionDescriptor();
  EXPECT_TRUE(d->IsEqual(*other));
  plain->SetIncrement(2);
  // A single changed setting is reported under the name of its part, and no other part is listed.
  EXPECT_EQ(qrDictionaryDifferences(*d, *other), std::vector<std::string>{"autoinc"});
}
