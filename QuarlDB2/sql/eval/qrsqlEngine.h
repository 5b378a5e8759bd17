// SqlRowEvaluator: one condition or value expression prepared once and
// evaluated per record, without a database.  Filter and CHECK statements,
// qrtool sql-eval and the benchmarks use it.
//
// The text is wrapped as the filter statement wraps it ("SELECT * FROM x
// WHERE " + text + ";"), parsed, and its names bound to the record's fields
// (qualified by nothing or "x") through the context's outer-column hooks;
// local variables shadow fields.
//
// Owns: the parsed batch with its token list and the context.
// Invariants:
//  1. Error positions ("line L, pos P") count from the start of the text
//     given, never from the wrapped text.
//  2. A record is read only during Evaluate/GetValue, by field index.
#pragma once

#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/qrsdValidationEngine.h"
#include "foundation/datetime.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/tree/qrSqlContext.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrSqlBlock;
class TqrSqlDatabaseProxy;
class TqrSqlCondExp;
class TqrSqlSELECT;
class TTokenList;

// One field of the record: name, type, size, decimals (a fixed CHAR has
// decimals above 0) and locale (0: none).
struct SqlRowField {
  std::string Name;
  TqrFieldType Type = TqrFieldType::qrtInt32;
  int32_t Size = 0;
  int32_t Decimals = 0;
  uint32_t Locale = 0;
};

// The values of one record in field order.
using SqlRowValues = std::vector<Variant>;

class TqrSqlAggregate;
class TqrSqlSimpleExpression;

// What the text is: a condition (a filter's WHERE) or one select item
// ("SELECT text FROM x"), which may hold aggregates.
enum class SqlEvalKind : uint8_t { Condition, SelectItem };

class SqlRowEvaluator {
 public:
  // Parses the text; syntax errors are raised here.  Binding happens in
  // Prepare.
  SqlRowEvaluator(std::u16string_view text, std::vector<SqlRowField> fields, uint32_t defaultLocale = 0,
                  TDateTime timestamp = 0, SqlEvalKind kind = SqlEvalKind::Condition);
  // 8-bit text, one character per byte.
  SqlRowEvaluator(std::string_view text, std::vector<SqlRowField> fields, uint32_t defaultLocale = 0,
                  TDateTime timestamp = 0, SqlEvalKind kind = SqlEvalKind::Condition);
  ~SqlRowEvaluator();
  SqlRowEvaluator(const SqlRowEvaluator&) = delete;
  SqlRowEvaluator& operator=(const SqlRowEvaluator&) = delete;

  // The number of "?" in the text.
  int32_t ParamCount() const;
  // The "?" values in order (before Prepare).
  void SetParams(std::vector<TqrSqlParamValue> params);
  // Local variables (definitions borrowed for the evaluator's life).
  void DeclareVariables(const std::vector<TqrSqlParmDef*>& definitions);
  void SetOptions(const TqrSqlOptionSource* options) { context_->Options = options; }
  TqrSqlContext& Context() { return *context_; }
  // The database proxy the statement's tables come from (borrowed).
  void SetDatabase(TqrSqlDatabaseProxy* database);
  // The record comes through these hooks instead of the rows given to
  // Evaluate and GetValue (a dictionary filter or rule reads its own).
  void UseRecordHooks(TqrSqlOuterColumnResolver resolver, TqrSqlOuterValueHandler values, void* userData);
  // The wrapped statement (its WHERE holds the condition).
  TqrSqlSELECT* Select() const { return select_; }

  // Rewrites the condition as a statement's Reduce does, until nothing
  // changes (before Prepare); true when it changed.
  bool Reduce();
  // The condition's SQL text as it stands, blanks trimmed.
  std::u16string ConditionText() const;
  // The wrapping batch (its plan log shows the Reduce steps).
  TqrSqlBlock* Batch() const { return batch_.get(); }

  // Binds the names and checks the types; idempotent.
  void Prepare();
  // The type of the value: qrtBoolean for a condition.
  TqrFieldType DataType();
  // The truth of the condition for the record (a bare value read as truth).
  uint8_t Evaluate(const SqlRowValues& row);
  // The value for the record: Boolean or Null for a condition.
  void GetValue(const SqlRowValues& row, Variant& value);

