// Root tables open for cursors and the folder's list of them.
#include "server/server_root_table.h"
#include "dictionary/table_names.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "storage/block_access.h"
#include <algorithm>

namespace qr {

TqrServerRootTable::TqrServerRootTable(TqrServerFolder* folder, std::string name, const std::string& file,
                                       const std::vector<std::string>& passwords)
    : TqrTableLinkLists(tsPersistent), folder_(folder), name_(std::move(name)) {
  TqrTableFolder* storage = folder->Storage();
  if (!storage) throw EqrServerException(qrErrNotSupported);
  TqrPassPhrases keys(passwords.begin(), passwords.end());
  harness_ = TqrTableHarness::Open(*storage, file, &keys);
  try {
    indices_ = TqrIndicesExtension::Attach(*harness_, nullptr);
    (void)TqrFulltextExtension::Attach(*harness_, indices_, nullptr);
    qrAttachNestedExtensions(*harness_, nullptr);
  } catch (...) {
    TqrBaseFile* f = harness_->File();
    harness_.reset();
    if (f) storage->CloseTableFile(f);
    throw;
  }
  // The phrase that opened the file, not merely the first one offered: the
  // table's own cursors (duplicates, maintenance copies) open with it.
  TqrBaseFile* opened = harness_->File();
  if (opened && opened->EncryptionEngine)
    password_ = opened->EncryptionEngine->GetUsedKey();
  else if (!passwords.empty())
    password_ = passwords.front();
  if (TqrBaseFile* f = harness_->File()) f->SnapshotBlockCounter = &snapshotBlocks_;
  locks_.reset(qr::create<TqrTableLockContainer>());
  MakeNestedLocks(*harness_);
  enginePadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableEngines, true, TqrPadlock::Shares::Striped));
  cursorPadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableCursors, true));
  CountIn();
}

TqrServerRootTable::TqrServerRootTable(TqrServerFolder* folder, std::string name, const std::string& file,
                                       qrOwned<TqrServerDataDict> dictionary, TqrTableScope scope)
    : TqrTableLinkLists(scope), folder_(folder), name_(std::move(name)), temporary_(true), file_(file) {
  TqrTableFolder* storage = folder->Storage();
  if (!storage) throw EqrServerException(qrErrNotSupported);
  FileSystem& fs = *qrGetFileSystem();
  // Its maker's cursors alone reach an unnamed table and a crash leaves
  // nothing of it to recover (start-up removes what is left): neither its
  // making, its writes nor its removal needs a journal or a sync, and its
  // blocks need not reach a file at all where the cache's temporary storage
  // can take them once they outgrow the cache.
  scratch_ = scope == tsTempUnnamed;
  const std::string path = storage->PathOf(file);
  const auto remove = [&] { (void)(scratch_ ? fs.RemoveUnsynced(path) : fs.Remove(path)); };
  remove();
  try {
    harness_ = TqrTableHarness::Create(
        *storage, file, std::move(dictionary), {},
        [this](TqrTableHarness& h, TqrBaseTransaction* transaction) {
          indices_ = TqrIndicesExtension::Attach(h, transaction);
          (void)TqrFulltextExtension::Attach(h, indices_, transaction);
          qrAttachNestedExtensions(h, transaction);
        },
        scratch_, scratch_);
  } catch (...) {
    harness_.reset();
    if (TqrBaseFile* f = storage->FindTableFile(file)) {
      try {
        storage->CloseTableFile(f);
      } catch (...) {
        // The file is removed below whatever its object did.
      }
    }
    remove();
    throw;
  }
  locks_.reset(qr::create<TqrTableLockContainer>());
  MakeNestedLocks(*harness_);
  enginePadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableEngines, true, TqrPadlock::Shares::Striped));
  cursorPadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableCursors, true));
  CountIn();
}

int32_t qrResolveNestedPath(TqrTableHarness& root, const std::string& rootName, const std::string& path,
                            std::string& resolved) {
  std::vector<TqrTableHarness*> chain{&root};
  const auto qualified = [&] {
    std::string name = rootName;
    for (size_t i = 1; i < chain.size(); ++i) name += qrChildNameSeparator + chain[i]->NestedName();
    return name;
  };
  size_t from = 0;
  while (from <= path.size()) {
    size_t colon = path.find(qrChildNameSeparator, from);
    if (colon == std::string::npos) colon = path.size();
    const std::string step = path.substr(from, colon - from);
    from = colon + 1;
    if (step == ".") continue;
    if (step == "..") {
      if (chain.size() == 1)
        return EqrBaseException::ReturnPendingError(
            qrErrNoSuchTable, Format("%s No parent for table \"%s\"", {std::string(qrOriginMarker), qualified()}));
      chain.pop_back();
      continue;
    }
    TqrTableHarness* next = step.empty() ? nullptr : chain.back()->FindNested(step);
    if (!next && !step.empty() && chain.back()->NestedWithoutStorage(step))
      return EqrBaseException::ReturnPendingError(
          qrErrNotSupported,
          Format("%s The file of table \"%s\" keeps no records for its nested table \"%s\"; a pack of the table "
                 "makes room for them",
                 {std::string(qrOriginMarker), qualified(), step}));
    if (!next)
      return EqrBaseException::ReturnPendingError(
          qrErrNoSuchTable, Format("%s No child table called \"%s\" in table \"%s\"",
                                   {std::string(qrOriginMarker), step, qualified()}));
    chain.push_back(next);
  }
  resolved.clear();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (i > 1) resolved += qrChildNameSeparator;
    resolved += chain[i]->NestedName();
  }
  return 0;
}

