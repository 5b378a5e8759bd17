// BLOB converters on the in-memory engine: BLOB to BLOB with and without
// code-page work, text fields into BLOBs, BLOB content into text fields, and
// a failed write through a stand-in of the cursor access.
#include "foundation/memory_stream.h"
#include "mapping/blob_field_mappers.h"
#include "mapping/mapper_services.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "tests/mapping/mapping_fixture.h"
#include <cstring>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;
using Bytes = std::vector<uint8_t>;
constexpr int32_t kLoss = qrErrInvalidFieldTransformation;
// Map fills the target with this byte before converting, so bytes the converter leaves alone stay
// recognisable.
constexpr uint8_t kFill = 0xEE;

// Writes the low byte of a unit first, so U+0416 becomes 16 04. No terminator is added; Wide
// appends its own.
std::string U16(std::u16string_view w) {
  std::string b;
  for (char16_t u : w) b += static_cast<char>(u & 0xFF), b += static_cast<char>(u >> 8);
  return b;
}

// Holds one source and one target cursor at a time. Tables must run before Map, NewBlob on these
// cursors or Content, because they work on whatever pair was opened last.
struct BlobMapping : MappingFixture {
  TqrAbstractCursor* source = nullptr;
  TqrAbstractCursor* target = nullptr;
  int tables = 0;

  // The counter gives every table a fresh name (T1, T2, ...), since one test builds many in the
  // same database. The table has the single field V, which is why the helpers can use field index
  // 0 throughout.
  TqrAbstractCursor* TableOf(const Side& side) {
    const std::string name = "T" + std::to_string(++tables);
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    AddSide(*dict->GetFieldsDescriptor(), "V", side);
    EXPECT_EQ(db->TableBuild(true, name, "", dict.get(), tsPersistent, false), 0);
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, name, "", omReadWrite, smShared, 0, false), 0);
    return c;
  }
  void Tables(const Side& s, const Side& t) {
    source = TableOf(s);
    target = TableOf(t);
  }
  static uint64_t NewBlob(TqrAbstractCursor* c, const std::string& content) {
    qrOwned<TqrMapperCursorAccess> a(qrMapperCursorAccess(c));
    uint64_t n = 0;
    EXPECT_EQ(a->BlobCreate(0, n), 0);
    // With empty content the BLOB exists but stays at length 0, which is a different source from
    // BLOB number 0.
    if (!content.empty()) {
      EXPECT_EQ(a->BlobWrite(0, n, 0, static_cast<int32_t>(content.size()), content.data()), 0);
    }
    return n;
  }
  // A BLOB field is represented by its 8-byte number in memory order, not by the content; Content
  // does the reverse copy.
  static Bytes Number(uint64_t n) {
    Bytes b(8);
    std::memcpy(b.data(), &n, 8);
    return b;
  }
  // The content of the target BLOB whose number the field holds; "-" for
  // number 0.
  std::string Content(const Bytes& field) {
    uint64_t n;
    std::memcpy(&n, field.data(), 8);
    // The dash keeps a missing BLOB apart from an existing one without content, which gives an
    // empty string.
    if (n == 0) return "-";
    qrOwned<TqrMapperCursorAccess> a(qrMapperCursorAccess(target));
    int64_t length = 0;
    EXPECT_EQ(a->BlobGetLength(0, n, length), 0);
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    if (length > 0) {
      EXPECT_EQ(a->BlobRead(0, n, 0, static_cast<int32_t>(length), s.get()), 0);
    }
    return std::string(static_cast<const char*>(s->Memory()), static_cast<size_t>(s->GetSize()));
  }
  struct Outcome {
    // The start value matches no expected code, so a Map that found no method also fails the
    // caller's comparison.
    int32_t code = -1;
    Bytes field;
  };
  // Tables of the two shapes, a source BLOB of the content, and check(o,
  // fit) on its mapping in both modes.
  template <class F>
  void EachMode(const char* what, const Side& s, const Side& t, const std::string& content, F&& check) {
    Tables(s, t);
    // Both modes convert this same BLOB, so the second run also depends on the first having left
    // the source unchanged.
    const uint64_t n = NewBlob(source, content);
    for (bool fit : {false, true}) {
      SCOPED_TRACE(testing::Message() << what << (fit ? " best fit" : " checking"));
      check(Map(Number(n), fit), fit);
    }
  }
  // Builds a converter for field 0 of the two open tables and runs it once on a copy of the value.
  // The descriptor and the converter stay owned here until the method has been called.
  Outcome Map(const Bytes& value, bool fit) {
    TqrFieldDescriptor& s = *Fields(source).GetField(0);
    TqrFieldDescriptor& t = *Fields(target).GetField(0);
    qrOwned<TqrFieldMapperDescriptor> d(
        qrNewFieldMapperDescriptor(nullptr, "V", "V", fit ? TqrDataLossAction::dlaBestFit : TqrDataLossAction::dlaFail));
    TqrFieldMapMethod method;
    qrOwned<TqrBaseFieldMapper> c(qrCreateFieldMapper(s, source, t, target, d.get(), method));
    EXPECT_TRUE(method);
    Outcome o;
    // EXPECT_TRUE lets execution go on, so this return keeps an empty method from being called.
    if (!method) return o;
    Bytes src = value;
    // Callers pass just the meaningful bytes. The copy is padded with zeros, or cut, to the stored
    // length of the field, so the method gets a full field to read.
    src.resize(static_cast<size_t>(s.fdLength));
    o.field.assign(static_cast<size_t>(t.fdLength), kFill);
    o.code = method(src.data(), o.field.data());
    return o;
  }
};

