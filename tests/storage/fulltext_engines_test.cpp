// Full-text engines of a table: the engine trees made by name from the
// descriptors, the bit arrays in BLOBs, and main-index token keys kept in
// step with random record changes.
#include "dictionary/token_key_descriptors.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseFulltextTokenIndex.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/table_fulltext.h"
#include "tests/storage/folder_test_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;
using test::CatchEngineError;
using test::FuzzRounds;

// Documents: a location number, a title and a body, a unique index on the
// number (1), a main index of token keys with their locations (2) and one
// full-text index cutting both texts at blanks and punctuation, lower-cased.
// With bitArray, also a bit-array token index over a token tree.
qrOwned<TqrServerDataDict> Documents(bool bitArray) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  // Fields are numbered from 0 in the order of these calls: DocNo 0, Title 1, Body 2. The key
  // field, the extractors' SetFieldNumber calls and Record below rely on those numbers, so a new
  // field belongs at the end.
  fields->AddField("DocNo", "", FT::qrtWord32, 0, 0, false);
  fields->AddField("Title", "", FT::qrtShortString, 40, 0, false);
  fields->AddField("Body", "", FT::qrtWideString, 60, 0, false);
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  auto* byNo = indices->AddIndex("ByDocNo", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(byNo->GetKeyDescriptor())->AddKeyField(0);
  auto* tokens = indices->AddIndex("Tokens", 0, nullptr, &TqrMainIndexTokenKeyDescriptor::StaticClass(), "", 2);
  // With the location included, a key has the token as field 0 and the location as field 1, which
  // is how TokenKeys takes it apart.
  static_cast<TqrMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor())->SetIncludeLocation(true);

  TqrFulltextIndexDescriptor* index = qrGetFulltextDescriptor(*d)->AddFulltextIndex("Docs");
  static_cast<TqrFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->AddTokenExtractor("Title"))
      ->SetFieldNumber(1);
  static_cast<TqrFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->AddTokenExtractor("Body"))
      ->SetFieldNumber(2);
  // The order matters to the tests: EnginesMirrorTheDescriptorTree expects the separator as filter
  // 0 and the lower-casing as filter 1. Both hang on the full-text index, so they serve the Title
  // and Body extractors alike.
  index->GetTokenFilterHub()->AddTokenFilter("Words", &TqrCategorySeparatorTokenFilterDescriptor::StaticClass());
  index->GetTokenFilterHub()->AddTokenFilter("Lower", &TqrLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
  auto* main = static_cast<TqrMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->AddTokenIndex("Main", &TqrMainIndexTokenIndexDescriptor::StaticClass()));
  // This must stay the number of the "Tokens" index above. TokenKeys reads index engine 2 as well,
  // so adding an index before "Tokens" means changing both.
  main->SetMainIndexNumber(2);
  if (bitArray) {
    auto* bits = static_cast<TqrBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->AddTokenIndex("Bits"));
    // These two settings shape what BitArraysFollowRandomChangesFuzz expects: arrays per extractor
    // beside the ones for all extractors (field -1), and a directory of segments per token.
    bits->SetPerFieldIndex(true);
    bits->SetSegmentIndex(true);
    TqrTokenIndicesDescriptor* trees = qrFindFulltextDescriptor(*d)->EnsureIndicesDescriptor();
    // The tree names join the names of the full-text index and of its token index, "Docs" and
    // "Bits", and the second tree adds "$Reverse". TreeBits reaches the trees by position, 0 for
    // the plain one and 1 for the reversed one, so this order has to stay too.
    trees->AddIndex("Docs$Bits", 0, nullptr, &TqrBitArrayTokenKeyDescriptor::StaticClass(), "", 0);
    trees->AddIndex("Docs$Bits$Reverse", 0, nullptr, &TqrBitArrayTokenKeyDescriptor::StaticClass(), "", 0);
  }
  return d;
}

struct FulltextTable : ::testing::Test, test::FolderWorld {
  // The table was made from the folder, so it goes first; the folder and the buffer manager are
  // reset afterwards in ~FolderWorld.
  ~FulltextTable() override { table.reset(); }

