/*
 * Decides, for each term of a condition, the nesting order of its tables and the index key that
 * reads each one, and logs how it decided. Optimize copies the ranges for a term and
 * OrderByRelations moves them into a list running from inner to outer, with UsableKeyCondition,
 * ChooseKeyRelation and ChooseDrivingTable making the choices. ConsiderIndexAdditions can then add
 * indices, which count only once planning runs again. Further methods sort factors for a join of
 * two inputs and match indices to an output order. Several methods switch the index or set a range
 * on the shared table proxies, so the order of calls matters.
 */
#include "sql/exec/access_planner.h"
#include "dictionary/field_descriptors.h"
#include "foundation/class_info.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/thread_deadline.h"
#include "sql/exec/hash_join.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

namespace qr {

namespace {

// A null node prints as empty text, so a log line can also be built for a relation that carries no
// value.
std::string PlanText(const TqrSqlNode* node) { return node ? qrWideStringToString(node->ToString()) : std::string(); }

std::string PlanOpText(uint8_t op) { return qrSqlCompareOpText(op); }


// Key types whose order and equality are those of the comparison when
// the compared value already has the key's type (or one that converts to
// it exactly).
bool PlanValueKeyType(TqrFieldType t) {
  switch (t) {
    case TqrFieldType::qrtDouble:
    case TqrFieldType::qrtDate:
    case TqrFieldType::qrtTime:
    case TqrFieldType::qrtDateTime: return true;
    default: return false;
  }
}

// Tells whether converting the argument to the key's type leaves its value unchanged. The 64-bit
// integer 9007199254740993 would become 9007199254740992 as a double and seek the wrong key, so
// wider types are refused for a double key.
bool PlanArgumentFitsKey(TqrFieldType key, TqrFieldType argument) {
  if (key == TqrFieldType::qrtDouble) {
    // Every 32-bit integer and every single is a double; wider integers
    // and decimals may round.
    switch (argument) {
      case TqrFieldType::qrtByte:
      case TqrFieldType::qrtWord16:
      case TqrFieldType::qrtWord32:
      case TqrFieldType::qrtInt8:
      case TqrFieldType::qrtInt16:
      case TqrFieldType::qrtInt32:
      case TqrFieldType::qrtSingle:
      case TqrFieldType::qrtDouble: return true;
      default: return false;
    }
  }
  // A date against a timestamp (or text) compares otherwise than its key.
  return key == argument;
}

// A text key finds every row "=" finds where "=" compares code units (no
// locale on either side, and none set as the default for literals): the
// texts it finds equal are the same characters, whose keys are the same
// whatever the key's collation, case rule or length.  The column must hold
// its text as the comparison reads it: a wide string (byte strings decode
// through a code page that may read two byte strings alike) of variable
// length (a fixed-length one has its trailing blanks ignored).  Bounds are
// no key range: the key orders by collation, the comparison by code units.
bool PlanTextKeyServes(TqrSqlCondFactor* factor, const TqrSqlKeyCondition& k) {
  TqrSqlFieldProxy* f = k.Field;
  if (f->RealType() != TqrFieldType::qrtWideString || f->GetDecimals() > 0 || f->GetLocale()) return false;
  if (k.NullRelation) return true;
  auto* cp = dynamic_cast<TqrSqlCPSimple*>(factor->Predicate.get());
  if (k.Operator != qrCmpEqual || !cp || !cp->Prepared || cp->AllOrAny || cp->CompareLocale != 0) return false;
  // If the value is the right operand, the column is the left one, and the flag tested is that of
  // the column's own side. Were the column trimmed by the comparison, keys differing only in
  // trailing blanks would compare equal and a seek of one key would miss the others.
  const bool columnLeft = k.Value == cp->Right.get();
  return !(columnLeft ? cp->TrimLeft : cp->TrimRight);
}

// Whether the comparison of the factor ignores the trailing blanks of the
// value (a literal, a fixed-length column).
bool PlanTrimsValue(TqrSqlCondFactor* factor, TqrSqlNode* value) {
  // The operands are matched by node address, so the value must be the very node held by the
  // predicate and not a copy. A null factor, another kind of predicate or a value that is neither
  // operand gives false.
  auto* cp = factor ? dynamic_cast<TqrSqlCPSimple*>(factor->Predicate.get()) : nullptr;
  if (!cp || !value) return false;
  return cp->Left.get() == value ? cp->TrimLeft : cp->Right.get() == value && cp->TrimRight;
}

// The number is compared with each field's FieldIndex and is not used as a position in the table.
// The result is null when no field carries it, and ChooseKeyRelation then ends the key at that
// segment.
TqrSqlFieldProxy* PlanFieldOf(TqrSqlTableProxy* table, int32_t number) {
  for (int32_t i = 0; i < table->GetFieldCount(); ++i)
    if (table->FieldAt(i)->FieldIndex() == number) return table->FieldAt(i);
  return nullptr;
}

// An unknown field number still prints, as "#7" for number 7, so the logs can describe an index
// whose column is not found.
std::string PlanFieldName(TqrSqlTableProxy* table, int32_t number) {
  TqrSqlFieldProxy* f = PlanFieldOf(table, number);
  return f ? f->GetName() : "#" + std::to_string(number);
}

// A list is constant when every item is, so an empty list passes. A null node fails all the casts
// and gives false.
bool PlanConstantArgument(TqrSqlNode* node, TqrSqlContext* context) {
  if (auto* list = dynamic_cast<TqrSqlSimpleExpressionList*>(node)) {
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (!list->GetExpression(i)->IsConstant(context)) return false;
    return true;
  }
  if (auto* e = dynamic_cast<TqrSqlExprNode*>(node)) return e->IsConstant(context);
  return false;
}

// A key value that one execution of the statement cannot change:
// constants and the statement's parameters under arithmetic.  It is read
// when a scan sets its range, so a parameter serves as a literal does.
bool PlanFixedForRun(TqrSqlNode* node, TqrSqlContext* context) {
  if (PlanConstantArgument(node, context)) return true;
  if (!dynamic_cast<TqrSqlSimpleExpression*>(node)) return false;
  // Iterate takes a plain function and a pointer, so the result travels through this local object.
  // Fixed starts true and is only ever cleared, so a single column reference anywhere in the
  // arithmetic is enough to make the value not fixed.
  struct Walk {
    bool Fixed = true;
    static void Visit(void* self, TqrSqlNode* n, void*) {
      if (!(n->Is<TqrSqlSimpleExpression>() || n->Is<TqrSqlTerm>() || n->Is<TqrSqlFacParm>() ||
            n->Is<TqrSqlFacLit>() || n->Is<TqrSqlLiteral>()))
        static_cast<Walk*>(self)->Fixed = false;
    }
  } walk;
  node->Iterate(&Walk::Visit, &walk, nullptr, true);
  return walk.Fixed;
}

const char* PlanNullText(TqrNullBehaviour b) {
  switch (b) {
    case TqrNullBehaviour::nbTop: return "nulls at top";
    case TqrNullBehaviour::nbBottom: return "nulls at bottom";
    case TqrNullBehaviour::nbAsAscend: return "nulls as ascend";
    case TqrNullBehaviour::nbFilterNull: return "no nulls";
    case TqrNullBehaviour::nbFilterNonNull: return "nulls only";
  }
  return "";
}

// Kinds 0 and 1 are both unique; the planner's tests of Duplicates against 2 follow the same
// coding and treat the two alike.
const char* PlanKindText(uint8_t kind) {
  return kind == 0 ? "Unique" : kind == 1 ? "Unique (ignore nulls)" : "Allow Dups";
}

// Read backwards, a segment puts its nulls where this behaviour puts them.
TqrNullBehaviour PlanMirrored(TqrNullBehaviour b) {
  if (b == TqrNullBehaviour::nbTop) return TqrNullBehaviour::nbBottom;
  if (b == TqrNullBehaviour::nbBottom) return TqrNullBehaviour::nbTop;
  return b;
}

// A null field or one without a descriptor counts as not required, so callers go on to check where
// its nulls sort.
bool PlanRequired(TqrSqlFieldProxy* f) { return f && f->Descriptor() && f->Descriptor()->fdRequired; }

// Past this many values an IN list costs more seeks than a read of the
// table would save.
constexpr int32_t kPlanMaxInSeeks = 64;

// Relies on the bound operators standing next to each other in the enum, from qrCmpLessOrEqual to
// qrCmpGreaterOrEqual. An operator inserted into that run would be taken for a bound.
bool PlanIsBound(uint8_t op) { return op >= qrCmpLessOrEqual && op <= qrCmpGreaterOrEqual; }
bool PlanIsLowerBound(uint8_t op) { return op == qrCmpGreater || op == qrCmpGreaterOrEqual; }

// A bound ranges over a segment whose nulls sit at one end of the keys.
bool PlanBoundServes(const TqrSqlIndexSegmentInfo& seg) {
  return seg.NullBehaviour == TqrNullBehaviour::nbTop || seg.NullBehaviour == TqrNullBehaviour::nbBottom;
}

}  // namespace

// ---------------------------------------------------------------------------
// Logging

void TqrSqlAccessPlanner::Log(const std::string& text) {
  if (!block_ || !block_->Logging()) return;
  if (text.empty())
    block_->Log(nullptr);
  else
    block_->Log(text);
}
// The text is built before this call can decline it, so code that formats nodes, or does so in a
// loop, tests IsVerbose first.
void TqrSqlAccessPlanner::Verbose(const std::string& text) {
  if (!IsVerbose()) return;
  if (text.empty())
    block_->LogVerbose(nullptr);
  else
    block_->LogVerbose(text);
}
bool TqrSqlAccessPlanner::IsVerbose() const { return block_ && block_->Logging() && block_->Verbose(); }
// Not tied to the logging flags, so each Indent needs its Outdent on all ways out of a block,
// early continues included. A missed one shifts the rest of the log.
void TqrSqlAccessPlanner::Indent() {
  if (block_) block_->Indent();
}
void TqrSqlAccessPlanner::Outdent() {
  if (block_) block_->Unindent();
}

std::string TqrSqlAccessPlanner::DisplayText(TqrSqlTableProxy* table) { return qrSqlPlanTableName(table); }

void TqrSqlAccessPlanner::LogKeyRelation(TqrSqlKeyRelation& r) {
  if (!IsVerbose()) return;
  Verbose("---------------");
  Verbose("Conditional factor:" + PlanText(r.Factor));
  Verbose("Index name:" + r.IndexName);
  Verbose("Columns in the key:" + std::to_string(r.KeyFieldCount));
  Verbose("Columns in the relation:" + std::to_string(r.GetSegmentCount()));
  for (int32_t i = 0; i < r.GetSegmentCount(); ++i) {
    TqrSqlKeySegment& s = r.GetSegment(i);
    const std::string column = s.Field ? s.Field->GetName() : std::string();
    Verbose("Primary relation:" + column + " " + PlanOpText(s.Operator) + " " + PlanText(s.Value));
    // A SecondOperator of 0 means that the segment has no closing bound; the same test guards the
    // other places that print a relation.
    if (s.SecondOperator) Verbose("Secondary relation:" + column + " " + PlanOpText(s.SecondOperator) + " " + PlanText(s.SecondValue));
  }
  Verbose("===============");
}

void TqrSqlAccessPlanner::LogAccessPath(TqrSqlKeyRelation& r) {
  if (!block_ || !block_->Logging()) return;
  Log("Index name:" + r.IndexName);
  for (int32_t i = 0; i < r.GetSegmentCount(); ++i) {
    TqrSqlKeySegment& s = r.GetSegment(i);
    const std::string column = s.Field ? s.Field->GetName() : std::string();
    Log("Primary relation:" + column + " " + PlanOpText(s.Operator) + " " + PlanText(s.Value));
    if (s.SecondOperator) Log("Secondary relation:" + column + " " + PlanOpText(s.SecondOperator) + " " + PlanText(s.SecondValue));
  }
}

// Runs after IsBetterKeyRelation has decided and only writes the log, so the choice does not
// depend on it. A pair that meets none of the tests logs nothing.
void TqrSqlAccessPlanner::LogKeyChoiceReason(TqrSqlKeyRelation& n, TqrSqlKeyRelation& o) {
  std::string reason;
  if (n.LastSegmentIsEquality() && !o.LastSegmentIsEquality())
    reason = "New key is unique";
  else if (!n.IsClosedInterval())
    reason = n.UniqueIndex && !o.UniqueIndex ? "New key is unique" : "";
  else if (!o.IsClosedInterval())
    reason = "New key is a closed interval";
  else if (n.GetEqualityPrefixLength() > o.GetEqualityPrefixLength())
    reason = "New key has more equal segments";
  else if (n.GetSegmentCount() > o.GetSegmentCount())
    reason = "New key has more segments";
  else if (n.UniqueIndex && !o.UniqueIndex)
    reason = "New key is unique";
  if (!reason.empty()) Verbose(reason + " TRUE");
}

// Position 0 is the innermost table, so the lines run from inner to outer, the reverse of what
// Optimize prints for the finished access path.
void TqrSqlAccessPlanner::LogOrderedList(const TqrSqlRowRangeList& list, const std::string& title) {
  if (!IsVerbose()) return;
  Verbose(std::string());
  Verbose(title + " TRUE");
  Indent();
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    TqrSqlRowRange* range = list.GetRange(i);
    Verbose(DisplayText(range->Table));
    TqrSqlKeyRelation* r = range->KeyRelation();
    if (!r) {
      Verbose("No relation found");
      continue;
    }
    Verbose("Number of columns in relation: " + std::to_string(r->GetSegmentCount()));
    std::string line = "(";
    for (int32_t s = 0; s < r->GetSegmentCount(); ++s) {
      TqrSqlKeySegment& seg = r->GetSegment(s);
      line += " Column name:" + (seg.Field ? seg.Field->GetName() : std::string()) +
              " Primary argument expression:" + PlanText(seg.Value) + " Operator:" + PlanOpText(seg.Operator);
      if (seg.SecondOperator)
        line += " Secondary argument expression:" + PlanText(seg.SecondValue) + " Operator:" + PlanOpText(seg.SecondOperator);
    }
    Verbose(line + ")");
    Verbose("Index name:" + r->IndexName);
  }
  Outdent();
}

