// The referential-integrity engines: construction and registration,
// notices, target ranges, the nine actions and the violation message.
//
// Clear, set-default and cascade loops visit each matching row once and stop
// at `qrErrEndOfTable` (8706); a row that still matches afterwards (a default
// equal to the old key) is no error.  Cascade delete deletes the target
// cursor's range in one call.
#include "server/qrseRefIntEngine.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllSync.h"
#include "server/cursor/server_cursor.h"
#include <pthread.h>

namespace qr {
namespace {

// What a notice leaves of the stack for the cursor operations below it:
// sanitizer builds need far more per frame than plain ones.
constexpr uintptr_t kRefIntStackReserve = 1024 * 1024;

// Stacks grow downwards here, so the address of a local is compared with the lowest address of the
// thread's stack. That address is looked up once per thread and kept. With a stack starting at
// 0x10000000 the answer is true once a frame lies below 0x10100000, that is, with less than 1 MiB
// left.
bool RefIntStackLow() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    // Zero stands for "bounds unknown"; the check then answers false, so notices are still handled
    // rather than refused.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* address = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    return known ? reinterpret_cast<uintptr_t>(address) : uintptr_t{0};
  }();
  char probe = 0;
  const auto here = reinterpret_cast<uintptr_t>(&probe);
  return low != 0 && here < low + kRefIntStackReserve;
}

// Looks the engine class up in Family's registry by the name derived from the descriptor's class.
// This is why the engines can later static_cast their descriptor to the matching type. The caller
// owns the result. A class without a factory cannot be built and raises the family's own exception
// type.
template <class Family, class Engine = Family>
Engine* MakeEngine(const TqrDictionaryItem& descriptor, std::string_view familyWord) {
  const ClassInfo& cls = qrFindEngineClass<Family>(qrDescriptorToEngineName(descriptor.ClassName()), familyWord);
  if (!cls.factory) throw typename Family::ExceptionType(qrErrUnsupportedEngine);
  return static_cast<Engine*>(cls.factory());
}

// Answers null both for an argument that is not there and for one that does not hold a record
// pointer, so callers need only one test before using it.
const uint8_t* RecordArg(TqrNotifyArgs args, size_t i) {
  if (i >= args.size()) return nullptr;
  const auto* p = std::get_if<const void*>(&args[i]);
  return p ? static_cast<const uint8_t*>(*p) : nullptr;
}

// Does nothing when the cursor's database is not a transaction context. The result is dropped on
// purpose: the caller goes on to return the error that led here, and that is the one to report.
void MarkCorrupted(TqrAbstractCursor* cursor) {
  if (auto* context = dynamic_cast<TqrBaseTransContext*>(cursor->GetDatabase()))
    (void)context->TransactionCorrupted();
}

}  // namespace

// --- the table's engine ----------------------------------------------------------------------------

void TqrRefIntegrityEngine::Create(TqrRefIntegrityDescriptor& descriptor, TqrServerBaseCursor* cursor) {
  descriptor_ = &descriptor;
  cursor_ = cursor;
  // Two passes: the references are all built first and only then register their actions. An
  // exception while building one therefore leaves no interest bit set, and Notify stays silent.
  for (int32_t i = 0; i < descriptor.Count(); ++i) {
    TqrReferenceDescriptor& d = *descriptor.GetReference(i);
    qrOwned<TqrReferenceEngine> reference(MakeEngine<TqrReferenceEngine>(d, "Reference"));
    reference->Create(this, d);
    references_.push_back(std::move(reference));
  }
  for (const auto& reference : references_) reference->RegisterActions();
}

void TqrRefIntegrityEngine::BeforeDestruction() {
  // Freed in the reverse order of creation, while this engine and its cursor pointer are still
  // there for the references to reach through their parent.
  for (auto it = references_.rbegin(); it != references_.rend(); ++it) qrFreeAndNil(*it);
  references_.clear();
  TqrBaseRefIntegrityEngine::BeforeDestruction();
}

// The interest bits, filled by AddActionToLists, turn away a notice no action listens to before a
// reference is touched or a target cursor opened. The limit of 39 matches the 40 entries of the
// bitsets and action lists, and must change together with them.
int32_t TqrRefIntegrityEngine::Notify(uint8_t code, bool before, TqrNotifyArgs args) {
  if (code > 39 || !Interest(before).test(code)) return 0;
  // The reference declared last is asked first. The first non-zero code ends the walk, so the
  // remaining references do not hear of a notice that was already refused.
  for (auto it = references_.rbegin(); it != references_.rend(); ++it)
    if (int32_t r = (*it)->HandleNotification(code, before, args)) return r;
  return 0;
}

bool TqrRefIntegrityEngine::InsertChangesRows() {
  for (const auto& reference : references_)
    if (reference->InsertChangesRows()) return true;
  return false;
}

