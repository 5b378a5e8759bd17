// The class family of every object a server engine hands out (sessions,
// databases, transaction contexts, cursors, statements, tasks) and of the
// storage's shared objects: the root with its handle, the extendable object
// with its parent, extenders and named options, the variant with its own
// option padlock, the object with a time-out and the session lock, and the
// extender class.
//
// Owns: an extendable object owns its extenders (freed oldest first), its
// option list and its extender padlock; an extender belongs to the object it
// extends and is also listed by the engine-side object that made it.
//
// Life of an object (the handle check fails from step 3 on):
//   1. construction (C++ constructors: fields only, nothing that can fail
//      halfway);
//   2. DoAfterConstruction: each class does its own work, then calls the
//      inherited step; the extendable object links a child of the contract
//      into its parent's list (LinkToParent), tells the engine and sends the
//      creation notices (actions 0 and 2), then raises the child's
//      live-object counter; a refusal destroys the object through DoDestroy
//      and raises the engine's exception class;
//   3. BeginDestroy (from qrFreeAndNil / SafeFree): the counter is lowered,
//      notices 1 and 3, the destroying flag, Shutdown;
//   4. DoDestroy: each class frees what it owns, then calls the inherited
//      step; the extendable object unlinks the child (UnlinkFromParent),
//      frees its extenders, tells the engine, frees its options;
//   5. C++ destructors: memory only; the handle becomes stale.
// Options: results are 0 or `qrErrObjectNotFound` (8712) "Could not find object."; names are matched
// without regard to case; an option set to an empty value is removed.
#pragma once

#include "contract/child_list.h"
#include "foundation/component.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qr {

class TqrPadlock;
class TqrAbstractSession;
class TqrBaseServerEngine;
class TqrBaseEngineExtender;
class TqrSimpleLock;

// A list of text lines, as the contract's list operations fill it.
using TqrStrings = std::vector<std::string>;

// The class of exceptions an engine raises, with a way to raise one.
struct TqrExceptionClass {
  const ClassInfo* Class;
  void (*Thrower)(int32_t errorCode);  // throws, never returns
  [[noreturn]] void Raise(int32_t errorCode) const {
    Thrower(errorCode);
    __builtin_unreachable();
  }
};
template <class E>
TqrExceptionClass qrExceptionClassOf() {
  return {&E::StaticClass(), [](int32_t code) { throw E(code); }};
}

// Extender notices: which event, sent by whom (see TqrBaseEngineExtender).
enum TqrExtenderAction : uint8_t {
  qreaCreated = 0,          // every extendable object, after; no arguments
  qreaDestroying = 1,       // every extendable object, before; no arguments
  qreaChildCreated = 2,     // the parent, after; the child
  qreaChildDestroying = 3,  // the parent, before; the child
  qreaAliasAdd = 4,
  qreaAliasDelete = 5,
  qreaAliasModify = 6,
  qreaAliasGetList = 7,
  qreaAliasGetPath = 8,
  qreaCloseInactiveFolders = 9,
  qreaCloseInactiveTables = 10,
  qreaGetRegisteredEngines = 11,
  qreaTransactionStart = 12,  // also TransactionStartWith
  qreaTransactionCommit = 13,
  qreaTransactionRollback = 14,
  qreaTableBuild = 15,
  qreaTablePack = 16,
  qreaTableBackup = 17,
  qreaTableRebuildIndex = 18,
  qreaTableRestructure = 19,
  qreaTableAddIndex = 20,
  qreaTableDropIndex = 21,
  qreaTableRename = 22,
  qreaTableRecover = 23,
  qreaTableDelete = 24,
  qreaTableEmpty = 25,
  qreaTableExists = 26,
  qreaTableGetDictionary = 27,
  qreaTableGetList = 28,
  qreaGetChangedTables = 29,
  qreaTableFileOpened = 30,  // in-process table, after; the file
  qreaTableOpened = 31,      // in-process table, after
  qreaRecordRead = 32,       // cursor, after
  qreaRecordInsert = 33,     // lock type, new record, reference number
  qreaRecordModify = 34,     // new record, stored record, release lock, reference number
  qreaRecordDelete = 35,     // stored record, reference number
  qreaStatementPrepare = 36,
  qreaStatementExec = 37,
  qreaStatementSetParams = 38,
  qreaStatementGetParams = 39,
};
constexpr uint8_t qreaLast = 39;

// One argument of an extender notice.
using TqrNotifyArg = std::variant<int32_t, int64_t, uint64_t, bool, std::string, const void*, TqrObject*>;
using TqrNotifyArgs = std::span<const TqrNotifyArg>;

