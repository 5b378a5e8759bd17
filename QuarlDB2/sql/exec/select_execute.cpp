// SELECT on the plain path.  Binding opens every FROM item as a source: a
// named table, a derived table (the nested query's result) or a join (its
// rows materialised into a temporary table by a row builder of its own;
// a join that is the only FROM item hands its rows to the query's builder
// through that table's record buffer instead, filled with the columns the
// query can read).  Each source lists its columns with the qualifier that
// names them, so a column of a joined table keeps its table's name.
// Execution runs one row builder over the sources into a work table of the
// result columns and the unselected ORDER BY columns; DISTINCT and ORDER BY
// then go through the work table's sorted copies and the final copy keeps
// the visible columns, applies TOP where the builder could not, and numbers
// SYSTEM_ROW#.  No step holds more than one row in memory.
#include "contract/sql_server_host.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdConst.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/exec/distinct_gatherer.h"
#include "sql/exec/group_execute.h"
#include "sql/exec/row_builder.h"
#include "sql/exec/row_sorter.h"
#include "sql/exec/work_fill.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_type_rules.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qr {

namespace {

// A column of a FROM source: the qualifier that names it (empty for the
// merged column of a NATURAL or USING join, which only an unqualified name
// reaches) and its field in the source's table.
struct SourceColumn {
  std::string Qualifier;
  std::string Name;
  TqrSqlFieldProxy* Field = nullptr;
  bool Merged = false;
  // The result name SELECT * gives it when not its name: the right column
  // of an ON or CROSS join whose name the left side has, "table.column".
  std::string Label;
};

struct Source {
  TqrSqlTableRef* Item = nullptr;
  std::string Name;  // alias, else table name; what errors call it
  qrOwned<TqrSqlTableProxy> Table;
  std::vector<SourceColumn> Columns;
  // A derived table: its query, run again for every execution (binding
  // only learnt its columns).
  TqrSqlSELECT* Query = nullptr;
  // A derived table of set operations, likewise.
  TqrSqlTableExp* SetQuery = nullptr;
  // A join: its sides, its builder's column pairs and the equalities of
  // its merged columns.
  TqrSqlJoinTableExp* Join = nullptr;
  std::unique_ptr<Source> Left, Right;
  struct Pair {
    TqrSqlFieldProxy* Source;
    TqrSqlFieldProxy* Fallback;
  };
  std::vector<Pair> Pairs;  // per result field
  std::vector<std::pair<TqrSqlFieldProxy*, TqrSqlFieldProxy*>> Equal;
  TqrSqlRowBuilder Builder;
  // A view or table-valued function: its rows made anew for every
  // execution (binding only learnt its columns).
  std::function<TqrSqlTableProxy*(TqrSqlContext*)> Reopen;
  // Opened by the binding of the run about to read it: the first refresh
  // keeps these rows (opening each nested view once, not twice per level).
  bool Fresh = false;
};

// A later run reads every view and function anew.
void ClearFresh(Source& s) {
  s.Fresh = false;
  if (s.Left) ClearFresh(*s.Left);
  if (s.Right) ClearFresh(*s.Right);
}

struct OrderKey {
  int32_t Column = 0;
  bool Descending = false;
  bool IgnoreCase = false;
  uint8_t NullOrder = TqrSqlOrderItem::NullsFirst;
  std::string Name;  // as errors tell it
};

bool SameSqlName(std::string_view a, std::string_view b) { return qrSameText(a, b); }

std::string SelectText(const std::u16string& s) { return qrWideStringToString(s); }

// Two non-null values of a merged column pair: equal as "=" finds them.
bool ValuesEqual(const Variant& a, const Variant& b) {
  if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return false;
  try {
    return VariantCompare(a, b) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void ForgetBindings(TqrSqlNode* node) {
  if (!node) return;
  struct Forget {
    static void Visit(void*, TqrSqlNode* n, void*) {
      if (!n->Is<TqrSqlFieldRef>()) return;
      auto* ref = static_cast<TqrSqlFieldRef*>(n);
      if (!ref->Field) return;
      ref->Field = nullptr;
      ref->ResetBinding();
    }
  };
  node->Iterate(&Forget::Visit, nullptr, nullptr, false);
}

// A column copied from a field keeps the field's locale, so that the work
// table's sorts order text as comparisons of that field do.
void AddDefinition(TqrSqlFieldDefList& defs, std::string name, TqrFieldType type, int32_t units, int32_t decimals,
                   TqrLocaleDescriptor* locale = nullptr) {
  // Field names of a work table only need to differ.
  std::string candidate = name;
  for (int n = 2; defs.Contains(candidate); ++n) candidate = name + std::to_string(n);
  if (qrIsStringFieldType(type) && units <= 0) units = 255;
  defs.Add(candidate, type, units, decimals).Locale = locale;
}

void AddDefinition(TqrSqlFieldDefList& defs, std::string name, TqrSqlFieldProxy* field) {
  AddDefinition(defs, std::move(name), field->FieldType(), field->GetUnits(), field->GetDecimals(), field->GetLocale());
}

// Whether the definitions are those a table was made from (what AddDefinition sets).
bool SameDefinitions(const std::vector<TqrSqlFieldDef>& shape, TqrSqlFieldDefList& defs) {
  if (int32_t(shape.size()) != defs.GetCount()) return false;
  for (int32_t c = 0; c < defs.GetCount(); ++c) {
    const TqrSqlFieldDef& a = shape[size_t(c)];
    const TqrSqlFieldDef& b = defs.GetItem(c);
    if (a.Name != b.Name || a.Type != b.Type || a.Units != b.Units || a.Decimals != b.Decimals || a.Locale != b.Locale)
      return false;
  }
  return true;
}

}  // namespace

struct TqrSqlSelectRun {
  std::vector<std::unique_ptr<Source>> Sources;
  // Per result column: the field it copies, else the expression it
  // evaluates.
  std::vector<TqrSqlFieldProxy*> Fields;
  std::vector<TqrSqlSimpleExpression*> Expressions;
  std::vector<OrderKey> Keys;
  std::vector<TqrSqlFieldProxy*> Hidden;  // unselected ORDER BY columns
  std::string Missing;                    // a FROM table not there yet
  TqrSqlRowBuilder Builder;
  // GROUP BY, HAVING and aggregates; null for a plain query.
  TqrSqlGroupRunPtr Group;
  // The table of the last result handed out, kept with a cursor of its own
  // so that the next execution, once the client has closed that result,
  // fills it again instead of making (and later removing) a table file.
  qrOwned<TqrSqlTableProxy> Spare;
  int32_t SpareIndices = 0;  // the indices its dictionary had when kept
  // The work table the last BuildResultTable returned as the result (null
  // when it returned another) and the definitions it was made from: the
  // same definitions again fit it without a dictionary built to compare.
  const TqrSqlTableProxy* ShapeTable = nullptr;
  std::vector<TqrSqlFieldDef> Shape;
  // Set by BuildResultTable when the table it returned is the one it was
  // given to reuse, emptied and filled again.
  bool Refilled = false;
};

void TqrSqlSelectRunDeleter::operator()(TqrSqlSelectRun* run) const { delete run; }

namespace {

// The ORDER BY keys as an order over the only table's own columns; empty
// when a key is computed, or there is more than one table.
std::vector<TqrSqlOrderRequest> OrderRequest(const TqrSqlSelectRun& r, const std::vector<TqrSqlTableProxy*>& tables) {
  std::vector<TqrSqlOrderRequest> order;
  if (tables.size() != 1 || r.Keys.empty()) return order;
  const int32_t width = int32_t(r.Fields.size());
  for (const OrderKey& k : r.Keys) {
    TqrSqlFieldProxy* f = nullptr;
    if (k.Column >= width) {
      f = size_t(k.Column - width) < r.Hidden.size() ? r.Hidden[size_t(k.Column - width)] : nullptr;
    } else if (r.Fields[size_t(k.Column)]) {
      f = r.Fields[size_t(k.Column)];
    } else if (TqrSqlFieldRef* ref = qrSqlSelectedColumn(r.Expressions[size_t(k.Column)])) {
      f = ref->Field;
    }
    if (!f || f->OwnerTable() != tables[0]) return {};
    TqrSqlOrderRequest item;
    item.Field = f;
    item.Descending = k.Descending;
    item.IgnoreCase = k.IgnoreCase;
    item.Nulls = k.NullOrder == TqrSqlOrderItem::NullsLast      ? TqrNullBehaviour::nbBottom
                 : k.NullOrder == TqrSqlOrderItem::NullsAsAscend ? TqrNullBehaviour::nbAsAscend
                                                                 : TqrNullBehaviour::nbTop;
    order.push_back(item);
  }
  return order;
}

// ---------------------------------------------------------------------------
// Column resolution over sources

struct Resolver {
  const std::vector<Source*>& Sources;
  // Binds the names that no source has and no table qualifies: variables
  // and functions without arguments.
  TqrSqlContext* Context = nullptr;
  // Aggregates are bound (select list and HAVING); elsewhere refused.
  bool AllowAggregates = false;
  // The query whose names these are: a name none of its sources has may
  // be a column of an enclosing query (a correlated sub-query).
  TqrSqlSELECT* Owner = nullptr;

  // The source column the reference names; null when none.  Raises when
  // two sources (or both sides of one join) answer.
  const SourceColumn* Find(std::string_view qualifier, std::string_view column, const std::string& position) const {
    const SourceColumn* hit = nullptr;
    const Source* hitSource = nullptr;
    for (const Source* s : Sources)
      for (const SourceColumn& c : s->Columns) {
        if (!SameSqlName(c.Name, column)) continue;
        if (!qualifier.empty() && (c.Qualifier.empty() || !SameSqlName(c.Qualifier, qualifier))) continue;
        if (!hit) {
          hit = &c;
          hitSource = s;
          continue;
        }
        if (c.Merged != hit->Merged) {
          // The merged column of a join wins over a plain one.
          if (c.Merged) hit = &c, hitSource = s;
          continue;
        }
        if (hitSource == s)
          TqrSqlNode::RaiseStatementError("Ambiguous column reference:\"" + std::string(column) + "\" " + position);
        TqrSqlNode::RaiseStatementError("Ambiguous column reference:\"" + std::string(column) + "\" - member of " +
                                        s->Name + " and " + (hitSource->Join ? "join result" : hitSource->Name) +
                                        " " + position);
      }
    return hit;
  }

  void Bind(TqrSqlNode* node) const {
    if (!node) return;
    struct Walk {
      const Resolver* Self;
      static void Visit(void* self, TqrSqlNode* n, void*) {
        // Aggregates need the grouping path, which this one is not.
        if (n->Is<TqrSqlAggregate>() && !static_cast<Walk*>(self)->Self->AllowAggregates)
          TqrSqlNode::RaiseNotImplemented("aggregates");
        if (!n->Is<TqrSqlFieldRef>()) return;
        auto* ref = static_cast<TqrSqlFieldRef*>(n);
        if (ref->GetFieldName().empty() || ref->GetArgumentCount() > 0) return;
        const Resolver* me = static_cast<Walk*>(self)->Self;
        const std::string qualifier = qrSqlStripQuotes(ref->GetTableName());
        const std::string name = qrSqlStripQuotes(ref->GetFieldName());
        const SourceColumn* c = me->Find(qualifier, name, ref->GetPositionText());
        TqrSqlFieldProxy* field = c ? c->Field : nullptr;
        if (!field && me->Owner) field = qrSqlFindOuterField(me->Owner, qualifier, name, ref->GetPositionText());
        if (!field && ref->GetTableName().empty() && me->Context) return ref->Bind(me->Context);
        if (!field) TqrSqlNode::RaiseUnresolvedIdentifier(ref->GetTableName(), ref->GetFieldName(), ref->GetPositionText());
        ref->Field = field;
        ref->Binding = TqrSqlFieldRef::OuterColumn;
        ref->BoundIndex = field->FieldIndex();
        ref->BoundType = field->FieldType();
        ref->BoundUnits = field->GetUnits();
        ref->BoundDecimals = field->GetDecimals();
        ref->BoundLocale = field->GetLocale() ? field->GetLocaleId() : 0;
      }
    } walk{this};
    node->Iterate(&Walk::Visit, &walk, nullptr, false);
  }
};

// Types the condition and prepares its predicates.
void PrepareCondition(TqrSqlCondExp* condition, TqrSqlContext* context) {
  condition->GetDataType(context);
  struct Walk {
    static void Visit(void* ctx, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlCP>()) return;
      auto* cp = static_cast<TqrSqlCP*>(node);
      cp->PrepareUnlessAwaitingParameters(static_cast<TqrSqlContext*>(ctx));
    }
  };
  condition->Iterate(&Walk::Visit, context, nullptr, false);
}

bool EqualPairsHold(void* data) {
  auto* s = static_cast<Source*>(data);
  Variant a, b;
  for (auto& [left, right] : s->Equal) {
    left->GetValue(a);
    right->GetValue(b);
    if (!ValuesEqual(a, b)) return false;
  }
  return true;
}

bool JoinConsumer(void* data, TqrSqlRowBuilder& builder) {
  if (!EqualPairsHold(data)) return false;
  return builder.WriteRow();
}

// The result of the source's query (derived table) or join, made again.
void RefreshSource(Source& s, TqrSqlContext* context, int32_t& rowsRead, TqrSqlDatabaseProxy* database);

bool OptimiseSwitch(TqrSqlNode* node);

bool PassJoinRow(void* receiver) { return static_cast<TqrSqlRowBuilder*>(receiver)->FedRow(); }

// The join's rows into its table, or with a receiver (its sides already
// refreshed) through the table's record buffer to the receiver's build,
// only the columns marked in `copied` filled.
void FillJoin(Source& s, TqrSqlContext* context, int32_t& rowsRead, TqrSqlDatabaseProxy* database,
              TqrSqlRowBuilder* receiver = nullptr, const std::vector<bool>* copied = nullptr) {
  if (!receiver) {
    RefreshSource(*s.Left, context, rowsRead, database);
    RefreshSource(*s.Right, context, rowsRead, database);
  }
  TqrSqlTableProxy* target = s.Table.get();
  if (!receiver) target->EmptyTable();
  TqrSqlRowBuilder& b = s.Builder;
  b.Forward = receiver ? &PassJoinRow : nullptr;
  b.ForwardData = receiver;
  b.Reset();
  // The consumer compares the pairs of equal columns itself.
  for (auto& [left, right] : s.Equal) b.ConsumerFields.insert(b.ConsumerFields.end(), {left, right});
  for (size_t i = 0; i < s.Pairs.size(); ++i)
    if (!copied || (i < copied->size() && (*copied)[i]))
      b.AddFieldPair(s.Pairs[i].Source, target->FieldAt(int32_t(i)), s.Pairs[i].Fallback);
  b.Tables = {s.Left->Table.get(), s.Right->Table.get()};
  b.Target = target;
  b.Condition = s.Join->OnCondition.get();
  b.Block = s.Join->OwningStatement() ? s.Join->OwningStatement()->GetBlock() : nullptr;
  // Only the plan log shows it.
  b.OwnerText = b.Block && b.Block->Logging() ? SelectText(s.Join->ToString()) : std::string();
  uint8_t type = TqrSqlRowBuilder::InnerJoin;
  switch (s.Join->JoinKind) {
    case TqrSqlJoinTableExp::Left: type = TqrSqlRowBuilder::LeftOuterJoin; break;
    case TqrSqlJoinTableExp::Right: type = TqrSqlRowBuilder::RightOuterJoin; break;
    case TqrSqlJoinTableExp::Full: type = TqrSqlRowBuilder::FullOuterJoin; break;
    default: break;
  }
  // A consumer that refuses rows leaves the preserved rows to the plain
  // path's null extension.
  b.Optimise = OptimiseSwitch(s.Join) && (s.Equal.empty() || type == TqrSqlRowBuilder::InnerJoin);
  TqrSqlWorkFill scope(database, receiver ? nullptr : target);
  if (s.Equal.empty())
    b.Execute(context, rowsRead, type);
  else
    b.Execute(context, rowsRead, type, &JoinConsumer, &s);
  scope.Finish();
}

// A join that is a query's only FROM item and whose rows lie whole in the
// record image is not stored: the query's build reads its rows as the join
// makes them.
bool StreamsJoin(const Source& s) {
  if (!s.Join) return false;
  for (int32_t c = 0; c < s.Table->GetFieldCount(); ++c)
    if (qrIsBlobFieldType(s.Table->FieldAt(c)->FieldType()) || qrIsBlobFieldType(s.Table->FieldAt(c)->RealType()))
      return false;
  return true;
}

struct JoinFeed {
  Source* Join;
  TqrSqlDatabaseProxy* Database;
  std::vector<bool> Copied;
};

void FeedJoin(void* data, TqrSqlContext* context, int32_t& rowsRead, TqrSqlRowBuilder& receiver) {
  auto* feed = static_cast<JoinFeed*>(data);
  FillJoin(*feed->Join, context, rowsRead, feed->Database, &receiver, &feed->Copied);
}

// The streamed join's columns the query may read: those it shows whole (a
// star's, the unselected ORDER BY ones) and those whose name its text holds
// (every reference names its column; a name of other characters than
// letters, digits and underscores counts as held).  The others need not be
// copied into the join's rows.
std::vector<bool> ColumnsRead(const Source& s, const TqrSqlSelectRun& r, std::string text) {
  auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return t;
  };
  text = lower(std::move(text));
  std::vector<bool> read(size_t(s.Table->GetFieldCount()), false);
  for (size_t i = 0; i < read.size() && i < s.Columns.size(); ++i) {
    TqrSqlFieldProxy* field = s.Table->FieldAt(int32_t(i));
    const std::string name = lower(s.Columns[i].Name);
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    read[i] = !plain || text.find(name) != std::string::npos ||
              std::find(r.Fields.begin(), r.Fields.end(), field) != r.Fields.end() ||
              std::find(r.Hidden.begin(), r.Hidden.end(), field) != r.Hidden.end();
  }
  // A field without its column (none today) is copied.
  for (size_t i = s.Columns.size(); i < read.size(); ++i) read[i] = true;
  return read;
}

void RefreshSource(Source& s, TqrSqlContext* context, int32_t& rowsRead, TqrSqlDatabaseProxy* database) {
  if (s.Query) {
    // The fields stay those the references were bound to.
    s.Table->AdoptCursor(s.Query->BuildResultTable(context, rowsRead));
  } else if (s.SetQuery) {
    s.Table->AdoptCursor(s.SetQuery->BuildResultTable(context, rowsRead));
  } else if (s.Join) {
    FillJoin(s, context, rowsRead, database);
  } else if (s.Reopen) {
    if (s.Fresh)
      s.Fresh = false;
    else
      s.Table->AdoptCursor(s.Reopen(context));
  }
}

// The ORDER BY keys as an index of the work table: each key ascending or
// descending with its null place; NO NULLS and NULLS ONLY are left to the
// copy that reads the order.  The index lives in a copy of the work
// table's dictionary, kept with it.
struct OrderIndex {
  qrOwned<TqrDataDictionary> Scratch;
  TqrIndexDescriptor* Index = nullptr;
};

OrderIndex MakeOrderIndex(TqrSqlTableProxy& work, const std::vector<OrderKey>& keys) {
  OrderIndex made;
  made.Scratch.reset(qrNewDataDictionary());
  TqrDataDictionary* scratch = made.Scratch.get();
  scratch->Assign(*work.Dictionary());
  TqrMainIndicesDescriptor* indices = scratch->GetIndicesDescriptor();
  if (int32_t old = indices->GetIndexNumber("OrderByIndex"); old >= 0) indices->RemoveIndex(old);
  TqrIndexDescriptor* index = indices->AddIndex("OrderByIndex", 0, nullptr, nullptr, "", 2);
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  for (const OrderKey& k : keys) {
    TqrFieldDescriptor* field = scratch->GetFieldsDescriptor()->GetField(k.Column);
    if (qrIsBlobFieldType(field->FieldType()) || field->FieldType() == TqrFieldType::qrtByteArray)
      throw EqrSqlTableProxyException(
          "Columns of large object type are not allowed in contexts where ordering is required: %s.",
          {k.Name});
    TqrKeyFieldDescriptor* segment = nullptr;
    if (k.IgnoreCase && qrIsStringFieldType(field->FieldType())) {
      auto* text =
          static_cast<TqrTextKeyFieldDescriptor*>(key->AddKeyField(k.Column, &TqrTextKeyFieldDescriptor::StaticClass()));
      text->SetIgnoreCase(true);
      segment = text;
    } else {
      segment = key->AddKeyField(k.Column);
    }
    segment->SetAscending(!k.Descending);
    segment->SetNullBehaviour(k.NullOrder == TqrSqlOrderItem::NullsLast      ? TqrNullBehaviour::nbBottom
                              : k.NullOrder == TqrSqlOrderItem::NullsAsAscend ? TqrNullBehaviour::nbAsAscend
                                                                              : TqrNullBehaviour::nbTop);
  }
  made.Index = index;
  return made;
}

// The rows go to the sorter unless the builder reads them in order.
bool SortUnlessOrdered(void* sorter, TqrSqlRowBuilder& builder) {
  if (builder.SortState == 2) return builder.WriteRow();
  return TqrSqlRowSorter::Consume(sorter, builder);
}

// The statement's optimisation switch (#I).
bool OptimiseSwitch(TqrSqlNode* node) {
  for (TqrSqlNode* n = node; n; n = n->Parent())
    if (auto* root = dynamic_cast<TqrSqlRootNode*>(n)) return root->IFlag();
  return true;
}

void SortWork(TqrSqlTableProxy& work, const std::vector<OrderKey>& keys) {
  OrderIndex order = MakeOrderIndex(work, keys);
  const int32_t r = work.SortRecordsBy(*order.Index);
  if (r != 0) throw EqrSqlException(r);
}

// The statement of the batch that holds the node: its ancestor whose parent
// is a statement block.
TqrSqlNode* BatchStatementOf(TqrSqlNode* node, TqrSqlStatementBlock*& block) {
  for (TqrSqlNode* n = node; n; n = n->Parent())
    if (TqrSqlNode* p = n->Parent(); p && p->Is<TqrSqlStatementBlock>()) {
      block = static_cast<TqrSqlStatementBlock*>(p);
      return n;
    }
  return nullptr;
}

// The expression's text without blanks and parentheses around it.
std::u16string BareText(TqrSqlSimpleExpression* expression) {
  std::u16string text = expression->ToString();
  const auto first = text.find_first_not_of(u" ()");
  const auto last = text.find_last_not_of(u" ()");
  return first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
}

bool IsNullLiteral(TqrSqlSimpleExpression* expression) {
  return expression && expression->GetTermCount() == 1 && BareText(expression) == u"NULL";
}

bool IsSystemRowColumn(TqrSqlSimpleExpression* expression) {
  if (!expression) return false;
  bool found = false;
  struct Walk {
    static void Visit(void* out, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlsfSystemRow>()) *static_cast<bool*>(out) = true;
    }
  };
  expression->Iterate(&Walk::Visit, &found, nullptr, false);
  return found && BareText(expression) == u"SYSTEM_ROW#";
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding

TqrSqlSELECT::~TqrSqlSELECT() { Unbind(); }

void TqrSqlSELECT::Unbind() {
  // Sub-queries bound to the fields about to close (and their results) go
  // first.
  UnbindNestedQueries();
  subQuery_.reset();
  Correlated = false;
  // References bound to the fields of the tables about to close forget them.
  if (run_) {
    if (SelectList) ForgetBindings(SelectList.get());
    if (WhereCondition) ForgetBindings(WhereCondition.get());
    if (HavingCondition) ForgetBindings(HavingCondition.get());
    struct Joins {
      static void Forget(Source& s) {
        if (s.Join && s.Join->OnCondition) ForgetBindings(s.Join->OnCondition.get());
        if (s.Left) Forget(*s.Left);
        if (s.Right) Forget(*s.Right);
      }
    };
    for (auto& s : run_->Sources) Joins::Forget(*s);
    for (auto& s : run_->Sources)
      if (s->Query) s->Query->Unbind();
      else if (s->SetQuery) s->SetQuery->Unbind();
  }
  run_.reset();
  bound_ = false;
}

namespace {

struct SourceOpener {
  TqrSqlSELECT* Select;
  TqrSqlContext* Context;
  TqrSqlDatabaseProxy* Database;
  std::string* Missing;

