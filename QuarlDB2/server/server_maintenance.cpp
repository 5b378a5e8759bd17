// The database's table maintenance operations: each prepares a second
// database on the folder, the cursors and the work tables, then hands them to
// a background task and returns it.
//
// The preparation runs under the session lock; on any failure everything it
// made is freed again in reverse order and a work table already built is
// deleted, so a failed operation leaves no task and no table behind.  The
// task is started after the session lock is given back, and the caller waits
// at most 2000 ms for its work to begin.
#include "contract/qrsrTimeoutHandling.h"
#include "contract/simple_lock.h"
#include "dictionary/table_names.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "server/server_cursor.h"
#include "server/server_database.h"
#include "server/server_rebuild_index.h"
#include "server/server_restructure.h"
#include "server/server_root_table.h"

namespace qr {
namespace {

// The preparation frame: the deadline, the session lock, exceptions to
// codes; then, outside the lock, the task freed on failure or started.
template <class F>
int32_t PrepareMaintenanceTask(TqrServerDatabase* db, TqrAbstractTaskInfo*& task, F&& prepare) {
  // Cleared first and set only after Start has succeeded, so on every error return the caller sees
  // null.
  task = nullptr;
  qrSetThreadTimeout(db->GetTimeout());
  TqrServerTaskInfo* made = nullptr;
  TqrSimpleLock* lock = db->GetSessionLock();
  if (lock) lock->Acquire();
  int32_t r;
  // The catch turns an exception from prepare into a code, so control still reaches the Release
  // below and the session lock is not left held.
  try {
    r = prepare(made);
  } catch (...) {
    r = db->HandleCurrentException();
  }
  if (lock) lock->Release();
  // prepare may have set made before it failed, so the task is freed here, outside the session
  // lock.
  if (r != 0) {
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  // Once prepare returns 0 the task owns the cursors, so a Start that throws must free the task
  // itself.
  try {
    made->Start();
  } catch (...) {
    r = db->HandleCurrentException();
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  task = made;
  return 0;
}

// Frees server objects in reverse order of their making unless released.
struct MadeObjects {
  // In order of making: the database first, then the cursors opened on it. Freeing from the back
  // closes the cursors before their database goes.
  std::vector<TqrAbstractServerObject*> objects;
  void Add(TqrAbstractServerObject* o) { objects.push_back(o); }
  // Forgets the pointers without freeing them; called once another object has taken them over,
  // else they would be freed twice.
  void Release() { objects.clear(); }
  ~MadeObjects() {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) TqrAbstractServerObject::SafeFree(*it);
  }
};

}  // namespace

// Opens another database on the folder in the same session, with this one's open mode, share mode,
// timeout and alias. The maintenance cursors belong to it, so they do not depend on the cursors or
// the lifetime of this database.
int32_t TqrServerDatabase::OpenSecondDatabase(TqrServerFolder* folder, TqrAbstractTransContext* context,
                                              TqrServerDatabase*& database) {
  return Session()->CreateDatabase(folder, context, openMode_, shareMode_, GetTimeout(), aliasName_, false,
                                   database);
}

int32_t TqrServerDatabase::TableRebuildIndex(std::string_view tableName, std::string_view password,
                                             std::string_view indexName, int32_t indexNumber,
                                             TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateQualifiedTableName(name, true, false)) return r;
  // An empty index name is allowed and leaves the choice to indexNumber. Whatever code the
  // identifier check gives, the caller gets qrErrInvalidIndexName.
  if (!indexName.empty() && qrCheckIdentifier(std::string(indexName), qrErrInvalidIndexName, false, true) != 0)
    return qrErrInvalidIndexName;
  return PrepareMaintenanceTask(this, task, [&](TqrServerTaskInfo*& made) -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    MadeObjects objects;
    TqrServerDatabase* second = nullptr;
    if (int32_t r = OpenSecondDatabase(folder_, nullptr, second)) return r;
    objects.Add(second);
    TqrServerTableCursor* cursor = nullptr;
    if (int32_t r = qrOpenTableCursor(second, name, password, omReadWrite, smExclusive, GetTimeout(), false, cursor))
      return r;
    objects.Add(cursor);
    int32_t number = indexNumber;
    if (int32_t r = qrResolveIndexNumber(*cursor->GetDictionary(), indexName, number)) return r;
    TqrBaseIndicesEngine* indices = cursor->RootTable()->Indices();
    // Numbers start at 0, so with 3 indexes the number 3 is already refused.
    if (!indices || number >= indices->GetIndexCount()) return qrErrNoSuchIndex;
    if (!indices->GetIndexEngine(number)->KeyEngine().CanRebuildIndex()) return qrErrNotSupported;
    TqrNotifyArg args[] = {name, number};
    // Asked last, when the table and index are known to be usable: the folder's extenders first,
    // then the database's. A nonzero code from either cancels the rebuild, and MadeObjects closes
    // the cursor and then the database.
    if (int32_t r = folder_->NotifyExtenders(qreaTableRebuildIndex, true, args)) return r;
    if (int32_t r = NotifyExtenders(qreaTableRebuildIndex, true, args)) return r;
    made = qr::create<TqrServerRebuildIndexTaskInfo>(cursor, number);
    // Only after the task exists: had its construction thrown, MadeObjects would still have to
    // free both.
    objects.Release();
    return 0;
  });
}

