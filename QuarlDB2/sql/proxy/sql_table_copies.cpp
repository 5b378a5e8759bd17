// The record copier, the record hash of joins, and the table proxy's
// sorting and temporary copies (sorted, distinct, a window of rows, renamed
// columns) with the UNIQUE test.
//
// Owns: a record copier owns its field copiers; a record hash its nodes;
// each copy is a new proxy owning its new temporary table.
// Invariants:
//   1. A copy is filled inside one snapshot transaction through a bulk
//      insert; on any error the bulk is aborted, the transaction rolled back
//      and the copy freed before the error goes on.
//   2. A table the proxy does not own is never reordered for a copy.
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/table_names.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant_ops.h"
#include "sql/proxy/qrsqlProxies.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qr {

namespace {

// Bucket counts by size index.
constexpr uint32_t kHashSizes[] = {
    /* 0 */ 59, 127, 257, 521, 1049, 2099, 4201, 8419,
    /* 8 */ 16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};
// Index of the last entry in kHashSizes. Once sizeIndex_ reaches it, Grow computes further bucket
// counts instead of reading them, so it must change together with the array.
constexpr int32_t kLastSizeIndex = 15;

// Byte arrays count as large objects although they are not a BLOB type. The sorting code either
// refuses these columns or leaves them out of the key.
bool IsLargeObject(TqrFieldType t) { return qrIsBlobFieldType(t) || t == TqrFieldType::qrtByteArray; }

bool IsTextKey(TqrFieldType t) {
  return t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar || qrIsStringFieldType(t);
}

}  // namespace

// Estimates whether entries of this index fit a block of the dictionary's first file;
// AddIndexFromDescriptor builds nothing when they do not. With a key length of 100 and e at 32 the
// two terms are 32 + 400 + 60 = 492 and 3 * 108 + 40 = 364, so 492 must be below the usable size.
// The second term wins only for very short keys: length 2 with e at 0 gives 68 against 70.
bool TqrSqlTableProxy::IndexFitsPage(TqrDataDictionary& dictionary, TqrIndexDescriptor& index) {
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index.GetKeyDescriptor());
  // Key descriptors of another class have no field list to measure, so they pass without an
  // estimate.
  if (!key) return true;
  TqrFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  int32_t length = key->GetKeyLength();
  // Lengths above 32 are rounded up to a multiple of 4, so 33 becomes 36; 32 and below stay as
  // they are.
  if (length > 32) length = (length + 3) / 4 * 4;
  bool nullable = false;
  for (int32_t s = 0; s < key->GetKeyFieldCount(); ++s) {
    TqrKeyFieldDescriptor* k = key->GetKeyField(s);
    // A field makes the key nullable only when it is not required and its nulls are not filtered
    // out of the index. One such field is enough.
    if (k->GetNullBehaviour() != TqrNullBehaviour::nbFilterNull && !fields->GetField(k->GetFieldNumber())->fdRequired)
      nullable = true;
  }
  const uint8_t duplicates = index.GetDuplicates();
  // The extra 32 is added for a duplicates value of 1 only if the key is nullable, and for values
  // above 1 in either case. The value 0 never adds it.
  const int32_t e = duplicates != 0 && (duplicates != 1 || nullable) ? 32 : 0;
  const int32_t estimate = std::max(e + 4 * length + 60, 3 * (length + 8) + 40);
  TqrFilesDescriptor* files = dictionary.GetFilesDescriptor();
  const int32_t usable = files && files->Count() > 0 ? files->GetFile(0)->GetUsableBlockSize() : 0;
  // An unknown block size, from a dictionary without files, counts as fitting. An estimate equal
  // to the usable size does not fit.
  return usable <= 0 || estimate < usable;
}

// The one test of equality for Materialize and ContainsDuplicateRows. They differ in nullsDiffer:
// false lets two nulls match, so DISTINCT keeps one of them, while true makes a null unequal even
// to another null, as UNIQUE needs.
bool qrSqlSameColumnValue(const Variant& a, const Variant& b, bool caseSensitive, bool nullsDiffer) {
  if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return !nullsDiffer && a.IsEmptyOrNull() && b.IsEmptyOrNull();
  // Arrays match only arrays with identical bytes. An array against any other value is a
  // difference, not an error.
  if (a.IsArray() || b.IsArray()) return a.IsArray() && b.IsArray() && a.Bytes() == b.Bytes();
  if (a.IsText() && b.IsText()) {
    std::u16string x = a.AsWideString(), y = b.AsWideString();
    if (!caseSensitive) {
      auto fold = [](std::u16string& s) {
        // Only the letters a to z are folded, so "abc" matches "ABC" while accented letters in
        // different case stay different.
        for (char16_t& c : s)
          if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      };
      fold(x);
      fold(y);
    }
    return x == y;
  }
  try {
    return VariantCompare(a, b) == 0;
  } catch (const std::exception&) {
    // A failed comparison reads as "different", so Materialize keeps the row and
    // ContainsDuplicateRows does not report it.
    return false;  // not comparable
  }
}

