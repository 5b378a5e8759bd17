// GROUP BY, HAVING and aggregates of a SELECT, and the index scans that
// give groups or distinct rows without a sort.
//
// A grouped query copies each FROM/WHERE row's group columns and aggregate
// arguments into an intermediate table, sorts it by the group columns and
// reads it once; where the group values change, the finished group's row is
// written.  The column references outside aggregates are pointed at a
// one-record holder of the current group's values while rows are written,
// so the select list and HAVING evaluate as they are written.  A query
// without GROUP BY accumulates the rows as the row builder produces them and
// writes one row.  Three shortcuts read no intermediate table: COUNT(*) of
// one table is its record count; MIN or MAX of an indexed column is read at
// one end of the index; COUNT per group over one table with an index
// leading with the group columns walks the index.
#include "sql/exec/group_execute.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/exec/row_builder.h"
#include "sql/exec/row_sorter.h"
#include "sql/exec/work_fill.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qr {

struct TqrSqlGroupRun {
  bool Grouped = false;
  // GROUP BY order: the FROM field of each group column and its name.
  std::vector<TqrSqlFieldProxy*> GroupSources;
  std::vector<std::string> GroupNames;
  // Select list first, then HAVING; none inside another.
  std::vector<TqrSqlAggregate*> Aggregates;
  std::vector<TqrSqlFieldProxy*> Fields;
  std::vector<TqrSqlSimpleExpression*> Expressions;
  std::vector<TqrSqlFieldProxy*> Hidden;
  int32_t SourceCount = 0;
  TqrSqlTableProxy* StoredTable = nullptr;
  // SELECT COUNT(*) FROM one table.
  bool CountOnly = false;
  // The only aggregate, MIN or MAX of a column of the stored table.
  TqrSqlFieldProxy* ExtremeField = nullptr;
  // Every aggregate COUNT(*) or COUNT of the first group column.
  bool CountsOnly = false;
};

void TqrSqlGroupRunDeleter::operator()(TqrSqlGroupRun* run) const { delete run; }

namespace {

using Clock = std::chrono::steady_clock;

// The node's SQL text without blanks and the parentheses that enclose all
// of it.
std::string GroupNodeText(TqrSqlNode* node) {
  std::string text;
  for (char16_t c : node->ToString()) text.push_back(c < 0x80 ? char(c) : '?');
  for (;;) {
    const size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
    // Only when the first parenthesis closes at the end.
    int depth = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      if (depth == 0) return text;
    }
    text = text.substr(1, text.size() - 2);
  }
}

[[noreturn]] void RaiseGroupError(const std::string& message) { throw EqrSqlException(qrErrUnexpected, message); }

// The aggregates of a subtree that are not inside another aggregate;
// sub-queries are not entered (their aggregates are theirs).
void CollectGroupAggregates(TqrSqlNode* node, std::vector<TqrSqlAggregate*>& out) {
  if (!node) return;
  std::vector<TqrSqlAggregate*> found;
  struct Walk {
    static void Visit(void* list, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlAggregate>()) static_cast<std::vector<TqrSqlAggregate*>*>(list)->push_back(static_cast<TqrSqlAggregate*>(n));
    }
  };
  node->Iterate(&Walk::Visit, &found, nullptr, false);
  for (TqrSqlAggregate* a : found) {
    const bool nested = std::any_of(found.begin(), found.end(), [&](TqrSqlAggregate* o) { return o != a && a->HasAncestor(o); });
    if (!nested) out.push_back(a);
  }
}

// The column references of a subtree bound to FROM fields, outside every
// aggregate of the list.
std::vector<TqrSqlFieldRef*> GroupOuterRefs(TqrSqlNode* node, const std::vector<TqrSqlAggregate*>& aggregates,
                                            const std::vector<TqrSqlFieldProxy*>& sourceFields,
                                            bool subQueries = false) {
  std::vector<TqrSqlFieldRef*> refs, out;
  if (!node) return out;
  struct Walk {
    static void Visit(void* list, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlFieldRef>()) static_cast<std::vector<TqrSqlFieldRef*>*>(list)->push_back(static_cast<TqrSqlFieldRef*>(n));
    }
  };
  node->Iterate(&Walk::Visit, &refs, nullptr, subQueries);
  for (TqrSqlFieldRef* ref : refs) {
    if (!ref->Field || std::find(sourceFields.begin(), sourceFields.end(), ref->Field) == sourceFields.end()) continue;
    if (std::any_of(aggregates.begin(), aggregates.end(), [&](TqrSqlAggregate* a) { return ref->HasAncestor(a); }))
      continue;
    out.push_back(ref);
  }
  return out;
}

