// Query nodes: a SELECT with every clause, FROM items of each kind, joins,
// UNION, EXCEPT and INTERSECT, GROUP BY and ORDER BY items and VALUES rows:
// golden texts and stream bytes, copies that are Equals, single-field
// changes that Equals notices, and the stream versions that carry what the
// first form could not (TOP 0 of version 1, ORDER BY positions).
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/statement_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

using SqlQueryNodes = SqlAllNodes;

TqrSqlCompareFlags* Options(TqrSqlNode* parent) {
  auto* f = TqrSqlCompareFlags::Create(parent);
  f->IgnoreWidth = true;
  return f;
}

// An empty alias stands for none: Named("b", "", ...) prints as plain b, while the alias x prints
// as AS x. Nobody owns the node until Add or reset takes it, so the parent passed in must be the
// list or join that receives it next.
TqrSqlTableRef* Named(std::string_view table, std::string_view alias, TqrSqlNode* parent) {
  auto* r = TqrSqlTableRef::Create(parent);
  r->TableName.Set(table);
  r->Alias.Set(alias);
  return r;
}

// SELECT * FROM table.
TqrSqlSELECT* SelectAll(std::string_view table, TqrSqlNode* parent) {
  auto* s = TqrSqlSELECT::Create(parent);
  // The item's parent is the FROM list rather than the SELECT. The list exists as soon as Create
  // returns, so it needs no reset; the select list stays null, which prints as the star.
  s->FromList->Add(Named(table, "", s->FromList.get()));
  return s;
}

// Wraps a SELECT in the layer that set operations combine: a table expression holds terms, a term
// holds primaries, and a primary holds the SELECT.
TqrSqlNonJoinTablePrimary* Operand(std::string_view table, TqrSqlNode* parent) {
  auto* p = TqrSqlNonJoinTablePrimary::Create(parent);
  p->Select.reset(SelectAll(table, p));
  return p;
}

TqrSqlNonJoinTableTerm* Term(std::string_view table, TqrSqlNode* parent) {
  auto* t = TqrSqlNonJoinTableTerm::Create(parent);
  t->FirstOperand.reset(Operand(table, t));
  return t;
}

// A SELECT with every clause and every field set.
qrOwned<TqrSqlSELECT> FullSelect() {
  auto s = Make<TqrSqlSELECT>();
  s->Distinct = true;
  // These three print as TOP 5 PERCENT, 2, with the start after the unit. The stream has the count
  // 5, the start 2 and then the percent byte.
  s->TopCount = 5;
  s->TopStart = 2;
  s->TopPercent = true;
  s->SelectList.reset(TqrSqlSelectionList::Create(s.get()));
  auto* item = TqrSqlSelection::Create(s->SelectList.get());
  item->Expression.reset(ColExpr("t", "a", item));
  item->AsColumn.reset(Column(item, "x"));
  s->SelectList->Add(item);
  auto* plain = TqrSqlSelection::Create(s->SelectList.get());
  plain->Expression.reset(IntExpr(1, plain));
  s->SelectList->Add(plain);
  // The text puts the database first, INTO d.r, but the stream writes the table name r before the
  // database name d.
  s->IntoTableName.Set("r");
  s->IntoDatabaseName.Set("d");
  auto* from = Named("t", "u", s->FromList.get());
  from->DatabaseName.Set("db");
  s->FromList->Add(from);
  s->WhereCondition.reset(Equal("a", 1, s.get()));
  s->GroupList.reset(TqrSqlGroupColumnList::Create(s.get()));
  auto* group = TqrSqlGroupColumn::Create(s->GroupList.get());
  group->SetTableName("t");
  group->SetColumnName("a");
  s->GroupList->Add(group);
  s->HavingCondition.reset(Equal("b", 2, s.get()));
  s->OrderList.reset(TqrSqlOrderList::Create(s.get()));
  auto* order = TqrSqlOrderItem::Create(s->OrderList.get());
  // No Column is set, so the item orders by position 2. NullOrder keeps its default, which prints
  // as NULLS FIRST even after DESC.
  order->Position = 2;
  order->Descending = true;
  s->OrderList->Add(order);
  return s;
}

