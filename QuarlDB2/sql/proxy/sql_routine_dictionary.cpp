// The stored-routine dictionary: the routine tables' layouts, their
// creation, opening and name-column conversion, and the operations on their
// rows.  The statement trees are written and read by the callers; only the
// reference questions read them here.
#include "sql/proxy/sql_routine_dictionary.h"
#include "dictionary/field_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlViews.h"
#include <cstring>

namespace qr {
namespace {

// One row of fixed text per routine kind, so that the code below can serve all four kinds without
// branching on them. The pointers are to string literals, so nothing here is allocated or freed.
struct RoutineTableInfo {
  const char* Table;
  const char* Noun;        // as the messages name an entry: "Function", "Procedure", ...
  const char* NameText;    // the Name column's description
  const char* SourceText;  // the Source column's description
  const char* FileText;    // the table file's description
  // RequireTable throws this when the kind has no open table.
  const char* MissingTable;
  const char* NotFound;    // the drop's message for a missing name
};

// Indexed by the integer value of TqrSqlRoutineKind, as tables_ is in OpenTables. The rows must
// stay in the enum's order, and a new kind needs its row here, or Info returns another kind's
// table name and messages.
const RoutineTableInfo kRoutineTables[4] = {
    {"$SQL$FUNCTIONS", "Function", "The name of the function", "The SQL source block the function was defined with",
     "Functions", "No function table exists for this databaset", "Function %s was not found"},
    {"$SQL$PROCEDURES", "Procedure", "The name of the stored procedure",
     "The SQL source block the procedure was defined with", "Stored procedures",
     "No stored procedure table exists for this databaset", "Procedure %s was not found"},
    {"$SQL$VIEWS", "View", "The name of the view", "The SQL source block the view was defined with", "Views",
     "No view table is available for this database", "View %s was not found"},
    {"$SQL$TRIGGERS", "Trigger", "The name of the trigger", "The SQL source block the trigger was defined with",
     "Triggers", "No trigger table is available for this database", "Trigger %s was not found"},
};

const RoutineTableInfo& Info(TqrSqlRoutineKind kind) { return kRoutineTables[static_cast<int32_t>(kind)]; }

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass through untouched. Load
// uses it to turn the noun "Function" into "function" inside a sentence.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The layout of a routine table: the four share Name, Description, Code,
// Source and Filler; triggers add Target after Name and Order and Disabled
// before Filler.
void AddLayout(TqrSqlFieldDefList& defs, TqrSqlRoutineKind kind) {
  using T = TqrFieldType;
  const RoutineTableInfo& info = Info(kind);
  auto add = [&](const char* name, T type, int32_t units, bool required, const char* description) {
    TqrSqlFieldDef& d = defs.Add(name, type, units, 0);
    d.Required = required;
    d.Description = description;
  };
  // The width of 128 is repeated in ConvertNameColumns. Change both together, or converted tables
  // and newly made ones will differ.
  add("Name", T::qrtNullString, 128, true, info.NameText);
  if (kind == TqrSqlRoutineKind::Trigger)
    add("Target", T::qrtNullString, 128, true, "The name of the target table for the trigger");
  add("Description", T::qrtWideString, 128, false, "A descriptive explanation");
  add("Code", T::qrtBlob, 0, false, "The actual code");
  add("Source", T::qrtBlobWideMemo, 0, false, info.SourceText);
  if (kind == TqrSqlRoutineKind::Trigger) {
    add("Order", T::qrtWord32, 4, false, "Firing order. Zero is first. Placeholder - not currently utilized.");
    add("Disabled", T::qrtBoolean, 1, false,
        "When true, prevents the trigger from firing. Placeholder - not currently utilized.");
  }
  add("Filler", T::qrtByteArray, 16, false, "Empty spaced for future enhancements");
}

// The columns that must hold names as null-terminated text.
std::vector<std::string> NameColumns(TqrSqlRoutineKind kind) {
  // ConvertNameColumns throws if a column listed here is absent from the table, so each name must
  // also appear in AddLayout for that kind.
  if (kind == TqrSqlRoutineKind::Trigger) return {"Name", "Target"};
  return {"Name"};
}

// Makes the index when the table lacks it, and makes it current.
void EnsureIndex(TqrSqlTableProxy& table, const std::string& name, const std::string& column, uint8_t duplicates,
                 bool primary) {
  // The index is left current on purpose: after several calls the last one decides which index the
  // table rests on.
  if (!table.IndexExists(name)) table.AddIndex(name, {column}, duplicates, primary, true);
  table.SwitchToIndex(name);
}

// The node class a kind's "Code" holds.
const ClassInfo& CreateClass(TqrSqlRoutineKind kind) {
  switch (kind) {
    case TqrSqlRoutineKind::Function: return TqrSqlCREATEFUNC::StaticClass();
    case TqrSqlRoutineKind::Procedure: return TqrSqlCREATEPROC::StaticClass();
    case TqrSqlRoutineKind::View: return TqrSqlCREATEVIEW::StaticClass();
    // Leaves the switch for the return below it, which gives the function a value on every path.
    case TqrSqlRoutineKind::Trigger: break;
  }
  return TqrSqlCREATETRIGGER::StaticClass();
}

// Null and empty both come back as an empty string, so a caller cannot tell them apart.
std::u16string WideValue(TqrSqlFieldProxy* field) {
  Variant v;
  field->GetValue(v);
  return v.IsEmptyOrNull() ? std::u16string() : v.AsWideString();
}

}  // namespace

const char* TqrSqlPSMDictionary::TableName(TqrSqlRoutineKind kind) { return Info(kind).Table; }

// Builds the resolvers and then, unless disabled, opens the tables. An error from OpenTables
// leaves the constructor, so an enabled dictionary that exists has been through the whole of
// OpenTables.
TqrSqlPSMDictionary::TqrSqlPSMDictionary(TqrSqlDatabaseProxy* database, int32_t mode)
    : database_(database), mode_(mode) {
  // A mode outside the known range turns the dictionary off instead of failing.
  if (mode_ < dmPersistant || mode_ > dmDisabled) mode_ = dmDisabled;
  // The resolvers come first, whatever the mode: a disabled dictionary still
  // resolves the built-in functions through its hub.
  hub_.reset(create<TqrDatabaseResolverHub>(nullptr));
  triggers_.reset(create<TqrTriggerResolver>(nullptr));
  storedProcs_.reset(create<TqrStoredProcsResolver>(nullptr));
  hub_->SetDatabase(database_);
  triggers_->SetDatabase(database_);
  storedProcs_->SetDatabase(database_);
  hub_->AddResolver(storedProcs_.get());
  hub_->AttachDatabase(database_);
  if (mode_ != dmDisabled) OpenTables();
}

// The hub goes first because it was given a plain pointer to storedProcs_. The tables are then all
// detached from their owner before the first of them is freed.
void TqrSqlPSMDictionary::BeforeDestruction() {
  hub_.reset();
  triggers_.reset();
  storedProcs_.reset();
  for (auto& table : tables_)
    if (table) table->ClearOwner();
  for (auto& table : tables_) table.reset();
  TqrObject::BeforeDestruction();
}

// The depth is raised only once the padlock is held, and Unlock lowers it before letting go, so
// the count changes only under the padlock.
void TqrSqlPSMDictionary::Lock() {
  padlock_.Lock();
  ++lockDepth_;
}

// A call without a matching Lock throws before the padlock is touched.
void TqrSqlPSMDictionary::Unlock() {
  if (lockDepth_ <= 0) throw EqrSqlPSMException(qrErrInvalidParameter, "The routine dictionary is not locked");
  --lockDepth_;
  padlock_.Unlock();
}

// The row operations share one cursor per table and move its position, range and current index.
// The lock has to be held across them, or two callers would disturb each other's place in the
// table.
void TqrSqlPSMDictionary::CheckLocked() const {
  if (lockDepth_ <= 0) throw EqrSqlPSMException(qrErrInvalidParameter, "The routine dictionary is not locked");
}

// For operations that cannot do their work without the tables. The questions (Exists, GetNames,
// GetInfo and the reference searches) do not call it: with the dictionary disabled they answer as
// if there were no routines.
void TqrSqlPSMDictionary::CheckEnabled() const {
  if (mode_ == dmDisabled) throw EqrSqlPSMException(qrErrNotSupported);
}

// Turns a missing table into the kind's own message. An enabled dictionary can lack a table when
// OpenTables found a read-only database that did not hold it.
TqrSqlTableProxy& TqrSqlPSMDictionary::RequireTable(TqrSqlRoutineKind kind) {
  TqrSqlTableProxy* table = Table(kind);
  if (!table) throw EqrSqlPSMException(qrErrNoSuchTable, Info(kind).MissingTable);
  return *table;
}

// ---------------------------------------------------------------------------
// Tables

TqrSqlTableProxy* TqrSqlPSMDictionary::OpenRoutineTable(const std::string& name, bool& readOnly) {
  // Tries to open for writing, then for reading only. Any failure of the first attempt leads to
  // the second, so the error reported is that of the second. The caller owns the proxy returned,
  // and readOnly tells it which attempt succeeded.
  TqrAbstractDatabase* db = database_->Database();
  TqrAbstractCursor* cursor = nullptr;
  const auto timeout = static_cast<uint32_t>(qrGetRemainingTimeout());
  // A database open for reading only gives read-only cursors.
  int32_t r = db->CursorOpen(cursor, name, "", omReadWrite, smShared, timeout, true);
  readOnly = r != 0;
  if (r != 0) r = db->CursorOpen(cursor, name, "", omReadOnly, smShared, timeout, true);
  if (r != 0)
    throw EqrSqlDatabaseProxyException(r, "Unable to open cursor on table \"" + name + "\". Reason: " +
                                              qrOriginMarker);
  // Until the proxy exists nothing else owns the cursor, so a failed construction must free it
  // here.
  try {
    return create<TqrSqlTableProxy>(nullptr, "", name, cursor, database_);
  } catch (...) {
    TqrAbstractServerObject::SafeFree(cursor);
    throw;
  }
}

// Only ever sets readOnly to true, so the caller must start it at false. On return with it still
// false the table exists, made here or by someone else.
void TqrSqlPSMDictionary::CreateRoutineTable(TqrSqlRoutineKind kind, bool& readOnly) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  AddLayout(*defs, kind);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = Info(kind).Table;
  args.Kind = mode_;
  args.Description = Info(kind).FileText;
  args.BlockSizeCode = 0;
  args.InitialSize = 4;
  args.GrowSize = 1;
  // A plain pointer: defs keeps ownership and must live until CreateTable has returned.
  args.Fields = defs.get();
  args.AllowReservedName = true;
  try {
    database_->CreateTable(args);
  } catch (const EqrBaseException& e) {
    // A read-only database keeps the table unavailable; another proxy on
    // the same folder may have made it meanwhile.
    if (e.GetErrorCode() == qrErrDatabaseReadOnly) {
      readOnly = true;
      return;
    }
    // An existing table counts as success, and OpenTables goes on to open it.
    if (e.GetErrorCode() != qrErrTableExists) throw;
  }
}

