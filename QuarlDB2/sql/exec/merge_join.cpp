/*
 * Joins two tables by sorting in memory. qrSqlTryMergeJoin rules out the joins it cannot serve,
 * splits the ON condition into key columns and filters per side, and wraps the sink so that the
 * preparation is logged apart from the merge. qrSqlRunMergeJoin then checks the memory, has
 * ReadMergeInput turn each side into a sorted list of keys and record numbers, and walks both
 * lists together. The lists hold no row data: a table is moved back to its record by number just
 * before the sink is called, so the sink reads the current records of both tables.
 */
#include "sql/exec/merge_join.h"
#include "foundation/format.h"
#include "foundation/thread_deadline.h"
#include "sql/eval/pool_manager.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// One record of a merge input: its key (per join column the length, then
// the stored bytes, so that equal keys are equal strings) and its number.
struct MergeItem {
  // Stays empty for records that join nothing, since those are later reached by number alone.
  std::string Key;
  uint64_t RefNr;
  bool Matched;
};

// Every record of the side in key order; records that join nothing (a Null
// key, a restriction not True) go to `loners` when the side is preserved.
void ReadMergeInput(TqrSqlContext* context, TqrSqlJoinSide& side, std::vector<MergeItem>& items,
                    std::vector<MergeItem>& loners, int64_t& read) {
  TqrSqlTableProxy* t = side.Table;
  for (bool more = t->First(); more; more = t->Next()) {
    // The counter runs on over both inputs, so the deadline is looked at once per 1024 records
    // read in total.
    if (++read % 1024 == 0) qrCheckTimeout();
    bool joinable = true;
    for (TqrSqlCondFactor* f : side.Filters)
      if (joinable && f->Evaluate(context) != qrSqlTrue) joinable = false;
    std::string key;
    for (size_t i = 0; joinable && i < side.Columns.size(); ++i) {
      const uint8_t* bytes = nullptr;
      size_t n = 0;
      joinable = qrSqlJoinKeyBytes(side.Columns[i], bytes, n);
      if (!joinable) break;
      const uint32_t length = uint32_t(n);
      // The length in front keeps column borders apart: ("ab","c") and ("a","bc") would both read
      // "abc" without it, but here they differ already in the first length, 2 against 1.
      key.append(reinterpret_cast<const char*>(&length), sizeof length);
      key.append(reinterpret_cast<const char*>(bytes), n);
    }
    if (joinable)
      items.push_back({std::move(key), t->GetRefNr(), false});
    else if (side.Preserved)
      loners.push_back({std::string(), t->GetRefNr(), false});
  }
  // The byte order need not be the order of the column values; it only has to be the same on both
  // sides. The stable sort keeps records of equal keys in reading order.
  std::stable_sort(items.begin(), items.end(), [](const MergeItem& x, const MergeItem& y) { return x.Key < y.Key; });
}

std::string CountText(double v) { return Format("%.0n", {v}); }

}  // namespace