// Option names that other subsystems read.
inline constexpr std::string_view qrOptionInsertSetDefault = "INSERT_OPTIONS_SETDEFAULT";
inline constexpr std::string_view qrOptionInsertSetAutoInc = "INSERT_OPTIONS_SETAUTOINC";
inline constexpr std::string_view qrOptionInsertValidate = "INSERT_OPTIONS_VALIDATE";
inline constexpr std::string_view qrOptionSqlDefaultLocale = "SQL_DEFAULT_LOCALE";
inline constexpr std::string_view qrOptionPriorityReductionTimeout = "PRIORITY_REDUCTION_TIMEOUT";
inline constexpr std::string_view qrOptionNonStrictAssignment = "NONSTRICTASSIGNMENT";
inline constexpr std::string_view qrOptionExtendedDateTimeCompatible = "EXTENDED_DATETIME_COMPATIBLE";

class TqrAbstractServerObject : public TqrPersistent {
  QR_CLASS(TqrAbstractServerObject, TqrPersistent)
 public:
  explicit TqrAbstractServerObject(TqrAbstractSession* owningSession);
  ~TqrAbstractServerObject() override;

  // Publishes the handle, then runs DoAfterConstruction; when that fails the
  // object's DoDestroy runs before the failure passes on.
  void AfterConstruction() final;
  // BeginDestroy (once), then DoDestroy.
  void BeforeDestruction() final;

  virtual uint8_t GetPriority() { return 0; }
  virtual void SetPriority(uint8_t) {}
  virtual TqrBaseServerEngine* GetServerEngine() { return nullptr; }
  // The engine's ExceptionToResult for this object (qrConvertException when
  // there is no engine).  Never throws.
  [[nodiscard]] virtual int32_t HandleException(std::exception_ptr e) noexcept;
  // The same for the exception being handled; call it inside a catch block.
  [[nodiscard]] int32_t HandleCurrentException() noexcept { return HandleException(std::current_exception()); }
  virtual void Shutdown() {}

  // 0 and the object when `handle` names a live object of class `cls` (or a
  // descendant) owned by `session` (null for a session itself); else `qrErrInvalidHandle` (9990)
  // and null.  Never raises and never reads the memory of unknown objects.
  [[nodiscard]] static int32_t ObjectFromHandle(const ClassInfo& cls, const TqrAbstractSession* session, uint32_t handle,
                                  TqrAbstractServerObject*& object) noexcept;
  template <class T>
  [[nodiscard]] static int32_t ObjectFromHandle(const TqrAbstractSession* session, uint32_t handle, T*& object) noexcept {
    TqrAbstractServerObject* o = nullptr;
    int32_t r = ObjectFromHandle(T::StaticClass(), session, handle, o);
    object = static_cast<T*>(o);
    return r;
  }

  // Frees the object unless it is null or already being destroyed.  A
  // session whose clean-up is still waiting for a thread inside its lock is
  // released at that thread's last leave instead.
  static void SafeFree(TqrAbstractServerObject* object);

  uint32_t GetHandle() const { return handle_; }
  bool GetDestroying() const { return destroying_.load(std::memory_order_acquire); }
  TqrAbstractSession* GetOwningSession() const { return owningSession_; }

 protected:
  // Each override does its own work first, then calls the inherited one.
  virtual void DoAfterConstruction() {}
  // Each override does its own steps first, then calls the inherited one.
  virtual void BeginDestroy();
  virtual void DoDestroy() {}
  // Sets the destroying flag; the handle check fails from now on.
  void MarkDestroying();
  void SetOwningSession(TqrAbstractSession* s) { owningSession_ = s; }

 private:
  std::atomic<bool> destroying_{false};
  bool destroyBegun_ = false;
  TqrAbstractSession* owningSession_;
  uint32_t handle_;
};

// A member owning a server object (a cursor, a database a task opened): freed
// the way server objects are, through SafeFree.
struct TqrServerObjectDeleter {
  void operator()(TqrAbstractServerObject* object) const { TqrAbstractServerObject::SafeFree(object); }
};
template <class T>
using qrOwnedServerObject = std::unique_ptr<T, TqrServerObjectDeleter>;

// Raised by a session's destruction when its release must wait for the
// thread still inside its lock (SafeFree takes it as "released later").
QR_DECLARE_EXCEPTION(EqrDeferredRelease, EAbort);

// The tags of an extender's two links: in the list of the engine-side object
// that made it and in the list of the object it extends.
struct TqrInExtenderOwner {};
struct TqrInExtendedObject {};

