/*
 * Produces the rows of one table expression and hands them to a consumer, which by default writes
 * them into a target table. Execute picks the way: a hash or merge join of two tables, rows fed by
 * another build, a full-text search, planned key ranges, or plain nested loops. Plain, fed and
 * full-text rows pass RecordStep and then FilterRow, joined rows enter at PassJoinedRow or
 * PassJoinedRows, and planned rows arrive at TermRow. These steps share RowsWritten and StopFlag,
 * through which a row limit ends the scans. Tables, columns, condition and limits must be set
 * before Execute.
 */
#include "sql/exec/row_builder.h"
#include "foundation/format.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/ref_nr_sets.h"
#include "sql/exec/contains_scan.h"
#include "sql/exec/hash_join.h"
#include "sql/exec/merge_join.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <cstdio>
#include <limits>

namespace qr {

namespace {

// Ignores the consumer data. Its address also tells PassJoinedRows that each row must really be
// written and cannot just be counted.
bool DefaultConsumer(void*, TqrSqlRowBuilder& builder) { return builder.WriteRow(); }

void StoreResultValue(TqrSqlFieldProxy* target, const Variant& value) {
  if (value.IsEmptyOrNull())
    target->SetNull();
  else
    target->SetValue(value, true, false);
}

// The builder as the receiver of a join strategy's rows.
class BuilderJoinSink : public TqrSqlJoinSink {
 public:
  explicit BuilderJoinSink(TqrSqlRowBuilder& builder) : builder_(builder) {}
  bool JoinedRow() override { return builder_.PassJoinedRow(); }
  uint64_t JoinedRows(uint64_t n) override { return builder_.PassJoinedRows(n); }
  void UnmatchedRow() override { builder_.WriteRow(); }
  bool Stopped() override { return builder_.StopFlag; }
  bool CountsOnly() override { return builder_.RowsOnlyCounted; }
  const std::vector<TqrSqlFieldProxy*>* ColumnsRead() override {
    // FieldsReadAbove walks the whole statement, so the answer is worked out on the first call and
    // kept. A null result tells the strategy that any column may be read.
    if (!asked_) known_ = builder_.FieldsReadAbove(read_), asked_ = true;
    return known_ ? &read_ : nullptr;
  }

