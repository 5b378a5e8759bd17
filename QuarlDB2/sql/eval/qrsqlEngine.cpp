// SqlRowEvaluator: a wrapped condition bound to the fields of one record.
#include "sql/eval/qrsqlEngine.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <cctype>
#include <memory>
#include <string>

namespace qr {

namespace {

// The length of the prefix in use becomes wrapShift_: 22 characters for a condition, 7 for a
// select item. A changed prefix therefore shifts the reported positions by the right amount, as
// long as it holds no line break.
constexpr std::string_view kWrapPrefix = "SELECT * FROM x WHERE ";
constexpr std::string_view kItemPrefix = "SELECT ";

bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string qrSqlUnwrapPositions(std::string_view message, int32_t prefixLength) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    // "line 1, pos " or "line 1 pos ", followed by digits.
    size_t at = message.find("line 1", i);
    if (at == std::string_view::npos) break;
    size_t p = at + 6;
    if (p < message.size() && std::isdigit(static_cast<unsigned char>(message[p]))) {
      out.append(message.substr(i, p - i));
      i = p;
      continue;
    }
    std::string_view rest = message.substr(p);
    size_t skip = rest.starts_with(", pos ") ? 6 : rest.starts_with(" pos ") ? 5 : 0;
    size_t digits = p + skip;
    size_t end = digits;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    // Without a recognised " pos " or digits there is nothing to shift. More than nine digits are
    // copied unread, which keeps the conversion below within range.
    if (skip == 0 || end == digits || end - digits > 9) {
      out.append(message.substr(i, p - i));
      i = p;
      continue;
    }
    int64_t pos = std::stoll(std::string(message.substr(digits, end - digits)));
    // A position inside the wrapper itself, 22 or less for a condition, has no counterpart in the
    // given text and stays as it is.
    if (pos > prefixLength) pos -= prefixLength;
    out.append(message.substr(i, digits - i));
    out += std::to_string(pos);
    i = end;
  }
  out.append(message.substr(i));
  return out;
}

// Runs f and, when it throws, moves the positions in the error before passing the same exception
// object on. Calls must not be nested, since each level would subtract the prefix again: column 50
// would come out as 28 and then as 6.
template <class F>
auto SqlRowEvaluator::Guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (EqrBaseException& e) {
    const int32_t shift = wrapShift_;
    e.ErrorMsg = qrSqlUnwrapPositions(e.ErrorMsg, shift);
    e.SetMessage(qrSqlUnwrapPositions(e.Message(), shift));
    int line = 0, column = 0;
    if (qrSqlErrorPosition(e, line, column) && line == 1 && column > shift)
      e.Details.SetValue(qrSqlColumnDetail, std::to_string(column - shift));
    throw;
  } catch (Exception& e) {
    e.SetMessage(qrSqlUnwrapPositions(e.Message(), wrapShift_));
    throw;
  }
}

// The widened temporary lives until the delegated constructor has returned, and that constructor
// copies the text into its own wrapped string, so no view is left dangling.
SqlRowEvaluator::SqlRowEvaluator(std::string_view text, std::vector<SqlRowField> fields, uint32_t defaultLocale,
                                 TDateTime timestamp, SqlEvalKind kind)
    : SqlRowEvaluator(std::u16string_view(qrSqlWiden(text)), std::move(fields), defaultLocale, timestamp, kind) {}

