// Test statements (see qrSqlTest.h).
#include "sql/tree/qrSqlTest.h"

namespace qr {

// Describes the members of ASSERT TABLE, TRY, CATCH and SIGNAL for the stream and prints each
// statement back as SQL. The text is nested like the nodes: TRY prints its guarded block, then its
// catch blocks, and closes them all with one END.
std::span<const TqrSqlField<TqrSqlAssertion>> TqrSqlAssertion::Fields() {
  using N = TqrSqlAssertion;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::FirstTable, false>("FirstTable"),
      qrSqlTextField<&N::SecondTable, false>("SecondTable"),
      qrSqlBoolField<&N::IgnoreOrder>("IgnoreOrder"),
  };
  return fields;
}

std::u16string TqrSqlAssertion::ToString() const {
  // Tables A and B with IgnoreOrder set give "ASSERT TABLE A = TABLE B IGNORE ORDER".
  return u"ASSERT TABLE " + qrSqlQuoteName(FirstTable.Get()) + u" = TABLE " + qrSqlQuoteName(SecondTable.Get()) +
         (IgnoreOrder ? u" IGNORE ORDER" : u"");
}

std::span<const TqrSqlField<TqrSqlCatchBlock>> TqrSqlCatchBlock::Fields() {
  using N = TqrSqlCatchBlock;
  // Condition comes before Block in the stream; swapping the entries would make existing streams
  // unreadable.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Condition, qrSqlRequired>("Condition"),
      qrSqlChildField<&N::Block, qrSqlOptional>("Block"),
  };
  return fields;
}

std::u16string TqrSqlCatchBlock::ToString() const {
  std::u16string text = u" CATCH";
  if (Condition) text += Condition->ToString();
  if (Block) text += u" " + Block->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlTRY>> TqrSqlTRY::Fields() {
  using N = TqrSqlTRY;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Block, qrSqlRequired>("Block"),
      qrSqlChildrenField<&N::CatchBlocks>("CatchBlocks"),
  };
  return fields;
}

std::u16string TqrSqlTRY::ToString() const {
  std::u16string text = u"TRY ";
  if (Block) text += Block->ToString();
  // List order is kept because it has meaning: the first catch block whose condition is true
  // handles the error. Each block's text brings its own leading blank.
  for (const TqrSqlCatchBlock* c : CatchBlocks.Items()) text += c->ToString();
  return text + u" END";
}

std::span<const TqrSqlField<TqrSqlTHROW>> TqrSqlTHROW::Fields() {
  using N = TqrSqlTHROW;
  static const TqrSqlField<N> fields[] = {qrSqlChildField<&N::Expression, qrSqlRequired>("Expression")};
  return fields;
}

// The class is named THROW, but the SQL keyword is SIGNAL.
std::u16string TqrSqlTHROW::ToString() const { return u"SIGNAL " + (Expression ? Expression->ToString() : u""); }

namespace {

using SqlTestClasses = TqrSqlNodeClasses<TqrSqlAssertion, TqrSqlTRY, TqrSqlCatchBlock, TqrSqlTHROW>;

}  // namespace

void qrRegisterSqlTest() { SqlTestClasses::Register(); }
void qrUnregisterSqlTest() { SqlTestClasses::Unregister(); }

}  // namespace qr
