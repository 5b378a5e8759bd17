// Link BLOBs: a BLOB of one table that stands for a BLOB of another table
// of the same folder, named by the table's name and the BLOB's number.
//
// A table's BLOB engine meets a link while it reads; the server does not
// follow it there, under the reading table's engine padlock, where opening
// another table would take padlocks out of order.  The engine's callback
// only notes the link (TqrBlobLinkCapture, per thread); the cursor lets go
// of its padlock and asks its database's TqrBlobLinkHandler, which reads the
// named BLOB through a read-only cursor of its own on that table.
//
// The handler keeps one such cursor per table, opened on first use (no
// password: a link reaches no BLOB its session could not read) and closed
// when the table's close is requested (delete, rename, empty) or with the
// database.  Its cursors are detached from the database's cursor list: the
// handler alone frees them.
//
// Owns: the cached cursors (through the shared state, which the cursors'
// close requests also hold).  Borrows: the database.
#pragma once

#include "foundation/stream.h"
#include "storage/tables/caching_blob_handler.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qr {

class TqrServerDatabase;
class TqrServerTableCursor;
class SessionLockHeld;

// A link a BLOB engine met, noted for the cursor that reads.
struct TqrBlobLinkRequest {
  bool Seen = false;
  std::string Table;
  uint64_t Number = 0;
};

// Notes the links the BLOB engines meet on this thread while it lives; the
// engines' link callbacks then answer `qrErrNotSupported` (12289), and
// without a capture that is all they do.
class TqrBlobLinkCapture {
 public:
  explicit TqrBlobLinkCapture(TqrBlobLinkRequest& request);
  ~TqrBlobLinkCapture();
  TqrBlobLinkCapture(const TqrBlobLinkCapture&) = delete;
  TqrBlobLinkCapture& operator=(const TqrBlobLinkCapture&) = delete;

 private:
  TqrBlobLinkRequest* previous_;
};

// The callbacks the server's BLOB handlers give their engines.
TqrBlobLinkResolver qrServerBlobLinkResolver();

class TqrBlobLinkHandler {
 public:
  explicit TqrBlobLinkHandler(TqrServerDatabase* database);
  ~TqrBlobLinkHandler();
  TqrBlobLinkHandler(const TqrBlobLinkHandler&) = delete;
  TqrBlobLinkHandler& operator=(const TqrBlobLinkHandler&) = delete;

  // The linked BLOB's bytes or length, as the table's own cursor reads
  // them; a link that names a link answers `qrErrNotSupported` (12289).
  // Under the database's session lock.
  [[nodiscard]] int32_t Read(const SessionLockHeld& inSession, const TqrBlobLinkRequest& link, int64_t offset,
                             int32_t length, TStream* stream);
  [[nodiscard]] int32_t Length(const SessionLockHeld& inSession, const TqrBlobLinkRequest& link, int64_t& length);

 private:
  struct Shared;
  // The cursor on the table, opened when there is none; in use until Give.
  [[nodiscard]] int32_t Take(const std::string& table, TqrServerTableCursor*& cursor);
  void Give(const std::string& table);

  TqrServerDatabase* database_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qr
