// Statement-tree node base: owning statements and sub-statements, flags,
// batch lookups, lock nodes, lists, named columns, result columns, raisers,
// text routines, and the batch's data (plan log, switches, texts).
#include "foundation/consistency_check.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/engine_errors.h"
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// The smallest statement with result columns.
class ColumnsStatement : public TqrSqlColumnListOwner {
  QR_SQL_NODE(ColumnsStatement, TqrSqlColumnListOwner)
 public:
  explicit ColumnsStatement(TqrSqlNode* parent) : TqrSqlColumnListOwner(parent) {}
  // The overrides from here down are the least that makes the class instantiable: copying does
  // nothing, equality looks at the class alone, and the text and the walk are empty. The tests
  // only need the column list that the base class brings.
  void Assign(const TqrSqlNode&) override {}
  bool Equals(const TqrSqlNode& other) const override { return SameClass(other); }
  std::u16string ToString() const override { return {}; }
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override {}
};

// Creating a statement with a parent links it to the nearest statement above it, whether or not it
// is also added to that parent. The tree is batch, inner block, then one statement reached through
// a list and one added directly.
TEST(SqlNodeBase, StatementsRegisterWithTheirOwningStatement) {
  auto batch = Make<TqrSqlBlock>();
  EXPECT_EQ(batch->OwningStatement(), nullptr);
  auto* inner = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(inner);
  EXPECT_EQ(inner->OwningStatement(), batch.get());
  // A list under a statement is no statement: a statement created under it
  // registers with the statement that owns the list.
  auto* list = TqrSqlNodeList::Create(inner);
  // The list was created under the block but not added to it, so the test has to hold it. Freeing
  // the holder later also frees the statement the list took over in Add.
  qrOwned<TqrSqlNodeList> listHolder(list);
  auto* viaList = TqrSqlSetPasswords::Create(list);
  list->Add(viaList);
  EXPECT_EQ(viaList->OwningStatement(), inner);
  ASSERT_EQ(inner->SubStatements().size(), 1u);
  EXPECT_EQ(inner->SubStatements()[0], viaList);
  auto* direct = AddPasswords(*inner, 0, {});
  EXPECT_EQ(inner->SubStatements().size(), 2u);
  // A freed statement leaves its owner's list.
  listHolder.reset();
  ASSERT_EQ(inner->SubStatements().size(), 1u);
  EXPECT_EQ(inner->SubStatements()[0], direct);
  // The batch still counts one sub-statement because it lists only its direct ones. The leaves
  // under the inner block are registered with that block, not here.
  EXPECT_EQ(batch->SubStatements().size(), 1u);
}

TEST(SqlNodeBase, OwnerFreedFirstLeavesNoDanglingOwningStatement) {
  auto owner = Make<TqrSqlStatementBlock>();
  // Created under the block but held elsewhere (as query rewriting does).
  qrOwned<TqrSqlSetPasswords> sub(TqrSqlSetPasswords::Create(owner.get()));
  EXPECT_EQ(sub->OwningStatement(), owner.get());
  owner.reset();
  // The dying block clears the back pointer of each statement still registered with it. Without
  // this, freeing the sub-statement next would try to leave the list of an object that is gone.
  EXPECT_EQ(sub->OwningStatement(), nullptr);
  sub.reset();  // must not touch the freed owner
}

TEST(SqlNodeBase, SetOwningStatementMovesTheSubStatement) {
  auto a = Make<TqrSqlStatementBlock>();
  auto b = Make<TqrSqlStatementBlock>();
  qrOwned<TqrSqlSetPasswords> sub(TqrSqlSetPasswords::Create(a.get()));
  // Moving has to do both halves, leaving the old list and joining the new one. If the first were
  // skipped, the block a would keep a pointer to a statement that later signs off only from b.
  sub->SetOwningStatement(b.get());
  EXPECT_TRUE(a->SubStatements().empty());
  ASSERT_EQ(b->SubStatements().size(), 1u);
  sub.reset();
  EXPECT_TRUE(b->SubStatements().empty());
}

