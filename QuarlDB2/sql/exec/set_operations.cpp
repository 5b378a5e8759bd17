// UNION, EXCEPT and INTERSECT.  An operand that is a lone query hands its
// rows over as it makes them (no work table of its own, see
// TqrSqlSELECT::BuildResultTable); other operands are run to a table.  The
// terms apply from left to right, INTERSECT inside a term first.  UNION
// appends the term's rows and, without ALL, keeps one of each set of equal
// rows, in the order of the de-duplicating sort: the key of a column's
// locale may not tell two different texts apart, so equal rows are looked
// for among all rows of a run of equal keys, not only the neighbour.  EXCEPT
// and INTERSECT count the other operand's rows in a hash multiset and then
// read the first operand once, keeping or dropping each row in its order:
// EXCEPT ALL and INTERSECT ALL consume one counted row per match, so a value
// that occurs a times on the left and b times on the right loses (EXCEPT
// ALL) or keeps (INTERSECT ALL) its first min(a, b) rows.  Rows are equal
// when each column is: both Null, or values equal as numbers across numeric
// types, texts code unit for code unit.  EXCEPT reads its term before its
// first operand.
#include "contract/sql_server_host.h"
#include "dictionary/table_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/exec/row_sorter.h"
#include "sql/exec/work_fill.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qr {

namespace {

// A multiset of row keys: each distinct key once with its count.  Open
// addressing over a power-of-two table of slots that keep the key's hash,
// so growing moves slots without hashing a key again; the keys lie in one
// arena.  Memory grows with the distinct keys, as a node per key would.
class SetOperationRows {
 public:
  void Add(std::string_view key) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    const uint64_t hash = Hash(key);
    Slot& slot = Probe(key, hash);
    if (slot.Length == 0) {
      slot.Hash = hash;
      slot.Offset = keys_.size();
      slot.Length = key.size();
      keys_.append(key);
      ++used_;
    }
    ++slot.Count;
  }
  // The count left for the key: null when it never occurred or its
  // count is used up.
  int64_t* Find(std::string_view key) {
    if (used_ == 0) return nullptr;
    Slot& slot = Probe(key, Hash(key));
    return slot.Length == 0 || slot.Count <= 0 ? nullptr : &slot.Count;
  }
  bool Empty() const { return used_ == 0; }

 private:
  // Length 0 marks a free slot (a row key is never empty); a key whose
  // count is used up keeps its slot.
  struct Slot {
    uint64_t Hash = 0;
    size_t Offset = 0;
    size_t Length = 0;
    int64_t Count = 0;
  };

  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  Slot& Probe(std::string_view key, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.Length == 0) return slot;
      if (slot.Hash == hash && slot.Length == key.size() && keys_.compare(slot.Offset, slot.Length, key) == 0)
        return slot;
    }
  }

  void Grow() {
    std::vector<Slot> old(std::max<size_t>(slots_.size() * 2, 64));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.Length == 0) continue;
      size_t i = size_t(slot.Hash) & mask;
      while (slots_[i].Length != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::string keys_;
  size_t used_ = 0;
};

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
    // The decimal text, written without a string of its own: the common
    // key of integer columns.
    char digits[24];
    const char* end = v.VarType() == varUInt64 ? std::to_chars(digits, digits + sizeof digits, v.AsUInt64()).ptr
                                               : std::to_chars(digits, digits + sizeof digits, v.AsInt64()).ptr;
    const size_t length = size_t(end - digits);
    key += std::to_string(length + 1);
    key += ":I";
    key.append(digits, length);
    return;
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

// The key of the table's current row into `key`, whose room is kept from
// row to row.
void SetOperationRowKey(std::string& key, TqrSqlTableProxy& table, int32_t width) {
  key.clear();
  for (int32_t c = 0; c < width; ++c) AppendSetOperationKey(key, table.FieldAt(c));
}

