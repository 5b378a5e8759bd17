// Key engines and key field engines: the order a key gives must be the order
// of the values, whether taken from built keys or from records in place.
#include "dictionary/qrsdKeyEngineComp.h"
#include "dictionary/qrsdKeyEngineRef.h"
#include "foundation/qrllErrors.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/key_test_support.h"
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace qr;
using namespace qrtest;

namespace {

// Checks that the order of composite keys is the order of their values, and that key bytes, text,
// partial comparisons and errors come out as expected. Most tests add fields and key fields to an
// IndexedTable, whose first Engine() call makes the engine from the descriptor and keeps it.
// Settings must therefore be complete before the first Engine, Key or Compare call. Compare builds
// a key for each record, compares the keys, compares the same records in place and expects the
// same sign from both. The reference key test has no table and creates its engine straight from an
// index descriptor.
struct KeyEngines : DictionaryTest {};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of the type table. The trailing members have defaults, so a row names them only when it
// needs a limit, a locale or case folding.
struct TypeCase {
  const char* name;
  TqrFieldType type;
  int32_t units;
  Variant a, b;
  int want;  // the order of the values themselves
  // Zero leaves the key field without a character limit.
  int32_t charLimit = 0;
  // Zero runs the row on a table whose locale descriptor has been removed.
  uint32_t lcid = 0;
  bool ignoreCase = false;
};

}  // namespace

