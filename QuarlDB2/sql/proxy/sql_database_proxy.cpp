// The database proxy: the SQL engine's view of one server database.  It
// opens tables as table proxies, keeps the statement's "#" temporary tables,
// creates and drops tables, runs transactions in the database's context,
// opens databases named by alias and caches dictionaries for the
// meta-tables.
#include "contract/served_reach.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/table_names.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/locale_table.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include <algorithm>

namespace qr {

namespace {

// CreateTable puts key and foreign key columns through this test. A blob type has no usable order
// for an index, so such a column ends the creation with an error.
bool OrderableType(TqrFieldType t) { return !qrIsBlobFieldType(t); }

// A constant default must be of the column's kind of value.
bool DefaultFitsType(TqrFieldType type, const Variant& v) {
  using FT = TqrFieldType;
  // Types with one natural kind of value are answered here. The rest fall out of the switch to the
  // numeric test below.
  switch (type) {
    case FT::qrtBoolean: return v.VarType() == varBoolean;
    case FT::qrtChar:
    case FT::qrtWideChar:
    case FT::qrtBlobMemo:
    case FT::qrtShortString:
    case FT::qrtNullString:
    case FT::qrtWideString: return v.IsText();
    case FT::qrtDate:
    case FT::qrtTime:
    case FT::qrtDateTime: return v.VarType() == varDate;
    default: break;
  }
  const auto t = static_cast<int>(type);
  // The range test counts on the enumerators from qrtByte to qrtInterval standing together. A type
  // newly placed between them is treated as a number here unless the switch answers it first.
  if ((t >= static_cast<int>(FT::qrtByte) && t <= static_cast<int>(FT::qrtInterval) && type != FT::qrtDate &&
       type != FT::qrtTime && type != FT::qrtDateTime) ||
      type == FT::qrtBCD || type == FT::qrtFmtBCD) {
    // Numeric kinds are accepted for numeric columns without comparing widths. A default too large
    // for a small integer column therefore passes this test, which looks at the kind and not at
    // the value.
    const int vt = static_cast<int>(v.VarType());
    return (vt >= 2 && vt <= 6) || (vt >= 16 && vt <= 20) || v.VarType() == varInt64 || v.VarType() == varUInt64;
  }
  // A type that neither test knows takes any default.
  return true;
}

}  // namespace

// Turns one column definition of the SQL engine into a field of the dictionary, with its locale,
// default and counter. The default is checked before AddField, so a mismatch throws while the
// dictionary is still unchanged.
TqrFieldDescriptor* qrSqlAddColumn(TqrDataDictionary& dictionary, const TqrSqlFieldDef& d) {
  // An empty value is no mismatch: it passes here, and case 1 below then makes no default
  // descriptor for it.
  if (d.DefaultKind == 1 && !d.DefaultValue.IsEmpty() && !DefaultFitsType(d.Type, d.DefaultValue))
    throw EqrSqlProxyException("Type mismatch in DEFAULT expression for field \"" + d.Name + "\"");
  TqrFieldDescriptor* f =
      dictionary.GetFieldsDescriptor()->AddField(d.Name, d.Description, d.Type, d.Units, d.Decimals, d.Required);
  f->SetHidden(d.Hidden);
  if (d.Locale) f->CreateLocaleDescriptor()->Assign(*d.Locale);
  // Kinds 3, 4 and 5 end in the same descriptor, so the dictionary no longer tells them apart. An
  // unlisted kind means the column has no default.
  switch (d.DefaultKind) {
    case 1:
      if (!d.DefaultValue.IsEmpty())
        static_cast<TqrConstDefaultValueDescriptor*>(
            f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
            ->SetValue(d.DefaultValue);
      break;
    case 2: f->CreateDefaultValueDescriptor(TqrEmptyDefaultValueDescriptor::StaticClass()); break;
    case 3:
    case 4:
    case 5: f->CreateDefaultValueDescriptor(TqrCurrentDateTimeDefaultValueDescriptor::StaticClass()); break;
    case 6: f->CreateDefaultValueDescriptor(TqrAutoGuidDefaultValueDescriptor::StaticClass()); break;
    case 7: f->CreateDefaultValueDescriptor(TqrCurrentUserDefaultValueDescriptor::StaticClass()); break;
    default: break;
  }
  // The counter settings hang on the dictionary and not on the field. Seed 1 with step 1 needs no
  // descriptor, while seed 1 with step 5 makes one, because either value differing from 1 is
  // enough.
  if (d.Type == TqrFieldType::qrtAutoInc && (d.AutoIncSeed != 1 || d.AutoIncStep != 1)) {
    auto* counter = static_cast<TqrAdvAutoIncDescriptor*>(
        dictionary.CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
    counter->SetStartValue(d.AutoIncSeed);
    counter->SetIncrement(d.AutoIncStep);
  }
  return f;
}

// The proxy works on a database handed to it. Whether it also frees that database is decided by
// OwnsDatabase, which GetDatabase sets after construction for the secondaries it opens.
TqrSqlDatabaseProxy::TqrSqlDatabaseProxy(TqrAbstractDatabase* database, int32_t dictionaryMode, uint32_t locale)
    : dictionaryMode_(dictionaryMode), database_(database), locale_(locale) {
  // A running snapshot transaction overrides the mode the caller asked for. The mode is passed on
  // to the routine dictionary and to the proxies of secondary databases, so it has to be settled
  // here. A database without a host keeps the caller's mode.
  if (SqlHostDatabase* host = qrSqlHostOf(database_))
    if (host->HostInSnapshotTransaction()) dictionaryMode_ = 3;
  // Locale 0 stands for the default locale. The date format and the separators are then fixed
  // whatever the locale says, so a date is written 2024-03-09 and a decimal 1234.5 on every
  // machine; the other settings stay the locale's own.
  formatSettings_ = qrGetFormatSettings(locale ? locale : qrGetDefaultLCID());
  formatSettings_.DateSeparator = '-';
  formatSettings_.ShortDateFormat = "yyyy-mm-dd";
  formatSettings_.DecimalSeparator = '.';
  formatSettings_.ThousandSeparator = ',';
}

// Closing happens here and not in the destructor, so the members are still whole while cursors and
// secondary databases are freed and may call back into this object.
void TqrSqlDatabaseProxy::BeforeDestruction() {
  destroying_ = true;
  Close();
  TqrObject::BeforeDestruction();
}

// For work that cannot be done without a host. Code that can go on without one, such as the
// constructor and GetLastAutoInc, asks qrSqlHostOf itself and tests for null.
SqlHostDatabase& TqrSqlDatabaseProxy::Host() {
  SqlHostDatabase* host = qrSqlHostOf(database_);
  if (!host) throw EqrSqlDatabaseProxyException(qrErrNotSupported);
  return *host;
}

// Lets go of everything held in the database before the database itself. closing_ is not reset, so
// a second call does nothing, and ForgetSecondary stays out of the way from here on.
void TqrSqlDatabaseProxy::Close() {
  if (closing_) return;
  closing_ = true;
  if (routines_) {
    // The member is cleared before the object is freed, so a call coming back during the free
    // cannot reach a half destroyed dictionary.
    TqrSqlPSMDictionary* routines = routines_;
    routines_ = nullptr;
    qr::free(routines);
  }
  while (cacheNesting_ > 0) EndDictionaryCache();
  // Secondaries and temporary cursors must go while the database is still there, since the block
  // below may free it.
  ReleaseSecondaries();
  CloseTempTables();
  // A proxy that does not own its database leaves it open. ForgetSecondary clears the flag when
  // the database is already being destroyed, which keeps it from being freed twice.
  if (OwnsDatabase && database_) {
    TqrAbstractServerObject::SafeFree(database_);
    database_ = nullptr;
  }
}

void TqrSqlDatabaseProxy::ReleaseSecondaries() {
  // Out of the list first: each database freed here tells ForgetSecondary,
  // which must find nothing half destroyed.
  auto going = std::move(secondaries_);
  // A moved-from vector is valid but its content is not specified; the clear makes sure that it is
  // empty before the first secondary goes.
  secondaries_.clear();
  going.clear();
}

// The list owns its cursors. Statements work on duplicates made by OpenTempTable, so what is freed
// here are the registered cursors themselves.
void TqrSqlDatabaseProxy::CloseTempTables() {
  for (auto& [name, cursor] : tempTables_) TqrAbstractServerObject::SafeFree(cursor);
  tempTables_.clear();
}

// Returns copies of the names, so the result stays valid when tables come and go. It can serve
// later as the list of tables to keep for CloseTempTablesExcept.
std::vector<std::string> TqrSqlDatabaseProxy::TempTableNames() const {
  std::vector<std::string> names;
  for (const auto& entry : tempTables_) names.push_back(entry.first);
  return names;
}

// Closes the temporary tables whose names are not in the list. With #a, #b and #c registered and
// #b to keep, #a and #c are freed; an empty list closes them all. Names are compared exactly.
void TqrSqlDatabaseProxy::CloseTempTablesExcept(const std::vector<std::string>& keep) {
  std::vector<TqrAbstractCursor*> going;
  // The predicate also collects the cursors, which works because it is applied once to each entry.
  // Freeing waits until the list is in order again, so no lookup can meet a freed cursor.
  std::erase_if(tempTables_, [&](const auto& e) {
    if (std::find(keep.begin(), keep.end(), e.first) != keep.end()) return false;
    going.push_back(e.second);
    return true;
  });
  for (TqrAbstractCursor* cursor : going) TqrAbstractServerObject::SafeFree(cursor);
}

// Clears what statements have left in the proxy: secondary databases and temporary tables. The
// transaction flag is only set back, no transaction is ended here. The routine dictionary and an
// open dictionary cache stay.
void TqrSqlDatabaseProxy::ResetStatementState() {
  ReleaseSecondaries();
  CloseTempTables();
  InTransaction = false;
}

// Compares pointers, so only the registered cursor matches. A duplicate handed out by
// OpenTempTable is not recognised as a temporary table's cursor.
bool TqrSqlDatabaseProxy::IsTempTableCursor(TqrAbstractCursor* cursor) const {
  return std::any_of(tempTables_.begin(), tempTables_.end(), [&](const auto& e) { return e.second == cursor; });
}

// Removes the entry without freeing the cursor; from then on its lifetime is the caller's concern.
// An unknown cursor changes nothing.
void TqrSqlDatabaseProxy::ForgetTempTableCursor(TqrAbstractCursor* cursor) {
  std::erase_if(tempTables_, [&](const auto& e) { return e.second == cursor; });
}

// ---------------------------------------------------------------------------
// Tables

TqrSqlTableProxy* TqrSqlDatabaseProxy::OpenTable(TqrSqlNode* owner, const std::string& alias,
                                                 const std::string& password, bool raiseOnError, int32_t access,
                                                 const std::string& proxyAlias, const std::string& tableName) {
  // The other database's proxy is asked with an empty alias, so the call is passed on once and
  // then handled there. GetDatabase may have to open that database first.
  if (!alias.empty())
    return GetDatabase(alias)->OpenTable(owner, "", password, raiseOnError, access, proxyAlias, tableName);
  if (tableName.empty()) throw EqrSqlDatabaseProxyException(qrErrInvalidTableName, "Empty table name");
  // The meta-tables share the "#" names with the temporary tables and are tried first. If neither
  // has the name the result is null, whatever raiseOnError says.
  if (qrIsLocalTempTableName(tableName)) {
    if (TqrSqlTableProxy* meta = OpenSystemTable(owner, tableName)) {
      meta->SetAlias(proxyAlias);
      return meta;
    }
    TqrSqlTableProxy* temp = OpenTempTable(owner, tableName);
    if (temp) temp->SetAlias(proxyAlias);
    return temp;
  }
  bool exists = false;
  // A missing table gives null, and so does a failed existence check. raiseOnError governs only
  // the opening of the cursor below, so callers must test for null even when they ask for
  // exceptions.
  if (database_->TableExists(tableName, password, exists, false) != 0 || !exists) return nullptr;
  // Access 0 reads and shares the table, 2 writes and holds it exclusively, and other values write
  // and share. CreateTable uses 2 to change a master table.
  const TqrShareMode share = access == 2 ? smExclusive : smShared;
  const TqrOpenMode open = access == 0 ? omReadOnly : omReadWrite;
  TqrAbstractCursor* cursor = nullptr;
  // The open may wait only for the time the thread has left, not for a full timeout of its own.
  int32_t r = database_->CursorOpen(cursor, tableName, password, open, share,
                                    static_cast<uint32_t>(qrGetRemainingTimeout()), false);
  if (r != 0) {
    if (!raiseOnError) return nullptr;
    throw EqrSqlDatabaseProxyException(
        r, "Unable to open cursor on table \"" + tableName + "\". Reason: " + qrOriginMarker);
  }
  // Until the proxy is built nothing else holds the cursor, so a throwing constructor must not
  // leave it open.
  try {
    return create<TqrSqlTableProxy>(owner, proxyAlias, tableName, cursor, this);
  } catch (...) {
    TqrAbstractServerObject::SafeFree(cursor);
    throw;
  }
}

// Meta-tables count as existing without being opened, and temporary names are looked up in this
// proxy's list. For a stored table a failed check is reported like a missing one.
bool TqrSqlDatabaseProxy::TableExists(const std::string& name, const std::string& password) {
  if (name.empty()) throw EqrSqlDatabaseProxyException(qrErrInvalidTableName, "Empty table name");
  if (qrIsLocalTempTableName(name)) {
    if (IsSystemTableName(name)) return true;
    return std::any_of(tempTables_.begin(), tempTables_.end(), [&](const auto& e) { return e.first == name; });
  }
  bool exists = false;
  return database_->TableExists(name, password, exists, false) == 0 && exists;
}

// Hands out a duplicate of the registered cursor, so one statement can open the same temporary
// table several times with separate positions. The registered cursor stays in the list and keeps
// the table available.
TqrSqlTableProxy* TqrSqlDatabaseProxy::OpenTempTable(TqrSqlNode* owner, const std::string& name) {
  auto it = std::find_if(tempTables_.begin(), tempTables_.end(), [&](const auto& e) { return e.first == name; });
  if (it == tempTables_.end()) return nullptr;
  TqrAbstractCursor* copy = nullptr;
  // A failed duplicate is tried once more; only two failures in a row raise the error.
  if (it->second->Duplicate(omReadWrite, copy) != 0 && it->second->Duplicate(omReadWrite, copy) != 0)
    throw EqrSqlDatabaseProxyException("Can't open temporary table \"%s\"", {name});
  try {
    TqrSqlTableProxy* proxy = create<TqrSqlTableProxy>(owner, "", name, copy, this);
    proxy->OwnsTable = true;
    return proxy;
  } catch (...) {
    TqrAbstractServerObject::SafeFree(copy);
    throw;
  }
}

// Takes over the cursor and replaces a temporary table of the same name. Callers that must not
// replace one, like CreateTable, have to check before they come here.
void TqrSqlDatabaseProxy::RegisterTempTable(const std::string& name, TqrAbstractCursor* cursor) {
  // TableExists also says yes to a meta-table, which is not in the list. Without the second test
  // DropTable would fail there with qrErrNoSuchTable.
  if (TableExists(name) && !IsSystemTableName(name)) DropTable(name);
  // Keeps the list sorted by name: with #a and #c registered, #b goes between them.
  auto it = std::lower_bound(tempTables_.begin(), tempTables_.end(), name,
                             [](const auto& e, const std::string& n) { return e.first < n; });
  tempTables_.insert(it, {name, cursor});
}

// Reports failures as a code, which lets CreateTable clean up without hiding the error it is
// handling. An empty name still throws. A meta-table is not in the list and so gives
// qrErrNoSuchTable.
int32_t TqrSqlDatabaseProxy::TryDropTable(const std::string& name) {
  if (name.empty()) throw EqrSqlDatabaseProxyException(qrErrInvalidTableName, "Empty table name");
  if (!qrIsLocalTempTableName(name)) return database_->TableDelete(name, "");
  auto it = std::find_if(tempTables_.begin(), tempTables_.end(), [&](const auto& e) { return e.first == name; });
  if (it == tempTables_.end()) return qrErrNoSuchTable;
  TqrAbstractCursor* cursor = it->second;
  tempTables_.erase(it);
  TqrAbstractServerObject::SafeFree(cursor);
  return 0;
}

void TqrSqlDatabaseProxy::DropTable(const std::string& name) {
  int32_t r = TryDropTable(name);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// Makes the plain dictionary for intermediate tables. The caller owns the result; both callers
// here put it into a qrOwned at once.
TqrDataDictionary* TqrSqlDatabaseProxy::BuildDictionary(TqrSqlFieldDefList& defs) {
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TqrSqlFieldDef& d = defs.GetItem(i);
    // Name, type, size, visibility and locale are taken over. Description, required flag, default
    // and counter are left out, so every column of such a table may hold a Null.
    TqrFieldDescriptor* f = fields->AddField(d.Name, "", d.Type, d.Units, d.Decimals, false);
    f->SetHidden(d.Hidden);
    if (d.Locale) f->CreateLocaleDescriptor()->Assign(*d.Locale);
  }
  // No key index: the dictionary keeps only its index of references.
  if (TqrMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor()) indices->SetDefaultIndex(-1);
  return dictionary.release();
}

// With no key fields the table gets no key index, and the default index stays at the -1 that
// BuildDictionary set.
TqrSqlTableProxy* TqrSqlDatabaseProxy::CreateTempTable(TqrSqlNode* owner, TqrSqlFieldDefList& fields) {
  return CreateSortTable(owner, fields, {}, "");
}

// Tells whether an existing table has the layout that these definitions would produce. Columns are
// compared by position; their names do not matter.
bool TqrSqlDatabaseProxy::TempTableFits(TqrSqlTableProxy& table, TqrSqlFieldDefList& fields) {
  if (table.GetFieldCount() != fields.GetCount()) return false;
  // The definitions are first built into a dictionary, so that units and decimals are compared as
  // the field descriptors report them and not as they were asked for.
  qrOwned<TqrDataDictionary> dictionary(BuildDictionary(fields));
  TqrFieldsDescriptor* made = dictionary->GetFieldsDescriptor();
  for (int32_t c = 0; c < fields.GetCount(); ++c) {
    TqrFieldDescriptor* want = made->GetField(c);
    TqrSqlFieldProxy* have = table.FieldAt(c);
    if (have->FieldType() != want->GetFieldType() || have->GetUnits() != want->GetUnits() ||
        have->GetDecimals() != want->GetDecimals() || have->GetLocale() != fields.GetItem(c).Locale)
      return false;
  }
  return true;
}

// Makes a nameless temporary table, with an index over the key fields if there are any. It is not
// entered in the list of temporary tables, so OpenTable cannot find it and only the returned proxy
// leads to it.
TqrSqlTableProxy* TqrSqlDatabaseProxy::CreateSortTable(TqrSqlNode* owner, TqrSqlFieldDefList& fields,
                                                       const std::vector<int32_t>& keyFields,
                                                       const std::string& indexName) {
  qrOwned<TqrDataDictionary> dictionary(BuildDictionary(fields));
  if (!keyFields.empty()) {
    TqrMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor();
    // Duplicate mode 2 allows repeated keys: rows that are equal in all the sort columns must all
    // be kept.
    TqrIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "", 2);
    auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t n : keyFields) key->AddKeyField(n);
    // Replaces the -1 of BuildDictionary, making the sort key the table's default index.
    indices->SetDefaultIndex(index->GetNumber());
  }
  TqrAbstractCursor* cursor = nullptr;
  int32_t r =
      Host().HostCreateTemporary(*dictionary, static_cast<uint32_t>(qrGetRemainingTimeout()), cursor);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  try {
    TqrSqlTableProxy* proxy = create<TqrSqlTableProxy>(owner, "", "", cursor, this);
    proxy->OwnsTable = true;
    return proxy;
  } catch (...) {
    TqrAbstractServerObject::SafeFree(cursor);
    throw;
  }
}

// Builds the complete dictionary in memory, then makes the table, then tells the masters. A bad
// locale, column, key or check definition therefore throws before there is a table to take away;
// only the step with the masters needs an undo.
void TqrSqlDatabaseProxy::CreateTable(const CreateTableArgs& a) {
  if (a.Name.empty()) throw EqrSqlDatabaseProxyException(qrErrInvalidTableName, "Empty table name");
  // A "#" name or kind 3 leads to the temporary branch at the end. Other kinds go to TableBuild.
  const bool proxyTemporary = qrIsLocalTempTableName(a.Name) || a.Kind == 3;
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  // A zero means not given and leaves the file's own setting. Without a file descriptor these
  // settings and the description are passed over.
  if (TqrFilesDescriptor* files = dictionary->GetFilesDescriptor(); files && files->Count() > 0) {
    TqrFileDescriptor* file = files->GetFile(0);
    if (a.BlockSizeCode) file->SetBlockSize(static_cast<uint8_t>(a.BlockSizeCode));
    if (a.InitialSize) file->SetInitialSize(a.InitialSize);
    if (a.GrowSize) file->SetGrowSize(a.GrowSize);
    file->SetDescription(a.Description);
  }
  if (!a.EncryptionEngine.empty()) dictionary->SetEncryptionEngine(a.EncryptionEngine);
  const bool anyFlag = std::any_of(std::begin(a.LocaleFlags), std::end(a.LocaleFlags), [](bool b) { return b; });
  // Locale ids 0 and 2048 both count as not given. With 2048 and code page 1252, for example, a
  // descriptor is made that overrides the code page and leaves the locale alone. Without a code
  // page or a flag no descriptor is made at all. Both ids are validated before the descriptor is
  // created.
  if ((a.LocaleId != 0 && a.LocaleId != 2048) || a.CodePage != 0 || anyFlag) {
    if (a.LocaleId != 0 && a.LocaleId != 2048 && !qrIsValidLocale(a.LocaleId))
      throw EqrSqlProxyException("Invalid locale id:%d", {static_cast<int32_t>(a.LocaleId)});
    if (a.CodePage != 0 && !qrIsValidCodePage(static_cast<uint32_t>(a.CodePage)))
      throw EqrSqlProxyException("Invalid code page id:%d", {a.CodePage});
    TqrLocaleDescriptor* locale = dictionary->CreateLocaleDescriptor();
    if (a.LocaleId != 0 && a.LocaleId != 2048) locale->SetLocale(a.LocaleId);
    if (a.CodePage) locale->SetOverrideCodePage(static_cast<uint16_t>(a.CodePage));
    // The position of a flag is the number of its option. A false flag is not written, so the
    // option keeps its initial state.
    for (int i = 0; i < 5; ++i)
      if (a.LocaleFlags[i]) locale->SetOption(i, true);
  }
  TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  // Columns have to come before the keys, which name them by number and are checked against the
  // field count. A null field list is allowed and adds none.
  for (int32_t i = 0; a.Fields && i < a.Fields->GetCount(); ++i) qrSqlAddColumn(*dictionary, a.Fields->GetItem(i));
  // Only the key constraints make key indices; the index of references stays.
  TqrMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor();
  indices->SetDefaultIndex(-1);
  // Separate counts for primary, plain and unique indices, in that order, each starting at 0, keep
  // the generated names apart.
  int counters[3] = {0, 0, 0};
  // The keys come as one flat list. Each key is its kind, primary flag and name position, then
  // pairs of column and descending flag, closed by -1. So 0, 1, 0, 2, 0, 0, 1, -1 is a primary key
  // over column 2 ascending and column 0 descending, named $SQL$PRIMARYKEY$INDEX#0.
  for (size_t p = 0; p < a.Keys.size();) {
    if (p + 3 > a.Keys.size()) throw EqrSqlTableProxyException(qrErrInvalidParameter, "Malformed key list");
    const int32_t kind = a.Keys[p], primaryFlag = a.Keys[p + 1], namePos = a.Keys[p + 2];
    p += 3;
    // Kind 1 becomes mode 2, which allows repeated keys; kind 2 becomes 1 and the rest 0. Unless
    // it is primary, a key of mode 0 or 1 gets a name with UNIQUE in it.
    const uint8_t duplicates = kind == 1 ? 2 : kind == 2 ? 1 : 0;
    const bool primary = primaryFlag != 0;
    std::string indexName;
    if (primary) indexName = "$SQL$PRIMARYKEY$INDEX#" + std::to_string(counters[0]++);
    else if (duplicates == 2) indexName = "$SQL$INDEX#" + std::to_string(counters[1]++);
    else indexName = "$SQL$UNIQUE$INDEX#" + std::to_string(counters[2]++);
    TqrIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", duplicates);
    (void)namePos;  // constraint names are kept with the constraints, not in the dictionary
    // Without a primary key the default index remains -1, even when other key indices exist.
    if (primary) indices->SetDefaultIndex(index->GetNumber());
    auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    // The -1 is looked for only where a column number is due. A last key without its -1 is
    // accepted, because the end of the list closes it too.
    while (p < a.Keys.size() && a.Keys[p] != -1) {
      if (p + 2 > a.Keys.size()) throw EqrSqlTableProxyException(qrErrInvalidParameter, "Malformed key list");
      const int32_t field = a.Keys[p], descending = a.Keys[p + 1];
      p += 2;
      // The number must be checked before GetField uses it below.
      if (field < 0 || field >= fields->Count())
        throw EqrSqlTableProxyException(qrErrInvalidParameter, "Key column %d out of range", {field});
      if (!OrderableType(fields->GetField(field)->FieldType()))
        throw EqrSqlTableProxyException(
            "Columns of large object type are not allowed in contexts where ordering is required: %s.",
            {fields->GetField(field)->GetName()});
      TqrKeyFieldDescriptor* k = key->AddKeyField(field);
      k->SetAscending(descending == 0);
      k->SetNullBehaviour(TqrNullBehaviour::nbTop);
    }
    ++p;  // the -1
  }
  // Foreign keys: this table's references and detail indices go into its
  // dictionary; the masters' references back are added once the table is
  // made (a reference to this table itself goes into this dictionary).
  struct MasterSide {
    std::string Master, Index;
    int32_t DeleteAction, UpdateAction;
    bool ExplicitColumns;
    std::vector<std::string> Columns;
  };
  std::vector<MasterSide> masters;
  for (size_t i = 0; i < a.ForeignKeys.size(); ++i) {
    TqrSqlForeignKeyConstraint& fk = *a.ForeignKeys[i];
    // This is the detail side, the new table pointing at its master. The opposite direction is
    // made by AddReferenceToDictionaryOf or AddReference further on.
    TqrReferenceDescriptor* ref = qrSqlNewReference(*qrGetRefIntegrityDescriptor(*dictionary), a.Name, fk.TableName);
    ref->SetTargetIndexName(fk.IndexName);
    for (int32_t c = 0; c < fk.GetColumnCount(); ++c) {
      if (fk.GetColumn(c) < 0 || fk.GetColumn(c) >= fields->Count())
        throw EqrSqlTableProxyException(qrErrInvalidParameter, "Key column %d out of range", {fk.GetColumn(c)});
      static_cast<TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(fk.GetColumn(c));
    }
    // A key holding a Null refers to no master row, so it needs none.
    ref->AddAction(&TqrTargetRequiredActionDescriptor::StaticClass())->SetNullFlag(true);
    // The constraint's position in the name keeps two foreign keys to the same master apart. The
    // same name is given to the master's reference, which ties it to this index.
    const std::string indexName = "$SQL$FOREIGNKEY$DETAIL$INDEX#" + std::to_string(i) + "$" + fk.TableName;
    // Many detail rows may refer to one master: the detail index allows
    // repeated keys.
    TqrIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", 2);
    // The key's own name finds its index for DROP CONSTRAINT.
    if (!fk.Name.empty()) index->SetUniqueName(fk.Name);
    auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    // When the statement names no referenced columns, the table's own column names stand in: a key
    // over custId alone gives a list holding custId. explicitColumns travels along, so the
    // receiver can tell such a list from one that was written out.
    std::vector<std::string> referenced = fk.ReferencedColumns;
    const bool explicitColumns = !referenced.empty();
    for (int32_t c = 0; c < fk.GetColumnCount(); ++c) {
      TqrFieldDescriptor* f = fields->GetField(fk.GetColumn(c));
      if (!OrderableType(f->FieldType()))
        throw EqrSqlTableProxyException(
            "Columns of large object type are not allowed in contexts where ordering is required: %s.",
            {f->GetName()});
      key->AddKeyField(fk.GetColumn(c));
      if (!explicitColumns) referenced.push_back(f->GetName());
    }
    // A table that refers to itself does not exist yet and cannot be opened, so its reference goes
    // into the dictionary being built.
    if (qrSameText(fk.TableName, a.Name))
      TqrSqlTableProxy::AddReferenceToDictionaryOf(a.Name, a.Name, indexName, *dictionary, fk.DeleteAction,
                                                   fk.UpdateAction, explicitColumns, referenced);
    else
      masters.push_back({fk.TableName, indexName, fk.DeleteAction, fk.UpdateAction, explicitColumns, referenced});
  }
  // The masters learn of the new table; a master that cannot takes the new
  // table away again.
  auto referMasters = [&] {
    // Runs after the table is made. The result of dropping the table is ignored, so the caller
    // sees the error that stopped the work and not one from the clean-up.
    try {
      for (const MasterSide& m : masters) {
        // Opened exclusively, because AddReference changes the master. Each master is closed
        // before the next is opened. Failure to open comes back as null and is reported with the
        // master's name.
        qrOwned<TqrSqlTableProxy> master(OpenTable(nullptr, "", "", false, 2, "", m.Master));
        if (!master)
          throw EqrSqlDatabaseProxyException(qrErrNoSuchTable, "Table \"%s\" could not be opened", {m.Master});
        master->AddReference(a.Name, m.Index, m.DeleteAction, m.UpdateAction, m.ExplicitColumns, m.Columns);
      }
    } catch (...) {
      (void)TryDropTable(a.Name);
      throw;
    }
  };
  if (!a.Checks.empty()) {
    // Existing validations are extended; a new descriptor is made only if the dictionary has none.
    TqrFieldsValidationsDescriptor* validations = fields->GetValidationsDescriptor();
    if (!validations) validations = fields->CreateValidationsDescriptor(TqrFieldsValidationsDescriptor::StaticClass());
    for (size_t i = 0; i < a.Checks.size(); ++i) {
      // The number is the position among all the checks, named ones included. If the first check
      // is named and the second is not, the second becomes $SQL$DEFAULTCHECK1.
      const std::string name = a.Checks[i].Name.empty() ? "$SQL$DEFAULTCHECK" + std::to_string(i) : a.Checks[i].Name;
      auto* check = static_cast<TqrSqlCheckValidationDescriptor*>(
          validations->AddValidation(name, &TqrSqlCheckValidationDescriptor::StaticClass()));
      // A rule of the server: the engine checks it on every insert and change.
      check->SetApplyAt(qrApplyAtServer);
      check->SetCheckCondition(TqrWideString(a.Checks[i].Expression));
      // The message quotes the condition and not the constraint's name: qty > 0 gives CHECK
      // CONSTRAINT "qty > 0" failed.
      check->SetErrorMessage("CHECK CONSTRAINT \"" + qrWideToUtf8(a.Checks[i].Expression) + "\" failed");
    }
  }
  if (proxyTemporary) {
    if (IsSystemTableName(a.Name)) throw EqrSqlProxyException("\"%s\" is a reserved table name", {a.Name});
    // This test has to stand before RegisterTempTable, which would quietly replace the existing
    // table.
    if (TableExists(a.Name)) throw EqrSqlProxyException("Temporary table \"%s\" already exists", {a.Name});
    TqrAbstractCursor* cursor = nullptr;
    int32_t r = Host().HostCreateTemporary(*dictionary, static_cast<uint32_t>(qrGetRemainingTimeout()), cursor);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
    // From here the list owns the cursor, and the clean-up in referMasters can find the table by
    // its name.
    RegisterTempTable(a.Name, cursor);
    referMasters();
    return;
  }
  // Kind 3 has already left by the temporary branch. The clamp keeps other values within the
  // scopes 0 to 2, so -1 becomes 0 and 5 becomes 2.
  int32_t r = database_->TableBuild(false, a.Name, a.Password, dictionary.get(),
                                    static_cast<TqrTableScope>(std::clamp(a.Kind, 0, 2)), a.AllowReservedName);
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
  referMasters();
}

// Made on first use and kept until Close, across ResetStatementState.
TqrSqlPSMDictionary* TqrSqlDatabaseProxy::RoutineDictionary() {
  if (!routines_) routines_ = create<TqrSqlPSMDictionary>(this, dictionaryMode_);
  return routines_;
}

// ---------------------------------------------------------------------------
// Databases by alias

TqrSqlDatabaseProxy* TqrSqlDatabaseProxy::GetDatabase(const std::string& alias) {
  if (alias.empty()) return this;
  // The database's own alias: the one whose folder is this database's.
  std::string own, aliasPath;
  TqrAbstractSession* session = database_->GetSession();
  // Naming this database by its own alias must lead back to this proxy, or the statement would
  // miss its temporary tables and open the same folder a second time. If either path cannot be
  // found, the alias is treated as another database.
  if (database_->GetPath(own) == 0 && session->AliasGetPath(alias, aliasPath) == 0 && aliasPath == own) return this;
  // An alias already opened gives the same proxy again. The match is by the alias text and not by
  // folder.
  for (const auto& s : secondaries_)
    if (s->AliasName() == alias) return s->Proxy();
  TqrAbstractDatabase* opened = nullptr;
  // The secondary is opened in this database's transaction context, so Commit and Rollback here
  // cover the work done there as well.
  int32_t r = session->DatabaseOpen(opened, "Name", alias, database_->GetTransContext(), omReadWrite, smShared,
                                    database_->GetTimeout());
  if (r != 0) {
    // A served client names by path only what its aliases grant.
    std::string path = alias;
    // The text is tried as a path only after it failed as a name. The check comes before the open,
    // and a refusal is the error that gets raised.
    r = qrCheckServedPath(*session, path);
    if (r == 0)
      r = session->DatabaseOpen(opened, "Path", path, database_->GetTransContext(), omReadWrite, smShared,
                                database_->GetTimeout());
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
  }
  TqrSqlDatabaseProxy* proxy = nullptr;
  try {
    proxy = create<TqrSqlDatabaseProxy>(opened, dictionaryMode_, locale_);
  } catch (...) {
    TqrAbstractServerObject::SafeFree(opened);
    throw;
  }
  // Set before the proxy enters the list, so that closing the secondary also closes the database
  // opened for it.
  proxy->OwnsDatabase = true;
  secondaries_.emplace_back(create<TqrSqlSecondaryDatabase>(proxy, alias));
  // The extender links itself into the database, which frees it.
  create<TqrSqlSecondaryDatabaseWatch>(opened, this);
  return proxy;
}

void TqrSqlDatabaseProxy::ForgetSecondary(TqrAbstractDatabase* database) {
  // While this proxy closes, it frees its secondaries itself.
  if (closing_) return;
  // The dying database is all that is known here, so the entry is found by its pointer and not by
  // its alias.
  auto it = std::find_if(secondaries_.begin(), secondaries_.end(),
                         [&](const auto& s) { return s->Proxy()->Database() == database; });
  if (it == secondaries_.end()) return;
  // The database is already on its way out: its proxy lets go of what it
  // holds in it and leaves the database to its destruction.
  (*it)->Proxy()->OwnsDatabase = false;
  secondaries_.erase(it);
}

// ---------------------------------------------------------------------------
// Transactions

int32_t TqrSqlDatabaseProxy::StartTransaction(bool snapshot, bool implicit) {
  return Host().HostTransactionStart(false, snapshot, implicit, {});
}

// Starts a transaction over the given tables. With no tables it starts a snapshot one instead, the
// second argument being the snapshot flag as in StartTransaction. The first entry decides between
// the two; later null entries are skipped. returnCode chooses between handing back a failure of
// the start and throwing it.
int32_t TqrSqlDatabaseProxy::StartTransactionWith(const std::vector<TqrSqlTableProxy*>& proxies, bool implicit,
                                                  bool returnCode) {
  int32_t r;
  if (!proxies.empty() && proxies.front()) {
    std::vector<TqrAbstractCursor*> cursors;
    for (TqrSqlTableProxy* p : proxies)
      if (p) cursors.push_back(p->GetCursor());
    r = Host().HostTransactionStart(false, false, implicit, cursors);
  } else {
    r = Host().HostTransactionStart(false, true, implicit, {});
  }
  if (r != 0 && !returnCode) throw EqrSqlDatabaseProxyException(r);
  return r;
}

// The commit is tried only if the level can be read; the error of either step is thrown.
void TqrSqlDatabaseProxy::Commit() {
  int32_t level = 0;
  int32_t r = database_->GetTransContext()->TransactionGetLevel(level);
  if (r == 0) r = database_->GetTransContext()->TransactionCommit();
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

void TqrSqlDatabaseProxy::Rollback() {
  int32_t level = 0;
  int32_t r = database_->GetTransContext()->TransactionGetLevel(level);
  if (r == 0) r = database_->GetTransContext()->TransactionRollback();
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// Gives a statement a level of its own, so that its failure can be undone separately. Failures to
// start come back as codes. depth receives the level just opened and must be kept for
// RollbackStatementLevel.
int32_t TqrSqlDatabaseProxy::StartStatementLevel(const std::vector<TqrSqlTableProxy*>& tables, int32_t& depth) {
  depth = 0;
  // What an earlier statement's failure left pending was reported with it;
  // an error of this statement must not be told as a sequel of that one.
  EqrBaseException::SetPendingError(0, {});
  // Within a transaction the statement gets a further explicit level. Otherwise an implicit
  // transaction is started over the statement's tables.
  const int32_t r = InTransaction ? StartTransaction(false, false) : StartTransactionWith(tables, true, true);
  if (r != 0) return r;
  TqrAbstractTransContext* context = database_->GetTransContext();
  // Without its depth the caller could not undo the new level, so it is rolled back at once and
  // not left open.
  if (const int32_t g = context->TransactionGetLevel(depth)) {
    (void)context->TransactionRollback();
    return g;
  }
  return 0;
}

void TqrSqlDatabaseProxy::CommitStatementLevel() { Commit(); }

// Undoes the statement's level and whatever was opened above it. If the statement began at depth 2
// and failed at level 3, levels 3 and 2 are rolled back and level 1 stays. A failing rollback ends
// the loop, which would otherwise never finish. The pending error is saved first and put back
// last, because the rollbacks may overwrite it.
void TqrSqlDatabaseProxy::RollbackStatementLevel(int32_t depth) {
  const auto pending = EqrBaseException::GetPendingError();
  TqrAbstractTransContext* context = database_->GetTransContext();
  int32_t level = 0;
  while (context->TransactionGetLevel(level) == 0 && level >= depth)
    if (context->TransactionRollback() != 0) break;
  EqrBaseException::SetPendingError(pending.first, pending.second);
}

// ---------------------------------------------------------------------------
// Other services

void TqrSqlDatabaseProxy::GetLastAutoInc(Variant& value) {
  // Zero means that no value is known. The proxy's own value goes before the host's, and if both
  // are zero the result is Null.
  uint32_t v = lastAutoInc_;
  if (v == 0)
    if (SqlHostDatabase* host = qrSqlHostOf(database_)) v = host->HostGetLastAutoInc();
  value = v == 0 ? Variant::Null() : Variant(v);
}

std::string TqrSqlDatabaseProxy::GetCurrentUser() { return database_->GetSession()->GetUserName(); }

// Passwords go to the session and not to this proxy, so they last until they are removed. The
// result is ignored: one that the session refuses raises no error here.
void TqrSqlDatabaseProxy::AddPasswords(const std::vector<std::string>& passwords) {
  for (const std::string& p : passwords) (void)database_->GetSession()->PasswordAdd(p);
}

void TqrSqlDatabaseProxy::RemovePasswords(const std::vector<std::string>& passwords) {
  for (const std::string& p : passwords) (void)database_->GetSession()->PasswordRemove(p);
}

// Clears the whole session's passwords, including those that AddPasswords did not put there.
void TqrSqlDatabaseProxy::RemoveAllPasswords() { (void)database_->GetSession()->PasswordRemoveAll(); }

// Calls may nest, and the outermost pair makes and frees the cache. After two Begins one End
// leaves the count at 1 and the cache alive; the second End frees it.
void TqrSqlDatabaseProxy::BeginDictionaryCache() {
  if (cacheNesting_++ == 0) cache_.reset(create<TqrSqlDictionaryCache>(database_));
}

// Works only between BeginDictionaryCache and its matching end; outside them it throws.
TqrDataDictionary* TqrSqlDatabaseProxy::GetCachedDictionary(const std::string& tableName) {
  if (!cache_) throw EqrSqlDatabaseProxyException(qrErrInvalidParameter, "No dictionary cache is open");
  return cache_->GetDictionary(tableName);
}

// The count is tested before it is lowered, so an End too many throws and cannot make it negative.
// Close relies on this method to run down levels left open.
void TqrSqlDatabaseProxy::EndDictionaryCache() {
  if (cacheNesting_ <= 0) throw EqrSqlDatabaseProxyException(qrErrInvalidParameter, "No dictionary cache is open");
  if (--cacheNesting_ == 0) cache_.reset();
}

}  // namespace qr
