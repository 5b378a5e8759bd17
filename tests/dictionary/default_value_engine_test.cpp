// Default-value engines and their handler: which defaults a side gets, when
// they fill a record, and the value each kind writes.
#include "dictionary/qrsdDefaultValueEngine.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/rule_test_support.h"
#include <cstring>
#include <string>
#include <vector>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using Defaults = DictionaryTest;
using HandlerPtr = qrOwned<TqrDefaultValueHandler>;

// The defaults stand for the plain case: fill a null field on insert, on either side. Callers name
// just the members that differ, so changing a default here changes what many cases mean.
struct Settings {
  bool insert = true;
  bool modify = false;
  bool overwrite = false;
  TqrApplyAt at = qrApplyAtBoth;
};

TqrBaseDefaultValueDescriptor* AddDefault(TqrFieldDescriptor* f, const ClassInfo& cls, Settings s) {
  TqrBaseDefaultValueDescriptor* d = f->CreateDefaultValueDescriptor(cls);
  d->SetApplyOnInsert(s.insert);
  d->SetApplyOnModify(s.modify);
  d->SetOverwriteNonNull(s.overwrite);
  d->SetApplyAt(s.at);
  return d;
}

void AddConst(TqrFieldDescriptor* f, const Variant& value, Settings s) {
  static_cast<TqrConstDefaultValueDescriptor*>(AddDefault(f, TqrConstDefaultValueDescriptor::StaticClass(), s))
      ->SetValue(value);
}

TEST_F(Defaults, NoHandlerWithoutDefaultsForTheSide) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  fields.AddField("A", "", FT::qrtInt32, 0, 0, false);
  // Field A has no default at all, so there is nothing to build a handler for. The second server
  // check adds a field whose default is for the client alone, and the answer must still be null.
  EXPECT_EQ(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, nullptr), nullptr);
  AddConst(fields.AddField("B", "", FT::qrtInt32, 0, 0, false), Variant(int32_t{7}), {.at = qrApplyAtClient});
  EXPECT_EQ(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, nullptr), nullptr);
  HandlerPtr client(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Client, nullptr));
  ASSERT_NE(client, nullptr);
  // Engines are looked up by field index, and a field without a default yields null even when the
  // handler exists.
  EXPECT_EQ(client->GetFieldEngine(0), nullptr);
  ASSERT_NE(client->GetFieldEngine(1), nullptr);
  EXPECT_TRUE(client->GetFieldEngine(1)->Is<TqrConstDefaultValueEngine>());
}

