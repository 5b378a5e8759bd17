// UNION, EXCEPT and INTERSECT.  Every operand is run to a table; the first
// operand's rows are copied into a new work table of the merged column types
// and each term is applied to it from left to right, INTERSECT inside a term
// first.  UNION appends the term's rows and, without ALL, keeps one row of
// each run of equal rows in the order of the de-duplicating sort.  EXCEPT and
// INTERSECT count the other operand's rows in a hash multiset and then read
// the work table once, keeping or dropping each row in its order: EXCEPT ALL
// and INTERSECT ALL consume one counted row per match, so a value that
// occurs a times on the left and b times on the right loses (EXCEPT ALL) or
// keeps (INTERSECT ALL) its first min(a, b) rows.  Rows are equal when each
// column is: both Null, or values equal as numbers across numeric types,
// texts byte for byte.
#include "dictionary/table_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "sql/eval/qrSqlContext.h"
#include "sql/exec/row_sorter.h"
#include "sql/exec/work_fill.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/sql_server_host.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qr {

namespace {

using SetOperationRows = std::unordered_map<std::string, int64_t>;

// One column value in a form that is equal exactly when the values are:
// integers, and doubles that hold an integer, as decimal integers; other
// numbers by their shortest exact text; texts byte for byte.
void AppendSetOperationKey(std::string& key, TqrSqlFieldProxy* field) {
  if (field->IsNull()) {
    key += 'N';
    return;
  }
  Variant v;
  field->GetValue(v);
  std::string part;
  if (v.IsEmptyOrNull()) {
    key += 'N';
    return;
  }
  if (v.IsText()) {
    part = "S" + v.AsString();
  } else if (v.VarType() == varBoolean) {
    part = "B" + v.AsString();
  } else if (v.IsOrdinal()) {
    part = "I" + v.AsString();
  } else if (v.IsNumeric()) {
    std::string text;
    bool integral = false;
    if (v.VarType() == varFMTBcd) {
      text = v.AsString();
      if (const auto dot = text.find_first_of(".,"); dot != std::string::npos) {
        text[dot] = '.';
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
      }
      if (text == "-0") text = "0";
      integral = text.find('.') == std::string::npos;
      if (!integral) {
        // A decimal fraction that a double holds exactly reads the same from both.
        const double d = v.AsDouble();
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        if (std::strtod(buffer, nullptr) == d) text = buffer;
      }
    } else {
      const double d = v.AsDouble();
      if (d == 0) {
        text = "0";
        integral = true;
      } else if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
        text = std::to_string(static_cast<int64_t>(d));
        integral = true;
      } else {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        text = buffer;
      }
    }
    part = (integral ? "I" : "F") + text;
  } else {
    part = "O" + std::to_string(v.VarType()) + ":" + v.AsString();
  }
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string SetOperationRowKey(TqrSqlTableProxy& table, int32_t width) {
  std::string key;
  for (int32_t c = 0; c < width; ++c) AppendSetOperationKey(key, table.FieldAt(c));
  return key;
}

SetOperationRows CountSetOperationRows(TqrSqlTableProxy& table, int32_t width) {
  SetOperationRows rows;
  // Sized once: growing through rehashes costs more than the counting.
  rows.reserve(static_cast<size_t>(std::max<int64_t>(table.GetRecordCount(), 0)));
  int64_t n = 0;
  for (bool more = table.First(); more; more = table.Next()) {
    if (++n % 1024 == 0) qrCheckTimeout();
    ++rows[SetOperationRowKey(table, width)];
  }
  return rows;
}

bool IsSetOperationLargeObject(TqrFieldType type) {
  return type == TqrFieldType::qrtBlob || type == TqrFieldType::qrtBlobMemo || type == TqrFieldType::qrtBlobGraphic ||
         type == TqrFieldType::qrtBlobWideMemo;
}

struct SetOperationRun {
  TqrSqlNode* Owner;
  TqrSqlContext* Context;
  TqrSqlDatabaseProxy* Database;
  int32_t& RowsRead;
  bool Rows;
  std::string StatementText;  // what the column-count error quotes