void TqrSqlAccessPlanner::LogIndices(const std::vector<TqrSqlRowRange*>& tables) {
  if (!IsVerbose()) return;
  Verbose("Indices");
  Verbose("-------");
  Indent();
  for (TqrSqlRowRange* range : tables) {
    TqrSqlTableProxy* t = range->Table;
    Verbose(std::string());
    Verbose("Table: " + DisplayText(t));
    bool any = false;
    for (int32_t i = 0; i < t->GetIndexCount(); ++i) {
      const std::string name = t->GetIndexNameAt(i);
      TqrSqlIndexDetails d;
      // An index whose details cannot be read is left out, and a table where this happens for all
      // of them is logged as having no indices.
      if (!t->GetIndexDetails(name, d)) continue;
      if (!any) Verbose("Indices:");
      any = true;
      char line[512];
      // The write is bounded by the buffer, so an overlong index name is cut in the log rather
      // than overrunning it.
      std::snprintf(line, sizeof line, "ix#:%d (%s), %s, %s, segments:%d", i, name.c_str(), PlanKindText(d.Duplicates),
                    d.HasFilter ? "Filtered" : "Unfiltered", static_cast<int>(d.Segments.size()));
      Verbose(line);
      Indent();
      if (d.Segments.empty()) Verbose("no segments");
      for (size_t s = 0; s < d.Segments.size(); ++s) {
        const TqrSqlIndexSegmentInfo& seg = d.Segments[s];
        std::snprintf(line, sizeof line, "seg#:%d, %s, %s, %s, %s", static_cast<int>(s),
                      PlanFieldName(t, seg.FieldNumber).c_str(), seg.Ascending ? "ascending" : "descending",
                      seg.IgnoreCase ? "case-insensitive" : "case-sensitive", PlanNullText(seg.NullBehaviour));
        Verbose(line);
      }
      Outdent();
    }
    if (!any) Verbose("No indices");
  }
  Outdent();
  Verbose("=======");
}

// ---------------------------------------------------------------------------
// Key relations

bool TqrSqlAccessPlanner::ReferencesTable(TqrSqlNode* node, TqrSqlTableProxy* table) {
  // A list reads the table as soon as one item does. A null node, as a relation without a value
  // has, reads nothing and gives false.
  if (auto* list = dynamic_cast<TqrSqlSimpleExpressionList*>(node)) {
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (list->GetExpression(i)->ReferencesTable(context_, table)) return true;
    return false;
  }
  if (auto* e = dynamic_cast<TqrSqlExprNode*>(node)) return e->ReferencesTable(context_, table);
  return false;
}

// The gate that a factor passes before it may key a table, for the first segment, later segments
// and closing bounds alike. It refuses a factor unless the key range holds at least the rows that
// the comparison accepts, since a row outside the range is not read at all. The key condition may
// already be filled in when the answer is false, so callers look at the result first.
bool TqrSqlAccessPlanner::UsableKeyCondition(TqrSqlCondFactor* factor, TqrSqlTableProxy* table,
                                             TqrSqlKeyCondition& k) {
  if (!factor || factor->Implied || factor->HasSubquery()) return false;
  if (!qrSqlGetKeyCondition(factor, context_, table, false, k)) return false;
  if (!k.Field) return false;
  const TqrFieldType keyType = k.Field->RealType();
  if (qrIsStringFieldType(keyType)) {
    if (!PlanTextKeyServes(factor, k)) return false;
  } else if (!qrSqlIsIntegerKeyType(keyType)) {
    if (!PlanValueKeyType(keyType)) return false;
    // A key of such a type holds the argument converted to it; only an
    // argument of a type that converts without change keeps the range a
    // superset of the rows the comparison accepts.
    if (!k.NullRelation) {
      auto* e = dynamic_cast<TqrSqlExprNode*>(k.Value);
      if (!e || !PlanArgumentFitsKey(keyType, e->GetDataType(context_))) return false;
    }
  }
  switch (k.Operator) {
    case qrCmpEqual:
    case qrCmpLessOrEqual:
    case qrCmpLess:
    case qrCmpGreater:
    case qrCmpGreaterOrEqual: break;
    // A short list of values each seeks its keys: IN keys a relation's
    // first segment alone, on integer keys (the values fitted as "="
    // fits them).
    case qrCmpIn: {
      auto* list = dynamic_cast<TqrSqlSimpleExpressionList*>(k.Value);
      // A list of 64 values passes and one of 65 does not; on a column without an integer key no
      // IN list passes, however short.
      return list && list->GetCount() <= kPlanMaxInSeeks && qrSqlIsIntegerKeyType(keyType);
    }
    default: return false;
  }
  // A test for null can seek only as an equality with the null key, so a null relation under a
  // bound is refused.
  if (k.Operator != qrCmpEqual && k.NullRelation) return false;
  // A key value is computed once per scan of the table; it must be one
  // plain value.
  return k.NullRelation || dynamic_cast<TqrSqlSimpleExpression*>(k.Value) != nullptr;
}

