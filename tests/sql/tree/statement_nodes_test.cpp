// Statement and DDL nodes: golden texts and stream bytes of each class built
// with every field set, copies that are Equals, single-field changes that
// Equals notices, the versions that carry fields older streams lack, and the
// ATOMIC-block check of DDL statements.
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/statement_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

using SqlStatementNodes = SqlAllNodes;

// A column's stream is its header and its name. The index, constraint and table tests embed these
// bytes wherever a class stores a column as a child.
std::string ColumnBytes(std::string_view name) { return Bytes().node("TqrSqlColumn").ansi(name).s; }

TEST_F(SqlStatementNodes, TransactionStatements) {
  auto start = Make<TqrSqlBeginTransaction>();
  start->Snapshot = true;
  // Version 2 carries the snapshot byte. COMMIT and ROLLBACK have no fields, so their streams are
  // bare headers.
  CheckCopiesAndFields(*start, Bytes().node("TqrSqlBeginTransaction", 2).byte(1).s, " START TRANSACTION SNAPSHOT");
  CheckCopiesAndFields(*Make<TqrSqlCommitTransaction>(), Bytes().node("TqrSqlCommitTransaction").s, " COMMIT WORK");
  CheckCopiesAndFields(*Make<TqrSqlRollbackTransaction>(), Bytes().node("TqrSqlRollbackTransaction").s,
                       " ROLLBACK WORK");
  // A version-1 start has no fields and is no snapshot.
  auto old = Read(Bytes().node("TqrSqlBeginTransaction", 1).s);
  EXPECT_FALSE(static_cast<TqrSqlBeginTransaction&>(*old).Snapshot);
  EXPECT_FALSE(old->Equals(*start));
  // Reading fills in the missing flag as false, and writing uses the present form: a version-1
  // stream goes back out as version 2 with a 0 byte, not as the bytes that were read.
  EXPECT_EQ(Write(*old), Bytes().node("TqrSqlBeginTransaction", 2).byte(0).s);
}

TEST_F(SqlStatementNodes, InsertBothVersions) {
  auto insert = Make<TqrSqlINSERT>();
  insert->DatabaseName.Set("db");
  insert->TableName.Set("t");
  insert->Columns.reset(TqrSqlNodeList::Create(insert.get()));
  for (const char* name : {"a", "b"}) {
    auto* item = TqrSqlInsertItem::Create(insert->Columns.get());
    item->SetColumnName(name);
    insert->Columns->Add(item);
  }
  insert->Rows.reset(TqrSqlValueListList::Create(insert.get()));
  auto* row = TqrSqlValueList::Create(insert->Rows.get());
  auto* value = TqrSqlValueItem::Create(row);
  value->Expression.reset(IntExpr(1, value));
  row->Add(value);
  auto* def = TqrSqlValueItem::Create(row);
  def->IsDefault = true;
  row->Add(def);
  insert->Rows->Add(row);
  // Rows and Query are both set, though an INSERT takes its rows from one of them. The text prints
  // VALUES and leaves the query out; the stream keeps both, the query before the rows.
  insert->Query.reset(TqrSqlTableExp::Create(insert.get()));
  std::string columns =
      Bytes().node("TqrSqlNodeList").i32(2).node("TqrSqlInsertItem").ansi("a").node("TqrSqlInsertItem").ansi("b").s;
  std::string rows = Bytes()
                         .node("TqrSqlValueListList")
                         .i32(1)
                         .node("TqrSqlValueList")
                         .i32(2)
                         .node("TqrSqlValueItem")
                         .byte(0)
                         .byte(1)
                         .add(Write(*value->Expression))
                         .node("TqrSqlValueItem")
                         .byte(1)
                         .byte(0)
                         .s;
  // An empty table expression is three 0 bytes, for the missing Join, NonJoin and NestedTableExp,
  // and then a count of 0 terms.
  std::string query = Bytes().node("TqrSqlTableExp").byte(0).byte(0).byte(0).i32(0).s;
  // What follows the table name is the same in both versions: the DEFAULT VALUES flag, then
  // columns, query and rows, each behind a presence byte.
  std::string tail = Bytes().byte(0).byte(1).add(columns).byte(1).add(query).byte(1).add(rows).s;
  CheckCopiesAndFields(*insert, Bytes().node("TqrSqlINSERT", 2).ansi("db").ansi("t").s + tail,
                       "INSERT INTO db.t (a, b) VALUES ( 1, DEFAULT )");
  // Version 1 has no database name.
  auto old = Read(Bytes().node("TqrSqlINSERT", 1).ansi("t").s + tail);
  EXPECT_EQ(static_cast<TqrSqlINSERT&>(*old).DatabaseName.Get(), "");
  // The version-1 tree has an empty database name, so dropping the name here is enough to make the
  // two equal.
  insert->DatabaseName.Set("");
  EXPECT_TRUE(old->Equals(*insert));
  // DEFAULT VALUES writes no column list.
  auto defaults = Make<TqrSqlINSERT>();
  defaults->TableName.Set("t");
  defaults->DefaultValues = true;
  // After the flag 1 come two 0 bytes, for the query and the rows. An ordinary INSERT has three
  // presence bytes at this place, so a reader has to look at the flag first, or it would take the
  // query's byte for that of the column list.
  std::string bytes = Bytes().node("TqrSqlINSERT", 2).ansi("").ansi("t").byte(1).byte(0).byte(0).s;
  EXPECT_EQ(Write(*defaults), bytes);
  EXPECT_TRUE(Read(bytes)->Equals(*defaults));
  EXPECT_EQ(Narrow(defaults->ToString()), "INSERT INTO t DEFAULT VALUES ");
}

TEST_F(SqlStatementNodes, UpdateAndDelete) {
  auto update = Make<TqrSqlUPDATE>();
  update->TableRef.reset(TqrSqlTableRef::Create(update.get()));
  update->TableRef->TableName.Set("t");
  update->SetList.reset(TqrSqlUpdateList::Create(update.get()));
  auto* item = TqrSqlUpdateItem::Create(update->SetList.get());
  item->ColumnName.Set("a");
  // The item holds DEFAULT and an expression at once. DEFAULT wins in the text until the flag is
  // cleared below, when the item prints a =  2. The stream has the flag and the expression side by
  // side.
  item->IsDefault = true;
  item->Expression.reset(IntExpr(2, item));
  update->SetList->Add(item);
  // With neither the flag nor an expression, the item assigns NULL, just as an empty VALUES item
  // means NULL.
  auto* null = TqrSqlUpdateItem::Create(update->SetList.get());
  null->ColumnName.Set("b");
  update->SetList->Add(null);
  update->Where.reset(Equal("c", 3, update.get()));
  // The DELETE below refers to the same bare table t, so its check reuses these bytes. A field
  // added to one table reference has to be added to the other.
  std::string target = Write(*update->TableRef);
  std::string itemBytes = Bytes().node("TqrSqlUpdateItem").ansi("a").byte(1).byte(1).add(Write(*item->Expression)).s;
  CheckCopiesAndFields(*item, itemBytes, "a = DEFAULT ");
  item->IsDefault = false;
  EXPECT_EQ(Narrow(item->ToString()), "a =  2");
  EXPECT_EQ(Narrow(null->ToString()), "b = NULL ");
  CheckCopiesAndFields(
      *update,
      Bytes().node("TqrSqlUPDATE").add(target).add(Write(*update->SetList)).byte(1).add(Write(*update->Where)).s,
      "UPDATE  t SET a =  2, b = NULL  WHERE  c = 3");
  // The assigned column is registered under its target name a, and the entry's Object leads back
  // to the update item rather than to its expression.
  item->DefineColumn(*update);
  ASSERT_EQ(update->Columns().GetCount(), 1);
  EXPECT_EQ(update->Columns().GetColumn(0).GetName(), "a");
  EXPECT_EQ(update->Columns().GetColumn(0).Object(), item);
  auto del = Make<TqrSqlDELETE>();
  del->TableRef.reset(TqrSqlTableRef::Create(del.get()));
  del->TableRef->TableName.Set("t");
  del->Where.reset(Equal("c", 3, del.get()));
  CheckCopiesAndFields(*del, Bytes().node("TqrSqlDELETE").add(target).byte(1).add(Write(*del->Where)).s,
                       "DELETE FROM  t  WHERE  c = 3");
}

