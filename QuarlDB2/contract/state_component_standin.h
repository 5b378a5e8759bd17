// Stand-in for the engine's state component while that is being built: the
// four states, SetActive through activate/start and stop/deactivate with the
// four work steps, CheckStarted, statistics hooks and notify links.  It keeps
// the names of the real class so the engine switches to it by changing its
// base.  Not public API.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qrllMemoryManager.h"
#include "server_object.h"

namespace qr::contract_detail {

enum StandInState : uint8_t { csInactive, csUnsupported, csStopped, csStarted };

class StateComponent : public TqrObject {
  QR_CLASS(StateComponent, TqrObject)
 public:
  explicit StateComponent(TqrObject* owner) {}
  void BeforeDestruction() override { SetActive(false); }

  std::string_view Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  uint8_t GetState() const { return state_; }
  bool GetActive() const { return state_ == csStopped || state_ == csStarted; }

  void SetActive(bool value) {
    if (value) {
      if (state_ == csInactive) {
        DoActivate();
        state_ = csStopped;
      }
      if (state_ == csStopped) {
        try {
          DoStart();
        } catch (...) {
          DoStop();
          throw;
        }
        state_ = csStarted;
      }
    } else {
      if (state_ == csStarted) {
        try {
          DoStop();
        } catch (...) {
        }
        state_ = csStopped;
      }
      if (state_ == csStopped) {
        try {
          DoDeactivate();
        } catch (...) {
        }
        state_ = csInactive;
      }
    }
  }
  void Activate() { SetActive(true); }
  void Deactivate() { SetActive(false); }

  void CheckStarted() {
    if (state_ != csStarted)
      throw EqrStateComponentException(this, "This component must be started when performing this operation.");
  }

  virtual void AddNotifyLink(StateComponent*) {}
  virtual void RemoveNotifyLink(StateComponent*) {}
  virtual void GetStatisticsNames(TqrStrings&) {}
  virtual void GetStatisticsValues(TqrStrings&) {}
  virtual void ResetStatistics() {}
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  virtual void DoStart() {}
  virtual void DoStop() {}
  virtual bool ReportsUptime() { return false; }
  IqrExceptionLog* GetEventLog() const { return nullptr; }

 private:
  std::string name_;
  uint8_t state_ = csInactive;
};

}  // namespace qr::contract_detail
