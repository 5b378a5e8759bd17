// Mapper descriptors: golden streams, round trips, clones, the reader's
// refusals and the default mapping.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/memory_stream.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/register_mapping.h"
#include "tests/mapping/mapping_fixture.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <cstring>
#include <random>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Bytes = std::vector<uint8_t>;

using Registered = RegisteredMapping;

// Gives the exact bytes of a descriptor, which the tests use both as golden data and to compare
// whole descriptor trees.
Bytes Written(const TqrBaseTableMapperDescriptor& m) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    // The inner block destroys the writer before the stream's memory is read, so bytes it might
    // hold back until then are included.
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    m.WriteToWriter(*w, 20705);
  }
  auto* p = static_cast<const uint8_t*>(s->Memory());
  return Bytes(p, p + s->GetSize());
}

// Reads a table mapper stream; also answers how many bytes were consumed.
qrOwned<TqrBaseTableMapperDescriptor> ReadBack(const Bytes& b, int64_t* consumed = nullptr) {
  qrOwned<TqrStaticMemoryStream> s(create<TqrStaticMemoryStream>(const_cast<uint8_t*>(b.data()),
                                                                 static_cast<int64_t>(b.size())));
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  qrOwned<TqrBaseTableMapperDescriptor> m;
  // A guard whose destructor stores the reader's position on a normal return and also when
  // CreateFromReader throws. It is declared after the reader and so is destroyed before it, while
  // the position can still be asked.
  struct Pos {
    TqrReader* r;
    int64_t* out;
    ~Pos() {
      if (out) *out = r->Position();
    }
  } pos{r.get(), consumed};
  m.reset(TqrBaseTableMapperDescriptor::CreateFromReader(*r));
  return m;
}

// A class name in the stream: mark 7, one length byte, the characters. "TqrNoSuchMapper" takes 2 +
// 15 = 17 bytes. The single length byte limits the helper to 255 characters.
Bytes Ident(const std::string& s) {
  Bytes b{7, static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Same layout as Ident under mark 6, used for names and action values; "." is 06 01 2E.
Bytes Str(const std::string& s) {
  Bytes b{6, static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Version-1 integer, Booleans, list marks.
const Bytes kOne{2, 1}, kZero{2, 0}, kFalse{8}, kTrue{9}, kListBegin{1}, kListEnd{0};

using DescriptorStream = Registered;

// After the class name come the version, the two table names, the flag for a record mapping and
// the count of nested mappers. The closing 1 is a second version, belonging to the derived class's
// own part.
TEST_F(DescriptorStream, FreshTableMapperGoldenBytes) {
  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  EXPECT_EQ(Written(*m), Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kFalse, kZero, kOne}));
}

TEST_F(DescriptorStream, RecordMappingGoldenBytesSortedByTarget) {
  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  auto* r = static_cast<TqrRecordMapperDescriptor*>(m->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  // Added as zeta, then Alpha, but expected as Alpha, then zeta: the order in the stream follows
  // the target name, not the order of the calls.
  r->AddFieldMapping("Src", "zeta", TqrDataLossAction::dlaBestFit);
  r->AddFieldMapping("", "Alpha", TqrDataLossAction::dlaNull)->UseDefaults = true;
  // Appears as the false right after the list end. A record mapper left at its default writes true
  // there.
  r->FillUnmappedFields = false;
  EXPECT_EQ(Written(*m),
            Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kTrue, Ident("TqrRecordMapperDescriptor"),
                 kOne, kListBegin, Ident("TqrFieldMapperDescriptor"), Str(""), Str("Alpha"), Str("dlaNull"), kOne, kTrue,
                 Ident("TqrFieldMapperDescriptor"), Str("Src"), Str("zeta"), Str("dlaBestFit"), kOne, kFalse, kListEnd,
                 kFalse, kZero, kOne}));
}

TEST_F(DescriptorStream, NonAsciiNestedNameIsUtf8AndFieldNameRaw) {
  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  // The nested mapper is of the base class, so its body ends with its nested count. The last 1 in
  // the golden bytes closes the root, which is of the derived class.
  auto* n = m->AddTableMapper("Caf\xE9", &TqrBaseTableMapperDescriptor::StaticClass());
  auto* r = static_cast<TqrRecordMapperDescriptor*>(n->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  r->AddFieldMapping("Na\xEFve", "Na\xEFve", TqrDataLossAction::dlaFail);
  // The table name uses mark 20 with a four-byte length of 5, because E9 grows to C3 A9 in UTF-8.
  // The field names stay under mark 6 with their single byte EF.
  const Bytes golden =
      Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kFalse, kOne,
           Ident("TqrBaseTableMapperDescriptor"), kOne, {20, 5, 0, 0, 0, 'C', 'a', 'f', 0xC3, 0xA9}, Str("."), kTrue,
           Ident("TqrRecordMapperDescriptor"), kOne, kListBegin, Ident("TqrFieldMapperDescriptor"), Str("Na\xEFve"),
           Str("Na\xEFve"), Str("dlaFail"), kOne, kFalse, kListEnd, kTrue, kZero, kOne});
  ASSERT_EQ(Written(*m), golden);
  auto back = ReadBack(golden);
  ASSERT_EQ(back->NestedCount(), 1);
  EXPECT_EQ(back->Nested(0)->TableName, "Caf\xE9");
  // The owner is not part of the stream, so the reader has to set it while attaching the nested
  // mapper.
  EXPECT_EQ(back->Nested(0)->Owner(), back.get());
  EXPECT_EQ(back->Nested(0)->ClassName(), "TqrBaseTableMapperDescriptor");
  // Writing the result again covers the remaining values without comparing them one by one.
  EXPECT_EQ(Written(*back), golden);
}

