// Engine lookup by descriptor and the special-engine table.
#include "mapping/qrsdFieldMapperEngineBase.h"
#include <array>

namespace qr {

namespace {

// The braces start every slot at null, which means that the type has no special engine. Slots
// point to class information and own nothing.
std::array<const ClassInfo*, qrFieldTypeCount> g_special{};

// Turns the descriptor's class name into an engine name, such as TqrRecordMapperDescriptor into
// TqrRecordMapperEngine, and finds that class in the family's registry. The object comes straight
// from the factory, so the caller must still run Create on it.
template <class Family>
Family* NewEngine(std::string_view descriptorClass, std::string_view familyWord) {
  const std::string name = qrDescriptorToEngineName(descriptorClass);
  const ClassInfo& cls = qrFindEngineClass<Family>(name, familyWord);
  // Catches a class that is registered but cannot be instantiated or belongs to another family;
  // without it the factory call or the cast below would be invalid.
  if (!cls.factory || !cls.InheritsFrom(Family::StaticClass()))
    throw typename Family::ExceptionType(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {familyWord, name});
  return static_cast<Family*>(cls.factory());
}

}  // namespace

// The descriptor's run-time class picks the engine, so a derived descriptor gets its own engine
// without any change here. If Create throws, the owner frees the half-built engine.
TqrBaseRecordMapperEngine* TqrBaseRecordMapperEngine::CreateForDescriptor(TqrBaseRecordMapperDescriptor* descriptor,
                                                                          TqrAbstractCursor* sourceCursor,
                                                                          TqrAbstractCursor* targetCursor) {
  qrOwned<TqrBaseRecordMapperEngine> e(NewEngine<TqrBaseRecordMapperEngine>(descriptor->ClassName(), "RecordMapper"));
  e->Create(descriptor, sourceCursor, targetCursor);
  return e.release();
}

TqrBaseFieldMapperEngine* TqrBaseFieldMapperEngine::CreateForDescriptor(TqrFieldMapperDescriptor* descriptor,
                                                                        TqrAbstractCursor* sourceCursor,
                                                                        TqrAbstractCursor* targetCursor) {
  qrOwned<TqrBaseFieldMapperEngine> e(NewEngine<TqrBaseFieldMapperEngine>(descriptor->ClassName(), "FieldMapper"));
  e->Create(descriptor, sourceCursor, targetCursor);
  return e.release();
}

// Classes are compared by the address of their ClassInfo, which makes repeated registration
// harmless. The type indexes the table unchecked and must be below qrFieldTypeCount.
void TqrBaseFieldMapperEngine::RegisterSpecialEngine(const ClassInfo& engineClass, TqrFieldType type) {
  const ClassInfo*& slot = g_special[static_cast<size_t>(type)];
  if (slot && slot != &engineClass)
    throw EqrFieldMapperEngineException("A special Field Mapper has already been registered for this FieldType");
  slot = &engineClass;
}

// Clears the slot only if this class holds it, so a class whose registration was refused cannot
// remove the one in place.
void TqrBaseFieldMapperEngine::UnregisterSpecialEngine(const ClassInfo& engineClass, TqrFieldType type) {
  const ClassInfo*& slot = g_special[static_cast<size_t>(type)];
  if (slot == &engineClass) slot = nullptr;
}

// The range test comes first and short-circuits, so an out-of-range type answers false without
// touching the table.
bool TqrBaseFieldMapperEngine::HasSpecialEngine(TqrFieldType type) {
  return static_cast<size_t>(type) < g_special.size() && g_special[static_cast<size_t>(type)] != nullptr;
}

TqrBaseFieldMapperEngine* TqrBaseFieldMapperEngine::CreateSpecialEngine(TqrFieldType type,
                                                                        TqrFieldMapperDescriptor* descriptor,
                                                                        TqrAbstractCursor* sourceCursor,
                                                                        TqrAbstractCursor* targetCursor) {
  // This guard also makes the table index and the dereference below valid. Null tells the caller
  // that the type needs no extra step, and is not an error.
  if (!HasSpecialEngine(type)) return nullptr;
  const ClassInfo& cls = *g_special[static_cast<size_t>(type)];
  QR_CHECK(cls.factory && cls.InheritsFrom(StaticClass()), "qrsdFieldMapperEngineBase");
  qrOwned<TqrBaseFieldMapperEngine> e(static_cast<TqrBaseFieldMapperEngine*>(cls.factory()));
  e->Create(descriptor, sourceCursor, targetCursor);
  return e.release();
}

}  // namespace qr
