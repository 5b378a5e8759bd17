// Full-text descriptors: the tree in the dictionary stream, its checks, its
// equality and how it follows the renumbering of fields and indices.
#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "dictionary/token_key_descriptors.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/stream_mutation.h"
#include "tests/support/fuzz_scale.h"
#include <cstdio>
#include <functional>
#include <random>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using Fulltext = DictionaryTest;

// A table of documents: a location index over a Word32 number, a main index
// of token keys, and one full-text index using every descriptor class.
struct Library {
  // Owns everything the pointers below point to. They stay usable only while this dictionary lives
  // and the item has not been deleted from its hub.
  DictPtr d = NewDictionary();
  TqrFulltextDescriptor* ft = nullptr;
  TqrFulltextIndexDescriptor* index = nullptr;
  TqrBitArrayTokenIndexDescriptor* words = nullptr;
  TqrMainIndexTokenIndexDescriptor* main = nullptr;
  TqrWideCharSeparatorTokenFilterDescriptor* comma = nullptr;

  // Builds from the bottom up: fields, then the table's indices that refer to them, then the
  // full-text index, which looks for its location index when it is added. Nothing is validated
  // here, so that tests can spoil the result before they call CheckValid.
  Library() {
    d->SetBaseName("Library");
    TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    // The fields get the numbers 0, 1 and 2 in the order of these calls. The key field and the
    // extractors below refer to them by number.
    fields->AddField("DocNo", "", FT::qrtWord32, 0, 0, true);
    fields->AddField("Title", "", FT::qrtShortString, 40, 0, false);
    fields->AddField("Body", "", FT::qrtWideString, 60, 0, false);
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    // A new dictionary already has an index 0, so this one becomes 1 and "Tokens" becomes 2. The
    // last argument 0 forbids duplicates, which a location index needs.
    auto* byNo = indices->AddIndex("ByDocNo", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(byNo->GetKeyDescriptor())->AddKeyField(0);
    indices->AddIndex("Tokens", 0, nullptr, &TqrMainIndexTokenKeyDescriptor::StaticClass(), "", 2);

    // Makes the descriptor if the dictionary has none yet, unlike qrFindFulltextDescriptor, which
    // answers null.
    ft = qrGetFulltextDescriptor(*d);
    // No location index is given, so it is chosen from the table's indices. ByDocNo fits with its
    // one unsigned key field and no duplicates.
    index = ft->AddFulltextIndex("Docs");
    TqrTokenExtractorHubDescriptor* extractors = index->GetTokenExtractorHub();
    // Without a class argument the hub makes a field extractor, so the cast holds. Until its field
    // is set the number is -1, which validation refuses.
    static_cast<TqrFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor("Title"))->SetFieldNumber(1);
    auto* body = static_cast<TqrFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor("Body"));
    body->SetFieldNumber(2);
    // This filter hangs on the Body extractor alone. The filters added next belong to the
    // full-text index, and "Dash" further down to one token index.
    body->GetTokenFilterHub()->AddTokenFilter("Lower", &TqrLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());

    TqrTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
    // Added without a name on purpose: the hub calls it "Default", and a second unnamed member
    // would be refused.
    auto* cats = static_cast<TqrCategorySeparatorTokenFilterDescriptor*>(
        filters->AddTokenFilter("", &TqrCategorySeparatorTokenFilterDescriptor::StaticClass()));
    cats->SetSeparatorCategories({0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40});
    // Without a class argument the filter hub makes a separator filter for one character.
    comma = static_cast<TqrWideCharSeparatorTokenFilterDescriptor*>(filters->AddTokenFilter("Comma"));
    comma->SetSeparatorChar(u',');
    // The version test changes this value to find its place in the stream. It has to stay a small
    // number so that the stream keeps its length.
    comma->SetSeparatorDistance(5);
    filters->AddTokenFilter("Upper", &TqrUppercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    static_cast<TqrCustomLocaleMappingTokenFilterDescriptor*>(
        filters->AddTokenFilter("Map", &TqrCustomLocaleMappingTokenFilterDescriptor::StaticClass()))
        ->SetMapFlags(0x100);
    filters->AddTokenFilter("Compose", &TqrPreComposeFoldStringTokenFilterDescriptor::StaticClass());
    filters->AddTokenFilter("Decompose", &TqrDecomposeFoldStringTokenFilterDescriptor::StaticClass());
    static_cast<TqrCustomFoldStringTokenFilterDescriptor*>(
        filters->AddTokenFilter("Fold", &TqrCustomFoldStringTokenFilterDescriptor::StaticClass()))
        ->SetFoldFlags(0x40);

    TqrTokenIndexHubDescriptor* tokenIndices = index->GetTokenIndexHub();
    // The default class of a token index is the bit-array one, which keeps its tokens in trees of
    // its own. The settings below are copied into the keys of these trees by CheckValid.
    words = static_cast<TqrBitArrayTokenIndexDescriptor*>(tokenIndices->AddTokenIndex("Words"));
    words->SetMaxTokenSize(12);
    words->SetPerFieldIndex(true);
    words->SetSegmentIndex(true);
    // Gives the token index a locale of its own. Its tree keys must take over this one, while the
    // key of the main index stays at 0.
    words->CreateLocaleDescriptor()->SetLocale(0x040C);
    words->GetTokenFilterHub()->AddTokenFilter("Dash", nullptr);
    main = static_cast<TqrMainIndexTokenIndexDescriptor*>(
        tokenIndices->AddTokenIndex("Main", &TqrMainIndexTokenIndexDescriptor::StaticClass()));
    // Points to "Tokens", the table's index 2. That index has to use the main-index token key
    // class, or validation fails.
    main->SetMainIndexNumber(2);

    TqrTokenIndicesDescriptor* trees = ft->EnsureIndicesDescriptor();
    // A token index finds its trees by name: the full-text index, "$" and the token index, with
    // "$Reverse" added for the reverse tree. With a different name here the trees would not be
    // found.
    trees->AddIndex("Docs$Words", 0, nullptr, &TqrBitArrayTokenKeyDescriptor::StaticClass(), "", 0);
    trees->AddIndex("Docs$Words$Reverse", 0, nullptr, &TqrBitArrayTokenKeyDescriptor::StaticClass(), "", 0);
  }
};

// An item's stream body as written for the own engine version.
std::vector<uint8_t> Body(const TqrDictionaryItem& item) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    item.WriteTo(*w, qrDictionaryOwnVersion);
    // The writer collects its output, so it is flushed, and it is gone at the end of this block
    // before the bytes are read from the stream.
    w->FlushBuffer();
  }
  return Bytes(*s);
}

// The text of an engine exception: the message, its code in hex and decimal.
std::string Full(const char* text, int32_t code) {
  // Large enough for any code: 3 characters before the number, up to 8 hexadecimal digits, a
  // slash, up to 11 decimal characters, the bracket and the closing zero make 25.
  char tail[32];
  // Code 12289 gives " [$3001/12289]".
  std::snprintf(tail, sizeof tail, " [$%04X/%d]", static_cast<unsigned>(code), code);
  return std::string("QuarlDB: ") + text + tail;
}

// The cast is not checked, so pass only trees known to have a bit-array token key.
TqrBitArrayTokenKeyDescriptor* TreeKey(TqrIndexDescriptor* tree) {
  return static_cast<TqrBitArrayTokenKeyDescriptor*>(tree->GetKeyDescriptor());
}

