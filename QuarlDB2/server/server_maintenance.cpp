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

namespace qr {
namespace {

// The preparation frame: the deadline, the session lock, exceptions to
// codes; then, outside the lock, the task freed on failure or started.
template <class F>
int32_t PrepareMaintenanceTask(TqrServerDatabase* db, TqrAbstractTaskInfo*& task, F&& prepare) {
  task = nullptr;
  qrSetThreadTimeout(db->GetTimeout());
  TqrServerTaskInfo* made = nullptr;
  TqrSimpleLock* lock = db->GetSessionLock();
  if (lock) lock->Acquire();
  int32_t r;
  try {
    r = prepare(made);
  } catch (...) {
    r = db->HandleCurrentException();
  }
  if (lock) lock->Release();
  if (r != 0) {
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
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

}  // namespace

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

// Not offered by this engine yet.
int32_t TqrServerDatabase::TablePack(std::string_view, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}
int32_t TqrServerDatabase::TableBackup(std::string_view, std::string_view, TqrAbstractDatabase*,
                                       TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}
int32_t TqrServerDatabase::TableRestructure(std::string_view, std::string_view, TqrDataDictionary*,
                                            TqrBaseTableMapperDescriptor*, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}
int32_t TqrServerDatabase::TableRecover(std::string_view, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return qrErrNotSupported;
}

}  // namespace qr
