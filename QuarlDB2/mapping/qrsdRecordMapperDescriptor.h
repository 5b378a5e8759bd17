// Record mapper descriptors: the mapping of one record layout onto another.
//
// TqrRecordMapperDescriptor owns its field mappings, kept in a string list
// sorted by target name in the list's case-insensitive order (ASCII letters
// folded); a second mapping for the same target is refused with the list's
// "String list does not allow duplicates" and the new descriptor is freed.
// Fields pair by name only, ASCII case folded, never by position.
//
// Stream: ident, version 1, a list of field mapper streams in list order,
// FillUnmappedFields.
#pragma once

#include "foundation/platform_stringlist.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <cstdint>

namespace qr {

class TqrFieldsDescriptor;

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRecordMapperDescriptorException, EqrBaseRegisterableDescriptorException);
QR_DECLARE_ENGINE_EXCEPTION(EqrRecordMapperDescriptorException, EqrBaseRecordMapperDescriptorException);

class TqrBaseRecordMapperDescriptor : public TqrBaseRegisterableDescriptor {
  QR_CLASS(TqrBaseRecordMapperDescriptor, TqrBaseRegisterableDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseRecordMapperDescriptorException;

  // The body after the class ident.
  virtual void SaveToWriter(TqrWriter& writer, int32_t peerVersion) const = 0;
  virtual void LoadFromReader(TqrReader& reader) = 0;

  void WriteToWriter(TqrWriter& writer, int32_t peerVersion) const;
  // `qrErrUnsupportedDescriptor` (15499) for an unknown class before anything else is read; a failure
  // frees what was read.  The caller owns the result.
  static TqrBaseRecordMapperDescriptor* CreateFromReader(TqrReader& reader);
};

class TqrRecordMapperDescriptor : public TqrBaseRecordMapperDescriptor {
  QR_CLASS_WITH_FACTORY(TqrRecordMapperDescriptor, TqrBaseRecordMapperDescriptor,
                        []() -> TqrObject* { return create<TqrRecordMapperDescriptor>(); })
 public:
  using ExceptionType = EqrRecordMapperDescriptorException;

  TqrRecordMapperDescriptor();
  void BeforeDestruction() override;

  void SaveToWriter(TqrWriter& writer, int32_t peerVersion) const override;
  void LoadFromReader(TqrReader& reader) override;

  // Adds a mapping of cls (null: TqrFieldMapperDescriptor); a duplicate
  // target raises the list error and frees the new descriptor.
  TqrFieldMapperDescriptor* AddFieldMapping(std::string_view sourceFieldName, std::string_view targetFieldName,
                                            TqrDataLossAction action, const ClassInfo* cls = nullptr);
  // One mapping per name both layouts have (ASCII case folded).
  void MapFieldsByName(const TqrFieldsDescriptor& source, const TqrFieldsDescriptor& target,
                       TqrDataLossAction action);
  void ClearFieldMappings();

  int32_t Count() const { return mappings_.Count(); }
  TqrFieldMapperDescriptor* GetMapping(int32_t i) const {
    return static_cast<TqrFieldMapperDescriptor*>(mappings_.Objects(i));
  }
  // The mapping of a target name (case folded), or null.
  TqrFieldMapperDescriptor* FindMapping(std::string_view targetFieldName) const;

  bool FillUnmappedFields = true;

 private:
  // Adds an owned descriptor; frees it when the list refuses it.
  void AddOwned(TqrFieldMapperDescriptor* descriptor);
  TStringList mappings_;
};

}  // namespace qr