// Each row gives four comparisons: ascending and descending, each with the values both ways round.
TEST_F(KeyEngines, KeyRecordAndValueOrderAgreeForEveryType) {
  using T = TqrFieldType;
  // Many rows fail under a simpler comparison. Byte 200 read as signed would be -56 and sort below
  // 3. With a locale, "a" precedes "B" although its code 97 is above 66, and U+00E9 precedes "f"
  // although its code is higher. NaN has a fixed place below minus infinity and equals itself,
  // which the C++ operators do not give. The two zeros are equal although their bits differ.
  const TypeCase cases[] = {
      {"Int8", T::qrtInt8, 0, Variant(int8_t(-5)), Variant(int8_t(3)), -1},
      {"Byte", T::qrtByte, 0, Variant(uint8_t(200)), Variant(uint8_t(3)), 1},
      {"Int16", T::qrtInt16, 0, Variant(int16_t(-300)), Variant(int16_t(2)), -1},
      {"Word16", T::qrtWord16, 0, Variant(uint16_t(65535)), Variant(uint16_t(1)), 1},
      {"Int32", T::qrtInt32, 0, Variant(int32_t(-1)), Variant(int32_t(1)), -1},
      {"Word32", T::qrtWord32, 0, Variant(uint32_t(4294967295u)), Variant(uint32_t(1)), 1},
      {"Int64", T::qrtInt64, 0, Variant(int64_t(-1) << 40), Variant(int64_t(7)), -1},
      {"Int64 equal", T::qrtInt64, 0, Variant(int64_t(9)), Variant(int64_t(9)), 0},
      {"Boolean", T::qrtBoolean, 0, Variant(true), Variant(false), 1},
      {"Single", T::qrtSingle, 0, Variant(-1.5f), Variant(0.25f), -1},
      {"Single NaN below", T::qrtSingle, 0, Variant(float(kNaN)), Variant(-float(kInf)), -1},
      {"Double", T::qrtDouble, 0, Variant(2.5), Variant(2.25), 1},
      {"Double NaN equal", T::qrtDouble, 0, Variant(kNaN), Variant(kNaN), 0},
      {"Double zeros equal", T::qrtDouble, 0, Variant(-0.0), Variant(0.0), 0},
      {"Double inf", T::qrtDouble, 0, Variant(kInf), Variant(1e308), 1},
      {"Extended", T::qrtExtended, 0, Variant(-3.0), Variant(-2.0), -1},
      {"Extended NaN", T::qrtExtended, 0, Variant(kNaN), Variant(-kInf), -1},
      {"Extended zeros", T::qrtExtended, 0, Variant(-0.0), Variant(0.0), 0},
      {"Extended inf", T::qrtExtended, 0, Variant(kInf), Variant(1e300), 1},
      {"Currency", T::qrtCurrency, 0, Variant(Currency{-15000}), Variant(Currency{10000}), -1},
      {"FmtBCD", T::qrtFmtBCD, 10, Variant(qrStrToBcd("-12.5")), Variant(qrStrToBcd("3.25")), -1},
      {"Guid", T::qrtGuid, 0, Variant("{00000000-0000-0000-0000-000000000002}"),
       Variant("{00000000-0000-0000-0000-000000000001}"), 1},
      {"ShortString", T::qrtShortString, 10, Variant("abc"), Variant("abd"), -1},
      {"ShortString prefix", T::qrtShortString, 10, Variant("ab"), Variant("abc"), -1},
      {"ShortString truncated", T::qrtShortString, 10, Variant("ABCDx"), Variant("ABCDy"), 0, 4},
      {"ShortString ignore case", T::qrtShortString, 10, Variant("abc"), Variant("ABC"), 0, 0, 0, true},
      {"NullString", T::qrtNullString, 10, Variant("b"), Variant("abc"), 1},
      {"NullString truncated", T::qrtNullString, 10, Variant("abcdef"), Variant("abcxyz"), 0, 3},
      {"NullString locale", T::qrtNullString, 10, Variant("a"), Variant("B"), -1, 0, 0x0409},
      {"NullString locale ci", T::qrtNullString, 10, Variant("abc"), Variant("ABC"), 0, 0, 0x0409, true},
      {"WideString", T::qrtWideString, 10, Variant(u"b"), Variant(u"a"), 1},
      {"WideString locale", T::qrtWideString, 10, Variant(u"\u00e9"), Variant(u"f"), -1, 0, 0x0407},
      {"WideString truncated", T::qrtWideString, 10, Variant(u"abcQ"), Variant(u"abcR"), 0, 3},
      {"ByteArray", T::qrtByteArray, 4, Variant::FromBytes({1, 2, 3, 4}), Variant::FromBytes({1, 2, 9, 0}), -1},
  };
  for (const TypeCase& c : cases) {
    // A descending field swaps the sign of the wanted result; equal values stay at 0.
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ascending ? " asc" : " desc"));
      // A new table for each direction, because an engine once made is kept and would not take up
      // a later SetAscending.
      IndexedTable t(false, c.lcid != 0);
      if (c.lcid) t.dict->CreateLocaleDescriptor()->SetLocale(c.lcid);
      // The BCD row needs two decimals to hold 3.25.
      const int32_t f = t.Field(c.type, c.units, c.type == T::qrtFmtBCD ? 2 : 0);
      TqrKeyFieldDescriptor* kf = t.KeyField(f, c.ignoreCase);
      // The cast is valid only because KeyField was given the same flag and so created a text key
      // field descriptor.
      if (c.ignoreCase) static_cast<TqrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
      kf->SetAscending(ascending);
      if (c.charLimit) kf->SetKeyCharLimit(c.charLimit);
      const int want = ascending ? c.want : -c.want;
      EXPECT_EQ(t.Compare({c.a}, {c.b}), want);
      EXPECT_EQ(t.Compare({c.b}, {c.a}), -want);
    }
  }
}

// ExactKey tells whether the value can be taken back from the key whole. With a limit of 4,
// "ABCDEFG" comes back as "ABCD", so it must be false.
TEST_F(KeyEngines, ShortenedStringsAreNotExactKeys) {
  IndexedTable t;
  TqrKeyFieldDescriptor* kf = t.KeyField(t.Field(TqrFieldType::qrtShortString, 10));
  kf->SetKeyCharLimit(4);
  // IndexedTable makes its index with a composite key descriptor, so the engine can be cast to the
  // composite class. This call also fixes the limit set above.
  auto& comp = static_cast<TqrCompKeyEngine&>(t.Engine());
  EXPECT_FALSE(comp.KeyFieldEngine(0)->ExactKey);
  Variant v;
  comp.KeyToVariant(t.Key(t.Record({Variant("ABCDEFG")})).data(), 0, v);
  EXPECT_EQ(v.AsString(), "ABCD");
}