TEST(SqlNodeBase, FlagsReachSubStatementsExceptS) {
  auto batch = Make<TqrSqlBlock>();
  EXPECT_TRUE(batch->IFlag());
  EXPECT_TRUE(batch->SFlag());
  EXPECT_FALSE(batch->BFlag());
  auto* inner = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(inner);
  auto* leaf = AddPasswords(*inner, 0, {});
  // The setters run after the tree is built, and the leaf sits two levels below the batch, so a
  // new value has to get past the inner block as well. The S flag is the exception: the batch
  // turns false and the leaf keeps true.
  batch->SetIFlag(false);
  batch->SetBFlag(true);
  batch->SetSFlag(false);
  EXPECT_FALSE(leaf->IFlag());
  EXPECT_TRUE(leaf->BFlag());
  EXPECT_TRUE(leaf->SFlag());
  EXPECT_FALSE(batch->SFlag());
  auto* proxy = reinterpret_cast<TqrSqlDatabaseProxy*>(batch.get());  // only stored, never used
  batch->SetDatabase(proxy);
  EXPECT_EQ(leaf->Database(), proxy);
}

TEST(SqlNodeBase, ParameterCountIsTheEnclosingBatchs) {
  auto batch = Make<TqrSqlBlock>();
  auto* inner = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(inner);
  auto* leaf = AddPasswords(*inner, 0, {});
  EXPECT_EQ(leaf->GetBlock(), batch.get());
  // The search for the enclosing batch starts above the node, so the batch itself gets null here
  // although it is the one that holds the count.
  EXPECT_EQ(batch->GetBlock(), nullptr);
  leaf->IncParamCount();
  leaf->IncParamCount();
  batch->IncParamCount();
  // Two increments through the leaf and one on the batch land in the same counter, so both the
  // batch and the inner block read 3.
  EXPECT_EQ(batch->GetParamCount(), 3);
  EXPECT_EQ(inner->GetParamCount(), 3);
  auto lone = Make<TqrSqlSetPasswords>();
  // With no batch above it the statement has nowhere to count, so the increment is dropped without
  // an error and the count reads 0.
  lone->IncParamCount();
  EXPECT_EQ(lone->GetParamCount(), 0);
}

TEST(SqlNodeBase, AncestorsEqualityAndOwnerSelect) {
  auto batch = Make<TqrSqlBlock>();
  auto* leaf = AddPasswords(*batch, 1, {"a"});
  EXPECT_TRUE(leaf->HasAncestor(batch.get()));
  // A node is not its own ancestor, so code that wants "this node or one above it" must compare
  // the node itself separately.
  EXPECT_FALSE(leaf->HasAncestor(leaf));
  EXPECT_FALSE(batch->HasAncestor(leaf));
  EXPECT_TRUE(TqrSqlNode::NodesEqual(nullptr, nullptr));
  EXPECT_FALSE(TqrSqlNode::NodesEqual(leaf, nullptr));
  EXPECT_FALSE(TqrSqlNode::NodesEqual(nullptr, leaf));
  EXPECT_TRUE(TqrSqlNode::NodesEqual(leaf, leaf));
  EXPECT_EQ(leaf->GetOwnerSelect(), nullptr);
  // Asked a second time on purpose: the answer for a node without an enclosing select has to stay
  // null on repeated calls.
  EXPECT_EQ(leaf->GetOwnerSelect(), nullptr);
}

TEST(SqlNodeBase, BaseSlotsAnswerOrRaise) {
  auto column = Make<TqrSqlColumn>();
  EXPECT_EQ(column->GetStreamVersion(), 1);
  EXPECT_EQ(column->GetDecimals(nullptr), 0);
  EXPECT_EQ(column->GetUnits(nullptr), 0);
  // Unlike decimals and units, which default to 0, the data type has no default. A node class that
  // can be asked for its type must supply its own answer.
  EXPECT_THROW(column->GetDataType(nullptr), EAssertionFailed);
  auto statement = Make<TqrSqlStatementBlock>();
  EXPECT_EQ(statement->EvaluateCondition(nullptr), 1);
  // Starting from 1 rather than from an empty variant shows that the call really writes a null and
  // does not just leave the argument alone.
  Variant v = 1;
  statement->EvaluateValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
  bool live = true;
  TqrServerBaseCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  // A block runs only with a context.
  EXPECT_THROW(statement->Execute(nullptr, live, cursor, read, affected), EAssertionFailed);
  // A schema statement binds to nothing and runs only in a database.
  auto alter = Make<TqrSqlALTERTABLE>();
  alter->Bind(true, nullptr);
  EXPECT_FALSE(alter->Reduce());
  EXPECT_THROW(alter->Execute(nullptr, live, cursor, read, affected), EAssertionFailed);
}

