// The name rules for tables, nested-table paths and aliases.
#include "dictionary/table_names.h"
#include "foundation/qrllExceptions.h"
#include <string>
#include <gtest/gtest.h>

namespace {

using qr::EqrBaseException;

// A row sets at most one kind: "###A" is in-memory but neither global nor local, although it also
// begins with "##" and "#". A marker without a name, such as "<>" or "##", matches no kind.
TEST(TableNames, TemporaryAndInMemoryKinds) {
  struct Case {
    const char* name;
    bool inMemory, global, local;
  } cases[] = {
      {"<T>", true, false, false},   {"<>", false, false, false},  {"###A", true, false, false},
      {"####A", false, false, false}, {"###", false, false, false}, {"##A", false, true, false},
      {"##", false, false, false},   {"#A", false, false, true},   {"#", false, false, false},
      {"T", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qr::qrIsInMemoryTableName(c.name), c.inMemory);
    EXPECT_EQ(qr::qrIsGlobalTempTableName(c.name), c.global);
    EXPECT_EQ(qr::qrIsLocalTempTableName(c.name), c.local);
  }
}

// Zero means accepted. The two validators part at the child separator: "Orders:Lines" fails as a
// plain name and passes as a qualified one, while an empty step or a bad character fails both.
TEST(TableNames, ValidationResults) {
  struct Case {
    const char* name;
    int table;      // qrValidateTableName (empty means missing, reserved allowed)
    int qualified;  // qrValidateQualifiedTableName (same flags)
  } cases[] = {
      {"Orders", 0, 0},
      {"Orders:Lines", 10039, 0},
      {"Orders:Lines:..:Notes", 10039, 0},
      {"Orders:", 0, 0},
      {"Orders:Li*nes", 10039, 10039},
      {"<Temp>", 0, 0},
      {"<Te:mp>", 10039, 10039},
      {"", 10024, 10024},
      {"$Sys", 0, 0},
      {"Bad*Name", 10039, 10039},
      {"Orders::Lines", 10039, 10039},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qr::qrValidateTableName(c.name, true, true), c.table);
    EXPECT_EQ(qr::qrValidateQualifiedTableName(c.name, true, true), c.qualified);
  }
  // With the second argument false, an empty name counts as malformed, 10039, instead of missing,
  // 10024.
  EXPECT_EQ(qr::qrValidateTableName("", false, true), 10039);
  EXPECT_EQ(qr::qrValidateTableName("$Sys", true, false), 10039);
  EXPECT_EQ(qr::qrValidateQualifiedTableName("", false, false), 10039);
}

TEST(TableNames, ChildSeparatorReasonIsPending) {
  ASSERT_EQ(qr::qrValidateTableName("A:B", false, false), 10039);
  // The exception is given just the number, so the separator sentence in its message comes from
  // the validation before it. Keep the two calls adjacent.
  EqrBaseException e(10039);
  EXPECT_EQ(std::string(e.what()),
            "QuarlDB: Invalid table name. Child name separators \":\" are not allowed. [$2737/10039]");
}

// "." and ".." steps and a trailing separator pass, but an empty path fails and one bad step fails
// the whole path.
TEST(TableNames, ChildPaths) {
  EXPECT_EQ(qr::qrValidateChildNames("Lines"), 0);
  EXPECT_EQ(qr::qrValidateChildNames("..:Notes"), 0);
  EXPECT_EQ(qr::qrValidateChildNames(".:Lines:..:Notes"), 0);
  EXPECT_EQ(qr::qrValidateChildNames("$Lines"), 0);
  EXPECT_EQ(qr::qrValidateChildNames(""), 10039);
  EXPECT_EQ(qr::qrValidateChildNames("Lines:"), 0);
  EXPECT_EQ(qr::qrValidateChildNames("Lines:Bad/Name"), 10039);
}

TEST(TableNames, Aliases) {
  EXPECT_EQ(qr::qrValidateAliasName("Payroll", true), 0);
  // The flag selects the code for an empty alias: 10014 when true, 10067 when false.
  EXPECT_EQ(qr::qrValidateAliasName("", true), 10014);
  EXPECT_EQ(qr::qrValidateAliasName("", false), 10067);
  EXPECT_EQ(qr::qrValidateAliasName("Pay:roll", true), 10067);
}

}  // namespace