bool IsSetOperationLargeObject(TqrFieldType type) {
  return type == TqrFieldType::qrtBlob || type == TqrFieldType::qrtBlobMemo || type == TqrFieldType::qrtBlobGraphic ||
         type == TqrFieldType::qrtBlobWideMemo;
}

// An operand's rows: a table that holds them, or (Query set) the empty
// table of a query's columns that the query streams its rows through when
// they are read.  Either way they are read once.
struct SetOperand {
  qrOwned<TqrSqlTableProxy> Table;
  TqrSqlSELECT* Query = nullptr;
};

// A table the caller keeps, read as an operand.
struct BorrowedOperand {
  explicit BorrowedOperand(TqrSqlTableProxy& table) { Operand.Table.reset(&table); }
  ~BorrowedOperand() { (void)Operand.Table.release(); }
  BorrowedOperand(const BorrowedOperand&) = delete;
  BorrowedOperand& operator=(const BorrowedOperand&) = delete;
  SetOperand Operand;
};

// Copies the current row of whichever table a row comes in into `target`'s
// record buffer; the pairs follow the source table.
class SetOperationRowCopier {
 public:
  explicit SetOperationRowCopier(TqrSqlTableProxy& target) : target_(target) {}
  void Copy(TqrSqlTableProxy& source) {
    if (&source != source_ || !copier_) {
      copier_ = std::make_unique<TqrSqlRecordCopier>(true, false);
      for (int32_t c = 0; c < target_.GetFieldCount(); ++c) copier_->AddFieldPair(source.FieldAt(c), target_.FieldAt(c));
      source_ = &source;
    }
    target_.InitRecord();
    copier_->Execute();
  }