bool TqrRefIntegrityEngine::DeleteChangesRows() {
  for (const auto& reference : references_)
    if (reference->DeleteChangesRows()) return true;
  return false;
}

// --- references ------------------------------------------------------------------------------------

void TqrReferenceEngine::Create(TqrRefIntegrityEngine* parent, TqrReferenceDescriptor& descriptor) {
  // parent_ is set before the parts are built, because sources and actions reach the referencing
  // cursor through it in their own Create. Only engines are made here; the target cursor is opened
  // later, on first use.
  parent_ = parent;
  descriptor_ = &descriptor;
  target_.reset(MakeEngine<TqrBaseTargetCursorEngine>(*descriptor.GetTargetCursor(), "TargetCursor"));
  target_->Create(this, *descriptor.GetTargetCursor());
  // The order of the sources carries meaning: Prepare binds source i to key field i of the target
  // index.
  for (int32_t i = 0; i < descriptor.SourceCount(); ++i) {
    qrOwned<TqrBaseSourceEngine> source(MakeEngine<TqrBaseSourceEngine>(*descriptor.GetSource(i), "Source"));
    source->Create(this, *descriptor.GetSource(i));
    sources_.push_back(std::move(source));
  }
  for (int32_t i = 0; i < descriptor.ActionCount(); ++i) {
    qrOwned<TqrBaseActionEngine> action(MakeEngine<TqrBaseActionEngine>(*descriptor.GetAction(i), "Action"));
    action->Create(this, *descriptor.GetAction(i));
    actions_.push_back(std::move(action));
  }
}

void TqrReferenceEngine::BeforeDestruction() {
  // The target cursor goes first: it unprepares this engine.
  qrFreeAndNil(target_);
  // Freeing the target engine unprepares only when it had a cursor open, so this call covers the
  // other case; running it twice does no harm. It must come before the sources are freed, since it
  // unbinds each of them.
  Unprepare();
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) qrFreeAndNil(*it);
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) qrFreeAndNil(*it);
  actions_.clear();
  sources_.clear();
  TqrBaseRegisterableEngine::BeforeDestruction();
}

void TqrReferenceEngine::RegisterActions() {
  for (const auto& action : actions_) {
    AddActionToLists(action.get(), true, action->GetBeforeCodes());
    AddActionToLists(action.get(), false, action->GetAfterCodes());
  }
}

// Files the action under each code it asks for and tells the parent to let those codes through. An
// action may land in several lists: target-required listens after both insert and modify. The
// lists borrow the pointers; actions_ owns the engines.
void TqrReferenceEngine::AddActionToLists(TqrBaseActionEngine* action, bool before, const TqrActionCodes& codes) {
  for (size_t code = 0; code < codes.size(); ++code) {
    if (!codes.test(code)) continue;
    parent_->Interest(before).set(code);
    lists_[before ? 1 : 0][code].push_back(action);
  }
}

// Looks at the before and after lists alike. code indexes the lists unchecked, so it must be below
// 40.
bool TqrReferenceEngine::ChangesRows(uint8_t code) const {
  for (const auto& list : {lists_[0][code], lists_[1][code]})
    for (TqrBaseActionEngine* action : list)
      if (action->ChangesRows()) return true;
  return false;
}

TqrAbstractCursor* TqrReferenceEngine::TargetCursor() {
  if (!prepared_) Prepare();
  return target_->Cursor();
}

// Opening the cursor comes first because the field, index and key descriptors are all read from
// it. prepared_ is set last, so an exception on the way leaves the engine unprepared and the next
// call tries again.
void TqrReferenceEngine::Prepare() {
  if (prepared_) return;
  TqrAbstractCursor* cursor = target_->Cursor();
  TqrBaseTableDescriptor& table = *cursor->GetTableDescriptor();
  targetFields_ = table.GetFieldsDescriptor();
  const int32_t index = table.GetIndexNumber(descriptor_->GetTargetIndexName());
  if (index < 0) throw EqrReferenceEngineException(qrErrNoSuchIndex);
  targetKey_ = dynamic_cast<TqrCompKeyDescriptor*>(table.GetIndicesDescriptor()->GetIndex(index)->GetKeyDescriptor());
  if (!targetKey_) throw EqrReferenceEngineException(qrErrInvalidIndexDescriptor, "A composite index is required");
  // The index may have more key fields than there are sources, but not fewer. Two sources on an
  // index over (A, B, C) use A and B, and the searches and ranges then pass a field count of 2.
  if (targetKey_->GetKeyFieldCount() < SourceCount())
    throw EqrReferenceEngineException(qrErrInvalidDescriptor,
                                      "The reference descriptor has more fields than the target index.");
  // Buffers 0 and 1 hold keys laid out as target records (both ends of a range, or the new and old
  // key); buffer 2 is the row being changed. All three have the target's full record length,
  // because fields are written at their record offsets.
  for (auto& buffer : buffers_) buffer.assign(static_cast<size_t>(targetFields_->GetRecordLength()), 0);
  for (int32_t i = 0; i < SourceCount(); ++i) Source(i)->Bind(targetKey_->GetKeyField(i)->GetFieldNumber(), cursor);
  prepared_ = true;
}

