// The evaluation context one execution carries through a statement tree:
// local variables, the stack of execution scopes behind BREAK, CONTINUE and
// RETURN, the statement timestamp, row counts, the handlers through which a
// filter or check statement answers the columns of its record, the "?"
// values and the statement options.
//
// Owns: the variable values and scopes; variable definitions, the
// parameter list, the option source and the handlers' user data are
// borrowed.
// Invariants:
//  1. Names stay sorted (ASCII case folded) and Values[i] belongs to
//     Names[i].
//  2. Scopes exist only between the first PushScope and the last PopScope;
//     the scope operations need one (a consistency error otherwise).
#pragma once

#include "foundation/datetime.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrSqlParmDef;

// One execution scope: a routine body or outermost block (kind 0), a
// nested block (1) or a loop body (2).
class TqrSqlExecScope : public TqrObject {
  QR_CLASS(TqrSqlExecScope, TqrObject)
 public:
  enum TKind : uint8_t { Routine = 0, Nested = 1, Loop = 2 };
  explicit TqrSqlExecScope(uint8_t kind = Routine) : Kind(kind) {}

  int32_t StatementIndex = -1;
  int32_t StatementCount = -1;
  uint8_t Kind = Routine;
  bool Left = false;
};

// A "?" value with its type and locale.
struct TqrSqlParamValue {
  Variant Value;
  TqrFieldType DataType = TqrFieldType::qrtInt32;
  uint32_t Locale = 0;
  bool Set = false;
};

// Answers a column name of the record a filter or check reads: its index
// or -1, with its type, locale (0: none), decimals and units.
using TqrSqlOuterColumnResolver = int32_t (*)(void* userData, std::string_view name, TqrFieldType& type,
                                              uint32_t& locale, int32_t& decimals, int32_t& units);
// The value of the column at index in the current record.
using TqrSqlOuterValueHandler = void (*)(void* userData, int32_t index, Variant& value);

// The statement options in force (cursor, database, session); an absent
// option answers false.
class TqrSqlOptionSource {
 public:
  virtual ~TqrSqlOptionSource() = default;
  virtual bool GetOption(std::string_view name, std::string& value) const = 0;
};

class TqrSqlContext : public TqrObject {
  QR_CLASS(TqrSqlContext, TqrObject)
 public:
  TqrSqlContext(uint32_t defaultLocale, TDateTime timestamp)
      : Timestamp(timestamp), DefaultLocale(defaultLocale), RunSerial(NewRunSerial()) {}
  ~TqrSqlContext() override;

  // Copies the definitions (borrowed), one Null value each, then each
  // variable's default.
  void DeclareVariables(const std::vector<TqrSqlParmDef*>& definitions);
  void SetVariableDefault(std::string_view name);
  // The value slot of the variable, or null; definition receives its
  // definition.
  Variant* FindVariable(std::string_view name, TqrSqlParmDef** definition = nullptr);
  void GetValue(std::string_view name, Variant& value);
  void SetValue(std::string_view name, const Variant& value);
  // The variable's locale; 0 for an undeclared name or none.
  uint32_t GetVariableLocale(std::string_view name);

  void PushScope(std::unique_ptr<TqrSqlExecScope> scope);
  void PopScope();
  bool HasScope() const { return !Scopes.empty(); }
  void SetStatementCount(int32_t count);
  // Adds 1 to the innermost scope's index: true while it is below the count.
  bool NextStatement();
  int32_t CurrentIndex();
  bool ExitRequested();
  // Also starts a new statement run: the kept results of uncorrelated
  // sub-queries are built again.
  void RefreshTimestamp();
  void Break();
  void Continue();
  void Return();

  // The "?" value at index (0-based); "Error: Attempt to get parameter on
  // non-parameterized query" when none was set.
  const TqrSqlParamValue& GetParam(int32_t index) const;
  bool HasParam(int32_t index) const;
  // An option of the statement's chain; false when absent.
  bool GetOption(std::string_view name, std::string& value) const;

  // Fields, in their order.
  std::vector<Variant> Values;
  std::vector<TqrSqlParmDef*> Names;
  std::vector<std::unique_ptr<TqrSqlExecScope>> Scopes;
  TqrSqlOuterColumnResolver OuterColumnResolver = nullptr;
  TqrSqlOuterValueHandler OuterValueHandler = nullptr;
  void* OuterUserData = nullptr;
  // The row action INSERTING, UPDATING and DELETING read: 1 insert, 2
  // update, 3 delete; a CHECK's evaluation sets it.
  uint8_t RecordState = 0;
  TDateTime Timestamp = 0;
  int32_t RowsAffected = 0;
  int32_t RowsRead = 0;
  bool FilterMode = false;
  uint32_t DefaultLocale = 0;
  bool ArgumentEvaluation = false;
  // The text of the error a CATCH handles (UTF-8), read by ERROR_MESSAGE;
  // empty outside a CATCH.
  std::string ErrorMessage;
  // Borrowed: the batch's "?" values and the option chain.
  const std::vector<TqrSqlParamValue>* Parameters = nullptr;
  const TqrSqlOptionSource* Options = nullptr;
  // The statement run under way, unique in the process.
  uint64_t RunSerial = 0;
  // Set by a query that handed its result out through KeptResultCursor
  // and kept the result's table (identity only) for its next run;
  // KeptResultRefilled when that table is the one it kept the run before,
  // filled again with its dictionary unchanged.  Cleared before each
  // statement of a batch.
  const void* KeptResult = nullptr;
  const void* KeptResultCursor = nullptr;
  bool KeptResultRefilled = false;
  static uint64_t NewRunSerial();

 private:
  int32_t IndexOf(std::string_view name) const;
  TqrSqlExecScope& Innermost();
};

}  // namespace qr
