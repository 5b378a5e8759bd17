// Validation engines: they apply a table's validation rules to a record that
// is about to be inserted (no old record) or modified (old record given).
//
// The validation descriptors (validation_descriptors.h) only describe the
// rules.  A TqrValidationsHandler, built once per cursor for one side
// (server or client), makes one group engine for the record-level rules and
// one per field that has rules or is required; each group holds one rule
// engine per rule that applies at the side.  Engine classes are found from
// descriptor class names ("Descriptor" -> "Engine") in three families: the
// record-level group, the field group and the rule engines.
//
//   handler = TqrValidationsHandler::CreateIfNeeded(fields, side, cursor);
//   if (handler) handler->ValidateRecord(oldRecordOrNull, newRecord);
//
// Order of evaluation: the record-level group first, then the fields in
// field order; within a group the required rule first (server only), then
// the rules in list order.  The first rule that fails raises its exception
// (`qrErrMinimumValidity` (9730), `qrErrMaximumValidity` (9731), `qrErrFieldRequired` (9732), `qrErrFieldReadOnly` (10502), `qrErrExpressionValidity` (9751), or `qrErrNotSupported` (12289) for an SQL rule without an SQL
// engine) and the later rules do not run.  Messages read
//   Field validation "<rule>" for field "<field>" failed: <text>
//   Fields validation "<rule>" failed: <text>      (record-level rules)
//
// SQL rules are evaluated by a check statement that the SQL engine installs
// (TqrBaseSqlCheckStatement::SetStatementClass); this module holds only its
// abstract side.
//
// Invariants:
//   1. The handler borrows the fields descriptor and its rule descriptors:
//      the dictionary outlives the handler.
//   2. A rule reads a record's field only within the field's present
//      length, and compares it only with bounds and a key field of that
//      same shape; a rule whose field changed type or length since the rule
//      was made fails with `qrErrInvalidFieldDescriptor` (10001) instead of reading the wrong bytes.
//   3. No SQL condition passes without being evaluated.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdKeyFieldEngineBase.h"
#include "dictionary/rule_cursor.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/engine_registry.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrLocaleDescriptor;
class TqrBaseFieldValidationEngine;

QR_DECLARE_EXCEPTION(EqrBaseValidationsEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrFieldsValidationsEngineException, EqrBaseValidationsEngineException);
QR_DECLARE_EXCEPTION(EqrFieldValidationsEngineException, EqrBaseValidationsEngineException);
QR_DECLARE_EXCEPTION(EqrBaseValidationEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseFieldValidationEngineException, EqrBaseValidationEngineException);
QR_DECLARE_EXCEPTION(EqrBaseFieldsValidationEngineException, EqrBaseFieldValidationEngineException);
QR_DECLARE_EXCEPTION(EqrNotNullValidationEngineException, EqrBaseFieldValidationEngineException);
QR_DECLARE_EXCEPTION(EqrMinMaxValidationEngineException, EqrBaseFieldValidationEngineException);
QR_DECLARE_EXCEPTION(EqrNoChangeValidationEngineException, EqrBaseFieldValidationEngineException);
QR_DECLARE_EXCEPTION(EqrSqlCheckValidationEngineException, EqrBaseFieldsValidationEngineException);
QR_DECLARE_EXCEPTION(EqrBaseSqlCheckStatementException, EqrBaseException);

// Lets a rule engine class name the exception class it raises.
#define QR_VALIDATION_EXCEPTION(Exc)                                          \
 public:                                                                      \
  using ExceptionType = Exc;                                                  \
  void ThrowException(int32_t code, const std::string& text) const override { \
    throw Exc(code, std::string_view(text));                                  \
  }                                                                           \
                                                                              \
 private:

// ---- group engines -------------------------------------------------------------------

class TqrBaseValidationsEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseValidationsEngine, TqrBaseRegisterableEngine)
 public:
  using ExceptionType = EqrBaseValidationsEngineException;
  // Raises the first failing rule's exception.
  virtual void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) = 0;
  virtual bool IsEmpty() const = 0;

  TqrFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }

 protected:
  // A rule engine for descriptor at side, or null when it does not apply
  // there; `qrErrUnsupportedEngine` (15503) when its class is not registered or not below base.
  TqrBaseFieldValidationEngine* MakeRuleEngine(TqrBaseFieldValidationDescriptor* descriptor, TqrRuleSide side,
                                               IqrRuleCursor* cursor, const ClassInfo& base);
  void SetFieldsDescriptor(TqrFieldsDescriptor* fields) { fields_ = fields; }

 private:
  TqrFieldsDescriptor* fields_ = nullptr;
};