  // Null when a named table is not there yet (its name in Missing).
  std::unique_ptr<Source> Open(TqrSqlTableRef* item) {
    auto s = std::make_unique<Source>();
    s->Item = item;
    const std::string alias = qrSqlStripQuotes(item->Alias.Get());
    if (!item->FunctionName.Get().empty()) {
      TqrSqlDatabaseProxy* database = Database;
      s->Reopen = [item, database](TqrSqlContext* context) { return qrSqlOpenTableFunction(item, context, database); };
      s->Table.reset(s->Reopen(Context));
      s->Fresh = true;
      s->Name = alias.empty() ? qrSqlStripQuotes(item->FunctionName.Get()) : alias;
      AddColumns(*s);
    } else if (item->Nested && item->Nested->Join) {
      if (!OpenJoin(*s, item->Nested->Join.get())) return nullptr;
      s->Name = alias.empty() ? "join result" : alias;
      if (!alias.empty())
        for (SourceColumn& c : s->Columns) c.Qualifier = alias, c.Merged = false;
    } else if (item->Nested) {
      TqrSqlSELECT* query = item->Nested->SingleSelect();
      if (!query) return OpenSetOperations(std::move(s), item, alias);
      if (alias.empty())
        throw EqrSqlException(qrErrUnexpected,
                              "Correlation name for subquery expected:\r" + SelectText(item->Nested->ToString()));
      if (!query->IntoTableName.Get().empty()) TqrSqlNode::RaiseStatementError("\"INTO\" cannot be used in this context");
      query->SetDatabase(Database);
      query->Bind(false, Context);
      if (!query->PendingTable().empty()) {
        *Missing = query->PendingTable();
        return nullptr;
      }
      int32_t rowsRead = 0;
      s->Table.reset(query->BuildResultTable(Context, rowsRead, false));
      s->Table->SetAlias(alias);
      s->Query = query;
      s->Name = alias;
      for (int32_t f = 0; f < s->Table->GetFieldCount(); ++f)
        s->Columns.push_back({alias, query->Columns().GetColumn(f).GetName(), s->Table->FieldAt(f), false, {}});
    } else {
      const std::string table = qrSqlStripQuotes(item->TableName.Get());
      TqrSqlTableProxy* proxy =
          Database->OpenTable(Select, qrSqlStripQuotes(item->DatabaseName.Get()), "", true, 0, alias, table);
      if (!proxy) {
        // A name that is no table may be a view of the item's database.
        TqrSqlDatabaseProxy* database = Database->GetDatabase(qrSqlStripQuotes(item->DatabaseName.Get()));
        s->Reopen = [item, database, table](TqrSqlContext* context) {
          return qrSqlOpenView(item, context, database, table);
        };
        proxy = s->Reopen(Context);
        if (!proxy) s->Reopen = nullptr;
        s->Fresh = proxy != nullptr;
      }
      if (!proxy) {
        *Missing = item->GetDisplayName();
        return nullptr;
      }
      s->Table.reset(proxy);
      s->Name = alias.empty() ? table : alias;
      for (int32_t f = 0; f < proxy->GetFieldCount(); ++f) {
        TqrSqlFieldProxy* field = proxy->FieldAt(f);
        if (field->IsHidden()) continue;
        s->Columns.push_back({s->Name, field->GetName(), field, false, {}});
      }
    }
    // A column-name list renames the item's columns in order.
    if (item->ColumnNames)
      for (int32_t i = 0; i < item->ColumnNames->GetCount() && size_t(i) < s->Columns.size(); ++i)
        s->Columns[size_t(i)].Name = qrSqlStripQuotes(SelectText(item->ColumnNames->GetItem(i)->ToString()));
    return s;
  }