// Shortened and re-encoded text keeps whole characters: a multi-byte
// character or a surrogate pair that does not fit is dropped, not cut.
TEST_F(KeyEngines, ShortenedTextKeepsWholeCharacters) {
  using T = TqrFieldType;
  struct Case {
    const char* name;
    T type;
    uint32_t lcid;
    uint16_t storageCodePage;  // 0: the locale's own
    // Zero leaves a limit unset. A byte limit counts the closing zero of a NullString: 7 bytes
    // hold three two-byte characters and the zero.
    int32_t charLimit, byteLimit;
    std::u16string value;
    std::u16string key;  // the slot's text
    std::vector<uint8_t> bytes;  // the slot's first bytes (after a length byte)
    // False also when the key is re-encoded from another storage code page, even if the row's own
    // text survives whole.
    bool exact;
  } cases[] = {
      // Three characters of six bytes do not fit four: one character stays.
      {"DBCS cut", T::qrtShortString, 0x0411, 0, 3, 0, u"\u65e5\u672c\u8a9e\u30c6", u"\u65e5", {0x93, 0xfa}, false},
      {"DBCS exact fit", T::qrtNullString, 0x0411, 0, 3, 7, u"\u65e5\u672c\u8a9e\u30c6", u"\u65e5\u672c\u8a9e",
       {0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea}, false},
      {"DBCS mixed", T::qrtShortString, 0x0411, 0, 3, 0, u"a\u65e5bc", u"a\u65e5", {'a', 0x93, 0xfa}, false},
      {"DBCS not shortened", T::qrtShortString, 0x0411, 0, 0, 0, u"a\u65e5", u"a\u65e5", {'a', 0x93, 0xfa}, true},
      // Stored in UTF-8, keyed in the locale's 1252.
      {"UTF-8 storage to 1252", T::qrtShortString, 0x0409, 65001, 0, 0, u"\u00e9t\u00e9", u"\u00e9t\u00e9",
       {0xe9, 't', 0xe9}, false},
      {"UTF-8 storage shortened", T::qrtNullString, 0x0409, 65001, 2, 0, u"\u00e9t\u00e9", u"\u00e9t", {0xe9, 't'},
       false},
      {"UTF-8 storage to DBCS", T::qrtNullString, 0x0411, 65001, 2, 0, u"\u65e5\u672c", u"\u65e5", {0x93, 0xfa},
       false},
      // A byte limit as long as the field still leaves the characters cut.
      {"shortened within a long slot", T::qrtNullString, 0, 0, 3, 11, u"abcdef", u"abc", {'a', 'b', 'c'}, false},
      {"surrogate pair cut", T::qrtWideString, 0, 0, 3, 0, u"ab\U0001F600c", u"ab", {}, false},
      {"surrogate pair whole", T::qrtWideString, 0, 0, 4, 0, u"ab\U0001F600c", u"ab\U0001F600", {}, false},
      {"wide exact fit", T::qrtWideString, 0, 0, 3, 0, u"abc\U0001F600", u"abc", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTable t(false, c.lcid != 0);
    if (c.lcid) {
      TqrLocaleDescriptor* locale = t.dict->CreateLocaleDescriptor();
      locale->SetLocale(c.lcid);
      // The record and the key now hold different bytes for the same text: U+00E9 is stored as C3
      // A9 in UTF-8 but keyed as the single byte E9.
      if (c.storageCodePage) locale->SetOverrideCodePage(c.storageCodePage);
    }
    TqrKeyFieldDescriptor* kf = t.KeyField(t.Field(c.type, 10));
    // Both limits must be set before Engine() is called below, since the slot sizes come from the
    // descriptor.
    if (c.charLimit) kf->SetKeyCharLimit(c.charLimit);
    if (c.byteLimit) kf->SetKeyByteLimit(c.byteLimit);
    auto& comp = static_cast<TqrCompKeyEngine&>(t.Engine());
    const TqrCompositeKeyFieldEngine& fe = *comp.KeyFieldEngine(0);
    EXPECT_EQ(fe.ExactKey, c.exact);
    const std::vector<uint8_t> k = t.Key(t.Record({Variant(c.value)}));
    Variant v;
    comp.KeyToVariant(k.data(), 0, v);
    EXPECT_EQ(v.AsWideString(), c.key);
    // The wide rows give no bytes and are checked through their text alone.
    if (!c.bytes.empty()) {
      // A single key field needs one flag byte, so its slot starts at offset 1, and the text of a
      // ShortString at offset 2.
      const uint8_t* slot = k.data() + 1 + (c.type == T::qrtShortString ? 1 : 0);  // null flag, length byte
      if (c.type == T::qrtShortString) {
        // The length byte counts the bytes kept, not the characters: "a" and one two-byte
        // character give 3. A ShortString row must therefore list all the bytes of its key text.
        EXPECT_EQ(slot[-1], c.bytes.size());
      }
      EXPECT_EQ(std::vector<uint8_t>(slot, slot + c.bytes.size()), c.bytes);
      if (c.type == T::qrtNullString) {
        // The zero follows the last kept character directly, so half of a dropped character would
        // show up here.
        EXPECT_EQ(slot[c.bytes.size()], 0);
      }
    }
    // A value that differs only past the cut keys equal, by key and in place.
    EXPECT_EQ(t.Compare({Variant(c.value)}, {Variant(c.key)}), c.key == c.value ? 0 : (c.exact ? 1 : 0));
  }
}

// Partial lengths count characters, not bytes, in a multi-byte code page.
TEST_F(KeyEngines, MultiBytePartialComparisonsCountCharacters) {
  // The two types mark the end of the text differently, by a length byte and by a closing zero,
  // but must count characters alike.
  for (TqrFieldType type : {TqrFieldType::qrtShortString, TqrFieldType::qrtNullString}) {
    IndexedTable t(false, true);
    t.dict->CreateLocaleDescriptor()->SetLocale(0x0411);
    t.KeyField(t.Field(type, 12));
    EXPECT_EQ(t.Compare({Variant("abc")}, {Variant("abcd")}, 0, qrPartialLengthOfKey1), 0);
    // The length is taken from the first value: two characters, which are four bytes in this code
    // page. The third character of the other value is not looked at.
    EXPECT_EQ(t.Compare({Variant(u"\u65e5\u672c")}, {Variant(u"\u65e5\u672c\u8a9e")}, 0, qrPartialLengthOfKey1), 0);
    // Now the first value gives a length of three, so the shorter second value sorts before it.
    EXPECT_EQ(t.Compare({Variant(u"\u65e5\u672c\u8a9e")}, {Variant(u"\u65e5\u672c")}, 0, qrPartialLengthOfKey1), 1);
    // Only the third characters differ, and a partial length of 2 stops before them.
    EXPECT_EQ(t.Compare({Variant(u"\u65e5\u672c\u8a9e")}, {Variant(u"\u65e5\u672c\u6587")}, 0, 2), 0);
  }
}

// The first field's null setting decides before the second field is looked at, and two nulls are
// equal, so the next field then decides.
TEST_F(KeyEngines, NullOrders) {
  struct Case {
    TqrNullBehaviour first;
    std::vector<Variant> a, b;
    int want;
  } cases[] = {
      {TqrNullBehaviour::nbTop, {Variant::Null(), Variant(5)}, {Variant(1), Variant::Null()}, -1},
      {TqrNullBehaviour::nbTop, {Variant(1), Variant::Null()}, {Variant(1), Variant(3)}, -1},
      {TqrNullBehaviour::nbBottom, {Variant(1), Variant(3)}, {Variant::Null(), Variant(5)}, -1},
      {TqrNullBehaviour::nbTop, {Variant::Null(), Variant(5)}, {Variant::Null(), Variant(5)}, 0},
  };
  for (const Case& c : cases) {
    IndexedTable t;
    // Only the first key field gets the row's setting. The second keeps its default, which the
    // second row shows to be nulls first.
    t.KeyField(t.Field(TqrFieldType::qrtInt32))->SetNullBehaviour(c.first);
    t.KeyField(t.Field(TqrFieldType::qrtInt32));
    EXPECT_EQ(t.Compare(c.a, c.b), c.want);
    EXPECT_EQ(t.Compare(c.b, c.a), -c.want);
  }
  // nbAsAscend on a descending field puts nulls last in the field's order.
  IndexedTable t;
  TqrKeyFieldDescriptor* kf = t.KeyField(t.Field(TqrFieldType::qrtInt32));
  kf->SetAscending(false);
  kf->SetNullBehaviour(TqrNullBehaviour::nbAsAscend);
  // Null follows 3 here, the mirror image of the nulls-first ascending order.
  EXPECT_EQ(t.Compare({Variant::Null()}, {Variant(3)}), 1);
}

// The first field admits no nulls and the second admits nothing else, so of the four combinations
// only a value followed by a null makes an entry.
TEST_F(KeyEngines, NullFiltersSkipEntriesButNotComparisons) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtInt32))->SetNullBehaviour(TqrNullBehaviour::nbFilterNull);
  t.KeyField(t.Field(TqrFieldType::qrtInt32))->SetNullBehaviour(TqrNullBehaviour::nbFilterNonNull);
  std::vector<uint8_t> k(t.Engine().KeyLength());
  // The null in the first field is enough to leave the record out, though the second field would
  // accept it.
  EXPECT_EQ(t.Engine().BuildKey(t.Record({Variant::Null(), Variant::Null()}), k.data(), false, 0), qrKeyNoEntry);
  EXPECT_EQ(t.Engine().BuildKey(t.Record({Variant(1), Variant(2)}), k.data(), false, 0), qrKeyNoEntry);
  EXPECT_EQ(t.Engine().BuildKey(t.Record({Variant(1), Variant::Null()}), k.data(), false, 0), qrKeyBuilt);
  // Both filters would reject this record, but with the third argument true the key is built all
  // the same, as a search or comparison needs.
  EXPECT_EQ(t.Engine().BuildKey(t.Record({Variant::Null(), Variant(2)}), k.data(), true, 0), qrKeyBuilt);
  // Comparisons ignore the filters: null still sorts before 1, and the second field is never
  // reached.
  EXPECT_EQ(t.Engine().CompareRecordsFull(t.Record({Variant::Null(), Variant(2)}), t.Record({Variant(1), Variant(2)})),
            -1);
  // A missing record is reported by the return code, not by an exception.
  EXPECT_EQ(t.Engine().BuildKey(nullptr, k.data(), true, 0), qrErrInvalidParameter);
}