TEST_F(DescriptorStream, RoundTripAndCloneKeepEverything) {
  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  m->TargetTableName = "Other";
  auto* r = static_cast<TqrRecordMapperDescriptor*>(m->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  r->AddFieldMapping("a", "B", TqrDataLossAction::dlaNull)->UseDefaults = true;
  auto* n = m->AddTableMapper("Lines", &TqrTableMapperDescriptor::StaticClass());
  // No class is passed here, unlike for Lines, so the default class takes part in the round trip
  // too.
  n->AddTableMapper("Deep")->TargetTableName = "X";
  n->AddTableMapper(std::string(300, 'L'));  // a name beyond 255 bytes
  const Bytes first = Written(*m);
  EXPECT_EQ(Written(*ReadBack(first)), first);
  qrOwned<TqrBaseTableMapperDescriptor> clone(m->Clone());
  EXPECT_EQ(clone->ClassName(), "TqrTableMapperDescriptor");
  EXPECT_EQ(Written(*clone), first);
  // Equal bytes cannot show this: a nested mapper in the clone must point to its parent in the
  // clone, not to the one in the source tree.
  EXPECT_EQ(clone->Nested(0)->Nested(0)->Owner(), clone->Nested(0));
}

TEST_F(DescriptorStream, UnknownClassIs15499BeforeReadingOn) {
  // The stream up to the unknown ident, what follows it, the message's end.
  struct Case {
    Bytes upToIdent;
    // Bytes that are valid to read on with. They give a reader that does not stop at the unknown
    // name something to consume, which would move the position.
    Bytes rest;
    std::string text;
  } cases[] = {
      {Ident("TqrNoSuchMapper"), kOne, "TableMapperDescriptor class is not supported: TqrNoSuchMapper"},
      {Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kTrue, Ident("TqrBaseRecordMapperDescriptor")}),
       kOne, "RecordMapperDescriptor class is not supported: TqrBaseRecordMapperDescriptor"},
      {Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kTrue, Ident("TqrRecordMapperDescriptor"), kOne,
            kListBegin, Ident("TqrOddField")}),
       Str("a"), "FieldMapperDescriptor class is not supported: TqrOddField"},
  };
  for (const Case& c : cases) {
    // Starts at a value no reader position equals, so a position that was never stored fails the
    // check.
    int64_t consumed = -1;
    auto e = CatchEngineError([&] { ReadBack(Cat({c.upToIdent, c.rest}), &consumed); });
    EXPECT_EQ(e.ErrorCode, 15499);
    EXPECT_NE(e.GetErrorText().find(c.text), std::string::npos) << e.GetErrorText();
    // The refusal must come right after the name. In the first case that is 17 bytes, with the 2
    // bytes of the version left unread.
    EXPECT_EQ(consumed, static_cast<int64_t>(c.upToIdent.size()));
  }
}

