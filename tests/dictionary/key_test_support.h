// Shared helper of the key and bookmark tests: a table of given fields with
// one composite index and its key engine.
#pragma once

#include "dictionary/qrsdKeyEngineComp.h"
#include "tests/dictionary/dictionary_test_support.h"
#include <string>
#include <vector>

namespace qrtest {

using namespace qr;

inline int Sign(int v) { return (v > 0) - (v < 0); }

// One table of the given fields and one composite index over them.
struct IndexedTable {
  DictPtr dict = NewDictionary();
  TqrCompKeyDescriptor* key = nullptr;
  qrOwned<TqrBaseKeyEngine> engine;
  std::vector<std::vector<uint8_t>> records;

  explicit IndexedTable(bool noNull = false, bool locale = false) {
    if (!locale) dict->RemoveLocaleDescriptor();
    const ClassInfo& cls = noNull ? TqrNoNullCompKeyDescriptor::StaticClass() : TqrCompKeyDescriptor::StaticClass();
    key = static_cast<TqrCompKeyDescriptor*>(
        dict->GetIndicesDescriptor()->AddIndex("K", 0, nullptr, &cls, "", 0)->GetKeyDescriptor());
  }
  int32_t Field(TqrFieldType type, int32_t units = 0, int32_t decimals = 0) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("F" + std::to_string(f->Count()), "", type, units, decimals, false);
    return f->Count() - 1;
  }
  TqrKeyFieldDescriptor* KeyField(int32_t field, bool text = false) {
    return key->AddKeyField(field, text ? &TqrTextKeyFieldDescriptor::StaticClass() : nullptr);
  }
  TqrBaseKeyEngine& Engine() {
    if (!engine) engine.reset(TqrBaseKeyEngine::CreateForDescriptor(*key));
    return *engine;
  }
  const uint8_t* Record(const std::vector<Variant>& values) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    records.emplace_back(static_cast<size_t>(f->GetRecordLength()));
    uint8_t* r = records.back().data();
    f->InitRecord(r);
    for (size_t i = 0; i < values.size(); ++i) f->SetFieldFromVariant(r, static_cast<int32_t>(i), values[i]);
    return r;
  }
  std::vector<uint8_t> Key(const uint8_t* record) {
    std::vector<uint8_t> k(Engine().KeyLength());
    EXPECT_EQ(Engine().BuildKey(record, k.data(), false, 0), qrKeyBuilt);
    return k;
  }
  // The comparison of two records through built keys, checked against the
  // comparison of the records in place.
  int Compare(const std::vector<Variant>& a, const std::vector<Variant>& b, int32_t fields = 0, int32_t partial = 0) {
    const uint8_t* ra = Record(a);
    const uint8_t* rb = Record(b);
    const int byKey = Sign(Engine().CompareKeys(Key(ra).data(), Key(rb).data(), fields, partial));
    const int byRecord = Sign(Engine().CompareRecords(ra, rb, 0, 0, fields, partial));
    EXPECT_EQ(byKey, byRecord);
    return byKey;
  }
};

}  // namespace qrtest