// Narrows the table's indices on the column to those that hold a key for each row. Indices with a
// filter, without segments or with unreadable details are dropped; the order of the rest is kept
// and later decides ties.
std::vector<std::string> TqrSqlAccessPlanner::CandidateIndices(TqrSqlTableProxy* table, TqrSqlFieldProxy* column,
                                                               bool nullRelation) {
  std::vector<std::string> names;
  table->GetIndexesForColumn(column, false, nullRelation, false, names);
  // Every row the term may accept must have its key in the index.
  std::vector<std::string> kept;
  for (const std::string& n : names) {
    TqrSqlIndexDetails d;
    if (!table->GetIndexDetails(n, d) || d.HasFilter || d.Segments.empty()) continue;
    // Each segment is looked at, not just the first. With an index on (a, b) that leaves out nulls
    // of b, a seek on a = 1 would miss the rows where a is 1 and b is null.
    bool filtersRows = false;
    for (const TqrSqlIndexSegmentInfo& s : d.Segments)
      filtersRows |= s.NullBehaviour == TqrNullBehaviour::nbFilterNull ||
                     s.NullBehaviour == TqrNullBehaviour::nbFilterNonNull;
    if (!filtersRows) kept.push_back(n);
  }
  return kept;
}

// Returns the first factor in the term's order that can key the given column, or null. The two
// skipped factors are those the relation under construction already uses, so that one factor does
// not fill two places. The found condition is written only on success.
TqrSqlCondFactor* TqrSqlAccessPlanner::FindFactorOnColumn(TqrSqlCondTerm* term, const TqrSqlRowRangeList& ordered,
                                                          TqrSqlFieldProxy* column, TqrSqlTableProxy* table,
                                                          TqrSqlCondFactor* skip, TqrSqlCondFactor* skip2,
                                                          TqrSqlKeyCondition& found) {
  for (TqrSqlCondFactor* f : term->Factors.Items()) {
    if (f == skip || f == skip2 || ordered.UsesFactor(f)) continue;
    TqrSqlKeyCondition k;
    if (!UsableKeyCondition(f, table, k) || k.Field != column) continue;
    bool readsOrdered = false;
    for (int32_t i = 0; i < ordered.GetCount() && !readsOrdered; ++i)
      readsOrdered = ReferencesTable(k.Value, ordered.GetRange(i)->Table);
    // A relation records the dependency of its first value alone, and OrderByRelations may place
    // its table outside all tables placed so far. A value read from one of those would then not be
    // available when the key is set.
    if (readsOrdered) continue;
    found = k;
    return f;
  }
  return nullptr;
}

// Ranks a new relation against the best so far; the first test that tells them apart decides. The
// order is closed interval, then for two closed ones the length of the equality prefix and the
// number of segments, then an equality at the end, the kind of first value and last a unique
// index. A full tie answers false, so the earlier candidate stays and the order of factors and
// indices matters.
bool TqrSqlAccessPlanner::IsBetterKeyRelation(TqrSqlKeyRelation& n, TqrSqlKeyRelation& o) {
  auto answer = [&](bool result, const char* why) {
    Verbose(why);
    return result;
  };
  const bool nc = n.IsClosedInterval(), oc = o.IsClosedInterval();
  if (nc && !oc) return answer(true, "new is closed");
  if (oc && !nc) return answer(false, "old is closed");
  if (nc && oc) {
    // Two closed relations with equality prefixes of 2 and 1 are settled here in favour of the
    // first, even if the other has more segments.
    if (n.GetEqualityPrefixLength() > o.GetEqualityPrefixLength()) return answer(true, "new has deeper equal depth");
    if (o.GetEqualityPrefixLength() > n.GetEqualityPrefixLength()) return answer(false, "old has deeper equal depth");
    if (n.GetSegmentCount() > o.GetSegmentCount()) return answer(true, "new is deeper");
    if (o.GetSegmentCount() > n.GetSegmentCount()) return answer(false, "old is deeper");
  }
  const bool ne = n.LastSegmentIsEquality(), oe = o.LastSegmentIsEquality();
  if (ne && !oe) return answer(true, "new is unique value");
  if (oe && !ne) return answer(false, "new is not unique value but best is");
  // Fixed means the same for the whole run. A first value that can change, such as a column of
  // another table, beats a literal or parameter, so a join key is kept over a constant filter when
  // the tests above tie. A missing value counts as not fixed.
  const bool nk = n.GetSegmentCount() > 0 && PlanFixedForRun(n.GetSegment(0).Value, context_);
  const bool ok = o.GetSegmentCount() > 0 && PlanFixedForRun(o.GetSegment(0).Value, context_);
  if (nk && !ok) return answer(false, "new is literal");
  if (ok && !nk) return answer(true, "old is literal");
  if (n.UniqueIndex && !o.UniqueIndex) return answer(true, "new is unique relation key");
  if (o.UniqueIndex && !n.UniqueIndex) return answer(false, "old is unique relation key");
  return answer(false, "relations have similar properties");
}