  // The index extension is attached first because the full-text extension takes it as an argument;
  // one transaction covers both. With withEngines false, fulltext stays null and the test builds
  // or attaches the engines itself.
  void Make(bool bitArray, bool withEngines = true) {
    table = TqrTableHarness::Create(*folder, "t.dat", Documents(bitArray), {});
    auto t = table->StartTransaction();
    indices = TqrIndicesExtension::Attach(*table, t.get());
    if (withEngines) fulltext = TqrFulltextExtension::Attach(*table, indices, t.get());
    t->Commit();
  }

  std::vector<uint8_t> Record(uint32_t docNo, const std::string& title, const std::string& body) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    // The buffer has the table's full record length and is initialised before any field is set. An
    // empty title or body is not written at all, so the field stays null instead of holding an
    // empty string.
    std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(docNo));
    if (!title.empty()) f->SetFieldFromVariant(r.data(), 1, Variant(title));
    // Body is a wide-string field, so the UTF-8 text is widened first, while Title takes the
    // string as it is.
    if (!body.empty()) f->SetFieldFromVariant(r.data(), 2, Variant(qrUtf8ToWide(body)));
    return r;
  }

  // The main index's entries as "token@location#refnr", in index order.
  std::vector<std::string> TokenKeys(TqrBaseTransaction* t) {
    auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*indices->Indices().GetIndexEngine(2));
    std::vector<std::string> keys;
    auto path = tree.CreateIndexPath();
    // The callback returns 0 after each key so that the walk goes on to the next one. A key for
    // "beta" with location 7 and record 1 comes out as "beta@7#1".
    tree.Iterate(t, *path, nullptr, nullptr, nullptr, [&](const uint8_t* key, int64_t ref) {
      Variant token, location;
      tree.KeyEngine().KeyToVariant(key, 0, token);
      tree.KeyEngine().KeyToVariant(key, 1, location);
      keys.push_back(token.AsString() + "@" + std::to_string(location.AsInt64()) + "#" + std::to_string(ref));
      return 0;
    });
    return keys;
  }

  // What the model remembers of one record. The map's key is the reference number that
  // InsertRecord returned, the same number that stands after "#" in TokenKeys.
  struct Row {
    uint32_t docNo;
    std::string title, body;
  };
  using Model = std::map<int64_t, Row>;
  // Random inserts, modifies and deletes through the table in committed
  // batches; check sees the model after each commit, in a new transaction.
  void RandomChanges(std::mt19937& rng, int commits, const std::function<std::string()>& text,
                     const std::function<uint32_t()>& newDocNo, const std::function<void(uint32_t)>& freeDocNo,
                     const std::function<void(TqrBaseTransaction*, const Model&, int)>& check) {
    // The model starts empty, so the table must hold no records when this is called, or check
    // would meet entries the model knows nothing of.
    Model model;
    for (int c = 0; c < commits; ++c) {
      auto t = table->StartTransaction();
      for (int op = 0; op < 30; ++op) {
        // 0 inserts, 1 modifies and 2 deletes. With no rows left there is nothing to modify or
        // delete, so any kind becomes an insert, as the very first operation always does.
        const unsigned kind = rng() % 3;
        if (kind == 0 || model.empty()) {
          // Braces evaluate their parts from left to right, so the number, title and body draw
          // from the generator in a fixed order and a seed gives the same rows again.
          Row row{newDocNo(), text(), text()};
          model[table->InsertRecord(t.get(), Record(row.docNo, row.title, row.body).data())] = row;
          continue;
        }
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        if (kind == 1) {
          Row row = it->second;
          // Title and body change independently, each half of the time, and the new text may equal
          // the old one. Some updates therefore change nothing, which the engines must cope with
          // as well.
          if (rng() % 2) row.title = text();
          if (rng() % 2) row.body = text();
          if (rng() % 4 == 0) {
            // The old number is freed before a new one is drawn, so newDocNo may hand the same one
            // back. That cannot clash in the unique index, since this record was its holder.
            freeDocNo(row.docNo);
            row.docNo = newDocNo();
          }
          table->UpdateRecord(t.get(), it->first, Record(row.docNo, row.title, row.body).data());
          it->second = row;
        } else {
          // Freed within the same transaction, the number may go to a later insert of this batch,
          // so keys are removed and added again before the commit.
          freeDocNo(it->second.docNo);
          table->DeleteRecord(t.get(), it->first);
          model.erase(it);
        }
      }
      t->Commit();
      t = table->StartTransaction();
      check(t.get(), model, c);
      // A failed ASSERT inside check leaves just that callback. Without this test the loop would
      // go on and bury the first wrong commit under later ones.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  qrOwned<TqrTableHarness> table;
  // Both pointers are null until Make sets them, and the fixture does not delete what they point
  // to.
  TqrIndicesExtension* indices = nullptr;
  TqrFulltextExtension* fulltext = nullptr;
};

// The lower-case words of a text, each once.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  // The text is cut at white space alone, whereas the index also cuts at punctuation. The two
  // agree for the fuzz texts, which have none; "beta," would keep its comma here.
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.insert(w);
  }
  return words;
}

