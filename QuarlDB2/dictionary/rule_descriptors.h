// The bases of the rule descriptors that fields hang on themselves: a field's
// default value, a field's validation list and the record-level validation
// list.
//
// Only what fields and the dictionary stream need of them is here: their
// families, their exception classes and their place in the tree.  The
// concrete rules (constants, min/max, SQL checks) and their bodies descend
// from these bases and register themselves under their names; until such a
// class is registered a stream naming one is refused with 15499.
#pragma once

#include "dictionary/dictionary_item.h"

namespace qr {

class TqrBaseDefaultValueDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseDefaultValueDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseDefaultValueDescriptorException)
};

class TqrFieldValidationsDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrFieldValidationsDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFieldValidationsDescriptorException)
};

class TqrFieldsValidationsDescriptor : public TqrFieldValidationsDescriptor {
  QR_CLASS(TqrFieldsValidationsDescriptor, TqrFieldValidationsDescriptor)
};

}  // namespace qr