// May be called in any state. The descriptor pointers and the sources' bindings came from the
// target cursor, so they must go before it is freed. The range flags are cleared because the next
// cursor opened starts without a range.
void TqrReferenceEngine::Unprepare() {
  for (const auto& source : sources_) source->Unbind();
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  for (auto& buffer : buffers_) std::vector<uint8_t>().swap(buffer);
  targetKey_ = nullptr;
  targetFields_ = nullptr;
  prepared_ = false;
  rangeOnCursor_ = rangeCurrent_ = false;
}

// Writes the same key into both buffers, so that a range from one to the other covers just the
// rows with that key. The cursor's own range is left alone; clearing rangeCurrent_ records that it
// no longer fits. TargetCursor() is called first because it allocates the buffers and binds the
// sources.
bool TqrReferenceEngine::SetRange(const uint8_t* record, bool& keyHasNull) {
  (void)TargetCursor();
  keyHasNull = false;
  rangeCurrent_ = false;
  uint8_t* low = Buffer(0);
  uint8_t* high = Buffer(1);
  targetFields_->InitRecord(low);
  targetFields_->InitRecord(high);
  for (const auto& source : sources_) {
    bool isNull = false;
    int32_t r = source->CopyValue(0, low, record, isNull);
    if (r == 0) r = source->CopyValue(0, high, record, isNull);
    if (r != 0) throw EqrReferenceEngineException(r);
    if (isNull) {
      // Two levels of null handling: a source with the null flag ends the whole notice, while a
      // null from another source is only reported, and HandleNotification then skips the actions
      // whose own null flag is set.
      if (source->Descriptor()->GetNullFlag()) return false;
      keyHasNull = true;
    }
  }
  return true;
}

TqrAbstractCursor* TqrReferenceEngine::RangedCursor() {
  TqrAbstractCursor* cursor = TargetCursor();
  // Several actions working on one key share the range; it is set again only after SetRange or
  // KeysDiffer has written another key into the buffers.
  if (rangeCurrent_) return cursor;
  const int32_t n = SourceCount();
  rangeOnCursor_ = false;
  if (int32_t r = cursor->RangeSet(n, 0, false, Buffer(0), true, n, 0, false, Buffer(1), true))
    throw EqrReferenceEngineException(r);
  rangeOnCursor_ = rangeCurrent_ = true;
  return cursor;
}

int32_t TqrReferenceEngine::ProbeKey() {
  // A range already on the current key may stay, since the row searched for would lie inside it.
  // Only a stale one has to be reset.
  TqrAbstractCursor* cursor = TargetCursor();
  // A range left on another key would hide the row searched for.
  if (rangeOnCursor_ && !rangeCurrent_) {
    if (int32_t r = cursor->RangeReset()) return r;
    rangeOnCursor_ = false;
  }
  const int32_t r = cursor->RecordGetForKey(SourceCount(), 0, false, Buffer(0), nullptr, true, true);
  if (r == 0) return 1;
  // A missing row is an answer here, not a failure; other codes go back to the caller as errors.
  return r == qrErrRecordNotFound ? 0 : r;
}

// Both records are converted to the target's field layout and compared by the target cursor, so
// what counts as a change is decided by the key comparison and not by the raw bytes of the
// referencing record. An update that leaves the key fields alone compares equal, and the notice
// ends without any action.
bool TqrReferenceEngine::KeysDiffer(const uint8_t* newRecord, const uint8_t* oldRecord) {
  TqrAbstractCursor* cursor = TargetCursor();
  // The comparison overwrites both range buffers, so the caller has to call SetRange before it
  // runs an action.
  rangeCurrent_ = false;
  uint8_t* first = Buffer(0);
  uint8_t* second = Buffer(1);
  targetFields_->InitRecord(first);
  targetFields_->InitRecord(second);
  for (const auto& source : sources_) {
    bool isNull = false;
    int32_t r = source->CopyValue(0, first, newRecord, isNull);
    if (r == 0) r = source->CopyValue(0, second, oldRecord, isNull);
    if (r != 0) throw EqrReferenceEngineException(r);
  }
  int8_t comparison = 0;
  if (int32_t r = cursor->CompareKeys(SourceCount(), 0, false, first, false, second, comparison))
    throw EqrReferenceEngineException(r);
  return comparison != 0;
}