// There is one null bit for each field, so the ninth field opens a second flag byte: 2 flag bytes
// and 9 data bytes make 11.
TEST_F(KeyEngines, NineFieldsHaveTwoFlagBytes) {
  IndexedTable t;
  for (int i = 0; i < 9; ++i) t.KeyField(t.Field(TqrFieldType::qrtByte));
  auto& comp = static_cast<TqrCompKeyEngine&>(t.Engine());
  EXPECT_EQ(comp.NullFlagBytes(), 2);
  EXPECT_EQ(comp.KeyLength(), 11);
  // A new key starts with every field null. It belongs to the caller and goes back through FreeKey
  // of the engine.
  uint8_t* key = comp.NewKey();
  EXPECT_EQ(key[0], 0xFF);
  EXPECT_EQ(key[1], 0xFF);
  EXPECT_TRUE(comp.KeyHasNull(key));
  std::vector<Variant> values(9, Variant(uint8_t(7)));
  values[8] = Variant::Null();
  values[1] = Variant::Null();
  // The built key is a temporary that lives until the end of this statement, long enough for
  // CopyKey to copy its bytes.
  comp.CopyKey(t.Key(t.Record(values)).data(), key);
  // Bits of fields 1 and 8 stay set, least significant bit first; the
  // unused bits keep the empty key's ones.
  EXPECT_EQ(key[0], 0x02);
  // Field 8 is bit 0 of this byte; the other seven bits belong to no field.
  EXPECT_EQ(key[1], 0xFF);
  EXPECT_EQ(key[2], 7);
  EXPECT_EQ(comp.GetDataOffset(), 2);
  // FreeKey also clears the caller's pointer, so the second call below receives null and must
  // accept it.
  comp.FreeKey(key);
  EXPECT_EQ(key, nullptr);
  comp.FreeKey(key);
}