// Takes each kind through the same steps: create the table if missing, otherwise convert its name
// columns, then open the proxy that stays in tables_ and settle its indices. Conversion comes
// before that lasting open, and its own proxies are closed by then.
void TqrSqlPSMDictionary::OpenTables() {
  static const TqrSqlRoutineKind kOrder[] = {TqrSqlRoutineKind::Procedure, TqrSqlRoutineKind::View,
                                             TqrSqlRoutineKind::Function, TqrSqlRoutineKind::Trigger};
  TqrAbstractDatabase* db = database_->Database();
  for (TqrSqlRoutineKind kind : kOrder) {
    const std::string name = Info(kind).Table;
    bool exists = false;
    int32_t r = db->TableExists(name, "", exists, true);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
    if (!exists) {
      bool readOnly = false;
      CreateRoutineTable(kind, readOnly);
      // The slot in tables_ stays empty. Exists then answers false and GetNames gives an empty
      // list, while Load, AddEnd and Drop throw through RequireTable.
      if (readOnly) continue;
    } else {
      ConvertNameColumns(kind);
    }
    qrOwned<TqrSqlTableProxy>& table = tables_[static_cast<int32_t>(kind)];
    bool readOnly = false;
    table.reset(OpenRoutineTable(name, readOnly));
    try {
      // Comes before ixName so that ixName ends up current, which is what Find looks for.
      if (kind == TqrSqlRoutineKind::Trigger) EnsureIndex(*table, "ixTarget", "Target", 2, false);
      EnsureIndex(*table, "ixName", "Name", 0, true);
    } catch (const EqrBaseException& e) {
      // A table that cannot be written keeps the indices it has; names are
      // then looked up by reading the rows.
      if (!readOnly && e.GetErrorCode() != qrErrDatabaseReadOnly && e.GetErrorCode() != qrErrTableReadOnly) throw;
      // Needed when making ixTarget failed: the error skipped the ixName call above, so a trigger
      // table that already has ixName would otherwise not have it current.
      if (table->IndexExists("ixName")) table->SwitchToIndex("ixName");
    }
  }
}