TEST_F(SqlQueryNodes, SelectGoldenStreamAndText) {
  auto s = FullSelect();
  // A byte 1 in front of the select list and of the WHERE, GROUP BY, HAVING and ORDER BY parts
  // marks an optional child as present. The FROM list has no such byte, because it is written even
  // when empty. Children go in through Write, so this value pins the SELECT's own field order and
  // does not change when a child's layout does.
  std::string bytes = Bytes()
                          .node("TqrSqlSELECT", 2)
                          .byte(1)
                          .i32(5)
                          .i32(2)
                          .byte(1)
                          .byte(1)
                          .add(Write(*s->SelectList))
                          .ansi("r")
                          .ansi("d")
                          .add(Write(*s->FromList))
                          .byte(1)
                          .add(Write(*s->WhereCondition))
                          .byte(1)
                          .add(Write(*s->GroupList))
                          .byte(1)
                          .add(Write(*s->HavingCondition))
                          .byte(1)
                          .add(Write(*s->OrderList))
                          .s;
  CheckCopiesAndFields(*s, bytes,
                       "SELECT DISTINCT TOP 5 PERCENT, 2 t.a AS x,  1 INTO d.r FROM db.t AS u WHERE a = 1 GROUP BY "
                       "t.a HAVING b = 2 ORDER BY  2 DESC NULLS FIRST");
  // The FROM list's items, spelled out.
  EXPECT_EQ(Write(*s->FromList), Bytes()
                                     .node("TqrSqlTableRefList")
                                     .i32(1)
                                     .node("TqrSqlTableRef")
                                     .ansi("t")
                                     .ansi("db")
                                     .byte(0)
                                     .byte(0)
                                     .ansi("u")
                                     .ansi("")
                                     .i32(0)
                                     .s);
}

TEST_F(SqlQueryNodes, SelectVersionOneTopZeroMeansNoTop) {
  auto s = Make<TqrSqlSELECT>();
  // Both streams below share these field bytes and differ in the header version alone. TopCount is
  // 0 and TopStart -1, and the four 0 bytes after the empty FROM list mean that no WHERE, GROUP
  // BY, HAVING or ORDER BY follows.
  std::string fields = Bytes()
                           .byte(0)
                           .i32(0)
                           .i32(-1)
                           .byte(0)
                           .byte(0)
                           .ansi("")
                           .ansi("")
                           .add(Write(*s->FromList))
                           .byte(0)
                           .byte(0)
                           .byte(0)
                           .byte(0)
                           .s;
  // A version-1 count of 0 has to become -1, the value for no TOP. Taken literally, it would turn
  // an old query without TOP into one that returns no rows.
  auto old = Read(Bytes().node("TqrSqlSELECT", 1).s + fields);
  EXPECT_EQ(static_cast<TqrSqlSELECT&>(*old).TopCount, -1);
  EXPECT_EQ(Narrow(old->ToString()), "SELECT * FROM");
  auto top0 = Read(Bytes().node("TqrSqlSELECT", 2).s + fields);
  EXPECT_EQ(static_cast<TqrSqlSELECT&>(*top0).TopCount, 0);
  EXPECT_EQ(Narrow(top0->ToString()), "SELECT TOP 0 * FROM");
  EXPECT_FALSE(top0->Equals(*old)) << "TOP is part of the query";
}

