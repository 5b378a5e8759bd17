// Databases and transaction contexts: table operations on a folder, the
// in-memory tables of a folder and of a database, and transaction levels.
#include "server/server_database.h"
#include "contract/object_call.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/statement_steps.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/table_names.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include "server/server_engine.h"
#include "server/server_platform.h"
#include "server/server_root_table.h"
#include "server/server_statement.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

namespace qr {
namespace {

// Runs table operations against a folder and keeps the transaction state that cursors share. A
// database looks for a name in its own localTables_ first, then in the folder's memory tables,
// then on disk; the Folder steps do the last two under the table-list padlock, which they take
// again when they call each other. Table operations go through qrObjectCall with the session
// locked. Notices to the extenders frame changes such as build or delete, and a nonzero answer
// beforehand stops them. The transaction context owns one transaction object with nested levels
// and tells the following cursors when levels end.
qrOwned<TqrServerDataDict> CopyDictionary(TqrDataDictionary& source) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->Assign(source);
  return d;
}

int32_t NotFound(const std::string& name) {
  return EqrBaseException::ReturnPendingError(qrErrNoSuchTable,
                                              Format("%s Root table \"%s\" not found", {qrOriginMarker, name}));
}

// Every reference of a new table names an index of its target: found only
// on first use, a wrong name would make every row of the new table fail to
// go in.  A target table that is not there yet (two tables referring to each
// other are built one after the other) is left to that first use.
// `targetDictionary` fills the dictionary of a table of the database and
// answers false when there is no such table.
void CheckReferenceIndices(
    TqrDataDictionary& dictionary, const std::string& tableName,
    const std::function<bool(const TqrTableTargetCursorDescriptor&, TqrDataDictionary&)>& targetDictionary) {
  TqrRefIntegrityDescriptor* references = qrFindRefIntegrityDescriptor(dictionary);
  for (int32_t i = 0; references && i < references->Count(); ++i) {
    const TqrReferenceDescriptor& reference = *references->GetReference(i);
    TqrBaseTargetCursorDescriptor* target = reference.GetTargetCursor();
    qrOwned<TqrServerDataDict> other(qrNewItem<TqrServerDataDict>());
    // The new table itself is the target until a target cursor says otherwise, so a reference with
    // neither a named nor a relative target is checked against its own table's indexes.
    const TqrBaseTableDescriptor* table = &dictionary;
    std::string targetName = tableName;
    if (auto* named = dynamic_cast<TqrTableTargetCursorDescriptor*>(target)) {
      if (!targetDictionary(*named, *other)) continue;
      table = other.get();
      targetName = named->GetTableName();
    } else if (auto* nested = dynamic_cast<TqrRelativeTargetCursorDescriptor*>(target)) {
      table = nested->ResolveTarget();
      targetName = nested->GetTablePath();
    }
    if (table->GetIndexNumber(reference.GetTargetIndexName()) < 0)
      throw EqrServerException(qrErrNoSuchIndex, "Index \"%s\" named by a reference does not exist in table \"%s\"",
                               {reference.GetTargetIndexName(), targetName});
  }
}

// The table name without a trailing "." + extension (any case).
std::string WithoutExtension(const std::string& name, const std::string& extension) {
  // The size test keeps a name that is nothing but dot and extension. With extension "abc",
  // "Orders.ABC" has 10 characters, the one at index 10 - 3 - 1 = 6 is the dot, and the first 6
  // are returned; ".abc" has 4, which is not above 3 + 1, and stays whole.
  if (name.size() > extension.size() + 1 && name[name.size() - extension.size() - 1] == '.' &&
      qrSameText(std::string_view(name).substr(name.size() - extension.size()), extension))
    return name.substr(0, name.size() - extension.size() - 1);
  return name;
}

// Whether a path of nested-table names ("Lines:Notes", with "." and "..")
// leads from the table to a table of its dictionary.
bool ResolveNestedPath(TqrBaseTableDescriptor& root, const std::string& path) {
  // The chain is the way from the root to the current table, so that ".." can step back. For
  // "Lines:..:Notes" it grows to root and Lines, shrinks to root and grows to root and Notes; the
  // answer is true if both names were found. A path that climbs above the root fails.
  std::vector<TqrBaseTableDescriptor*> chain{&root};
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(qrChildNameSeparator, start);
    const std::string step = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (step == "..") {
      if (chain.size() == 1) return false;
      chain.pop_back();
    } else if (step != ".") {
      TqrTablesDescriptor* tables = chain.back()->GetTablesDescriptor();
      const int32_t at = tables ? tables->FindTable(step) : -1;
      if (at < 0) return false;
      chain.push_back(tables->GetTableAt(at));
    }
    if (colon == std::string::npos) return true;
    start = colon + 1;
  }
}

// A harness table opened for one operation, closed with its file again.
struct OpenedTable {
  TqrTableFolder& folder;
  qrOwned<TqrTableHarness> table;
  explicit OpenedTable(TqrTableFolder& f) : folder(f) {}
  ~OpenedTable() {
    if (!table) return;
    // The file pointer is fetched from the harness while it exists; the harness is destroyed next,
    // and only then is its file closed.
    TqrBaseFile* file = table->File();
    table.reset();
    if (file) folder.CloseTableFile(file);
  }
};

}  // namespace

// --- TqrServerTransContext --------------------------------------------------------------------

TqrServerTransContext::TqrServerTransContext(TqrServerSession* session, uint32_t timeout)
    : TqrAbstractTransContext(session, timeout) {
  padlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TransContext));
}

// With a transaction running this opens a further level on it; otherwise it creates the
// transaction object. failSafe goes to the extenders only, and snapshot takes effect beyond them
// just when the object is created. The caller shows with the first parameter that the session is
// locked.
int32_t TqrServerTransContext::InternalStartTransaction(const SessionLockHeld& inSession, bool failSafe,
                                                        bool snapshot) {
  TqrNotifyArg args[] = {failSafe, snapshot};
  if (transaction_) {
    // A context closed in the meantime marks its transaction corrupt before the state is asked,
    // and a state error then stops the start before the extenders hear of it.
    if (GetClosed()) transaction_->MarkCorrupt();
    if (int32_t e = transaction_->GetStateError()) return e;
    if (int32_t r = NotifyExtenders(qreaTransactionStart, true, args)) return r;
    transaction_->StartLevel();
    (void)NotifyExtenders(qreaTransactionStart, false, args);
    return 0;
  }
  if (GetClosed()) return qrErrTransactionCorrupt;
  if (int32_t r = NotifyExtenders(qreaTransactionStart, true, args)) return r;
  {
    PadlockGuard g(*padlock_);
    // Asked again under the padlock, which Close also takes: a close between the first test and
    // this point would otherwise be followed by a new transaction in a closed context.
    if (GetClosed()) return qrErrTransactionCorrupt;
    auto* engine = static_cast<TqrServerEngine*>(GetServerEngine());
    TqrBufferManager* bm = engine ? engine->GetBufferManager() : nullptr;
    if (!bm) return qrErrNotSupported;
    transaction_.reset(qr::create<TqrServerTransaction>(bm, GetSession(), snapshot));
  }
  (void)NotifyExtenders(qreaTransactionStart, false, args);
  return 0;
}