Bytes Short(std::string_view s) {
  // The constructor puts the length into every byte and the copy then overwrites all but the
  // first: "hello" gives 05 and the five letters. The text must not exceed 255 bytes, or the
  // length byte wraps.
  Bytes b(s.size() + 1, static_cast<uint8_t>(s.size()));
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes Null(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes Wide(std::u16string_view w) {
  // A UTF-16 terminator is a whole unit, hence two zero bytes; an empty text is just those two.
  const std::string b = U16(w) + std::string(2, '\0');
  return Bytes(b.begin(), b.end());
}

// The contents are chosen to expose the wrong path. 0x81 has no character in code page 1252, so it
// shows that equal code pages copy bytes. "xyz" has an odd length and cannot be UTF-16, so it
// shows a raw copy. The "end" after 200000 letters shows that the last piece arrives too.
TEST_F(BlobMapping, BlobToBlob) {
  struct Case {
    const char* what;
    Side s, t;
    std::string content, want;
  } cases[] = {
      {"memo, same code page", {FT::qrtBlobMemo, 0, 1252}, {FT::qrtBlobMemo, 0, 1252}, "a\xE9\x81", "a\xE9\x81"},
      {"memo, one without locale", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtBlobMemo}, "\xC6", "\xC6"},
      {"memo re-encoded", {FT::qrtBlobMemo, 0, 1252}, {FT::qrtBlobMemo, 0, 1251}, "a\xE9", "a?"},
      {"memo into 932 memo", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtBlobMemo, 0, 932}, "\xC6", "\x84\x47"},
      {"memo widened", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtBlobWideMemo}, "\xC6", U16(u"\u0416")},
      {"wide memo narrowed", {FT::qrtBlobWideMemo}, {FT::qrtBlobMemo, 0, 932}, U16(u"\u3042"), "\x82\xA0"},
      {"memo into BLOB byte for byte", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtBlob}, "\xC6", "\xC6"},
      {"graphic into wide memo byte for byte", {FT::qrtBlobGraphic}, {FT::qrtBlobWideMemo}, "xyz", "xyz"},
      {"large BLOB copied in pieces", {FT::qrtBlob}, {FT::qrtBlob}, std::string(200000, 'q') + "end",
       std::string(200000, 'q') + "end"},
  };
  for (const Case& c : cases) {
    // The mode is ignored because both must agree: E9 in 1252 has no counterpart in 1251 and
    // becomes "?", yet even the checking mode answers 0.
    EachMode(c.what, c.s, c.t, c.content, [&](const Outcome& o, bool) {
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(Content(o.field), c.want);
    });
  }
}

