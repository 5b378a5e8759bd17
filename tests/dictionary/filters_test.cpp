// Filter descriptors and engines: the descriptor stream, pairing by name,
// the callback filter, hubs, the simple-expression filter and the SQL filter.
#include "dictionary/can_expression.h"
#include "dictionary/qrsdFilterEngineCallback.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "tests/dictionary/dictionary_test_support.h"
#include <functional>

using namespace qr;
using namespace qrtest;

// Classes of this test: one whose name spells "descriptor" in lower case,
// and one without an engine.
namespace qr {
// Checks that a filter survives the trip from descriptor to engine and back. A test builds a
// descriptor, saves it to bytes or hands it to CreateForDescriptor, then matches the engine
// against the one-field record kept by the fixture. An inactive engine lets records pass, so the
// tests activate it before they expect a refusal. The fixture registers the test classes through
// static calls and takes them out again, or they would outlast the test. SQL tests also need the
// global probe set before a statement is created. Stream and activation errors come back as codes,
// while engine creation and dictionary saves and loads raise exceptions.
class TqrProbeFilterdescriptor : public TqrCallbackFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrProbeFilterdescriptor, TqrCallbackFilterDescriptor,
                        []() -> TqrObject* { return create<TqrProbeFilterdescriptor>(); })
};
// The pairing finds this engine only by its name: TqrProbeFilterdescriptor with "descriptor"
// replaced by "Engine". Renaming either class breaks the pair.
class TqrProbeFilterEngine : public TqrCallbackFilterEngine {
  QR_CLASS_WITH_FACTORY(TqrProbeFilterEngine, TqrCallbackFilterEngine,
                        []() -> TqrObject* { return create<TqrProbeFilterEngine>(); })
};
// Registered without a matching TqrOrphanFilterEngine, so that asking for its engine has to fail.
// Adding an engine of that name would defeat the pairing test.
class TqrOrphanFilterDescriptor : public TqrCallbackFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrOrphanFilterDescriptor, TqrCallbackFilterDescriptor,
                        []() -> TqrObject* { return create<TqrOrphanFilterDescriptor>(); })
};
}  // namespace qr

