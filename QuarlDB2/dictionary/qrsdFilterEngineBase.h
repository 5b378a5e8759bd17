// Filter engines: the objects that test a cursor's records against a filter.
//
// The server makes an engine from a filter descriptor for one cursor: the
// engine class is the descriptor's class name with "Descriptor" replaced by
// "Engine", found in the filter-engine family (CreateForDescriptor).  The
// engine reads the fields of the records it tests through the cursor's
// fields source.
//
// States: an engine starts inactive (it accepts every record), is switched
// by Activate / Deactivate with a filter handle, is cloned for a duplicated
// cursor and ends with Remove or with its cursor.  A filter handle names one
// filter's engine (qrFilterHandle); handle 0 means "this engine" (or every
// engine of a hub).  Handles are compared, never followed, so a stale or
// foreign handle answers `qrErrInvalidFilterHandle` (10050) "Filter handle is invalid".
//
// Engines belong to one cursor and are used under its session lock.
#pragma once

#include "dictionary/qrsdFilterDescriptorBase.h"
#include <cstdint>

namespace qr {

class IqrFieldsSource;

QR_DECLARE_EXCEPTION(EqrBaseFilterEngineException, EqrBaseRegisterableEngineException);

class TqrBaseFilterEngine;
using TqrFilterHandle = uintptr_t;
inline TqrFilterHandle qrFilterHandle(const TqrBaseFilterEngine* engine) {
  return reinterpret_cast<TqrFilterHandle>(engine);
}

class TqrBaseFilterEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseFilterEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseFilterEngineException;

  virtual bool GetActive() const { return active_; }
  virtual void SetActive(bool active) { active_ = active; }
  // The second half of construction: keeps the fields source (not owned; it
  // outlives the engine).
  virtual void Create(const TqrBaseFilterDescriptor* descriptor, IqrFieldsSource* source);
  // A new engine of the same filter over another fields source, with the
  // same active flag.
  virtual TqrBaseFilterEngine* Clone(IqrFieldsSource* source) const;
  // A new descriptor of this filter, owned by the caller.
  virtual TqrBaseFilterDescriptor* GetDescriptor() const = 0;
  virtual bool MatchRecord(const uint8_t* record) = 0;
  // Frees the engine of handle; variable holds the engine the cursor keeps
  // (this one) and receives what remains.  `qrErrInvalidFilterHandle` (10050) for another handle.
  [[nodiscard]] virtual int32_t Remove(TqrFilterHandle handle, TqrBaseFilterEngine*& variable);
  [[nodiscard]] virtual int32_t Activate(TqrFilterHandle handle);
  [[nodiscard]] virtual int32_t Deactivate(TqrFilterHandle handle);
  virtual TqrBaseFilterEngine* GetEngine() { return this; }
  virtual bool IsLocallyActive() const { return active_; }
  virtual bool IsNotLocallyActive() const { return !IsLocallyActive(); }

  IqrFieldsSource* GetFieldsSource() const { return source_; }

  // The engine of the descriptor's class; EqrBaseFilterEngineException `qrErrUnsupportedEngine` (15503)
  // "Unknown Filter engine: "<name>"" when none is registered.  The caller
  // owns the engine and still owns the descriptor.
  static TqrBaseFilterEngine* CreateForDescriptor(const TqrBaseFilterDescriptor& descriptor, IqrFieldsSource* source);

 protected:
  [[nodiscard]] int32_t Switch(TqrFilterHandle handle, bool active);

 private:
  bool active_ = false;
  IqrFieldsSource* source_ = nullptr;
};

}  // namespace qr