// Without null flags the key is just its data: two Int16 slots make 4 bytes, and KeyHasNull has
// nothing to find.
TEST_F(KeyEngines, NoNullKeysHaveNoFlags) {
  IndexedTable t(true);
  t.KeyField(t.Field(TqrFieldType::qrtInt16));
  t.KeyField(t.Field(TqrFieldType::qrtInt16));
  EXPECT_EQ(t.Engine().KeyLength(), 4);
  // The first fields tie at 2, so the second decides, and 1 against -1 comes out right only if the
  // sign is respected.
  EXPECT_EQ(t.Compare({Variant(int16_t(2)), Variant(int16_t(1))}, {Variant(int16_t(2)), Variant(int16_t(-1))}), 1);
  EXPECT_FALSE(t.Engine().KeyHasNull(t.Key(t.Record({Variant(int16_t(1)), Variant(int16_t(1))})).data()));
}

// Null is written as a bare word and text in quotes with inner quotes doubled, so an empty string
// stays distinct from null.
TEST_F(KeyEngines, KeyToTextQuotesAndNulls) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtInt32));
  t.KeyField(t.Field(TqrFieldType::qrtShortString, 20));
  EXPECT_EQ(t.Engine().KeyToText(t.Key(t.Record({Variant::Null(), Variant("O'Neil")})).data()), "NULL, 'O''Neil'");
  EXPECT_EQ(t.Engine().KeyToText(t.Key(t.Record({Variant(42), Variant("")})).data()), "42, ''");
  Variant v;
  std::vector<uint8_t> empty(t.Engine().KeyLength());
  // Fields are numbered from 0, so 2 is the first number past the end of this key.
  ExpectError<EqrBaseException>([&] { t.Engine().KeyToVariant(empty.data(), 2, v); }, qrErrInvalidDescriptorNumber);
}

