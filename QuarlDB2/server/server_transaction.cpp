// Table links and the commit and rollback of server transactions.
#include "server/server_transaction.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include "storage/block_cache.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrsrBufferManager.h"
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qr {
namespace {

constexpr const char* kLinkModule = "server_transaction";

template <class T>
bool EraseFrom(std::vector<T*>& list, T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

void Record(TqrTableLink* link, const TqrTableLink* conflict, bool multiple) {
  link->FailureReason = Format("Table is locked %s by another transaction",
                               {conflict->Exclusive ? std::string("exclusively") : std::string("shared")});
  link->ConflictKnown = true;
  link->ConflictExclusive = conflict->Exclusive;
  link->ConflictMultiple = multiple;
  link->ConflictSession.clear();
  const TqrObject* own = link->Level->Transaction->OwningSession;
  const TqrObject* other = conflict->Level ? conflict->Level->Transaction->OwningSession : nullptr;
  link->ConflictSameSession = own && other == own;
  link->ConflictSessionKnown = false;
  // The conflicting session describes itself now, while its link keeps it alive.
  if (auto* session = dynamic_cast<const IqrLockSession*>(other); session && !link->ConflictSameSession) {
    TqrLockFailureReason lines;
    session->DescribeForLockReport(lines);
    for (int i = 0; i < lines.Count(); ++i) link->ConflictSession.push_back(lines.Strings(i));
    link->ConflictSessionKnown = true;
  }
}

}  // namespace

// --- TqrTableLinkLists -----------------------------------------------------------------------------

TqrTableLinkLists::TqrTableLinkLists(TqrTableScope scope) : scope_(scope) {
  lockPadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::TableLinks, true));
  commitGate_ = std::make_unique<TqrSharedGate>(TqrLockLevel::TableCommitGate);
}

TqrTableLinkLists::~TqrTableLinkLists() = default;

int TqrTableLinkLists::TryGrant(TqrTableLink* link) {
  qrAssertHeld(*lockPadlock_);
  link->FailureReason.clear();
  link->ConflictKnown = false;
  if (granted_.empty()) return 0;
  if (link->Exclusive) {
    if (granted_.size() == 1 && granted_.front() == link->ConvertFrom) return 0;
    const TqrObject* session = link->Transaction()->OwningSession;
    if (!session) return 1;
    TqrTableLink* last = nullptr;
    int others = 0;
    for (TqrTableLink* g : granted_) {
      if (g == link->ConvertFrom) continue;
      if (g->Transaction()->OwningSession == session) {
        // Waiting would wait for the session itself.
        Record(link, g, false);
        return 2;
      }
      last = g;
      ++others;
    }
    if (last) Record(link, last, others > 1);
    return 1;
  }
  if (granted_.front()->Exclusive) {
    Record(link, granted_.front(), false);
    return 1;
  }
  return 0;
}

void TqrTableLinkLists::RemoveLink(TqrTableLink* link) {
  qrAssertHeld(*lockPadlock_);
  if (pending_ == link) pending_ = nullptr;
  EraseFrom(waiting_, link) || EraseFrom(granted_, link) || EraseFrom(snapshots_, link);
}

void TqrTableLinkLists::GrantLink(TqrTableLink* link) {
  qrAssertHeld(*lockPadlock_);
  RemoveLink(link);
  if (link->State == TqrTableLink::PendingUpgrade) {
    link->State = TqrTableLink::Granted;
    link->Transaction()->CompleteConversion(link);
  } else {
    link->State = TqrTableLink::Granted;
    granted_.push_back(link);
  }
  link->Transaction()->TouchLinks();
  link->FailureReason.clear();
  if (link->event_) link->event_->Signal();
}

void TqrTableLinkLists::FailLink(TqrTableLink* link) {
  qrAssertHeld(*lockPadlock_);
  RemoveLink(link);
  link->State = TqrTableLink::Failed;
  link->Transaction()->TouchLinks();
  if (link->event_) link->event_->Signal();
}

