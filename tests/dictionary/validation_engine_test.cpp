// Validation engines and their handler: which rules a side gets, each rule
// on insert and modify, the order in which failures are reported, and SQL
// checks through an installed check statement.
#include "dictionary/qrsdValidationEngine.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/rule_test_support.h"
#include <functional>
#include <string>
#include <vector>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using ValidationsPtr = qrOwned<TqrValidationsHandler>;

// What the test check statement saw and answers.
struct Probe {
  // Conditions are kept in the order the statements are created, which lets a test check that
  // order too.
  std::vector<std::u16string> conditions;
  // By default a condition holds, so a test has to set evaluate only when it wants a failure or a
  // look at the statement.
  std::function<bool(TqrBaseSqlCheckStatement&)> evaluate = [](TqrBaseSqlCheckStatement&) { return true; };
};
// The class factory creates statements without arguments, so they reach the running test's Probe
// through this pointer. It is set from SetUp to TearDown; a statement created or evaluated outside
// that span would dereference null.
Probe* gProbe = nullptr;

// Stands in for an SQL engine's statement: it records the condition it is created with and leaves
// the verdict to the function in the current Probe.
class TestCheckStatement : public TqrBaseSqlCheckStatement {
  QR_CLASS_WITH_FACTORY(TestCheckStatement, TqrBaseSqlCheckStatement,
                        []() -> TqrObject* { return create<TestCheckStatement>(); })
 public:
  void Create(TqrFieldsDescriptor& fields, TqrFieldDescriptor* field, IqrRuleCursor* cursor,
              const TqrWideString& condition) override {
    // The base class is set up first, because the tests later call ResolveName, GetValue and
    // GetFieldDescriptor on this same object.
    TqrBaseSqlCheckStatement::Create(fields, field, cursor, condition);
    gProbe->conditions.push_back(condition);
  }
  // Passes the statement itself, so a test can query it during the evaluation. An exception from
  // the function leaves Evaluate unchanged and is the caller's to handle.
  bool Evaluate() override { return gProbe->evaluate(*this); }
};

// Fixture with an empty dictionary and short helpers. A test adds fields and rules, builds a
// handler from them with Handler, then feeds it records through Verdict or ValidateRecord.
struct Validations : DictionaryTest {
  DictPtr d = nullptr;
  TqrFieldsDescriptor* fields = nullptr;
  Probe probe;

  void SetUp() override {
    DictionaryTest::SetUp();
    d = NewDictionary();
    fields = d->GetFieldsDescriptor();
    gProbe = &probe;
  }
  void TearDown() override {
    // The statement class is a static setting shared by all tests in the program. Left installed,
    // it would change the tests that expect error 12289 when there is no SQL engine.
    TqrBaseSqlCheckStatement::SetStatementClass(nullptr);
    gProbe = nullptr;
    // The dictionary is a member and would otherwise live until the fixture is destroyed, which is
    // after the base class has torn down.
    d.reset();
    DictionaryTest::TearDown();
  }

