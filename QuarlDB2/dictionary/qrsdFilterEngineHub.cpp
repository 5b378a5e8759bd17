/*
 * Combines several filters so that a cursor can use them as one. Calls on the engine hub fan out
 * over its owned list: MatchRecord ends at the first refusal, SwitchEngines at the first engine
 * that accepts a nonzero handle, and Remove can put the last engine in the hub's place. Clone and
 * GetDescriptor rebuild the list in order through the members' own virtual methods, so a hub
 * inside a hub is carried along.
 */
#include "dictionary/qrsdFilterEngineHub.h"

#include <algorithm>

#include "foundation/consistency_check.h"

namespace qr {

namespace {
constexpr const char* kModule = "qrsdFilterEngineHub";
}  // namespace

// ---- descriptor hub ------------------------------------------------------------

void TqrFilterDescriptorHub::AddDescriptor(TqrBaseFilterDescriptor* descriptor) {
  // The same pointer held twice would be freed twice when the list is cleared.
  QR_CHECK(descriptor && std::find(descriptors_.begin(), descriptors_.end(), descriptor) == descriptors_.end(), kModule);
  descriptors_.Add(qrOwned<TqrBaseFilterDescriptor>(descriptor));
}

void TqrFilterDescriptorHub::BeforeDestruction() {
  // The list is emptied before the base starts its own part of the teardown.
  descriptors_.Clear();
  TqrBaseFilterDescriptor::BeforeDestruction();
}

// ---- engine hub ------------------------------------------------------------------

void TqrFilterEngineHub::Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source) {
  TqrBaseFilterEngine::Create(descriptor, source);
  if (!descriptor) return;
  QR_CHECK(descriptor->Is<TqrFilterDescriptorHub>(), kModule);
  const auto* hub = static_cast<const TqrFilterDescriptorHub*>(descriptor);
  // Going through CreateForDescriptor lets hubs nest: a TqrFilterDescriptorHub in the list gives a
  // TqrFilterEngineHub here. If one descriptor fails, the engines already added belong to this hub
  // and are freed with it.
  for (int32_t i = 0; i < hub->GetCount(); ++i) AddEngine(CreateForDescriptor(*hub->GetDescriptor(i), source));
}

TqrFilterEngineHub* TqrFilterEngineHub::CreateForEngines(TqrBaseFilterEngine* first, TqrBaseFilterEngine* second) {
  qrOwned<TqrFilterEngineHub> hub(create<TqrFilterEngineHub>());
  // The qualified call stores the fields source and nothing else; the engines come ready made and
  // are added below.
  hub->TqrBaseFilterEngine::Create(nullptr, first->GetFieldsSource());
  hub->AddEngine(first);
  hub->AddEngine(second);
  return hub.release();
}

void TqrFilterEngineHub::AddEngine(TqrBaseFilterEngine* engine) {
  // A hub that held itself would make MatchRecord call itself without end.
  QR_CHECK(engine && engine != this && std::find(engines_.begin(), engines_.end(), engine) == engines_.end(),
           kModule);
  engines_.Add(qrOwned<TqrBaseFilterEngine>(engine));
}

bool TqrFilterEngineHub::GetActive() const {
  // Answered from the members, so an empty hub is inactive. SetActive still writes the inherited
  // flag, but the hub's own answers do not read it.
  return std::any_of(engines_.begin(), engines_.end(), [](const TqrBaseFilterEngine* e) { return e->GetActive(); });
}

TqrBaseFilterEngine* TqrFilterEngineHub::Clone(IqrFieldsSource* source) const {
  QR_CHECK(ClassType().factory != nullptr, kModule);
  qrOwned<TqrFilterEngineHub> hub(static_cast<TqrFilterEngineHub*>(ClassType().factory()));
  hub->TqrBaseFilterEngine::Create(nullptr, source);
  for (const TqrBaseFilterEngine* e : engines_) {
    // The member's own Clone binds the copy to the new source and keeps its active state, so a mix
    // of active and inactive filters survives the copy.
    qrOwned<TqrBaseFilterEngine> copy(e->Clone(source));
    hub->AddEngine(copy.get());
    copy.release();
  }
  return hub.release();
}

