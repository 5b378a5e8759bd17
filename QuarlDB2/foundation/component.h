// The engine's component base: raising, notify links, settings blocks,
// statistics hooks, registered component classes, event logs, and the list
// that streams the settings of a group of linked components.
//
// Long-lived engine parts (server engine, SQL engine, transports, command
// handlers, plug-ins; on the client the session, database and transaction
// components) are TqrComponents.  Components link to each other with
// symmetric notify links and broadcast notifications along them; the state
// machine (state_component.h) rides on those broadcasts.
//
// Invariants:
//   1. Links are symmetric: LinkTo adds each side to the other's list,
//      UnlinkFrom removes both; a component announcing its destruction makes
//      every linked component unlink itself.
//   2. The Destroying mark is set by the broadcast of action 1 and suppresses
//      a second one; any other broadcast clears it.  LinkTo refuses
//      components that carry it.
//   3. The links are a sorted list (by address) behind a list padlock; a
//      broadcast holds that padlock (re-entrant) while it calls the
//      receivers, from the last link to the first; a receiver that raises
//      ends the broadcast and the padlock is released.
//   4. Every error a component raises is of its ExceptionClass and names the
//      component.
#pragma once

#include "foundation/class_registry.h"
#include "foundation/component_base.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllList.h"
#include "foundation/reader_writer.h"
#include "foundation/settings_store.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrIterationList;

// Notification actions sent along notify links.
constexpr uint8_t qrnaDestroying = 1;     // the sender is being destroyed; no data
constexpr uint8_t qrnaStateChanging = 4;  // TqrStateChangeData*; a receiver may veto
constexpr uint8_t qrnaStateChanged = 5;   // TqrStateChangeData*
constexpr uint8_t qrnaCollectLinked = 6;  // the TqrIterationList being filled

struct TqrStateChangeData {
  uint8_t OldState;
  uint8_t NewState;
};

// What the foundation's log call sites pass.
constexpr int32_t qrLogLevelError = 3;
constexpr uint32_t qrLogAllMask = 0x0FFFFFFF;
inline constexpr std::string_view qrLogDefaultCategory = "default";

// The build's release tag shown after the version number.
inline constexpr std::string_view qrReleaseTag = "Linux";

// The number with thousands separators and no decimals ("1,234,567").
std::string qrFormatInt64(int64_t value);

// Declares the exception class a component class raises (its ExceptionClass).
#define QR_COMPONENT_EXCEPTION(E)                                                               \
 public:                                                                                        \
  using ExceptionType = E;                                                                      \
  const ::qr::ClassInfo& ExceptionClass() const override { return E::StaticClass(); }           \
                                                                                                \
 protected:                                                                                     \
  [[noreturn]] void ThrowComponentException(int32_t code, std::string_view text, bool withText) \
      const override {                                                                          \
    if (withText) throw E(this, text, code);                                                    \
    throw E(this, code);                                                                        \
  }                                                                                             \
                                                                                                \
 private:

// The engine's persistent base; the engine registries derive from it.
class TqrPersistent : public TPersistent {
  QR_CLASS(TqrPersistent, TPersistent)
};

class TqrComponent_BCB : public TComponent {
  QR_CLASS(TqrComponent_BCB, TComponent)
 public:
  using TComponent::TComponent;
};

class TqrComponent : public TqrComponent_BCB {
  QR_CLASS(TqrComponent, TqrComponent_BCB)
 public:
  using ExceptionType = EqrComponentException;

  explicit TqrComponent(TComponent* owner);
  ~TqrComponent() override;
  // Announces the destruction (action 1) so linked components unlink, then
  // frees owned components.
  void BeforeDestruction() override;

  // The exception class this component raises.
  virtual const ClassInfo& ExceptionClass() const { return EqrComponentException::StaticClass(); }
  // Returns when errorCode is 0, else raises it as RaiseError.
  TqrComponent* CheckErrorCode(int32_t errorCode);
  [[noreturn]] virtual void RaiseError(int32_t errorCode);
  [[noreturn]] virtual void RaiseErrorMsg(std::string_view text);
  [[noreturn]] virtual void RaiseErrorFmt(std::string_view fmt, const FormatArgs& args);
  [[noreturn]] virtual void RaiseErrorRes(std::string_view text);
  [[noreturn]] virtual void RaiseErrorResFmt(std::string_view fmt, const FormatArgs& args);