 private:
  TqrSqlRowBuilder& builder_;
  bool asked_ = false, known_ = false;
  std::vector<TqrSqlFieldProxy*> read_;
};

}  // namespace

TqrSqlRowBuilder::TqrSqlRowBuilder() { Reset(); }
TqrSqlRowBuilder::~TqrSqlRowBuilder() = default;

void TqrSqlRowBuilder::Reset() {
  // Results hold their own copies of large objects, never links into the
  // tables they were read from.
  copier_ = std::make_unique<TqrSqlRecordCopier>(true, false);
  copiedSources_.clear();
  fallbacks_.clear();
  expressions_.clear();
  expressionTargets_.clear();
  RowsOnlyCounted = false;
  CountConsumer = nullptr;
  ConsumerFields.clear();
}

// A pair with a fallback cannot go through the copier, since its source is chosen row by row in
// FillRow. Plain sources are also remembered in copiedSources_, which FieldsReadAbove reads.
void TqrSqlRowBuilder::AddFieldPair(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target, TqrSqlFieldProxy* fallback) {
  if (!source || !target) throw Exception("Internal error: a row builder column without its field");
  if (fallback)
    fallbacks_.push_back({source, fallback, target});
  else
    copier_->AddFieldPair(source, target), copiedSources_.push_back(source);
}

// Collects the builder's own columns first, then walks the statement, leaving out the nodes that
// belong to the condition. On false, fields is left as it was.
bool TqrSqlRowBuilder::FieldsReadAbove(std::vector<TqrSqlFieldProxy*>& fields) const {
  TqrSqlRootNode* statement = Condition ? Condition->OwningStatement() : nullptr;
  if (!statement) return false;
  struct Walk {
    std::vector<TqrSqlFieldProxy*> Fields;
    std::vector<const TqrSqlNode*> Skipped;
    // A column not bound yet (a correlated sub-query binds its outer
    // columns when it first runs) may be one of the tables'.
    bool Unbound = false;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      auto& w = *static_cast<Walk*>(self);
      TqrSqlFieldProxy* field = nullptr;
      if (node->Is<TqrSqlFieldRef>()) {
        auto* ref = static_cast<TqrSqlFieldRef*>(node);
        field = ref->Field;
        if (!field && ref->Binding != TqrSqlFieldRef::Variable && ref->Binding != TqrSqlFieldRef::RoutineCall)
          w.Unbound = true;
      } else if (node->Is<TqrSqlAggregate>())
        field = static_cast<TqrSqlAggregate*>(node)->SourceField;
      else if (node->Is<TqrSqlCPIsNullFilterOnField>())
        field = static_cast<TqrSqlCPIsNullFilterOnField*>(node)->Field;
      if (field) w.Fields.push_back(field);
    }
    static void Skip(void* self, TqrSqlNode* node, void*) { static_cast<Walk*>(self)->Skipped.push_back(node); }
  } walk;
  walk.Fields = copiedSources_;
  walk.Fields.insert(walk.Fields.end(), ConsumerFields.begin(), ConsumerFields.end());
  for (const Fallback& f : fallbacks_) walk.Fields.insert(walk.Fields.end(), {f.Source, f.Alternative});
  for (TqrSqlSimpleExpression* e : expressions_)
    if (e) e->Iterate(&Walk::Visit, &walk, nullptr, true);
  // (true: into nested queries too)
  Condition->Iterate(&Walk::Skip, &walk, nullptr, true);
  // Sorted by address for the binary search below. The walk visits nested nodes one by one, so
  // each node under the condition has to be in the list itself.
  std::sort(walk.Skipped.begin(), walk.Skipped.end());
  struct Outside {
    static void Visit(void* self, TqrSqlNode* node, void* data) {
      auto& w = *static_cast<Walk*>(self);
      if (!std::binary_search(w.Skipped.begin(), w.Skipped.end(), node)) Walk::Visit(self, node, data);
    }
  };
  statement->Iterate(&Outside::Visit, &walk, nullptr, true);
  if (walk.Unbound) return false;
  std::sort(walk.Fields.begin(), walk.Fields.end());
  walk.Fields.erase(std::unique(walk.Fields.begin(), walk.Fields.end()), walk.Fields.end());
  fields = std::move(walk.Fields);
  return true;
}

void TqrSqlRowBuilder::AddExpressionColumn(TqrSqlSimpleExpression* expression, TqrSqlFieldProxy* target) {
  if (!target) throw Exception("Internal error: a row builder column without its field");
  expressions_.push_back(expression);
  expressionTargets_.push_back(target);
}