TEST_F(DescriptorStream, EveryBodyVersionIsChecked) {
  // The integer 2 in the place of a version, where just 1 is accepted.
  const Bytes two{2, 2};
  const Bytes tableHead = Cat({Ident("TqrTableMapperDescriptor")});
  const Bytes field = Cat({Ident("TqrFieldMapperDescriptor"), Str("a"), Str("b"), Str("dlaFail")});
  // Each stream is valid up to its last value, which is the wrong version. In turn it belongs to
  // the table mapper's base part, its derived part, the record mapper, the field mapper (whose
  // version follows its three strings) and a nested table mapper.
  const Bytes cases[] = {
      Cat({tableHead, two}),
      Cat({tableHead, kOne, Str("."), Str("."), kFalse, kZero, two}),
      Cat({tableHead, kOne, Str("."), Str("."), kTrue, Ident("TqrRecordMapperDescriptor"), two}),
      Cat({tableHead, kOne, Str("."), Str("."), kTrue, Ident("TqrRecordMapperDescriptor"), kOne, kListBegin, field,
           two}),
      Cat({tableHead, kOne, Str("."), Str("."), kFalse, kOne, Ident("TqrBaseTableMapperDescriptor"), two}),
  };
  for (const Bytes& c : cases) EXPECT_EQ(ErrorOf([&] { ReadBack(c); }), 15498);
}

TEST_F(DescriptorStream, CountsAndNestingAreCheckedAgainstTheInput) {
  // A nested count far beyond the bytes left.
  const Bytes huge = Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kFalse, {4, 0xFF, 0xFF, 0xFF, 0x7F}});
  // The count is mark 4 with FF FF FF 7F, low byte first, which is 2147483647, and the stream ends
  // there. It must be refused as a bad count.
  EXPECT_EQ(ErrorOf([&] { ReadBack(huge); }), 15498);
  // Mark 2 holds one signed byte, so FF is a count of -1.
  const Bytes negative = Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kFalse, {2, 0xFF}});
  EXPECT_EQ(ErrorOf([&] { ReadBack(negative); }), 15498);
  // Nesting: qrMaxMapperNesting levels below the root read, one more does not.
  auto chain = [](int depth) {
    qrOwned<TqrBaseTableMapperDescriptor> root(create<TqrBaseTableMapperDescriptor>());
    TqrBaseTableMapperDescriptor* m = root.get();
    // Each step goes one level deeper, so chain(2) is a root with N inside N. The repeated name is
    // no duplicate, because every mapper has a different parent.
    for (int i = 0; i < depth; ++i) m = m->AddTableMapper("N");
    return Written(*root);
  };
  // ErrorOf answers 0 when nothing is thrown, so this is the deepest chain that must still be
  // read.
  EXPECT_EQ(ErrorOf([&] { ReadBack(chain(qrMaxMapperNesting)); }), 0);
  EXPECT_EQ(ErrorOf([&] { ReadBack(chain(qrMaxMapperNesting + 1)); }), 15498);
}