  // Creates the field's rule list on first use, so several rules added to one field land in the
  // same list, in the order they were added.
  TqrFieldValidationsDescriptor* ListOf(TqrFieldDescriptor* f) {
    if (!f->GetValidationsDescriptor()) f->CreateValidationsDescriptor(TqrFieldValidationsDescriptor::StaticClass());
    return f->GetValidationsDescriptor();
  }
  // A null Variant as a bound leaves that side open: with minimum 100 and a null maximum, 1 fails
  // and 100 passes.
  TqrMinMaxValidationDescriptor* AddMinMax(TqrFieldDescriptor* f, const std::string& name, const Variant& min,
                                           const Variant& max) {
    auto* v = static_cast<TqrMinMaxValidationDescriptor*>(
        ListOf(f)->AddValidation(name, &TqrMinMaxValidationDescriptor::StaticClass()));
    v->CreateKeyField();
    v->SetMinimumValue(min);
    v->SetMaximumValue(max);
    return v;
  }
  void AddNoChange(TqrFieldDescriptor* f, const std::string& name) {
    static_cast<TqrNoChangeValidationDescriptor*>(
        ListOf(f)->AddValidation(name, &TqrNoChangeValidationDescriptor::StaticClass()))
        ->CreateKeyField();
  }
  // Takes the list instead of a field, because a check can sit in a field's list or in the
  // record-level list from RecordList.
  TqrSqlCheckValidationDescriptor* AddCheck(TqrFieldValidationsDescriptor* list, const std::string& name,
                                            const std::u16string& condition) {
    auto* v = static_cast<TqrSqlCheckValidationDescriptor*>(
        list->AddValidation(name, &TqrSqlCheckValidationDescriptor::StaticClass()));
    v->SetCheckCondition(condition);
    return v;
  }
  // The record-level counterpart of ListOf. Its list hangs on the fields descriptor as a whole and
  // is created from a different class than a field's list.
  TqrFieldValidationsDescriptor* RecordList() {
    if (!fields->GetValidationsDescriptor())
      fields->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass());
    return fields->GetValidationsDescriptor();
  }
  // The result is null when no rule applies on the given side. Rules are gathered during this
  // call, so a test that adds a rule afterwards has to build another handler.
  ValidationsPtr Handler(TqrRuleSide side = TqrRuleSide::Server) {
    return ValidationsPtr(TqrValidationsHandler::CreateIfNeeded(*fields, side, nullptr));
  }
  // The code the handler raises for the records (0: passed).
  int32_t Verdict(TqrValidationsHandler& h, Record* old, Record& now) {
    // A null old record means an insert, otherwise the call is a modify. The error that
    // ValidateRecord throws comes back as its code, so passing and failing rows can be compared in
    // one table.
    return qr::test::ErrorOf([&] { h.ValidateRecord(old ? old->data() : nullptr, now.data()); });
  }
};

TEST_F(Validations, HandlerOnlyWhereRulesApply) {
  fields->AddField("A", "", FT::qrtInt32, 0, 0, false);
  EXPECT_EQ(Handler(), nullptr);
  // A required field: the not-null rule on the server, nothing on the client.
  fields->AddField("B", "", FT::qrtInt32, 0, 0, true);
  // Groups are looked up by field position but counted by rules present: A has none, so the count
  // is 1, index 0 gives null and index 1 holds the group of B.
  ValidationsPtr server = Handler();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GroupCount(), 1);
  EXPECT_EQ(server->GetFieldGroup(0), nullptr);
  ASSERT_NE(server->GetFieldGroup(1), nullptr);
  EXPECT_EQ(Handler(TqrRuleSide::Client), nullptr);
  // A rule that applies at the client only is not made on the server.
  TqrFieldDescriptor* c = fields->AddField("C", "", FT::qrtInt32, 0, 0, false);
  AddMinMax(c, "Low", Variant(int32_t{0}), Variant())->SetApplyAt(qrApplyAtClient);
  // The handler itself is not null here, because the required rule of B still applies on the
  // server. Without that rule the arrow would dereference null.
  EXPECT_EQ(Handler()->GetFieldGroup(2), nullptr);
  ValidationsPtr client = Handler(TqrRuleSide::Client);
  ASSERT_NE(client, nullptr);
  // The count is 1 and not 2, since the required rule of B has no group on the client.
  EXPECT_EQ(client->GroupCount(), 1);
  ASSERT_NE(client->GetFieldGroup(2), nullptr);
}

