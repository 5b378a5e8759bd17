// Proxy support that reaches across tables: the field-name index shared by
// every proxy over one server table, reading a column from a grouping key,
// and the questions DROP TABLE and ALTER TABLE ask before removing what
// another table may rely on.
//
// Invariants:
//   1. A name index is made once per shared table and never changed; the
//      table's going frees it, and the extender stays (with no index) so that
//      no second index is made for a table on its way out.
//   2. A group state reads keys only within the grouping index's key length
//      (the key engine's rule for keys handed in from outside).
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/qrllUtils.h"
#include "sql/proxy/qrsqlProxies.h"
#include <algorithm>
#include <atomic>
#include <mutex>

namespace qr {

// ---------------------------------------------------------------------------
// Field-name index

namespace {

TqrEngineExtenderOwner& FieldNameIndexOwner() {
  static TqrEngineExtenderOwner owner;
  return owner;
}

bool NameBefore(const std::pair<std::string, int32_t>& entry, std::string_view name) {
  return qrCompareText(entry.first, name) < 0;
}

}  // namespace

int32_t TqrSqlFieldNameIndex::Find(std::string_view name) const {
  auto it = std::lower_bound(Entries.begin(), Entries.end(), name, NameBefore);
  return it != Entries.end() && qrSameText(it->first, name) ? it->second : -1;
}

TqrSqlFieldProxyListExtender::TqrSqlFieldProxyListExtender(TqrExtendableServerObject* table,
                                                           TqrSqlTableProxy* proxy)
    : TqrBaseEngineExtender(&FieldNameIndexOwner(), table), index_(std::make_unique<TqrSqlFieldNameIndex>()) {
  const int32_t n = proxy->GetFieldCount();
  index_->Entries.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) index_->Entries.emplace_back(proxy->FieldAt(i)->GetName(), i);
  // Stable, so that names equal without case keep field order and the
  // search finds the first, as the proxy's own list does.
  std::stable_sort(index_->Entries.begin(), index_->Entries.end(),
                   [](const auto& a, const auto& b) { return qrCompareText(a.first, b.first) < 0; });
}

void TqrSqlFieldProxyListExtender::BeforeDestruction() {
  index_.reset();
  TqrBaseEngineExtender::BeforeDestruction();
}

int32_t TqrSqlFieldProxyListExtender::Notify(uint8_t action, bool before, TqrNotifyArgs) {
  if (action == qreaDestroying && before) index_.reset();
  return 0;
}

const TqrSqlFieldNameIndex* TqrSqlFieldProxyListExtender::GetNameIndex(TqrSqlTableProxy* proxy) {
  SqlHostCursor* host = proxy && proxy->GetCursor() ? qrSqlHostOf(proxy->GetCursor()) : nullptr;
  TqrExtendableServerObject* table = host ? host->HostSharedTable() : nullptr;
  return table ? GetNameIndexOf(table, proxy) : nullptr;
}

const TqrSqlFieldNameIndex* TqrSqlFieldProxyListExtender::GetNameIndexOf(TqrExtendableServerObject* table,
                                                                         TqrSqlTableProxy* proxy) {
  if (!proxy || !proxy->GetCursor())
    throw EqrSqlProxyException(qrErrInvalidParameter, "A field-name index needs a table proxy with a cursor");
  // Proxies of several sessions may ask at once: one index per table.
  static std::mutex making;
  std::lock_guard<std::mutex> guard(making);
  if (auto* found = table->FindExtender<TqrSqlFieldProxyListExtender>()) return found->index_.get();
  // The extender links itself into the table, which frees it.
  return create<TqrSqlFieldProxyListExtender>(table, proxy)->index_.get();
}

TqrSqlFieldProxy* TqrSqlTableProxy::FieldByName(std::string_view name) {
  if (!OwnsTable && !MetaTable) {
    if (const TqrSqlFieldNameIndex* index = TqrSqlFieldProxyListExtender::GetNameIndex(this)) {
      const int32_t at = index->Find(name);
      // A cursor opened before a restructure keeps its own fields: trust a
      // hit only when the proxy has that field under that name.
      if (at >= 0 && at < GetFieldCount() && qrSameText(FieldAt(at)->GetName(), name)) return FieldAt(at);
    }
  }
  for (const auto& f : fields_)
    if (qrSameText(f->GetName(), name)) return f.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Grouping keys

TqrSqlGroupState::~TqrSqlGroupState() = default;

int32_t TqrSqlGroupState::SegmentOf(std::string_view fieldName) const {
  if (!index_) return -1;
  auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index_->GetKeyDescriptor());
  if (!key) return -1;
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
    TqrFieldDescriptor* field = key->GetKeyField(i)->GetFieldDescriptor();
    if (field && qrSameText(field->GetName(), fieldName)) return i;
  }
  return -1;
}

void TqrSqlGroupState::ReadSegment(int32_t position, Variant& value) {
  if (!HasGroupingKey()) throw EqrSqlProxyException(qrErrInvalidParameter, "No grouping key to read");
  if (!engine_) engine_.reset(TqrBaseKeyEngine::CreateForDescriptor(*index_->GetKeyDescriptor()));
  engine_->KeyToVariant(key_, position, value);
}

void TqrSqlFieldProxy::GetValue(TqrSqlGroupState* group, Variant& value) {
  if (!group || !group->HasGroupingKey()) {
    GetValue(value);
    return;
  }
  const std::string name = GetName();
  const int32_t segment = group->SegmentOf(name);
  if (segment < 0)
    throw EqrSqlFieldProxyException("Referenced field \"" + name + "\" must be in the grouping list.");
  group->ReadSegment(segment, value);
}

// ---------------------------------------------------------------------------
// References between tables

