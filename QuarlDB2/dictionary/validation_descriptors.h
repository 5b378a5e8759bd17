// Validation descriptors: the rules a record must pass before it is stored
// (minimum/maximum, no change, SQL CHECK), kept in ordered, named lists.
//
// A field's list (TqrFieldValidationsDescriptor) hangs in its field
// descriptor; the record-level list (TqrFieldsValidationsDescriptor, whose
// members must be record-level rules) in the fields descriptor.  The
// validation engines apply the rules; these classes only describe them.
//
// Invariants:
//   1. Rule names are identifiers, unique in their list ignoring case.
//   2. A list holds only members of its GetValidationClass, whether added
//      or read from a stream.
//   3. Minimum and maximum values are in the field's native form: Validate
//      refuses bounds whose length is not the field's, so an engine never
//      reads a bound past its end.
//   4. An SQL check applies at the server only, whatever it is asked.
#pragma once

#include "dictionary/default_value_descriptors.h"
#include "dictionary/dictionary_item.h"
#include "dictionary/owned_item_list.h"
#include "foundation/qrllWideString.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qr {

class TqrKeyFieldDescriptor;

class TqrBaseFieldValidationDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseFieldValidationDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseFieldValidationDescriptorException)
 public:
  virtual TqrApplyAt GetApplyAt() const { return applyAt_; }
  virtual void SetApplyAt(TqrApplyAt value);
  // Checks the name (`qrErrInvalidName` (10068)), applies at the server only, joins the owner.
  virtual void Create(TqrObject* owner, const std::string& name);
  virtual uint32_t GetUnsupportedTypes() const { return qrBlobFieldTypes; }

  const std::string& GetName() const { return name_; }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // The field whose list holds this rule; null in the record-level list.
  TqrFieldDescriptor* FindFieldDescriptor() const;
  // `qrErrInvalidFieldDescriptor` (10001) when the rule's field has a type the class does not support.
  void CheckFieldType() const;
  void StoreApplyAt(TqrApplyAt value) { applyAt_ = value & qrApplyAtBoth; }

 private:
  using TqrDictionaryItem::Create;
  std::string name_;
  TqrApplyAt applyAt_ = qrApplyAtServer;
};

// The key field that says how values of the rule's field compare; it
// indexes the field above it (field number qrKeyFieldOfParent).
class TqrKeyFieldSlot {
 public:
  // Out of line: the key field's class is only declared here.
  TqrKeyFieldSlot();
  ~TqrKeyFieldSlot();
  TqrKeyFieldSlot(const TqrKeyFieldSlot&) = delete;
  TqrKeyFieldSlot& operator=(const TqrKeyFieldSlot&) = delete;

  TqrKeyFieldDescriptor* Get() const { return keyField_.get(); }
  TqrKeyFieldDescriptor* Replace(TqrDictionaryItem& owner, const ClassInfo* cls);
  void Free();
  void Write(TqrWriter& writer, int32_t peerVersion) const;
  void Read(TqrReader& reader, TqrDictionaryItem& owner);

 private:
  qrOwned<TqrKeyFieldDescriptor> keyField_;
};

class TqrMinMaxValidationDescriptor : public TqrBaseFieldValidationDescriptor {
  QR_DESCRIPTOR_CLASS(TqrMinMaxValidationDescriptor, TqrBaseFieldValidationDescriptor)
  QR_ITEM_EXCEPTION(EqrMinMaxValidationDescriptorException)
 public:
  using Bound = std::optional<std::vector<uint8_t>>;

  // Replaces the key field by a new one of the class (default
  // TqrKeyFieldDescriptor).
  TqrKeyFieldDescriptor* CreateKeyField(const ClassInfo* cls = nullptr);
  TqrKeyFieldDescriptor* GetKeyField() const { return keyField_.Get(); }

  const Bound& GetMinimum() const { return minimum_; }
  const Bound& GetMaximum() const { return maximum_; }
  // Native bytes of the field's length (`qrErrInvalidParameter` (9986) for another length), or none.
  void SetMinimum(Bound value);
  void SetMaximum(Bound value);
  // The same from a Variant in the field's type; Null or Empty removes the
  // bound.
  void SetMinimumValue(const Variant& value);
  void SetMaximumValue(const Variant& value);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  void SetBound(Bound& bound, Bound value);
  Bound ValueBytes(const Variant& value);
  Bound minimum_;
  Bound maximum_;
  TqrKeyFieldSlot keyField_;
};

class TqrNoChangeValidationDescriptor : public TqrBaseFieldValidationDescriptor {
  QR_DESCRIPTOR_CLASS(TqrNoChangeValidationDescriptor, TqrBaseFieldValidationDescriptor)
  QR_ITEM_EXCEPTION(EqrNoChangeValidationDescriptorException)
 public:
  TqrKeyFieldDescriptor* CreateKeyField(const ClassInfo* cls = nullptr);
  TqrKeyFieldDescriptor* GetKeyField() const { return keyField_.Get(); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  TqrKeyFieldSlot keyField_;
};

// Base of the rules that look at a whole record.
class TqrBaseFieldsValidationDescriptor : public TqrBaseFieldValidationDescriptor {
  QR_CLASS(TqrBaseFieldsValidationDescriptor, TqrBaseFieldValidationDescriptor)
};

class TqrSqlCheckValidationDescriptor : public TqrBaseFieldsValidationDescriptor {
  QR_DESCRIPTOR_CLASS(TqrSqlCheckValidationDescriptor, TqrBaseFieldsValidationDescriptor)
  QR_ITEM_EXCEPTION(EqrSqlCheckValidationDescriptorException)
 public:
  TqrApplyAt GetApplyAt() const override { return TqrBaseFieldValidationDescriptor::GetApplyAt() & qrApplyAtServer; }
  void SetApplyAt(TqrApplyAt value) override;

  const TqrWideString& GetCheckCondition() const { return condition_; }
  void SetCheckCondition(const TqrWideString& condition);
  const std::string& GetErrorMessage() const { return message_; }
  void SetErrorMessage(const std::string& message);

  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  TqrWideString condition_;
  std::string message_;
};

class TqrFieldValidationsDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrFieldValidationsDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFieldValidationsDescriptorException)
 public:
  // The class every member must descend from.
  virtual const ClassInfo& GetValidationClass() const { return TqrBaseFieldValidationDescriptor::StaticClass(); }

  // Appends a new rule of the class (default GetValidationClass): `qrErrInvalidName` (10068) for
  // a bad name, `qrErrNameNotUnique` (10009) for a name in use, `qrErrInvalidParameter` (9986) for a class outside the list's.
  TqrBaseFieldValidationDescriptor* AddValidation(const std::string& name, const ClassInfo* cls = nullptr);
  int32_t FindValidation(std::string_view name) const;
  // A position out of range does nothing.
  void RemoveValidation(int32_t position);
  void ClearValidations();
  int32_t Count() const { return static_cast<int32_t>(validations_.size()); }
  TqrBaseFieldValidationDescriptor* GetValidation(int32_t i) const { return validations_.at(static_cast<size_t>(i)); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  void FreeValidations();
  TqrOwnedItemList<TqrBaseFieldValidationDescriptor> validations_;
};

class TqrFieldsValidationsDescriptor : public TqrFieldValidationsDescriptor {
  QR_DESCRIPTOR_CLASS(TqrFieldsValidationsDescriptor, TqrFieldValidationsDescriptor)
 public:
  const ClassInfo& GetValidationClass() const override { return TqrBaseFieldsValidationDescriptor::StaticClass(); }
};

}  // namespace qr