  // A derived table of set operations: its columns are the first
  // operand's, its rows made again at every execution.
  std::unique_ptr<Source> OpenSetOperations(std::unique_ptr<Source> s, TqrSqlTableRef* item, const std::string& alias) {
    if (alias.empty())
      throw EqrSqlException(qrErrUnexpected,
                            "Correlation name for subquery expected:\r" + SelectText(item->Nested->ToString()));
    item->Nested->SetDatabase(Database);
    int32_t rowsRead = 0;
    s->Table.reset(item->Nested->BuildResultTable(Context, rowsRead, false));
    s->Table->SetAlias(alias);
    s->SetQuery = item->Nested.get();
    s->Name = alias;
    for (int32_t f = 0; f < s->Table->GetFieldCount(); ++f)
      s->Columns.push_back({alias, s->Table->FieldAt(f)->GetName(), s->Table->FieldAt(f), false, {}});
    if (item->ColumnNames)
      for (int32_t i = 0; i < item->ColumnNames->GetCount() && size_t(i) < s->Columns.size(); ++i)
        s->Columns[size_t(i)].Name = qrSqlStripQuotes(SelectText(item->ColumnNames->GetItem(i)->ToString()));
    return s;
  }

  // A USING column is one column of the join: a select item or a GROUP BY
  // column that names it through one of the tables means a column the
  // join no longer has.
  void RefuseQualifiedUsingColumn(const std::string& column, std::initializer_list<std::string> sides) const {
    struct Walk {
      const std::string* Column;
      const std::string* Side;
      bool Found = false;
      static void Visit(void* self, TqrSqlNode* n, void*) {
        auto* w = static_cast<Walk*>(self);
        if (!n->Is<TqrSqlFieldRef>()) return;
        auto* ref = static_cast<TqrSqlFieldRef*>(n);
        if (SameSqlName(qrSqlStripQuotes(ref->GetTableName()), *w->Side) &&
            SameSqlName(qrSqlStripQuotes(ref->GetFieldName()), *w->Column))
          w->Found = true;
      }
    };
    for (const std::string& side : sides) {
      if (side.empty()) continue;
      Walk walk{&column, &side};
      if (Select->SelectList) Select->SelectList->Iterate(&Walk::Visit, &walk, nullptr, false);
      if (walk.Found)
        throw Exception("Qualified selection reference of field used in using clause is not allowed (" + side + "." +
                        column + ")!");
      for (int32_t g = 0; Select->GroupList && g < Select->GroupList->GetCount(); ++g) {
        auto* group = static_cast<TqrSqlGroupColumn*>(Select->GroupList->GetItem(g));
        if (SameSqlName(group->GetQualifiedName(), side + "." + column))
          throw Exception("Qualified grouping reference of field used in using clause is not allowed (" + side + "." +
                          column + ")!");
      }
    }
  }