  [[noreturn]] void CountMismatch() const {
    throw Exception("Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"" + StatementText + "\"");
  }

  void CheckWidth(TqrSqlTableProxy& first, TqrSqlTableProxy& other) const {
    if (first.GetFieldCount() != other.GetFieldCount()) CountMismatch();
  }

  // The first operand's columns widened by each other operand's.
  qrOwned<TqrSqlFieldDefList> MergedDefinitions(TqrSqlTableProxy& first,
                                                const std::vector<qrOwned<TqrSqlTableProxy>>& others) const {
    qrOwned<TqrSqlFieldDefList> defs(first.GetFieldDefs());
    for (const qrOwned<TqrSqlTableProxy>& t : others) {
      qrOwned<TqrSqlFieldDefList> more(t->GetFieldDefs());
      defs->MergeUnionTypes(*more);
    }
    return defs;
  }

  // Appends every row of `from` to `to`, column by column.
  void CopyRows(TqrSqlTableProxy& from, TqrSqlTableProxy& to) const {
    TqrSqlRecordCopier copier(true, false);
    for (int32_t c = 0; c < to.GetFieldCount(); ++c) copier.AddFieldPair(from.FieldAt(c), to.FieldAt(c));
    TqrSqlWorkFill fill(Database, &to);
    int64_t n = 0;
    for (bool more = from.First(); more; more = from.Next()) {
      if (++n % 1024 == 0) qrCheckTimeout();
      to.InitRecord();
      copier.Execute();
      to.InsertRecord();
    }
    fill.Finish();
  }

  // Whether the table's columns are those of `defs`, value for value.
  static bool SameColumns(TqrSqlTableProxy& table, TqrSqlFieldDefList& defs) {
    qrOwned<TqrSqlFieldDefList> own(table.GetFieldDefs());
    if (own->GetCount() != defs.GetCount()) return false;
    for (int32_t c = 0; c < defs.GetCount(); ++c) {
      const TqrSqlFieldDef& a = own->GetItem(c);
      const TqrSqlFieldDef& b = defs.GetItem(c);
      if (a.Type != b.Type || a.Units != b.Units || a.Decimals != b.Decimals || a.Locale != b.Locale) return false;
    }
    return true;
  }

  TqrSqlTableProxy* Deduplicated(TqrSqlTableProxy* table) const {
    return table->Materialize(Owner, false, false, false, true, true);
  }