TEST(SqlNodeBase, ResolveColumnAtTheTop) {
  auto batch = Make<TqrSqlBlock>();
  auto* leaf = AddPasswords(*batch, 0, {});
  bool outer = false;
  // The last argument decides what happens when no node knows the column: false returns null, true
  // raises. The statement has no select above it, so the search runs out at the top.
  EXPECT_EQ(leaf->ResolveColumn(nullptr, false, "t", "c", " at line 1, pos 2", leaf, false, outer, false), nullptr);
  auto message = [&](std::string_view table) {
    try {
      leaf->ResolveColumn(nullptr, false, table, "c", " at line 1, pos 2", leaf, false, outer, true);
    } catch (const Exception& e) {
      return e.Message();
    }
    // Reached only if nothing was raised. The odd text then fails the comparison below and shows
    // up in the test output.
    return std::string("(no exception)");
  };
  // The position text brings its own leading space. The message for a qualified name adds another,
  // hence two spaces, while the message for a bare column adds none. The texts are compared
  // exactly, so the difference matters.
  EXPECT_EQ(message("t"), "No node could resolve the column t.c  at line 1, pos 2");
  EXPECT_EQ(message(""), "Unknown column c at line 1, pos 2");
}

TEST(SqlNodeBase, RaisersWriteTheirTexts) {
  // The quoted name fills positions 1 to 10 and a space follows, so the second token starts at 12.
  // That is the position expected in the unknown column message below.
  auto tokens = Tokens("\"my table\" col");
  TqrSqlTokenRef name{tokens.get(), 0}, col{tokens.get(), 1};
  std::string detail = "x";
  auto column = Make<TqrSqlColumn>();
  auto item = Make<TqrSqlInsertItem>();
  // Each row pairs a call with its full text. In the rows for unresolved identifiers, the names
  // lose whatever quotes they came with and are put in double quotes again, so 'c' is reported as
  // "c". An empty table name drops the qualifier and its dot.
  struct Case {
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {[] { TqrSqlNode::RaiseStatementError("boom"); }, "Error in statement: boom"},
      {[] { TqrSqlNode::RaiseUnknownColumn("c"); }, "Error in statement: Unknown column: c"},
      {[] { TqrSqlNode::RaiseUnknownQualifiedColumn("t", "c"); }, "Error in statement: Unknown column: t.c"},
      {[] { TqrSqlNode::RaiseUnresolvedIdentifier("\"t\"", "'c'", "!"); },
       "Error in statement: Unable to resolve the identifier \"t\".\"c\"!"},
      {[] { TqrSqlNode::RaiseUnresolvedIdentifier("", "c", ""); },
       "Error in statement: Unable to resolve the identifier \"c\""},
      {[&] { TqrSqlNode::RaiseUnknownColumnAt(col); }, "Error in statement: Unknown column col at line 1, pos 12"},
      {[] { TqrSqlNode::RaiseCannotOpenTable("t"); }, "Error in statement: Unable to open table: \"t\""},
      {[&] { TqrSqlNode::RaiseCannotOpenTableAt(name); },
       "Error in statement: Unable to open table \"my table\"  at line 1, pos 1"},
      {[] { TqrSqlNode::RaiseInvalidColumnReference(nullptr); }, "Error in statement: Invalid column reference"},
      {[&] { TqrSqlNode::RaiseInvalidColumnReference(&detail); }, "Error in statement: Invalid column reference:x"},
      {[] { TqrSqlNode::RaiseTypeMismatch(" in x"); }, "Error in statement: Type mismatch in x"},
      {[] { TqrSqlNode::RaiseNotImplemented("Foo"); }, "Error in statement: Method not implemented:Foo"},
      {[&] { column->Assign(*item); }, "TqrSqlInsertItem not compatible with TqrSqlColumn"},
      {[&] { qrSqlCheckGlobalTempName({tokens.get(), 1}); },
       "The name of a global temporary table must start with a ### prefix"},
      {[&] { qrSqlCheckLocalTempName({tokens.get(), 1}); },
       "The name of a local temporary table must start with either a # or a ## prefix"},
  };
  // The rows do not all raise the same class. Engine errors are read through GetErrorText and
  // other exceptions through Message, and the same expected text serves for either.
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.GetErrorText(), c.text);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

