// The full-text token pipeline: field extractors and their hub, separator
// filters with their distances, and transformer filters.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "foundation/locale_services.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrseFulltextEngineCursor.h"
#include "tests/support/engine_errors.h"
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

using Tokens = std::vector<std::pair<std::u16string, int32_t>>;

// A table of the given fields, one record, and an extractor hub over fields.
struct Pipeline : ::testing::Test {
  // Declared before dict, so the engine is started before qrNewDataDictionary runs and is still up
  // while the members below are destroyed.
  EngineStartup startup{Subsystem::Dictionary};
  // The hub goes first: its extractors were created over the fields descriptor of dict. It is a
  // plain pointer, so nothing else would free it.
  void TearDown() override {
    qrFreeAndNil(hub);
    dict.reset();
  }

  qrOwned<TqrDataDictionary> dict{qrNewDataDictionary()};
  std::vector<uint8_t> record;
  // Hub() overwrites this pointer without freeing the old hub, so a test that builds several calls
  // qrFreeAndNil before each new one.
  TqrTokenExtractorHubCursorEngine* hub = nullptr;

  // Returns the index of the new field, counted from 0 in the order of the calls. Add every field
  // before calling Record, which sizes its buffer from the record length at that moment.
  int32_t Field(TqrFieldType type, int32_t units = 0) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("F" + std::to_string(f->Count()), "", type, units, 0, false);
    return f->Count() - 1;
  }
  // Values go to the fields by position, so their order must follow the Field calls. Fields
  // without a value stay as InitRecord leaves them; Record({}) relies on that. The assign may move
  // the buffer, so call this before Hub, which hands record.data() to the new hub.
  void Record(const std::vector<Variant>& values) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    record.assign(static_cast<size_t>(f->GetRecordLength()), 0);
    f->InitRecord(record.data());
    for (size_t i = 0; i < values.size(); ++i)
      f->SetFieldFromVariant(record.data(), static_cast<int32_t>(i), values[i]);
  }
  // The extractors are added in the order of fields, and the tokens are expected in that same
  // order.
  TqrTokenExtractorHubCursorEngine& Hub(std::vector<int32_t> fields) {
    hub = create<TqrTokenExtractorHubCursorEngine>();
    for (int32_t n : fields) hub->AddExtractor(create<TqrFieldTokenExtractorCursorEngine>(*dict->GetFieldsDescriptor(), n));
    hub->SetRecord(record.data(), false, 1);
    return *hub;
  }
  // Starts with Reset, so one source can be read again and again. The first null token ends the
  // loop. Field numbers are appended to fields, which is not cleared here.
  static Tokens Read(TqrBaseTokenSourceCursorEngine& source, std::vector<int16_t>* fields = nullptr) {
    Tokens out;
    source.Reset();
    while (IqrTokenRef t = source.NextToken()) {
      out.emplace_back(t->GetToken(), t->GetDistance());
      if (fields) fields->push_back(t->GetField());
    }
    return out;
  }
};

}  // namespace

