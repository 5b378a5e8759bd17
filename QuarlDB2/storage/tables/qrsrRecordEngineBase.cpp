#include "storage/tables/qrsrRecordEngineBase.h"
#include "foundation/qrllErrors.h"

namespace qr {

const TqrSubEngineFamily& TqrBaseRecordEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &CheckDictionary};
  return f;
}

uint16_t qrTableRecordLength(TqrBaseTableDescriptor& table) {
  const int32_t length = table.GetFieldsDescriptor()->GetRecordLength();
  if (length <= 0 || length > 0xFFFF) throw EqrBaseRecordEngineException(qrErrRecordTooLarge);
  return static_cast<uint16_t>(length);
}

void TqrBaseRecordEngine::Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
                                 TqrBaseTransaction*) {
  SetOwnerFrom(&descriptor);
  access_ = qrAccessOfFile(accesses, descriptor.GetFileNumber());
  recordLength_ = qrTableRecordLength(*descriptor.GetParentOf<TqrBaseTableDescriptor>());
  workBuffer_.assign(recordLength_, 0);
  const TqrDataDictionary* dictionary = descriptor.GetDictionary();
  isVersion1File_ = dictionary && dictionary->GetHeaderSignature() == "QR!1";
}

qrOwned<TqrBaseRecordEngine> TqrBaseRecordEngine::CreateEngine(TqrBaseTableDescriptor& table,
                                                               const TqrBlockAccessList& accesses,
                                                               TqrBaseTransaction* transaction) {
  TqrBaseRecordDescriptor* descriptor = table.GetRecordDescriptor();
  if (!descriptor) return {};
  qrOwned<TqrBaseRecordEngine> engine = NewEngine<TqrBaseRecordEngine>(descriptor->GetRecordEngine());
  engine->Create(*descriptor, accesses, transaction);
  return engine;
}

void TqrBaseRecordEngine::CheckDictionary(TqrBaseTableDescriptor& table) {
  if (TqrBaseRecordDescriptor* d = table.GetRecordDescriptor())
    CheckDescriptorOf<TqrBaseRecordEngine>(d->GetRecordEngine(), *d);
}

}  // namespace qr
