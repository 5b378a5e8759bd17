// Table mapper descriptors: the mapping of one table and, recursively, its
// nested tables.
//
// A table mapper owns its record mapping (null: records are not copied) and
// its nested mappers (freed from the last to the first).  TableName names
// the nested table on the source side, TargetTableName where it goes on the
// target side; "." is the table itself / the table at the same path.
//
// Stream: ident, version 1, TableName and TargetTableName in text form,
// a Boolean and the record mapper stream when there is one, the nested
// count and the nested streams; TqrTableMapperDescriptor adds its own
// version 1 after all of it.  Reading trusts nothing: a nested count beyond
// what the bytes left can hold, or nesting deeper than qrMaxMapperNesting,
// is `qrErrStreamVersion` (15498) "Incompatible stream"; a failure frees what was read.
#pragma once

#include "mapping/qrsdRecordMapperDescriptor.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrBaseTableDescriptor;

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseTableMapperDescriptorException, EqrBaseRegisterableDescriptorException);
QR_DECLARE_ENGINE_EXCEPTION(EqrTableMapperDescriptorException, EqrBaseTableMapperDescriptorException);

class TqrBaseTableMapperDescriptor : public TqrBaseRegisterableDescriptor {
  QR_CLASS_WITH_FACTORY(TqrBaseTableMapperDescriptor, TqrBaseRegisterableDescriptor,
                        []() -> TqrObject* { return create<TqrBaseTableMapperDescriptor>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTableMapperDescriptorException;

  void BeforeDestruction() override;

  virtual void SaveToWriter(TqrWriter& writer, int32_t peerVersion) const;
  virtual void LoadFromReader(TqrReader& reader);

  void WriteToWriter(TqrWriter& writer, int32_t peerVersion) const;
  // `qrErrUnsupportedDescriptor` (15499) for an unknown class before anything else is read.  The caller
  // owns the result.
  static TqrBaseTableMapperDescriptor* CreateFromReader(TqrReader& reader);

  // Replaces the record mapping by a new one of cls (a record-family class).
  TqrBaseRecordMapperDescriptor* CreateRecordMapper(const ClassInfo& cls);
  // Appends a nested mapper of cls (null: TqrBaseTableMapperDescriptor);
  // `qrErrNameNotUnique` (10009) "Duplicated table name: %s" when one of that name exists.
  TqrBaseTableMapperDescriptor* AddTableMapper(std::string_view tableName, const ClassInfo* cls = nullptr);
  // Position of the nested mapper (name compared ASCII case folded), or -1.
  int32_t IndexOfTable(std::string_view tableName) const;
  void Clear();
  void FreeRecordMapper();
  // A deep copy of the same class, made through the stream.
  TqrBaseTableMapperDescriptor* Clone() const;

  TqrBaseTableMapperDescriptor* Owner() const { return owner_; }
  TqrBaseRecordMapperDescriptor* RecordMapping() const { return record_.get(); }
  int32_t NestedCount() const { return static_cast<int32_t>(nested_.size()); }
  TqrBaseTableMapperDescriptor* Nested(int32_t i) const { return nested_[static_cast<size_t>(i)]; }

  std::string TableName = ".";
  std::string TargetTableName = ".";

 private:
  int Depth() const;
  TqrBaseTableMapperDescriptor* owner_ = nullptr;
  qrOwned<TqrBaseRecordMapperDescriptor> record_;
  std::vector<TqrBaseTableMapperDescriptor*> nested_;  // owned
};

class TqrTableMapperDescriptor : public TqrBaseTableMapperDescriptor {
  QR_CLASS_WITH_FACTORY(TqrTableMapperDescriptor, TqrBaseTableMapperDescriptor,
                        []() -> TqrObject* { return create<TqrTableMapperDescriptor>(); })
 public:
  using ExceptionType = EqrTableMapperDescriptorException;

  void SaveToWriter(TqrWriter& writer, int32_t peerVersion) const override;
  void LoadFromReader(TqrReader& reader) override;

  // A record mapping by field names and, for every nested table both sides
  // have (names ASCII case folded), a nested mapper built the same way.
  void BuildDefaultMapping(TqrBaseTableDescriptor& source, TqrBaseTableDescriptor& target,
                           TqrDataLossAction action);
};

}  // namespace qr
