// Statement-tree stream: golden bytes per class, write-read-write round
// trips, the writer's listing, old marker-less streams, nested versions, the
// registry, and refusal of truncated, corrupt and too deep streams.
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/fuzz_scale.h"
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// Turns a read into a comparable string: the message of the EqrSqlException if the bytes are
// refused, or "(no exception)" if a tree comes back, which is then dropped. Each refusal must also
// carry qrErrStreamVersion, so callers compare only the text. An exception of another type is not
// caught here and fails the calling test.
std::string ReadError(const std::string& bytes) {
  try {
    Read(bytes);
  } catch (const EqrSqlException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrStreamVersion);
    return e.ErrorMsg;
  }
  return "(no exception)";
}

class SqlStream : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the Sql subsystem is started before each test
  // body and shut down after it.
  EngineStartup startup{Subsystem::Sql};
};

// Every class with its golden bytes; each must read back Equals and write
// the same bytes again.
TEST_F(SqlStream, GoldenBytesAndRoundTripPerClass) {
  auto column = Make<TqrSqlColumn>();
  column->SetColumnName("Amount");
  auto item = Make<TqrSqlInsertItem>();
  // An empty name still takes up space in the stream: it is written as a zero length with no
  // characters after it.
  item->SetColumnName("");
  auto list = Make<TqrSqlNodeList>();
  list->Add(TqrSqlColumn::Create(list.get()));
  static_cast<TqrSqlColumn*>(list->GetItem(0))->SetColumnName("x");
  auto passwords = Make<TqrSqlSetPasswords>();
  passwords->SetMode(2);
  passwords->AddPassword("pw");
  // Left as created, so the expected bytes also pin the defaults: mode 0 and a password count of
  // 0.
  auto emptyPasswords = Make<TqrSqlSetPasswords>();
  auto block = Make<TqrSqlStatementBlock>();
  block->SetAtomic(true);
  AddPasswords(*block, 3, {"q"});
  auto batch = SampleBatch();

  // The cases only borrow their nodes. The owners are the locals above, which outlive the array.
  struct Case {
    const TqrSqlNode* node;
    std::string bytes;
  } cases[] = {
      {column.get(), Bytes().node("TqrSqlColumn").ansi("Amount").s},
      {item.get(), Bytes().node("TqrSqlInsertItem").ansi("").s},
      {list.get(), Bytes().node("TqrSqlNodeList").i32(1).node("TqrSqlColumn").ansi("x").s},
      {passwords.get(), Bytes().node("TqrSqlSetPasswords").i32(2).i32(1).ansi("pw").s},
      {emptyPasswords.get(), Bytes().node("TqrSqlSetPasswords").i32(0).i32(0).s},
      {block.get(),
       Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlSetPasswords").i32(3).i32(1).ansi("q").byte(1).s},
      {batch.get(), Bytes()
                        .node("TqrSqlBlock")
                        .i32(2)
                        .node("TqrSqlSetPasswords")
                        .i32(1)
                        .i32(2)
                        .ansi("a")
                        .ansi("it's")
                        .node("TqrSqlStatementBlock")
                        .i32(1)
                        .node("TqrSqlSetPasswords")
                        .i32(0)
                        .i32(0)
                        .byte(1)
                        .byte(0)
                        .s},
  };
  for (const Case& c : cases) {
    // Names the class in any failure below, since all the cases share the same expectations.
    SCOPED_TRACE(std::string(c.node->ClassName()));
    std::string written = Write(*c.node);
    EXPECT_EQ(written, c.bytes);
    qrOwned<TqrSqlNode> back = Read(written);
    EXPECT_EQ(back->ClassName(), c.node->ClassName());
    // Equality is asked from both sides, because each class has its own Equals and a one-sided one
    // could accept a tree that the other side rejects.
    EXPECT_TRUE(back->Equals(*c.node));
    EXPECT_TRUE(c.node->Equals(*back));
    EXPECT_EQ(back->ToString(), c.node->ToString());
    // Catches a field that is read but lost or changed in a way that Equals and ToString don't
    // show.
    EXPECT_EQ(Write(*back), written);
  }
}

TEST_F(SqlStream, ReadTreesHangTogether) {
  qrOwned<TqrSqlNode> node = Read(Write(*SampleBatch()));
  auto& batch = static_cast<TqrSqlBlock&>(*node);
  // Must stop the test on a wrong count, since the next line indexes and casts the second
  // statement.
  ASSERT_EQ(batch.StatementCount(), 2);
  auto& inner = static_cast<TqrSqlStatementBlock&>(*batch.Statement(1));
  EXPECT_EQ(inner.Parent(), &batch);
  EXPECT_EQ(inner.OwningStatement(), &batch);
  // The password statement sits two levels down, yet GetBlock answers the outer batch and not the
  // statement block that directly holds it.
  EXPECT_EQ(inner.Statement(0)->GetBlock(), &batch);
  // Counts only the batch's own two statements; the password statement inside the inner block is
  // not among them.
  EXPECT_EQ(batch.SubStatements().size(), 2u);
  EXPECT_TRUE(inner.Atomic());
  // Items read from a stream have the list as parent.
  auto owner = Make<TqrSqlStatementBlock>();
  // The list itself is read with owner as parent, so the check below can tell the list from the
  // parent handed to the reader.
  qrOwned<TqrSqlNode> list = Read(Bytes().node("TqrSqlNodeList").i32(1).node("TqrSqlColumn").ansi("x").s, owner.get());
  EXPECT_EQ(static_cast<TqrSqlNodeList&>(*list).GetItem(0)->Parent(), list.get());
}

TEST_F(SqlStream, WriterListsEachItem) {
  auto batch = SampleBatch();
  // Filled by the writer alongside the binary output: one line per item, with a node's contents
  // indented two spaces deeper than the node's own line.
  std::string listing;
  TqrMemoryStream out;
  TqrSqlPSMWriter writer(&out, &listing);
  writer.WriteNode(*batch);
  // Comes after the whole batch, so its "bool 0" line must be back at the left margin.
  writer.WriteOptionalNode(nullptr);
  writer.WriteByte(7);
  writer.WriteInt64(-5);
  // Four characters that need different treatment in the listing: a plain letter, a quote and a
  // newline that are escaped, and an accented letter shown as UTF-8.
  writer.WriteWideString(u"a\"\n\u00e9");
  EXPECT_EQ(listing,
            "node TqrSqlBlock v1\n"
            "  int 2\n"
            "  node TqrSqlSetPasswords v1\n"
            "    int 1\n"
            "    int 2\n"
            "    ansi \"a\"\n"
            "    ansi \"it's\"\n"
            "  node TqrSqlStatementBlock v1\n"
            "    int 1\n"
            "    node TqrSqlSetPasswords v1\n"
            "      int 0\n"
            "      int 0\n"
            "    bool 1\n"
            "  bool 0\n"
            "bool 0\n"
            "byte 7\n"
            "int64 -5\n"
            "wide \"a\\\"\\n\xC3\xA9\"\n");
  // Built with an explicit size because the stream holds zero bytes, which would end a C string
  // early.
  std::string bytes(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
  // The last 22 bytes are the four loose writes: 1 for the absent node, 1 for the byte, 8 for the
  // int64 and 4 + 8 for the wide string. Numbers are little-endian, so -5 starts with FB. The wide
  // length is 4, counting UTF-16 units and not the 8 bytes they take.
  EXPECT_EQ(bytes.substr(bytes.size() - 1 - 1 - 8 - 4 - 8), Bytes().byte(0).byte(7).s + std::string("\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) +
                                                         Bytes().i32(4).s + std::string("a\0\"\0\n\0\xE9\0", 8));
}

TEST_F(SqlStream, EmptyTextsTakeFourBytesAndAbsentNodesOne) {
  TqrMemoryStream out;
  TqrSqlPSMWriter writer(&out);
  writer.WriteAnsiString("");
  writer.WriteWideString(u"");
  writer.WriteOptionalNode(nullptr);
  // Two empty texts at four bytes each for the length, plus one flag byte for the absent node: 4 +
  // 4 + 1 = 9.
  EXPECT_EQ(out.GetSize(), 9);
  // Writing left the position at the end, so the stream must be rewound before the same bytes can
  // be read.
  out.SetPosition(0);
  TqrSqlPSMReader reader(&out);
  EXPECT_EQ(reader.ReadAnsiString(), "");
  EXPECT_EQ(reader.ReadWideString(), u"");
  EXPECT_EQ(reader.ReadOptionalNode(nullptr), nullptr);
  EXPECT_EQ(reader.BytesLeft(), 0);
}

TEST_F(SqlStream, MarkerlessStreamsReadAsVersionOne) {
  std::string old = Bytes().oldNode("TqrSqlStatementBlock").i32(1).oldNode("TqrSqlSetPasswords").i32(1).i32(1).ansi("p").byte(0).s;
  qrOwned<TqrSqlNode> node = Read(old);
  auto& block = static_cast<TqrSqlStatementBlock&>(*node);
  ASSERT_EQ(block.StatementCount(), 1);
  EXPECT_EQ(static_cast<TqrSqlSetPasswords*>(block.Statement(0))->Passwords(), std::vector<std::string>{"p"});
  EXPECT_FALSE(block.Atomic());
  // Writing never keeps the old form: both nodes come out with the marker and version 1, while the
  // contents stay the same.
  EXPECT_EQ(Write(block), Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlSetPasswords").i32(1).i32(1).ansi("p").byte(0).s);
}

// A node of version 2 holding a node of version 1 and reading one more
// field after it, as newer node classes do.
class VersionProbe : public TqrSqlNode {
  QR_SQL_NODE(VersionProbe, TqrSqlNode)
 public:
  explicit VersionProbe(TqrSqlNode* parent) : TqrSqlNode(parent) {}
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqrSqlNode&) override {}
  // Compares the class alone, so the test checks Seen, Tail and the written bytes itself.
  bool Equals(const TqrSqlNode& other) const override { return SameClass(other); }
  std::u16string ToString() const override { return u"probe"; }
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override {}
  // Records the reader's version before and after the child. Reading the child switches the reader
  // to the child's version, and the second entry shows whether the outer version came back. The
  // order of reads must mirror SaveToWriter.
  void LoadFromReader(TqrSqlPSMReader& reader) override {
    Seen.push_back(reader.Version());
    Child = reader.ReadOptionalNode(this);
    Seen.push_back(reader.Version());
    Tail = reader.ReadInteger();
  }
  void SaveToWriter(TqrSqlPSMWriter& writer) const override {
    writer.WriteOptionalNode(Child.get());
    writer.WriteInteger(Tail);
  }
  std::vector<int32_t> Seen;
  qrOwned<TqrSqlNode> Child;
  int32_t Tail = 0;
};

// Inherits loading and saving and differs only in its version, so a child of this class makes the
// version change between levels.
class NestedVersionProbe : public VersionProbe {
  QR_SQL_NODE(NestedVersionProbe, VersionProbe)
 public:
  using VersionProbe::VersionProbe;
  int32_t GetStreamVersion() const override { return 1; }
};

TEST_F(SqlStream, VersionsNestWithTheTree) {
  qrPSMRegisterClass<VersionProbe>();
  qrPSMRegisterClass<NestedVersionProbe>();
  // The outer node has version 2, flag 1 for a child, then the child with version 1, its own flag
  // 0 and tail 5, and last the outer tail 6.
  std::string bytes = Bytes()
                          .node("VersionProbe", 2)
                          .byte(1)
                          .node("NestedVersionProbe", 1)
                          .byte(0)
                          .i32(5)
                          .i32(6)
                          .s;
  qrOwned<TqrSqlNode> node = Read(bytes);
  auto& probe = static_cast<VersionProbe&>(*node);
  EXPECT_EQ(probe.Seen, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(static_cast<VersionProbe&>(*probe.Child).Seen, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(probe.Tail, 6);
  EXPECT_EQ(Write(probe), bytes);
  // The registry outlives this test body, and registering a class that is still in it throws, so
  // both probes are taken out again.
  qrPSMUnregisterClass(NestedVersionProbe::StaticClass());
  qrPSMUnregisterClass(VersionProbe::StaticClass());
}

TEST_F(SqlStream, Registry) {
  // Lookup ignores case: the all-lower-case name finds the class.
  EXPECT_EQ(qrPSMFindClass("tqrsqlcolumn"), &TqrSqlColumn::StaticClass());
  try {
    qrPSMRegisterClass<TqrSqlColumn>();
    ADD_FAILURE() << "registered twice";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Class already registered");
  }
  // Another class under a registered name is not added: the first one wins.
  static const ClassInfo impostor{"TQRSQLCOLUMN", &TqrSqlNode::StaticClass(), nullptr};
  // The creator returns null, so had this entry replaced the real one, creating a column would no
  // longer work.
  qrPSMRegisterClass(impostor, [](TqrSqlNode*) -> TqrSqlNode* { return nullptr; });
  EXPECT_EQ(qrPSMFindClass("TqrSqlColumn"), &TqrSqlColumn::StaticClass());
  // Removal must go by the class and not just the name, or this would drop the real TqrSqlColumn.
  qrPSMUnregisterClass(impostor);
  EXPECT_EQ(qrPSMFindClass("TqrSqlColumn"), &TqrSqlColumn::StaticClass());
  qrOwned<TqrSqlNode> node(qrPSMCreateNode("TQRSQLINSERTITEM", nullptr));
  EXPECT_EQ(node->ClassName(), "TqrSqlInsertItem");
  EXPECT_EQ(ReadError(Bytes().node("TqrSqlNothing").s),
            "Type TqrSqlNothing is not registered with the PSM streaming system");
}

TEST_F(SqlStream, RefusesCorruptStreams) {
  // Builds a chain of lists, each holding the next, with an empty one innermost: nested(3) is two
  // lists of count 1 and one of count 0. The table uses it to pin the limit: 1000 levels are read,
  // 1001 are refused.
  auto nested = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels - 1; ++i) b.node("TqrSqlNodeList").i32(1);
    b.node("TqrSqlNodeList").i32(0);
    return b.s;
  };
  // A count is refused up front when it is negative or too large for the bytes left. With one
  // 22-byte column following, a count of 100 is invalid at once, while a count of 2 passes and the
  // read then runs out at the second item.
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "Statement-tree stream truncated"},
      {Bytes().node("TqrSqlColumn").i32(5).s + "abc", "Statement-tree stream truncated"},
      {Bytes().node("TqrSqlColumn").s + "\x01\x00", "Statement-tree stream truncated"},
      {Bytes().byte(255).i32(1).byte(40).s + "TqrSql", "Statement-tree stream truncated"},
      {Bytes().node("TqrSqlNodeList").i32(-1).s, "Invalid count in statement-tree stream"},
      {Bytes().node("TqrSqlNodeList").i32(2).node("TqrSqlColumn").ansi("").s, "Statement-tree stream truncated"},
      {Bytes().node("TqrSqlNodeList").i32(100).node("TqrSqlColumn").ansi("").s, "Invalid count in statement-tree stream"},
      {Bytes().node("TqrSqlSetPasswords").i32(1).i32(0x7FFFFFFF).s, "Invalid count in statement-tree stream"},
      {Bytes().node("TqrSqlStatementBlock").i32(1).node("TqrSqlColumn").ansi("c").byte(0).s,
       "Unexpected node TqrSqlColumn in statement-tree stream"},
      {Bytes().node("TqrSqlBlock").i32(1).node("TqrSqlNodeList").i32(0).byte(0).s,
       "Unexpected node TqrSqlNodeList in statement-tree stream"},
      {nested(1001), "Statement-tree stream nested too deeply"},
      {nested(1000), "(no exception)"},
  };
  // Shows only the first 40 bytes on failure, since the deeply nested streams are very long.
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.bytes), c.error) << testing::PrintToString(c.bytes.substr(0, 40));
}