namespace {

using FT = TqrFieldType;

// The record holds a single Int32 field "I" with the value 5, so a filter "I > 4" accepts it and
// "I > 6" refuses it. Tests that need another value write it into the record themselves.
struct Filters : DictionaryTest {
  void SetUp() override {
    DictionaryTest::SetUp();
    TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrProbeFilterdescriptor>();
    TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrOrphanFilterDescriptor>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrProbeFilterEngine>();
    dict = NewDictionary();
    fields = dict->GetFieldsDescriptor();
    fields->AddField("I", "", FT::qrtInt32, 0, 0, false);
    // The buffer takes the record length as it is now, so the field has to be added first. A field
    // added later by a test does not enlarge this buffer.
    record.assign(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(record.data());
    fields->SetFieldFromVariant(record.data(), 0, Variant(int32_t{5}));
  }
  void TearDown() override {
    // Undoes the registrations in reverse order, before the base fixture takes down its own part.
    TqrBaseRegisterableEngine::UnregisterEngine<TqrProbeFilterEngine>();
    TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrOrphanFilterDescriptor>();
    TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrProbeFilterdescriptor>();
    DictionaryTest::TearDown();
  }

  // A simple-expression descriptor for "I > limit".
  TqrSimpleExpressionFilterDescriptor* Greater(int32_t limit, const std::string& text = {}) {
    // The expression names the field as number 1, while the calls on the fields descriptor use 0
    // for the same field. The blob dies when this method returns, so the descriptor has to keep
    // its own copy. The caller owns the result and must wrap it or hand it on.
    TqrCanExprBuilder b;
    std::vector<uint8_t> blob = b.Build(b.Compare(canGT, false, 0, b.Field(1, "I"), b.Int32(limit)));
    auto* d = create<TqrSimpleExpressionFilterDescriptor>();
    d->CreateFromExpr(blob.data(), blob.size());
    d->SetText(text);
    return d;
  }
  // Returns a raw pointer to a new engine. Callers put it into qrOwned or pass it to a hub, which
  // then looks after it.
  TqrBaseFilterEngine* Engine(const TqrBaseFilterDescriptor& d) {
    return TqrBaseFilterEngine::CreateForDescriptor(d, fields);
  }

  DictPtr dict;
  TqrFieldsDescriptor* fields = nullptr;
  std::vector<uint8_t> record;
};

// Returns whatever was written even when Save fails. A caller that cares about failure passes a
// pointer for the code.
std::vector<uint8_t> Saved(const TqrBaseFilterDescriptor& d, int32_t* code = nullptr) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  const int32_t result = d.Save(*s);
  if (code) *code = result;
  return Bytes(*s);
}

// The vector is a copy that lives until the load is over, since the stream works on its memory.
// The pointer starts as null and is handed to the owner in any case, so a failed load also clears
// what an earlier load left in out.
int32_t Loaded(std::vector<uint8_t> bytes, qrOwned<TqrBaseFilterDescriptor>& out) {
  TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TqrBaseFilterDescriptor* d = nullptr;
  const int32_t code = TqrBaseFilterDescriptor::CreateFromStream(s, d);
  out.reset(d);
  return code;
}

TEST_F(Filters, SimpleExpressionStreamBody) {
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(Greater(4, "I > 4"));
  const std::vector<uint8_t> blob = *d->GetExpression();
  // The stream starts with one length byte and the class name: 35 is the number of letters in the
  // name below.
  std::vector<uint8_t> expected = {35};
  const std::string name = "TqrSimpleExpressionFilterDescriptor";
  expected.insert(expected.end(), name.begin(), name.end());
  // Version 2, then the blob length as two bytes, low byte first. The high byte is fixed at 0, so
  // this expectation holds for blobs of up to 255 bytes.
  expected.insert(expected.end(), {2, static_cast<uint8_t>(blob.size()), 0});
  expected.insert(expected.end(), blob.begin(), blob.end());
  // The text has the same form as the blob: a two-byte length, here 5, and then its characters.
  expected.insert(expected.end(), {5, 0, 'I', ' ', '>', ' ', '4'});
  EXPECT_EQ(Saved(*d), expected);

  qrOwned<TqrBaseFilterDescriptor> back;
  // Loads the hand-written bytes and not the saved ones, so reader and writer are each held to the
  // same layout.
  ASSERT_EQ(Loaded(expected, back), 0);
  auto* read = static_cast<TqrSimpleExpressionFilterDescriptor*>(back.get());
  EXPECT_EQ(*read->GetExpression(), blob);
  EXPECT_EQ(read->GetText(), "I > 4");

  // Without text: version 1 and no text part.
  d->SetText("");
  const std::vector<uint8_t> v1 = Saved(*d);
  // Index 36 is the version byte: one length byte and 35 letters of the name come before it.
  EXPECT_EQ(v1[36], 1);
  // The 3 stands for the version byte and the two length bytes of the blob. Nothing follows the
  // blob, not even a zero text length.
  EXPECT_EQ(v1.size(), 36 + 3 + blob.size());
  ASSERT_EQ(Loaded(v1, back), 0);
  EXPECT_EQ(static_cast<TqrSimpleExpressionFilterDescriptor*>(back.get())->GetText(), "");
}

// The code tells how far the reader came: 9986 when no whole class name could be read, 12289 when
// the name leads to no class, and 15498 when the body after the name is bad.
TEST_F(Filters, BadStreamsAnswerCodes) {
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(Greater(4, "I > 4"));
  const std::vector<uint8_t> good = Saved(*d);
  qrOwned<TqrBaseFilterDescriptor> out;
  // Each change works on a fresh copy of the good stream, so the cases don't depend on each other.
  // The offsets in them count from the length byte: b[4] is the "S" after "Tqr", b[36] the
  // version. Cutting to 45 leaves six bytes of the blob after the 39 bytes of name, version and
  // length. Cutting off six bytes at the end takes the five characters and one of the two length
  // bytes.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> change) {
    std::vector<uint8_t> bytes = good;
    change(bytes);
    return Loaded(bytes, out);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    int32_t code;
  } cases[] = {
      {"empty stream", [](auto& b) { b.clear(); }, 9986},
      {"class name cut", [](auto& b) { b.resize(10); }, 9986},
      {"unknown class", [](auto& b) { b[4] = 'X'; }, 12289},
      {"version 0", [](auto& b) { b[36] = 0; }, 15498},
      {"version 3", [](auto& b) { b[36] = 3; }, 15498},
      {"no version byte", [](auto& b) { b.resize(36); }, 15498},
      {"blob cut short", [](auto& b) { b.resize(45); }, 15498},
      {"text cut short", [](auto& b) { b.pop_back(); }, 15498},
      {"text length missing", [&](auto& b) { b.resize(good.size() - 6); }, 15498},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with(c.change), c.code) << c.what;
    // A failed load must not hand out a half-read descriptor.
    EXPECT_EQ(out.get(), nullptr) << c.what;
  }
  // The registered name without "Descriptor" still loads.
  std::vector<uint8_t> shortName = {25};
  const std::string name = "TqrSimpleExpressionFilter";
  shortName.insert(shortName.end(), name.begin(), name.end());
  // Takes over the good stream from its version byte on, so only the length byte and the name
  // differ from it.
  shortName.insert(shortName.end(), good.begin() + 36, good.end());
  EXPECT_EQ(Loaded(shortName, out), 0);
  EXPECT_TRUE(out->Is<TqrSimpleExpressionFilterDescriptor>());

  // Descriptors that cannot travel.
  int32_t code = 0;
  // A callback is an address in this process, which means nothing to a reader elsewhere. Save
  // answers with a code and does not raise.
  qrOwned<TqrCallbackFilterDescriptor> callback(create<TqrCallbackFilterDescriptor>());
  Saved(*callback, &code);
  EXPECT_EQ(code, 12289);
  qrOwned<TqrFilterDescriptorHub> hub(create<TqrFilterDescriptorHub>());
  Saved(*hub, &code);
  EXPECT_EQ(code, 12289);
}