TEST_F(FulltextTable, EnginesMirrorTheDescriptorTree) {
  Make(false);
  ASSERT_NE(fulltext, nullptr);
  TqrFulltextTableEngine& engine = fulltext->TableEngine();
  ASSERT_EQ(engine.Count(), 1);
  TqrFulltextIndexTableEngine& index = engine.GetIndexEngine(0);
  EXPECT_EQ(index.Extractors().Count(), 2);
  EXPECT_EQ(index.Extractors().Get(1).ClassName(), "TqrFieldTokenExtractorTableEngine");
  // The filters were added to the index's hub and not to an extractor, so the extractor has no
  // filter list of its own.
  EXPECT_EQ(index.Extractors().Get(1).Filters(), nullptr);
  ASSERT_EQ(index.Filters().Count(), 2);
  EXPECT_EQ(index.Filters().Get(0).ClassName(), "TqrCategorySeparatorTokenFilterTableEngine");
  EXPECT_EQ(index.Filters().Get(1).ClassName(), "TqrLowercaseLocaleMappingTokenFilterTableEngine");
  ASSERT_EQ(index.TokenIndices().Count(), 1);
  auto& main = static_cast<TqrMainIndexTokenIndexTableEngine&>(index.TokenIndices().Get(0));
  // Addresses are compared: the token index must write through the very engine the table uses for
  // main index 2, not through a second one over the same keys.
  EXPECT_EQ(&main.Index(), indices->Indices().GetIndexEngine(2));
  // Without bit arrays the dictionary declares no token trees, and the engine then has neither
  // trees nor a BLOB engine.
  EXPECT_EQ(engine.TokenTrees(), nullptr);
  EXPECT_EQ(engine.Blobs(), nullptr);

  TqrFulltextCursorEngine& cursor = fulltext->CursorEngine();
  ASSERT_EQ(cursor.Count(), 1);
  EXPECT_EQ(cursor.Get(0).TokenIndices().Count(), 1);
  EXPECT_EQ(cursor.Get(0).TokenIndices().Get(0).ClassName(), "TqrMainIndexTokenIndexCursorEngine");
}

TEST_F(FulltextTable, TableWithoutFulltextGetsNoEngines) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
  table = TqrTableHarness::Create(*folder, "plain.dat", std::move(d), {});
  auto t = table->StartTransaction();
  // A null index extension is enough here, because a dictionary without a full-text part yields no
  // extension at all.
  EXPECT_EQ(TqrFulltextExtension::Attach(*table, nullptr, t.get()), nullptr);
  EXPECT_EQ(TqrBaseFulltextCursorEngine::CreateForTableEngine(nullptr, nullptr), nullptr);
}