namespace {

// A snapshot transaction and a bulk insert into `copy`, ended by Finish or,
// when an exception leaves the scope first, aborted and rolled back.
class CopyScope {
 public:
  CopyScope(TqrSqlDatabaseProxy* database, TqrSqlTableProxy* copy) : database_(database), copy_(copy) {
    const int32_t r = database_->StartTransaction(false, true);
    // Throwing here leaves the object unconstructed, so the destructor does not run and no
    // rollback is tried for a transaction that never began.
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
    copy_->BeginBulkInsert();
  }
  // Runs while the scope unwinds, so nothing may escape it: an exception leaving a destructor
  // would end the program. The two steps have separate try blocks so that a failing abort of the
  // bulk insert still lets the rollback happen. The scope must be declared after the copy it
  // fills, so that the copy still exists here.
  ~CopyScope() {
    if (finished_) return;
    try {
      copy_->EndBulkInsert(true);
    } catch (...) {
    }
    try {
      database_->Rollback();
    } catch (...) {
    }
  }
  void Finish() {
    copy_->EndBulkInsert(false);
    // Set only after the bulk insert has ended. If EndBulkInsert throws, the flag is still false
    // and the destructor aborts and rolls back.
    finished_ = true;
    database_->Commit();
  }

 private:
  TqrSqlDatabaseProxy* database_;
  TqrSqlTableProxy* copy_;
  bool finished_ = false;
};

// The message a sort by every column gives for a BLOB or byte array, raised
// before any sorting turns it into a bare code.
void RefuseLargeObjects(TqrSqlTableProxy& table, bool skipLargeObjects) {
  // With skipLargeObjects the columns are allowed, because IndexOnAllFields then leaves them out
  // of the key.
  if (skipLargeObjects) return;
  for (int32_t i = 0; i < table.GetFieldCount(); ++i)
    if (IsLargeObject(table.FieldAt(i)->RealType()))
      throw EqrSqlTableProxyException(
          "Columns of large object type are not allowed in contexts where ordering is required: %s.",
          {table.FieldAt(i)->GetName()});
}

// One field copier per field, source and target in field order.
void PairAllFields(TqrSqlRecordCopier& copier, TqrSqlTableProxy& source, TqrSqlTableProxy& target) {
  // Pairs go by position, not by name, and stop at the shorter table. This is why
  // CopyWithColumnNames can rename columns without disturbing the copy.
  for (int32_t i = 0; i < source.GetFieldCount() && i < target.GetFieldCount(); ++i)
    copier.AddFieldPair(source.FieldAt(i), target.FieldAt(i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Field copiers for BLOBs and calculated values

TqrSqlBLOBFieldCopier::TqrSqlBLOBFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target)
    : source_(source), target_(target) {
  if (source->RealType() != target->RealType())
    throw EqrSqlAbstractFieldCopierException(qrErrInvalidFieldType, "BLOB copy between fields of other types");
}

// Copies the BLOB's content through a Variant. Null is settled first, so the target gets a real
// null and not an empty value.
void TqrSqlBLOBFieldCopier::Execute() {
  if (source_->IsNull()) {
    target_->SetNull();
    return;
  }
  Variant v;
  source_->GetValue(v);
  target_->SetValue(v, true, false);
}

// Stores a link to the source's BLOB in the target instead of its bytes. This is done only for a
// target table its proxy owns; for other targets the content is copied by the base class.
void TqrSqlBLOBFieldRefCopier::Execute() {
  if (source_->IsNull()) {
    target_->SetNull();
    return;
  }
  TqrSqlTableProxy* target = target_->OwnerTable();
  if (!target->OwnsTable) {
    TqrSqlBLOBFieldCopier::Execute();
    return;
  }
  std::string table;
  uint64_t linked = 0;
  // If the source field is itself a link, its table and BLOB number are reused, so the new link
  // names the original BLOB and links do not form chains. Otherwise the source table and its own
  // BLOB number are taken.
  if (!source_->GetBlobLink(table, linked)) {
    table = source_->OwnerTable()->TableName();
    linked = source_->GetBlobNr();
  }
  SqlHostCursor* host = qrSqlHostOf(target->GetCursor());
  if (!host) throw EqrSqlAbstractFieldCopierException(qrErrNotSupported, "The engine makes no BLOB links");
  uint64_t number = 0;
  const int32_t r = host->HostBlobCreateLink(target_->FieldIndex(), table, linked, number);
  if (r != 0) throw EqrSqlAbstractFieldCopierException(r);
  target_->SetBlobNr(number);
}

// Goes through the value instead of the record bytes, which suits calculated fields and pairs
// whose type or length differ. Empty values are stored as null as well.
void TqrSqlCalcFieldCopier::Execute() {
  Variant v;
  source_->GetValue(v);
  if (v.IsEmptyOrNull()) {
    target_->SetNull();
    return;
  }
  target_->SetValue(v, false, true);
}

// ---------------------------------------------------------------------------
// Record copier

void TqrSqlRecordCopier::AddFieldPair(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target) {
  // Chooses the cheapest way to copy a pair. While pairs arrive as fields 0, 1, 2 and so on with
  // matching layouts they are only kept back, in the hope of one block move per record. The first
  // pair that breaks the pattern sets fieldByField_ for good and turns the kept pairs into
  // mappers: if field 3 differs in type, fields 0 to 2 get their mappers first, then field 3.
  TqrSqlTableProxy* from = source->OwnerTable();
  TqrSqlTableProxy* to = target->OwnerTable();
  const TqrFieldType st = source->RealType(), tt = target->RealType();
  // The narrow copier classes are used only when both field indexes are at most 255.
  const bool narrow = source->FieldIndex() <= 255 && target->FieldIndex() <= 255;
  if (!source_) source_ = from, target_ = to;
  // The first pair fixes the two tables. A later pair from or to another table, as in a joined
  // row, rules out the block move, which knows just one source and one target buffer.
  if (from != source_ || to != target_) fieldByField_ = true;

  if (from->MetaTable || to->MetaTable) {
    // Meta-tables are read through values: no block, no mapping.
    fieldByField_ = true;
    MakePendingCopiers();
    // A copy of the stored field needs equal type and length and a stored value on both sides; all
    // other meta-table pairs take the value route.
    if (st == tt && source->GetLength() == target->GetLength() && !source->IsCalculated() && !target->IsCalculated()) {
      if (st == TqrFieldType::qrtBlob || st == TqrFieldType::qrtBlobGraphic) {
        hasBlob_ = true;
        if (blobCopyMode_)
          copiers_.push_back(std::make_unique<TqrSqlBLOBFieldCopier>(source, target));
        else
          copiers_.push_back(std::make_unique<TqrSqlBLOBFieldRefCopier>(source, target));
      } else if (st == TqrFieldType::qrtBlobMemo || st == TqrFieldType::qrtBlobWideMemo) {
        // Memo BLOBs are copied by content here even when blobCopyMode_ is off; only the plain and
        // graphic BLOB types can become links in this branch.
        hasBlob_ = true;
        copiers_.push_back(std::make_unique<TqrSqlBLOBFieldCopier>(source, target));
      } else if (narrow) {
        copiers_.push_back(std::make_unique<TqrSqlNarrowBlitFieldCopier>(source, target));
      } else {
        copiers_.push_back(std::make_unique<TqrSqlBlitFieldCopier>(source, target));
      }
    } else {
      copiers_.push_back(std::make_unique<TqrSqlCalcFieldCopier>(source, target));
    }
    return;
  }

  const bool sourceBlob = source->IsBlobField();
  // What fails this test is a BLOB from a table its proxy does not own, in the same database and
  // outside blob copy mode. Only that case goes on to the link copier below.
  if (blobCopyMode_ || from->DatabaseProxy() != to->DatabaseProxy() || !sourceBlob || from->OwnsTable) {
    if (sourceBlob || target->IsBlobField()) hasBlob_ = true;
    // Both field indexes must equal the next expected position, so a gap, a swap or a pair
    // starting at field 1 ends the block candidate just as a different type or unit count does.
    if (!fieldByField_ && !sourceBlob && source->FieldIndex() == nextBlockField_ &&
        target->FieldIndex() == nextBlockField_ && st == tt && source->GetUnits() == target->GetUnits()) {
      // Still one layout: the record may go in one block move, and then
      // this pair's mapper is never needed.
      ++nextBlockField_;
      pending_.push_back({source, target});
      return;
    }
    fieldByField_ = true;
    MakePendingCopiers();
    if (narrow)
      copiers_.push_back(std::make_unique<TqrSqlNarrowMapFieldCopier>(source, target));
    else
      copiers_.push_back(std::make_unique<TqrSqlMapFieldCopier>(source, target));
    return;
  }
  // A BLOB of the same database that may be linked.
  hasBlob_ = true;
  fieldByField_ = true;
  MakePendingCopiers();
  copiers_.push_back(std::make_unique<TqrSqlBLOBFieldRefCopier>(source, target));
}

// The mappers of the pairs kept back while the layouts matched, in the order
// the pairs came and ahead of every later one.
void TqrSqlRecordCopier::MakePendingCopiers() {
  if (pending_.empty()) return;
  std::vector<std::unique_ptr<TqrSqlAbstractFieldCopier>> made;
  made.reserve(pending_.size() + copiers_.size());
  for (const PendingPair& p : pending_) {
    const bool narrow = p.Source->FieldIndex() <= 255 && p.Target->FieldIndex() <= 255;
    if (narrow)
      made.push_back(std::make_unique<TqrSqlNarrowMapFieldCopier>(p.Source, p.Target));
    else
      made.push_back(std::make_unique<TqrSqlMapFieldCopier>(p.Source, p.Target));
  }
  for (auto& c : copiers_) made.push_back(std::move(c));
  copiers_ = std::move(made);
  pending_.clear();
}

// Copies the current source record into the target's record buffer; inserting it is the caller's
// step. The way of copying is settled on the first call, so all pairs must be added before it.
void TqrSqlRecordCopier::Execute() {
  if (!prepared_) {
    prepared_ = true;
    // The block move also needs equal record lengths and every source field paired. Pairing only
    // some leading fields, as AddSortIndex can do, fails the count, and the kept-back pairs then
    // become mappers.
    blockCopy_ = CopierCount() > 0 && !fieldByField_ && source_->RecordLength() == target_->RecordLength() &&
                 source_->GetFieldCount() == nextBlockField_;
    blockLength_ = source_ ? source_->RecordLength() : 0;
    if (!blockCopy_) MakePendingCopiers();
  }
  if (blockCopy_) {
    // Both buffers are asked for on each call, so the tables may move them between records.
    std::memmove(target_->RecordBuffer(), source_->RecordBuffer(), static_cast<size_t>(blockLength_));
    return;
  }
  for (auto& c : copiers_) c->Execute();
}

// ---------------------------------------------------------------------------
// Record hash

TqrNRecordHash::TqrNRecordHash() : buckets_(kHashSizes[8], nullptr) {}

TqrNRecordHash::~TqrNRecordHash() {
  for (Node* head : buckets_)
    while (head) {
      Node* next = head->Next;
      delete head;
      head = next;
    }
}

// Folds each 64-bit reference to 32 bits and rotates the running hash left by one before mixing in
// the next, which makes the order count: {5, 3} gives 10 ^ 3 = 9, while {3, 5} gives 6 ^ 5 = 3.
uint32_t TqrNRecordHash::TupleHash(const uint64_t* refs, size_t count) {
  if (count == 0) return 0;
  auto halves = [](uint64_t r) { return static_cast<uint32_t>(r) ^ static_cast<uint32_t>(r >> 32); };
  uint32_t h = halves(refs[0]);
  for (size_t k = 1; k < count; ++k) h = halves(refs[k]) ^ ((h << 1) | (h >> 31));
  return h;
}

// A joined row is identified by the reference number of each member table's current record, in
// member order. Two different records with equal values are therefore different rows.
void TqrNRecordHash::CurrentTuple(std::vector<uint64_t>& tuple) {
  tuple.resize(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) tuple[i] = members_[i]->GetRefNr();
}

TqrNRecordHash::Node* TqrNRecordHash::Find(const std::vector<uint64_t>& tuple) {
  const uint32_t bucket = TupleHash(tuple.data(), tuple.size()) % BucketCount();
  // The whole tuple is compared, so tuples that share a bucket or even a hash are never confused.
  for (Node* n = buckets_[bucket]; n; n = n->Next)
    if (n->Tuple == tuple) return n;
  return nullptr;
}

// Returns true when the joined row is new and false when it was already recorded, in which case
// nothing changes.
bool TqrNRecordHash::AddCurrentRow() {
  std::vector<uint64_t> tuple;
  CurrentTuple(tuple);
  if (Find(tuple)) return false;
  const uint32_t bucket = TupleHash(tuple.data(), tuple.size()) % BucketCount();
  buckets_[bucket] = new Node{buckets_[bucket], std::move(tuple)};
  ++entries_;
  // The table grows when the chains average more than four nodes. With the starting 16843 buckets
  // the limit is 67372, so the 67373rd distinct row triggers it.
  if (4 * static_cast<int64_t>(BucketCount()) < entries_) Grow();
  return true;
}

bool TqrNRecordHash::ContainsCurrentRow() {
  std::vector<uint64_t> tuple;
  CurrentTuple(tuple);
  return Find(tuple) != nullptr;
}

// Moves all nodes into a larger bucket array. The nodes are relinked, not copied, so their tuples
// stay in place, but each bucket is worked out again because it depends on the count.
void TqrNRecordHash::Grow() {
  uint32_t count = 0;
  if (sizeIndex_ < kLastSizeIndex) {
    count = kHashSizes[++sizeIndex_];
  } else {
    // Past the table: odd counts that 3 does not divide.
    const uint64_t next = 2 * static_cast<uint64_t>(BucketCount()) + 1;
    // The first count past the table is 2 * 2157587 + 1 = 4315175, which 3 does not divide. When
    // the next count would no longer fit 32 bits the array stays as it is, and the chains just get
    // longer.
    if (next + 2 > UINT32_MAX) return;
    count = static_cast<uint32_t>(next % 3 == 0 ? next + 2 : next);
  }
  atMinimum_ = sizeIndex_ <= minimumSizeIndex_;
  std::vector<Node*> fresh(count, nullptr);
  for (Node* head : buckets_)
    while (head) {
      // Next is saved first, because relinking the node overwrites it.
      Node* next = head->Next;
      const uint32_t b = TupleHash(head->Tuple.data(), head->Tuple.size()) % count;
      head->Next = fresh[b];
      fresh[b] = head;
      head = next;
    }
  buckets_.swap(fresh);
}

// ---------------------------------------------------------------------------
// Sorting

TqrIndexDescriptor* TqrSqlTableProxy::IndexOnAllFields(TqrDataDictionary& dictionary, bool caseSensitive,
                                                       bool skipLargeObjects) {
  // Adds an index over all sortable columns to the given dictionary, which for SortRecords is a
  // scratch copy. Sorting by it puts equal rows next to each other, and the duplicate tests in
  // Materialize and ContainsDuplicateRows rely on that.
  TqrFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  TqrMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  if (!indices) throw EqrSqlTableProxyException(qrErrNotSupported, "The table has no indices");
  if (int32_t old = indices->GetIndexNumber("IndexOnAllFields"); old >= 0) indices->RemoveIndex(old);
  // All columns are checked before the index is added, so a refusal leaves no half-made index in
  // the dictionary.
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const TqrFieldType t = fields->GetField(i)->FieldType();
    if (IsLargeObject(t) && !skipLargeObjects)
      throw EqrSqlTableProxyException(
          "Columns of large object type are not allowed in contexts where ordering is required: %s.",
          {fields->GetField(i)->GetName()});
  }
  TqrIndexDescriptor* index = indices->AddIndex("IndexOnAllFields", 0, nullptr, nullptr, "", 2);
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const TqrFieldType t = fields->GetField(i)->FieldType();
    if (IsLargeObject(t)) continue;
    TqrKeyFieldDescriptor* k = nullptr;
    if (IsTextKey(t)) {
      auto* text = static_cast<TqrTextKeyFieldDescriptor*>(key->AddKeyField(i, &TqrTextKeyFieldDescriptor::StaticClass()));
      // The key must ignore case exactly when the later comparison does; otherwise "a" and "A"
      // could lie apart and would not be seen as neighbours.
      text->SetIgnoreCase(!caseSensitive);
      k = text;
    } else {
      k = key->AddKeyField(i);
    }
    // Nulls stay in the key instead of being filtered out, so rows with null columns are still
    // visited through this index.
    k->SetNullBehaviour(TqrNullBehaviour::nbTop);
  }
  // Every column was a large object. The empty index is taken out again, and null tells
  // SortRecords that there is nothing to sort by.
  if (key->GetKeyFieldCount() == 0) {
    indices->RemoveIndex(index->GetNumber());
    return nullptr;
  }
  return index;
}

// Returns false when the key is too long for a block, which sends SortRecordsBy to sorting the
// records themselves. A failed build raises instead.
bool TqrSqlTableProxy::AddIndexFromDescriptor(TqrIndexDescriptor& index) {
  if (!IndexFitsPage(*Dictionary(), index)) return false;
  const std::string name = index.GetName();
  if (IndexExists(name)) {
    SwitchToIndex(name);
    return true;
  }
  if (int32_t r = AddAndBuildIndex(index, false)) throw EqrSqlTableProxyException(r, "Error when creating index");
  SwitchToIndex(name);
  return true;
}

// Returns an engine code and lets no standard exception out. The message is lost on the way, so
// callers that want the column named call RefuseLargeObjects first.
int32_t TqrSqlTableProxy::SortRecords(bool caseSensitive, bool skipLargeObjects) {
  try {
    qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
    // The index is described in a copy, so the table's own dictionary does not change.
    scratch->Assign(*Dictionary());
    TqrIndexDescriptor* index = IndexOnAllFields(*scratch, caseSensitive, skipLargeObjects);
    if (!index) return 0;  // nothing to order by
    return SortRecordsBy(*index);
  } catch (const EqrBaseException& e) {
    // An exception with code 0 must not be passed on as 0, which callers read as success.
    return e.ErrorCode != 0 ? e.ErrorCode : qrErrInvalidParameter;
  } catch (const std::exception&) {
    return qrErrInvalidParameter;
  }
}

// For an owned table an index is tried first. If it does not fit or cannot be built, the records
// themselves are reordered, which is also the direct path for a table not owned; Materialize and
// ContainsDuplicateRows therefore make a copy of such a table before sorting.
int32_t TqrSqlTableProxy::SortRecordsBy(TqrIndexDescriptor& index) {
  try {
    if (OwnsTable) {
      try {
        if (AddIndexFromDescriptor(index)) return 0;
      } catch (const std::exception&) {
        // Sorting the records below still orders them.
      }
    }
    const int32_t r = Host().HostSortRecords(*index.GetKeyDescriptor());
    if (r == 0) {
      // The records now lie in key order: read them in storage order.
      for (int32_t i = 0; i < GetIndexCount(); ++i) {
        TqrSqlIndexDetails d;
        const std::string name = GetIndexNameAt(i);
        // An index without segments has no key columns to order by, so it is the one that follows
        // the new order of the records. Any other current index would hide the sort.
        if (GetIndexDetails(name, d) && d.Segments.empty()) {
          SwitchToIndex(name);
          break;
        }
      }
    }
    return r;
  } catch (const EqrBaseException& e) {
    return e.ErrorCode != 0 ? e.ErrorCode : qrErrInvalidParameter;
  } catch (const std::exception&) {
    return qrErrInvalidParameter;
  }
}

// ---------------------------------------------------------------------------
// Copies

TqrSqlTableProxy* TqrSqlTableProxy::CreateSortedCopy(TqrSqlNode* owner) {
  qrOwned<TqrSqlFieldDefList> defs(GetFieldDefs());
  std::vector<int32_t> keys;
  // Large objects are copied with the rows but cannot be key columns.
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    if (!IsLargeObject(FieldAt(i)->RealType())) keys.push_back(i);
  qrOwned<TqrSqlTableProxy> copy(database_->CreateSortTable(owner, *defs, keys, "#SORTINDEX"));
  {
    // The index exists before the first row, so rows go in as the source delivers them and are
    // read in order through the index. The inner block commits the copy before its index is
    // selected.
    CopyScope scope(database_, copy.get());
    TqrSqlRecordCopier copier(true, false);
    PairAllFields(copier, *this, *copy);
    for (bool ok = First(); ok; ok = Next()) {
      copy->InitRecord();
      copier.Execute();
      copy->InsertRecord();
    }
    scope.Finish();
  }
  if (!keys.empty()) copy->SwitchToIndex("#SORTINDEX");
  return copy.release();
}

// Makes a copy without duplicate rows by dropping each row equal to the one just before it. That
// works only on sorted input, so presorted is a promise by the caller. Without case sensitivity
// the sorted rows "a", "A", "b" give "a" and "b": the first of a run is kept. Two nulls in a
// column count as equal.
TqrSqlTableProxy* TqrSqlTableProxy::Materialize(TqrSqlNode* owner, bool presorted, bool blobLink,
                                                bool skipLargeObjects, bool blobCopyMode, bool caseSensitive) {
  TqrSqlTableProxy* source = this;
  qrOwned<TqrSqlTableProxy> sorted;
  if (!presorted) {
    RefuseLargeObjects(*this, skipLargeObjects);
    if (!OwnsTable) {
      // Sorted in a copy of our own: the stored table keeps its order.
      sorted.reset(CopyRange(owner, INT64_MAX, 0, true, false));
      source = sorted.get();
    }
    const int32_t r = source->SortRecords(caseSensitive, skipLargeObjects);
    if (r != 0) throw EqrSqlTableProxyException(r);
  }
  qrOwned<TqrSqlFieldDefList> defs(source->GetFieldDefs());
  qrOwned<TqrSqlTableProxy> copy(database_->CreateTempTable(owner, *defs));
  TqrSqlRecordCopier copier(blobCopyMode, blobLink);
  PairAllFields(copier, *source, *copy);
  const int32_t n = source->GetFieldCount();
  TqrVariantList previous(n);
  // Forces the first row into the copy; otherwise it would be compared with values that no row
  // supplied.
  bool first = true;
  CopyScope scope(database_, copy.get());
  for (bool ok = source->First(); ok; ok = source->Next()) {
    bool differs = first;
    std::vector<Variant> values(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      source->FieldAt(i)->GetValue(values[size_t(i)]);
      if (!differs) {
        Variant old;
        previous.CopyValue(i, old);
        if (!qrSqlSameColumnValue(values[size_t(i)], old, caseSensitive, false)) differs = true;
      }
    }
    if (differs) {
      copy->InitRecord();
      copier.Execute();
      copy->InsertRecord();
    }
    // Updated for dropped rows too, so each row is compared with its direct predecessor and not
    // with the last one kept.
    for (int32_t i = 0; i < n; ++i) previous.SetValueOnly(i, values[size_t(i)]);
    first = false;
  }
  scope.Finish();
  return copy.release();
}

// Copies at most limit rows after skipping offset rows, in the current order. Offset 2 and limit 3
// over rows 1 to 10 copy rows 3, 4 and 5. A limit of zero or less, or an offset past the end,
// gives an empty table with the same columns. The source cursor is moved and not put back.
TqrSqlTableProxy* TqrSqlTableProxy::CopyRange(TqrSqlNode* owner, int64_t limit, int64_t offset, bool blobCopyMode,
                                              bool blobLink) {
  qrOwned<TqrSqlFieldDefList> defs(GetFieldDefs());
  qrOwned<TqrSqlTableProxy> copy(database_->CreateTempTable(owner, *defs));
  CopyScope scope(database_, copy.get());
  if (limit > 0) {
    TqrSqlRecordCopier copier(blobCopyMode, blobLink);
    PairAllFields(copier, *this, *copy);
    bool ok = First();
    for (int64_t passed = 0; ok && passed < offset; ++passed) ok = Next();
    for (int64_t copied = 0; ok && copied < limit; ++copied) {
      copy->InitRecord();
      copier.Execute();
      copy->InsertRecord();
      ok = Next();
    }
  }
  scope.Finish();
  return copy.release();
}

// Names are given by position: surplus names are ignored, and columns without a new name keep the
// old one.
TqrSqlTableProxy* TqrSqlTableProxy::CopyWithColumnNames(const std::vector<std::string>& names, bool blobLink) {
  qrOwned<TqrSqlFieldDefList> defs(GetFieldDefs());
  for (int32_t i = 0; i < defs->GetCount() && i < static_cast<int32_t>(names.size()); ++i)
    defs->GetItem(i).Name = names[size_t(i)];
  qrOwned<TqrSqlTableProxy> copy(database_->CreateTempTable(owner_, *defs));
  CopyScope scope(database_, copy.get());
  TqrSqlRecordCopier copier(false, blobLink);
  PairAllFields(copier, *this, *copy);
  for (bool ok = First(); ok; ok = Next()) {
    copy->InitRecord();
    copier.Execute();
    copy->InsertRecord();
  }
  scope.Finish();
  return copy.release();
}

// Sorts and compares neighbours, stopping at the first equal pair. A null never matches, so two
// rows (1, null) are no duplicates, while two rows (1, 2) are.
bool TqrSqlTableProxy::ContainsDuplicateRows(bool caseSensitive) {
  TqrSqlTableProxy* source = this;
  qrOwned<TqrSqlTableProxy> sorted;
  RefuseLargeObjects(*this, false);
  if (!OwnsTable) {
    sorted.reset(CopyRange(nullptr, INT64_MAX, 0, true, false));
    source = sorted.get();
  }
  const int32_t r = source->SortRecords(caseSensitive, false);
  if (r != 0) throw EqrSqlTableProxyException(r);
  const int32_t n = source->GetFieldCount();
  std::vector<Variant> previous, values(static_cast<size_t>(n));
  for (bool ok = source->First(); ok; ok = source->Next()) {
    for (int32_t i = 0; i < n; ++i) source->FieldAt(i)->GetValue(values[size_t(i)]);
    // Empty only before the first row, which has no predecessor to compare with.
    if (!previous.empty()) {
      bool same = true;
      for (int32_t i = 0; i < n && same; ++i)
        same = qrSqlSameColumnValue(values[size_t(i)], previous[size_t(i)], caseSensitive, true);
      if (same) return true;
    }
    previous = values;
  }
  return false;
}

// Builds a new table from this table's dictionary, as a temporary table when the name is a local
// temporary one and otherwise as a stored table, and copies the rows on request. An existing table
// of that name is dropped first, so the empty-name check has to come before anything else.
void TqrSqlTableProxy::CreateTableFrom(const std::string& alias, const std::string& newName, bool copyRows,
                                       const std::vector<std::string>& newColumnNames, bool plainStructure) {
  if (newName.empty()) throw EqrSqlDatabaseProxyException(qrErrInvalidTableName, "Empty table name");
  TqrSqlDatabaseProxy* target = database_->GetDatabase(alias);
  (void)target->TryDropTable(newName);
  const bool local = qrIsLocalTempTableName(newName);
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  dictionary->Assign(*Dictionary());
  if (plainStructure) {
    if (TqrMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor()) {
      // A dictionary keeps at least one index: the index of references
      // stays, for a temporary name too, and is no primary key.
      if (indices->GetIndexNumber("Sequential Access Index") < 0)
        indices->AddIndex("Sequential Access Index", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(),
                          "Sequential Access Index", 0);
      // Counts down because removing an index shifts the ones after it.
      for (int32_t i = indices->Count(); i-- > 0;)
        if (indices->GetIndex(i)->GetName() != "Sequential Access Index") indices->RemoveIndex(i);
      indices->SetDefaultIndex(-1);
    }
    // The descriptor kept under qrRefIntegrityName is removed as well, so a plain structure does
    // not carry it into the new table.
    if (TqrCustomDescsDescriptor* customs = dictionary->GetCustomDescriptors())
      if (int32_t at = customs->FindCustom(qrRefIntegrityName); at >= 0) customs->RemoveCustom(at);
  }
  TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    // Columns beyond the end of the list keep their names; descriptions are cleared for every
    // column.
    if (i < static_cast<int32_t>(newColumnNames.size())) fields->GetField(i)->SetName(newColumnNames[size_t(i)]);
    fields->GetField(i)->SetDescription("");
  }
  if (local) {
    if (IsSystemTableName(newName)) throw EqrSqlProxyException("\"%s\" is a reserved table name", {newName});
    if (target->TableExists(newName)) throw EqrSqlProxyException("Temporary table \"%s\" already exists", {newName});
    TqrAbstractCursor* cursor = nullptr;
    const int32_t r = target->Host().HostCreateTemporary(*dictionary, static_cast<uint32_t>(qrGetRemainingTimeout()), cursor);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
    // Registration ties the new cursor to the name, and OpenTempTable below opens the table by
    // that name.
    target->RegisterTempTable(newName, cursor);
  } else {
    const int32_t r = target->Database()->TableBuild(false, newName, "", dictionary.get(), static_cast<TqrTableScope>(0),
                                                     false);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
  }
  if (!copyRows) return;
  qrOwned<TqrSqlTableProxy> made(local ? target->OpenTempTable(nullptr, newName)
                                       : target->OpenTable(nullptr, "", "", false, 2, "", newName));
  // The table was just built, so failing to open it is reported as an internal error and not as an
  // ordinary missing table.
  if (!made)
    throw EqrSqlDatabaseProxyException(qrErrNoSuchTable, "Internal error: Unable to open newly created table \"%s\"",
                                       {newName});
  const int32_t r = cursor_->CopyRecords(made->GetCursor(), 1, 0);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// ---------------------------------------------------------------------------
// Sort indices

TqrSqlTableProxy* TqrSqlTableProxy::FindSortIndex(std::string_view name) {
  // Compares names exactly, case included. The result still belongs to this table and dies with
  // RemoveSortIndex.
  for (auto& [n, proxy] : sortIndices_)
    if (n == name) return proxy.get();
  return nullptr;
}

// Builds a sort index as a separate temporary table holding the key columns and the reference
// number of each row. False is no failure: it means that the index was judged unnecessary or
// unsuitable, and nothing was made.
bool TqrSqlTableProxy::AddSortIndex(const std::string& name, const std::vector<std::string>& columns) {
  if (IndexExists(name)) throw EqrSqlTableProxyException("An index named %s already exists on this table", {name});
  if (columns.empty() || HasIndexWithLeadingColumns(columns, 2) || HasIndexWithLeadingColumns({columns[0]}, 1))
    return false;
  // At most three columns are accepted.
  if (columns.size() >= 4) return false;
  // One sort index per leading column: after one on (A, B), a request for (A, C) returns false.
  for (auto& [n, sort] : sortIndices_)
    if (qrSameText(sort->FieldAt(0)->GetName(), columns[0])) return false;
  qrOwned<TqrSqlFieldDefList> all(GetFieldDefs());
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  std::vector<TqrSqlFieldProxy*> sources;
  for (const std::string& column : columns) {
    TqrSqlFieldProxy* f = FieldByName(column);
    if (!f) throw EqrSqlTableProxyException("Error in AddIndex list. Unknown column:%s", {column});
    const TqrSqlFieldDef& d = all->GetItem(f->FieldIndex());
    defs->AddField(d.Name, d.Description, nullptr, d.Locale, false, Variant(), 0, false, 1, 1, d.Decimals, d.Units,
                   d.Type);
    sources.push_back(f);
  }
  // The reference number goes in the last column, where IterateSortIndex looks for it. It is not
  // part of the key.
  defs->Add("$$REC#", TqrFieldType::qrtInt64);
  // The index is part of the new table's dictionary: an index added to a
  // table afterwards would be refused inside a transaction.
  std::vector<int32_t> keys;
  for (size_t i = 0; i < columns.size(); ++i) keys.push_back(static_cast<int32_t>(i));
  qrOwned<TqrSqlTableProxy> sort(database_->CreateSortTable(owner_, *defs, keys, name));
  {
    TqrSqlRecordCopier copier(true, false);
    for (size_t i = 0; i < sources.size(); ++i) copier.AddFieldPair(sources[i], sort->FieldAt(static_cast<int32_t>(i)));
    TqrSqlFieldProxy* rec = sort->FieldAt(static_cast<int32_t>(sources.size()));
    TqrSqlTableProxy* saved = activeSort_;
    activeSort_ = nullptr;  // the copy reads this table's own records
    CopyScope scope(database_, sort.get());
    for (bool ok = First(); ok; ok = Next()) {
      sort->InitRecord();
      copier.Execute();
      // The unsigned reference is stored as a signed 64-bit value and cast back when read, which
      // keeps the number intact.
      rec->SetValue(Variant(static_cast<int64_t>(GetRefNr())), false, false);
      sort->InsertRecord();
    }
    scope.Finish();
    activeSort_ = saved;
  }
  sort->SwitchToIndex(name);
  // This table now owns the sort table; activeSort_ merely points at one of these entries.
  sortIndices_.emplace_back(name, std::move(sort));
  return true;
}

void TqrSqlTableProxy::RemoveSortIndex(std::string_view name) {
  for (auto it = sortIndices_.begin(); it != sortIndices_.end(); ++it) {
    if (it->first != name) continue;
    // The active pointer has to be cleared before the erase, which frees the sort table it points
    // to. The current index name goes with it. An unknown name changes nothing.
    if (activeSort_ == it->second.get()) {
      activeSort_ = nullptr;
      indexName_.clear();
    }
    sortIndices_.erase(it);
    return;
  }
}

// Walks the active sort table in its order and, for each entry, moves this table to the row named
// by the stored reference before calling back. It needs an active sort index, since activeSort_ is
// used without a test.
void TqrSqlTableProxy::IterateSortIndex(void* data, bool backward, TqrSqlIterateCallback callback, void* object) {
  TqrSqlTableProxy* sort = activeSort_;
  TqrSqlFieldProxy* rec = sort->FieldAt(sort->GetFieldCount() - 1);
  // Carries this table, the reference column and the caller's callback through the single object
  // pointer that IterateRecords passes on.
  struct Step {
    TqrSqlTableProxy* self;
    TqrSqlFieldProxy* rec;
    TqrSqlIterateCallback callback;
    void* object;
    void* data;
    static bool Visit(void* me, void*) {
      auto* s = static_cast<Step*>(me);
      Variant v;
      s->rec->GetValue(v);
      const uint64_t ref = static_cast<uint64_t>(v.AsInt64());
      s->self->GotoRefNr(ref);
      // In force only during the callback and reset to 0 on both ways out, so an exception cannot
      // leave later reads with the reference of an old row.
      s->self->ReferenceOverride = ref;
      bool more = false;
      try {
        more = s->callback(s->object, s->data);
      } catch (...) {
        s->self->ReferenceOverride = 0;
        throw;
      }
      s->self->ReferenceOverride = 0;
      // The callback's answer goes straight back to IterateRecords, so the caller controls the
      // walk over the sort table as it would one over the table itself.
      return more;
    }
  } step{this, rec, callback, object, data};
  sort->IterateRecords(nullptr, backward, true, &Step::Visit, &step);
}

}  // namespace qr
