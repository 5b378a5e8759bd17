// Running the test statements: ASSERT TABLE compares two tables of the
// statement's database, TRY ... CATCH hands an error to the first CATCH
// whose condition holds, SIGNAL raises a text of the script's own.
//
// Invariants:
//  1. ASSERT changes no data and closes every table it opened (sorted copies
//     included) on every path.
//  2. A TRY pops every execution scope it pushed, also when its statements
//     or its handler raise.
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlTest.h"
#include <cmath>
#include <memory>
#include <string>

namespace qr {

namespace {

// Pops the scope it pushed, on every path.
class TryScopeHold {
 public:
  explicit TryScopeHold(TqrSqlContext* context) : context_(context) {
    context_->PushScope(std::make_unique<TqrSqlExecScope>(TqrSqlExecScope::Routine));
  }
  ~TryScopeHold() { context_->PopScope(); }
  TryScopeHold(const TryScopeHold&) = delete;
  TryScopeHold& operator=(const TryScopeHold&) = delete;

 private:
  TqrSqlContext* context_;
};

// The value as ASSERT shows it in its message.
std::string AssertedValueText(const Variant& v) {
  if (v.IsEmptyOrNull()) return "<null>";
  try {
    return qrWideToUtf8(v.AsWideString());
  } catch (const Exception&) {
    return "<cannot convert to string>";
  }
}

std::u16string TrimBlanksRight(std::u16string text) {
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

// Two non-null values of fields of the same type.  A fixed CHAR field
// (declared decimals) compares without its trailing blanks; texts under
// different locales are not comparable and so differ.
bool SameAssertedValue(TqrSqlFieldProxy* f1, TqrSqlFieldProxy* f2, Variant a, Variant b) {
  const uint32_t l1 = f1->GetLocaleId(), l2 = f2->GetLocaleId();
  if (a.IsText() && b.IsText()) {
    if (l1 != l2) return false;
    if (f1->GetDecimals() != 0) a = TrimBlanksRight(a.AsWideString());
    if (f2->GetDecimals() != 0) b = TrimBlanksRight(b.AsWideString());
  }
  try {
    return VariantEquals(a, b, a.IsText() ? l1 : 0);
  } catch (const Exception&) {
    return false;
  }
}

// The failures carry `qrErrNoErrorCode` (15520), the code a client sees for
// an error without one, so that the text reaches it without decoration.
[[noreturn]] void FailAssertion(const std::string& text) { throw EqrSqlTestException(qrErrNoErrorCode, text); }

}  // namespace

// ---------------------------------------------------------------------------
// ASSERT

int32_t TqrSqlAssertion::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  TqrSqlDatabaseProxy* database = Database();
  if (database == nullptr) RaiseNotImplemented("ASSERT without a database");
  const std::string firstName = FirstTable.Get(), secondName = SecondTable.Get();
  qrOwned<TqrSqlTableProxy> first(database->OpenTable(this, "", "", false, 0, "", firstName));
  if (!first) RaiseCannotOpenTable(firstName);
  qrOwned<TqrSqlTableProxy> second(database->OpenTable(this, "", "", false, 0, "", secondName));
  if (!second) RaiseCannotOpenTable(secondName);

  const int32_t columns = first->GetFieldCount();
  if (columns != second->GetFieldCount()) FailAssertion("Column counts differ");
  for (int32_t k = 0; k < columns; ++k) {
    TqrSqlFieldProxy* a = first->FieldAt(k);
    TqrSqlFieldProxy* b = second->FieldAt(k);
    if (a->GetName() != b->GetName())
      FailAssertion(Format("The names of column #%d differs (%s <> %s)", {k, a->GetName(), b->GetName()}));
    if (a->FieldType() != b->FieldType()) FailAssertion(Format("The type of column #%d (%s) differs", {k, a->GetName()}));
    if (a->GetUnits() != b->GetUnits()) FailAssertion(Format("The size of column #%d (%s) differs", {k, a->GetName()}));
  }

  if (IgnoreOrder) {
    qrOwned<TqrSqlTableProxy> sorted(first->CreateSortedCopy(this));
    first = std::move(sorted);
    sorted.reset(second->CreateSortedCopy(this));
    second = std::move(sorted);
  }