int32_t TqrReferenceEngine::HandleNotification(uint8_t code, bool before, TqrNotifyArgs args) {
  const auto& list = lists_[before ? 1 : 0][code];
  if (list.empty()) return 0;
  // Tested before the use count is raised and before any cursor work, so refusing leaves nothing
  // to undo. Cascades nest through the notices of the rows they change, and each level passes here
  // again.
  if (RefIntStackLow()) return EqrBaseException::ReturnPendingError(qrErrRefIntNestingTooDeep, {});
  target_->Use();
  // Gives the use back on every way out, exceptions included. A count left raised would keep the
  // target cursor from ever being closed on request.
  struct Release {
    TqrBaseTargetCursorEngine* t;
    ~Release() { t->Unuse(); }
  } release{target_.get()};
  const uint8_t* newRecord = nullptr;
  const uint8_t* oldRecord = nullptr;
  // The record's place in the arguments depends on the notice: the new record is argument 1 for an
  // insert but 0 for a modify, where the old one is 1; a delete has its old record at 0.
  switch (code) {
    case qreaRecordInsert:
      newRecord = RecordArg(args, 1);
      break;
    case qreaRecordModify:
      newRecord = RecordArg(args, 0);
      oldRecord = RecordArg(args, 1);
      break;
    case qreaRecordDelete:
      oldRecord = RecordArg(args, 0);
      break;
    default:
      return qrErrNotSupported;
  }
  bool keyHasNull = false;
  bool usingNew = true;
  const uint8_t* positioned = nullptr;
  if (code == qreaRecordInsert || (code == qreaRecordModify && before)) {
    positioned = newRecord;
  } else if (code == qreaRecordDelete) {
    positioned = oldRecord;
    usingNew = false;
  } else {
    // After a modify the references act only if the key really changed. The first action in the
    // list decides which record's key is taken first.
    if (!newRecord || !oldRecord || !KeysDiffer(newRecord, oldRecord)) return 0;
    usingNew = list.front()->UsesNewRecord();
    positioned = usingNew ? newRecord : oldRecord;
  }
  if (!positioned) return qrErrInvalidParameter;
  if (!SetRange(positioned, keyHasNull)) return 0;
  for (TqrBaseActionEngine* action : list) {
    if (keyHasNull && action->Descriptor()->GetNullFlag()) continue;
    // Actions in one modify list can want different keys. With cascade-modify followed by
    // target-required, the key starts as the old one, whose rows are walked, and is then rebuilt
    // from the new record to look for its master. ProbeKey drops the old range before that search.
    if (code == qreaRecordModify && action->UsesNewRecord() != usingNew) {
      usingNew = action->UsesNewRecord();
      if (!SetRange(usingNew ? newRecord : oldRecord, keyHasNull)) return 0;
    }
    // The first failing action stops the others, and its code goes back with the reference's
    // message attached.
    if (int32_t r = action->Execute(code, before, args)) return WrapError(r);
  }
  return 0;
}

int32_t TqrReferenceEngine::WrapError(int32_t code) {
  auto [pendingCode, text] = EqrBaseException::GetPendingError();
  // The pending text is used only when it belongs to this very code; text left over from another
  // error would mislead.
  if (pendingCode != code || text.empty()) text = qrOriginMarker;
  std::string referencing;
  // For sources CustNo and Region the message reads "Referential Integrity Violation.
  // orders(CustNo, Region) -> customers(Id, Region): " plus the text. When the target cursor could
  // not be opened the sources are still unbound, so the target names are empty and the second pair
  // of brackets holds just ", ".
  parent_->Cursor()->GetTableName(referencing);
  std::string sources, targets;
  for (int32_t i = 0; i < SourceCount(); ++i) {
    sources += (i ? ", " : "") + Source(i)->GetSourceName();
    targets += (i ? ", " : "") + Source(i)->GetTargetName();
  }
  return EqrBaseException::ReturnPendingError(
      code, "Referential Integrity Violation. " + referencing + "(" + sources + ") -> " +
                descriptor_->GetTargetCursor()->GetTargetTableName() + "(" + targets + "): " + text);
}

// --- target cursors --------------------------------------------------------------------------------

TqrBaseTargetCursorEngine::TqrBaseTargetCursorEngine()
    : padlock_(qr::create<TqrPadlock>(TqrLockLevel::ReferenceTarget)), closeLink_(std::make_shared<CloseLink>()) {
  closeLink_->Engine = this;
}

void TqrBaseTargetCursorEngine::Create(TqrReferenceEngine* parent, TqrBaseTargetCursorDescriptor& descriptor) {
  parent_ = parent;
  descriptor_ = &descriptor;
}

void TqrBaseTargetCursorEngine::BeforeDestruction() {
  {
    // Cutting the link comes first. A close request already inside the lock finishes taking the
    // cursor before this goes on, and a later one finds no engine.
    std::lock_guard<std::mutex> g(closeLink_->Lock);
    closeLink_->Engine = nullptr;
  }
  TqrAbstractCursor* cursor = nullptr;
  {
    PadlockGuard g(*padlock_);
    // Taken out under the padlock but freed after it, the same pattern as in CloseIfUnused.
    cursor = TakeCursor();
  }
  TqrAbstractServerObject::SafeFree(cursor);
  TqrBaseRegisterableEngine::BeforeDestruction();
}