// Names are compared without regard to case, so NAME collides with Name and LINES with Lines.
// Field mappings and table mappers report it through different exception classes.
TEST_F(DescriptorStream, DuplicatesAreRefused) {
  qrOwned<TqrRecordMapperDescriptor> r(create<TqrRecordMapperDescriptor>());
  r->AddFieldMapping("a", "Name", TqrDataLossAction::dlaFail);
  try {
    r->AddFieldMapping("b", "NAME", TqrDataLossAction::dlaFail);
    ADD_FAILURE() << "duplicate target accepted";
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  // The refused mapping must leave the list as it was, with the first entry alone.
  EXPECT_EQ(r->Count(), 1);
  qrOwned<TqrTableMapperDescriptor> t(create<TqrTableMapperDescriptor>());
  t->AddTableMapper("Lines");
  // The message carries the same code twice, in hexadecimal and decimal: 2719 hex is 10009.
  ExpectError<EqrBaseTableMapperDescriptorException>([&] { t->AddTableMapper("LINES"); }, 10009,
                                                     "QuarlDB: Duplicated table name: LINES [$2719/10009]");
  // The same refusal while reading; the partly read mapping is freed.
  const Bytes field = Cat({Ident("TqrFieldMapperDescriptor"), Str(""), Str("x"), Str("dlaFail"), kOne, kFalse});
  // The list holds the same field mapping twice, so the second one fails in the middle of the
  // read.
  const Bytes dup = Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kTrue,
                         Ident("TqrRecordMapperDescriptor"), kOne, kListBegin, field, field, kListEnd, kTrue, kZero, kOne});
  EXPECT_THROW(ReadBack(dup), EStringListError);
}

TEST_F(DescriptorStream, UnknownActionNameReadsAndWritesBackAsFail) {
  const Bytes in = Cat({Ident("TqrTableMapperDescriptor"), kOne, Str("."), Str("."), kTrue,
                        Ident("TqrRecordMapperDescriptor"), kOne, kListBegin, Ident("TqrFieldMapperDescriptor"), Str("s"),
                        Str("t"), Str("dlaSomething"), kOne, kFalse, kListEnd, kTrue, kZero, kOne});
  auto m = ReadBack(in);
  auto* r = static_cast<TqrRecordMapperDescriptor*>(m->RecordMapping());
  EXPECT_EQ(r->GetMapping(0)->DataLossAction, TqrDataLossAction::dlaFail);
  Bytes expected = in;
  const std::string bad = "dlaSomething";
  // The search finds the characters; going back 2 reaches the string's mark and length byte. The
  // old entry is 2 + 12 = 14 bytes and the new one 2 + 7 = 9, so the expected stream is 5 bytes
  // shorter.
  auto at = std::search(expected.begin(), expected.end(), bad.begin(), bad.end()) - 2;
  expected.erase(at, at + 2 + static_cast<ptrdiff_t>(bad.size()));
  const Bytes fail = Str("dlaFail");
  expected.insert(at, fail.begin(), fail.end());
  EXPECT_EQ(Written(*m), expected);
}

// Damaged streams end in an error, never in a crash, an over-read or a leak.
TEST_F(DescriptorStream, ReaderFuzz) {
  // The sample has a record mapping with two fields, a non-ASCII table name and two nesting
  // levels, so the damage can reach each kind of element the stream has.
  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  auto* r = static_cast<TqrRecordMapperDescriptor*>(m->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  r->AddFieldMapping("a", "b", TqrDataLossAction::dlaNull);
  r->AddFieldMapping("", "c", TqrDataLossAction::dlaBestFit);
  m->AddTableMapper("N\xE9", &TqrTableMapperDescriptor::StaticClass())->AddTableMapper("M");
  const Bytes golden = Written(*m);
  // The fixed seed repeats the same sequence of edits, so a failing round can be reproduced.
  std::mt19937 rng(27);
  const int rounds = FuzzRounds(100000);
  int read = 0;
  for (int i = 0; i < rounds; ++i) {
    Bytes b = golden;
    // One to four edits are applied on top of each other, each at a random position: replace a
    // byte, flip one bit, cut the rest off or insert a byte.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: b.resize(at); break;
        default: b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
      // Cutting at position 0 empties the stream, and the next edit takes a remainder by its size,
      // which must not be zero.
      if (b.empty()) b.push_back(0);
    }
    // The library's own exceptions are an accepted outcome; an exception of another type leaves
    // the loop and fails the test.
    try {
      ReadBack(b);
      ++read;
    } catch (const Exception&) {
    }
  }
  // Some damage, such as a changed letter in a field name, still leaves a readable stream. If none
  // were read, the rounds would all end in early refusals and test little.
  EXPECT_GT(read, 0);
}

