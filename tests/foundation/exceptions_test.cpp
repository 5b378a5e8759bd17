/*
 * Checks how engine errors are built, worded and carried across a boundary that passes only a
 * number. An exception combines its code's standard text with an optional message, cutting
 * embedded details out into a name and value list. The shared pending error holds a code and text:
 * qrConvertException fills it from a caught exception, and the next EqrBaseException built with
 * that code takes the text over. The order of conversion and construction therefore matters in
 * these tests.
 */
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "tests/support/engine_errors.h"
#include <cerrno>
#include <new>
#include <stdexcept>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::CatchEngineError;

namespace {

struct Exceptions : ::testing::Test {
  // Pending text outlives a test, so without this reset a leftover could end up in the next test's
  // message.
  void SetUp() override { EqrBaseException::SetPendingError(0, ""); }
};

// Stands in for a component without a common base class: the component exceptions need just Name()
// and ClassName(), the latter when the name is empty.
struct FakeComponent {
  std::string name;
  std::string_view Name() const { return name; }
  std::string_view ClassName() const { return "TqrFakeComponent"; }
};

}  // namespace

// The category is the upper byte of the low 16 bits: 8709 is 0x2205, and 0x22 is 34. Bits above 16
// are dropped, as the last check shows.
TEST(ErrorCodes, CategoryUsesLow16BitsOnly) {
  EXPECT_EQ(qrErrorCategory(8709), 34);
  EXPECT_EQ(qrErrorCategory(8965), 35);
  EXPECT_EQ(qrErrorCategory(15521), 60);
  EXPECT_EQ(qrErrorCategory(0x12340000u + 8709), 34);
}