// The one factor an expression comes down to through parentheses and
// bare conditions; null for anything else.
TqrSqlFac* BareFactor(TqrSqlSimpleExpression* expression) {
  for (int depth = 0; expression && depth < 64; ++depth) {
    TqrSqlFac* single = expression->SingleFactor();
    if (!single || single->Negated) return nullptr;
    if (!single->Is<TqrSqlFacCond>()) return single;
    TqrSqlNode* operand = single->Operand();
    if (!operand || !operand->Is<TqrSqlCondExp>()) return nullptr;
    expression = static_cast<TqrSqlCondExp*>(operand)->BareExpression();
  }
  return nullptr;
}

// The aggregate a select item consists of (no sign, nothing else).
TqrSqlAggregate* SoleAggregate(TqrSqlSimpleExpression* expression) {
  TqrSqlFac* f = BareFactor(expression);
  return f && f->Is<TqrSqlFacAgg>() ? static_cast<TqrSqlAggregate*>(f->Operand()) : nullptr;
}

// The field a plain column expression reads; null for anything else.
TqrSqlFieldProxy* PlainColumnField(TqrSqlSimpleExpression* expression) {
  TqrSqlFieldRef* ref = qrSqlSelectedColumn(expression);
  return ref && ref->GetArgumentCount() == 0 ? ref->Field : nullptr;
}