using DefaultMapping = Registered;

TEST_F(DefaultMapping, PairsFieldsAndNestedTablesByFoldedName) {
  qrOwned<TqrDataDictionary> source(qrNewDataDictionary());
  qrOwned<TqrDataDictionary> target(qrNewDataDictionary());
  // Gone and Extra exist on one side each and must be left out, as must the tables OnlySource and
  // OnlyTarget. The other names differ in case alone.
  AddFieldSpecs(*source->GetFieldsDescriptor(), {{"id", TqrFieldType::qrtInt32}, {"Gone", TqrFieldType::qrtInt16},
                                                 {"Name", TqrFieldType::qrtShortString, 10}});
  AddFieldSpecs(*target->GetFieldsDescriptor(), {{"NAME", TqrFieldType::qrtShortString, 20},
                                                 {"Id", TqrFieldType::qrtInt64}, {"Extra", TqrFieldType::qrtInt8}});
  auto* sl = source->GetTablesDescriptor()->AddTable("Lines");
  AddFieldSpecs(*sl->GetFieldsDescriptor(), {{"Qty", TqrFieldType::qrtInt16}});
  source->GetTablesDescriptor()->AddTable("OnlySource");
  auto* tl = target->GetTablesDescriptor()->AddTable("LINES");
  AddFieldSpecs(*tl->GetFieldsDescriptor(), {{"qty", TqrFieldType::qrtInt32}});
  target->GetTablesDescriptor()->AddTable("OnlyTarget");

  qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
  m->BuildDefaultMapping(*source, *target, TqrDataLossAction::dlaBestFit);
  auto* r = static_cast<TqrRecordMapperDescriptor*>(m->RecordMapping());
  ASSERT_EQ(r->Count(), 2);
  // The mappings come out by target name, so Id precedes NAME although the target dictionary lists
  // NAME first. Both sides keep their own spelling.
  EXPECT_EQ(r->GetMapping(0)->SourceFieldName, "id");
  EXPECT_EQ(r->GetMapping(0)->TargetFieldName, "Id");
  EXPECT_EQ(r->GetMapping(1)->SourceFieldName, "Name");
  EXPECT_EQ(r->GetMapping(1)->TargetFieldName, "NAME");
  EXPECT_EQ(r->GetMapping(1)->DataLossAction, TqrDataLossAction::dlaBestFit);
  EXPECT_FALSE(r->GetMapping(1)->UseDefaults);
  ASSERT_EQ(m->NestedCount(), 1);
  // The nested mapper takes its name from the source's spelling, Lines, not from the target's
  // LINES.
  EXPECT_EQ(m->Nested(0)->TableName, "Lines");
  EXPECT_EQ(m->Nested(0)->ClassName(), "TqrTableMapperDescriptor");
  auto* nr = static_cast<TqrRecordMapperDescriptor*>(m->Nested(0)->RecordMapping());
  ASSERT_EQ(nr->Count(), 1);
  EXPECT_EQ(nr->GetMapping(0)->TargetFieldName, "qty");
  // Building again replaces the record mapping.
  m->Clear();
  // Mapped onto itself, the dictionary pairs everything: the three fields, Gone included, and both
  // nested tables.
  m->BuildDefaultMapping(*source, *source, TqrDataLossAction::dlaFail);
  EXPECT_EQ(static_cast<TqrRecordMapperDescriptor*>(m->RecordMapping())->Count(), 3);
  EXPECT_EQ(m->NestedCount(), 2);
}

}  // namespace
