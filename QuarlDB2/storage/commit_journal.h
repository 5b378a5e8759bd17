// The journal a commit writes before it touches any table file.  The commit
// (storage_transaction.cpp) only drives it; the journal classes, their file
// format and recovery live with the journal module, and tests use their own
// stand-in.  This header is the whole contract between the two.
//
// TqrCommitJournal is what the commit calls; the file-backed journal engines
// (storage/qrseJournalEngine.h) are joined to it through an adapter later.
//
// Protocol of one commit, in this order and under the buffer manager's
// padlock:  BeginWrite; WriteBlock for every changed block of every file that
// is not temporary, in the transaction's order; EndWrite, after which the
// journal is complete and durable.  A server commit calls EndWrite after it
// lets the padlock go (TqrBufferManager::WriteJournal), so a journal keeps
// no pointer into a block's images past WriteBlock.  The flush list then owns the journal: it
// writes and syncs the table files and frees the journal, which deletes its
// file.  When writing the table files fails, KeepFile is called instead and
// the file stays for recovery.  Once every table file is durable, Delete
// removes the journal and reports a failure to do so (a complete journal left
// behind would undo a commit reported as done).
//
// Invariants:
//   1. Until EndWrite returns no committed block of a table file has been
//      written, so a failure up to then leaves every table file's committed
//      state as it was (the transaction can still roll back).  Only blocks
//      past a file's committed end may have reached it early (see
//      storage_transaction.h, invariant 9).
//   2. Destroying a journal deletes its file (ignoring errors) unless
//      KeepFile or Delete was called.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace qr {

class TqrBaseFile;
class TqrBaseTransaction;
class TqrReadOnlyBlock;

class TqrCommitJournal : public TqrObject {
  QR_CLASS(TqrCommitJournal, TqrObject)
 public:
  explicit TqrCommitJournal(std::string fileName) : FileName(std::move(fileName)) {}

  // Creates the journal file (it must not be open yet) and writes its header
  // marked incomplete.
  virtual void BeginWrite() = 0;
  // Journals one changed block.  The images come from the block:
  // PriorImage() (null for a block that did not exist before the
  // transaction) and NewImage(); both stay valid for the call only.
  virtual void WriteBlock(TqrBaseTransaction* transaction, TqrReadOnlyBlock* block) = 0;
  // Marks the journal complete and makes it durable.
  virtual void EndWrite() = 0;
  // Closes and deletes the journal file (its directory synced); raises when
  // that fails.
  virtual void Delete() = 0;
  // Closes the journal without deleting it: recovery will find it.
  virtual void KeepFile() = 0;

  // Committed blocks written in place before the commit (storage_transaction.h,
  // invariant 9).  CanSpill: whether this journal takes such blocks of file.
  // Spill: journals the prior images of blocks (committed versions whose
  // table file still holds them; block n's image at images[i]) and makes
  // them durable; only then may their new images reach the file.  A journal
  // that spilled keeps a block's prior image for readers (ReadSpilled) and,
  // when its transaction ends without a commit, puts the images back
  // (UndoSpills, also on destruction).  The defaults take nothing.
  virtual bool CanSpill(const TqrBaseFile* /*file*/) { return false; }
  virtual void Spill(TqrBaseTransaction* /*transaction*/, TqrReadOnlyBlock* const* /*blocks*/,
                     const uint8_t* const* /*images*/, size_t /*count*/) {}
  virtual bool HasSpilled(const TqrBaseFile* /*file*/, uint32_t /*blockNumber*/) const { return false; }
  virtual void ReadSpilled(const TqrBaseFile* /*file*/, uint32_t /*blockNumber*/, uint8_t* /*image*/) {}
  // Spilled images not yet committed nor put back.
  virtual bool HasSpills() const { return false; }
  virtual void UndoSpills() {}

  std::string FileName;
};

}  // namespace qr