// Shared by commit and rollback, which must not end a level while work is still running in it;
// that case answers qrErrIllegalReentry with a text of its own.
int32_t TqrServerTransContext::CheckEnd() {
  if (!transaction_) return qrErrNoTransaction;
  if (transaction_->IsLevelInUse())
    return EqrBaseException::ReturnPendingError(qrErrIllegalReentry,
                                                "The current transaction level is in use. Can't commit or rollback");
  return 0;
}

// Commits the innermost level. The refusals come first and leave the levels in place, so after a
// state error the caller can still roll back, where no state is asked.
int32_t TqrServerTransContext::CommitTransaction() {
  if (int32_t r = CheckEnd()) return r;
  if (GetClosed()) transaction_->MarkCorrupt();
  if (int32_t e = transaction_->GetStateError()) return e;
  if (int32_t r = NotifyExtenders(qreaTransactionCommit, true)) return r;
  const size_t before = transaction_->LevelCount();
  transaction_->Commit();
  // The object goes with its last level, since a non-null transaction_ is what the other methods
  // take for a running transaction.
  if (transaction_->LevelCount() == 0) transaction_.reset();
  LevelsEnded(before, true);
  (void)NotifyExtenders(qreaTransactionCommit, false);
  return 0;
}

// Unlike a commit, a rollback cannot be refused by an extender: the answer to the notice is
// dropped. Nor is the state asked, so that a corrupt transaction can be ended this way.
int32_t TqrServerTransContext::RollbackTransaction() {
  if (int32_t r = CheckEnd()) return r;
  (void)NotifyExtenders(qreaTransactionRollback, true);
  const size_t before = transaction_->LevelCount();
  transaction_->Rollback();
  if (transaction_->LevelCount() == 0) transaction_.reset();
  LevelsEnded(before, false);
  (void)NotifyExtenders(qreaTransactionRollback, false);
  return 0;
}

// Duplicates are not filtered: a cursor added twice is told twice, and one UnfollowLevels takes
// out both entries.
void TqrServerTransContext::FollowLevels(TqrServerTableCursor* cursor) {
  std::lock_guard<std::mutex> g(followersMutex_);
  followers_.push_back(cursor);
}

void TqrServerTransContext::UnfollowLevels(TqrServerTableCursor* cursor) {
  std::lock_guard<std::mutex> g(followersMutex_);
  followers_.erase(std::remove(followers_.begin(), followers_.end(), cursor), followers_.end());
}

// Tells the followers how many levels are left and whether the end was a commit. Going from 3
// levels to 2 passes 2; when the transaction object is gone the number is 0.
void TqrServerTransContext::LevelsEnded(size_t before, bool committed) {
  const size_t remaining = transaction_ ? transaction_->LevelCount() : 0;
  // A nesting count dropped ends no level.
  if (remaining >= before) return;
  std::vector<TqrServerTableCursor*> followers;
  {
    std::lock_guard<std::mutex> g(followersMutex_);
    if (followers_.empty()) return;
    // The calls go to a copy made under the mutex and run without it, because a cursor that
    // follows or unfollows from its own callback would otherwise lock a mutex its thread already
    // holds.
    followers = followers_;
  }
  for (TqrServerTableCursor* cursor : followers) cursor->TransactionLevelsEnded(remaining, committed);
}

int32_t TqrServerTransContext::MarkTransactionCorrupted() {
  if (!transaction_) return qrErrNoTransaction;
  transaction_->MarkCorrupt();
  return 0;
}

int32_t TqrServerTransContext::TransactionStart(bool failSafe, bool snapshot) {
  return qrObjectCall(*this, qrSessionCall, {}, [&](const SessionLockHeld& inSession) {
    return InternalStartTransaction(inSession, failSafe, snapshot);
  });
}

int32_t TqrServerTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TqrAbstractCursor* const> cursors) {
  return qrObjectCall(*this, qrSessionCall, {}, [&](const SessionLockHeld& inSession) -> int32_t {
    // The cursors are checked before anything starts, so a null cursor, a foreign one or one of
    // another context fails with no level to undo.
    for (TqrAbstractCursor* c : cursors) {
      auto* cursor = dynamic_cast<TqrServerBaseCursor*>(c);
      if (!cursor || cursor->Context() != this) return qrErrInvalidHandle;
    }
    if (int32_t r = InternalStartTransaction(inSession, failSafe, snapshot)) return r;
    for (TqrAbstractCursor* c : cursors) {
      // The locks need a table cursor, a narrower class than the first loop asks for. The first
      // cursor that is not one, or whose lock is refused, takes back the level just started, and
      // its code is returned rather than that of the rollback.
      auto* cursor = dynamic_cast<TqrServerTableCursor*>(c);
      const int32_t r = cursor ? cursor->AcquireTableTransLock(true, false) : qrErrInvalidHandle;
      if (r != 0) {
        (void)RollbackTransaction();
        return r;
      }
    }
    return 0;
  });
}

int32_t TqrServerTransContext::TransactionCommit() {
  return qrObjectCall(*this, qrSessionCall, {}, [&] { return CommitTransaction(); });
}

int32_t TqrServerTransContext::TransactionRollback() {
  return qrObjectCall(*this, qrSessionCall, {}, [&] { return RollbackTransaction(); });
}

int32_t TqrServerTransContext::TransactionCorrupted() {
  return qrObjectCall(*this, qrSessionCall, {}, [&] { return MarkTransactionCorrupted(); });
}

int32_t TqrServerTransContext::TransactionGetLevel(int32_t& level) {
  // Cleared here as well as in TransactionLevel, which does not run if qrObjectCall fails before
  // it gets to the lambda.
  level = 0;
  return qrObjectCall(*this, qrSessionCall, {}, [&] { return TransactionLevel(level); });
}