// Builds one relation per index for the given factor and returns the best of them and the one
// passed in. It takes over the passed pointer, which may be null, deletes it when it is beaten,
// and hands ownership of the result to the caller. OrderByRelations feeds the result back in for
// the next factor, so the best builds up over all factors of the term.
TqrSqlKeyRelation* TqrSqlAccessPlanner::ChooseKeyRelation(TqrSqlKeyRelation* best, TqrSqlTableProxy* table,
                                                          bool nullRelation, TqrSqlCondFactor* factor,
                                                          TqrSqlCondTerm* term, const TqrSqlRowRangeList& ordered,
                                                          TqrSqlNode* argument, TqrSqlFieldProxy* column,
                                                          int32_t dependency, const std::vector<std::string>& indices,
                                                          uint8_t op) {
  for (const std::string& name : indices) {
    TqrSqlIndexDetails d;
    if (!table->GetIndexDetails(name, d) || d.Segments.empty()) continue;
    // Where nulls do not sit at one end of the keys, a bound on the first segment is no single
    // stretch of the index, so the index is passed over.
    if (PlanIsBound(op) && !PlanBoundServes(d.Segments[0])) continue;
    auto relation = std::make_unique<TqrSqlKeyRelation>();
    relation->Factor = factor;
    relation->IndexName = name;
    relation->KeyFieldCount = static_cast<int32_t>(d.Segments.size());
    // A unique index that ignores nulls counts as unique here too; only kind 2 does not.
    relation->UniqueIndex = d.Duplicates != 2;
    relation->DependencyPosition = dependency;
    TqrSqlKeySegment& first = relation->AddSegment();
    first.Field = column;
    first.Operator = op;
    first.Value = argument;
    first.NullRelation = nullRelation;
    first.IgnoreCase = d.Segments[0].IgnoreCase;
    first.Ascending = d.Segments[0].Ascending;
    first.TextKey = qrIsStringFieldType(column->FieldType());
    first.TrimValue = first.TextKey && PlanTrimsValue(factor, argument);
    if (PlanIsBound(op)) {
      // A bound ranges over the first segment alone; a bound from the
      // other side closes it.
      TqrSqlKeyCondition k2;
      TqrSqlCondFactor* f2 = nullptr;
      for (TqrSqlCondFactor* f : term->Factors.Items()) {
        // Only a bound from the opposite side qualifies. For x > 5 this accepts x <= 9 and passes
        // over x >= 7, which would leave the range open at the top.
        if (f == factor || ordered.UsesFactor(f) || !UsableKeyCondition(f, table, k2) || k2.Field != column ||
            !PlanIsBound(k2.Operator) || PlanIsLowerBound(k2.Operator) == PlanIsLowerBound(op))
          continue;
        bool readsOrdered = false;
        for (int32_t i = 0; i < ordered.GetCount() && !readsOrdered; ++i)
          readsOrdered = ReferencesTable(k2.Value, ordered.GetRange(i)->Table);
        if (readsOrdered) continue;
        f2 = f;
        break;
      }
      if (f2) {
        first.SecondFactor = f2;
        first.SecondOperator = k2.Operator;
        first.SecondValue = k2.Value;
        first.SecondExactColumn = k2.ExactColumn;
      }
    }
    // Extends the key over the following segments while each has an equality. For an index on (a,
    // b, c), the factors a = 1, b = 2 and c > 3 give three segments; without a factor on b the key
    // ends at a, because the keys with c > 3 are then scattered over the values of b. When the
    // first operator is a bound or IN, the loop does not run.
    for (size_t i = 1; op == qrCmpEqual && i < d.Segments.size(); ++i) {
      const TqrSqlIndexSegmentInfo& seg = d.Segments[i];
      TqrSqlFieldProxy* segColumn = PlanFieldOf(table, seg.FieldNumber);
      if (!segColumn) break;
      TqrSqlKeyCondition k;
      TqrSqlCondFactor* f = FindFactorOnColumn(term, ordered, segColumn, table, factor, nullptr, k);
      // An IN list may key the first segment alone, so it ends the key here. A factor that does
      // not match the column exactly needs a segment that ignores case, otherwise keys in another
      // case would be missed.
      if (!f || k.Operator == qrCmpIn || (!k.ExactColumn && !seg.IgnoreCase)) break;
      // A bound on a later segment ranges over keys whose earlier
      // segments are all fixed; nulls must sort as the bound expects.
      if (k.Operator != qrCmpEqual && seg.NullBehaviour != TqrNullBehaviour::nbTop &&
          seg.NullBehaviour != TqrNullBehaviour::nbBottom)
        break;
      TqrSqlKeySegment& s = relation->AddSegment();
      s.Field = segColumn;
      s.Operator = k.Operator;
      s.Value = k.Value;
      s.NullRelation = k.NullRelation;
      s.ExactColumn = k.ExactColumn;
      s.IgnoreCase = seg.IgnoreCase;
      s.TextKey = qrIsStringFieldType(segColumn->FieldType());
      s.TrimValue = s.TextKey && PlanTrimsValue(f, k.Value);
      s.Ascending = seg.Ascending;
      // An equality leaves the next segment in one ordered run, so the key can grow. A bound gets
      // past this line once, looks for its counterpart and ends the key.
      if (k.Operator == qrCmpEqual) continue;
      TqrSqlKeyCondition k2;
      // Both the factor of this segment and that of the first one are skipped. Without a match k2
      // keeps its defaults, which is why f2 is tested before the operators count.
      TqrSqlCondFactor* f2 = FindFactorOnColumn(term, ordered, segColumn, table, f, factor, k2);
      // The second bound closes the interval from the other side only.
      const bool lower1 = k.Operator == qrCmpGreater || k.Operator == qrCmpGreaterOrEqual;
      const bool lower2 = k2.Operator == qrCmpGreater || k2.Operator == qrCmpGreaterOrEqual;
      if (f2 && PlanIsBound(k2.Operator) && lower1 != lower2) {
        s.SecondFactor = f2;
        s.SecondOperator = k2.Operator;
        s.SecondValue = k2.Value;
        s.SecondExactColumn = k2.ExactColumn;
        s.NullRelation = k2.NullRelation;
      }
      break;
    }
    if (!best) {
      LogKeyRelation(*relation);
      Verbose(std::string());
      Verbose("Initial key relation");
      best = relation.release();
      LogKeyRelation(*best);
      continue;
    }
    Verbose("Comparing key relations");
    Indent();
    LogKeyRelation(*best);
    LogKeyRelation(*relation);
    Outdent();
    // Both relations are owned here until one goes: the loser is either deleted as the old best or
    // freed with the unique pointer at the end of the round.
    if (IsBetterKeyRelation(*relation, *best)) {
      Verbose(std::string());
      Verbose("New best key relation");
      LogKeyChoiceReason(*relation, *best);
      delete best;
      best = relation.release();
      LogKeyRelation(*best);
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Access-path order

std::vector<TqrSqlCondFactor*> TqrSqlAccessPlanner::CollectTableFilters(TqrSqlTableProxy* table) {
  // Picks the factors of FilterTerm that compare a column of this table with one plain value fixed
  // for the run. EstimateRange turns them into a range to count the rows left after filtering.
  // Without a FilterTerm the list is empty and the count covers the whole table.
  std::vector<TqrSqlCondFactor*> filters;
  if (!FilterTerm) return filters;
  for (TqrSqlCondFactor* f : FilterTerm->Factors.Items()) {
    if (f->Implied || f->HasSubquery() || !f->ReferencesTable(context_, table)) continue;
    bool other = false;
    // A factor that also reads another table is a join condition, whose value is not known while
    // the plan is being made.
    for (TqrSqlTableProxy* t : AllTables) other |= t != table && f->ReferencesTable(context_, t);
    TqrSqlKeyCondition k;
    if (!other && qrSqlGetKeyCondition(f, context_, table, false, k) && k.Field &&
        k.Value && k.Value->Is<TqrSqlSimpleExpression>() && PlanFixedForRun(k.Value, context_))
      filters.push_back(f);
  }
  return filters;
}

// Estimates how many rows of a table take part, by putting the table's own filters on it as a
// range and counting. The range is set on the live table proxy, so it has to be gone again on each
// way out. If wanted, the caller also gets the number of key fields the range could use, or 0 when
// none applied.
void TqrSqlAccessPlanner::EstimateRange(TqrSqlRowRange& range, int32_t* lowKeyFields) {
  ++Steps;
  TqrSqlTableProxy* t = range.Table;
  if (lowKeyFields) *lowKeyFields = 0;
  int64_t count = 0;
  std::vector<TqrSqlCondFactor*> filters = CollectTableFilters(t);
  TqrSqlAppliedRange applied;
  bool ranged = false;
  try {
    if (!filters.empty()) ranged = TqrSqlRowRange::ApplyFilterRange(context_, t, filters, &applied);
    if (ranged && applied.Empty) {
      // A range known to be empty needs no count, so neither the hook nor the cursor is asked.
      count = 0;
    } else if (EstimateHook) {
      count = EstimateHook(t);
    } else {
      TqrAbstractCursor* cursor = t->GetCursor();
      // The cursor's own count is used only if there is a cursor, no sort index is active and the
      // call returns 0; otherwise the proxy's record count stands in.
      if (!cursor || t->ActiveSortIndex() || cursor->GetRecordCountEx(2, count, true) != 0) count = t->GetRecordCount();
    }
  } catch (...) {
    // The range would otherwise stay on the table after the error and hide rows from whoever reads
    // it next.
    if (ranged) t->ResetRange();
    throw;
  }
  if (ranged && lowKeyFields) *lowKeyFields = applied.LowCount;
  // The plan is made once; the scans set their own ranges.
  if (ranged) t->ResetRange();
  // The estimate is kept in 32 bits, so it is clamped at both ends: a count of -1 becomes 0 and
  // 5000000000 becomes 4294967295 instead of wrapping round.
  range.EstimatedRecords =
      count < 0 ? 0 : count > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                            : uint32_t(count);
}

// Answers true when the second table should drive, that is stay further out, and the first one
// should be placed inside it. Both tables are estimated afresh, and the one with fewer rows
// drives. Equal counts answer false, so in OrderByRelations the candidate held so far keeps its
// place.
bool TqrSqlAccessPlanner::ChooseDrivingTable(TqrSqlRowRange& a, TqrSqlRowRange& b) {
  const std::string na = DisplayText(a.Table), nb = DisplayText(b.Table);
  Verbose("Deciding on better table for resolving relation between " + na + " and " + nb);
  Verbose("Estimating participating keys ...");
  int32_t keysA = 0, keysB = 0;
  EstimateRange(a, &keysA);
  EstimateRange(b, &keysB);
  Verbose(na + " has " + std::to_string(keysA) + " filters");
  Verbose(nb + " has " + std::to_string(keysB) + " filters");
  Verbose(na + " has " + std::to_string(a.EstimatedRecords) + " estimated keys");
  Verbose(nb + " has " + std::to_string(b.EstimatedRecords) + " estimated keys");
  const double ea = a.EstimatedRecords, eb = b.EstimatedRecords;
  bool result;
  double ratio;
  if (ea > eb) {
    result = true;
    // The smaller count over the larger, between 0 and 1. The added 1 keeps empty tables from
    // dividing by zero.
    ratio = (eb + 1) / (ea + 1);
  } else {
    result = false;
    ratio = (ea + 1) / (eb + 1);
  }
  // Uniqueness overrides the counts only when these are within about a factor of ten. Counts of 99
  // and 4 give 5 / 100 = 0.05 and the counts decide; 9 and 4 give 5 / 10 = 0.5, and the table with
  // the unique key goes inside while the other drives.
  if (ratio > 0.1 && a.KeyRelation() && b.KeyRelation()) {
    if (a.KeyRelation()->UniqueIndex && !b.KeyRelation()->UniqueIndex) {
      result = true;
      Verbose("2 is better, unique relation key");
    } else if (b.KeyRelation()->UniqueIndex && !a.KeyRelation()->UniqueIndex) {
      result = false;
      Verbose("1 is better, unique relation key");
    }
  }
  Verbose("Picked " + (result ? nb : na) + " as better table");
  return result;
}

// Moves tables that can be keyed from the unordered to the ordered list. A pass works out the best
// relation of each remaining table and then places at most one table, because each placement
// changes which factors are free and which values can be had. With multi false only tables with
// exactly one usable factor are candidates, with multi true those with one or more. Returns
// whether a table was placed.
bool TqrSqlAccessPlanner::OrderByRelations(TqrSqlRowRangeList& unordered, bool multi, TqrSqlCondTerm* term,
                                           TqrSqlRowRangeList& ordered) {
  bool movedAny = false;
  // Each further pass needs a table moved by the one before, so the loop ends at the latest when
  // the unordered list has run out of candidates.
  for (bool moved = true; moved;) {
    moved = false;
    std::vector<int32_t> counts(size_t(unordered.GetCount()), 0);
    for (int32_t u = 0; u < unordered.GetCount(); ++u) {
      TqrSqlRowRange* range = unordered.GetRange(u);
      const std::string name = DisplayText(range->Table);
      Verbose("Looking for relations on " + name);
      std::unique_ptr<TqrSqlKeyRelation> candidate;
      if (range->Table->GetIndexCount() == 0) {
        Verbose("table has no indices");
      } else {
        for (TqrSqlCondFactor* f : term->Factors.Items()) {
          ++Steps;
          if (ordered.UsesFactor(f)) continue;
          TqrSqlKeyCondition k;
          if (!UsableKeyCondition(f, range->Table, k)) continue;
          // On the preserved side of an outer join each row has to come out, matched or not; a key
          // on this condition would drop the unmatched ones before the join sees them.
          if (range->PreservedSide) {
            Verbose(PlanText(f) + " is a relation to " + name + ". Arg expression:" + PlanText(k.Value));
            Verbose("but using would violate the outer join, so we can't use it. Skipped.");
            continue;
          }
          int32_t d = -1;
          // Searches from the outer end, so d is the outermost placed table that the value reads:
          // with A at 0 and B at 1, a value using both gives 1. A value that reads no placed table
          // leaves d at -1.
          for (int32_t i = ordered.GetCount() - 1; i >= 0 && d < 0; --i)
            if (k.Value && ReferencesTable(k.Value, ordered.GetRange(i)->Table)) d = i;
          const int32_t l = d >= 0 ? ordered.FindDependentRange(context_, range->Table) : -1;
          if (IsVerbose()) {
            Verbose(PlanText(f) + " is a relation to " + name);
            Indent();
            Verbose("Arg expression:" + PlanText(k.Value));
            Verbose(std::string());
            Verbose("Checking dependencies on deeper tables for :" + PlanText(k.Value));
            Indent();
            if (d >= 0)
              Verbose("Deeper dependency found:" + PlanText(k.Value) + " : " + DisplayText(ordered.GetRange(d)->Table) +
                      " Position:" + std::to_string(d) + " Location of dependency in ordered list:" + std::to_string(l));
            else
              Verbose("No deeper dependency found on " + PlanText(k.Value));
            Outdent();
            Outdent();
          }
          // The value needs this table inside one already placed, while a placed range needs it
          // further out. No position satisfies both, so the factor is given up for this table.
          if (d >= 0 && l >= 0) {
            Verbose("Can't use this - something else depends on it");
            continue;
          }
          std::vector<std::string> indices;
          if (IsVerbose()) {
            Verbose("Relation found:" + PlanText(f));
            Indent();
            Verbose("Column:" + k.Field->GetName());
            Verbose(std::string("Is same case?:") + (k.ExactColumn ? "1" : "0"));
            Verbose("Operator:" + PlanOpText(k.Operator));
            Verbose("Argument expression:" + PlanText(k.Value));
            Verbose("Looking for indexes on that column");
          }
          if (k.Operator == qrCmpEqual || k.Operator == qrCmpIn || PlanIsBound(k.Operator))
            indices = CandidateIndices(range->Table, k.Field, k.NullRelation);
          if (IsVerbose()) {
            if (indices.empty()) {
              Verbose("none found");
            } else {
              Verbose(std::to_string(indices.size()) + " found");
              for (size_t i = 0; i < indices.size(); ++i) {
                TqrSqlIndexDetails det;
                range->Table->GetIndexDetails(indices[i], det);
                std::string line = "Index#" + std::to_string(i) + ": Dups?:" + std::to_string(det.Duplicates) +
                                   " Segments:" + std::to_string(det.Segments.size());
                if (!det.Segments.empty()) {
                  line += "(";
                  for (const TqrSqlIndexSegmentInfo& s : det.Segments)
                    line += PlanFieldName(range->Table, s.FieldNumber) + " ";
                  line += ")";
                }
                Verbose(line);
              }
            }
            Outdent();
          }
          if (indices.empty()) continue;
          // Ownership of the best relation passes into the call and comes back with its result, so
          // the unique pointer is empty in between.
          candidate.reset(ChooseKeyRelation(candidate.release(), range->Table, k.NullRelation, f, term, ordered,
                                            k.Value, k.Field, d, indices, k.Operator));
          // Counts factors that have an index, not relations built: ChooseKeyRelation may still
          // turn down each index for a bound. A table can therefore be a candidate without a
          // relation, which is checked again before it is moved.
          ++counts[size_t(u)];
        }
      }
      // Also stores null, which clears a relation left from earlier planning when this pass finds
      // none.
      range->SetKeyRelation(candidate.release());
    }
    Verbose("--------------------------------");
    Verbose("Comparing key relations (if any)");
    int32_t best = -1;
    for (int32_t u = 0; u < unordered.GetCount(); ++u) {
      const int32_t c = counts[size_t(u)];
      if (!(multi ? c > 0 : c == 1)) continue;
      TqrSqlRowRange* range = unordered.GetRange(u);
      Verbose(DisplayText(range->Table) + " number of relations:" + std::to_string(c));
      if (best < 0) {
        Verbose("no previous relation");
        best = u;
      } else if (ChooseDrivingTable(*range, *unordered.GetRange(best))) {
        // The answer was that the best so far should drive, so this table is the one to be placed
        // now and the former best waits for a later pass.
        best = u;
      }
    }
    if (best >= 0 && unordered.GetRange(best)->KeyRelation()) {
      TqrSqlRowRange* range = unordered.Delete(best);
      // A key that reads no placed table can be evaluated further out, so the table goes behind
      // the others. One that reads a placed table goes to the front, the innermost place, where
      // the outer tables have already supplied the value.
      if (range->KeyRelation()->DependencyPosition < 0)
        ordered.Add(range);
      else
        ordered.InsertFirst(range);
      // The other candidates are planned again in the next pass.
      for (int32_t u = 0; u < unordered.GetCount(); ++u) unordered.GetRange(u)->SetKeyRelation(nullptr);
      LogOrderedList(ordered, "Ordered list so far(inner to outer):");
      moved = movedAny = true;
    }
    Verbose("--------------------------------");
    Verbose(std::string());
  }
  // Tables left over keep no relation from the last pass: it was not chosen, and its factors may
  // be in use by tables placed since.
  for (int32_t u = 0; u < unordered.GetCount(); ++u) unordered.GetRange(u)->SetKeyRelation(nullptr);
  return movedAny;
}

// Makes one plan per term of the condition, in the order of the terms, and returns whether any
// table in any of them got a key. Earlier contents of plans are dropped. A null condition gives
// false and no plans, while a condition without usable keys gives false but still a full list of
// tables for each term.
bool TqrSqlAccessPlanner::Optimize(TqrSqlCondExp* condition, const std::vector<TqrSqlRowRange*>& tables,
                                   std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans) {
  plans.clear();
  if (!condition) return false;
  bool optimized = false;
  // The plan texts are built only for a log that takes them: a prepared
  // statement run many times plans again whenever its kept plan may no
  // longer hold.
  const bool logging = block_ && block_->Logging();
  Log(std::string());
  if (logging) Log("Analyzing relation " + PlanText(condition) + ";");
  Verbose(std::string());
  Verbose("Scanning for indexed relations");
  const bool verbose = IsVerbose();
  if (verbose) Indent();
  LogIndices(tables);
  const int32_t n = condition->GetTermCount();
  for (int32_t t = 0; t < n; ++t) {
    TqrSqlCondTerm* term = condition->Terms.Get(t);
    Verbose(std::string(60, '-'));
    if (verbose) Verbose("Relation term " + std::to_string(t + 1) + " of " + std::to_string(n) + " : " + PlanText(term));
    if (verbose) Indent();
    auto ordered = std::make_unique<TqrSqlRowRangeList>();
    TqrSqlRowRangeList work;
    for (TqrSqlRowRange* r : tables) {
      auto* copy = new TqrSqlRowRange(r->Table);
      // Each term plans on its own copies, so a relation chosen for one term does not show in
      // another and the caller's ranges stay as they were.
      copy->CopyFrom(*r);
      work.Add(copy);
    }
    Verbose(std::string());
    Verbose("Looking for relations with exactly one possible index solution");
    // Tables with a single usable factor are placed before those with a choice, as they have no
    // alternative if that factor is taken. The |= makes the call in any case, where || would skip
    // it once a former term had succeeded.
    optimized |= OrderByRelations(work, false, term, *ordered);
    LogOrderedList(*ordered, "Ordered list (inner to outer) after single-solution relations:");
    Verbose(std::string());
    Verbose("Looking for relations with more than one possible index solution");
    optimized |= OrderByRelations(work, true, term, *ordered);
    LogOrderedList(*ordered, "Ordered list (inner to outer) after multiple-solution relations:");
    while (work.GetCount() > 0) ordered->Add(work.Delete(work.GetCount() - 1));
    // The tables just appended have no key relation and are scanned as they stand. They were taken
    // from the back, so from a remaining A, B first B and then A is added, which makes A the
    // outermost.
    Log(std::string());
    Log("Using access path:");
    Log(std::string());
    int32_t depth = 0;
    // Prints from the outermost table inwards, one indent per nesting level. The depth is counted
    // so that the same number of outdents follows.
    for (int32_t i = ordered->GetCount() - 1; i >= 0; --i, ++depth) {
      TqrSqlRowRange* r = ordered->GetRange(i);
      Log("Table:" + DisplayText(r->Table) + " (Estimated records: " + std::to_string(r->EstimatedRecords) + ")");
      if (r->KeyRelation())
        LogAccessPath(*r->KeyRelation());
      else
        Log("no relation");
      Log(std::string());
      Indent();
    }
    for (; depth > 0; --depth) Outdent();
    Log(std::string(60, '-'));
    if (verbose) Outdent();
    plans.push_back(std::move(ordered));
  }
  if (verbose) Outdent();
  return optimized;
}

// ---------------------------------------------------------------------------
// Automatic join indices

namespace {

// Adds the index to a table the proxy owns; true when the engine refused
// it because a transaction is open (the caller then makes a sorted copy).
bool PlanIndexRefused(TqrSqlTableProxy* table, const std::string& name, const std::vector<std::string>& columns) {
  try {
    table->AddIndex(name, columns, 2, false, false);
    return false;
  } catch (const EqrBaseException& e) {
    // Just the open transaction is turned into a result. Any other error goes on to
    // AddAutoJoinIndex, which may retry with fewer columns.
    if (e.ErrorCode != qrErrTransactionActive) throw;
    return true;
  }
}

}  // namespace

// Lists, without repeats, the tables that have a key relation in at least one plan. The last place
// of each plan is left out even if keyed, since the outermost table drives and is not looked up
// from another. A table keyed in one term counts as resolved although another term may read it
// without a key.
std::vector<TqrSqlTableProxy*> TqrSqlAccessPlanner::MarkResolvedTables(
    const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans) {
  std::vector<TqrSqlTableProxy*> resolved;
  for (const auto& plan : plans)
    for (int32_t i = plan->GetCount() - 2; i >= 0; --i) {
      TqrSqlRowRange* r = plan->GetRange(i);
      if (r->KeyRelation() && std::find(resolved.begin(), resolved.end(), r->Table) == resolved.end())
        resolved.push_back(r->Table);
    }
  return resolved;
}

// Stricter than LoneDriver, as the outermost table of each plan needs a key relation too. With no
// plans at all the answer is true.
bool TqrSqlAccessPlanner::IsFullyOptimized(const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans) {
  for (const auto& plan : plans)
    for (int32_t i = 0; i < plan->GetCount(); ++i)
      if (!plan->GetRange(i)->KeyRelation()) {
        Verbose("Not fully optimized");
        return false;
      }
  return true;
}

// Returns the outermost table when there is one plan, it holds all the tables, and each table
// inside the outermost is keyed; otherwise null. With two terms the answer is null, because each
// term may have a driver of its own. For a plan of B with a key and then A, the result is A,
// whether or not A is keyed.
TqrSqlTableProxy* TqrSqlAccessPlanner::LoneDriver(const std::vector<std::unique_ptr<TqrSqlRowRangeList>>& plans,
                                                  size_t tables) {
  if (plans.size() != 1 || tables < 2 || size_t(plans[0]->GetCount()) != tables) return nullptr;
  const TqrSqlRowRangeList& plan = *plans[0];
  for (int32_t i = plan.GetCount() - 2; i >= 0; --i)
    if (!plan.GetRange(i)->KeyRelation()) return nullptr;
  return plan.GetRange(plan.GetCount() - 1)->Table;
}

// Looks through all terms for columns of the unresolved tables that an index could serve, and has
// indices made on them. Tables in the resolved list, meta-tables and tables of at most one row are
// skipped. A true result means that an index was made and that the existing plans do not know it
// yet. Text columns are not considered, only integer keys and the types of PlanValueKeyType.
bool TqrSqlAccessPlanner::ConsiderIndexAdditions(TqrSqlCondExp* condition,
                                                 const std::vector<TqrSqlTableProxy*>& tables,
                                                 const std::vector<TqrSqlTableProxy*>& resolved,
                                                 TqrSqlTableProxy* driver) {
  if (!condition || tables.size() < 2) return false;
  Verbose(std::string());
  Verbose("Looking for possible index additions");
  bool added = false;
  for (TqrSqlTableProxy* table : tables) {
    if (std::find(resolved.begin(), resolved.end(), table) != resolved.end()) continue;
    // A meta-table lists its rows anew on every read: nothing to index.
    if (table->MetaTable) continue;
    Indent();
    Verbose("Table:" + DisplayText(table));
    if (table->GetRecordCount() <= 1) {
      Verbose("Table too small");
      Outdent();
      continue;
    }
    std::vector<std::string> columns;
    for (int32_t t = 0; t < condition->GetTermCount(); ++t) {
      TqrSqlCondTerm* term = condition->Terms.Get(t);
      Indent();
      Verbose("Term " + std::to_string(t) + " : " + PlanText(term));
      for (int32_t j = 0; j < term->GetFactorCount(); ++j) {
        TqrSqlCondFactor* f = term->GetFactor(j);
        Indent();
        Verbose("Factor:" + std::to_string(j) + " : " + PlanText(f));
        TqrSqlKeyCondition k;
        if (!f->Implied && !f->HasSubquery() && qrSqlGetKeyCondition(f, context_, table, false, k) && k.Field &&
            (qrSqlIsIntegerKeyType(k.Field->RealType()) || PlanValueKeyType(k.Field->RealType()))) {
          if (IsVerbose()) {
            Verbose("Relation:");
            Verbose("Column name, operator, arg expression, same case");
            Verbose(k.Field->GetName() + ", " + PlanOpText(k.Operator) + ", " + PlanText(k.Value) + ", " +
                    (k.ExactColumn ? "TRUE" : "FALSE"));
          }
          const std::string name = k.Field->GetName();
          const bool present = std::find(columns.begin(), columns.end(), name) != columns.end();
          bool joins = false;
          // The other tables are already looked up from the driver's rows, so a driver's column
          // that is compared with any of the tables gains nothing from an index. Its comparisons
          // with other values still count.
          if (table == driver)
            for (TqrSqlTableProxy* other : tables) joins = joins || ReferencesTable(k.Value, other);
          // Equalities go to the front and IN columns to the back, so equality columns come first
          // in the list. The factors a = 1, c IN (2, 3) and b = 4 in that order give b, a, c. A
          // column already present is not added twice, whichever operator comes second.
          if (!present && !joins && !k.NullRelation && k.Operator == qrCmpEqual) columns.insert(columns.begin(), name);
          if (!present && !joins && !k.NullRelation && k.Operator == qrCmpIn) columns.push_back(name);
        }
        Outdent();
      }
      Outdent();
    }
    // Planning again pays only when an index was made.
    if (!columns.empty() && (table->GetCursor() || AddIndexHook)) added |= AddAutoJoinIndexes(table, columns) > 0;
    Outdent();
  }
  return added;
}

// Tries several indices over the collected columns and returns how many were made. Three columns
// give the six ordered pairs, since an index on (a, b) can be sought by a alone and one on (b, a)
// by b alone.
int32_t TqrSqlAccessPlanner::AddAutoJoinIndexes(TqrSqlTableProxy* table, const std::vector<std::string>& columns) {
  const size_t n = columns.size();
  int32_t made = 0;
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) made += AddAutoJoinIndex(table, {columns[i], columns[j]});
    return made;
  }
  // From four columns on, pairs would grow too many, so single-column indices are tried for the
  // first six. With eight columns the last two get none, which is where the order of the list
  // matters.
  for (size_t i = 0; i < std::min<size_t>(n, 6); ++i) made += AddAutoJoinIndex(table, {columns[i]});
  return made;
}

// Makes one index by the first way that applies: the hook if there is one, a real index on a table
// that the proxy owns, or a sorted copy when the table is not owned or a transaction is open. The
// columns are taken by value because a failed attempt may shorten them. Returns false when the
// sorted copy or the hook declines.
bool TqrSqlAccessPlanner::AddAutoJoinIndex(TqrSqlTableProxy* table, std::vector<std::string> columns) {
  if (IsVerbose()) {
    Verbose("Suggested key:");
    Indent();
    for (size_t i = 0; i < columns.size(); ++i) Verbose(std::to_string(i) + ":" + columns[i]);
    Outdent();
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    Verbose(" Adding index to table " + DisplayText(table) + " (" + list + ")");
  }
  const uint64_t started = qrTickCount64();
  bool made = false;
  for (;;) {
    try {
      // A fresh name is asked for on each attempt, so a retry does not depend on the name of the
      // failed one.
      const std::string name = table->MakeIndexName("$AUTO_JOIN_INDEX#");
      if (AddIndexHook) {
        made = AddIndexHook(table, name, columns);
      } else if (table->OwnsTable && !PlanIndexRefused(table, name, columns)) {
        made = true;
      } else {
        made = table->AddSortIndex(name, columns);
        // Only sorted copies are recorded, with table and name; indices made by the hook or by the
        // engine do not appear in AddedCopies.
        if (made) AddedCopies.emplace_back(table, name);
      }
      if (!made) Verbose(" rejected as redundant or sub-optimal");
      break;
    } catch (const std::exception& e) {
      // The case is recognised by its message text, so rewording that message would end the
      // retries and let the error through. Other errors, and this one once a single column is
      // left, are rethrown.
      if (std::string_view(e.what()).find("data dictionary is read only") == std::string_view::npos ||
          columns.size() < 2) {
        Verbose("add index failed");
        throw;
      }
      // Tries again with the last column gone: a key on (a, b) becomes one on (a). Each round
      // removes a column, so the loop ends.
      columns.pop_back();
    }
  }
  Verbose(" elapsed:" + std::to_string(qrTickCount64() - started));
  return made;
}

// ---------------------------------------------------------------------------
// Join inputs

namespace {

// The field of `table` that the expression is exactly, or null.
TqrSqlFieldProxy* PlanColumnOf(TqrSqlNode* node, TqrSqlTableProxy* table) {
  auto* e = dynamic_cast<TqrSqlSimpleExpression*>(node);
  TqrSqlFac* fac = e ? e->SingleFactor() : nullptr;
  // A negated column or one with arguments yields other values than the column itself, and an
  // unbound reference has no field to return, so none of these is a plain column.
  if (!fac || fac->Negated || !fac->Is<TqrSqlFacColumn>()) return nullptr;
  TqrSqlFieldRef* ref = static_cast<TqrSqlFacColumn*>(fac)->Node.get();
  if (!ref || ref->GetArgumentCount() > 0 || !ref->Field) return nullptr;
  return ref->Field->OwnerTable() == table ? ref->Field : nullptr;
}

// The alias comes first, since a query that joins a table to itself can tell the two apart by
// nothing else.
std::string PlanQualifier(TqrSqlTableProxy* t) { return t->Alias().empty() ? t->TableName() : t->Alias(); }

}  // namespace

// Sorts the factors of a join condition into equalities between the two tables and restrictions on
// one of them. It stops with false at the first factor that fits neither, and failing then holds
// its index. The lists may be partly filled at that point, so they are of use only after a true
// result. A condition without a single join equality is refused as well.
bool TqrSqlAccessPlanner::ClassifyJoinFactors(TqrSqlCondTerm* term, TqrSqlTableProxy* a, TqrSqlTableProxy* b,
                                              uint8_t joinType, int32_t& failing, JoinFactors& out) {
  try {
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
      failing = i;
      TqrSqlCondFactor* f = term->GetFactor(i);
      TqrSqlKeyCondition k;
      // The value must be exactly a column of the other table; a.x = b.y qualifies, while a.x =
      // b.y + 1 does not and, as it reads both tables, is no restriction either.
      if (!f->Implied && !f->HasSubquery() && qrSqlGetKeyCondition(f, context_, a, false, k) &&
          k.Operator == qrCmpEqual && !k.NullRelation && PlanColumnOf(k.Value, b)) {
        out.Join.push_back(f);
        continue;
      }
      auto restricts = [&](TqrSqlTableProxy* t, TqrSqlTableProxy* other) {
        return !f->HasSubquery() && f->ReferencesTable(context_, t) && !f->ReferencesTable(context_, other);
      };
      // A restriction on the first table is refused for join types 1 and 3, one on the second for
      // types 2 and 3; any other type accepts both.
      if (restricts(a, b) && joinType != 1 && joinType != 3)
        out.A.push_back(f);
      else if (restricts(b, a) && joinType != 2 && joinType != 3)
        out.B.push_back(f);
      else
        return false;
    }
  } catch (const std::exception&) {
    // An error while a factor is examined counts as a factor that does not fit, with failing still
    // at its index.
    return false;
  }
  return !out.Join.empty();
}

