/*
 * Puts the classes for default values, validations, referential integrity and filters into the
 * dictionary's class registries, and takes them out again. The classes are grouped as type lists,
 * and each list expands at compile time into one registry call per class. Descriptors and engines
 * go to separate registries, so most rules appear once in a descriptor list and once in an engine
 * list. Registering and unregistering walk the same lists, so a class added to a list takes part
 * in both.
 */
#include "dictionary/rules_registration.h"
#include "dictionary/default_value_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdFilterEngineCallback.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/qrsdValidationEngine.h"
#include "dictionary/validation_descriptors.h"

namespace qr {

namespace {

template <class... C>
struct Descriptors {
  // The comma fold makes one call per class, left to right: Descriptors<A, B>::Register()
  // registers A, then B.
  static void Register() { (TqrBaseRegisterableDescriptor::RegisterDescriptor<C>(), ...); }
  static void Unregister() { (TqrBaseRegisterableDescriptor::UnregisterDescriptor<C>(), ...); }
};

template <class... C>
struct Engines {
  // Same expansion as in Descriptors, but through TqrBaseRegisterableEngine, so a descriptor class
  // put in this list would land in the wrong registry.
  static void Register() { (TqrBaseRegisterableEngine::RegisterEngine<C>(), ...); }
  static void Unregister() { (TqrBaseRegisterableEngine::UnregisterEngine<C>(), ...); }
};

using RuleDescriptors =
    Descriptors<TqrConstDefaultValueDescriptor, TqrCurrentDateTimeDefaultValueDescriptor,
                TqrCurrentUserDefaultValueDescriptor, TqrAutoGuidDefaultValueDescriptor, TqrEmptyDefaultValueDescriptor,
                TqrMinMaxValidationDescriptor, TqrNoChangeValidationDescriptor, TqrSqlCheckValidationDescriptor,
                TqrFieldValidationsDescriptor, TqrFieldsValidationsDescriptor>;

using DefaultValueEngines =
    Engines<TqrConstDefaultValueEngine, TqrCurrentDateTimeDefaultValueEngine, TqrCurrentUserDefaultValueEngine,
            TqrAutoGuidDefaultValueEngine, TqrEmptyDefaultValueEngine>;

using ValidationEngines =
    Engines<TqrFieldsValidationsEngine, TqrFieldValidationsEngine, TqrMinMaxValidationEngine,
            TqrNoChangeValidationEngine, TqrNotNullValidationEngine, TqrSqlCheckValidationEngine>;

using FilterDescriptors = Descriptors<TqrCallbackFilterDescriptor, TqrSimpleExpressionFilterDescriptor,
                                      TqrFilterDescriptorHub, TqrSqlFilterDescriptor>;
using FilterEngines =
    Engines<TqrCallbackFilterEngine, TqrSimpleExpressionFilterEngine, TqrFilterEngineHub, TqrSqlFilterEngine>;

}  // namespace

void qrRegisterDictionaryRules() {
  RuleDescriptors::Register();
  // Streams of older programs name the field list by its former name.
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrFieldValidationsDescriptor>("TqrValidationsDescriptor");
  qrRegisterRefIntegrityDescriptors();
  FilterDescriptors::Register();
  FilterEngines::Register();
  DefaultValueEngines::Register();
  ValidationEngines::Register();
}

// Takes the groups in the reverse order of registration, engines before the filter and rule
// descriptors. Within a group the order stays that of the list.
void qrUnregisterDictionaryRules() {
  ValidationEngines::Unregister();
  DefaultValueEngines::Unregister();
  FilterEngines::Unregister();
  FilterDescriptors::Unregister();
  qrUnregisterRefIntegrityDescriptors();
  RuleDescriptors::Unregister();
}

}  // namespace qr