// The record-level rules (the fields descriptor's list).
class TqrFieldsValidationsEngine : public TqrBaseValidationsEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldsValidationsEngine, TqrBaseValidationsEngine,
                        []() -> TqrObject* { return create<TqrFieldsValidationsEngine>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFieldsValidationsEngineException;
  virtual void Create(TqrFieldsDescriptor& fields, TqrFieldsValidationsDescriptor& descriptor, TqrRuleSide side,
                      IqrRuleCursor* cursor);
  void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) override;
  bool IsEmpty() const override { return rules_.empty(); }
  TqrFieldsValidationsDescriptor* GetDescriptor() const { return descriptor_; }
  void BeforeDestruction() override;

 private:
  TqrFieldsValidationsDescriptor* descriptor_ = nullptr;
  std::vector<qrOwned<TqrBaseFieldValidationEngine>> rules_;
};

// One field's rules; a required field without rules has no descriptor.
class TqrFieldValidationsEngine : public TqrBaseValidationsEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldValidationsEngine, TqrBaseValidationsEngine,
                        []() -> TqrObject* { return create<TqrFieldValidationsEngine>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFieldValidationsEngineException;
  virtual void Create(TqrFieldsDescriptor& fields, int32_t fieldNo, TqrFieldValidationsDescriptor* descriptor,
                      TqrRuleSide side, IqrRuleCursor* cursor);
  void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) override;
  bool IsEmpty() const override { return rules_.empty(); }
  TqrFieldDescriptor* GetFieldDescriptor() const { return field_; }
  int32_t GetFieldNumber() const { return fieldNo_; }
  TqrFieldValidationsDescriptor* GetDescriptor() const { return descriptor_; }
  void BeforeDestruction() override;

 private:
  TqrFieldDescriptor* field_ = nullptr;
  int32_t fieldNo_ = -1;
  TqrFieldValidationsDescriptor* descriptor_ = nullptr;
  std::vector<qrOwned<TqrBaseFieldValidationEngine>> rules_;
};

// ---- rule engines --------------------------------------------------------------------

class TqrBaseValidationEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseValidationEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseValidationEngineException;
  // The second half of construction: the group (borrowed), the rule's
  // descriptor (borrowed; null for the required rule) and the cursor (may be
  // null).
  virtual void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
                      IqrRuleCursor* cursor);

  TqrBaseValidationsEngine* GetGroup() const { return group_; }
  TqrBaseFieldValidationDescriptor* GetDescriptor() const { return descriptor_; }
  const std::string& GetName() const { return name_; }
  IqrRuleCursor* GetCursor() const { return cursor_; }

 protected:
  void SetName(const std::string& name) { name_ = name; }

 private:
  TqrBaseValidationsEngine* group_ = nullptr;
  TqrBaseFieldValidationDescriptor* descriptor_ = nullptr;
  std::string name_;
  IqrRuleCursor* cursor_ = nullptr;
};

class TqrBaseFieldValidationEngine : public TqrBaseValidationEngine {
  QR_CLASS(TqrBaseFieldValidationEngine, TqrBaseValidationEngine)
 public:
  using ExceptionType = EqrBaseFieldValidationEngineException;
  void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
              IqrRuleCursor* cursor) override;

  // Raises the class's exception with code and text (GetExceptionClass).
  virtual void ThrowException(int32_t code, const std::string& text) const = 0;
  // The text after "failed: "; the code's standard message by default.
  virtual std::string GetMessageText() const;
  // Raises the rule's failure with the message above.
  [[noreturn]] virtual void RaiseValidationError(int32_t code) const;
  // Field data point at the field's bytes in the record, null when the
  // record is absent or the field null.
  virtual void ValidateField(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                             const uint8_t* newRecord) = 0;

  // The field of the rule's group; empty in the record-level group.
  const std::string& GetFieldName() const { return fieldName_; }
  // The field the rule checks (null at record level).
  TqrFieldDescriptor* GetFieldDescriptor() const { return field_; }

 private:
  std::string fieldName_;
  TqrFieldDescriptor* field_ = nullptr;
};