int32_t TqrServerTransContext::TransactionLevel(int32_t& level) const {
  level = 0;
  if (!transaction_) return qrErrNoTransaction;
  level = static_cast<int32_t>(transaction_->InnermostLevel()->Depth());
  return 0;
}

// Takes back whatever is still open, without CheckEnd and without extender notices. A rollback may
// only lower a nesting count and leave the number of levels as it was, so the loop runs until the
// object is gone and lets LevelsEnded sort out which steps ended a level.
void TqrServerTransContext::EndTransactions() {
  PadlockGuard g(*padlock_);
  while (transaction_) {
    const size_t before = transaction_->LevelCount();
    transaction_->Rollback();
    if (transaction_->LevelCount() == 0) transaction_.reset();
    LevelsEnded(before, false);
  }
}

// Close only marks the running transaction failed; its levels stay until they are rolled back or
// the context is destroyed. The padlock keeps this apart from a start that is just creating the
// transaction.
void TqrServerTransContext::Close() {
  PadlockGuard g(*padlock_);
  TqrAbstractTransContext::Close();
  if (transaction_) transaction_->SetFailed();
}

// Tasks that were lent this context are stopped before the destruction goes on, since they were
// given a pointer to it.
void TqrServerTransContext::BeginDestroy() {
  if (lentToTasks_.load()) qrStopTasksUsing(GetOwningSession(), this);
  TqrAbstractTransContext::BeginDestroy();
}

void TqrServerTransContext::DoDestroy() {
  transaction_.reset();
  TqrAbstractTransContext::DoDestroy();
}

// --- TqrServerDatabase: life -------------------------------------------------------------------

TqrServerDatabase::TqrServerDatabase(TqrServerSession* session, TqrAbstractTransContext* transContext,
                                     uint32_t timeout, TqrServerFolder* folder, TqrOpenMode openMode,
                                     TqrShareMode shareMode, std::string aliasName)
    : TqrAbstractDatabase(session, transContext, timeout),
      folder_(folder),
      openMode_(openMode),
      shareMode_(shareMode),
      aliasName_(std::move(aliasName)) {
  TqrBufferManager* bm = folder->Engine()->GetBufferManager();
  // GetChangedTables reports only numbers above this mark, so changes from before the database was
  // opened do not show. Without a buffer manager the mark is 0.
  changedMark_ = bm ? bm->GetTransactionNumber() : 0;
}

// Sets the flag by which DoDestroy knows that there is something to detach; a database that never
// got this far is destroyed without a DetachDatabase call.
void TqrServerDatabase::AttachToFolder() {
  folder_->AttachDatabase(this);
  attached_ = true;
}

// Records the use on both sides: the task learns its database and context, and startedTasks_ makes
// BeginDestroy stop the tasks before the database goes away. A context of another class, or null,
// is passed on as null.
void TqrServerDatabase::LendToTask(TqrServerTaskInfo& task, TqrAbstractTransContext* borrowedContext) {
  auto* context = dynamic_cast<TqrServerTransContext*>(borrowedContext);
  if (context) context->LendToTask();
  startedTasks_ = true;
  task.SetUsers(this, context);
}

void TqrServerDatabase::BeginDestroy() {
  if (startedTasks_.load()) qrStopTasksUsing(GetOwningSession(), this);
  TqrAbstractDatabase::BeginDestroy();
}

TqrBlobLinkHandler& TqrServerDatabase::BlobLinks() {
  if (!blobLinks_) blobLinks_ = std::make_unique<TqrBlobLinkHandler>(this);
  return *blobLinks_;
}

void TqrServerDatabase::DoDestroy() {
  // The handler's cursors are not in the cursor list: they go first.
  blobLinks_.reset();
  {
    PadlockGuard g(folder_->TableListPadlock());
    for (auto& [name, entry] : localTables_) qrLetGoMemoryTable(*folder_, entry);
  }
  localTables_.clear();
  TqrAbstractDatabase::DoDestroy();
  // The folder was needed until here, so detaching comes last. The flag is cleared first, and a
  // second pass would not detach again.
  if (attached_) {
    attached_ = false;
    folder_->DetachDatabase(this);
  }
}

int32_t TqrServerDatabase::OptionGetInherited(std::string_view name, std::string& value) {
  if (folder_->OptionFind(name, value) == 0) return 0;
  return TqrAbstractDatabase::OptionGetInherited(name, value);
}

// --- the folder-level steps ----------------------------------------------------------------------

std::string TqrServerDatabase::FileNameOf(const std::string& name, const std::string& extension) const {
  // Accepts a name with or without the table extension. If that extension is "abc", both "Orders"
  // and "Orders.abc" with extension "xyz" give "Orders.xyz", which lets callers pass a main file's
  // name to find its sister files.
  return WithoutExtension(name, folder_->Engine()->GetTableExtension()) + "." + extension;
}

std::string TqrServerDatabase::MainFileOf(const std::string& name) {
  // An empty string stands for no file, here and when the search finds nothing; a folder in memory
  // has no files to search.
  if (folder_->IsInMemory()) return {};
  return qrFindTableFile(folder_->GetPath(), FileNameOf(name, folder_->Engine()->GetTableExtension()));
}

// Answers 0 for a table that exists and an error code otherwise, so callers compare with 0 and
// must not read it as a truth value. FolderBuild calls it with the padlock held, which must
// therefore stay re-enterable by its owner.
int32_t TqrServerDatabase::FolderTableExists(const std::string& rawName) {
  const std::string name = WithoutExtension(rawName, folder_->Engine()->GetTableExtension());
  PadlockGuard g(folder_->TableListPadlock());
  auto& memory = folder_->MemoryTables();
  // An unnamed table is reached only through what made it.
  if (auto it = memory.find(name); it != memory.end()) return it->second.Scope == tsTempUnnamed ? qrErrObjectNotFound : 0;
  if (folder_->IsInMemory() || qrIsInMemoryTableName(name) || qrIsGlobalTempTableName(name))
    return qrErrObjectNotFound;
  return MainFileOf(name).empty() ? qrErrObjectNotFound : 0;
}

