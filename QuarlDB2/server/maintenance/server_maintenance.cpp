// The database's table maintenance operations: each prepares a second
// database on the folder, the cursors and the work tables, then hands them to
// a background task and returns it.
//
// The preparation runs under the session lock; on any failure everything it
// made is freed again in reverse order and a work table already built is
// deleted, so a failed operation leaves no task and no table behind.  The
// task is started after the session lock is given back, and the caller waits
// at most 2000 ms for its work to begin.
#include "contract/object_call.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/table_names.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_rebuild_index.h"
#include "server/maintenance/server_recover.h"
#include "server/maintenance/server_restructure.h"
#include "server/server_database.h"
#include "server/server_root_table.h"

namespace qr {
namespace {

// The preparation frame: the deadline, the session lock, exceptions to
// codes; then, outside the lock, the task freed on failure or started.  The
// task's users are db and the transaction context its work borrows (null
// when its second database has a context of its own).
template <class F>
int32_t PrepareMaintenanceTask(TqrServerDatabase* db, TqrAbstractTaskInfo*& task,
                               TqrAbstractTransContext* borrowedContext, F&& prepare) {
  task = nullptr;
  TqrServerTaskInfo* made = nullptr;
  int32_t r = qrObjectCall(*db, qrSessionCall, {}, [&] { return prepare(made); });
  if (r != 0) {
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  db->LendToTask(*made, borrowedContext);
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
  std::vector<TqrAbstractServerObject*> objects;
  void Add(TqrAbstractServerObject* o) { objects.push_back(o); }
  void Release() { objects.clear(); }
  ~MadeObjects() {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) TqrAbstractServerObject::SafeFree(*it);
  }
};

// The second database on db's folder (context null: one of its own) and
// the source cursor on it, both handed to objects.
int32_t OpenMaintenanceSource(TqrServerDatabase* db, TqrAbstractTransContext* context, const std::string& name,
                              std::string_view password, TqrOpenMode open, TqrShareMode share,
                              MadeObjects& objects, TqrServerTableCursor*& source) {
  source = nullptr;
  TqrServerDatabase* second = nullptr;
  if (int32_t r = db->OpenSecondDatabase(db->Folder(), context, second)) return r;
  objects.Add(second);
  if (int32_t r = qrOpenTableCursor(second, name, password, open, share, db->GetTimeout(), false, source))
    return r;
  objects.Add(source);
  return 0;
}

// Recover and backup make tables by name beside (or in place of) the
// source's files; a table kept in memory has none, and a crash that
// recovery would repair takes its records anyway.
int32_t RefuseMemoryTable(TqrServerTableCursor* source) {
  if (!source->RootTable()->IsTemporary()) return 0;
  return EqrBaseException::ReturnPendingError(qrErrNotSupported,
                                              "Tables kept in memory are not recovered or backed up");
}

// The recovery scan finds root records block by block and gives them new
// places: rows of nested tables would come back without the records they
// belong to, so a table whose nested tables hold rows is refused rather
// than recovered in part (one that cannot tell is refused too).
bool AnyNestedRows(TqrTableHarness& table, TqrBaseTransaction* t) {
  for (const qrOwned<TqrTableHarness>& nested : table.Nested())
    if (nested->Records().GetRecordCount(t) > 0 || AnyNestedRows(*nested, t)) return true;
  return false;
}

int32_t RefuseNestedRows(TqrServerTableCursor* source) {
  bool rows = true;
  {
    PadlockGuard g(source->RootTable()->EnginePadlock());
    TqrTableHarness& h = source->RootTable()->Harness();
    if (h.Nested().empty()) return 0;
    try {
      qrOwned<TqrTableTransaction> t = h.StartTransaction();
      rows = AnyNestedRows(h, t.get());
      t->Rollback();
    } catch (...) {
      (void)qrConvertException();
    }
  }
  if (!rows) return 0;
  return EqrBaseException::ReturnPendingError(
      qrErrNotSupported, "Tables whose nested tables hold rows are not recovered: those rows would lose their parents");
}

// Restructure and recover read the table as committed; block images kept
// for a running snapshot transaction mean a reader may still need the old
// file, which the swap would delete under it.
int32_t CheckNoLiveSnapshots(TqrServerTableCursor* source) {
  return source->RootTable()->LiveSnapshotBlocks() > 0 ? qrErrTableOpen : 0;
}

}  // namespace

int32_t TqrServerDatabase::OpenSecondDatabase(TqrServerFolder* folder, TqrAbstractTransContext* context,
                                              TqrServerDatabase*& database) {
  if (int32_t r = Session()->CreateDatabase(folder, context, openMode_, shareMode_, GetTimeout(), aliasName_, false,
                                            database))
    return r;
  if (folder == folder_) database->localsOwner_ = localsOwner_ ? localsOwner_ : this;
  return 0;
}

int32_t TqrServerDatabase::TableRebuildIndex(std::string_view tableName, std::string_view password,
                                             std::string_view indexName, int32_t indexNumber,
                                             TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateQualifiedTableName(name, true, false)) return r;
  if (!indexName.empty() && qrCheckIdentifier(std::string(indexName), qrErrInvalidIndexName, false, true) != 0)
    return qrErrInvalidIndexName;
  return PrepareMaintenanceTask(this, task, nullptr, [&](TqrServerTaskInfo*& made) -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    MadeObjects objects;
    TqrServerTableCursor* cursor = nullptr;
    if (int32_t r = OpenMaintenanceSource(this, nullptr, name, password, omReadWrite, smExclusive, objects, cursor))
      return r;
    int32_t number = indexNumber;
    if (int32_t r = qrResolveIndexNumber(*cursor->GetDictionary(), indexName, number)) return r;
    TqrBaseIndicesEngine* indices = cursor->DataIndices();
    if (!indices || number >= indices->GetIndexCount()) return qrErrNoSuchIndex;
    if (!indices->GetIndexEngine(number)->KeyEngine().CanRebuildIndex()) return qrErrNotSupported;
    TqrNotifyArg args[] = {name, number};
    if (int32_t r = folder_->NotifyExtenders(qreaTableRebuildIndex, true, args)) return r;
    if (int32_t r = NotifyExtenders(qreaTableRebuildIndex, true, args)) return r;
    made = qr::create<TqrServerRebuildIndexTaskInfo>(cursor, number);
    objects.Release();
    return 0;
  });
}