// Exceptions become codes here because the destructor of BuiltTable calls this, and an exception
// leaving a destructor ends the process. An empty password is passed on as an empty list, not as a
// list holding "".
int32_t TqrServerDatabase::InternalDeleteTable(const std::string& name, const std::string& password) {
  try {
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    return FolderDelete(name, passwords);
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrServerDatabase::InternalRenameTable(const std::string& oldName, const std::string& newName,
                                               const std::string& password) {
  try {
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    return FolderRename(oldName, newName, passwords);
  } catch (...) {
    return HandleCurrentException();
  }
}

// Zero from FolderTableExists means the name is taken, any other code that it is free. With
// "_PACK" and "_PACK1" present the result is "_PACK2". The name is not reserved: a caller that
// builds the table must hold the table-list padlock around both this call and the build.
std::string TqrServerDatabase::UniqueTableName(const std::string& prefix) {
  PadlockGuard g(folder_->TableListPadlock());
  if (FolderTableExists(prefix) != 0) return prefix;
  for (uint32_t n = 1;; ++n)
    if (std::string name = prefix + std::to_string(n); FolderTableExists(name) != 0) return name;
}

// A folder on disk can also hold tables in memory, so both the folder's kind and its memory table
// list are asked.
bool TqrServerDatabase::IsPersistentTable(const std::string& name) {
  PadlockGuard g(folder_->TableListPadlock());
  return !folder_->IsInMemory() && folder_->MemoryTables().count(name) == 0;
}

namespace {

// A work table the preparation built, deleted again unless the task took it.
struct BuiltTable {
  TqrServerDatabase* database = nullptr;
  std::string name, password;
  ~BuiltTable() {
    if (database) (void)database->InternalDeleteTable(name, password);
  }
};

}  // namespace

// Shared by pack and restructure. It copies no records: it opens the source, builds an empty work
// table and hands both cursors with the mapper to a task. A null newDictionary keeps the source's
// layout; a null mapper asks for the default mapping.
int32_t TqrServerDatabase::PrepareCopy(const std::string& name, std::string_view password, uint8_t action,
                                       const char* prefix, TqrDataDictionary* newDictionary,
                                       TqrBaseTableMapperDescriptor* mapper, TqrServerTaskInfo*& made) {
  if (IsReadOnly()) return qrErrDatabaseReadOnly;
  TqrNotifyArg args[] = {name};
  // Unlike the index rebuild, extenders are asked before anything is opened, so a refusal leaves
  // nothing to undo, but a later step can still fail after they agreed.
  if (int32_t r = folder_->NotifyExtenders(action, true, args)) return r;
  if (int32_t r = NotifyExtenders(action, true, args)) return r;
  BuiltTable built;  // deleted after the objects below are freed
  MadeObjects objects;
  TqrServerDatabase* second = nullptr;
  if (int32_t r = OpenSecondDatabase(folder_, nullptr, second)) return r;
  objects.Add(second);
  TqrServerTableCursor* source = nullptr;
  if (int32_t r = qrOpenTableCursor(second, name, password, omReadOnly, smExclusive, GetTimeout(), false, source))
    return r;
  objects.Add(source);
  // Taken from the open table and given to the work table, so the copy is protected by the same
  // password as its source.
  const std::string tablePassword = source->RootTable()->Password();
  TqrServerDataDict& sourceDictionary = source->RootTable()->Dictionary();
  // Only root records are copied: a table with nested tables would lose them.
  if (TqrTablesDescriptor* nested = sourceDictionary.GetTablesDescriptor(); nested && nested->Count() > 0)
    return qrErrNotSupported;
  // The work table gets the source's scope: persistent for a table on disk, else the scope noted
  // in its memory entry.
  const TqrTableScope scope = IsPersistentTable(name) ? tsPersistent : folder_->MemoryTables()[name].Scope;
  qrOwned<TqrServerDataDict> dictionary(qrNewItem<TqrServerDataDict>());
  dictionary->Assign(newDictionary ? *newDictionary : static_cast<TqrDataDictionary&>(sourceDictionary));
  {
    // Held from choosing the name to building the table, so that no other thread can take the name
    // in between. UniqueTableName locks the same padlock again on this thread.
    PadlockGuard g(folder_->TableListPadlock());
    const std::string target = UniqueTableName(prefix);
    if (!newDictionary) dictionary->CheckValid(true);
    if (int32_t r = second->FolderBuild(false, target, scope, *dictionary, tablePassword)) return r;
    // Set only after the build succeeded. It names this database, not the second one, which
    // MadeObjects has already freed when the deletion runs.
    built.database = this;
    built.name = target;
    built.password = tablePassword;
  }
  TqrServerTableCursor* targetCursor = nullptr;
  if (int32_t r = qrOpenTableCursor(second, built.name, tablePassword, omReadWrite, smExclusive, GetTimeout(),
                                    false, targetCursor))
    return r;
  objects.Add(targetCursor);
  qrOwned<TqrTableMapperDescriptor> defaultMapper;
  // Maps the source's fields to those of the work table as opened, with dlaFail as the action on
  // data loss. The default mapper is freed when this method returns, before the task starts, so
  // nothing may keep a pointer to it.
  if (!mapper) {
    defaultMapper.reset(qr::create<TqrTableMapperDescriptor>());
    defaultMapper->BuildDefaultMapping(sourceDictionary, targetCursor->RootTable()->Dictionary(),
                                       TqrDataLossAction::dlaFail);
    mapper = defaultMapper.get();
  }
  auto* container = qr::create<TqrServerRestructureContainer>(source, *mapper, targetCursor);
  objects.Release();  // the container holds the cursors and the database now
  made = qr::create<TqrServerRestructureTaskInfo>(container);
  // From here the task answers for the work table; left set, the destructor would delete the table
  // before the task had filled it.
  built.database = nullptr;
  return 0;
}

int32_t TqrServerDatabase::TablePack(std::string_view tableName, std::string_view password,
                                     TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  return PrepareMaintenanceTask(this, task, [&](TqrServerTaskInfo*& made) {
    // Packing is a copy into a new table of the same layout, hence no dictionary and no mapper.
    return PrepareCopy(name, password, qreaTablePack, "_PACK", nullptr, nullptr, made);
  });
}

int32_t TqrServerDatabase::TableRestructure(std::string_view tableName, std::string_view password,
                                            TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                            TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  // A child table's name or a missing dictionary gives qrErrInvalidParameter, ahead of the general
  // name check and its own codes.
  if (name.find(qrChildNameSeparator) != std::string::npos || !newDictionary) return qrErrInvalidParameter;
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  return PrepareMaintenanceTask(this, task, [&](TqrServerTaskInfo*& made) {
    return PrepareCopy(name, password, qreaTableRestructure, "_REST", newDictionary, mapper, made);
  });
}

// Not offered by this engine yet.
int32_t TqrServerDatabase::TableBackup(std::string_view, std::string_view, TqrAbstractDatabase*,
                                       TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}
int32_t TqrServerDatabase::TableRecover(std::string_view, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}

}  // namespace qr