  // The visible fields of the source's table, under its name.
  static void AddColumns(Source& s) {
    for (int32_t f = 0; f < s.Table->GetFieldCount(); ++f) {
      TqrSqlFieldProxy* field = s.Table->FieldAt(f);
      if (field->IsHidden()) continue;
      s.Columns.push_back({s.Name, field->GetName(), field, false, {}});
    }
  }

  bool OpenJoin(Source& s, TqrSqlJoinTableExp* join) {
    s.Join = join;
    if (join->Natural && join->OnCondition) TqrSqlNode::RaiseStatementError("ON clause on natural joins not allowed");
    if (join->Natural && join->UsingList) TqrSqlNode::RaiseStatementError("USING clause on natural joins not allowed");
    if (!join->Natural && join->JoinKind != TqrSqlJoinTableExp::Cross && !join->OnCondition && !join->UsingList)
      TqrSqlNode::RaiseStatementError("ON or USING clause expected");
    if (!join->LeftTable || !join->RightTable) throw Exception("Internal error: a join without both sides");
    s.Left = Open(join->LeftTable.get());
    if (!s.Left) return false;
    s.Right = Open(join->RightTable.get());
    if (!s.Right) return false;
    if (!s.Left->Join && !s.Right->Join && SameSqlName(s.Left->Name, s.Right->Name))
      TqrSqlNode::RaiseStatementError("Ambiguous table reference:" + s.Right->Name +
                                      (join->RightTable->Alias.Get().empty() ? join->RightTable->TableName.Token()
                                                                             : join->RightTable->Alias.Token())
                                          .PositionText());

    // The merged columns: NATURAL pairs every name both sides have, USING
    // the listed ones.
    std::vector<std::pair<const SourceColumn*, const SourceColumn*>> merged;
    auto findIn = [](const Source& side, std::string_view name) -> const SourceColumn* {
      for (const SourceColumn& c : side.Columns)
        if (SameSqlName(c.Name, name)) return &c;
      return nullptr;
    };
    if (join->Natural) {
      for (const SourceColumn& c : s.Left->Columns)
        if (const SourceColumn* r = findIn(*s.Right, c.Name)) merged.emplace_back(&c, r);
    } else if (join->UsingList) {
      for (int32_t i = 0; i < join->UsingList->GetCount(); ++i) {
        const std::string name = qrSqlStripQuotes(static_cast<TqrSqlUsingItem*>(join->UsingList->GetItem(i))->Name.Get());
        const SourceColumn* l = findIn(*s.Left, name);
        if (!l) TqrSqlNode::RaiseStatementError("Unknown column: " + s.Left->Name + "." + name);
        const SourceColumn* r = findIn(*s.Right, name);
        if (!r) TqrSqlNode::RaiseStatementError("Unknown column: " + s.Right->Name + "." + name);
        merged.emplace_back(l, r);
        RefuseQualifiedUsingColumn(name, {s.Left->Join ? std::string() : s.Left->Name,
                                          s.Right->Join ? std::string() : s.Right->Name});
      }
    }
    auto mergedWith = [&](const SourceColumn* c, bool left) -> const SourceColumn* {
      for (auto& [l, r] : merged)
        if ((left ? l : r) == c) return left ? r : l;
      return nullptr;
    };

    // The join's columns: the merged pairs first, then the left side's
    // other columns and the right side's.  A merged column takes its value
    // from the side an outer join keeps (the left one of LEFT, the right one
    // of RIGHT, whichever is there for FULL) and, elsewhere, from the column
    // of the wider type; it is wide enough for either side's values.
    TqrSqlFieldDefList defs;
    std::vector<SourceColumn> columns;
    auto add = [&](const SourceColumn& c, TqrSqlFieldProxy* from, TqrSqlFieldProxy* fallback, bool isMerged,
                   std::string label = {}) {
      TqrSqlFieldProxy* other = isMerged ? (fallback ? fallback : nullptr) : nullptr;
      int32_t units = from->GetUnits(), decimals = from->GetDecimals();
      if (other && other->FieldType() == from->FieldType()) {
        units = std::max(units, other->GetUnits());
        decimals = std::max(decimals, other->GetDecimals());
      }
      AddDefinition(defs, c.Name, from->FieldType(), units, decimals, from->GetLocale());
      columns.push_back({isMerged ? std::string() : c.Qualifier, c.Name, nullptr, isMerged, std::move(label)});
      s.Pairs.push_back({from, isMerged && join->JoinKind == TqrSqlJoinTableExp::Full ? fallback : nullptr});
    };
    for (auto& [l, r] : merged) {
      s.Equal.emplace_back(l->Field, r->Field);
      const bool rightWider = l->Field->FieldType() != r->Field->FieldType() &&
                              qrSqlPromoteTypes(l->Field->FieldType(), r->Field->FieldType()) != l->Field->FieldType();
      switch (join->JoinKind) {
        case TqrSqlJoinTableExp::Left: add(*l, l->Field, r->Field, true); break;
        case TqrSqlJoinTableExp::Right: add(*l, r->Field, l->Field, true); break;
        default:
          if (rightWider)
            add(*l, r->Field, l->Field, true);
          else
            add(*l, l->Field, r->Field, true);
          break;
      }
    }
    for (const SourceColumn& c : s.Left->Columns)
      if (!mergedWith(&c, true)) add(c, c.Field, nullptr, false);
    const bool onJoin = merged.empty() && !join->Natural && !join->UsingList;
    for (const SourceColumn& c : s.Right->Columns) {
      if (mergedWith(&c, false)) continue;
      std::string label;
      if (onJoin && (!s.Right->Join || !s.Right->Item->Alias.Get().empty()))
        for (const SourceColumn& taken : columns)
          if (SameSqlName(taken.Name, c.Name)) label = s.Right->Name + "." + c.Name;
      add(c, c.Field, nullptr, false, std::move(label));
    }
    s.Table.reset(Database->CreateTempTable(Select, defs));
    for (size_t i = 0; i < columns.size(); ++i) columns[i].Field = s.Table->FieldAt(int32_t(i));
    s.Columns = std::move(columns);

    if (join->OnCondition) {
      ForgetBindings(join->OnCondition.get());
      std::vector<Source*> sides{s.Left.get(), s.Right.get()};
      Resolver{sides, Context, false, Select}.Bind(join->OnCondition.get());
      PrepareCondition(join->OnCondition.get(), Context);
    }
    return true;
  }
};

}  // namespace

void TqrSqlSELECT::Bind(bool, TqrSqlContext* context) {
  if (bound_) return;
  // What a failed or deferred binding left goes first.
  Unbind();
  if (TopCount != -1 && TopCount < 0) RaiseStatementError("TOP must specify a value >= 0");
  if (TopStart != -1 && TopStart < 1) RaiseStatementError("The optional start value on TOP must be 1 or greater");
  if (!FromList || FromList->GetCount() == 0) RaiseNotImplemented("SELECT without FROM");
  TqrSqlDatabaseProxy* database = Database();
  if (!database) RaiseNotImplemented("SELECT without a database");
  std::unique_ptr<TqrSqlSelectRun, TqrSqlSelectRunDeleter> run(new TqrSqlSelectRun);

  // The FROM items, with the names that must not repeat: correlation names
  // and the names of tables without one.
  std::vector<std::string> aliases, bareTables;
  SourceOpener opener{this, context, database, &run->Missing};
  for (int32_t i = 0; i < FromList->GetCount(); ++i) {
    auto* item = static_cast<TqrSqlTableRef*>(FromList->GetItem(i));
    const std::string alias = qrSqlStripQuotes(item->Alias.Get());
    if (!alias.empty()) {
      for (const std::string& a : aliases)
        if (SameSqlName(a, alias))
          RaiseStatementError("Ambiguous table reference:" + alias + item->Alias.Token().PositionText());
      aliases.push_back(alias);
    } else if (!item->Nested && item->FunctionName.Get().empty()) {
      const std::string table = qrSqlStripQuotes(item->TableName.Get());
      for (const std::string& t : bareTables)
        if (SameSqlName(t, table)) RaiseStatementError("Ambiguous table reference: " + table);
      bareTables.push_back(table);
    }
    std::unique_ptr<Source> source = opener.Open(item);
    // Left to the execution, which binds again: an earlier statement of the
    // batch may make the table.
    if (!source) {
      const std::string missing = run->Missing;
      run_ = std::move(run);
      Unbind();
      run_.reset(new TqrSqlSelectRun);
      run_->Missing = missing;
      return;
    }
    run->Sources.push_back(std::move(source));
  }
  std::vector<Source*> sources;
  for (auto& s : run->Sources) sources.push_back(s.get());
  const Resolver resolver{sources, context, false, this};
  const Resolver withAggregates{sources, context, true, this};

  // The select list: stars expanded to the columns they stand for.
  Columns().Clear();
  run_ = std::move(run);
  TqrSqlSelectRun& r = *run_;
  // A join's labels name the columns of a plain star; table.* names its
  // columns as the table does.
  auto addColumn = [&](const SourceColumn& c, bool labelled) {
    const std::string& name = c.Label.empty() || !labelled ? c.Name : c.Label;
    std::string candidate = name;
    for (int n = 2; Columns().Contains(candidate); ++n) {
      const std::string suffix = "_" + std::to_string(n);
      candidate = name.substr(0, 128 - suffix.size()) + suffix;
    }
    Columns().Add(candidate, nullptr);
    r.Fields.push_back(c.Field);
    r.Expressions.push_back(nullptr);
  };
  const int32_t items = SelectList ? SelectList->GetCount() : 0;
  auto addStar = [&](const std::string& qualifier, const TqrSqlFieldRef* ref) {
    bool any = false;
    for (Source* s : sources)
      for (const SourceColumn& c : s->Columns)
        if (qualifier.empty() || (!c.Qualifier.empty() && SameSqlName(c.Qualifier, qualifier))) {
          addColumn(c, qualifier.empty());
          any = true;
        }
    if (!any && ref) RaiseUnresolvedIdentifier(ref->GetTableName(), "*", ref->GetPositionText());
  };
  if (items == 0) addStar("", nullptr);
  // A select item that names a column both sides of an ON or CROSS join
  // have cannot tell which one it means.
  for (Source* s : sources) {
    if (!s->Join || s->Join->Natural || s->Join->UsingList) continue;
    for (int32_t i = 0; i < items; ++i) {
      const std::string name =
          SelectText(BareText(static_cast<TqrSqlSelection*>(SelectList->GetItem(i))->Expression.get()));
      auto has = [&](const Source& side) {
        for (const SourceColumn& c : side.Columns)
          if (c.Name == name) return true;
        return false;
      };
      if (!name.empty() && has(*s->Left) && has(*s->Right))
        throw Exception("Ambiguous column reference in selection list: Field \"" + name + "\" in (" +
                        SelectText(SelectList->ToString()) + ")");
    }
  }
  for (int32_t i = 0; i < items; ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    TqrSqlFieldRef* column = qrSqlSelectedColumn(selection->Expression.get());
    if (column && column->GetFieldName().empty()) {
      addStar(qrSqlStripQuotes(column->GetTableName()), column);
      continue;
    }
    withAggregates.Bind(selection->Expression.get());
    selection->Expression->GetDataType(context);
    selection->DefineColumn(*this);
    r.Fields.push_back(column && column->Field ? column->Field : nullptr);
    r.Expressions.push_back(selection->Expression.get());
  }
  if (WhereCondition) {
    resolver.Bind(WhereCondition.get());
    BindFilter(context);
  }
  if (HavingCondition) {
    withAggregates.Bind(HavingCondition.get());
    PrepareCondition(HavingCondition.get(), context);
  }
  for (size_t c = 0; c < r.Fields.size(); ++c) {
    const TqrColumn& column = Columns().GetColumn(int32_t(c));
    if (!r.Fields[c] && IsNullLiteral(r.Expressions[c]))
      RaiseStatementError("NULL must be cast to a specific type in this context");
    // DISTINCT compares every column; some types have no order to compare by.
    const TqrFieldType type = r.Fields[c] ? r.Fields[c]->FieldType() : r.Expressions[c]->GetDataType(context);
    using FT = TqrFieldType;
    if (Distinct && (type == FT::qrtInterval || type == FT::qrtBlob || type == FT::qrtBlobMemo ||
                     type == FT::qrtBlobGraphic || type == FT::qrtByteArray || type == FT::qrtRecRev ||
                     type == FT::qrtBlobWideMemo || int(type) >= qrFieldTypeCount))
      RaiseStatementError("The column " + column.GetName() + column.GetPositionText() + " has a data type (" +
                          std::string(qrIsValidFieldType(int(type)) ? qrFieldTypeNames(type).sqlName : "") +
                          "), which is not supported in DISTINCT operations");
  }

  // ORDER BY items name result columns or give positions; a column not
  // selected is carried as a hidden one after the visible ones.
  const int32_t width = int32_t(r.Fields.size());
  for (int32_t i = 0; OrderList && i < OrderList->GetCount(); ++i) {
    auto* item = static_cast<TqrSqlOrderItem*>(OrderList->GetItem(i));
    OrderKey key{0, item->Descending, item->IgnoreCase, item->NullOrder, {}};
    if (!item->Column) {
      if (item->Position < 1 || item->Position > width)
        RaiseStatementError("Column index in ORDER BY out of range: " + std::to_string(item->Position));
      key.Column = item->Position - 1;
      key.Name = Columns().GetColumn(key.Column).GetName();
    } else {
      const std::string name = qrSqlStripQuotes(item->Column->GetColumnName());
      const std::string table = qrSqlStripQuotes(item->Column->GetTableName());
      key.Name = table.empty() ? name : table + "." + name;
      int32_t at = table.empty() ? Columns().IndexOfName(name) : -1;
      // Otherwise a FROM column: the result column that shows it, else a
      // hidden one.
      const SourceColumn* c = at < 0 ? resolver.Find(table, name, "") : nullptr;
      for (int32_t k = 0; c && at < 0 && k < width; ++k) {
        TqrSqlFieldRef* ref = r.Expressions[size_t(k)] ? qrSqlSelectedColumn(r.Expressions[size_t(k)]) : nullptr;
        if (r.Expressions[size_t(k)] ? ref && ref->Field == c->Field : r.Fields[size_t(k)] == c->Field) at = k;
      }
      if (at >= 0) {
        key.Column = at;
      } else {
        if (!c) RaiseUnresolvedIdentifier(item->Column->GetTableName(), item->Column->GetColumnName(), "");
        if (Distinct) RaiseStatementError("For DISTINCT queries, ORDER BY can list only items present in the selection list");
        key.Column = width + int32_t(r.Hidden.size());
        r.Hidden.push_back(c->Field);
      }
    }
    r.Keys.push_back(key);
  }

  TqrSqlGroupInput grouping;
  grouping.Context = context;
  grouping.Fields = &r.Fields;
  grouping.Expressions = &r.Expressions;
  grouping.Hidden = &r.Hidden;
  for (Source* s : sources)
    for (const SourceColumn& c : s->Columns) grouping.SourceFields.push_back(c.Field);
  grouping.Find = [&](const std::string& table, const std::string& column, bool& tableKnown) -> TqrSqlFieldProxy* {
    if (!table.empty()) {
      tableKnown = false;
      for (Source* s : sources)
        for (const SourceColumn& c : s->Columns) tableKnown |= !c.Qualifier.empty() && SameSqlName(c.Qualifier, table);
      if (!tableKnown) return nullptr;
    }
    const SourceColumn* c = resolver.Find(table, column, "");
    return c ? c->Field : nullptr;
  };
  grouping.SourceCount = int32_t(sources.size());
  if (sources.size() == 1 && !sources[0]->Query && !sources[0]->Join) grouping.StoredTable = sources[0]->Table.get();
  r.Group = qrSqlBindGrouping(*this, grouping);
  bound_ = true;
}

// ---------------------------------------------------------------------------
// Execution

namespace {

// A row of a streamed query: as WriteRow, rows before the start row and
// every row under TOP 0 are accepted unseen.
bool StreamRow(void* data, TqrSqlRowBuilder& builder) {
  if (builder.RowLimit == 0) return true;
  if (builder.RowLimit > 0 && builder.RowsWritten < builder.RowOffset) return true;
  builder.FillRow();
  auto* sink = static_cast<TqrSqlRowSink*>(data);
  sink->Row(sink->Data, *builder.Target);
  return true;
}

}  // namespace

TqrSqlTableProxy* TqrSqlSELECT::BuildResultTable(TqrSqlContext* context, int32_t& rowsRead, bool rows,
                                                 TqrSqlTableProxy* reuse, TqrSqlRowSink* sink) {
  qrOwned<TqrSqlTableProxy> reused(reuse);
  const bool boundBefore = bound_;
  if (!bound_) Bind(false, context);
  if (!bound_) RaiseCannotOpenTable(run_ ? run_->Missing : std::string());
  TqrSqlSelectRun& r = *run_;
  TqrSqlDatabaseProxy* database = Database();
  if (boundBefore)
    for (auto& s : r.Sources) ClearFresh(*s);
  if (rows) ForgetSubQueryResults();
  // A full-text search reads a table's index, not rows made one by one.
  Source* streamed = rows && r.Sources.size() == 1 && StreamsJoin(*r.Sources[0]) &&
                             !(WhereCondition && WhereCondition->GetContainsPredicate())
                         ? r.Sources[0].get()
                         : nullptr;
  JoinFeed feed{streamed, database, {}};
  if (streamed) feed.Copied = ColumnsRead(*streamed, r, SelectText(ToString()));
  r.Builder.Feed = streamed ? &FeedJoin : nullptr;
  r.Builder.FeedData = streamed ? &feed : nullptr;
  struct FeedReset {
    TqrSqlRowBuilder& Builder;
    ~FeedReset() {
      Builder.Feed = nullptr;
      Builder.FeedData = nullptr;
    }
  } feedReset{r.Builder};
  if (streamed) {
    RefreshSource(*streamed->Left, context, rowsRead, database);
    RefreshSource(*streamed->Right, context, rowsRead, database);
  } else if (rows) {
    for (auto& s : r.Sources) RefreshSource(*s, context, rowsRead, database);
  }

  // The work table: the result columns, then the hidden ORDER BY ones.
  const size_t width = r.Fields.size();
  TqrSqlFieldDefList defs;
  defs.Reserve(int32_t(width + r.Hidden.size()));
  for (size_t c = 0; c < width; ++c) {
    const std::string name = Columns().GetColumn(int32_t(c)).GetName();
    if (TqrSqlFieldProxy* f = r.Fields[c]) {
      AddDefinition(defs, name, f);
    } else {
      TqrSqlSimpleExpression* e = r.Expressions[c];
      AddDefinition(defs, name, e->GetDataType(context), e->GetUnits(context), e->GetDecimals(context));
    }
  }
  for (size_t h = 0; h < r.Hidden.size(); ++h)
    AddDefinition(defs, "$$ORDER_" + std::to_string(h), r.Hidden[h]);
  qrOwned<TqrSqlTableProxy> work;
  const bool sameShape = reused && reused.get() == r.ShapeTable && SameDefinitions(r.Shape, defs);
  r.ShapeTable = nullptr;
  r.Refilled = false;
  // A reused table is emptied in the transaction that fills it where the
  // row builder fills it (one commit instead of two), else before.
  bool emptyPending = false;
  bool refilling = false;
  if (reused && (sameShape || database->TempTableFits(*reused, defs))) {
    work = std::move(reused);
    emptyPending = true;
    refilling = true;
  }
  auto emptyReused = [&] {
    if (emptyPending) work->EmptyTable();
    emptyPending = false;
  };
  if (!work) work.reset(database->CreateTempTable(this, defs));

  // A condition that is constantly not True reads no row.
  const bool noRows = !rows || (WhereCondition && WhereCondition->IsConstant(context) &&
                                 WhereCondition->Evaluate(context) != qrSqlTrue);
  const bool ordered = !r.Keys.empty();
  // The builder stops at TOP itself when nothing reorders or thins the rows
  // after it.
  const bool grouped = r.Group != nullptr;
  const bool builderTop = TopCount >= 0 && !TopPercent && !Distinct && !ordered && !grouped;
  // DISTINCT over one stored table's columns may walk an index instead.
  bool distinctDone = false;
  // The builder read the only table along an index in the requested order.
  bool sortedByBuilder = false;
  // ORDER BY of the builder's rows sorts them in memory (the work table
  // stays empty unless they outgrow the sorter's budget).
  OrderIndex order;
  std::unique_ptr<TqrSqlRowSorter> sorter;
  bool filtersNulls = false;
  for (const OrderKey& k : r.Keys)
    filtersNulls |= k.NullOrder == TqrSqlOrderItem::NoNulls || k.NullOrder == TqrSqlOrderItem::NullsOnly;
  if (Distinct && rows)
    if (TqrSqlBlock* block = GetBlock()) block->LogVerbose("*** Distinct query");
  if (Distinct && !grouped && !noRows && r.Sources.size() == 1 && !r.Sources[0]->Query && !r.Sources[0]->Join &&
      !WhereCondition && r.Hidden.empty() && width > 0 &&
      std::all_of(r.Fields.begin(), r.Fields.end(), [](TqrSqlFieldProxy* f) { return f != nullptr; })) {
    emptyReused();
    distinctDone = qrSqlDistinctByIndex(*this, context, r.Sources[0]->Table.get(), r.Fields, work.get(), rowsRead);
  }
  if (grouped) {
    emptyReused();
    if (rows) {
      std::vector<TqrSqlTableProxy*> tables;
      for (auto& s : r.Sources) tables.push_back(s->Table.get());
      qrSqlFillGroups(*r.Group, *this, context, tables, r.Builder, work.get(), rowsRead);
    }
  } else if (!noRows && !distinctDone) {
    // Large objects live beside the record, not in its image.
    bool inlineRows = true;
    for (int32_t c = 0; c < work->GetFieldCount(); ++c)
      inlineRows &= !qrIsBlobFieldType(work->FieldAt(c)->FieldType()) && !qrIsBlobFieldType(work->FieldAt(c)->RealType());
    // Rows that are stored only to be read once, in order, go to the sink.
    const bool streams = sink && inlineRows && !Distinct && !ordered && r.Hidden.empty() &&
                         (TopCount < 0 || builderTop) && !(width > 0 && IsSystemRowColumn(r.Expressions[0]));
    if (sink) sink->Streamed = streams;
    if (ordered && !Distinct && inlineRows) {
      order = MakeOrderIndex(*work, r.Keys);
      try {
        sorter = std::make_unique<TqrSqlRowSorter>(work.get(), *order.Index);
      } catch (const EqrBaseException&) {
        // The work table's sort takes any key.
      }
      // TOP n of the order needs its first rows only (with those TOP skips);
      // an order that drops rows by their Nulls counts only after that.
      if (sorter && TopCount >= 0 && !TopPercent && !filtersNulls)
        sorter->KeepFirst(size_t(TopCount) + size_t(TopStart > 1 ? TopStart - 1 : 0));
    }
    TqrSqlRowBuilder& b = r.Builder;
    b.Reset();
    for (size_t c = 0; c < width; ++c) {
      if (r.Fields[c])
        b.AddFieldPair(r.Fields[c], work->FieldAt(int32_t(c)));
      else
        b.AddExpressionColumn(r.Expressions[c], work->FieldAt(int32_t(c)));
    }
    for (size_t h = 0; h < r.Hidden.size(); ++h) b.AddFieldPair(r.Hidden[h], work->FieldAt(int32_t(width + h)));
    b.Tables.clear();
    for (auto& s : r.Sources) b.Tables.push_back(s->Table.get());
    b.Target = work.get();
    b.Condition = WhereCondition.get();
    b.Block = GetBlock();
    // Only the plan log shows it; a prepared statement run many times would
    // write its text out for nothing.
    b.OwnerText = b.Block && b.Block->Logging() ? SelectText(ToString()) : std::string();
    b.RowLimit = builderTop ? TopCount : -1;
    b.RowOffset = builderTop && TopStart > 1 ? TopStart - 1 : 0;
    b.Optimise = OptimiseSwitch(this);
    b.WhereFilters = true;
    // Bound before: the same sources and WHERE as the last run.
    b.PlanReuse = boundBefore;
    b.Order = Distinct ? std::vector<TqrSqlOrderRequest>() : OrderRequest(r, b.Tables);
    TqrSqlWorkFill scope(database, streams ? nullptr : work.get());
    emptyReused();
    if (streams) {
      b.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &StreamRow, sink);
    } else if (Distinct) {
      TqrSqlDistinctGatherer gatherer(work.get());
      b.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &TqrSqlDistinctGatherer::Consume, &gatherer);
    } else if (sorter) {
      b.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &SortUnlessOrdered, sorter.get());
    } else {
      b.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin);
    }
    scope.Finish();
    if (sorter) sorter->Finish();
    sortedByBuilder = ordered && !Distinct && b.SortState == 2;
    if (sortedByBuilder) sorter.reset();
  }
  emptyReused();

  // The table made from the definitions, or the copy that replaced it.
  bool madeFromDefs = true;
  if (Distinct && !distinctDone) {
    work.reset(work->Materialize(this, false, false, false, true, true));
    madeFromDefs = false;
  }
  if (ordered && !sorter && !sortedByBuilder) {
    if (TqrSqlBlock* block = GetBlock()) {
      block->Log("*** WARNING - no fitting index for row ordering found! ***");
      block->Log("Applying manual ordering");
    }
    SortWork(*work, r.Keys);
  } else if (ordered && sorter) {
    if (TqrSqlBlock* block = GetBlock()) {
      block->Log("*** WARNING - no fitting index for row ordering found! ***");
      block->Log("Applying manual ordering");
    }
  }
  auto firstRow = [&] { return sorter ? sorter->First() : work->First(); };
  auto nextRow = [&] { return sorter ? sorter->Next() : work->Next(); };

  const bool numbered = width > 0 && IsSystemRowColumn(r.Expressions[0]);
  const bool cut = TopCount >= 0 && !builderTop;
  if (!ordered && r.Hidden.empty() && !cut && !numbered) {
    r.Refilled = refilling && madeFromDefs;
    if (!madeFromDefs) return work.release();
    if (!SameDefinitions(r.Shape, defs)) {
      r.Shape.clear();
      for (int32_t c = 0; c < defs.GetCount(); ++c) r.Shape.push_back(defs.GetItem(c));
    }
    r.ShapeTable = work.get();
    return work.release();
  }

  // The final copy: the visible columns in the work table's order.
  auto keep = [&]() {
    for (const OrderKey& k : r.Keys) {
      if (k.NullOrder == TqrSqlOrderItem::NoNulls && work->FieldAt(k.Column)->IsNull()) return false;
      if (k.NullOrder == TqrSqlOrderItem::NullsOnly && !work->FieldAt(k.Column)->IsNull()) return false;
    }
    return true;
  };
  int64_t first = 0, count = INT64_MAX;
  if (cut) {
    first = TopStart > 1 ? TopStart - 1 : 0;
    count = TopCount;
    if (TopPercent) {
      int64_t total = 0;
      if (filtersNulls) {
        for (bool more = firstRow(); more; more = nextRow()) total += keep() ? 1 : 0;
      } else {
        total = sorter ? sorter->Count() : work->GetRecordCount();
      }
      count = total * TopCount / 100;
    }
  }
  TqrSqlFieldDefList visible;
  for (int32_t c = 0; c < int32_t(width); ++c) {
    TqrSqlFieldDef& d = defs.GetItem(c);
    visible.Add(d.Name, d.Type, d.Units, d.Decimals).Locale = d.Locale;
  }
  qrOwned<TqrSqlTableProxy> result(database->CreateTempTable(this, visible));
  TqrSqlRecordCopier copier(true, false);
  for (int32_t c = 0; c < int32_t(width); ++c) copier.AddFieldPair(work->FieldAt(c), result->FieldAt(c));
  TqrSqlWorkFill scope(database, result.get());
  int64_t position = 0, written = 0;
  for (bool more = firstRow(); more && written < count; more = nextRow()) {
    if ((filtersNulls && !keep()) || position++ < first) continue;
    result->InitRecord();
    if (width > 0) copier.Execute();
    ++written;
    if (numbered) result->FieldAt(0)->SetValue(Variant(int32_t(written)), true, false);
    result->InsertRecord();
  }
  scope.Finish();
  return result.release();
}

