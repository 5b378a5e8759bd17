/*
 * Serves BLOB links from a cached read-only cursor on the linked table. A capture points a
 * thread-local at the caller's request, and the two engine callbacks fill that request in and
 * refuse the read. The handler later takes a cursor for the noted table name, reads the numbered
 * BLOB through it and gives it back. Each cached cursor carries a use count under one lock, so a
 * close request that arrives during a read is put off until the last user is done.
 */
#include "server/cursor/server_blob_links.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "server/server_database.h"
#include <utility>
#include <vector>

namespace qr {
namespace {

thread_local TqrBlobLinkRequest* tLinkCapture = nullptr;
// Set while a link is followed: a link met there is not followed again,
// so links naming each other end at once.
thread_local bool tFollowingLink = false;

void Note(const std::string& table, uint32_t value1, uint32_t value2) {
  if (!tLinkCapture) return;
  tLinkCapture->Seen = true;
  tLinkCapture->Table = table;
  // The first value is the low half and the second the high half: 5 and 1 give 4294967301. The
  // cast comes before the shift because a 32-bit value cannot be shifted by 32.
  tLinkCapture->Number = static_cast<uint64_t>(value2) << 32 | value1;
}

int32_t NoteLength(void*, const std::string& table, int64_t& length, uint32_t value1, uint32_t value2) {
  length = 0;
  Note(table, value1, value2);
  return qrErrNotSupported;
}

int32_t NoteRead(void*, const std::string& table, int64_t, TStream&, uint32_t, uint32_t value1, uint32_t value2) {
  Note(table, value1, value2);
  return qrErrNotSupported;
}

// Clears the flag on every way out, a raise included. It clears instead of restoring an older
// value, which holds only because Read and Length refuse before they make a second scope on the
// thread.
class FollowScope {
 public:
  FollowScope() { tFollowingLink = true; }
  ~FollowScope() { tFollowingLink = false; }
};

}  // namespace

// The request must outlive the capture, since the thread-local keeps its address. Only Seen is
// reset, so Table and Number mean something only once Seen is true. Captures may nest: the inner
// one puts the outer one back when it ends.
TqrBlobLinkCapture::TqrBlobLinkCapture(TqrBlobLinkRequest& request) : previous_(tLinkCapture) {
  request.Seen = false;
  tLinkCapture = &request;
}

TqrBlobLinkCapture::~TqrBlobLinkCapture() { tLinkCapture = previous_; }

TqrBlobLinkResolver qrServerBlobLinkResolver() { return {&NoteLength, &NoteRead, nullptr}; }

struct TqrBlobLinkHandler::Shared {
  struct Entry {
    TqrServerTableCursor* Cursor = nullptr;
    int32_t Uses = 0;
    bool CloseWanted = false;
  };
  std::mutex Lock;
  std::map<std::string, Entry, TqrNoCaseLess> Cursors;  // Lock
  bool Closed = false;                                  // Lock
};

TqrBlobLinkHandler::TqrBlobLinkHandler(TqrServerDatabase* database)
    : database_(database), shared_(std::make_shared<Shared>()) {}

TqrBlobLinkHandler::~TqrBlobLinkHandler() {
  std::vector<TqrServerTableCursor*> cursors;
  {
    std::lock_guard<std::mutex> g(shared_->Lock);
    shared_->Closed = true;
    for (auto& [name, entry] : shared_->Cursors) cursors.push_back(entry.Cursor);
    shared_->Cursors.clear();
  }
  // Freed after the lock is let go, because the cursors' change callbacks take the same lock.
  for (TqrServerTableCursor* cursor : cursors) TqrAbstractServerObject::SafeFree(cursor);
}

// Each success counts one use and needs one Give with the same table name; after a failure the
// cursor is null and no Give is due.
int32_t TqrBlobLinkHandler::Take(const std::string& table, TqrServerTableCursor*& cursor) {
  cursor = nullptr;
  {
    std::lock_guard<std::mutex> g(shared_->Lock);
    if (auto it = shared_->Cursors.find(table); it != shared_->Cursors.end()) {
      // A table whose close was asked for is on its way out.
      if (it->second.CloseWanted) return qrErrTableOpen;
      ++it->second.Uses;
      cursor = it->second.Cursor;
      return 0;
    }
  }
  // Opened without the lock: a close request runs under the folder's
  // table-list padlock and takes the lock, the open takes that padlock.
  TqrServerTableCursor* made = nullptr;
  if (int32_t r = qrOpenTableCursor(database_, table, "", omReadOnly, smShared, database_->GetTimeout(), false, made))
    return r;
  made->DetachFromParent();
  // The callback holds the state weakly, so a close request that comes after the handler has gone
  // finds nothing and returns.
  std::weak_ptr<Shared> weak = shared_;
  const std::string key = table;
  made->SetChangeCallback([weak, key] {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    TqrServerTableCursor* gone = nullptr;
    {
      std::lock_guard<std::mutex> g(shared->Lock);
      auto it = shared->Cursors.find(key);
      if (it == shared->Cursors.end()) return;
      if (it->second.Uses > 0) {
        it->second.CloseWanted = true;  // the reader frees it when done
        return;
      }
      gone = it->second.Cursor;
      shared->Cursors.erase(it);
    }
    TqrAbstractServerObject::SafeFree(gone);
  });
  {
    std::lock_guard<std::mutex> g(shared_->Lock);
    auto [it, added] = shared_->Cursors.try_emplace(table);
    if (added) {
      it->second.Cursor = made;
      it->second.Uses = 1;
      cursor = made;
      return 0;
    }
    // Another thread of the session opened one meanwhile: use that one.
    if (!it->second.CloseWanted) {
      ++it->second.Uses;
      cursor = it->second.Cursor;
    }
  }
  TqrAbstractServerObject::SafeFree(made);
  return cursor ? 0 : qrErrTableOpen;
}

void TqrBlobLinkHandler::Give(const std::string& table) {
  TqrServerTableCursor* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(shared_->Lock);
    auto it = shared_->Cursors.find(table);
    if (it == shared_->Cursors.end()) return;
    // With two uses and a close wanted, the first Give leaves 1 and the second reaches 0 and frees
    // the cursor. At 0 without a close request the entry stays for the next link.
    if (--it->second.Uses == 0 && it->second.CloseWanted) {
      gone = it->second.Cursor;
      shared_->Cursors.erase(it);
    }
  }
  TqrAbstractServerObject::SafeFree(gone);
}

int32_t TqrBlobLinkHandler::Read(const SessionLockHeld& inSession, const TqrBlobLinkRequest& link, int64_t offset,
                                 int32_t length, TStream* stream) {
  if (tFollowingLink) return qrErrNotSupported;
  TqrServerTableCursor* cursor = nullptr;
  if (int32_t r = Take(link.Table, cursor)) return r;
  int32_t r;
  {
    FollowScope follow;
    r = cursor->InternalBlobRead(inSession, -1, link.Number, offset, length, stream, false);
  }
  // Given back whatever code the read answered: a use left counted would hold off a requested
  // close.
  Give(link.Table);
  return r;
}

int32_t TqrBlobLinkHandler::Length(const SessionLockHeld& inSession, const TqrBlobLinkRequest& link,
                                   int64_t& length) {
  length = 0;
  if (tFollowingLink) return qrErrNotSupported;
  TqrServerTableCursor* cursor = nullptr;
  if (int32_t r = Take(link.Table, cursor)) return r;
  int32_t r;
  {
    FollowScope follow;
    r = cursor->InternalBlobGetLength(inSession, -1, link.Number, length, false);
  }
  Give(link.Table);
  return r;
}

}  // namespace qr