// Minimum 10 and maximum 20 (in each type's own terms) on fields of every
// comparable kind: below, at and past each bound, on insert and on modify.
TEST_F(Validations, MinMaxAtAndPastTheBounds) {
  // One field type with five values in ascending order; min and max double as the bounds of the
  // rule.
  struct Case {
    const char* name;
    FT type;
    int32_t units, decimals;
    Variant below, min, inside, max, above;
  };
  auto date = [](int d) { return Variant::FromDateTime(EncodeDate(2026, 1, d)); };
  // Currency counts ten-thousandths, so 99999 is 9.9999 and 100000 is 10. For text the bounds are
  // B and D: "Abc" sorts before "B", "Bz" lies between them, and "Da" comes after "D" because a
  // longer text follows its own prefix.
  const Case cases[] = {
      {"integer", FT::qrtInt32, 0, 0, Variant(int32_t{9}), Variant(int32_t{10}), Variant(int32_t{15}),
       Variant(int32_t{20}), Variant(int32_t{21})},
      {"int64", FT::qrtInt64, 0, 0, Variant(int64_t{-1}), Variant(int64_t{10}), Variant(int64_t{15}),
       Variant(int64_t{20}), Variant(int64_t{1} << 40)},
      {"float", FT::qrtDouble, 0, 0, Variant(9.999), Variant(10.0), Variant(15.5), Variant(20.0), Variant(20.001)},
      {"currency", FT::qrtCurrency, 0, 4, Variant(Currency{99999}), Variant(Currency{100000}),
       Variant(Currency{150000}), Variant(Currency{200000}), Variant(Currency{200001})},
      {"bcd", FT::qrtFmtBCD, 10, 2, Variant("9.99"), Variant("10.00"), Variant("15"), Variant("20"),
       Variant("20.01")},
      {"date", FT::qrtDate, 0, 0, date(9), date(10), date(15), date(20), date(21)},
      {"text", FT::qrtShortString, 10, 0, Variant("Abc"), Variant("B"), Variant("Bz"), Variant("D"), Variant("Da")},
      {"wide text", FT::qrtWideString, 10, 0, Variant(u"Abc"), Variant(u"B"), Variant(u"Bz"), Variant(u"D"),
       Variant(u"Da")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a dictionary of its own, so the tested field is at index 0. The fields
    // pointer must be fetched again, as the earlier one belongs to the dictionary just replaced.
    d = NewDictionary();
    fields = d->GetFieldsDescriptor();
    TqrFieldDescriptor* f = fields->AddField("V", "", c.type, c.units, c.decimals, false);
    AddMinMax(f, "Range", c.min, c.max);
    ValidationsPtr h = Handler();
    ASSERT_NE(h, nullptr);
    Record old(*fields);
    // The old value is within the range, so the modify verdict depends on the new value alone and
    // must equal the insert verdict.
    old.Set(0, c.inside);
    // Both bounds are inclusive: 10 and 20 pass, while 9 gives 9730 and 21 gives 9731.
    const std::pair<const Variant*, int32_t> rows[] = {
        {&c.below, 9730}, {&c.min, 0}, {&c.inside, 0}, {&c.max, 0}, {&c.above, 9731}};
    for (const auto& [value, code] : rows) {
      Record now(*fields);
      now.Set(0, *value);
      SCOPED_TRACE(now.Text(0));
      EXPECT_EQ(Verdict(*h, nullptr, now), code);
      EXPECT_EQ(Verdict(*h, &old, now), code);
    }
    // A record starts with null fields. Null passes even though a minimum is set; refusing it is
    // the job of the required rule.
    Record null(*fields);
    EXPECT_EQ(Verdict(*h, nullptr, null), 0);
  }
}

TEST_F(Validations, MinMaxMessagesAndOneSidedBounds) {
  TqrFieldDescriptor* f = fields->AddField("Salary", "", FT::qrtCurrency, 0, 4, false);
  AddMinMax(f, "Floor", Variant(Currency{0}), Variant());
  // The LL suffix is needed: a million times 10000 is 10,000,000,000, which does not fit a 32-bit
  // int.
  AddMinMax(f, "Ceiling", Variant(), Variant(Currency{1000000 * 10000LL}));
  ValidationsPtr h = Handler();
  Record r(*fields);
  r.Set(0, Variant(Currency{-1}));
  // The bracket at the end of a message holds the same code twice, in hexadecimal and in decimal:
  // $2602 is 9730.
  ExpectError<EqrMinMaxValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, r.data()); }, 9730,
      "QuarlDB: Field validation \"Floor\" for field \"Salary\" failed: Minimum validity check failed. [$2602/9730]");
  r.Set(0, Variant(Currency{1000000 * 10000LL + 1}));
  ExpectError<EqrMinMaxValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, r.data()); }, 9731,
      "QuarlDB: Field validation \"Ceiling\" for field \"Salary\" failed: Maximum validity check failed. "
      "[$2603/9731]");
  r.Set(0, Variant(Currency{-1000000 * 10000LL}));
  EXPECT_EQ(Verdict(*h, nullptr, r), 9730);
}