bool TqrTableLinkLists::TryLink(TqrTableLink* link) {
  switch (TryGrant(link)) {
    case 0:
      GrantLink(link);
      return true;
    case 2:
      FailLink(link);
      return true;
    default:
      return false;
  }
}

void TqrTableLinkLists::ProcessWaiters() {
  qrAssertHeld(*lockPadlock_);
  if (pending_) TryLink(pending_);
  // Exclusive requests are granted in arrival order; shared ones behind a
  // blocked request go on as a new shared request would, or they would wait
  // for a link that may give up and never wake them.
  bool blocked = pending_ != nullptr;
  for (TqrTableLink* link : std::vector<TqrTableLink*>(waiting_)) {
    if (blocked && link->Exclusive) continue;
    if (!TryLink(link)) blocked = true;
  }
}

// --- TqrServerTransactionLevelTableLink ----------------------------------------------------------------

TqrServerTransaction* TqrServerTransactionLevelTableLink::Transaction() const {
  return static_cast<TqrServerTransaction*>(Level->Transaction);
}

TqrTableLink* TqrServerTransactionLevelTableLink::Request(TqrServerTransaction* transaction, TqrTableLinkLists* table,
                                                          bool exclusive, TqrTableLink* convertFrom) {
  QR_CHECK(transaction && table && transaction->LevelCount() > 0, kLinkModule);
  PadlockGuard g(table->LockPadlock());
  transaction->TouchLinks();
  auto* link = qr::create<TqrTableLink>();
  link->Level = transaction->Innermost();
  link->Table = table;
  link->Exclusive = exclusive;
  link->Level->Links.push_back(link);
  if (transaction->IsSnapshot() && table->Scope() != tsTempUnnamed) {
    // Snapshot readers see the table as it was: they never queue.
    QR_CHECK(!exclusive, kLinkModule);
    link->Snapshot = true;
    link->State = Granted;
    transaction->links_.push_back(link);
    table->snapshots_.push_back(link);
    return link;
  }
  if (convertFrom) {
    QR_CHECK(convertFrom->Table == table && convertFrom->Transaction() == transaction &&
                 convertFrom->Level->LevelNumber <= link->Level->LevelNumber && !convertFrom->ConvertTo,
             kLinkModule);
    link->ConvertFrom = convertFrom;
    convertFrom->ConvertTo = link;
    link->State = PendingUpgrade;
    switch (table->TryGrant(link)) {
      case 0:
        link->State = Granted;
        transaction->CompleteConversion(link);
        break;
      case 1:
        table->pending_ = link;
        link->event_.reset(qr::create<TqrEvent>());
        break;
      default:
        link->State = Failed;
        break;
    }
    return link;
  }
  switch (table->TryGrant(link)) {
    case 0:
      link->State = Granted;
      transaction->links_.push_back(link);
      table->granted_.push_back(link);
      break;
    case 1:
      link->State = Waiting;
      link->event_.reset(qr::create<TqrEvent>());
      transaction->links_.push_back(link);
      table->waiting_.push_back(link);
      break;
    default:
      link->State = Failed;
      break;
  }
  return link;
}

int32_t TqrServerTransactionLevelTableLink::WaitForGrant() {
  TqrEvent* event;
  {
    PadlockGuard g(Table->LockPadlock());
    if (State == Granted) return 0;
    event = State == Failed ? nullptr : event_.get();
  }
  if (event) {
    const uint32_t left = qrGetRemainingTimeout();
    if (left > 5) (void)event->Wait(left);
  }
  PadlockGuard g(Table->LockPadlock());
  return State == Granted ? 0 : qrErrLockTimeout;
}

