// A component's settings without a settings file: a section over a map of
// values, and a definition list that keeps what a component defines.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/settings_store.h"
#include "foundation/variant.h"
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qr::test {

class TqrTestSection : public TqrBaseComponentConfiguration {
  QR_CLASS(TqrTestSection, TqrBaseComponentConfiguration)
 public:
  std::map<std::string, Variant> values;
  void WriteValue(std::string_view name, const Variant& v) override { values[std::string(name)] = v; }
  void ReadValue(std::string_view name, const Variant& def, Variant& v) override {
    auto it = values.find(std::string(name));
    v = it == values.end() ? def : it->second;
  }
};

class TqrTestSettings : public TqrBaseSettings {
  QR_CLASS(TqrTestSettings, TqrBaseSettings)
 public:
  std::vector<qrOwned<TqrBaseSetting>> items;
  int32_t Count() const override { return static_cast<int32_t>(items.size()); }
  TqrBaseSetting* Items(int32_t index) const override { return items.at(static_cast<size_t>(index)).get(); }
  TqrBaseSetting* Add(TqrBaseSetting* setting) override {
    items.emplace_back(setting);
    return setting;
  }
};

}  // namespace qr::test