// Adds to the join's lists the filters of FilterTerm that touch one input alone, so that each
// input can be cut down before the join. A filter on a join column is also carried over to the
// other side: with a.x = b.y, the filter a.x = 5 gives b.y = 5 as well. Either table may be null,
// and its side is then skipped.
void TqrSqlAccessPlanner::CollectSideFilters(TqrSqlTableProxy* a, TqrSqlTableProxy* b, JoinFactors& lists) {
  if (!FilterTerm) return;
  // The side of a join equality that is a column of `from`, and the other.
  auto sides = [&](TqrSqlCondFactor* join, TqrSqlTableProxy* from, TqrSqlTableProxy* to, TqrSqlFieldProxy*& mine,
                   TqrSqlFieldProxy*& theirs) {
    TqrSqlKeyCondition k;
    mine = theirs = nullptr;
    if (!qrSqlGetKeyCondition(join, context_, from, false, k)) return;
    mine = k.Field;
    theirs = PlanColumnOf(k.Value, to);
  };
  auto carry = [&](TqrSqlCondFactor* f, TqrSqlFieldProxy* column, TqrSqlTableProxy* from, TqrSqlTableProxy* to,
                   std::vector<TqrSqlCondFactor*>& into) {
    // The first join equality on the filter's column settles the matter: from there on each path
    // returns, so a filter is carried over at most once. The columns are compared by name.
    for (TqrSqlCondFactor* join : lists.Join) {
      TqrSqlFieldProxy *mine = nullptr, *theirs = nullptr;
      sides(join, from, to, mine, theirs);
      if (!mine || !theirs || !qrSameText(mine->GetName(), column->GetName())) continue;
      // The filter again, its column now the other side's.
      qrOwned<TqrSqlNode> copy(f->Clone(f->Parent()));
      auto* clone = dynamic_cast<TqrSqlCondFactor*>(copy.get());
      int32_t columns = 0;
      struct Walk {
        static void Visit(void* self, TqrSqlNode* n, void*) {
          if (n->Is<TqrSqlFieldRef>()) ++*static_cast<int32_t*>(self);
        }
      };
      if (clone) clone->Iterate(&Walk::Visit, &columns, nullptr, true);
      // The next step renames each column reference in the copy. With two of them both would
      // become the same column, so only a filter with exactly one reference is carried over.
      if (!clone || columns != 1) return;
      struct Redirect {
        std::string Qualifier, Name;
        static void Visit(void* self, TqrSqlNode* n, void*) {
          if (!n->Is<TqrSqlFieldRef>()) return;
          auto* me = static_cast<Redirect*>(self);
          auto* ref = static_cast<TqrSqlFieldRef*>(n);
          ref->SetTableName(me->Qualifier);
          ref->SetFieldName(me->Name);
        }
      } redirect{PlanQualifier(to), theirs->GetName()};
      clone->Iterate(&Redirect::Visit, &redirect, nullptr, true);
      // Renaming changes just the names, so the copy has to be bound again before its column
      // belongs to the other table.
      qrSqlBindColumns(clone, {to}, {redirect.Qualifier});
      TqrSqlKeyCondition k;
      try {
        if (!qrSqlGetKeyCondition(clone, context_, to, true, k) || k.Field != theirs) return;
      } catch (const std::exception&) {
        // Only the copy is given up here. The filter itself has already gone into the list of its
        // own side.
        return;
      }
      into.push_back(clone);
      // The lists hold bare pointers, and Owned keeps the copy behind this one alive. It has to
      // last as long as the lists are in use.
      lists.Owned.push_back(std::move(copy));
      return;
    }
  };
  for (TqrSqlCondFactor* f : FilterTerm->Factors.Items()) {
    if (f->Implied || f->HasSubquery()) continue;
    for (int side = 0; side < 2; ++side) {
      TqrSqlTableProxy* t = side == 0 ? a : b;
      TqrSqlTableProxy* other = side == 0 ? b : a;
      if (!t) continue;
      bool alone = f->ReferencesTable(context_, t);
      for (TqrSqlTableProxy* x : AllTables) alone = alone && (x == t || !f->ReferencesTable(context_, x));
      // Tested apart from the loop, so the answer does not rest on the other input being among
      // AllTables.
      if (other) alone = alone && !f->ReferencesTable(context_, other);
      TqrSqlKeyCondition k;
      if (!alone || !qrSqlGetKeyCondition(f, context_, t, false, k) || !k.Field) continue;
      // A value that changes with the row of an enclosing query or a
      // variable is no filter of the whole build.
      if (!k.NullRelation && !PlanFixedForRun(k.Value, context_)) continue;
      (side == 0 ? lists.A : lists.B).push_back(f);
      if (other) carry(f, k.Field, t, other, side == 0 ? lists.B : lists.A);
      // A filter that belongs to the first side reads no other table, so the second side need not
      // be tried.
      break;
    }
  }
}

