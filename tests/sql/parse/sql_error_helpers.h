// Checks of what the SQL front end raises when it refuses a text: the class,
// the result code and the position details a client reads.
#pragma once

#include "foundation/qrllExceptions.h"
#include "sql/sql_errors.h"
#include <cstdint>
#include <exception>
#include <string>
#include <gtest/gtest.h>

namespace qr::test {

// Runs f and checks that it raises EqrSqlException with the code and the
// details Line and Column; a message, when given, must be its text (the
// text without the code the exception adds to what()).
template <class F>
void ExpectSqlError(F&& f, int32_t code, int line, int column, const std::string& text = {}) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const EqrSqlException& e) {
    EXPECT_EQ(e.ErrorCode, code) << e.what();
    int gotLine = -1, gotColumn = -1;
    EXPECT_TRUE(qrSqlErrorPosition(e, gotLine, gotColumn)) << "no position details: " << e.what();
    EXPECT_EQ(gotLine, line) << e.what();
    EXPECT_EQ(gotColumn, column) << e.what();
    if (!text.empty()) {
      EXPECT_EQ(e.GetErrorText(), text);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception: " << qrExceptionClassName(e) << ": " << e.what();
  }
}

}  // namespace qr::test