TEST_F(SqlQueryNodes, FromItemsAndJoins) {
  auto call = Make<TqrSqlTableRef>();
  call->FunctionName.Set("f");
  call->AddArgument(IntExpr(1, call.get()));
  call->AddArgument(TextExpr(u"x", call.get()));
  call->Alias.Set("a");
  call->ColumnNames.reset(TqrSqlNodeList::Create(call.get()));
  auto* name = TqrSqlInsertItem::Create(call->ColumnNames.get());
  name->SetColumnName("c");
  call->ColumnNames->Add(name);
  call->TableName.Set("t");
  call->DatabaseName.Set("db");
  // The nested SELECT lies below a table expression, a non-join expression, a term and a primary.
  // Each layer needs the one above as its parent, so the chain is built from the outside in.
  call->Nested.reset(TqrSqlTableExp::Create(call.get()));
  call->Nested->NonJoin.reset(TqrSqlNonJoinTableExp::Create(call->Nested.get()));
  call->Nested->NonJoin->Term.reset(Term("s", call->Nested->NonJoin.get()));
  CheckCopiesAndFields(*call,
                       Bytes()
                           .node("TqrSqlTableRef")
                           .ansi("t")
                           .ansi("db")
                           .byte(1)
                           .add(Write(*call->Nested))
                           .byte(1)
                           .add(Write(*call->ColumnNames))
                           .ansi("a")
                           .ansi("f")
                           .i32(2)
                           .add(Write(*call->GetArgument(0)))
                           .add(Write(*call->GetArgument(1)))
                           .s,
                       " (SELECT * FROM s) AS a (c)");
  // With Nested gone the function call is printed. TableName still holds t and does not show, so
  // the order of preference is nested query, function, table, while the stream above keeps them
  // side by side.
  call->Nested.reset();
  EXPECT_EQ(Narrow(call->ToString()),  " TABLE(f( 1, 'x')) AS a (c)");

  auto join = Make<TqrSqlJoinTableExp>();
  // Left is stored as 2. NATURAL, ON and USING are set together, so the golden text fixes the
  // place of each: NATURAL before the join kind, then ON, then USING.
  join->JoinKind = TqrSqlJoinTableExp::Left;
  join->Natural = true;
  join->LeftTable.reset(Named("a", "x", join.get()));
  join->RightTable.reset(Named("b", "", join.get()));
  join->OnCondition.reset(Equal("k", 1, join.get()));
  join->UsingList.reset(TqrSqlUsingList::Create(join.get()));
  auto* col = TqrSqlUsingItem::Create(join->UsingList.get());
  col->Name.Set("k");
  join->UsingList->Add(col);
  CheckCopiesAndFields(*join,
                       Bytes()
                           .node("TqrSqlJoinTableExp")
                           .i32(2)
                           .byte(1)
                           .add(Write(*join->LeftTable))
                           .add(Write(*join->RightTable))
                           .byte(1)
                           .add(Write(*join->OnCondition))
                           .byte(1)
                           .add(Bytes().node("TqrSqlUsingList").i32(1).node("TqrSqlUsingItem").ansi("k").s)
                           .s,
                       "  a AS x NATURAL LEFT OUTER JOIN b ON k = 1 USING ( k)");
  // Natural is still true here, yet a cross join prints no NATURAL. Changing the kind does not
  // clear ON and USING, so they are reset by hand.
  join->JoinKind = TqrSqlJoinTableExp::Cross;
  join->OnCondition.reset();
  join->UsingList.reset();
  EXPECT_EQ(Narrow(join->ToString()), "  a AS x CROSS JOIN  b");
}