// The engine-side object that makes extenders: keeps the list of them.
class TqrEngineExtenderOwner {
 public:
  TqrEngineExtenderOwner();
  virtual ~TqrEngineExtenderOwner();
  TqrEngineExtenderOwner(const TqrEngineExtenderOwner&) = delete;
  TqrEngineExtenderOwner& operator=(const TqrEngineExtenderOwner&) = delete;

  TqrBaseEngineExtender* GetFirstExtender() const;
  TqrBaseEngineExtender* GetLastExtender() const;
  // Extenders link themselves in and out.
  TqrChildList<TqrBaseEngineExtender, TqrInExtenderOwner>& Extenders() { return extenders_; }

 private:
  TqrChildList<TqrBaseEngineExtender, TqrInExtenderOwner> extenders_{TqrLockLevel::ExtenderOwnerExtenders};
};

class TqrExtendableServerObject : public TqrAbstractServerObject {
  QR_CLASS(TqrExtendableServerObject, TqrAbstractServerObject)
 public:
  explicit TqrExtendableServerObject(TqrExtendableServerObject* parent);
  ~TqrExtendableServerObject() override;

  TqrBaseServerEngine* GetServerEngine() override;
  void Shutdown() override;

  virtual TqrExtendableServerObject* GetParent() { return parent_; }

  // The inner option operations (the public ones below call them).
  [[nodiscard]] virtual int32_t OptionRemove(std::string_view name);
  [[nodiscard]] virtual int32_t OptionStore(std::string_view name, std::string_view value);
  virtual void OptionChanged(std::string_view name, std::string_view value) {}
  [[nodiscard]] virtual int32_t OptionFind(std::string_view name, std::string& value);
  [[nodiscard]] virtual int32_t OptionGetInherited(std::string_view name, std::string& value);
  [[nodiscard]] virtual int32_t OptionFindEffective(std::string_view name, std::string& value);
  [[nodiscard]] virtual int32_t OptionListOwn(TqrStrings& list);
  [[nodiscard]] virtual int32_t OptionListInherited(TqrStrings& list);
  [[nodiscard]] virtual int32_t OptionListAll(TqrStrings& list);
  [[nodiscard]] virtual int32_t OptionMergeList(TqrStrings& target, const TqrStrings& source);

  // The public option operations.
  [[nodiscard]] virtual int32_t OptionClear(std::string_view name) { return OptionRemove(name); }
  [[nodiscard]] virtual int32_t OptionSet(std::string_view name, std::string_view value) { return OptionStore(name, value); }
  [[nodiscard]] virtual int32_t OptionGet(std::string_view name, std::string& value) { return OptionFind(name, value); }
  [[nodiscard]] virtual int32_t OptionGetEffective(std::string_view name, std::string& value) {
    return OptionFindEffective(name, value);
  }
  [[nodiscard]] virtual int32_t OptionList(TqrStrings& list) { return OptionListOwn(list); }
  [[nodiscard]] virtual int32_t OptionListEffective(TqrStrings& list) { return OptionListAll(list); }

  // Tells every extender, oldest first; the first non-zero answer stops the
  // walk and is returned.  Engine exceptions become codes; others pass on.
  [[nodiscard]] virtual int32_t NotifyExtenders(uint8_t action, bool before, TqrNotifyArgs args = {});
  // False while no extender was ever linked in: a caller may then skip
  // building a notice nobody would hear.  A link racing the answer is one
  // the notice could have come before anyway.
  bool MayHaveExtenders() const { return extenderPadlock_.load(std::memory_order_relaxed) != nullptr; }

  // The first attached extender of class `cls` (or a descendant), or null.
  TqrBaseEngineExtender* FindExtender(const ClassInfo& cls);
  template <class T>
  T* FindExtender() {
    return static_cast<T*>(FindExtender(T::StaticClass()));
  }

  // An extender links itself in when it is made (under the extender
  // padlock, made on first use) and out when it is freed.
  void LinkExtender(TqrBaseEngineExtender* extender);
  void UnlinkExtender(TqrBaseEngineExtender* extender);

  void IncUseCount() { ++useCount_; }
  void DecUseCount() { --useCount_; }
  int32_t GetUseCount() const { return useCount_; }

 protected:
  void DoAfterConstruction() override;
  void BeginDestroy() override;
  void DoDestroy() override;
  // A child of the engine contract enters its parent's list here and leaves
  // it here (leaving twice does nothing); other objects have no parent list.
  virtual void LinkToParent() {}
  virtual void UnlinkFromParent() {}
  // Called by the constructor of a child that the engine counts.
  void CountAs(TqrServerObjectKind kind) { count_.SetKind(kind); }

