// Mutation fuzzing of LoadFromStream with dictionaries that carry rules:
// default values, validations, references, key filters, in the current and
// in the legacy form.  Each stream loads or fails with an engine error and
// leaves the default dictionary; run it under AddressSanitizer.
#include "dictionary/can_expression.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "samples/legacy_sample.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/stream_mutation.h"
#include "tests/support/fuzz_scale.h"
#include <random>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using RulesFuzz = DictionaryTest;

// The legacy sample with what only the current form carries.
DictPtr RulesSample() {
  DictPtr d(qrMakeLegacySampleDictionary());
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  auto* range = static_cast<TqrMinMaxValidationDescriptor*>(
      fields->GetField(4)
          ->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass())
          ->AddValidation("Range", &TqrMinMaxValidationDescriptor::StaticClass()));
  range->SetMinimumValue(Variant(0.0));
  range->SetMaximumValue(Variant(1000.0));
  fields->GetField(0)
      ->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass())
      ->AddValidation("Fixed", &TqrNoChangeValidationDescriptor::StaticClass());
  auto* check = static_cast<TqrSqlCheckValidationDescriptor*>(
      fields->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass())
          ->AddValidation("Positive", &TqrSqlCheckValidationDescriptor::StaticClass()));
  check->SetCheckCondition(u"Price > 0");
  static_cast<TqrBaseDefaultValueDescriptor*>(fields->GetField(2)->GetDefaultValueDescriptor())->SetApplyOnModify(true);

  TqrCanExprBuilder b;
  const std::vector<uint8_t> blob = b.Build(b.Compare(canGT, false, 0, b.Field(1, "Id"), b.Int32(0)));
  auto* filter = create<TqrSimpleExpressionFilterDescriptor>();
  filter->CreateFromExpr(blob.data(), blob.size());
  filter->SetText("Id > 0");
  d->GetIndicesDescriptor()->FindIndex("ById")->GetKeyDescriptor()->SetKeyFilter(filter);

  TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("Item", "", FT::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  TqrReferenceDescriptor* r =
      qrGetRefIntegrityDescriptor(*d)->AddReference(nullptr, &TqrRelativeTargetCursorDescriptor::StaticClass());
  static_cast<TqrRelativeTargetCursorDescriptor*>(r->GetTargetCursor())->SetTablePath("Lines");
  static_cast<TqrFieldSourceDescriptor*>(r->AddSource())->SetFieldNumber(0);
  r->AddSource()->SetNullFlag(true);
  static_cast<TqrFieldSourceDescriptor*>(r->GetSource(1))->SetFieldNumber(1);
  r->AddAction(&TqrSetDefaultModifyActionDescriptor::StaticClass())->SetNullFlag(true);
  d->CheckValid(false);
  return d;
}

}  // namespace

TEST_F(RulesFuzz, MutatedStreamsLoadOrFailCleanly) {
  DictPtr rules = RulesSample();
  DictPtr legacy(qrMakeLegacySampleDictionary());
  const std::vector<std::vector<uint8_t>> seeds = {Save(*rules), Save(*legacy, qrLegacySamplePeer)};
  {
    DictPtr back = NewDictionary();
    Load(*back, seeds[0]);
    ASSERT_TRUE(back->IsEqual(*rules));
  }
  DictPtr fresh = NewDictionary();
  DictPtr d = NewDictionary();
  std::mt19937_64 rng(19999);
  int loaded = 0, failed = 0;
  const int rounds = qr::test::FuzzRounds(60000);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> bytes = seeds[rng() % seeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) MutateStream(bytes, rng);
    try {
      Load(*d, bytes);
      ++loaded;
      // What loads must write again, for the current and the old form.
      if (i % 61 == 0) {
        Save(*d);
        try {
          Save(*d, qrLegacySamplePeer);
        } catch (const EqrBaseException&) {
          // a refusal for the old form is an answer too
        }
      }
    } catch (const Exception&) {
      ++failed;
      if (i % 997 == 0) {
        ASSERT_TRUE(d->IsEqual(*fresh)) << "iteration " << i;
      }
    }
  }
  EXPECT_GT(failed, rounds / 2);
  EXPECT_GT(loaded, 0);
}
