/*
 * Serves the database engine's interface from tables held in memory, grouped into folders that the
 * engine finds by path. A session resolves an alias to a path and opens a database on it;
 * databases opened on the same path work on the same folder and so see each other's tables.
 * Operations pass their work as a lambda to Run or Locked and answer with a code, 0 meaning
 * success. Transactions only keep count of nested levels, and a task object reports work that was
 * finished before it was made. The engine's padlock must be taken before the lists of sessions and
 * databases, and the clean-up paths keep to that order.
 */
#include "memory_engine/memory_engine.h"
#include "contract/statement_steps.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "dictionary/record_revision.h"
#include "dictionary/table_names.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/stream.h"
#include "mapping/qrsdFieldMapperEngineBase.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "memory_engine/memory_frame.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace qr::memory_engine {

// The cast is unchecked, so the object must belong to a TqrMemoryServerEngine. An object without
// an engine gives null, and the callers then go on without this padlock.
std::recursive_mutex* EnginePadlockOf(TqrAbstractTimeoutObject* object) {
  auto* engine = static_cast<TqrMemoryServerEngine*>(object->GetServerEngine());
  return engine ? &engine->Padlock() : nullptr;
}

// ---------------------------------------------------------------------------
// Engine

void TqrMemoryServerEngine::GetServerGUID(TqrServerGUID& guid) {
  // The id is fixed, so each call and each engine object reports the same 16 bytes.
  static const uint8_t id[16] = {0x51, 0x75, 0x61, 0x72, 0x6c, 0x4d, 0x65, 0x6d,
                                 0x6f, 0x72, 0x79, 0x45, 0x6e, 0x67, 0x69, 0x6e};
  std::memcpy(guid.Bytes, id, sizeof id);
}

