// Adding and dropping indices through a table cursor, all or nothing.
//
// Both run in a transaction of their own holding the table exclusively.
// What lives in memory (the dictionary's index list and the indices
// engine) changes so that a failure at any step (a refused key, the
// deadline, a disk error, the commit) leaves the table as it was:
//   - AddIndex changes memory before it writes (the new index must exist to
//     be filled); a failure rolls the transaction back first and then takes
//     the memory back without writing a block.
//   - DropIndex writes first (a copy of the dictionary without the index,
//     the index's blocks) and changes memory only after the commit.
// Inside the caller's transaction neither is offered: a later rollback of
// that transaction would take the file back but not the memory.
#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"

namespace qr {
namespace {

// Every record's key into index; 0 or the first failure (a refused key
// gives the violation's code, the thread's deadline `qrErrTimeout` (15461)).
int32_t FillIndex(TqrTableHarness& table, TqrBaseTransaction* t, TqrBaseIndexEngine& index) {
  TqrBaseKeyEngine& keys = index.KeyEngine();
  TqrBaseRecordEngine& records = table.Records();
  TqrBlockIndexTransaction it(*t);
  std::vector<uint8_t> record(static_cast<size_t>(records.GetRecordLength()));
  TqrOwnedKey owned(keys);
  uint8_t* key = owned.get();
  int32_t code = 0;
  {
    uint64_t seen = 0;
    for (int64_t ref = 0;;) {
      if (seen++ % 256 == 0 && qrTickCount64() >= qrGetThreadDeadline64()) {
        code = qrErrTimeout;
        break;
      }
      records.GetNextRecord(t, ref, ref, record.data());
      if (ref == 0) break;
      const int32_t built = keys.BuildKey(record.data(), key, false, ref);
      if (built != qrKeyBuilt && built != qrKeyNoEntry) {
        code = built;
        break;
      }
      if (built == qrKeyBuilt && !index.InsertKey(it, key, ref)) {
        code = index.KeyViolation(TqrKeyOperation::Insert, key, ref);
        if (code == 0) code = qrErrKeyViolation;
        break;
      }
    }
  }
  return code;
}

}  // namespace

int32_t TqrServerTableCursor::AddIndex(const TqrIndexDescriptor& index, bool makeDefault) {
  return qrObjectCall(*this, qrCursorSetting, {}, [&](const SessionLockHeld& inSession) {
    return InternalAddIndex(inSession, index, makeDefault);
  });
}

int32_t TqrServerTableCursor::InternalAddIndex(const SessionLockHeld& inSession, const TqrIndexDescriptor& index,
                                               bool makeDefault) {
  if (IsNested()) return EqrBaseException::ReturnPendingError(qrErrNotSupported, qrNestedIndexChangeText);
  TqrServerDataDict& dictionary = Data().Dictionary();
  {
    if (readOnly_) return readOnlyCode_;
    SpoilStandbyCursors();
    if (int32_t r = CheckTransactionState()) return r;
    if (context_->InTransaction())
      return EqrBaseException::ReturnPendingError(qrErrTransactionActive,
                                                  "Indices are added outside transactions");
    if (dictionary.GetVersion() < 3) return qrErrHigherTableLevel;
    if (TqrMainIndicesDescriptor* d = dictionary.GetIndicesDescriptor()) {
      if (d->GetIndexNumber(index.GetName()) >= 0) return qrErrIndexExists;
      if (d->Count() >= 256) return qrErrTooManyIndexes;
    }
    // The table's own checks, on a copy.
    qrOwned<TqrServerDataDict> probe(qrNewItem<TqrServerDataDict>());
    probe->Assign(dictionary);
    try {
      probe->EnsureIndicesDescriptor()->AddIndexCopy(index);
      probe->CheckValid(false);
    } catch (const EqrBaseException& e) {
      return EqrBaseException::ReturnPendingError(qrErrInvalidIndexDescriptor, e.GetErrorText());
    }
  }

  OwnLevel level(context_);
  bool descriptorAdded = false, engineAdded = false, indicesMade = false;
  TqrIndicesExtension* made = nullptr;
  int32_t number = -1, oldDefault = -1;
  int32_t r;
  try {
    r = StartOwnWriteLevel(inSession, level);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      dictionary.MakeWritable();
      indicesMade = dictionary.GetIndicesDescriptor() == nullptr;
      TqrMainIndicesDescriptor* d = dictionary.EnsureIndicesDescriptor();
      oldDefault = d->GetDefaultIndex();
      number = d->AddIndexCopy(index)->GetNumber();
      descriptorAdded = true;
      if (makeDefault) d->SetDefaultIndex(number);
      dictionary.SaveToTableFile(Data().Streams(), t);
      TqrBaseIndicesEngine* indices;
      if (TqrIndicesExtension* extension = DataIndicesExtension()) {
        TqrBlockIndexTransaction it(*t);
        extension->Indices().AddIndex(it, number);
        engineAdded = true;
        indices = &extension->Indices();
      } else {
        made = TqrIndicesExtension::Attach(Data(), t, true);
        table_->SetIndicesExtension(made);
        indices = &made->Indices();
      }
      TqrBaseIndexEngine& engine = *indices->GetIndexEngine(number);
      if (!engine.KeyEngine().CanRebuildIndex() || engine.KeyEngine().Is<TqrBaseTokenKeyEngine>())
        r = EqrBaseException::ReturnPendingError(qrErrNotSupported, "This kind of index cannot be added to a table");
      else
        r = FillIndex(Data(), t, engine);
    }
    if (r == 0) r = level.Commit();
  } catch (...) {
    r = HandleCurrentException();
  }
  if (r == 0) return 0;
  // The file first, then memory, which no block write can fail.
  level.Rollback();
  PadlockGuard g(table_->EnginePadlock());
  if (engineAdded) DataIndicesExtension()->Indices().ForgetIndexEngine(number);
  if (made) {
    table_->SetIndicesExtension(nullptr);
    Data().RemoveExtension(made);
  }
  if (descriptorAdded || indicesMade) {
    dictionary.MakeWritable();
    if (TqrMainIndicesDescriptor* d = dictionary.GetIndicesDescriptor()) {
      if (descriptorAdded) d->RemoveIndex(number);
      if (oldDefault >= 0 && oldDefault < d->Count()) d->SetDefaultIndex(oldDefault);
    }
    if (indicesMade) dictionary.RemoveIndicesDescriptor();
    dictionary.MakeReadOnly();
  } else if (!dictionary.GetReadOnly()) {
    dictionary.MakeReadOnly();
  }
  return r;
}