// The count is changed under the padlock that TakeIfUnused tests it under, so a close request sees
// either the use or an idle cursor, never something in between. Each Use needs its Unuse.
void TqrBaseTargetCursorEngine::Use() {
  PadlockGuard g(*padlock_);
  ++useCount_;
}

void TqrBaseTargetCursorEngine::Unuse() {
  PadlockGuard g(*padlock_);
  --useCount_;
}

// The caller must hold the padlock and becomes the owner of the cursor. The reference is
// unprepared while the cursor still exists, because its field mappers were built on it. Without an
// open cursor there is nothing to unprepare and null is returned.
TqrAbstractCursor* TqrBaseTargetCursorEngine::TakeCursor() {
  qrAssertHeld(*padlock_);
  TqrAbstractCursor* cursor = cursor_.release();
  if (cursor && parent_) parent_->Unprepare();
  return cursor;
}

// Test and removal happen in one hold of the padlock; a Use arriving in between would otherwise be
// left with a cursor about to be freed.
TqrAbstractCursor* TqrBaseTargetCursorEngine::TakeIfUnused() {
  PadlockGuard g(*padlock_);
  return useCount_ == 0 ? TakeCursor() : nullptr;
}

void TqrBaseTargetCursorEngine::CloseIfUnused() {
  // Freed outside the padlock: freeing takes the table list's padlock,
  // which the close request may hold already.
  TqrAbstractServerObject::SafeFree(TakeIfUnused());
}

TqrAbstractCursor* TqrBaseTargetCursorEngine::Cursor() {
  {
    PadlockGuard g(*padlock_);
    if (cursor_) return cursor_.get();
  }
  // Opened outside the padlock (opening takes the table list's padlock);
  // only the referencing cursor's thread opens, while it holds a use.
  TqrAbstractCursor* cursor = nullptr;
  int32_t r = OpenCursor(parent_->Parent()->Cursor(), cursor);
  if (r == 0) {
    // The searches, ranges and key comparisons all count key fields of the target index, so the
    // cursor has to be on it before anyone sees it. If the switch fails, the cursor just opened is
    // freed here, as cursor_ does not own it yet.
    r = cursor->SwitchToIndex(parent_->Descriptor()->GetTargetIndexName(), -1, false);
    if (r != 0) TqrAbstractServerObject::SafeFree(cursor);
  }
  if (r != 0) {
    // WrapError has to run first: it stores the full message as the pending error, and the
    // exception then takes its text from there.
    const int32_t wrapped = parent_->WrapError(r);
    throw EqrBaseTargetCursorEngineException(wrapped, EqrBaseException::GetPendingError().second);
  }
  // Only this engine frees the cursor: the database's own list would free
  // it a second time when it closes its cursors.  Detached, it is freed
  // without the list's padlock: the close request below runs under the
  // folder's table-list padlock, and a database takes its cursor list's
  // padlock before that one (the cursors it frees release their tables).
  cursor->DetachFromParent();
  // Other kinds of cursor get no close handler and stay open until this engine frees them. The
  // handler holds its own share of the link, so the link outlives the engine if a request comes
  // late.
  if (auto* server = dynamic_cast<TqrServerBaseCursor*>(cursor)) {
    // The server copies the callback before it calls it: closing frees the
    // cursor that holds it.  The engine may be freed on another thread once
    // the link's lock is given back, so the cursor is taken out under it and
    // freed after it.
    server->SetChangeCallback([link = closeLink_] {
      TqrAbstractCursor* idle = nullptr;
      {
        std::lock_guard<std::mutex> g(link->Lock);
        // Null while a notice is using the cursor; the request then passes without closing it.
        if (link->Engine) idle = link->Engine->TakeIfUnused();
      }
      TqrAbstractServerObject::SafeFree(idle);
    });
  }
  PadlockGuard g(*padlock_);
  cursor_.reset(cursor);
  return cursor;
}

// For a reference whose target is the referencing table itself: a second cursor is needed so that
// walking the target rows does not move the one that sent the notice.
int32_t TqrCloneTargetCursorEngine::OpenCursor(TqrServerBaseCursor* referencing, TqrAbstractCursor*& cursor) {
  return referencing->Duplicate(omReadWrite, cursor);
}

// The table is opened through the referencing cursor's database and with its timeout, but with the
// password stored in the descriptor.
int32_t TqrTableTargetCursorEngine::OpenCursor(TqrServerBaseCursor* referencing, TqrAbstractCursor*& cursor) {
  auto& target = static_cast<TqrTableTargetCursorDescriptor&>(*descriptor_);
  return referencing->GetDatabase()->CursorOpen(cursor, target.GetTableName(), target.GetPassword(), omReadWrite,
                                                smShared, referencing->GetTimeout(), false);
}

