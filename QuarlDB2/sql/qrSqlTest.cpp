// Test statements (see qrSqlTest.h).
#include "sql/qrSqlTest.h"

namespace qr {

// Gives the table assertion, TRY, CATCH and THROW nodes their field tables, SQL text and child
// walks, and registers them. A TRY holds its guarded block and a list of catch blocks; both its
// text and its walk take the block first and then the catch blocks in list order. Each catch block
// writes its own part of the text, and the TRY closes it with END.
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
  return u"ASSERT TABLE " + qrSqlQuoteName(FirstTable.Get()) + u" = TABLE " + qrSqlQuoteName(SecondTable.Get()) +
         (IgnoreOrder ? u" IGNORE ORDER" : u"");
}

std::span<const TqrSqlField<TqrSqlCatchBlock>> TqrSqlCatchBlock::Fields() {
  using N = TqrSqlCatchBlock;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Condition, false>("Condition"),
      qrSqlChildField<&N::Block, true>("Block"),
  };
  return fields;
}

std::u16string TqrSqlCatchBlock::ToString() const {
  // A null Condition or Block adds nothing, so a catch block with neither gives just " CATCH". The
  // leading space is what separates it from the text before it in the TRY.
  std::u16string text = u" CATCH";
  if (Condition) text += Condition->ToString();
  if (Block) text += u" " + Block->ToString();
  return text;
}

// The list holds plain pointers to catch blocks this node owns, so they are freed here, before the
// members themselves are destroyed.
TqrSqlTRY::~TqrSqlTRY() { qrSqlFreeItems(CatchBlocks); }

std::span<const TqrSqlField<TqrSqlTRY>> TqrSqlTRY::Fields() {
  using N = TqrSqlTRY;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Block, false>("Block"),
      qrSqlChildListField<&N::CatchBlocks>("CatchBlocks"),
  };
  return fields;
}

std::u16string TqrSqlTRY::ToString() const {
  std::u16string text = u"TRY ";
  if (Block) text += Block->ToString();
  for (const TqrSqlCatchBlock* c : CatchBlocks) text += c->ToString();
  return text + u" END";
}

void TqrSqlTRY::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Block.get());
  // The helper call above is given only Block, so the catch blocks need this loop; without it a
  // callback would miss whatever lies under a CATCH.
  for (TqrSqlCatchBlock* c : CatchBlocks) c->Iterate(callback, userData, data, flag);
}

std::span<const TqrSqlField<TqrSqlTHROW>> TqrSqlTHROW::Fields() {
  using N = TqrSqlTHROW;
  static const TqrSqlField<N> fields[] = {qrSqlChildField<&N::Expression, false>("Expression")};
  return fields;
}

std::u16string TqrSqlTHROW::ToString() const { return u"SIGNAL" + (Expression ? Expression->ToString() : u""); }

void TqrSqlTHROW::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Expression.get());
}

namespace {

using SqlTestClasses = TqrSqlNodeClasses<TqrSqlAssertion, TqrSqlTRY, TqrSqlCatchBlock, TqrSqlTHROW>;

}  // namespace

void qrRegisterSqlTest() { SqlTestClasses::Register(); }
void qrUnregisterSqlTest() { SqlTestClasses::Unregister(); }

}  // namespace qr
