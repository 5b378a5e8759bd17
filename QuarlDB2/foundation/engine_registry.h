// Engine registries: how engines and descriptors are found by name.
//
// A table's dictionary stores names; engine modules register their classes
// at start-up (qrRegister<Subsystem>) and remove them at shut-down, so a
// lookup only finds engines whose modules are part of the program.  Each
// family (filter engines, key engines, dictionary items, ...) has its own
// registry: the family's base class declares QR_ENGINE_FAMILY_REGISTRY, and
// classes below it that do not declare their own share it.  The registry
// bases themselves have none; using them directly fails a consistency check.
//
// Registration happens on one thread while modules start and stop; lookups
// later only read, so no lock guards the registries.
//
// An engine is found from its descriptor: the descriptor's class name with
// every "Descriptor" (any case) replaced by "Engine" (qrDescriptorToEngineName),
// looked up in the family's registry (qrFindEngineClass); a missing class
// raises the family's exception `qrErrUnsupportedEngine` (15503) "Unknown <family> engine: "<name>"".
#pragma once

#include "foundation/class_registry.h"
#include "foundation/component.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllExceptions.h"
#include <string>
#include <string_view>

// Gives a family base class its own registry.
#define QR_ENGINE_FAMILY_REGISTRY                            \
 public:                                                     \
  static ::qr::TqrClassRegistry** GetRegistry() {            \
    static ::qr::TqrClassRegistry* registry = nullptr;       \
    return &registry;                                        \
  }                                                          \
                                                             \
 private:

namespace qr {

class TqrBaseRegisterableEngine : public TqrPersistent {
  QR_CLASS(TqrBaseRegisterableEngine, TqrPersistent)
 public:
  using ExceptionType = EqrBaseRegisterableEngineException;

  // The family's registry variable; the base has no registry.
  static TqrClassRegistry** GetRegistry() { qrAssertionFailed("engine_registry", __LINE__); }

  // Adds C under its class name to its family's registry, creating the
  // registry when needed; a name already there raises EStringListError.
  template <class C>
  static void RegisterEngine() {
    qrRegistryAdd(*C::GetRegistry(), C::StaticClass().Name(), C::StaticClass());
  }
  // Removes every entry of C; frees the registry when it became empty.
  template <class C>
  static void UnregisterEngine() {
    qrRegistryRemoveClass(*C::GetRegistry(), C::StaticClass());
  }
  // The class registered under name in Family's registry, or null.
  template <class Family>
  static const ClassInfo* LookupEngineClass(std::string_view name) {
    return qrRegistryFind(*Family::GetRegistry(), name);
  }
};

class TqrBaseRegisterableDescriptor : public TqrPersistent {
  QR_CLASS(TqrBaseRegisterableDescriptor, TqrPersistent)
 public:
  using ExceptionType = EqrBaseRegisterableDescriptorException;

  static TqrClassRegistry** GetRegistry() { qrAssertionFailed("engine_registry", __LINE__); }

  // Adds C under name, or under its class name when name is empty; a class
  // may be registered under several names.
  template <class C>
  static void RegisterDescriptor(std::string_view name = {}) {
    qrRegistryAdd(*C::GetRegistry(), name.empty() ? C::StaticClass().Name() : name, C::StaticClass());
  }
  // Removes C under all its names; frees the registry when it became empty.
  template <class C>
  static void UnregisterDescriptor() {
    qrRegistryRemoveClass(*C::GetRegistry(), C::StaticClass());
  }
  template <class Family>
  static const ClassInfo* LookupDescriptorClass(std::string_view name) {
    return qrRegistryFind(*Family::GetRegistry(), name);
  }
};

// The descriptor's class name with every "Descriptor" (any case) replaced by
// engineWord ("Engine"; the full-text families use "TableEngine" and
// "CursorEngine").
std::string qrDescriptorToEngineName(std::string_view descriptorClassName, std::string_view engineWord = "Engine");
// name with every occurrence of word (any case) replaced by replacement;
// the full-text cursor engines are named after their table engines so.
std::string qrReplaceEngineWord(std::string_view name, std::string_view word, std::string_view replacement);

// The class of Family's registry named engineName; raises
// Family::ExceptionType with `qrErrUnsupportedEngine` (15503) and "Unknown <familyWord> engine: "<name>""
// when there is none.
template <class Family>
const ClassInfo& qrFindEngineClass(std::string_view engineName, std::string_view familyWord) {
  if (const ClassInfo* c = TqrBaseRegisterableEngine::LookupEngineClass<Family>(engineName)) return *c;
  throw typename Family::ExceptionType(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {familyWord, engineName});
}

}  // namespace qr