TEST_F(Validations, RequiredFieldOnInsertAndModify) {
  fields->AddField("Name", "", FT::qrtShortString, 20, 0, true);
  ValidationsPtr h = Handler();
  Record old(*fields), now(*fields);
  old.Set(0, Variant("Ann"));
  // The rule that comes from the required flag has no entry in the field's list and is reported
  // under the name "$required".
  ExpectError<EqrNotNullValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, now.data()); }, 9732,
      "QuarlDB: Field validation \"$required\" for field \"Name\" failed: Field value required. [$2604/9732]");
  // A modify checks the new record, so clearing a value that was there before fails just like
  // leaving it out on insert.
  EXPECT_EQ(Verdict(*h, &old, now), 9732);
  now.Set(0, Variant(""));  // an empty string is a value
  EXPECT_EQ(Verdict(*h, nullptr, now), 0);
  EXPECT_EQ(Verdict(*h, &old, now), 0);
}

// The rule compares old and new values, so it has nothing to check on insert. On modify a null old
// value may still be filled in, but a value once set has to stay.
TEST_F(Validations, NoChangeOnModifyOnly) {
  AddNoChange(fields->AddField("ID", "", FT::qrtInt32, 0, 0, false), "Fixed");
  ValidationsPtr h = Handler();
  auto rec = [&](const Variant& v) {
    Record r(*fields);
    r.Set(0, v);
    return r;
  };
  Record one = rec(Variant(int32_t{1})), two = rec(Variant(int32_t{2})), null = rec(Variant::Null());
  // Inserts never fail.
  EXPECT_EQ(Verdict(*h, nullptr, two), 0);
  EXPECT_EQ(Verdict(*h, nullptr, null), 0);
  EXPECT_EQ(Verdict(*h, &one, one), 0);
  EXPECT_EQ(Verdict(*h, &null, one), 0);  // set once
  EXPECT_EQ(Verdict(*h, &null, null), 0);
  ExpectError<EqrNoChangeValidationEngineException>(
      [&] { h->ValidateRecord(one.data(), two.data()); }, 10502,
      "QuarlDB: Field validation \"Fixed\" for field \"ID\" failed: Trying to modify read-only field. [$2906/10502]");
  // Clearing counts as a change: 1 to null fails, although null to 1 passed above.
  EXPECT_EQ(Verdict(*h, &one, null), 10502);
}

TEST_F(Validations, NoChangeComparesThroughTheKeyField) {
  TqrFieldDescriptor* f = fields->AddField("Code", "", FT::qrtShortString, 10, 0, false);
  // AddNoChange would create the default key field. This test needs a text key field, because that
  // class carries the option to ignore case.
  auto* v = static_cast<TqrNoChangeValidationDescriptor*>(
      ListOf(f)->AddValidation("Fixed", &TqrNoChangeValidationDescriptor::StaticClass()));
  auto* key = static_cast<TqrTextKeyFieldDescriptor*>(v->CreateKeyField(&TqrTextKeyFieldDescriptor::StaticClass()));
  // Set before the handler is built, so that the engine made there compares with this option.
  key->SetIgnoreCase(true);
  ValidationsPtr h = Handler();
  Record old(*fields), upper(*fields), other(*fields);
  old.Set(0, Variant("abc"));
  upper.Set(0, Variant("ABC"));
  other.Set(0, Variant("abd"));
  // The bytes of "abc" and "ABC" differ, so this passes only because equality is decided by the
  // key field.
  EXPECT_EQ(Verdict(*h, &old, upper), 0);
  EXPECT_EQ(Verdict(*h, &old, other), 10502);
}

