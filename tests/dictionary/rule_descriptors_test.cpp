// Default-value and validation descriptors: supported types, the constant's
// conversion to a changed field, the rule lists and their stream bodies.
#include "tests/dictionary/dictionary_test_support.h"
#include <atomic>
#include <functional>
#include <thread>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using Rules = DictionaryTest;

// Units that make a field of the type valid.
int32_t UnitsFor(FT t) {
  // Only these four types are given a length. For the others the tests add the field with 0 units
  // and expect that to be accepted.
  return t == FT::qrtByteArray || t == FT::qrtShortString || t == FT::qrtNullString || t == FT::qrtWideString ? 8
                                                                                                               : 0;
}

std::string TypeName(FT t) { return std::string(qrFieldTypeEnumName(t)); }

// Crosses five default-value classes with every field type and expects one of three outcomes. A
// BLOB field refuses the descriptor at creation, an unsupported type accepts it but fails in
// Validate, and a supported type passes both.
TEST_F(Rules, DefaultValueClassesSupportTheirTypes) {
  struct Class {
    const ClassInfo& cls;
    std::vector<FT> supported;  // empty: every type but the BLOB ones and `except`
    std::vector<FT> except;
  };
  const Class classes[] = {
      {TqrConstDefaultValueDescriptor::StaticClass(), {}, {}},
      {TqrCurrentDateTimeDefaultValueDescriptor::StaticClass(), {FT::qrtDate, FT::qrtTime, FT::qrtDateTime}, {}},
      {TqrCurrentUserDefaultValueDescriptor::StaticClass(),
       {FT::qrtShortString, FT::qrtNullString, FT::qrtWideString},
       {}},
      {TqrAutoGuidDefaultValueDescriptor::StaticClass(), {FT::qrtGuid}, {}},
      {TqrEmptyDefaultValueDescriptor::StaticClass(), {}, {FT::qrtDate, FT::qrtTime, FT::qrtDateTime, FT::qrtInterval}},
  };
  for (const Class& c : classes) {
    for (int t = 0; t < qrFieldTypeCount; ++t) {
      const FT type = static_cast<FT>(t);
      SCOPED_TRACE(std::string(c.cls.Name()) + " on " + TypeName(type));
      // A new dictionary for each pair keeps a refused descriptor from affecting the next case.
      DictPtr d = NewDictionary();
      TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("F", "", type, UnitsFor(type), 0, false);
      // Creation and Validate report the same text, so one expected message serves both paths.
      const std::string message = "QuarlDB: \"" + std::string(c.cls.Name()) + "\" is not supported for field type \"" +
                                  TypeName(type) + "\" [$2711/10001]";
      if (qrIsBlobFieldType(type)) {
        ExpectError<EqrBaseDefaultValueDescriptorException>([&] { f->CreateDefaultValueDescriptor(c.cls); }, 10001,
                                                            message);
        // The refusal must leave the field without a default, not with a half-made one.
        EXPECT_EQ(f->GetDefaultValueDescriptor(), nullptr);
        continue;
      }
      const bool listed = std::find(c.supported.begin(), c.supported.end(), type) != c.supported.end();
      const bool excepted = std::find(c.except.begin(), c.except.end(), type) != c.except.end();
      // `except` counts only when `supported` is empty. For example, the empty default on qrtDate
      // has no supported list but is excepted, so it is unsupported, while the GUID default on
      // qrtGuid is listed and so supported.
      const bool supported = c.supported.empty() ? !excepted : listed;
      TqrBaseDefaultValueDescriptor* def = f->CreateDefaultValueDescriptor(c.cls);
      // The set of unsupported types is a bit mask indexed by the enum's value: bit t is 1 when
      // type t is refused.
      EXPECT_EQ((def->GetUnsupportedTypes() >> t) & 1, supported ? 0u : 1u);
      if (supported) {
        EXPECT_NO_THROW(def->Validate());
      } else {
        ExpectError<EqrBaseDefaultValueDescriptorException>([&] { def->Validate(); }, 10001, message);
      }
    }
  }
}

