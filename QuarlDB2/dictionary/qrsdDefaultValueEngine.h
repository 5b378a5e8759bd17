// Default-value engines: they write a field's default value into a record
// buffer that is being inserted or modified.
//
// Each field's default-value descriptor (default_value_descriptors.h) names
// its engine: the descriptor's class name with "Descriptor" replaced by
// "Engine", found in the default-value engine family.  A
// TqrDefaultValueHandler, built once per cursor for one side (server or
// client), holds the engines of every field whose default applies at that
// side and fills records:
//
//   handler = TqrDefaultValueHandler::CreateIfNeeded(fields, side, cursor);
//   if (handler) handler->ApplyInsertDefaults(record);   // or ...Modify...
//
// Invariants:
//   1. The handler and its engines borrow the fields descriptor and its
//      default-value descriptors: the dictionary outlives the handler.
//   2. Defaults that only fill null fields run before those that overwrite
//      present values, each group in field order.
//   3. An engine writes only within its field's fdLength bytes; a constant
//      whose stored value no longer fits the field raises `qrErrInvalidFieldTransformation` (10002) instead of
//      writing a value of the wrong shape.
//   4. A field an engine could not fill (no GUID, say) is left null.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/rule_cursor.h"
#include "foundation/engine_registry.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseDefaultValueEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrConstDefaultValueEngineException, EqrBaseDefaultValueEngineException);
QR_DECLARE_EXCEPTION(EqrCurrentDateTimeDefaultValueEngineException, EqrBaseDefaultValueEngineException);
QR_DECLARE_EXCEPTION(EqrCurrentUserDefaultValueEngineException, EqrBaseDefaultValueEngineException);
QR_DECLARE_EXCEPTION(EqrAutoGuidDefaultValueEngineException, EqrBaseDefaultValueEngineException);
QR_DECLARE_EXCEPTION(EqrEmptyDefaultValueEngineException, EqrBaseDefaultValueEngineException);

class TqrBaseDefaultValueEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseDefaultValueEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseDefaultValueEngineException;

  // The second half of construction: keeps the descriptor and its field
  // (both borrowed); cursor may be null.
  virtual void Create(const TqrBaseDefaultValueDescriptor& descriptor, IqrRuleCursor* cursor);
  // Writes the value at field (the field's bytes in a record buffer, fdLength
  // of them); false when no value could be made.
  virtual bool GetValue(uint8_t* field) = 0;

  const TqrBaseDefaultValueDescriptor* GetDescriptor() const { return descriptor_; }
  TqrFieldDescriptor* GetFieldDescriptor() const { return field_; }

  // The engine of the descriptor's class, created for it (owned by the
  // caller); EqrBaseDefaultValueEngineException `qrErrUnsupportedEngine` (15503) "Unknown DefaultValue
  // engine: "<name>"" when none is registered.
  static TqrBaseDefaultValueEngine* CreateForDescriptor(const TqrBaseDefaultValueDescriptor& descriptor,
                                                        IqrRuleCursor* cursor);

 protected:
  IqrRuleCursor* GetCursor() const { return cursor_; }

 private:
  const TqrBaseDefaultValueDescriptor* descriptor_ = nullptr;
  TqrFieldDescriptor* field_ = nullptr;
  IqrRuleCursor* cursor_ = nullptr;
};

// The descriptor's stored constant.
class TqrConstDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrConstDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrConstDefaultValueEngine>(); })
 public:
  using ExceptionType = EqrConstDefaultValueEngineException;
  // `qrErrInvalidFieldTransformation` (10002) when the value cannot be brought to the field's present shape.
  bool GetValue(uint8_t* field) override;
};

// The present date (qrtDate), time of day (qrtTime) or both (qrtDateTime) in
// the field's stored form, from the cursor's clock (the machine's without a
// cursor).  Other field types get nothing written and answer true.
class TqrCurrentDateTimeDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrCurrentDateTimeDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrCurrentDateTimeDefaultValueEngine>(); })
 public:
  using ExceptionType = EqrCurrentDateTimeDefaultValueEngineException;
  bool GetValue(uint8_t* field) override;
};

// The session's user name, taken once when the engine is made.
class TqrCurrentUserDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrCurrentUserDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrCurrentUserDefaultValueEngine>(); })
 public:
  using ExceptionType = EqrCurrentUserDefaultValueEngineException;
  void Create(const TqrBaseDefaultValueDescriptor& descriptor, IqrRuleCursor* cursor) override;
  bool GetValue(uint8_t* field) override;

 private:
  std::vector<uint8_t> value_;  // the name in the field's native form
};

// A new random GUID.
class TqrAutoGuidDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrAutoGuidDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrAutoGuidDefaultValueEngine>(); })
 public:
  using ExceptionType = EqrAutoGuidDefaultValueEngineException;
  bool GetValue(uint8_t* field) override;
};

// Zero bytes over the field: the empty string, zero, false.
class TqrEmptyDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrEmptyDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrEmptyDefaultValueEngine>(); })
 public:
  using ExceptionType = EqrEmptyDefaultValueEngineException;
  bool GetValue(uint8_t* field) override;
};

// The default values of one table for one side.  Build it when a cursor
// opens its table and keep it with the cursor; it is used by one thread at
// a time.
class TqrDefaultValueHandler : public TqrObject {
  QR_CLASS(TqrDefaultValueHandler, TqrObject)
 public:
  // A handler over every field whose default applies at side, or null when
  // there is none.  Raises `qrErrUnsupportedEngine` (15503) for a default whose engine is not
  // registered.  fields (and its descriptors) and cursor (may be null) must
  // outlive the handler.
  static TqrDefaultValueHandler* CreateIfNeeded(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor);

  // Fill the defaults into a record buffer laid out by the fields descriptor
  // that is about to be inserted / modified: first the defaults that fill
  // null fields, then those that overwrite.  Raises what an engine raises
  // (`qrErrInvalidFieldTransformation` (10002) for a constant that no longer fits); fields filled before that
  // keep their new values.
  void ApplyInsertDefaults(uint8_t* record);
  void ApplyModifyDefaults(uint8_t* record);

  // The engine of field number, or null.
  TqrBaseDefaultValueEngine* GetFieldEngine(int32_t number) const;
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }

  void BeforeDestruction() override;

 private:
  void Build(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor);
  void Apply(const std::vector<int32_t>& whenNull, const std::vector<int32_t>& always, uint8_t* record);
  void Fill(int32_t number, uint8_t* record);

  TqrFieldsDescriptor* fields_ = nullptr;
  std::vector<qrOwned<TqrBaseDefaultValueEngine>> engines_;
  std::vector<TqrBaseDefaultValueEngine*> slots_;  // per field, borrowed
  // Field numbers, in field order.
  std::vector<int32_t> insertWhenNull_, insertAlways_, modifyWhenNull_, modifyAlways_;
};

}  // namespace qr
