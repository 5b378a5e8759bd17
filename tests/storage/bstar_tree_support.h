// The B*-tree tests' fixture: a table file with one index per variant of the
// stress test (unique, duplicates, unique ignoring nulls, a long text key),
// and an ordered model of an index's entries.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrseIndicesEngineSimple.h"
#include "tests/storage/block_test_support.h"
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

// A table file with one index per variant of the stress test, made in a
// committed transaction.
struct Tree : BlockFixture {
  // Members are destroyed in reverse order, so the storage subsystem started here outlives the
  // dictionary, access and engine below it.
  EngineStartup startup{Subsystem::StorageTables};
  qrOwned<TqrDataDictionary> dict;
  TqrBaseFile* file = nullptr;
  std::unique_ptr<TqrBlockAccess> access;
  qrOwned<TqrSimpleIndicesEngine> indices;

  void SetUp() override {
    dict.reset(qrNewDataDictionary());
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("A", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("B", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("C", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("S", "", TqrFieldType::qrtShortString, 100, 0, false);
    while (dict->GetIndicesDescriptor()->Count() > 0) dict->GetIndicesDescriptor()->RemoveIndex(0);
    // The order of these calls gives the index numbers 0 to 3 the tests use. The last argument is
    // the duplicates mode: 0 refuses an equal key, 1 refuses it only when the key holds no null, 2
    // admits it under another reference.
    AddIndex("UNIQ", 0, 0);
    AddIndex("DUPS", 1, 2);
    AddIndex("NULLS", 2, 1);
    AddIndex("TEXT", 3, 0);
    file = NewFile("t.dat");
    access = std::make_unique<TqrBlockAccess>(file, 0, "t", nullptr);
    Open(true);
  }
  void TearDown() override {
    // The engine was handed the raw access pointer and the dictionary's descriptors, so it goes
    // before both.
    indices.reset();
    access.reset();
    dict.reset();
  }
  void AddIndex(const std::string& name, int32_t field, uint8_t duplicates) {
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }
  // Makes the indices engine: creating the header in a committed
  // transaction, or opening what is there.
  void Open(bool creating) {
    // The old engine is gone before the new one exists, so a reopened table can only show what
    // reached the file.
    indices.reset();
    indices.reset(create<TqrSimpleIndicesEngine>());
    if (creating) {
      auto t = Begin();
      TqrBlockIndexTransaction it(*t);
      indices->Create(*dict->GetIndicesDescriptor(), &it, {access.get()});
      CommitAll(t);
    } else {
      indices->Create(*dict->GetIndicesDescriptor(), nullptr, {access.get()});
    }
  }
  TqrStaticKeyBstarTreeIndexEngine& Index(int32_t i) {
    // The cast is unchecked. A reference taken here ends with the next Open, and removing an index
    // moves the later ones down by one.
    return static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*indices->GetIndexEngine(i));
  }
  // The key of index i for a record with value v in every field (null for
  // kNull); S holds v as a 100-character text.
  static constexpr int64_t kNull = -1;
  // Builds a whole record and lets the index's own key engine extract the key, so tests need not
  // know the key format.
  std::vector<uint8_t> Key(int32_t i, int64_t v) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    // For kNull the fields stay as InitRecord left them, which is why -1 cannot serve as an
    // ordinary value.
    if (v != kNull) {
      for (int32_t n = 0; n < 3; ++n) f->SetFieldFromVariant(r.data(), n, Variant(static_cast<int32_t>(v)));
      char text[101];
      // Ten digits and ninety more fill 100 characters plus the terminator. Zero padding makes
      // text order follow number order for values from 0 up: 9 gives 0000000009..., before
      // 0000000010...
      std::snprintf(text, sizeof text, "%010d%090d", static_cast<int32_t>(v), 7);
      f->SetFieldFromVariant(r.data(), 3, Variant(std::string(text)));
    }
    TqrBaseKeyEngine& keys = Index(i).KeyEngine();
    std::vector<uint8_t> key(keys.KeyLength());
    EXPECT_EQ(keys.BuildKey(r.data(), key.data(), true, 0), qrKeyBuilt);
    return key;
  }
  void ExpectSound(int32_t i, TqrBaseTransaction* t = nullptr) {
    const auto faults = Index(i).CheckInvariants(t).Faults;
    // The message is evaluated only on failure, so front() is not reached on an empty list.
    EXPECT_TRUE(faults.empty()) << Index(i).IndexName() << ": " << faults.front();
  }
  int32_t HeaderValue(uint32_t array, int32_t i) {
    PinnedBlock header = qrGetHeaderBlock(file, nullptr, nullptr, false);
    // The file header's four bytes at 256 are used as the number of the index header block.
    const uint32_t block = qrGetLE32(header.Image() + 256);
    PinnedBlock pin = access->GetBlock(nullptr, block, 0, false);
    // Key lengths take two bytes per index, the other arrays four. The signed cast turns a stored
    // 0xFFFFFFFF into the -1 tests expect as the root of an empty index.
    return array == qrIndexHeaderKeyLengths ? qrGetLE16(pin.Image() + array + 2 * i)
                                            : static_cast<int32_t>(qrGetLE32(pin.Image() + array + 4 * i));
  }
};

// The entries of one index in the tree's order: key, then reference.
class Model {
 public:
  // The key engine is borrowed and must be alive for every insert, lookup or erase; walking the
  // entries compares nothing. Copies of a model share it.
  Model(TqrBaseKeyEngine& keys, uint8_t mode) : keys_(&keys), mode_(mode), entries_(Less{&keys}) {}

