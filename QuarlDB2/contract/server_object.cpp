/*
 * Takes server objects from registration to tear-down and answers their named options and extender
 * notices. Registering in the constructor reserves a handle, AfterConstruction publishes it and
 * runs the DoAfterConstruction chain, and BeforeDestruction runs BeginDestroy and then DoDestroy.
 * Extenders sit in a per-object list guarded by a padlock that stays null until one is linked.
 * Option calls go from public to inner operations, which climb the parent chain for inherited
 * values; one subclass locks the inner layer, another wraps the public one.
 */
#include "contract/server_object.h"
#include "contract/base_server_engine.h"
#include "contract/contract_internal.h"
#include "contract/object_call.h"
#include "contract/server_contract.h"
#include "contract/server_handles.h"
#include "contract/simple_lock.h"
#include <algorithm>

namespace qr {


namespace {

// An object directly under a session belongs to that session, and a deeper one copies its parent's
// answer: session, database, cursor gives the cursor the same session. Without a parent the result
// is null, so such an object is found only by a lookup that passes a null session.
TqrAbstractSession* DeriveOwningSession(TqrExtendableServerObject* parent) {
  if (!parent) return nullptr;
  if (parent->Is<TqrAbstractSession>()) return static_cast<TqrAbstractSession*>(parent);
  return parent->GetOwningSession();
}

// "A=1=2" gives "A", and a line without '=' is its own name. The result points into the caller's
// text and must not outlive it.
std::string_view LineName(std::string_view line) {
  size_t eq = line.find('=');
  return eq == std::string_view::npos ? line : line.substr(0, eq);
}

bool ListHasName(const TqrStrings& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& l) { return qrSameText(LineName(l), name); });
}

}  // namespace

// ---------------------------------------------------------------------------
// TqrAbstractServerObject

TqrAbstractServerObject::TqrAbstractServerObject(TqrAbstractSession* owningSession)
    : owningSession_(owningSession), handle_(server_handles::Register(this, owningSession)) {}

// The slot is held until this last destructor, so the handle number cannot pass to another object
// while derived classes are still being taken apart.
TqrAbstractServerObject::~TqrAbstractServerObject() { server_handles::Unregister(handle_); }

void TqrAbstractServerObject::AfterConstruction() {
  // Publishing waits until here because the class recorded must be the final one, which a base
  // constructor cannot know. Until this call Lookup finds a null class and refuses the handle.
  server_handles::Publish(handle_, &ClassType());
  try {
    DoAfterConstruction();
  } catch (...) {
    // The partly built object is taken apart by the normal destruction steps
    // (which know what was linked); the notices before destruction are not
    // sent for an object that never finished construction.
    MarkDestroying();
    // Should BeforeDestruction still run later, this makes it skip BeginDestroy, but DoDestroy
    // then runs a second time. Overrides of DoDestroy must therefore bear being repeated.
    destroyBegun_ = true;
    try {
      DoDestroy();
    } catch (...) {
    }
    // A failure inside DoDestroy was swallowed above, so the caller gets the original construction
    // error.
    throw;
  }
}

void TqrAbstractServerObject::BeforeDestruction() {
  if (!destroyBegun_) {
    // Set before the call, so that if BeginDestroy or DoDestroy raises, another attempt goes
    // straight to DoDestroy without sending the notices twice.
    destroyBegun_ = true;
    BeginDestroy();
  }
  DoDestroy();
}

void TqrAbstractServerObject::BeginDestroy() { MarkDestroying(); }

void TqrAbstractServerObject::MarkDestroying() {
  // Two flags are kept: this one answers callers that already hold a pointer, through
  // GetDestroying, and the table's one makes handle lookups fail without reading the object.
  destroying_.store(true, std::memory_order_release);
  server_handles::MarkDestroying(handle_);
}

int32_t TqrAbstractServerObject::HandleException(std::exception_ptr e) noexcept {
  try {
    // Finding the engine or converting may itself raise. That second exception is dropped and the
    // first, `e`, is converted below without the engine.
    if (TqrBaseServerEngine* engine = GetServerEngine()) return engine->ExceptionToResult(e, this);
  } catch (...) {
  }
  return qrConvertException(e);
}