TEST_F(Rules, DefaultSettingsTravelWithCurrentPeers) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("T", "", FT::qrtDateTime, 0, 0, false);
  TqrBaseDefaultValueDescriptor* def =
      f->CreateDefaultValueDescriptor(TqrCurrentDateTimeDefaultValueDescriptor::StaticClass());
  // The settings are moved off their defaults before saving, because a reader that skipped them
  // could otherwise still pass.
  EXPECT_TRUE(def->HasDefaultSettings());
  def->SetApplyOnInsert(false);
  def->SetApplyOnModify(true);
  def->SetOverwriteNonNull(true);
  def->SetApplyAt(qrApplyAtClient);
  DictPtr back = NewDictionary();
  Load(*back, Save(*d));
  TqrBaseDefaultValueDescriptor* read = back->GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor();
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Is<TqrCurrentDateTimeDefaultValueDescriptor>());
  EXPECT_FALSE(read->GetApplyOnInsert());
  EXPECT_TRUE(read->GetApplyOnModify());
  EXPECT_TRUE(read->GetOverwriteNonNull());
  EXPECT_EQ(read->GetApplyAt(), qrApplyAtClient);
  EXPECT_TRUE(back->IsEqual(*d));
  // This changes the original after it was saved, so ApplyAt is the only difference and IsEqual
  // has to see it.
  def->SetApplyAt(qrApplyAtBoth);
  EXPECT_FALSE(back->IsEqual(*d));
}

TEST_F(Rules, DefaultBodyMarkerAndVersionAreChecked) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("G", "", FT::qrtGuid, 0, 0, false);
  f->CreateDefaultValueDescriptor(TqrAutoGuidDefaultValueDescriptor::StaticClass())->SetApplyOnModify(true);
  const std::vector<uint8_t> good = Save(*d);
  // The literal is split because a hex escape takes as many hex digits as follow it. Written in
  // one piece, "\x04" would swallow the B and D of "BDVD".
  const std::string bdvd = "\x07\x04"
                           "BDVD\x02\x01";
  auto at = std::search(good.begin(), good.end(), bdvd.begin(), bdvd.end());
  ASSERT_NE(at, good.end());
  const size_t pos = static_cast<size_t>(at - good.begin());
  std::vector<uint8_t> wrongMarker = good;
  // Offsets count from the start of the match. The two leading bytes are 0 and 1, the letters BDVD
  // take 2 to 5, and the version is the last byte, at 7.
  wrongMarker[pos + 2] = 'X';
  std::vector<uint8_t> wrongVersion = good;
  wrongVersion[pos + 7] = 2;
  DictPtr back = NewDictionary();
  ExpectError<EqrBaseDefaultValueDescriptorException>([&] { Load(*back, wrongMarker); }, 15498);
  ExpectError<EqrBaseDefaultValueDescriptorException>([&] { Load(*back, wrongVersion); }, 15498);
  // The same dictionary is loaded again after two failed loads, so a failure must not leave
  // anything behind that disturbs the next one.
  Load(*back, good);
  EXPECT_TRUE(back->IsEqual(*d));
}