  // UNION without ALL: the rows of `sources` in columns of `defs`, one of
  // each run of equal rows, in the order and with the rows Deduplicated
  // gives.  While the rows fit in memory they are sorted there, by the key
  // of that order, rather than through an index built on the work table.
  TqrSqlTableProxy* UnionDistinct(TqrSqlFieldDefList& defs, std::initializer_list<TqrSqlTableProxy*> sources) const {
    qrOwned<TqrSqlTableProxy> gathered(Database->CreateTempTable(Owner, defs));
    const int32_t width = gathered->GetFieldCount();
    bool inlineRows = true;
    for (int32_t c = 0; c < width; ++c)
      inlineRows &= !qrIsBlobFieldType(gathered->FieldAt(c)->FieldType()) &&
                    !qrIsBlobFieldType(gathered->FieldAt(c)->RealType()) &&
                    gathered->FieldAt(c)->FieldType() != TqrFieldType::qrtByteArray;
    qrOwned<TqrDataDictionary> scratch;
    std::unique_ptr<TqrSqlRowSorter> sorter;
    if (inlineRows) {
      scratch.reset(qrNewDataDictionary());
      scratch->Assign(*gathered->Dictionary());
      try {
        if (TqrIndexDescriptor* index = TqrSqlTableProxy::IndexOnAllFields(*scratch, true, false))
          sorter = std::make_unique<TqrSqlRowSorter>(gathered.get(), *index);
      } catch (const EqrBaseException&) {
        // The work table's sort takes any key.
      }
    }
    if (!sorter) {
      for (TqrSqlTableProxy* source : sources) CopyRows(*source, *gathered);
      return Deduplicated(gathered.get());
    }
    {
      TqrSqlWorkFill fill(Database, gathered.get());
      int64_t n = 0;
      for (TqrSqlTableProxy* source : sources) {
        TqrSqlRecordCopier copier(true, false);
        for (int32_t c = 0; c < width; ++c) copier.AddFieldPair(source->FieldAt(c), gathered->FieldAt(c));
        for (bool more = source->First(); more; more = source->Next()) {
          if (++n % 1024 == 0) qrCheckTimeout();
          gathered->InitRecord();
          copier.Execute();
          sorter->Add();
        }
      }
      fill.Finish();
    }
    sorter->Finish();
    // Past the memory budget the rows went into the work table, now in order.
    if (sorter->Spilled()) return gathered->Materialize(Owner, true, false, false, true, true);

    // The work table is still empty: the rows kept go into it.
    const size_t length = static_cast<size_t>(gathered->RecordLength());
    std::vector<uint8_t> previousImage(length);
    std::vector<Variant> previous(static_cast<size_t>(width)), values(static_cast<size_t>(width));
    TqrSqlWorkFill fill(Database, gathered.get());
    bool first = true;
    int64_t n = 0;
    for (bool more = sorter->First(); more; more = sorter->Next()) {
      if (++n % 1024 == 0) qrCheckTimeout();
      const uint8_t* image = gathered->RecordBuffer();
      // The same image holds the same values; other images are compared
      // value by value, as the sorted copy compares them.
      bool differs = first;
      if (!differs && std::memcmp(image, previousImage.data(), length) != 0) {
        for (int32_t c = 0; c < width && !differs; ++c) {
          gathered->FieldAt(c)->GetValue(values[size_t(c)]);
          if (!qrSqlSameColumnValue(values[size_t(c)], previous[size_t(c)], true, false)) differs = true;
        }
      }
      if (!differs) continue;
      for (int32_t c = 0; c < width; ++c) gathered->FieldAt(c)->GetValue(previous[size_t(c)]);
      std::memcpy(previousImage.data(), image, length);
      first = false;
      gathered->InsertRecord();
    }
    fill.Finish();
    return gathered.release();
  }

  // The rows of `result` the multiset lets through, in their order: with
  // `keepMatched` those with a counted partner (INTERSECT), else those
  // without (EXCEPT).  With `consume` a match uses its partner up.
  TqrSqlTableProxy* Filtered(TqrSqlTableProxy& result, SetOperationRows& partners, bool keepMatched,
                             bool consume) const {
    qrOwned<TqrSqlFieldDefList> defs(result.GetFieldDefs());
    qrOwned<TqrSqlTableProxy> out(Database->CreateTempTable(Owner, *defs));
    const int32_t width = result.GetFieldCount();
    TqrSqlRecordCopier copier(true, false);
    for (int32_t c = 0; c < width; ++c) copier.AddFieldPair(result.FieldAt(c), out->FieldAt(c));
    TqrSqlWorkFill fill(Database, out.get());
    int64_t n = 0;
    for (bool more = result.First(); more; more = result.Next()) {
      if (++n % 1024 == 0) qrCheckTimeout();
      bool matched = false;
      if (!partners.empty()) {
        auto it = partners.find(SetOperationRowKey(result, width));
        if (it != partners.end() && it->second > 0) {
          matched = true;
          if (consume) --it->second;
        }
      }
      if (matched != keepMatched) continue;
      out->InitRecord();
      copier.Execute();
      out->InsertRecord();
    }
    fill.Finish();
    return out.release();
  }