// The last two arguments of Compare are the number of fields compared whole and the number of
// characters taken from the field after them. Leaving both at 0 compares the entire key.
TEST_F(KeyEngines, PartialComparisons) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtInt32));
  t.KeyField(t.Field(TqrFieldType::qrtShortString, 10));
  const std::vector<Variant> a{Variant(1), Variant("abcd")}, b{Variant(1), Variant("abxy")},
      c{Variant(1), Variant("abc")};
  // One field whole, the next on its first characters.
  EXPECT_EQ(t.Compare(a, b, 1, 2), 0);
  // The third characters, "c" and "x", now fall within the range and decide.
  EXPECT_EQ(t.Compare(a, b, 1, 3), -1);
  // Only the first field, partially (an integer compares whole).
  EXPECT_EQ(t.Compare(a, b, 0, 2), 0);
  // The integer cannot be cut to two characters, so 1 against 2 decides.
  EXPECT_EQ(t.Compare({Variant(1), Variant("a")}, {Variant(2), Variant("a")}, 0, 2), -1);
  EXPECT_EQ(t.Compare(a, b, 1, 0), 0);
  // Both fields are compared whole, so "abcd" sorts before "abxy".
  EXPECT_EQ(t.Compare(a, b, 2, 0), -1);
  // A count beyond the last field still leaves that field partial: a whole comparison would give
  // -1, but "ab" equals "ab".
  EXPECT_EQ(t.Compare(a, b, 9, 2), 0);
  // The search value's own length: abc against abcd compares abc with abc.
  EXPECT_EQ(t.Compare(c, a, 1, qrPartialLengthOfKey1), 0);
  EXPECT_EQ(t.Compare(a, c, 1, qrPartialLengthOfKey2), 0);
  // The first key gives a length of four, so "abcd" is longer than "abc" and sorts after it.
  EXPECT_EQ(t.Compare(a, c, 1, qrPartialLengthOfKey1), 1);
}

// Bytes of 0xFF give the ShortString a length of 255 in a slot of 4 characters and leave the other
// two texts without a closing zero. Reads must stop at the slot's end by the descriptor's sizes,
// not by the key's contents.
TEST_F(KeyEngines, ForgedKeysAreReadWithinTheirSlots) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtShortString, 4));
  t.KeyField(t.Field(TqrFieldType::qrtNullString, 4));
  t.KeyField(t.Field(TqrFieldType::qrtWideString, 2));
  TqrBaseKeyEngine& e = t.Engine();
  // Separate heap blocks of exactly KeyLength bytes, so ASan sees any
  // read past a slot's end.
  std::unique_ptr<uint8_t[]> a(new uint8_t[e.KeyLength()]), b(new uint8_t[e.KeyLength()]);
  std::memset(a.get(), 0xFF, e.KeyLength());
  std::memset(b.get(), 0xFF, e.KeyLength());
  // Clears the null flags. With the bits set the three fields would count as null and their slots
  // would not be tested.
  a[0] = 0;
  b[0] = 0;
  EXPECT_EQ(e.CompareKey(a.get(), b.get()), 0);
  // The wide slot is the last one and takes 6 bytes: two characters and a closing zero of 2 bytes
  // each.
  b[e.KeyLength() - 6] = 0x7F;  // first character of the wide slot
  EXPECT_NE(e.CompareKey(a.get(), b.get()), 0);
  // 100 is longer than any slot here, and the two special values take the length from the forged
  // key itself.
  for (int32_t p : {1, 100, qrPartialLengthOfKey1, qrPartialLengthOfKey2})
    EXPECT_EQ(e.CompareKeys(a.get(), a.get(), 0, p), 0);
  EXPECT_FALSE(e.KeyToText(a.get()).empty());
}