void TqrSqlRowBuilder::Execute(TqrSqlContext* context, int32_t& rowsRead, uint8_t joinType, TConsumer consumer,
                               void* consumerData) {
  if (!context) throw Exception("Internal error: a row build without an SQL context");
  context_ = context;
  // The request holds for one run: it is taken over and cleared here, so an owner must set
  // PlanReuse again before each Execute.
  reusePlan_ = PlanReuse;
  PlanReuse = false;
  joinType_ = joinType;
  consumer_ = consumer ? consumer : &DefaultConsumer;
  consumerData_ = consumer ? consumerData : nullptr;
  StopFlag = false;
  RowsRead = 0;
  RowsWritten = 0;
  leftMatched_.clear();
  rightMatched_.clear();
  const int32_t n = static_cast<int32_t>(Tables.size());
  if (joinType_ != InnerJoin && n != 2) throw Exception("Internal error: an outer join of other than two tables");
  ordinals_.assign(static_cast<size_t>(n), 0);

  // Each factor learns the innermost table it reads, so that an outer
  // level tests what it can before the inner tables are scanned.  Outer
  // joins test only complete rows: a failed pairing still leaves the
  // preserved row to be written.
  levelTests_ = Condition && joinType_ == InnerJoin && n > 1;
  if (levelTests_)
    for (TqrSqlCondTerm* term : Condition->Terms.Items())
      for (TqrSqlCondFactor* f : term->Factors.Items()) {
        // A factor that reads none of the tables keeps level n. Otherwise the lowest index wins:
        // with three tables scanned in the order 2, 1, 0, a factor on tables 2 and 1 gets level 1,
        // the first level at which both stand on a record.
        f->RangeLevel = n;
        for (int32_t i = 0; i < n; ++i)
          if (f->ReferencesTable(context, Tables[size_t(i)])) {
            f->RangeLevel = i;
            break;
          }
      }

  const bool logging = Block && Block->Logging();
  const uint64_t started = logging ? qrTickCount64() : 0;
  if (logging) {
    Block->Log(nullptr);
    Block->Log("Processing row build on behalf of");
    Block->Indent();
    Block->Log(OwnerText);
    Block->Unindent();
    Block->Log(nullptr);
    Block->Log("Participating tables:");
    std::string names;
    for (TqrSqlTableProxy* t : Tables) {
      if (Block->Verbose())
        Block->LogVerbose(qrSqlPlanTableName(t) + " - Rows in table:" + Format("%.0n", {double(t->GetRecordCount())}));
      names += qrSqlPlanTableName(t) + ", ";
    }
    Block->Log(names);
  }
  auto account = [&] {
    // Added in 64 bits and capped: 2147483000 plus 1000 would not fit, so rowsRead becomes
    // 2147483647. Called on success and on failure alike.
    const int64_t sum = int64_t(rowsRead) + RowsRead;
    rowsRead = sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(sum);
  };
  ReverseScan = false;
  SortState = 0;
  Optimized = false;
  // Two tables under a condition may be joined by hashing one of them, or
  // by merging both in key order.
  if (Condition) {
    BuilderJoinSink sink(*this);
    TqrSqlRootNode* owner = Condition->OwningStatement();
    const bool optimize = !owner || owner->IFlag();
    TqrSqlBlock* planLog = logging ? Block : nullptr;
    bool done = false, indexJoin = false;
    try {
      // Seeking an index per row of the other side leaves both tables
      // where they are: the standard join below plans the seeks.
      indexJoin =
          n == 2 && qrSqlPreferIndexJoin(context, optimize, joinType_, Tables[0], Tables[1], Condition, planLog);
      // A preferred index join rules out both strategies, and a merge join is attempted once the
      // hash join has declined. A strategy that returns true has already passed its rows through
      // the sink, so nothing is left to run.
      done = !indexJoin && n == 2 &&
             qrSqlTryHashJoin(context, optimize, joinType_, Tables[0], Tables[1], Condition, planLog, sink, RowsRead);
      if (!done && logging && !indexJoin) Block->Log("Hash join deemed unsuitable");
      done = done || (!indexJoin && n == 2 &&
                      qrSqlTryMergeJoin(context, optimize, joinType_, consumer != nullptr, Tables[0], Tables[1],
                                        Condition, planLog, sink, RowsRead));
    } catch (...) {
      account();
      throw;
    }
    if (done) {
      account();
      return;
    }
    if (logging) {
      if (!indexJoin) Block->Log("Merge join deemed unsuitable");
      Block->Log("Using standard join");
    }
  }
  try {
    // A full-text search of a single table reads the index, not the rows.
    TqrSqlCPContains* contains = n == 1 && Condition && !Feed ? Condition->GetContainsPredicate() : nullptr;
    containsScan_ = contains != nullptr;
    if (Feed) {
      if (n != 1 || joinType_ != InnerJoin) throw Exception("Internal error: rows fed to other than one table");
      if (Block) Block->LogVerbose("Rows streamed from their build");
      Feed(FeedData, context_, rowsRead, *this);
    } else if (contains) {
      TqrSqlRefNrSet found;
      qrSqlCollectContains(context, Tables[0], contains, found);
      struct Visit {
        TqrSqlRowBuilder* Builder;
        bool Going;
      } visit{this, true};
      // The callback returns nothing and cannot end the iteration, so after a stop Going turns the
      // remaining calls into no-ops.
      found.Iterate(&visit, [](void*, void* data, uint64_t refNr) {
        auto& v = *static_cast<Visit*>(data);
        if (!v.Going) return;
        v.Builder->Tables[0]->GotoRefNr(refNr);
        v.Going = v.Builder->RecordStep(0);
      }, nullptr);
    } else {
      Optimized = ChooseAccessPath();
      if (Block) Block->LogVerbose(Optimized ? "Was optimized" : "Was not optimized");
      if (Optimized)
        RunOptimized();
      else
        RunPlain();
    }
  } catch (...) {
    // The plan may have been left half run, so a failure discards a kept plan too and the next
    // Execute plans afresh.
    plans_.clear();
    planKept_ = false;
    keptFilters_.clear();
    termRows_.clear();
    DropAutoCopies();
    account();
    throw;
  }
  DropAutoCopies();
  account();
  if (logging) {
    Block->Log(Format("Rows written: %.0n", {double(RowsWritten)}));
    Block->Log("Elapsed in rowbuilder:" + std::to_string(qrTickCount64() - started));
    Block->Log(nullptr);
  }
}