namespace {

std::atomic<TqrSqlCheckReferenceQuestion> checkQuestion{nullptr};

// Some check constraint of the dictionary reads the table (or its column).
bool ChecksReference(TqrDataDictionary& dictionary, std::string_view table, std::string_view column) {
  const TqrSqlCheckReferenceQuestion question = checkQuestion.load();
  TqrFieldsValidationsDescriptor* rules = dictionary.GetFieldsDescriptor()->GetValidationsDescriptor();
  if (!question || !rules) return false;
  for (int32_t i = 0; i < rules->Count(); ++i)
    if (auto* check = dynamic_cast<TqrSqlCheckValidationDescriptor*>(rules->GetValidation(i)))
      if (question(std::u16string(check->GetCheckCondition()), table, column)) return true;
  return false;
}

bool RequiresRowsOf(TqrSqlDatabaseProxy* database, TqrDataDictionary& dictionary, std::string_view tableName) {
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(dictionary);
  if (!refs || refs->Count() == 0 || !database) return false;
  qrOwned<TqrDataDictionary> target(qrNewDataDictionary());
  // A table that cannot be read is one no reference can require.
  if (database->Database()->TableGetDictionary(tableName, "", target.get()) != 0) return false;
  TqrMainIndicesDescriptor* indices = target->GetIndicesDescriptor();
  for (int32_t r = 0; r < refs->Count(); ++r) {
    TqrReferenceDescriptor* ref = refs->GetReference(r);
    if (!qrSameText(ref->GetTargetCursor()->GetTargetTableName(), tableName)) continue;
    if (indices->GetIndexNumber(ref->GetTargetIndexName()) < 0) continue;
    for (int32_t a = 0; a < ref->ActionCount(); ++a)
      if (ref->GetAction(a)->Is<TqrTargetRequiredActionDescriptor>()) return true;
  }
  return false;
}

// Some foreign key of the dictionary refers to the table's column: the
// column is a segment of the key index on the table it requires a row of.
bool RequiresColumnOf(TqrSqlDatabaseProxy* database, TqrDataDictionary& dictionary, std::string_view tableName,
                      std::string_view columnName) {
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(dictionary);
  if (!refs || refs->Count() == 0 || !database) return false;
  qrOwned<TqrDataDictionary> target(qrNewDataDictionary());
  if (database->Database()->TableGetDictionary(tableName, "", target.get()) != 0) return false;
  TqrMainIndicesDescriptor* indices = target->GetIndicesDescriptor();
  for (int32_t r = 0; r < refs->Count(); ++r) {
    TqrReferenceDescriptor* ref = refs->GetReference(r);
    if (!qrSameText(ref->GetTargetCursor()->GetTargetTableName(), tableName)) continue;
    const int32_t at = indices->GetIndexNumber(ref->GetTargetIndexName());
    if (at < 0) continue;
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(indices->GetIndex(at)->GetKeyDescriptor());
    for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k) {
      TqrFieldDescriptor* field = key->GetKeyField(k)->GetFieldDescriptor();
      if (field && qrSameText(field->GetName(), columnName)) return true;
    }
  }
  return false;
}

}  // namespace

void qrSqlSetCheckReferenceQuestion(TqrSqlCheckReferenceQuestion question) { checkQuestion.store(question); }

bool TqrSqlTableProxy::ReferencesTable(std::string_view tableName) {
  return RequiresRowsOf(database_, *Dictionary(), tableName) || ChecksReference(*Dictionary(), tableName, {});
}

bool TqrSqlTableProxy::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (columnName.empty()) return false;
  return RequiresColumnOf(database_, *Dictionary(), tableName, columnName) ||
         ChecksReference(*Dictionary(), tableName, columnName);
}

namespace {

// A file of the folder that no cursor can open as a table: it enforces no
// reference, so it cannot hold up a change to another table.
bool IsUnreadableTableFile(int32_t code) {
  return code == qrErrCannotOpenFile || (code >= qrErrCorruptHeader && code <= qrErrCorruptIndex);
}

// Asks every other table of the database, one open proxy at a time.
template <class Ask>
bool FindReferencingTable(TqrSqlDatabaseProxy& database, const std::string& tableName, std::string& referencing,
                          Ask ask) {
  TqrStrings names;
  const int32_t r = database.Database()->TableGetList(names);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  for (const std::string& name : names) {
    if (name.find("$SQL$") != std::string::npos || qrSameText(name, tableName)) continue;
    qrOwned<TqrSqlTableProxy> proxy;
    try {
      proxy.reset(database.OpenTable(nullptr, "", "", true, 0, "", name));
    } catch (const EqrBaseException& e) {
      if (!IsUnreadableTableFile(e.ErrorCode)) throw;
      continue;
    }
    // A table that cannot be read (a password, or gone since the list was
    // read) might be the one that refers: refuse rather than guess.
    if (!proxy)
      throw EqrSqlDatabaseProxyException(qrErrNoSuchTable, "Table \"%s\" could not be opened", {name});
    if (ask(*proxy)) {
      referencing = name;
      return true;
    }
  }
  return false;
}

}  // namespace

bool TqrSqlDatabaseProxy::FindTableReferencing(const std::string& tableName, std::string& referencing) {
  return FindReferencingTable(*this, tableName, referencing,
                              [&](TqrSqlTableProxy& other) { return other.ReferencesTable(tableName); });
}

bool TqrSqlDatabaseProxy::FindTableReferencingColumn(const std::string& tableName, const std::string& columnName,
                                                     std::string& referencing) {
  return FindReferencingTable(*this, tableName, referencing, [&](TqrSqlTableProxy& other) {
    return other.ReferencesColumn(tableName, columnName);
  });
}

}  // namespace qr