// Two values of a group column: the same group (two Nulls are).
bool SameGroupValue(const Variant& a, const Variant& b) {
  if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return a.IsEmptyOrNull() && b.IsEmptyOrNull();
  if (a.IsArray() || b.IsArray()) return a.IsArray() && b.IsArray() && a.Bytes() == b.Bytes();
  if (a.IsText() && b.IsText()) return a.AsWideString() == b.AsWideString();
  try {
    return VariantCompare(a, b) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void StoreGroupValue(TqrSqlFieldProxy* target, const Variant& value) {
  if (value.IsEmptyOrNull())
    target->SetNull();
  else
    target->SetValue(value, true, false);
}

// Puts a table back on the index it had when the scan began.
class IndexRestore {
 public:
  explicit IndexRestore(TqrSqlTableProxy* table) : table_(table), name_(table->GetIndexName()) {}
  ~IndexRestore() {
    try {
      table_->SwitchToIndex(name_);
    } catch (...) {
    }
  }

 private:
  TqrSqlTableProxy* table_;
  std::string name_;
};

// The column references of group columns outside aggregates read the
// holder's fields while groups are written; the destructor points them
// back.  Sub-queries of the select list and of HAVING are entered (bound by
// now): their references to a group column read the group's value too.
class RefsOnHolder {
 public:
  RefsOnHolder(TqrSqlGroupRun& run, TqrSqlSELECT& select, TqrSqlTableProxy* holder) {
    std::vector<TqrSqlFieldRef*> refs;
    for (TqrSqlSimpleExpression* e : run.Expressions)
      for (TqrSqlFieldRef* ref : GroupOuterRefs(e, run.Aggregates, run.GroupSources, true)) refs.push_back(ref);
    for (TqrSqlFieldRef* ref : GroupOuterRefs(select.HavingCondition.get(), run.Aggregates, run.GroupSources, true))
      refs.push_back(ref);
    for (TqrSqlFieldRef* ref : refs) {
      if (std::find(refs_.begin(), refs_.end(), ref) != refs_.end()) continue;
      const auto at = std::find(run.GroupSources.begin(), run.GroupSources.end(), ref->Field);
      refs_.push_back(ref);
      saved_.push_back(ref->Field);
      ref->Field = holder->FieldAt(int32_t(at - run.GroupSources.begin()));
    }
  }
  ~RefsOnHolder() {
    for (size_t i = 0; i < saved_.size(); ++i) refs_[i]->Field = saved_[i];
  }

 private:
  std::vector<TqrSqlFieldRef*> refs_;
  std::vector<TqrSqlFieldProxy*> saved_;
};

// Writes the groups of rows that arrive with equal group values together.
class GroupWriter {
 public:
  GroupWriter(TqrSqlGroupRun& run, TqrSqlSELECT& select, TqrSqlContext* context, TqrSqlTableProxy* work,
              TqrSqlTableProxy* holder)
      : run_(run), select_(select), context_(context), work_(work), holder_(holder) {}

  // The row whose group fields are `groupFields` (as many as group
  // columns): a new group writes the one before; the row is accumulated.
  void Row(const std::vector<TqrSqlFieldProxy*>& groupFields) {
    Variant value, held;
    bool fresh = !pending_;
    // A row whose group fields hold the very bytes of the row before holds
    // its values: it is in that row's group, no values need comparing.
    const bool sameAsLast = SameBytesAsLastRow(groupFields);
    for (size_t g = 0; !fresh && !sameAsLast && g < groupFields.size(); ++g) {
      groupFields[g]->GetValue(value);
      holder_->FieldAt(int32_t(g))->GetValue(held);
      fresh = !SameGroupValue(value, held);
    }
    if (fresh) {
      if (pending_) Write();
      holder_->InitRecord();
      for (size_t g = 0; g < groupFields.size(); ++g) {
        groupFields[g]->GetValue(value);
        StoreGroupValue(holder_->FieldAt(int32_t(g)), value);
      }
      pending_ = true;
    }
    for (TqrSqlAggregate* a : run_.Aggregates) a->AccumulateRow(context_);
    if ((++records_ & 4095) == 0) qrCheckTimeout();
  }

  // The last group; without GROUP BY the one row, rows or none.
  void Finish() {
    if (pending_ || !run_.Grouped) Write();
    pending_ = false;
  }

  int64_t Written() const { return written_; }

 private:
  void Write() {
    if (!select_.HavingCondition || select_.HavingCondition->Evaluate(context_) == qrSqlTrue) {
      work_->InitRecord();
      Variant value;
      const size_t width = run_.Fields.size();
      for (size_t c = 0; c < width; ++c) {
        if (run_.Expressions[c]) {
          run_.Expressions[c]->GetValue(context_, value);
        } else {
          HeldValue(run_.Fields[c], value);
        }
        StoreGroupValue(work_->FieldAt(int32_t(c)), value);
      }
      for (size_t h = 0; h < run_.Hidden.size(); ++h) {
        HeldValue(run_.Hidden[h], value);
        StoreGroupValue(work_->FieldAt(int32_t(width + h)), value);
      }
      work_->InsertRecord();
      ++written_;
    }
    for (TqrSqlAggregate* a : run_.Aggregates) a->StartGroup();
  }

  // Whether the fields' null states and bytes equal those of the last row
  // asked about; the row's become the last.
  bool SameBytesAsLastRow(const std::vector<TqrSqlFieldProxy*>& groupFields) {
    image_.clear();
    for (TqrSqlFieldProxy* f : groupFields) {
      const bool null = f->IsNull();
      image_.push_back(null ? 1 : 0);
      if (null) continue;
      const uint8_t* data = f->GetDataAddress();
      image_.insert(image_.end(), data, data + std::max(f->GetLength(), 0));
    }
    const bool same = haveLast_ && image_ == lastImage_;
    image_.swap(lastImage_);
    haveLast_ = true;
    return same;
  }

  // A group column's value for the group being written.
  void HeldValue(TqrSqlFieldProxy* source, Variant& value) {
    const auto at = std::find(run_.GroupSources.begin(), run_.GroupSources.end(), source);
    holder_->FieldAt(int32_t(at - run_.GroupSources.begin()))->GetValue(value);
  }

  TqrSqlGroupRun& run_;
  TqrSqlSELECT& select_;
  TqrSqlContext* context_;
  TqrSqlTableProxy* work_;
  TqrSqlTableProxy* holder_;
  bool pending_ = false;
  std::vector<uint8_t> image_, lastImage_;
  bool haveLast_ = false;
  int64_t records_ = 0;
  int64_t written_ = 0;
};

// Ends every aggregate's accumulators, also on error.
struct CountersReset {
  std::vector<TqrSqlAggregate*>& Aggregates;
  ~CountersReset() {
    for (TqrSqlAggregate* a : Aggregates) a->ResetCounter();
  }
};

// The holder of the current group's values: one field per group column,
// typed like its FROM field.
qrOwned<TqrSqlTableProxy> MakeHolder(TqrSqlGroupRun& run, TqrSqlSELECT& select) {
  TqrSqlFieldDefList defs;
  for (size_t g = 0; g < run.GroupSources.size(); ++g) {
    TqrSqlFieldProxy* f = run.GroupSources[g];
    int32_t units = f->GetUnits();
    if (qrIsStringFieldType(f->FieldType()) && units <= 0) units = 255;
    defs.Add("G$" + std::to_string(g), f->FieldType(), units, f->GetDecimals()).Locale = f->GetLocale();
  }
  if (defs.GetCount() == 0) defs.Add("G$", TqrFieldType::qrtInt32, 0, 0);
  return qrOwned<TqrSqlTableProxy>(select.Database()->CreateTempTable(&select, defs));
}

// The row builder's consumer of the ungrouped path: every aggregate takes
// the row.
bool AccumulateProducedRow(void* data, TqrSqlRowBuilder&) {
  auto* pair = static_cast<std::pair<TqrSqlGroupRun*, TqrSqlContext*>*>(data);
  for (TqrSqlAggregate* a : pair->first->Aggregates) a->AccumulateRow(pair->second);
  return true;
}

// Rows that are only counted, n at once (every aggregate is COUNT(*)).
void AccumulateProducedRows(void* data, TqrSqlRowBuilder&, uint64_t n) {
  auto* pair = static_cast<std::pair<TqrSqlGroupRun*, TqrSqlContext*>*>(data);
  for (TqrSqlAggregate* a : pair->first->Aggregates) a->AccumulateRows(pair->second, n);
}

struct IndexWalk {
  GroupWriter* Writer;
  const std::vector<TqrSqlFieldProxy*>* GroupFields;
  int32_t* RowsRead;
  static bool Visit(void* self, void*) {
    auto* w = static_cast<IndexWalk*>(self);
    if (*w->RowsRead < INT32_MAX) ++*w->RowsRead;
    w->Writer->Row(*w->GroupFields);
    return true;
  }
};

// MIN or MAX of an indexed column: the first non-null value from the end
// of the index where the extreme lies.
bool ExtremeFromIndex(TqrSqlGroupRun& run, TqrSqlContext* context, int32_t& rowsRead) {
  TqrSqlTableProxy* table = run.StoredTable;
  TqrSqlAggregate* aggregate = run.Aggregates.front();
  const std::string index = table->FindIndexForColumns({run.ExtremeField->FieldIndex()}, false, false, false, true);
  if (index.empty()) return false;
  TqrSqlIndexDetails details;
  if (!table->GetIndexDetails(index, details) || details.Segments.empty()) return false;
  IndexRestore restore(table);
  table->SwitchToIndex(index);
  const bool backward = (aggregate->Kind == TqrSqlAggregate::Max) == details.Segments.front().Ascending;
  struct Walk {
    TqrSqlAggregate* Aggregate;
    TqrSqlFieldProxy* Field;
    TqrSqlContext* Context;
    int32_t* RowsRead;
    static bool Visit(void* self, void*) {
      auto* w = static_cast<Walk*>(self);
      if (*w->RowsRead < INT32_MAX) ++*w->RowsRead;
      if (w->Field->IsNull()) return true;
      w->Aggregate->AccumulateRow(w->Context);
      return false;
    }
  } walk{aggregate, run.ExtremeField, context, &rowsRead};
  table->IterateRecords(nullptr, backward, true, &Walk::Visit, &walk);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding

TqrSqlGroupRunPtr qrSqlBindGrouping(TqrSqlSELECT& select, const TqrSqlGroupInput& input) {
  TqrSqlContext* context = input.Context;
  std::vector<TqrSqlAggregate*> aggregates;
  for (TqrSqlSimpleExpression* e : *input.Expressions) CollectGroupAggregates(e, aggregates);
  const bool grouped = select.GroupList && select.GroupList->GetCount() > 0;
  if (!grouped && !select.HavingCondition && aggregates.empty()) return nullptr;
  CollectGroupAggregates(select.HavingCondition.get(), aggregates);

  TqrSqlGroupRunPtr run(new TqrSqlGroupRun);
  run->Grouped = grouped;
  run->Fields = *input.Fields;
  run->Expressions = *input.Expressions;
  run->Hidden = *input.Hidden;
  run->SourceCount = input.SourceCount;
  run->StoredTable = input.StoredTable;

  for (int32_t i = 0; grouped && i < select.GroupList->GetCount(); ++i) {
    auto* column = static_cast<TqrSqlGroupColumn*>(select.GroupList->GetItem(i));
    const std::string table = qrSqlStripQuotes(column->GetTableName());
    const std::string name = qrSqlStripQuotes(column->GetColumnName());
    bool tableKnown = true;
    TqrSqlFieldProxy* field = input.Find(table, name, tableKnown);
    if (!tableKnown)
      RaiseGroupError("Grouping field \"" + GroupNodeText(column) + "\" references a table that is not valid in this context.");
    if (!field) TqrSqlNode::RaiseUnresolvedIdentifier(column->GetTableName(), column->GetColumnName(), "");
    if (std::find(run->GroupSources.begin(), run->GroupSources.end(), field) != run->GroupSources.end())
      RaiseGroupError("Duplicate Group by item: " + (table.empty() ? name : table + "." + name));
    run->GroupSources.push_back(field);
    run->GroupNames.push_back(name);
  }
  auto isGrouped = [&](TqrSqlFieldProxy* f) {
    return std::find(run->GroupSources.begin(), run->GroupSources.end(), f) != run->GroupSources.end();
  };

  // Outside aggregates only group columns may be read: the select list's
  // items, then HAVING, then the unselected ORDER BY columns.
  for (size_t c = 0; c < run->Fields.size(); ++c) {
    TqrSqlSimpleExpression* e = run->Expressions[c];
    if (!e) {
      if (!isGrouped(run->Fields[c]))
        TqrSqlNode::RaiseStatementError("Column references must either be in aggregate functions or grouped on: \"" +
                                        run->Fields[c]->GetName() + "\"");
      continue;
    }
    for (TqrSqlFieldRef* ref : GroupOuterRefs(e, aggregates, input.SourceFields)) {
      if (!isGrouped(ref->Field))
        TqrSqlNode::RaiseStatementError("Column references must either be in aggregate functions or grouped on: \"" +
                                        GroupNodeText(e) + "\"");
    }
  }
  for (TqrSqlFieldRef* ref : GroupOuterRefs(select.HavingCondition.get(), aggregates, input.SourceFields)) {
    if (!isGrouped(ref->Field))
      RaiseGroupError(Format("The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
                             {ref->Field->GetName()}));
  }
  for (TqrSqlFieldProxy* h : run->Hidden)
    if (!isGrouped(h))
      RaiseGroupError(Format("The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
                             {h->GetName()}));

  for (TqrSqlAggregate* a : aggregates)
    if (a->Argument && !a->SupportsType(a->Argument->GetDataType(context)))
      RaiseGroupError(Format("The %s aggregate function requires a numeric expression as its argument.",
                             {std::string(TqrSqlAggregate::KindName(a->Kind))}));
  run->Aggregates = aggregates;

  // The shortcuts.
  const bool plain = !select.WhereCondition && !select.HavingCondition;
  const int32_t items = select.SelectList ? select.SelectList->GetCount() : 0;
  if (!grouped && plain && input.SourceCount == 1 && items == 1 && run->Fields.size() == 1 && run->Hidden.empty()) {
    TqrSqlAggregate* a = SoleAggregate(run->Expressions[0]);
    if (a && a->Kind == TqrSqlAggregate::Count && !a->Argument) {
      run->CountOnly = true;
      auto* selection = static_cast<TqrSqlSelection*>(select.SelectList->GetItem(0));
      if (!selection->AsColumn) {
        select.Columns().Clear();
        select.Columns().Add("COUNT()", selection->Expression.get());
      }
    }
    if (a && (a->Kind == TqrSqlAggregate::Min || a->Kind == TqrSqlAggregate::Max) && input.StoredTable) {
      TqrSqlFieldProxy* f = PlainColumnField(a->Argument.get());
      for (int32_t i = 0; f && i < input.StoredTable->GetFieldCount(); ++i)
        if (input.StoredTable->FieldAt(i) == f) run->ExtremeField = f;
    }
  }
  if (grouped && plain && input.StoredTable) {
    bool counts = true;
    for (TqrSqlAggregate* a : aggregates)
      counts = counts && a->Kind == TqrSqlAggregate::Count && !a->Distinct &&
               (!a->Argument || PlainColumnField(a->Argument.get()) == run->GroupSources.front());
    // The items: group columns, or expressions of aggregates alone.
    for (size_t c = 0; counts && c < run->Fields.size(); ++c)
      counts = !run->Expressions[c] || PlainColumnField(run->Expressions[c]) ||
               run->Expressions[c]->IsAggregate(false);
    run->CountsOnly = counts;
  }
  return run;
}

// ---------------------------------------------------------------------------
// Execution

void qrSqlFillGroups(TqrSqlGroupRun& run, TqrSqlSELECT& select, TqrSqlContext* context,
                     const std::vector<TqrSqlTableProxy*>& tables, TqrSqlRowBuilder& builder, TqrSqlTableProxy* work,
                     int32_t& rowsRead) {
  TqrSqlDatabaseProxy* database = select.Database();
  TqrSqlBlock* block = select.GetBlock();
  const auto start = Clock::now();
  auto elapsed = [&]() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  CountersReset reset{run.Aggregates};

  // A table whose rows are fed to the builder holds none to count.
  if (run.CountOnly && !builder.Feed) {
    const int64_t count = tables.front()->GetRecordCount();
    TqrSqlWorkFill scope(database, work);
    work->InitRecord();
    work->FieldAt(0)->SetValue(Variant(count), true, false);
    work->InsertRecord();
    scope.Finish();
    return;
  }

  // Without GROUP BY nothing reads a group column.
  qrOwned<TqrSqlTableProxy> holder = run.Grouped ? MakeHolder(run, select) : qrOwned<TqrSqlTableProxy>();
  GroupWriter writer(run, select, context, work, holder.get());
  const bool noRows = select.WhereCondition && select.WhereCondition->IsConstant(context) &&
                      select.WhereCondition->Evaluate(context) != qrSqlTrue;

  if (!run.Grouped) {
    for (TqrSqlAggregate* a : run.Aggregates) a->PrepareForExpression(a->Argument.get(), context);
    TqrSqlWorkFill scope(database, work);
    if (!noRows && !(run.ExtremeField && ExtremeFromIndex(run, context, rowsRead))) {
      builder.Reset();
      builder.Tables = tables;
      builder.Target = nullptr;
      builder.Condition = select.WhereCondition.get();
      builder.Block = block;
      builder.OwnerText = block && block->Logging() ? GroupNodeText(&select) : std::string();
      builder.RowLimit = -1;
      builder.RowOffset = 0;
      // COUNT(*) alone reads nothing of a row.
      builder.RowsOnlyCounted = true;
      for (TqrSqlAggregate* a : run.Aggregates)
        builder.RowsOnlyCounted = builder.RowsOnlyCounted && a->Kind == TqrSqlAggregate::Count && !a->Argument;
      builder.CountConsumer = builder.RowsOnlyCounted ? &AccumulateProducedRows : nullptr;
      std::pair<TqrSqlGroupRun*, TqrSqlContext*> data{&run, context};
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &AccumulateProducedRow, &data);
    }
    writer.Finish();
    scope.Finish();
    return;
  }

  if (block) block->Log("Grouped query");
  if (run.CountsOnly) {
    if (block) block->LogVerbose("Looking for index to iterate grouping");
    TqrSqlTableProxy* table = run.StoredTable;
    std::vector<int32_t> keys;
    for (TqrSqlFieldProxy* f : run.GroupSources) keys.push_back(f->FieldIndex());
    const std::string index = table->FindIndexForColumns(keys, false, true, false, true);
    if (index.empty()) {
      if (block) block->LogVerbose("No current index found");
    } else {
      if (block) {
        block->LogVerbose("Aggregates can be built on the fly using an index.");
        block->Log("Using index \"" + index + "\" to iterate.");
      }
      // The aggregates read the table's record: a COUNT of the group column
      // passes over its Null group.
      for (TqrSqlAggregate* a : run.Aggregates) a->PrepareForExpression(a->Argument.get(), context);
      IndexRestore restore(table);
      table->SwitchToIndex(index);
      RefsOnHolder repointed(run, select, holder.get());
      TqrSqlWorkFill scope(database, work);
      IndexWalk walk{&writer, &run.GroupSources, &rowsRead};
      table->IterateRecords(nullptr, false, true, &IndexWalk::Visit, &walk);
      writer.Finish();
      scope.Finish();
      return;
    }
  }

  // The intermediate table: the group columns, then each aggregate's
  // argument.
  if (block) block->LogVerbose("Building sorted intermediate result");
  TqrSqlFieldDefList defs;
  for (size_t g = 0; g < run.GroupSources.size(); ++g) {
    TqrSqlFieldProxy* f = run.GroupSources[g];
    int32_t units = f->GetUnits();
    if (qrIsStringFieldType(f->FieldType()) && units <= 0) units = 255;
    defs.Add("G$" + std::to_string(g), f->FieldType(), units, f->GetDecimals()).Locale = f->GetLocale();
  }
  std::vector<int32_t> argumentField(run.Aggregates.size(), -1);
  for (size_t i = 0; i < run.Aggregates.size(); ++i) {
    TqrSqlSimpleExpression* argument = run.Aggregates[i]->Argument.get();
    if (!argument) continue;
    const TqrFieldType type = argument->GetDataType(context);
    int32_t units = argument->GetUnits(context);
    if (qrIsStringFieldType(type) && units <= 0) units = 255;
    argumentField[i] = defs.GetCount();
    defs.Add("A$" + std::to_string(i), type, units, argument->GetDecimals(context)).Locale = nullptr;
  }
  qrOwned<TqrSqlTableProxy> grouping(database->CreateTempTable(&select, defs));
  // Sorted by the group columns; equal values then arrive together.  While
  // the rows fit in memory they are sorted there by the index's key, in the
  // index's order; past that, and for keys too long for memory sorting,
  // through the index on the intermediate table.
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  scratch->Assign(*grouping->Dictionary());
  TqrIndexDescriptor* index = scratch->GetIndicesDescriptor()->AddIndex("GroupByIndex", 0, nullptr, nullptr, "", 2);
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  for (int32_t g = 0; g < int32_t(run.GroupSources.size()); ++g) {
    const TqrFieldType type = scratch->GetFieldsDescriptor()->GetField(g)->FieldType();
    if (qrIsBlobFieldType(type) || type == TqrFieldType::qrtByteArray)
      RaiseGroupError("Not all columns specified in GROUP BY clause are sortable");
    key->AddKeyField(g)->SetNullBehaviour(TqrNullBehaviour::nbTop);
  }
  std::unique_ptr<TqrSqlRowSorter> sorter;
  try {
    sorter = std::make_unique<TqrSqlRowSorter>(grouping.get(), *index);
  } catch (const EqrBaseException&) {
    // The intermediate table's index takes any key.
  }
  if (!noRows) {
    builder.Reset();
    for (size_t g = 0; g < run.GroupSources.size(); ++g) builder.AddFieldPair(run.GroupSources[g], grouping->FieldAt(int32_t(g)));
    for (size_t i = 0; i < run.Aggregates.size(); ++i) {
      if (argumentField[i] < 0) continue;
      TqrSqlSimpleExpression* argument = run.Aggregates[i]->Argument.get();
      TqrSqlFieldProxy* target = grouping->FieldAt(argumentField[i]);
      // A column of a FROM table whose field the intermediate one repeats
      // is copied as the group columns are, not evaluated.
      if (TqrSqlFieldProxy* column = PlainColumnField(argument);
          column && std::find(tables.begin(), tables.end(), column->OwnerTable()) != tables.end() &&
          !qrIsStringFieldType(column->FieldType()) && !qrIsBlobFieldType(column->FieldType()) &&
          column->FieldType() == target->FieldType() && column->GetUnits() == target->GetUnits() &&
          column->GetDecimals() == target->GetDecimals())
        builder.AddFieldPair(column, target);
      else
        builder.AddExpressionColumn(argument, target);
    }
    builder.Tables = tables;
    builder.Target = grouping.get();
    builder.Condition = select.WhereCondition.get();
    builder.Block = block;
    builder.OwnerText = block && block->Logging() ? GroupNodeText(&select) : std::string();
    builder.RowLimit = -1;
    builder.RowOffset = 0;
    TqrSqlWorkFill scope(database, grouping.get());
    if (sorter)
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &TqrSqlRowSorter::Consume, sorter.get());
    else
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin);
    scope.Finish();
  }
  {
    int32_t r = 0;
    if (!sorter) {
      r = grouping->SortRecordsBy(*index);
    } else {
      try {
        sorter->Finish();
      } catch (const EqrBaseException& e) {
        if (e.ErrorCode != qrErrNotSupported) throw;
        r = e.ErrorCode;
      }
    }
    if (r == qrErrNotSupported) RaiseGroupError("Not all columns specified in GROUP BY clause are sortable");
    if (r != 0) throw EqrSqlException(r);
  }
  if (block) {
    block->LogVerbose("Elapsed (intermediate result):" + elapsed());
    block->LogVerbose("Grouping result");
  }

  for (size_t i = 0; i < run.Aggregates.size(); ++i)
    run.Aggregates[i]->PrepareForField(argumentField[i] >= 0 ? grouping->FieldAt(argumentField[i]) : nullptr);
  std::vector<TqrSqlFieldProxy*> groupFields;
  for (int32_t g = 0; g < int32_t(run.GroupSources.size()); ++g) groupFields.push_back(grouping->FieldAt(g));
  {
    RefsOnHolder repointed(run, select, holder.get());
    TqrSqlWorkFill scope(database, work);
    if (sorter) {
      for (bool more = sorter->First(); more; more = sorter->Next()) writer.Row(groupFields);
    } else {
      for (bool more = grouping->First(); more; more = grouping->Next()) writer.Row(groupFields);
    }
    writer.Finish();
    scope.Finish();
  }
  if (block) {
    block->Log("Groups written:" + std::to_string(writer.Written()));
    block->Log("Elapsed (grouping):" + elapsed());
  }
}