// Looks for an index whose leading segments are the given columns in the given order; further
// segments may follow. The search ends at the first unique one and otherwise runs through all
// indices. With doSwitch the table is switched at each suitable index, so the last one found stays
// active, and unique describes that same index. When none fits, the table's active index is left
// as it is.
bool TqrSqlAccessPlanner::FindJoinIndex(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>& columns,
                                        bool& unique, bool strict, bool doSwitch) {
  Verbose("Looking for existing join index");
  unique = false;
  bool found = false;
  for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
    const std::string name = table->GetIndexNameAt(x);
    TqrSqlIndexDetails d;
    if (!table->GetIndexDetails(name, d) || d.HasFilter || d.Segments.empty()) continue;
    if (IsVerbose()) {
      std::string line = " ( ";
      for (const TqrSqlIndexSegmentInfo& s : d.Segments)
        line += PlanFieldName(table, s.FieldNumber) + " [" + PlanNullText(s.NullBehaviour) +
                (s.Locale ? "locale:" + std::to_string(s.Locale->GetLocale()) : std::string("no expl. locale")) + "]";
      Verbose("  possible candidate key:" + name);
      Verbose(line + ")");
    }
    bool suitable = d.Segments.size() >= columns.size();
    for (size_t i = 0; suitable && i < columns.size(); ++i) {
      const TqrSqlIndexSegmentInfo& s = d.Segments[i];
      // A null entry in the columns rules out each index that reaches it, as do segments that
      // leave out nulls or hold nothing else.
      suitable = columns[i] && s.FieldNumber == columns[i]->FieldIndex() &&
                 (s.NullBehaviour == TqrNullBehaviour::nbTop || s.NullBehaviour == TqrNullBehaviour::nbBottom ||
                  s.NullBehaviour == TqrNullBehaviour::nbAsAscend);
      if (suitable && strict) {
        // The strict form also asks for ascending segments and, for text keys with a locale, for a
        // column with that same locale, so that the index order can be relied on and not just its
        // equality.
        suitable = s.Ascending;
        if (suitable && s.TextKey && s.Locale)
          suitable = columns[i]->GetLocale() && columns[i]->GetLocaleId() == s.Locale->GetLocale();
      }
      if (suitable && columns[i]->FieldType() == TqrFieldType::qrtGuid) suitable = s.TextKey;
    }
    if (!suitable) continue;
    found = true;
    Verbose("Found suitable join index: " + name);
    if (doSwitch) table->SwitchToIndex(name);
    // Uniqueness holds for the whole key. For the columns a and b, a unique index on (a, b, c) is
    // suitable but may still give several rows for one pair, so it does not count as unique.
    unique = d.Duplicates != 2 && d.Segments.size() == columns.size();
    if (unique) {
      Verbose("Join index is unique");
      break;
    }
  }
  if (!found) Verbose("No suitable index found");
  return found;
}