SqlRowEvaluator::SqlRowEvaluator(std::u16string_view text, std::vector<SqlRowField> fields, uint32_t defaultLocale,
                                 TDateTime timestamp, SqlEvalKind kind)
    : fields_(std::move(fields)) {
  const bool item = kind == SqlEvalKind::SelectItem;
  wrapShift_ = int32_t(item ? kItemPrefix.size() : kWrapPrefix.size());
  context_ = std::make_unique<TqrSqlContext>(defaultLocale, timestamp);
  context_->FilterMode = true;
  context_->OuterColumnResolver = &SqlRowEvaluator::ResolveField;
  context_->OuterValueHandler = &SqlRowEvaluator::FieldValue;
  // The context keeps pointers to this object and to params_, so the evaluator has to stay at one
  // address.
  context_->OuterUserData = this;
  context_->Parameters = &params_;
  std::u16string wrapped = item ? qrSqlWiden(kItemPrefix) + std::u16string(text) + u" FROM x;"
                                : qrSqlWiden(kWrapPrefix) + std::u16string(text) + u";";
  Guarded([&] {
    auto source = std::make_shared<const std::u16string>(std::move(wrapped));
    batch_ = qrSqlParseText(source, tokens_);
    // The table expression holds the SELECT a few levels down.
    struct Find {
      static void Visit(void* out, TqrSqlNode* node, void*) {
        auto** found = static_cast<TqrSqlSELECT**>(out);
        if (!*found && node->Is<TqrSqlSELECT>()) *found = static_cast<TqrSqlSELECT*>(node);
      }
    };
    TqrSqlSELECT* select = nullptr;
    // Text that brings a second statement of its own gives a count of 2; select then stays null
    // and both kinds refuse it below.
    if (batch_->StatementCount() == 1) batch_->Iterate(&Find::Visit, &select, nullptr, true);
    if (item) {
      // Exactly one item, and nothing after FROM x.
      auto* list = select ? select->SelectList.get() : nullptr;
      auto* selection = list && list->GetCount() == 1 ? dynamic_cast<TqrSqlSelection*>(list->GetItem(0)) : nullptr;
      if (!selection || !selection->Expression || select->WhereCondition)
        throw Exception("One select item expected");
      select_ = select;
      item_ = selection->Expression.get();
      return;
    }
    if (!select || !select->IsFilterCapable()) throw Exception("Stand-alone SQL statement expected");
    select_ = select;
    condition_ = select->WhereCondition.get();
  });
}

SqlRowEvaluator::~SqlRowEvaluator() = default;

int32_t SqlRowEvaluator::ParamCount() const { return batch_->ParamCount(); }

void SqlRowEvaluator::SetDatabase(TqrSqlDatabaseProxy* database) { batch_->SetDatabase(database); }

// Replaces the contents of the vector the context already points to, so nothing needs wiring
// again. Every value counts as supplied, a Null too.
void SqlRowEvaluator::SetParams(std::vector<TqrSqlParamValue> params) {
  params_ = std::move(params);
  for (auto& p : params_) p.Set = true;
}

// The three belong together: the default hooks cast the user data to SqlRowEvaluator. Prepare
// binds through the resolver, so a change has to come before it.
void SqlRowEvaluator::UseRecordHooks(TqrSqlOuterColumnResolver resolver, TqrSqlOuterValueHandler values,
                                     void* userData) {
  context_->OuterColumnResolver = resolver;
  context_->OuterValueHandler = values;
  context_->OuterUserData = userData;
}

void SqlRowEvaluator::DeclareVariables(const std::vector<TqrSqlParmDef*>& definitions) {
  context_->DeclareVariables(definitions);
}

// The returned index is what FieldValue later receives. Of fields with equal names the first wins;
// -1 reports an unknown name and leaves the outputs untouched.
int32_t SqlRowEvaluator::ResolveField(void* self, std::string_view name, TqrFieldType& type, uint32_t& locale,
                                      int32_t& decimals, int32_t& units) {
  auto* me = static_cast<SqlRowEvaluator*>(self);
  for (size_t i = 0; i < me->fields_.size(); ++i) {
    const SqlRowField& f = me->fields_[i];
    if (!SameAsciiName(f.Name, name)) continue;
    type = f.Type;
    locale = f.Locale;
    decimals = f.Decimals;
    units = f.Size;
    return int32_t(i);
  }
  return -1;
}

void SqlRowEvaluator::FieldValue(void* self, int32_t index, Variant& value) {
  auto* me = static_cast<SqlRowEvaluator*>(self);
  // A row shorter than the field list reads as Null in its missing fields, and so does every field
  // while no row is set.
  if (!me->row_ || index < 0 || size_t(index) >= me->row_->size()) {
    value = Variant::Null();
    return;
  }
  value = (*me->row_)[size_t(index)];
}

void SqlRowEvaluator::Prepare() {
  if (prepared_) return;
  if (item_)
    Guarded([&] { PrepareItem(); });
  else
    Guarded([&] { select_->BindFilter(context_.get()); });
  prepared_ = true;
}

