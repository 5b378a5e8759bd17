/*
 * Exercises the registries that let a program find an engine or descriptor class by name.
 * Registering a class files it in the registry of the family it derives from, and lookups search
 * that family alone. A family's registry is created by its first registration and freed by the
 * last unregister. The registries outlive a single test, so each test unregisters what it
 * registered and the next one can start from an empty family.
 */
#include "foundation/engine_registry.h"
#include <gtest/gtest.h>

using namespace qr;

namespace {

// qrFindEngineClass raises the ExceptionType that the family class names, so a failed search for a
// filter engine can be caught as this type.
QR_DECLARE_ENGINE_EXCEPTION(EqrTestFilterEngineException, EqrBaseRegisterableEngineException);

// A family with its own registry, and two members.
class TqrTestFilterEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrTestFilterEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrTestFilterEngineException;
};
class TqrCallbackFilterEngine : public TqrTestFilterEngine {
  QR_CLASS(TqrCallbackFilterEngine, TqrTestFilterEngine)
};
class TqrExpressionFilterEngine : public TqrTestFilterEngine {
  QR_CLASS(TqrExpressionFilterEngine, TqrTestFilterEngine)
};
// Not registered by these tests: its class name alone serves as input for
// qrDescriptorToEngineName.
class TqrCallbackFilterDescriptor : public TqrBaseRegisterableDescriptor {
  QR_CLASS(TqrCallbackFilterDescriptor, TqrBaseRegisterableDescriptor)
};

// A second family: its registry is separate.
class TqrTestKeyEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrTestKeyEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
};
class TqrTestStringKeyEngine : public TqrTestKeyEngine {
  QR_CLASS(TqrTestStringKeyEngine, TqrTestKeyEngine)
};

// A descriptor family.
class TqrTestItem : public TqrBaseRegisterableDescriptor {
  QR_CLASS(TqrTestItem, TqrBaseRegisterableDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
};
class TqrTestFieldDescriptor : public TqrTestItem {
  QR_CLASS(TqrTestFieldDescriptor, TqrTestItem)
};

using R = TqrBaseRegisterableEngine;

}  // namespace

TEST(EngineRegistry, CaseInsensitiveLookupPerFamily) {
  R::RegisterEngine<TqrCallbackFilterEngine>();
  R::RegisterEngine<TqrExpressionFilterEngine>();
  R::RegisterEngine<TqrTestStringKeyEngine>();
  EXPECT_EQ(R::LookupEngineClass<TqrTestFilterEngine>("tqrcallbackfilterengine"),
            &TqrCallbackFilterEngine::StaticClass());
  EXPECT_EQ(R::LookupEngineClass<TqrTestFilterEngine>("TqrTestStringKeyEngine"), nullptr) << "another family";
  EXPECT_EQ(R::LookupEngineClass<TqrTestKeyEngine>("TQRTESTSTRINGKEYENGINE"), &TqrTestStringKeyEngine::StaticClass());
  // The two filter engines count here; the string key engine went into the other family's
  // registry.
  EXPECT_EQ((*TqrTestFilterEngine::GetRegistry())->Count(), 2u);
  R::UnregisterEngine<TqrCallbackFilterEngine>();
  R::UnregisterEngine<TqrExpressionFilterEngine>();
  R::UnregisterEngine<TqrTestStringKeyEngine>();
}

TEST(EngineRegistry, LastUnregisterFreesTheRegistry) {
  // GetRegistry returns the address of the family's registry pointer, so the value behind it is
  // null while nothing is registered. This relies on the earlier filter test having cleaned up.
  EXPECT_EQ(*TqrTestFilterEngine::GetRegistry(), nullptr);
  EXPECT_EQ(R::LookupEngineClass<TqrTestFilterEngine>("TqrCallbackFilterEngine"), nullptr);
  R::RegisterEngine<TqrCallbackFilterEngine>();
  EXPECT_NE(*TqrTestFilterEngine::GetRegistry(), nullptr);
  R::UnregisterEngine<TqrCallbackFilterEngine>();
  EXPECT_EQ(*TqrTestFilterEngine::GetRegistry(), nullptr);
  EXPECT_EQ(R::LookupEngineClass<TqrTestFilterEngine>("TqrCallbackFilterEngine"), nullptr);
  R::UnregisterEngine<TqrCallbackFilterEngine>();  // nothing registered: nothing happens
}