TEST(ErrorCodes, MessagesAndFallback) {
  // Returned for codes without a text of their own, including 0 and negative ones.
  const std::string fallback = "Unknown (server exception object has unknown error code)";
  struct Case {
    int32_t code;
    std::string text;
  } cases[] = {
      {8455, "System has been illegally re-entered."},
      {10024, "Table does not exist."},
      {12040, "Higher table level required"},
      {10050, "Filter handle is invalid"},
      {10051, "Invalid Filter"},
      {15507, "A SIGNAL has be raised"},
      {15414,
       "A TqrServerEngine without file header access factories has been detected. Please add \"qrseAllEngines\" to "
       "your program's USES clause, and recompile."},
      {15522, "Message is unrecognized."},
      {0, fallback},
      {8707, fallback},
      {8964, fallback},
      {15361, fallback},
      {15520, fallback},
      {-1, fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(qrErrorCodeToMessage(c.code), c.text) << c.code;
}

TEST_F(Exceptions, CreateErrWithoutPendingText) {
  // The suffix repeats the code in hexadecimal and decimal: 10024 is 0x2728.
  EXPECT_EQ(EqrBaseException(10024).Message(), "QuarlDB: Table does not exist. [$2728/10024]");
  EqrBaseException e(10024);
  // The standard text is looked up when the message is built and not stored in ErrorMsg.
  EXPECT_FALSE(e.HasErrorMsg);
  EXPECT_EQ(e.ErrorMsg, "");
}

TEST_F(Exceptions, PendingTextIsUsedOnceForItsCode) {
  // The marker stands for the code's standard text, here "Invalid name.", so the stored text need
  // not repeat it.
  EqrBaseException::ReturnPendingError(10068, qrOriginMarker + " Empty string is not allowed.");
  EXPECT_EQ(EqrBaseException(10068).Message(), "QuarlDB: Invalid name. Empty string is not allowed. [$2754/10068]");
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "");
  EXPECT_EQ(EqrBaseException(10068).Message(), "QuarlDB: Invalid name. [$2754/10068]");
}

TEST_F(Exceptions, PendingTextForAnotherCodeIsIgnoredAndCleared) {
  EqrBaseException::SetPendingError(10068, "some text");
  EXPECT_EQ(EqrBaseException(10024).Message(), "QuarlDB: Table does not exist. [$2728/10024]");
  // Only the text is cleared; the pending code stays 10068.
  EXPECT_EQ(EqrBaseException::GetPendingError(), std::make_pair(10068, std::string()));
}

TEST_F(Exceptions, MessageForms) {
  // An empty message without a code falls back to the unknown-error text.
  EXPECT_EQ(EqrBaseException("").Message(),
            "QuarlDB: Unknown (server exception object has unknown error code) [no error code]");
  EXPECT_EQ(EqrBaseException("Plain text").Message(), "QuarlDB: Plain text [no error code]");
  // Blanks around a custom message are trimmed.
  EXPECT_EQ(EqrBaseException(9986, "  custom  ").Message(), "QuarlDB: custom [$2702/9986]");
  EXPECT_EQ(EqrBaseException(9986, "%s=%d", {"x", 5}).Message(), "QuarlDB: x=5 [$2702/9986]");
  EXPECT_EQ(EqrBaseException("%d items", {3}).Message(), "QuarlDB: 3 items [no error code]");
}

TEST_F(Exceptions, OriginMarkerJoinsWithFullStopOnlyWhenMissing) {
  // "Invalid name." already ends with "."; "Invalid Filter" does not.
  EXPECT_EQ(EqrBaseException(10068, qrOriginMarker + " Tail.").GetErrorText(), "Invalid name. Tail.");
  EXPECT_EQ(EqrBaseException(10051, qrOriginMarker + " Tail.").GetErrorText(), "Invalid Filter. Tail.");
  // The full stop is added even when nothing follows the marker.
  EXPECT_EQ(EqrBaseException(10051, "Head: " + qrOriginMarker).GetErrorText(), "Head: Invalid Filter.");
  // The origin marker stays in ErrorMsg so a receiver can expand it again.
  EXPECT_EQ(EqrBaseException(10051, qrOriginMarker + " Tail.").ErrorMsg, qrOriginMarker + " Tail.");
}

TEST_F(Exceptions, DetailsAreCutOutAndCollected) {
  // What remains outside the details is "A", "B" and "C". The second Key replaces the first, and
  // entries with an empty name or an empty value are dropped, which leaves one detail.
  EqrBaseException e(9986, "A" + qrErrorDetail("Key", "one") + "B" + qrErrorDetail("Key", "two") +
                               qrErrorDetail("NoValue", "") + qrErrorDetail("", "x") + "C");
  EXPECT_EQ(e.ErrorMsg, "ABC");
  ASSERT_EQ(e.Details.Count(), 1u);
  // Names are looked up without regard to case.
  EXPECT_EQ(e.Details.Values("key"), "two");
}

TEST_F(Exceptions, DetailWithoutEndMarkerRunsToTheEnd) {
  EqrBaseException e(9986, "text" + qrDetailStartMarker + "Name=Value and more");
  EXPECT_EQ(e.ErrorMsg, "text");
  EXPECT_EQ(e.Details.Values("Name"), "Value and more");
}

TEST_F(Exceptions, EndMarkerBeforeStartMarkerDoesNotStall) {
  // An end marker with no start before it is ordinary text; the scan must pass over it and still
  // find the detail that follows.
  EqrBaseException e(9986, qrDetailEndMarker + "x" + qrErrorDetail("A", "1"));
  EXPECT_EQ(e.ErrorMsg, qrDetailEndMarker + "x");
  EXPECT_EQ(e.Details.Values("A"), "1");
}

TEST_F(Exceptions, OSErrorDetail) {
  EXPECT_EQ(EqrBaseException(9986, "t" + qrErrorDetail("OSError", "13")).OSError, 13);
  // A value that is not a number leaves OSError at 0.
  EXPECT_EQ(EqrBaseException(9986, "t" + qrErrorDetail("OSError", "abc")).OSError, 0);
}

TEST_F(Exceptions, OSErrorTexts) {
  // Code 0 selects the default, 11047.
  auto e = EqrBaseException::CreateOSError(0, "opening x", ENOENT);
  EXPECT_EQ(e.ErrorCode, 11047);
  EXPECT_EQ(e.OSError, ENOENT);
  EXPECT_EQ(e.Details.Values("OSError"), "2");
  EXPECT_EQ(e.Details.Values("Action"), "opening x");
  EXPECT_EQ(e.Message(), "QuarlDB: Operating system error in opening x: No such file or directory ($2/2) [$2B27/11047]");
  EXPECT_EQ(EqrBaseException::CreateOSError(9218, "", EIO).GetErrorText(),
            "Operating system error: Input/output error ($5/5)");
  // With OS error 0 there is no system text to quote, so another sentence is used and the number
  // is left out.
  EXPECT_EQ(EqrBaseException::CreateOSError(9218, "writing", 0).GetErrorText(),
            "A call to an OS function failed in writing");
  EXPECT_EQ(EqrBaseException::CreateOSError(9218, "", 0).GetErrorText(), "A call to an OS function failed.");
  // The template argument sets the class of the result, while the text is built the same way.
  auto s = EqrBaseException::CreateOSError<EqrServerOSException>(9218, "x", EIO);
  EXPECT_TRUE(s.Is<EqrServerException>());
  EXPECT_EQ(s.ClassName(), "EqrServerOSException");
}

TEST_F(Exceptions, CheckOSCallUsesErrnoOfTheFailingCall) {
  // Set by hand because the probe makes no real system call; qrCheckOSCall picks the value up when
  // told the call failed.
  errno = EACCES;
  EXPECT_EQ(CatchEngineError([] { qrCheckOSCall(false, "probe"); }).OSError, EACCES);
  EXPECT_TRUE(qrCheckOSCall(true, "probe"));
  // A last argument of 0 means no error, so nothing is thrown; a non-zero one ends in EAbort.
  EXPECT_EQ(qrHandleOSError(true, "x", 0, 0), 0);
  EXPECT_THROW(qrHandleOSError(true, "x", 0, EIO), EAbort);
  EXPECT_NO_THROW(qrCheckErrorCode(0));
  EXPECT_THROW(qrCheckErrorCode(8706), EqrBaseException);
}

TEST_F(Exceptions, ConvertEngineExceptionKeepsTextAndDetails) {
  int32_t code;
  try {
    throw EqrBaseException(10068, qrOriginMarker + " Bad." + qrErrorDetail("Field", "Name"));
  } catch (...) {
    // Must run inside the handler, since it takes no argument and works on the exception being
    // handled.
    code = qrConvertException();
  }
  EXPECT_EQ(code, 10068);
  // The details go back into the text in their marked form and the origin marker stays unexpanded,
  // so that the constructor can parse the text again.
  EXPECT_EQ(EqrBaseException::GetPendingError().second, qrOriginMarker + " Bad." + qrErrorDetail("Field", "Name"));
  // The caller's side regenerates the same message and details.
  EqrBaseException again(code);
  EXPECT_EQ(again.Message(), "QuarlDB: Invalid name. Bad. [$2754/10068]");
  EXPECT_EQ(again.Details.Values("Field"), "Name");
}

TEST_F(Exceptions, ConvertCases) {
  auto convert = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return qrConvertException();
    }
    // Reached only if nothing was thrown; -1 matches none of the expected codes.
    return -1;
  };
  EXPECT_EQ(convert([] { throw std::bad_alloc(); }), 9473);
  // The code alone describes this error, so no text is left pending. The same holds for the bare
  // 8706 below.
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "");
  EXPECT_EQ(convert([] { throw EqrBaseException(8706); }), 8706);
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "");
  // Without a code there is nothing to look up, so 15520 is returned and the whole finished
  // message becomes the pending text.
  EXPECT_EQ(convert([] { throw EqrBaseException("no code"); }), 15520);
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "QuarlDB: no code [no error code]");
  EXPECT_EQ(convert([] { throw EOSError("disk gone", 5); }), 11047);
  // Building the exception takes the pending text and restores the OS error number from its
  // details.
  EqrBaseException os(11047);
  EXPECT_EQ(os.OSError, 5);
  EXPECT_EQ(os.Details.Values("Exception.Class"), "EOSError");
  EXPECT_EQ(convert([] { throw std::runtime_error("boom"); }), 15521);
  EqrBaseException foreign(15521);
  EXPECT_EQ(foreign.GetErrorText(), "Unexpected exception object raised: [std::runtime_error] boom");
  EXPECT_EQ(foreign.Details.Values("Exception.Message"), "boom");
  // A thrown value that is no exception object is reported by its type name.
  EXPECT_EQ(convert([] { throw 42; }), 15521);
  EXPECT_EQ(EqrBaseException(15521).Details.Values("Exception.Class"), "int");
}

