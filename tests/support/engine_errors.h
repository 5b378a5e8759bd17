// What a call raised, as the tests of every subsystem check it.
//
// A call under test returns, raises an engine exception (EqrBaseException or
// a descendant, whose code and text are what the test checks) or raises
// something else.  Something else is always a test failure: it is reported
// with the code the engine's boundary would turn it into, so a stray
// std::bad_alloc reads as 9473 in the failure and the test goes on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "foundation/qrllExceptions.h"

namespace qr::test {

// Records the exception being handled, which is not an engine exception, as
// a test failure and answers its code after qrConvertException.  Call it
// inside a catch block only.
int32_t FailOnForeignException();

// Runs f; answers a copy of the engine exception it raised (code, text,
// details and OS error; not the class), nothing when it returned.
template <class F>
std::optional<EqrBaseException> RaisedEngineError(F&& f) {
  try {
    f();
  } catch (const EqrBaseException& e) {
    return e;
  } catch (...) {
    return EqrBaseException(FailOnForeignException(), "not an engine exception");
  }
  return std::nullopt;
}

// Runs f; answers the code of the engine exception it raised, 0 when it
// returned.
template <class F>
int32_t ErrorOf(F&& f) {
  std::optional<EqrBaseException> e = RaisedEngineError(f);
  return e ? e->ErrorCode : 0;
}

// Runs f; answers the engine exception it raised, or one with code 0 and the
// text "no exception" when it returned.
template <class F>
EqrBaseException CatchEngineError(F&& f) {
  std::optional<EqrBaseException> e = RaisedEngineError(f);
  return e ? *e : EqrBaseException(0, "no exception");
}

// Runs f and checks that it raises E with the code and, when given, the
// exact message.
template <class E = EqrBaseException, class F>
void ExpectError(F&& f, int32_t code, const std::string& message = {}) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const E& e) {
    EXPECT_EQ(e.ErrorCode, code) << e.what();
    if (!message.empty()) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception: " << qrExceptionClassName(e) << ": " << e.what();
  }
}

// Runs f; answers the message of the E it raised, "(no exception)" when it
// returned.  Exceptions of other types pass to the caller.
template <class E = std::exception, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace qr::test
