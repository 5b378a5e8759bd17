// The referential-integrity engines: one reference engine per declared
// reference, each with a target cursor engine (where the referenced rows
// are), source engines (which values of the referencing row form the key)
// and action engines (what a change of the referencing row does there).
//
// Owns: the reference engines own their target cursor engine, source and
// action engines; a target cursor engine owns the cursor it opened.
// Invariants:
//   1. A reference engine is prepared (buffers, bound sources, key
//      descriptor) exactly while its target cursor is open.
//   2. The target cursor is closed on request only while its use count is
//      0; a notice holds the count from before it positions the cursor until
//      it returns, so a close from another session's thread never frees a
//      cursor in use.
//   3. Every action except block-delete forces implicit transactions on the
//      referencing cursor, so the changes checked afterwards can always be
//      rolled back.
//   4. A notice refused on a thread whose stack is nearly used up answers
//      `qrErrRefIntNestingTooDeep` (15519) instead of going deeper: a long
//      chain of cascades through a table's own rows never overflows the stack.
#pragma once

#include "contract/cursor_contract.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "server/qrsrRefIntEngineBase.h"
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qr {

class TqrCompKeyDescriptor;
class TqrFieldsDescriptor;
class TqrPadlock;
class TqrReferenceEngine;

QR_DECLARE_EXCEPTION(EqrRefIntegrityEngineException, EqrBaseRefIntegrityEngineException);
QR_DECLARE_EXCEPTION(EqrReferenceEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseTargetCursorEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseSourceEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseActionEngineException, EqrBaseRegisterableEngineException);

using TqrActionCodes = std::bitset<40>;

class TqrRefIntegrityEngine : public TqrBaseRefIntegrityEngine {
  QR_CLASS_WITH_FACTORY(TqrRefIntegrityEngine, TqrBaseRefIntegrityEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrRefIntegrityEngine>(); })
 public:
  using ExceptionType = EqrRefIntegrityEngineException;
  void Create(TqrRefIntegrityDescriptor& descriptor, TqrServerBaseCursor* cursor) override;
  [[nodiscard]] int32_t Notify(uint8_t code, bool before, TqrNotifyArgs args) override;
  bool InsertChangesRows() override;
  bool DeleteChangesRows() override;
  bool HearsDelete() override { return before_.test(qreaRecordDelete) || after_.test(qreaRecordDelete); }
  void BeforeDestruction() override;

  TqrServerBaseCursor* Cursor() const { return cursor_; }
  TqrActionCodes& Interest(bool before) { return before ? before_ : after_; }
  int32_t ReferenceCount() const { return static_cast<int32_t>(references_.size()); }
  TqrReferenceEngine* Reference(int32_t i) const { return references_[static_cast<size_t>(i)].get(); }

 private:
  TqrRefIntegrityDescriptor* descriptor_ = nullptr;
  TqrServerBaseCursor* cursor_ = nullptr;
  std::vector<qrOwned<TqrReferenceEngine>> references_;
  TqrActionCodes after_, before_;
};

class TqrBaseTargetCursorEngine;
class TqrBaseSourceEngine;
class TqrBaseActionEngine;

