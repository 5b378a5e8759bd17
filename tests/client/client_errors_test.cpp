/*
 * Checks how EqrDatabaseError builds its message and how client components raise it. A message is
 * joined from an optional component name, the given or the standard text, and the code in
 * hexadecimal and decimal. A pending error set beforehand is shared state: creating an error uses
 * its text if the codes match and clears it in either case. The other tests cover detail blocks
 * inside a text, the naming of components and fields, and the raise calls of a component.
 */
#include "client/client_errors.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Has nothing of its own, so the checks and raise calls under test are those of its base.
class ErrorTestComponent : public TqrDataAccessStateComponent {
  QR_CLASS(ErrorTestComponent, TqrDataAccessStateComponent)
 public:
  using TqrDataAccessStateComponent::TqrDataAccessStateComponent;
};

// Clears the pending error when a test ends, also when a failed ASSERT leaves it early, so no text
// reaches the next test.
struct PendingGuard {
  ~PendingGuard() { EqrBaseException::SetPendingError(0, {}); }
};

TEST(DatabaseError, PendingTextForTheSameCodeBecomesTheMessage) {
  PendingGuard guard;
  TComponent table(nullptr);
  table.SetName("Table1");
  // The origin marker stands for the standard message of the code. At the front of the text it
  // yields "Invalid alias name." followed by the remark, while ErrorString keeps the marker as
  // given.
  EqrBaseException::SetPendingError(qrErrInvalidAliasName, qrOriginMarker + " Empty string is not allowed.");
  EqrDatabaseError e = EqrDatabaseError::Create(&table, qrErrInvalidAliasName);
  EXPECT_EQ(e.Message(), "QuarlDB: Table1: Invalid alias name. Empty string is not allowed. [$2753/10067]");
  EXPECT_EQ(e.ErrorString, qrOriginMarker + " Empty string is not allowed.");
  EXPECT_TRUE(e.HasErrorString);
  // Creating the error used up the pending text, so a second error could not pick it up.
  EXPECT_EQ(EqrBaseException::GetPendingError(), std::make_pair(0, std::string()));
}

TEST(DatabaseError, PendingTextOfAnotherCodeIsDiscarded) {
  PendingGuard guard;
  TComponent table(nullptr);
  table.SetName("Table1");
  EqrBaseException::SetPendingError(qrErrNoSuchTable, "some other text");
  EqrDatabaseError e = EqrDatabaseError::Create(&table, qrErrInvalidAliasName);
  EXPECT_EQ(e.Message(), "QuarlDB: Table1: Invalid alias name. [$2753/10067]");
  EXPECT_EQ(e.ErrorString, "");
  EXPECT_FALSE(e.HasErrorString);
  EXPECT_EQ(EqrBaseException::GetPendingError().first, 0);
  // The code-only form takes it when the codes match.
  EqrBaseException::SetPendingError(qrErrNoSuchTable, "server says no");
  // This form has no component, so the message lacks the prefix with the name. The bracket shows
  // one code twice: hexadecimal 2728 is 10024.
  EXPECT_EQ(EqrDatabaseError::CreateCode(qrErrNoSuchTable).Message(), "server says no [$2728/10024]");
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "");
}

TEST(DatabaseError, MessageForms) {
  PendingGuard guard;
  TComponent c(nullptr);
  c.SetName("C");
  // Each factory with its exact text. A null component still gives a prefix, with "<nil pointer>"
  // as the name, while the factories without a component give none. A text of blanks counts as no
  // text and yields the standard message.
  struct Case {
    EqrDatabaseError e;
    const char* message;
  } cases[] = {
      {EqrDatabaseError::CreateCodeText(qrErrFieldReadOnly, "RecRev fields are read-only"),
       "RecRev fields are read-only [$2906/10502]"},
      {EqrDatabaseError::CreateNoCode("plain"), "plain [no error code]"},
      {EqrDatabaseError::CreateText(&c, "plain"), "QuarlDB: C: plain [no error code]"},
      {EqrDatabaseError::CreateFmt(nullptr, "n=%d", {5}), "QuarlDB: <nil pointer>: n=5 [no error code]"},
      {EqrDatabaseError::CreateFmtWithCode(&c, "x %s", {"y"}, qrErrNoSuchTable), "QuarlDB: C: x y [$2728/10024]"},
      {EqrDatabaseError::CreateCode(qrErrInvalidParameter), "Invalid parameter. [$2702/9986]"},
      // Origin marker in the middle: the part before, a full stop, the
      // standard message, then the remark.
      {EqrDatabaseError::CreateCodeText(qrErrInvalidParameter, "Bad " + qrOriginMarker + " (x)"),
       "Bad Invalid parameter. (x) [$2702/9986]"},
      {EqrDatabaseError::CreateCodeText(qrErrInvalidParameter, "   "), "Invalid parameter. [$2702/9986]"},
  };
  for (auto& c2 : cases) EXPECT_EQ(c2.e.Message(), c2.message);
}