// Several failing rules: the record-level group first, then the fields in
// order, and in a field the required rule before the list in its order.
TEST_F(Validations, FirstFailureInEvaluationOrder) {
  TqrFieldDescriptor* a = fields->AddField("A", "", FT::qrtInt32, 0, 0, true);
  AddMinMax(a, "AMin", Variant(int32_t{100}), Variant());
  TqrFieldDescriptor* b = fields->AddField("B", "", FT::qrtInt32, 0, 0, false);
  AddMinMax(b, "BMax", Variant(), Variant(int32_t{5}));
  AddMinMax(b, "BMin", Variant(int32_t{10}), Variant());
  ValidationsPtr h = Handler();
  Record r(*fields);
  // A stays null, and 7 breaks both rules of B at once, being above 5 and below 10. Which error
  // appears therefore shows the order of evaluation.
  r.Set(1, Variant(int32_t{7}));
  EXPECT_EQ(CatchEngineError([&] { h->ValidateRecord(nullptr, r.data()); }).GetErrorText(),
            "Field validation \"$required\" for field \"A\" failed: Field value required.");
  // With 1 the required rule of A holds and its minimum of 100 fails, still ahead of the failing
  // rules of B.
  r.Set(0, Variant(int32_t{1}));
  EXPECT_EQ(CatchEngineError([&] { h->ValidateRecord(nullptr, r.data()); }).GetErrorText(),
            "Field validation \"AMin\" for field \"A\" failed: Minimum validity check failed.");
  // 100 meets the minimum exactly, so evaluation reaches B. BMax is reported and not BMin because
  // it was added first.
  r.Set(0, Variant(int32_t{100}));
  EXPECT_EQ(CatchEngineError([&] { h->ValidateRecord(nullptr, r.data()); }).GetErrorText(),
            "Field validation \"BMax\" for field \"B\" failed: Maximum validity check failed.");
  // A record-level rule runs before every field.
  AddCheck(RecordList(), "Whole", u"A > B");
  // The existing handler does not know the new record-level rule, so another is built. A is null
  // again and would fail as required, yet the error is that of the check, which runs first and has
  // no statement class installed.
  h = Handler();
  r.Set(0, Variant::Null());
  ExpectError<EqrSqlCheckValidationEngineException>([&] { h->ValidateRecord(nullptr, r.data()); }, 12289,
                                                    "QuarlDB: Evaluation of CHECK constraint requires an SQL engine "
                                                    "[$3001/12289]");
}

// A rule made for one shape of its field fails clearly once the field has
// another, instead of comparing bytes of different lengths.
TEST_F(Validations, RuleForAChangedFieldFailsWith10001) {
  TqrFieldDescriptor* f = fields->AddField("Code", "", FT::qrtShortString, 4, 0, false);
  AddMinMax(f, "Range", Variant("b"), Variant("y"));
  TqrFieldDescriptor* g = fields->AddField("Key", "", FT::qrtShortString, 4, 0, false);
  AddNoChange(g, "Fixed");
  ValidationsPtr h = Handler();
  // The fields grow from 4 to 40 units after the handler was made. The offsets are then
  // recalculated, and the records are created afterwards so that they follow the new layout.
  f->fdUnits = 40;
  g->fdUnits = 40;
  fields->RecalcOffsets();
  Record old(*fields), now(*fields);
  now.Set(0, Variant("m"));
  ExpectError<EqrMinMaxValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, now.data()); }, 10001,
      "QuarlDB: Field validation \"Range\" for field \"Code\" failed: Invalid field descriptor. [$2711/10001]");
  // A null Code keeps the Range rule out of the way, so the next verdict comes from Fixed on Key.
  // It is 10001 although both values are "k1", because that rule was made for 4 units.
  now.Set(0, Variant::Null());
  old.Set(1, Variant("k1"));
  now.Set(1, Variant("k1"));
  EXPECT_EQ(Verdict(*h, &old, now), 10001);
  // A handler made after the change still finds bounds of the old length.
  h = Handler();
  // Passes for two reasons: the new engine for Key was made for 40 units, and a null Code never
  // reaches the bounds.
  EXPECT_EQ(Verdict(*h, &old, now), 0);
  now.Set(0, Variant("m"));
  // "m" lies between "b" and "y", but the bounds were stored while the field had 4 units, so the
  // rule is refused before any comparison of values.
  EXPECT_EQ(Verdict(*h, &old, now), 10001);
}

