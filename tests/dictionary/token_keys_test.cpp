// Token keys of full-text indices: layouts, whole-character cutting and
// reversal, the order of keys, forged lengths and the descriptors' streams.
#include "dictionary/qrsdKeyEngineToken.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "tests/dictionary/dictionary_test_support.h"
#include <cstring>
#include <memory>
#include <string>

using namespace qr;
using namespace qrtest;

namespace {

// The descriptors live in the fixture's dictionary and tests hold plain references to them. Each
// Descriptor call adds another index, so a test that needs several passes different names.
struct TokenKeys : DictionaryTest {
  DictPtr dict = NewDictionary();

  template <class D>
  D& Descriptor(const char* name = "T") {
    return *static_cast<D*>(
        dict->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, &D::StaticClass(), "", 0)->GetKeyDescriptor());
  }
  template <class E>
  qrOwned<E> Engine(TqrBaseKeyDescriptor& d) {
    // The cast is unchecked: E must be the engine class that belongs to the descriptor's class.
    // The caller owns the engine.
    return qrOwned<E>(static_cast<E*>(TqrBaseKeyEngine::CreateForDescriptor(d)));
  }
};

// Reads a 16-bit count of code units at lengthAt and then the units themselves. The count starts
// at byte 2 in a bit array key, after the segment word, and at byte 0 in a main index key. It is
// not checked against the key's size, so pass keys that an engine built.
std::u16string StoredToken(const std::vector<uint8_t>& key, size_t lengthAt) {
  std::u16string s(qrGetLE16(&key[lengthAt]), u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(qrGetLE16(&key[lengthAt + 2 + 2 * i]));
  return s;
}

template <class F>
std::vector<uint8_t> Encode(F write) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
  write(*w);
  // The writer buffers, so the stream must receive the rest before its bytes are copied out.
  w->FlushBuffer();
  return Bytes(*s);
}

void Decode(TqrDictionaryItem& item, std::vector<uint8_t> bytes) {
  TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  qrOwned<TqrReader> r(create<TqrReader>(&s));
  item.ReadFrom(*r);
}

const char16_t kPair[] = u"\U0001F600";  // two code units

}  // namespace

// A token slot takes 2 bytes of length plus 20 units of 2 bytes, 42 in all. The bit array key adds
// a 2-byte segment in front, giving 44, and an optional 2-byte field word, giving 46. The main
// index key adds an optional 4-byte location, also giving 46.
TEST_F(TokenKeys, KeyLengthsOfEachVariant) {
  auto& bits = Descriptor<TqrBitArrayTokenKeyDescriptor>("B");
  auto& main = Descriptor<TqrMainIndexTokenKeyDescriptor>("M");
  EXPECT_EQ(bits.GetKeyLength(), 44);
  EXPECT_EQ(main.GetKeyLength(), 42);
  bits.SetPerFieldIndex(true);
  main.SetIncludeLocation(true);
  EXPECT_EQ(bits.GetKeyLength(), 46);
  EXPECT_EQ(main.GetKeyLength(), 46);
  EXPECT_FALSE(bits.MayContainNulls());
  EXPECT_FALSE(main.MayContainNulls());
  EXPECT_EQ(Engine<TqrBitArrayTokenKeyEngine>(bits)->KeyLength(), 46);
  EXPECT_EQ(Engine<TqrMainIndexTokenKeyEngine>(main)->KeyLength(), 46);
}