TEST_F(Fulltext, TreeRoundTripsToTheSameBytes) {
  Library lib;
  // Validation adds the storage handler and the BLOB store, so they are part of the stream that is
  // compared.
  lib.d->CheckValid(false);
  const std::vector<uint8_t> first = Save(*lib.d);
  DictPtr back = NewDictionary();
  Load(*back, first, "Library");
  // The storage handler made again by validation takes a new item ID, so
  // the dictionary's ID counter moves; the full-text body itself is the same.
  EXPECT_EQ(Body(*qrFindFulltextDescriptor(*back)), Body(*lib.ft));
  // On failure the differences are printed, since a bare false would not show which of the many
  // items is off.
  EXPECT_TRUE(back->IsEqual(*lib.d)) << ::testing::PrintToString(qrDictionaryDifferences(*back, *lib.d));

  TqrFulltextDescriptor* ft = qrFindFulltextDescriptor(*back);
  ASSERT_NE(ft, nullptr);
  TqrFulltextIndexDescriptor* index = ft->GetFulltextIndex(0);
  EXPECT_EQ(index->GetLocationIndexNumber(), 1);
  auto* cats = static_cast<TqrCategorySeparatorTokenFilterDescriptor*>(index->GetTokenFilterHub()->GetTokenFilter(0));
  // The name given in place of the empty one is kept in the stream.
  EXPECT_EQ(index->GetTokenFilterHub()->GetName(0), "Default");
  EXPECT_EQ(cats->GetSeparatorCategories(), (TqrCategorySet{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40}));
  auto* words = static_cast<TqrBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->GetTokenIndex(0));
  // The token index's own locale travels with it, so its trees keep their
  // collation when the table is opened again.
  ASSERT_NE(words->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(words->GetOwnLocaleDescriptor()->GetLocale(), 0x040Cu);
  EXPECT_EQ(words->GetName(), "Words");
  // GetIndexName only builds the name from the index, the token index and the given ending.
  EXPECT_EQ(words->GetIndexName("Reverse"), "Docs$Words$Reverse");
  ASSERT_NE(words->GetBitArrayStorageHandler(), nullptr);
  EXPECT_EQ(words->GetBitArrayStorageHandler()->ClassName(), "TqrSimpleBitArrayStorageHandlerDescriptor");
}