int32_t TqrRelativeTargetCursorEngine::OpenCursor(TqrServerBaseCursor* referencing, TqrAbstractCursor*& cursor) {
  auto& target = static_cast<TqrRelativeTargetCursorDescriptor&>(*descriptor_);
  const std::string& path = target.GetTablePath();
  std::string base, password;
  auto* table = dynamic_cast<TqrServerTableCursor*>(referencing);
  // A path starting with a dot is taken from the referencing table's own name, any other from the
  // root table's. If the cursor's table name is "A:B" and its root's is "A", path ".C" opens
  // "A:B:.C" and path "C" opens "A:C". A cursor that is no server table cursor uses its table name
  // in both cases. The password is the referencing cursor's.
  if (!path.empty() && path[0] == '.') referencing->GetTableName(base);
  else if (table) base = table->RootTable()->Name();
  else referencing->GetTableName(base);
  referencing->GetTablePassword(password);
  return referencing->GetDatabase()->CursorOpen(cursor, base + ":" + path, password, omReadWrite, smShared,
                                                referencing->GetTimeout(), false);
}

// --- sources ---------------------------------------------------------------------------------------

void TqrBaseSourceEngine::Create(TqrReferenceEngine* parent, TqrBaseSourceDescriptor& descriptor) {
  parent_ = parent;
  descriptor_ = &descriptor;
  // The source side belongs to the referencing cursor and is set once, while the target side comes
  // and goes with Bind and Unbind.
  sourceFields_ = parent->Parent()->Cursor()->GetTableDescriptor()->GetFieldsDescriptor();
}

void TqrBaseSourceEngine::Bind(int32_t targetField, TqrAbstractCursor* targetCursor) {
  targetFields_ = targetCursor->GetTableDescriptor()->GetFieldsDescriptor();
  targetField_ = targetField;
  // Kept so that CopyValue need not look the field up for each record; it is good only for the
  // cursor bound here.
  targetOffset_ = targetFields_->GetField(targetField)->fdOffset;
}

void TqrBaseSourceEngine::Unbind() {
  targetFields_ = nullptr;
  targetField_ = -1;
}

int32_t TqrBaseSourceEngine::SetTargetNull(int, uint8_t* target) {
  targetFields_->SetFieldNull(targetField_, target, true);
  return 0;
}

int32_t TqrBaseSourceEngine::SetTargetDefault(int mode, TqrAbstractCursor* targetCursor, uint8_t* target) {
  TqrFieldDescriptor& field = *targetFields_->GetField(targetField_);
  TqrBaseDefaultValueDescriptor* d = field.GetDefaultValueDescriptor();
  // A field without a declared default is set to null instead, just as the clear actions do.
  if (!d) return SetTargetNull(mode, target);
  qrOwned<TqrBaseDefaultValueEngine> engine(
      TqrBaseDefaultValueEngine::CreateForDescriptor(*d, dynamic_cast<IqrRuleCursor*>(targetCursor)));
  std::vector<uint8_t> value(static_cast<size_t>(field.fdLength), 0);
  if (!engine->GetValue(value.data())) return 0;
  targetFields_->SetFieldValue(targetField_, target, value.data());
  return 0;
}

void TqrFieldSourceEngine::Create(TqrReferenceEngine* parent, TqrBaseSourceDescriptor& descriptor) {
  TqrBaseSourceEngine::Create(parent, descriptor);
  sourceField_ = static_cast<TqrFieldSourceDescriptor&>(descriptor).GetFieldNumber();
  // Checked once here, because GetSourceName, Bind and CopyValue use the number without testing it
  // again.
  if (sourceField_ < 0 || sourceField_ >= sourceFields_->Count())
    throw EqrBaseSourceEngineException(qrErrInvalidDescriptorNumber);
  sourceOffset_ = sourceFields_->GetField(sourceField_)->fdOffset;
}

void TqrFieldSourceEngine::BeforeDestruction() {
  Unbind();
  TqrBaseSourceEngine::BeforeDestruction();
}

std::string TqrFieldSourceEngine::GetSourceName() { return sourceFields_->GetField(sourceField_)->GetName(); }

// Empty while unbound, so WrapError can build its message even when the target cursor failed to
// open.
std::string TqrFieldSourceEngine::GetTargetName() {
  if (targetFields_ && targetField_ >= 0) return targetFields_->GetField(targetField_)->GetName();
  return {};
}

void TqrFieldSourceEngine::Bind(int32_t targetField, TqrAbstractCursor* targetCursor) {
  // Frees the mapper of an earlier binding before a new one is made.
  Unbind();
  TqrBaseSourceEngine::Bind(targetField, targetCursor);
  // Fills method_ and returns the object behind it, which is null for routines that keep no state.
  // That is why CopyValue tests method_ and not mapper_.
  mapper_.reset(qrCreateFieldMapper(*sourceFields_->GetField(sourceField_), parent_->Parent()->Cursor(),
                                    *targetFields_->GetField(targetField), targetCursor, nullptr, method_));
}

