/*
 * Builds, compares and reads keys whose fields lie in consecutive slots behind optional null
 * flags. Create lays out the slots from the descriptor and must run first, because the other steps
 * go through them. One comparison template serves both finished keys and raw records: a small
 * source object tells it where a field's null state and data are and which routine of the field
 * engine to call.
 */
#include "dictionary/qrsdKeyEngineComp.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

constexpr const char* kCompModule = "qrsdKeyEngineComp";

// Key slots: null flags from the key, bound key comparisons.
struct KeySource {
  const TqrCompKeyEngine& engine;
  bool hasNulls;
  // Field 10 is looked up in byte 1, bit 2 (10 >> 3 and 10 & 7).
  bool IsNull(const uint8_t* key, size_t i) const { return hasNulls && (key[i >> 3] >> (i & 7) & 1) != 0; }
  const uint8_t* Data(const uint8_t* key, int32_t i) const { return key + engine.SlotOffset(i); }
  int Whole(const TqrCompositeKeyFieldEngine& e, const uint8_t* a, const uint8_t* b) const {
    return e.CompareKeyField(a, b);
  }
  int Partial(const TqrCompositeKeyFieldEngine& e, const uint8_t* a, const uint8_t* b, int32_t p) const {
    return e.PartialCompareKeyField(a, b, p);
  }
};

// Record fields in place: null bits from the record's bitmap.
struct RecordSource {
  const TqrFieldsDescriptor* fields;
  const TqrCompKeyEngine& engine;
  bool hasNulls;
  bool IsNull(const uint8_t* record, size_t i) const {
    // The index i is a position in the key, while the record's null state is asked for by field
    // number, so it is translated through the field engine.
    return hasNulls && fields->IsFieldNullFast(engine.KeyFieldEngine(static_cast<int32_t>(i))->FieldNumber, record);
  }
  const uint8_t* Data(const uint8_t* record, int32_t i) const { return record + engine.KeyFieldEngine(i)->FieldOffset; }
  int Whole(const TqrCompositeKeyFieldEngine& e, const uint8_t* a, const uint8_t* b) const {
    return e.CompareRecordField(a, b);
  }
  int Partial(const TqrCompositeKeyFieldEngine& e, const uint8_t* a, const uint8_t* b, int32_t p) const {
    return e.PartialCompareRecordField(a, b, p);
  }
};

}  // namespace

void TqrCompKeyEngine::Create(TqrBaseKeyDescriptor& descriptor) {
  CheckDescriptor(descriptor);
  TqrBaseKeyEngine::Create(descriptor);
  auto& comp = static_cast<TqrCompKeyDescriptor&>(descriptor);
  fields_ = comp.FindRelatedOf<TqrFieldsDescriptor>();
  const int32_t count = comp.GetKeyFieldCount();
  nullFlagBytes_ = HasNullFlags() ? (count + 7) / 8 : 0;
  // Slots follow the flag bytes directly. Three fields of 4, 2 and 8 bytes with null flags get
  // offsets 1, 5 and 7, and the end offset 15 must equal the key length.
  int32_t offset = nullFlagBytes_;
  slots_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TqrKeyFieldDescriptor& kf = *comp.GetKeyField(i);
    TqrCompositeKeyFieldEngine* e = qrCreateKeyFieldEngine(kf);
    slots_.push_back({e, offset, static_cast<int8_t>(e->NullsLast ? -1 : 1)});
    offset += e->KeyFieldLength;
    std::string name = kf.GetFieldDescriptor()->GetName();
    if (!kf.GetKeyFieldEngine().empty()) name += "_" + kf.GetKeyFieldEngine();
    auto at = std::lower_bound(names_.begin(), names_.end(), name, [](const auto& entry, const std::string& n) {
      return qrCompareIdent(entry.first, n) < 0;
    });
    if (at == names_.end() || qrCompareIdent(at->first, name) != 0) names_.insert(at, {name, i});
  }
  // The descriptor's length and the slots must agree, or keys would be read
  // past their end.
  QR_CHECK(offset == KeyLength(), kCompModule);
}

void TqrCompKeyEngine::BeforeDestruction() {
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) qrFreeAndNil(it->engine);
  slots_.clear();
  TqrBaseKeyEngine::BeforeDestruction();
}

void TqrCompKeyEngine::CheckDescriptor(TqrBaseKeyDescriptor& descriptor) {
  TqrBaseKeyEngine::CheckDescriptor(descriptor);
  if (!descriptor.Is<TqrCompKeyDescriptor>()) throw EInvalidCast("Invalid class typecast");
  auto& comp = static_cast<TqrCompKeyDescriptor&>(descriptor);
  for (int32_t i = 0; i < comp.GetKeyFieldCount(); ++i) qrCheckKeyFieldDescriptor(*comp.GetKeyField(i));
}

void TqrCompKeyEngine::InitKey(uint8_t* key) {
  std::memset(key, 0, KeyLength());
  // Every field starts as null, and BuildKey clears the bit of each field it fills. Bits beyond
  // the last field stay set: with three fields and no nulls the flag byte ends as F8.
  std::memset(key, 0xFF, static_cast<size_t>(nullFlagBytes_));
}