 private:
  TqrSqlTableProxy& target_;
  TqrSqlTableProxy* source_ = nullptr;
  std::unique_ptr<TqrSqlRecordCopier> copier_;
};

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

  // Calls each(row) for every row of the operand, in order, the row in the
  // record buffer of the table passed.  A query's rows are made here.
  template <class Each>
  void ForEachRow(SetOperand& operand, Each&& each) const {
    if (operand.Query) {
      TqrSqlSELECT* query = operand.Query;
      operand.Query = nullptr;
      TqrSqlRowSink sink;
      sink.Row = [](void* data, TqrSqlTableProxy& row) { (*static_cast<std::remove_reference_t<Each>*>(data))(row); };
      sink.Data = &each;
      operand.Table.reset(query->BuildResultTable(Context, RowsRead, true, operand.Table.release(), &sink));
      if (sink.Streamed) return;
    }
    TqrSqlTableProxy& table = *operand.Table;
    int64_t n = 0;
    for (bool more = table.First(); more; more = table.Next()) {
      if (++n % 1024 == 0) qrCheckTimeout();
      each(table);
    }
  }

  SetOperationRows CountRows(SetOperand& operand, int32_t width) const {
    SetOperationRows rows;
    std::string key;
    ForEachRow(operand, [&](TqrSqlTableProxy& row) {
      SetOperationRowKey(key, row, width);
      rows.Add(key);
    });
    return rows;
  }

  // The first operand's columns widened by each other operand's.
  qrOwned<TqrSqlFieldDefList> MergedDefinitions(TqrSqlTableProxy& first, const std::vector<SetOperand>& others) const {
    qrOwned<TqrSqlFieldDefList> defs(first.GetFieldDefs());
    for (const SetOperand& t : others) {
      qrOwned<TqrSqlFieldDefList> more(t.Table->GetFieldDefs());
      defs->MergeUnionTypes(*more);
    }
    return defs;
  }

  // Appends every row of `from` to `to`, column by column.
  void CopyRows(SetOperand& from, TqrSqlTableProxy& to) const {
    SetOperationRowCopier copier(to);
    TqrSqlWorkFill fill(Database, &to);
    ForEachRow(from, [&](TqrSqlTableProxy& row) {
      copier.Copy(row);
      to.InsertRecord();
    });
    fill.Finish();
  }
  void CopyRows(TqrSqlTableProxy& from, TqrSqlTableProxy& to) const {
    BorrowedOperand operand(from);
    CopyRows(operand.Operand, to);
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

  // The table's rows, one of each set of equal rows, in sorted order.
  TqrSqlTableProxy* Deduplicated(TqrSqlTableProxy* table) const {
    qrOwned<TqrSqlFieldDefList> defs(table->GetFieldDefs());
    BorrowedOperand operand(*table);
    return UnionDistinct(*defs, {&operand.Operand});
  }

  // UNION without ALL: the rows of `sources` in columns of `defs`, one of
  // each set of equal rows, in the order of an index on every column (the
  // table's sorted copy).  While the rows fit in memory they are sorted
  // there, by that index's key, rather than through the index built on the
  // work table.
  TqrSqlTableProxy* UnionDistinct(TqrSqlFieldDefList& defs, std::initializer_list<SetOperand*> sources) const {
    qrOwned<TqrSqlTableProxy> gathered(Database->CreateTempTable(Owner, defs));
    const int32_t width = gathered->GetFieldCount();
    bool inlineRows = true;
    for (int32_t c = 0; c < width; ++c)
      inlineRows &= !qrIsBlobFieldType(gathered->FieldAt(c)->FieldType()) &&
                    !qrIsBlobFieldType(gathered->FieldAt(c)->RealType()) &&
                    gathered->FieldAt(c)->FieldType() != TqrFieldType::qrtByteArray;
    if (IntegerColumns(*gathered)) return IntegerUnion(gathered.release(), sources);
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
      for (SetOperand* source : sources) CopyRows(*source, *gathered);
      return gathered->Materialize(Owner, false, false, false, true, true);
    }
    {
      TqrSqlWorkFill fill(Database, gathered.get());
      SetOperationRowCopier copier(*gathered);
      int64_t n = 0;
      for (SetOperand* source : sources)
        ForEachRow(*source, [&](TqrSqlTableProxy& row) {
          if (++n % 1024 == 0) qrCheckTimeout();
          copier.Copy(row);
          sorter->Add();
        });
      fill.Finish();
    }
    sorter->Finish();
    // Past the memory budget the rows went into the work table, now in order.
    if (sorter->Spilled()) return gathered->Materialize(Owner, true, false, false, true, true);

    // The work table is still empty: the rows kept go into it.  Rows equal
    // by the sort key follow each other, but values the key does not tell
    // apart (texts a locale compares as equal) may alternate within such a
    // run, so a row is compared with every row kept since its run began:
    // the same image holds the same values, other images are compared value
    // by value, as the sorted copy compares them.
    const size_t length = static_cast<size_t>(gathered->RecordLength());
    uint8_t* buffer = gathered->RecordBuffer();
    std::vector<uint8_t> kept, current(length);
    size_t keptCount = 0;
    std::vector<Variant> values(static_cast<size_t>(width)), other(static_cast<size_t>(width));
    auto read = [&](std::vector<Variant>& into) {
      for (int32_t c = 0; c < width; ++c) gathered->FieldAt(c)->GetValue(into[size_t(c)]);
    };
    TqrSqlWorkFill fill(Database, gathered.get());
    int64_t n = 0;
    for (bool more = sorter->First(); more; more = sorter->Next()) {
      if (++n % 1024 == 0) qrCheckTimeout();
      if (!sorter->SameKeyAsPrevious()) keptCount = 0;
      bool duplicate = false;
      for (size_t k = 0; k < keptCount && !duplicate; ++k)
        duplicate = std::memcmp(buffer, kept.data() + k * length, length) == 0;
      if (!duplicate && keptCount > 0) {
        read(values);
        std::memcpy(current.data(), buffer, length);
        for (size_t k = 0; k < keptCount && !duplicate; ++k) {
          std::memcpy(buffer, kept.data() + k * length, length);
          read(other);
          duplicate = true;
          for (int32_t c = 0; c < width && duplicate; ++c)
            duplicate = qrSqlSameColumnValue(values[size_t(c)], other[size_t(c)], true, false);
        }
        std::memcpy(buffer, current.data(), length);
      }
      if (duplicate) continue;
      if (kept.size() < (keptCount + 1) * length) kept.resize((keptCount + 1) * length);
      std::memcpy(kept.data() + keptCount * length, buffer, length);
      ++keptCount;
      gathered->InsertRecord();
    }
    fill.Finish();
    return gathered.release();
  }

  // Whether every column holds integers that an int64_t holds: their rows
  // are ordered by value as the index on every column orders them.
  static bool IntegerColumns(TqrSqlTableProxy& table) {
    for (int32_t c = 0; c < table.GetFieldCount(); ++c) {
      const TqrFieldType type = table.FieldAt(c)->FieldType();
      if (!qrSqlIsIntegerKeyType(type) || type == TqrFieldType::qrtAutoInc) return false;
    }
    return table.GetFieldCount() > 0;
  }

  // UnionDistinct over integer columns (`gathered` is the empty work table,
  // taken over): each row's values (a Null first) and image kept in memory,
  // sorted by the values, a row whose values equal the previous one's
  // dropped.  Past the sorter's memory budget the rows go into the work
  // table, which then sorts and thins them itself.
  TqrSqlTableProxy* IntegerUnion(TqrSqlTableProxy* table, std::initializer_list<SetOperand*> sources) const {
    qrOwned<TqrSqlTableProxy> gathered(table);
    const size_t width = static_cast<size_t>(gathered->GetFieldCount());
    const size_t length = static_cast<size_t>(gathered->RecordLength());
    const size_t budget = TqrSqlRowSorter::DefaultBudget();
    // Per row and column: 0 for Null, else 1 and the value.
    std::vector<std::pair<uint8_t, int64_t>> values;
    std::vector<uint8_t> images;
    bool spilled = false;
    {
      TqrSqlWorkFill fill(Database, gathered.get());
      SetOperationRowCopier copier(*gathered);
      Variant v;
      int64_t n = 0;
      for (SetOperand* source : sources)
        ForEachRow(*source, [&](TqrSqlTableProxy& row) {
          if (++n % 1024 == 0) qrCheckTimeout();
          copier.Copy(row);
          if (!spilled && (images.size() + length) + (values.size() + width) * sizeof values[0] > budget) {
            // The current row waits while the others go first, in order.
            std::vector<uint8_t> current(gathered->RecordBuffer(), gathered->RecordBuffer() + length);
            for (size_t at = 0; at < images.size(); at += length) {
              std::memcpy(gathered->RecordBuffer(), images.data() + at, length);
              gathered->InsertRecord();
            }
            std::vector<uint8_t>().swap(images);
            std::vector<std::pair<uint8_t, int64_t>>().swap(values);
            std::memcpy(gathered->RecordBuffer(), current.data(), length);
            spilled = true;
          }
          if (spilled) {
            gathered->InsertRecord();
            return;
          }
          for (size_t c = 0; c < width; ++c) {
            TqrSqlFieldProxy* field = gathered->FieldAt(int32_t(c));
            if (field->IsNull()) {
              values.emplace_back(0, 0);
              continue;
            }
            field->GetValue(v);
            values.emplace_back(1, v.AsInt64());
          }
          images.insert(images.end(), gathered->RecordBuffer(), gathered->RecordBuffer() + length);
        });
      fill.Finish();
    }
    if (spilled) return gathered->Materialize(Owner, false, false, false, true, true);

    const size_t count = width ? values.size() / width : 0;
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
    const std::pair<uint8_t, int64_t>* base = values.data();
    auto compare = [&](uint32_t a, uint32_t b) {
      const auto* x = base + size_t(a) * width;
      const auto* y = base + size_t(b) * width;
      for (size_t c = 0; c < width; ++c)
        if (x[c] != y[c]) return x[c] < y[c] ? -1 : 1;
      return 0;
    };
    // Equal rows keep the order they came in: the first of them stays.
    if (width == 1) {
      // One column: the values sorted where they lie, not through the
      // row numbers.
      struct One {
        std::pair<uint8_t, int64_t> Value;
        uint32_t Row;
      };
      std::vector<One> rows(count);
      for (size_t i = 0; i < count; ++i) rows[i] = {values[i], uint32_t(i)};
      // Stable, so equal values stay in row order.  The operands' rows come
      // as runs already in order (each table read along its key), which
      // drive a median-of-three quicksort into its heap-sort fallback.
      std::stable_sort(rows.begin(), rows.end(), [](const One& a, const One& b) { return a.Value < b.Value; });
      for (size_t i = 0; i < count; ++i) order[i] = rows[i].Row;
    } else {
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a < b;
      });
    }
    TqrSqlWorkFill fill(Database, gathered.get());
    for (size_t i = 0; i < count; ++i) {
      if (i % 1024 == 1023) qrCheckTimeout();
      if (i > 0 && compare(order[i - 1], order[i]) == 0) continue;
      std::memcpy(gathered->RecordBuffer(), images.data() + size_t(order[i]) * length, length);
      gathered->InsertRecord();
    }
    fill.Finish();
    return gathered.release();
  }

  // The rows of `source` the multiset lets through, in their order: with
  // `keepMatched` those with a counted partner (INTERSECT), else those
  // without (EXCEPT).  With `consume` a match uses its partner up.
  TqrSqlTableProxy* Filtered(SetOperand& source, SetOperationRows& partners, bool keepMatched, bool consume) const {
    qrOwned<TqrSqlFieldDefList> defs(source.Table->GetFieldDefs());
    qrOwned<TqrSqlTableProxy> out(Database->CreateTempTable(Owner, *defs));
    const int32_t width = out->GetFieldCount();
    SetOperationRowCopier copier(*out);
    TqrSqlWorkFill fill(Database, out.get());
    std::string key;
    ForEachRow(source, [&](TqrSqlTableProxy& row) {
      bool matched = false;
      if (!partners.Empty()) {
        SetOperationRowKey(key, row, width);
        if (int64_t* left = partners.Find(key)) {
          matched = true;
          if (consume) --*left;
        }
      }
      if (matched != keepMatched) return;
      copier.Copy(row);
      out->InsertRecord();
    });
    fill.Finish();
    return out.release();
  }
  TqrSqlTableProxy* Filtered(qrOwned<TqrSqlTableProxy> table, SetOperationRows& partners, bool keepMatched,
                             bool consume) const {
    SetOperand operand;
    operand.Table = std::move(table);
    return Filtered(operand, partners, keepMatched, consume);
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

  // A term's rows: a lone query is only shaped here (its columns), its rows
  // made when they are read; any other term is built.
  SetOperand TermOperand(TqrSqlNonJoinTableTerm& term) const {
    SetOperand operand;
    TqrSqlNonJoinTablePrimary* first = term.FirstOperand.get();
    if (Rows && term.IntersectOperands.Count() == 0 && first && first->Select) {
      TqrSqlSELECT& select = *first->Select;
      if (!select.IntoTableName.Get().empty()) TqrSqlNode::RaiseStatementError("\"INTO\" cannot be used in this context");
      select.SetDatabase(Database);
      operand.Table.reset(select.BuildResultTable(Context, RowsRead, false));
      operand.Query = &select;
      return operand;
    }
    operand.Table.reset(Term(term));
    return operand;
  }

  // A term's first operand intersected with each INTERSECT operand in turn.
  TqrSqlTableProxy* Term(TqrSqlNonJoinTableTerm& term) const {
    if (!term.FirstOperand) throw Exception("Internal error: a set term without an operand");
    qrOwned<TqrSqlTableProxy> first(Operand(*term.FirstOperand));
    if (term.IntersectOperands.Count() == 0) return first.release();
    std::vector<SetOperand> operands;
    for (TqrSqlNonJoinTablePrimary* o : term.IntersectOperands.Items()) {
      operands.emplace_back();
      operands.back().Table.reset(Operand(*o));
      // Rows are compared column by column: an operand of another width
      // has no row to pair with.
      CheckWidth(*first, *operands.back().Table);
    }
    qrOwned<TqrSqlFieldDefList> defs(MergedDefinitions(*first, operands));
    qrOwned<TqrSqlTableProxy> result(Database->CreateTempTable(Owner, *defs));
    CopyRows(*first, *result);
    first.reset();
    if (!Rows) return result.release();
    const int32_t width = result->GetFieldCount();
    for (size_t i = 0; i < operands.size(); ++i) {
      SetOperand operand(std::move(operands[i]));
      const bool all = term.IntersectOperands.Get(int32_t(i))->IntersectAll;
      if (!all) {
        result.reset(Deduplicated(result.get()));
        operand.Table.reset(Deduplicated(operand.Table.get()));
      }
      SetOperationRows partners = CountRows(operand, width);
      operand.Table.reset();
      result.reset(Filtered(std::move(result), partners, true, true));
    }
    return result.release();
  }

  TqrSqlTableProxy* Expression(TqrSqlTableExp& exp) const {
    // The first operand.
    SetOperand first;
    if (exp.NestedTableExp) {
      exp.NestedTableExp->SetDatabase(Database);
      first.Table.reset(exp.NestedTableExp->BuildResultTable(Context, RowsRead, Rows));
    } else if (exp.NonJoin && exp.NonJoin->Term) {
      if (exp.Terms.Count() == 0) return Term(*exp.NonJoin->Term);
      first = TermOperand(*exp.NonJoin->Term);
    } else if (exp.Join) {
      TqrSqlNode::RaiseNotImplemented("a join as a set operand");
    } else {
      throw Exception("Internal error: a table expression without an operand");
    }
    if (exp.Terms.Count() == 0) return first.Table.release();

    std::vector<SetOperand> terms;
    for (TqrSqlNonJoinTableTerm* term : exp.Terms.Items()) {
      terms.push_back(TermOperand(*term));
      CheckWidth(*first.Table, *terms.back().Table);
    }
    qrOwned<TqrSqlFieldDefList> defs(MergedDefinitions(*first.Table, terms));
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
      result.reset(UnionDistinct(*defs, {&first, &terms[0]}));
      terms[0].Table.reset();
      start = 1;
    } else if (Rows && exp.Terms.Get(0)->SetOperation == TqrSqlNonJoinTableTerm::Except &&
               SameColumns(*first.Table, *defs)) {
      // The first operand's rows already have the result's columns: the
      // first EXCEPT filters them without a copy in between.
      SetOperationRows partners = CountRows(terms[0], width);
      terms[0].Table.reset();
      result.reset(Filtered(first, partners, false, exp.Terms.Get(0)->All));
      start = 1;
    } else {
      result.reset(Database->CreateTempTable(Owner, *defs));
      CopyRows(first, *result);
    }
    first.Table.reset();
    if (!Rows) return result.release();
    for (size_t i = start; i < terms.size(); ++i) {
      SetOperand& operand = terms[i];
      TqrSqlNonJoinTableTerm* term = exp.Terms.Get(int32_t(i));
      if (term->SetOperation == TqrSqlNonJoinTableTerm::Union) {
        if (term->All) {
          CopyRows(operand, *result);
        } else {
          SetOperand accumulated;
          accumulated.Table = std::move(result);
          result.reset(UnionDistinct(*defs, {&accumulated, &operand}));
        }
      } else if (term->SetOperation == TqrSqlNonJoinTableTerm::Except) {
        SetOperationRows partners = CountRows(operand, width);
        result.reset(Filtered(std::move(result), partners, false, term->All));
      }
      operand.Table.reset();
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
  if (!serverCursor) qrSqlRaiseNoServerCursor();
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