TEST_F(Pipeline, SeparatorsAndDistances) {
  const struct {
    const char* name;
    std::u16string text;
    char16_t separator;  // 0: the default categories
    // Counted once for a run of separators, not for each one: with 5, "a,,b" gives b the distance
    // 5 and not 10. A run at the start counts too, so "  x y  " with 3 gives x the distance 3,
    // while a run at the end makes no token.
    int32_t distance;
    Tokens want;
  } cases[] = {
      {"blank", u"alpha beta", u' ', 1, {{u"alpha", 0}, {u"beta", 1}}},
      {"doubled comma", u"a,,b", u',', 1, {{u"a", 0}, {u"b", 1}}},
      {"separator distance", u"a,,b", u',', 5, {{u"a", 0}, {u"b", 5}}},
      {"separators at both ends", u"  x y  ", u' ', 3, {{u"x", 3}, {u"y", 3}}},
      {"only separators", u",,,", u',', 1, {}},
      {"single characters", u"a b c", u' ', 1, {{u"a", 0}, {u"b", 1}, {u"c", 1}}},
      {"categories", u"e-mail O'Brien, $5+x\tend.", 0, 1,
       {{u"e-mail", 0}, {u"O", 1}, {u"Brien", 1}, {u"$5+x", 1}, {u"end", 1}}},
      {"no-break space and line feed", u"a\u00a0b\nc", 0, 2, {{u"a", 0}, {u"b", 2}, {u"c", 2}}},
      {"surrogates are not separators", u"x\U0001F600y z", 0, 1, {{u"x\U0001F600y", 0}, {u"z", 1}}},
  };
  const int32_t f = Field(TqrFieldType::qrtWideString, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record({Variant(c.text)});
    // Frees the hub of the previous case, which read a record buffer that has just been refilled.
    qrFreeAndNil(hub);
    TqrTokenExtractorHubCursorEngine& h = Hub({f});
    if (c.separator)
      h.FilterHub().AddFilter(create<TqrWideCharSeparatorTokenFilterCursorEngine>(c.separator, c.distance));
    else
      h.FilterHub().AddFilter(create<TqrCategorySeparatorTokenFilterCursorEngine>(qrDefaultSeparatorCategories, c.distance));
    EXPECT_EQ(Read(h), c.want);
    // The trailing separators of one pass must not leak into the next: after "a,,b" or "  x y  "
    // the first token has to carry the same distance as before.
    EXPECT_EQ(Read(h), c.want) << "after Reset";
  }
}

namespace {
// A source of one given token.
struct Once : TqrBaseTokenSourceCursorEngine {
  IqrTokenRef token;
  // The exchange leaves null behind, so the second call reports the end. A test refills the source
  // by setting token again.
  IqrTokenRef NextToken() override { return std::exchange(token, nullptr); }
};
}  // namespace

TEST_F(Pipeline, TextWithoutSeparatorsPassesAsTheSameToken) {
  qrOwned<Once> once(create<Once>());
  // The arguments are text, distance and field. Distance 3 and field 2 differ from 0 and 1, so
  // values made up by the filter would show.
  const IqrTokenRef raw = qrMakeToken(u"word", 3, 2);
  once->token = raw;
  qrOwned<TqrWideCharSeparatorTokenFilterCursorEngine> filter(create<TqrWideCharSeparatorTokenFilterCursorEngine>(u' '));
  filter->SetSource(once.get());
  // Compares the pointers, not the texts: a token without a separator has to be handed on, not
  // copied.
  EXPECT_EQ(filter->NextToken().get(), raw.get());
  EXPECT_FALSE(filter->NextToken());
  // A word cut out keeps the input's field.
  once->token = qrMakeToken(u"two words", 3, 2);
  // The first word takes over the whole distance of the input token, 3; the distance of the filter
  // itself counts only from the next word on.
  IqrTokenRef first = filter->NextToken();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetToken(), u"two");
  EXPECT_EQ(first->GetDistance(), 3);
  EXPECT_EQ(first->GetField(), 2);
}

TEST_F(Pipeline, ExtractorsNumberTheirTokensAndSkipWhatIsNotText) {
  // Takes index 0, so the text fields get 1 and 2, and a number counted over the text fields alone
  // would not match below.
  const int32_t number = Field(TqrFieldType::qrtInt32);
  const int32_t a = Field(TqrFieldType::qrtShortString, 20);
  const int32_t b = Field(TqrFieldType::qrtNullString, 20);
  const int32_t empty = Field(TqrFieldType::qrtWideString, 5);
  const int32_t null = Field(TqrFieldType::qrtWideString, 5);
  Record({Variant(42), Variant("first one"), Variant("second"), Variant(u""), Variant::Null()});
  TqrTokenExtractorHubCursorEngine& h = Hub({number, a, b, empty, null});
  h.FilterHub().AddFilter(create<TqrWideCharSeparatorTokenFilterCursorEngine>(u' '));
  std::vector<int16_t> fields;
  // The distance starts again at 0 with "second", because no separator was crossed inside its own
  // field.
  EXPECT_EQ(Read(h, &fields), (Tokens{{u"first", 0}, {u"one", 1}, {u"second", 0}}));
  // Both words of "first one" carry field 1. The integer, the empty text and the null, fields 0, 3
  // and 4, leave no token at all.
  EXPECT_EQ(fields, (std::vector<int16_t>{1, 1, 2}));
  // No record: no tokens.
  h.SetRecord(nullptr, true, 0);
  EXPECT_TRUE(Read(h).empty());
}