TEST_F(SqlStream, EveryCutOfAValidStreamIsRefused) {
  std::string bytes = Write(*SampleBatch());
  // Stops one short of the full size, as the uncut stream is valid.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::string message = ReadError(bytes.substr(0, n));
    // Which message appears depends on where the cut falls: right after a count, the count itself
    // may no longer fit the bytes left.
    EXPECT_TRUE(message == "Statement-tree stream truncated" || message == "Invalid count in statement-tree stream")
        << n << ": " << message;
  }
}

// Mutated streams: each read answers a tree or refuses; under ASan nothing
// crashes, over-reads or leaks.
TEST_F(SqlStream, FuzzMutatedStreams) {
  std::vector<std::string> seeds = {Write(*SampleBatch())};
  auto list = Make<TqrSqlNodeList>();
  for (const char* n : {"a", "b c", "SELECT"}) {
    auto* c = TqrSqlColumn::Create(list.get());
    c->SetColumnName(n);
    list->Add(c);
    auto* i = TqrSqlInsertItem::Create(list.get());
    i->SetColumnName(n);
    list->Add(i);
  }
  seeds.push_back(Write(*list));
  // A fixed seed gives the same mutations in each run, so a failure can be repeated.
  std::mt19937 rng(30);
  int rounds = test::FuzzRounds(3000);
  for (int r = 0; r < rounds; ++r) {
    std::string s = MutateStream(seeds[rng() % seeds.size()], rng);
    // Only EqrSqlException counts as a refusal; any other exception escapes and fails the test.
    try {
      // Declared before the stream and the reader so that the buffer outlives both.
      std::string copy = s;
      TqrStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
      TqrSqlPSMReader reader(&in);
      qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr);
      // Whatever was read writes and reads back to an equal tree.
      qrOwned<TqrSqlNode> again = Read(Write(*node));
      ASSERT_TRUE(again->Equals(*node));
    } catch (const EqrSqlException&) {
    }
  }
}

// The shell check of `qrtool sql-stream` reads this file.
TEST_F(SqlStream, SampleFileForTheShellCheck) { CheckSampleFile("sql_stream_sample.bin", Write(*SampleBatch())); }

}  // namespace
}  // namespace qr
