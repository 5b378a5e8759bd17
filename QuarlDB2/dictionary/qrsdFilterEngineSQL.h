// The SQL filter: a record filter given as the text of an SQL condition (what
// follows WHERE), evaluated by the SQL engine.
//
// Descriptor body after the class name (little-endian):
//   [0] version: 2 when written; 1 is also read (1 byte)
//   [1] length n of the text in characters (signed 32-bit)
//   [5] version 1: n bytes of 8-bit text in the default code page;
//       version 2: n UTF-16 code units
//
// The dictionary cannot evaluate SQL.  The SQL engine, when it starts,
// installs its statement class (a descendant of TqrBaseSqlFilterStatement)
// with SetStatementClass and clears it when it ends.  Without one, making an
// SQL filter engine is refused with `qrErrNotSupported` (12289) "Capability not supported.", so no
// record ever passes a condition nobody evaluated.
//
// Invariants:
//   1. The condition text reaches the statement whole and unchanged; the
//      statement is the only place it is parsed.
//   2. A record passes only when the statement answers True; an error while
//      evaluating rejects the record.
//   3. A body is read only within the stream: a length beyond what the
//      stream holds is refused (`qrErrStreamVersion` (15498)) before anything is allocated.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include <cstdint>

namespace qr {

class TqrLocaleDescriptor;

QR_DECLARE_EXCEPTION(EqrBaseSqlFilterDescriptorException, EqrBaseFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrSqlFilterDescriptorException, EqrBaseSqlFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseSqlFilterEngineException, EqrBaseFilterEngineException);
QR_DECLARE_EXCEPTION(EqrSqlFilterEngineException, EqrBaseSqlFilterEngineException);
QR_DECLARE_EXCEPTION(EqrBaseSqlFilterStatementException, EqrBaseException);

class TqrBaseSqlFilterDescriptor : public TqrBaseFilterDescriptor {
  QR_CLASS(TqrBaseSqlFilterDescriptor, TqrBaseFilterDescriptor)
 public:
  using ExceptionType = EqrBaseSqlFilterDescriptorException;
  // The second half of construction: the condition text.
  virtual void Create(const TqrWideString& condition) { condition_ = condition; }
  const TqrWideString& GetCondition() const { return condition_; }

 private:
  TqrWideString condition_;
};

class TqrSqlFilterDescriptor : public TqrBaseSqlFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrSqlFilterDescriptor, TqrBaseSqlFilterDescriptor,
                        []() -> TqrObject* { return create<TqrSqlFilterDescriptor>(); })
 public:
  using ExceptionType = EqrSqlFilterDescriptorException;
  // `qrErrStreamVersion` (15498) for a version other than 1 or 2, a negative length or a text cut
  // short.
  void Load(TStream& stream) override;
  // Always version 2.
  [[nodiscard]] int32_t Save(TStream& stream) const override;
};

// The SQL engine's side of a filter: it parses the condition when made and
// evaluates it for the record Match is given, reading values through
// ResolveName and GetValue.
class TqrBaseSqlFilterStatement : public TqrObject {
  QR_CLASS(TqrBaseSqlFilterStatement, TqrObject)
 public:
  using ExceptionType = EqrBaseSqlFilterStatementException;

  // The condition's value for the record being matched; True accepts it.
  virtual bool Evaluate() = 0;
  // The second half of construction: keeps the fields source (borrowed; it
  // outlives the statement).  Descendants parse the condition here and raise
  // on a syntax error.
  virtual void Create(IqrFieldsSource* source, const TqrWideString& condition);

  // The field number of a column name with its type, or the source's
  // negative answer; a BLOB column is -1 unless the source can deliver BLOB
  // values (a cursor can, a fields descriptor cannot).
  [[nodiscard]] int32_t ResolveName(std::string_view name, TqrFieldType& type, int32_t& units, int32_t& decimals,
                                    TqrLocaleDescriptor*& locale);
  // The field of the record being matched; Null outside Match.
  void GetValue(int32_t fieldNo, Variant& value);
  // Evaluate for record; any error while evaluating rejects the record.
  bool Match(const uint8_t* record);

  IqrFieldsSource* GetFieldsSource() const { return source_; }

  // The class the SQL engine installed (null when none): made by its factory
  // and Create.  Set once while modules start and stop.
  static const ClassInfo* GetStatementClass();
  // A class that is not a TqrBaseSqlFilterStatement with a factory raises
  // `qrErrInvalidParameter` (9986); null clears.
  static void SetStatementClass(const ClassInfo* cls);

 private:
  IqrFieldsSource* source_ = nullptr;
  const uint8_t* record_ = nullptr;
};

class TqrBaseSqlFilterEngine : public TqrBaseFilterEngine {
  QR_CLASS(TqrBaseSqlFilterEngine, TqrBaseFilterEngine)
 public:
  using ExceptionType = EqrBaseSqlFilterEngineException;
  // Takes the text and makes the installed statement: `qrErrNotSupported` (12289) without one.
  void Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) override;
  // A TqrSqlFilterDescriptor with the same text.
  TqrBaseFilterDescriptor* GetDescriptor() const override;
  // True when inactive or for a null record; else the statement's Match.
  bool MatchRecord(const uint8_t* record) override;
  void BeforeDestruction() override;

  const TqrWideString& GetCondition() const { return condition_; }
  TqrBaseSqlFilterStatement* GetStatement() const { return statement_.get(); }

 private:
  TqrWideString condition_;
  qrOwned<TqrBaseSqlFilterStatement> statement_;
};

class TqrSqlFilterEngine : public TqrBaseSqlFilterEngine {
  QR_CLASS_WITH_FACTORY(TqrSqlFilterEngine, TqrBaseSqlFilterEngine,
                        []() -> TqrObject* { return create<TqrSqlFilterEngine>(); })
 public:
  using ExceptionType = EqrSqlFilterEngineException;
};

}  // namespace qr