// Opens the table afresh for each column and closes it before the next, so the proxy used for
// Target is opened after any change made to Name.
void TqrSqlPSMDictionary::ConvertNameColumns(TqrSqlRoutineKind kind) {
  const std::string name = Info(kind).Table;
  for (const std::string& column : NameColumns(kind)) {
    bool readOnly = false;
    qrOwned<TqrSqlTableProxy> table(OpenRoutineTable(name, readOnly));
    TqrSqlFieldProxy* field = table->FieldByName(column);
    if (!field) throw EqrSqlPSMException("Internal error. System table field not found:%s", {column});
    // A column already of the right type needs no work, and a read-only table cannot be
    // restructured, so it keeps its old type.
    if (field->RealType() == TqrFieldType::qrtNullString || readOnly) continue;
    const int32_t r = table->AlterColumnType(column, TqrFieldType::qrtNullString, nullptr, 128, 0);
    if (r != 0) throw EqrSqlDatabaseProxyException(r);
  }
}

// ---------------------------------------------------------------------------
// Rows

bool TqrSqlPSMDictionary::Find(TqrSqlTableProxy& table, const std::string& name) {
  // On success the cursor stands on the row, which Drop, Load and GetInfo then use. The range
  // stays set whether or not a row was found, so each caller must call ResetRange when done, or
  // later reads would see only this name.
  if (qrSameText(table.CurrentIndexName(), "ixName")) {
    table.SetRangeEqual(Variant(name));
    return table.First();
  }
  // A read-only table stored without its name index.
  TqrSqlFieldProxy* field = table.FieldByName("Name");
  for (bool ok = table.First(); ok; ok = table.Next()) {
    Variant v;
    field->GetValue(v);
    if (!v.IsEmptyOrNull() && qrSameText(v.AsString(), name)) return true;
  }
  return false;
}