TEST_F(Rules, ConstantFollowsItsFieldsShape) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 10, 10, false);
  auto* def = static_cast<TqrConstDefaultValueDescriptor*>(
      f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()));
  // Before any value is set the constant already has its field's size, 10 units and one more byte,
  // all zero.
  EXPECT_EQ(def->GetValueBytes(), std::vector<uint8_t>(11, 0));
  def->SetValue(Variant(std::string("abcdefgh")));
  // The eight letters are padded with spaces to the field's 10 units.
  EXPECT_EQ(def->GetValue().AsString(), "abcdefgh  ");

  // Longer units: the value is converted to the new length.
  f->fdUnits = 20;
  // fdUnits is written directly, so RecalcSize has to follow before the field and its default
  // agree on the new length.
  f->RecalcSize();
  EXPECT_EQ(def->GetValue().AsString(), "abcdefgh            ");
  // 20 units and one more byte.
  EXPECT_EQ(def->GetValueBytes().size(), 21u);
  EXPECT_EQ(def->GetShape().units, 20);

  // Too short to hold it: 10002 on every use, and the value is kept.
  f->fdUnits = 4;
  f->RecalcSize();
  // Asking several times shows that a failed conversion is not recorded as done: every read fails
  // alike, and none returns cut text.
  for (int i = 0; i < 3; ++i) {
    ExpectError<EqrConstDefaultValueDescriptorException>([&] { def->GetValue(); }, 10002,
                                                         "QuarlDB: Invalid field transformation. [$2712/10002]");
  }
  // Saving needs the value in the field's shape too, so it fails with the same code and does not
  // write the old shape.
  ExpectError<EqrConstDefaultValueDescriptorException>([&] { Save(*d); }, 10002);
  f->fdUnits = 20;
  f->RecalcSize();
  // With room again the text comes back whole, which shows that the failures in between did not
  // touch the stored value.
  EXPECT_EQ(def->GetValue().AsString(), "abcdefgh            ");

  // A new value replaces it in the present shape.
  f->fdUnits = 4;
  f->RecalcSize();
  // Setting a value must not first convert the old one, which does not fit in 4 units. It replaces
  // both the value and its shape, so the error is gone.
  def->SetValue(Variant(std::string("xy")));
  EXPECT_EQ(def->GetValue().AsString(), "xy  ");
  EXPECT_EQ(def->GetValueBytes().size(), 5u);

  // A value nobody set stays zero in any shape.
  TqrFieldDescriptor* g = d->GetFieldsDescriptor()->AddField("F", "", FT::qrtFmtBCD, 10, 2, false);
  auto* zero = static_cast<TqrConstDefaultValueDescriptor*>(
      g->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()));
  // Shrinking from 10 to 6 units raises no 10002 here, unlike the text above, as there is no set
  // value to convert.
  g->fdUnits = 6;
  g->RecalcSize();
  EXPECT_EQ(zero->GetValueBytes(), std::vector<uint8_t>(5, 0));
}

// The field's own locale follows its default in the stream: the value read
// keeps its bytes and means the same text.
TEST_F(Rules, ConstantKeepsTextInTheFieldsCodePage) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 10, 0, false);
  // The code page is set before the value, so the text is encoded in 1251 from the start.
  f->CreateLocaleDescriptor()->SetOverrideCodePage(1251);
  auto* def = static_cast<TqrConstDefaultValueDescriptor*>(
      f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()));
  const std::u16string text = u"\u0416\u0443\u043A";  // three Cyrillic letters
  def->SetValue(Variant(text));
  DictPtr back = NewDictionary();
  Load(*back, Save(*d));
  auto* read = static_cast<TqrConstDefaultValueDescriptor*>(
      back->GetFieldsDescriptor()->GetField(0)->GetDefaultValueDescriptor());
  // Only the first three characters are compared, so padding up to the field's 10 units does not
  // matter.
  EXPECT_EQ(read->GetValue().AsWideString().substr(0, 3), text);
  // Equal bytes show that loading did not encode the text a second time.
  EXPECT_EQ(read->GetValueBytes(), def->GetValueBytes());
}