class TqrBaseFieldsValidationEngine : public TqrBaseFieldValidationEngine {
  QR_CLASS(TqrBaseFieldsValidationEngine, TqrBaseFieldValidationEngine)
 public:
  using ExceptionType = EqrBaseFieldsValidationEngineException;
  virtual void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) = 0;
};

// The field must have a value: `qrErrFieldRequired` (9732).  Named "$required"; made for required
// fields on the server side.
class TqrNotNullValidationEngine : public TqrBaseFieldValidationEngine {
  QR_CLASS_WITH_FACTORY(TqrNotNullValidationEngine, TqrBaseFieldValidationEngine,
                        []() -> TqrObject* { return create<TqrNotNullValidationEngine>(); })
  QR_VALIDATION_EXCEPTION(EqrNotNullValidationEngineException)
 public:
  void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
              IqrRuleCursor* cursor) override;
  void ValidateField(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                     const uint8_t* newRecord) override;
};

// The key field engine through which a rule compares values of its field
// (the key field's order, case and locale), owned by the rule.
class TqrRuleKeyField {
 public:
  // Makes the engine; a rule whose key field cannot be compared is kept
  // and fails with `qrErrInvalidFieldDescriptor` (10001) when it is used.
  void Create(TqrKeyFieldDescriptor* keyField);
  // The engine, after checking that the field still has the type and length
  // it was made for; otherwise the rule fails with `qrErrInvalidFieldDescriptor` (10001).
  const TqrCompositeKeyFieldEngine& Checked(const TqrBaseFieldValidationEngine& rule) const;
  void Free() { engine_.reset(); }

 private:
  qrOwned<TqrCompositeKeyFieldEngine> engine_;
};

// A present new value lies within the bounds that are set: `qrErrMinimumValidity` (9730) below the
// minimum, `qrErrMaximumValidity` (9731) above the maximum.
class TqrMinMaxValidationEngine : public TqrBaseFieldValidationEngine {
  QR_CLASS_WITH_FACTORY(TqrMinMaxValidationEngine, TqrBaseFieldValidationEngine,
                        []() -> TqrObject* { return create<TqrMinMaxValidationEngine>(); })
  QR_VALIDATION_EXCEPTION(EqrMinMaxValidationEngineException)
 public:
  void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
              IqrRuleCursor* cursor) override;
  void ValidateField(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                     const uint8_t* newRecord) override;
  void BeforeDestruction() override;

 private:
  TqrRuleKeyField keyField_;
};

// On modify, a present value may not change or become null: `qrErrFieldReadOnly` (10502).  A null
// value may be set once.
class TqrNoChangeValidationEngine : public TqrBaseFieldValidationEngine {
  QR_CLASS_WITH_FACTORY(TqrNoChangeValidationEngine, TqrBaseFieldValidationEngine,
                        []() -> TqrObject* { return create<TqrNoChangeValidationEngine>(); })
  QR_VALIDATION_EXCEPTION(EqrNoChangeValidationEngineException)
 public:
  void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
              IqrRuleCursor* cursor) override;
  void ValidateField(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                     const uint8_t* newRecord) override;
  void BeforeDestruction() override;

 private:
  TqrRuleKeyField keyField_;
};

class TqrBaseSqlCheckStatement;

// An SQL condition that must not be False: `qrErrExpressionValidity` (9751) (or the rule's own error
// message).  Without an installed check statement class: `qrErrNotSupported` (12289).
class TqrSqlCheckValidationEngine : public TqrBaseFieldsValidationEngine {
  QR_CLASS_WITH_FACTORY(TqrSqlCheckValidationEngine, TqrBaseFieldsValidationEngine,
                        []() -> TqrObject* { return create<TqrSqlCheckValidationEngine>(); })
  QR_VALIDATION_EXCEPTION(EqrSqlCheckValidationEngineException)
 public:
  void Create(TqrBaseValidationsEngine* group, TqrBaseFieldValidationDescriptor* descriptor,
              IqrRuleCursor* cursor) override;
  std::string GetMessageText() const override;
  void ValidateField(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData,
                     const uint8_t* newRecord) override;
  void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord) override;
  void BeforeDestruction() override;

  TqrBaseSqlCheckStatement* GetStatement() const { return statement_.get(); }

 private:
  qrOwned<TqrBaseSqlCheckStatement> statement_;
};

// ---- SQL check statement -------------------------------------------------------------

