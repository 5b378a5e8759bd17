// The name-pairing mapping handler: builds the presented dictionary from the
// inner one and copies field values between the two layouts.
#include "samples/server/name_pairing_handler.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllErrors.h"

namespace qr {

// Builds everything the mapping calls need: toInner_ holds the inner number of each presented
// field, and fromInner_ holds the way back, with -1 for an inner field that no pair shows.
// innerFields_ is a borrowed pointer into the inner descriptor, which must outlive the handler.
TqrNamePairingMappingHandler::TqrNamePairingMappingHandler(
    TqrBaseTableDescriptor& inner, const std::vector<std::pair<std::string, std::string>>& pairs)
    : innerFields_(inner.GetFieldsDescriptor()) {
  qrOwned<TqrDataDictionary> dictionary(qrNewItem<TqrDataDictionary>());
  TqrFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  fromInner_.assign(static_cast<size_t>(innerFields_->Count()), -1);
  int32_t widest = 0;
  for (const auto& [presented, innerName] : pairs) {
    const int32_t n = innerFields_->FieldIndex(innerName);
    // The lookup goes to the dictionary under construction, so a presented name is compared with
    // the pairs before it.
    if (n < 0 || fields.FieldIndex(presented) >= 0) throw EqrBaseException(qrErrInvalidFieldName);
    TqrFieldDescriptor& source = *innerFields_->GetField(n);
    fields.AddField(presented, source.GetDescription(), source.FieldType(), source.fdUnits, source.fdDecPl,
                    source.fdRequired);
    // The first pair that shows an inner field wins the way back. With A=X and B=X, where X is
    // inner field 2, toInner_ becomes {2, 2} and fromInner_[2] stays 0, which is A.
    if (fromInner_[static_cast<size_t>(n)] < 0) fromInner_[static_cast<size_t>(n)] = static_cast<int32_t>(toInner_.size());
    toInner_.push_back(n);
    widest = std::max(widest, source.fdLength);
  }
  // One buffer, as wide as the widest paired field plus 8 bytes, serves both record mappings, so
  // two calls on one handler must not overlap.
  value_.assign(static_cast<size_t>(widest) + 8, 0);
  SetPresentedDictionary(dictionary.release());
}

int32_t TqrNamePairingMappingHandler::MapFieldToInner(int32_t fieldNumber) {
  if (fieldNumber < 0 || static_cast<size_t>(fieldNumber) >= toInner_.size()) return -1;
  return toInner_[static_cast<size_t>(fieldNumber)];
}

int32_t TqrNamePairingMappingHandler::MapFieldFromInner(int32_t fieldNumber) {
  if (fieldNumber < 0 || static_cast<size_t>(fieldNumber) >= fromInner_.size()) return -1;
  return fromInner_[static_cast<size_t>(fieldNumber)];
}

int32_t TqrNamePairingMappingHandler::MapRecordToInner(const uint8_t* presented, uint8_t* inner) {
  TqrFieldsDescriptor& fields = *PresentedTable->GetFieldsDescriptor();
  // Inner fields without a pair are not touched. If two presented fields share an inner field, the
  // later one's value remains.
  for (size_t i = 0; i < toInner_.size(); ++i) {
    bool isNull = false;
    fields.GetFieldValue(static_cast<int32_t>(i), presented, isNull, value_.data());
    if (isNull) innerFields_->SetFieldNull(toInner_[i], inner, true);
    else innerFields_->SetFieldValue(toInner_[i], inner, value_.data());
  }
  return 0;
}

int32_t TqrNamePairingMappingHandler::MapRecordFromInner(const uint8_t* inner, uint8_t* presented) {
  TqrFieldsDescriptor& fields = *PresentedTable->GetFieldsDescriptor();
  for (size_t i = 0; i < toInner_.size(); ++i) {
    bool isNull = false;
    innerFields_->GetFieldValue(toInner_[i], inner, isNull, value_.data());
    if (isNull) fields.SetFieldNull(static_cast<int32_t>(i), presented, true);
    else fields.SetFieldValue(static_cast<int32_t>(i), presented, value_.data());
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> qrParseFieldPairs(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& w : words) {
    // The split is at the first equals sign: "A=B=C" gives A and "B=C".
    const size_t eq = w.find('=');
    if (eq == std::string::npos) pairs.emplace_back(w, w);
    else pairs.emplace_back(w.substr(0, eq), w.substr(eq + 1));
  }
  return pairs;
}

}  // namespace qr
