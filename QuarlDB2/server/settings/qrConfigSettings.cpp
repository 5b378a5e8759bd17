// The settings file's configuration classes.
#include "server/settings/qrConfigSettings.h"
#include "foundation/format.h"
#include "foundation/hex.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/stream.h"
#include "foundation/variant.h"

namespace qr {
namespace {

// Keeps component settings as entries of an INI text. The server configuration holds that text,
// writes setting descriptions into a section, and creates component configurations that read and
// write values in one section through owner_. Values sit under the setting's name plus "_Value",
// beside the "_Default" entry that WriteComponentSettings writes and ReadValue falls back on.
// Streams travel the same way, encoded and then turned into hex text. Writes change only the text
// in memory, so UpdateFile must be called to put them on disk.
int SettingHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string UpperAsciiSetting(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

// --- TqrSettings --------------------------------------------------------------------------------

void TqrSettings::BeforeDestruction() {
  items_.clear();
  TqrBaseSettings::BeforeDestruction();
}

TqrBaseSetting* TqrSettings::Items(int32_t index) const {
  // The negative test comes before the cast to an unsigned type. With three items, 0 to 2 are
  // valid, and -1 or 3 raises.
  if (index < 0 || static_cast<size_t>(index) >= items_.size())
    throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

TqrBaseSetting* TqrSettings::Add(TqrBaseSetting* setting) {
  // The list takes over the setting even on failure: if it cannot grow, the setting is freed here
  // before the exception goes on. The caller must not free it in either case.
  try {
    items_.emplace_back(setting);
  } catch (...) {
    qrFreeAndNil(setting);
    throw;
  }
  return setting;
}

// --- TqrINIServerConfiguration ------------------------------------------------------------------

TqrINIServerConfiguration::TqrINIServerConfiguration(std::string fileName, bool readFile)
    : TqrBaseServerConfiguration(std::move(fileName)) {
  // A missing file is accepted and leaves the text empty, while other load failures leave the
  // constructor as exceptions. The member FileName is used because the parameter has already been
  // moved from.
  if (readFile) (void)ini_.LoadFromFile(FileName);
}

void TqrINIServerConfiguration::WriteComponentSettings(std::string_view section, TqrBaseSettings& settings) {
  const int32_t count = settings.Count();
  // With no settings the whole section goes, stored "_Value" entries included. Otherwise only the
  // keys named below are replaced, so existing "_Value" entries survive.
  if (count == 0) {
    ini_.EraseSection(section);
    return;
  }
  ini_.WriteString(section, "Settings", std::to_string(count));
  for (int32_t i = 0; i < count; ++i) {
    const TqrBaseSetting* s = settings.Items(i);
    // Numbered entries list the names, and each name then prefixes its own details: a first
    // setting "Port" gives Setting0=Port and Port_Default, Port_Hint and so on.
    ini_.WriteString(section, "Setting" + std::to_string(i), s->Name);
    ini_.WriteString(section, s->Name + "_Default", s->DefaultValue.AsString());
    ini_.WriteString(section, s->Name + "_ValueList", s->ValueList);
    ini_.WriteString(section, s->Name + "_PropertyName", s->PropertyName);
    ini_.WriteString(section, s->Name + "_Hint", s->Hint);
    ini_.WriteString(section, s->Name + "_SettingType", std::to_string(s->Kind));
    ini_.WriteString(section, s->Name + "_EnforceValues", s->EnforceValues ? "1" : "0");
  }
}

TqrBaseComponentConfiguration* TqrINIServerConfiguration::CreateComponentConfiguration(std::string_view section) {
  return qr::create<TqrINIComponentConfiguration>(this, std::string(section));
}

void TqrINIServerConfiguration::UpdateFile() { ini_.SaveToFile(FileName); }

// --- TqrINIComponentConfiguration ---------------------------------------------------------------

void TqrINIComponentConfiguration::WriteStream(std::string_view name, TStream* stream) {
  std::string bytes;
  if (stream) {
    const int64_t size = stream->GetSize();
    if (size > 0) {
      bytes.resize(static_cast<size_t>(size));
      // The stream is read from its start wherever it stood, and its position is not put back
      // afterwards.
      stream->SetPosition(0);
      size_t got = 0;
      while (got < bytes.size()) {
        // Read takes a 32-bit count, so each request is capped at 1 GiB; a 2.5 GiB stream needs at
        // least three reads.
        const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes.size() - got, 1u << 30));
        const int32_t n = stream->Read(bytes.data() + got, want);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // If the stream ended early, the unread tail of the buffer is cut off.
      bytes.resize(got);
    }
  }
  // Encoding comes before the hex step, and ReadStream undoes the two in reverse order. A null or
  // empty stream also passes through here, so an earlier value is overwritten.
  EncodeStreamBytes(bytes);
  WriteValue(name, Variant(qrBytesToHex(bytes)));
}

void TqrINIComponentConfiguration::ReadStream(std::string_view name, TStream* stream) {
  if (!stream) return;
  // The target is emptied before anything is parsed, so text that is not hexadecimal leaves an
  // empty stream.
  stream->SetSize(0);
  stream->SetPosition(0);
  Variant value;
  ReadValue(name, Variant(""), value);
  const std::string text = value.AsString();
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = SettingHexDigit(text[i]), lo = SettingHexDigit(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw EqrServerException(qrErrInvalidParameter, "The setting " + std::string(name) + " of " + section_ +
                                                          " is not hexadecimal text");
    // Two digits make one byte, high half first: "4A" gives 4 * 16 + 10 = 74.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  DecodeStreamBytes(bytes);
  size_t put = 0;
  while (put < bytes.size()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes.size() - put, 1u << 30));
    const int32_t n = stream->Write(bytes.data() + put, want);
    // A write that makes no progress must raise, or the loop would never end.
    if (n <= 0) throw EWriteError("Stream write error");
    put += static_cast<size_t>(n);
  }
}

void TqrINIComponentConfiguration::WriteValue(std::string_view name, const Variant& value) {
  owner_->Ini().WriteString(section_, std::string(name) + "_Value", value.AsString());
}

void TqrINIComponentConfiguration::ReadValue(std::string_view name, const Variant& defaultValue, Variant& value) {
  // Without a section there is nothing to look up, so the caller's default is the answer.
  if (section_.empty()) {
    value = defaultValue;
    return;
  }
  const TqrIniFile& ini = owner_->Ini();
  // The marker qrAbsentSettingValue stands in for a missing key, which keeps a key stored with an
  // empty value distinct from one that is not there.
  const std::string stored = ini.ReadString(section_, std::string(name) + "_Default", qrAbsentSettingValue);
  // With Port_Default=80 and Port_Value=81 the result is 81, without Port_Value it is 80, and with
  // neither the marker remains and defaultValue is used.
  std::string v = ini.ReadString(section_, std::string(name) + "_Value", stored);
  const std::string upper = UpperAsciiSetting(v);
  // Stored words in any case become digits, so "True" is returned as "1". The whole value must
  // match, blanks included.
  if (upper == "FALSE")
    v = "0";
  else if (upper == "TRUE")
    v = "1";
  if (v != qrAbsentSettingValue)
    value = Variant(v);
  else
    value = defaultValue;
}

}  // namespace qr