TEST_F(Pipeline, NarrowFieldsAreReadInTheirCodePage) {
  // Set before the fields are added and filled, so that writing and reading the narrow text meet
  // the same locale.
  dict->CreateLocaleDescriptor()->SetLocale(0x0411);  // code page 932
  const int32_t s = Field(TqrFieldType::qrtShortString, 10);
  const int32_t n = Field(TqrFieldType::qrtNullString, 10);
  // The wide values are narrowed on their way into the record: the first takes 4 bytes in code
  // page 932, the second 2. The extractor has to widen them by the same page to get the characters
  // back.
  Record({Variant(u"\u65e5\u672c"), Variant(u"\u8a9e")});
  EXPECT_EQ(Read(Hub({s, n})), (Tokens{{u"\u65e5\u672c", 0}, {u"\u8a9e", 0}}));
}

TEST_F(Pipeline, TransformersMapEachToken) {
  const int32_t f = Field(TqrFieldType::qrtWideString, 40);
  const struct {
    const char* name;
    std::u16string text;
    // A maker and not a filter, so that each case creates its own filter once its hub exists.
    TqrBaseTokenFilterCursorEngine* (*make)();
    Tokens want;
  } cases[] = {
      {"upper", u"alpha beta", []() -> TqrBaseTokenFilterCursorEngine* {
         return create<TqrUppercaseLocaleMappingTokenFilterCursorEngine>(0);
       }, {{u"ALPHA", 0}, {u"BETA", 1}}},
      {"lower", u"Stra\u00dfe ÉTÉ", []() -> TqrBaseTokenFilterCursorEngine* {
         // The sharp s is already a lower case letter and stays as it is; only the S, T and
         // accented capitals change.
         return create<TqrLowercaseLocaleMappingTokenFilterCursorEngine>(0x0407);
       }, {{u"stra\u00dfe", 0}, {u"\u00e9t\u00e9", 1}}},
      {"decompose", u"\u00e9t\u00e9", []() -> TqrBaseTokenFilterCursorEngine* {
         // Each accented letter becomes a base letter and a combining mark, so 3 code units grow
         // to 5.
         return create<TqrDecomposeFoldStringTokenFilterCursorEngine>();
       }, {{u"e\u0301te\u0301", 0}}},
      {"compose", u"e\u0301t", []() -> TqrBaseTokenFilterCursorEngine* {
         return create<TqrPreComposeFoldStringTokenFilterCursorEngine>();
       }, {{u"\u00e9t", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record({Variant(c.text)});
    qrFreeAndNil(hub);
    TqrTokenExtractorHubCursorEngine& h = Hub({f});
    // The separator filter comes first, so the transformer gets single words. It changes their
    // text and keeps their distances, as the 1 of BETA shows.
    h.FilterHub().AddFilter(create<TqrWideCharSeparatorTokenFilterCursorEngine>(u' '));
    h.FilterHub().AddFilter(c.make());
    EXPECT_EQ(Read(h), c.want);
  }
  // A sort key is a string of bytes and not text, so it could not be a token. The constructor
  // itself refuses the flag, before any hub is involved.
  qr::test::ExpectError<EqrBaseException>(
      [] { create<TqrCustomLocaleMappingTokenFilterCursorEngine>(0x0409, LCMAP_SORTKEY); }, qrErrNotSupported);
}

namespace {

// The server cursor's BLOB calls answered from a map; it notes the
// before-image flag it was asked with.
struct BlobCursor final : IqrFulltextCursor {
  std::map<uint64_t, std::string> blobs;
  // A value other than 0 is returned by the matching call in place of an answer.
  int32_t lengthError = 0, readError = 0;
  std::vector<bool> beforeImages;
  // The flag is noted before the error is returned, so refused calls are recorded too. An unknown
  // number gets an empty entry in the map and the length 0.
  int32_t GetBlobLength(int32_t, int32_t& length, bool beforeImage, uint64_t blob) override {
    beforeImages.push_back(beforeImage);
    if (lengthError) return lengthError;
    length = static_cast<int32_t>(blobs[blob].size());
    return 0;
  }
  // Writes what is left when less than count remains: 20 bytes asked at offset 4 of a 10-byte BLOB
  // give 6. An offset of 12 makes n -2, so nothing is written and the call still succeeds.
  int32_t ReadBlob(int32_t, int64_t offset, bool, TStream& target, int32_t count, uint64_t blob) override {
    if (readError) return readError;
    const std::string& b = blobs[blob];
    const auto n = std::min<int64_t>(count, static_cast<int64_t>(b.size()) - offset);
    if (n > 0) target.WriteBuffer(b.data() + offset, static_cast<int32_t>(n));
    return 0;
  }
};

}  // namespace

TEST_F(Pipeline, MemosAreReadThroughTheCursor) {
  const int32_t memo = Field(TqrFieldType::qrtBlobMemo);
  const int32_t wide = Field(TqrFieldType::qrtBlobWideMemo);
  BlobCursor cursor;
  cursor.blobs[7] = "Alpha beta";
  const std::u16string w = u"Gr\u00fc\u00dfe";
  // Five characters make 10 bytes and the extra one 11. The token is still expected to equal w, so
  // the lone last byte is dropped.
  cursor.blobs[9] = std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2) + "x";  // an odd byte
  // Puts the BLOB number straight into the field's bytes, past SetFieldFromVariant, so the null
  // mark has to be cleared by a call of its own.
  auto setBlob = [&](int32_t field, uint64_t blob) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    qrPutLE64(record.data() + f->GetField(field)->fdOffset, blob);
    f->SetFieldNull(field, record.data(), false);
  };
  struct Case {
    const char* what;
    // Number 0 means that there is no BLOB: that field gives no token, and the other memo is still
    // read.
    uint64_t memoBlob, wideBlob;
    // A refused length or read is not raised to the reader; the field just yields no tokens.
    int32_t lengthError, readError;
    bool withCursor;
    Tokens want;
  } cases[] = {
      {"both memos", 7, 9, 0, 0, true, {{u"Alpha beta", 0}, {w, 0}}},
      {"BLOB number 0", 0, 9, 0, 0, true, {{w, 0}}},
      {"length refused", 7, 9, qrErrKeyViolation, 0, true, {}},
      {"read refused", 7, 9, 0, qrErrKeyViolation, true, {}},
      {"no cursor", 7, 9, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record({});
    setBlob(memo, c.memoBlob);
    setBlob(wide, c.wideBlob);
    cursor.lengthError = c.lengthError;
    cursor.readError = c.readError;
    cursor.beforeImages.clear();
    qrFreeAndNil(hub);
    // Built here and not by Hub(), which creates its extractors without a cursor.
    hub = create<TqrTokenExtractorHubCursorEngine>();
    for (int32_t n : {memo, wide})
      hub->AddExtractor(create<TqrFieldTokenExtractorCursorEngine>(*dict->GetFieldsDescriptor(), n,
                                                                   c.withCursor ? &cursor : nullptr));
    hub->SetRecord(record.data(), true, 1);
    EXPECT_EQ(Read(*hub), c.want);
    // The true given to SetRecord has to arrive at the cursor. Without a cursor the list is empty
    // and the loop checks nothing.
    for (bool before : cursor.beforeImages) EXPECT_TRUE(before);
  }
}