int32_t TqrAbstractServerObject::ObjectFromHandle(const ClassInfo& cls, const TqrAbstractSession* session,
                                                  uint32_t handle, TqrAbstractServerObject*& object) noexcept {
  return server_handles::Lookup(handle, cls, session, object);
}

void TqrAbstractServerObject::SafeFree(TqrAbstractServerObject* object) {
  // Once MarkDestroying has run, a nested call for the same object ends here instead of freeing it
  // twice.
  if (!object || object->GetDestroying()) return;
  try {
    qr::free(object);
  } catch (const EqrDeferredRelease&) {
    // Released later by the thread that is still inside the session's lock.
  }
}

// ---------------------------------------------------------------------------
// TqrEngineExtenderOwner

TqrEngineExtenderOwner::TqrEngineExtenderOwner() = default;

TqrEngineExtenderOwner::~TqrEngineExtenderOwner() = default;

TqrBaseEngineExtender* TqrEngineExtenderOwner::GetFirstExtender() const { return extenders_.First(); }
TqrBaseEngineExtender* TqrEngineExtenderOwner::GetLastExtender() const { return extenders_.Last(); }

// ---------------------------------------------------------------------------
// TqrExtendableServerObject

TqrExtendableServerObject::TqrExtendableServerObject(TqrExtendableServerObject* parent)
    : TqrAbstractServerObject(DeriveOwningSession(parent)), parent_(parent) {}

TqrExtendableServerObject::~TqrExtendableServerObject() {
  // The padlock has to last until now because extenders freed in DoDestroy call UnlinkExtender,
  // which takes it.
  TqrPadlock* p = extenderPadlock_.exchange(nullptr);
  contract_detail::FreeQuietly(p);
}

// The request climbs to the topmost object, which must override this to supply an engine.
// Otherwise the answer is null, so callers test for it.
TqrBaseServerEngine* TqrExtendableServerObject::GetServerEngine() {
  return parent_ ? parent_->GetServerEngine() : nullptr;
}

void TqrExtendableServerObject::DoAfterConstruction() {
  LinkToParent();
  TqrAbstractServerObject::DoAfterConstruction();
  // Observers hear of the object first, so they can attach extenders that
  // then receive the creation notices.
  if (TqrBaseServerEngine* engine = GetServerEngine()) {
    // Set before the call, so that DoDestroy still reports ObjectDestroyed if ObjectCreated raises
    // after doing part of its work.
    engineTold_ = true;
    engine->ObjectCreated(this);
  }
  int32_t r = NotifyExtenders(qreaCreated, false);
  // The parent's extenders hear of the child only when the child's own extenders have accepted it.
  if (r == 0 && parent_) {
    TqrNotifyArg self[] = {static_cast<TqrObject*>(this)};
    r = parent_->NotifyExtenders(qreaChildCreated, false, self);
  }
  // A refusal leaves as an exception, which AfterConstruction catches to undo the linking before
  // passing it on.
  if (r != 0) {
    TqrBaseServerEngine* engine = GetServerEngine();
    if (engine) engine->GetExceptionClass().Raise(r);
    throw EqrBaseException(r);
  }
  // Raised last because a failed construction skips BeginDestroy, where the matching Lower stands.
  // Raised any earlier, the count would stay one too high after each refusal.
  count_.Raise(GetServerEngine());
}

