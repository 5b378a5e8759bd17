// The producer of the rows of one table expression: a hash or merge join of
// two tables on column equalities (hash_join.h, merge_join.h), a full-text
// search of one table under CONTAINS, or else nested loops over the
// participating tables, the condition tested level by level, or the rows
// another builder feeds to its single table (a streamed join); the rows of
// an outer join's preserved side that found no partner; and every produced
// row handed to one consumer through FilterRow, which alone accepts, counts
// and limits rows (TOP n with a start s gives produced rows s .. s+n-1).
//
// Owns: the record copier.  The tables, the target, the condition and the
// expressions are borrowed.
// Invariants:
//  1. A row reaches the consumer only through FilterRow (the join
//     strategies' rows too); the unmatched rows of an outer join are
//     written by WriteRow and never counted.
//  2. Once the limit is reached no table reads another record.
#pragma once

#include "sql/exec/access_planner.h"
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qr {

class TqrSqlBlock;
class TqrSqlCondExp;
class TqrSqlContext;
class TqrSqlFieldProxy;
class TqrSqlRecordCopier;
class TqrSqlSimpleExpression;
class TqrSqlTableProxy;

class TqrSqlRowBuilder {
 public:
  enum TJoinType : uint8_t { InnerJoin = 0, LeftOuterJoin = 1, RightOuterJoin = 2, FullOuterJoin = 3 };
  // Called with every accepted row, all tables positioned (a null-extended
  // table on its null record); true when it took the row.  It reads the
  // tables only through the builder's columns (FillRow) and the statement's
  // expressions, or names what else it reads in ConsumerFields.
  using TConsumer = bool (*)(void* data, TqrSqlRowBuilder& builder);
  // Takes n rows at once, each as the consumer would have taken it (and
  // accepted); the same data as the consumer's.
  using TCountConsumer = void (*)(void* data, TqrSqlRowBuilder& builder, uint64_t n);

  TqrSqlRowBuilder();
  ~TqrSqlRowBuilder();
  TqrSqlRowBuilder(const TqrSqlRowBuilder&) = delete;
  TqrSqlRowBuilder& operator=(const TqrSqlRowBuilder&) = delete;

  // Forgets the column description of the last execution.
  void Reset();
  // A target field filled from a source field; a fallback, when given, is
  // read where the source is Null (the merged column of a full join).
  void AddFieldPair(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target, TqrSqlFieldProxy* fallback = nullptr);
  // A target field filled with the expression's value.
  void AddExpressionColumn(TqrSqlSimpleExpression* expression, TqrSqlFieldProxy* target);

  // Tries the hash and merge joins (two tables under a condition; #I- off),
  // else runs the nested loops: the last table outermost, the first
  // innermost.  Without a consumer the rows go to Target through WriteRow.  The
  // records read are added to rowsRead (saturating at 2^31-1).
  void Execute(TqrSqlContext* context, int32_t& rowsRead, uint8_t joinType, TConsumer consumer = nullptr,
               void* consumerData = nullptr);

  // The default consumer: the row into Target (or to Forward).  Rows
  // before the start row are accepted unwritten, as is every row under TOP 0.
  bool WriteRow();
  // The current row's values into Target's record buffer, not inserted.
  void FillRow();
  // A row a join strategy of its own produced, through FilterRow; true
  // when the consumer accepted it.
  bool PassJoinedRow();
  // n such rows that are only counted: those FilterRow would accept before
  // the limit stops the build, handed to CountConsumer at once where there
  // is one (an inner join), else one by one.  The rows accepted.
  uint64_t PassJoinedRows(uint64_t n);

  // Set before Execute.
  std::vector<TqrSqlTableProxy*> Tables;
  TqrSqlTableProxy* Target = nullptr;
  TqrSqlCondExp* Condition = nullptr;
  int64_t RowLimit = -1;  // -1: no limit
  int64_t RowOffset = 0;  // produced rows before the first written one
  // The batch whose plan log tells the build (null: none), and the SQL
  // text of the query or join the rows are built for.
  TqrSqlBlock* Block = nullptr;
  std::string OwnerText;
  // A single table whose rows another build makes (a join streamed into
  // the query that reads it): Execute leaves the run to Feed, which puts
  // each row into the table's record buffer and hands it to FedRow.  The
  // records that build reads are added to rowsRead.
  using TFeed = void (*)(void* data, TqrSqlContext* context, int32_t& rowsRead, TqrSqlRowBuilder& receiver);
  TFeed Feed = nullptr;
  void* FeedData = nullptr;
  // WriteRow hands the filled row in Target's record buffer to Forward
  // instead of inserting it; false from Forward stops the build.
  using TForward = bool (*)(void* data);
  TForward Forward = nullptr;
  void* ForwardData = nullptr;
  // A fed row, tested and passed on as a record read from the table is;
  // false once no more rows are wanted.
  bool FedRow();
  // The statement's optimisation switch: off, every table is scanned in
  // FROM order with the condition tested level by level.
  bool Optimise = true;
  // The condition is a query's WHERE: the restrictions of its single term
  // that read one table narrow that table's scans.
  bool WhereFilters = false;
  // The consumer reads no column of the tables, it only counts rows (a join
  // strategy may then leave the tables off the records it pairs).  Cleared
  // by Reset.
  bool RowsOnlyCounted = false;
  // With RowsOnlyCounted, the consumer's way of taking many rows at once
  // (null: none).  Cleared by Reset.
  TCountConsumer CountConsumer = nullptr;
  // Fields of the tables the consumer reads directly, beyond the builder's
  // columns and the statement's expressions.  Cleared by Reset.
  std::vector<TqrSqlFieldProxy*> ConsumerFields;
  // The fields of the tables that anything above the rows may read, sorted:
  // the builder's columns, ConsumerFields, and every column the statement
  // names outside the condition (which a join strategy tests itself, each
  // table on its own record).  A join strategy keeps only these of the
  // records it holds in memory.  False when the condition belongs to no
  // statement: then anything may be read.
  bool FieldsReadAbove(std::vector<TqrSqlFieldProxy*>& fields) const;
  // Set before Execute by an owner whose tables and condition are the very
  // objects of its last Execute (a prepared query run again, bound as
  // before): the access plan made then is used again while nothing it was
  // made from changed (PlanStamp).  Cleared by Execute.
  bool PlanReuse = false;
  // The requested output order of a single table's rows (empty: none).
  // After Execute, SortState is 2 when the rows came out in that order.
  std::vector<TqrSqlOrderRequest> Order;
  uint8_t SortState = 0;

  // Counters of the last execution.
  int64_t RowsRead = 0;
  int64_t RowsWritten = 0;
  bool StopFlag = false;
  bool ReverseScan = false;
  // Whether the last execution read some table through a key relation.
  bool Optimized = false;

 private:
  // Plans the access paths; true when the optimized path is to run.
  bool ChooseAccessPath();
  void RunOptimized();
  void RunPlain();
  static bool TermRow(void* data, void* userRow);

  void ScanLevel(int32_t level);
  bool RecordStep(int32_t level);
  // The one step every produced row passes.
  bool FilterRow();
  // The preserved table's records no row matched, with the other table on
  // its null record.
  void WriteUnmatchedRows(int32_t preserved, const std::vector<bool>& matched);
  // False only when every term is False from this level on (the inner
  // tables cannot make the condition True).
  bool PassesFromLevel(int32_t level);

  std::unique_ptr<TqrSqlRecordCopier> copier_;
  // The source fields of the copier's pairs.
  std::vector<TqrSqlFieldProxy*> copiedSources_;
  struct Fallback {
    TqrSqlFieldProxy* Source;
    TqrSqlFieldProxy* Alternative;
    TqrSqlFieldProxy* Target;
  };
  std::vector<Fallback> fallbacks_;
  std::vector<TqrSqlSimpleExpression*> expressions_;
  std::vector<TqrSqlFieldProxy*> expressionTargets_;
  TqrSqlContext* context_ = nullptr;
  uint8_t joinType_ = InnerJoin;
  TConsumer consumer_ = nullptr;
  void* consumerData_ = nullptr;
  bool levelTests_ = false;
  // The rows are a full-text search's records: the condition is the search
  // and is not tested per row.
  bool containsScan_ = false;
  // Per table, the ordinal of its current record within its scan, and for
  // an outer join's preserved sides which ordinals took part in a row.
  std::vector<int64_t> ordinals_;
  std::vector<bool> leftMatched_, rightMatched_;
  // The optimized path: the builder's tables with their outer-join marks,
  // one ordered list per OR term, and the row combinations earlier terms
  // produced (only with several terms).
  std::vector<std::unique_ptr<TqrSqlRowRange>> ranges_;
  std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans_;
  std::set<std::vector<uint64_t>> termRows_;
  bool useTermRows_ = false, firstTerm_ = false, lastTerm_ = false;
  // The plan in plans_ outlives its execution (a single table under one
  // AND term, every key relation on integer keys) and what it was made from.
  bool planKept_ = false;
  std::string planStamp_;
  // Per term and range of the kept plan, the table's single-term WHERE
  // restrictions found in its first run.
  std::vector<std::vector<std::vector<TqrSqlCondFactor*>>> keptFilters_;
  bool reusePlan_ = false;
  // What a plan depends on beyond the statement's nodes: each table's fields
  // and indices, the types of the parameters and the builder's switches.
  std::string PlanStamp() const;
  bool KeepablePlan() const;
  // Indices are added for the first execution only.  The sorted copies
  // made for stored tables are dropped when that execution ends: they do
  // not follow later changes of the table, and the proxies may be others
  // next time.
  bool indicesConsidered_ = false;
  std::vector<std::pair<TqrSqlTableProxy*, std::string>> autoCopies_;
  void DropAutoCopies();
};

}  // namespace qr
