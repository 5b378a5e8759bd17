// The settings-store contract through which components load and save their
// settings (the server's INI settings file implements it), and the setting
// definitions components declare.
//
// Values travel as variants; a store may hand back text for any value
// ("true", "15"), which the variant's conversions read.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

class TStream;

class TqrBaseComponentConfiguration : public TqrObject {
  QR_CLASS(TqrBaseComponentConfiguration, TqrObject)
 public:
  // All four do nothing here.
  virtual void WriteStream(std::string_view name, TStream* stream) {}
  virtual void ReadStream(std::string_view name, TStream* stream) {}
  virtual void WriteValue(std::string_view name, const Variant& value) {}
  virtual void ReadValue(std::string_view name, const Variant& defaultValue, Variant& value) {
    value = defaultValue;
  }
};

// A settings store of one file: the definitions of a component's settings
// are written under a section, and each section is reached through its own
// component configuration.
class TqrBaseSettings;

class TqrBaseServerConfiguration : public TqrObject {
  QR_CLASS(TqrBaseServerConfiguration, TqrObject)
 public:
  explicit TqrBaseServerConfiguration(std::string fileName) : FileName(std::move(fileName)) {}
  // Writes the definitions under the section (an empty list erases it).
  virtual void WriteComponentSettings(std::string_view section, TqrBaseSettings& settings) = 0;
  // A new configuration of the section, owned by the caller.
  virtual TqrBaseComponentConfiguration* CreateComponentConfiguration(std::string_view section) = 0;

  std::string FileName;
};

constexpr int32_t qrSettingKindText = 0;
constexpr int32_t qrSettingKindInteger = 1;
constexpr int32_t qrSettingKindBoolean = 2;
constexpr int32_t qrSettingKindNameSet = 7;

// One setting definition.  The two spare values are kept for the components
// that declare them and never stored.
class TqrBaseSetting : public TqrObject {
  QR_CLASS(TqrBaseSetting, TqrObject)
 public:
  Variant DefaultValue;
  Variant Spare1;
  Variant Spare2;
  std::string Caption;
  std::string Name;
  std::string PropertyName;
  std::string Hint;
  std::string ValueList;
  int32_t Kind = qrSettingKindText;
  bool EnforceValues = false;
};

// The definitions of a component's settings, in the order they were added.
class TqrBaseSettings : public TqrObject {
  QR_CLASS(TqrBaseSettings, TqrObject)
 public:
  virtual int32_t Count() const = 0;
  // The definition at index (0-based), owned by the list.
  virtual TqrBaseSetting* Items(int32_t index) const = 0;
  // Appends the definition (the list takes it over) and answers it.
  virtual TqrBaseSetting* Add(TqrBaseSetting* setting) = 0;
  // Adds a definition with that name, property name (also its caption),
  // default and kind, and answers it for the caller to fill further.
  virtual TqrBaseSetting* AddSetting(std::string_view name, std::string_view propertyName,
                                     const Variant& defaultValue, int32_t kind);
};

}  // namespace qr
