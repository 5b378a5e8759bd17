// Field mapper descriptors and their stream.
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "foundation/qrllMemoryManager.h"

namespace qr {

// A value outside the enum is also written as "dlaFail", so the stream holds one of the three
// names that qrDataLossActionFromName knows.
std::string_view qrDataLossActionName(TqrDataLossAction action) {
  switch (action) {
    case TqrDataLossAction::dlaNull: return "dlaNull";
    case TqrDataLossAction::dlaBestFit: return "dlaBestFit";
    default: return "dlaFail";
  }
}

// The comparison is case-sensitive: "dlabestfit" gives dlaFail. An unknown name raises nothing,
// and loading goes on with the action that refuses lossy values.
TqrDataLossAction qrDataLossActionFromName(std::string_view name) {
  if (name == "dlaNull") return TqrDataLossAction::dlaNull;
  if (name == "dlaBestFit") return TqrDataLossAction::dlaBestFit;
  return TqrDataLossAction::dlaFail;
}

// Resets UseDefaults as well, so it must run before LoadFromReader, or the value read from the
// stream would be lost.
void TqrFieldMapperDescriptor::Create(std::string_view sourceFieldName, std::string_view targetFieldName,
                                      TqrDataLossAction action) {
  SourceFieldName = sourceFieldName;
  TargetFieldName = targetFieldName;
  DataLossAction = action;
  UseDefaults = false;
}

// The leading 1 is the only version qrReadMapperVersion accepts, so writer and reader have to
// change together.
void TqrFieldMapperDescriptor::SaveToWriter(TqrWriter& writer, int32_t) const {
  writer.WriteInteger(int32_t{1});
  writer.WriteBoolean(UseDefaults);
}

void TqrFieldMapperDescriptor::LoadFromReader(TqrReader& reader) {
  qrReadMapperVersion<ExceptionType>(reader);
  UseDefaults = reader.ReadBoolean();
}

// The names and the action precede the body because CreateFromReader needs them for Create before
// it can call LoadFromReader. The order here must match the reads there.
void TqrFieldMapperDescriptor::WriteToWriter(TqrWriter& writer, int32_t peerVersion) const {
  writer.WriteIdent(ClassName());
  writer.WriteString(SourceFieldName);
  writer.WriteString(TargetFieldName);
  writer.WriteString(qrDataLossActionName(DataLossAction));
  SaveToWriter(writer, peerVersion);
}

TqrFieldMapperDescriptor* TqrFieldMapperDescriptor::CreateFromReader(TqrReader& reader) {
  const ClassInfo& cls = qrReadMapperClass<TqrFieldMapperDescriptor>(reader, "FieldMapperDescriptor");
  // Each read is its own statement because the stream order matters; as arguments of a single
  // call, their evaluation order would be unspecified.
  std::string source = reader.ReadString();
  std::string target = reader.ReadString();
  TqrDataLossAction action = qrDataLossActionFromName(reader.ReadString());
  // The owner frees the descriptor if LoadFromReader throws on a bad version or a broken stream.
  qrOwned<TqrFieldMapperDescriptor> d(qrNewFieldMapperDescriptor(&cls, source, target, action));
  d->LoadFromReader(reader);
  return d.release();
}

TqrFieldMapperDescriptor* qrNewFieldMapperDescriptor(const ClassInfo* cls, std::string_view sourceFieldName,
                                                     std::string_view targetFieldName, TqrDataLossAction action) {
  if (!cls) cls = &TqrFieldMapperDescriptor::StaticClass();
  // Checked first because the static_cast below does no run-time test of the class.
  QR_CHECK(cls->factory && cls->InheritsFrom(TqrFieldMapperDescriptor::StaticClass()), "qrsdFieldMapperDescriptor");
  qrOwned<TqrFieldMapperDescriptor> d(static_cast<TqrFieldMapperDescriptor*>(cls->factory()));
  d->Create(sourceFieldName, targetFieldName, action);
  return d.release();
}

}  // namespace qr