// The one place where the way each table is reached is decided.
bool TqrSqlRowBuilder::ChooseAccessPath() {
  // A plan log shows the planning of every run.
  const bool mayKeep = reusePlan_ && !(Block && Block->Logging()) && Tables.size() == 1 &&
                       joinType_ == InnerJoin && Optimise && Condition && Condition->GetTermCount() == 1;
  std::string stamp;
  if (mayKeep) {
    stamp = PlanStamp();
    if (planKept_ && !plans_.empty() && stamp == planStamp_) return true;
  }
  planKept_ = false;
  planStamp_.clear();
  keptFilters_.clear();
  plans_.clear();
  ranges_.clear();
  const int32_t n = static_cast<int32_t>(Tables.size());
  // Full joins always take the plain path; so do the other outer joins
  // over several OR terms: each term of the optimized path would
  // null-extend the rows that only another term matches.
  if (!Optimise || !Condition || n == 0 || joinType_ == FullOuterJoin) return false;
  if (joinType_ != InnerJoin && Condition->GetTermCount() != 1) return false;
  if (Condition->GetTermCount() == 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    auto range = std::make_unique<TqrSqlRowRange>(Tables[size_t(i)]);
    if ((joinType_ == LeftOuterJoin && i == 0) || (joinType_ == RightOuterJoin && i == 1)) {
      range->PreservedSide = true;
      range->OuterPartner = Tables[size_t(1 - i)];
    }
    ranges_.push_back(std::move(range));
  }
  std::vector<TqrSqlRowRange*> tables;
  for (auto& r : ranges_) tables.push_back(r.get());
  TqrSqlAccessPlanner planner(context_, Block);
  planner.AllTables = Tables;
  // A restriction may narrow a table's scan only when every result row must meet it. Under x = 1
  // OR y = 2 neither side does, hence the single-term test.
  planner.FilterTerm = WhereFilters && Condition->GetTermCount() == 1 ? Condition->Terms.Get(0) : nullptr;
  bool optimized = planner.Optimize(Condition, tables, plans_);
  if (!indicesConsidered_) {
    indicesConsidered_ = true;
    const std::vector<TqrSqlTableProxy*> resolved = planner.MarkResolvedTables(plans_);
    if (!planner.IsFullyOptimized(plans_)) {
      const bool added =
          planner.ConsiderIndexAdditions(Condition, Tables, resolved, planner.LoneDriver(plans_, Tables.size()));
      autoCopies_ = std::move(planner.AddedCopies);
      if (added) optimized = planner.Optimize(Condition, tables, plans_);
    }
  }
  if (!optimized) {
    plans_.clear();
    return false;
  }
  // A plan that leans on automatic copies cannot be kept, because they are dropped at the end of
  // this run.
  if (mayKeep && autoCopies_.empty() && KeepablePlan()) {
    planKept_ = true;
    planStamp_ = std::move(stamp);
  }
  return true;
}