void TqrServerRootTable::CountIn() {
  if (TqrServerEngine* engine = folder_->Engine()) {
    engine->CountTable(1);
    counted_ = true;
  }
}

TqrServerRootTable::~TqrServerRootTable() {
  // Only a table whose construction completed was counted.
  if (counted_) folder_->Engine()->CountTable(-1);
  if (!harness_) return;
  TqrBaseFile* file = harness_->File();
  if (file) file->SnapshotBlockCounter = nullptr;
  harness_.reset();
  try {
    if (file && folder_->Storage()) folder_->Storage()->CloseTableFile(file);
  } catch (...) {
    // A close that fails leaves the file object to the folder's end.
  }
  // A temporary table lives only while it is open.
  if (temporary_ && folder_->Storage()) {
    FileSystem& fs = *qrGetFileSystem();
    const std::string path = folder_->Storage()->PathOf(file_);
    (void)(scratch_ ? fs.RemoveUnsynced(path) : fs.Remove(path));
  }
}

void TqrServerRootTable::MakeNestedLocks(const TqrTableHarness& harness) {
  for (const auto& nested : harness.Nested()) {
    nestedLocks_.emplace_back(nested.get(), qr::create<TqrTableLockContainer>());
    MakeNestedLocks(*nested);
  }
}

TqrTableLockContainer& TqrServerRootTable::Locks(const TqrTableHarness& data) const {
  if (&data == harness_.get()) return *locks_;
  for (const auto& [table, locks] : nestedLocks_)
    if (table == &data) return *locks;
  return *locks_;
}

void TqrServerRootTable::ReleaseTransactionLocks(TqrBaseTransaction* transaction) {
  if (auto* t = dynamic_cast<IqrLockTransaction*>(transaction)) {
    locks_->ReleaseTransaction(t);
    for (const auto& nested : nestedLocks_) nested.second->ReleaseTransaction(t);
  }
  PadlockGuard g(*enginePadlock_);
  // The outermost level ended: a change it held is committed or was taken back.
  if (keyChange_.Transaction == transaction && transaction->LevelCount() <= 1) keyChange_ = {};
}

void TqrServerRootTable::NotifyRollback(TqrBaseTransaction* transaction) {
  PadlockGuard g(*enginePadlock_);
  if (keyChange_.Transaction != transaction) return;
  // Rolling back a level inside the one that holds the change keeps it.
  if (transaction->LevelCount() > keyChange_.Depth) return;
  const KeyChange change = keyChange_;
  keyChange_ = {};
  password_ = change.Password;
  try {
    RestorePhrase(change.Phrase);
  } catch (...) {
    // The file's header went back by itself; only the open table's check
    // of new cursors' passwords is left stale until it closes.
  }
}

void TqrServerRootTable::ChangePassword(TqrBaseTransaction* transaction, const std::string& password) {
  qrAssertHeld(*enginePadlock_);
  TqrBaseFile* f = harness_->File();
  if (temporary_ || !f || !f->EncryptionEngine) throw EqrServerException(qrErrNotSupported);
  const std::string oldPhrase = f->EncryptionEngine->GetUsedKey();
  harness_->Access().ChangeKey(transaction, password);
  // The change belongs to the level around the write's own one (its commit
  // joins them); an outermost write keeps it until its commit is through.
  if (transaction && keyChange_.Transaction != transaction)
    keyChange_ = {transaction, std::max<size_t>(transaction->LevelCount(), 2) - 1, password_, oldPhrase};
  password_ = password;
}

int32_t TqrServerRootTable::CheckPasswords(const std::vector<std::string>& passwords) const {
  PadlockGuard g(*enginePadlock_);
  TqrBaseFile* f = harness_->File();
  if (!f || !f->EncryptionEngine) return 0;
  const TqrPassPhrases keys(passwords.begin(), passwords.end());
  return f->EncryptionEngine->CheckUsedKey(&keys);
}

void TqrServerRootTable::RestorePhrase(const std::string& phrase) {
  TqrBaseFile* f = harness_->File();
  if (!f || !f->EncryptionEngine || !f->HeaderFactory) return;
  // The engine takes a phrase only by sealing a section with it: seal a
  // copy of the header, the file's own header is already as it was.
  PinnedBlock header = qrGetHeaderBlock(f, nullptr, nullptr, false);
  std::vector<uint8_t> scratch(header.Image(), header.Image() + f->GetBlockSize());
  if (uint8_t* section = f->HeaderFactory->GetEncryptionSection(scratch.data()))
    f->EncryptionEngine->ChangeKey(section, phrase);
}

