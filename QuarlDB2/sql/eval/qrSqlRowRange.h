// Row ranges: how one table of a query is read for an AND term, either
// through a key relation (an index and key values derived from the term's
// predicates), through a key range built from the table's own restrictions
// (ApplyFilterRange), or by a full scan; and the list of ranges that runs
// the term as nested scans, innermost range first.
//
// Key values are fitted to the key field's type before they reach the table
// proxy: a bound no key can pass empties the range, a bound every key passes
// is left open, and a non-integral bound on an integer key is rounded
// towards the keys it admits.  A range is always a superset of the rows its
// predicates accept, except where a factor's verdict is set (an equality
// range on integer keys whose values fit exactly).
//
// Owns: a range owns its key relation unless copied from another range; a
// list owns its ranges.
// Invariants:
//  1. A table's key range is reset after every scan, also after an
//     exception (which also switches the table back to no index).
//  2. A factor's verdict is set only during the key-range scan that earned
//     it.
#pragma once

#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrSqlContext;
class TqrSqlCondFactor;
class TqrSqlCondTerm;
class TqrSqlFieldProxy;
class TqrSqlNode;
class TqrSqlTableProxy;

// A predicate read as "column op value" on a column of one table.
struct TqrSqlKeyCondition {
  uint8_t Operator = 0;  // TqrSqlCompareOp
  TqrSqlFieldProxy* Field = nullptr;
  // The value: a TqrSqlSimpleExpression, or for IN the value list; null for
  // IS NULL.
  TqrSqlNode* Value = nullptr;
  bool NullRelation = false;
  bool ExactColumn = true;
};

// The factor as a key condition on the table: a comparison (=, <=, <, >,
// >=, with the column on either side), IS NULL, or IN over a value list,
// whose value does not read the table itself; NOT negates the operator.
// With `bind`, the predicate is prepared first (its type checks may raise).
bool qrSqlGetKeyCondition(TqrSqlCondFactor* factor, TqrSqlContext* context, TqrSqlTableProxy* table, bool bind,
                          TqrSqlKeyCondition& out);

// Binds the plain columns below the node to the tables' fields: a column
// qualified by one of the names (ASCII case ignored) to that table, an
// unqualified one to the only table that has it ("Ambiguous column name:%s"
// when several do).  Columns no table answers stay unbound.
void qrSqlBindColumns(TqrSqlNode* node, const std::vector<TqrSqlTableProxy*>& tables,
                      const std::vector<std::string>& names);

// The term's truth counting only the factors whose RangeLevel is at least
// `level` (Implied factors never count); a verdict or constant answers as
// in Evaluate.
uint8_t qrSqlEvaluateFromLevel(TqrSqlCondTerm* term, int32_t level, TqrSqlContext* context);
// Set or clear the factor's verdict; the term's verdict follows: True only
// while every factor's is.
void qrSqlSetVerdictTrue(TqrSqlCondFactor* factor);
void qrSqlClearVerdict(TqrSqlCondFactor* factor);

// How a bound value fits an integer key type.
enum class TqrSqlBoundFit : uint8_t { Keep, Open, Empty };
// Fits `value` as the bound of `op` (1 =, 2 <=, 3 <, 4 >, 5 >=) on a key of
// the type: integer keys round a non-integral lower bound up and an upper
// bound down (both then inclusive, so `op` may change), an equality with a
// non-integral or out-of-range value is Empty, a bound beyond the type's
// range that excludes nothing is Open and one that excludes everything is
// Empty.  `exact` is cleared when the value was changed.  Other key types
// keep the value.  A value that is no number on an integer key is Open.
TqrSqlBoundFit qrSqlFitKeyBound(uint8_t keyType, uint8_t& op, Variant& value, bool& exact);

struct TqrSqlKeySegment {
  uint8_t Operator = 0;
  bool IgnoreCase = false;
  bool TextKey = false;
  bool Ascending = true;
  TqrSqlNode* Value = nullptr;  // not owned
  TqrSqlFieldProxy* Field = nullptr;
  bool ExactColumn = true;
  bool NullRelation = false;
  TqrSqlCondFactor* SecondFactor = nullptr;
  uint8_t SecondOperator = 0;
  TqrSqlNode* SecondValue = nullptr;
  bool SecondExactColumn = true;
  // The comparison ignores the value's trailing blanks: so does the key.
  bool TrimValue = false;
};

class TqrSqlKeyRelation {
 public:
  TqrSqlCondFactor* Factor = nullptr;
  std::string IndexName;
  int32_t KeyFieldCount = 0;
  bool UniqueIndex = false;
  int32_t DependencyPosition = -1;

  TqrSqlKeySegment& AddSegment();
  int32_t GetSegmentCount() const { return static_cast<int32_t>(segments_.size()); }
  // "Index out of range" outside 0 .. count - 1.
  TqrSqlKeySegment& GetSegment(int32_t index);
  TqrSqlKeySegment* CurrentSegment() { return segments_.empty() ? nullptr : &segments_.back(); }
  int32_t GetEqualityPrefixLength() const;
  bool IsClosedInterval() const;
  bool LastSegmentIsEquality() const;

 private:
  std::vector<TqrSqlKeySegment> segments_;
};

class TqrSqlRowRangeList;