// Reads a dictionary from the first place that knows the name: the folder's memory tables, a root
// table that is already open, or the file, opened just for this. Either output may be null;
// FolderDelete and FolderRename, for example, have no use for the password.
int32_t TqrServerDatabase::FolderGetDictionary(const std::string& name, const std::vector<std::string>& passwords,
                                               TqrDataDictionary* dictionary, std::string* password) {
  PadlockGuard g(folder_->TableListPadlock());
  auto& memory = folder_->MemoryTables();
  if (auto it = memory.find(name); it != memory.end()) {
    if (dictionary) dictionary->Assign(qrMemoryTableDictionary(*folder_, it->second));
    if (password) *password = it->second.Password;
    return 0;
  }
  if (folder_->IsInMemory()) return NotFound(name);
  // Checked only now, since a memory table's name need not be a valid file name.
  if (!qrIsValidFileName(name)) return qrErrInvalidTableName;
  const std::string file = MainFileOf(name);
  if (file.empty()) return NotFound(name);
  TqrTableFolder* storage = folder_->Storage();
  if (!storage) return qrErrNotSupported;
  if (TqrServerRootTable* open = qrFindRootTable(*folder_, name)) {
    // An open table keeps its key as a closed one does: being open for
    // someone else grants nothing.
    if (int32_t r = open->CheckPasswords(passwords)) return r;
    if (dictionary) dictionary->Assign(open->Dictionary());
    if (password) *password = open->Password();
    return 0;
  }
  OpenedTable t(*storage);
  TqrPassPhrases keys(passwords.begin(), passwords.end());
  t.table = TqrTableHarness::Open(*storage, file, &keys);
  if (dictionary) dictionary->Assign(t.table->Dictionary());
  if (password) *password = passwords.empty() ? std::string() : passwords.front();
  return 0;
}

// Builds in one of two ways: a temporary scope only registers a dictionary in the folder's memory
// map, while a persistent one writes a file under a scratch name and renames it. The extenders are
// asked before the read-only test, so they may hear of a build that is then refused.
int32_t TqrServerDatabase::FolderBuild(bool overwrite, const std::string& name, TqrTableScope scope,
                                       TqrDataDictionary& dictionary, const std::string& password) {
  TqrNotifyArg args[] = {overwrite, name, static_cast<int32_t>(scope)};
  if (int32_t r = folder_->NotifyExtenders(qreaTableBuild, true, args)) return r;
  if (folder_->IsReadOnly()) return qrErrDatabaseReadOnly;
  PadlockGuard g(folder_->TableListPadlock());
  if (name.empty() || (scope == tsPersistent && !qrIsValidFileName(name))) return qrErrInvalidTableName;
  if (FolderTableExists(name) == 0) {
    if (!overwrite) return qrErrTableExists;
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    // Overwriting is a delete followed by a build, with the new table's password offered for the
    // old table. A wrong password and an open table keep their own codes; other failures come back
    // as qrErrTableReadOnly.
    if (int32_t r = FolderDelete(name, passwords))
      return r == qrErrInvalidPassword || r == qrErrTableOpen ? r : qrErrTableReadOnly;
  }
  if (scope == tsPersistent && folder_->IsInMemory()) return qrErrNotSupported;
  if (scope != tsPersistent) {
    TqrMemoryTableEntry entry;
    entry.Dictionary = CopyDictionary(dictionary);
    entry.Dictionary->SetBaseName(name);
    // Validated before it enters the map, so a dictionary that fails leaves no entry under this
    // name.
    entry.Dictionary->CheckValid(true);
    entry.Password = password;
    entry.Scope = scope;
    folder_->MemoryTables()[name] = std::move(entry);
    (void)folder_->NotifyExtenders(qreaTableBuild, false, args);
    return 0;
  }
  TqrTableFolder* storage = folder_->Storage();
  if (!storage) return qrErrDatabaseReadOnly;
  qrOwned<TqrServerDataDict> d = CopyDictionary(dictionary);
  TqrPassPhrases keys;
  if (!password.empty()) {
    keys.push_back(password);
    // A password needs an engine to encrypt with; one named by the dictionary is kept, and only an
    // empty name gets this default.
    if (d->GetEncryptionEngine().empty()) d->SetEncryptionEngine(TqrBlowfishRC4EncryptionEngine::kEngineName);
  }
  d->CheckValid(true);
  // The table is made under a name no listing shows and renamed into place
  // once it is complete and durable: a crash during the build leaves no
  // half-made table, only the scratch file the next build removes.
  const std::string file = FileNameOf(name, folder_->Engine()->GetTableExtension());
  // With table extension "abc" the scratch file of Orders is "Orders.abc~". Its last three
  // characters are "bc~", so WithoutExtension strips nothing and FolderTableList passes over it.
  const std::string scratch = file + "~";
  FileSystem& fs = *qrGetFileSystem();
  (void)fs.Remove(storage->PathOf(scratch));
  try {
    // Lives inside the try block so that harness and file are closed before the rename below.
    OpenedTable t(*storage);
    // The callback adds the extensions while the table is created. The index extension comes first
    // because the full-text one is given a pointer to it.
    t.table = TqrTableHarness::Create(*storage, scratch, std::move(d), keys,
                                      [](TqrTableHarness& h, TqrBaseTransaction* transaction) {
                                        TqrIndicesExtension* indices = TqrIndicesExtension::Attach(h, transaction);
                                        TqrFulltextExtension::Attach(h, indices, transaction);
                                        qrAttachNestedExtensions(h, transaction);
                                      });
  } catch (...) {
    // If Create threw, t.table was never set and OpenedTable closed nothing, so a file object
    // still registered under the scratch name is closed here.
    if (TqrBaseFile* f = storage->FindTableFile(scratch)) {
      try {
        storage->CloseTableFile(f);
      } catch (...) {
        // The file is removed below whatever its object did.
      }
    }
    (void)fs.Remove(storage->PathOf(scratch));
    throw;
  }
  // Rename answers an errno value, 0 for success. EEXIST means the final name belongs to a file
  // that was there before, which must not be removed.
  if (int e = fs.Rename(storage->PathOf(scratch), storage->PathOf(file))) {
    // A rename that failed to become durable may still have happened: the
    // build reports its failure and leaves neither name.
    if (e != EEXIST) (void)fs.Remove(storage->PathOf(file));
    (void)fs.Remove(storage->PathOf(scratch));
    throw EqrBaseException::CreateOSError<EqrServerOSException>(
        qrErrOsError, Format("renaming \"%s\"", {storage->PathOf(scratch)}), e);
  }
  (void)folder_->NotifyExtenders(qreaTableBuild, false, args);
  return 0;
}