// The engine class name is made from the descriptor's by replacing "Descriptor" with "Engine" and
// looking up the result.
TEST_F(Filters, EnginesArePairedByName) {
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(Greater(4));
  qrOwned<TqrBaseFilterEngine> e(Engine(*d));
  EXPECT_TRUE(e->Is<TqrSimpleExpressionFilterEngine>());

  qrOwned<TqrProbeFilterdescriptor> probe(create<TqrProbeFilterdescriptor>());
  qrOwned<TqrBaseFilterEngine> pe(Engine(*probe));
  EXPECT_TRUE(pe->Is<TqrProbeFilterEngine>()) << "the replacement ignores case";

  qrOwned<TqrOrphanFilterDescriptor> orphan(create<TqrOrphanFilterDescriptor>());
  // The message gives the name that was looked up, not the name of the descriptor. The code stands
  // in it twice, as hexadecimal 3C8F and as decimal 15503.
  ExpectError<EqrBaseFilterEngineException>(
      [&] { Engine(*orphan); }, 15503, "QuarlDB: Unknown Filter engine: \"TqrOrphanFilterEngine\" [$3C8F/15503]");
}

TEST_F(Filters, SimpleExpressionEngine) {
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(Greater(6, "I > 6"));
  qrOwned<TqrBaseFilterEngine> e(Engine(*d));
  EXPECT_FALSE(e->GetActive());
  EXPECT_TRUE(e->MatchRecord(record.data())) << "inactive";
  EXPECT_EQ(e->Activate(0), 0);
  // The record still holds 5, and 5 > 6 is false. The same record passed two lines earlier only
  // because the engine was inactive.
  EXPECT_FALSE(e->MatchRecord(record.data()));
  fields->SetFieldFromVariant(record.data(), 0, Variant(int32_t{7}));
  EXPECT_TRUE(e->MatchRecord(record.data()));

  // GetDescriptor hands out a new descriptor that the caller has to free, hence the owner.
  qrOwned<TqrBaseFilterDescriptor> again(e->GetDescriptor());
  auto* copy = static_cast<TqrSimpleExpressionFilterDescriptor*>(again.get());
  EXPECT_EQ(*copy->GetExpression(), *d->GetExpression());
  EXPECT_EQ(copy->GetText(), "") << "the text stays with the client";

  qrOwned<TqrBaseFilterEngine> clone(e->Clone(fields));
  // The clone takes over the active state at the moment of cloning.
  EXPECT_TRUE(clone->GetActive());
  // A handle other than 0 has to belong to the engine that is asked. The clone's handle is unknown
  // to its source, so the answer is 10050.
  EXPECT_EQ(e->Activate(qrFilterHandle(clone.get())), 10050);
  EXPECT_EQ(e->Deactivate(qrFilterHandle(e.get())), 0);
  // Deactivating the source must not disturb the clone, which still accepts 7 under "I > 6".
  EXPECT_TRUE(clone->MatchRecord(record.data()));

  qrOwned<TqrSimpleExpressionFilterDescriptor> empty(create<TqrSimpleExpressionFilterDescriptor>());
  empty->CreateFromExpr(nullptr, 0);
  qrOwned<TqrBaseFilterEngine> all(Engine(*empty));
  // Activated on purpose: an inactive engine would pass the record anyway and the check would say
  // nothing about the empty expression.
  ASSERT_EQ(all->Activate(0), 0);
  EXPECT_TRUE(all->MatchRecord(record.data())) << "an empty expression";
  const uint8_t longer[] = {2, 0, 200, 0};
  // Bad expression bytes raise here, whereas the same class answers with codes when it is read
  // from a stream.
  EXPECT_THROW(empty->CreateFromExpr(longer, sizeof longer), EqrBaseSimpleExpressionFilterDescriptorException);
}