TEST_F(BlobMapping, EmptySourcesGiveNoBlobAndSuccessInEveryMode) {
  struct Case {
    Side s, t;
    Bytes value;
    bool blobSource;
  } cases[] = {
      {{FT::qrtBlob}, {FT::qrtBlob}, {}, true},
      {{FT::qrtBlobMemo, 0, 1252}, {FT::qrtBlobMemo, 0, 1251}, {}, true},
      {{FT::qrtBlobMemo}, {FT::qrtBlobWideMemo}, {}, true},
      {{FT::qrtShortString, 10}, {FT::qrtBlobMemo}, Short(""), false},
      {{FT::qrtNullString, 10, 1251}, {FT::qrtBlobWideMemo}, Null(""), false},
      {{FT::qrtWideString, 10}, {FT::qrtBlob}, Wide(u""), false},
  };
  for (const Case& c : cases) {
    Tables(c.s, c.t);
    // A BLOB source can be empty in two ways, as number 0 or as a real BLOB of length 0, and both
    // must give the same result.
    for (bool zeroNumber : {true, false}) {
      // A text source has a single empty form, so its second round is skipped. The six cases thus
      // make 3 x 2 x 2 + 3 x 2 = 18 mappings.
      if (!c.blobSource && !zeroNumber) continue;
      const Bytes value = c.blobSource ? Number(zeroNumber ? 0 : NewBlob(source, "")) : c.value;
      for (bool fit : {false, true}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.s.type) << " -> " << static_cast<int>(c.t.type)
                                        << (zeroNumber ? " number 0" : " length 0") << (fit ? " best fit" : ""));
        Outcome o = Map(value, fit);
        EXPECT_EQ(o.code, 0);
        // Eight zero bytes are BLOB number 0. The field was filled with EE, so the converter has
        // to write the zero itself.
        EXPECT_EQ(o.field, Bytes(8, 0));
      }
    }
  }
}

// Byte C6 is U+0416 in code page 1251 but U+00C6 in 1252, so the wide memo cases show whose locale
// decodes the text. 82 FF is no valid pair in 932 and survives only if equal code pages are
// copied. The five letters without a terminator must stop at the field's 3 units.
TEST_F(BlobMapping, TextIntoBlob) {
  struct Case {
    const char* what;
    Side s, t;
    Bytes value;
    std::string want;
  } cases[] = {
      {"short into BLOB raw", {FT::qrtShortString, 10, 1251}, {FT::qrtBlob}, Short("\xC6z"), "\xC6z"},
      {"short into wide memo decodes with its own code page", {FT::qrtShortString, 10, 1251},
       {FT::qrtBlobWideMemo, 0, 1252}, Short("\xC6"), U16(u"\u0416")},
      {"null into wide memo", {FT::qrtNullString, 10, 1251}, {FT::qrtBlobWideMemo, 0, 1252}, Null("\xC6"),
       U16(u"\u0416")},
      {"short into memo of another code page", {FT::qrtShortString, 10, 1252}, {FT::qrtBlobMemo, 0, 1251},
       Short("a\xE9"), "a?"},
      {"null into memo of the same code page", {FT::qrtNullString, 10, 932}, {FT::qrtBlobMemo, 0, 932},
       Null("\x82\xFF"), "\x82\xFF"},
      {"null bounded by its field", {FT::qrtNullString, 3}, {FT::qrtBlob}, Bytes{'a', 'b', 'c', 'd', 'e'}, "abc"},
      {"wide into memo", {FT::qrtWideString, 10}, {FT::qrtBlobMemo, 0, 1251}, Wide(u"\u0416"), "\xC6"},
      {"wide into BLOB as UTF-16", {FT::qrtWideString, 10}, {FT::qrtBlob}, Wide(u"ab"), U16(u"ab")},
  };
  for (const Case& c : cases) {
    Tables(c.s, c.t);
    for (bool fit : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (fit ? " best fit" : " checking"));
      Outcome o = Map(c.value, fit);
      EXPECT_EQ(o.code, 0);
      // The number in the field leads to the BLOB made by this run, so both modes can share one
      // target table.
      EXPECT_EQ(Content(o.field), c.want);
    }
  }
}