bool qrSqlRunMergeJoin(TqrSqlContext* context, TqrSqlJoinSide& a, TqrSqlJoinSide& b, TqrSqlJoinSink& sink,
                       TqrSqlMergeJoinCounts& counts, TqrSqlBlock* block) {
  // The key lists live in memory: they must fit the scratch memory.
  uint64_t keyBytes = 0;
  for (TqrSqlFieldProxy* f : a.Columns) keyBytes += sizeof(uint32_t) + uint64_t(std::max(f->GetLength(), 1));
  // Negative record counts are raised to 0 first, as the cast would turn them into huge numbers.
  // With one key column of length 4 a key counts 4 + 4 = 8 bytes, so 1000 and 500 records need
  // 1500 * (sizeof(MergeItem) + 8).
  const uint64_t need = (uint64_t(std::max<int64_t>(a.Table->GetRecordCount(), 0)) +
                         uint64_t(std::max<int64_t>(b.Table->GetRecordCount(), 0))) *
                        (sizeof(MergeItem) + keyBytes);
  if (need > qrSqlFreeScratchMemory(qrSqlReportedScratchMemory(a.Table))) {
    if (block) block->LogVerbose("Not enough memory is available to sort the merge inputs");
    return false;
  }
  std::vector<MergeItem> itemsA, itemsB, lonersA, lonersB;
  if (block) block->LogVerbose("Preparing " + qrSqlPlanTableName(a.Table));
  ReadMergeInput(context, a, itemsA, lonersA, counts.Read);
  if (block) block->LogVerbose("Preparing " + qrSqlPlanTableName(b.Table));
  ReadMergeInput(context, b, itemsB, lonersB, counts.Read);

  // Delivers one preserved record with the other table set to its Null record, so that the columns
  // of the absent side read as Null.
  auto emitUnmatched = [&](TqrSqlTableProxy* present, TqrSqlTableProxy* absent, MergeItem& item) {
    absent->SetNullRecord();
    present->GotoRefNr(item.RefNr);
    sink.UnmatchedRow();
    ++counts.Joined;
  };
  size_t i = 0, j = 0;
  int64_t steps = 0;
  // For keys 1,2,2,5 in A and 2,3 in B: 1 is skipped, the groups of 2 give two pairs, 3 is
  // skipped, then 5 is skipped because B has ended. 1 and 5 stay unmatched.
  while ((i < itemsA.size() || j < itemsB.size()) && !sink.Stopped()) {
    if (++steps % 1024 == 0) qrCheckTimeout();
    // The groups of equal keys at both positions.
    size_t endA = i, endB = j;
    while (endA < itemsA.size() && itemsA[endA].Key == itemsA[i].Key) ++endA;
    while (endB < itemsB.size() && itemsB[endB].Key == itemsB[j].Key) ++endB;
    // A list at its end counts as the higher one, so the other is run through to its end. The key
    // comparison is reached only when both positions are valid.
    const int order = i == itemsA.size()   ? 1
                      : j == itemsB.size() ? -1
                                           : itemsA[i].Key.compare(itemsB[j].Key);
    if (order == 0) {
      // Equal groups give every pairing: 2 records in A and 3 in B make 6 calls of the sink.
      for (size_t x = i; x < endA && !sink.Stopped(); ++x)
        for (size_t y = j; y < endB && !sink.Stopped(); ++y) {
          a.Table->GotoRefNr(itemsA[x].RefNr);
          b.Table->GotoRefNr(itemsB[y].RefNr);
          // A pair the sink turns down is neither counted nor marked, so in an outer join its
          // records can still come out as unmatched.
          if (sink.JoinedRow()) {
            itemsA[x].Matched = itemsB[y].Matched = true;
            ++counts.Joined;
          }
        }
      i = endA;
      j = endB;
    } else if (order < 0) {
      // A's group lies below B's key: A skips ahead to it.
      i = endA;
    } else {
      j = endB;
    }
  }
  // Unmatched rows can only be told once the merge is through, because a record may match any
  // member of the other group. They follow the joined rows, A's before B's.
  if (!sink.Stopped()) {
    if (a.Preserved) {
      for (MergeItem& item : itemsA)
        if (!item.Matched && !sink.Stopped()) emitUnmatched(a.Table, b.Table, item);
      for (MergeItem& item : lonersA)
        if (!sink.Stopped()) emitUnmatched(a.Table, b.Table, item);
    }
    if (b.Preserved) {
      for (MergeItem& item : itemsB)
        if (!item.Matched && !sink.Stopped()) emitUnmatched(b.Table, a.Table, item);
      for (MergeItem& item : lonersB)
        if (!sink.Stopped()) emitUnmatched(b.Table, a.Table, item);
    }
  }
  return true;
}