// Writes nothing: it checks the name and hands the caller an empty stream to fill and pass to
// AddEnd. AddEnd does not check the name again, so hold the lock across both calls.
TqrMemoryStream* TqrSqlPSMDictionary::AddBegin(TqrSqlRoutineKind kind, const std::string& name) {
  CheckLocked();
  CheckEnabled();
  const RoutineTableInfo& info = Info(kind);
  if (name.empty()) throw EqrSqlPSMException(qrErrInvalidParameter, std::string(info.Noun) + " name cannot be blank");
  if (Exists(kind, name))
    throw EqrSqlPSMException(qrErrNameNotUnique, std::string("Error in ") + info.Noun + "AddBegin: " + info.Noun +
                                                     " already exists: %s",
                             {name});
  return create<TqrMemoryStream>();
}

void TqrSqlPSMDictionary::AddEnd(TqrSqlRoutineKind kind, const std::string& name, const std::u16string& description,
                                 TqrMemoryStream* stream, const std::u16string& source, const std::string& target) {
  // Takes ownership before any check, so the stream is freed even when a check below throws.
  qrOwned<TqrMemoryStream> owned(stream);
  CheckLocked();
  CheckEnabled();
  TqrSqlTableProxy& table = RequireTable(kind);
  std::vector<uint8_t> code;
  // A null or empty stream is accepted and stores a Code value of no bytes.
  if (stream) {
    code.resize(static_cast<size_t>(stream->GetSize()));
    if (!code.empty()) std::memcpy(code.data(), stream->Memory(), code.size());
  }
  table.InitRecord();
  table.FieldByName("Name")->SetValue(Variant(name), false, false);
  // The target is ignored for the other kinds, whose tables have no such column.
  if (kind == TqrSqlRoutineKind::Trigger) table.FieldByName("Target")->SetValue(Variant(target), false, false);
  table.FieldByName("Description")->SetValue(Variant(description), false, false);
  table.FieldByName("Source")->SetValue(Variant(source), false, false);
  table.FieldByName("Code")->SetValue(Variant::FromBytes(std::move(code)), false, false);
  table.InsertRecord();
}