bool qrSqlDistinctByIndex(TqrSqlSELECT& select, TqrSqlContext* context, TqrSqlTableProxy* table,
                          const std::vector<TqrSqlFieldProxy*>& fields, TqrSqlTableProxy* work, int32_t& rowsRead) {
  TqrSqlBlock* block = select.GetBlock();
  if (block) block->LogVerbose("Looking for index to iterate grouping");
  std::vector<int32_t> keys;
  for (TqrSqlFieldProxy* f : fields) {
    if (std::find(keys.begin(), keys.end(), f->FieldIndex()) != keys.end()) return false;
    keys.push_back(f->FieldIndex());
  }
  const std::string index = table->FindIndexForColumns(keys, false, true, false, true);
  if (index.empty()) {
    if (block) block->LogVerbose("No current index found");
    return false;
  }
  if (block) block->Log("Using index \"" + index + "\" to iterate.");

  // Each distinct row is a group of the selected columns without
  // aggregates.
  TqrSqlGroupRun run;
  run.Grouped = true;
  run.GroupSources = fields;
  run.Fields = fields;
  run.Expressions.assign(fields.size(), nullptr);
  qrOwned<TqrSqlTableProxy> holder = MakeHolder(run, select);
  GroupWriter writer(run, select, context, work, holder.get());
  IndexRestore restore(table);
  table->SwitchToIndex(index);
  TqrSqlWorkFill scope(select.Database(), work);
  IndexWalk walk{&writer, &run.GroupSources, &rowsRead};
  table->IterateRecords(nullptr, false, true, &IndexWalk::Visit, &walk);
  writer.Finish();
  scope.Finish();
  return true;
}

}  // namespace qr