void TqrServerTransactionLevelTableLink::BeforeDestruction() {
  if (Table) {
    PadlockGuard g(Table->LockPadlock());
    Table->RemoveLink(this);
    // A request that gave up may have held others back.
    if (State == Waiting || State == PendingUpgrade) Table->ProcessWaiters();
  }
  if (ConvertFrom && ConvertFrom->ConvertTo == this) ConvertFrom->ConvertTo = nullptr;
  if (ConvertTo && ConvertTo->ConvertFrom == this) ConvertTo->ConvertFrom = nullptr;
  if (Level) {
    EraseFrom(Level->Links, this);
    EraseFrom(Transaction()->links_, this);
    Transaction()->TouchLinks();
  }
  event_.reset();
  TqrObject::BeforeDestruction();
}

// --- TqrServerTransaction ----------------------------------------------------------------------

namespace {
std::atomic<uint64_t> linkStamps{0};

// The journal of a commit over the tables of several folders: one journal
// per folder, each made in its folder when the commit journals the first
// block of a file there, so that each folder recovers alone.  EndWrite
// completes and syncs every one before the commit writes any table file;
// Delete comes once every table file is durable and removes them in turn.
// A crash between two removals leaves the folders whose journals are gone
// with the commit and the others rolled back by their recovery.
class TqrPerFolderCommitJournal : public TqrCommitJournal {
  QR_CLASS(TqrPerFolderCommitJournal, TqrCommitJournal)
 public:
  TqrPerFolderCommitJournal() : TqrCommitJournal({}) {}

  void BeginWrite() override {}
  void WriteBlock(TqrBaseTransaction* transaction, TqrReadOnlyBlock* block) override {
    TqrCommitJournal* journal = nullptr;
    const std::string& folder = block->File->Folder;
    for (auto& [name, j] : journals_)
      if (name == folder) journal = j.get();
    if (!journal) {
      qrOwned<TqrCommitJournal> made(qrCreateCommitJournal(folder, transaction->TransactionNumber));
      if (!made) return;  // commits write no journal
      made->BeginWrite();
      journal = made.get();
      if (!FileName.empty()) FileName += ", ";
      FileName += made->FileName;
      journals_.emplace_back(folder, std::move(made));
    }
    journal->WriteBlock(transaction, block);
  }
  void EndWrite() override {
    for (auto& [name, j] : journals_) j->EndWrite();
  }
  void Delete() override {
    for (auto& [name, j] : journals_) j->Delete();
  }
  void KeepFile() override {
    for (auto& [name, j] : journals_) j->KeepFile();
  }

 private:
  std::vector<std::pair<std::string, qrOwned<TqrCommitJournal>>> journals_;
};
}  // namespace

TqrServerTransaction::TqrServerTransaction(TqrBufferManager* bufferManager, TqrObject* owningSession, bool snapshot)
    : TqrBaseTransaction(bufferManager, snapshot, owningSession) {
  TouchLinks();
}

void TqrServerTransaction::TouchLinks() { linksStamp_.store(linkStamps.fetch_add(1) + 1, std::memory_order_release); }

IqrLockSession* TqrServerTransaction::GetLockSession() const {
  return dynamic_cast<IqrLockSession*>(OwningSession);
}

bool TqrServerTransaction::CanOwnTableChanges() const {
  const TqrBaseTransactionLevel* level = InnermostLevel();
  return level && (level->State & (qrtlCorrupt | qrtlDeadlocked)) == 0;
}

void TqrServerTransaction::BeforeDestruction() {
  // Links left by an abandoned transaction are released like a rollback's.
  for (auto* level = Innermost(); level; level = static_cast<TqrServerTransactionLevel*>(level->Previous))
    ReleaseLevelLinks(level);
  TqrBaseTransaction::BeforeDestruction();
}

TqrBaseTransactionLevel* TqrServerTransaction::CreateLevel(TqrBaseTransactionLevel* previous) {
  return qr::create<TqrServerTransactionLevel>(this, previous);
}