TEST_F(BlobMapping, BlobIntoTextByTheTargetsCapacity) {
  const std::string thousand = [] {
    std::string s;
    // The repeating alphabet makes a copy from a wrong offset visible; the first 20 bytes are a to
    // t.
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  // Separate expectations per mode, as content that is too long fails when checking and is cut in
  // best fit. Two kana need 4 bytes in code page 932: with 3 units, best fit keeps the first whole
  // character, 82 A0, and does not split the second, while checking leaves an empty text beside
  // the loss code.
  struct Case {
    const char* what;
    Side s, t;
    std::string content;
    int32_t checkCode;
    Bytes check;  // empty: the target keeps its bytes
    Bytes fit;
  } cases[] = {
      {"1000 bytes into a short string of 20", {FT::qrtBlob}, {FT::qrtShortString, 20}, thousand, kLoss, {},
       Short(thousand.substr(0, 20))},
      {"fits", {FT::qrtBlob}, {FT::qrtShortString, 20}, "hello", 0, Short("hello"), Short("hello")},
      {"zero byte ends a null-string text", {FT::qrtBlob}, {FT::qrtNullString, 10}, std::string("ab\0cd", 5), 0,
       Null("ab"), Null("ab")},
      {"memo re-encoded into a short string", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtShortString, 5, 1252}, "\xC6z",
       0, Short("?z"), Short("?z")},
      {"memo decoded into a wide string", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtWideString, 5}, "\xC6\xE6", 0,
       Wide(u"\u0416\u0436"), Wide(u"\u0416\u0436")},
      {"longer memo into a wide string", {FT::qrtBlobMemo, 0, 1251}, {FT::qrtWideString, 2}, "abc", kLoss, {},
       Wide(u"ab")},
      {"wide memo into 932 text", {FT::qrtBlobWideMemo}, {FT::qrtShortString, 3, 932}, U16(u"\u3042\u3044"), kLoss,
       Short(""), Short("\x82\xA0")},
      {"wide memo into a wide string", {FT::qrtBlobWideMemo}, {FT::qrtWideString, 5}, U16(u"xy"), 0, Wide(u"xy"),
       Wide(u"xy")},
      {"empty content", {FT::qrtBlob}, {FT::qrtNullString, 5}, "", 0, Null(""), Null("")},
  };
  for (const Case& c : cases) {
    EachMode(c.what, c.s, c.t, c.content, [&](const Outcome& o, bool fit) {
      EXPECT_EQ(o.code, fit ? 0 : c.checkCode);
      Bytes want = fit ? c.fit : c.check;
      // Extending the expectation with the fill byte compares the whole field. For "hello" in a
      // short string, everything after the first 6 bytes must still be EE, and an empty
      // expectation means that no byte was written.
      want.resize(o.field.size(), kFill);
      EXPECT_EQ(o.field, want);
    });
  }
  // No BLOB at all is the empty text.
  Tables({FT::qrtBlobMemo}, {FT::qrtShortString, 4});
  Outcome o = Map(Number(0), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.field[0], 0);
}

