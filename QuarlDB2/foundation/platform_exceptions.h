// The platform's exception classes that engine code raises or converts.
//
// `Exception` is the root of every exception the engine raises itself (the
// engine's own family starts at EqrBaseException); the others stand in for the
// run-time library's classes under their own names, because messages and the
// boundary conversion name them.  Every class declares its ClassInfo, so a
// caught object can say which class it is.
#pragma once

#include "foundation/class_info.h"
#include <exception>
#include <string>

namespace qr {

class Exception : public std::exception {
  QR_ROOT_CLASS(Exception)
 public:
  Exception() = default;
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string m) { message_ = std::move(m); }
  const char* what() const noexcept override { return message_.c_str(); }
  int HelpContext = 0;

 protected:
  std::string message_;
};

// Declares a platform or engine exception class with no fields of its own.
#define QR_DECLARE_EXCEPTION(Cls, Parent) \
  class Cls : public Parent {             \
    QR_CLASS(Cls, Parent)                 \
   public:                                \
    using Parent::Parent;                 \
  }

// The silent exception: unwinds without a message being shown.
QR_DECLARE_EXCEPTION(EAbort, Exception);
// A conversion failed (formatting, text to number, ...).
QR_DECLARE_EXCEPTION(EConvertError, Exception);
// Out of memory, as the platform names it; std::bad_alloc is treated the same.
QR_DECLARE_EXCEPTION(EOutOfMemory, Exception);
QR_DECLARE_EXCEPTION(EListError, Exception);
QR_DECLARE_EXCEPTION(EStringListError, Exception);
QR_DECLARE_EXCEPTION(EStreamError, Exception);
QR_DECLARE_EXCEPTION(EReadError, EStreamError);
// A class could not be registered or found for streaming.
QR_DECLARE_EXCEPTION(EFilerError, EStreamError);
QR_DECLARE_EXCEPTION(EWriteError, EStreamError);
QR_DECLARE_EXCEPTION(EVariantError, Exception);
QR_DECLARE_EXCEPTION(EIntOverflow, Exception);
QR_DECLARE_EXCEPTION(ERangeError, Exception);
QR_DECLARE_EXCEPTION(EInvalidOperation, Exception);
QR_DECLARE_EXCEPTION(EInvalidPointer, Exception);
QR_DECLARE_EXCEPTION(EThread, Exception);

// An operating-system call failed; ErrorCode is the errno of that call.
class EOSError : public Exception {
  QR_CLASS(EOSError, Exception)
 public:
  using Exception::Exception;
  EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode = 0;
};

// The system's text for an errno value ("No such file or directory").
std::string SysErrorMessage(int osError);

}  // namespace qr
