// Small builders the statement-tree tests share.
#pragma once

#include "foundation/memory_stream.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/statement_blocks.h"
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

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

// The scanner's tokens of an ASCII text, which must scan.
inline std::unique_ptr<TTokenList> Tokens(std::string_view sql) {
  TqrSQLTokenizer t;
  std::unique_ptr<TTokenList> list;
  EXPECT_TRUE(t.Tokenize(std::make_shared<const std::u16string>(sql.begin(), sql.end()), false, list)) << sql;
  return list;
}

// Golden streams spelled item by item, independent of the writer.
struct Bytes {
  std::string s;
  Bytes& byte(uint8_t b) {
    s += static_cast<char>(b);
    return *this;
  }
  Bytes& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& ansi(std::string_view t) {
    i32(static_cast<int32_t>(t.size()));
    s += t;
    return *this;
  }
  Bytes& wide(std::u16string_view t) {
    i32(static_cast<int32_t>(t.size()));
    for (char16_t c : t) byte(static_cast<uint8_t>(c)).byte(static_cast<uint8_t>(c >> 8));
    return *this;
  }
  Bytes& add(const std::string& raw) {
    s += raw;
    return *this;
  }
  Bytes& node(std::string_view cls, int32_t version = 1) {
    byte(255).i32(version).byte(static_cast<uint8_t>(cls.size()));
    s += cls;
    return *this;
  }
  Bytes& oldNode(std::string_view cls) {  // before versions: no marker, no version
    byte(static_cast<uint8_t>(cls.size()));
    s += cls;
    return *this;
  }
};

// The item header of a node of class cls.
inline std::string Node(std::string_view cls, int32_t version = 1) { return Bytes().node(cls, version).s; }

inline std::string Write(const TqrSqlNode& node) {
  TqrMemoryStream out;
  TqrSqlPSMWriter(&out).WriteNode(node);
  return std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

inline qrOwned<TqrSqlNode> Read(const std::string& bytes, TqrSqlNode* parent = nullptr) {
  std::string copy = bytes;
  TqrStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TqrSqlPSMReader reader(&in);
  qrOwned<TqrSqlNode> node = reader.ReadNode(parent);
  EXPECT_EQ(reader.BytesLeft(), 0);
  return node;
}

// A shell check reads the file tests/qrtool/NAME; it must hold what the
// library writes (QR_WRITE_GOLDEN=1 rewrites it).
inline void CheckSampleFile(const std::string& name, const std::string& bytes) {
  std::string path = std::string(QR_TESTS_DIR) + "/qrtool/" + name;
  if (const char* w = std::getenv("QR_WRITE_GOLDEN"); w && std::string(w) == "1") {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, bytes) << path;
}

// A fully set node of class T: writes `bytes` and reads `text`; its Clone
// is Equals both ways and writes the same bytes and text; each single-field
// change breaks Equals both ways, except the fields named in `notCompared`
// (which must not) and those in `skipped` (not tried); the stream reads back
// Equals, with the same bytes and text.
template <class T>
void CheckCopiesAndFields(const T& node, const std::string& bytes, const std::string& text,
                          const std::set<std::string>& notCompared = {}, const std::set<std::string>& skipped = {}) {
  SCOPED_TRACE(std::string(node.ClassName()));
  EXPECT_EQ(Write(node), bytes);
  EXPECT_EQ(Narrow(node.ToString()), text);
  qrOwned<TqrSqlNode> copy(node.Clone(nullptr));
  EXPECT_TRUE(copy->Equals(node));
  EXPECT_TRUE(node.Equals(*copy));
  EXPECT_EQ(Write(*copy), bytes);
  EXPECT_EQ(copy->ToString(), node.ToString());
  for (const TqrSqlField<T>& f : T::Fields()) {
    if (skipped.count(f.Name)) continue;
    qrOwned<T> changed(static_cast<T*>(node.Clone(nullptr)));
    f.Mutate(*changed);
    bool compared = !notCompared.count(f.Name);
    EXPECT_EQ(changed->Equals(node), !compared) << f.Name;
    EXPECT_EQ(node.Equals(*changed), !compared) << f.Name;
  }
  qrOwned<TqrSqlNode> back = Read(bytes);
  EXPECT_TRUE(back->Equals(node));
  EXPECT_EQ(Write(*back), bytes);
  EXPECT_EQ(back->ToString(), node.ToString());
}

// One to four random changes of a stream: a byte overwritten, the end cut,
// a byte inserted (often the node marker), a byte removed.
inline std::string MutateStream(std::string s, std::mt19937& rng) {
  for (int k = 1 + static_cast<int>(rng() % 4); k > 0 && !s.empty(); --k) {
    switch (rng() % 4) {
      case 0:
        s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.resize(rng() % (s.size() + 1));
        break;
      case 2:
        s.insert(rng() % (s.size() + 1), 1, static_cast<char>(rng() % 3 == 0 ? 255 : rng()));
        break;
      default:
        s.erase(rng() % s.size(), 1);
        break;
    }
  }
  return s;
}

}  // namespace qr::test