  int64_t n1 = 0, n2 = 0;
  bool have1 = first->First(), have2 = second->First();
  while (have1 || have2) {
    if (have1) ++n1;
    if (have2) ++n2;
    if (have1 && have2) {
      for (int32_t k = 0; k < columns; ++k) {
        TqrSqlFieldProxy* a = first->FieldAt(k);
        TqrSqlFieldProxy* b = second->FieldAt(k);
        const bool nullA = a->IsNull(), nullB = b->IsNull();
        if (nullA && nullB) continue;
        Variant va, vb;
        if (!nullA) a->GetValue(va);
        if (!nullB) b->GetValue(vb);
        if (nullA || nullB || !SameAssertedValue(a, b, va, vb))
          FailAssertion(Format("Value of field %d (%s) differs in row %d (%s vs %s)",
                      {k, a->GetName(), n1, AssertedValueText(nullA ? Variant::Null() : va),
                       AssertedValueText(nullB ? Variant::Null() : vb)}));
      }
    }
    if (have1) have1 = first->Next();
    if (have2) have2 = second->Next();
    qrCheckTimeout();
  }
  // The given names, also for sorted copies: a copy's own name means nothing
  // to the script's reader.
  if (n1 != n2)
    FailAssertion(Format("Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
                {firstName, n1, secondName, n2}));
  return 0;
}

bool TqrSqlAssertion::ReferencesTable(std::string_view tableName) {
  return qrSameText(FirstTable.Get(), tableName) || qrSameText(SecondTable.Get(), tableName);
}

// ---------------------------------------------------------------------------
// TRY ... CATCH

void TqrSqlTRY::Bind(bool, TqrSqlContext* context) {
  for (int32_t i = 0; i < CatchBlocks.Count(); ++i) {
    TqrSqlCatchBlock* block = CatchBlocks.Get(i);
    if (!block->Condition || block->Condition->GetDataType(context) != TqrFieldType::qrtBoolean)
      FailAssertion("CATCH phrases must be Boolean expressions");
  }
}

int32_t TqrSqlTRY::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                           int32_t& rowsAffected) {
  std::unique_ptr<TqrSqlContext> own;
  if (context == nullptr) {
    own = std::make_unique<TqrSqlContext>(Database() ? Database()->Locale() : 0, 0);
    own->RefreshTimestamp();
    context = own.get();
  }
  int32_t result = 0;
  try {
    TryScopeHold scope(context);
    if (Block) {
      Block->SetDatabase(Database());
      result = Block->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
    }
    if (result != 0) throw EqrSqlTestException(result);
    return 0;
  } catch (const Exception& e) {
    // An engine error's own text (a SIGNAL's is exactly the signalled text),
    // without the decoration of its message.
    const auto* engine = dynamic_cast<const EqrBaseException*>(&e);
    context->ErrorMessage = engine ? engine->GetErrorText() : std::string(e.what());
    for (int32_t i = 0; i < CatchBlocks.Count(); ++i) {
      TqrSqlCatchBlock* handler = CatchBlocks.Get(i);
      if (handler->Condition->Evaluate(context) != qrSqlTrue) continue;
      // The caught error is dropped: the handler's result is the TRY's.
      result = 0;
      if (handler->Block) {
        TryScopeHold scope(context);
        handler->Block->SetDatabase(Database());
        result = handler->Block->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
      }
      return result;
    }
    throw;
  }
}

bool TqrSqlTRY::ReferencesTable(std::string_view tableName) {
  if (Block && Block->ReferencesTable(tableName)) return true;
  for (int32_t i = 0; i < CatchBlocks.Count(); ++i) {
    TqrSqlCatchBlock* handler = CatchBlocks.Get(i);
    if (handler->Condition && handler->Condition->ReferencesTableName(tableName)) return true;
    if (handler->Block && handler->Block->ReferencesTable(tableName)) return true;
  }
  return false;
}

bool TqrSqlTRY::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Block && Block->ReferencesColumn(tableName, columnName)) return true;
  for (int32_t i = 0; i < CatchBlocks.Count(); ++i) {
    TqrSqlCatchBlock* handler = CatchBlocks.Get(i);
    if (handler->Condition && handler->Condition->ReferencesColumn(tableName, columnName)) return true;
    if (handler->Block && handler->Block->ReferencesColumn(tableName, columnName)) return true;
  }
  return false;
}

bool TqrSqlTRY::Reduce() {
  if (Block && Block->Reduce()) return true;
  for (int32_t i = 0; i < CatchBlocks.Count(); ++i) {
    TqrSqlCatchBlock* handler = CatchBlocks.Get(i);
    if (handler->Block && handler->Block->Reduce()) return true;
    if (handler->Condition && handler->Condition->Normalize()) return true;
  }
  return false;
}

void TqrSqlTRY::Unbind() {
  if (Block) Block->Unbind();
  for (int32_t i = 0; i < CatchBlocks.Count(); ++i)
    if (TqrSqlStatementBlock* handler = CatchBlocks.Get(i)->Block.get()) handler->Unbind();
}

// ---------------------------------------------------------------------------
// SIGNAL

int32_t TqrSqlTHROW::Execute(TqrSqlContext* context, bool&, TqrServerBaseCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  Variant value;
  if (Expression) Expression->GetValue(context, value);
  const std::string text = value.IsEmptyOrNull() ? std::string() : qrWideToUtf8(value.AsWideString());
  throw EqrSqlSignalException(qrErrSignal, text);
}

}  // namespace qr
