// Field descriptors and the record buffer layout the whole engine shares.
//
// A table's fields are one TqrFieldsDescriptor holding TqrFieldDescriptor
// items in declaration order.  From them follows the record buffer:
//   [field 0][field 1]...[field n-1] (no padding; field i at fdOffset i)
//   [padding up to the data length]
//   [null bitmap: (n + 31) div 32 little-endian 32-bit words at the data
//    length; bit i mod 32 of word i div 32 set = field i is null]
// Record engines, key engines, cursors and the wire all use this layout.
//
// Invariants (checked by Validate, kept by every operation here):
//   1. fdOffset of field i is the sum of fdLength of fields 0..i-1 and
//      fdLength follows CalcFieldSize from the type, units and decimals.
//   2. logical length = sum of fdLength; data length = logical rounded up to
//      4 (equal to logical in dictionaries of version 1).
//   3. A field's number is its position in the array.
// Buffers are read and written with memcpy; nothing here casts a buffer
// address to a wider type.
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/owned_item_list.h"
#include "dictionary/rule_descriptors.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

class TqrLocaleDescriptor;

// What key engines, full-text extractors and mappers ask of a typed value.
// Not reference-counted: it lives as long as the object that implements it.
class IqrFieldTypeSource {
 public:
  virtual TqrFieldType GetFieldType() = 0;
  virtual int32_t GetUnits() = 0;
  virtual int32_t GetDecimals() = 0;
  virtual TqrLocaleDescriptor* GetLocaleDescriptor() = 0;

 protected:
  ~IqrFieldTypeSource() = default;
};

// How engines that do not know the dictionary read the fields of a buffer
// (a record, or a key for key engines).
class IqrFieldsSource {
 public:
  // False for a number out of range.  For a short string the units are its
  // current length and the data starts after the length byte.
  [[nodiscard]] virtual bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* buffer,
                                          TqrFieldType& type, int32_t& units, bool& isNull, const uint8_t*& data) = 0;
  virtual void GetFieldAsVariant(const uint8_t* buffer, int32_t fieldNo, Variant& value) = 0;
  // Answers 0 here; cursors answer 1.
  virtual int32_t GetSourceFlag() = 0;
  virtual int32_t GetFieldIndex(std::string_view name) = 0;
  virtual int32_t GetFieldCount() = 0;
  // Null for a number out of range.
  virtual IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) = 0;
  // Null here; cursors answer themselves.
  virtual void* GetSourceObject() = 0;
  // Answers 0.
  virtual int32_t GetSourceExtra() = 0;

 protected:
  ~IqrFieldsSource() = default;
};

// The longest field a record can hold beside its null bitmap without its
// length passing the 32-bit range.
constexpr int32_t qrMaxFieldLength = 0x7FFFFFFF - 7;

class TqrFieldDescriptor : public TqrLocalizedDictionaryItem, public IqrFieldTypeSource {
  QR_DESCRIPTOR_CLASS(TqrFieldDescriptor, TqrLocalizedDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFieldDescriptorException)
 public:
  // Checks the name (`qrErrInvalidFieldName` (10038)), stores the values and applies CalcFieldSize;
  // units no record can hold (negative, or a length above qrMaxFieldLength)
  // raise `qrErrInvalidFieldDescriptor` (10001).
  virtual void Create(TqrObject* owner, const std::string& name, const std::string& description, TqrFieldType type,
                      int32_t units, int32_t decimals, bool required);