std::string TqrServerRootTable::LinkKey() const { return folder_->GetPath() + "\\" + name_; }

bool TqrServerRootTable::Idle() {
  if (UseCount > 0 || LiveSnapshotBlocks() > 0) return false;
  {
    PadlockGuard g(*cursorPadlock_);
    if (!Cursors.empty()) return false;
  }
  PadlockGuard g(LockPadlock());
  return !HasLinks();
}

TqrServerRootTable* qrFindRootTable(TqrServerFolder& folder, const std::string& name) {
  qrAssertHeld(folder.TableListPadlock());
  auto& open = folder.OpenTables();
  auto it = open.find(name);
  return it == open.end() ? nullptr : it->second;
}

TqrServerRootTable* qrAcquireRootTable(TqrServerFolder& folder, const std::string& name, const std::string& file,
                                       const std::vector<std::string>& passwords) {
  qrAssertHeld(folder.TableListPadlock());
  // A folder failed by a commit the disk refused comes back once none of its
  // tables is open any more: the next table opened finds it recovered.
  TqrTableFolder* storage = folder.Storage();
  const bool failed = storage && !storage->ReadOnly && storage->BufferManager->IsFolderFailed(storage->Folder);
  qrCloseIdleRootTables(folder, failed);
  if (failed && folder.OpenTables().empty()) storage->RecoverAfterFailure();
  TqrServerRootTable* table = qrFindRootTable(folder, name);
  if (!table) {
    table = new TqrServerRootTable(&folder, name, file, passwords);
    folder.OpenTables()[name] = table;
  } else if (int32_t r = table->CheckPasswords(passwords)) {
    // An open table is as closed to a wrong password as its file is.
    throw EqrServerException(r);
  }
  ++table->UseCount;
  return table;
}

void qrReleaseRootTable(TqrServerFolder& folder, TqrServerRootTable* table) {
  PadlockGuard g(folder.TableListPadlock());
  --table->UseCount;
  qrCloseIdleRootTables(folder);
}

int32_t qrCloseRootTableForOperation(TqrServerFolder& folder, const std::string& name) {
  qrAssertHeld(folder.TableListPadlock());
  TqrServerRootTable* table = qrFindRootTable(folder, name);
  if (!table) return 0;
  if (!table->Idle()) {
    // Cursors that only wait for their next use (the targets of references)
    // close on request; the table may go with the last of them.
    qrRequestCursorsClose(*table);
    table = qrFindRootTable(folder, name);
    if (!table) return 0;
  }
  if (!table->Idle()) return qrErrTableOpen;
  folder.OpenTables().erase(name);
  delete table;
  return 0;
}

void qrRequestCursorsClose(TqrServerRootTable& table) {
  // The SQL release hooks first: a hook never frees its own cursor but may
  // free others, so each cursor is looked up again before its call.
  std::vector<TqrServerTableCursor*> hooked;
  {
    PadlockGuard g(table.CursorPadlock());
    for (TqrServerTableCursor* cursor : table.Cursors)
      if (cursor->HasReleaseHook()) hooked.push_back(cursor);
  }
  for (TqrServerTableCursor* cursor : hooked) {
    {
      PadlockGuard g(table.CursorPadlock());
      if (std::find(table.Cursors.begin(), table.Cursors.end(), cursor) == table.Cursors.end()) continue;
    }
    cursor->CallReleaseHook();
  }
  std::vector<std::function<void()>> callbacks;
  {
    PadlockGuard g(table.CursorPadlock());
    for (TqrServerTableCursor* cursor : table.Cursors)
      if (std::function<void()> callback = cursor->ChangeCallback()) callbacks.push_back(std::move(callback));
  }
  // Copies: a callback may free the cursor that holds it.
  for (const auto& callback : callbacks) callback();
}

void qrCloseIdleRootTables(TqrServerFolder& folder, bool all) {
  qrAssertHeld(folder.TableListPadlock());
  const TqrServerEngine* engine = folder.Engine();
  all = all || (engine && engine->HasOption(seoCloseInactiveTables));
  auto& open = folder.OpenTables();
  for (auto it = open.begin(); it != open.end();) {
    if ((all || it->second->IsTemporary()) && it->second->Idle()) {
      delete it->second;
      it = open.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t TqrServerRootTable::GetLastChangedNumber(TqrBaseTransaction* transaction) {
  // The gate keeps a commit from being seen half-way: its header image and
  // its table images change together under it.
  EnterCommitGate();
  try {
    PadlockGuard g(*enginePadlock_);
    PinnedBlock header = qrGetHeaderBlock(harness_->Access().File, transaction, nullptr, false);
    const uint64_t number = qrGetLE64(header.Image() + 8);
    LeaveCommitGate();
    return number;
  } catch (...) {
    LeaveCommitGate();
    throw;
  }
}

std::string TqrServerRootTable::ReportedName() const {
  switch (Scope()) {
    case tsTempUnnamed:
      return {};
    case tsPersistent:
      return name_;
    default:
      return harness_->Dictionary().GetBaseName();
  }
}

}  // namespace qr
