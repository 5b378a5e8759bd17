// A sample mapping handler that pairs presented fields with inner fields by
// name: presented field F shows the inner field F, or the inner field INNER
// when the pair is written F=INNER.  The presented layout takes each inner
// field's type, size and required flag.
#pragma once

#include "server/cursor/qrsrServerCursorMapping.h"
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrNamePairingMappingHandler : public TqrBaseMappingHandler {
  QR_CLASS(TqrNamePairingMappingHandler, TqrBaseMappingHandler)
 public:
  // pairs: (presented name, inner name) in presented order.  An inner name
  // the inner layout lacks, or a presented name given twice, raises
  // EqrBaseException `qrErrInvalidFieldName` (10038).
  TqrNamePairingMappingHandler(TqrBaseTableDescriptor& inner,
                               const std::vector<std::pair<std::string, std::string>>& pairs);

  int32_t MapFieldToInner(int32_t fieldNumber) override;
  int32_t MapFieldFromInner(int32_t fieldNumber) override;
  [[nodiscard]] int32_t MapRecordToInner(const uint8_t* presented, uint8_t* inner) override;
  [[nodiscard]] int32_t MapRecordFromInner(const uint8_t* inner, uint8_t* presented) override;

 private:
  TqrFieldsDescriptor* innerFields_;
  std::vector<int32_t> toInner_;
  std::vector<int32_t> fromInner_;
  std::vector<uint8_t> value_;
};

// "F" or "F=INNER" words into pairs.
std::vector<std::pair<std::string, std::string>> qrParseFieldPairs(const std::vector<std::string>& words);

}  // namespace qr