TEST_F(FulltextTable, UnknownEngineClassIsNamed) {
  // The engines are left out so that the Attach call in each case below is the one that has to
  // look the classes up.
  Make(false, false);
  struct Case {
    const char* what;
    void (*off)();
    void (*on)();
    std::string text;
  } cases[] = {
      {"table engine", [] { TqrBaseRegisterableEngine::UnregisterEngine<TqrFulltextTableEngine>(); },
       [] { TqrBaseRegisterableEngine::RegisterEngine<TqrFulltextTableEngine>(); },
       "QuarlDB: Unknown Fulltext engine: \"TqrFulltextTableEngine\" [$3C8F/15503]"},
      {"token index engine", [] { TqrBaseRegisterableEngine::UnregisterEngine<TqrMainIndexTokenIndexTableEngine>(); },
       [] { TqrBaseRegisterableEngine::RegisterEngine<TqrMainIndexTokenIndexTableEngine>(); },
       "QuarlDB: Unknown TokenIndex engine: \"TqrMainIndexTokenIndexTableEngine\" [$3C8F/15503]"},
      {"cursor engine", [] { TqrBaseRegisterableEngine::UnregisterEngine<TqrMainIndexTokenIndexCursorEngine>(); },
       [] { TqrBaseRegisterableEngine::RegisterEngine<TqrMainIndexTokenIndexCursorEngine>(); },
       "QuarlDB: Unknown TokenIndex engine: \"TqrMainIndexTokenIndexCursorEngine\" [$3C8F/15503]"},
  };
  // Each case takes one class out of the registry, attaches, and puts the class back before
  // checking anything, so that the next case and later tests find it again. The last case shows
  // that Attach also creates the cursor engines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.off();
    EqrBaseException e = CatchEngineError([&] {
      auto t = table->StartTransaction();
      TqrFulltextExtension::Attach(*table, indices, nullptr);
    });
    c.on();
    EXPECT_EQ(e.ErrorCode, qrErrUnsupportedEngine);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

// ---- bit arrays ------------------------------------------------------------------------------

struct BitArrays : FulltextTable {
  void SetUp() override {
    // Without the full-text extension the tests call the storage handler directly, on a table
    // engine built here, and all of a test's calls share the one transaction t.
    Make(true, false);
    t = table->StartTransaction();
    engine = TqrBaseFulltextTableEngine::CreateForDictionary(table->Dictionary(), {&table->Access()},
                                                            &indices->Indices(), t.get());
    auto& ft = static_cast<TqrFulltextTableEngine&>(*engine);
    // Token index 0 is "Main" and 1 is "Bits", in the order Documents adds them; the cast depends
    // on it.
    auto& bits = static_cast<TqrBitArrayTokenIndexTableEngine&>(ft.GetIndexEngine(0).TokenIndices().Get(1));
    ASSERT_NE(bits.TokenTree(), nullptr);
    ASSERT_NE(bits.ReverseTree(), nullptr);
    handler = bits.StorageHandler();
    ASSERT_NE(handler, nullptr);
    blobs = ft.Blobs();
  }
  void TearDown() override {
    // The engine was created with this transaction, so it is released first. Both are gone before
    // the fixture's destructor resets the table.
    engine.reset();
    t.reset();
  }
  std::vector<uint8_t> Bytes(uint64_t blob) {
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    // The length asked for is far above what any array here holds, so the stream receives the
    // whole BLOB and its size is the array's true size.
    EXPECT_EQ(blobs->ReadBlob(t.get(), 0, blob, 0x7FFFFFFF, nullptr, nullptr, *s), 0);
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    return std::vector<uint8_t>(p, p + s->GetSize());
  }
  qrOwned<TqrTableTransaction> t;
  qrOwned<TqrBaseFulltextTableEngine> engine;
  TqrBaseBitArrayStorageHandlerTableEngine* handler = nullptr;
  TqrBaseBlobEngine* blobs = nullptr;
};

TEST_F(BitArrays, FirstBitsAndGrowingGiveTheseBytes) {
  // An array is a four-byte count of set bits, low byte first, then the bits: bit n is in byte 4 +
  // n / 8 under the mask 1 << n % 8. Bit 13 thus falls in byte 5 as 0x20, and the array ends with
  // the byte of its highest bit.
  const uint64_t zero = handler->CreateBitArray(t.get(), 0);
  EXPECT_EQ(Bytes(zero), (std::vector<uint8_t>{1, 0, 0, 0, 0x01}));
  const uint64_t thirteen = handler->CreateBitArray(t.get(), 13);
  EXPECT_EQ(Bytes(thirteen), (std::vector<uint8_t>{1, 0, 0, 0, 0x00, 0x20}));

  handler->SetBit(t.get(), 100, zero);
  // Bit 100 belongs in byte 4 + 12 = 16 with mask 1 << 4 = 0x10, so the array grows from 5 to 17
  // bytes. The bytes between must be zero and the count becomes 2.
  std::vector<uint8_t> grown(17, 0);
  grown[0] = 2;
  grown[4] = 0x01;
  grown[16] = 0x10;
  EXPECT_EQ(Bytes(zero), grown);
  // A bit in the middle of what is there already.
  handler->SetBit(t.get(), 9, zero);
  // Bit 9 is in byte 5 with mask 0x02. Only that byte and the count change; the length stays 17.
  grown[0] = 3;
  grown[5] = 0x02;
  EXPECT_EQ(Bytes(zero), grown);
}

TEST_F(BitArrays, RefusedChangesLeaveTheArrayAsItWas) {
  // The one-bit array is there because clearing its last bit deletes it: clearing bit 4 while only
  // bit 5 is set must not be taken for that. Bit 4000 would be in byte 504 of an array that has 5.
  const uint64_t single = handler->CreateBitArray(t.get(), 5);
  const uint64_t pair = handler->CreateBitArray(t.get(), 5);
  handler->SetBit(t.get(), 70, pair);
  const std::vector<uint8_t> singleBefore = Bytes(single), pairBefore = Bytes(pair);
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  } cases[] = {
      {"set a bit already set", [&] { handler->SetBit(t.get(), 70, pair); }, qrErrKeyViolation},
      {"clear a bit not set, two set", [&] { handler->ClearBit(t.get(), 6, pair); }, qrErrKeyViolation},
      {"clear a bit not set, one set", [&] { handler->ClearBit(t.get(), 4, single); }, qrErrKeyViolation},
      {"clear beyond the array", [&] { handler->ClearBit(t.get(), 4000, single); }, qrErrKeyViolation},
      {"bit number out of range", [&] { handler->SetBit(t.get(), qrBitArrayBitLimit, pair); }, qrErrInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CatchEngineError(c.call).ErrorCode, c.code);
  }
  // The bytes are compared once after all the cases, so a difference here may come from any of
  // them.
  EXPECT_EQ(Bytes(single), singleBefore);
  EXPECT_EQ(Bytes(pair), pairBefore);
}