// Removes a memory table from its map, or a table on disk with its sister files. For a table on
// disk the password is judged by reading the dictionary, which also lists the files to remove.
int32_t TqrServerDatabase::FolderDelete(const std::string& name, const std::vector<std::string>& passwords) {
  TqrNotifyArg args[] = {name};
  if (int32_t r = folder_->NotifyExtenders(qreaTableDelete, true, args)) return r;
  if (folder_->IsReadOnly()) return qrErrDatabaseReadOnly;
  if (name.empty()) return qrErrInvalidTableName;
  PadlockGuard g(folder_->TableListPadlock());
  auto& memory = folder_->MemoryTables();
  if (auto it = memory.find(name); it != memory.end()) {
    if (int32_t r = qrDropMemoryTable(*folder_, it->second)) return r;
    memory.erase(it);
    return 0;
  }
  if (int32_t r = qrCloseRootTableForOperation(*folder_, name)) return r;
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  int32_t r;
  try {
    // An exception is turned into a code here, because a dictionary too damaged to read must not
    // stop the delete.
    r = FolderGetDictionary(name, passwords, d.get(), nullptr);
  } catch (...) {
    r = HandleCurrentException();
  }
  // A password that does not fit protects the table: nothing is deleted.
  if (r == qrErrInvalidPassword) return r;
  const std::string main = MainFileOf(name);
  if (r == 0) {
    TqrFilesDescriptor* files = d->GetFilesDescriptor();
    // Starts at 1: file 0 is the main file, removed last, below.
    for (int32_t i = 1; files && i < files->Count(); ++i)
      (void)qrGetFileSystem()->Remove(folder_->GetPath() + FileNameOf(main, files->GetFile(i)->GetExtension()));
  } else if (r == qrErrInvalidTableName || r == qrErrNoSuchTable) {
    // These two codes mean there is no such table to delete; other codes fall through to the
    // removal of the main file.
    return r;
  }
  // A damaged table loses its main file and the operation succeeds.
  if (!main.empty()) (void)qrGetFileSystem()->Remove(folder_->GetPath() + main);
  (void)folder_->NotifyExtenders(qreaTableDelete, false, args);
  return 0;
}

int32_t TqrServerDatabase::FolderRename(const std::string& oldRaw, const std::string& newRaw,
                                        const std::vector<std::string>& passwords) {
  TqrNotifyArg args[] = {oldRaw, newRaw};
  if (int32_t r = folder_->NotifyExtenders(qreaTableRename, true, args)) return r;
  if (folder_->IsReadOnly()) return qrErrDatabaseReadOnly;
  const std::string& ext = folder_->Engine()->GetTableExtension();
  const std::string oldName = WithoutExtension(oldRaw, ext), newName = WithoutExtension(newRaw, ext);
  PadlockGuard g(folder_->TableListPadlock());
  // Another spelling of the same table is a rename of its letter case.
  const std::string oldFile = MainFileOf(oldName);
  const bool sameTable = qrSameText(oldName, newName);
  if (!sameTable && FolderTableExists(newName) == 0) return qrErrTableExists;
  auto& memory = folder_->MemoryTables();
  if (auto it = memory.find(oldName); it != memory.end()) {
    if (it->second.Busy > 0) return qrErrTableOpen;
    // The key of a map entry cannot be changed, so the entry is moved out, renamed and stored
    // again under the new name.
    TqrMemoryTableEntry entry = std::move(it->second);
    memory.erase(it);
    qrRenameMemoryTable(*folder_, entry, newName);
    memory[newName] = std::move(entry);
    return 0;
  }
  if (int32_t r = qrCloseRootTableForOperation(*folder_, oldName)) return r;
  if (int32_t r = qrCloseRootTableForOperation(*folder_, newName)) return r;
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  // Tests the passwords and supplies the list of files; a table that cannot be read is not
  // renamed.
  if (int32_t r = FolderGetDictionary(oldName, passwords, d.get(), nullptr)) return r;
  if (!qrIsValidFileName(newName)) return qrErrInvalidTableName;
  std::vector<std::pair<std::string, std::string>> moves;
  // Old and new names are gathered first, main file in front, so that the renames below can be
  // undone from the list.
  moves.emplace_back(oldFile, FileNameOf(newName, ext));
  TqrFilesDescriptor* files = d->GetFilesDescriptor();
  for (int32_t i = 1; files && i < files->Count(); ++i)
    moves.emplace_back(FileNameOf(oldFile, files->GetFile(i)->GetExtension()),
                       FileNameOf(newName, files->GetFile(i)->GetExtension()));
  FileSystem& fs = *qrGetFileSystem();
  const std::string& dir = folder_->GetPath();
  for (size_t i = 0; i < moves.size(); ++i) {
    if (int e = fs.Rename(dir + moves[i].first, dir + moves[i].second)) {
      // Undoes the finished moves in reverse. If the move at index 2 fails, k starts at 2, the
      // test lowers it to 1 and then 0, and moves 1 and 0 are turned back; the results are ignored
      // because the first error is the one reported.
      for (size_t k = i; k-- > 0;) (void)fs.Rename(dir + moves[k].second, dir + moves[k].first);
      throw EqrBaseException::CreateOSError<EqrServerOSException>(
          qrErrOsError, Format("renaming \"%s\"", {dir + moves[i].first}), e);
    }
  }
  (void)folder_->NotifyExtenders(qreaTableRename, false, args);
  return 0;
}

void TqrServerDatabase::FolderTableList(TqrStrings& list) {
  PadlockGuard g(folder_->TableListPadlock());
  for (const auto& [name, entry] : folder_->MemoryTables())
    if (entry.Scope != tsTempUnnamed) list.push_back(name);
  if (folder_->IsInMemory()) return;
  std::vector<std::string> names;
  // A directory that cannot be read is not reported; the list then holds only the memory tables.
  if (qrGetFileSystem()->ListDirectory(folder_->GetPath(), &names) != 0) return;
  const std::string& ext = folder_->Engine()->GetTableExtension();
  for (const std::string& n : names) {
    const std::string base = WithoutExtension(n, ext);
    // The length differs only where the extension was stripped, which picks the main files and
    // skips scratch and sister files.
    if (base.size() != n.size()) list.push_back(base);
  }
}

// --- TqrServerDatabase: operations ----------------------------------------------------------------