  virtual void AddNotifyLink(TqrComponent* component);
  virtual void RemoveNotifyLink(TqrComponent* component);
  // Base: action 6 adds this component to the list and passes it on; action
  // 1 unlinks from the sender.
  virtual void HandleNotification(TqrComponent* sender, uint8_t action, void* data);
  // Broadcasts to every link but `except` (see invariants 2 and 3).
  virtual void NotifyLinks(uint8_t action, void* data, TqrComponent* except);
  // Links both ways unless component is null or either side is destroying.
  void LinkTo(TqrComponent* component);
  void UnlinkFrom(TqrComponent* component);
  bool IsLinkedTo(TqrComponent* component) const;
  size_t NotifyLinkCount() const;
  bool HasDestroyingMark() const;
  // A new list (of listClass, default TqrIterationList) holding this
  // component and every component reachable through links, each once; the
  // caller owns it.
  TqrIterationList* CollectLinkedComponents(const ClassInfo* listClass = nullptr);

  virtual bool IsSupported() const { return true; }
  // The registered persistent class named after this class (or a parent)
  // plus suffix, or null.
  virtual const ClassInfo* FindRelatedClass(std::string_view suffix) const;
  virtual bool HasSettings() const;
  virtual bool HasStatistics();
  virtual void GetStatisticsNames(std::vector<std::string>& names) {}
  virtual void GetStatisticsValues(std::vector<std::string>& values) {}
  virtual void ResetStatistics() {}
  virtual void DefineSettings(TqrBaseSettings& settings) {}
  virtual void LoadSettings(TqrBaseComponentConfiguration& configuration) {}
  virtual void SaveSettings(TqrBaseComponentConfiguration& configuration) {}
  // The settings block: integer 1, then the Name.  Reading another version
  // raises EqrComponentException `qrErrStreamVersion` (15498); a block of another component, or a
  // component without a Name, fails a consistency check.
  virtual void ReadSettings(TqrReader& reader);
  virtual void WriteSettings(TqrWriter& writer);

  // "2.0705 <release tag>".
  std::string GetVersion() const;
  // DisplayName, else the Name, else the class name.
  std::string GetDisplayName() const;
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(std::string_view text) { displayName_ = text; }
  // Stored only when not empty and different (without case) from both the
  // Name and the class name.
  bool IsDisplayNameStored() const;
  const std::string& DisplayCategory() const { return displayCategory_; }
  void SetDisplayCategory(std::string_view text) { displayCategory_ = text; }

 protected:
  [[noreturn]] virtual void ThrowComponentException(int32_t code, std::string_view text, bool withText) const;
  // The padlock-guarded link list (a TqrSortedList ordered by address).
  TqrListPadlock& NotifyLinkLock() const { return *links_; }

 private:
  [[noreturn]] void Raise(int32_t code, std::string_view text, bool withText) const;

  TqrListPadlock* links_;  // made by the constructor, freed by the destructor
  bool destroyingMark_ = false;
  std::string displayName_;
  std::string displayCategory_;
};

class TqrRegisterableComponent : public TqrComponent {
  QR_CLASS(TqrRegisterableComponent, TqrComponent)
  QR_COMPONENT_EXCEPTION(EqrRegisterableComponentException)
 public:
  using TqrComponent::TqrComponent;

  // Adds C to the process-wide list of component classes; a class name
  // already there raises C's exception class "The class "%s" is already
  // registered" without a component.
  template <class C>
  static void RegisterComponentClass() {
    RegisterComponentClass(C::StaticClass(), [](const std::string& text) {
      throw typename C::ExceptionType(static_cast<const C*>(nullptr), text);
    });
  }
  template <class C>
  static void UnregisterComponentClass() {
    UnregisterComponentClass(C::StaticClass());
  }
  static void UnregisterComponentClass(const ClassInfo& cls);
  // The list, or null while no class is registered.
  static const TqrClassRegistry* ComponentClasses();

 private:
  static void RegisterComponentClass(const ClassInfo& cls, void (*raise)(const std::string&));
};

// An event log.  The system has no concrete log: the entry operations are
// abstract, so nothing is written unless a descendant implements them.
class TqrBaseLog : public TqrRegisterableComponent, public IqrExceptionLog {
  QR_CLASS(TqrBaseLog, TqrRegisterableComponent)
  QR_COMPONENT_EXCEPTION(EqrBaseLogException)
 public:
  using TqrRegisterableComponent::TqrRegisterableComponent;