TEST_F(BitArrays, ClearingTheLastBitDeletesTheArray) {
  const uint64_t blob = handler->CreateBitArray(t.get(), 3);
  handler->SetBit(t.get(), 12, blob);
  // ClearBit returns true when it removed the last bit and the array with it. Here bit 12 remains,
  // so the result is false, and byte 4 stays as a zero because positions count from bit 0.
  EXPECT_FALSE(handler->ClearBit(t.get(), 3, blob));
  EXPECT_EQ(Bytes(blob), (std::vector<uint8_t>{1, 0, 0, 0, 0x00, 0x10}));
  EXPECT_TRUE(handler->ClearBit(t.get(), 12, blob));
  // Its number is free again: a new array may take it.
  const uint64_t again = handler->CreateBitArray(t.get(), 0);
  // Whether or not the number is the same, the new array must show nothing of bits 3 and 12.
  EXPECT_EQ(Bytes(again), (std::vector<uint8_t>{1, 0, 0, 0, 0x01}));
}

// ---- main-index token keys -----------------------------------------------------------------------

TEST_F(FulltextTable, ReplacingOneWordChangesOnlyItsKey) {
  Make(false);
  auto t = table->StartTransaction();
  const int64_t ref = table->InsertRecord(t.get(), Record(7, "Alpha beta", "beta, GAMMA!").data());
  // "beta" occurs in both title and body but gives one key, since a key holds no field.
  EXPECT_EQ(TokenKeys(t.get()), (std::vector<std::string>{"alpha@7#" + std::to_string(ref),
                                                         "beta@7#" + std::to_string(ref),
                                                         "gamma@7#" + std::to_string(ref)}));
  table->UpdateRecord(t.get(), ref, Record(7, "Alpha delta", "beta, GAMMA!").data());
  // The title loses "beta" while the body still has it, so its key must survive the update; only
  // "delta" is new.
  EXPECT_EQ(TokenKeys(t.get()), (std::vector<std::string>{"alpha@7#" + std::to_string(ref),
                                                         "beta@7#" + std::to_string(ref),
                                                         "delta@7#" + std::to_string(ref),
                                                         "gamma@7#" + std::to_string(ref)}));
  // A new location moves every key.
  table->UpdateRecord(t.get(), ref, Record(9, "Alpha", "").data());
  EXPECT_EQ(TokenKeys(t.get()), (std::vector<std::string>{"alpha@9#" + std::to_string(ref)}));
  table->DeleteRecord(t.get(), ref);
  EXPECT_TRUE(TokenKeys(t.get()).empty());
  // Null texts give no tokens.
  table->InsertRecord(t.get(), Record(3, "", "").data());
  EXPECT_TRUE(TokenKeys(t.get()).empty());
}

