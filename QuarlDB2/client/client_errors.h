// The client's error class and the base of its data-access components.
//
// Engine calls answer result codes; the client components turn a non-zero
// code into an EqrDatabaseError.  When the engine left a text for that very
// code as the thread's pending error, the text becomes the message; else the
// code's standard message does.  The platform's database error class and
// its field (which messages name) come from the dataset framework.
//
// Invariants:
//   1. every EqrDatabaseError constructor ends with the thread's pending
//      error cleared (code and text), whether it used the text or not;
//   2. ErrorString never holds a detail block; it may hold the origin
//      marker, which the display text expands into the code's message;
//   3. the constructors never fail: empty texts, null components and unknown
//      codes all give a message.
#pragma once

#include "client/platform_dataset.h"
#include "foundation/component_base.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/state_component.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qr {

// Error information the engine's exceptions and the client's share.
class IqrErrorInfo {
 public:
  virtual int32_t GetErrorCode() const = 0;
  virtual const std::string& GetErrorString() const = 0;
  virtual std::string GetDisplayText() const = 0;
  virtual bool GetHasErrorString() const = 0;
  virtual int32_t GetOSError() const = 0;
  virtual TqrNameValueList& GetDetails() = 0;

 protected:
  ~IqrErrorInfo() = default;
};

class EqrDatabaseError : public EDatabaseError, public IqrErrorInfo {
  QR_CLASS(EqrDatabaseError, EDatabaseError)
 public:
  // With a component: "QuarlDB: <name>: <text> [$hex/dec]" or "... [no error code]".
  static EqrDatabaseError Create(const TqrObject* component, int32_t code);
  static EqrDatabaseError CreateWithText(const TqrObject* component, std::string_view text, int32_t code);
  static EqrDatabaseError CreateFmtWithCode(const TqrObject* component, std::string_view fmt, const FormatArgs& args,
                                            int32_t code);
  static EqrDatabaseError CreateText(const TqrObject* component, std::string_view text);
  static EqrDatabaseError CreateFmt(const TqrObject* component, std::string_view fmt, const FormatArgs& args);
  static EqrDatabaseError CreateRes(const TqrObject* component, std::string_view text);
  static EqrDatabaseError CreateResFmt(const TqrObject* component, std::string_view fmt, const FormatArgs& args);
  // Without a component: "<text> [$hex/dec]" or "<text> [no error code]".
  static EqrDatabaseError CreateCode(int32_t code);
  static EqrDatabaseError CreateCodeText(int32_t code, std::string_view text);
  static EqrDatabaseError CreateNoCode(std::string_view text);

  static std::string ErrorCodeToText(int32_t code);
  // A field: its dataset's name, " (FieldName: ", the field's full name,
  // ")"; a component: its Name, or "<unnamed CLASS instance>"; null:
  // "<nil pointer>".
  static std::string ComponentName(const TqrObject* component);

  int32_t ErrorCode = 0;
  std::string ErrorString;
  bool HasErrorString = false;
  int32_t OSError = 0;
  // Null until a detail was cut out of the text or GetDetails was asked.
  const TqrNameValueList* Details() const { return details_ ? &*details_ : nullptr; }

  int32_t GetErrorCode() const override { return ErrorCode; }
  const std::string& GetErrorString() const override { return ErrorString; }
  std::string GetDisplayText() const override;
  bool GetHasErrorString() const override { return HasErrorString; }
  int32_t GetOSError() const override { return OSError; }
  TqrNameValueList& GetDetails() override;

 private:
  EqrDatabaseError() = default;
  // Cuts the detail blocks out of text into Details and sets ErrorString.
  void SetText(std::string_view text);
  void Finish(bool withComponent, const TqrObject* component);
  static EqrDatabaseError FromCode(bool withComponent, const TqrObject* component, int32_t code);

  std::optional<TqrNameValueList> details_;
};

// Nothing for 0; else raises EqrDatabaseError::CreateCode(code).
void qrCheckDatabaseResult(int32_t code);

// The base of the session, session-owned, cursor and backup components:
// every raise operation raises an EqrDatabaseError naming the component.
class TqrDataAccessStateComponent : public TqrStateComponent {
  QR_CLASS(TqrDataAccessStateComponent, TqrStateComponent)
 public:
  explicit TqrDataAccessStateComponent(TComponent* owner) : TqrStateComponent(owner) {}

  const ClassInfo& ExceptionClass() const override { return EqrDatabaseError::StaticClass(); }
  virtual const ClassInfo& DatabaseErrorClass() const { return EqrDatabaseError::StaticClass(); }

  [[noreturn]] void RaiseError(int32_t code) override;
  [[noreturn]] void RaiseErrorMsg(std::string_view text) override;
  [[noreturn]] void RaiseErrorFmt(std::string_view fmt, const FormatArgs& args) override;
  [[noreturn]] void RaiseErrorRes(std::string_view text) override;
  [[noreturn]] void RaiseErrorResFmt(std::string_view fmt, const FormatArgs& args) override;
  [[noreturn]] void RaiseErrorCodeMsg(int32_t code, std::string_view text);

 protected:
  [[noreturn]] void ThrowComponentException(int32_t code, std::string_view text, bool withText) const override;
};

}  // namespace qr