  bool Enabled() const;
  // Changed under the log's own link lock.
  void SetEnabled(bool value);

  virtual void LogText(std::string_view text, int32_t errorCode, int32_t level, std::string_view category,
                       int32_t param1, int32_t param2, uint32_t mask) = 0;
  virtual void LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t errorCode, int32_t level,
                          std::string_view category, int32_t param1, int32_t param2, uint32_t mask) = 0;
  virtual void LogEntry(std::string_view text, int32_t errorCode, int32_t level, std::string_view category,
                        int32_t param1, int32_t param2, uint32_t mask) = 0;
  virtual void LogEntryEx(std::string_view text, int32_t errorCode, int32_t level, std::string_view category,
                          int32_t param1, int32_t param2, uint32_t mask) = 0;

  // What qrConvertException reports: a LogText entry at level 3.
  void LogConvertedException(std::string_view category, std::string_view text, int32_t errorCode) override;

 private:
  bool enabled_ = false;
};

class TqrLoggableComponent : public TqrRegisterableComponent {
  QR_CLASS(TqrLoggableComponent, TqrRegisterableComponent)
  QR_COMPONENT_EXCEPTION(EqrLoggableComponentException)
 public:
  using TqrRegisterableComponent::TqrRegisterableComponent;

  TqrBaseLog* EventLog() const { return eventLog_; }
  virtual bool GetEventLogEnabled() const { return eventLogEnabled_; }
  // Links to the log (not owned); the log's destruction clears it.
  virtual void SetEventLog(TqrBaseLog* log);
  virtual void SetEventLogEnabled(bool value) { eventLogEnabled_ = value; }

  // Each forwards to the log's entry operation when EventLogEnabled is set
  // and a log is attached, and does nothing otherwise.
  virtual void LogText(std::string_view text, int32_t errorCode = 0, int32_t level = qrLogLevelError,
                       std::string_view category = qrLogDefaultCategory, int32_t param1 = 0, int32_t param2 = 0,
                       uint32_t mask = qrLogAllMask);
  virtual void LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t errorCode = 0,
                          int32_t level = qrLogLevelError, std::string_view category = qrLogDefaultCategory,
                          int32_t param1 = 0, int32_t param2 = 0, uint32_t mask = qrLogAllMask);
  virtual void LogEntry(std::string_view text, int32_t errorCode = 0, int32_t level = qrLogLevelError,
                        std::string_view category = qrLogDefaultCategory, int32_t param1 = 0, int32_t param2 = 0,
                        uint32_t mask = qrLogAllMask);
  virtual void LogEntryEx(std::string_view text, int32_t errorCode = 0, int32_t level = qrLogLevelError,
                          std::string_view category = qrLogDefaultCategory, int32_t param1 = 0, int32_t param2 = 0,
                          uint32_t mask = qrLogAllMask);

  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 private:
  TqrBaseLog* ActiveLog() const { return eventLogEnabled_ ? eventLog_ : nullptr; }

  TqrBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

// Components ordered by display name (without case, in the default locale;
// components with equal display names by address, so each is held once),
// and the group settings stream of all of them.
class TqrIterationList : public TqrSortedList {
  QR_CLASS_WITH_FACTORY(TqrIterationList, TqrSortedList, []() -> TqrObject* { return qr::create<TqrIterationList>(); })
 public:
  TqrIterationList() = default;

  // The display-name order of two components.
  int Compare(void* item1, void* item2) const override;
  // Whether the list takes the component; every one here.
  virtual bool Accepts(TqrComponent* component) const { return true; }

  using TqrSortedList::Items;
  // The component at an index; "List index out of bounds (%d)" outside
  // 0..Count-1.
  TqrComponent* Items(int32_t index) const { return static_cast<TqrComponent*>(GetItem(index)); }

  // Version 2: integer 2, list of (Name, block length, block bytes) for every
  // component with a Name.
  void WriteSettingsTo(TqrWriter& writer);
  // Versions 2 and 1.  Version 2 entries of unknown names are skipped and
  // components without an entry keep their settings; lengths are checked
  // against the stream before anything is read.
  void ReadSettingsFrom(TqrReader& reader);
};

}  // namespace qr
