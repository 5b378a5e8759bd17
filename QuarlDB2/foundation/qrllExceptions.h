// The engine's exception family and the per-thread pending error.
//
// The error model, for every module:
//  1. Inside the engine a failure is raised as the typed exception of the
//     module or class (EqrSqlException, EqrFieldDescriptorException, ...)
//     with a named result code (qrErr..., never a bare number), a text and,
//     where a caller needs more than the text, name=value details (a
//     position, a file, the OS error).  Code that only passes a failure on
//     does not catch it.
//  2. An int or bool result stands only where a fixed signature asks for one:
//     index key maintenance, key building, record and field mapping, the
//     engine contract's result codes, and the routines whose callers branch
//     on a code (name and bookmark checks, filter switching, filter and
//     table streams).  Those functions are [[nodiscard]]; a caller acts on
//     the result (qrCheckErrorCode when it can only pass it on) or discards
//     it with a cast to void and a comment saying why it may.  g++ does not
//     report a discarded result of a virtual call; clang++ -fsyntax-only
//     does.
//  3. Each seam is crossed in one named function:
//       exception -> result code   qrConvertException (an engine object's
//                                  boundary: ExceptionToResult/HandleException)
//       result code -> exception   qrCheckErrorCode, or EqrBaseException(code),
//                                  which picks the pending text up
//       errno -> exception         qrCheckOSCall, qrRaiseOSError
//       broken invariant           QR_CHECK (consistency_check.h)
//     No exception crosses a thread or the wire: the code and the pending
//     text do.
//
// Inside the engine an error travels either as an EqrBaseException (or a
// descendant) or as a result code plus a text kept for the calling thread (the
// pending error).  At an engine object's boundary every exception, of any
// type, is turned into that pair by qrConvertException; the caller's side
// raises EqrBaseException(code) again, which picks the pending text up.
//
// Text markup (byte strings):
//   origin marker  "<[!" FE "Org" FE "!>"   stands for the code's standard message
//   detail marker  "<[--!" FE name=value FE "!--]>"   carried into Details
// Invariants:
//   - every constructor ends with the thread's pending text cleared (component
//     exceptions read it but leave it);
//   - ErrorMsg never holds a detail marker; it may hold the origin marker;
//   - destructors and the conversion never throw.
#pragma once

#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

extern const std::string qrOriginMarker;
extern const std::string qrDetailStartMarker;
extern const std::string qrDetailEndMarker;

// One detail marker carrying name=value.
std::string qrErrorDetail(std::string_view name, std::string_view value);