int32_t TqrMemoryServerEngine::SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                                    std::string_view password, std::string_view connectedFrom,
                                                    uint32_t timeout, int32_t clientVersion) {
  // Cleared before anything can fail, so the caller never sees a stale pointer next to an error
  // code. Exceptions, including one from CheckStarted, are turned into a result code by the catch
  // below.
  session = nullptr;
  try {
    CheckStarted();
    qrSetThreadTimeout(timeout);
    // Made outside the padlock: a session joins the engine's list under that
    // list's own padlock, which ranks below the engine's (see CleanupAfterFailure).
    auto* s = create<TqrMemorySession>(this, timeout, std::string(userName), std::string(password),
                                       std::string(connectedFrom), clientVersion);
    {
      // The user table is read under the engine's padlock, which is let go again before the
      // session may be freed below. An unknown name and a wrong password both leave the flag
      // false, so the two get the same answer.
      std::lock_guard<std::recursive_mutex> guard(padlock_);
      auto user = users_.find(std::string(userName));
      s->SetAuthenticated(user != users_.end() && user->second == password);
    }
    // Without RequireAuthentication the session opens anyway and only carries the flag as false.
    if (RequireAuthentication && !s->GetAuthenticated()) {
      // The caller has not been given the session yet, so it has to be released here.
      TqrAbstractServerObject::SafeFree(s);
      return EqrBaseException::ReturnPendingError(kBadLogin, "");
    }
    session = s;
    return 0;
  } catch (...) {
    return ExceptionToResult(std::current_exception(), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Session

TqrMemorySession::TqrMemorySession(TqrMemoryServerEngine* engine, uint32_t timeout, std::string userName,
                                   std::string password, std::string connectedFrom, int32_t clientVersion)
    : TqrAbstractSession(engine, timeout, std::move(userName), std::move(password), std::move(connectedFrom)),
      clientVersion_(clientVersion) {}

void TqrMemorySession::CleanupAfterFailure() {
  // Operations open databases and cursors under the engine's padlock, so they
  // take it before the session's and databases' lists; a clean-up (on the
  // thread that fails the session, or at the owner's last leave) takes them
  // in the same order, else the two could each wait for the other's padlock.
  std::unique_lock<std::recursive_mutex> guard;
  // A session without an engine leaves the guard empty. Otherwise the guard lives until the base
  // clean-up has returned, so the whole of it runs under the engine's padlock.
  if (std::recursive_mutex* padlock = EnginePadlockOf(this)) guard = std::unique_lock(*padlock);
  TqrAbstractSession::CleanupAfterFailure();
}

int32_t TqrMemorySession::AliasAdd(std::string_view alias, std::string_view path) {
  TqrNotifyArg args[] = {std::string(alias), std::string(path)};
  return Run(this, false, qreaAliasAdd, args, [&] {
    // The server engine's name check, so a bad name reads the same on both.
    if (int32_t r = qrValidateAliasName(alias, false)) return r;
    // Aliases are keyed by their upper-case form, so "Data" and "DATA" are one alias. emplace
    // leaves an existing entry alone, and a duplicate is answered with the same code as a
    // malformed name.
    auto [it, added] = Engine()->Aliases().emplace(Upper(alias), std::string(path));
    return added ? 0 : kInvalidAliasName;
  });
}

int32_t TqrMemorySession::AliasDelete(std::string_view alias) {
  TqrNotifyArg args[] = {std::string(alias)};
  // erase returns how many entries went, so 0 means the alias was unknown.
  return Run(this, false, qreaAliasDelete, args,
             [&] { return Engine()->Aliases().erase(Upper(alias)) ? 0 : kUnknownDatabase; });
}

int32_t TqrMemorySession::AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) {
  TqrNotifyArg args[] = {std::string(alias), std::string(newAlias), std::string(newPath)};
  return Run(this, false, qreaAliasModify, args, [&] {
    auto& aliases = Engine()->Aliases();
    // The old entry goes before the new one is written. In the other order, a change of path
    // alone, or from "data" to "DATA", would erase the entry just written, because both names
    // share one key.
    if (!aliases.erase(Upper(alias))) return kUnknownDatabase;
    aliases[Upper(newAlias)] = std::string(newPath);
    return 0;
  });
}

int32_t TqrMemorySession::AliasGetList(TqrAliasList& list) {
  return Run(this, false, qreaAliasGetList, {}, [&] {
    // Entries are appended to whatever the list already holds. Names added through AliasAdd come
    // back in upper case, since that is how they are stored.
    for (const auto& [name, path] : Engine()->Aliases()) list.push_back({name, path});
    return 0;
  });
}

int32_t TqrMemorySession::AliasGetPath(std::string_view alias, std::string& path) {
  path.clear();
  TqrNotifyArg args[] = {std::string(alias)};
  return Run(this, false, qreaAliasGetPath, args, [&] {
    auto it = Engine()->Aliases().find(Upper(alias));
    if (it == Engine()->Aliases().end()) return kUnknownDatabase;
    path = it->second;
    return 0;
  });
}

int32_t TqrMemorySession::PasswordAdd(std::string_view password) {
  return Locked(this, [&] {
    // Passwords kept here are a second chance for CheckPassword: a table opens when its own
    // password is among them, even if the call gives none.
    passwords_.insert(std::string(password));
    return 0;
  });
}

int32_t TqrMemorySession::PasswordRemove(std::string_view password) {
  return Locked(this, [&] { return passwords_.erase(std::string(password)) ? 0 : kNotFound; });
}

int32_t TqrMemorySession::PasswordRemoveAll() {
  return Locked(this, [&] {
    passwords_.clear();
    return 0;
  });
}

int32_t TqrMemorySession::CloseInactiveFolders() {
  // There is nothing to do in the body, but the call still passes through Run with its own action
  // code, as CloseInactiveTables does.
  return Run(this, false, qreaCloseInactiveFolders, {}, [] { return 0; });
}

int32_t TqrMemorySession::CloseInactiveTables() {
  return Run(this, false, qreaCloseInactiveTables, {}, [] { return 0; });
}

int32_t TqrMemorySession::DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                                       std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                                       TqrOpenMode openMode, TqrShareMode, uint32_t timeout) {
  database = nullptr;
  // Passes -1 where other methods pass an action code, and no arguments.
  return Run(this, false, -1, {}, [&] {
    // A transaction context may be left out, but one that is given must belong to this session.
    if (transContext && transContext->GetOwningSession() != this) return kNotSameSession;
    std::string path;
    // Only the type "Name" goes through the alias table; any other type has its text taken as the
    // path itself. The alias is resolved once, here, so a later AliasModify does not move a
    // database that is already open.
    if (qrSameText(aliasType, "Name")) {
      auto it = Engine()->Aliases().find(Upper(aliasOrPath));
      if (it == Engine()->Aliases().end()) return kUnknownDatabase;
      path = it->second;
    } else {
      path = aliasOrPath;
    }
    // This check applies to the resolved path, so an alias that points to an absent folder is
    // refused too. With the option off, any path is accepted.
    if (Engine()->RequireExistingFolders && !Engine()->HasFolder(path)) return qrErrNoSuchDirectory;
    auto* opened = create<TqrMemoryDatabase>(this, transContext, timeout, path, openMode);
    // Keeps the alias in the caller's spelling, not in the upper-case form used as key.
    if (qrSameText(aliasType, "Name")) opened->AliasName = std::string(aliasOrPath);
    database = opened;
    return 0;
  });
}

int32_t TqrMemorySession::TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  return Run(this, false, -1, {}, [&] {
    // A failed session makes nothing new.
    if (GetLock()->GetFailed()) return kInvalidHandle;
    transContext = create<TqrMemoryTransContext>(this, timeout);
    return 0;
  });
}