// Finds an index whose first segment is any one of the join columns, in ascending order, and
// reports its name and that column's position in the list. For columns a and b, an index starting
// with b gives position 1. A unique single-column index ends the search; otherwise the last
// fitting index stands. The outputs are left untouched when the result is false.
bool TqrSqlAccessPlanner::FindJoinRangeIndex(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>& columns,
                                             std::string& index, int32_t& position) {
  Verbose("Looking for join range index on " + DisplayText(table));
  bool found = false;
  for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
    const std::string name = table->GetIndexNameAt(x);
    TqrSqlIndexDetails d;
    if (!table->GetIndexDetails(name, d) || d.HasFilter || d.Segments.empty()) continue;
    if (IsVerbose()) {
      std::string line = " ( ";
      for (const TqrSqlIndexSegmentInfo& s : d.Segments)
        line += PlanFieldName(table, s.FieldNumber) + " [" + (s.Ascending ? "" : ", descending ") +
                PlanNullText(s.NullBehaviour) +
                (s.Locale ? ", locale:" + std::to_string(s.Locale->GetLocale()) : std::string(", no expl. locale")) +
                "]";
      Verbose("  possible candidate key:" + name);
      Verbose(line + ")");
    }
    const TqrSqlIndexSegmentInfo& s = d.Segments[0];
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!columns[i] || s.FieldNumber != columns[i]->FieldIndex() || !s.Ascending) continue;
      if (s.NullBehaviour != TqrNullBehaviour::nbTop && s.NullBehaviour != TqrNullBehaviour::nbBottom &&
          s.NullBehaviour != TqrNullBehaviour::nbAsAscend)
        continue;
      if (columns[i]->FieldType() == TqrFieldType::qrtGuid && !s.TextKey) continue;
      Verbose("Found suitable join range index: " + name);
      Verbose("Join field:" + columns[i]->GetName());
      index = name;
      position = int32_t(i);
      found = true;
      if (d.Segments.size() == 1 && d.Duplicates != 2) {
        Verbose("Join index is unique");
        return true;
      }
    }
  }
  if (!found) Verbose("No suitable join range index found");
  return found;
}