// One constant default per setting; each row says what an insert and a
// modify leave in a null field and in a field that holds 5.
TEST_F(Defaults, WhenEachSettingFillsTheField) {
  // The expected texts are what the field holds after the run: 7 is the default, 5 the value that
  // was there. Overwriting counts only for an operation that is switched on: with insert and
  // overwrite set, an insert turns 5 into 7, but a modify leaves 5.
  struct Case {
    const char* name;
    Settings settings;
    TqrRuleSide side;
    const char* insertNull;
    const char* insertFive;
    const char* modifyNull;
    const char* modifyFive;
  };
  const Case cases[] = {
      {"insert when null", {}, TqrRuleSide::Server, "7", "5", "NULL", "5"},
      {"insert always", {.overwrite = true}, TqrRuleSide::Server, "7", "7", "NULL", "5"},
      {"modify when null", {.insert = false, .modify = true}, TqrRuleSide::Server, "NULL", "5", "7", "5"},
      {"modify always", {.insert = false, .modify = true, .overwrite = true}, TqrRuleSide::Server, "NULL", "5", "7",
       "7"},
      {"both when null", {.modify = true}, TqrRuleSide::Client, "7", "5", "7", "5"},
      {"server only, on the client", {.at = qrApplyAtServer}, TqrRuleSide::Client, "NULL", "5", "NULL", "5"},
      {"client only, on the client", {.at = qrApplyAtClient}, TqrRuleSide::Client, "7", "5", "NULL", "5"},
      {"client only, on the server", {.at = qrApplyAtClient}, TqrRuleSide::Server, "NULL", "5", "NULL", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictPtr d = NewDictionary();
    TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
    fields.AddField("Before", "", FT::qrtInt32, 0, 0, false);
    AddConst(fields.AddField("F", "", FT::qrtInt32, 0, 0, false), Variant(int32_t{7}), c.settings);
    HandlerPtr h(TqrDefaultValueHandler::CreateIfNeeded(fields, c.side, nullptr));
    // Each run starts with a fresh record, so the four outcomes do not affect each other. When the
    // side has no default there is no handler, and the untouched record must already match the
    // row. F is index 1, behind the field that shows stray writes.
    auto run = [&](bool insert, bool five) {
      Record r(fields);
      if (five) r.Set(1, Variant(int32_t{5}));
      if (h) insert ? h->ApplyInsertDefaults(r.bytes.data()) : h->ApplyModifyDefaults(r.bytes.data());
      EXPECT_EQ(r.Text(0), "NULL");  // other fields are left alone
      return r.Text(1);
    };
    EXPECT_EQ(run(true, false), c.insertNull);
    EXPECT_EQ(run(true, true), c.insertFive);
    EXPECT_EQ(run(false, false), c.modifyNull);
    EXPECT_EQ(run(false, true), c.modifyFive);
  }
}

TEST_F(Defaults, EachKindWritesItsValue) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  AddConst(fields.AddField("Name", "", FT::qrtShortString, 12, 12, false), Variant("pending"), {});
  AddDefault(fields.AddField("Day", "", FT::qrtDate, 0, 0, false),
             TqrCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
  AddDefault(fields.AddField("At", "", FT::qrtTime, 0, 0, false),
             TqrCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
  AddDefault(fields.AddField("Stamp", "", FT::qrtDateTime, 0, 0, false),
             TqrCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
  AddDefault(fields.AddField("Owner", "", FT::qrtWideString, 3, 0, false),
             TqrCurrentUserDefaultValueDescriptor::StaticClass(), {});
  AddDefault(fields.AddField("Id", "", FT::qrtGuid, 0, 0, false), TqrAutoGuidDefaultValueDescriptor::StaticClass(),
             {});
  AddDefault(fields.AddField("Count", "", FT::qrtInt64, 0, 0, false), TqrEmptyDefaultValueDescriptor::StaticClass(),
             {});
  FixedCursor cursor;
  HandlerPtr h(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, &cursor));
  ASSERT_NE(h, nullptr);
  cursor.user = "bob";  // taken once, when the handler was built
  Record r(fields);
  h->ApplyInsertDefaults(r.bytes.data());
  // The 12-unit field pads the 7 letters of pending with 5 spaces.
  EXPECT_EQ(r.Text(0), "pending     ");

  int32_t day, ms;
  double stamp;
  // The stored forms are checked as raw bytes, since reading them back through the descriptor
  // could hide a mistake made alike in both directions. A date is a 32-bit day number, a time
  // 32-bit milliseconds, and a date with time a double counting milliseconds.
  std::memcpy(&day, r.Field(1), 4);
  std::memcpy(&ms, r.Field(2), 4);
  std::memcpy(&stamp, r.Field(3), 8);
  const TTimeStamp expected = DateTimeToTimeStamp(cursor.now);
  EXPECT_EQ(day, expected.Date);
  EXPECT_EQ(ms, (10 * 3600 + 30 * 60 + 15) * 1000 + 250);
  EXPECT_EQ(stamp, static_cast<double>(expected.Date) * 86400000.0 + ms);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", r.Get(3).AsDateTime()), "2026-12-12 10:30:15.250");

  // A user name longer than the field is cut to it.
  EXPECT_EQ(r.Text(4), "ali");
  const std::string guid = r.Text(5);
  // Braces, 32 digits and 4 hyphens make 38. Index 15 is the first digit of the third group, where
  // the version stands.
  ASSERT_EQ(guid.size(), 38u) << guid;
  EXPECT_EQ(guid[15], '4') << guid;  // a random GUID, version 4
  EXPECT_EQ(r.Text(6), "0");

  Record again(fields);
  // One handler fills both records, so a GUID must be made at each call, unlike the user name,
  // which is fixed when the handler is built.
  h->ApplyInsertDefaults(again.bytes.data());
  EXPECT_NE(again.Text(5), guid);
}

TEST_F(Defaults, WithoutCursorUserIsEmptyAndClockIsTheMachines) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  AddDefault(fields.AddField("Owner", "", FT::qrtNullString, 8, 0, false),
             TqrCurrentUserDefaultValueDescriptor::StaticClass(), {});
  AddDefault(fields.AddField("Stamp", "", FT::qrtDateTime, 0, 0, false),
             TqrCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
  HandlerPtr h(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, nullptr));
  Record r(fields);
  // With no cursor to supply a time, the stamp must lie between two readings of the system clock.
  // The margin below is one millisecond, 1/86400000 of a day, for rounding to stored milliseconds.
  const TDateTime before = qrSystemNow();
  h->ApplyInsertDefaults(r.bytes.data());
  const TDateTime after = qrSystemNow();
  // An empty name: a value, not null.
  EXPECT_FALSE(r.Get(0).IsNull());
  EXPECT_EQ(r.Field(0)[0], 0);
  const TDateTime stamp = r.Get(1).AsDateTime();
  EXPECT_GE(stamp, before - 1.0 / 86400000);
  EXPECT_LE(stamp, after + 1.0 / 86400000);
}

TEST_F(Defaults, ConstantThatNoLongerFitsRaises10002) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  TqrFieldDescriptor* f = fields.AddField("Code", "", FT::qrtShortString, 10, 10, false);
  AddConst(f, Variant("abcdefgh"), {.overwrite = true});
  fields.AddField("Other", "", FT::qrtInt32, 0, 0, false);
  HandlerPtr h(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, nullptr));
  // Longer units still hold the value: it is converted to the new shape.
  f->fdUnits = 20;
  // The handler was built when Code had 10 units and must cope with the new shape. Offsets are
  // recomputed because Other lies behind Code and moves with its size, and the record is made
  // afterwards so that its buffer fits. 8 letters in 20 units leave 12 spaces.
  fields.RecalcOffsets();
  {
    Record r(fields);
    h->ApplyInsertDefaults(r.bytes.data());
    EXPECT_EQ(r.Text(0), "abcdefgh            ");
  }
  // Now 8 letters meet 4 units. The first record is already out of scope, as its bytes have the
  // old layout.
  f->fdUnits = 4;
  fields.RecalcOffsets();
  Record r(fields);
  // A value in the neighbouring field gives the byte comparison at the end something to lose: a
  // default that fails must leave the record exactly as it was.
  r.Set(1, Variant(int32_t{3}));
  const std::vector<uint8_t> before = r.bytes;
  ExpectError<EqrConstDefaultValueEngineException>(
      [&] { h->ApplyInsertDefaults(r.bytes.data()); }, 10002,
      "QuarlDB: The default value of field \"Code\" does not fit the field: Invalid field transformation. "
      "[$2712/10002]");
  EXPECT_EQ(r.bytes, before);
}

TEST_F(Defaults, UnregisteredEngineRaises15503) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor& fields = *d->GetFieldsDescriptor();
  AddDefault(fields.AddField("F", "", FT::qrtInt32, 0, 0, false), TqrEmptyDefaultValueDescriptor::StaticClass(), {});
  // The descriptor already exists and stays; the missing engine shows when the handler is built,
  // not later when a record is filled.
  TqrBaseRegisterableEngine::UnregisterEngine<TqrEmptyDefaultValueEngine>();
  ExpectError<EqrBaseDefaultValueEngineException>(
      [&] { HandlerPtr h(TqrDefaultValueHandler::CreateIfNeeded(fields, TqrRuleSide::Server, nullptr)); }, 15503,
      "QuarlDB: Unknown DefaultValue engine: \"TqrEmptyDefaultValueEngine\" [$3C8F/15503]");
  // The registration is shared by the whole process, so without this line later tests that use an
  // empty default would fail with 15503.
  TqrBaseRegisterableEngine::RegisterEngine<TqrEmptyDefaultValueEngine>();
}

}  // namespace