TEST_F(Fulltext, ValidationCopiesTheTokenSettingsIntoTheKeys) {
  Library lib;
  // Shows that the BLOB store found further down comes from validation and was not there from the
  // start.
  ASSERT_EQ(lib.ft->GetBlobDescriptor(), nullptr);
  lib.d->CheckValid(false);
  ASSERT_NE(lib.words->FindIndex(), nullptr);
  ASSERT_NE(lib.words->FindReverseIndex(), nullptr);
  for (TqrIndexDescriptor* tree : {lib.words->FindIndex(), lib.words->FindReverseIndex()}) {
    TqrBitArrayTokenKeyDescriptor* key = TreeKey(tree);
    EXPECT_EQ(key->GetMaxTokenSize(), 12);
    EXPECT_TRUE(key->GetPerFieldIndex());
    // The two trees share all settings but this one, which is what tells their keys apart.
    EXPECT_EQ(key->GetReverse(), tree == lib.words->FindReverseIndex());
    EXPECT_EQ(key->GetLocale(), 0x040Cu);
  }
  // The storage handler and through it the BLOB store appear.
  ASSERT_NE(lib.words->GetBitArrayStorageHandler(), nullptr);
  ASSERT_NE(lib.ft->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(lib.ft->GetBlobDescriptor()->GetHeaderSection(), "Fulltext$Blob");
  auto* mainKey = static_cast<TqrMainIndexTokenKeyDescriptor*>(lib.d->GetIndicesDescriptor()->GetIndex(2)->GetKeyDescriptor());
  EXPECT_EQ(mainKey->GetFlags(), 1u);  // ignore case
  // The main token index has no locale of its own, so its key does not pick up the one set on
  // "Words".
  EXPECT_EQ(mainKey->GetLocale(), 0u);

  // A token index without trees needs no storage.
  auto* lone = static_cast<TqrBitArrayTokenIndexDescriptor*>(lib.index->GetTokenIndexHub()->AddTokenIndex("Lone"));
  lib.d->CheckValid(false);
  EXPECT_EQ(lone->GetBitArrayStorageHandler(), nullptr);
}

// The version integer written just before a setting: where two streams that
// differ only in that setting differ, two bytes back (a small integer is a
// tag and a byte).
TEST_F(Fulltext, AnotherBodyVersionIsRefused) {
  Library lib;
  lib.d->CheckValid(false);
  std::vector<uint8_t> bytes = Save(*lib.d);
  // The value goes from 5 to 77. Both are written as small integers, so the two streams have the
  // same length and can be compared byte by byte.
  lib.comma->SetSeparatorDistance(77);
  const std::vector<uint8_t> changed = Save(*lib.d);
  ASSERT_EQ(bytes.size(), changed.size());
  size_t at = 0;
  while (at < bytes.size() && bytes[at] == changed[at]) ++at;
  // Without a difference there would be no place to change, and the reads below would go past the
  // end.
  ASSERT_LT(at, bytes.size());
  // The difference is at the distance itself. One byte before it stands its tag, and two bytes
  // before it the value of the version. The check stops the test if the layout is another one.
  ASSERT_EQ(bytes[at - 2], 1);
  bytes[at - 2] = 2;
  DictPtr back = NewDictionary();
  ExpectError([&] { Load(*back, bytes); }, qrErrStreamVersion, Full("Incompatible stream", qrErrStreamVersion));
}

TEST_F(Fulltext, UnregisteredClassesAreNamedInTheRefusal) {
  Library lib;
  lib.d->CheckValid(false);
  const std::vector<uint8_t> bytes = Save(*lib.d);
  DictPtr back = NewDictionary();

  // Hub members are reported by their own name, here "Upper", and a full-text index by its class
  // name. Each class is registered again before the next step, because the registry is shared with
  // the other tests.
  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrUppercaseLocaleMappingTokenFilterDescriptor>();
  ExpectError([&] { Load(*back, bytes); }, qrErrUnsupportedDescriptor,
              Full("TokenFilterDescriptor class is not supported: Upper", qrErrUnsupportedDescriptor));
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrUppercaseLocaleMappingTokenFilterDescriptor>();

  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrFulltextIndexDescriptor>();
  ExpectError([&] { Load(*back, bytes); }, qrErrUnsupportedDescriptor,
              Full("FulltextIndexDescriptor class is not supported: TqrFulltextIndexDescriptor", qrErrUnsupportedDescriptor));
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrFulltextIndexDescriptor>();

  // The same dictionary has failed to load twice by now. It must take the unchanged bytes without
  // any trace of that.
  Load(*back, bytes);
  EXPECT_TRUE(back->IsEqual(*lib.d));
}

// The cases share one library and run in the order given. The first unnamed filter and token index
// are added with success, and the checks after the loop rely on them.
TEST_F(Fulltext, NamesInHubs) {
  Library lib;
  TqrTokenFilterHubDescriptor* filters = lib.words->GetTokenFilterHub();
  TqrTokenIndexHubDescriptor* tokenIndices = lib.index->GetTokenIndexHub();
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  } cases[] = {
      {"second unnamed filter", [&] { filters->AddTokenFilter(""); filters->AddTokenFilter(""); }, qrErrNameNotUnique},
      {"filter name in use, other case", [&] { filters->AddTokenFilter("DASH"); }, qrErrNameNotUnique},
      {"unnamed extractor", [&] { lib.index->GetTokenExtractorHub()->AddTokenExtractor(""); }, qrErrInvalidName},
      {"extractor name no identifier", [&] { lib.index->GetTokenExtractorHub()->AddTokenExtractor("a;b"); }, qrErrInvalidName},
      {"second unnamed token index", [&] { tokenIndices->AddTokenIndex(""); tokenIndices->AddTokenIndex(""); }, qrErrNameNotUnique},
      {"full-text index name in use", [&] { lib.ft->AddFulltextIndex("docs"); }, qrErrNameNotUnique},
      {"full-text index name no identifier", [&] { lib.ft->AddFulltextIndex(" Docs"); }, qrErrInvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Where a case makes two calls, only the second is meant to fail. CatchEngineError sees the
    // exception and not which call raised it.
    EXPECT_EQ(CatchEngineError(c.call).ErrorCode, c.code);
  }
  EXPECT_EQ(filters->GetName(1), "Default");
  // "Words" and "Main" are 0 and 1, so the unnamed token index is 2. Find ignores case, as the
  // stored name is "Default".
  EXPECT_EQ(tokenIndices->Find("default"), 2);
  // A refused name leaves nothing behind.
  EXPECT_EQ(lib.ft->Count(), 1);
  EXPECT_EQ(lib.index->GetTokenExtractorHub()->Count(), 2);
}

TEST_F(Fulltext, LocationIndexMustBeOneUnsignedNumberWithoutDuplicates) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("A", "", FT::qrtWord32, 0, 0, true);
  fields->AddField("B", "", FT::qrtInt32, 0, 0, true);
  fields->AddField("C", "", FT::qrtAutoInc, 0, 0, true);
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  // Adds an index with the default key class and fills it with the given field numbers. The
  // numbers in the remarks below start at 1 because a new dictionary brings its index 0.
  auto addIndex = [&](const char* name, std::vector<int32_t> keyFields, uint8_t duplicates) {
    auto* comp = static_cast<TqrCompKeyDescriptor*>(indices->AddIndex(name, 0, nullptr, nullptr, "", duplicates)->GetKeyDescriptor());
    for (int32_t f : keyFields) comp->AddKeyField(f);
  };
  addIndex("Pair", {0, 2}, 0);       // 1: two key fields
  addIndex("Signed", {1}, 0);        // 2: not unsigned
  addIndex("Dup", {0}, 2);           // 3: duplicates allowed
  TqrFulltextDescriptor* ft = qrGetFulltextDescriptor(*d);
  // None of the indices 0 to 3 fits, so the search ends with -1, and this number appears in the
  // message. An index asked for by number is checked by the same rules.
  ExpectError<EqrFulltextIndexDescriptorException>([&] { ft->AddFulltextIndex("X"); }, qrErrInvalidDescriptor,
                                                   Full("Invalid location index (-1)", qrErrInvalidDescriptor));
  ExpectError([&] { ft->AddFulltextIndex("X", nullptr, 3); }, qrErrInvalidDescriptor,
              Full("Invalid location index (3)", qrErrInvalidDescriptor));
  // The location index is settled before anything is added, so a refusal leaves no half-made
  // full-text index.
  EXPECT_EQ(ft->Count(), 0);

  // A duplicates value of 1 is accepted, where 2 was refused. The next index shows that an AutoInc
  // field counts as an unsigned number.
  addIndex("Third", {0}, 1);   // 4
  addIndex("Counter", {2}, 0);  // 5
  indices->SetDefaultIndex(5);
  // Both 4 and 5 would do now. The default index is taken first if it fits.
  EXPECT_EQ(ft->AddFulltextIndex("ByDefault")->GetLocationIndexNumber(), 5);
  indices->SetDefaultIndex(0);
  // Index 0 is the default again but does not fit, so the search takes the lowest number that
  // does: 4.
  EXPECT_EQ(ft->AddFulltextIndex("Lowest")->GetLocationIndexNumber(), 4);
}