// Only relations whose range is the comparison's whatever the argument's
// type or locale: integer key segments.
bool TqrSqlRowBuilder::KeepablePlan() const {
  for (const auto& list : plans_)
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (TqrSqlKeyRelation* r = list->GetRange(i)->KeyRelation())
        for (int32_t s = 0; s < r->GetSegmentCount(); ++s) {
          const TqrSqlKeySegment& seg = r->GetSegment(s);
          if (!seg.Field || !qrSqlIsIntegerKeyType(seg.Field->RealType())) return false;
        }
  return true;
}

std::string TqrSqlRowBuilder::PlanStamp() const {
  std::string stamp;
  auto add = [&stamp](int64_t v) { stamp.append(reinterpret_cast<const char*>(&v), sizeof v); };
  add(Optimise);
  add(WhereFilters);
  for (TqrSqlTableProxy* t : Tables) {
    const int32_t fields = t->GetFieldCount();
    add(fields);
    for (int32_t c = 0; c < fields; ++c) {
      add(int64_t(t->FieldAt(c)->FieldType()));
      add(int64_t(t->FieldAt(c)->RealType()));
    }
    const int32_t indices = t->GetIndexCount();
    add(indices);
    for (int32_t i = 0; i < indices; ++i) {
      const std::string name = t->GetIndexNameAt(i);
      // The length goes before the name so that the text cannot run into the numbers after it and
      // make two different index lists look alike.
      add(int64_t(name.size()));
      stamp += name;
      TqrSqlIndexDetails d;
      if (!t->GetIndexDetails(name, d)) {
        add(-1);
        continue;
      }
      add(d.Duplicates);
      add(d.HasFilter);
      add(int64_t(d.Segments.size()));
      for (const TqrSqlIndexSegmentInfo& seg : d.Segments) {
        add(seg.FieldNumber);
        add(seg.Ascending);
        add(seg.IgnoreCase);
        add(int64_t(seg.NullBehaviour));
      }
    }
  }
  if (context_) {
    add(context_->DefaultLocale);
    if (context_->Parameters)
      for (const TqrSqlParamValue& p : *context_->Parameters) {
        // Type, locale and Set go in but not the value, so running again with just another value
        // of the same type leaves the stamp equal.
        add(int64_t(p.DataType));
        add(p.Locale);
        add(p.Set);
      }
  }
  return stamp;
}

void TqrSqlRowBuilder::DropAutoCopies() {
  // Called at the end of a run whether it succeeded or failed. Clearing the list keeps a second
  // call from removing an index twice.
  for (auto& [table, name] : autoCopies_) table->RemoveSortIndex(name);
  autoCopies_.clear();
}

