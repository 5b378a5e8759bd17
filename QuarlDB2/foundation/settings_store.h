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

class TqrComponent;

class TqrBaseServerConfiguration : public TqrObject {
  QR_CLASS(TqrBaseServerConfiguration, TqrObject)
 public:
  explicit TqrBaseServerConfiguration(std::string fileName) : FileName(std::move(fileName)) {}
  // Stores a component's settings in the file.
  virtual void StoreComponentSettings(TqrComponent* component) = 0;
  // The section of a component (owned by the configuration).
  virtual TqrBaseComponentConfiguration* GetComponentConfiguration(TqrComponent* component) = 0;

  std::string FileName;
};

// One setting definition.
class TqrBaseSetting : public TqrObject {
  QR_CLASS(TqrBaseSetting, TqrObject)
 public:
  Variant DefaultValue;
  std::string Caption;
  std::string Name;
  int32_t Kind = 0;  // 2: Boolean
};

constexpr int32_t qrSettingKindText = 0;
constexpr int32_t qrSettingKindInteger = 1;
constexpr int32_t qrSettingKindBoolean = 2;
constexpr int32_t qrSettingKindNameSet = 7;

// The definitions of a component's settings.
class TqrBaseSettings : public TqrObject {
  QR_CLASS(TqrBaseSettings, TqrObject)
 public:
  // Adds a definition and answers it (owned by the list).
  virtual TqrBaseSetting* AddSetting(std::string_view name, std::string_view caption,
                                     const Variant& defaultValue, int32_t kind) = 0;
};

}  // namespace qr