void TqrSqlPSMDictionary::Drop(TqrSqlRoutineKind kind, const std::string& name) {
  CheckLocked();
  CheckEnabled();
  TqrSqlTableProxy& table = RequireTable(kind);
  if (!Find(table, name)) {
    table.ResetRange();
    throw EqrSqlPSMException(qrErrObjectNotFound, Info(kind).NotFound, {name});
  }
  // The result is kept so that the range is reset before a failure is thrown. Otherwise the table
  // would stay limited to this name.
  const int32_t r = table.DeleteRecord();
  table.ResetRange();
  if (r != 0) throw EqrSqlDatabaseProxyException(r);
}

// A missing table answers false, so AddBegin can succeed for it, and the error comes only from
// RequireTable in AddEnd.
bool TqrSqlPSMDictionary::Exists(TqrSqlRoutineKind kind, const std::string& name) {
  CheckLocked();
  TqrSqlTableProxy* table = mode_ == dmDisabled ? nullptr : Table(kind);
  if (!table) return false;
  const bool found = Find(*table, name);
  table->ResetRange();
  return found;
}

// Returns a copy of the names, which lets FindReferencing call Load for each one although Load
// moves the same cursor.
std::vector<std::string> TqrSqlPSMDictionary::GetNames(TqrSqlRoutineKind kind) {
  CheckLocked();
  std::vector<std::string> names;
  TqrSqlTableProxy* table = mode_ == dmDisabled ? nullptr : Table(kind);
  if (!table) return names;
  // Clears any earlier range so that the walk covers the whole table.
  table->ResetRange();
  TqrSqlFieldProxy* field = table->FieldByName("Name");
  for (bool ok = table->First(); ok; ok = table->Next()) {
    Variant v;
    field->GetValue(v);
    // A null name still gets an entry, so the list has one item per row.
    names.push_back(v.IsEmptyOrNull() ? std::string() : v.AsString());
  }
  return names;
}