void TqrSqlRowBuilder::RunOptimized() {
  // A second planner with the settings of ChooseAccessPath, since a run on a kept plan returns
  // from there before making one.
  TqrSqlAccessPlanner planner(context_, Block);
  planner.AllTables = Tables;
  planner.FilterTerm = WhereFilters && Condition->GetTermCount() == 1 ? Condition->Terms.Get(0) : nullptr;
  if (!Order.empty()) {
    // Several terms run one after another, so their joint output has no order to promise. Outcome
    // 1 means the index is walked backwards, any other nonzero value forwards.
    const int32_t outcome = plans_.size() == 1 ? planner.PredictSortedOutput(*plans_[0], Order) : 0;
    ReverseScan = outcome == 1;
    SortState = outcome != 0 ? 2 : 0;
  }
  // False in the run that makes the kept plan, as keptFilters_ is then still empty, and true in
  // later runs on it.
  const bool filtersKept = planKept_ && keptFilters_.size() == plans_.size();
  if (!filtersKept) keptFilters_.clear();
  useTermRows_ = plans_.size() > 1;
  termRows_.clear();
  firstTerm_ = true;
  for (size_t t = 0; t < plans_.size() && !StopFlag; ++t) {
    lastTerm_ = t + 1 == plans_.size();
    TqrSqlRowRangeList& list = *plans_[t];
    list.OuterJoin = joinType_ != InnerJoin;
    // One term's rows that are only counted may be counted off the keys.
    list.RowsOnlyCounted = RowsOnlyCounted && CountConsumer && joinType_ == InnerJoin && plans_.size() == 1;
    list.RowsRead = 0;
    list.Stop = false;
    // A kept plan's filters follow from what it was made from; a scan may
    // take some out of its own list, so each run starts from a copy.
    if (filtersKept) {
      for (int32_t i = 0; i < list.GetCount(); ++i) list.GetRange(i)->SideFilters = keptFilters_[t][size_t(i)];
    } else {
      std::vector<std::vector<TqrSqlCondFactor*>> found;
      for (int32_t i = 0; i < list.GetCount(); ++i) {
        list.GetRange(i)->SideFilters = planner.CollectTableFilters(list.GetRange(i)->Table);
        found.push_back(list.GetRange(i)->SideFilters);
      }
      if (planKept_) keptFilters_.push_back(std::move(found));
    }
    try {
      list.Execute(context_, Condition->Terms.Get(int32_t(t)), ReverseScan, nullptr, &TermRow, this);
    } catch (...) {
      RowsRead += int64_t(list.RowsRead);
      throw;
    }
    for (int32_t i = 0; i < list.GetCount(); ++i) list.GetRange(i)->SideFilters.clear();
    RowsRead += int64_t(list.RowsRead);
    if (Block && list.KeysCounted > 0)
      Block->Log(Format("Keys counted without reading their records: %.0n", {double(list.KeysCounted)}));
    firstTerm_ = false;
  }
  termRows_.clear();
  if (!planKept_) plans_.clear();
}

bool TqrSqlRowBuilder::TermRow(void* data, void*) {
  auto* me = static_cast<TqrSqlRowBuilder*>(data);
  std::vector<uint64_t> key;
  // With several terms the same combination can match more than once. If term 1 gives records (7,
  // 3), term 2 finds that key in termRows_ and returns true, which goes on with the scan without
  // calling the consumer.
  if (me->useTermRows_) {
    key.reserve(me->Tables.size());
    for (TqrSqlTableProxy* t : me->Tables) key.push_back(t->GetRefNr());
    // A row an earlier term produced is not produced again.
    if (!me->firstTerm_ && me->termRows_.count(key)) return true;
  }
  if (me->StopFlag) return false;
  if (me->consumer_(me->consumerData_, *me)) {
    // Counts and stops as FilterRow does but sets no matched marks: WriteUnmatchedRows, which
    // reads them, runs on the plain path alone.
    ++me->RowsWritten;
    if (me->RowLimit >= 0 && me->RowLimit + me->RowOffset <= me->RowsWritten) me->StopFlag = true;
  }
  // Refused rows are remembered as well, so a later term does not offer them again. The last term
  // stores none, as no term follows to look them up.
  if (me->useTermRows_ && !me->lastTerm_) me->termRows_.insert(std::move(key));
  return !me->StopFlag;
}

void TqrSqlRowBuilder::RunPlain() {
  const int32_t n = static_cast<int32_t>(Tables.size());
  if (!Order.empty() && n == 1) {
    TqrSqlAccessPlanner planner(context_, Block);
    const int32_t outcome = planner.MatchOutputOrder(Tables[0], Order);
    ReverseScan = outcome == 1;
    SortState = outcome != 0 ? 2 : 0;
  }
  // Starts at the last table and recurses down to table 0. The unmatched rows come afterwards,
  // because which records found no partner is known only when the loops have ended.
  if (n > 0) ScanLevel(n - 1);
  if (joinType_ == LeftOuterJoin || joinType_ == FullOuterJoin) WriteUnmatchedRows(0, leftMatched_);
  if (joinType_ == RightOuterJoin || joinType_ == FullOuterJoin) WriteUnmatchedRows(1, rightMatched_);
}