  // The sizing rules: normalises units, decimals and required in place and
  // gives the stored length.  A type above 30 changes nothing.
  static void CalcFieldSize(TqrFieldType type, int32_t& units, int32_t& decimals, bool& required, int32_t& length);
  // Applies CalcFieldSize to the stored values; units no record can hold
  // raise `qrErrInvalidFieldDescriptor` (10001) and change nothing.
  void RecalcSize();
  // Raises `qrErrInvalidFieldDescriptor` (10001) when the stored units give a size no record can hold.
  void CheckSize() const;
  // Another type, units and decimals, sized by CalcFieldSize; units no
  // record can hold raise `qrErrInvalidFieldDescriptor` (10001) and change
  // nothing.  The owner's offsets are then to be recomputed (RecalcOffsets).
  void ChangeType(TqrFieldType type, int32_t units, int32_t decimals);

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name);
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t number) { number_ = number; }
  const std::string& GetDescription() const { return description_; }
  void SetDescription(const std::string& description);
  bool GetHidden() const { return hidden_; }
  void SetHidden(bool hidden);
  bool IsBlob() const;

  TqrBaseDefaultValueDescriptor* GetDefaultValueDescriptor() const { return defaultValue_.get(); }
  TqrFieldValidationsDescriptor* GetValidationsDescriptor() const { return validations_.get(); }
  // The field's bytes as a Variant: Null for null data; strings are read
  // within the field and padded to their units.
  void DataToVariant(const uint8_t* data, Variant& value);
  // Writes a Variant as the field's bytes (Null or Empty: zeros); a failed
  // conversion leaves the bytes zeroed and passes the error on.
  void VariantToData(uint8_t* data, const Variant& value);

  // Replace the slot by a new descriptor of the class, owned by the field.
  TqrBaseDefaultValueDescriptor* CreateDefaultValueDescriptor(const ClassInfo& cls);
  void RemoveDefaultValue();
  TqrFieldValidationsDescriptor* CreateValidationsDescriptor(const ClassInfo& cls);
  void RemoveValidations();

  // IqrFieldTypeSource
  TqrFieldType GetFieldType() override { return type_; }
  TqrFieldType FieldType() const { return type_; }
  int32_t GetUnits() override { return fdUnits; }
  int32_t GetDecimals() override { return fdDecPl; }
  TqrLocaleDescriptor* GetLocaleDescriptor() override { return TqrLocalizedDictionaryItem::GetLocaleDescriptor(); }

  bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

  int32_t fdUnits = 0;
  int32_t fdDecPl = 0;
  int32_t fdOffset = 0;
  int32_t fdLength = 0;
  bool fdRequired = false;

 private:
  std::string name_;
  int32_t number_ = 0;
  std::string description_;
  TqrFieldType type_ = TqrFieldType::qrtBoolean;
  bool hidden_ = false;
  qrOwned<TqrBaseDefaultValueDescriptor> defaultValue_;
  qrOwned<TqrFieldValidationsDescriptor> validations_;
};

// Whether two field types may share stored bytes (a fixed symmetric table).
bool qrFieldTypesCompatible(TqrFieldType a, TqrFieldType b);
bool qrIsBlobFieldType(TqrFieldType t);

class TqrFieldsDescriptor : public TqrDictionaryItem, public IqrFieldsSource {
  QR_DESCRIPTOR_CLASS(TqrFieldsDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFieldsDescriptorException)
 public:
  // Removes the record-level validations and every field; with notify the
  // listeners may refuse first.
  virtual void ClearFields(bool notify);

  TqrFieldDescriptor* AddField(const std::string& name, const std::string& description, TqrFieldType type,
                               int32_t units, int32_t decimals, bool required, const ClassInfo* cls = nullptr);
  void RemoveField(int32_t number);
  TqrFieldsValidationsDescriptor* GetValidationsDescriptor() const { return validations_.get(); }
  TqrFieldsValidationsDescriptor* CreateValidationsDescriptor(const ClassInfo& cls);
  void RemoveValidations();

  int32_t Count() const { return static_cast<int32_t>(fields_.size()); }
  TqrFieldDescriptor* GetField(int32_t number) const { return fields_[static_cast<size_t>(number)]; }
  const TqrOwnedItemList<TqrFieldDescriptor>& GetFields() const { return fields_; }