// The caller owns the stream returned and can give it back through LoadEnd. A row whose Code is
// null yields an empty stream, not an error.
TqrMemoryStream* TqrSqlPSMDictionary::Load(TqrSqlRoutineKind kind, const std::string& name) {
  CheckLocked();
  CheckEnabled();
  TqrSqlTableProxy& table = RequireTable(kind);
  if (!Find(table, name)) {
    table.ResetRange();
    throw EqrSqlPSMException(qrErrObjectNotFound, std::string("Error loading ") + Lower(Info(kind).Noun) + " %s",
                             {name});
  }
  Variant code;
  table.FieldByName("Code")->GetValue(code);
  table.ResetRange();
  qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
  if (!code.IsEmptyOrNull()) {
    const std::vector<uint8_t>& bytes = code.Bytes();
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // Writing leaves the position at the end, where a reader would find nothing.
  stream->SetPosition(0);
  return stream.release();
}

void TqrSqlPSMDictionary::LoadEnd(TqrSqlRoutineKind kind, TqrMemoryStream* stream) {
  (void)kind;
  // Owned first, so that the stream is freed even if CheckEnabled throws.
  qrOwned<TqrMemoryStream> owned(stream);
  CheckEnabled();
}

// When the name is not found the outputs keep the values they came with. The target may be null,
// and it is filled in for triggers only.
bool TqrSqlPSMDictionary::GetInfo(TqrSqlRoutineKind kind, const std::string& name, std::u16string& description,
                                  std::u16string& source, std::string* target) {
  CheckLocked();
  TqrSqlTableProxy* table = mode_ == dmDisabled ? nullptr : Table(kind);
  if (!table) return false;
  const bool found = Find(*table, name);
  if (found) {
    description = WideValue(table->FieldByName("Description"));
    source = WideValue(table->FieldByName("Source"));
    if (target && kind == TqrSqlRoutineKind::Trigger) target->assign(qrWideToUtf8(WideValue(table->FieldByName("Target"))));
  }
  table->ResetRange();
  return found;
}

// Loads each routine of the kind, rebuilds its tree and asks refers about it, stopping at the
// first yes. On false routineName is left as it was. An empty skip leaves nothing out.
template <class Visit>
bool TqrSqlPSMDictionary::FindReferencing(TqrSqlRoutineKind kind, const std::string& skip, Visit refers,
                                          std::string& routineName) {
  if (mode_ == dmDisabled || !Table(kind)) return false;
  for (const std::string& name : GetNames(kind)) {
    if (!skip.empty() && qrSameText(name, skip)) continue;
    // Declared before the reader, which works on the plain pointer, so the stream is destroyed
    // after it.
    qrOwned<TqrMemoryStream> stream(Load(kind, name));
    TqrSqlPSMReader reader(stream.get());
    qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr, &CreateClass(kind));
    // The cast is unchecked: each class CreateClass returns must derive from TqrSqlRootNode.
    if (refers(static_cast<TqrSqlRootNode&>(*node))) {
      routineName = name;
      return true;
    }
  }
  return false;
}

bool TqrSqlPSMDictionary::FindReferencingObject(TqrSqlRoutineKind kind, const std::string& objectName,
                                                std::string& routineName) {
  // A function or procedure may mention its own name, as a recursive one does, and must not count
  // as its own referrer. For views and triggers nothing is skipped.
  const bool routine = kind == TqrSqlRoutineKind::Function || kind == TqrSqlRoutineKind::Procedure;
  return FindReferencing(
      kind, routine ? objectName : std::string(),
      [&](TqrSqlRootNode& node) { return node.ReferencesTable(objectName); }, routineName);
}

// Nothing is skipped here, since what is sought is a table's column and not a routine.
bool TqrSqlPSMDictionary::FindReferencingColumn(TqrSqlRoutineKind kind, const std::string& tableName,
                                                const std::string& columnName, std::string& routineName) {
  return FindReferencing(
      kind, std::string(), [&](TqrSqlRootNode& node) { return node.ReferencesColumn(tableName, columnName); },
      routineName);
}

// Borrows the table's cursor by switching it to ixTarget, then puts back ixName on both the normal
// and the error path. Left on ixTarget, Find would no longer use the name index and would read row
// by row.
std::vector<std::string> TqrSqlPSMDictionary::TriggerGetNamesForTarget(const std::string& tableName) {
  CheckLocked();
  std::vector<std::string> names;
  TqrSqlTableProxy* table = mode_ == dmDisabled ? nullptr : Table(TqrSqlRoutineKind::Trigger);
  if (!table) return names;
  try {
    table->SwitchToIndex("ixTarget");
    table->SetRangeEqual(Variant(tableName));
    TqrSqlFieldProxy* field = table->FieldByName("Name");
    for (bool ok = table->First(); ok; ok = table->Next()) {
      Variant v;
      field->GetValue(v);
      names.push_back(v.IsEmptyOrNull() ? std::string() : v.AsString());
    }
  } catch (...) {
    table->ResetRange();
    table->SwitchToIndex("ixName");
    throw;
  }
  table->ResetRange();
  table->SwitchToIndex("ixName");
  return names;
}

}  // namespace qr