// Limits the table to the stretch of the index between low and high, but keeps the range only if
// it pays. After true the table stays on that index with the range set, and the caller has to
// reckon with both; after false the range is gone.
bool TqrSqlAccessPlanner::ApplyJoinRange(TqrSqlTableProxy* table, const std::string& index, const Variant& low,
                                         const Variant& high) {
  auto estimate = [&]() -> int64_t {
    if (EstimateHook) return EstimateHook(table);
    int64_t count = 0;
    TqrAbstractCursor* cursor = table->GetCursor();
    if (!cursor || table->ActiveSortIndex() || cursor->GetRecordCountEx(2, count, true) != 0)
      count = table->GetRecordCount();
    return count;
  };
  // Has to be taken before the index is switched and the range set, or both estimates would
  // describe the same rows.
  const int64_t before = estimate();
  table->SwitchToIndex(index);
  table->SetRange({low}, {high}, 0, true, true, 1, 1);
  const int64_t after = estimate();
  // The range must at least halve the rows: from 1000 down to 500 it is kept, down to 501 it is
  // dropped. Two estimates of 0 keep it.
  if (before >= 2 * after) return true;
  Verbose("Not applying join range (suboptimal)");
  Verbose("- Estimated range count without range: " + std::to_string(before));
  Verbose("- Estimated range count with range: " + std::to_string(after));
  table->ResetRange();
  // Goes back to the first index without segments. If the table has none, it stays on the index
  // tried above, now without a range.
  for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
    TqrSqlIndexDetails d;
    const std::string name = table->GetIndexNameAt(x);
    if (table->GetIndexDetails(name, d) && d.Segments.empty()) {
      table->SwitchToIndex(name);
      break;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Output order

int32_t TqrSqlAccessPlanner::MatchIndexOrder(const std::vector<TqrSqlOrderRequest>& order,
                                             const TqrSqlIndexDetails& index, bool whole, std::string* mismatch,
                                             int32_t* failedAt) {
  // Compares the requested order with the leading segments of an index. The result is 2 when the
  // index delivers it read forwards, 1 when read backwards and 0 when not at all. With whole set,
  // the index may have no segments beyond those requested. The refusals on this first test write
  // neither mismatch nor failedAt, so a caller sets its own starting values.
  const size_t k = order.size();
  if (k == 0 || index.HasFilter || index.Segments.size() < k || (whole && index.Segments.size() != k)) return 0;
  int32_t outcome = 0;
  for (size_t i = 0; i < k; ++i) {
    const TqrSqlOrderRequest& o = order[i];
    const TqrSqlIndexSegmentInfo& seg = index.Segments[i];
    auto fail = [&](const char* why) {
      if (mismatch) *mismatch = why;
      if (failedAt) *failedAt = int32_t(i);
      return 0;
    };
    if (!o.Field || o.Field->FieldIndex() != seg.FieldNumber) return fail("Column name mismatch");
    // Ascending against ascending and descending against descending give 2, opposite directions
    // give 1.
    const int32_t direction = seg.Ascending == !o.Descending ? 2 : 1;
    if (i == 0) outcome = direction;
    // An index is read one way as a whole, so the first segment fixes the direction for the rest.
    // An index ascending on a and b serves both descending, read backwards, but not a ascending
    // with b descending.
    if (direction != outcome) return fail("");
    const bool text = qrIsStringFieldType(o.Field->FieldType());
    // Read backwards, a segment's nulls come out at the other end.
    if (!PlanRequired(o.Field)) {
      // Reached only for columns that may hold nulls. If the order wants nulls at the top and the
      // index is to be read backwards, the segment must have them at the bottom.
      const TqrNullBehaviour wanted = outcome == 2 ? o.Nulls : PlanMirrored(o.Nulls);
      if (seg.NullBehaviour != wanted) return fail("Null-behavior mismatch");
    }
    // Text orders only where the index compares as the order does.
    if (text && seg.IgnoreCase != o.IgnoreCase) return fail("Casing mismatch");
    // A locale of 0 stands for none, so a segment and a column that both lack one agree.
    const uint32_t segLocale = seg.Locale ? seg.Locale->GetLocale() : 0;
    if (text && segLocale != (o.Field->GetLocale() ? o.Field->GetLocaleId() : 0)) return fail("Locale mismatch");
  }
  return outcome;
}

// Picks the index that comes closest to the requested order, switches the table to it and returns
// how it matches: 2 forwards, 1 backwards, 0 not at all. A forward match beats a backward one, and
// among equals the first index found stays.
int32_t TqrSqlAccessPlanner::MatchOutputOrder(TqrSqlTableProxy* table, const std::vector<TqrSqlOrderRequest>& order) {
  if (order.empty()) return 0;
  Log("Looking for index that matches requested output order");
  std::string best;
  int32_t bestPrefix = 0, bestOutcome = 0;
  Indent();
  for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
    const std::string name = table->GetIndexNameAt(x);
    TqrSqlIndexDetails d;
    if (!table->GetIndexDetails(name, d)) continue;
    if (IsVerbose()) {
      Verbose("Index " + std::to_string(x) + " name:" + name + " Dups?:" + std::to_string(d.Duplicates) +
              " Segments:" + std::to_string(d.Segments.size()));
      if (!d.Segments.empty()) {
        std::string line = "(";
        for (size_t s = 0; s < d.Segments.size(); ++s) {
          const TqrSqlIndexSegmentInfo& seg = d.Segments[s];
          line += "seg#:" + std::to_string(s) + " column#:" + std::to_string(seg.FieldNumber) + ": " +
                  PlanFieldName(table, seg.FieldNumber) + "  " + PlanNullText(seg.NullBehaviour);
          if (seg.IgnoreCase) line += " I/C ";
          if (seg.Locale) line += " locale:" + std::to_string(seg.Locale->GetLocale());
        }
        Verbose(line + ")");
      }
    }
    if (d.Segments.empty() || d.HasFilter || d.Segments.size() < order.size()) continue;
    std::string why;
    int32_t failedAt = -1;
    const int32_t outcome = MatchIndexOrder(order, d, false, &why, &failedAt);
    if (outcome == 0) {
      if (!why.empty()) Verbose(why);
      // bestPrefix is the zero-based position of the last matching column. For an order of three
      // columns, failing at position 2 gives 1 and a full match gives 2, so a partial candidate
      // cannot push out a full match found earlier.
      if (failedAt - 1 > bestPrefix) {
        best = name;
        bestPrefix = failedAt - 1;
      }
      continue;
    }
    const int32_t prefix = static_cast<int32_t>(order.size()) - 1;
    // All full matches have the same prefix, so between them the direction decides. A best
    // candidate that was only partial has outcome 0 and gives way to any full match.
    if (outcome > bestOutcome || (outcome == bestOutcome && prefix > bestPrefix) || best.empty()) {
      if (outcome >= bestOutcome) {
        best = name;
        bestPrefix = prefix;
        bestOutcome = outcome;
      }
    }
  }
  Outdent();
  if (bestOutcome == 2)
    Log("Match! :" + std::to_string(table->GetIndexNumber(best)) + ": " + best);
  else if (bestOutcome == 1)
    Log("Reverse match! :" + best);
  else if (!best.empty())
    Log("No match. Best candidate:" + best);
  // Also switches for a mere partial candidate, so a result of 0 does not mean that the active
  // index is unchanged, and the rows still need sorting.
  if (!best.empty()) table->SwitchToIndex(best);
  return bestOutcome;
}

// Tells whether a plan already delivers the requested order, with the same results as
// MatchIndexOrder and without touching the table. Only plans of a single table read through a key
// relation are judged; without a relation no index is known to order the rows, and the answer is
// 0.
int32_t TqrSqlAccessPlanner::PredictSortedOutput(const TqrSqlRowRangeList& plan,
                                                 const std::vector<TqrSqlOrderRequest>& order) {
  if (order.empty() || plan.GetCount() != 1) return 0;
  TqrSqlRowRange* range = plan.GetRange(0);
  TqrSqlKeyRelation* r = range->KeyRelation();
  // An IN relation visits its values in the list's order.
  if (!r || r->GetSegmentCount() == 0 || r->GetSegment(0).Operator == qrCmpIn) return 0;
  TqrSqlIndexDetails d;
  if (!range->Table->GetIndexDetails(r->IndexName, d)) return 0;
  // Asks for the whole index to match, so an index with segments beyond the requested columns
  // answers 0 here, although MatchOutputOrder would accept it.
  const int32_t outcome = MatchIndexOrder(order, d, true);
  if (outcome == 1) Verbose("Output will already be sorted correctly, but reversed");
  if (outcome == 2) Verbose("Output will already be sorted correctly");
  return outcome;
}

}  // namespace qr