  // Recomputes every field's size and offset and both lengths; a field whose
  // units no record can hold raises `qrErrInvalidFieldDescriptor` (10001) before anything changes.
  void RecalcOffsets();
  void AlignDataLength();
  int32_t GetLogicalLength() const { return logicalLength_; }
  int32_t GetDataLength() const { return dataLength_; }
  int32_t GetRecordLength() const;
  // Where the null bitmap begins and how many 32-bit words it has.
  int32_t GetNullBitmapWords() const { return (Count() + 31) / 32; }
  // Stores the lengths as a stream carries them (checked by Validate).
  void SetStoredLengths(int32_t logicalLength, int32_t dataLength);

  void GetFieldNames(std::vector<std::pair<std::string, TqrFieldDescriptor*>>& list) const;
  bool FindAutoIncField(int32_t& number) const;
  bool FindRecRevField(int32_t& number) const;
  bool GetBlobFields(std::vector<int32_t>* list) const;
  bool IsLayoutCompatible(const TqrFieldsDescriptor& other, std::vector<int32_t>* list) const;

  // One field's entry in a stream body (class, name, description, type,
  // units, decimals, required, field body), and the reading of count such
  // entries in place of the present fields; the legacy form shares them.
  static void WriteFieldEntry(TqrWriter& writer, const TqrFieldDescriptor& field, int32_t peerVersion);
  void ReadFieldEntries(TqrReader& reader, int32_t count);

  // Record buffer operations (see the layout above).
  void InitRecord(uint8_t* record) const;
  bool IsFieldNull(int32_t number, const uint8_t* record) const;
  bool IsFieldNullFast(int32_t number, const uint8_t* record) const;
  void GetFieldValue(int32_t number, const uint8_t* record, bool& isNull, void* destination) const;
  void SetFieldValue(int32_t number, uint8_t* record, const void* source) const;
  void SetFieldNull(int32_t number, uint8_t* record, bool null) const;
  uint8_t* GetFieldPointer(int32_t number, uint8_t* record) const;
  const uint8_t* GetFieldPointer(int32_t number, const uint8_t* record) const;
  bool GetFieldData(int32_t number, const uint8_t* record, TqrFieldType& type, int32_t& length,
                    const uint8_t*& data) const;
  // Null for a null field; `qrErrInvalidDescriptorNumber` (9999) for a bad number.
  void GetFieldAsVariant(const uint8_t* record, int32_t number, Variant& value) override;
  // Null or Empty sets the field null; anything else is converted into it.
  void SetFieldFromVariant(uint8_t* record, int32_t number, const Variant& value);
  void SetFieldFromVariantByName(uint8_t* record, std::string_view name, const Variant& value);

  // IqrFieldsSource
  [[nodiscard]] bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* buffer,
                                  TqrFieldType& type, int32_t& units, bool& isNull, const uint8_t*& data) override;
  int32_t GetSourceFlag() override { return 0; }
  int32_t GetFieldIndex(std::string_view name) override;
  int32_t GetFieldCount() override { return Count(); }
  IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) override {
    return fieldNo >= 0 && fieldNo < Count() ? GetField(fieldNo) : nullptr;
  }
  void* GetSourceObject() override { return nullptr; }
  int32_t GetSourceExtra() override { return 0; }
  int32_t FieldIndex(std::string_view name) const;

  TqrItemListeners& GetListeners() { return listeners_; }
  void BeginCache() override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  void CheckNumber(int32_t number) const;
  // The data length that goes with a logical length in this dictionary.
  int32_t DataLengthFor(int32_t logicalLength) const;
  int32_t DictionaryVersion() const;
  void FreeFields();
  // Appends a field made by a stream reader (numbered, without length
  // bookkeeping: the stream carries the lengths).
  TqrFieldDescriptor* AppendReadField(qrOwned<TqrFieldDescriptor> field);

  qrOwned<TqrFieldsValidationsDescriptor> validations_;
  int32_t logicalLength_ = 0;
  int32_t dataLength_ = 0;
  int32_t cachedRecordLength_ = 0;
  TqrItemListeners listeners_;
  TqrOwnedItemList<TqrFieldDescriptor> fields_;
};

}  // namespace qr