// Threads share a read-only dictionary without locks: reading a constant
// must not bring it to its field's shape on the way.
TEST_F(Rules, ReadOnlyConstantsAreReadByManyThreads) {
  DictPtr source = NewDictionary();
  TqrFieldDescriptor* s = source->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 10, 0, false);
  s->CreateLocaleDescriptor()->SetOverrideCodePage(1251);
  static_cast<TqrConstDefaultValueDescriptor*>(
      s->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
      ->SetValue(Variant(std::u16string(u"\u0416\u0443\u043A")));
  DictPtr d = NewDictionary();
  Load(*d, Save(*source));  // the read value waits for its field's code page
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  // These two are added after the load, so the field read from the stream stays number 0.
  TqrFieldDescriptor* grown = fields->AddField("G", "", FT::qrtNullString, 8, 8, false);
  TqrFieldDescriptor* shrunk = fields->AddField("H", "", FT::qrtNullString, 8, 8, false);
  // The cast is valid because each default in this test is made as a constant.
  auto constant = [](TqrFieldDescriptor* f) {
    return static_cast<TqrConstDefaultValueDescriptor*>(f->GetDefaultValueDescriptor());
  };
  for (TqrFieldDescriptor* f : {grown, shrunk})
    static_cast<TqrConstDefaultValueDescriptor*>(
        f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
        ->SetValue(Variant(std::string("abcdef")));
  // The two fields cover both outcomes for "abcdef": 12 units can hold its six letters and 3
  // cannot.
  grown->fdUnits = 12;
  shrunk->fdUnits = 3;
  // One call after both direct writes to fdUnits brings sizes and offsets up to date.
  fields->RecalcOffsets();
  d->CheckValid(false);
  d->MakeReadOnly();
  // The shapes are already final at this point, so later reads have nothing left to convert and
  // nothing to write. A conversion put off until the first read would be a data race between the
  // threads below.
  EXPECT_EQ(constant(grown)->GetShape().units, 12);
  EXPECT_EQ(constant(fields->GetField(0))->GetShape().codePage, 1251);

  const std::u16string text = u"\u0416\u0443\u043A";
  // Counts mismatches in an atomic, so the same lambda can run on the main thread and on several
  // threads at once.
  auto check = [&](std::atomic<int>& wrong) {
    if (constant(fields->GetField(0))->GetValue().AsWideString().substr(0, 3) != text) ++wrong;
    if (constant(grown)->GetValue().AsString() != "abcdef      ") ++wrong;
    // 12 units and one more byte.
    if (constant(grown)->GetValueBytes().size() != 13u) ++wrong;
    try {
      constant(shrunk)->GetValue();
      // Reached only when GetValue did not throw, which is itself a mismatch, since "abcdef"
      // cannot fit in 3 units. An exception of another type would leave the lambda and, on a
      // worker thread, end the process.
      ++wrong;
    } catch (const EqrConstDefaultValueDescriptorException& e) {
      if (e.ErrorCode != 10002) ++wrong;
    }
  };
  std::atomic<int> wrong{0};
  // One pass on a single thread comes first. If it is clean, a later count above zero points to
  // the threads and not to the values.
  check(wrong);
  ASSERT_EQ(wrong.load(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 50 passes each make 200 passes over the shared dictionary.
      for (int i = 0; i < 50; ++i) check(wrong);
    });
  // The threads hold references to locals of this test, so all must be joined before the count is
  // read and before the function returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Rules, ValidationListsCheckNamesAndClasses) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("I", "", FT::qrtInt32, 0, 0, false);
  TqrFieldValidationsDescriptor* list = f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass());
  list->AddValidation("Range", &TqrMinMaxValidationDescriptor::StaticClass());
  // Names are unique regardless of case, so "RANGE" collides with "Range". The message quotes the
  // name as it was passed in.
  ExpectError<EqrFieldValidationsDescriptorException>(
      [&] { list->AddValidation("RANGE", &TqrNoChangeValidationDescriptor::StaticClass()); }, 10009,
      "QuarlDB: Duplicated validation descriptor name: RANGE [$2719/10009]");
  ExpectError<EqrBaseFieldValidationDescriptorException>(
      [&] { list->AddValidation("Bad Name*", &TqrNoChangeValidationDescriptor::StaticClass()); }, 10068);
  // The lookup ignores case too and returns a position, or -1 when there is no such rule.
  EXPECT_EQ(list->FindValidation("range"), 0);
  EXPECT_EQ(list->FindValidation("none"), -1);
  // A position past the end is ignored, and the one rule stays.
  list->RemoveValidation(5);
  EXPECT_EQ(list->Count(), 1);

  TqrFieldsValidationsDescriptor* record =
      d->GetFieldsDescriptor()->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass());
  // The record-level list takes only classes derived from TqrBaseFieldsValidationDescriptor. A
  // min/max rule belongs to a single field and is refused before it is created.
  ExpectError<EqrFieldValidationsDescriptorException>(
      [&] { record->AddValidation("Range", &TqrMinMaxValidationDescriptor::StaticClass()); }, 9986,
      "QuarlDB: TqrFieldsValidationsDescriptor.AddValidation: aClass must be of type "
      "TqrBaseFieldsValidationDescriptor but is of type TqrMinMaxValidationDescriptor [$2702/9986]");
  auto* check = static_cast<TqrSqlCheckValidationDescriptor*>(
      record->AddValidation("Positive", &TqrSqlCheckValidationDescriptor::StaticClass()));
  EXPECT_EQ(check->GetApplyAt(), qrApplyAtServer);
  // An SQL check is applied at the server only, so the setter has no effect and raises no error.
  check->SetApplyAt(qrApplyAtBoth);
  EXPECT_EQ(check->GetApplyAt(), qrApplyAtServer);
  list->RemoveValidation(0);
  EXPECT_EQ(list->Count(), 0);
}