// A caller tells a statement error by its class and code; its what() stays
// the statement's text, and the engine's boundary hands that text on rather
// than the wrapper it gives a foreign exception.
TEST(SqlNodeBase, StatementErrorsAreTypedAndCarryTheirCode) {
  auto tokens = Tokens("\"my table\"");
  TqrSqlTokenRef name{tokens.get(), 0};
  struct Case {
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {[] { TqrSqlNode::RaiseStatementError("boom"); }, "Error in statement: boom"},
      {[] { TqrSqlNode::RaiseTypeMismatch(""); }, "Error in statement: Type mismatch"},
      {[&] { TqrSqlNode::RaiseCannotOpenTableAt(name); },
       "Error in statement: Unable to open table \"my table\"  at line 1, pos 1"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EqrSqlException& e) {
      EXPECT_EQ(e.ErrorCode, qrErrUnexpected) << c.text;
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.GetErrorText(), c.text);
      // The conversion takes no argument and works on the exception being handled, so it has to be
      // called inside the catch block. Besides returning the code it stores code and text as the
      // pending error, which the next line reads.
      EXPECT_EQ(qrConvertException(), qrErrUnexpected) << c.text;
      EXPECT_EQ(EqrBaseException::GetPendingError(), std::make_pair(qrErrUnexpected, std::string(c.text)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a statement error: " << e.what();
    }
  }
}

TEST(SqlNodeBase, TemporaryTableNamePrefixes) {
  // Tokens 0 to 3 in order. The second, with two signs, is fine as a local name but too short a
  // prefix for a global one. The last shows that the prefix is looked for inside the quotes.
  auto tokens = Tokens("#a ##b ###c \"#d\"");
  EXPECT_NO_THROW(qrSqlCheckLocalTempName({tokens.get(), 0}));
  EXPECT_NO_THROW(qrSqlCheckLocalTempName({tokens.get(), 1}));
  EXPECT_THROW(qrSqlCheckGlobalTempName({tokens.get(), 1}), Exception);
  EXPECT_NO_THROW(qrSqlCheckGlobalTempName({tokens.get(), 2}));
  EXPECT_NO_THROW(qrSqlCheckLocalTempName({tokens.get(), 3}));
}

TEST(SqlLockNode, UseCountAcrossThreads) {
  auto node = Make<TqrSqlStatementBlock>();
  std::vector<std::thread> threads;
  // Four threads each make 2000 balanced pairs. If the counter were not updated atomically, lost
  // updates could leave it above or below zero at the end.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        node->BeginUse();
        node->EndUse();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(node->UseCount(), 0);
  EXPECT_THROW(node->EndUse(), EAssertionFailed);
  node->BeginUse();
  // Freeing a node in use is refused and the node lives on.
  TqrSqlStatementBlock* raw = node.release();
  EXPECT_THROW(free(raw), EAssertionFailed);
  raw->EndUse();
  free(raw);
}

TEST(SqlNodeList, AssignClonesUnderTheOwnerAndLoadedItemsUnderTheList) {
  auto owner = Make<TqrSqlStatementBlock>();
  qrOwned<TqrSqlNodeList> list(TqrSqlNodeList::Create(owner.get()));
  auto* a = TqrSqlColumn::Create(list.get());
  a->SetColumnName("a");
  list->Add(a);
  auto* b = TqrSqlColumn::Create(list.get());
  b->SetColumnName("b c");
  list->Add(b);
  // A column's text begins with a space and the list joins items with a comma and a space, which
  // gives one space before a and two before the quoted name.
  EXPECT_EQ(Narrow(list->ToString()), " a,  \"b c\"");
  qrOwned<TqrSqlNodeList> copy(static_cast<TqrSqlNodeList*>(list->Clone(owner.get())));
  EXPECT_TRUE(copy->Equals(*list));
  // Cloned items hang under the statement passed to Clone, not under the new list, while items
  // created for the original list keep that list as parent. Code that climbs through Parent
  // therefore sees different chains for the two.
  EXPECT_EQ(copy->GetItem(0)->Parent(), owner.get());
  EXPECT_EQ(list->GetItem(0)->Parent(), list.get());
  EXPECT_EQ(list->IndexOf(b), 1);
  // The lookup goes by identity, not by equality: the clone equals the first item but is not
  // found.
  EXPECT_EQ(list->IndexOf(copy->GetItem(0)), -1);
  EXPECT_THROW(list->GetItem(2), EListError);
  static_cast<TqrSqlColumn*>(copy->GetItem(1))->SetColumnName("B C");
  EXPECT_TRUE(copy->Equals(*list));  // names compare with ASCII case folding
  static_cast<TqrSqlColumn*>(copy->GetItem(1))->SetColumnName("b d");
  EXPECT_FALSE(copy->Equals(*list));
  auto empty1 = Make<TqrSqlNodeList>(), empty2 = Make<TqrSqlNodeList>();
  EXPECT_TRUE(empty1->Equals(*empty2));
  EXPECT_FALSE(empty1->Equals(*list));
  // An Assign that emptied the target before copying would destroy its own source here.
  list->Assign(*list);  // itself: unchanged
  EXPECT_EQ(list->GetCount(), 2);
  // Iterate reports the items, not the list.
  std::vector<TqrSqlNode*> seen;
  list->Iterate([](void* user, TqrSqlNode* n, void*) { static_cast<std::vector<TqrSqlNode*>*>(user)->push_back(n); },
                &seen, nullptr, false);
  EXPECT_EQ(seen, (std::vector<TqrSqlNode*>{a, b}));
}

TEST(SqlNamedColumns, TokenNamesBecomeStringsInCopies) {
  auto tokens = Tokens("\"Order Id\" x");
  auto column = Make<TqrSqlColumn>();
  column->SetColumnToken({tokens.get(), 0});
  EXPECT_EQ(column->GetColumnName(), "Order Id");
  column->SetColumnName("Order Id");
  EXPECT_TRUE(column->ColumnToken().Valid()) << "the same name keeps its token";
  // A token reference points into a token list that the column does not own. The copy takes the
  // name as a string instead, so it does not depend on that list staying alive.
  qrOwned<TqrSqlColumn> copy(static_cast<TqrSqlColumn*>(column->Clone(nullptr)));
  EXPECT_FALSE(copy->ColumnToken().Valid());
  EXPECT_TRUE(copy->Equals(*column));
  column->SetColumnName("Other");
  EXPECT_FALSE(column->ColumnToken().Valid());
  EXPECT_FALSE(copy->Equals(*column));
}

TEST(SqlNamedColumns, ColumnAndInsertItemTexts) {
  // Names are quoted when they are empty, start with a digit, contain a space or a hyphen, or
  // match a keyword in upper, lower or mixed case. Some names after a # need quotes too, such as
  // #B, while #tmp does not. Accented letters pass unquoted.
  struct Case {
    const char* name;
    const char* column;  // TqrSqlColumn::ToString
  } cases[] = {
      {"a", " a"},          {"Name_1", " Name_1"}, {"a b", " \"a b\""},  {"SELECT", " \"SELECT\""},
      {"select", " \"select\""}, {"x", " x"},      {"Position", " \"Position\""}, {"#tmp", " #tmp"},
      {"#B", " \"#B\""},    {"#OPT", " \"#OPT\""},  {"", " \"\""},        {"1a", " \"1a\""},
      {"a-b", " \"a-b\""},  {"a--b", " \"a--b\""}, {"\xE9t\xE9", " \xE9t\xE9"},
  };
  for (const Case& c : cases) {
    auto column = Make<TqrSqlColumn>();
    column->SetColumnName(c.name);
    EXPECT_EQ(Narrow(column->ToString()), c.column) << c.name;
    auto item = Make<TqrSqlInsertItem>();
    item->SetColumnName(c.name);
    // An insert item writes the same name without the leading space of a column, so one expected
    // text serves both once its first character is cut off.
    EXPECT_EQ(Narrow(item->ToString()), std::string(c.column).substr(1)) << c.name;
  }
}

TEST(SqlNamedColumns, QuotedNamesReadBackAsOneName) {
  for (std::string name : {"a", "a b", "from", "N", "x1@y", "#t", "##g", "(x)", "a.b", "%", "~z", "Z9", "#S"}) {
    std::u16string text = qrSqlQuoteName(name);
    TqrSQLTokenizer t;
    std::unique_ptr<TTokenList> list;
    ASSERT_TRUE(t.Tokenize(std::make_shared<const std::u16string>(text), true, list)) << name;
    // One name gives a count of 2 because the tokenizer closes the list with an entry of its own.
    // A name that fell apart into several tokens would give more.
    ASSERT_EQ(list->Count(), 2) << name;
    int kind = list->GetKind(0);
    // A name may come back as a plain identifier, a quoted name or a keyword that is not reserved.
    // A reserved word that was left unquoted would fail here.
    EXPECT_TRUE(kind == tkIdentifier || kind == tkQuotedName || kind >= tkFirstNonReserved) << name << " " << kind;
    EXPECT_EQ(list->UnquotedAnsiText(0), name);
  }
}

TEST(SqlNamedColumns, InsertItemDefinesItsColumn) {
  auto tokens = Tokens("colA");
  auto owner = Make<ColumnsStatement>();
  auto item = Make<TqrSqlInsertItem>(owner.get());
  item->SetColumnToken({tokens.get(), 0});
  // The item adds an entry to the owner's column list with its name and token, which is where the
  // position text comes from. No object is attached, and a lookup by name ignores case.
  item->DefineColumn(*owner);
  ASSERT_EQ(owner->Columns().GetCount(), 1);
  TqrColumn& c = owner->Columns().GetColumn(0);
  EXPECT_EQ(c.GetName(), "colA");
  EXPECT_TRUE(c.HasToken());
  EXPECT_EQ(c.GetPositionText(), " at line 1, pos 1");
  EXPECT_EQ(c.Object(), nullptr);
  EXPECT_EQ(owner->Columns().IndexOfName("COLA"), 0);
  EXPECT_FALSE(owner->Columns().Contains("colB"));
}

TEST(SqlColumnList, OwnedEntriesFreeTheirObjects) {
  qrOwned<TqrColumnList> list(create<TqrColumnList>());
  auto keep = Make<TqrSqlColumn>();
  // Add only borrows the object, while AddOwned hands it over to the list. The third entry is
  // owned but null, so clearing the list has to cope with that.
  list->Add("a", keep.get());
  list->AddOwned("b", TqrSqlColumn::Create(nullptr));
  list->AddOwned("c", nullptr);
  EXPECT_EQ(list->IndexOfName("B"), 1);
  EXPECT_EQ(list->IndexOfName("d"), -1);
  EXPECT_THROW(list->GetColumn(3), EListError);
  list->Clear();  // frees b's column (ASan would report a leak otherwise), not a's
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(keep->ClassName(), "TqrSqlColumn");
}

TEST(SqlTextRoutines, FieldTypeText) {
  // Decimals come before units in the rows, but DECIMAL and FMTBCD print units first: 2 and 10
  // become (10, 2). FLOAT shows its decimals only when they are not zero, DATE ignores both
  // numbers, and the types 31 and -1 give an empty text.
  struct Case {
    int type, decimals, units;
    const char* text;
  } cases[] = {
      {0, 0, 0, " BOOL"},          {11, 0, 0, " FLOAT"},         {11, 3, 0, " FLOAT(3)"},
      {14, 4, 9, " MONEY(4)"},     {15, 2, 2, " DATE"},          {23, 0, 20, " SHORTSTRING(20)"},
      {24, 0, 20, " NULLSTRING(20)"}, {25, 1, 7, " NVARCHAR(7)"}, {28, 2, 10, " DECIMAL(10, 2)"},
      {30, 4, 18, " FMTBCD(18, 4)"}, {29, 0, 0, " NTEXT"},       {18, 0, 0, " INTERVAL"},
      {31, 0, 0, ""},              {-1, 0, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qrSqlFieldTypeText(c.type, c.decimals, c.units), c.text) << c.type;
}

TEST(SqlTextRoutines, NamesQuotesAndSplits) {
  EXPECT_EQ(qrSqlSanitizeName("a/b:c d!#$%&()+-.09@AZaz[]^_{}~"), "a_b_c d!#$%&()+-.09@AZaz[]^_{}~");
  EXPECT_EQ(qrSqlSanitizeName("x\"y'z*,"), "x_y_z__");
  EXPECT_EQ(qrSqlStripQuotes("\"a\""), "a");
  EXPECT_EQ(qrSqlStripQuotes("'a'"), "a");
  EXPECT_EQ(qrSqlStripQuotes("''"), "");
  // Quotes are removed only as a matching pair. Mixed quotes or a single quote character stay as
  // they are, and of doubled quotes just the outer pair goes.
  EXPECT_EQ(qrSqlStripQuotes("\"a'"), "\"a'");
  EXPECT_EQ(qrSqlStripQuotes("\""), "\"");
  EXPECT_EQ(qrSqlStripQuotes("\"\"a\"\""), "\"a\"");
  // Positions count from 1, so the first dot in ab.c.d is at 3 and 0 is free to mean not found.
  EXPECT_EQ(qrSqlCharPos('.', "ab.c.d"), 3);
  EXPECT_EQ(qrSqlCharPos('.', "abc"), 0);
  std::string before, after;
  qrSqlSplitAtChar('.', "t.c.d", before, after);
  EXPECT_EQ(before, "t");
  EXPECT_EQ(after, "c.d");
  // Without the separator the whole text goes to the second part. The first part is emptied, so
  // the "t" from the previous call does not linger.
  qrSqlSplitAtChar('.', "col", before, after);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "col");
  EXPECT_TRUE(qrSqlIsReservedWordA("select"));
  EXPECT_FALSE(qrSqlIsReservedWordA("name"));
}

// ---------------------------------------------------------------------------
// Blocks and the batch

TEST(SqlBlocks, TextsOfBlocksAndSetPasswords) {
  // Mode 0 prints no list, 1 and 2 put ADD or REMOVE before it, and 3 prints the list alone. A
  // quote inside a password is doubled, so the text can be read back as one string.
  struct Case {
    int32_t mode;
    std::vector<std::string> passwords;
    const char* text;
  } cases[] = {
      {0, {}, "SET PASSWORDS"},
      {1, {"a", "b"}, "SET PASSWORDS ADD 'a', 'b'"},
      {2, {"x"}, "SET PASSWORDS REMOVE 'x'"},
      {3, {"it's", ""}, "SET PASSWORDS 'it''s', ''"},
  };
  auto batch = Make<TqrSqlBlock>();
  auto block = Make<TqrSqlStatementBlock>();
  std::string batchText, blockText;
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(AddPasswords(*batch, c.mode, c.passwords)->ToString()), c.text);
    AddPasswords(*block, c.mode, c.passwords);
    // The two containers end their statements differently: a batch writes a bare semicolon, a
    // block adds a space after it, the last statement included.
    batchText += std::string(c.text) + ";";
    blockText += std::string(c.text) + "; ";
  }
  EXPECT_EQ(Narrow(batch->ToString()), batchText);
  EXPECT_EQ(Narrow(block->ToString()), blockText);
  // The texts read back as the statement's tokens: strings, commas, keywords.
  auto tokens = Tokens(Narrow(batch->StatementCount() ? batch->Statement(3)->ToString() : u""));
  // SET, PASSWORDS, two strings and the comma between them make five tokens, and the closing entry
  // makes six. The raw token text keeps its outer quotes and the doubled one.
  EXPECT_EQ(tokens->Count(), 6);
  EXPECT_EQ(tokens->GetKind(2), tkString);
  EXPECT_EQ(tokens->AnsiText(2), "'it''s'");
}