TEST_F(FulltextTable, UnchangedTextWritesNoBlock) {
  Make(true);
  auto t = table->StartTransaction();
  const std::vector<uint8_t> record = Record(4, "same words", "as before");
  const int64_t ref = table->InsertRecord(t.get(), record.data());
  // The insert is committed first, so that its own block changes are not in the count read from
  // the next transaction's level.
  t->Commit();
  t = table->StartTransaction();
  TqrBaseTransactionLevel* level = t->InnermostLevel();
  ASSERT_NE(level, nullptr);
  const uint32_t before = level->ModifiedCount;
  // RecordChanged takes the old record and its number, then the new record and its number. Calling
  // it directly leaves out the table's own writes, so any rise in the count would come from the
  // full-text engines, both token indexes included.
  EXPECT_EQ(fulltext->CursorEngine().RecordChanged(t.get(), record.data(), ref, record.data(), ref), 0);
  EXPECT_EQ(level->ModifiedCount, before);
  // The same words of each field in another order and case are the same
  // tokens.
  const std::vector<uint8_t> shuffled = Record(4, "WORDS Same", "before,  As");
  EXPECT_EQ(fulltext->CursorEngine().RecordChanged(t.get(), record.data(), ref, shuffled.data(), ref), 0);
  EXPECT_EQ(level->ModifiedCount, before);
}

TEST_F(FulltextTable, RemovingAKeyThatIsNotThereIsRefused) {
  Make(false);
  auto t = table->StartTransaction();
  const std::vector<uint8_t> record = Record(4, "ghost", "");
  // The record was never inserted: its token has no key to remove.
  const int32_t code = fulltext->CursorEngine().RecordChanged(t.get(), record.data(), 77, nullptr, 0);
  EXPECT_EQ(code, qrErrKeyViolation);
}

TEST_F(FulltextTable, MainIndexKeysFollowRandomChangesFuzz) {
  Make(false);
  const char* vocabulary[] = {"ant", "bee", "cat", "dog", "eel", "fox", "Gnu", "HEN"};
  std::mt19937 rng(26);
  auto text = [&] {
    std::string s;
    // Zero to three words, repeats allowed. Zero words give an empty text and so a null field, and
    // "Gnu" and "HEN" need the lower-casing filter to match the model.
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + vocabulary[rng() % 8];
    return s;
  };
  uint32_t nextDocNo = 1;
  // Numbers only go up and are never used twice, so the unique index cannot refuse a record and
  // there is nothing to free.
  RandomChanges(rng, FuzzRounds(60), text, [&] { return nextDocNo++; }, [](uint32_t) {},
                [&](TqrBaseTransaction* t, const Model& model, int c) {
                  // A multiset keeps repeated entries, so a key stored twice in the index would
                  // fail the comparison.
                  std::multiset<std::string> want;
                  for (const auto& [ref, row] : model) {
                    std::set<std::string> words = Words(row.title);
                    for (const std::string& w : Words(row.body)) words.insert(w);
                    for (const std::string& w : words)
                      want.insert(w + "@" + std::to_string(row.docNo) + "#" + std::to_string(ref));
                  }
                  const std::vector<std::string> keys = TokenKeys(t);
                  ASSERT_EQ(std::multiset<std::string>(keys.begin(), keys.end()), want) << "after commit " << c;
                });
}