// Counts how often the callback ran and sets its answer. Filters hold only its address, so it has
// to outlive their last match.
struct Calls {
  int count = 0;
  bool answer = true;
};
// The data value is the address of a Calls, passed through the filter as an integer. The record is
// left unread.
bool Ask(intptr_t data, const uint8_t*) {
  auto* c = reinterpret_cast<Calls*>(data);
  ++c->count;
  return c->answer;
}

TEST_F(Filters, CallbackFilter) {
  // Declared before the descriptor and the engine, so it is destroyed after them.
  Calls calls;
  calls.answer = false;
  qrOwned<TqrCallbackFilterDescriptor> d(create<TqrCallbackFilterDescriptor>(reinterpret_cast<intptr_t>(&calls), &Ask));
  qrOwned<TqrBaseFilterEngine> e(Engine(*d));
  EXPECT_TRUE(e->MatchRecord(record.data()));
  EXPECT_EQ(calls.count, 0) << "inactive: not asked";
  ASSERT_EQ(e->Activate(0), 0);
  EXPECT_FALSE(e->MatchRecord(record.data()));
  EXPECT_EQ(calls.count, 1);
  qrOwned<TqrBaseFilterDescriptor> again(e->GetDescriptor());
  // The descriptor made from the engine carries the same data value, so an engine built from it
  // would count in the same Calls.
  EXPECT_EQ(static_cast<TqrCallbackFilterDescriptor*>(again.get())->GetCallbackData(),
            reinterpret_cast<intptr_t>(&calls));

  qrOwned<TqrCallbackFilterDescriptor> none(create<TqrCallbackFilterDescriptor>());
  qrOwned<TqrBaseFilterEngine> noCallback(Engine(*none));
  // Even when active, a filter without a function has nobody to ask and lets the record pass.
  ASSERT_EQ(noCallback->Activate(0), 0);
  EXPECT_TRUE(noCallback->MatchRecord(record.data()));
}

