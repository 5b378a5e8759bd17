// The settings file: one INI file holding a section per component, read
// whole when its configuration is made and written back whole, atomically,
// by UpdateFile.
//
// Owns: TqrSettings its definitions; TqrINIServerConfiguration its in-memory
// INI file.  A component configuration refers to its file's configuration,
// which must outlive it.
// Keys of a section (NAME a definition's or a value's name, i from 0):
// "Settings" (count), "Setting"i (name), NAME_Default, NAME_ValueList,
// NAME_PropertyName, NAME_Hint, NAME_SettingType, NAME_EnforceValues (1/0),
// and NAME_Value, the current value as text (a stream as upper-case hex).
// The text "$$ytre" marks an absent value.
// Invariants:
//   1. Nothing reaches the disk before UpdateFile, and UpdateFile leaves the
//      old file whole or the new one complete (ini_file.h, invariant 3).
//   2. Values and streams are stored in plain text: no value is enciphered.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/settings_store.h"
#include "server/settings/ini_file.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// What a value stored as exactly this text reads as: absent.
inline constexpr std::string_view qrAbsentSettingValue = "$$ytre";

class TqrSettings : public TqrBaseSettings {
  QR_CLASS(TqrSettings, TqrBaseSettings)
 public:
  TqrSettings() = default;
  void BeforeDestruction() override;

  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  // "List index out of bounds (%d)" outside 0..Count-1.
  TqrBaseSetting* Items(int32_t index) const override;
  TqrBaseSetting* Add(TqrBaseSetting* setting) override;

 private:
  std::vector<qrOwned<TqrBaseSetting>> items_;
};

class TqrINIServerConfiguration : public TqrBaseServerConfiguration {
  QR_CLASS(TqrINIServerConfiguration, TqrBaseServerConfiguration)
 public:
  // Reads the whole file when it exists, else starts empty; an unreadable
  // file raises (TqrIniFile::LoadFromFile).  readFile false: starts empty
  // (a configuration that replaces the file's content whole).
  explicit TqrINIServerConfiguration(std::string fileName, bool readFile = true);

  // An empty list erases the section; otherwise "Settings", then for each
  // definition "Setting"i and its six keys, in that order.
  void WriteComponentSettings(std::string_view section, TqrBaseSettings& settings) override;
  TqrBaseComponentConfiguration* CreateComponentConfiguration(std::string_view section) override;
  // Writes the whole content to the file (ini_file.h, invariant 3).
  void UpdateFile();

  TqrIniFile& Ini() { return ini_; }
  const TqrIniFile& Ini() const { return ini_; }

 private:
  TqrIniFile ini_;
};

class TqrINIComponentConfiguration : public TqrBaseComponentConfiguration {
  QR_CLASS(TqrINIComponentConfiguration, TqrBaseComponentConfiguration)
 public:
  TqrINIComponentConfiguration(TqrINIServerConfiguration* owner, std::string section)
      : owner_(owner), section_(std::move(section)) {}

  // The stream's bytes from position 0 as upper-case hex (two digits a byte).
  void WriteStream(std::string_view name, TStream* stream) override;
  // Empties the stream and writes the bytes of the stored hex text (either
  // case; an odd last digit ignored).  A pair that is not two hex digits
  // raises `qrErrInvalidParameter` (9986) naming the value, and the stream stays empty.
  void ReadStream(std::string_view name, TStream* stream) override;
  // NAME_Value := the value as text.
  void WriteValue(std::string_view name, const Variant& value) override;
  // Without a section: def.  Else NAME_Value, else NAME_Default, as text;
  // "TRUE"/"FALSE" in any case read "1"/"0"; "$$ytre" or neither key: def.
  void ReadValue(std::string_view name, const Variant& defaultValue, Variant& value) override;

  const std::string& Section() const { return section_; }

 protected:
  // Run on the bytes before they are written as text / after they are read
  // back; nothing here.
  virtual void EncodeStreamBytes(std::string& bytes) {}
  virtual void DecodeStreamBytes(std::string& bytes) {}

 private:
  TqrINIServerConfiguration* owner_;  // not owned
  std::string section_;
};

}  // namespace qr
