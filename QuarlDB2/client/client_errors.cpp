// The client's error class: message forms, detail blocks and the origin
// marker, and the raise operations of the data-access components.
#include "client/client_errors.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllErrors.h"
#include <utility>

namespace qr {

namespace {

// The message forms (the platform keeps them as resource strings).
constexpr const char* kComponentCodeFormat = "QuarlDB: %s: %s [$%x/%d]";
// The forms without a code serve ErrorCode 0; Finish picks between the pairs.
constexpr const char* kComponentNoCodeFormat = "QuarlDB: %s: %s [no error code]";
constexpr const char* kCodeFormat = "%s [$%x/%d]";
constexpr const char* kNoCodeFormat = "%s [no error code]";

// Blanks and control characters at both ends, as the platform trims.
std::string_view TrimClientText(std::string_view s) {
  // The kept range is [b, e). For text made only of blanks b climbs to e, the second loop stops at
  // once and the result is empty. The casts matter: where char is signed, a byte above 127 would
  // compare as negative and be cut off as if it were a blank.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string EqrDatabaseError::ErrorCodeToText(int32_t code) { return qrErrorCodeToMessage(code); }

std::string EqrDatabaseError::ComponentName(const TqrObject* component) {
  if (!component) return "<nil pointer>";
  // Fields are tested first because their name is built from the dataset's: the call recurses on
  // DataSet, so a field without a dataset reads "<nil pointer> (FieldName: ...)".
  if (component->Is<TField>()) {
    auto* field = static_cast<const TField*>(component);
    return ComponentName(field->DataSet) + " (FieldName: " + field->FullName() + ")";
  }
  std::string name;
  // An object that is no TComponent has no Name to ask for, so it ends in the same unnamed form as
  // a component whose Name is empty.
  if (component->Is<TComponent>()) name = static_cast<const TComponent*>(component)->Name();
  if (name.empty()) return Format("<unnamed %s instance>", {component->ClassName()});
  return name;
}

TqrNameValueList& EqrDatabaseError::GetDetails() {
  // Merely asking creates the list, after which Details() is no longer null even if no detail was
  // ever cut.
  if (!details_) details_.emplace();
  return *details_;
}

void EqrDatabaseError::SetText(std::string_view text) {
  // The callback runs once for each block cut out, so a text without blocks leaves details_ unset
  // and OSError untouched.
  std::string s =
      qrCutDetailBlocks(text, [this](std::string_view name, std::string_view value) { GetDetails().SetValue(name, value); });
  if (details_) {
    int64_t os = 0;
    std::string value = details_->Values("OSError");
    // Parsing in 64 bits accepts system codes written unsigned: 2147942405 wraps to -2147024891. A
    // missing or non-numeric value gives 0.
    OSError = TryStrToInt64(TrimClientText(value), os) ? static_cast<int32_t>(static_cast<uint32_t>(os)) : 0;
  }
  ErrorString = std::move(s);
  // Set even when the text is empty, so that a caller can tell a supplied text from an error built
  // from its code alone.
  HasErrorString = true;
}

std::string EqrDatabaseError::GetDisplayText() const {
  return EqrBaseException::ExpandErrorText(ErrorCode, ErrorString);
}

// Last step of every construction. It needs ErrorCode and ErrorString in place, since the display
// text is worked out from them, and it clears the pending error only after FromCode has had its
// chance to read it.
void EqrDatabaseError::Finish(bool withComponent, const TqrObject* component) {
  std::string display = GetDisplayText();
  if (withComponent) {
    std::string name = ComponentName(component);
    // The code is passed twice, once for the hexadecimal and once for the decimal place: 16 ends
    // the message with "[$10/16]".
    SetMessage(ErrorCode != 0 ? Format(kComponentCodeFormat, {name, display, ErrorCode, ErrorCode})
                              : Format(kComponentNoCodeFormat, {name, display}));
  } else {
    SetMessage(ErrorCode != 0 ? Format(kCodeFormat, {display, ErrorCode, ErrorCode})
                              : Format(kNoCodeFormat, {display}));
  }
  EqrBaseException::SetPendingError(0, {});
}

EqrDatabaseError EqrDatabaseError::FromCode(bool withComponent, const TqrObject* component, int32_t code) {
  EqrDatabaseError e;
  e.ErrorCode = code;
  auto [pendingCode, pendingText] = EqrBaseException::GetPendingError();
  // A pending text belongs to one code only. With 5 pending and 7 asked for, the text is ignored,
  // ErrorString stays empty and the display text comes from code 7; Finish still discards the
  // pending entry.
  if (pendingCode == code && !pendingText.empty()) e.SetText(pendingText);
  e.Finish(withComponent, component);
  return e;
}

EqrDatabaseError EqrDatabaseError::Create(const TqrObject* component, int32_t code) {
  return FromCode(true, component, code);
}

// The given text wins: the thread's pending error is not consulted, though Finish clears it.
EqrDatabaseError EqrDatabaseError::CreateWithText(const TqrObject* component, std::string_view text, int32_t code) {
  EqrDatabaseError e;
  e.ErrorCode = code;
  e.SetText(text);
  e.Finish(true, component);
  return e;
}

EqrDatabaseError EqrDatabaseError::CreateFmtWithCode(const TqrObject* component, std::string_view fmt,
                                                     const FormatArgs& args, int32_t code) {
  // Formatting comes before the detail blocks are cut, so blocks carried in by an argument are cut
  // as well.
  return CreateWithText(component, Format(fmt, args), code);
}

EqrDatabaseError EqrDatabaseError::CreateText(const TqrObject* component, std::string_view text) {
  return CreateWithText(component, text, 0);
}

EqrDatabaseError EqrDatabaseError::CreateFmt(const TqrObject* component, std::string_view fmt,
                                             const FormatArgs& args) {
  return CreateText(component, Format(fmt, args));
}

EqrDatabaseError EqrDatabaseError::CreateRes(const TqrObject* component, std::string_view text) {
  return CreateText(component, text);
}

EqrDatabaseError EqrDatabaseError::CreateResFmt(const TqrObject* component, std::string_view fmt,
                                                const FormatArgs& args) {
  return CreateFmt(component, fmt, args);
}

// Here the null component is not named at all, whereas Create with a null component puts "<nil
// pointer>" into the message.
EqrDatabaseError EqrDatabaseError::CreateCode(int32_t code) { return FromCode(false, nullptr, code); }

EqrDatabaseError EqrDatabaseError::CreateCodeText(int32_t code, std::string_view text) {
  EqrDatabaseError e;
  e.ErrorCode = code;
  e.SetText(text);
  e.Finish(false, nullptr);
  return e;
}

EqrDatabaseError EqrDatabaseError::CreateNoCode(std::string_view text) { return CreateCodeText(0, text); }

void qrCheckDatabaseResult(int32_t code) {
  if (code != 0) throw EqrDatabaseError::CreateCode(code);
}

// --- TqrDataAccessStateComponent ---------------------------------------------

void TqrDataAccessStateComponent::RaiseError(int32_t code) { throw EqrDatabaseError::Create(this, code); }

void TqrDataAccessStateComponent::RaiseErrorMsg(std::string_view text) {
  throw EqrDatabaseError::CreateText(this, text);
}

void TqrDataAccessStateComponent::RaiseErrorFmt(std::string_view fmt, const FormatArgs& args) {
  throw EqrDatabaseError::CreateFmt(this, fmt, args);
}

void TqrDataAccessStateComponent::RaiseErrorRes(std::string_view text) {
  throw EqrDatabaseError::CreateRes(this, text);
}

void TqrDataAccessStateComponent::RaiseErrorResFmt(std::string_view fmt, const FormatArgs& args) {
  throw EqrDatabaseError::CreateResFmt(this, fmt, args);
}

void TqrDataAccessStateComponent::RaiseErrorCodeMsg(int32_t code, std::string_view text) {
  throw EqrDatabaseError::CreateWithText(this, text, code);
}

void TqrDataAccessStateComponent::ThrowComponentException(int32_t code, std::string_view text, bool withText) const {
  // The flag decides, not the text: an empty text with withText set still goes in as given, while
  // without the flag a matching pending text may be used.
  if (withText) throw EqrDatabaseError::CreateWithText(this, text, code);
  throw EqrDatabaseError::Create(this, code);
}

}  // namespace qr