// Asks for the item's type first, since the walk reads the column bindings. The walk then gathers
// the aggregates, prepares predicates and refuses bare columns.
void SqlRowEvaluator::PrepareItem() {
  TqrSqlContext* context = context_.get();
  item_->GetDataType(context);
  struct Walk {
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto* me = static_cast<SqlRowEvaluator*>(self);
      if (node->Is<TqrSqlAggregate>()) {
        me->aggregates_.push_back(static_cast<TqrSqlAggregate*>(node));
      } else if (node->Is<TqrSqlCP>()) {
        auto* cp = static_cast<TqrSqlCP*>(node);
        if (!cp->Prepared) cp->Prepare(me->context_.get());
      } else if (node->Is<TqrSqlFieldRef>()) {
        auto* ref = static_cast<TqrSqlFieldRef*>(node);
        if (ref->Binding != TqrSqlFieldRef::OuterColumn) return;
        // Climbing the parents tells SUM(a), where the column is read per row, from a + SUM(a),
        // where the first a has no row to come from.
        for (TqrSqlNode* up = ref->Parent(); up; up = up->Parent())
          if (up->Is<TqrSqlAggregate>()) return;
        std::string name = ref->GetFieldName();
        TqrSqlNode::RaiseInvalidColumnReference(&name);
      }
    }
  };
  item_->Iterate(&Walk::Visit, this, nullptr, false);
  for (TqrSqlAggregate* a : aggregates_) {
    if (a->Argument && !a->SupportsType(a->Argument->GetDataType(context)))
      TqrSqlNode::RaiseStatementError(std::string("The ") + TqrSqlAggregate::KindName(a->Kind) +
                                      " aggregate function requires a numeric expression as its argument.");
    a->PrepareForExpression(a->Argument.get(), context);
  }
}

// condition_ is fetched again because the rewrite may put another tree in WHERE. The prepared test
// comes first, so a prepared select item raises too instead of returning false.
bool SqlRowEvaluator::Reduce() {
  if (prepared_) throw Exception("The condition is prepared already");
  if (item_) return false;
  return Guarded([&] {
    bool changed = batch_->Reduce();
    condition_ = select_->WhereCondition.get();
    return changed;
  });
}

std::u16string SqlRowEvaluator::ConditionText() const {
  std::u16string text = item_ ? item_->ToString() : condition_ ? condition_->ToString() : std::u16string();
  // Only blanks are trimmed. " a = 1 " gives b = 1 and e = 5, hence five characters from index 1;
  // text of blanks alone gives the empty string.
  size_t b = text.find_first_not_of(u' '), e = text.find_last_not_of(u' ');
  return b == std::u16string::npos ? std::u16string() : text.substr(b, e - b + 1);
}

TqrFieldType SqlRowEvaluator::DataType() {
  Prepare();
  if (item_) return Guarded([&] { return item_->GetDataType(context_.get()); });
  return Guarded([&] { return condition_->GetDataType(context_.get()); });
}

void SqlRowEvaluator::GetGroupValue(const std::vector<SqlRowValues>& rows, Variant& value) {
  if (!item_) throw Exception("One select item expected");
  Prepare();
  Guarded([&] {
    for (TqrSqlAggregate* a : aggregates_) a->StartGroup();
    for (const SqlRowValues& row : rows) {
      row_ = &row;
      for (TqrSqlAggregate* a : aggregates_) a->AccumulateRow(context_.get());
    }
    row_ = nullptr;
    item_->GetValue(context_.get(), value);
  });
}

uint8_t SqlRowEvaluator::Evaluate(const SqlRowValues& row) {
  Prepare();
  if (item_) {
    Variant v;
    GetValue(row, v);
    return qrSqlValueTruth(v);
  }
  row_ = &row;
  return Guarded([&] { return select_->EvaluateCondition(context_.get()); });
}

void SqlRowEvaluator::GetValue(const SqlRowValues& row, Variant& value) {
  Prepare();
  row_ = &row;
  if (item_)
    Guarded([&] { item_->GetValue(context_.get(), value); });
  else
    Guarded([&] { select_->GetConditionValue(context_.get(), value); });
}

}  // namespace qr
