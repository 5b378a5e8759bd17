// Setting definitions: the one way a definition is made and added.
#include "foundation/settings_store.h"

namespace qr {

TqrBaseSetting* TqrBaseSettings::AddSetting(std::string_view name, std::string_view propertyName,
                                            const Variant& defaultValue, int32_t kind) {
  TqrBaseSetting* setting = qr::create<TqrBaseSetting>();
  try {
    setting->Name = name;
    setting->Caption = propertyName;
    setting->PropertyName = propertyName;
    setting->DefaultValue = defaultValue;
    setting->Kind = kind;
  } catch (...) {
    qrFreeAndNil(setting);
    throw;
  }
  return Add(setting);
}

}  // namespace qr