TEST_F(Fulltext, ValidationErrors) {
  struct Case {
    const char* what;
    // Breaks one thing in a fresh library. The text is given without prefix and code, which Full
    // adds.
    std::function<void(Library&)> spoil;
    int32_t code;
    const char* text;
  } cases[] = {
      {"extractor field out of range",
       [](Library& l) {
         static_cast<TqrFieldTokenExtractorDescriptor*>(l.index->GetTokenExtractorHub()->GetTokenExtractor(0))->SetFieldNumber(7);
       },
       qrErrInvalidDescriptorNumber, "Invalid field number: 7"},
      {"extractor without field",
       [](Library& l) { l.index->GetTokenExtractorHub()->AddTokenExtractor("None"); },
       qrErrInvalidDescriptorNumber, "Invalid field number: -1"},
      {"token tree with another key",
       [](Library& l) {
         // The old tree has to go first to make its name free. The new one has the same name but
         // the default key class, so it is found and then refused for its key.
         l.words->DropIndex();
         l.ft->GetIndicesDescriptor()->AddIndex("Docs$Words", 0, nullptr, nullptr, "", 0);
       },
       qrErrInvalidDescriptor, "Invalid descriptor."},
      {"main index missing", [](Library& l) { l.main->SetMainIndexNumber(9); }, qrErrNoSuchIndex, "Index does not exist."},
      {"main index with another key", [](Library& l) { l.main->SetMainIndexNumber(1); }, qrErrInvalidDescriptor,
       "Index must use a TqrMainIndexTokenIndexKeyDescriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, because a spoiled library would fail with the first error again and
    // hide the one under test.
    Library lib;
    c.spoil(lib);
    ExpectError([&] { lib.d->CheckValid(false); }, c.code, Full(c.text, c.code));
  }
}

TEST_F(Fulltext, DeletingAHubMemberRenumbersTheRest) {
  Library lib;
  TqrTokenFilterHubDescriptor* filters = lib.index->GetTokenFilterHub();
  // The hub had seven filters. The one named "Default" goes, and the other six move down by one.
  filters->Delete(0);
  filters->Delete(99);  // ignored
  ASSERT_EQ(filters->Count(), 6);
  for (int32_t i = 0; i < filters->Count(); ++i) EXPECT_EQ(filters->GetTokenFilter(i)->GetNumber(), i);
  EXPECT_EQ(filters->GetName(0), "Comma");
  lib.d->CheckValid(false);
  DictPtr back = NewDictionary();
  Load(*back, Save(*lib.d), "Library");
  EXPECT_TRUE(back->IsEqual(*lib.d));

  // Deleting a bit-array token index drops its trees.
  lib.index->GetTokenIndexHub()->Delete(0);
  // Both trees belonged to "Words", so none is left. The pointer lib.words must not be used from
  // here on.
  EXPECT_EQ(lib.ft->GetIndicesDescriptor()->Count(), 0);
  // "Main" moves from 1 to 0 but keeps its name, so names outlast a renumbering while numbers do
  // not.
  EXPECT_EQ(lib.main->GetNumber(), 0);
  EXPECT_EQ(lib.main->GetName(), "Main");
}

TEST_F(Fulltext, NumbersFollowTheTablesIndicesAndFields) {
  Library lib;
  TqrMainIndicesDescriptor* indices = lib.d->GetIndicesDescriptor();
  auto* title = static_cast<TqrFieldTokenExtractorDescriptor*>(lib.index->GetTokenExtractorHub()->GetTokenExtractor(0));
  auto* body = static_cast<TqrFieldTokenExtractorDescriptor*>(lib.index->GetTokenExtractorHub()->GetTokenExtractor(1));

  // An index put in front of both: every number behind it moves up.
  indices->NotifyIndicesChanged(true, -1, 0);
  indices->NotifyIndicesChanged(false, -1, 0);
  // The two notifications with true and false together move the number by one, from 1 to 2, and
  // not by two.
  EXPECT_EQ(lib.index->GetLocationIndexNumber(), 2);
  EXPECT_EQ(lib.main->GetMainIndexNumber(), 3);
  indices->NotifyIndicesChanged(false, 0, -1);
  EXPECT_EQ(lib.index->GetLocationIndexNumber(), 1);

  // Removing an index in front lowers them; removing theirs is refused.
  indices->RemoveIndex(0);
  EXPECT_EQ(lib.index->GetLocationIndexNumber(), 0);
  EXPECT_EQ(lib.main->GetMainIndexNumber(), 1);
  ExpectError<EqrFulltextIndexDescriptorException>(
      [&] { indices->RemoveIndex(0); }, qrErrObjectInUse,
      Full("Cannot remove index ByDocNo because it is still referenced by a fulltext index", qrErrObjectInUse));
  ExpectError<EqrMainIndexTokenIndexDescriptorException>(
      [&] { indices->RemoveIndex(1); }, qrErrObjectInUse,
      Full("Cannot remove index Tokens because it is still referenced by a fulltext index", qrErrObjectInUse));
  // A refused removal must leave both the list and the numbers as they were.
  EXPECT_EQ(indices->Count(), 2);

  TqrFieldsDescriptor* fields = lib.d->GetFieldsDescriptor();
  ExpectError<EqrFieldTokenExtractorDescriptorException>(
      [&] { fields->RemoveField(1); }, qrErrObjectInUse,
      Full("Cannot remove field Title because it is still referenced by an index", qrErrObjectInUse));
  // Taking the reference away is what makes the removal possible. The extractor is left without a
  // field, which CheckValid would refuse.
  title->SetFieldNumber(-1);
  fields->RemoveField(1);
  // Body was field 2 and moves up to 1, while the -1 of the other extractor is no field number and
  // stays.
  EXPECT_EQ(body->GetFieldNumber(), 1);
  EXPECT_EQ(title->GetFieldNumber(), -1);
  EXPECT_EQ(body->GetField()->GetName(), "Body");
}

TEST_F(Fulltext, EqualityLeavesFilterSettingsAndNamesAside) {
  Library a, b;
  EXPECT_TRUE(a.d->IsEqual(*b.d));
  // Both changes concern settings that equality leaves out. A test that wants to see them has to
  // compare the streams or the values.
  b.comma->SetSeparatorDistance(9);
  b.main->SetIgnoreCase(false);
  EXPECT_TRUE(a.d->IsEqual(*b.d));
  // A setting of the token index itself does count, unlike those of its filters.
  b.words->SetPerLocationIndex(false);
  EXPECT_FALSE(a.d->IsEqual(*b.d));

  // Compared with the untouched library a, since b is already unequal. A missing extractor must
  // show as well.
  Library c;
  c.index->GetTokenExtractorHub()->Delete(1);
  EXPECT_FALSE(a.d->IsEqual(*c.d));
}

TEST_F(Fulltext, FindingTheDescriptor) {
  DictPtr plain = NewDictionary();
  EXPECT_EQ(qrFindFulltextDescriptor(*plain), nullptr);
  // A plain custom item with this name in other case is found but is no full-text descriptor. The
  // lookup raises rather than answering null, so a caller can't take it for a table without full
  // text.
  plain->GetCustomDescriptors()->AddCustom("fulltext");
  EXPECT_THROW(qrFindFulltextDescriptor(*plain), EInvalidCast);

  Library lib;
  EXPECT_EQ(qrFindFulltextDescriptor(*lib.d), lib.ft);
  // Items inside find the full-text trees and store, and the table above.
  EXPECT_EQ(lib.words->FindRelatedOf<TqrTokenIndicesDescriptor>(), lib.ft->GetIndicesDescriptor());
  EXPECT_EQ(lib.words->FindRelatedOf<TqrMainIndicesDescriptor>(), lib.d->GetIndicesDescriptor());
  EXPECT_EQ(lib.words->GetFulltextIndex(), lib.index);
}

// Damaged full-text streams are input like any other: each load succeeds or
// raises, and a failed one leaves the default dictionary.
TEST_F(Fulltext, MutatedStreamsLoadOrFailCleanlyFuzz) {
  Library lib;
  lib.d->CheckValid(false);
  // A valid stream with every descriptor class in it, so that small changes reach deep into the
  // tree before the reader notices them.
  const std::vector<uint8_t> seed = Save(*lib.d);
  DictPtr fresh = NewDictionary();
  // Used again in every round, so each load also starts from whatever the round before left
  // behind.
  DictPtr d = NewDictionary();
  // The fixed seed makes each run repeat the same changes, so an iteration number in a failure can
  // be reproduced.
  std::mt19937_64 rng(2160);
  const int rounds = qr::test::FuzzRounds(3000);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> bytes = seed;
    // One to three changes per round, since rng() % 3 gives 0 to 2.
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) MutateStream(bytes, rng);
    // Only the library's own exceptions are accepted as a refusal. Anything else leaves the loop
    // and fails the test.
    try {
      Load(*d, bytes);
    } catch (const Exception&) {
      // The comparison is made only for failed loads in rounds 0, 97, 194 and so on, which keeps a
      // long run fast.
      if (i % 97 == 0) {
        ASSERT_TRUE(d->IsEqual(*fresh)) << "iteration " << i;
      }
    }
  }
}

}  // namespace