TqrSqlFieldProxy* TqrSqlSELECT::FindSourceField(std::string_view qualifier, std::string_view column,
                                                 const std::string& position) {
  if (!run_) return nullptr;
  std::vector<Source*> sources;
  for (auto& s : run_->Sources) sources.push_back(s.get());
  const SourceColumn* c = Resolver{sources, nullptr, false, nullptr}.Find(qualifier, column, position);
  return c ? c->Field : nullptr;
}

int32_t TqrSqlSELECT::SourceCount() const { return run_ ? int32_t(run_->Sources.size()) : 0; }

TqrSqlTableProxy* TqrSqlSELECT::SourceTable(int32_t index, bool& intermediate) const {
  const Source& s = *run_->Sources.at(size_t(index));
  intermediate = s.Query || s.Join;
  return s.Table.get();
}

std::string TqrSqlSELECT::PendingTable() const { return !bound_ && run_ ? run_->Missing : std::string(); }

bool TqrSqlSELECT::LaterQueryInBatch() const {
  TqrSqlStatementBlock* block = nullptr;
  TqrSqlNode* statement = BatchStatementOf(const_cast<TqrSqlSELECT*>(this), block);
  if (!statement) return false;
  bool after = false;
  for (int32_t i = 0; i < block->StatementCount(); ++i) {
    TqrSqlRootNode* s = block->Statement(i);
    if (after && (s->Is<TqrSqlTableExp>() || s->Is<TqrSqlSELECT>())) return true;
    if (s == statement) after = true;
  }
  return false;
}