// What a bit-array tree says: per key "segment/token/field" the bits set in
// its array; every array's count checked against its bits.
std::map<std::string, std::set<uint32_t>> TreeBits(TqrFulltextTableEngine& engine, int32_t treeNumber,
                                                   TqrBaseTransaction* t, std::set<int64_t>* blobs = nullptr) {
  auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*engine.TokenTrees()->GetIndexEngine(treeNumber));
  std::map<std::string, std::set<uint32_t>> out;
  auto path = tree.CreateIndexPath();
  tree.Iterate(t, *path, nullptr, nullptr, nullptr, [&](const uint8_t* key, int64_t ref) {
    Variant segment, token, field;
    tree.KeyEngine().KeyToVariant(key, 0, segment);
    tree.KeyEngine().KeyToVariant(key, 1, token);
    tree.KeyEngine().KeyToVariant(key, 2, field);
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    EXPECT_EQ(engine.Blobs()->ReadBlob(t, 0, static_cast<uint64_t>(ref), 0x7FFFFFFF, nullptr, nullptr, *s), 0);
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    const auto size = static_cast<size_t>(s->GetSize());
    // Four bytes of count and at least one byte of bits: an array without bits should have been
    // deleted along with its key.
    EXPECT_GE(size, 5u);
    std::set<uint32_t> bits;
    // This reverses the handler's layout: 0x20 in byte 5 gives (5 - 4) * 8 + 5 = bit 13.
    for (size_t i = 4; i < size; ++i)
      for (uint32_t b = 0; b < 8; ++b)
        if (p[i] >> b & 1) bits.insert(static_cast<uint32_t>((i - 4) * 8 + b));
    // The count is put together low byte first. The size check avoids reading past a short BLOB,
    // as the EXPECT above does not stop the callback; an ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(size >= 4 ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24 : 0u,
              bits.size());
    out[std::to_string(segment.AsInt64()) + "/" + token.AsString() + "/" + std::to_string(field.AsInt64())] = bits;
    if (blobs) blobs->insert(ref);
    return 0;
  });
  return out;
}

TEST_F(FulltextTable, BitArraysFollowRandomChangesFuzz) {
  Make(true);
  const char* vocabulary[] = {"ant", "bee", "cat", "dog", "Eel", "FOX"};
  std::mt19937 rng(2626);
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + vocabulary[rng() % 6];
    return s;
  };
  // Locations in four segments, so arrays come and go in each.
  std::set<uint32_t> used;
  auto newDocNo = [&] {
    for (;;) {
      // The segment goes above bit 19 and the location within it below, so segment 2 and location
      // 37 make 1048613. There are 400 such numbers, and the loop ends only if one of them is
      // unused.
      const uint32_t n = (rng() % 4) << 19 | rng() % 100;
      if (used.insert(n).second) return n;
    }
  };
  // Deleted numbers return to the pool, so the same bits are set, cleared and set again over the
  // run.
  RandomChanges(rng, FuzzRounds(40), text, newDocNo, [&](uint32_t n) { used.erase(n); },
                [&](TqrBaseTransaction* t, const Model& model, int c) {
                  // The model's arrays: per token and extractor (0 title, 1
                  // body, -1 all) the locations' low bits in their segment,
                  // and the directory of segments (segment word 65535).
                  std::map<std::string, std::set<uint32_t>> want;
                  for (const auto& [ref, row] : model) {
                    const uint32_t segment = row.docNo >> 19, bit = row.docNo & 0x7FFFF;
                    const std::set<std::string> fieldWords[2] = {Words(row.title), Words(row.body)};
                    for (int f = 0; f < 2; ++f)
                      for (const std::string& w : fieldWords[f])
                        for (int field : {f, -1}) {
                          // Number 1048613 with the title "ant" puts bit 37 into "2/ant/0" and
                          // "2/ant/-1", and bit 2, its segment, into "65535/ant/0" and
                          // "65535/ant/-1".
                          want[std::to_string(segment) + "/" + w + "/" + std::to_string(field)].insert(bit);
                          want["65535/" + w + "/" + std::to_string(field)].insert(segment);
                        }
                  }
                  std::set<int64_t> treeBlobs, reverseBlobs;
                  // The model has no empty sets, so an array left behind without bits, or a
                  // directory bit kept after a segment's last location went, makes this fail.
                  ASSERT_EQ(TreeBits(fulltext->TableEngine(), 0, t, &treeBlobs), want) << "after commit " << c;
                  // The reversed tree holds a key for every array, the same BLOBs.
                  TreeBits(fulltext->TableEngine(), 1, t, &reverseBlobs);
                  ASSERT_EQ(reverseBlobs, treeBlobs);
                });
}

}  // namespace
}  // namespace qr