  // What the tree must answer, applied when it accepts.
  bool Insert(const std::vector<uint8_t>& key, int64_t ref) {
    // The same key under the same reference is refused in every mode.
    if (entries_.count({key, ref})) return false;
    const bool keyAlone = mode_ == 0 || (mode_ == 1 && !keys_->KeyHasNull(key.data()));
    if (keyAlone) {
      // The smallest reference puts the search before the whole run of equal keys. With key 7 held
      // under reference 5, searching for 7 with a new reference 9 would land past that entry and
      // miss the duplicate.
      auto it = entries_.lower_bound({key, std::numeric_limits<int64_t>::min()});
      if (it != entries_.end() && keys_->CompareKey(it->first.data(), key.data()) == 0) return false;
    }
    entries_.insert({key, ref});
    return true;
  }
  bool Erase(const std::vector<uint8_t>& key, int64_t ref) { return entries_.erase({key, ref}) == 1; }
  using Entry = std::pair<std::vector<uint8_t>, int64_t>;
  struct Less {
    TqrBaseKeyEngine* keys;
    bool operator()(const Entry& a, const Entry& b) const {
      const int c = keys->CompareKey(a.first.data(), b.first.data());
      // Equal keys fall back to the reference, which gives a run of duplicates one fixed order.
      return c != 0 ? c < 0 : a.second < b.second;
    }
  };
  const std::set<Entry, Less>& Entries() const { return entries_; }

 private:
  TqrBaseKeyEngine* keys_;
  uint8_t mode_;
  std::set<Entry, Less> entries_;
};

// Walks the tree through the CheckInvariants callback in step with the model, so structure,
// contents and order are checked in one pass.
inline void ExpectSameEntries(TqrStaticKeyBstarTreeIndexEngine& index, const Model& model, TqrBaseTransaction* t) {
  auto it = model.Entries().begin();
  size_t n = 0;
  bool same = true;
  const uint32_t length = index.KeyEngine().KeyLength();
  const auto faults = index
                          .CheckInvariants(t,
                                           [&](const uint8_t* key, int64_t ref) {
                                             ++n;
                                             // After the first difference, or once the model runs
                                             // out, entries are only counted; this also keeps the
                                             // iterator from being read at its end.
                                             if (!same || it == model.Entries().end()) {
                                               same = false;
                                               return;
                                             }
                                             // Keys are compared byte by byte, not through the key
                                             // engine.
                                             same =
                                                 std::equal(key, key + length, it->first.begin()) && ref == it->second;
                                             ++it;
                                           })
                          .Faults;
  EXPECT_TRUE(faults.empty()) << index.IndexName() << ": " << faults.front();
  // The count catches a tree that ends early: three matching entries against a model of four leave
  // same true, but n is 3.
  EXPECT_TRUE(same && n == model.Entries().size())
      << index.IndexName() << ": " << n << " entries, model " << model.Entries().size();
}

}  // namespace qr::test
