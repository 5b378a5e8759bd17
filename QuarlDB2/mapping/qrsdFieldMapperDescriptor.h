// Field mapper descriptors: how one target field of a mapping gets its value.
//
// A mapping copies records of one table layout into another; it is plain
// data built by hand or by name matching, cloned, and streamed with a
// restructure request.  Three descriptor families (table, record, field)
// each have a registry of classes by name; a stream names the class of every
// descriptor it holds and the reader makes that class from its family.
//
// The field family's stream, after the class ident: source name, target name
// and action name as raw strings, body version 1, UseDefaults.  An action
// name the reader does not know is taken as dlaFail, so it writes back as
// "dlaFail".
#pragma once

#include "dictionary/dictionary_stream_support.h"
#include "foundation/engine_registry.h"
#include "foundation/reader_writer.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

// What a conversion does with a value the target cannot hold.
enum class TqrDataLossAction : uint8_t { dlaFail = 0, dlaNull = 1, dlaBestFit = 2 };

// "dlaFail", "dlaNull", "dlaBestFit".
std::string_view qrDataLossActionName(TqrDataLossAction action);
// The action of a name (exact spelling); dlaFail for any other name.
TqrDataLossAction qrDataLossActionFromName(std::string_view name);

// Deepest nesting of table mappers a stream may hold.
constexpr int qrMaxMapperNesting = 32;

QR_DECLARE_ENGINE_EXCEPTION(EqrFieldMapperDescriptorException, EqrBaseRegisterableDescriptorException);

class TqrFieldMapperDescriptor : public TqrBaseRegisterableDescriptor {
  QR_CLASS_WITH_FACTORY(TqrFieldMapperDescriptor, TqrBaseRegisterableDescriptor,
                        []() -> TqrObject* { return create<TqrFieldMapperDescriptor>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFieldMapperDescriptorException;

  // The second half of construction (the family's virtual constructor).
  virtual void Create(std::string_view sourceFieldName, std::string_view targetFieldName, TqrDataLossAction action);
  // The body after the class ident and the three names.
  virtual void SaveToWriter(TqrWriter& writer, int32_t peerVersion) const;
  virtual void LoadFromReader(TqrReader& reader);

  // The whole stream: class ident, names, body.
  void WriteToWriter(TqrWriter& writer, int32_t peerVersion) const;
  // Reads one field mapper stream; `qrErrUnsupportedDescriptor` (15499) for an unknown class (nothing more
  // is read).  The caller owns the result.
  static TqrFieldMapperDescriptor* CreateFromReader(TqrReader& reader);

  std::string SourceFieldName;
  std::string TargetFieldName;
  TqrDataLossAction DataLossAction = TqrDataLossAction::dlaFail;
  bool UseDefaults = false;
};

// Makes a descriptor of cls (a class of the field family; null means
// TqrFieldMapperDescriptor) through the family's virtual constructor.
TqrFieldMapperDescriptor* qrNewFieldMapperDescriptor(const ClassInfo* cls, std::string_view sourceFieldName,
                                                     std::string_view targetFieldName, TqrDataLossAction action);

// Reads an integer body version and raises cls's exception with `qrErrStreamVersion` (15498) unless
// it is 1.
template <class E>
void qrReadMapperVersion(TqrReader& reader) {
  if (reader.ReadInteger() != 1) throw E(qrErrStreamVersion);
}

// The class named by the next ident, looked up in Family's registry; `qrErrUnsupportedDescriptor` (15499)
// "<familyWord> class is not supported: <name>" when unknown.
template <class Family>
const ClassInfo& qrReadMapperClass(TqrReader& reader, std::string_view familyWord) {
  const std::string name = reader.ReadIdent();
  const ClassInfo* cls = TqrBaseRegisterableDescriptor::LookupDescriptorClass<Family>(name);
  if (!cls || !cls->factory || !cls->InheritsFrom(Family::StaticClass()))
    throw typename Family::ExceptionType(qrErrUnsupportedDescriptor, "%s class is not supported: %s",
                                         {familyWord, qrPrintableName(name)});
  return *cls;
}

}  // namespace qr