int32_t TqrServerDatabase::InternalDeleteTable(const SessionLockHeld& inSession, const std::string& name,
                                               const std::string& password) {
  try {
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    return FolderDelete(name, passwords);
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrServerDatabase::InternalRenameTable(const SessionLockHeld& inSession, const std::string& oldName,
                                               const std::string& newName, const std::string& password) {
  try {
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    return FolderRename(oldName, newName, passwords);
  } catch (...) {
    return HandleCurrentException();
  }
}

std::string TqrServerDatabase::UniqueTableName(const std::string& prefix) {
  PadlockGuard g(folder_->TableListPadlock());
  if (FolderTableExists(prefix) != 0 && !HoldsLocalTable(prefix)) return prefix;
  for (uint32_t n = 1;; ++n)
    if (std::string name = prefix + std::to_string(n); FolderTableExists(name) != 0 && !HoldsLocalTable(name))
      return name;
}

bool TqrServerDatabase::IsPersistentTable(const std::string& name) {
  PadlockGuard g(folder_->TableListPadlock());
  return !folder_->IsInMemory() && folder_->MemoryTables().count(name) == 0 && !HoldsLocalTable(name);
}

namespace {

// A work table the preparation built, deleted again unless the task took it.
struct BuiltTable {
  TqrServerDatabase* database = nullptr;
  std::string name, password;
  ~BuiltTable() {
    if (database) (void)database->InternalDeleteTable(qrSessionLockHeldHere(*database), name, password);
  }
};

}  // namespace

int32_t TqrServerDatabase::PrepareCopy(const std::string& name, std::string_view password, uint8_t action,
                                       const char* prefix, TqrDataDictionary* newDictionary,
                                       TqrBaseTableMapperDescriptor* mapper, TqrServerTaskInfo*& made) {
  if (IsReadOnly()) return qrErrDatabaseReadOnly;
  TqrNotifyArg args[] = {name};
  if (int32_t r = folder_->NotifyExtenders(action, true, args)) return r;
  if (int32_t r = NotifyExtenders(action, true, args)) return r;
  BuiltTable built;  // deleted after the objects below are freed
  MadeObjects objects;
  TqrServerTableCursor* source = nullptr;
  if (int32_t r = OpenMaintenanceSource(this, nullptr, name, password, omReadOnly, smExclusive, objects, source))
    return r;
  TqrServerDatabase* second = source->Database();
  if (newDictionary) {
    if (int32_t r = CheckNoLiveSnapshots(source)) return r;
  }
  const std::string tablePassword = source->RootTable()->Password();
  TqrServerDataDict& sourceDictionary = source->RootTable()->Dictionary();
  // A table kept in memory gets a work table of its own scope (a database's
  // own one a folder entry of that scope, reached by the task's database).
  TqrMemoryTableEntry* local = LocalTable(name);
  TqrTableScope scope = tsPersistent;
  if (local) {
    scope = tsTempDatabase;
  } else {
    PadlockGuard g(folder_->TableListPadlock());
    auto& memory = folder_->MemoryTables();
    if (auto it = memory.find(name); it != memory.end()) scope = it->second.Scope;
  }
  qrOwned<TqrServerDataDict> dictionary(qrNewItem<TqrServerDataDict>());
  dictionary->Assign(newDictionary ? *newDictionary : static_cast<TqrDataDictionary&>(sourceDictionary));
  {
    PadlockGuard g(folder_->TableListPadlock());
    const std::string target = UniqueTableName(prefix);
    if (!newDictionary) dictionary->CheckValid(true);
    if (int32_t r = second->FolderBuild(false, target, scope, *dictionary, tablePassword)) return r;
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
  if (!mapper) {
    defaultMapper.reset(qr::create<TqrTableMapperDescriptor>());
    defaultMapper->BuildDefaultMapping(sourceDictionary, targetCursor->RootTable()->Dictionary(),
                                       TqrDataLossAction::dlaFail);
    mapper = defaultMapper.get();
  }
  auto* container = qr::create<TqrServerRestructureContainer>(source, *mapper, targetCursor);
  objects.Release();  // the container holds the cursors and the database now
  if (scope != tsPersistent) {
    PadlockGuard g(folder_->TableListPadlock());
    container->SetMemorySwap(name, built.name, local);
  }
  if (int32_t r = container->AddNestedNodes()) {
    qr::free(container);
    return r;
  }
  made = qr::create<TqrServerRestructureTaskInfo>(container);
  built.database = nullptr;
  return 0;
}

int32_t TqrServerDatabase::TablePack(std::string_view tableName, std::string_view password,
                                     TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  return PrepareMaintenanceTask(this, task, nullptr, [&](TqrServerTaskInfo*& made) {
    return PrepareCopy(name, password, qreaTablePack, "_PACK", nullptr, nullptr, made);
  });
}

int32_t TqrServerDatabase::TableRestructure(std::string_view tableName, std::string_view password,
                                            TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                            TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (name.find(qrChildNameSeparator) != std::string::npos || !newDictionary) return qrErrInvalidParameter;
  // The SQL engine changes the layout of its own reserved tables ("$SQL$...").
  if (int32_t r = qrValidateTableName(name, true, true)) return r;
  return PrepareMaintenanceTask(this, task, nullptr, [&](TqrServerTaskInfo*& made) {
    return PrepareCopy(name, password, qreaTableRestructure, "_REST", newDictionary, mapper, made);
  });
}

int32_t TqrServerDatabase::TableBackup(std::string_view tableName, std::string_view password,
                                       TqrAbstractDatabase* targetDatabase, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  auto* target = dynamic_cast<TqrServerDatabase*>(targetDatabase);
  if (!target || target->folder_->Engine() != folder_->Engine()) return qrErrInvalidParameter;
  if (target->GetSession() != GetSession()) return qrErrDifferentSessions;
  if (target->folder_ == folder_) return qrErrSameTable;
  return PrepareMaintenanceTask(this, task, GetTransContext(), [&](TqrServerTaskInfo*& made) -> int32_t {
    if (target->IsReadOnly()) return qrErrDatabaseReadOnly;
    TqrNotifyArg args[] = {name, static_cast<const void*>(target)};
    if (int32_t r = NotifyExtenders(qreaTableBackup, true, args)) return r;
    BuiltTable built;  // deleted after the objects below are freed
    MadeObjects objects;
    TqrServerTableCursor* source = nullptr;
    if (int32_t r =
            OpenMaintenanceSource(this, GetTransContext(), name, password, omReadOnly, smShared, objects, source))
      return r;
    if (int32_t r = RefuseMemoryTable(source)) return r;
    const std::string tablePassword = source->RootTable()->Password();
    const std::string tableName = source->RootTable()->Name();
    TqrServerDataDict& sourceDictionary = source->RootTable()->Dictionary();
    const TqrTableScope scope = IsPersistentTable(name) ? tsPersistent : folder_->MemoryTables()[name].Scope;
    TqrServerDatabase* targetSecond = nullptr;
    if (int32_t r = target->OpenSecondDatabase(target->folder_, nullptr, targetSecond)) return r;
    objects.Add(targetSecond);
    {
      PadlockGuard g(target->folder_->TableListPadlock());
      qrOwned<TqrServerDataDict> dictionary(qrNewItem<TqrServerDataDict>());
      dictionary->Assign(sourceDictionary);
      dictionary->CheckValid(true);
      if (int32_t r = targetSecond->FolderBuild(false, tableName, scope, *dictionary, tablePassword)) return r;
      built.database = target;
      built.name = tableName;
      built.password = tablePassword;
    }
    TqrServerTableCursor* targetCursor = nullptr;
    if (int32_t r = qrOpenTableCursor(targetSecond, tableName, tablePassword, omReadWrite, smExclusive,
                                      GetTimeout(), false, targetCursor))
      return r;
    objects.Add(targetCursor);
    qrOwned<TqrTableMapperDescriptor> mapper(qr::create<TqrTableMapperDescriptor>());
    mapper->BuildDefaultMapping(sourceDictionary, targetCursor->RootTable()->Dictionary(),
                                TqrDataLossAction::dlaFail);
    auto* container = qr::create<TqrServerRestructureContainer>(source, *mapper, targetCursor);
    objects.Release();
    if (int32_t r = container->AddNestedNodes()) {
      qr::free(container);
      return r;
    }
    made = qr::create<TqrServerRestructureTaskInfo>(container);
    built.database = nullptr;
    return 0;
  });
}

int32_t TqrServerDatabase::TableRecover(std::string_view tableName, std::string_view password,
                                        TqrAbstractTaskInfo*& task) {
  task = nullptr;
  const std::string name(tableName);
  if (name.find(qrChildNameSeparator) != std::string::npos) return qrErrInvalidParameter;
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  return PrepareMaintenanceTask(this, task, nullptr, [&](TqrServerTaskInfo*& made) -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    TqrNotifyArg args[] = {name};
    if (int32_t r = NotifyExtenders(qreaTableRecover, true, args)) return r;
    BuiltTable builtFailed, builtRecovered;  // deleted after the objects below are freed
    MadeObjects objects;
    TqrServerTableCursor* source = nullptr;
    if (int32_t r = OpenMaintenanceSource(this, nullptr, name, password, omReadOnly, smExclusive, objects, source))
      return r;
    if (int32_t r = RefuseMemoryTable(source)) return r;
    TqrServerDatabase* second = source->Database();
    if (int32_t r = CheckNoLiveSnapshots(source)) return r;
    const std::string tablePassword = source->RootTable()->Password();
    const std::string rootName = source->RootTable()->Name();
    TqrServerDataDict& sourceDictionary = source->RootTable()->Dictionary();
    if (!IsPersistentTable(name)) return qrErrNotSupported;
    if (int32_t r = RefuseNestedRows(source)) return r;
    TqrServerTableCursor* cursors[2] = {nullptr, nullptr};
    BuiltTable* built[2] = {&builtRecovered, &builtFailed};
    const char* suffixes[2] = {"_Recovered", "_Failed"};
    {
      PadlockGuard g(folder_->TableListPadlock());
      for (int i = 0; i < 2; ++i) {
        qrOwned<TqrServerDataDict> dictionary(qrNewItem<TqrServerDataDict>());
        dictionary->Assign(sourceDictionary);
        const std::string target = rootName + suffixes[i];
        if (int32_t r = second->FolderBuild(true, target, tsPersistent, *dictionary, tablePassword)) return r;
        built[i]->database = this;
        built[i]->name = target;
        built[i]->password = tablePassword;
        // The cursor joins the list of `second`, the database this
        // preparation opened for itself and no other thread reaches; so its
        // list's padlock, taken under the folder's table list here, never
        // meets the other order (a database freeing its cursors, each of
        // which releases its table under the folder's table list).
        TqrLockOrderFrame frame;
        if (int32_t r = qrOpenTableCursor(second, target, tablePassword, omReadWrite, smExclusive, GetTimeout(),
                                          false, cursors[i]))
          return r;
        objects.Add(cursors[i]);
      }
    }
    auto* container = qr::create<TqrServerRecoverContainer>(source, cursors[1], cursors[0]);
    objects.Release();
    made = qr::create<TqrServerRecoverTaskInfo>(container);
    builtFailed.database = builtRecovered.database = nullptr;
    return 0;
  });
}
}  // namespace qr