TEST_F(Exceptions, ComponentExceptions) {
  FakeComponent named{"Engine1"}, unnamed{""};
  EXPECT_EQ(EqrComponentException(&named, 10024).Message(), "QuarlDB: Engine1: Table does not exist. [$2728/10024]");
  EXPECT_EQ(EqrComponentException(&unnamed, "oops").Message(),
            "QuarlDB: <unnamed TqrFakeComponent instance>: oops [no error code]");
  // The cast gives the null pointer a component type to deduce. The constructor must not call
  // Name() on it, so fixed text stands in.
  EXPECT_EQ(EqrComponentException(static_cast<const FakeComponent*>(nullptr), "x", 9986).Message(),
            "QuarlDB: <nil pointer>: x [$2702/9986]");
  EqrBaseException::SetPendingError(9986, "pending");
  // The pending text is used here although the constructor received only a code.
  EXPECT_EQ(EqrComponentException(&named, 9986).Message(), "QuarlDB: Engine1: pending [$2702/9986]");
  // Component constructors read the pending text but leave it.
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "pending");
}

// Only class relations are asked for, never message text, so the pending error need not be reset
// and a plain TEST is enough.
TEST(ExceptionFamily, ClassTree) {
  EqrStateComponentException e(static_cast<const FakeComponent*>(nullptr), "x");
  EXPECT_EQ(e.ClassName(), "EqrStateComponentException");
  EXPECT_TRUE(e.Is<EqrComponentException>());
  EXPECT_TRUE(e.Is<Exception>());
  EXPECT_FALSE(e.Is<EqrServerException>());
  EXPECT_TRUE(EqrBcdOverflow(1).Is<EqrBcdException>());
  EXPECT_TRUE(EqrAbortStateChange("").Is<EAbort>());
}