class TqrReferenceEngine : public TqrBaseRegisterableEngine {
  QR_CLASS_WITH_FACTORY(TqrReferenceEngine, TqrBaseRegisterableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrReferenceEngine>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrReferenceEngineException;
  virtual void Create(TqrRefIntegrityEngine* parent, TqrReferenceDescriptor& descriptor);
  virtual void RegisterActions();
  virtual void AddActionToLists(TqrBaseActionEngine* action, bool before, const TqrActionCodes& codes);
  virtual void Prepare();
  virtual void Unprepare();
  // Takes the key that record's sources give as the one the actions work
  // on; false when a null part's source skips on null.  The target cursor's
  // range is set from it only when an action walks the rows (RangedCursor).
  virtual bool SetRange(const uint8_t* record, bool& keyHasNull);
  // The target cursor with its range on the key SetRange took.
  TqrAbstractCursor* RangedCursor();
  // 1 when a target row has the key SetRange took, 0 when none has, or the
  // error: one key search, no record read, whatever range the cursor had.
  [[nodiscard]] int32_t ProbeKey();
  // True when some action on an inserted record changes rows (checks only
  // read).
  bool InsertChangesRows() const { return ChangesRows(qreaRecordInsert); }
  bool DeleteChangesRows() const { return ChangesRows(qreaRecordDelete); }
  // True when some action on that notice changes rows.
  bool ChangesRows(uint8_t code) const;
  virtual bool KeysDiffer(const uint8_t* newRecord, const uint8_t* oldRecord);
  [[nodiscard]] virtual int32_t HandleNotification(uint8_t code, bool before, TqrNotifyArgs args);
  // Wraps the pending text of code in the reference's violation message.
  [[nodiscard]] virtual int32_t WrapError(int32_t code);
  void BeforeDestruction() override;

  TqrRefIntegrityEngine* Parent() const { return parent_; }
  TqrReferenceDescriptor* Descriptor() const { return descriptor_; }
  TqrBaseTargetCursorEngine* Target() const { return target_.get(); }
  // The open target cursor (opening it when needed).
  TqrAbstractCursor* TargetCursor();
  TqrFieldsDescriptor* TargetFields() const { return targetFields_; }
  int32_t SourceCount() const { return static_cast<int32_t>(sources_.size()); }
  TqrBaseSourceEngine* Source(int32_t i) const { return sources_[static_cast<size_t>(i)].get(); }
  uint8_t* Buffer(int i) { return buffers_[static_cast<size_t>(i)].data(); }
  // A row buffer of the target's record length.
  uint8_t* Row() { return buffers_[2].data(); }
  bool Prepared() const { return prepared_; }

 private:
  TqrRefIntegrityEngine* parent_ = nullptr;
  TqrReferenceDescriptor* descriptor_ = nullptr;
  qrOwned<TqrBaseTargetCursorEngine> target_;
  std::vector<qrOwned<TqrBaseSourceEngine>> sources_;
  std::vector<qrOwned<TqrBaseActionEngine>> actions_;
  std::array<std::array<std::vector<TqrBaseActionEngine*>, 40>, 2> lists_;  // [before][code]
  TqrFieldsDescriptor* targetFields_ = nullptr;
  TqrCompKeyDescriptor* targetKey_ = nullptr;
  std::array<std::vector<uint8_t>, 3> buffers_;
  bool prepared_ = false;
  bool rangeOnCursor_ = false;  // the target cursor has a range set
  bool rangeCurrent_ = false;   // ...and it is on the key SetRange took last
};

// --- target cursors --------------------------------------------------------------------------------

class TqrBaseTargetCursorEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseTargetCursorEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTargetCursorEngineException;
  TqrBaseTargetCursorEngine();
  virtual void Create(TqrReferenceEngine* parent, TqrBaseTargetCursorDescriptor& descriptor);
  [[nodiscard]] virtual int32_t OpenCursor(TqrServerBaseCursor* referencing, TqrAbstractCursor*& cursor) = 0;
  // Closes the cursor (and unprepares the reference) unless it is in use.
  virtual void CloseIfUnused();
  void BeforeDestruction() override;

  // The open cursor; opens it, switched to the target index, on first use.
  TqrAbstractCursor* Cursor();
  void Use();
  void Unuse();

 protected:
  TqrReferenceEngine* parent_ = nullptr;
  TqrBaseTargetCursorDescriptor* descriptor_ = nullptr;

 private:
  // Under the padlock: takes the cursor out and unprepares the reference.
  TqrAbstractCursor* TakeCursor();
  // The cursor taken out when nothing uses it (null otherwise); the caller
  // frees it.
  TqrAbstractCursor* TakeIfUnused();
  qrOwned<TqrPadlock> padlock_;
  int32_t useCount_ = 0;
  qrOwnedServerObject<TqrAbstractCursor> cursor_;
  // What the cursor's close-request handler reaches: cleared (under its
  // lock) when the engine goes, so a late request does nothing.  The lock
  // is taken before the engine's padlock and never held while a cursor is
  // freed.
  struct CloseLink {
    std::mutex Lock;
    TqrBaseTargetCursorEngine* Engine = nullptr;
  };
  std::shared_ptr<CloseLink> closeLink_;
};

#define QR_TARGET_CURSOR_ENGINE(Name)                                                                         \
  class Tqr##Name##TargetCursorEngine : public TqrBaseTargetCursorEngine {                                    \
    QR_CLASS_WITH_FACTORY(Tqr##Name##TargetCursorEngine, TqrBaseTargetCursorEngine,                           \
                          []() -> ::qr::TqrObject* { return ::qr::create<Tqr##Name##TargetCursorEngine>(); }) \
   public:                                                                                                    \
    [[nodiscard]] int32_t OpenCursor(TqrServerBaseCursor* referencing, TqrAbstractCursor*& cursor) override;  \
  };
QR_TARGET_CURSOR_ENGINE(Clone)
QR_TARGET_CURSOR_ENGINE(Table)
QR_TARGET_CURSOR_ENGINE(Relative)
#undef QR_TARGET_CURSOR_ENGINE

// --- sources -------------------------------------------------------------------------------------

class TqrBaseSourceEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseSourceEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseSourceEngineException;
  virtual void Create(TqrReferenceEngine* parent, TqrBaseSourceDescriptor& descriptor);
  virtual std::string GetSourceName() = 0;
  virtual std::string GetTargetName() = 0;
  virtual void Bind(int32_t targetField, TqrAbstractCursor* targetCursor);
  virtual void Unbind();
  // Copies the source's value from source into the target record; 0, or
  // the conversion's code.
  [[nodiscard]] virtual int32_t CopyValue(int mode, uint8_t* target, const uint8_t* source, bool& isNull) = 0;
  [[nodiscard]] virtual int32_t SetTargetNull(int mode, uint8_t* target);
  [[nodiscard]] virtual int32_t SetTargetDefault(int mode, TqrAbstractCursor* targetCursor, uint8_t* target);

  TqrBaseSourceDescriptor* Descriptor() const { return descriptor_; }

 protected:
  TqrReferenceEngine* parent_ = nullptr;
  TqrBaseSourceDescriptor* descriptor_ = nullptr;
  TqrFieldsDescriptor* sourceFields_ = nullptr;
  TqrFieldsDescriptor* targetFields_ = nullptr;
  int32_t targetField_ = -1;
  int32_t targetOffset_ = 0;
};