void TqrServerTransaction::CompleteConversion(TqrTableLink* link) {
  qrAssertHeld(link->Table->LockPadlock());
  TqrTableLink* old = link->ConvertFrom;
  if (old) {
    EraseFrom(links_, old);
    old->Table->RemoveLink(old);
    if (old->Level == link->Level) {
      link->ConvertFrom = nullptr;
      old->ConvertTo = nullptr;
      qr::free(old);
    }
  }
  links_.push_back(link);
  link->Table->granted_.push_back(link);
  TouchLinks();
}

void TqrServerTransaction::Forget(TqrTableLink* link) {
  TqrTableLinkLists* table = link->Table;
  PadlockGuard g(table->LockPadlock());
  table->RemoveLink(link);
  link->Table = nullptr;
  link->Transaction()->TouchLinks();
  table->ProcessWaiters();
}

void TqrServerTransaction::ReleaseLevelLinks(TqrServerTransactionLevel* level) {
  while (!level->Links.empty()) {
    TqrTableLink* link = level->Links.back();
    TqrTableLinkLists* table = link->Table;
    if (TqrTableLink* old = link->ConvertFrom) {
      // The upgrade is taken back: the earlier link holds the table again.
      PadlockGuard g(table->LockPadlock());
      EraseFrom(links_, link);
      table->RemoveLink(link);
      link->Table = nullptr;
      old->ConvertTo = nullptr;
      link->ConvertFrom = nullptr;
      if (std::find(links_.begin(), links_.end(), old) == links_.end()) links_.push_back(old);
      TouchLinks();
      if (old->State == TqrTableLink::Granted && !old->Snapshot &&
          std::find(table->granted_.begin(), table->granted_.end(), old) == table->granted_.end())
        table->granted_.push_back(old);
      table->ProcessWaiters();
    } else {
      {
        PadlockGuard g(table->LockPadlock());
        table->NotifyRollback(this);
        table->ReleaseTransactionLocks(this);
      }
      Forget(link);
    }
    qr::free(link);
  }
}