// What ApplyFilterRange chose, for those who show it.
struct TqrSqlAppliedRange {
  std::string IndexName;
  bool Empty = false;
  std::vector<Variant> Low, High;
  int32_t LowCount = 0, HighCount = 0;
  bool LowInclusive = true, HighInclusive = true;
};

class TqrSqlRowRange {
 public:
  explicit TqrSqlRowRange(TqrSqlTableProxy* table) : Table(table) {}
  ~TqrSqlRowRange();
  TqrSqlRowRange(const TqrSqlRowRange&) = delete;
  TqrSqlRowRange& operator=(const TqrSqlRowRange&) = delete;

  // Shares the other range's key relation.
  void CopyFrom(const TqrSqlRowRange& other);
  // Takes the relation over.
  void SetKeyRelation(TqrSqlKeyRelation* relation);
  TqrSqlKeyRelation* KeyRelation() const { return relation_; }

  void Scan(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse);

  // A key range from the filters that restrict this table alone: the index
  // whose leading segments the most filters bind (= on each, then one range
  // operator on an ascending segment), its key range set on the table.
  // False (nothing set) when no index serves.  Filters whose key test raises
  // are taken out of the list.  An empty range is set as Applied.Empty and
  // answers true: no record is to be read.
  static bool ApplyFilterRange(TqrSqlContext* context, TqrSqlTableProxy* table,
                               std::vector<TqrSqlCondFactor*>& filters, TqrSqlAppliedRange* applied = nullptr);

  TqrSqlTableProxy* Table;
  TqrSqlTableProxy* OuterPartner = nullptr;
  bool PreservedSide = false;
  std::vector<Variant> LowKeys, HighKeys;
  uint32_t EstimatedRecords = 0;
  std::vector<TqrSqlCondFactor*> SideFilters;  // not owned
  bool FiltersNotRanged = false;

 private:
  friend class TqrSqlRowRangeList;
  void ScanKeyRange(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse);
  void ScanIn(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse);
  // False when a Null value empties the range.
  bool ComputeKeyValues(TqrSqlContext* context, int32_t n);
  // Whether the term is this range's relation and nothing else, so that a
  // key inside the range is a row the term accepts (integer key values
  // taken exactly, both ends bounded or an equality: no Null key inside).
  bool DecidesTerm(const TqrSqlRowRangeList& list, bool exact, bool bothEnds) const;

  TqrSqlKeyRelation* relation_ = nullptr;
  bool ownsRelation_ = false;
};

// Called with every complete row; false stops the execution.
using TqrSqlRowCallback = bool (*)(void* data, void* userRow);

class TqrSqlRowRangeList {
 public:
  explicit TqrSqlRowRangeList(void* owner = nullptr) : Owner(owner) {}
  ~TqrSqlRowRangeList() { Clear(); }
  TqrSqlRowRangeList(const TqrSqlRowRangeList&) = delete;
  TqrSqlRowRangeList& operator=(const TqrSqlRowRangeList&) = delete;

  // Takes the range over: Add at the outer end, InsertFirst at the inner.
  void Add(TqrSqlRowRange* range);
  void InsertFirst(TqrSqlRowRange* range);
  // Takes the range out without freeing it.
  TqrSqlRowRange* Delete(int32_t index);
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(ranges_.size()); }
  TqrSqlRowRange* GetRange(int32_t index) const { return ranges_.at(static_cast<size_t>(index)); }
  void CopyFrom(const TqrSqlRowRangeList& other);
  bool UsesFactor(const TqrSqlCondFactor* factor) const;
  int32_t FindDependentRange(TqrSqlContext* context, TqrSqlTableProxy* table) const;
  // Gives each factor of the term the index of the innermost range whose
  // table it reads (the range count when none).
  void AssignRangeLevels(TqrSqlContext* context, TqrSqlCondTerm* term) const;

  // Runs the term: every combination of the ranges' rows for which the term
  // is True reaches the callback.
  void Execute(TqrSqlContext* context, TqrSqlCondTerm* term, bool reverse, void* userRow, TqrSqlRowCallback callback,
               void* callbackData);

  uint64_t RowsRead = 0;
  int32_t CurrentLevel = 0;
  TqrSqlCondTerm* Term = nullptr;
  TqrSqlRowCallback RowCallback = nullptr;
  void* CallbackData = nullptr;
  bool RowMatched = false;
  bool OuterJoin = false;
  bool Stop = false;
  void* UserRow = nullptr;
  bool Reverse = false;
  // The rows are only counted: a lone range whose key bounds decide the
  // whole term walks its index without reading the records.
  bool RowsOnlyCounted = false;
  // Keys the last Execute counted without reading their records.
  uint64_t KeysCounted = 0;
  void* Owner;

 private:
  friend class TqrSqlRowRange;
  void ScanLevel();
  static bool RecordStep(void* object, void* data);

  std::vector<TqrSqlRowRange*> ranges_;  // owned
  TqrSqlContext* context_ = nullptr;
  const std::vector<TqrSqlCondFactor*>* sideFilters_ = nullptr;
};

// Key types whose order and equality are exactly those of the comparison:
// a key range over them finds what the predicate finds.
bool qrSqlIsIntegerKeyType(TqrFieldType t);

}  // namespace qr