void TqrFieldSourceEngine::Unbind() {
  qrFreeAndNil(mapper_);
  // A routine may depend on the mapper just freed, so the two are dropped together; CopyValue then
  // refuses with an error instead of calling it.
  method_.Clear();
  TqrBaseSourceEngine::Unbind();
}

int32_t TqrFieldSourceEngine::CopyValue(int, uint8_t* target, const uint8_t* source, bool& isNull) {
  isNull = sourceFields_->IsFieldNull(sourceField_, source);
  // Null is passed on without calling the conversion, as the field's bytes mean nothing then.
  if (isNull) {
    targetFields_->SetFieldNull(targetField_, target, true);
    return 0;
  }
  if (!method_) return qrErrInvalidFieldTransformation;
  // The target may still be marked null, from InitRecord or from a row's earlier value, so the
  // mark is taken off before the value is written.
  targetFields_->SetFieldNull(targetField_, target, false);
  const int32_t r = method_(source + sourceOffset_, target + targetOffset_);
  // Code 1 from the conversion means that the result is null, not that it failed; other non-zero
  // codes go back as errors.
  if (r == 1) {
    targetFields_->SetFieldNull(targetField_, target, true);
    return 0;
  }
  return r;
}

// --- actions ---------------------------------------------------------------------------------------

void TqrBaseActionEngine::Create(TqrReferenceEngine* parent, TqrBaseActionDescriptor& descriptor) {
  parent_ = parent;
  descriptor_ = &descriptor;
  // Changes checked after the fact must always be inside a transaction
  // that can be rolled back; a block-delete refuses before anything changes.
  if (!Is<TqrBlockDeleteActionEngine>()) parent->Parent()->Cursor()->ForceImplicitTransactions();
}

namespace {

// Walks the range with write locks, changing each row's key fields; each
// row is visited once, the walk ends at the end of the range.
template <class Change>
int32_t ChangeRows(TqrReferenceEngine& reference, Change&& change) {
  // The range is set on the key before the walk starts. For a cascade from key 7 to 9 it covers
  // the details holding 7; each is read, given 9 and written back, until the end of the range is
  // reported and 0 is returned.
  TqrAbstractCursor* cursor = reference.RangedCursor();
  if (int32_t r = cursor->SetToBegin()) return r;
  // A buffer apart from the two range keys, so that changing a row does not disturb the key the
  // range was made from.
  uint8_t* row = reference.Row();
  for (;;) {
    // Locked for writing already at the read, so no other session can change the row between
    // reading it and writing it back.
    int32_t r = cursor->RecordGetNext(qrltWriteLock, row);
    if (r == qrErrEndOfTable) return 0;
    if (r != 0) return r;
    for (int32_t i = 0; i < reference.SourceCount() && r == 0; ++i) r = change(*reference.Source(i), row);
    // The row is locked but not written, so the lock is released before leaving. A failed field
    // change is thrown, while failures of the walk or of the write are returned as codes.
    if (r != 0) {
      (void)cursor->RecordLockRelease(false);
      throw EqrBaseActionEngineException(r);
    }
    if ((r = cursor->RecordModify(row, true)) != 0) {
      (void)cursor->RecordLockRelease(false);
      return r;
    }
  }
}

}  // namespace

int32_t TqrCascadeDeleteActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  // The target cursor's range holds exactly the details; each row deleted
  // still sends its notices, so the details' own references act in turn.
  TqrAbstractCursor* cursor = parent_->RangedCursor();
  const int32_t r = cursor->DeleteRecords();
  // Some details may already be gone when the call fails, so the transaction is marked and must
  // not be committed with half a cascade.
  if (r != 0) MarkCorrupted(cursor);
  return r;
}

// Runs after the master's delete and keeps the details, setting just the fields that make up their
// key to null.
int32_t TqrClearDeleteActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  return ChangeRows(*parent_, [](TqrBaseSourceEngine& s, uint8_t* row) { return s.SetTargetNull(0, row); });
}

int32_t TqrSetDefaultDeleteActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  // Needed besides the walk itself, because a default value engine may work from the cursor when
  // it computes its value.
  TqrAbstractCursor* cursor = parent_->TargetCursor();
  return ChangeRows(*parent_,
                    [cursor](TqrBaseSourceEngine& s, uint8_t* row) { return s.SetTargetDefault(0, cursor, row); });
}

// Called before the delete, when nothing has changed yet, so refusing is enough and the
// transaction needs no mark. ProbeKey's 1 means that details exist.
int32_t TqrBlockDeleteActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  const int32_t r = parent_->ProbeKey();
  return r == 1 ? qrErrMasterHasDetails : r;
}