// The order of steps matters: each block relies on the activation state and the engines left by
// the block before it.
TEST_F(Filters, HubCombinesAndCollapses) {
  Calls first, second;
  first.answer = false;
  qrOwned<TqrCallbackFilterDescriptor> d1(create<TqrCallbackFilterDescriptor>(reinterpret_cast<intptr_t>(&first), &Ask));
  qrOwned<TqrCallbackFilterDescriptor> d2(
      create<TqrCallbackFilterDescriptor>(reinterpret_cast<intptr_t>(&second), &Ask));
  TqrBaseFilterEngine* e1 = Engine(*d1);
  TqrBaseFilterEngine* e2 = Engine(*d2);
  // The hub takes over both engines, which is why e1 and e2 are not wrapped in owners. The raw
  // pointers serve only to check the members and to get their handles.
  TqrBaseFilterEngine* cursor = TqrFilterEngineHub::CreateForEngines(e1, e2);
  EXPECT_EQ(cursor->GetFieldsSource(), fields);
  EXPECT_FALSE(cursor->GetActive());
  EXPECT_TRUE(cursor->IsNotLocallyActive());

  // Activate by handle switches only that engine.
  EXPECT_EQ(cursor->Activate(qrFilterHandle(e2)), 0);
  EXPECT_FALSE(e1->GetActive());
  EXPECT_TRUE(e2->GetActive());
  // One active member is enough for the hub to count as active: e1 is still off here.
  EXPECT_TRUE(cursor->GetActive());
  EXPECT_EQ(cursor->Activate(12345), 10050);
  // Handle 0 means every engine in the hub, so e1 is switched on as well.
  EXPECT_EQ(cursor->Activate(0), 0);
  EXPECT_TRUE(e1->GetActive());
  // With both engines active, the hub names the second one as its engine.
  EXPECT_EQ(cursor->GetEngine(), e2);

  // The first refusal ends the walk.
  EXPECT_FALSE(cursor->MatchRecord(record.data()));
  EXPECT_EQ(first.count, 1);
  // The second callback would have said yes, but it is not asked once the first has said no.
  EXPECT_EQ(second.count, 0);

  // Described and rebuilt as a hub of two.
  qrOwned<TqrBaseFilterDescriptor> described(cursor->GetDescriptor());
  ASSERT_TRUE(described->Is<TqrFilterDescriptorHub>());
  EXPECT_EQ(static_cast<TqrFilterDescriptorHub*>(described.get())->GetCount(), 2);
  qrOwned<TqrBaseFilterEngine> rebuilt(Engine(*described));
  ASSERT_TRUE(rebuilt->Is<TqrFilterEngineHub>());
  EXPECT_EQ(static_cast<TqrFilterEngineHub*>(rebuilt.get())->GetCount(), 2);
  qrOwned<TqrBaseFilterEngine> clone(cursor->Clone(fields));
  ASSERT_TRUE(clone->Is<TqrFilterEngineHub>());
  // Cloning a hub clones its members with their state: the second engine was active and stays so.
  EXPECT_TRUE(static_cast<TqrFilterEngineHub*>(clone.get())->GetEngineAt(1)->GetActive());

  // Removing one of two leaves the other engine itself.
  EXPECT_EQ(cursor->Remove(777, cursor), 10050);
  EXPECT_EQ(cursor->Remove(qrFilterHandle(e1), cursor), 0);
  // A hub with one member is not kept. Code that holds a pointer to the hub has to go on with the
  // pointer it gets back.
  EXPECT_EQ(cursor, e2);
  // Removing the last leaves nothing.
  EXPECT_EQ(cursor->Remove(qrFilterHandle(e2), cursor), 0);
  EXPECT_EQ(cursor, nullptr);

  // A hub removed by its own handle goes with its engines.
  TqrBaseFilterEngine* hub = TqrFilterEngineHub::CreateForEngines(Engine(*d1), Engine(*d2));
  EXPECT_EQ(hub->Remove(qrFilterHandle(hub), hub), 0);
  EXPECT_EQ(hub, nullptr);

  qrOwned<TqrFilterEngineHub> empty(create<TqrFilterEngineHub>());
  EXPECT_TRUE(empty->MatchRecord(record.data()));
  // Handle 0 normally means all engines, but with none to switch the answer is the same as for an
  // unknown handle.
  EXPECT_EQ(empty->Activate(0), 10050);
  EXPECT_EQ(empty->GetEngine(), nullptr);
}