void TqrSqlRowBuilder::ScanLevel(int32_t level) {
  TqrSqlTableProxy* table = Tables[size_t(level)];
  int64_t& ordinal = ordinals_[size_t(level)];
  // Each inner scan counts again from 0, so a record has the same ordinal in every pass. The
  // matched marks rely on that, and on WriteUnmatchedRows walking with First and Next too.
  ordinal = 0;
  if (SortState == 2) {
    // Along the index the order was matched with, forwards or backwards.
    struct Step {
      static bool Call(void* object, void* data) {
        auto* me = static_cast<TqrSqlRowBuilder*>(object);
        const int32_t at = *static_cast<int32_t*>(data);
        const bool more = me->RecordStep(at);
        ++me->ordinals_[size_t(at)];
        return more;
      }
    };
    table->IterateRecords(&level, ReverseScan, true, &Step::Call, this);
    return;
  }
  for (bool more = table->First(); more && !StopFlag; more = table->Next(), ++ordinal)
    if (!RecordStep(level)) break;
}

bool TqrSqlRowBuilder::PassesFromLevel(int32_t level) {
  // Unknown lets the scan go on just like True, since an inner table may still decide it. A
  // condition without terms passes.
  for (TqrSqlCondTerm* term : Condition->Terms.Items())
    if (qrSqlEvaluateFromLevel(term, level, context_) != qrSqlFalse) return true;
  return Condition->GetTermCount() == 0;
}

bool TqrSqlRowBuilder::RecordStep(int32_t level) {
  if (StopFlag) return false;
  if (++RowsRead % 1024 == 0) qrCheckTimeout();
  // Above level 0 some inner table is not positioned yet, so only a partial test is possible, and
  // outer joins go without it. At level 0 the whole condition is tested, and Unknown rejects the
  // row as False does.
  if (level > 0) {
    if (!levelTests_ || PassesFromLevel(level)) ScanLevel(level - 1);
  } else if (!Condition || containsScan_ || Condition->Evaluate(context_) == qrSqlTrue) {
    FilterRow();
  }
  // FilterRow sets the stop for accepted rows; this covers a limit already met without one. With
  // RowLimit 0 and RowOffset 0 the build ends after the first record even if the condition
  // rejected it.
  if (RowLimit >= 0 && RowsWritten >= RowLimit + RowOffset) StopFlag = true;
  return !StopFlag;
}

bool TqrSqlRowBuilder::FilterRow() {
  if (StopFlag) return false;
  // Called before counting: WriteRow takes RowsWritten as the number of rows ahead of this one.
  const bool accepted = consumer_(consumerData_, *this);
  if (!accepted) return false;
  ++RowsWritten;
  // With RowLimit 10 and RowOffset 5 the fifteenth accepted row sets the stop: five skipped and
  // ten written.
  if (RowLimit >= 0 && RowLimit + RowOffset <= RowsWritten) StopFlag = true;
  // A row the consumer refused paired nothing: its preserved rows still
  // come out null-extended.
  auto mark = [](std::vector<bool>& matched, int64_t ordinal) {
    // Grows just up to the highest matched ordinal; WriteUnmatchedRows takes ordinals past the end
    // as unmatched.
    if (matched.size() <= size_t(ordinal)) matched.resize(size_t(ordinal) + 1, false);
    matched[size_t(ordinal)] = true;
  };
  if (joinType_ == LeftOuterJoin || joinType_ == FullOuterJoin) mark(leftMatched_, ordinals_[0]);
  if (joinType_ == RightOuterJoin || joinType_ == FullOuterJoin) mark(rightMatched_, ordinals_[1]);
  return !StopFlag;
}