 private:
  using OptionLines = std::vector<std::pair<std::string, std::string>>;
  OptionLines::iterator FindOptionLine(std::string_view name);

  TqrExtendableServerObject* parent_;
  std::atomic<TqrPadlock*> extenderPadlock_{nullptr};
  IntrusiveList<TqrBaseEngineExtender, TqrInExtendedObject> extenders_;
  std::unique_ptr<OptionLines> options_;
  TqrLiveObjectCount count_;
  int32_t useCount_ = 0;
  bool engineTold_ = false;
};

// The SQL default locale (an LCID) effective for `object`: 0 when the
// option is unset or holds no number.
[[nodiscard]] uint32_t qrEffectiveSqlDefaultLocale(TqrExtendableServerObject& object);

// For objects that several sessions reach at once (the storage's folders and
// tables): the inner option operations run under an option padlock.
class TqrLockedOptionsExtendableServerObject : public TqrExtendableServerObject {
  QR_CLASS(TqrLockedOptionsExtendableServerObject, TqrExtendableServerObject)
 public:
  using TqrExtendableServerObject::TqrExtendableServerObject;
  ~TqrLockedOptionsExtendableServerObject() override;

  [[nodiscard]] int32_t OptionRemove(std::string_view name) override;
  [[nodiscard]] int32_t OptionStore(std::string_view name, std::string_view value) override;
  [[nodiscard]] int32_t OptionFind(std::string_view name, std::string& value) override;
  [[nodiscard]] int32_t OptionListOwn(TqrStrings& list) override;

 private:
  std::atomic<TqrPadlock*> optionPadlock_{nullptr};
};

// An object whose operations carry a time-out and run under the session
// lock; the public option operations take the lock too.
class TqrAbstractTimeoutObject : public TqrExtendableServerObject {
  QR_CLASS(TqrAbstractTimeoutObject, TqrExtendableServerObject)
 public:
  TqrAbstractTimeoutObject(TqrExtendableServerObject* parent, uint32_t timeout)
      : TqrExtendableServerObject(parent), timeout_(timeout) {}

  virtual void SetTimeout(uint32_t ms) { timeout_ = ms; }
  uint32_t GetTimeout() const { return timeout_; }
  TqrSimpleLock* GetSessionLock() const { return sessionLock_; }

  [[nodiscard]] int32_t OptionClear(std::string_view name) override;
  [[nodiscard]] int32_t OptionSet(std::string_view name, std::string_view value) override;
  [[nodiscard]] int32_t OptionGet(std::string_view name, std::string& value) override;
  [[nodiscard]] int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  [[nodiscard]] int32_t OptionList(TqrStrings& list) override;
  [[nodiscard]] int32_t OptionListEffective(TqrStrings& list) override;

 protected:
  void SetSessionLock(TqrSimpleLock* lock) { sessionLock_ = lock; }

 private:
  uint32_t timeout_;
  TqrSimpleLock* sessionLock_ = nullptr;
};

// Attaches engine-side behaviour to a server object: told of the object's
// events through Notify, closed with it and freed with it.
class TqrBaseEngineExtender : public TqrObject,
                              public IntrusiveListNode<TqrInExtenderOwner>,
                              public IntrusiveListNode<TqrInExtendedObject> {
  QR_CLASS(TqrBaseEngineExtender, TqrObject)
 public:
  // Links into the owner's list (under its padlock), then into the object's
  // (under its extender padlock, made on first use).
  TqrBaseEngineExtender(TqrEngineExtenderOwner* owner, TqrExtendableServerObject* object);
  ~TqrBaseEngineExtender() override;
  void BeforeDestruction() override;

  // `before` is true when the notice precedes its event: a non-zero answer
  // then refuses the event where the sender checks it.
  [[nodiscard]] virtual int32_t Notify(uint8_t action, bool before, TqrNotifyArgs args) = 0;
  virtual void Closing() {}

  TqrEngineExtenderOwner* GetOwner() const { return owner_; }
  // Null once the object has let the extender go (it frees it next).
  TqrExtendableServerObject* GetExtendedObject() const {
    return IntrusiveListNode<TqrInExtendedObject>::IsLinked() ? object_ : nullptr;
  }
  TqrBaseEngineExtender* GetNextInObject() const {
    return IntrusiveList<TqrBaseEngineExtender, TqrInExtendedObject>::Next(this);
  }
  TqrBaseEngineExtender* GetNextInOwner() const {
    return TqrChildList<TqrBaseEngineExtender, TqrInExtenderOwner>::Next(this);
  }

 private:
  TqrEngineExtenderOwner* owner_;
  TqrExtendableServerObject* object_;
};

}  // namespace qr