  TqrSqlTableProxy* Operand(TqrSqlNonJoinTablePrimary& operand) const {
    if (operand.Select) {
      TqrSqlSELECT& select = *operand.Select;
      if (!select.IntoTableName.Get().empty()) TqrSqlNode::RaiseStatementError("\"INTO\" cannot be used in this context");
      select.SetDatabase(Database);
      return select.BuildResultTable(Context, RowsRead, Rows);
    }
    if (operand.Nested && operand.Nested->Term) return Term(*operand.Nested->Term);
    if (operand.Call) TqrSqlNode::RaiseNotImplemented("CALL as a table operand");
    throw Exception("Internal error: a set operand without a query");
  }

  // A term's first operand intersected with each INTERSECT operand in turn.
  TqrSqlTableProxy* Term(TqrSqlNonJoinTableTerm& term) const {
    if (!term.FirstOperand) throw Exception("Internal error: a set term without an operand");
    qrOwned<TqrSqlTableProxy> first(Operand(*term.FirstOperand));
    if (term.IntersectOperands.Count() == 0) return first.release();
    std::vector<qrOwned<TqrSqlTableProxy>> operands;
    for (TqrSqlNonJoinTablePrimary* o : term.IntersectOperands.Items()) {
      operands.emplace_back(Operand(*o));
      // Rows are compared column by column: an operand of another width
      // has no row to pair with.
      CheckWidth(*first, *operands.back());
    }
    qrOwned<TqrSqlFieldDefList> defs(MergedDefinitions(*first, operands));
    qrOwned<TqrSqlTableProxy> result(Database->CreateTempTable(Owner, *defs));
    CopyRows(*first, *result);
    first.reset();
    if (!Rows) return result.release();
    const int32_t width = result->GetFieldCount();
    for (size_t i = 0; i < operands.size(); ++i) {
      qrOwned<TqrSqlTableProxy> operand(std::move(operands[i]));
      const bool all = term.IntersectOperands.Get(int32_t(i))->IntersectAll;
      if (!all) {
        result.reset(Deduplicated(result.get()));
        operand.reset(Deduplicated(operand.get()));
      }
      SetOperationRows partners = CountSetOperationRows(*operand, width);
      operand.reset();
      result.reset(Filtered(*result, partners, true, true));
    }
    return result.release();
  }