// The engine is looked up by name while the handler is being built, so the error comes from
// Handler and not from ValidateRecord.
TEST_F(Validations, UnregisteredRuleEngineRaises15503) {
  AddNoChange(fields->AddField("ID", "", FT::qrtInt32, 0, 0, false), "Fixed");
  TqrBaseRegisterableEngine::UnregisterEngine<TqrNoChangeValidationEngine>();
  ExpectError<EqrBaseFieldValidationEngineException>(
      [&] { Handler(); }, 15503, "QuarlDB: Unknown Validation engine: \"TqrNoChangeValidationEngine\" [$3C8F/15503]");
  // The registry is shared by the whole test program. Without this line, later tests with a
  // no-change rule would fail with 15503 as well.
  TqrBaseRegisterableEngine::RegisterEngine<TqrNoChangeValidationEngine>();
}

// ---- SQL checks ------------------------------------------------------------------------

TEST_F(Validations, SqlCheckWithoutSqlEngineIsRefused) {
  TqrFieldDescriptor* f = fields->AddField("Qty", "", FT::qrtInt32, 0, 0, false);
  AddCheck(ListOf(f), "Positive", u"NEW > 0");
  ValidationsPtr h = Handler();
  Record r(*fields);
  // 5 satisfies the condition, so the error is about the absent SQL engine and not the value.
  // Building the handler succeeds; the refusal comes at the first validation.
  r.Set(0, Variant(int32_t{5}));
  ExpectError<EqrSqlCheckValidationEngineException>([&] { h->ValidateRecord(nullptr, r.data()); }, 12289,
                                                    "QuarlDB: Evaluation of CHECK constraint requires an SQL engine "
                                                    "[$3001/12289]");
  // SQL checks apply at the server only.
  EXPECT_EQ(Handler(TqrRuleSide::Client), nullptr);
}

TEST_F(Validations, InstalledCheckStatementDecides) {
  // Must precede Handler, since the statements are created while the handler is built.
  TqrBaseSqlCheckStatement::SetStatementClass(&TestCheckStatement::StaticClass());
  TqrFieldDescriptor* f = fields->AddField("Qty", "", FT::qrtInt32, 0, 0, false);
  // Quotes, a semicolon, a comment mark and characters outside ASCII show that the condition
  // reaches the statement unaltered.
  const std::u16string condition = u"NEW > 0 AND Name <> 'x'';--' \u00e9\u2603";
  AddCheck(ListOf(f), "Positive", condition);
  // The percent sign shows that a custom message is used as plain text and not as a format string.
  AddCheck(RecordList(), "Whole", u"Qty < 100")->SetErrorMessage("Too many, 100% sure");
  ValidationsPtr h = Handler();
  // One statement per rule, made once, each with its whole condition.
  ASSERT_EQ(probe.conditions.size(), 2u);
  // The record-level statement is created first although its rule was added second, matching the
  // order of evaluation.
  EXPECT_EQ(probe.conditions[0], u"Qty < 100");
  EXPECT_EQ(probe.conditions[1], condition);

  Record r(*fields);
  r.Set(0, Variant(int32_t{5}));
  std::vector<bool> answers;
  // Hands out the queued answers one per evaluation and passes once the queue is empty, so a test
  // lists answers only as far as the rule that should fail.
  probe.evaluate = [&](TqrBaseSqlCheckStatement&) {
    if (answers.empty()) return true;
    bool a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  answers = {true, true};
  EXPECT_EQ(Verdict(*h, nullptr, r), 0);
  // The first answer goes to the record-level rule, whose failure ends the validation and is
  // reported with its custom message.
  answers = {false};
  ExpectError<EqrSqlCheckValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, r.data()); }, 9751,
      "QuarlDB: Fields validation \"Whole\" failed: Too many, 100% sure [$2617/9751]");
  // Whole passes and Positive fails. Positive has no message of its own, so the default text
  // appears.
  answers = {true, false};
  ExpectError<EqrSqlCheckValidationEngineException>(
      [&] { h->ValidateRecord(nullptr, r.data()); }, 9751,
      "QuarlDB: Field validation \"Positive\" for field \"Qty\" failed: Expression validity check failed. "
      "[$2617/9751]");
  // An error inside the evaluation counts as a failed condition.
  probe.evaluate = [](TqrBaseSqlCheckStatement&) -> bool { throw EConvertError("bad operand"); };
  EXPECT_EQ(Verdict(*h, nullptr, r), 9751);
}