TEST_F(SqlStatementNodes, TestStatements) {
  auto assertion = Make<TqrSqlAssertion>();
  assertion->FirstTable.Set("a");
  // The space in the name brings double quotes into the text, while the stream holds the bare
  // name.
  assertion->SecondTable.Set("b c");
  assertion->IgnoreOrder = true;
  CheckCopiesAndFields(*assertion, Bytes().node("TqrSqlAssertion").ansi("a").ansi("b c").byte(1).s,
                       "ASSERT TABLE a = TABLE \"b c\" IGNORE ORDER");
  auto upper = Make<TqrSqlAssertion>();
  // Assign copies the other fields, so the letter case of FirstTable is the one difference left
  // for Equals to judge.
  upper->Assign(*assertion);
  upper->FirstTable.Set("A");
  EXPECT_TRUE(upper->Equals(*assertion)) << "table names ignore case";

  auto signal = Make<TqrSqlTHROW>();
  signal->Expression.reset(TextExpr(u"boom", signal.get()));
  CheckCopiesAndFields(*signal, Bytes().node("TqrSqlTHROW").add(Write(*signal->Expression)).s, "SIGNAL 'boom'");

  auto attempt = Make<TqrSqlTRY>();
  attempt->Block.reset(TqrSqlStatementBlock::Create(attempt.get()));
  attempt->Block->AddStatement(TqrSqlBreakStatement::Create(attempt->Block.get()));
  // The first handler gets a block and the second none. A missing block is a 0 byte in the stream
  // and leaves no trace in the text, where CATCH e = 2 is followed directly by END.
  for (bool handler : {true, false}) {
    auto* c = TqrSqlCatchBlock::Create(attempt.get());
    c->Condition.reset(Equal("e", handler ? 1 : 2, c));
    if (handler) {
      c->Block.reset(TqrSqlStatementBlock::Create(c));
      c->Block->AddStatement(TqrSqlContinueStatement::Create(c->Block.get()));
    }
    attempt->AddCatchBlock(c);
  }
  std::string block = Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlBreakStatement").byte(0).s;
  std::string handler = Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlContinueStatement").byte(0).s;
  std::string first =
      Bytes().node("TqrSqlCatchBlock").add(Write(*attempt->CatchBlocks.Get(0)->Condition)).byte(1).add(handler).s;
  std::string second = Bytes().node("TqrSqlCatchBlock").add(Write(*attempt->CatchBlocks.Get(1)->Condition)).byte(0).s;
  std::string catches = first + second;
  // The guarded block is written without a presence byte, then come the number of handlers, 2, and
  // the handlers in the order they were added.
  CheckCopiesAndFields(*attempt, Bytes().node("TqrSqlTRY").add(block).i32(2).add(catches).s,
                       "TRY LEAVE;  CATCH e = 1 ITERATE;  CATCH e = 2 END");
  CheckCopiesAndFields(*attempt->CatchBlocks.Get(0), first, " CATCH e = 1 ITERATE; ");
  // Tree walks reach the guarded statements but not the handlers.
  int calls = 0;
  // The callback captures nothing and reaches the counter through the user pointer. The three
  // visits are the TRY, its block and the LEAVE inside; walking into either handler would push the
  // count higher.
  attempt->Iterate([](void* user, TqrSqlNode*, void*) { ++*static_cast<int*>(user); }, &calls, nullptr, false);
  EXPECT_EQ(calls, 3);
}

