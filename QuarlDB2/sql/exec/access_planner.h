// The access plan of a row build: for every OR term of the condition, in
// which order the tables are nested and by which key relation (an index
// and key values taken from the term's equalities and bounds) each one is
// reached; and the output-order tests that tell whether a single table read
// along an index yields the requested order.
//
// Key relations are only built where a key range is a superset of the rows
// the term accepts: integer key segments (whose order and equality are
// those of the comparison), keys of other types where the value converts
// to them unchanged, wide text keys under an equality that compares code
// units; an equality on the first segment, further segments while their
// factors bind them; or a bound (closed by one from the other side where
// the term has it) or a short IN list of integer keys on the first segment
// alone.  Every row that a range yields
// is still tested against the whole term, so a plan only decides speed.
//
// Owns: nothing; the relations it builds go to the ranges that take them.
// Invariants:
//  1. A table on the preserved side of an outer join never gets a key
//     relation (its rows must all be visited).
//  2. A relation's arguments read only tables that the plan nests outside
//     the relation's table (or no table of the build).
#pragma once

#include "dictionary/index_descriptors.h"
#include "foundation/qrllMemoryManager.h"
#include "sql/eval/qrSqlRowRange.h"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrSqlBlock;
class TqrSqlCondExp;
struct TqrSqlIndexDetails;
struct TqrSqlIndexSegmentInfo;

// One item of a requested output order over a single table's columns.
struct TqrSqlOrderRequest {
  TqrSqlFieldProxy* Field = nullptr;
  bool Descending = false;
  bool IgnoreCase = false;
  TqrNullBehaviour Nulls = TqrNullBehaviour::nbTop;
};

class TqrSqlAccessPlanner {
 public:
  // The block (may be null) receives the plan log.
  TqrSqlAccessPlanner(TqrSqlContext* context, TqrSqlBlock* block) : context_(context), block_(block) {}

  // --- key relations
  // The better of `best` and the relations that the candidate indices give
  // for the factor (column op argument); a replaced best is freed.  An
  // equality goes on to the later segments the term binds; a bound (<, <=,
  // >, >=, closed by a bound from the other side where the term has one)
  // or an IN list keys the first segment alone.
  TqrSqlKeyRelation* ChooseKeyRelation(TqrSqlKeyRelation* best, TqrSqlTableProxy* table, bool nullRelation,
                                       TqrSqlCondFactor* factor, TqrSqlCondTerm* term,
                                       const TqrSqlRowRangeList& ordered, TqrSqlNode* argument,
                                       TqrSqlFieldProxy* column, int32_t dependency,
                                       const std::vector<std::string>& indices, uint8_t op);
  // The first factor of the term, other than the two skipped ones and those
  // the ordered list uses, that relates the column to an argument reading
  // none of the ordered tables.
  TqrSqlCondFactor* FindFactorOnColumn(TqrSqlCondTerm* term, const TqrSqlRowRangeList& ordered,
                                       TqrSqlFieldProxy* column, TqrSqlTableProxy* table, TqrSqlCondFactor* skip,
                                       TqrSqlCondFactor* skip2, TqrSqlKeyCondition& found);
  bool IsBetterKeyRelation(TqrSqlKeyRelation& candidate, TqrSqlKeyRelation& old);
  // The factor as a usable key condition on the table (an operator a key
  // range can serve).
  bool UsableKeyCondition(TqrSqlCondFactor* factor, TqrSqlTableProxy* table, TqrSqlKeyCondition& k);
  // Indices whose first segment is the column (and holds every row).
  std::vector<std::string> CandidateIndices(TqrSqlTableProxy* table, TqrSqlFieldProxy* column, bool nullRelation);

  // --- access-path order
  // Moves the tables that a relation reaches from `unordered` into
  // `ordered` (innermost first); true when it moved one.
  bool OrderByRelations(TqrSqlRowRangeList& unordered, bool multiSolution, TqrSqlCondTerm* term,
                        TqrSqlRowRangeList& ordered);
  // True when B should drive (be read outer) and A be reached by index.
  bool ChooseDrivingTable(TqrSqlRowRange& a, TqrSqlRowRange& b);
  // The table's record estimate under its filters (a key range set from
  // them, then taken off again); `lowKeyFields` receives how many key
  // fields the lower bound of that range had (0 without one).
  void EstimateRange(TqrSqlRowRange& range, int32_t* lowKeyFields = nullptr);
  // Plans every term of the condition into `plans` (one list per term);
  // true when some table got a key relation.  `tables` are the build's
  // tables in FROM order with their outer-join marks.
  bool Optimize(TqrSqlCondExp* condition, const std::vector<TqrSqlRowRange*>& tables,
                std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans);

  // The single-term WHERE restrictions of each table: the factors that
  // read that table alone (none when the WHERE has several terms).
  TqrSqlCondTerm* FilterTerm = nullptr;
  std::vector<TqrSqlTableProxy*> AllTables;
  std::vector<TqrSqlCondFactor*> CollectTableFilters(TqrSqlTableProxy* table);