void TqrServerTransaction::Commit() {
  if (int32_t e = GetStateError()) throw EqrBaseException(e);
  TqrServerTransactionLevel* level = Innermost();
  if (IsNested()) {
    if (!level->DropNesting()) return;
    BufferManager->Commit(this, nullptr, false);
    // The links move to the enclosing level; an upgrade replaces the link
    // it was made from when that belongs to the enclosing level.  Another
    // session granting a lock on the table reads the links' levels under the
    // table's padlock, so each move happens under it too: that reader never
    // sees a level this commit is about to free.
    auto* parent = static_cast<TqrServerTransactionLevel*>(level->Previous);
    std::vector<TqrTableLink*> moving = std::move(level->Links);
    level->Links.clear();
    for (TqrTableLink* link : moving) {
      std::optional<PadlockGuard> g;
      if (link->Table) g.emplace(link->Table->LockPadlock());
      link->Level = parent;
      parent->Links.push_back(link);
      if (TqrTableLink* old = link->ConvertFrom; old && old->Level == parent) {
        link->ConvertFrom = nullptr;
        old->ConvertTo = nullptr;
        old->Table = nullptr;  // no longer in the table's lists
        qr::free(old);
      }
    }
    TouchLinks();
    FreeLevel();
    if (LevelCount() > 0) BufferManager->CommitIfRequested(this);
    return;
  }
  // The outermost level.
  std::vector<TqrTableLink*> exclusive;
  for (TqrTableLink* link : std::vector<TqrTableLink*>(level->Links)) {
    if (link->Exclusive && link->State == TqrTableLink::Granted) {
      exclusive.push_back(link);
    } else {
      if (link->Table) Forget(link);
      qr::free(link);
    }
  }
  // Gates are taken in one global order, their writers' padlocks' addresses
  // (the order the lock table checks them in), so a commit never waits for a
  // gate while holding one another thread is waiting for.
  std::sort(exclusive.begin(), exclusive.end(), [](const TqrTableLink* a, const TqrTableLink* b) {
    return std::less<>()(a->Table->commitGate_->WriterPadlock(), b->Table->commitGate_->WriterPadlock());
  });
  qrOwned<TqrFlushList> list(qr::create<TqrFlushList>(BufferManager));
  // Counts this commit among those under way in its folder until it ends.
  // One that overlapped another makes a journal ahead for a later one once
  // it is over (links, gates and journal let go): the next commit that meets
  // others skips the creation and folder sync while it holds its links.
  struct FolderCommit {
    std::string folder;
    bool overlapped = false;
    bool succeeded = false;
    ~FolderCommit() {
      if (!folder.empty()) qrJournalCommitEnds(folder, overlapped && succeeded);
    }
  } folderCommit;
  try {
    // A journal guards the files of its own folder: a commit over several
    // folders writes one in each.
    // A commit that changed only scratch files (unnamed work tables) needs
    // none.
    std::vector<const TqrBaseFile*> durable;
    for (const TqrBaseFile* f : Files)
      if (!f->Scratch) durable.push_back(f);
    if (!Journal && !durable.empty()) {
      const bool oneFolder = std::all_of(durable.begin(), durable.end(),
                                         [&](const TqrBaseFile* f) { return f->Folder == durable.front()->Folder; });
      if (oneFolder) {
        folderCommit.folder = durable.front()->Folder;
        folderCommit.overlapped = qrJournalCommitBegins(folderCommit.folder);
        Journal.reset(qrCreateCommitJournal(durable.front()->Folder, TransactionNumber));
      } else {
        Journal.reset(qr::create<TqrPerFolderCommitJournal>());
      }
    }
    // The journal is made durable before the gates: it records the images
    // the previous commit to these tables left in the cache, whose files
    // may still be being written and synced meanwhile; this commit touches
    // no table file before it holds the gates, so after that sync.
    // Recovery undoes the newer journal first, so a crash in between ends
    // with both commits all-old or all-new.
    if (Journal) BufferManager->WriteJournal(this);
  } catch (...) {
    Journal.reset();
    throw;
  }
  for (TqrTableLink* link : exclusive) link->Table->LockCommitGate();
  try {
    BufferManager->Commit(this, list.get(), false);
  } catch (...) {
    Journal.reset();
    for (TqrTableLink* link : exclusive) link->Table->UnlockCommitGate();
    throw;
  }
  for (TqrTableLink* link : exclusive) {
    TqrTableLinkLists* table = link->Table;
    PadlockGuard g(table->LockPadlock());
    table->ReleaseTransactionLocks(this);
    table->RemoveLink(link);
    table->ProcessWaiters();
  }
  try {
    list->WriteFiles(true, true);
  } catch (...) {
    // The folder failed and keeps the journal for recovery; the tables
    // open again for readers and the links go with the level's rollback.
    for (TqrTableLink* link : exclusive) link->Table->UnlockCommitGate();
    throw;
  }
  // The tables are durable: the next commit may start while the journal
  // goes (its removal is not synced anyway, so recovery already meets
  // journals that outlive their commits).
  for (TqrTableLink* link : exclusive) link->Table->UnlockCommitGate();
  list->RemoveJournal();
  for (TqrTableLink* link : exclusive) {
    link->Table = nullptr;
    qr::free(link);
  }
  FreeLevel();
  folderCommit.succeeded = true;
}

void TqrServerTransaction::Rollback() {
  TqrServerTransactionLevel* level = Innermost();
  if (!level->DropNesting()) {
    MarkCorrupt();
    return;
  }
  BufferManager->Rollback(this);
  ReleaseLevelLinks(level);
  for (auto* outer = static_cast<TqrServerTransactionLevel*>(level->Previous); outer;
       outer = static_cast<TqrServerTransactionLevel*>(outer->Previous))
    for (TqrTableLink* link : outer->Links)
      if (link->Table) link->Table->NotifyRollback(this);
  FreeLevel();
}

}  // namespace qr