class TqrFieldSourceEngine : public TqrBaseSourceEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldSourceEngine, TqrBaseSourceEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFieldSourceEngine>(); })
 public:
  void Create(TqrReferenceEngine* parent, TqrBaseSourceDescriptor& descriptor) override;
  std::string GetSourceName() override;
  std::string GetTargetName() override;
  void Bind(int32_t targetField, TqrAbstractCursor* targetCursor) override;
  void Unbind() override;
  [[nodiscard]] int32_t CopyValue(int mode, uint8_t* target, const uint8_t* source, bool& isNull) override;
  void BeforeDestruction() override;

 private:
  int32_t sourceField_ = -1;
  int32_t sourceOffset_ = 0;
  qrOwned<TqrBaseFieldMapper> mapper_;  // null for stateless routines
  TqrFieldMapMethod method_;
};

// --- actions -------------------------------------------------------------------------------------

class TqrBaseActionEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseActionEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseActionEngineException;
  virtual void Create(TqrReferenceEngine* parent, TqrBaseActionDescriptor& descriptor);
  [[nodiscard]] virtual int32_t Execute(uint8_t code, bool before, TqrNotifyArgs args) { return 0; }
  virtual TqrActionCodes GetBeforeCodes() { return {}; }
  virtual TqrActionCodes GetAfterCodes() { return {}; }
  virtual bool UsesNewRecord() { return false; }
  // False for actions that only look at the target rows.
  virtual bool ChangesRows() { return true; }

  TqrBaseActionDescriptor* Descriptor() const { return descriptor_; }

 protected:
  TqrReferenceEngine* parent_ = nullptr;
  TqrBaseActionDescriptor* descriptor_ = nullptr;
};

#define QR_ACTION_ENGINE(Name, Extra)                                                                        \
  class Tqr##Name##ActionEngine : public TqrBaseActionEngine {                                               \
    QR_CLASS_WITH_FACTORY(Tqr##Name##ActionEngine, TqrBaseActionEngine,                                      \
                          []() -> ::qr::TqrObject* { return ::qr::create<Tqr##Name##ActionEngine>(); })      \
   public:                                                                                                   \
    [[nodiscard]] int32_t Execute(uint8_t code, bool before, TqrNotifyArgs args) override;                   \
    Extra                                                                                                    \
  };
#define QR_AFTER(c) \
  TqrActionCodes GetAfterCodes() override { return TqrActionCodes().set(c); }
QR_ACTION_ENGINE(CascadeDelete, QR_AFTER(35))
QR_ACTION_ENGINE(ClearDelete, QR_AFTER(35))
QR_ACTION_ENGINE(SetDefaultDelete, QR_AFTER(35))
QR_ACTION_ENGINE(BlockDelete, TqrActionCodes GetBeforeCodes() override {
  return TqrActionCodes().set(35);
} bool ChangesRows() override { return false; })
QR_ACTION_ENGINE(CascadeModify, QR_AFTER(34))
QR_ACTION_ENGINE(ClearModify, QR_AFTER(34))
QR_ACTION_ENGINE(SetDefaultModify, QR_AFTER(34))
QR_ACTION_ENGINE(BlockModify, QR_AFTER(34) bool ChangesRows() override { return false; })
QR_ACTION_ENGINE(TargetRequired, TqrActionCodes GetAfterCodes() override {
  return TqrActionCodes().set(33).set(34);
} bool UsesNewRecord() override { return true; } bool ChangesRows() override { return false; })
#undef QR_AFTER
#undef QR_ACTION_ENGINE

// Registers the fifteen engine classes in their families.
void qrRegisterRefIntEngines();
// Removes TqrRefIntegrityEngine and frees the other four registries.
void qrUnregisterRefIntEngines();

}  // namespace qr
