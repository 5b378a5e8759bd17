// Field mappers: the translation between an engine field (its bytes at its
// offset in an engine record) and the platform's field buffer, in both
// directions, and between engine field descriptors and platform field
// types, sizes and attributes.
//
// One mapper class per engine field type.  Each class has one class object
// (a static instance) that answers the class-level operations and, for the
// static mappers that keep no per-field state, also does the conversions:
// so static mappers allocate nothing.  Instantiated mappers (BCD) and the
// variable-size ones (byte arrays, strings) are made per field.
//
// Two tables, filled by qrRegisterClient and cleared by qrUnregisterClient:
// engine field type -> class and platform field type -> class; an empty entry
// means the type has no mapper.  Converters are chosen once per field and
// called through a direct member-function reference.
#pragma once

#include "client/platform_fields.h"
#include "dictionary/field_descriptors.h"
#include "foundation/qrsdTypes.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qr {

class TqrBaseVclFieldMapper;

using TqrFieldMapProc = void (TqrBaseVclFieldMapper::*)(const uint8_t* source, uint8_t* target) const;

// A conversion bound to its mapper object.
struct TqrFieldConverter {
  const TqrBaseVclFieldMapper* Mapper = nullptr;
  TqrFieldMapProc Proc = nullptr;
  explicit operator bool() const { return Mapper != nullptr; }
  void operator()(const uint8_t* source, uint8_t* target) const { (Mapper->*Proc)(source, target); }
};

// The platform's field definition, as far as the mappers read it.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  bool Required = false;
  TFieldAttributes Attributes = 0;
};

class TqrBaseVclFieldMapper {
 public:
  virtual ~TqrBaseVclFieldMapper() = default;

  // The class's name, as messages and tools show it.
  virtual std::string_view MapperClassName() const = 0;
  virtual TqrFieldType EngineFieldType() const = 0;
  virtual TFieldType VclFieldTypeOf() const = 0;
  // Static classes: the platform size; variable-size classes use units.
  virtual int32_t VclDataSize() const { return 0; }
  // Fills type, size and the class's own attributes; padding is the
  // field's fixed length (0: not padded).
  virtual void GetVclFieldInfo(TqrFieldDescriptor& field, uint16_t padding, TFieldType& dataType,
                               TFieldAttributes& attributes, int32_t& size) const;
  // Answers the mapper object the converters are bound to: the class object
  // itself for static classes, else a new one the caller owns.
  virtual std::unique_ptr<TqrBaseVclFieldMapper> NewMapper(TqrFieldDescriptor& field, uint16_t padding,
                                                            TqrFieldConverter& engineToVcl,
                                                            TqrFieldConverter& vclToEngine) const;
  virtual int32_t UnitsFromVclSize(int32_t size) const { return 0; }
  // Whether the class pads fixed-length text (the string classes).
  virtual bool IsPadding() const { return false; }
  // String mappers remember the field (for its transliteration switch; an
  // unbound mapper translates) and answer true; the others answer false.
  virtual bool BindField(IqrTransliteratingField* field) { return false; }
  // Bytes of the platform buffer this mapper reads and writes.
  virtual int32_t VclBufferSize() const = 0;

  virtual void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const = 0;
  virtual void VclToEngine(const uint8_t* vcl, uint8_t* engine) const = 0;

  // --- class-level entry points used by the datasets ---
  // Both converters cleared; a hidden field, or one whose engine type has
  // no mapper, gets none (null answer, mapper stays null).  Else mapper is
  // the object the converters are bound to; owned holds it when it was made
  // for this field.
  static const TqrBaseVclFieldMapper* GetConverters(TqrFieldDescriptor& field, uint16_t padding,
                                                    std::unique_ptr<TqrBaseVclFieldMapper>& owned,
                                                    TqrFieldConverter& engineToVcl, TqrFieldConverter& vclToEngine);
  // ftUnknown, no attributes and size 0 to start with; a hidden field gets
  // faHiddenCol and faReadonly, a required one faRequired; then the
  // engine type's class fills in the rest.
  // The padding of a string field comes with the field's mapping (the
  // dictionary keeps none): a padded string field gets faFixed.
  static void GetFieldInfo(TqrFieldDescriptor& field, TFieldType& dataType, TFieldAttributes& attributes,
                           int32_t& size, uint16_t padding = 0);
  // Appends an engine field for the definition; null when its platform type
  // has no mapper.  padding (when given) receives the new field's fixed
  // length: its units for a fixed-character definition (ftFixedChar or
  // faFixed) of a padding class, else 0; the caller keeps it with the
  // field's mapping.
  static TqrFieldDescriptor* AddFieldDescriptor(TqrFieldsDescriptor& fields, const TFieldDef& def,
                                                uint16_t* padding = nullptr);
  // EngineSize 0 unless the platform type has a mapper.
  static void GetEngineFieldInfo(TFieldType dataType, int32_t size, int32_t& engineSize, TqrFieldType& engineType);

  static const TqrBaseVclFieldMapper* ForEngineType(TqrFieldType type);
  static const TqrBaseVclFieldMapper* ForPlatformType(TFieldType type);
};

// The BCD mapper's per-field state (also shown by tools).
class TqrBcdVclFieldMapper : public TqrBaseVclFieldMapper {
 public:
  TqrBcdVclFieldMapper() = default;
  explicit TqrBcdVclFieldMapper(TqrFieldDescriptor& field);
  std::string_view MapperClassName() const override { return "TqrBcdVclFieldMapper"; }
  TqrFieldType EngineFieldType() const override { return TqrFieldType::qrtBCD; }
  TFieldType VclFieldTypeOf() const override { return ftBCD; }
  std::unique_ptr<TqrBaseVclFieldMapper> NewMapper(TqrFieldDescriptor& field, uint16_t padding,
                                                    TqrFieldConverter& engineToVcl,
                                                    TqrFieldConverter& vclToEngine) const override;
  int32_t VclBufferSize() const override { return static_cast<int32_t>(sizeof(TBcd)); }
  void EngineToVcl(const uint8_t* engine, uint8_t* vcl) const override;
  void VclToEngine(const uint8_t* vcl, uint8_t* engine) const override;

  int32_t Precision = 0;
  int32_t Scale = 0;
  bool NeedNormalize = false;
};

// Start-up row of the client: fills and clears the two tables.
void qrRegisterClient();
void qrUnregisterClient();

}  // namespace qr