// The engine also presents a key as a set of named fields, like a record. Names ignore case, and a
// field with its own key field engine is found only with that engine's name appended.
TEST_F(KeyEngines, FieldsSourceView) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtInt32));
  t.KeyField(t.Field(TqrFieldType::qrtShortString, 10))->SetKeyFieldEngine("NumbersOnly");
  TqrBaseKeyEngine& e = t.Engine();
  EXPECT_EQ(e.GetFieldCount(), 2);
  EXPECT_EQ(e.GetFieldIndex("f0"), 0);
  EXPECT_EQ(e.GetFieldIndex("F1_NUMBERSONLY"), 1);
  EXPECT_EQ(e.GetFieldIndex("F1"), -1);
  std::vector<uint8_t> k = t.Key(t.Record({Variant::Null(), Variant("A-1 B-2")}));
  TqrFieldType type;
  int32_t units;
  bool isNull;
  const uint8_t* data;
  // Asserted, because the output variables have no values to check if the call fails.
  ASSERT_TRUE(e.GetFieldInfo(1, "", k.data(), type, units, isNull, data));
  EXPECT_EQ(type, TqrFieldType::qrtShortString);
  EXPECT_FALSE(isNull);
  // The text is bounded by units, which here is the actual length 2, the digits of "A-1 B-2".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(units)), "12");
  ASSERT_TRUE(e.GetFieldInfo(0, "F0", k.data(), type, units, isNull, data));
  EXPECT_TRUE(isNull);
  // A null field is still found, so the call returns true, but there is no data to point to.
  EXPECT_EQ(data, nullptr);
  // A number past the end returns false here, whereas KeyToVariant throws.
  EXPECT_FALSE(e.GetFieldInfo(2, "", k.data(), type, units, isNull, data));
  EXPECT_EQ(e.GetFieldTypeSource(0)->GetFieldType(), TqrFieldType::qrtInt32);
}

// The limit applies after the filter: "1a2b3c4" gives the digits 1234, of which three are kept.
TEST_F(KeyEngines, NumbersOnlyKeepsTheTerminator) {
  IndexedTable t;
  TqrKeyFieldDescriptor* kf = t.KeyField(t.Field(TqrFieldType::qrtNullString, 10));
  kf->SetKeyFieldEngine("NumbersOnly");
  kf->SetKeyCharLimit(3);
  std::vector<uint8_t> k = t.Key(t.Record({Variant("1a2b3c4")}));
  // Offset 1 skips the flag byte. The string is read up to its zero, so the cut must leave one in
  // the slot.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.data() + 1)), "123");
  EXPECT_FALSE(static_cast<TqrCompKeyEngine&>(t.Engine()).KeyFieldEngine(0)->ExactKey);
}

