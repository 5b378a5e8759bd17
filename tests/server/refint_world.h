// Masters and details on a started server engine: tables "Customers"
// (Id:Int32, Name:ShortString:10, unique index ById) and "Orders" (OrderId,
// CustId: Int32; unique index ByOrder, index ByCust with duplicates), with
// references declared through the dictionary.
#pragma once

#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "tests/server/server_world.h"
#include <string>
#include <vector>

namespace qr::server_test {

struct RefSpec {
  std::string target;             // table name; empty: the table itself (a clone target)
  std::string index;              // index of the target
  std::vector<int32_t> sources;   // field numbers of the referencing table
  std::vector<const ClassInfo*> actions;
  bool skipNull = false;
};

inline void AddIndexOn(TqrServerDataDict& d, const std::string& name, std::vector<int32_t> fields, bool unique) {
  TqrIndexDescriptor* index = d.GetIndicesDescriptor()->AddIndexSimple(name, 0, nullptr, nullptr, "", !unique);
  auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t f : fields) key->AddKeyField(f);
}

inline void AddReference(TqrServerDataDict& d, const RefSpec& spec) {
  TqrRefIntegrityDescriptor* ri = qrGetRefIntegrityDescriptor(d);
  TqrReferenceDescriptor* ref = ri->AddReference(nullptr, spec.target.empty()
                                                              ? &TqrCloneTargetCursorDescriptor::StaticClass()
                                                              : &TqrTableTargetCursorDescriptor::StaticClass());
  if (!spec.target.empty())
    static_cast<TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(spec.target);
  ref->SetTargetIndexName(spec.index);
  for (int32_t n : spec.sources) {
    auto* s = static_cast<TqrFieldSourceDescriptor*>(ref->AddSource());
    s->SetFieldNumber(n);
    s->SetNullFlag(spec.skipNull);
  }
  for (const ClassInfo* a : spec.actions) ref->AddAction(a);
}

// Reads and writes rows of Int32 fields (null: INT32_MIN) through a cursor.
struct Rows {
  TqrAbstractCursor* cursor;
  std::vector<uint8_t> record;
  explicit Rows(TqrAbstractCursor* c) : cursor(c) {
    record.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
  }
  TqrFieldsDescriptor& Fields() { return *cursor->GetDictionary()->GetFieldsDescriptor(); }
  void Fill(const std::vector<int32_t>& values) {
    Fields().InitRecord(record.data());
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] != INT32_MIN) Fields().SetFieldFromVariant(record.data(), static_cast<int32_t>(i), Variant(values[i]));
  }
  int32_t Insert(const std::vector<int32_t>& values) {
    Fill(values);
    return cursor->RecordInsert(qrltNoLock, record.data());
  }
  // Positions on the row whose field 0 is key (scanning), then modifies
  // or deletes it.
  int32_t Find(int32_t key, int32_t keyField = 0) {
    if (int32_t r = cursor->SetToBegin()) return r;
    for (;;) {
      if (int32_t r = cursor->RecordGetNext(qrltNoLock, record.data())) return r;
      if (Value(keyField) == key) return 0;
    }
  }
  // Changes one field of the row read last and writes it back.
  int32_t ModifyCurrent(int32_t field, int32_t value) {
    if (value == INT32_MIN) Fields().SetFieldNull(field, record.data(), true);
    else Fields().SetFieldFromVariant(record.data(), field, Variant(value));
    return cursor->RecordModify(record.data(), true);
  }
  int32_t Modify(int32_t key, int32_t field, int32_t value) {
    if (int32_t r = Find(key)) return r;
    return ModifyCurrent(field, value);
  }
  int32_t Delete(int32_t key) {
    if (int32_t r = Find(key)) return r;
    return cursor->RecordDelete(record.data());
  }
  int32_t Value(int32_t field) {
    if (Fields().IsFieldNull(field, record.data())) return INT32_MIN;
    Variant v;
    Fields().GetFieldAsVariant(record.data(), field, v);
    return v.AsInteger();
  }
  // Every row as its Int32 fields, in the cursor's order.
  std::vector<std::vector<int32_t>> All() {
    std::vector<std::vector<int32_t>> out;
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
      std::vector<int32_t> row;
      for (int32_t f = 0; f < Fields().Count(); ++f)
        if (Fields().GetField(f)->FieldType() == TqrFieldType::qrtInt32) row.push_back(Value(f));
      out.push_back(row);
    }
    return out;
  }
};

}  // namespace qr::server_test
