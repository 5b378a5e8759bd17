/*
 * Turns engine failures into exceptions with a display message, and turns caught exceptions back
 * into a result code plus text that can cross a boundary. One thread-local record links the two
 * directions: qrConvertException fills it, and an EqrBaseException built from the same code on the
 * same thread takes its text over. Details such as the OS error travel inside that text as marked
 * blocks, which are cut out again when the new exception is built. The text constructors therefore
 * run in a fixed order: extract the details, build the message, clear the pending text.
 */
#include "foundation/qrllExceptions.h"
#include "foundation/qrllErrors.h"
#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <new>
#include <typeinfo>

namespace qr {

// Byte 0xFE cannot occur in valid UTF-8, so UTF-8 text does not match a marker by accident.
const std::string qrOriginMarker = "<[!\xFEOrg\xFE!>";
const std::string qrDetailStartMarker = "<[--!\xFE";
const std::string qrDetailEndMarker = "\xFE!--]>";

namespace {

// ClearPendingText empties the text but leaves the code, so the constructors that read this record
// test for a matching code and a non-empty text together.
struct PendingError {
  int32_t code = 0;
  std::string text;
};
thread_local PendingError tPending;

const char* kCodeFormat = "%s [$%x/%d]";
const char* kNoCodeFormat = "%s [no error code]";
const char* kPrefix = "QuarlDB: ";

// The platform's Trim: blanks and control characters at both ends.
std::string_view Trim(std::string_view s) {
  // The unsigned casts below keep bytes from 0x80 up; as negative signed chars they would compare
  // below a blank and be trimmed away.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The platform's StrToIntDef(text, 0): decimal, or hexadecimal after '$'/"0x".
int32_t TextToIntDef0(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    v = v * base + d;
    // Bounding v after each digit keeps the next multiplication well inside int64_t, however long
    // the input is.
    if (v > (int64_t{1} << 32)) return 0;
  }
  if (neg) v = -v;
  // The limit is applied after the sign, so decimal -2147483648 is accepted while 2147483648 gives
  // 0. Hexadecimal is read as a 32-bit pattern instead: $FFFFFFFF arrives here as 4294967295 and
  // the cast makes it -1.
  if (base == 10 && (v > INT32_MAX || v < INT32_MIN)) return 0;
  return static_cast<int32_t>(v);
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  // __cxa_demangle allocates its result with malloc, hence free; on failure d is null, which free
  // accepts.
  std::free(d);
  return out;
}

}  // namespace

// qrCutDetailBlocks splits at the first '=', so a value may contain one but a name may not.
std::string qrErrorDetail(std::string_view name, std::string_view value) {
  std::string s = qrDetailStartMarker;
  s += name;
  s += '=';
  s += value;
  s += qrDetailEndMarker;
  return s;
}

std::string TqrNameValueList::Values(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (qrSameText(n, name)) return v;
  return {};
}

// A match keeps the entry's position and the spelling of its existing name; only the value
// changes.
void TqrNameValueList::SetValue(std::string_view name, std::string_view value) {
  for (auto& [n, v] : items_)
    if (qrSameText(n, name)) {
      v = value;
      return;
    }
  items_.emplace_back(std::string(name), std::string(value));
}

// --- EqrBaseException -------------------------------------------------------

EqrBaseException::EqrBaseException(int32_t errorCode) : ErrorCode(errorCode) {
  // The code must match because the pending text may belong to a different failure. Without a
  // usable text, HasErrorMsg stays false and ErrorMsg empty, so the message falls back to the
  // code's standard text.
  if (tPending.code == errorCode && !tPending.text.empty()) {
    std::string pending = std::move(tPending.text);
    InitText(pending);
  }
  BuildMessage();
  ClearPendingText();
}

EqrBaseException::EqrBaseException(int32_t errorCode, std::string_view text) : ErrorCode(errorCode) {
  InitText(text);
  BuildMessage();
  // The pending text is dropped although it was not used, so that a later exception with the same
  // code cannot pick up a stale one.
  ClearPendingText();
}

// Formatting comes before marker handling, so detail blocks inside an argument are extracted too.
// The temporary string lives until the delegated constructor returns, which keeps the view valid.
EqrBaseException::EqrBaseException(int32_t errorCode, std::string_view fmt, const FormatArgs& args)
    : EqrBaseException(errorCode, std::string_view(Format(fmt, args))) {}

EqrBaseException::EqrBaseException(std::string_view text) {
  InitText(text);
  BuildMessage();
  ClearPendingText();
}

EqrBaseException::EqrBaseException(std::string_view fmt, const FormatArgs& args)
    : EqrBaseException(std::string_view(Format(fmt, args))) {}

EqrBaseException::EqrBaseException(OSErrorTag, int32_t errorCode, std::string_view action, int osError)
    : ErrorCode(errorCode ? errorCode : qrErrOsError), OSError(osError) {
  Details.SetValue("OSError", std::to_string(osError));
  Details.SetValue("Action", action);
  // Blocks are cut from the action so that the message shows its plain part, while the Action
  // detail keeps it as passed. ExtractDetails also reloads the OSError member from Details, so an
  // OSError block in the action replaces the number set above.
  std::string act = ExtractDetails(action);
  std::string raw;
  if (osError != 0 && !act.empty())
    raw = Format("Operating system error in %s: %s ($%x/%d)", {act, SysErrorMessage(osError), osError, osError});
  else if (osError != 0)
    raw = Format("Operating system error: %s ($%x/%d)", {SysErrorMessage(osError), osError, osError});
  else if (!act.empty())
    raw = Format("A call to an OS function failed in %s", {act});
  else
    raw = "A call to an OS function failed.";
  InitText(raw);
  BuildMessage();
  ClearPendingText();
}

void EqrBaseException::InitText(std::string_view rawText) {
  ErrorMsg = ExtractDetails(rawText);
  // Set even for an empty text, since this flag decides whether qrConvertException passes the text
  // and details on.
  HasErrorMsg = true;
}

// The message is a snapshot: ErrorCode and ErrorMsg must be set first, and later changes to them
// do not show in it. Code 9473 with the text "No room" gives "QuarlDB: No room [$2501/9473]".
void EqrBaseException::BuildMessage() {
  if (ErrorCode != 0)
    message_ = kPrefix + Format(kCodeFormat, {GetErrorText(), ErrorCode, ErrorCode});
  else
    message_ = kPrefix + Format(kNoCodeFormat, {GetErrorText()});
}

void EqrBaseException::ClearPendingText() { tPending.text.clear(); }

std::string EqrBaseException::ErrorCodeToText(int32_t errorCode) { return qrErrorCodeToMessage(errorCode); }

std::string EqrBaseException::GetErrorText() const { return ExpandText(ErrorMsg); }

std::string EqrBaseException::ExpandText(std::string_view text) const { return ExpandErrorText(ErrorCode, text); }

std::string EqrBaseException::ExpandErrorText(int32_t errorCode, std::string_view text) {
  std::string_view t = Trim(text);
  size_t p = t.find(qrOriginMarker);
  if (p == std::string_view::npos && !t.empty()) return std::string(t);
  std::string result;
  if (p != std::string_view::npos) result = t.substr(0, p);
  result += ErrorCodeToText(errorCode);
  if (p != std::string_view::npos) {
    // If the code's message is "Out of memory", the text "Load: ", origin marker, " Retry" becomes
    // "Load: Out of memory. Retry". No blank is inserted, so the tail brings its own. Only the
    // first origin marker is replaced.
    if (result.size() >= 2 && result.back() != '.') result += '.';
    result += t.substr(p + qrOriginMarker.size());
  }
  return result;
}

std::string qrCutDetailBlocks(std::string_view text,
                              const std::function<void(std::string_view name, std::string_view value)>& add) {
  std::string s(text);
  size_t start;
  // Each pass removes at least the start marker, so the loop ends.
  while ((start = s.find(qrDetailStartMarker)) != std::string::npos) {
    size_t contentBegin = start + qrDetailStartMarker.size();
    // The end marker is looked for after the start marker: an end marker
    // standing before it must not make the loop stall or cut backwards.
    size_t end = s.find(qrDetailEndMarker, contentBegin);
    std::string content;
    if (end == std::string::npos) {
      content = s.substr(contentBegin);
      s.erase(start);
    } else {
      content = s.substr(contentBegin, end - contentBegin);
      s.erase(start, end + qrDetailEndMarker.size() - start);
    }
    size_t eq = content.find('=');
    // "a=b=c" yields name a and value b=c. A block without '=', or with an empty name or value, is
    // cut but not reported. The views point into content and are valid only during the call.
    if (eq != std::string::npos && eq > 0 && eq + 1 < content.size())
      add(std::string_view(content).substr(0, eq), std::string_view(content).substr(eq + 1));
  }
  return s;
}

std::string EqrBaseException::ExtractDetails(std::string_view text) {
  std::string s =
      qrCutDetailBlocks(text, [this](std::string_view name, std::string_view value) { Details.SetValue(name, value); });
  // This restores the OS error after a trip through the pending text: a block OSError=2 sets the
  // member to 2, and an unreadable number sets it to 0.
  std::string os = Details.Values("OSError");
  if (!os.empty()) OSError = TextToIntDef0(os);
  return s;
}

void EqrBaseException::SetPendingError(int32_t errorCode, std::string_view text) {
  tPending.code = errorCode;
  tPending.text = text;
}

int32_t EqrBaseException::ReturnPendingError(int32_t errorCode, std::string_view text) {
  SetPendingError(errorCode, text);
  return errorCode;
}

// Returns a copy and leaves the record in place, so looking at it does not consume the text.
std::pair<int32_t, std::string> EqrBaseException::GetPendingError() { return {tPending.code, tPending.text}; }

// --- EqrComponentException ----------------------------------------------------

EqrComponentException::EqrComponentException(std::string componentName, int32_t errorCode, std::string_view text,
                                             bool withText)
    : EqrBaseException(NoMessageTag{}), ComponentName(std::move(componentName)) {
  ErrorCode = errorCode;
  if (withText) {
    InitText(text);
  } else if (tPending.code == errorCode && !tPending.text.empty()) {
    // The text is read in place, not moved out as in the base constructor, so it remains available
    // for the same code.
    InitText(tPending.text);
  }
  if (ErrorCode != 0)
    message_ = Format("QuarlDB: %s: %s [$%x/%d]", {ComponentName, GetErrorText(), ErrorCode, ErrorCode});
  else
    message_ = Format("QuarlDB: %s: %s [no error code]", {ComponentName, GetErrorText()});
}

// --- raising routines ---------------------------------------------------------

void qrCheckErrorCode(int32_t errorCode) {
  if (errorCode != 0) throw EqrBaseException(errorCode);
}

int32_t qrHandleOSError(bool silent, std::string_view action, int32_t errorCode, int osError) {
  if (!silent) throw EqrBaseException::CreateOSError(errorCode, action, osError);
  if (osError != 0) throw EAbort("Operation aborted");
  return 0;
}

void qrRaiseOSError(std::string_view action, int32_t errorCode, int osError) {
  throw EqrBaseException::CreateOSError(errorCode, action, osError);
}

void qrRaiseOSErrorUnknown(int osError) { qrRaiseOSError("[unknown]", 0, osError); }

int32_t qrHandleOSErrorUnknown(bool silent, int32_t errorCode, int osError) {
  return qrHandleOSError(silent, "[unknown]", errorCode, osError);
}

bool qrCheckOSCall(bool success, std::string_view action) {
  // errno is saved first because building the exception can allocate and make calls that change
  // it.
  int e = errno;
  if (!success) qrRaiseOSError(action, 0, e);
  return success;
}

// --- conversion at a boundary -------------------------------------------------

std::string qrExceptionClassName(const std::exception& e) {
  if (auto* q = dynamic_cast<const Exception*>(&e)) return std::string(q->ClassName());
  // typeid on a reference to a polymorphic object gives its dynamic type, so the most derived
  // class is named.
  return Demangle(typeid(e).name());
}

int32_t qrConvertException(std::exception_ptr ep, IqrExceptionLog* log) noexcept {
  // This default stands for the two generic handlers below, which set no code of their own.
  int32_t code = qrErrUnexpected;
  std::string text, message;
  try {
    try {
      std::rethrow_exception(ep);
    } catch (const EqrBaseException& e) {
      message = e.Message();
      if (e.ErrorCode == 0) {
        code = qrErrNoErrorCode;
        text = e.Message();
      } else {
        code = e.ErrorCode;
        if (e.HasErrorMsg) {
          text = e.ErrorMsg;
          // ErrorMsg had its blocks cut out, so the details are written back as blocks for the
          // receiving exception to extract. Without HasErrorMsg the text stays empty and the
          // receiver uses the code's standard message.
          for (const auto& [n, v] : e.Details.Items()) text += qrErrorDetail(n, v);
        }
      }
    } catch (const EOSError& e) {
      message = e.Message();
      code = qrErrOsError;
      text = e.Message() + qrErrorDetail("OSError", std::to_string(e.ErrorCode)) +
             qrErrorDetail("Exception.Class", e.ClassName()) + qrErrorDetail("Exception.Message", e.Message());
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception, so this handler has to come before the generic one.
      code = qrErrOutOfMemory;
      message = "Out of memory";
    } catch (const EOutOfMemory& e) {
      code = qrErrOutOfMemory;
      message = e.Message();
    } catch (const std::exception& e) {
      std::string cls = qrExceptionClassName(e);
      message = e.what();
      text = Format("Unexpected exception object raised: [%s] %s", {cls, message}) +
             qrErrorDetail("Exception.Class", cls) + qrErrorDetail("Exception.Message", message);
    } catch (...) {
      // Names objects outside std::exception; a thrown int reads "[int]". The pointer can be null
      // for an exception not raised by C++.
      std::type_info* t = abi::__cxa_current_exception_type();
      std::string cls = t ? Demangle(t->name()) : "unknown";
      text = Format("Unexpected exception object raised: [%s] %s", {cls, std::string()}) +
             qrErrorDetail("Exception.Class", cls) + qrErrorDetail("Exception.Message", "");
    }
    EqrBaseException::SetPendingError(code, text);
    // The log runs after the pending error is stored. If it throws, the outer handler keeps the
    // code but replaces the text with an empty one.
    if (log) log->LogConvertedException("default", Format("Exception Cvt: %s", {message}), code);
  } catch (...) {
    // Out of memory while building the text: the code alone still goes back.
    try {
      // A throw leaving this noexcept function would end the program, so even this last attempt is
      // guarded.
      EqrBaseException::SetPendingError(code, {});
    } catch (...) {
    }
  }
  return code;
}

// Outside a handler current_exception is null, and rethrow_exception requires a non-null pointer.
int32_t qrConvertException(IqrExceptionLog* log) noexcept {
  return qrConvertException(std::current_exception(), log);
}

}  // namespace qr