bool qrSqlTryMergeJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, bool ownConsumer,
                       TqrSqlTableProxy* a, TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block,
                       TqrSqlJoinSink& sink, int64_t& rowsRead) {
  TqrSqlNode* owner = condition ? condition->Parent() : nullptr;
  auto* join = owner && owner->Is<TqrSqlJoinTableExp>() ? static_cast<TqrSqlJoinTableExp*>(owner) : nullptr;
  if (!join) return false;
  const bool logging = block && block->Logging();
  auto verbose = [&](const std::string& line) {
    if (logging) block->LogVerbose(line);
  };
  auto log = [&](const std::string& line) {
    if (logging) block->Log(line);
  };
  verbose("");
  verbose("Considering merge join");
  if (join->Natural || (join->UsingList && join->UsingList->GetCount() > 0))
    return verbose("Join is natural or using -> Can't use merge join."), false;
  if (!optimize) return verbose("optimization disabled"), false;
  const int64_t countA = a->GetRecordCount(), countB = b->GetRecordCount();
  // With 20 records in B, 1000 in A still pass and 1001 are refused. An empty table against a
  // filled one is refused as well, while two empty tables pass.
  if (countA > 50 * countB || countB > 50 * countA)
    return verbose("Mismatched table sizes - merge-joined deemed sub-optimal"), false;
  if (a->MetaTable || b->MetaTable) return verbose("One more table is a meta-table, cannot merge-join those"), false;
  if (condition->GetTermCount() != 1) return verbose("More than one logical term in join condition"), false;
  if (ownConsumer) return verbose("Loop proc assigned (not a row-producing expression)"), false;
  const std::string nameA = qrSqlPlanTableName(a), nameB = qrSqlPlanTableName(b);
  TqrSqlJoinSplit split;
  if (!qrSqlSplitJoinCondition(context, condition, a, b, split)) {
    if (!split.Failed.empty())
      verbose(split.Failed + " is not a simple relation between " + nameA + " and " + nameB);
    else if (split.TypesDiffer || split.NotStoredEquality)
      verbose("Join attributes do not compare by their stored values - can't use merge join");
    verbose("Simple merge join execution failed or was deemed sub-optimal");
    return false;
  }
  const uint64_t started = qrTickCount64();
  verbose("Preparing for possible merge join");
  // The key columns are paired by index: column i of A is compared with column i of B.
  for (size_t i = 0; i < split.A.Columns.size(); ++i)
    if (split.A.Columns[i]->CodePage() != split.B.Columns[i]->CodePage()) {
      verbose("Codepages of tables don't match. Can't merge join.");
      verbose("Simple merge join execution failed or was deemed sub-optimal");
      return false;
    }
  verbose("Simple outer join between " + nameA + " and " + nameB);
  verbose(nameA + " - Rows in table:" + CountText(double(countA)));
  verbose(nameB + " - Rows in table:" + CountText(double(countB)));
  verbose("Join attributes:");
  for (size_t i = 0; i < split.A.Columns.size(); ++i)
    verbose(" " + split.A.Columns[i]->GetName() + " and " + split.B.Columns[i]->GetName());
  verbose("");
  // Join type 1 keeps the unmatched rows of A, 2 those of B and 3 those of both; with other values
  // neither side is preserved.
  split.A.Preserved = joinType == 1 || joinType == 3;
  split.B.Preserved = joinType == 2 || joinType == 3;
  TqrSqlMergeJoinCounts counts;
  // Only the counting of the preparation is told apart from the merge.
  struct Prepared : TqrSqlJoinSink {
    TqrSqlJoinSink& Inner;
    TqrSqlBlock* Block;
    bool Logging;
    bool First = true;
    uint64_t Started;
    // A pointer, because the count is still 0 when this object is built and is final only when the
    // first row arrives.
    int64_t* Read;
    Prepared(TqrSqlJoinSink& inner, TqrSqlBlock* block, bool logging, uint64_t started, int64_t* read)
        : Inner(inner), Block(block), Logging(logging), Started(started), Read(read) {}
    // Logs the preparation once, at the first row of either kind; both inputs have been read in
    // full by then.
    void Announce() {
      if (!First) return;
      First = false;
      if (!Logging) return;
      Block->Log("");
      Block->Log("Merge join");
      Block->Log("");
      Block->Log("Prep-time:" + std::to_string(qrTickCount64() - Started));
      Block->Log("Records read:" + std::to_string(*Read));
    }
    bool JoinedRow() override {
      Announce();
      return Inner.JoinedRow();
    }
    void UnmatchedRow() override {
      Announce();
      Inner.UnmatchedRow();
    }
    bool Stopped() override { return Inner.Stopped(); }
  } prepared(sink, block, logging, started, &counts.Read);
  const bool done = qrSqlRunMergeJoin(context, split.A, split.B, prepared, counts, logging ? block : nullptr);
  // Adds nothing after a refusal, which comes before the first record is read.
  rowsRead += counts.Read;
  if (!done) {
    verbose("Simple merge join execution failed or was deemed sub-optimal");
    return false;
  }
  // Writes the heading for a join that produced no row; after a first row this call does nothing.
  prepared.Announce();
  log("Elapsed:" + std::to_string(qrTickCount64() - started));
  log("Records written:" + CountText(double(counts.Joined)));
  log("");
  return true;
}

}  // namespace qr