bool TqrSqlRowBuilder::PassJoinedRow() {
  // FilterRow also returns false for an accepted row that reached the limit, so acceptance is read
  // off the counter.
  const int64_t before = RowsWritten;
  FilterRow();
  return RowsWritten > before;
}

uint64_t TqrSqlRowBuilder::PassJoinedRows(uint64_t n) {
  // An outer join marks each row's records as paired: row by row.
  if (!CountConsumer || !RowsOnlyCounted || consumer_ == &DefaultConsumer || joinType_ != InnerJoin) {
    uint64_t accepted = 0;
    for (; n > 0 && !StopFlag; --n)
      if (PassJoinedRow()) ++accepted;
    return accepted;
  }
  if (StopFlag || n == 0) return 0;
  // FilterRow takes a row, then stops once the limit plus the start row is
  // reached: at least one row, however many were written before.
  uint64_t take = n;
  // For n = 100, RowLimit 10, RowOffset 5 and RowsWritten 12, 3 rows are taken and the count
  // reaches 15, which stops the build. The minimum of 1 keeps a limit of 0 in step with the
  // row-by-row path.
  if (RowLimit >= 0) take = std::min<uint64_t>(n, uint64_t(std::max<int64_t>(1, RowLimit + RowOffset - RowsWritten)));
  CountConsumer(consumerData_, *this, take);
  RowsWritten += int64_t(take);
  if (RowLimit >= 0 && RowLimit + RowOffset <= RowsWritten) StopFlag = true;
  return take;
}

void TqrSqlRowBuilder::WriteUnmatchedRows(int32_t preserved, const std::vector<bool>& matched) {
  TqrSqlTableProxy* table = Tables[size_t(preserved)];
  // The partner is put on its null record once, before the scan, so the rows filled below read
  // Null from it.
  Tables[size_t(1 - preserved)]->SetNullRecord();
  int64_t ordinal = 0;
  for (bool more = table->First(); more && !StopFlag; more = table->Next(), ++ordinal) {
    if (++RowsRead % 1024 == 0) qrCheckTimeout();
    // With matched = {true, false, true} and five records, ordinals 1, 3 and 4 are written.
    if (size_t(ordinal) >= matched.size() || !matched[size_t(ordinal)]) WriteRow();
  }
}

bool TqrSqlRowBuilder::WriteRow() {
  if (RowLimit == 0) return true;
  // Returns true for a skipped row so that FilterRow counts it; a refusal would hold RowsWritten
  // at 0 and the offset would never be passed. With RowOffset 5, the rows that find RowsWritten at
  // 0 to 4 are skipped.
  if (RowLimit > 0 && RowsWritten < RowOffset) return true;
  if (Forward) {
    // The unmatched rows of an outer join come here past the stop too.
    if (StopFlag) return true;
    FillRow();
    // A refusal stops the build, but the row still counts as taken, hence true.
    if (!Forward(ForwardData)) StopFlag = true;
    return true;
  }
  FillRow();
  Target->InsertRecord();
  return true;
}

bool TqrSqlRowBuilder::FedRow() { return RecordStep(0); }

void TqrSqlRowBuilder::FillRow() {
  Target->InitRecord();
  if (copier_->CopierCount() > 0) copier_->Execute();
  Variant value;
  for (const Fallback& f : fallbacks_) {
    f.Source->GetValue(value);
    // The alternative overwrites value: a Null source with an alternative of 7 stores 7, and Null
    // in both stores Null.
    if (value.IsEmptyOrNull()) f.Alternative->GetValue(value);
    StoreResultValue(f.Target, value);
  }
  for (size_t i = 0; i < expressions_.size(); ++i) {
    // Emptied for each column, so that an expression that leaves value untouched does not store
    // the previous column's value.
    value = Variant();
    expressions_[i]->GetValue(context_, value);
    StoreResultValue(expressionTargets_[i], value);
  }
}

}  // namespace qr