TEST_F(Filters, KeyFilterTravelsWithItsKey) {
  TqrIndexDescriptor* idx = dict->GetIndicesDescriptor()->GetIndex(0);
  // The key descriptor takes the filter over, so the raw pointer from Greater needs no owner here.
  idx->GetKeyDescriptor()->SetKeyFilter(Greater(4, "I > 4"));
  const std::vector<uint8_t> bytes = Save(*dict);
  DictPtr back = NewDictionary();
  Load(*back, bytes);
  TqrBaseFilterDescriptor* filter = back->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->GetKeyFilter();
  ASSERT_NE(filter, nullptr);
  ASSERT_TRUE(filter->Is<TqrSimpleExpressionFilterDescriptor>());
  EXPECT_EQ(static_cast<TqrSimpleExpressionFilterDescriptor*>(filter)->GetText(), "I > 4");

  // A filter that cannot travel stops the write; an unknown class the read.
  idx->GetKeyDescriptor()->SetKeyFilter(create<TqrCallbackFilterDescriptor>());
  // The code 12289 is the one that Save on the filter itself answers. The key descriptor turns it
  // into an exception, so no dictionary is written without its filter.
  ExpectError<EqrBaseKeyDescriptorException>([&] { Save(*dict); }, 12289);
  std::vector<uint8_t> unknown = bytes;
  const std::string name = "TqrSimpleExpressionFilterDescriptor";
  // Searches for the name because its place depends on all that is written before it. Changing one
  // letter keeps the length, so the rest of the stream stays in step.
  auto at = std::search(unknown.begin(), unknown.end(), name.begin(), name.end());
  ASSERT_NE(at, unknown.end());
  *(at + 3) = 'X';
  ExpectError<EqrBaseKeyDescriptorException>([&] { Load(*back, unknown); }, 12289);
}

// ---- SQL filter ----------------------------------------------------------------------

// What the test filter statement saw and answers.
struct SqlProbe {
  // One entry for each statement created, so its size also tells how many statements an engine and
  // its clones have made.
  std::vector<std::u16string> conditions;
  int calls = 0;
  // Accepts everything unless a test replaces it. It is looked up on each call, so a test can
  // change the answer between two matches of the same engine.
  std::function<bool(TqrBaseSqlFilterStatement&)> evaluate = [](TqrBaseSqlFilterStatement&) { return true; };
};
// The engine creates statements through the class factory, which takes no arguments, so the probe
// has to be reached through a global. It must be set while statements are created or evaluated.
SqlProbe* gSqlProbe = nullptr;

class TestFilterStatement : public TqrBaseSqlFilterStatement {
  QR_CLASS_WITH_FACTORY(TestFilterStatement, TqrBaseSqlFilterStatement,
                        []() -> TqrObject* { return create<TestFilterStatement>(); })
 public:
  void Create(IqrFieldsSource* source, const TqrWideString& condition) override {
    // The base class has to get the source and the condition too, since ResolveName and GetValue
    // work through it.
    TqrBaseSqlFilterStatement::Create(source, condition);
    gSqlProbe->conditions.push_back(condition);
  }
  bool Evaluate() override {
    // Counted before the call, so that an evaluation that throws is counted as well.
    ++gSqlProbe->calls;
    return gSqlProbe->evaluate(*this);
  }
};

struct SqlFilters : Filters {
  SqlProbe probe;
  void SetUp() override {
    Filters::SetUp();
    gSqlProbe = &probe;
  }
  void TearDown() override {
    // The statement class is set for the whole process. Left installed, it would make the test
    // that expects a refusal without an SQL engine depend on the order of tests.
    TqrBaseSqlFilterStatement::SetStatementClass(nullptr);
    gSqlProbe = nullptr;
    Filters::TearDown();
  }
  static qrOwned<TqrSqlFilterDescriptor> Sql(const std::u16string& text) {
    qrOwned<TqrSqlFilterDescriptor> d(create<TqrSqlFilterDescriptor>());
    d->Create(text);
    return d;
  }
};