TEST(SqlBlocks, AssignCloneAndEqualsCarryAtomicAndStatements) {
  auto block = Make<TqrSqlStatementBlock>();
  block->SetAtomic(true);
  AddPasswords(*block, 1, {"a"});
  AddPasswords(*block, 2, {"b"});
  qrOwned<TqrSqlStatementBlock> copy(static_cast<TqrSqlStatementBlock*>(block->Clone(nullptr)));
  EXPECT_TRUE(copy->Atomic());
  EXPECT_TRUE(copy->Equals(*block));
  // Here the cloned statements hang under the new block and register with it, unlike the items of
  // a cloned node list.
  EXPECT_EQ(copy->Statement(0)->Parent(), copy.get());
  EXPECT_EQ(copy->SubStatements().size(), 2u);
  copy->SetAtomic(false);
  EXPECT_FALSE(copy->Equals(*block));
  // The flag is set back first, so that the next difference can come only from the password added
  // to the copy's second statement.
  copy->SetAtomic(true);
  static_cast<TqrSqlSetPasswords*>(copy->Statement(1))->AddPassword("c");
  EXPECT_FALSE(copy->Equals(*block));
  auto batch = Make<TqrSqlBlock>();
  EXPECT_FALSE(batch->Equals(*block)) << "a batch is not a statement block";
  EXPECT_FALSE(block->Equals(*batch));
  EXPECT_EQ(block->LastStatement(), block->Statement(1));
  EXPECT_EQ(batch->LastStatement(), nullptr);
  // Adding null is ignored and the count stays at 2, so callers need not test for a missing
  // statement first.
  block->AddStatement(nullptr);
  EXPECT_EQ(block->StatementCount(), 2);
  // A batch clones without a parent.
  AddPasswords(*batch, 0, {});
  qrOwned<TqrSqlNode> batchCopy(batch->Clone(block.get()));
  EXPECT_EQ(batchCopy->Parent(), nullptr);
  EXPECT_TRUE(batchCopy->Equals(*batch));
  EXPECT_TRUE(batch->IsStandaloneFilter() == false);
}