  TqrSqlTableProxy* Expression(TqrSqlTableExp& exp) const {
    // The first operand.
    qrOwned<TqrSqlTableProxy> first;
    if (exp.NestedTableExp) {
      exp.NestedTableExp->SetDatabase(Database);
      first.reset(exp.NestedTableExp->BuildResultTable(Context, RowsRead, Rows));
    } else if (exp.NonJoin && exp.NonJoin->Term) {
      first.reset(Term(*exp.NonJoin->Term));
    } else if (exp.Join) {
      TqrSqlNode::RaiseNotImplemented("a join as a set operand");
    } else {
      throw Exception("Internal error: a table expression without an operand");
    }
    if (exp.Terms.Count() == 0) return first.release();

    std::vector<qrOwned<TqrSqlTableProxy>> terms;
    for (TqrSqlNonJoinTableTerm* term : exp.Terms.Items()) {
      terms.emplace_back(Term(*term));
      CheckWidth(*first, *terms.back());
    }
    qrOwned<TqrSqlFieldDefList> defs(MergedDefinitions(*first, terms));
    // EXCEPT compares every column, and large objects have no order.
    for (TqrSqlNonJoinTableTerm* term : exp.Terms.Items()) {
      if (term->SetOperation != TqrSqlNonJoinTableTerm::Except) continue;
      for (int32_t c = 0; c < defs->GetCount(); ++c)
        if (IsSetOperationLargeObject(defs->GetItem(c).Type))
          throw EqrSqlException(qrErrNoErrorCode, "All columns participating in an EXCEPT statement must be sortable (" +
                                defs->GetItem(c).Name + ")");
    }
    qrOwned<TqrSqlTableProxy> result;
    const int32_t width = defs->GetCount();
    size_t start = 0;
    if (Rows && exp.Terms.Get(0)->SetOperation == TqrSqlNonJoinTableTerm::Union && !exp.Terms.Get(0)->All) {
      // The first operand goes straight into the first UNION's sort.
      result.reset(UnionDistinct(*defs, {first.get(), terms[0].get()}));
      terms[0].reset();
      start = 1;
    } else if (Rows && exp.Terms.Get(0)->SetOperation == TqrSqlNonJoinTableTerm::Except && SameColumns(*first, *defs)) {
      // The first operand's rows already have the result's columns: the
      // first EXCEPT filters them without a copy in between.
      SetOperationRows partners = CountSetOperationRows(*terms[0], width);
      terms[0].reset();
      result.reset(Filtered(*first, partners, false, exp.Terms.Get(0)->All));
      start = 1;
    } else {
      result.reset(Database->CreateTempTable(Owner, *defs));
      CopyRows(*first, *result);
    }
    first.reset();
    if (!Rows) return result.release();
    for (size_t i = start; i < terms.size(); ++i) {
      qrOwned<TqrSqlTableProxy> operand(std::move(terms[i]));
      TqrSqlNonJoinTableTerm* term = exp.Terms.Get(int32_t(i));
      if (term->SetOperation == TqrSqlNonJoinTableTerm::Union) {
        if (term->All) {
          CopyRows(*operand, *result);
        } else {
          result.reset(UnionDistinct(*defs, {result.get(), operand.get()}));
        }
      } else if (term->SetOperation == TqrSqlNonJoinTableTerm::Except) {
        SetOperationRows partners = CountSetOperationRows(*operand, width);
        operand.reset();
        result.reset(Filtered(*result, partners, false, term->All));
      }
    }
    return result.release();
  }
};

}  // namespace

TqrSqlTableProxy* TqrSqlTableExp::BuildResultTable(TqrSqlContext* context, int32_t& rowsRead, bool rows) {
  TqrSqlDatabaseProxy* database = Database();
  if (!database) RaiseNotImplemented("a table expression without a database");
  if (TqrSqlSELECT* select = SingleSelect()) {
    select->SetDatabase(database);
    return select->BuildResultTable(context, rowsRead, rows);
  }
  SetOperationRun run{this, context, database, rowsRead, rows, qrWideStringToString(ToString())};
  return run.Expression(*this);
}

int32_t TqrSqlTableExp::ExecuteSetOperations(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                             int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  rowsAffected = 0;
  requestLive = false;
  rowsRead = 0;
  qrOwned<TqrSqlTableProxy> result(BuildResultTable(context, rowsRead, true));
  TqrAbstractCursor* handed = result->GetCursor();
  SqlHostCursor* host = qrSqlHostOf(handed);
  TqrServerBaseCursor* serverCursor = host ? host->HostServerCursor() : nullptr;
  if (!serverCursor) RaiseStatementError("The result cannot be handed over by this engine");
  (void)handed->SetToBegin();
  result->BorrowedCursor = true;
  result->CursorHandedOut = true;
  cursor = serverCursor;
  return 0;
}

void TqrSqlTableExp::UnbindQueries() {
  struct Walk {
    static void Visit(void* out, TqrSqlNode* node, void*) {
      if (node->Is<TqrSqlSELECT>()) static_cast<std::vector<TqrSqlSELECT*>*>(out)->push_back(static_cast<TqrSqlSELECT*>(node));
    }
  };
  std::vector<TqrSqlSELECT*> queries;
  Iterate(&Walk::Visit, &queries, nullptr, true);
  for (TqrSqlSELECT* q : queries) q->Unbind();
}

}  // namespace qr