namespace {

int32_t SpareIndexCount(TqrSqlTableProxy& table) {
  TqrDataDictionary* dictionary = table.Dictionary();
  TqrMainIndicesDescriptor* indices = dictionary ? dictionary->GetIndicesDescriptor() : nullptr;
  return indices ? indices->Count() : 0;
}

// The result a read-only execution hands out through a cursor of the
// client's own, its table kept for the next execution: a table this query
// made that the engine can fill again as a new one (a small result, which
// holds little space until the statement runs again or goes).
bool KeepsSpareResult(TqrSqlTableProxy& result, bool live, bool noInto) {
  if (live || !noInto || !result.OwnsTable) return false;
  SqlHostCursor* host = qrSqlHostOf(result.GetCursor());
  return host && host->HostRefillable();
}

// The kept result's table when the client has closed every cursor on it
// and nobody changed its indices meanwhile (then it takes the next rows),
// else null: the kept proxy goes and the table with the client's last cursor.
TqrSqlTableProxy* TakeSpare(TqrSqlSelectRun* run) {
  if (!run || !run->Spare) return nullptr;
  qrOwned<TqrSqlTableProxy> spare = std::move(run->Spare);
  SqlHostCursor* host = qrSqlHostOf(spare->GetCursor());
  if (!host || !host->HostRefillable() || SpareIndexCount(*spare) != run->SpareIndices) return nullptr;
  host->HostSetStandby(false);
  return spare.release();
}

}  // namespace