int32_t TqrMemorySession::GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) {
  TqrNotifyArg args[] = {static_cast<int32_t>(kind)};
  return Run(this, false, qreaGetRegisteredEngines, args, [&] {
    // Record descriptors are the only kind with an entry; other kinds answer kNotFound and leave
    // the list as it was.
    if (kind != setRecordDescriptors) return kNotFound;
    list.push_back("TqrMemoryRecordDescriptor");
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Transaction context

int32_t TqrMemoryTransContext::TransactionStart(bool failSafe, bool snapshot) {
  TqrNotifyArg args[] = {failSafe, snapshot};
  return Run(this, true, qreaTransactionStart, args, [&] {
    // level_, snapshot_ and implicit_ move together: each open level has one entry in both lists.
    // Commit and rollback rely on this when they pop without looking at the lists.
    ++level_;
    snapshot_.push_back(snapshot);
    implicit_.push_back(false);
    return 0;
  });
}

int32_t TqrMemoryTransContext::Start(bool snapshot, bool implicit) {
  int32_t r = TransactionStart(false, snapshot);
  // TransactionStart has just pushed false for the new level, so the real value is written over
  // it. After a failed start the last entry belongs to an outer level and must stay untouched.
  if (r == 0 && !implicit_.empty()) implicit_.back() = implicit;
  return r;
}

int32_t TqrMemoryTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TqrAbstractCursor* const>) {
  // The cursors that would limit the transaction are ignored, since a level here holds no changes
  // of its own.
  return TransactionStart(failSafe, snapshot);
}

int32_t TqrMemoryTransContext::TransactionCommit() {
  return Run(this, true, qreaTransactionCommit, {}, [&] {
    // Refusing at level 0 also keeps pop_back away from empty lists, where it would be undefined.
    if (level_ == 0) return kNotFound;
    --level_;
    snapshot_.pop_back();
    implicit_.pop_back();
    return 0;
  });
}

int32_t TqrMemoryTransContext::TransactionRollback() {
  // Closes the innermost level exactly as a commit does. Record changes are made directly in the
  // tables, and nothing here restores them.
  return Run(this, true, qreaTransactionRollback, {}, [&] {
    if (level_ == 0) return kNotFound;
    --level_;
    snapshot_.pop_back();
    implicit_.pop_back();
    return 0;
  });
}

int32_t TqrMemoryTransContext::TransactionCorrupted() {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryTransContext::TransactionGetLevel(int32_t& level) {
  level = 0;
  // As the server engine answers: no transaction is `qrErrNoTransaction` (10257), levels count
  // from 0.
  return Locked(this, [&] {
    // After one start level_ is 1 and the answer is 0; after a nested second start it is 1.
    // Without a transaction the level stays 0 and only the code tells the difference.
    if (level_ == 0) return qrErrNoTransaction;
    level = level_ - 1;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Database

TqrMemoryDatabase::TqrMemoryDatabase(TqrMemorySession* session, TqrAbstractTransContext* transContext,
                                     uint32_t timeout, std::string path, TqrOpenMode openMode)
    : TqrAbstractDatabase(session, transContext, timeout), path_(std::move(path)), openMode_(openMode) {}

void TqrMemoryDatabase::DoDestroy() {
  // Its cursors leave the engine's list as they go: the engine's padlock is
  // taken before the database's cursor list, in the order CursorOpen takes them.
  std::unique_lock<std::recursive_mutex> guard;
  if (std::recursive_mutex* padlock = EnginePadlockOf(this)) guard = std::unique_lock(*padlock);
  TqrAbstractDatabase::DoDestroy();
}

// Looked up by path on each call and not cached, so databases with the same path reach the same
// folder.
MemoryFolder& TqrMemoryDatabase::Folder() { return Session()->Engine()->Folder(path_); }

// The pointer leads into the folder's own table entry and is good only until that entry is erased.
// Code that replaces or deletes a table must not use an earlier result afterwards.
MemoryTable* TqrMemoryDatabase::FindTable(std::string_view tableName) {
  auto it = Folder().Tables.find(std::string(tableName));
  return it == Folder().Tables.end() ? nullptr : &it->second;
}

int32_t TqrMemoryDatabase::CreateRawTable(std::string_view tableName, int32_t recordLength) {
  return Locked(this, [&] {
    // Makes a table with a record length but no dictionary. This is why other methods test
    // Dictionary before they use it. An existing table of that name is left unchanged.
    auto [it, added] = Folder().Tables.emplace(std::string(tableName), MemoryTable{});
    if (!added) return kTableExists;
    it->second.RecordLength = recordLength;
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                                      TqrDataDictionary* dictionary, TqrTableScope tableScope, bool) {
  TqrNotifyArg args[] = {std::string(tableName), static_cast<int32_t>(tableScope)};
  return Run(this, true, qreaTableBuild, args, [&] {
    if (openMode_ == omReadOnly) return qrErrDatabaseReadOnly;
    if (!dictionary) return kInvalidHandle;
    if (FindTable(tableName) && !overwrite) return kTableExists;
    MemoryTable table;
    // The dictionary comes from qrNewDataDictionary and must go back through qr::free, so the
    // shared pointer gets its own deleter in place of plain delete.
    table.Dictionary.reset(qrNewDataDictionary(), [](TqrDataDictionary* d) { qr::free(d); });
    // The table fills a dictionary of its own and does not hold on to the caller's pointer.
    table.Dictionary->Assign(*dictionary);
    table.RecordLength = table.Dictionary->GetFieldsDescriptor()->GetRecordLength();
    table.Password = password;
    // The new table is finished before the old one is touched. If an exception ends the build up
    // to here, the existing table is still in place.
    table.RebuildIndices();
    // Open cursors on the old table get their release hook called while the table still exists.
    // Null means that no cursor is spared.
    if (FindTable(tableName)) Session()->Engine()->ReleaseTable(path_, std::string(tableName), nullptr);
    // Erased first, so that the table takes the name's case of this build.
    Folder().Tables.erase(std::string(tableName));
    Folder().Tables.emplace(std::string(tableName), std::move(table));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TablePack(std::string_view tableName, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTablePack, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    // Nothing is moved or removed. The task only reports the current number of records as its
    // total.
    task = create<TqrMemoryTaskInfo>(GetSession(), static_cast<uint32_t>(t->Records.size()));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableBackup(std::string_view tableName, std::string_view, TqrAbstractDatabase* target,
                                       TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableBackup, args, [&] {
    // The null test comes first because the target is asked for its session next. A target in
    // another session is refused.
    if (!target || target->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    auto& targetTables = static_cast<TqrMemoryDatabase*>(target)->Folder().Tables;
    targetTables.erase(std::string(tableName));
    targetTables.emplace(std::string(tableName), t->Clone());
    task = create<TqrMemoryTaskInfo>(GetSession(), static_cast<uint32_t>(t->Records.size()));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableRebuildIndex(std::string_view tableName, std::string_view, std::string_view indexName,
                                             int32_t indexNumber, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableRebuildIndex, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    TqrMainIndicesDescriptor* indices = t->Dictionary ? t->Dictionary->GetIndicesDescriptor() : nullptr;
    // A name, when given, takes precedence over the number. The range test below then covers both
    // ways of choosing, and also a table without a dictionary.
    if (!indexName.empty() && indices) indexNumber = indices->GetIndexNumber(indexName);
    if (!indices || indexNumber < 0 || indexNumber >= indices->Count()) return qrErrNoSuchIndex;
    // The chosen index only has to exist; the call rebuilds all of the table's indices, not just
    // that one.
    t->RebuildIndices();
    task = create<TqrMemoryTaskInfo>(GetSession(), static_cast<uint32_t>(t->Records.size()));
    return 0;
  });
}

namespace {

// Maps every record of the source cursor's table into the work table the
// target cursor owns, in reference-number order and under the same numbers,
// then builds the work table's indices: 0, or the code that stopped it (a
// field the mapping refuses, a key two records now share).  The records go
// in as they are: no counter, defaults or rules, as a server restructure
// stores them.
int32_t FillWorkTable(TqrMemoryCursor& from, TqrMemoryCursor& into, TqrBaseRecordMapperDescriptor* mapping) {
  MemoryTable& source = from.Table();
  MemoryTable& work = into.Table();
  // Without a record mapping no records are carried over. The work table stays empty, but still
  // takes over the counters below.
  if (mapping) {
    qrOwned<TqrBaseRecordMapperEngine> engine(TqrBaseRecordMapperEngine::CreateForDescriptor(mapping, &from, &into));
    const TqrFieldsDescriptor& fields = *work.Dictionary->GetFieldsDescriptor();
    const int32_t revisionField = qrRecordRevisionField(fields);
    // One buffer serves all records and is sized by the new record length, not the source's.
    std::vector<uint8_t> record(static_cast<size_t>(work.RecordLength));
    engine->BeginMapping();
    int32_t code = 0;
    // The mapper reads the source's BLOBs through its cursor: a copy of
    // the numbers, not iterators into records it might touch.
    std::vector<uint64_t> numbers;
    numbers.reserve(source.Records.size());
    for (const auto& [ref, stored] : source.Records) numbers.push_back(ref);
    for (uint64_t ref : numbers) {
      auto it = source.Records.find(ref);
      // A number whose record has gone since the list was made is skipped and is not an error.
      if (it == source.Records.end()) continue;
      // The buffer still holds the previous record. Without this reset, a field the mapping does
      // not fill would inherit that record's value.
      fields.InitRecord(record.data());
      code = engine->MapRecord(it->second.data(), record.data());
      if (code != 0) break;
      // Set after the mapping, so a mapped value cannot replace the fresh revision.
      qrInitRecordRevision(fields, revisionField, record.data());
      code = into.StoreAsIs(ref, record.data());
      if (code != 0) break;
    }
    // Reached after a break as well, so a refused record still closes what BeginMapping opened.
    // The code is looked at only afterwards.
    engine->EndMapping();
    if (code != 0) return code;
  }
  // The work table counts on from where the source stood, so no number or
  // counter value the source handed out is handed out again.
  work.NextRefNr = std::max(work.NextRefNr, source.NextRefNr);
  work.AutoInc = std::max(work.AutoInc, source.AutoInc);
  // Indices are built once, after all records are in, so a key shared by two records shows up
  // here. The exception becomes a code, which the caller can then put into the task.
  try {
    work.RebuildIndices();
  } catch (...) {
    return qrConvertException();
  }
  return 0;
}

}  // namespace

// As the server engine does it: checked, a work table of the new dictionary
// filled through the mapper (the default mapping without one), then put in
// the table's place.  What stops the fill is the task's result and leaves
// the table as it was; the refusals before it are the call's.
int32_t TqrMemoryDatabase::TableRestructure(std::string_view tableName, std::string_view,
                                            TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                            TqrAbstractTaskInfo*& task) {
  task = nullptr;
  // These argument checks run before Run is entered, so a call refused here never gets as far as
  // its action code.
  if (tableName.find(qrChildNameSeparator) != std::string_view::npos || !newDictionary) return qrErrInvalidParameter;
  if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableRestructure, args, [&] {
    if (openMode_ == omReadOnly) return qrErrDatabaseReadOnly;
    MemoryTable* source = FindTable(tableName);
    if (!source) return kTableNotFound;
    // A raw table has no fields to map from.
    if (!source->Dictionary) return kNotSupported;
    const std::string key(tableName);
    // The server opens the table exclusively for the copy: any cursor on it
    // refuses the restructure.
    for (TqrMemoryCursor* c : Session()->Engine()->Cursors())
      if (c->Database()->Path() == path_ && qrSameText(c->TableKey(), key)) return qrErrNoExclusiveUse;
    auto work = std::make_shared<MemoryTable>();
    work->Dictionary.reset(qrNewDataDictionary(), [](TqrDataDictionary* d) { qr::free(d); });
    work->Dictionary->Assign(*newDictionary);
    work->Dictionary->CheckValid(true);
    work->RecordLength = work->Dictionary->GetFieldsDescriptor()->GetRecordLength();
    work->Password = source->Password;
    work->Streams = source->Streams;
    // Marked temporary while a cursor owns it during the fill. The mark is cleared just before the
    // table takes its place in the folder.
    work->Temporary = true;
    work->RebuildIndices();
    // Declared outside the if because mapper may point at it until the fill is done.
    qrOwned<TqrTableMapperDescriptor> defaultMapper;
    if (!mapper) {
      defaultMapper.reset(create<TqrTableMapperDescriptor>());
      defaultMapper->BuildDefaultMapping(*source->Dictionary, *work->Dictionary, TqrDataLossAction::dlaFail);
      mapper = defaultMapper.get();
    }
    // Counted now, because the source table is replaced before the task is made.
    const auto total = static_cast<uint32_t>(source->Records.size());
    int32_t result;
    {
      // Both cursors live only inside this block. They must be gone before the swap below: one
      // reads the table about to be replaced, the other holds the work table whose contents are
      // moved away.
      qrOwned<TqrMemoryCursor> from(create<TqrMemoryCursor>(this, GetTimeout(), key));
      qrOwned<TqrMemoryCursor> into(create<TqrMemoryCursor>(this, GetTimeout(), std::string()));
      into->OwnTemporary(work);
      try {
        result = FillWorkTable(*from, *into, mapper->RecordMapping());
      } catch (...) {
        // An exception during the fill is treated like a returned code: it ends up in the task and
        // the old table stays.
        result = qrConvertException();
      }
    }
    if (result == 0) {
      work->Temporary = false;
      // Assigning to the existing entry keeps the name's stored spelling, unlike TableBuild, which
      // erases first to take the new one.
      Folder().Tables[key] = std::move(*work);
    }
    // The call itself answers 0 even when the fill failed. A caller has to read the result from
    // the task's status to know whether the table was changed.
    task = create<TqrMemoryTaskInfo>(GetSession(), total, result);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableAddIndex(std::string_view tableName, std::string_view, TqrIndexDescriptor* index,
                                         bool makeDefault) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableAddIndex, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    if (!index) return qrErrInvalidParameter;
    return t->AddIndex(*index, makeDefault);
  });
}

int32_t TqrMemoryDatabase::TableDropIndex(std::string_view tableName, std::string_view, std::string_view indexName,
                                          int32_t indexNumber) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableDropIndex, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    TqrMainIndicesDescriptor* indices = t->Dictionary ? t->Dictionary->GetIndicesDescriptor() : nullptr;
    // As in TableRebuildIndex, a given name overrides the number. The outcome for the resulting
    // number is left to the table's DropIndex.
    if (!indexName.empty() && indices) indexNumber = indices->GetIndexNumber(indexName);
    return t->DropIndex(indexNumber);
  });
}

int32_t TqrMemoryDatabase::TableRename(std::string_view tableName, std::string_view newName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName), std::string(newName)};
  return Run(this, true, qreaTableRename, args, [&] {
    // The names are checked before the read-only test and the lookup, so a malformed name is
    // reported as such even on a read-only database.
    if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
    if (int32_t r = qrValidateTableName(newName, false, false)) return r;
    if (openMode_ == omReadOnly) return qrErrDatabaseReadOnly;
    auto& tables = Folder().Tables;
    auto it = tables.find(std::string(tableName));
    if (it == tables.end()) return kTableNotFound;
    // A rename that changes only letter case finds the table itself.
    if (tables.count(std::string(newName)) && !qrSameText(tableName, newName)) return kTableExists;
    // Moved out before the erase, which destroys the entry. The table then goes in again under the
    // new name, and this also applies a change of letter case.
    MemoryTable t = std::move(it->second);
    tables.erase(it);
    tables.emplace(std::string(newName), std::move(t));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableRecover(std::string_view tableName, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableRecover, args, [&] {
    if (!FindTable(tableName)) return kTableNotFound;
    // Succeeds at once with a total of 0; the records are not examined.
    task = create<TqrMemoryTaskInfo>(GetSession(), 0);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableDelete(std::string_view tableName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableDelete, args, [&] {
    if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
    if (openMode_ == omReadOnly) return qrErrDatabaseReadOnly;
    if (!FindTable(tableName)) return kTableNotFound;
    // Must come before the erase, so that cursors can let go of the table while it still exists.
    Session()->Engine()->ReleaseTable(path_, std::string(tableName), nullptr);
    Folder().Tables.erase(std::string(tableName));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableEmpty(std::string_view tableName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableEmpty, args, [&] {
    if (int32_t r = qrValidateTableName(tableName, true, false)) return r;
    if (openMode_ == omReadOnly) return qrErrDatabaseReadOnly;
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    // Records, BLOBs and BLOB links go together, and the rebuild drops the index entries of the
    // vanished records. The dictionary and the counters stay, so numbering continues from where it
    // was.
    t->Records.clear();
    t->Blobs.clear();
    t->BlobLinks.clear();
    t->RebuildIndices();
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableChangePassword(std::string_view tableName, std::string_view,
                                               std::string_view newPassword) {
  return Locked(this, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    t->Password = newPassword;
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableExists(std::string_view tableName, std::string_view, bool& exists, bool) {
  exists = false;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableExists, args, [&] {
    // A missing table is a normal answer here: the code is 0 and only the flag is false.
    exists = FindTable(tableName) != nullptr;
    return 0;
  });
}

int32_t TqrMemoryDatabase::CheckPassword(const MemoryTable& table, std::string_view password) {
  // As on the server engine: the table's password, given or added to the
  // session, opens it; no password opens nothing.
  if (table.Password.empty() || password == table.Password || Session()->Passwords().count(table.Password) > 0)
    return 0;
  return kInvalidPassword;
}

int32_t TqrMemoryDatabase::TableGetDictionary(std::string_view tableName, std::string_view password,
                                              TqrDataDictionary* dictionary) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableGetDictionary, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    // The password is tested before the dictionary, so a caller without it learns nothing more
    // about the table.
    if (int32_t r = CheckPassword(*t, password)) return r;
    if (!t->Dictionary) return kNotSupported;
    dictionary->Assign(*t->Dictionary);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableGetList(TqrStrings& list) {
  return Run(this, true, qreaTableGetList, {}, [&] {
    for (const auto& [name, t] : Folder().Tables) list.push_back(name);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableAutoIncGet(std::string_view tableName, std::string_view, int64_t& value) {
  value = 0;
  return Locked(this, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    value = t->AutoInc;
    return 0;
  });
}

int32_t TqrMemoryDatabase::GetChangedTables(TqrStrings&) {
  // Leaves the list as it came and answers 0.
  return Run(this, true, qreaGetChangedTables, {}, [] { return 0; });
}

int32_t TqrMemoryDatabase::CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName, std::string_view password,
                                      TqrOpenMode, TqrShareMode, uint32_t timeout, bool) {
  cursor = nullptr;
  return Locked(this, [&] {
    auto it = Folder().Tables.find(std::string(tableName));
    if (it == Folder().Tables.end()) return kTableNotFound;
    if (int32_t r = CheckPassword(it->second, password)) return r;
    // The cursor gets the name as stored in the folder, not as the caller spelled it. The open and
    // share modes given to this method play no part.
    cursor = create<TqrMemoryCursor>(this, timeout, it->first);
    return 0;
  });
}

int32_t TqrMemoryDatabase::StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  return Locked(this, [&] {
    statement = create<TqrMemoryStatement>(this, timeout);
    return 0;
  });
}

int32_t TqrMemoryDatabase::StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                               TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                               TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                               TStream* paramReturn, uint8_t& stage) {
  // The shared helper runs the separate steps against this database; stage is passed on for it to
  // fill.
  return qrStatementExecDirectSteps(*this, timeout, statementKind, sql, prepareReply, params, paramReply, cursor,
                                    openMode, execReply, paramReturn, stage);
}

int32_t TqrMemoryDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  return Locked(this, [&] {
    // A fixed figure, not a measurement: 2^30 kilobytes, which is 1 TB.
    kilobytes = int64_t{1} << 30;
    return 0;
  });
}

int32_t TqrMemoryDatabase::GetPath(std::string& path) {
  path.clear();
  return Locked(this, [&] {
    path = path_;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Host services of the database

TqrPadlock& TqrMemoryServerEngine::FolderPadlock(const std::string& path) {
  auto& slot = padlocks_[path];
  // Made at the first request for a path and then reused, so callers with the same path lock the
  // same object.
  if (!slot) slot.reset(create<TqrPadlock>(TqrLockLevel::SqlFolder));
  return *slot;
}

void TqrMemoryServerEngine::ReleaseTable(const std::string& path, const std::string& tableName,
                                         TqrMemoryCursor* except) {
  // A hook may close other cursors: walk a copy and skip the ones gone.
  std::vector<TqrMemoryCursor*> live(cursors_.begin(), cursors_.end());
  for (TqrMemoryCursor* c : live) {
    // The test against cursors_ must come before c is used, because a hook called earlier in this
    // loop may have destroyed that cursor. Its address in the copy is then only good for the
    // lookup.
    if (c == except || !cursors_.count(c)) continue;
    if (c->Database()->Path() == path && qrSameText(c->TableKey(), tableName)) c->CallReleaseHook();
  }
}

TqrMemoryTransContext* TqrMemoryDatabase::Context() const {
  // Gives null both without a context and for a context of another type, so callers test the
  // result before using it.
  return dynamic_cast<TqrMemoryTransContext*>(GetTransContext());
}

int32_t TqrMemoryDatabase::HostCreateTemporary(TqrDataDictionary& dictionary, uint32_t timeout,
                                               TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  return Locked(this, [&] {
    auto table = std::make_shared<MemoryTable>();
    table->Dictionary.reset(qrNewDataDictionary(), [](TqrDataDictionary* d) { qr::free(d); });
    table->Dictionary->Assign(dictionary);
    table->RecordLength = table->Dictionary->GetFieldsDescriptor()->GetRecordLength();
    // The table is never entered in a folder. It belongs to the cursor, which is why the cursor is
    // created with an empty name and TableGetList does not show it.
    table->Temporary = true;
    table->RebuildIndices();
    auto* c = create<TqrMemoryCursor>(this, timeout, std::string());
    c->OwnTemporary(std::move(table));
    cursor = c;
    return 0;
  });
}

TqrPadlock& TqrMemoryDatabase::HostFolderPadlock() { return Session()->Engine()->FolderPadlock(path_); }

uint32_t TqrMemoryDatabase::HostGetLastAutoInc() { return Session()->Engine()->LastAutoInc(path_); }

// The value is kept by the engine per path, so databases on the same path share it, and a later
// one overwrites an earlier one.
void TqrMemoryDatabase::HostSetLastAutoInc(uint32_t value) { Session()->Engine()->LastAutoInc(path_) = value; }

bool TqrMemoryDatabase::HostInSnapshotTransaction() {
  TqrMemoryTransContext* c = Context();
  return c && c->Snapshot();
}

int32_t TqrMemoryDatabase::HostTransactionStart(bool failSafe, bool snapshot, bool implicit,
                                                std::span<TqrAbstractCursor* const> cursors) {
  TqrMemoryTransContext* c = Context();
  // Unlike the two queries, which answer false without a context, a start needs one and is
  // refused.
  if (!c) return kInvalidHandle;
  (void)failSafe;
  (void)cursors;  // every change of this engine is visible at once; the limit changes nothing
  return c->Start(snapshot, implicit);
}

bool TqrMemoryDatabase::HostImplicitTransaction() {
  TqrMemoryTransContext* c = Context();
  return c && c->Implicit();
}

int32_t TqrMemoryDatabase::HostWalkDictionaries(const TqrSqlDictionaryVisitor& visitor) {
  return Locked(this, [&] {
    // A table without a dictionary is passed over and the walk goes on; it ends early only when
    // the visitor returns false.
    for (auto& [name, table] : Folder().Tables)
      if (table.Dictionary && !visitor(name, *table.Dictionary)) break;
    return 0;
  });
}

uint32_t TqrMemoryDatabase::HostGetSqlDefaultLocale() {
  return qrEffectiveSqlDefaultLocale(*this);
}

int32_t TqrMemoryDatabase::HostGetClientVersion() { return Session()->GetClientVersion(); }

// ---------------------------------------------------------------------------
// Statement

int32_t TqrMemoryStatement::Prepare(uint8_t statementKind, const TqrWideString& text, TStream*) {
  TqrNotifyArg args[] = {static_cast<int32_t>(statementKind)};
  return Run(this, true, qreaStatementPrepare, args, [&] {
    // The text is only stored. It is not looked at until Exec, so a query this engine cannot
    // answer is accepted here and refused there.
    text_ = text;
    prepared_ = true;
    return 0;
  });
}

namespace {

// The table a statement's text names: "SELECT * FROM NAME" (words in any
// case); any other text yields no result set (an empty name).  Any other
// query (a text whose first word is SELECT) is refused: this engine runs no
// SQL, and an empty answer would pass for the query's.
std::string ResultTableOf(const TqrWideString& text) {
  std::vector<std::string> words;
  std::string word;
  for (char16_t ch : text) {
    if (ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n') {
      if (!word.empty()) words.push_back(std::move(word));
      // A string that was moved from has no guaranteed content, so it is cleared before the next
      // word starts. Runs of blanks add no empty words.
      word.clear();
    } else {
      // Characters outside ASCII become a question mark, which keeps the word boundaries but not
      // the name.
      word += ch < 128 ? static_cast<char>(ch) : '?';
    }
  }
  // Text that does not end in a blank still has its last word pending here.
  if (!word.empty()) words.push_back(std::move(word));
  // "select  * from Orders" gives four words and yields "Orders" in the case it was written. With
  // a WHERE clause there are more than four words, so the text falls through to the refusal below.
  if (words.size() == 4 && Upper(words[0]) == "SELECT" && words[1] == "*" && Upper(words[2]) == "FROM") return words[3];
  if (!words.empty() && Upper(words[0]) == "SELECT")
    throw EqrBaseException(qrErrNotSupported,
                           "SQL statements need the server engine: the in-memory engine answers only SELECT * FROM "
                           "NAME");
  return {};
}

}  // namespace

// The execution reply in the server statement's layout: the cursor's handle
// (0 without a result set); with a cursor its dictionary in the client's
// version, the read-only byte (1: this statement's result is never live)
// and, for clients of version 20000 on, its index id and record count;
// without one the rows affected (0); then rows read (0) and no log lines.
// The stream is left after the dictionary, or after the zero handle.
int32_t TqrMemoryStatement::Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) {
  // Both outputs are emptied first, so a failed run leaves neither an old cursor nor the remains
  // of an earlier reply.
  if (cursor) *cursor = nullptr;
  if (reply) {
    reply->SetPosition(0);
    reply->SetSize(0);
  }
  TqrNotifyArg args[] = {static_cast<int32_t>(openMode)};
  return Run(this, true, qreaStatementExec, args, [&] {
    if (!prepared_) return kNotSupported;
    const std::string table = ResultTableOf(text_);
    TqrAbstractCursor* made = nullptr;
    if (!table.empty()) {
      // Opened with an empty password, so a protected table can be read only if its password was
      // added to the session before.
      if (int32_t r = GetDatabase()->CursorOpen(made, table, "", openMode, smShared, GetTimeout(), false)) return r;
    }
    // Owns the cursor until the end, so an early return or an exception while writing the reply
    // frees it.
    qrOwned<TqrAbstractCursor> owned(made);
    if (reply) {
      // A short write counts as a failure, so that a truncated reply is never handed over as
      // complete.
      auto put = [&](const void* bytes, int32_t count) { return reply->Write(bytes, count) == count; };
      auto put32 = [&](int64_t value) {
        uint8_t b[4];
        qrPutLE32(b, static_cast<uint32_t>(value));
        return put(b, 4);
      };
      if (!put32(made ? made->GetHandle() : 0)) return qrErrInvalidParameter;
      // The position just after the 4-byte handle, which is where the stream is left when there is
      // no result set. Such a reply is 16 bytes long: four zero values of 4 bytes each.
      int64_t mark = 4;
      if (made) {
        const int32_t version = GetDatabase()->GetSession()->GetClientVersion();
        made->GetDictionary()->SaveToStream(*reply, version);
        // With a cursor the mark moves behind the dictionary, whose length depends on its content
        // and the client's version. After it come 17 bytes for newer clients, 9 for older ones.
        mark = reply->GetPosition();
        const uint8_t readOnly = 1;
        if (!put(&readOnly, 1)) return qrErrInvalidParameter;
        if (version >= 20000) {
          // An index id or record count that cannot be had is sent as -1 and does not fail the
          // execution.
          int32_t index = -1;
          if (made->GetIndexID(index) != 0) index = -1;
          int64_t count = -1;
          // put32 keeps only the low 32 bits. A count of 4294967296 would go out as 0, so anything
          // above INT32_MAX is sent as -1.
          if (made->GetRecordCount(count) != 0 || count > INT32_MAX) count = -1;
          if (!put32(index) || !put32(count)) return qrErrInvalidParameter;
        }
      } else if (!put32(0)) {
        return qrErrInvalidParameter;
      }
      if (!put32(0) || !put32(0)) return qrErrInvalidParameter;
      // Moves back to the mark, so whoever reads next starts with the fields after the dictionary
      // or the zero handle.
      reply->SetPosition(mark);
    }
    // Ownership passes to the caller only now, when nothing can fail any more. If the caller asked
    // for no cursor, it is freed on return.
    if (cursor) *cursor = owned.release();
    return 0;
  });
}

int32_t TqrMemoryStatement::SetParams(TqrSqlParamList& params, TStream*) {
  return Run(this, true, qreaStatementSetParams, {}, [&] {
    params_ = params;
    return 0;
  });
}

// Each parameter asked for whose kind carries a value back (2, 3, 4) gets
// the value last set under its name; the list keeps its shape.
int32_t TqrMemoryStatement::GetParams(TqrSqlParamList& params, TStream*) {
  return Run(this, true, qreaStatementGetParams, {}, [&] {
    for (TqrSqlParamDesc& p : params) {
      if (p.ParamType < 2) continue;
      // Cleared before the search, so a parameter that was never set comes back empty and not with
      // the caller's old value.
      p.Value.clear();
      // The search does not stop at the first match, so the last entry of a repeated name wins.
      // Names are compared in upper case.
      for (const TqrSqlParamDesc& set : params_)
        if (Upper(set.Name) == Upper(p.Name)) p.Value = set.Value;
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Task

TqrMemoryTaskInfo::TqrMemoryTaskInfo(TqrAbstractSession* session, uint32_t total, int32_t result)
    : TqrAbstractTaskInfo(session), total_(total), result_(result) {}

int32_t TqrMemoryTaskInfo::GetStatus(bool& completed, TqrTaskStatus& status) {
  // The work is over before the task object exists, so the first query already finds it completed.
  completed = true;
  status = {};
  // Writes the lowest byte first whatever the machine's own order: 300 at offset 8 becomes 0x2C,
  // 0x01, 0, 0 in bytes 8 to 11.
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) status.Bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The same total goes into three adjacent fields, since no partial progress exists to report.
  put32(8, total_);
  put32(12, total_);
  put32(16, total_);
  // The outcome travels here, in bytes 20 to 23; TableRestructure uses it to report a fill that
  // was stopped. The method's own return value stays 0.
  put32(20, static_cast<uint32_t>(result_));
  status.Bytes[24] = 100;
  status.Bytes[25] = 1;
  return 0;
}

int32_t TqrMemoryTaskInfo::Cancel() {
  // There is nothing left to stop, so the request is only counted, and the reported status does
  // not change.
  ++cancels_;
  return 0;
}

}  // namespace qr::memory_engine