TEST(DatabaseError, DetailBlocksAreCutOutAndRecorded) {
  // A detail block is a name and a value between two markers. It is cut from the text and recorded
  // in Details, and the value of OSError is also set as a number in the member of that name.
  std::string d = qrDetailStartMarker + "OSError=33" + qrDetailEndMarker;
  EqrDatabaseError e = EqrDatabaseError::CreateCodeText(qrErrInvalidParameter, "Disk full" + d);
  EXPECT_EQ(e.ErrorString, "Disk full");
  ASSERT_NE(e.Details(), nullptr);
  EXPECT_EQ(e.Details()->Values("OSError"), "33");
  EXPECT_EQ(e.OSError, 33);

  // Blocks without "=" or with an empty side go, unrecorded; an unterminated
  // block runs to the end.
  EqrDatabaseError f = EqrDatabaseError::CreateNoCode("a" + qrDetailStartMarker + "novalue" + qrDetailEndMarker + "b" +
                                                      qrDetailStartMarker + "=v" + qrDetailEndMarker + "c" +
                                                      qrDetailStartMarker + "n=" + qrDetailEndMarker + "d" +
                                                      qrDetailStartMarker + "Tail=end");
  // The three malformed blocks vanish and leave a, b, c and d joined. The last block has no end
  // marker but a name and a value, so it is the one entry recorded.
  EXPECT_EQ(f.ErrorString, "abcd");
  ASSERT_NE(f.Details(), nullptr);
  EXPECT_EQ(f.Details()->Count(), 1u);
  EXPECT_EQ(f.Details()->Values("Tail"), "end");
  EXPECT_EQ(f.OSError, 0);

  EqrDatabaseError g = EqrDatabaseError::CreateNoCode("none");
  // Without blocks Details() is null, while GetDetails() still gives a list, an empty one. Code
  // that calls Details() must test for null.
  EXPECT_EQ(g.Details(), nullptr);
  EXPECT_EQ(g.GetDetails().Count(), 0u);
}

TEST(DatabaseError, ComponentNames) {
  TComponent ds(nullptr);
  TField field(nullptr);
  field.FieldName = "Amount";
  field.DataSet = &ds;
  // A field is named after its data set, with the field name added. A data set without a name is
  // shown by its class.
  EXPECT_EQ(EqrDatabaseError::ComponentName(&field), "<unnamed TComponent instance> (FieldName: Amount)");
  ds.SetName("Orders");
  EXPECT_EQ(EqrDatabaseError::ComponentName(&field), "Orders (FieldName: Amount)");
  EXPECT_EQ(EqrDatabaseError::ComponentName(nullptr), "<nil pointer>");
}

TEST(DataAccessComponent, RaiseOperationsNameTheComponent) {
  ErrorTestComponent c(nullptr);
  c.SetName("Comp");
  // Code 0 means success, so neither check may throw.
  EXPECT_NO_THROW(c.CheckErrorCode(0));
  EXPECT_NO_THROW(qrCheckDatabaseResult(0));
  // Runs a call and returns the message it raised, or "no exception". Exceptions of other types
  // pass through and fail the test.
  auto messageOf = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const EqrDatabaseError& e) {
      return e.Message();
    }
    return "no exception";
  };
  EXPECT_EQ(messageOf([&] { c.CheckErrorCode(qrErrNoSuchTable); }),
            "QuarlDB: Comp: Table does not exist. [$2728/10024]");
  // The given text replaces the standard message, and the code is still appended: 8455 is
  // hexadecimal 2107.
  EXPECT_EQ(messageOf([&] { c.RaiseErrorCodeMsg(8455, "elsewhere"); }), "QuarlDB: Comp: elsewhere [$2107/8455]");
  EXPECT_EQ(messageOf([&] { c.RaiseErrorResFmt("Table %d (%s) must be active", {0, "T"}); }),
            "QuarlDB: Comp: Table 0 (T) must be active [no error code]");
  EXPECT_EQ(messageOf([] { qrCheckDatabaseResult(qrErrNoSuchTable); }), "Table does not exist. [$2728/10024]");
  // The state component's own guards raise the same class.
  c.Activate();
  EXPECT_EQ(messageOf([&] { c.CheckInactive(); }),
            "QuarlDB: Comp: This component must be inactive when performing this operation. [no error code]");
}

}  // namespace
}  // namespace qr