  // --- automatic join indices
  // The tables that some term reaches by a key relation from a table read
  // outside it (every range of a plan but the outermost).
  std::vector<TqrSqlTableProxy*> MarkResolvedTables(const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans);
  // Every range of every plan has a key relation.
  bool IsFullyOptimized(const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans);
  // With several tables: for each table that no relation reaches and that
  // has more than one record, indices over the columns that the terms'
  // equalities (first) and INs relate to values.  True when some were
  // made.  The driver (may be null) is read once whatever indices it gets:
  // only its relations to values that read none of the tables count.
  bool ConsiderIndexAdditions(TqrSqlCondExp* condition, const std::vector<TqrSqlTableProxy*>& tables,
                              const std::vector<TqrSqlTableProxy*>& resolved, TqrSqlTableProxy* driver = nullptr);
  // The outermost table of a single plan whose every other table has a key
  // relation (null otherwise): an index on it could only make another
  // table the driver, after reading it whole to build the index.
  static TqrSqlTableProxy* LoneDriver(const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans, size_t tables);
  // Below four columns a two-column index over every ordered pair, from
  // four on one index over each of the first six columns alone.  The
  // number made.
  int32_t AddAutoJoinIndexes(TqrSqlTableProxy* table, const std::vector<std::string>& columns);
  // One index under the first free "$AUTO_JOIN_INDEX#n" name: a real index
  // on a table the proxy owns, else a sorted copy the proxy keeps.  A read
  // only data dictionary makes it retry with one column less while two or
  // more remain.  False when the proxy refused it.
  bool AddAutoJoinIndex(TqrSqlTableProxy* table, std::vector<std::string> columns);
  // The sorted copies AddAutoJoinIndex registered with stored tables.
  std::vector<std::pair<TqrSqlTableProxy*, std::string>> AddedCopies;
  // Adds an index in place of the proxy (tests); false = refused.
  bool (*AddIndexHook)(TqrSqlTableProxy* table, const std::string& name,
                       const std::vector<std::string>& columns) = nullptr;

  // --- output order
  // The outcome of reading the index (0 no order, 1 backwards, 2 forwards)
  // for the requested order: every order item against the index's leading
  // segments; with `whole`, the index must have no more segments than the
  // order has items.  A failing item's reason goes to `mismatch`.
  static int32_t MatchIndexOrder(const std::vector<TqrSqlOrderRequest>& order, const TqrSqlIndexDetails& index,
                                 bool whole, std::string* mismatch = nullptr, int32_t* failedAt = nullptr);
  // Plain path: the table switched to the index that gives the order, when
  // one does; the outcome as above.
  int32_t MatchOutputOrder(TqrSqlTableProxy* table, const std::vector<TqrSqlOrderRequest>& order);
  // Optimized path: whether reading the single range's key relation gives
  // the order.
  int32_t PredictSortedOutput(const TqrSqlRowRangeList& plan, const std::vector<TqrSqlOrderRequest>& order);

  // --- join inputs
  // The factors of a two-table term: the equalities of a column of A and a
  // column of B (join), and the restrictions of one side (never of an outer
  // join's preserved side, whose rows must all come out).
  struct JoinFactors {
    std::vector<TqrSqlCondFactor*> Join;  // of the term, not owned
    std::vector<TqrSqlCondFactor*> A, B;  // of the term or of Owned
    std::vector<qrOwned<TqrSqlNode>> Owned;
  };
  // False when a factor is neither (its position in `failing`) or there is
  // no join condition.
  bool ClassifyJoinFactors(TqrSqlCondTerm* term, TqrSqlTableProxy* a, TqrSqlTableProxy* b, uint8_t joinType,
                           int32_t& failing, JoinFactors& out);
  // The single-term WHERE restrictions (FilterTerm) of A and B, each carried
  // across the join equalities of `lists.Join` to the other side.
  void CollectSideFilters(TqrSqlTableProxy* a, TqrSqlTableProxy* b, JoinFactors& lists);
  // An index whose leading segments are the join columns; with `strict`
  // ascending only; the table switched to it with `doSwitch`.
  bool FindJoinIndex(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>& columns, bool& unique,
                     bool strict, bool doSwitch);
  // An ascending index led by one of the join columns.
  bool FindJoinRangeIndex(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>& columns, std::string& index,
                          int32_t& position);
  // The range [low, high] on the index, kept only when it at least halves
  // the table's estimate; true when kept.
  bool ApplyJoinRange(TqrSqlTableProxy* table, const std::string& index, const Variant& low, const Variant& high);

  // --- plan-log dumps
  void LogKeyRelation(TqrSqlKeyRelation& relation);
  void LogAccessPath(TqrSqlKeyRelation& relation);
  void LogKeyChoiceReason(TqrSqlKeyRelation& candidate, TqrSqlKeyRelation& old);
  void LogOrderedList(const TqrSqlRowRangeList& list, const std::string& title);
  void LogIndices(const std::vector<TqrSqlRowRange*>& tables);
  static std::string DisplayText(TqrSqlTableProxy* table);

  // The work planning took: a factor weighed for a table, or a table's
  // estimate read.  It grows with a power of the tables and factors, never
  // with the orders they could be nested in.
  uint64_t Steps = 0;

  // Estimates are read from here when set (tests); else from the cursor.
  int64_t (*EstimateHook)(TqrSqlTableProxy* table) = nullptr;

 private:
  void Log(const std::string& text);
  void Verbose(const std::string& text);
  void Indent();
  void Outdent();
  bool IsVerbose() const;
  bool ReferencesTable(TqrSqlNode* node, TqrSqlTableProxy* table);

  TqrSqlContext* context_;
  TqrSqlBlock* block_;
};

}  // namespace qr