void TqrExtendableServerObject::BeginDestroy() {
  count_.Lower();
  // Destruction goes on whatever the extenders answer or raise.
  try {
    (void)NotifyExtenders(qreaDestroying, true);
  } catch (...) {
    (void)HandleCurrentException();  // no caller to answer; tear-down goes on
  }
  if (parent_) {
    TqrNotifyArg self[] = {static_cast<TqrObject*>(this)};
    try {
      (void)parent_->NotifyExtenders(qreaChildDestroying, true, self);
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
  // The flag follows the notices, so extenders can still find the object by its handle while being
  // told, and precedes Shutdown, so no new lookup succeeds during closing.
  TqrAbstractServerObject::BeginDestroy();
  try {
    Shutdown();
  } catch (...) {
    (void)HandleCurrentException();  // no caller to answer; tear-down goes on
  }
}

void TqrExtendableServerObject::DoDestroy() {
  // This also runs when construction failed before LinkToParent was reached, so an override must
  // accept an object that was never linked.
  UnlinkFromParent();
  // Oldest first; each extender is taken off the list under the padlock and
  // freed outside it, so that its owner's padlock is never taken while this
  // object's is held (the attach order is owner, then object).
  if (TqrPadlock* p = extenderPadlock_.load(std::memory_order_acquire)) {
    // Taking one extender per round, rather than walking the list, also catches an extender linked
    // while another is being freed.
    for (;;) {
      TqrBaseEngineExtender* e;
      {
        PadlockGuard g(p);
        e = extenders_.PopFront();
      }
      if (!e) break;
      try {
        qr::free(e);
      } catch (...) {
        (void)HandleCurrentException();  // no caller to answer; tear-down goes on
      }
    }
  }
  if (engineTold_) {
    // Cleared before the call, so a repeated DoDestroy does not report the object twice.
    engineTold_ = false;
    try {
      if (TqrBaseServerEngine* engine = GetServerEngine()) engine->ObjectDestroyed(this);
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
  options_.reset();
  TqrAbstractServerObject::DoDestroy();
}

void TqrExtendableServerObject::Shutdown() {
  TqrPadlock* p = extenderPadlock_.load(std::memory_order_acquire);
  if (!p) return;
  PadlockGuard g(p);
  // Exceptions are caught per extender, so one that fails does not keep the later ones from
  // closing. They all stay linked until DoDestroy frees them.
  for (TqrBaseEngineExtender* e : extenders_) {
    try {
      e->Closing();
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
}

int32_t TqrExtendableServerObject::NotifyExtenders(uint8_t action, bool before, TqrNotifyArgs args) {
  TqrPadlock* p = extenderPadlock_.load(std::memory_order_acquire);
  // No padlock means no extender was ever linked, so the common case costs one atomic load.
  if (!p) return 0;
  PadlockGuard g(p);
  for (TqrBaseEngineExtender* e : extenders_) {
    int32_t r;
    try {
      r = e->Notify(action, before, args);
    } catch (const Exception&) {
      r = HandleCurrentException();
    }
    // With answers 0, 5, 0 the result is 5 and the third extender is never told. An exception
    // whose code is 0 lets the walk go on.
    if (r != 0) return r;
  }
  return 0;
}

// The padlock is released on return, so the caller must make sure the extender is not freed while
// the pointer is in use.
TqrBaseEngineExtender* TqrExtendableServerObject::FindExtender(const ClassInfo& cls) {
  TqrPadlock* p = extenderPadlock_.load(std::memory_order_acquire);
  if (!p) return nullptr;
  PadlockGuard g(p);
  for (TqrBaseEngineExtender* e : extenders_)
    if (e->InheritsFrom(cls)) return e;
  return nullptr;
}

void TqrExtendableServerObject::LinkExtender(TqrBaseEngineExtender* extender) {
  contract_detail::LazyPadlockGuard g(extenderPadlock_, TqrLockLevel::ObjectExtenders);
  // Adding at the end is what makes notices and freeing run oldest first.
  extenders_.PushBack(extender);
}

void TqrExtendableServerObject::UnlinkExtender(TqrBaseEngineExtender* extender) {
  TqrPadlock* p = extenderPadlock_.load(std::memory_order_acquire);
  if (!p) return;
  PadlockGuard g(p);
  // DoDestroy takes an extender off the list before freeing it, so its destructor arrives here
  // already unlinked and must not be removed again.
  if (extenders_.Contains(extender)) extenders_.Remove(extender);
}

TqrExtendableServerObject::OptionLines::iterator TqrExtendableServerObject::FindOptionLine(std::string_view name) {
  // Callers must have checked that `options_` is not null. The iterator is good only until the
  // next insertion or erasure.
  return std::find_if(options_->begin(), options_->end(), [&](const auto& l) { return qrSameText(l.first, name); });
}

int32_t TqrExtendableServerObject::OptionRemove(std::string_view name) {
  if (!options_) return qrErrObjectNotFound;
  auto it = FindOptionLine(name);
  if (it == options_->end()) return qrErrObjectNotFound;
  // Copied because erasing destroys the stored text. OptionChanged thus gets the stored spelling:
  // removing "abc" from a line named "Abc" reports "Abc".
  std::string removed = it->first;
  options_->erase(it);
  if (options_->empty()) options_.reset();
  OptionChanged(removed, {});
  return 0;
}

int32_t TqrExtendableServerObject::OptionStore(std::string_view name, std::string_view value) {
  if (!options_) options_ = std::make_unique<OptionLines>();
  auto it = FindOptionLine(name);
  if (value.empty()) {
    // As a name=value list does: an empty value removes the line (the list
    // itself stays, even when empty).
    if (it != options_->end()) options_->erase(it);
  } else if (it != options_->end()) {
    // The line keeps its place and its first spelling; only the value changes.
    it->second = value;
  } else {
    options_->emplace_back(name, value);
  }
  // Called even when an empty value found no line to remove, and with the caller's spelling. In
  // the locked subclass this hook runs while the option padlock is held.
  OptionChanged(name, value);
  return 0;
}

int32_t TqrExtendableServerObject::OptionFind(std::string_view name, std::string& value) {
  value.clear();
  if (!options_) return qrErrObjectNotFound;
  auto it = FindOptionLine(name);
  if (it == options_->end()) return qrErrObjectNotFound;
  value = it->second;
  return 0;
}

int32_t TqrExtendableServerObject::OptionGetInherited(std::string_view name, std::string& value) {
  value.clear();
  TqrExtendableServerObject* parent = GetParent();
  if (!parent) return qrErrObjectNotFound;
  return parent->OptionFindEffective(name, value);
}

int32_t TqrExtendableServerObject::OptionFindEffective(std::string_view name, std::string& value) {
  int32_t r = OptionFind(name, value);
  // Only "not found" climbs to the parent. If the object and its parent lack the name and the
  // grandparent holds "7", the result is "7"; an own value hides it. Since storing an empty value
  // removes the line, it uncovers the inherited value rather than masking it.
  if (r == qrErrObjectNotFound) r = OptionGetInherited(name, value);
  return r;
}

int32_t TqrExtendableServerObject::OptionListOwn(TqrStrings& list) {
  list.clear();
  if (options_)
    for (const auto& [n, v] : *options_) list.push_back(n + "=" + v);
  return 0;
}

int32_t TqrExtendableServerObject::OptionListInherited(TqrStrings& list) {
  TqrExtendableServerObject* parent = GetParent();
  if (!parent) return 0;
  // Reads the parent's own lines and goes no higher, unlike OptionFindEffective, which climbs the
  // whole chain.
  return parent->OptionListOwn(list);
}

int32_t TqrExtendableServerObject::OptionListAll(TqrStrings& list) {
  list.clear();
  int32_t r = OptionListOwn(list);
  if (r != 0) return r;
  // A separate list is needed because OptionListOwn clears what it is given and would wipe the
  // object's own lines.
  TqrStrings inherited;
  r = OptionListInherited(inherited);
  if (r != 0) return r;
  return OptionMergeList(list, inherited);
}

int32_t TqrExtendableServerObject::OptionMergeList(TqrStrings& target, const TqrStrings& source) {
  for (const std::string& line : source) {
    std::string_view name = LineName(line);
    // Lines already in the target win: "A=1" merged with "a=2" and "B=3" gives "A=1" and "B=3".
    // Names added here count too, so a repeat within the source is dropped.
    if (!ListHasName(target, name)) target.push_back(line);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TqrLockedOptionsExtendableServerObject

TqrLockedOptionsExtendableServerObject::~TqrLockedOptionsExtendableServerObject() {
  TqrPadlock* p = optionPadlock_.exchange(nullptr);
  contract_detail::FreeQuietly(p);
}

int32_t TqrLockedOptionsExtendableServerObject::OptionRemove(std::string_view name) {
  contract_detail::LazyPadlockGuard g(optionPadlock_, TqrLockLevel::ObjectOptions);
  return TqrExtendableServerObject::OptionRemove(name);
}

int32_t TqrLockedOptionsExtendableServerObject::OptionStore(std::string_view name, std::string_view value) {
  contract_detail::LazyPadlockGuard g(optionPadlock_, TqrLockLevel::ObjectOptions);
  return TqrExtendableServerObject::OptionStore(name, value);
}

int32_t TqrLockedOptionsExtendableServerObject::OptionFind(std::string_view name, std::string& value) {
  // The padlock covers this object's list only and is released before an effective lookup moves to
  // the parent, so that climb never holds two option padlocks at once.
  contract_detail::LazyPadlockGuard g(optionPadlock_, TqrLockLevel::ObjectOptions);
  return TqrExtendableServerObject::OptionFind(name, value);
}

int32_t TqrLockedOptionsExtendableServerObject::OptionListOwn(TqrStrings& list) {
  contract_detail::LazyPadlockGuard g(optionPadlock_, TqrLockLevel::ObjectOptions);
  return TqrExtendableServerObject::OptionListOwn(list);
}

// ---------------------------------------------------------------------------
// TqrAbstractTimeoutObject

int32_t TqrAbstractTimeoutObject::OptionClear(std::string_view name) {
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionClear(name); });
}

int32_t TqrAbstractTimeoutObject::OptionSet(std::string_view name, std::string_view value) {
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionSet(name, value); });
}

int32_t TqrAbstractTimeoutObject::OptionGet(std::string_view name, std::string& value) {
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionGet(name, value); });
}

int32_t TqrAbstractTimeoutObject::OptionGetEffective(std::string_view name, std::string& value) {
  // The climb to parents uses the inner OptionFindEffective, so the whole lookup is one object
  // call and no parent's public operation is entered.
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionGetEffective(name, value); });
}

