// Filter hubs: several filters of one cursor combined into one.
//
// A cursor holds a single filter engine.  When a second filter is added the
// cursor replaces its engine by a hub holding both; removing filters
// collapses the hub again into the one engine left, or into nothing.  A
// record passes a hub when every engine accepts it (the first refusal ends
// the walk).  Descriptor hubs carry the filters of a hub when a cursor is
// described; they cannot travel (Save answers `qrErrNotSupported` (12289)).
//
// A hub frees its engines (descriptors) last first and never holds one
// twice.
#pragma once

#include "dictionary/owned_item_list.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include <cstdint>

namespace qr {

QR_DECLARE_EXCEPTION(EqrFilterDescriptorHubException, EqrBaseFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrFilterEngineHubException, EqrBaseFilterEngineException);

class TqrFilterDescriptorHub : public TqrBaseFilterDescriptor {
  QR_CLASS_WITH_FACTORY(TqrFilterDescriptorHub, TqrBaseFilterDescriptor,
                        []() -> TqrObject* { return create<TqrFilterDescriptorHub>(); })
 public:
  using ExceptionType = EqrFilterDescriptorHubException;
  // Appends; the hub owns the descriptor from then on.
  void AddDescriptor(TqrBaseFilterDescriptor* descriptor);
  TqrBaseFilterDescriptor* GetDescriptor(int32_t index) const { return descriptors_.at(static_cast<size_t>(index)); }
  int32_t GetCount() const { return static_cast<int32_t>(descriptors_.size()); }
  void BeforeDestruction() override;

 private:
  TqrOwnedItemList<TqrBaseFilterDescriptor> descriptors_;
};

class TqrFilterEngineHub : public TqrBaseFilterEngine {
  QR_CLASS_WITH_FACTORY(TqrFilterEngineHub, TqrBaseFilterEngine,
                        []() -> TqrObject* { return create<TqrFilterEngineHub>(); })
 public:
  using ExceptionType = EqrFilterEngineHubException;
  // From a TqrFilterDescriptorHub: one engine per descriptor, in order.
  void Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) override;
  // A hub over the first engine's fields source holding both engines (the
  // hub owns them from then on).
  static TqrFilterEngineHub* CreateForEngines(TqrBaseFilterEngine* first, TqrBaseFilterEngine* second);
  // Appends; the hub owns the engine from then on.
  void AddEngine(TqrBaseFilterEngine* engine);
  int32_t GetCount() const { return static_cast<int32_t>(engines_.size()); }
  TqrBaseFilterEngine* GetEngineAt(int32_t index) const { return engines_.at(static_cast<size_t>(index)); }

  bool GetActive() const override;
  TqrBaseFilterEngine* Clone(IqrFieldsSource* source) const override;
  TqrBaseFilterDescriptor* GetDescriptor() const override;
  bool MatchRecord(const uint8_t* record) override;
  [[nodiscard]] int32_t Remove(TqrFilterHandle handle, TqrBaseFilterEngine*& variable) override;
  [[nodiscard]] int32_t Activate(TqrFilterHandle handle) override;
  [[nodiscard]] int32_t Deactivate(TqrFilterHandle handle) override;
  TqrBaseFilterEngine* GetEngine() override;
  bool IsLocallyActive() const override;
  bool IsNotLocallyActive() const override;
  void BeforeDestruction() override;

 private:
  [[nodiscard]] int32_t SwitchEngines(TqrFilterHandle handle, bool active);
  void FreeEngines();
  TqrOwnedItemList<TqrBaseFilterEngine> engines_;
};

}  // namespace qr