int32_t TqrSqlSELECT::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                              int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  rowsAffected = 0;
  const bool wantsLive = requestLive;
  requestLive = false;
  rowsRead = 0;
  qrOwned<TqrSqlTableProxy> result;
  if (wantsLive) {
    if (!bound_) Bind(false, context);
    std::vector<TqrSqlLiveColumn> columns;
    if (bound_) result.reset(TryLiveResult(context, columns));
    if (result && !columns.empty()) {
      // The columns are shown through a mapping cursor over the table's.
      SqlHostCursor* host = qrSqlHostOf(result->GetCursor());
      TqrServerBaseCursor* base = host ? host->HostServerCursor() : nullptr;
      TqrServerBaseCursor* mapped = nullptr;
      if (base) {
        result->BorrowedCursor = true;
        result->CursorHandedOut = true;
        result.reset();
        mapped = qrSqlLiveMapper()(base, columns);
      }
      if (!mapped) {
        if (TqrSqlBlock* block = GetBlock(); block && block->Logging())
          block->Log("Not able to build valid SQL filter, live request cannot be satisfied");
        result.reset();
      } else {
        if (TqrSqlBlock* block = GetBlock(); block && block->Logging()) block->Log("Result is live");
        cursor = mapped;
        requestLive = true;
        return 0;
      }
    } else if (result) {
      if (TqrSqlBlock* block = GetBlock(); block && block->Logging()) block->Log("Result is live");
      requestLive = true;
    }
  }
  bool refilled = false;
  if (!result) {
    result.reset(BuildResultTable(context, rowsRead, true, TakeSpare(run_.get())));
    refilled = run_ && run_->Refilled;
  }

  const std::string into = qrSqlStripQuotes(IntoTableName.Get());
  if (!into.empty() && !requestLive) {
    const std::string intoDatabase = qrSqlStripQuotes(IntoDatabaseName.Get());
    if (intoDatabase.empty() && into.size() >= 2 && into[0] == '#' && into[1] != '#' && LaterQueryInBatch()) {
      // The result itself becomes the temporary table a later query reads,
      // through a cursor of its own: the proxy closes the one it has.
      TqrAbstractCursor* kept = nullptr;
      if (const int32_t r = result->GetCursor()->Duplicate(omReadWrite, kept)) throw EqrSqlException(r);
      try {
        Database()->RegisterTempTable(into, kept);
      } catch (...) {
        TqrAbstractServerObject::SafeFree(kept);
        throw;
      }
      return 0;
    }
    result->CreateTableFrom(intoDatabase, into, true, {}, true);
  }

  TqrAbstractCursor* handed = result->GetCursor();
  SqlHostCursor* host = qrSqlHostOf(handed);
  TqrServerBaseCursor* serverCursor = host ? host->HostServerCursor() : nullptr;
  if (!serverCursor) qrSqlRaiseNoServerCursor();
  if (run_ && KeepsSpareResult(*result, requestLive, into.empty())) {
    // The client gets a cursor of its own on the table; the proxy keeps its
    // cursor for the next execution.
    TqrAbstractCursor* copy = nullptr;
    if (handed->Duplicate(omReadWrite, copy) == 0 && copy) {
      SqlHostCursor* copyHost = qrSqlHostOf(copy);
      TqrServerBaseCursor* copyCursor = copyHost ? copyHost->HostServerCursor() : nullptr;
      if (copyCursor) {
        (void)copy->SetToBegin();
        host->HostSetStandby(true);
        run_->SpareIndices = SpareIndexCount(*result);
        run_->Spare = std::move(result);
        cursor = copyCursor;
        context->KeptResult = run_->Spare.get();
        context->KeptResultCursor = copyCursor;
        context->KeptResultRefilled = refilled;
        return 0;
      }
      TqrAbstractServerObject::SafeFree(copy);
    }
  }
  (void)handed->SetToBegin();
  result->BorrowedCursor = true;
  result->CursorHandedOut = true;
  cursor = serverCursor;
  return 0;
}

