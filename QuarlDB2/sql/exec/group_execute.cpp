// GROUP BY, HAVING and aggregates of a SELECT, and the index scans that
// give groups or distinct rows without a sort.
//
// A grouped query copies each FROM/WHERE row's group columns and aggregate
// arguments into an intermediate record.  While the groups fit a budget a
// hash of the group values takes the row into its group's running
// aggregates, and only the groups are sorted at the end; past the budget,
// or with none, the rows go to an intermediate table sorted by the group
// columns and read once; where the group values change, the finished
// group's row is written.  The column references outside aggregates are
// pointed at a one-record holder of the current group's values while rows
// are written, so the select list and HAVING evaluate as they are written.
// A query without GROUP BY accumulates the rows as the row builder produces
// them and writes one row.  Three shortcuts read no intermediate table: COUNT(*) of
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
#include "sql/tree/sql_aggregates.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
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
  // With `states` (one per aggregate) the row stands for the rows a hash
  // of groups already took: it starts its group, whose aggregates go on
  // from those states.
  void Row(const std::vector<TqrSqlFieldProxy*>& groupFields,
           std::vector<TqrSqlAggregate::TGroupState>* states = nullptr) {
    Variant value, held;
    bool fresh = !pending_ || states;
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
    if (states) {
      for (size_t i = 0; i < run_.Aggregates.size(); ++i) run_.Aggregates[i]->SwapGroupState((*states)[i]);
      return;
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

std::atomic<size_t> groupHashBudget{size_t(16) << 20};

// The groups of the rows read so far, each with its aggregates' running
// states, found by the values of the intermediate record's group fields
// (equal as SameGroupValue has them, so as the sorted path groups).  The
// aggregates read the intermediate record's fields, as on the sorted path.
// Rows of groups it holds are taken while it is open; once a new group
// would pass the budget, or the groups have too few rows each for the hash
// to pay (fewer than 32 a group on average, looked at whenever the groups
// reach 4,096, 8,192, ...), it closes: every group becomes one marker row in
// the sorter (its number in the marker field) ahead of the rows that
// follow, which all go to the sorter, so a group's rows are accumulated in
// the order they came, whichever way they went.  Without that, the markers
// go in at the end and only the groups are sorted.
class GroupHash {
 public:
  GroupHash(TqrSqlGroupRun& run, TqrSqlContext* context, TqrSqlTableProxy* grouping, int32_t markerField,
            TqrSqlRowSorter& sorter, size_t budget)
      : run_(run), context_(context), grouping_(grouping), markerField_(markerField), sorter_(sorter), budget_(budget) {
    for (int32_t g = 0; g < int32_t(run.GroupSources.size()); ++g) keyFields_.push_back(grouping->FieldAt(g));
    key_.resize(keyFields_.size());
    buckets_.assign(64, -1);
    for (TqrSqlAggregate* a : run.Aggregates) {
      // States that keep values grow with the group's rows; the estimate
      // counts each value they take.
      const bool grows = (a->Distinct && a->Kind != TqrSqlAggregate::Min && a->Kind != TqrSqlAggregate::Max) ||
                         a->Kind == TqrSqlAggregate::Med || a->Kind == TqrSqlAggregate::Std ||
                         a->Kind == TqrSqlAggregate::List;
      size_t bytes = 0;
      if (grows) {
        bytes = sizeof(Variant) + 16;
        if (a->SourceField && qrIsStringFieldType(a->SourceField->FieldType()))
          bytes += size_t(std::max(a->SourceField->GetUnits(), 0)) * 2;
      }
      valueBytes_.push_back(bytes);
    }
  }
  GroupHash(const GroupHash&) = delete;
  GroupHash& operator=(const GroupHash&) = delete;

  // The builder's consumer; data is the hash.
  static bool Consume(void* data, TqrSqlRowBuilder& builder) {
    builder.FillRow();
    static_cast<GroupHash*>(data)->Row();
    return true;
  }

  bool Closed() const { return closed_; }
  // Whether it closed because its groups had too few rows each.
  bool ClosedForFewRows() const { return fewRows_; }

  // The intermediate record's row.
  void Row() {
    if ((++rows_ & 4095) == 0) qrCheckTimeout();
    if (closed_) {
      sorter_.Add();
      return;
    }
    // Group fields that hold the very bytes of a row seen before hold its
    // values: the group that row found, no value read.
    image_.clear();
    for (TqrSqlFieldProxy* f : keyFields_) {
      if (f->IsNull()) {
        image_.push_back('\1');
        continue;
      }
      image_.push_back('\0');
      image_.append(reinterpret_cast<const char*>(f->GetDataAddress()), size_t(std::max(f->GetLength(), 0)));
    }
    int32_t found = -1;
    if (const auto seen = images_.find(image_); seen != images_.end()) {
      found = seen->second;
    } else {
      found = FindByValues();
      if (found < 0) {
        const size_t cost = GroupBytes();
        // Groups of a few rows each cost the hash more than the sort it
        // saves: checked each time the groups double from 4,096.
        if (groups_.size() == checkAt_) {
          checkAt_ *= 2;
          if (uint64_t(rows_) < uint64_t(groups_.size()) * kRowsPerGroup) fewRows_ = true;
        }
        if (fewRows_ || used_ + cost > budget_) {
          // The row waits in a copy while the markers take the record, then
          // follows them, as the rows after it will.
          const size_t length = size_t(grouping_->RecordLength());
          std::vector<uint8_t> current(grouping_->RecordBuffer(), grouping_->RecordBuffer() + length);
          Close();
          std::memcpy(grouping_->RecordBuffer(), current.data(), length);
          sorter_.Add();
          return;
        }
        used_ += cost;
        found = AddGroup(hashed_);
      }
      // Bytes that equal in value another image's (0 and -0) are counted as
      // well; past the budget they are looked up by value each time.
      const size_t imageCost = image_.size() + sizeof(std::string) + 32;
      if (used_ + imageCost <= budget_) {
        used_ += imageCost;
        images_.emplace(image_, found);
      }
    }
    Enter(found);
    for (size_t i = 0; i < run_.Aggregates.size(); ++i) {
      TqrSqlAggregate* a = run_.Aggregates[i];
      if (!valueBytes_[i] || !a->Counter) {
        a->AccumulateRow(context_);
        continue;
      }
      const int64_t before = a->Counter->Count;
      a->AccumulateRow(context_);
      used_ += size_t(a->Counter->Count - before) * valueBytes_[i];
    }
    // Values kept by the groups it holds (DISTINCT, MED, STD, LIST) grow
    // with their rows: past the budget the rows that follow go to the sort.
    if (used_ > budget_) Close();
  }

  // The markers, unless closing wrote them.
  void Finish() {
    if (!closed_) Close();
  }

  // The states of the group a marker row names.
  std::vector<TqrSqlAggregate::TGroupState>* StatesOf(TqrSqlFieldProxy* marker) {
    if (marker->IsNull()) return nullptr;
    Variant v;
    marker->GetValue(v);
    const int64_t at = v.AsInt64();
    QR_CHECK(at >= 0 && size_t(at) < groups_.size(), "QuarlDB2/group_execute");
    return &groups_[size_t(at)].States;
  }

 private:
  struct Group {
    std::vector<Variant> Key;
    std::vector<TqrSqlAggregate::TGroupState> States;
    uint32_t Hash = 0;
    int32_t Next = -1;
  };

  // The group whose values equal the row's (read into key_, their hash
  // into hashed_), or -1.
  int32_t FindByValues() {
    // A number's hash keeps its entropy in its high bits: mixed, so the
    // bucket (the low bits) takes every bit into account.
    auto mix = [](uint32_t h) {
      h ^= h >> 16;
      h *= 0x85EBCA6Bu;
      h ^= h >> 13;
      h *= 0xC2B2AE35u;
      return h ^ (h >> 16);
    };
    uint32_t hash = 0;
    for (size_t g = 0; g < keyFields_.size(); ++g) {
      keyFields_[g]->GetValue(key_[g]);
      hash = mix(hash * 31 + qrSqlHashVariant(key_[g]));
    }
    hashed_ = hash;
    for (int32_t at = buckets_[hash & (buckets_.size() - 1)]; at >= 0; at = groups_[size_t(at)].Next)
      if (groups_[size_t(at)].Hash == hash && SameKey(groups_[size_t(at)])) return at;
    return -1;
  }

  bool SameKey(const Group& group) const {
    for (size_t g = 0; g < key_.size(); ++g)
      if (!SameGroupValue(key_[g], group.Key[g])) return false;
    return true;
  }

  size_t GroupBytes() const {
    size_t bytes = sizeof(Group) + sizeof(int32_t) + key_.size() * sizeof(Variant) +
                   run_.Aggregates.size() * (sizeof(TqrSqlAggregate::TGroupState) + 96);
    for (const Variant& v : key_)
      if (v.IsText()) bytes += v.AsWideString().size() * 2;
    return bytes;
  }

  int32_t AddGroup(uint32_t hash) {
    Group group;
    group.Key = key_;
    group.Hash = hash;
    for (TqrSqlAggregate* a : run_.Aggregates) group.States.push_back(a->NewGroupState());
    // Entering a group moves the states, so the vector may grow under none.
    Leave();
    groups_.push_back(std::move(group));
    const int32_t at = int32_t(groups_.size() - 1);
    if (groups_.size() > buckets_.size()) {
      buckets_.assign(buckets_.size() * 2, -1);
      for (int32_t i = 0; i < at; ++i) Link(i);
    }
    Link(at);
    return at;
  }

  void Link(int32_t at) {
    int32_t& head = buckets_[groups_[size_t(at)].Hash & (buckets_.size() - 1)];
    groups_[size_t(at)].Next = head;
    head = at;
  }

  // The group's states into the aggregates (those of the group in them
  // back to it).
  void Enter(int32_t at) {
    if (at == current_) return;
    Leave();
    for (size_t i = 0; i < run_.Aggregates.size(); ++i)
      run_.Aggregates[i]->SwapGroupState(groups_[size_t(at)].States[i]);
    current_ = at;
  }
  void Leave() {
    if (current_ < 0) return;
    for (size_t i = 0; i < run_.Aggregates.size(); ++i)
      run_.Aggregates[i]->SwapGroupState(groups_[size_t(current_)].States[i]);
    current_ = -1;
  }

  // One marker row per group, in the order the groups came.
  void Close() {
    Leave();
    closed_ = true;
    for (size_t at = 0; at < groups_.size(); ++at) {
      grouping_->InitRecord();
      for (size_t g = 0; g < keyFields_.size(); ++g) StoreGroupValue(keyFields_[g], groups_[at].Key[g]);
      grouping_->FieldAt(markerField_)->SetValue(Variant(int32_t(at)), true, false);
      sorter_.Add();
    }
  }

  TqrSqlGroupRun& run_;
  TqrSqlContext* context_;
  TqrSqlTableProxy* grouping_;
  int32_t markerField_;
  TqrSqlRowSorter& sorter_;
  size_t budget_;
  std::vector<TqrSqlFieldProxy*> keyFields_;
  std::vector<Variant> key_;
  uint32_t hashed_ = 0;
  // The group of each byte image of group fields met so far.
  std::string image_;
  std::unordered_map<std::string, int32_t> images_;
  std::vector<size_t> valueBytes_;
  std::vector<Group> groups_;
  std::vector<int32_t> buckets_;
  int32_t current_ = -1;
  size_t used_ = 0;
  int64_t rows_ = 0;
  bool closed_ = false;
  static constexpr uint64_t kRowsPerGroup = 32;
  size_t checkAt_ = 4096;
  bool fewRows_ = false;
};

}  // namespace

size_t qrSqlGroupHashBudget() { return groupHashBudget.load(std::memory_order_relaxed); }

void qrSqlSetGroupHashBudget(size_t bytes) { groupHashBudget.store(bytes, std::memory_order_relaxed); }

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
  // The groups are gathered in a hash while they fit its budget; its
  // marker rows carry a group's number through the sort.
  const size_t hashBudget = noRows ? 0 : qrSqlGroupHashBudget();
  const int32_t markerField = hashBudget > 0 ? defs.GetCount() : -1;
  if (markerField >= 0) defs.Add("N$", TqrFieldType::qrtInt32, 0, 0);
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
  std::unique_ptr<GroupHash> hash;
  if (sorter && markerField >= 0) {
    // The aggregates take rows while they are read.
    for (size_t i = 0; i < run.Aggregates.size(); ++i)
      run.Aggregates[i]->PrepareForField(argumentField[i] >= 0 ? grouping->FieldAt(argumentField[i]) : nullptr);
    hash = std::make_unique<GroupHash>(run, context, grouping.get(), markerField, *sorter, hashBudget);
    if (block) block->Log("Grouping through a hash of the groups");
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
    if (hash)
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &GroupHash::Consume, hash.get());
    else if (sorter)
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin, &TqrSqlRowSorter::Consume, sorter.get());
    else
      builder.Execute(context, rowsRead, TqrSqlRowBuilder::InnerJoin);
    scope.Finish();
  }
  {
    int32_t r = 0;
    if (hash) {
      if (hash->ClosedForFewRows() && block)
        block->Log("Groups of too few rows for the hash: the rest through the sorted intermediate result");
      else if (hash->Closed() && block)
        block->Log("Groups past the hash's budget: the rest through the sorted intermediate result");
      hash->Finish();
    }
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

  if (!hash)
    for (size_t i = 0; i < run.Aggregates.size(); ++i)
      run.Aggregates[i]->PrepareForField(argumentField[i] >= 0 ? grouping->FieldAt(argumentField[i]) : nullptr);
  std::vector<TqrSqlFieldProxy*> groupFields;
  for (int32_t g = 0; g < int32_t(run.GroupSources.size()); ++g) groupFields.push_back(grouping->FieldAt(g));
  {
    RefsOnHolder repointed(run, select, holder.get());
    TqrSqlWorkFill scope(database, work);
    if (hash) {
      TqrSqlFieldProxy* marker = grouping->FieldAt(markerField);
      for (bool more = sorter->First(); more; more = sorter->Next()) writer.Row(groupFields, hash->StatesOf(marker));
    } else if (sorter) {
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
