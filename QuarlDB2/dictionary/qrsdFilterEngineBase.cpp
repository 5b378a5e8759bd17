/*
 * Makes filter engines from descriptors and gives them default switching, cloning and removal.
 * CreateForDescriptor turns the descriptor's class name into an engine class, makes the object by
 * its factory and then calls the virtual Create, so an engine is ready only after both steps.
 * Clone takes the same path through a temporary descriptor.
 */
#include "dictionary/qrsdFilterEngineBase.h"

#include "foundation/consistency_check.h"

namespace qr {

void TqrBaseFilterEngine::Create(const TqrBaseFilterDescriptor*, IqrFieldsSource* source) { source_ = source; }

TqrBaseFilterEngine* TqrBaseFilterEngine::CreateForDescriptor(const TqrBaseFilterDescriptor& descriptor,
                                                              IqrFieldsSource* source) {
  const std::string name = qrDescriptorToEngineName(descriptor.ClassName());
  const ClassInfo& cls = qrFindEngineClass<TqrBaseFilterEngine>(name, "Filter");
  if (!cls.factory || !cls.InheritsFrom(StaticClass()))
    throw EqrBaseFilterEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {"Filter", name});
  qrOwned<TqrBaseFilterEngine> engine(static_cast<TqrBaseFilterEngine*>(cls.factory()));
  // If Create raises, the engine is still owned here and is freed.
  engine->Create(&descriptor, source);
  return engine.release();
}

TqrBaseFilterEngine* TqrBaseFilterEngine::Clone(IqrFieldsSource* source) const {
  qrOwned<TqrBaseFilterDescriptor> descriptor(GetDescriptor());
  TqrBaseFilterEngine* engine = CreateForDescriptor(*descriptor, source);
  // A new engine starts inactive and its descriptor carries no flag, so the state is copied
  // separately.
  engine->SetActive(GetActive());
  return engine;
}

int32_t TqrBaseFilterEngine::Remove(TqrFilterHandle handle, TqrBaseFilterEngine*& variable) {
  if (handle != qrFilterHandle(this)) return qrErrInvalidFilterHandle;
  QR_CHECK(variable == this, "qrsdFilterEngineBase");
  variable = nullptr;
  // The object is gone after this call, so variable is cleared before it and no member may be used
  // after it.
  qr::free(this);
  return 0;
}

int32_t TqrBaseFilterEngine::Switch(TqrFilterHandle handle, bool active) {
  // Handle 0 is accepted here as this engine, while Remove refuses it.
  if (handle != 0 && handle != qrFilterHandle(this)) return qrErrInvalidFilterHandle;
  SetActive(active);
  return 0;
}

int32_t TqrBaseFilterEngine::Activate(TqrFilterHandle handle) { return Switch(handle, true); }

int32_t TqrBaseFilterEngine::Deactivate(TqrFilterHandle handle) { return Switch(handle, false); }

}  // namespace qr