TEST_F(SqlQueryNodes, SetOperationsKeepTheirKinds) {
  auto e = Make<TqrSqlTableExp>();
  e->NonJoin.reset(TqrSqlNonJoinTableExp::Create(e.get()));
  // After reset hands the term to NonJoin, first is a borrowed pointer. It stays valid as long as
  // e keeps that NonJoin, which the rest of the test relies on.
  auto* first = Term("a", e->NonJoin.get());
  e->NonJoin->Term.reset(first);
  first->AddIntersect(Operand("b", first), true);
  first->All = true;
  // The first flag picks EXCEPT over UNION and the second adds ALL: true, false prints EXCEPT, and
  // false, true prints UNION  ALL. The terms keep the order in which they were added.
  e->AddSetOperation(Term("c", e.get()), true, false);
  e->AddSetOperation(Term("d", e.get()), false, true);
  // Join, NonJoin and NestedTableExp are all filled, though one of them is enough to head the
  // expression. The nested one wins in the text and, being empty, prints as (); the stream holds
  // the three in the order Join, NonJoin, NestedTableExp.
  e->Join.reset(TqrSqlJoinTableExp::Create(e.get()));
  e->Join->LeftTable.reset(Named("j", "", e->Join.get()));
  e->Join->RightTable.reset(Named("k", "", e->Join.get()));
  e->NestedTableExp.reset(TqrSqlTableExp::Create(e.get()));
  CheckCopiesAndFields(*e,
                       Bytes()
                           .node("TqrSqlTableExp")
                           .byte(1)
                           .add(Write(*e->Join))
                           .byte(1)
                           .add(Write(*e->NonJoin))
                           .byte(1)
                           .add(Write(*e->NestedTableExp))
                           .i32(2)
                           .add(Write(*e->Terms.Get(0)))
                           .add(Write(*e->Terms.Get(1)))
                           .s,
                       " () EXCEPT SELECT * FROM c UNION  ALL SELECT * FROM d");
  e->NestedTableExp.reset();
  e->Join.reset();
  EXPECT_EQ(Narrow(e->ToString()),
            "SELECT * FROM a INTERSECT ALL SELECT * FROM b EXCEPT SELECT * FROM c UNION  ALL SELECT * FROM d");
  // The term, spelled out: first operand, All, SetOperation, operands.
  EXPECT_EQ(Write(*first), Bytes()
                               .node("TqrSqlNonJoinTableTerm")
                               .add(Write(*first->FirstOperand))
                               .byte(1)
                               .i32(0)
                               .i32(1)
                               .add(Write(*first->IntersectOperands.Get(0)))
                               .s);
  CheckCopiesAndFields(*first, Write(*first), "SELECT * FROM a INTERSECT ALL SELECT * FROM b");
  // This operand already holds the SELECT on b. Nested and Call are added beside it, and the text
  // shows that Call outranks both. The change also alters what first and e print from here on.
  auto* operand = first->IntersectOperands.Get(0);
  operand->Nested.reset(TqrSqlNonJoinTableExp::Create(operand));
  operand->Nested->Term.reset(Term("n", operand->Nested.get()));
  operand->Call.reset(TqrSqlSetPasswords::Create(operand));
  CheckCopiesAndFields(*operand,
                       Bytes()
                           .node("TqrSqlNonJoinTablePrimary")
                           .byte(1)
                           .add(Write(*operand->Nested))
                           .byte(1)
                           .add(Write(*operand->Select))
                           .byte(1)
                           .add(Write(*operand->Call))
                           .byte(1)
                           .s,
                       " TABLE(SET PASSWORDS)");
  // The wrapper adds nothing but its header to the term. The expected values are taken from first
  // at this point, because its INTERSECT operand was altered above and the earlier golden text no
  // longer applies.
  CheckCopiesAndFields(*e->NonJoin, Bytes().node("TqrSqlNonJoinTableExp").add(Write(*first)).s,
                       Narrow(first->ToString()));
}

TEST_F(SqlQueryNodes, GroupAndOrderItems) {
  auto group = Make<TqrSqlGroupColumn>();
  group->SetTableName("t");
  group->SetColumnName("a");
  group->CompareFlags.reset(Options(group.get()));
  group->LocaleId = 1031;
  group->LocaleName.Set("de");
  CheckCopiesAndFields(*group,
                       Bytes()
                           .node("TqrSqlGroupColumn")
                           .ansi("t")
                           .ansi("a")
                           .byte(1)
                           .add(Write(*group->CompareFlags))
                           .i32(1031)
                           .ansi("de")
                           .s,
                       " t.a COLLATE 'de' IGNORE WIDTH");
  EXPECT_EQ(group->GetQualifiedName(), "t.a");

  auto item = Make<TqrSqlOrderItem>();
  item->Column.reset(TqrSqlOrderColumn::Create(item.get()));
  item->Column->SetTableName("t");
  item->Column->SetColumnName("a");
  item->Descending = true;
  // Column and Position are both set: the column is printed, and the 3 is just stored. Because
  // there is a column, the item is written in the first form, with no presence byte before it.
  item->Position = 3;
  item->IgnoreCase = true;
  item->CompareFlags.reset(Options(item.get()));
  item->LocaleId = 1031;
  item->NullOrder = TqrSqlOrderItem::NullsOnly;
  item->CollationName.Set("de");
  std::string column = Bytes().node("TqrSqlOrderColumn").ansi("t").ansi("a").s;
  CheckCopiesAndFields(*item,
                       Bytes()
                           .node("TqrSqlOrderItem")
                           .add(column)
                           .byte(1)
                           .i32(3)
                           .byte(1)
                           .byte(1)
                           .add(Write(*item->CompareFlags))
                           .i32(1031)
                           .i32(4)
                           .ansi("de")
                           .s,
                       " t.a COLLATE 'de' IGNORE WIDTH IGNORE CASE DESC NULLS ONLY");
  CheckCopiesAndFields(*item->Column, column, " t.a");
  // A position item has no column: version 2 holds it as an optional node.
  auto position = Make<TqrSqlOrderItem>();
  position->Position = 2;
  // The first form has no way to say that the column is missing, so the writer switches to version
  // 2, whose first byte after the header is 0 here for no column.
  std::string bytes =
      Bytes().node("TqrSqlOrderItem", 2).byte(0).byte(0).i32(2).byte(0).byte(0).i32(0).i32(0).ansi("").s;
  EXPECT_EQ(Write(*position), bytes);
  auto back = Read(bytes);
  EXPECT_TRUE(back->Equals(*position));
  EXPECT_EQ(Narrow(back->ToString()), " 2 ASC NULLS FIRST");
}