int32_t TqrServerDatabase::TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                                      TqrDataDictionary* dictionary, TqrTableScope tableScope,
                                      bool allowReservedName) {
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, false, allowReservedName)) return r;
  if (!dictionary || static_cast<uint8_t>(tableScope) > tsTempUnnamed) return qrErrInvalidParameter;
  TqrNotifyArg args[] = {overwrite, name, static_cast<const void*>(dictionary), static_cast<const void*>(&tableScope)};
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    dictionary->CheckValid(true);
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    CheckReferenceIndices(*dictionary, name, [&](const TqrTableTargetCursorDescriptor& target, TqrDataDictionary& d) {
      const std::string& targetName = target.GetTableName();
      // A table that names itself as target is checked against the dictionary being built, since
      // the one in place, if there is one, is about to be replaced.
      if (qrSameText(targetName, name)) {
        d.Assign(*dictionary);
        return true;
      }
      if (qrValidateTableName(targetName, true, false) != 0) return false;
      if (auto it = localTables_.find(targetName); it != localTables_.end()) {
        d.Assign(*it->second.Dictionary);
        return true;
      }
      if (FolderTableExists(targetName) != 0) return false;
      // A target that cannot be read now is no reason to refuse the build.
      try {
        return FolderGetDictionary(targetName, Session()->GetPasswordList(target.GetPassword()), &d, nullptr) == 0;
      } catch (const EqrBaseException&) {
        return false;
      }
    });
    TqrTableScope scope = tableScope;
    // Where files are ruled out, a persistent table becomes tsTempGlobal and lives in the folder's
    // memory map. The next test comes later and wins: a name it matches is tsTempDatabase whatever
    // scope was asked for.
    if (scope == tsPersistent && (folder_->IsInMemory() || qrIsInMemoryTableName(name))) scope = tsTempGlobal;
    if (qrIsGlobalTempTableName(name)) scope = tsTempDatabase;
    if (int32_t r = NotifyExtenders(qreaTableBuild, true, args)) return r;
    const bool mapped = localTables_.count(name) != 0;
    if (mapped && !overwrite) return qrErrTableExists;
    if (mapped) {
      PadlockGuard g(folder_->TableListPadlock());
      if (int32_t r = qrDropMemoryTable(*folder_, localTables_[name])) return r;
    }
    int32_t r = 0;
    if (scope == tsTempDatabase) {
      TqrMemoryTableEntry entry;
      entry.Dictionary = CopyDictionary(*dictionary);
      entry.Dictionary->SetBaseName(name);
      entry.Password = password;
      entry.Scope = tsTempDatabase;
      // Entries of this scope belong to this database object: they are not entered in the folder's
      // map, and DoDestroy lets them go.
      localTables_[name] = std::move(entry);
    } else {
      // The old local entry must go, as names are looked up here before the folder and it would
      // hide the new table.
      if (mapped) localTables_.erase(name);
      r = FolderBuild(overwrite, name, scope, *dictionary, std::string(password));
    }
    if (r == 0) (void)NotifyExtenders(qreaTableBuild, false, args);
    return r;
  });
}

int32_t TqrServerDatabase::TableDelete(std::string_view tableName, std::string_view password) {
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  TqrNotifyArg args[] = {name};
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    if (int32_t r = NotifyExtenders(qreaTableDelete, true, args)) return r;
    int32_t r;
    if (auto it = localTables_.find(name); it != localTables_.end()) {
      if (!it->second.Password.empty() && !password.empty() && it->second.Password != password)
        return qrErrInvalidPassword;
      {
        PadlockGuard g(folder_->TableListPadlock());
        // The entry is erased only after the drop succeeded, so a refusal leaves the name in
        // place.
        if ((r = qrDropMemoryTable(*folder_, it->second))) return r;
      }
      localTables_.erase(it);
    } else {
      r = FolderDelete(name, Session()->GetPasswordList(password));
    }
    if (r == 0) (void)NotifyExtenders(qreaTableDelete, false, args);
    return r;
  });
}

int32_t TqrServerDatabase::TableEmpty(std::string_view tableName, std::string_view password) {
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  TqrNotifyArg args[] = {name};
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    if (int32_t r = NotifyExtenders(qreaTableEmpty, true, args)) return r;
    int32_t r = 0;
    if (auto it = localTables_.find(name); it != localTables_.end()) {
      // Its records go with their table; the next cursor makes an empty one.
      PadlockGuard g(folder_->TableListPadlock());
      // Only the stored table goes; the entry with its dictionary, password and scope stays in
      // localTables_, so the name remains known.
      r = qrDropMemoryTable(*folder_, it->second);
    } else {
      if ((r = folder_->NotifyExtenders(qreaTableEmpty, true, args))) return r;
      qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
      std::string pw;
      TqrTableScope scope = tsPersistent;
      {
        // Held from reading the old table to the end of the build, so that the folder's tables do
        // not change in between; the Folder steps enter it again.
        PadlockGuard g(folder_->TableListPadlock());
        auto& memory = folder_->MemoryTables();
        // The old scope is carried over, or a temporary table would come back as a persistent one.
        if (auto it = memory.find(name); it != memory.end()) scope = it->second.Scope;
        if ((r = FolderGetDictionary(name, Session()->GetPasswordList(password), d.get(), &pw))) return r;
        // Emptying is a rebuild with the table's own dictionary, so the folder's extenders also
        // hear notices of a delete and a build.
        r = FolderBuild(true, name, scope, *d, pw);
      }
      if (r == 0) (void)folder_->NotifyExtenders(qreaTableEmpty, false, args);
    }
    if (r == 0) (void)NotifyExtenders(qreaTableEmpty, false, args);
    return r;
  });
}

int32_t TqrServerDatabase::TableRename(std::string_view tableName, std::string_view newName,
                                       std::string_view password) {
  const std::string oldN(tableName), newN(newName);
  if (int32_t r = qrValidateTableName(oldN, true, false)) return r;
  if (int32_t r = qrValidateTableName(newN, false, false)) return r;
  TqrNotifyArg args[] = {oldN, newN};
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    if (auto it = localTables_.find(oldN); it != localTables_.end()) {
      // The new name must be free here and in the folder; the case-blind comparison allows a
      // change of letter case within localTables_.
      if ((localTables_.count(newN) && !qrSameText(oldN, newN)) || FolderTableExists(newN) == 0)
        return qrErrTableExists;
      {
        PadlockGuard g(folder_->TableListPadlock());
        if (it->second.Busy > 0) return qrErrTableOpen;
      }
      TqrMemoryTableEntry entry = std::move(it->second);
      localTables_.erase(it);
      {
        PadlockGuard g(folder_->TableListPadlock());
        qrRenameMemoryTable(*folder_, entry, newN);
      }
      localTables_[newN] = std::move(entry);
      return 0;
    }
    if (int32_t r = NotifyExtenders(qreaTableRename, true, args)) return r;
    // A local table of the new name would hide the renamed one.
    if (localTables_.count(newN)) return qrErrTableExists;
    int32_t r = FolderRename(oldN, newN, Session()->GetPasswordList(password));
    if (r == 0) (void)NotifyExtenders(qreaTableRename, false, args);
    return r;
  });
}