int32_t TqrAbstractTimeoutObject::OptionList(TqrStrings& list) {
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionList(list); });
}

int32_t TqrAbstractTimeoutObject::OptionListEffective(TqrStrings& list) {
  return qrObjectCall(*this, qrOptionCall, {}, [&] { return TqrExtendableServerObject::OptionListEffective(list); });
}

// ---------------------------------------------------------------------------
// TqrBaseEngineExtender

TqrBaseEngineExtender::TqrBaseEngineExtender(TqrEngineExtenderOwner* owner, TqrExtendableServerObject* object)
    : owner_(owner), object_(object) {
  if (owner_) owner_->Extenders().Link(this);
  if (object_) object_->LinkExtender(this);
}

TqrBaseEngineExtender::~TqrBaseEngineExtender() {
  // The owner is dereferenced here, so it must outlive its extenders. Either pointer may be null,
  // and that list is then skipped.
  if (owner_) owner_->Extenders().Unlink(this);
  if (object_) object_->UnlinkExtender(this);
}

void TqrBaseEngineExtender::BeforeDestruction() {}

uint32_t qrEffectiveSqlDefaultLocale(TqrExtendableServerObject& object) {
  std::string value;
  if (object.OptionFindEffective(qrOptionSqlDefaultLocale, value) != 0 || value.empty()) return 0;
  try {
    // Base 0 lets the prefix choose the radix, so "1033" and "0x409" both give 1033. Text after
    // the leading digits is ignored.
    return static_cast<uint32_t>(std::stoul(value, nullptr, 0));
  } catch (...) {
    // Text with no leading number, or a number too large for unsigned long, counts as unset.
    return 0;
  }
}

}  // namespace qr