// ---------------------------------------------------------------------------
// A table expression of one query forwards to it.

TqrSqlSELECT* TqrSqlTableExp::SingleSelect() const {
  if (Join || NestedTableExp || Terms.Count() > 0 || !NonJoin || !NonJoin->Term) return nullptr;
  const TqrSqlNonJoinTableTerm* term = NonJoin->Term.get();
  if (term->IntersectOperands.Count() > 0 || !term->FirstOperand) return nullptr;
  return term->FirstOperand->Select.get();
}

void TqrSqlTableExp::Bind(bool first, TqrSqlContext* context) {
  if (TqrSqlSELECT* select = SingleSelect()) {
    select->SetDatabase(Database());
    select->Bind(first, context);
  }
}

int32_t TqrSqlTableExp::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                int32_t& rowsRead, int32_t& rowsAffected) {
  TqrSqlSELECT* select = SingleSelect();
  // TABLE(f(...)) alone: the function's rows.
  if (!select && NonJoin && NonJoin->Term && NonJoin->Term->FirstOperand && NonJoin->Term->FirstOperand->Call &&
      !Join && !NestedTableExp && Terms.Count() == 0 && NonJoin->Term->IntersectOperands.Count() == 0) {
    TqrSqlRootNode* call = NonJoin->Term->FirstOperand->Call.get();
    call->SetDatabase(Database());
    return call->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
  }
  if (!select) return ExecuteSetOperations(context, requestLive, cursor, rowsRead, rowsAffected);
  select->SetDatabase(Database());
  return select->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
}

void TqrSqlTableExp::Unbind() {
  if (TqrSqlSELECT* select = SingleSelect())
    select->Unbind();
  else
    UnbindQueries();
}

}  // namespace qr