int32_t TqrServerDatabase::TableExists(std::string_view tableName, std::string_view password, bool& exists,
                                       bool allowReservedName) {
  exists = false;
  if (tableName.empty()) return 0;
  const std::string name(tableName);
  if (int32_t r = qrValidateQualifiedTableName(name, true, allowReservedName)) return r;
  TqrNotifyArg args[] = {name, static_cast<const void*>(&exists)};
  return qrObjectCall(*this, qrSessionCall, {qreaTableExists, args}, [&]() -> int32_t {
    // Only the part before the first separator names a table of its own: "Orders:Lines" gives root
    // Orders and path Lines. Without a separator colon is npos and root is the whole name.
    const size_t colon = name.find(qrChildNameSeparator);
    const std::string root = name.substr(0, colon);
    bool found = localTables_.count(root) != 0 || FolderTableExists(root) == 0;
    if (found && colon != std::string::npos) {
      qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
      int32_t r;
      if (auto it = localTables_.find(root); it != localTables_.end()) {
        PadlockGuard g(folder_->TableListPadlock());
        d->Assign(qrMemoryTableDictionary(*folder_, it->second));
        r = 0;
      } else {
        r = FolderGetDictionary(root, Session()->GetPasswordList(password), d.get(), nullptr);
      }
      // A wrong password is an error to the caller, while a table gone since the first test counts
      // as not existing.
      if (r != 0 && r != qrErrNoSuchTable) return r;
      found = r == 0 && ResolveNestedPath(*d, name.substr(colon + 1));
    }
    exists = found;
    return 0;
  });
}

int32_t TqrServerDatabase::TableGetDictionary(std::string_view tableName, std::string_view password,
                                              TqrDataDictionary* dictionary) {
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  if (!dictionary) return qrErrInvalidParameter;
  TqrNotifyArg args[] = {name, static_cast<const void*>(dictionary)};
  return qrObjectCall(*this, qrSessionCall, {qreaTableGetDictionary, args}, [&]() -> int32_t {
    if (auto it = localTables_.find(name); it != localTables_.end()) {
      if (!it->second.Password.empty() && !password.empty() && it->second.Password != password)
        return qrErrInvalidPassword;
      PadlockGuard g(folder_->TableListPadlock());
      dictionary->Assign(qrMemoryTableDictionary(*folder_, it->second));
      return 0;
    }
    return FolderGetDictionary(name, Session()->GetPasswordList(password), dictionary, nullptr);
  });
}

int32_t TqrServerDatabase::TableGetList(TqrStrings& list) {
  list.clear();
  TqrNotifyArg args[] = {static_cast<const void*>(&list)};
  return qrObjectCall(*this, qrSessionCall, {qreaTableGetList, args}, [&]() -> int32_t {
    // Merges folder and local names without regard to case; the folder's go in first, so its
    // spelling stays when both have the name.
    std::set<std::string, TqrNoCaseLess> names;
    TqrStrings folderNames;
    FolderTableList(folderNames);
    names.insert(folderNames.begin(), folderNames.end());
    for (const auto& [name, entry] : localTables_) names.insert(name);
    // Names that a build would refuse without allowReservedName are left out, even if such a table
    // exists.
    for (const std::string& n : names)
      if (qrValidateTableName(n, false, false) == 0) list.push_back(n);
    return 0;
  });
}

int32_t TqrServerDatabase::GetChangedTables(TqrStrings& list) {
  list.clear();
  TqrNotifyArg args[] = {static_cast<const void*>(&list)};
  return qrObjectCall(*this, qrSessionCall, {qreaGetChangedTables, args}, [&]() -> int32_t {
    // Changes are made through cursors: only the tables of this database's
    // cursors are asked, each once.
    TqrBufferManager* bm = folder_->Engine()->GetBufferManager();
    auto* context = dynamic_cast<TqrServerTransContext*>(GetTransContext());
    TqrBaseTransaction* running = nullptr;
    uint64_t mark = changedMark_;
    if (context && context->InTransaction()) {
      running = context->Transaction();
      // The mark stays one below the running transaction's number, because that transaction may
      // change more tables. If it is 50 the mark becomes 49, and a table whose last change is
      // numbered 50 is above it and is reported again next time.
      mark = context->TransactionNumber() - 1;
    } else if (bm) {
      // Read before the tables are looked at, so that a change made during the search under a
      // higher number is still found by the next call.
      mark = bm->GetTransactionNumber();
    }
    std::vector<TqrServerRootTable*> tables;
    std::set<std::string, TqrNoCaseLess> names;
    Cursors().ForEach([&](TqrAbstractCursor* c) {
      auto* cursor = dynamic_cast<TqrServerTableCursor*>(c);
      TqrServerRootTable* table = cursor ? cursor->RootTable() : nullptr;
      if (!table || std::find(tables.begin(), tables.end(), table) != tables.end()) return;
      tables.push_back(table);
      const std::string name = table->ReportedName();
      if (name.empty() || names.count(name) != 0) return;
      if (table->GetLastChangedNumber(running) > changedMark_) {
        names.insert(name);
        list.push_back(name);
      }
    });
    // Set only now, as the comparisons above need the old mark.
    changedMark_ = mark;
    return 0;
  });
}

int32_t TqrServerDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    uint64_t bytes = 0;
    TqrServerEngine* engine = folder_->Engine();
    // The records of a folder in memory take room in the engine's temporary folder.
    const std::string where = !folder_->IsInMemory()             ? folder_->GetPath()
                              : engine->GetTempFolder().empty() ? qrSystemTempFolder()
                                                                : engine->GetTempFolder();
    // FreeSpaceSource is a callable that may be unset and may fail; both end in the same error.
    if (!engine->FreeSpaceSource || !engine->FreeSpaceSource(where, bytes))
      return EqrBaseException::ReturnPendingError(qrErrOsError,
                                                  Format("The free space of \"%s\" cannot be read", {where}));
    // Whole kilobytes, rounded down: 1536 bytes give 1.
    kilobytes = static_cast<int64_t>(bytes / 1024);
    return 0;
  });
}