TEST(SqlBlocks, SetPasswordsEqualityIsExact) {
  auto a = Make<TqrSqlSetPasswords>(), b = Make<TqrSqlSetPasswords>();
  a->SetMode(1);
  b->SetMode(1);
  EXPECT_TRUE(a->Equals(*b));
  a->AddPassword("Secret");
  b->AddPassword("secret");
  // Passwords compare with their case, unlike column names, which fold it. Assign then replaces
  // both the mode and the list, so the earlier "secret" is gone and does not remain next to
  // "Secret".
  EXPECT_FALSE(a->Equals(*b));
  b->Assign(*a);
  EXPECT_TRUE(a->Equals(*b));
  b->SetMode(3);
  EXPECT_FALSE(a->Equals(*b));
}

TEST(SqlBlocks, IterateVisitsTheBlockThenEachStatement) {
  auto batch = Make<TqrSqlBlock>();
  auto* inner = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(inner);
  auto* leaf = AddPasswords(*inner, 0, {});
  std::vector<TqrSqlNode*> seen;
  batch->Iterate([](void* user, TqrSqlNode* n, void*) { static_cast<std::vector<TqrSqlNode*>*>(user)->push_back(n); },
                 &seen, nullptr, true);
  // A parent is reported before its children, and each child's subtree is finished before the walk
  // moves on.
  EXPECT_EQ(seen, (std::vector<TqrSqlNode*>{batch.get(), inner, leaf}));
  EXPECT_FALSE(batch->ReferencesTable("t"));
  EXPECT_FALSE(batch->Reduce());
}