// This key is the 8-byte record reference alone, so the engine takes null for the record.
TEST_F(KeyEngines, ReferenceKey) {
  DictPtr d = NewDictionary();
  TqrIndexDescriptor* index =
      d->GetIndicesDescriptor()->AddIndex("Seq", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(), "", 0);
  qrOwned<TqrBaseKeyEngine> e(TqrBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor()));
  EXPECT_EQ(e->KeyLength(), 8);
  EXPECT_EQ(e->GetFieldIndex("refnr"), 0);
  uint8_t a[8], b[8];
  EXPECT_EQ(e->BuildKey(nullptr, a, true, -1), qrKeyBuilt);
  EXPECT_EQ(e->BuildKey(nullptr, b, true, 0), qrKeyBuilt);
  // Holds only if references are ordered as signed numbers, since -1 as unsigned would be the
  // largest.
  EXPECT_EQ(e->CompareKey(a, b), -1);
  EXPECT_EQ(e->CompareRecordRefs(nullptr, nullptr, 5, 4), 1);
  // Without references there is nothing left to tell the two records apart.
  EXPECT_EQ(e->CompareRecordsFull(nullptr, nullptr), 0);
  EXPECT_EQ(e->KeyToText(a), "-1");
  Variant v;
  ExpectError<EqrBaseException>([&] { e->KeyToVariant(a, 1, v); }, qrErrInvalidDescriptorNumber);
}

TEST_F(KeyEngines, UnknownEnginesAreNamed) {
  IndexedTable t;
  // The unknown name is accepted here and refused only when the engine is made or the descriptor
  // checked.
  t.KeyField(t.Field(TqrFieldType::qrtInt32))->SetKeyFieldEngine("Soundex");
  ExpectError<EqrCompositeKeyFieldEngineException>(
      [&] { t.Engine(); }, qrErrUnsupportedEngine,
      "QuarlDB: CompositeKeyFieldEngine \"Soundex\" is not registered [$3C8F/15503]");
  ExpectError<EqrCompositeKeyFieldEngineException>([&] { TqrBaseKeyEngine::CheckKeyDescriptor(*t.key); },
                                                   qrErrUnsupportedEngine);
  // The registry is shared by the whole test program, so the engines must be registered again
  // below before another test asks for one.
  qrUnregisterKeyEngines();
  IndexedTable u;
  u.KeyField(u.Field(TqrFieldType::qrtInt32));
  ExpectError<EqrBaseKeyEngineException>([&] { u.Engine(); }, qrErrUnsupportedEngine,
                                         "QuarlDB: Unknown Key engine: \"TqrCompKeyEngine\" [$3C8F/15503]");
  qrRegisterKeyEngines();
}

// The descriptor takes the blob field; the refusal comes when the engine is made.
TEST_F(KeyEngines, BlobFieldsCannotBeKeys) {
  IndexedTable t;
  t.KeyField(t.Field(TqrFieldType::qrtBlob));
  ExpectError<EqrCompositeKeyFieldEngineException>([&] { t.Engine(); }, qrErrNotSupported);
}

// A key's length is kept in 16 bits: a longer key is refused when its engine
// is made or its descriptor checked, never built cut; one just below the
// limit is taken.
TEST_F(KeyEngines, KeysLongerThanSixteenBitsAreRefused) {
  struct Case {
    int32_t wideChars;  // one WideString field, taken three times
    bool fits;
  };
  // A slot takes two bytes for each character and two for the closing zero. Three slots of 10000
  // characters need about 60000 bytes and fit below 65535, while 11000 need about 66000. With
  // 30000 characters each slot would fit 16 bits alone, and the sum of about 180000, cut to 16
  // bits, would look like a valid length near 49000.
  for (const Case c : {Case{10000, true}, Case{11000, false}, Case{30000, false}}) {
    SCOPED_TRACE(c.wideChars);
    IndexedTable t;
    const int32_t f = t.Field(TqrFieldType::qrtWideString, c.wideChars);
    for (int i = 0; i < 3; ++i) t.KeyField(f);
    if (c.fits) {
      EXPECT_LE(t.key->GetKeyLength(), 0xFFFF);
      // The engine and the descriptor work out the length separately to the caller, and buffers
      // sized by one must suit the other.
      EXPECT_EQ(t.Engine().KeyLength(), t.key->GetKeyLength());
      continue;
    }
    // The descriptor reports the full length, uncut, which is what lets the check see that it is
    // too large.
    ASSERT_GT(t.key->GetKeyLength(), 0xFFFF);
    ExpectError<EqrBaseKeyEngineException>([&] { t.Engine(); }, qrErrKeyTooLarge);
    ExpectError<EqrBaseKeyEngineException>([&] { TqrBaseKeyEngine::CheckKeyDescriptor(*t.key); }, qrErrKeyTooLarge);
  }
}