// What a check statement reads through ResolveName and GetValue.
TEST_F(Validations, CheckStatementResolvesNamesAndValues) {
  TqrBaseSqlCheckStatement::SetStatementClass(&TestCheckStatement::StaticClass());
  TqrFieldDescriptor* qty = fields->AddField("Qty", "", FT::qrtInt32, 0, 0, false);
  fields->AddField("Price", "", FT::qrtDouble, 0, 0, false);
  fields->AddField("Notes", "", FT::qrtBlobMemo, 0, 0, false);
  AddCheck(ListOf(qty), "Field", u"c1");
  AddCheck(RecordList(), "Whole", u"c2");
  ValidationsPtr h = Handler();
  std::vector<std::string> seen;
  // Builds one line per evaluation, with each name written as name=handle:value. A dash stands for
  // a name that did not resolve.
  probe.evaluate = [&](TqrBaseSqlCheckStatement& s) {
    std::string line = s.GetFieldDescriptor() ? "field:" : "record:";
    // The spellings differ in case from the field names on purpose. Notes is a blob field and
    // Nothing does not exist; neither may resolve.
    for (const char* name : {"new", "OLD", "price", "old$Price", "Old$qty", "Notes", "Nothing"}) {
      TqrFieldType type{};
      int32_t units = 0, decimals = 0;
      TqrLocaleDescriptor* locale = nullptr;
      const int32_t handle = s.ResolveName(name, type, units, decimals, locale);
      Variant v;
      // A negative handle means the name is unknown, so GetValue is called only for handles from 0
      // up.
      if (handle >= 0) s.GetValue(handle, v);
      line += " " + std::string(name) + "=" + std::to_string(handle) + ":" +
              (handle < 0 ? "-" : (v.IsNull() ? "null" : v.AsString()));
    }
    seen.push_back(line);
    return true;
  };
  Record old(*fields), now(*fields);
  old.Set(0, Variant(int32_t{3})).Set(1, Variant(1.5));
  now.Set(0, Variant(int32_t{4})).Set(1, Variant(2.5));
  // An insert has no old record, so the old names still resolve but read as null. Each call
  // evaluates both rules, which makes four lines in total.
  h->ValidateRecord(nullptr, now.data());
  h->ValidateRecord(old.data(), now.data());
  ASSERT_EQ(seen.size(), 4u);
  // Record level: NEW and OLD are plain (unknown) names.
  EXPECT_EQ(seen[0],
            "record: new=-1:- OLD=-1:- price=1:2.5 old$Price=65537:null Old$qty=65536:null Notes=-1:- Nothing=-1:-");
  // A handle is the field index, plus 65536 for the old record: Price is 1 and old$Price is 65537.
  // The field's own value uses 65535 as its index, so NEW is 65535 and OLD is 65535 + 65536 =
  // 131071.
  EXPECT_EQ(seen[1],
            "field: new=65535:4 OLD=131071:null price=1:2.5 old$Price=65537:null Old$qty=65536:null Notes=-1:- "
            "Nothing=-1:-");
  // On modify the handles stay the same, and the old names now read 3 and 1.5 from the old record.
  EXPECT_EQ(seen[2],
            "record: new=-1:- OLD=-1:- price=1:2.5 old$Price=65537:1.5 Old$qty=65536:3 Notes=-1:- Nothing=-1:-");
  EXPECT_EQ(seen[3],
            "field: new=65535:4 OLD=131071:3 price=1:2.5 old$Price=65537:1.5 Old$qty=65536:3 Notes=-1:- "
            "Nothing=-1:-");
}

TEST_F(Validations, StatementClassMustBeACheckStatement) {
  // A validation engine class is not a check statement class, so it is refused with 9986 and the
  // setting stays null.
  ExpectError([&] { TqrBaseSqlCheckStatement::SetStatementClass(&TqrNotNullValidationEngine::StaticClass()); }, 9986);
  EXPECT_EQ(TqrBaseSqlCheckStatement::GetStatementClass(), nullptr);
}

}  // namespace