// The SQL engine's side of a check rule: it parses the condition when made
// and evaluates it during Check, reading values through ResolveName and
// GetValue.  In a field's rule NEW and OLD name the checked field's new and
// old value; elsewhere OLD$X names field X of the old record.
class TqrBaseSqlCheckStatement : public TqrObject {
  QR_CLASS(TqrBaseSqlCheckStatement, TqrObject)
 public:
  using ExceptionType = EqrBaseSqlCheckStatementException;

  // Handles of the checked field's new and old value.
  static constexpr int32_t kNewValueHandle = 65535;
  static constexpr int32_t kOldValueHandle = 131071;
  static constexpr int32_t kOldRecordOffset = 65536;

  virtual bool CanReadBlobs() { return false; }
  // A BLOB field's value (Null here).
  virtual void ReadBlob(TqrFieldDescriptor& field, bool fromOldRecord, uint64_t blobNumber, Variant& value);
  // False only when the condition is False.
  virtual bool Evaluate() = 0;
  // The second half of construction; field is null for a record-level
  // condition, cursor may be null.  Descendants parse the condition here.
  virtual void Create(TqrFieldsDescriptor& fields, TqrFieldDescriptor* field, IqrRuleCursor* cursor,
                      const TqrWideString& condition);

  // A handle for a name (upper-cased first), or a negative value for an
  // unknown name or a BLOB field that cannot be read.
  [[nodiscard]] int32_t ResolveName(std::string_view name, TqrFieldType& type, int32_t& units, int32_t& decimals,
                                    TqrLocaleDescriptor*& locale);
  // The value behind a handle for the check under way; Null when absent.
  void GetValue(int32_t handle, Variant& value);
  // Evaluate for the records (any may be null); an error while evaluating
  // counts as False.
  bool Check(const uint8_t* oldData, const uint8_t* oldRecord, const uint8_t* newData, const uint8_t* newRecord);

  TqrFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }
  TqrFieldDescriptor* GetFieldDescriptor() const { return field_; }
  IqrRuleCursor* GetCursor() const { return cursor_; }
  // Whether a check is under way for an existing record (a modify).
  bool HasOldRecord() const { return oldRecord_ != nullptr; }

  static const ClassInfo* GetStatementClass();
  // A class that is not a TqrBaseSqlCheckStatement with a factory raises
  // `qrErrInvalidParameter` (9986); null clears.
  static void SetStatementClass(const ClassInfo* cls);

 private:
  void FieldValue(TqrFieldDescriptor& field, const uint8_t* data, bool fromOld, Variant& value);

  TqrFieldsDescriptor* fields_ = nullptr;
  TqrFieldDescriptor* field_ = nullptr;
  IqrRuleCursor* cursor_ = nullptr;
  const uint8_t* oldRecord_ = nullptr;
  const uint8_t* oldData_ = nullptr;
  const uint8_t* newRecord_ = nullptr;
  const uint8_t* newData_ = nullptr;
};

// ---- handler -------------------------------------------------------------------------

// The validations of one table for one side.  Build it when a cursor opens
// its table and keep it with the cursor; it is used by one thread at a time.
class TqrValidationsHandler : public TqrObject {
  QR_CLASS(TqrValidationsHandler, TqrObject)
 public:
  // A handler over the record-level rules and every field with rules or a
  // required flag that apply at side, or null when there is none.  Raises
  // `qrErrUnsupportedEngine` (15503) for a rule whose engine is not registered.
  static TqrValidationsHandler* CreateIfNeeded(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor);

  // oldRecord null for an insert, the stored record for a modify.  Raises the
  // first failing rule's exception; returns when every rule passes.
  void ValidateRecord(const uint8_t* oldRecord, const uint8_t* newRecord);

  // The group of field number, or null.
  TqrFieldValidationsEngine* GetFieldGroup(int32_t number) const;
  TqrFieldsValidationsEngine* GetRecordGroup() const { return recordGroup_; }
  int32_t GroupCount() const { return static_cast<int32_t>(groups_.size()); }

  void BeforeDestruction() override;

 private:
  void Build(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor);

  TqrFieldsDescriptor* fields_ = nullptr;
  std::vector<qrOwned<TqrBaseValidationsEngine>> groups_;
  std::vector<TqrFieldValidationsEngine*> slots_;  // per field, borrowed
  TqrFieldsValidationsEngine* recordGroup_ = nullptr;
};

}  // namespace qr