int32_t TqrCompKeyEngine::BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t) {
  if (!record) return qrErrInvalidParameter;
  if (Filtered(record, force)) return qrKeyNoEntry;
  InitKey(key);
  const bool nulls = HasNullFlags();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const TqrCompositeKeyFieldEngine& e = *slots_[i].engine;
    if (nulls && fields_->IsFieldNullFast(e.FieldNumber, record)) {
      if (e.FilterNull && !force) return qrKeyNoEntry;
      // Nothing needs writing: InitKey has already zeroed the slot and set its null bit.
      continue;
    }
    if (e.FilterNonNull && !force) return qrKeyNoEntry;
    e.BuildKeyField(record + e.FieldOffset, key + slots_[i].offset);
    // With three fields of which the middle one is null, the flag byte goes from FF to FE and then
    // FA.
    if (nulls) key[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
  return qrKeyBuilt;
}

// The variable whole is how many leading fields are compared in full; with a partial length, the
// field at that index is compared partially. With three key fields, count 2 and partial 5 compare
// fields 0 and 1 whole and field 2 partially; count 3 gives the same, since min(3, 2) keeps a
// field for the partial step. Count 0 and partial 5 look at field 0 alone.
template <class Source>
int TqrCompKeyEngine::Compare(const Source& source, const uint8_t* a, const uint8_t* b, int32_t fieldCount,
                              int32_t partial) const {
  const int32_t count = static_cast<int32_t>(slots_.size());
  int32_t whole;
  if (fieldCount <= 0)
    whole = partial > 0 ? 0 : count;
  else
    whole = partial > 0 ? std::min(fieldCount, count - 1) : std::min(fieldCount, count);
  for (int32_t i = 0; i <= whole && i < count; ++i) {
    const bool last = i == whole;
    if (last && partial < 1) break;
    const Slot& s = slots_[static_cast<size_t>(i)];
    const bool n1 = source.IsNull(a, static_cast<size_t>(i)), n2 = source.IsNull(b, static_cast<size_t>(i));
    if (n1 || n2) {
      // Two nulls count as equal, so the next field decides.
      if (n1 && n2) continue;
      // By default nullOrder is 1, so a null in a gives -1 and sorts first; NullsLast makes it -1
      // and turns both answers round.
      return n1 ? -s.nullOrder : s.nullOrder;
    }
    const int r = last ? source.Partial(*s.engine, source.Data(a, i), source.Data(b, i), partial)
                       : source.Whole(*s.engine, source.Data(a, i), source.Data(b, i));
    if (r != 0) return r;
  }
  return 0;
}

int TqrCompKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) {
  return Compare(KeySource{*this, nullFlagBytes_ > 0}, key1, key2, fieldCount, partial);
}

int TqrCompKeyEngine::CompareRecords(const uint8_t* record1, const uint8_t* record2, int64_t, int64_t,
                                     int32_t fieldCount, int32_t partial) {
  if (!record1 || !record2) throw EqrBaseKeyEngineException(qrErrInvalidParameter);
  return Compare(RecordSource{fields_, *this, HasNullFlags()}, record1, record2, fieldCount, partial);
}

void TqrCompKeyEngine::KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) {
  // For a key with a single field, -1 also names that field; with more fields it is refused as out
  // of range.
  if (fieldNo == -1 && slots_.size() == 1) fieldNo = 0;
  if (fieldNo < 0 || fieldNo >= KeyFieldCount()) throw EqrBaseException(qrErrInvalidDescriptorNumber);
  if (KeyFieldIsNull(key, static_cast<size_t>(fieldNo))) {
    value = Variant::Null();
    return;
  }
  const Slot& s = slots_[static_cast<size_t>(fieldNo)];
  s.engine->FieldToVariant(key + s.offset, value);
}

bool TqrCompKeyEngine::KeyHasNull(const uint8_t* key) {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (KeyFieldIsNull(key, i)) return true;
  return false;
}

bool TqrCompKeyEngine::GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key, TqrFieldType& type,
                                    int32_t& units, bool& isNull, const uint8_t*& data) {
  // A name takes precedence over the number; an unknown one becomes -1 and so answers false.
  if (!fieldName.empty()) fieldNo = GetFieldIndex(fieldName);
  if (fieldNo < 0 || fieldNo >= KeyFieldCount()) return false;
  const Slot& s = slots_[static_cast<size_t>(fieldNo)];
  type = s.engine->GetFieldType();
  units = s.engine->GetUnits();
  isNull = key == nullptr || KeyFieldIsNull(key, static_cast<size_t>(fieldNo));
  data = isNull ? nullptr : key + s.offset;
  if (data && type == TqrFieldType::qrtShortString) {
    // The first byte holds the string's length, capped here by the slot: in an 11-byte slot a
    // length byte of 200 gives 10 units, so a reader stays inside the slot.
    units = std::min<int32_t>(data[0], s.engine->KeyFieldLength - 1);
    ++data;
  }
  return true;
}

int32_t TqrCompKeyEngine::GetFieldIndex(std::string_view name) {
  for (const auto& [n, i] : names_)
    if (qrCompareIdent(n, name) == 0) return i;
  return -1;
}

IqrFieldTypeSource* TqrCompKeyEngine::GetFieldTypeSource(int32_t fieldNo) {
  // The engine returned still belongs to its slot and is freed in BeforeDestruction.
  return fieldNo >= 0 && fieldNo < KeyFieldCount() ? slots_[static_cast<size_t>(fieldNo)].engine : nullptr;
}

}  // namespace qr
