// The minimal component base the engine's components stand on.
//
// A component has an owner that frees it, a name, and state flags (loading,
// designing, updating, destroying).  Owning is a tree: an owner frees the
// components it owns, the last first, after its own BeforeDestruction steps
// and before any destructor runs, so owned components still see a whole
// owner.  A component freed on its own leaves its owner's list.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The application's handler for failures that nobody up the call chain can
// take (a component activated while it is being loaded for a design tool);
// without one they are dropped.
extern std::function<void(std::exception_ptr)> qrApplicationHandleException;

class TPersistent : public TqrObject {
  QR_CLASS(TPersistent, TqrObject)
};

enum TComponentStateFlag : uint32_t {
  csLoading = 1,
  csDesigning = 2,
  csUpdating = 4,
  csDestroying = 8,
};

class TComponent : public TPersistent {
  QR_CLASS(TComponent, TPersistent)
 public:
  // Registers with the owner, which then frees this component.
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  // Marks the component as destroying, then frees the owned components, the
  // last first.  Descendants run their own steps before calling it.
  void BeforeDestruction() override;

  TComponent* Owner() const { return owner_; }
  std::string_view Name() const { return name_; }
  virtual void SetName(std::string_view name) { name_ = name; }

  size_t ComponentCount() const { return components_.size(); }
  TComponent* Components(size_t i) const { return components_[i]; }

  uint32_t ComponentState() const { return state_; }
  bool IsLoading() const { return state_ & csLoading; }
  bool IsDesigning() const { return state_ & csDesigning; }
  bool IsUpdating() const { return state_ & csUpdating; }
  bool IsDestroying() const { return state_ & csDestroying; }

  // Design mode, for the tools that edit components.
  void SetDesigning(bool value);
  void Updating() { state_ |= csUpdating; }
  void Updated() { state_ &= ~uint32_t{csUpdating}; }
  // Marks the component as being streamed in; Loaded ends that.
  void Loading() { state_ |= csLoading; }
  // Runs after the component was streamed in: clears the loading flag.
  virtual void Loaded();

 private:
  void FreeComponents();

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
  uint32_t state_ = 0;
};

}  // namespace qr