TEST(SqlBlocks, PlanLog) {
  auto batch = Make<TqrSqlBlock>();
  batch->Log("ignored while off");
  EXPECT_EQ(batch->PlanLog(), nullptr);
  batch->SetLogging(true);
  batch->Log("a");
  batch->Indent();
  batch->Log("b");
  batch->Log(nullptr);
  batch->LogVerbose("not verbose");
  batch->Unindent();
  // One Unindent more than there were Indents: the level stops at 0 and does not go negative, so
  // "c" is written at the margin.
  batch->Unindent();
  EXPECT_EQ(batch->LogIndent(), 0);
  batch->Log("c");
  ASSERT_NE(batch->PlanLog(), nullptr);
  // The log opens with a version line, and one indent level is two spaces. A null text becomes a
  // single space even while indented, and nothing logged before the switch was turned on appears.
  EXPECT_EQ(*batch->PlanLog(), (std::vector<std::string>{"Engine version: 2.0705 QuarlDB2", "a", "  b", " ", "c"}));
  batch->SetLogging(false);
  EXPECT_EQ(batch->PlanLog(), nullptr);
  // Turning verbose on starts logging by itself. The log begins afresh, since switching logging
  // off had discarded the old one, and notes the verbose setting below the version line.
  batch->SetVerbose(true);
  batch->LogVerbose("v");
  EXPECT_EQ(*batch->PlanLog(), (std::vector<std::string>{"Engine version: 2.0705 QuarlDB2", "Verbose=ON", "v"}));
}

TEST(SqlBlocks, SwitchesKeepTheirTokens) {
  auto tokens = Tokens("#OPT session Opt 'v' #T 500");
  auto batch = Make<TqrSqlBlock>();
  // The arguments are token numbers 1 to 3: owner, name and value. The second switch passes an
  // empty reference as value, which is kept as invalid and does not raise.
  batch->AddSwitch({tokens.get(), 1}, {tokens.get(), 2}, {tokens.get(), 3});
  batch->AddSwitch({tokens.get(), 1}, {tokens.get(), 2}, {});
  batch->SetTimeoutToken({tokens.get(), 5});
  ASSERT_EQ(batch->SwitchCount(), 2);
  EXPECT_EQ(batch->Switch(0).Owner.AnsiText(), "session");
  EXPECT_EQ(batch->Switch(0).Value.UnquotedAnsiText(), "v");
  EXPECT_FALSE(batch->Switch(1).Value.Valid());
  EXPECT_EQ(batch->TimeoutToken().AnsiText(), "500");
  EXPECT_THROW(batch->Switch(2), EListError);
}

}  // namespace
}  // namespace qr