TEST_F(Rules, ValidationsRoundTripAndCompare) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("I", "", FT::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 10, 0, false);
  TqrFieldValidationsDescriptor* list = f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass());
  auto* range = static_cast<TqrMinMaxValidationDescriptor*>(
      list->AddValidation("Range", &TqrMinMaxValidationDescriptor::StaticClass()));
  // Only the maximum is set, so the minimum must stay without a value all through validation and
  // saving.
  range->SetMaximumValue(Variant(int32_t{100}));
  range->SetApplyAt(qrApplyAtBoth);
  auto* fixed = static_cast<TqrNoChangeValidationDescriptor*>(
      list->AddValidation("Fixed", &TqrNoChangeValidationDescriptor::StaticClass()));
  // This rule gets its key field explicitly, while the range rule is left without one for
  // CheckValid to fill in.
  fixed->CreateKeyField(&TqrKeyFieldDescriptor::StaticClass())->SetAscending(false);
  auto* check = static_cast<TqrSqlCheckValidationDescriptor*>(
      d->GetFieldsDescriptor()
          ->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass())
          ->AddValidation("Check", &TqrSqlCheckValidationDescriptor::StaticClass()));
  check->SetCheckCondition(u"S <> '\u00E9t\u00E9' AND I > 0");
  check->SetErrorMessage("I must be positive");
  d->CheckValid(false);
  ASSERT_NE(range->GetKeyField(), nullptr) << "validation makes the default key field";
  // The default key field holds a marker for the field that owns the list and not a field number,
  // so it needs no renumbering.
  EXPECT_EQ(range->GetKeyField()->GetFieldNumber(), qrKeyFieldOfParent);
  EXPECT_FALSE(range->GetMinimum().has_value());

  DictPtr back = NewDictionary();
  Load(*back, Save(*d));
  EXPECT_TRUE(back->IsEqual(*d));
  auto* readCheck = static_cast<TqrSqlCheckValidationDescriptor*>(
      back->GetFieldsDescriptor()->GetValidationsDescriptor()->GetValidation(0));
  EXPECT_EQ(readCheck->GetCheckCondition(), check->GetCheckCondition());
  EXPECT_EQ(readCheck->GetErrorMessage(), "I must be positive");
  auto* readRange = static_cast<TqrMinMaxValidationDescriptor*>(
      back->GetFieldsDescriptor()->GetField(0)->GetValidationsDescriptor()->GetValidation(0));
  EXPECT_EQ(readRange->GetMaximum(), range->GetMaximum());
  EXPECT_EQ(readRange->GetApplyAt(), qrApplyAtBoth);

  // What IsEqual looks at.
  range->SetMinimumValue(Variant(int32_t{1}));
  // From here on the loaded copy is the fixed side. The original is changed and, where the change
  // counts, set back, so each comparison sees one difference.
  EXPECT_FALSE(back->IsEqual(*d));
  // An absent bound is a state of its own, and clearing it restores equality.
  range->SetMinimum(std::nullopt);
  EXPECT_TRUE(back->IsEqual(*d));
  // Only the case of the first letter differs, so conditions are compared exactly, unlike rule
  // names.
  check->SetCheckCondition(u"s <> '\u00E9t\u00E9' AND I > 0");
  EXPECT_FALSE(back->IsEqual(*d));
  check->SetCheckCondition(readCheck->GetCheckCondition());
  check->SetErrorMessage("other text");
  // The error message travels in the stream but takes no part in equality.
  EXPECT_TRUE(back->IsEqual(*d));

  // A bound must be as long as its field, now and after the field changes.
  ExpectError<EqrMinMaxValidationDescriptorException>([&] { range->SetMinimum(std::vector<uint8_t>(3)); }, 9986);
  ExpectError<EqrMinMaxValidationDescriptorException>(
      [&] {
        TqrFieldDescriptor* s = d->GetFieldsDescriptor()->GetField(1);
        auto* r2 = static_cast<TqrMinMaxValidationDescriptor*>(
            s->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass())
                ->AddValidation("Len", &TqrMinMaxValidationDescriptor::StaticClass()));
        r2->SetMaximumValue(Variant(std::string("zz")));
        // The bound was made for 10 units and is not converted when the field grows to 20. A
        // constant default would follow its field, but a bound keeps its old length and Validate
        // refuses it.
        s->fdUnits = 20;
        s->RecalcSize();
        r2->Validate();
      },
      10001);
}

