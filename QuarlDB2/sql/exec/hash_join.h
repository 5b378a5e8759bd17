// The hash join of two tables whose condition is one AND term of column
// equalities and restrictions of either table: the driving table (the one
// with fewer estimated records) is read once into an in-memory hash table
// on its join columns, then the secondary table is read once and each of
// its records looked up.  Inner, left, right and full joins.
//
// Only equalities that the stored bytes decide are hashed (integer and
// Boolean columns, texts without a locale or fixed length, both sides of
// one type), so the join gives exactly the rows the condition tested row by
// row gives; other joins are left to the standard join.
//
// Owns: everything it allocates, for one run (pools, buckets).
// Invariants:
//  1. Every joined row goes to the sink's JoinedRow, with both tables on
//     its records (a key's driving records in the order read); then every
//     preserved record that no accepted row paired goes to UnmatchedRow
//     once, the other table on its null record, each table's in the order
//     read.
//  2. A run that answers false produced no row.
//  3. A Null join value, or a restriction of its own table that is not
//     True, pairs a record with nothing.
//  4. For a sink that only counts, an inner join's rows go to JoinedRows,
//     a key's at once, and leave both tables on whatever records the walks
//     read last.
//  5. Of a driving record only the fields the sink reads (ColumnsRead) are
//     put back on the table; its other fields hold whatever bytes the
//     record buffer held.  An inner join whose sink reads no driving field
//     keeps no driving record at all, only each key's count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrSqlBlock;
class TqrSqlCondExp;
class TqrSqlCondFactor;
class TqrSqlContext;
class TqrSqlFieldProxy;
class TqrSqlTableProxy;

// Buckets for a driving table of that many records: the largest of 1021,
// 4093, 16381, 65479 and the primes near each power of two above that (up
// to 16777213) not above it (1021 below); a chain holds one to four keys.
uint32_t qrSqlHashBucketCount(int64_t records);

// The plan line that refuses a hash join for these estimates, or empty.
std::string qrSqlHashJoinSizeRefusal(uint64_t drivingEstimate, uint64_t secondaryEstimate);

// The free scratch memory the table's engine reports (0: it does not tell).
uint64_t qrSqlReportedScratchMemory(TqrSqlTableProxy* table);

// The records a table is expected to give a join (today its record count).
int64_t qrSqlJoinEstimate(TqrSqlContext* context, TqrSqlTableProxy* table,
                          const std::vector<TqrSqlCondFactor*>& filters);

// The stored bytes that decide "=" for a join column (as the native
// comparers read them): the text up to its end, a Boolean as 0 or 1, other
// types whole.  False for Null.
bool qrSqlJoinKeyBytes(TqrSqlFieldProxy* field, const uint8_t*& bytes, size_t& n);

// One side of a join.
struct TqrSqlJoinSide {
  TqrSqlTableProxy* Table = nullptr;
  // The join columns, pairwise equal to the other side's.
  std::vector<TqrSqlFieldProxy*> Columns;
  // Restrictions of this table alone (not owned).
  std::vector<TqrSqlCondFactor*> Filters;
  // All its records appear (outer join).
  bool Preserved = false;
  // Its place in the FROM list: the unmatched records of the first table
  // come out before those of the second.
  int32_t Position = 0;
};

// Where a join strategy's rows go.
class TqrSqlJoinSink {
 public:
  virtual ~TqrSqlJoinSink() = default;
  // A joined row; true when it was accepted.
  virtual bool JoinedRow() = 0;
  // n joined rows that are only counted (CountsOnly), as n calls of
  // JoinedRow that stop once Stopped: the rows accepted.
  virtual uint64_t JoinedRows(uint64_t n) {
    uint64_t accepted = 0;
    for (; n > 0 && !Stopped(); --n)
      if (JoinedRow()) ++accepted;
    return accepted;
  }
  // A preserved record nothing was joined to.
  virtual void UnmatchedRow() = 0;
  // No more rows are wanted.
  virtual bool Stopped() = 0;
  // The rows are only counted: nothing reads a column of either table, so
  // an inner join need not put the tables on the records it pairs.
  virtual bool CountsOnly() { return false; }
  // The fields of either table that the rows' consumer reads (null: any
  // field may be read).  A strategy that holds records in memory keeps
  // only these of them, and puts only these back on the table.
  virtual const std::vector<TqrSqlFieldProxy*>* ColumnsRead() { return nullptr; }
};

struct TqrSqlHashJoinCounts {
  int64_t DrivingRead = 0;
  int64_t DrivingStored = 0;
  int64_t SecondaryRead = 0;
  int64_t SecondaryPassed = 0;
  int64_t Joined = 0;
};

// Runs the join.  False, before any row, when memory is short (the
// requirement above the free scratch memory, or a pool exhausted because
// the driving table grew); the reasons go to the block's verbose log.
bool qrSqlRunHashJoin(TqrSqlContext* context, TqrSqlJoinSide& driving, TqrSqlJoinSide& secondary,
                      TqrSqlJoinSink& sink, TqrSqlHashJoinCounts& counts, TqrSqlBlock* block);

// The condition split for a join of a and b: the column pairs of its
// equalities and each table's restrictions.  False, with the failing
// factor's text in `failed` (empty when the reason is the condition's
// shape), when the condition is not one AND term of such factors or an
// equality is not decided by the stored bytes.
struct TqrSqlJoinSplit {
  TqrSqlJoinSide A, B;
  bool TypesDiffer = false;
  bool NotStoredEquality = false;
  std::string Failed;
};
bool qrSqlSplitJoinCondition(TqrSqlContext* context, TqrSqlCondExp* condition, TqrSqlTableProxy* a,
                             TqrSqlTableProxy* b, TqrSqlJoinSplit& split);

// The table as the plan log names it.
std::string qrSqlPlanTableName(TqrSqlTableProxy* table);

// Whether the join of the two tables under the condition costs less as an
// index nested-loop join (the rows of one side each seeking the other
// through an index whose first column is a join column) than hashing both;
// the plan log says which it takes and why.  Costs are counted in records
// read: the hash join reads both tables once and keeps the driving side's
// rows; a seek costs about four reads and one more per eight levels of the
// inner index (as measured), and reads the records it finds.  Never for a full
// join, nor seeking into the side an outer join preserves.  joinType as
// TqrSqlRowBuilder's.
bool qrSqlPreferIndexJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, TqrSqlTableProxy* a,
                          TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block);

// Tries the hash join of the two tables for the condition; true when it
// produced the rows (into the sink).  The records read are added to
// rowsRead.  joinType as TqrSqlRowBuilder's.
bool qrSqlTryHashJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, TqrSqlTableProxy* a,
                      TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block, TqrSqlJoinSink& sink,
                      int64_t& rowsRead);

}  // namespace qr
