// Small builders the statement-tree tests share.
#pragma once

#include "sql/qrsqlBase.h"
#include "sql/statement_blocks.h"
#include <string>
#include <vector>

namespace qr::test {

// A new node of class T under parent, owned by the caller.
template <class T>
qrOwned<T> Make(TqrSqlNode* parent = nullptr) {
  return qrOwned<T>(T::Create(parent));
}

// Appends a SET PASSWORDS statement to the block and answers it.
inline TqrSqlSetPasswords* AddPasswords(TqrSqlStatementBlock& block, int32_t mode,
                                        const std::vector<std::string>& passwords) {
  auto* s = TqrSqlSetPasswords::Create(&block);
  s->SetMode(mode);
  for (const std::string& p : passwords) s->AddPassword(p);
  block.AddStatement(s);
  return s;
}

// A batch with a nested ATOMIC block: every statement class of the stream.
inline qrOwned<TqrSqlBlock> SampleBatch() {
  auto batch = Make<TqrSqlBlock>();
  AddPasswords(*batch, 1, {"a", "it's"});
  auto* inner = TqrSqlStatementBlock::Create(batch.get());
  batch->AddStatement(inner);
  inner->SetAtomic(true);
  AddPasswords(*inner, 0, {});
  return batch;
}

// The low byte of each character: texts of these tests are ASCII or Latin-1.
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

}  // namespace qr::test