// The range stands on the old key, as this action does not ask for the new record, while the
// values written come from the new one. A key part that became null is written as null.
int32_t TqrCascadeModifyActionEngine::Execute(uint8_t, bool, TqrNotifyArgs args) {
  const uint8_t* newRecord = RecordArg(args, 0);
  if (!newRecord) return qrErrInvalidParameter;
  return ChangeRows(*parent_, [newRecord](TqrBaseSourceEngine& s, uint8_t* row) {
    bool isNull = false;
    return s.CopyValue(0, row, newRecord, isNull);
  });
}

int32_t TqrClearModifyActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  return ChangeRows(*parent_, [](TqrBaseSourceEngine& s, uint8_t* row) { return s.SetTargetNull(0, row); });
}

int32_t TqrSetDefaultModifyActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  TqrAbstractCursor* cursor = parent_->TargetCursor();
  return ChangeRows(*parent_,
                    [cursor](TqrBaseSourceEngine& s, uint8_t* row) { return s.SetTargetDefault(0, cursor, row); });
}

// Called after the master was modified, with the old key probed for details left behind. The
// change is already made, so the transaction is marked corrupted to have it rolled back.
int32_t TqrBlockModifyActionEngine::Execute(uint8_t, bool, TqrNotifyArgs) {
  const int32_t r = parent_->ProbeKey();
  if (r != 1) return r;
  MarkCorrupted(parent_->TargetCursor());
  return qrErrMasterHasDetails;
}

// The reverse of the block actions: finding a row is success and finding none is the violation.
// The key comes from the new record, after an insert or a changed key.
int32_t TqrTargetRequiredActionEngine::Execute(uint8_t code, bool, TqrNotifyArgs) {
  const int32_t r = parent_->ProbeKey();
  if (r == 1) return 0;
  if (r != 0) return r;
  // A refused insert is taken back by the inserting cursor, which may do so
  // inside its caller's transaction: that one stays usable.
  if (code != qreaRecordInsert) MarkCorrupted(parent_->TargetCursor());
  return qrErrMasterMissing;
}

// --- registration ----------------------------------------------------------------------------------

void qrRegisterRefIntEngines() {
  using R = TqrBaseRegisterableEngine;
  // MakeEngine looks classes up in these registries, so registration has to be done before the
  // first table engine is created.
  R::RegisterEngine<TqrRefIntegrityEngine>();
  R::RegisterEngine<TqrReferenceEngine>();
  R::RegisterEngine<TqrCloneTargetCursorEngine>();
  R::RegisterEngine<TqrTableTargetCursorEngine>();
  R::RegisterEngine<TqrRelativeTargetCursorEngine>();
  R::RegisterEngine<TqrFieldSourceEngine>();
  R::RegisterEngine<TqrCascadeDeleteActionEngine>();
  R::RegisterEngine<TqrClearDeleteActionEngine>();
  R::RegisterEngine<TqrSetDefaultDeleteActionEngine>();
  R::RegisterEngine<TqrBlockDeleteActionEngine>();
  R::RegisterEngine<TqrCascadeModifyActionEngine>();
  R::RegisterEngine<TqrClearModifyActionEngine>();
  R::RegisterEngine<TqrSetDefaultModifyActionEngine>();
  R::RegisterEngine<TqrBlockModifyActionEngine>();
  R::RegisterEngine<TqrTargetRequiredActionEngine>();
}

void qrUnregisterRefIntEngines() {
  using R = TqrBaseRegisterableEngine;
  // The last class of a family frees its registry.
  R::UnregisterEngine<TqrTargetRequiredActionEngine>();
  // Taken out in the exact reverse of the registration order; a class added there needs its
  // counterpart here.
  R::UnregisterEngine<TqrBlockModifyActionEngine>();
  R::UnregisterEngine<TqrSetDefaultModifyActionEngine>();
  R::UnregisterEngine<TqrClearModifyActionEngine>();
  R::UnregisterEngine<TqrCascadeModifyActionEngine>();
  R::UnregisterEngine<TqrBlockDeleteActionEngine>();
  R::UnregisterEngine<TqrSetDefaultDeleteActionEngine>();
  R::UnregisterEngine<TqrClearDeleteActionEngine>();
  R::UnregisterEngine<TqrCascadeDeleteActionEngine>();
  R::UnregisterEngine<TqrFieldSourceEngine>();
  R::UnregisterEngine<TqrRelativeTargetCursorEngine>();
  R::UnregisterEngine<TqrTableTargetCursorEngine>();
  R::UnregisterEngine<TqrCloneTargetCursorEngine>();
  R::UnregisterEngine<TqrReferenceEngine>();
  R::UnregisterEngine<TqrRefIntegrityEngine>();
}

}  // namespace qr