// Passes everything on to the contract's access except writes, which fail;
// records the BLOBs made and deleted.
struct FailingWrites : TqrContractCursorAccess {
  using TqrContractCursorAccess::TqrContractCursorAccess;
  // Static because the objects are made inside the maker and the test holds none of them. The
  // lists therefore carry over between cases and must be cleared before each mapping.
  static inline std::vector<uint64_t> created, deleted;
  int32_t BlobCreate(int32_t field, uint64_t& n) override {
    // The real call comes first, as it supplies the number to record.
    int32_t r = TqrContractCursorAccess::BlobCreate(field, n);
    created.push_back(n);
    return r;
  }
  int32_t BlobWrite(int32_t, uint64_t, int64_t, int32_t, const void*) override { return qrErrOsError; }
  int32_t BlobDelete(int32_t field, uint64_t n) override {
    deleted.push_back(n);
    return TqrContractCursorAccess::BlobDelete(field, n);
  }
};

// When the write fails after the BLOB was created, the converter has to delete that BLOB, put
// number 0 into the field and pass the write's error on.
TEST_F(BlobMapping, FailedWriteDeletesTheNewBlob) {
  struct Case {
    Side s, t;
    bool blobSource;
  } cases[] = {{{FT::qrtShortString, 10}, {FT::qrtBlob}, false},
               {{FT::qrtBlob}, {FT::qrtBlob}, true},
               {{FT::qrtBlobMemo, 0, 1252}, {FT::qrtBlobMemo, 0, 1251}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.s.type));
    Tables(c.s, c.t);
    // The source BLOB has to be written before the maker is replaced, since FailingWrites would
    // refuse this write as well.
    const Bytes value = c.blobSource ? Number(NewBlob(source, "content")) : Short("content");
    FailingWrites::created.clear();
    FailingWrites::deleted.clear();
    qrSetMapperCursorAccessMaker([](TqrAbstractCursor* cursor) -> TqrMapperCursorAccess* {
      return create<FailingWrites>(cursor);
    });
    Outcome o = Map(value, false);
    qrSetMapperCursorAccessMaker(nullptr);
    EXPECT_EQ(o.code, qrErrOsError);
    EXPECT_EQ(o.field, Bytes(8, 0));
    // An assertion rather than an expectation, because created[0] is read below.
    ASSERT_EQ(FailingWrites::created.size(), 1u);
    EXPECT_EQ(FailingWrites::deleted, FailingWrites::created);
    qrOwned<TqrMapperCursorAccess> a(qrMapperCursorAccess(target));
    int64_t length = 0;
    // The recorded delete shows just the call; an error on asking for the length shows that the
    // engine no longer knows the number.
    EXPECT_NE(a->BlobGetLength(0, FailingWrites::created[0], length), 0);
  }
}

TEST_F(BlobMapping, NoCursorsNoBlobConverter) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  TqrFieldDescriptor* s = AddSide(*d->GetFieldsDescriptor(), "S", {FT::qrtBlob});
  TqrFieldDescriptor* t = AddSide(*d->GetFieldsDescriptor(), "T", {FT::qrtBlobMemo});
  TqrFieldMapMethod method;
  // Field descriptors alone are not enough for a BLOB converter: without cursors there is nothing
  // to read or write the content through, so the method stays empty.
  qrOwned<TqrBaseFieldMapper> c(qrCreateFieldMapper(*s, nullptr, *t, nullptr, nullptr, method));
  EXPECT_FALSE(method);
  // The lookup by type pair takes no cursors, so it names the mapper class even where no converter
  // could be made.
  EXPECT_EQ(qrFieldMapperCell(FT::qrtBlobMemo, FT::qrtBlobMemo).at(0).Class->Name(), "TqrBlobMemoToBlobMemoMapper");
  EXPECT_EQ(qrFieldMapperCell(FT::qrtBlobWideMemo, FT::qrtNullString).at(0).Class->Name(),
            "TqrBlobWideMemoToAnsiStringMapper");
}

}  // namespace
