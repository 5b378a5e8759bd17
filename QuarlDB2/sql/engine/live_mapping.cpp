// The live result's mapping: a cursor whose records show a query's columns
// over its base table's cursor.  A column that is a base field is copied
// both ways; a computed one is worked out from the base record by a column
// calculator on every read and never written back.
//
// Owns: the presented dictionary and the calculators (the handler), the
// base cursor (the mapping cursor).
#include "contract/sql_server_host.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/variant.h"
#include "server/cursor/qrsrServerCursorMapping.h"
#include "server/cursor/server_cursor.h"
#include "sql/engine/sql_engine.h"
#include "sql/eval/column_calculator.h"
#include <memory>
#include <vector>

namespace qr {

namespace {

// The mapping cursor takes a handler's answers as codes: a record that cannot
// be mapped fails the cursor's call with the exception's code and text.
template <class F>
int32_t MapConverting(F&& map) noexcept {
  try {
    map();
    return 0;
  } catch (...) {
    return qrConvertException();
  }
}

class TqrSqlLiveCursorMappingHandler : public TqrBaseMappingHandler {
  QR_CLASS(TqrSqlLiveCursorMappingHandler, TqrBaseMappingHandler)
 public:
  TqrSqlLiveCursorMappingHandler(TqrServerBaseCursor* base, const std::vector<TqrSqlLiveColumn>& columns) {
    base_ = base->GetTableDescriptor()->GetFieldsDescriptor();
    qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
    TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    fromBase_.assign(size_t(base_->Count()), -1);
    for (const TqrSqlLiveColumn& c : columns) {
      const int32_t number = fields->Count();
      if (c.BaseField >= 0) {
        TqrFieldDescriptor* f = base_->GetField(c.BaseField);
        fields->AddField(c.Name, "", f->FieldType(), f->GetUnits(), f->GetDecimals(), false);
        fromBase_[size_t(c.BaseField)] = number;
        calculators_.emplace_back();
      } else {
        fields->AddField(c.Name, "", c.Type, c.Units, c.Decimals, false);
        calculators_.push_back(std::make_unique<TqrSqlColumnCalculator>(base_, c.Expression, base));
      }
      toBase_.push_back(c.BaseField);
    }
    fields->RecalcOffsets();
    SetPresentedDictionary(dictionary.release());
    presented_ = PresentedDictionary->GetFieldsDescriptor();
  }

  int32_t MapFieldToInner(int32_t field) override {
    return field >= 0 && size_t(field) < toBase_.size() ? toBase_[size_t(field)] : -1;
  }
  int32_t MapFieldFromInner(int32_t field) override {
    return field >= 0 && size_t(field) < fromBase_.size() ? fromBase_[size_t(field)] : -1;
  }

  int32_t MapRecordToInner(const uint8_t* presented, uint8_t* inner) override {
    return MapConverting([&] {
      Variant v;
      for (size_t f = 0; f < toBase_.size(); ++f) {
        if (toBase_[f] < 0) continue;
        presented_->GetFieldAsVariant(presented, int32_t(f), v);
        base_->SetFieldFromVariant(inner, toBase_[f], v);
      }
    });
  }

  int32_t MapRecordFromInner(const uint8_t* inner, uint8_t* presented) override {
    return MapConverting([&] {
      presented_->InitRecord(presented);
      Variant v;
      for (size_t f = 0; f < toBase_.size(); ++f) {
        if (toBase_[f] >= 0)
          base_->GetFieldAsVariant(inner, toBase_[f], v);
        else
          calculators_[f]->Evaluate(inner, v);
        presented_->SetFieldFromVariant(presented, int32_t(f), v);
      }
    });
  }

 private:
  TqrFieldsDescriptor* base_ = nullptr;
  TqrFieldsDescriptor* presented_ = nullptr;
  std::vector<int32_t> toBase_, fromBase_;
  std::vector<std::unique_ptr<TqrSqlColumnCalculator>> calculators_;
};

TqrServerBaseCursor* MapLiveResult(TqrServerBaseCursor* base, const std::vector<TqrSqlLiveColumn>& columns) {
  TqrSqlLiveCursorMappingHandler* handler = nullptr;
  try {
    handler = create<TqrSqlLiveCursorMappingHandler>(base, columns);
  } catch (...) {
    (void)qrConvertException();
    TqrAbstractServerObject::SafeFree(base);
    return nullptr;
  }
  TqrServerMappingCursor* cursor = nullptr;
  if (qrCreateMappingCursor(base, handler, cursor) != 0) return nullptr;
  return cursor;
}

}  // namespace

void qrInstallSqlLiveMapper() { qrSqlLiveMapper() = &MapLiveResult; }

}  // namespace qr
