// Registration of the rule classes the dictionary stream and the filter
// streams name: default values, validations, referential integrity, filter
// descriptors and filter engines, and the engines that apply default values
// and validations.  Called by qrRegisterDictionary.
#pragma once

namespace qr {

void qrRegisterDictionaryRules();
void qrUnregisterDictionaryRules();

}  // namespace qr
