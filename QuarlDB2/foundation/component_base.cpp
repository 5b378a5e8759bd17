#include "foundation/component_base.h"
#include <algorithm>

namespace qr {

std::function<void(std::exception_ptr)> qrApplicationHandleException;

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Reached without BeforeDestruction only when construction failed part way
  // or an owned component's BeforeDestruction refused; free quietly then.
  while (!components_.empty()) {
    TComponent* c = components_.back();
    components_.pop_back();
    c->owner_ = nullptr;
    try {
      qr::free(c);
    } catch (...) {
    }
  }
  if (owner_) {
    auto& siblings = owner_->components_;
    auto it = std::find(siblings.rbegin(), siblings.rend(), this);
    if (it != siblings.rend()) siblings.erase(std::next(it).base());
  }
}

void TComponent::BeforeDestruction() {
  state_ |= csDestroying;
  FreeComponents();
}

void TComponent::FreeComponents() {
  while (!components_.empty()) qr::free(components_.back());  // its destructor leaves the list
}

void TComponent::SetDesigning(bool value) {
  if (value)
    state_ |= csDesigning;
  else
    state_ &= ~uint32_t{csDesigning};
}

void TComponent::Loaded() { state_ &= ~uint32_t{csLoading}; }

}  // namespace qr