TEST_F(SqlQueryNodes, SelectionsAndTheirColumnNames) {
  auto s = Make<TqrSqlSELECT>();
  auto* item = TqrSqlSelection::Create(s.get());
  item->Expression.reset(ColExpr("t", "a", item));
  item->AsColumn.reset(Column(item, "x"));
  CheckCopiesAndFields(*item,
                       Bytes()
                           .node("TqrSqlSelection")
                           .add(Write(*item->Expression))
                           .byte(1)
                           .add(Bytes().node("TqrSqlColumn").ansi("x").s)
                           .s,
                       " t.a AS x");
  // The SELECT is the parent of these selections but was never given them, so each needs a guard
  // to free it. The guards are declared after s and destroyed before it, so no selection outlives
  // its parent.
  qrOwned<TqrSqlSelection> guard(item);
  auto* same = TqrSqlSelection::Create(s.get());
  qrOwned<TqrSqlSelection> guard2(same);
  same->Expression.reset(ColExpr("t", "a", same));
  auto* sum = TqrSqlSelection::Create(s.get());
  qrOwned<TqrSqlSelection> guard3(sum);
  sum->Expression.reset(IntExpr(1, sum));
  // The names depend on the order of these calls. item uses its alias x; same has no alias and
  // takes its column's name a; its second call finds a taken and gets a_2; sum is a literal
  // without a name and becomes EXPR.
  item->DefineColumn(*s);
  same->DefineColumn(*s);
  same->DefineColumn(*s);
  sum->DefineColumn(*s);
  ASSERT_EQ(s->Columns().GetCount(), 4);
  const char* names[] = {"x", "a", "a_2", "EXPR"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s->Columns().GetColumn(i).GetName(), names[i]);
}

TEST_F(SqlQueryNodes, ValuesRows) {
  auto rows = Make<TqrSqlValueListList>();
  auto* row = TqrSqlValueList::Create(rows.get());
  auto* def = TqrSqlValueItem::Create(row);
  def->IsDefault = true;
  row->Add(def);
  // An item with neither IsDefault nor an Expression stands for NULL.
  row->Add(TqrSqlValueItem::Create(row));
  auto* value = TqrSqlValueItem::Create(row);
  value->Expression.reset(IntExpr(7, value));
  row->Add(value);
  EXPECT_TRUE(row->AllConstant);
  rows->Add(row);
  auto* second = TqrSqlValueList::Create(rows.get());
  auto* column = TqrSqlValueItem::Create(second);
  // AllConstant is read as a plain member, so the expression is set before Add and not after it.
  // The column reference makes this row non-constant, and one such row makes the whole list
  // non-constant, although the first row is constant.
  column->Expression.reset(ColExpr("", "c", column));
  second->Add(column);
  EXPECT_FALSE(second->AllConstant);
  rows->Add(second);
  EXPECT_FALSE(rows->AllConstant);
  EXPECT_EQ(Narrow(rows->ToString()), "VALUES (DEFAULT , NULL ,  7),\r\n( c)");
  CheckCopiesAndFields(*value, Bytes().node("TqrSqlValueItem").byte(0).byte(1).add(Write(*value->Expression)).s, " 7");
  qrOwned<TqrSqlNode> copy(rows->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(*rows));
  EXPECT_EQ(Write(*Read(Write(*rows))), Write(*rows));
  auto more = Make<TqrSqlValueListList>();
  // The rows themselves change hands: the source is left with 0, the target has 2, and each row's
  // parent must become the new list. A row still pointing at the old list would have a dangling
  // parent once that list is freed.
  more->MoveRows(*rows);
  EXPECT_EQ(rows->GetCount(), 0);
  EXPECT_EQ(more->GetCount(), 2);
  EXPECT_EQ(more->GetItem(0)->Parent(), more.get());
}

}  // namespace
}  // namespace qr