// A token is cut to 20 code units, or to 19 where the cut would split a surrogate pair. Cutting
// comes before reversal: 19 times "b" plus a pair is 21 units and stores just the 19 letters,
// whereas reversing first would have kept the pair at the front. Reversal keeps the two halves of
// a pair in order and moves lone surrogates as single characters.
TEST_F(TokenKeys, TokensAreCutAndReversedByWholeCharacters) {
  const std::u16string pair(kPair);
  const std::u16string twentyFive(25, u'a');
  const std::u16string pairAtTheEnd = std::u16string(19, u'b') + pair;  // unit 20 is a high surrogate
  const struct {
    const char* name;
    std::u16string token;
    bool reverse;
    std::u16string stored;
  } cases[] = {
      {"long token", twentyFive, false, std::u16string(20, u'a')},
      {"pair cut at the end", pairAtTheEnd, false, std::u16string(19, u'b')},
      {"pair that fits", u"ab" + pair, false, u"ab" + pair},
      {"reversed", u"abc", true, u"cba"},
      {"reversed pair", u"x" + pair + u"y", true, u"y" + pair + u"x"},
      {"reversed lone surrogates", std::u16string(u"a") + char16_t(0xDC00) + u"b" + char16_t(0xD800) + u"c", true,
       std::u16string(u"c") + char16_t(0xD800) + u"b" + char16_t(0xDC00) + u"a"},
      {"reversed and cut", pairAtTheEnd, true, std::u16string(19, u'b')},
      {"empty", u"", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = Descriptor<TqrBitArrayTokenKeyDescriptor>(c.name);
    d.SetReverse(c.reverse);
    d.SetPerFieldIndex(true);
    auto e = Engine<TqrBitArrayTokenKeyEngine>(d);
    // A reused buffer: nothing of what it held stays past the token.
    std::vector<uint8_t> key(e->KeyLength(), 0xAB);
    // The segment goes to byte 0, the token length to byte 2, the units to bytes 4 to 43 and the
    // field word to byte 44.
    e->BuildTokenKey(7, c.token, key.data(), 3);
    EXPECT_EQ(qrGetLE16(&key[0]), 7);
    EXPECT_EQ(StoredToken(key, 2), c.stored);
    EXPECT_EQ(qrGetLE16(&key[44]), 3);
    // The unused part of the slot must be zeroed: "cba" ends at byte 9, so bytes 10 to 43 are
    // checked.
    for (size_t i = 4 + 2 * c.stored.size(); i < 44; ++i) EXPECT_EQ(key[i], 0) << "byte " << i;

    // The main index half sets no reversal, so the reversed rows apply to the bit array key alone.
    if (c.reverse) continue;
    auto& m = Descriptor<TqrMainIndexTokenKeyDescriptor>((std::string(c.name) + "M").c_str());
    m.SetIncludeLocation(true);
    auto me = Engine<TqrMainIndexTokenKeyEngine>(m);
    std::vector<uint8_t> mk(me->KeyLength(), 0xAB);
    me->BuildTokenKey(c.token, 0x01020304, mk.data());
    EXPECT_EQ(StoredToken(mk, 0), c.stored);
    // Four different bytes make a wrong byte order of the location visible.
    EXPECT_EQ(qrGetLE32(&mk[42]), 0x01020304u);
    for (size_t i = 2 + 2 * c.stored.size(); i < 42; ++i) EXPECT_EQ(mk[i], 0) << "byte " << i;
  }
}

// Keys order by segment, then token, then field word. The segment compares unsigned, but the field
// word compares as signed: 0xFFFF is -1 and sorts before field 0. Tokens compare by their stored
// bytes, not by code unit value: U+0100 is stored as 00 01 and "B" as 42 00, so U+0100 comes
// first.
TEST_F(TokenKeys, BitArrayKeyOrder) {
  auto& d = Descriptor<TqrBitArrayTokenKeyDescriptor>();
  d.SetPerFieldIndex(true);
  auto e = Engine<TqrBitArrayTokenKeyEngine>(d);
  auto key = [&](uint16_t segment, std::u16string token, uint16_t field) {
    std::vector<uint8_t> k(e->KeyLength(), 0xCC);
    e->BuildTokenKey(segment, token, k.data(), field);
    return k;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> a, b;
    int want;
  } cases[] = {
      {"segment decides first", key(1, u"zzz", 0), key(2, u"aaa", 0), -1},
      {"segment unsigned", key(0xFFFF, u"a", 0), key(1, u"a", 0), 1},
      {"empty token first", key(1, u"", 0), key(1, u"a", 0), -1},
      {"both empty", key(1, u"", 5), key(1, u"", 5), 0},
      {"little-endian bytes: U+0100 before B", key(1, u"\u0100", 0), key(1, u"B", 0), -1},
      {"prefix first", key(1, u"ab", 0), key(1, u"abc", 0), -1},
      {"all extractors before field 0", key(1, u"ab", 0xFFFF), key(1, u"ab", 0), -1},
      {"field words", key(1, u"ab", 2), key(1, u"ab", 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e->CompareKey(c.a.data(), c.b.data()), c.want);
    // Swapping the keys must exactly negate the result, which an ordered index relies on.
    EXPECT_EQ(e->CompareKey(c.b.data(), c.a.data()), -c.want);
  }
}

TEST_F(TokenKeys, MainIndexKeysOrderByTokenOnly) {
  auto& d = Descriptor<TqrMainIndexTokenKeyDescriptor>();
  d.SetIncludeLocation(true);
  auto e = Engine<TqrMainIndexTokenKeyEngine>(d);
  auto key = [&](std::u16string token, uint32_t location) {
    std::vector<uint8_t> k(e->KeyLength());
    e->BuildTokenKey(token, location, k.data());
    return k;
  };
  EXPECT_EQ(e->CompareKey(key(u"word", 1).data(), key(u"word", 9).data()), 0);
  // The last argument limits the comparison to that many leading characters, and 0 means the whole
  // token. "compute" and "company" agree in "com", so 3 gives 0, while the full comparison reaches
  // "u" against "a" and gives 1. A token shorter than the limit, "co", still sorts before the
  // longer one.
  EXPECT_EQ(e->CompareKeys(key(u"compute", 1).data(), key(u"company", 2).data(), 0, 3), 0);
  EXPECT_EQ(e->CompareKeys(key(u"compute", 1).data(), key(u"company", 2).data(), 0, 0), 1);
  EXPECT_EQ(e->CompareKeys(key(u"co", 1).data(), key(u"company", 2).data(), 0, 3), -1);

  Variant v;
  e->KeyToVariant(key(u"word", 77).data(), 1, v);
  EXPECT_EQ(v.AsLongWord(), 77u);
  // An empty token reads back as null, even though the key stores it as a token of length zero.
  e->KeyToVariant(key(u"", 77).data(), 0, v);
  EXPECT_TRUE(v.IsNull());
  ExpectError<EqrBaseKeyEngineException>([&] { e->KeyToVariant(key(u"w", 1).data(), 2, v); },
                                         qrErrInvalidDescriptorNumber);
  EXPECT_EQ(e->GetFieldIndex("location"), 1);
  EXPECT_EQ(e->GetFieldCount(), 2);
  TqrFieldType type;
  int32_t units;
  bool isNull;
  const uint8_t* data;
  std::vector<uint8_t> k = key(u"word", 5);
  ASSERT_TRUE(e->GetFieldInfo(0, "TOKEN", k.data(), type, units, isNull, data));
  EXPECT_EQ(type, TqrFieldType::qrtWideString);
  EXPECT_EQ(units, 4);
  // The data pointer leads into the key itself, just past the length word, so it is valid only
  // while that buffer lives.
  EXPECT_EQ(data, k.data() + 2);
  // Without a key the type is still reported and the value counts as null.
  ASSERT_TRUE(e->GetFieldInfo(1, "", nullptr, type, units, isNull, data));
  EXPECT_EQ(type, TqrFieldType::qrtAutoInc);
  EXPECT_TRUE(isNull);
  // The type source reports the maximum token size, not the length of a stored token.
  EXPECT_EQ(e->GetFieldTypeSource(0)->GetUnits(), 20);
  EXPECT_EQ(e->GetFieldTypeSource(0)->GetLocaleDescriptor(), nullptr);
  EXPECT_FALSE(e->CanRebuildIndex());
  // A record yields no entry here instead of an error; the bit array engine answers the same call
  // with qrErrNotSupported.
  EXPECT_EQ(e->BuildKey(nullptr, k.data(), true, 1), qrKeyNoEntry);
}

TEST_F(TokenKeys, LocaleKeysCollate) {
  auto& d = Descriptor<TqrMainIndexTokenKeyDescriptor>();
  d.SetLocale(0x0409);
  d.SetFlags(NORM_IGNORECASE);
  auto e = Engine<TqrMainIndexTokenKeyEngine>(d);
  auto key = [&](std::u16string token) {
    std::vector<uint8_t> k(e->KeyLength());
    e->BuildTokenKey(token, 0, k.data());
    return k;
  };
  // Collation puts "a" before "B", whereas the stored bytes, 0x61 against 0x42, would give the
  // opposite order.
  EXPECT_EQ(e->CompareKey(key(u"a").data(), key(u"B").data()), -1);
  EXPECT_EQ(e->CompareKey(key(u"Word").data(), key(u"wORD").data()), 0);
  ASSERT_NE(e->LocaleDescriptor(), nullptr);
  EXPECT_EQ(e->LocaleDescriptor()->GetLocale(), 0x0409u);

  auto& bad = Descriptor<TqrBitArrayTokenKeyDescriptor>("Bad");
  bad.SetLocale(0x7FFF0000);
  // SetLocale accepts the unusable locale, and the refusal comes when the engine is created.
  ExpectError<EqrBaseKeyEngineException>([&] { Engine<TqrBitArrayTokenKeyEngine>(bad); }, qrErrNotSupported);
}

// Keys of exactly KeyLength bytes on the heap, so ASan sees any over-read.
TEST_F(TokenKeys, ForgedLengthsAreClamped) {
  auto& bits = Descriptor<TqrBitArrayTokenKeyDescriptor>("B");
  bits.SetPerFieldIndex(true);
  auto& main = Descriptor<TqrMainIndexTokenKeyDescriptor>("M");
  main.SetLocale(0x0409);
  for (TqrBaseKeyDescriptor* d : {static_cast<TqrBaseKeyDescriptor*>(&bits), static_cast<TqrBaseKeyDescriptor*>(&main)}) {
    qrOwned<TqrBaseKeyEngine> e(TqrBaseKeyEngine::CreateForDescriptor(*d));
    const size_t n = e->KeyLength();
    std::unique_ptr<uint8_t[]> a(new uint8_t[n]), b(new uint8_t[n]);
    // The length word becomes 0xFFFF, a claim of 65535 units in a slot that holds 20.
    std::memset(a.get(), 0xFF, n);
    std::memset(b.get(), 0xFF, n);
    b[n - 3] = 0x41;  // inside the token's last unit (bit array: before the field word)
    // Without a location this key has 42 bytes and its token ends at byte 41, so byte 40 is the
    // low byte of the last unit.
    if (d == &main) b[n - 2] = 0x41;
    EXPECT_EQ(e->CompareKey(a.get(), a.get()), 0);
    EXPECT_NE(e->CompareKey(a.get(), b.get()), 0);
    // A partial length of 5 stops the main index comparison before the changed units, so the keys
    // look equal. The bit array engine gives the same answer as for the full key.
    EXPECT_EQ(e->CompareKeys(a.get(), b.get(), 0, 5), d == &main ? 0 : e->CompareKey(a.get(), b.get()));
    Variant v;
    e->KeyToVariant(a.get(), -1, v);
    EXPECT_EQ(v.AsWideString().size(), 20u);
  }
}

TEST_F(TokenKeys, DescriptorsRoundTripAndRefuseOtherVersions) {
  dict->GetFieldsDescriptor()->AddField("Text", "", TqrFieldType::qrtWideString, 10, 0, false);
  auto& bits = Descriptor<TqrBitArrayTokenKeyDescriptor>("B");
  bits.SetMaxTokenSize(30);
  bits.SetPerFieldIndex(true);
  bits.SetReverse(true);
  bits.SetLocale(0x0407);
  bits.SetFlags(NORM_IGNORECASE);
  auto& main = Descriptor<TqrMainIndexTokenKeyDescriptor>("M");
  main.SetMaxTokenSize(12);
  main.SetIncludeLocation(true);
  main.SetFlags(NORM_IGNORECASE);

  const std::vector<uint8_t> saved = Save(*dict);
  DictPtr back = NewDictionary();
  Load(*back, saved);
  EXPECT_EQ(Save(*back), saved);
  auto* bitsBack = back->GetIndicesDescriptor()->FindIndex("B")->GetKeyDescriptor();
  ASSERT_TRUE(bitsBack->Is<TqrBitArrayTokenKeyDescriptor>());
  EXPECT_TRUE(bitsBack->IsEqual(bits));
  EXPECT_TRUE(back->GetIndicesDescriptor()->FindIndex("M")->GetKeyDescriptor()->IsEqual(main));
  EXPECT_FALSE(bitsBack->IsEqual(main));

  // The body's own version is the first integer after the base key body.
  const std::vector<uint8_t> body = Encode([&](TqrWriter& w) { bits.WriteTo(w, 20705); });
  // The expected end of the body, written by hand: version, token size, two switches, locale and
  // flags. Both switches are true, so this check does not tell their order apart.
  const std::vector<uint8_t> tail = Encode([](TqrWriter& w) {
    w.WriteInteger(1);
    w.WriteInteger(30);
    w.WriteBoolean(true);
    w.WriteBoolean(true);
    w.WriteInteger(0x0407);
    w.WriteInteger(1);
  });
  ASSERT_GT(body.size(), tail.size());
  const size_t head = body.size() - tail.size();
  // Proves that head is where the version starts; the splice below depends on it.
  ASSERT_EQ(std::vector<uint8_t>(body.begin() + static_cast<ptrdiff_t>(head), body.end()), tail);
  const std::vector<uint8_t> two = Encode([](TqrWriter& w) { w.WriteInteger(2); });
  const std::vector<uint8_t> one = Encode([](TqrWriter& w) { w.WriteInteger(1); });
  std::vector<uint8_t> changed(body.begin(), body.begin() + static_cast<ptrdiff_t>(head));
  changed.insert(changed.end(), two.begin(), two.end());
  // Skips the encoded version 1 by its measured size, so that version 2 takes its place and the
  // rest stays as it was.
  changed.insert(changed.end(), tail.begin() + static_cast<ptrdiff_t>(one.size()), tail.end());
  auto& target = Descriptor<TqrBitArrayTokenKeyDescriptor>("C");
  ExpectError<EqrBaseException>([&] { Decode(target, changed); }, qrErrStreamVersion);
  // The same target then reads the unchanged body, so a refused read must leave it usable.
  Decode(target, body);
  EXPECT_TRUE(target.IsEqual(bits));

  // The location needs a peer that reads body version 2.
  ExpectError<EqrMainIndexTokenKeyDescriptorException>(
      [&] { Encode([&](TqrWriter& w) { main.WriteTo(w, qrTokenKeyLocationVersion - 1); }); },
      qrErrIncompatibleVersion);
  main.SetIncludeLocation(false);
  const std::vector<uint8_t> v1 = Encode([&](TqrWriter& w) { main.WriteTo(w, qrTokenKeyLocationVersion - 1); });
  auto& m2 = Descriptor<TqrMainIndexTokenKeyDescriptor>("M2");
  // Switched on beforehand so that reading the older form has to reset it, not just leave it
  // alone.
  m2.SetIncludeLocation(true);
  Decode(m2, v1);
  EXPECT_FALSE(m2.GetIncludeLocation());
  EXPECT_EQ(m2.GetMaxTokenSize(), 12);
}

// The engine reports that the index can be rebuilt although BuildKey refuses a record, so the
// first answer does not imply the second. Column 2 is out of range here because the per-field word
// is off.
TEST_F(TokenKeys, BitArrayKeysAreNotBuiltFromRecords) {
  auto& d = Descriptor<TqrBitArrayTokenKeyDescriptor>();
  auto e = Engine<TqrBitArrayTokenKeyEngine>(d);
  std::vector<uint8_t> k(e->KeyLength());
  EXPECT_EQ(e->BuildKey(nullptr, k.data(), true, 1), qrErrNotSupported);
  EXPECT_TRUE(e->CanRebuildIndex());
  Variant v;
  ExpectError<EqrBaseKeyEngineException>([&] { e->KeyToVariant(k.data(), 2, v); }, qrErrInvalidDescriptorNumber);
  ExpectError<EqrBitArrayTokenKeyDescriptorException>([&] { d.SetMaxTokenSize(0); }, qrErrInvalidParameter);
}