TEST_F(Rules, MinMaxAndNoChangeRefuseBlobFields) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("M", "", FT::qrtBlobMemo, 0, 0, false);
  TqrFieldValidationsDescriptor* list = f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass());
  TqrBaseFieldValidationDescriptor* fixed =
      list->AddValidation("Fixed", &TqrNoChangeValidationDescriptor::StaticClass());
  // Adding the rule to a BLOB field succeeds and only Validate refuses it, whereas a default value
  // is already refused at creation.
  ExpectError<EqrNoChangeValidationDescriptorException>(
      [&] { fixed->Validate(); }, 10001,
      "QuarlDB: \"TqrNoChangeValidationDescriptor\" is not supported for field type \"qrtBlobMemo\" [$2711/10001]");
}

TEST_F(Rules, RecordLevelListReadsOnlyRecordLevelRules) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("I", "", FT::qrtInt32, 0, 0, false);
  TqrFieldValidationsDescriptor* list = f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass());
  list->AddValidation("Range", &TqrMinMaxValidationDescriptor::StaticClass());
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    // Writes a field-level list, which the record-level list is then made to read. The class name
    // in the stream decides, so the same rule that AddValidation refuses cannot get in through a
    // stream either.
    list->WriteTo(*w, qrDictionaryOwnVersion);
  }
  // The writer left the position at the end, and reading has to begin at the start.
  s->SetPosition(0);
  TqrFieldsValidationsDescriptor* record =
      d->GetFieldsDescriptor()->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass());
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  ExpectError<EqrFieldValidationsDescriptorException>(
      [&] { record->ReadFrom(*r); }, 15499,
      "QuarlDB: ValidationDescriptor class is not supported: TqrMinMaxValidationDescriptor [$3C8B/15499]");
}

TEST_F(Rules, FieldListIsReadUnderItsFormerName) {
  DictPtr d = NewDictionary();
  TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("I", "", FT::qrtInt32, 0, 0, false);
  f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass())
      ->AddValidation("Fixed", &TqrNoChangeValidationDescriptor::StaticClass());
  d->CheckValid(false);
  std::vector<uint8_t> bytes = Save(*d);
  // The second byte is the length of the name: 0x1D is 29 characters here, and 0x18 is 24 for the
  // former name. Both must change together, or the reader would lose its place in the rest of the
  // stream.
  const std::string current = "\x06\x1D"
                              "TqrFieldValidationsDescriptor";
  const std::string former = "\x06\x18"
                             "TqrValidationsDescriptor";
  auto at = std::search(bytes.begin(), bytes.end(), current.begin(), current.end());
  ASSERT_NE(at, bytes.end());
  // erase returns the position of the byte after the removed name, which is where the former name
  // has to go. The insert may move the buffer, so the iterator is not used after it.
  at = bytes.erase(at, at + static_cast<ptrdiff_t>(current.size()));
  bytes.insert(at, former.begin(), former.end());
  DictPtr back = NewDictionary();
  Load(*back, bytes);
  // The former name yields the same class, so nothing differs from the original after loading.
  EXPECT_TRUE(back->IsEqual(*d));
}

}  // namespace