// A body with a single LEAVE, whose stream is what BlockBytes returns, so the two must change
// together. The parent is the statement that will own the block, and the caller has to pass the
// pointer on to it.
TqrSqlStatementBlock* BlockOf(TqrSqlNode* parent) {
  auto* b = TqrSqlStatementBlock::Create(parent);
  b->AddStatement(TqrSqlBreakStatement::Create(b));
  return b;
}
std::string BlockBytes() { return Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlBreakStatement").byte(0).s; }

TEST_F(SqlStatementNodes, ProceduralStatements) {
  auto declare = Make<TqrSqlDECLAREStatement>();
  // A template for the declaration: AddVariables applies this type and the default to both names,
  // and the stream repeats the whole definition, literal included, after each name.
  TqrSqlParmDef type;
  type.DataType = 28;
  type.Size = 10;
  type.Decimals = 2;
  type.CodePageName = "cp";
  type.CodePage = 1252;
  type.LocaleName = "de";
  type.Locale = 1031;
  type.DefaultKind = 1;
  auto* seven = TqrSqlIntegerLiteral::Create(declare.get());
  seven->Value = 7;
  declare->AddVariables({"a", "b"}, type, seven);
  // A variable is written with its decimals before its size, 28, 2, 10, which is the reverse of a
  // routine parameter in ParmBytes. The literal's value takes eight bytes, low byte first. The
  // explicit length 8 is needed because the string would otherwise end at the first zero, right
  // after the 7.
  std::string variable = Bytes()
                             .i32(28)
                             .i32(2)
                             .i32(10)
                             .ansi("cp")
                             .ansi("de")
                             .i32(1031)
                             .i32(1252)
                             .i32(1)
                             .byte(1)
                             .node("TqrSqlIntegerLiteral")
                             .add(std::string("\7\0\0\0\0\0\0\0", 8))
                             .s;
  CheckCopiesAndFields(*declare,
                       Bytes().node("TqrSqlDECLAREStatement").i32(2).ansi("a").add(variable).ansi("b").add(variable).s,
                       "DECLARE a, b DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de' DEFAULT  7");
  // Mode is not set in this test and has no field in the stream above; a declared variable reports
  // InOut.
  EXPECT_EQ(declare->GetVariable(1).Mode, TqrSqlParmDef::InOut);
  auto other = Make<TqrSqlDECLAREStatement>();
  other->Assign(*declare);
  // Just the name changes, while the numeric Locale stays 1031. The inequality also shows that
  // Assign gave other its own definitions: had they been shared, both sides would have changed
  // together.
  other->Variables[0]->LocaleName = "fr";
  EXPECT_FALSE(other->Equals(*declare)) << "collation names compare";

  auto set = Make<TqrSqlSETStatement>();
  set->TargetName.Set("c");
  // The kind Expression is stored as 2. In SET t.c = d = 1 the first sign assigns, and the second
  // is the comparison that makes up the value.
  set->Kind = TqrSqlSETStatement::Expression;
  set->Value.reset(Equal("d", 1, set.get()));
  set->ColumnTarget = true;
  set->Qualifier.Set("t");
  CheckCopiesAndFields(
      *set, Bytes().node("TqrSqlSETStatement").ansi("c").i32(2).byte(1).add(Write(*set->Value)).byte(1).ansi("t").s,
      "SET t.c = d = 1");

  auto branch = Make<TqrSqlIfStatement>();
  branch->Condition.reset(Equal("a", 1, branch.get()));
  branch->ThenBlock.reset(BlockOf(branch.get()));
  branch->ElseBlock.reset(BlockOf(branch.get()));
  // ELSEIF branches are stored last, behind their count and after the THEN and ELSE blocks, but
  // they print between the two. A branch's own condition and block have no presence bytes.
  branch->AddElseIf(Equal("a", 2, branch.get()), BlockOf(branch.get()));
  std::string elseIf =
      Bytes().node("TqrSqlElseIfBlock").add(Write(*branch->ElseIfs.Get(0)->Condition)).add(BlockBytes()).s;
  CheckCopiesAndFields(*branch,
                       Bytes()
                           .node("TqrSqlIfStatement")
                           .add(Write(*branch->Condition))
                           .byte(1)
                           .add(BlockBytes())
                           .byte(1)
                           .add(BlockBytes())
                           .i32(1)
                           .add(elseIf)
                           .s,
                       "IF  a = 1 THEN LEAVE;  ELSEIF  a = 2 THEN LEAVE;  ELSE LEAVE;  END IF");
  CheckCopiesAndFields(*branch->ElseIfs.Get(0), elseIf, " ELSEIF  a = 2 THEN LEAVE; ");

  auto loop = Make<TqrSqlWHILE>();
  loop->Condition.reset(Equal("a", 1, loop.get()));
  loop->Body.reset(BlockOf(loop.get()));
  EXPECT_TRUE(loop->IsLoopBody());
  CheckCopiesAndFields(*loop, Bytes().node("TqrSqlWHILE").add(Write(*loop->Condition)).add(BlockBytes()).s,
                       "WHILE  a = 1 DO LEAVE;  END WHILE");
  auto repeat = Make<TqrSqlREPEAT>();
  // REPEAT stores its condition before its body, as WHILE does, although it prints the condition
  // last, after UNTIL. It gets the same condition and body as loop, so the two differ by class
  // alone, and Equals still has to say no.
  repeat->Condition.reset(Equal("a", 1, repeat.get()));
  repeat->Body.reset(BlockOf(repeat.get()));
  CheckCopiesAndFields(*repeat, Bytes().node("TqrSqlREPEAT").add(Write(*repeat->Condition)).add(BlockBytes()).s,
                       " REPEAT LEAVE;  UNTIL  a = 1 END REPEAT");
  EXPECT_FALSE(repeat->Equals(*loop));

  auto ret = Make<TqrSqlRETURN>();
  ret->Value.reset(Equal("a", 1, ret.get()));
  // A leading number tells the two forms apart, 0 for a value and 1 for a query. The child follows
  // at once, with no presence byte.
  CheckCopiesAndFields(*ret, Bytes().node("TqrSqlRETURN").i32(0).add(Write(*ret->Value)).s, " RETURN  a = 1");
  auto query = Make<TqrSqlRETURN>();
  query->Query.reset(TqrSqlSELECT::Create(query.get()));
  CheckCopiesAndFields(*query, Bytes().node("TqrSqlRETURN").i32(1).add(Write(*query->Query)).s,
                       " RETURN SELECT * FROM");
  EXPECT_FALSE(query->Equals(*ret));

  auto call = Make<TqrSqlExecStatement>();
  call->DatabaseName.Set("db");
  call->RoutineName.Set("p");
  call->AddParam(IntExpr(1, call.get()));
  call->AddParam(TextExpr(u"x", call.get()));
  // The flag is the last byte of the stream, after the arguments. Each entry in Arguments is a
  // wrapper, but the stream holds just its expression.
  call->FunctionCall = true;
  CheckCopiesAndFields(*call,
                       Bytes()
                           .node("TqrSqlExecStatement")
                           .ansi("db")
                           .ansi("p")
                           .i32(2)
                           .add(Write(*call->Arguments[0]->Expression))
                           .add(Write(*call->Arguments[1]->Expression))
                           .byte(1)
                           .s,
                       "CALL db.p( 1, 'x')");
  auto log = Make<TqrSqlLogStatement>();
  log->AddParam(IntExpr(1, log.get()));
  CheckCopiesAndFields(*log, Bytes().node("TqrSqlLogStatement").i32(1).add(Write(*log->Arguments[0]->Expression)).s,
                       "LOGMESSAGE( 1)");
  int calls = 0;
  // This is a lower bound: the call and its two arguments make three, and nodes below them may add
  // more.
  call->Iterate([](void* user, TqrSqlNode*, void*) { ++*static_cast<int*>(user); }, &calls, nullptr, false);
  EXPECT_GE(calls, 3) << "the call and its arguments";
}

// Builds a DECIMAL(10, 2) parameter whose values are repeated as constants in ParmBytes, so a
// change here needs the same change there. The result is an owning pointer that goes straight into
// AddParam.
qrOwned<TqrSqlParmDef> Parm(std::string name, uint8_t mode) {
  qrOwned<TqrSqlParmDef> p(qr::create<TqrSqlParmDef>());
  p->Name = std::move(name);
  p->DataType = 28;
  p->Size = 10;
  p->Decimals = 2;
  p->Mode = mode;
  p->CodePageName = "cp";
  p->LocaleName = "de";
  p->Locale = 1031;
  p->CodePage = 1252;
  return p;
}
// Procedures store a mode for each parameter and functions do not, so withMode is false for a
// function and mode is then ignored. The size comes before the decimals: 28, 10, 2.
std::string ParmBytes(std::string_view name, bool withMode, int32_t mode) {
  Bytes b;
  b.ansi(name).i32(28).i32(10).i32(2);
  if (withMode) b.i32(mode);
  return b.ansi("cp").ansi("de").i32(1031).i32(1252).s;
}

TEST_F(SqlStatementNodes, StoredRoutinesTriggersAndViews) {
  auto proc = Make<TqrSqlCREATEPROC>();
  proc->Name.Set("p");
  proc->DatabaseName.Set("db");
  proc->Description = u"d";
  proc->SourceText = u"CREATE PROCEDURE p ...";
  proc->Locale = 1031;
  proc->AddParam(Parm("x", TqrSqlParmDef::In));
  proc->AddParam(Parm("y", TqrSqlParmDef::Out));
  // X clashes with x because parameter names ignore case. The refusal leaves the list as it was:
  // the stream checked below still counts two parameters.
  EqrBaseException duplicate = CatchEngineError([&] { proc->AddParam(Parm("X", 0)); });
  EXPECT_EQ(duplicate.ErrorCode, qrErrNameNotUnique);
  EXPECT_EQ(duplicate.ErrorMsg, "Duplicate name in parameter list:\"X\" ");
  proc->Body.reset(BlockOf(proc.get()));
  // These codes choose the clauses. NullCall 2 prints CALLED ON NULL INPUT and DataAccess 3 prints
  // MODIFIES SQL DATA; the function below uses 1 for RETURNS NULL ON NULL INPUT and 2 for READS
  // SQL DATA.
  proc->NullCall = 2;
  proc->DataAccess = 3;
  // The last argument names a field that Equals leaves out: two procedures that differ in
  // StoredVersion alone count as the same routine. Locale and SourceText are stored but not
  // printed, and the database name stands at the very end of the stream although it comes first in
  // db.p.
  CheckCopiesAndFields(*proc,
                       Bytes()
                           .node("TqrSqlCREATEPROC", 3)
                           .i32(20705)
                           .i32(1031)
                           .ansi("p")
                           .wide(u"d")
                           .i32(2)
                           .add(ParmBytes("x", true, 0))
                           .add(ParmBytes("y", true, 1))
                           .add(BlockBytes())
                           .wide(u"CREATE PROCEDURE p ...")
                           .i32(2)
                           .i32(3)
                           .ansi("db")
                           .s,
                       "CREATE PROCEDURE db.p(x DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de', OUT y DECIMAL(10, 2) "
                       "CHARACTER SET 'cp' COLLATE 'de') MODIFIES SQL DATA CALLED ON NULL INPUT DESCRIPTION 'd' AS "
                       "BEGIN LEAVE; END",
                       {"StoredVersion"});

  auto func = Make<TqrSqlCREATEFUNC>();
  func->Name.Set("f");
  func->DatabaseName.Set("db");
  func->Description = u"d";
  func->SourceText = u"src";
  func->AddParam(Parm("x", TqrSqlParmDef::In));
  // Type 3 prints as BYTE. The size 4 and the decimals 1 are stored and do not show in the text.
  func->ResultType = 3;
  func->ResultSize = 4;
  func->ResultDecimals = 1;
  // Three forms of the body are filled together. The text prefers Body, then BodyExpression, then
  // TableSource, as the two resets below uncover one after the other. The stream writes each
  // behind its own presence byte.
  func->Body.reset(BlockOf(func.get()));
  func->BodyExpression.reset(Equal("x", 1, func.get()));
  func->TableSource.reset(TqrSqlSELECT::Create(func.get()));
  func->NullCall = 1;
  func->DataAccess = 2;
  func->Deterministic = true;
  CheckCopiesAndFields(*func,
                       Bytes()
                           .node("TqrSqlCREATEFUNC", 2)
                           .i32(20705)
                           .ansi("f")
                           .wide(u"d")
                           .i32(1)
                           .add(ParmBytes("x", false, 0))
                           .i32(3)
                           .i32(4)
                           .i32(1)
                           .byte(1)
                           .add(BlockBytes())
                           .byte(1)
                           .add(Write(*func->BodyExpression))
                           .byte(1)
                           .add(Write(*func->TableSource))
                           .wide(u"src")
                           .i32(1)
                           .i32(2)
                           .byte(1)
                           .ansi("db")
                           .s,
                       "CREATE FUNCTION db.f(x DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de') RETURNS BYTE "
                       "DETERMINISTIC READS SQL DATA RETURNS NULL ON NULL INPUT DESCRIPTION 'd'"
                       " AS BEGIN LEAVE; END",
                       {"StoredVersion"});
  func->Body.reset();
  EXPECT_EQ(Narrow(func->ToString()),
            "CREATE FUNCTION db.f(x DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de') RETURNS BYTE DETERMINISTIC READS "
            "SQL DATA RETURNS NULL ON NULL INPUT DESCRIPTION 'd'"
            " RETURN x = 1");
  func->BodyExpression.reset();
  EXPECT_EQ(Narrow(func->ToString()),
            "CREATE FUNCTION db.f(x DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de') RETURNS BYTE DETERMINISTIC READS "
            "SQL DATA RETURNS NULL ON NULL INPUT DESCRIPTION 'd'"
            " RETURN SELECT * FROM");

  auto trigger = Make<TqrSqlCREATETRIGGER>();
  trigger->Name.Set("tr");
  trigger->DatabaseName.Set("db");
  trigger->TableName.Set("t");
  trigger->Description = u"d";
  trigger->Locale = 1031;
  // The events are bits: INSERT and UPDATE together are stored as 3, and the text lists both. The
  // timing After is stored as 1.
  trigger->Events = TqrSqlCREATETRIGGER::OnInsert | TqrSqlCREATETRIGGER::OnUpdate;
  trigger->Timing = TqrSqlCREATETRIGGER::After;
  trigger->Body.reset(BlockOf(trigger.get()));
  trigger->SourceText = u"src";
  // These columns print as OF c after UPDATE. The list holds the same item class that INSERT uses
  // for its column names.
  trigger->UpdateColumns.reset(TqrSqlNodeList::Create(trigger.get()));
  auto* column = TqrSqlInsertItem::Create(trigger->UpdateColumns.get());
  column->SetColumnName("c");
  trigger->UpdateColumns->Add(column);
  trigger->OldAlias.Set("o");
  trigger->NewAlias.Set("n");
  trigger->When.reset(Equal("c", 1, trigger.get()));
  CheckCopiesAndFields(
      *trigger,
      Bytes()
          .node("TqrSqlCREATETRIGGER", 2)
          .i32(20705)
          .i32(1031)
          .ansi("tr")
          .ansi("db")
          .ansi("t")
          .wide(u"d")
          .i32(3)
          .i32(1)
          .add(BlockBytes())
          .wide(u"src")
          .byte(1)
          .add(Bytes().node("TqrSqlNodeList").i32(1).node("TqrSqlInsertItem").ansi("c").s)
          .ansi("o")
          .ansi("n")
          .byte(1)
          .add(Write(*trigger->When))
          .s,
      "CREATE TRIGGER db.tr AFTER INSERT, UPDATE OF c ON t REFERENCING OLD AS o NEW AS n DESCRIPTION 'd' "
      "WHEN ( c = 1) BEGIN LEAVE; END",
      {"StoredVersion"});

  auto view = Make<TqrSqlCREATEVIEW>();
  view->Name.Set("v");
  view->DatabaseName.Set("db");
  view->ColumnNames.reset(TqrSqlNodeList::Create(view.get()));
  auto* name = TqrSqlInsertItem::Create(view->ColumnNames.get());
  name->SetColumnName("c");
  view->ColumnNames->Add(name);
  // The table expression is left empty, so the text ends with AS and a space. It has no presence
  // byte in the stream, unlike the column names.
  view->TableExp.reset(TqrSqlTableExp::Create(view.get()));
  view->Description = u"d\u00e9";
  view->SourceText = u"CREATE VIEW v \u20ac";
  // SourceText is not in the stream, so a view that is read back has none. It is therefore listed
  // as a field that Equals does not compare. The accented letter of the description appears in the
  // narrow text as the single byte E9.
  CheckCopiesAndFields(*view,
                       Bytes()
                           .node("TqrSqlCREATEVIEW")
                           .ansi("v")
                           .ansi("db")
                           .byte(1)
                           .add(Write(*view->ColumnNames))
                           .add(Write(*view->TableExp))
                           .wide(u"d\u00e9")
                           .s,
                       "CREATE VIEW db.v(c) DESCRIPTION 'd\xE9' AS ", {"SourceText"});
  // Clone does carry the source text, so it keeps more than writing and reading back would. The
  // euro sign has no place in Latin-1 and would be lost if the text passed through such a string
  // on the way.
  qrOwned<TqrSqlCREATEVIEW> copy(static_cast<TqrSqlCREATEVIEW*>(view->Clone(nullptr)));
  EXPECT_EQ(copy->SourceText, u"CREATE VIEW v \u20ac") << "the source text stays wide";
  EXPECT_TRUE(view->IsDDL());
}

TEST_F(SqlStatementNodes, DropStatements) {
  auto table = Make<TqrSqlDROPTABLE>();
  table->TableName.Set("t");
  table->IfExists = true;
  // Without a database the stream is the old one.
  EXPECT_EQ(Write(*table), Bytes().node("TqrSqlDROPTABLE").ansi("t").byte(1).s);
  // Setting the name moves the statement to version 2, which appends the database after the IF
  // EXISTS byte and leaves the earlier fields where they were.
  table->DatabaseName.Set("db");
  CheckCopiesAndFields(*table, Bytes().node("TqrSqlDROPTABLE", 2).ansi("t").byte(1).ansi("db").s,
                       "DROP TABLE IF EXISTS db.t");

  auto index = Make<TqrSqlDROPINDEX>();
  index->DatabaseName.Set("db");
  // The names are stored as database, index, table but printed as db.t.ix.
  index->IndexName.Set("ix");
  index->TableName.Set("t");
  index->IfExists = true;
  CheckCopiesAndFields(*index, Bytes().node("TqrSqlDROPINDEX").ansi("db").ansi("ix").ansi("t").byte(1).s,
                       "DROP INDEX IF EXISTS db.t.ix");

  auto view = Make<TqrSqlDROPVIEW>();
  view->Name.Set("v");
  // Views and triggers store their name before the database, the reverse of an index or a routine.
  view->DatabaseName.Set("db");
  view->IfExists = true;
  CheckCopiesAndFields(*view, Bytes().node("TqrSqlDROPVIEW").ansi("v").ansi("db").byte(1).s,
                       "DROP VIEW IF EXISTS db.v");

  auto trigger = Make<TqrSqlDROPTRIGGER>();
  trigger->Name.Set("tr");
  trigger->DatabaseName.Set("db");
  trigger->IfExists = true;
  CheckCopiesAndFields(*trigger, Bytes().node("TqrSqlDROPTRIGGER").ansi("tr").ansi("db").byte(1).s,
                       "DROP TRIGGER IF EXISTS db.tr");

  auto routine = Make<TqrSqlDROPROUTINE>();
  routine->DatabaseName.Set("db");
  routine->Name.Set("p");
  routine->IfExists = true;
  routine->Option = true;
  EXPECT_EQ(Write(*routine), Bytes().node("TqrSqlDROPROUTINE").ansi("db").ansi("p").byte(1).byte(1).s);
  // As long as Kind is untouched, the routine is written in the old form. Function switches it to
  // version 2, adds a 2 at the end and puts the word FUNCTION into the text. Option has its byte
  // in both forms and does not show in the text.
  routine->Kind = TqrSqlDROPROUTINE::Function;
  CheckCopiesAndFields(*routine, Bytes().node("TqrSqlDROPROUTINE", 2).ansi("db").ansi("p").byte(1).byte(1).i32(2).s,
                       "DROP FUNCTION IF EXISTS db.p");

  CheckCopiesAndFields(*Make<TqrSqlBreakStatement>(), Bytes().node("TqrSqlBreakStatement").s, "LEAVE");
  CheckCopiesAndFields(*Make<TqrSqlContinueStatement>(), Bytes().node("TqrSqlContinueStatement").s, "ITERATE");
}

TEST_F(SqlStatementNodes, CreateIndex) {
  auto index = Make<TqrSqlCREATEINDEX>();
  index->Unique = true;
  // Primary is stored, but the text says just CREATE UNIQUE INDEX.
  index->Primary = true;
  index->IndexName.Set("ix");
  index->TableName.Set("t");
  index->DatabaseName.Set("db");
  auto* plain = TqrSqlIndexElement::Create(index.get());
  plain->Column.reset(Column(plain, "a"));
  index->AddElement(plain);
  auto* full = TqrSqlIndexElement::Create(index.get());
  full->Column.reset(Column(full, "b"));
  full->Descending = true;
  full->IgnoreCase = true;
  full->CompareFlags.reset(TqrSqlCompareFlags::Create(full));
  full->CompareFlags->IgnoreWidth = true;
  full->Locale = 1031;
  full->NullOrdering = qrNullsOnly;
  // The collation name is what version 2 adds. An element without one stays in the first form, so
  // the index stream below holds elements of both versions, and each has to be read by its own
  // header.
  full->Collation.Set("de_DE");
  index->AddElement(full);
  std::string plainBytes =
      Bytes().node("TqrSqlIndexElement").add(ColumnBytes("a")).byte(0).byte(0).byte(0).i32(0).i32(0).s;
  std::string fullBytes = Bytes()
                              .node("TqrSqlIndexElement", 2)
                              .add(ColumnBytes("b"))
                              .byte(1)
                              .byte(1)
                              .byte(1)
                              .add(Write(*full->CompareFlags))
                              .i32(1031)
                              .i32(4)
                              .ansi("de_DE")
                              .s;
  CheckCopiesAndFields(*full, fullBytes, " b COLLATE 'de_DE' IGNORE WIDTH IGNORE CASE DESC NULLS ONLY");
  EXPECT_EQ(Write(*plain), plainBytes);
  // The index element leaves the ascending order unsaid but spells out the default null order.
  EXPECT_EQ(Narrow(plain->ToString()), " a NULLS FIRST");
  CheckCopiesAndFields(
      *index,
      Bytes()
          .node("TqrSqlCREATEINDEX")
          .byte(1)
          .byte(1)
          .ansi("ix")
          .ansi("t")
          .ansi("db")
          .i32(2)
          .add(plainBytes)
          .add(fullBytes)
          .s,
      "CREATE UNIQUE INDEX ix ON db.t ( a NULLS FIRST,  b COLLATE 'de_DE' IGNORE WIDTH IGNORE CASE DESC NULLS ONLY)");
  // Names compare without regard to case, the collation exactly.
  auto copy = Make<TqrSqlCREATEINDEX>();
  copy->Assign(*index);
  copy->TableName.Set("T");
  EXPECT_TRUE(copy->Equals(*index));
  // The new name differs from de_DE in letter case alone, which is enough here, while the table
  // name T above was not. The original index keeps its collation because Assign copied the
  // elements.
  static_cast<TqrSqlIndexElement*>(copy->Elements.Get(1))->Collation.Set("DE_de");
  EXPECT_FALSE(copy->Equals(*index));
}

TEST_F(SqlStatementNodes, TableConstraintAndLikeSource) {
  auto key = Make<TqrSqlTableConstraint>();
  // Several kinds of constraint are filled in at once, and the text shows one. The steps below
  // uncover the order of preference: CHECK, PRIMARY KEY, UNIQUE, FOREIGN KEY.
  key->Check.reset(Equal("a", 0, key.get()));
  key->Name.Set("fk");
  key->AddColumn(Column(key.get(), "a"));
  key->AddColumn(Column(key.get(), "b"));
  key->PrimaryKey = true;
  key->Unique = true;
  key->ReferencedTable.Set("m");
  key->AddReferencedColumn(Column(key.get(), "x"));
  key->OnDelete = qrRefCascade;
  key->OnUpdate = qrRefSetNull;
  std::string head = Bytes().node("TqrSqlTableConstraint", 2).byte(1).add(Write(*key->Check)).ansi("fk").s;
  std::string tail = Bytes().i32(2).add(ColumnBytes("a")).add(ColumnBytes("b")).byte(1).byte(1).ansi("m").s;
  // The pair 0, 2 holds the two actions, and a table element stores its pair the other way round.
  // Here CASCADE is the delete action and SET NULL the update action; in FullElement it is the
  // reverse, and yet both streams have 0, 2.
  std::string v2 = Bytes().i32(1).add(ColumnBytes("x")).i32(0).i32(2).s;
  // The constraint's name is no part of its meaning.
  CheckCopiesAndFields(*key, head + tail + v2, "CONSTRAINT fk CHECK( a = 0)", {"Name"});
  // With the check and both key flags gone, the referenced table makes this a foreign key. Its
  // text gives ON UPDATE before ON DELETE.
  key->Check.reset();
  key->PrimaryKey = key->Unique = false;
  EXPECT_EQ(Narrow(key->ToString()),
            "CONSTRAINT fk FOREIGN KEY ( a,  b)  REFERENCES m ( x) ON UPDATE SET NULL ON DELETE CASCADE");
  // UNIQUE outranks the reference, so REFERENCES and the actions vanish from the text although
  // they are still set.
  key->Unique = true;
  EXPECT_EQ(Narrow(key->ToString()), "CONSTRAINT fk UNIQUE ( a,  b) ");
  // Version 1 has no referenced columns and no actions.
  auto old = Read(Bytes().node("TqrSqlTableConstraint", 1).byte(0).ansi("fk").add(tail).s);
  auto& o = static_cast<TqrSqlTableConstraint&>(*old);
  EXPECT_TRUE(o.ReferencedColumns.Count() == 0);
  EXPECT_EQ(o.OnDelete, qrRefRestrict);
  EXPECT_EQ(Narrow(o.ToString()), "CONSTRAINT fk PRIMARY KEY ( a,  b) ");

  auto like = Make<TqrSqlCloneName>();
  like->DatabaseName.Set("db");
  like->TableName.Set("src");
  like->Position = 2;
  CheckCopiesAndFields(*like, Bytes().node("TqrSqlCloneName").ansi("db").ansi("src").i32(2).s, "LIKE db.src");
}

// The result belongs to nobody yet, even though it has a parent: callers give it to AddElement, to
// Element.reset or to a guard. Tests that spell out its bytes or its text depend on these values.
TqrSqlTableElement* FullElement(TqrSqlNode* parent) {
  auto* e = TqrSqlTableElement::Create(parent);
  e->Column.reset(Column(e, "id"));
  e->Check.reset(Equal("id", 1, e));
  e->CompareFlags.reset(TqrSqlCompareFlags::Create(e));
  e->CompareFlags->IgnoreWidth = true;
  // This type has a start and a step: it prints as AUTOINC(100, 2), and its stream ends with 100
  // and 2. Size and Decimals are stored but not printed for it.
  e->DataType = 10;  // AUTOINC
  e->Size = 4;
  e->Decimals = 1;
  // The kind and the Default node belong together. The literal kind, stored as 1, is what
  // announces the node in the stream, since no presence byte stands before it.
  e->DefaultKind = qrDefaultLiteral;
  auto* five = TqrSqlIntegerLiteral::Create(e);
  five->Value = 5;
  e->Default.reset(five);
  e->Description = u"d";
  e->NotNull = true;
  e->Locale = 1031;
  e->Collation.Set("de");
  e->CodePage = 1252;
  e->CharacterSet.Set("cp");
  e->PrimaryKey = true;
  e->Unique = true;
  e->References = true;
  e->ReferencedTable.Set("m");
  e->ReferencedColumn.reset(Column(e, "k"));
  e->OnUpdate = qrRefCascade;
  e->OnDelete = qrRefSetNull;
  e->PrimaryKeyName.Set("pk");
  e->UniqueName.Set("uq");
  e->CheckName.Set("ck");
  e->ForeignKeyName.Set("fk");
  e->AutoIncStart = 100;
  e->AutoIncStep = 2;
  return e;
}

TEST_F(SqlStatementNodes, CreateAndAlterTable) {
  auto table = Make<TqrSqlCREATETABLE>();
  // The element has the table as its parent but is not added to it, so the guard further down has
  // to free it.
  auto* e = FullElement(table.get());
  std::string elementBytes = Bytes()
                                 .node("TqrSqlTableElement")
                                 .add(ColumnBytes("id"))
                                 .byte(1)
                                 .add(Write(*e->Check))
                                 .byte(1)
                                 .add(Write(*e->CompareFlags))
                                 .i32(10)
                                 .i32(4)
                                 .i32(1)
                                 .i32(1)
                                 .add(Write(*e->Default))
                                 .wide(u"d")
                                 .byte(1)
                                 .i32(1031)
                                 .ansi("de")
                                 .i32(1252)
                                 .ansi("cp")
                                 .byte(1)
                                 .byte(1)
                                 .byte(1)
                                 .ansi("m")
                                 .byte(1)
                                 .add(ColumnBytes("k"))
                                 .i32(0)
                                 .i32(2)
                                 .ansi("pk")
                                 .ansi("uq")
                                 .ansi("ck")
                                 .ansi("fk")
                                 .i32(100)
                                 .i32(2)
                                 .s;
  CheckCopiesAndFields(*e, elementBytes,
                       " id AUTOINC(100, 2) CHARACTER SET 'cp' COLLATE 'de' IGNORE WIDTH DEFAULT  5 CONSTRAINT pk "
                       "PRIMARY KEY CONSTRAINT uq UNIQUE CONSTRAINT ck CHECK ( id = 1) CONSTRAINT fk REFERENCES m ( k) "
                       "ON UPDATE CASCADE ON DELETE SET NULL DESCRIPTION 'd'");
  // A computed default and another type remove two parts of the stream: the default node and the
  // closing start and step. The reader has to tell from the kind and the type that they are
  // missing. If it read them anyway, the fields after them would shift and the bytes written back
  // would differ.
  e->DefaultKind = qrDefaultCurrentDate;
  e->Default.reset();
  e->DataType = 1;
  EXPECT_EQ(Write(*Read(Write(*e))), Write(*e)) << "no literal and no AUTOINC pair in the stream";
  EXPECT_NE(Narrow(e->ToString()).find(" DEFAULT CURRENT_DATE "), std::string::npos);
  qrOwned<TqrSqlTableElement> element(e);

  table->TableName.Set("t");
  table->BlockSize = 8;
  table->GrowSize = 2;
  table->InitialSize = 16;
  table->Description = u"d";
  table->StorageEngine.Set("s");
  table->EncryptionEngine.Set("e");
  table->EncryptionPassword.Set("p");
  table->DefaultCharacterSet.Set("cp");
  table->DefaultCodePage = 1252;
  table->DefaultCollation.Set("de");
  table->DefaultLocale = 1031;
  // The query, the column names and WithNoData are stored, but the text ends after the list of
  // columns and constraints.
  table->Query.reset(TqrSqlSELECT::Create(table.get()));
  table->ColumnNames.reset(TqrSqlNodeList::Create(table.get()));
  table->WithNoData = true;
  table->AddElement(FullElement(table.get()));
  auto* key = TqrSqlTableConstraint::Create(table.get());
  key->Unique = true;
  key->AddColumn(Column(key, "id"));
  table->AddConstraint(key);
  auto* like = TqrSqlCloneName::Create(table.get());
  like->TableName.Set("src");
  table->AddCloneName(like);
  // AddCloneName notes how many column elements come before the LIKE. One element and one
  // constraint have been added by now, and the position is 1, so constraints do not count. The
  // text follows suit: the element, LIKE src, then the UNIQUE constraint.
  EXPECT_EQ(like->Position, 1);
  // The column is called id, so the lookup ignores case.
  EXPECT_EQ(table->IndexOfColumn("ID"), 0);
  table->DatabaseName.Set("db");
  // These flags have no option set and add nothing to the text. In the stream they come last,
  // after the database name and behind a presence byte.
  table->CompareFlags.reset(TqrSqlCompareFlags::Create(table.get()));
  CheckCopiesAndFields(
      *table,
      Bytes()
          .node("TqrSqlCREATETABLE", 2)
          .ansi("t")
          .i32(8)
          .i32(2)
          .i32(16)
          .wide(u"d")
          .ansi("s")
          .ansi("e")
          .ansi("p")
          .ansi("cp")
          .i32(1252)
          .ansi("de")
          .i32(1031)
          .byte(1)
          .add(Write(*table->Query))
          .byte(1)
          .add(Write(*table->ColumnNames))
          .byte(1)
          .i32(1)
          .add(Write(*table->Elements.Get(0)))
          .i32(1)
          .add(Write(*key))
          .i32(1)
          .add(Write(*like))
          .ansi("db")
          .byte(1)
          .add(Write(*table->CompareFlags))
          .s,
      "CREATE TABLE db.t DESCRIPTION 'd' BLOCKSIZE 8 INITIALSIZE 16 GROWSIZE 2 STORAGE 's' ENCRYPTION 'e' ENCRYPT WITH "
      "'p' DEFAULT CHARACTER SET 'cp' DEFAULT COLLATION 'de' (" +
          Narrow(table->Elements.Get(0)->ToString()) + ", LIKE src, UNIQUE ( id) )");

  auto alter = Make<TqrSqlALTERTABLE>();
  // Fields of several actions are set at once, and the text shows the one that the kind and the
  // flags select. For AlterColumn, stored as 1, a CAST comes first, as the end of this test shows.
  alter->Kind = TqrSqlALTERTABLE::AlterColumn;
  alter->IfExists = true;
  alter->Column.reset(Column(alter.get(), "c"));
  alter->DefaultKind = qrDefaultLiteral;
  auto* seven = TqrSqlIntegerLiteral::Create(alter.get());
  seven->Value = 7;
  alter->Default.reset(seven);
  alter->DropDefault = true;
  alter->AddNotNull = true;
  alter->DropNotNull = true;
  alter->Element.reset(FullElement(alter.get()));
  alter->TableName.Set("t");
  alter->DatabaseName.Set("db");
  alter->TableDescription = u"td";
  alter->ColumnDescription = u"cd";
  alter->Constraint.reset(TqrSqlTableConstraint::Create(alter.get()));
  alter->Constraint->ReferencedTable.Set("m");
  alter->ConstraintName.Set("cn");
  alter->ReservedName.Set("r");
  alter->IgnoreRestrict = 1;
  alter->Recast = true;
  alter->Rename = true;
  alter->NewName.Set("n");
  alter->NewType = 28;
  alter->NewDecimals = 2;
  alter->NewSize = 10;
  alter->CharacterSet.Set("cp");
  alter->CodePage = 1252;
  alter->Collation.Set("de");
  alter->Locale = 1031;
  alter->CompareFlags.reset(TqrSqlCompareFlags::Create(alter.get()));
  // The part that version 1 already has. The default literal stands behind a presence byte here,
  // which a table element does not write. Of the four 1 bytes after it, three are DropDefault,
  // AddNotNull and DropNotNull, and the fourth announces the element.
  std::string head = Bytes()
                         .i32(1)
                         .byte(1)
                         .byte(1)
                         .add(ColumnBytes("c"))
                         .i32(1)
                         .byte(1)
                         .add(Write(*seven))
                         .byte(1)
                         .byte(1)
                         .byte(1)
                         .byte(1)
                         .add(Write(*alter->Element))
                         .ansi("t")
                         .ansi("db")
                         .wide(u"td")
                         .wide(u"cd")
                         .byte(1)
                         .add(Write(*alter->Constraint))
                         .ansi("cn")
                         .ansi("r")
                         .s;
  // The part that version 1 lacks, from IgnoreRestrict to the locale. Type 28 is followed by the
  // decimals 2 and then the size 10, while the text prints DECIMAL(10, 2).
  std::string cast =
      Bytes().i32(1).byte(1).byte(1).ansi("n").i32(28).i32(2).i32(10).ansi("cp").i32(1252).ansi("de").i32(1031).s;
  CheckCopiesAndFields(*alter,
                       Bytes().node("TqrSqlALTERTABLE", 2).add(head).add(cast).add(Write(*alter->CompareFlags)).s,
                       "ALTER TABLE db.t ALTER  c CAST DECIMAL(10, 2) CHARACTER SET 'cp' COLLATE 'de' IGNORE");
  // A CAST without compare options: version 3, where they are optional.
  alter->CompareFlags.reset();
  // Version 2 ends with the compare flags and has no presence byte for them, so a CAST without
  // flags cannot be written that way. Version 3 puts a byte in front, and the 0 here says that
  // none follow.
  std::string v3 = Bytes().node("TqrSqlALTERTABLE", 3).add(head).add(cast).byte(0).s;
  EXPECT_EQ(Write(*alter), v3);
  EXPECT_TRUE(Read(v3)->Equals(*alter));
  // Version 1 ends after the reserved name.
  auto old = Read(Bytes().node("TqrSqlALTERTABLE", 1).add(head).s);
  // The stream stops where the later fields would begin, so the reader must not go on to them, and
  // Recast keeps its default of false.
  EXPECT_FALSE(static_cast<TqrSqlALTERTABLE&>(*old).Recast);
  struct Case {
    int32_t kind;
    const char* text;
  } cases[] = {{TqrSqlALTERTABLE::DropColumn, "ALTER TABLE db.t DROP COLUMN IF EXISTS c"},
               {TqrSqlALTERTABLE::DropConstraint, "ALTER TABLE db.t DROP CONSTRAINT IF EXISTS cn"},
               {TqrSqlALTERTABLE::SetColumnDescription, "ALTER TABLE db.t ALTER  c SET DESCRIPTION 'cd'"},
               {TqrSqlALTERTABLE::SetTableDescription, "ALTER TABLE db.t SET DESCRIPTION 'td'"},
               {TqrSqlALTERTABLE::RenameTable, "ALTER TABLE db.t RENAME TO n IGNORE"},
               {TqrSqlALTERTABLE::AddConstraint, "ALTER TABLE db.t ADD FOREIGN KEY ()  REFERENCES m"}};
  // One object goes through the kinds with its other fields unchanged, so each text also shows
  // what that kind leaves out. ADD prints empty parentheses because the constraint has a
  // referenced table but no columns.
  for (const Case& c : cases) {
    alter->Kind = c.kind;
    EXPECT_EQ(Narrow(alter->ToString()), c.text);
  }
  alter->Kind = TqrSqlALTERTABLE::AlterColumn;
  // The flags are taken away step by step to uncover what each one hides: CAST comes before
  // RENAME, and RENAME before DROP DEFAULT. SET DEFAULT shows once DropDefault and both NOT NULL
  // flags are off.
  alter->Recast = false;
  EXPECT_EQ(Narrow(alter->ToString()), "ALTER TABLE db.t ALTER  c RENAME TO n IGNORE");
  alter->Rename = false;
  EXPECT_EQ(Narrow(alter->ToString()), "ALTER TABLE db.t ALTER  c DROP DEFAULT");
  alter->DropDefault = false;
  alter->DropNotNull = alter->AddNotNull = false;
  EXPECT_EQ(Narrow(alter->ToString()), "ALTER TABLE db.t ALTER  c SET DEFAULT  7");
}

TEST_F(SqlStatementNodes, DdlRefusedUnderAnyAtomicBlock) {
  auto batch = Make<TqrSqlBlock>();
  auto* atomic = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(atomic);
  // The parents form a chain from the DROP through this plain block and the outer block to the
  // batch. The check below depends on it, so each node is created with its real container as
  // parent.
  auto* plain = TqrSqlStatementBlock::Create(atomic);
  atomic->AddStatement(plain);
  auto* drop = TqrSqlDROPTABLE::Create(plain);
  plain->AddStatement(drop);
  EXPECT_TRUE(drop->CheckDDLAllowed());
  // The outer block becomes atomic after its contents are in place, and the block that directly
  // holds the DROP stays plain. The check therefore has to climb through the parents and cannot
  // stop at the nearest block. It passed one step earlier, so the flag alone brings the refusal.
  atomic->SetAtomic(true);
  EXPECT_EQ(MessageOf([&] { drop->CheckDDLAllowed(); }), "DDL statements not allowed in ATOMIC blocks");
  // The atomic block decides whether the statement is allowed, not what it is, so both of these
  // are still true.
  EXPECT_TRUE(drop->IsDDL());
  EXPECT_TRUE(drop->NeedsPriorReleased());
}

// Mutated statement streams read to a tree that writes and reads back the
// same, or are refused with an exception, never more.
TEST_F(SqlStatementNodes, FuzzMutatedStatementStreams) {
  // The seed joins statements whose streams branch on kinds, versions, counts and presence bytes,
  // so a changed byte can send the reader down another path. Each statement is filled in before
  // the batch takes it over.
  auto batch = Make<TqrSqlBlock>();
  auto* table = TqrSqlCREATETABLE::Create(batch.get());
  table->TableName.Set("t");
  table->AddElement(FullElement(table));
  auto* key = TqrSqlTableConstraint::Create(table);
  key->AddColumn(Column(key, "id"));
  key->Check.reset(Equal("id", 2, key));
  table->AddConstraint(key);
  batch->AddStatement(table);
  auto* alter = TqrSqlALTERTABLE::Create(batch.get());
  // Recast without compare flags makes this a version-3 ALTER TABLE.
  alter->Recast = true;
  alter->Element.reset(FullElement(alter));
  batch->AddStatement(alter);
  auto* branch = TqrSqlIfStatement::Create(batch.get());
  branch->Condition.reset(Equal("a", 1, branch));
  branch->ThenBlock.reset(BlockOf(branch));
  branch->AddElseIf(Equal("a", 2, branch), BlockOf(branch));
  batch->AddStatement(branch);
  auto* declare = TqrSqlDECLAREStatement::Create(batch.get());
  TqrSqlParmDef type;
  declare->AddVariables({"v"}, type, TqrSqlNullLiteral::Create(declare));
  batch->AddStatement(declare);
  auto* call = TqrSqlExecStatement::Create(batch.get());
  call->RoutineName.Set("p");
  call->AddParam(IntExpr(1, call));
  batch->AddStatement(call);
  auto* proc = TqrSqlCREATEPROC::Create(batch.get());
  proc->Name.Set("p");
  proc->AddParam(Parm("x", TqrSqlParmDef::InOut));
  proc->Body.reset(BlockOf(proc));
  batch->AddStatement(proc);
  auto* del = TqrSqlDELETE::Create(batch.get());
  del->TableRef.reset(TqrSqlTableRef::Create(del));
  del->Where.reset(Equal("c", 3, del));
  batch->AddStatement(del);
  auto* select = TqrSqlSELECT::Create(batch.get());
  select->OrderList.reset(TqrSqlOrderList::Create(select));
  auto* position = TqrSqlOrderItem::Create(select->OrderList.get());
  // A position without a column puts a version-2 order item into the seed.
  position->Position = 1;
  select->OrderList->Add(position);
  batch->AddStatement(select);
  std::string seed = Write(*batch);
  // The generator starts from a constant, and the C++ standard fixes the numbers that mt19937
  // yields, so each run draws the same sequence.
  std::mt19937 rng(3131);
  for (int r = test::FuzzRounds(1500); r > 0; --r) {
    std::string s = MutateStream(seed, rng);
    // A refusal has to arrive as an Exception. Another type thrown here is not caught and fails
    // the test.
    try {
      TqrStaticMemoryStream in(s.data(), static_cast<int64_t>(s.size()));
      TqrSqlPSMReader reader(&in);
      qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr);
      // The tree is compared with a reread of its own output, not with the mutated bytes. Those
      // can be readable without being what the writer would choose, in the way that a version-1
      // transaction start is written back as version 2.
      std::string again = Write(*node);
      ASSERT_TRUE(Read(again)->Equals(*node));
    } catch (const Exception&) {
    }
  }
}

}  // namespace
}  // namespace qr