int32_t TqrServerTableCursor::DropIndex(std::string_view indexName, int32_t indexNumber) {
  return qrObjectCall(*this, qrCursorSetting, {}, [&](const SessionLockHeld& inSession) {
    return InternalDropIndex(inSession, indexName, indexNumber);
  });
}

int32_t TqrServerTableCursor::InternalDropIndex(const SessionLockHeld& inSession, std::string_view indexName,
                                                int32_t indexNumber) {
  if (IsNested()) return EqrBaseException::ReturnPendingError(qrErrNotSupported, qrNestedIndexChangeText);
  TqrServerDataDict& dictionary = Data().Dictionary();
  int32_t number = indexNumber;
  const int32_t before = index_ ? index_->IndexNumber() : -1;
  {
    if (readOnly_) return readOnlyCode_;
    SpoilStandbyCursors();
    if (int32_t r = CheckTransactionState()) return r;
    if (context_->InTransaction())
      return EqrBaseException::ReturnPendingError(qrErrTransactionActive,
                                                  "Indices are dropped outside transactions");
    TqrMainIndicesDescriptor* d = dictionary.GetIndicesDescriptor();
    if (!indexName.empty()) number = d ? d->GetIndexNumber(indexName) : -1;
    if (dictionary.GetVersion() < 3) return qrErrHigherTableLevel;
    if (!d || d->Count() == 0 || !DataIndices()) return qrErrTableNotIndexed;
    if (number < 0 || number >= d->Count()) return qrErrNoSuchIndex;
    if (d->Count() == 1 && qrFindFulltextDescriptor(dictionary))
      return EqrBaseException::ReturnPendingError(qrErrNotSupported,
                                                  "The full-text index needs the table's last index");
    // Another cursor reading along the index keeps it.
    TqrBaseIndexEngine* engine = DataIndices()->GetIndexEngine(number);
    PadlockGuard g(table_->CursorPadlock());
    for (TqrServerTableCursor* other : table_->Cursors)
      if (other != this && other->index_ == engine)
        return EqrBaseException::ReturnPendingError(
            qrErrObjectInUse, Format("Index \"%s\" is the current index of another cursor", {engine->IndexName()}));
  }

  OwnLevel level(context_);
  int32_t r;
  try {
    r = StartOwnWriteLevel(inSession, level);
    if (r == 0) r = InternalSwitchToIndex(inSession, {}, -1, false);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      qrOwned<TqrServerDataDict> saved(qrNewItem<TqrServerDataDict>());
      saved->Assign(dictionary);
      saved->GetIndicesDescriptor()->RemoveIndex(number);
      if (saved->GetIndicesDescriptor()->Count() == 0) saved->RemoveIndicesDescriptor();
      saved->SaveToTableFile(Data().Streams(), t);
      TqrBlockIndexTransaction it(*t);
      DataIndices()->RemoveIndexBlocks(it, number);
    }
    if (r == 0) r = level.Commit();
  } catch (...) {
    r = HandleCurrentException();
  }
  if (r != 0) {
    level.Rollback();
    // Nothing in memory changed: the cursor goes back to its index.
    if (before >= 0 && index_ == nullptr) (void)InternalSwitchToIndex(inSession, {}, before, false);
    return r;
  }
  {
    PadlockGuard g(table_->EnginePadlock());
    TqrIndicesExtension* extension = DataIndicesExtension();
    extension->Indices().ForgetIndexEngine(number);
    dictionary.MakeWritable();
    dictionary.GetIndicesDescriptor()->RemoveIndex(number);
    if (dictionary.GetIndicesDescriptor()->Count() == 0) {
      // As the file has it: no indices engine, no indices descriptor.
      table_->SetIndicesExtension(nullptr);
      Data().RemoveExtension(extension);
      dictionary.RemoveIndicesDescriptor();
    }
    dictionary.MakeReadOnly();
  }
  if (DataIndices())
    return InternalSwitchToIndex(inSession, {}, dictionary.GetIndicesDescriptor()->GetDefaultIndex(), false);
  return 0;
}

}  // namespace qr