int32_t TqrServerDatabase::GetPath(std::string& path) {
  path = folder_->GetPath();
  return 0;
}

// Index changes run on an exclusive cursor of the table's own, between
// the folder's and the database's notices.
int32_t TqrServerDatabase::TableIndexChange(const std::string& name, std::string_view password, uint8_t action,
                                            TqrNotifyArgs args,
                                            const std::function<int32_t(TqrServerTableCursor&)>& change) {
  if (int32_t r = qrValidateQualifiedTableName(name, true, false)) return r;
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    if (IsReadOnly()) return qrErrDatabaseReadOnly;
    // The folder's extenders are asked first and the database's second; afterwards the order is
    // reversed. A refusal by either comes before the table is opened.
    if (int32_t r = folder_->NotifyExtenders(action, true, args)) return r;
    if (int32_t r = NotifyExtenders(action, true, args)) return r;
    TqrServerTableCursor* cursor = nullptr;
    if (int32_t r = qrOpenTableCursor(this, name, password, omReadWrite, smExclusive, GetTimeout(), false, cursor))
      return r;
    const int32_t r = change(*cursor);
    // The exclusive cursor is freed before the notices that follow, so an extender that opens the
    // table then does not meet it.
    TqrAbstractServerObject::SafeFree(cursor);
    if (r == 0) {
      (void)NotifyExtenders(action, false, args);
      (void)folder_->NotifyExtenders(action, false, args);
    }
    return r;
  });
}

int32_t TqrServerDatabase::TableAddIndex(std::string_view tableName, std::string_view password,
                                         TqrIndexDescriptor* index, bool makeDefault) {
  if (!index) return qrErrInvalidParameter;
  const std::string name(tableName);
  TqrNotifyArg args[] = {name, static_cast<const void*>(index), makeDefault};
  return TableIndexChange(name, password, qreaTableAddIndex, args,
                          [&](TqrServerTableCursor& c) { return c.AddIndex(*index, makeDefault); });
}

int32_t TqrServerDatabase::TableDropIndex(std::string_view tableName, std::string_view password,
                                          std::string_view indexName, int32_t indexNumber) {
  if (int32_t r = qrCheckIdentifier(indexName, qrErrInvalidIndexName, true, false)) return r;
  const std::string name(tableName), index(indexName);
  TqrNotifyArg args[] = {name, index, indexNumber};
  return TableIndexChange(name, password, qreaTableDropIndex, args,
                          [&](TqrServerTableCursor& c) { return c.DropIndex(index, indexNumber); });
}

int32_t TqrServerDatabase::TableChangePassword(std::string_view tableName, std::string_view oldPassword,
                                               std::string_view newPassword) {
  const std::string name(tableName);
  if (int32_t r = qrValidateTableName(name, true, false)) return r;
  return qrObjectCall(*this, qrSessionCall, {}, [&](const SessionLockHeld& inSession) -> int32_t {
    TqrServerTableCursor* cursor = nullptr;
    // A writable open can still yield a read-only cursor, which is why IsReadOnly is asked before
    // the change.
    if (int32_t r = qrOpenTableCursor(this, name, oldPassword, omReadWrite, smShared, GetTimeout(), false, cursor))
      return r;
    const int32_t r =
        cursor->IsReadOnly() ? qrErrTableReadOnly : cursor->InternalChangePassword(inSession, newPassword);
    TqrAbstractServerObject::SafeFree(cursor);
    return r;
  });
}

int32_t TqrServerDatabase::TableAutoIncGet(std::string_view tableName, std::string_view password, int64_t& value) {
  value = 0;
  const std::string name(tableName);
  if (int32_t r = qrValidateQualifiedTableName(name, true, false)) return r;
  return qrObjectCall(*this, qrSessionCall, {}, [&](const SessionLockHeld& inSession) -> int32_t {
    TqrServerTableCursor* cursor = nullptr;
    if (int32_t r = qrOpenTableCursor(this, name, password, omReadOnly, smShared, GetTimeout(), false, cursor))
      return r;
    int32_t r = cursor->AcquireTableTransLock(false, false);
    if (r == 0) {
      // An exception is turned into a code here, since the lock and the cursor below are released
      // by hand and would otherwise be left behind.
      try {
        r = cursor->InternalAutoIncGet(inSession, value);
      } catch (...) {
        r = HandleCurrentException();
      }
      cursor->ReleaseTableTransLock();
    }
    TqrAbstractServerObject::SafeFree(cursor);
    return r;
  });
}

int32_t TqrServerDatabase::CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName,
                                      std::string_view password, TqrOpenMode openMode, TqrShareMode shareMode,
                                      uint32_t timeout, bool allowReservedName) {
  cursor = nullptr;
  const std::string name(tableName);
  if (int32_t r = qrValidateQualifiedTableName(name, true, allowReservedName)) return r;
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    // qrOpenTableCursor fills a pointer of the derived type, which cannot be bound to the caller's
    // base-class reference, hence the local variable.
    TqrServerTableCursor* c = nullptr;
    const int32_t r = qrOpenTableCursor(this, name, password, openMode, shareMode, timeout, false, c);
    cursor = c;
    return r;
  });
}

int32_t TqrServerDatabase::StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    // The SQL engine is an optional part of the server engine; without one, statement stays null.
    IqrServerSqlEngine* sql = Session()->Engine()->GetSqlEngine();
    if (!sql) return EqrBaseException::ReturnPendingError(qrErrNotSupported, "An SQL Engine is required");
    statement = sql->CreateStatement(this, timeout);
    return 0;
  });
}

int32_t TqrServerDatabase::StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                               TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                               TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                               TStream* outParams, uint8_t& stage) {
  stage = 0;
  if (cursor) *cursor = nullptr;
  // The session stays locked over the whole sequence (the steps' own locks
  // nest inside it).
  return qrObjectCall(*this, qrSessionCall, {}, [&]() -> int32_t {
    // The steps run on this thread, so the timeout is given to the thread before the first of
    // them.
    qrSetThreadTimeout(timeout);
    return ExecDirectSteps(timeout, statementKind, sql, prepareReply, params, paramReply, cursor, openMode, execReply,
                           outParams, stage);
  });
}

int32_t TqrServerDatabase::ExecDirectSteps(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                           TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                           TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                           TStream* outParams, uint8_t& stage) {
  return qrStatementExecDirectSteps(*this, timeout, statementKind, sql, prepareReply, params, paramReply, cursor,
                                    openMode, execReply, outParams, stage);
}

}  // namespace qr