// The platform's name=value string list, as exceptions carry their details.
class TqrNameValueList {
 public:
  size_t Count() const { return items_.size(); }
  const std::string& Name(size_t i) const { return items_[i].first; }
  const std::string& ValueFromIndex(size_t i) const { return items_[i].second; }
  // Value of the first entry whose name matches (case-insensitive), or "".
  std::string Values(std::string_view name) const;
  // Overwrites an existing entry in place or appends a new one.
  void SetValue(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What code that receives an arbitrary exception object asks of it.
class IqrException {
 public:
  virtual int32_t GetErrorCode() const = 0;
  virtual const std::string& GetErrorMsg() const = 0;
  virtual std::string GetErrorText() const = 0;
  virtual bool GetHasErrorMsg() const = 0;
  virtual int32_t GetOSError() const = 0;
  virtual const TqrNameValueList& GetDetailList() const = 0;

 protected:
  ~IqrException() = default;
};

class EqrBaseException : public Exception, public IqrException {
  QR_CLASS(EqrBaseException, Exception)
 public:
  struct OSErrorTag {};

  // CreateErr: the code's standard message, or the thread's pending text when
  // it was recorded for this same code.
  explicit EqrBaseException(int32_t errorCode);
  // CreateErrMsg / CreateErrRes.
  EqrBaseException(int32_t errorCode, std::string_view text);
  // CreateErrFmt / CreateErrResFmt.
  EqrBaseException(int32_t errorCode, std::string_view fmt, const FormatArgs& args);
  // Create / CreateRes: without a code.
  explicit EqrBaseException(std::string_view text);
  explicit EqrBaseException(const char* text) : EqrBaseException(std::string_view(text)) {}
  explicit EqrBaseException(const std::string& text) : EqrBaseException(std::string_view(text)) {}
  // CreateFmt / CreateResFmt: without a code.
  EqrBaseException(std::string_view fmt, const FormatArgs& args);
  // CreateOSError: osError is the errno of the failing call; errorCode 0 means `qrErrOsError` (11047).
  EqrBaseException(OSErrorTag, int32_t errorCode, std::string_view action, int osError);

  // Makes (does not raise) an OS-error exception of class E.
  template <class E = EqrBaseException>
  static E CreateOSError(int32_t errorCode, std::string_view action, int osError) {
    return E(OSErrorTag{}, errorCode, action, osError);
  }
  template <class E = EqrBaseException>
  static E CreateOSErrorFmt(int32_t errorCode, std::string_view fmt, const FormatArgs& args, int osError) {
    return E(OSErrorTag{}, errorCode, Format(fmt, args), osError);
  }

  int32_t ErrorCode = 0;
  std::string ErrorMsg;
  bool HasErrorMsg = false;
  TqrNameValueList Details;
  int32_t OSError = 0;

  static std::string ErrorCodeToText(int32_t errorCode);
  std::string GetErrorText() const override;
  TqrNameValueList& GetDetails() { return Details; }
  std::string ExpandText(std::string_view text) const;
  // The text shown for an error: the text trimmed, or the code's message
  // when it is empty or where it carries the origin marker.  Every error
  // class of the engine and its clients expands its text here.
  static std::string ExpandErrorText(int32_t errorCode, std::string_view text);
  std::string ExtractDetails(std::string_view text);

  // The calling thread's pending error.
  static void SetPendingError(int32_t errorCode, std::string_view text);
  static int32_t ReturnPendingError(int32_t errorCode, std::string_view text);
  static std::pair<int32_t, std::string> GetPendingError();

  int32_t GetErrorCode() const override { return ErrorCode; }
  const std::string& GetErrorMsg() const override { return ErrorMsg; }
  bool GetHasErrorMsg() const override { return HasErrorMsg; }
  int32_t GetOSError() const override { return OSError; }
  const TqrNameValueList& GetDetailList() const override { return Details; }

 protected:
  struct NoMessageTag {};
  // For descendants that build their own message (component exceptions).
  explicit EqrBaseException(NoMessageTag) {}
  void InitText(std::string_view rawText);  // steps 2 of the text constructors
  void BuildMessage();                      // step 3
  static void ClearPendingText();
};

// Declares an engine exception class under Parent that adds nothing.
#define QR_DECLARE_ENGINE_EXCEPTION(Cls, Parent) QR_DECLARE_EXCEPTION(Cls, Parent)

QR_DECLARE_ENGINE_EXCEPTION(EqrServerException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrServerOSException, EqrServerException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRegisterableEngineException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRegisterableDescriptorException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBcdException, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBcdOverflow, EqrBcdException);
// Silent veto of a state change.
// Cuts every detail block ("<start>Name=Value<end>", an unclosed one to the
// end) out of a message text, handing each name and value to `add`, and
// answers what is left.  Searching starts again from the front after each
// cut: a block may only become whole once an earlier one is gone.
std::string qrCutDetailBlocks(std::string_view text,
                              const std::function<void(std::string_view name, std::string_view value)>& add);

QR_DECLARE_EXCEPTION(EqrAbortStateChange, EAbort);

// Exceptions raised by components.  The message names the component:
// "QuarlDB: <name>: <text> [$hex/dec]".  Component is any class with Name()
// and ClassName(); a null component reads "<nil pointer>".
class EqrComponentException : public EqrBaseException {
  QR_CLASS(EqrComponentException, EqrBaseException)
 public:
  template <class C>
  EqrComponentException(const C* component, std::string_view text)
      : EqrComponentException(GetComponentName(component), 0, text, true) {}
  template <class C>
  EqrComponentException(const C* component, int32_t errorCode)
      : EqrComponentException(GetComponentName(component), errorCode, {}, false) {}
  template <class C>
  EqrComponentException(const C* component, std::string_view text, int32_t errorCode)
      : EqrComponentException(GetComponentName(component), errorCode, text, true) {}
  template <class C>
  EqrComponentException(const C* component, std::string_view fmt, const FormatArgs& args)
      : EqrComponentException(GetComponentName(component), 0, Format(fmt, args), true) {}

  template <class C>
  static std::string GetComponentName(const C* component) {
    if (!component) return "<nil pointer>";
    std::string name(component->Name());
    if (name.empty()) return Format("<unnamed %s instance>", {component->ClassName()});
    return name;
  }
  static std::string GetComponentName(std::nullptr_t) { return "<nil pointer>"; }

  // The component's name, as the message shows it.
  std::string ComponentName;

 protected:
  // withText=false: from a code alone (uses a pending text for the same code).
  EqrComponentException(std::string componentName, int32_t errorCode, std::string_view text, bool withText);
};

QR_DECLARE_ENGINE_EXCEPTION(EqrRegisterableComponentException, EqrComponentException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseLogException, EqrRegisterableComponentException);
QR_DECLARE_ENGINE_EXCEPTION(EqrLoggableComponentException, EqrRegisterableComponentException);
QR_DECLARE_ENGINE_EXCEPTION(EqrStateComponentException, EqrLoggableComponentException);

// Raises EqrBaseException(code) unless code is 0: how a result code becomes
// an exception again.
void qrCheckErrorCode(int32_t errorCode);

// osError is the errno of the failing call, read right after it.  Not silent:
// raises EqrBaseException::CreateOSError(errorCode, action, osError).  Silent:
// raises EAbort when osError is not 0, else answers 0.
int32_t qrHandleOSError(bool silent, std::string_view action, int32_t errorCode, int osError);
[[noreturn]] void qrRaiseOSError(std::string_view action, int32_t errorCode, int osError);
[[noreturn]] void qrRaiseOSErrorUnknown(int osError);
int32_t qrHandleOSErrorUnknown(bool silent, int32_t errorCode, int osError);
// When success is false, raises as qrRaiseOSError(action, 0, errno).  Call it
// directly on the failing call's outcome, before anything can touch errno.
bool qrCheckOSCall(bool success, std::string_view action);

// What a boundary reports to its log, when it has one.  Event-log components
// implement it.
class IqrExceptionLog {
 public:
  virtual void LogConvertedException(std::string_view category, std::string_view text, int32_t errorCode) = 0;

 protected:
  ~IqrExceptionLog() = default;
};

// Maps an exception object to a code and a text, stores both as the calling
// thread's pending error and answers the code: engine exceptions keep their
// code (`qrErrNoErrorCode` (15520) when they have none), EOSError gives `qrErrOsError` (11047), out of memory `qrErrOutOfMemory` (9473),
// anything else `qrErrUnexpected` (15521) naming the foreign class.  Never throws.
int32_t qrConvertException(std::exception_ptr e, IqrExceptionLog* log = nullptr) noexcept;
// The same for the exception being handled; call it inside a catch block.
int32_t qrConvertException(IqrExceptionLog* log = nullptr) noexcept;

// The class name of an exception object: its ClassInfo name for the engine's
// own classes, the demangled type name otherwise.
std::string qrExceptionClassName(const std::exception& e);

}  // namespace qr