TqrBaseFilterDescriptor* TqrFilterEngineHub::GetDescriptor() const {
  qrOwned<TqrFilterDescriptorHub> hub(create<TqrFilterDescriptorHub>());
  for (const TqrBaseFilterEngine* e : engines_) {
    qrOwned<TqrBaseFilterDescriptor> d(e->GetDescriptor());
    hub->AddDescriptor(d.get());
    d.release();
  }
  return hub.release();
}

bool TqrFilterEngineHub::MatchRecord(const uint8_t* record) {
  // The hub's own flag is not asked: each engine knows whether it filters.
  for (TqrBaseFilterEngine* e : engines_)
    if (!e->MatchRecord(record)) return false;
  // Also reached when the list is empty: a hub without engines accepts the record.
  return true;
}

int32_t TqrFilterEngineHub::Remove(TqrFilterHandle handle, TqrBaseFilterEngine*& variable) {
  // The hub's own handle removes the whole hub together with the engines it owns.
  if (handle == qrFilterHandle(this)) return TqrBaseFilterEngine::Remove(handle, variable);
  auto it = std::find_if(engines_.begin(), engines_.end(),
                         [&](const TqrBaseFilterEngine* e) { return qrFilterHandle(e) == handle; });
  if (it == engines_.end()) return qrErrInvalidFilterHandle;
  QR_CHECK(variable == this, kModule);
  engines_.Remove(static_cast<size_t>(std::distance(engines_.begin(), it)));
  // With engines A and B, removing A leaves one: Take(0) moves B out of the list into variable, so
  // B outlives the hub that is freed next. With three engines two remain, and variable keeps
  // pointing at the hub. After the free no member may be used.
  if (engines_.size() <= 1) {
    // A hub of one collapses into that engine, a hub of none into nothing.
    variable = engines_.empty() ? nullptr : engines_.Take(0).release();
    qr::free(this);
  }
  return 0;
}

int32_t TqrFilterEngineHub::SwitchEngines(TqrFilterHandle handle, bool active) {
  // Starts as a refusal, so an empty hub answers an invalid handle. For handle 0 the walk does not
  // stop early and the answer is that of the last engine.
  int32_t result = qrErrInvalidFilterHandle;
  for (TqrBaseFilterEngine* e : engines_) {
    // A nested hub passes the handle on to its own members, so a filter inside it can be switched
    // from the outer hub. An engine that does not know the handle answers an error and the walk
    // goes on.
    result = active ? e->Activate(handle) : e->Deactivate(handle);
    if (handle != 0 && result == 0) break;
  }
  return result;
}

int32_t TqrFilterEngineHub::Activate(TqrFilterHandle handle) { return SwitchEngines(handle, true); }

int32_t TqrFilterEngineHub::Deactivate(TqrFilterHandle handle) { return SwitchEngines(handle, false); }

TqrBaseFilterEngine* TqrFilterEngineHub::GetEngine() {
  TqrBaseFilterEngine* result = nullptr;
  // The last member decides, and a nested hub looks into its own list in turn; an empty hub
  // answers null.
  for (TqrBaseFilterEngine* e : engines_) result = e->GetEngine();
  return result;
}

bool TqrFilterEngineHub::IsLocallyActive() const {
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const TqrBaseFilterEngine* e) { return e->IsLocallyActive(); });
}

bool TqrFilterEngineHub::IsNotLocallyActive() const {
  // Not the negation of IsLocallyActive: with one engine on and another off both answer true, and
  // for an empty hub both answer false.
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const TqrBaseFilterEngine* e) { return e->IsNotLocallyActive(); });
}

void TqrFilterEngineHub::FreeEngines() { engines_.Clear(); }

void TqrFilterEngineHub::BeforeDestruction() {
  FreeEngines();
  TqrBaseFilterEngine::BeforeDestruction();
}

}  // namespace qr