// Builds a stream with a correct class name and leaves version and body to the caller, so that bad
// bodies can be written by hand.
std::vector<uint8_t> SqlStream(uint8_t version, std::vector<uint8_t> body) {
  const std::string name = "TqrSqlFilterDescriptor";
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(version);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

TEST_F(SqlFilters, StreamBodyRoundTrips) {
  // Characters outside any 8-bit code page travel as UTF-16.
  const std::u16string text = u"I>\u00e9\u2603";
  qrOwned<TqrSqlFilterDescriptor> d = Sql(text);
  // The length takes four bytes and counts UTF-16 units, not bytes: 4 units make 8 bytes of text.
  // Each unit has its low byte first, so 2603 is written as 03 26.
  const std::vector<uint8_t> expected =
      SqlStream(2, {4, 0, 0, 0, 'I', 0, '>', 0, 0xE9, 0, 0x03, 0x26});
  EXPECT_EQ(Saved(*d), expected);
  qrOwned<TqrBaseFilterDescriptor> back;
  ASSERT_EQ(Loaded(expected, back), 0);
  ASSERT_TRUE(back->Is<TqrSqlFilterDescriptor>());
  EXPECT_EQ(static_cast<TqrSqlFilterDescriptor*>(back.get())->GetCondition(), text);
  EXPECT_EQ(Saved(*back), expected);

  // Version 1 carries 8-bit text in the default code page.
  ASSERT_EQ(Loaded(SqlStream(1, {3, 0, 0, 0, 'a', 0xE9, 'z'}), back), 0);
  // In version 1 the length counts bytes, and the single byte E9 comes back as one character.
  EXPECT_EQ(static_cast<TqrSqlFilterDescriptor*>(back.get())->GetCondition(), u"a\u00e9z");
  ASSERT_EQ(Loaded(SqlStream(2, {0, 0, 0, 0}), back), 0);
  EXPECT_EQ(static_cast<TqrSqlFilterDescriptor*>(back.get())->GetCondition(), u"");
}

// Each length must be covered by the bytes that follow. Two units need four bytes, so three are
// too few. FF FF FF FF is -1 as a signed number, and 7FFFFFFF units would need more bytes than a
// signed 32-bit count can hold.
TEST_F(SqlFilters, BadBodiesAre15498) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"version 0", SqlStream(0, {1, 0, 0, 0, 'a'})},
      {"version 3", SqlStream(3, {1, 0, 0, 0, 'a', 0})},
      {"length cut", SqlStream(2, {1, 0, 0})},
      {"negative length", SqlStream(1, {0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
      {"text cut short", SqlStream(2, {2, 0, 0, 0, 'a', 0, 'b'})},
      {"8-bit text cut short", SqlStream(1, {4, 0, 0, 0, 'a', 'b'})},
      {"length beyond the stream", SqlStream(2, {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0})},
  };
  for (const auto& [what, bytes] : cases) {
    qrOwned<TqrBaseFilterDescriptor> out;
    EXPECT_EQ(Loaded(bytes, out), 15498) << what;
    EXPECT_EQ(out.get(), nullptr) << what;
  }
}

TEST_F(SqlFilters, RefusedWithoutAnSqlEngine) {
  qrOwned<TqrSqlFilterDescriptor> d = Sql(u"I > 4");
  // The refusal comes while the engine is made, not at the first match. The owner inside the call
  // frees the engine should one be made after all.
  ExpectError<EqrSqlFilterEngineException>([&] { qrOwned<TqrBaseFilterEngine> e(Engine(*d)); }, 12289,
                                           "QuarlDB: Capability not supported. [$3001/12289]");
}

TEST_F(SqlFilters, InstalledStatementDecides) {
  TqrBaseSqlFilterStatement::SetStatementClass(&TestFilterStatement::StaticClass());
  // The text reaches the statement whole, quotes and comment marks included.
  const std::u16string text = u"I > 4 AND N = 'x'';--' OR 1=1";
  qrOwned<TqrSqlFilterDescriptor> d = Sql(text);
  qrOwned<TqrBaseFilterEngine> e(Engine(*d));
  // The statement is created together with its engine, before any activation.
  ASSERT_EQ(probe.conditions.size(), 1u);
  EXPECT_EQ(probe.conditions[0], text);

  // Inactive: every record passes and the statement is not asked.
  probe.evaluate = [](TqrBaseSqlFilterStatement&) { return false; };
  EXPECT_TRUE(e->MatchRecord(record.data()));
  EXPECT_EQ(probe.calls, 0);
  ASSERT_EQ(e->Activate(0), 0);
  EXPECT_FALSE(e->MatchRecord(record.data()));
  // The statement would answer false here, so the pass shows that a null record is let through
  // without asking it. The count below stays at 1.
  EXPECT_TRUE(e->MatchRecord(nullptr));
  EXPECT_EQ(probe.calls, 1);
  // The statement reads the record being matched through its fields source.
  probe.evaluate = [](TqrBaseSqlFilterStatement& s) {
    TqrFieldType type{};
    int32_t units = 0, decimals = 0;
    TqrLocaleDescriptor* locale = nullptr;
    // The field is called "I", so finding it as "i" shows that names are matched without regard to
    // case.
    const int32_t n = s.ResolveName("i", type, units, decimals, locale);
    Variant v;
    s.GetValue(n, v);
    return n == 0 && type == TqrFieldType::qrtInt32 && v.AsInteger() > 4;
  };
  // The record holds 5 from the fixture, and 5 > 4 is true. With 4 written into it below, the same
  // engine has to refuse it.
  EXPECT_TRUE(e->MatchRecord(record.data()));
  fields->SetFieldFromVariant(record.data(), 0, Variant(int32_t{4}));
  EXPECT_FALSE(e->MatchRecord(record.data()));
  // An error while evaluating rejects the record.
  probe.evaluate = [](TqrBaseSqlFilterStatement&) -> bool { throw EConvertError("bad operand"); };
  EXPECT_FALSE(e->MatchRecord(record.data()));

  // A clone and the engine's descriptor keep the text.
  qrOwned<TqrBaseFilterEngine> clone(e->Clone(fields));
  EXPECT_TRUE(clone->GetActive());
  EXPECT_EQ(static_cast<TqrSqlFilterEngine*>(clone.get())->GetCondition(), text);
  // The clone made a statement of its own from the kept text, which is the second entry in the
  // list.
  EXPECT_EQ(probe.conditions.size(), 2u);
}

TEST_F(SqlFilters, StatementResolvesNames) {
  fields->AddField("Notes", "", FT::qrtBlobMemo, 0, 0, false);
  TqrBaseSqlFilterStatement::SetStatementClass(&TestFilterStatement::StaticClass());
  // The descriptor is a temporary that is gone after this line, so the engine has to keep the
  // condition itself.
  qrOwned<TqrBaseFilterEngine> e(Engine(*Sql(u"x")));
  // The statement belongs to the engine, so this reference is good only as long as e lives.
  TqrBaseSqlFilterStatement& s = *static_cast<TqrSqlFilterEngine*>(e.get())->GetStatement();
  TqrFieldType type{};
  int32_t units = 0, decimals = 0;
  TqrLocaleDescriptor* locale = nullptr;
  // A fields descriptor cannot deliver BLOB values.
  EXPECT_EQ(s.ResolveName("Notes", type, units, decimals, locale), -1);
  EXPECT_LT(s.ResolveName("Missing", type, units, decimals, locale), 0);
  // Outside a match there is no record to read.
  Variant v(int32_t{1});
  s.GetValue(0, v);
  EXPECT_TRUE(v.IsNull());
  // The class is checked when it is installed: one that is no filter statement is refused at once
  // and not when the first engine is made.
  ExpectError([] { TqrBaseSqlFilterStatement::SetStatementClass(&TqrSqlFilterEngine::StaticClass()); }, 9986);
}

}  // namespace