  // A select item's value over all the rows as one group: every aggregate
  // starts the group, accumulates each row in order, and the item is then
  // read.  A column outside an aggregate is refused at Prepare ("Invalid
  // column reference"), since one group has no current row.
  void GetGroupValue(const std::vector<SqlRowValues>& rows, Variant& value);

 private:
  static int32_t ResolveField(void* self, std::string_view name, TqrFieldType& type, uint32_t& locale,
                              int32_t& decimals, int32_t& units);
  static void FieldValue(void* self, int32_t index, Variant& value);
  void PrepareItem();
  template <class F>
  auto Guarded(F&& f) -> decltype(f());

  std::vector<SqlRowField> fields_;
  int32_t wrapShift_ = 0;
  TqrSqlSimpleExpression* item_ = nullptr;
  std::vector<TqrSqlAggregate*> aggregates_;
  std::unique_ptr<TTokenList> tokens_;
  qrOwned<TqrSqlBlock> batch_;
  TqrSqlSELECT* select_ = nullptr;
  TqrSqlCondExp* condition_ = nullptr;
  std::unique_ptr<TqrSqlContext> context_;
  std::vector<TqrSqlParamValue> params_;
  const SqlRowValues* row_ = nullptr;
  bool prepared_ = false;
};

// Moves positions "line 1, pos P" (and "line 1 pos P") of a message about
// the wrapped text back by the wrapper's length.
std::string qrSqlUnwrapPositions(std::string_view message, int32_t prefixLength);

}  // namespace qr

// ---------------------------------------------------------------------------
// The SQL conditions of the dictionary: a cursor's record filter and CHECK
// rules.  Both wrap the condition as a filter does and read the record
// through the base classes' ResolveName and GetValue; statement options
// (NONSTRICTASSIGNMENT and the like) come from the cursor's chain: the
// cursor's own, then its database's, then its session's.  The SQL module
// installs them when it starts (only where no class is installed yet) and
// removes them when it ends (only while they are still the installed ones).

namespace qr {

class TqrSqlFilterStatement : public TqrBaseSqlFilterStatement {
  QR_CLASS_WITH_FACTORY(TqrSqlFilterStatement, TqrBaseSqlFilterStatement,
                        []() -> TqrObject* { return create<TqrSqlFilterStatement>(); })
 public:
  // Parses and binds the condition; a text that is not one stand-alone
  // condition is refused ("The statement \"%s\" cannot be used as a
  // stand-alone SQL filter statement").
  void Create(IqrFieldsSource* source, const TqrWideString& condition) override;
  // True only when the condition is True.
  bool Evaluate() override;

 private:
  std::unique_ptr<TqrSqlOptionSource> options_;  // outlives the evaluator
  std::unique_ptr<SqlRowEvaluator> evaluator_;
};

class TqrSqlCheckStatement : public TqrBaseSqlCheckStatement {
  QR_CLASS_WITH_FACTORY(TqrSqlCheckStatement, TqrBaseSqlCheckStatement,
                        []() -> TqrObject* { return create<TqrSqlCheckStatement>(); })
 public:
  void Create(TqrFieldsDescriptor& fields, TqrFieldDescriptor* field, IqrRuleCursor* cursor,
              const TqrWideString& condition) override;
  // False only when the condition is False; the context's record state is
  // 2 while a stored record is modified, else 1.
  bool Evaluate() override;

 private:
  std::unique_ptr<TqrSqlOptionSource> options_;  // outlives the evaluator
  std::unique_ptr<SqlRowEvaluator> evaluator_;
};

// Installs and removes the two classes with the dictionary, and the
// question the table proxies ask their check constraints.
void qrInstallSqlRuleStatements();
void qrUninstallSqlRuleStatements();
// Whether the check condition reads the table (column empty) or that
// column of it: the condition is parsed as "SELECT * FROM x WHERE
// condition;" (syntax errors raise with their positions in that text) and
// its WHERE asked; a column without qualifier is the check's own table's.
bool qrSqlCheckReferences(const std::u16string& condition, std::string_view table, std::string_view column);

}  // namespace qr