TEST(EngineRegistry, DuplicatesAndTheBasesOwnRegistry) {
  R::RegisterEngine<TqrCallbackFilterEngine>();
  try {
    // The string list behind the registry refuses the second entry, and the first one stays.
    R::RegisterEngine<TqrCallbackFilterEngine>();
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  // A single unregister empties the registry, which shows that the refused duplicate left nothing
  // behind.
  R::UnregisterEngine<TqrCallbackFilterEngine>();
  EXPECT_EQ(*TqrTestFilterEngine::GetRegistry(), nullptr);
  // The base classes have no family registry of their own, so registering or looking up with the
  // base itself as the family fails an assertion.
  EXPECT_THROW(R::RegisterEngine<TqrBaseRegisterableEngine>(), EAssertionFailed);
  EXPECT_THROW(TqrBaseRegisterableDescriptor::LookupDescriptorClass<TqrBaseRegisterableDescriptor>("x"),
               EAssertionFailed);
}

TEST(EngineRegistry, DescriptorNamesTheEngineOrTheUnknownEngineError) {
  EXPECT_EQ(qrDescriptorToEngineName("TqrCallbackFilterDescriptor"), "TqrCallbackFilterEngine");
  // Each "descriptor" is replaced whatever its case, not just one at the end: DESCRIPTOR and
  // descriptor both become Engine and the x between them stays.
  EXPECT_EQ(qrDescriptorToEngineName("TqrDESCRIPTORxdescriptor"), "TqrEnginexEngine");
  EXPECT_EQ(qrDescriptorToEngineName("TqrFulltextDescriptor", "TableEngine"), "TqrFulltextTableEngine");

  const std::string name = qrDescriptorToEngineName(TqrCallbackFilterDescriptor::StaticClass().Name());
  try {
    // Nothing is registered yet, so this raises; the error text is built from the kind "Filter"
    // and the name searched for.
    qrFindEngineClass<TqrTestFilterEngine>(name, "Filter");
    FAIL();
  } catch (const EqrTestFilterEngineException& e) {
    EXPECT_EQ(e.ErrorCode, 15503);
    EXPECT_EQ(e.GetErrorText(), "Unknown Filter engine: \"TqrCallbackFilterEngine\"");
  }
  R::RegisterEngine<TqrCallbackFilterEngine>();
  EXPECT_EQ(&qrFindEngineClass<TqrTestFilterEngine>(name, "Filter"), &TqrCallbackFilterEngine::StaticClass());
  R::UnregisterEngine<TqrCallbackFilterEngine>();
}

TEST(DescriptorRegistry, AliasesAreRemovedTogether) {
  using D = TqrBaseRegisterableDescriptor;
  D::RegisterDescriptor<TqrTestFieldDescriptor>();
  // The same class gets a second entry under an alias, beside the one under its class name.
  D::RegisterDescriptor<TqrTestFieldDescriptor>("FieldDesc");
  EXPECT_EQ(D::LookupDescriptorClass<TqrTestItem>("fielddesc"), &TqrTestFieldDescriptor::StaticClass());
  EXPECT_EQ(D::LookupDescriptorClass<TqrTestItem>("TqrTestFieldDescriptor"), &TqrTestFieldDescriptor::StaticClass());
  // Aliases are compared without case too, so this one collides with "FieldDesc".
  EXPECT_THROW(D::RegisterDescriptor<TqrTestFieldDescriptor>("FIELDDESC"), EStringListError);
  // Unregistering goes by class, not by name: one call removes both entries and thereby frees the
  // registry.
  D::UnregisterDescriptor<TqrTestFieldDescriptor>();
  EXPECT_EQ(D::LookupDescriptorClass<TqrTestItem>("FieldDesc"), nullptr);
  EXPECT_EQ(*TqrTestItem::GetRegistry(), nullptr);
}
