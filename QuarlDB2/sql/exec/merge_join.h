// The merge join of an explicit JOIN of two tables whose ON condition is
// one AND term of column equalities and restrictions: each input is
// brought into join-key order as a list of (key, reference number) sorted
// in memory, then both lists are read side by side in groups of equal
// keys; a side whose key lies below the other's skips ahead to it.
//
// Keys are the join columns' stored bytes, so ordering and comparing use
// one rule on both sides and equal means what the condition's "=" means
// (the same equalities as the hash join, see hash_join.h).
//
// Invariants:
//  1. Rows reach the sink as in the hash join (JoinedRow, UnmatchedRow).
//  2. A run that answers false produced no row.
#pragma once

#include "sql/exec/hash_join.h"

namespace qr {

struct TqrSqlMergeJoinCounts {
  int64_t Read = 0;
  int64_t Joined = 0;
};

// Runs the join of a (outer) and b.  False, before any row, when the key
// lists would take more than the free scratch memory.
bool qrSqlRunMergeJoin(TqrSqlContext* context, TqrSqlJoinSide& a, TqrSqlJoinSide& b, TqrSqlJoinSink& sink,
                       TqrSqlMergeJoinCounts& counts, TqrSqlBlock* block);

// Tries the merge join for the rows of a join expression (the condition's
// owner); ownConsumer: the rows go to a caller's consumer, which the merge
// join does not serve.  True when it produced the rows.
bool qrSqlTryMergeJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, bool ownConsumer,
                       TqrSqlTableProxy* a, TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block,
                       TqrSqlJoinSink& sink, int64_t& rowsRead);

}  // namespace qr
