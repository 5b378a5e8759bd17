// The server command handler over the in-memory engine: dispatch, logins,
// the session, per-object, transaction and table messages, the log lines, and
// hostile bodies (short records, counts past the end, values that do not fit
// the wire), which must be answered with a code and never read outside.
#include "contract/mapper_streams.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/can_expression.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "foundation/component.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "memory_engine/memory_engine.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "startup/engine_startup.h"
#include "tests/transport/wire_body_cases.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using namespace qr;
using qr::memory_engine::TqrMemoryServerEngine;

// Hands messages to the handler and keeps what it replied; a request nobody
// answered gets `qrErrUnknownMessage` (15522), as the pooled transport answers it.
class CapturingTransport : public TqrBaseTransport {
 public:
  // The body is a copy, so a test can inspect a reply after the handler's call has returned and
  // its own buffer may be gone. The id is kept as well because it need not be the request's: a
  // reply of several parts comes back under `qrCompoundMessageId`.
  struct ReplyRecord {
    uint32_t id = 0;
    int32_t code = 0;
    std::vector<uint8_t> body;
  };
  std::string GetTransportName() const override { return "capture"; }
  void ReplyToRequest(uint32_t msgId, int32_t errorCode, const void* data, uint32_t length) override {
    // Counted rather than flagged, so that a second answer to the same message shows up. Send
    // tolerates 0 or 1, and the fuzz test insists on exactly 1.
    ++replies;
    last.id = msgId;
    last.code = errorCode;
    const auto* p = static_cast<const uint8_t*>(data);
    // For a reply that is a code alone, a null pointer with length 0 gives an empty range, and the
    // stored body is empty.
    last.body.assign(p, p + length);
  }
  // Runs one request to its end: the counters are cleared, the handler is called in this thread
  // through DispatchToCommandHandler, and its answer arrives in ReplyToRequest before that call
  // returns. The message only points into the body, which therefore has to outlive the dispatch.
  // The record is returned by value, so an earlier result survives the next Send.
  ReplyRecord Send(uint32_t session, uint32_t id, const std::vector<uint8_t>& body) {
    replies = 0;
    last = {};
    TqrDataMessage m;
    m.MessageId = id;
    m.SessionHandle = session;
    // An empty vector may or may not give a null data(). Forcing null makes the empty body look
    // the same to the handler in each run.
    m.Data = body.empty() ? nullptr : body.data();
    m.DataLength = static_cast<int32_t>(body.size());
    DispatchToCommandHandler(m);
    EXPECT_LE(replies, 1) << "message 0x" << std::hex << id << " answered twice";
    // Nobody answered, so the record is filled in here with the request's own id, the
    // unknown-message code and no body. The reply counter stays 0, which keeps this case apart
    // from a handler that sent the same code itself.
    if (replies == 0) last = {id, qrErrUnknownMessage, {}};
    return last;
  }
  int replies = 0;
  ReplyRecord last;
};

// Keeps plain text lines and data dumps in arrival order, so that a test can compare the whole log
// with a list of strings. The formatted and entry variants drop what they get: a handler line sent
// through one of those would be missing from `lines` and fail the exact comparisons.
class LineLog : public TqrBaseLog, public IqrDataDumpLog {
 public:
  using TqrBaseLog::TqrBaseLog;
  // A dump as one line: the label, "=", the bytes in hex.
  void LogData(std::string_view label, const void* data, int64_t length, int32_t, int32_t, std::string_view, int32_t,
               int32_t, uint32_t) override {
    // The label and the bytes become one string. The label "  Record" with the bytes 07 00 gives "
    // Record=0700", the form the log tests search for.
    std::string line(label);
    line += '=';
    // Two hex digits and the terminating zero need three of the four characters.
    char b[4];
    for (int64_t i = 0; i < length; ++i) {
      std::snprintf(b, sizeof b, "%02X", static_cast<const uint8_t*>(data)[i]);
      line += b;
    }
    lines.push_back(line);
  }
  void LogText(std::string_view text, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {
    lines.emplace_back(text);
  }
  void LogTextFmt(std::string_view, const FormatArgs&, int32_t, int32_t, std::string_view, int32_t, int32_t,
                  uint32_t) override {}
  void LogEntry(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  void LogEntryEx(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  std::vector<std::string> lines;
};

// Bodies as the client writes them.
std::vector<uint8_t> Packed(std::initializer_list<std::pair<size_t, std::string>> sstrs, size_t size) {
  // Builds a zero-filled body of fixed size and puts a length-prefixed string at each offset: {4,
  // "T"} stores 1 at b[4] and 'T' at b[5]. The rest of each string's slot stays zero. Nothing is
  // checked here, so the caller must keep offset + 1 + length within the size, and each string at
  // 255 characters or fewer for its length to fit the byte.
  std::vector<uint8_t> b(size, 0);
  for (const auto& [at, s] : sstrs) {
    b[at] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + at + 1, s.data(), s.size());
  }
  return b;
}
// Lays the values out as consecutive little-endian words followed by `extra` zero bytes.
// U32Body({db}, 2) is six bytes: the handle and two bytes that a start message reads as false
// flags. Callers overwrite the extra bytes where they need other values.
std::vector<uint8_t> U32Body(std::initializer_list<uint32_t> values, size_t extra = 0) {
  std::vector<uint8_t> b(values.size() * 4 + extra, 0);
  size_t at = 0;
  for (uint32_t v : values) qrPutLE32(b.data() + (at++) * 4, v);
  return b;
}
// Runs the callback against a TqrWriter and returns the bytes it produced, so a test body gets the
// same tagged encoding that the handler's reader expects. It is also used to build expected
// replies, which are then compared byte for byte.
template <class F>
std::vector<uint8_t> Filer(F write) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    write(*w);
    // The writer buffers, so without the flush the stream's memory could lack the last values. The
    // inner scope then ends the writer before the stream is read; the stream is declared outside
    // it because the writer holds only a raw pointer to it.
    w->FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}
// Reads a raw little-endian word, which suits replies in the packed form. The body must hold at
// least `at` + 4 bytes, since only a pointer is passed on. A reply written through the filer has
// tagged values and needs a TqrReader, as in OpenCursor.
uint32_t Handle(const std::vector<uint8_t>& b, size_t at = 0) { return qrGetLE32(b.data() + at); }
// A record read's body: the cursor, no lock, the record and bookmark sizes.
std::vector<uint8_t> ReadBody(uint32_t cursor, uint16_t recordSize, uint16_t bookmarkSize) {
  // Nine bytes: the handle at 0, the lock type at 4, which stays 0, and the two sizes at 5 and 7.
  // Those offsets are odd, so the sizes are stored a byte at a time, low byte first: a record size
  // of 300 becomes 44 at b[5] and 1 at b[6].
  std::vector<uint8_t> b = U32Body({cursor}, 5);
  b[5] = uint8_t(recordSize); b[6] = uint8_t(recordSize >> 8);
  b[7] = uint8_t(bookmarkSize); b[8] = uint8_t(bookmarkSize >> 8);
  return b;
}
// Tests ask the open cursor for the length instead of writing a number down, so sizes such as L -
// 1 and L + 1 stay one byte off the real record whatever the layout is.
int32_t RecordLengthOf(TqrAbstractCursor* cursor) {
  return cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
}
// The bookmark size of the cursor's current index.
int32_t BookmarkSizeOf(TqrAbstractCursor* cursor) {
  int32_t index = 0;
  // The bookmark size is asked for per index, so the current index has to be known first. A test
  // that switched the index would have to ask again.
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  return cursor->GetTableDescriptor()->GetBookmarkSize(index);
}

// The dictionary's descriptor classes, for the tables the engine builds.
struct DictionaryClasses {
  // Held by value, so the subsystem is up for as long as the test's local lives. Tests that build
  // tables declare it before their first BuildTable call.
  EngineStartup startup{Subsystem::Dictionary};
};

// The stream of a filter descriptor for "Id > limit".
std::vector<uint8_t> GreaterFilterStream(int32_t limit) {
  // The builder counts fields from 1 here: Field(1, "Id") is the field that the descriptors
  // address with index 0 elsewhere in these tests. A filter with limit 2 over the Ids 1, 2 and 3
  // lets only 3 through.
  TqrCanExprBuilder b;
  std::vector<uint8_t> blob = b.Build(b.Compare(canGT, false, 0, b.Field(1, "Id"), b.Int32(limit)));
  qrOwned<TqrSimpleExpressionFilterDescriptor> d(create<TqrSimpleExpressionFilterDescriptor>());
  d->CreateFromExpr(blob.data(), blob.size());
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  // What Save writes is the part of an add-filter body that follows the cursor's handle, so
  // callers append these bytes to a four-byte handle.
  EXPECT_EQ(d->Save(*s), 0);
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}

// A dictionary of Int32 fields as its stream (the body of a build or a
// restructure carries one).
void WriteInt32Dictionary(TqrWriter& w, std::initializer_list<const char*> fields) {
  // Makes the dictionary in memory only; no table is touched. Fields are added in list order, so
  // the first name gets index 0. The writer is the caller's, which lets the dictionary stand in
  // the middle of a longer body.
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  for (const char* f : fields) dict->GetFieldsDescriptor()->AddField(f, "", TqrFieldType::qrtInt32, 0, 0, false);
  // 20705 is the same number that Login sends as the client's version and that AddSession gives
  // back as the server's.
  dict->WriteToWriter(w, 20705);
}

// The stream of an index "ByName" on field 0 of the given layout (as a client
// builds it: on a copy of the table's layout without its indices).
std::vector<uint8_t> IndexStream(TqrDataDictionary& table) {
  // Assign works on a fresh dictionary, so the layout passed in keeps its own indices although it
  // is taken by non-const reference.
  qrOwned<TqrDataDictionary> copy(qrNewDataDictionary());
  copy->Assign(table);
  // The list is emptied from its end, so that removing one entry does not shift the positions
  // still to be removed. With nothing left, "ByName" is the one index of the copy when its stream
  // is written.
  TqrMainIndicesDescriptor* indices = copy->EnsureIndicesDescriptor();
  while (indices->Count() > 0) indices->RemoveIndex(indices->Count() - 1);
  TqrIndexDescriptor* index = indices->AddIndex("ByName", 0, nullptr, nullptr, "", 2);
  // The static_cast is not checked at run time. It relies on AddIndex having made a composite key
  // for these arguments, so changing them means looking at this line too.
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0, nullptr);
  return Filer([&](TqrWriter& w) { index->WriteToWriter(w); });
}

// The fixture joins the pieces in a chain: Send on the transport dispatches to the handler, and
// the handler works on the memory engine. The log is made but not attached; a test that wants
// lines calls SetEventLog and SetEventLogEnabled itself, usually after its setup so that logins
// and opens do not appear in the expected list.
struct CommandHandlerTest : ::testing::Test {
  qrOwned<TqrMemoryServerEngine> engine{create<TqrMemoryServerEngine>()};
  TqrServerCommandHandler handler;
  CapturingTransport transport;
  qrOwned<LineLog> log{create<LineLog>(nullptr)};

  void SetUp() override {
    // Timeout handling is started before the engine becomes active and stopped in TearDown after
    // the engine has been released, so it runs for the engine's whole active life.
    qrStartTimeoutHandling();
    engine->SetActive(true);
    handler.SetServerEngine(engine.get());
    transport.SetCommandHandler(&handler);
  }
  void TearDown() override {
    // Released here and not left to the member destructors, because it must go before timeout
    // handling stops on the next line. The handler still holds the engine's raw pointer from
    // SetUp, so TearDown makes no further call on it.
    engine.reset();
    qrStopTimeoutHandling();
  }
  // A login does not travel as a message: it goes straight to AddSession. The id that comes back
  // is the session handle each Send needs. 10000 is the timeout, as the log test shows it. A
  // refused login fails the expectation and returns 0, and the calling test runs on.
  uint32_t Login(const std::string& user = "alice", uint32_t version = 20705) {
    uint32_t id = 0, server = 0;
    EXPECT_EQ(handler.AddSession(transport, user, "pw", "127.0.0.1", 10000, version, id, server), 0);
    return id;
  }
  // A table in /mem/db (by default of one Int32 field "Id"), built through
  // the engine itself (needs DictionaryClasses alive).
  void BuildTable(const std::string& name,
                  const std::vector<std::pair<std::string, TqrFieldType>>& fields = {{"Id", TqrFieldType::qrtInt32}}) {
    // The table is made over a separate engine session, so the handler, its path restriction, its
    // session limits and its log play no part in it. The table stays in /mem/db after that session
    // is freed, and the wire session opens it there. An ASSERT in this helper returns from the
    // helper only, not from the test.
    TqrAbstractSession* own = nullptr;
    ASSERT_EQ(engine->SessionOpen(own, "", "", "", 0), 0);
    TqrAbstractDatabase* d = nullptr;
    ASSERT_EQ(own->DatabaseOpen(d, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    for (const auto& [field, type] : fields) dict->GetFieldsDescriptor()->AddField(field, "", type, 0, 0, false);
    EXPECT_EQ(d->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
    // Only the session is freed explicitly; the database was opened under it.
    TqrAbstractServerObject::SafeFree(own);
  }
  // Opened read-write: a database opened read-only changes no table.
  uint32_t OpenDb(uint32_t s, const std::string& path = "/mem/db") {
    // The packed open body has 518 bytes: the kind of name at 0, the path at 256, the open mode at
    // 512 and the share mode at 513. This helper sets the mode and leaves the bytes from 513 on at
    // zero.
    std::vector<uint8_t> body = Packed({{0, "Path"}, {256, path}}, 518);
    body[512] = omReadWrite;
    auto r = transport.Send(s, 0x121, body);
    EXPECT_EQ(r.code, 0);
    // Returns 0 for a reply that is not exactly one handle, so a failed open gives later messages
    // a handle of 0 and not whatever bytes were there.
    return r.body.size() == 4 ? Handle(r.body) : 0;
  }
  // A cursor opened read-write and shared through the packed (0x231) or
  // the filer (0x232) message: its handle (0 when refused) and, through
  // the session, the engine's cursor.
  uint32_t OpenCursor(uint32_t s, uint32_t db, const std::string& table, TqrAbstractCursor** cursor = nullptr,
                      uint32_t id = 0x232) {
    std::vector<uint8_t> body;
    // The packed form has 266 bytes: the database handle at 0, the table name at 4, the open mode
    // at 260 and the share mode at 261. The filer form below carries the same request as tagged
    // values, with an empty string after the table name.
    if (id == 0x231) {
      body = Packed({{4, table}}, 266);
      qrPutLE32(body.data(), db);
      body[260] = omReadWrite;
      body[261] = smShared;
    } else {
      body = Filer([&](TqrWriter& w) {
        w.WriteInteger(static_cast<int32_t>(db)); w.WriteString(table); w.WriteString("");
        w.WriteInteger(omReadWrite); w.WriteInteger(smShared); w.WriteInteger(0); });
    }
    auto r = transport.Send(s, id, body);
    EXPECT_EQ(r.code, 0);
    // Both open messages answer a stream in which more data follows the handle. A body of four
    // bytes or fewer therefore cannot be a good reply, and 0 is returned.
    if (r.code != 0 || r.body.size() <= 4) return 0;
    // The handle is a tagged integer inside a filer stream, so Handle() would read the tag as part
    // of the number. The reply is copied into a stream and read with TqrReader.
    qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
    (void)in->Write(r.body.data(), int32_t(r.body.size()));
    // Writing leaves the position at the end of the stream; without this the reader would find
    // nothing.
    in->SetPosition(0);
    qrOwned<TqrReader> reader(create<TqrReader>(in.get()));
    const uint32_t handle = static_cast<uint32_t>(reader->ReadInteger());
    // The cursor is looked up through the session, as the handler does for a message. The pointer
    // is borrowed: the engine's object goes away when the handle is closed or the session ends,
    // and the pointer must not be used after that.
    if (cursor != nullptr) {
      TqrAbstractSession* session = nullptr;
      EXPECT_EQ(TqrAbstractSession::SessionFromHandle(s, session), 0);
      EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(session, handle, *cursor), 0);
    }
    return handle;
  }
};

TEST_F(CommandHandlerTest, LoginVersionsAndMissingEngine) {
  struct Case {
    uint32_t clientVersion;
    int32_t code;
  };
  // The cases stand on both sides of the limit: 20799 is newer than the server's 20705 and still
  // accepted, 20800 is refused, and the much older 10000 passes. `id` starts at 99 so that a
  // refused login is seen to set it to 0; starting from 0, the check would pass even if nothing
  // were written.
  for (const Case& c : {Case{20800, qrErrIncompatibleVersion}, Case{20799, 0}, Case{10000, 0}, Case{20705, 0}}) {
    uint32_t id = 99, server = 0;
    EXPECT_EQ(handler.AddSession(transport, "u", "", "", 1000, c.clientVersion, id, server), c.code) << c.clientVersion;
    EXPECT_EQ(server, 20705u) << "the server version goes back also on failure";
    EXPECT_EQ(id != 0, c.code == 0);
  }
  // Three of the four cases log in, so the refused one must have left no session behind.
  EXPECT_EQ(engine->GetObjectCount(skSessions), 3);
  // A handler that was never given an engine must answer a code for both calls and not follow its
  // null pointer.
  TqrServerCommandHandler bare;
  uint32_t id = 0, server = 0;
  EXPECT_EQ(bare.AddSession(transport, "u", "", "", 0, 20705, id, server), qrErrNoServerEngine);
  EXPECT_EQ(bare.RemoveSession(transport, 1), qrErrNoServerEngine);
}

TEST_F(CommandHandlerTest, RemoveSessionFreesOnlySessions) {
  // The handle passed first belongs to a live database, so the refusal depends on the kind of
  // object and not merely on whether the handle exists. The counts then show that the refused call
  // freed nothing, while the accepted one took the session and the database opened under it. The
  // last call repeats the handle after it has gone.
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  EXPECT_EQ(handler.RemoveSession(transport, db), qrErrInvalidHandle) << "a database handle is not a session";
  EXPECT_EQ(engine->GetObjectCount(skDatabases), 1);
  EXPECT_EQ(handler.RemoveSession(transport, s), 0);
  EXPECT_EQ(engine->GetObjectCount(skSessions), 0);
  EXPECT_EQ(engine->GetObjectCount(skDatabases), 0);
  EXPECT_EQ(handler.RemoveSession(transport, s), qrErrInvalidHandle);
}

TEST_F(CommandHandlerTest, IdsWithoutHandlerAreUnrecognized) {
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  // Each body carries a live database handle, so the expected code comes from the id alone.
  // 0x10101 ends in 0x0101, the served alias-add message, and must still be unknown: the extra
  // high bits may not be dropped. 0x01A0 is 416, which the fuzz test serves through a linked
  // plug-in; with no plug-in linked it is unknown too.
  for (uint32_t id : {0u, 0x0FFFu, 0x1001u, 0x0405u, 0x05F0u, 0x01A0u, 0xFFFFu, 0x10101u})
    EXPECT_EQ(transport.Send(s, id, U32Body({db})).code, qrErrUnknownMessage) << std::hex << id;
  // The first generation's close, above the table, is found by its low 16 bits.
  EXPECT_EQ(transport.Send(s, 0x21FF, U32Body({db})).code, 0);
  // The first close really freed the database, so the same message with the same handle is now
  // recognized but fails on the handle.
  EXPECT_EQ(engine->GetObjectCount(skDatabases), 0);
  EXPECT_EQ(transport.Send(s, 0x21FF, U32Body({db})).code, qrErrInvalidHandle);
}

TEST_F(CommandHandlerTest, MessageTableHasEveryIdOnce) {
  auto table = qrMessageTable();
  // The count is fixed on purpose: adding or removing a message makes this line fail and has to be
  // matched here. The loop compares neighbours with a strict less-than, which proves ascending
  // order and that no id occurs twice. An id without an entry gives an empty name, as the last two
  // lines check.
  ASSERT_EQ(table.size(), 185u);
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].Id, table[i].Id);
  EXPECT_EQ(qrMessageLogName(0x0224), "nmDatabaseTableAutoIncGet");
  EXPECT_EQ(qrMessageLogName(0x0386), "CursorCopyRecords");
  EXPECT_EQ(qrMessageLogName(0x21FF), "DatabaseCloseV1");
  EXPECT_EQ(qrMessageLogName(0x09F4), "TransContextOptionSet");
  EXPECT_EQ(qrMessageLogName(0x05F0), "");
  EXPECT_EQ(qrMessageLogName(0x01FF), "");
}

TEST_F(CommandHandlerTest, AliasesAndDatabaseOpenWithAndWithoutContext) {
  const uint32_t s = Login();
  EXPECT_EQ(transport.Send(s, 0x101, Packed({{0, "Work"}, {256, "/mem/work"}}, 512)).code, 0);
  // The alias was added as "Work" and is listed as "WORK", while the lookup below uses "work":
  // names are stored in upper case and found regardless of case. The path keeps its spelling.
  auto list = transport.Send(s, 0x104, {});
  ASSERT_EQ(list.code, 0);
  EXPECT_EQ(list.body, Filer([](TqrWriter& w) {
              w.WriteListBegin();
              w.WriteString("WORK");
              w.WriteString("/mem/work");
              w.WriteListEnd();
            }));
  // The answer is a fixed slot of 256 bytes, with the length in the first byte and the text after
  // it. For an unknown alias the slot still comes back, filled with zeros, beside the error code,
  // so a client can read the same shape either way.
  auto path = transport.Send(s, 0x105, Packed({{0, "work"}}, 256));
  ASSERT_EQ(path.code, 0);
  ASSERT_EQ(path.body.size(), 256u);
  EXPECT_EQ(std::string(path.body.begin() + 1, path.body.begin() + 1 + path.body[0]), "/mem/work");
  auto unknown = transport.Send(s, 0x105, Packed({{0, "nope"}}, 256));
  EXPECT_EQ(unknown.code, qrErrUnknownDatabase);
  EXPECT_EQ(unknown.body, std::vector<uint8_t>(256, 0));

  // The first string says how the second is to be read: "Name" takes it as an alias, "Path" in the
  // later opens as a folder. The third value is a transaction context's handle, and 0 means that
  // none is given, so the database has to make its own.
  auto own = transport.Send(s, 0x122, Filer([](TqrWriter& w) {
                              w.WriteString("Name");
                              w.WriteString("Work");
                              w.WriteInteger(0);
                              w.WriteInteger(2);
                              w.WriteInteger(1);
                              w.WriteInteger(5000);
                            }));
  ASSERT_EQ(own.code, 0);
  ASSERT_GE(own.body.size(), 1u);
  // The reply starts with a tagged Boolean, whose tag is also its value: 9 for True and 8 for
  // False. The client learns from it whether the context belongs to the database.
  EXPECT_EQ(own.body[0], 9) << "True: the database made its own context";

  auto ctx = transport.Send(s, 0x151, U32Body({1000}));
  ASSERT_EQ(ctx.code, 0);
  const uint32_t c = Handle(ctx.body);
  // The session is a parameter, so that the same open with the same context handle can be sent by
  // its owner and by another session.
  auto open = [&](uint32_t session, uint32_t context) {
    return transport.Send(session, 0x122, Filer([&](TqrWriter& w) {
                            w.WriteString("Path");
                            w.WriteString("/mem/x");
                            w.WriteInteger(static_cast<int32_t>(context));
                            w.WriteInteger(2);
                            w.WriteInteger(1);
                            w.WriteInteger(0);
                          }));
  };
  auto shared = open(s, c);
  ASSERT_EQ(shared.code, 0);
  EXPECT_EQ(shared.body[0], 8) << "False: the given context is used";
  const uint32_t other = Login("bob");
  EXPECT_EQ(open(other, c).code, qrErrInvalidHandle) << "a context of another session";
  // The two databases are the one with its own context and the one using the shared context. The
  // refused open in bob's session added none.
  EXPECT_EQ(engine->GetObjectCount(skDatabases), 2);
  // A database of another session, even a live one, is not reachable.
  const uint32_t db = OpenDb(s);
  // The same message and handle go out from both sessions. The owner gets "no transaction", which
  // means that its handle was resolved and the database asked; the other session stops earlier, at
  // the handle.
  EXPECT_EQ(transport.Send(other, 0x206, U32Body({db})).code, qrErrInvalidHandle);
  EXPECT_EQ(transport.Send(s, 0x206, U32Body({db})).code, qrErrNoTransaction);
}

// A served handler's reach: a by-path open goes through only for a folder
// inside a folder of the session's aliases, with links resolved first, and
// its refusal names no path; alias changes are refused after the engine's
// name check.  Open again, both go through.
TEST_F(CommandHandlerTest, RestrictedReachOpensOnlyInsideTheAliases) {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal. A fresh folder per run keeps runs apart; it is removed in the test's
  // last line.
  char folder[] = "/tmp/qr_reach_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder, work = root + "/work", out = root + "/out";
  // The tree is work with a folder "sub" and a link "link", and "out" beside work. The link lies
  // inside the alias folder but leads to "out", so a check of the path's text alone would let it
  // through.
  std::filesystem::create_directories(work + "/sub");
  std::filesystem::create_directories(out);
  std::filesystem::create_directory_symlink(out, work + "/link");
  {
    // The alias is the server's own, set beside the wire.
    TqrAbstractSession* own = nullptr;
    ASSERT_EQ(engine->SessionOpen(own, "", "", "", 0), 0);
    EXPECT_EQ(own->AliasAdd("Work", work), 0);
    TqrAbstractServerObject::SafeFree(own);
  }
  handler.SetPathsRestricted(true);
  const uint32_t s = Login();
  auto open = [&](uint32_t id, const std::string& path) {
    // The pending error is cleared before each request. The check for an empty text below then
    // concerns this request and not what an earlier one left.
    EqrBaseException::SetPendingError(0, {});
    if (id == 0x121) {
      std::vector<uint8_t> body = Packed({{0, "Path"}, {256, path}}, 518);
      body[512] = omReadWrite;
      body[513] = smShared;
      return transport.Send(s, id, body);
    }
    return transport.Send(s, id, Filer([&](TqrWriter& w) {
                            // Written in lower case here and as "Path" in the packed message. The
                            // accepted cases run through both ids, so the kind of name is matched
                            // regardless of case.
                            w.WriteString("path");
                            w.WriteString(path);
                            for (int32_t v : {0, int32_t(omReadWrite), int32_t(smShared), 0}) w.WriteInteger(v);
                          }));
  };
  struct Case {
    std::string path;
    int32_t code;
  };
  // Accepted are the folder itself, a subfolder, a path with outer spaces and dot segments that
  // ends inside, and a folder that does not exist yet. "/workx" begins with the same letters as
  // "/work" but is its sibling, so whole path components have to be compared. "sub/../.." climbs
  // to the parent of work. Relative, special and empty names are refused with the same code as a
  // real folder outside.
  const Case cases[] = {
      {work, 0}, {work + "/sub", 0}, {" " + work + "/sub/../sub/./ ", 0}, {work + "/not-yet", 0},
      {out, qrErrNoSuchDirectory}, {work + "/../out", qrErrNoSuchDirectory}, {work + "/link", qrErrNoSuchDirectory},
      {work + "/link/sub", qrErrNoSuchDirectory}, {work + "/sub/../..", qrErrNoSuchDirectory},
      {root + "/workx", qrErrNoSuchDirectory}, {root, qrErrNoSuchDirectory}, {"/", qrErrNoSuchDirectory},
      {"work", qrErrNoSuchDirectory}, {"#mem", qrErrNoSuchDirectory}, {"", qrErrNoSuchDirectory}};
  for (const Case& c : cases) {
    for (uint32_t id : {0x121u, 0x122u}) {
      EXPECT_EQ(open(id, c.path).code, c.code) << "[" << c.path << "] message 0x" << std::hex << id;
      if (c.code != 0) {
        EXPECT_EQ(EqrBaseException::GetPendingError().second, "") << c.path;
      }
    }
  }
  // Alias changes: a bad name answers what the engine answers, a good one
  // the refusal; the aliases stay as they were.
  struct AliasCase {
    uint32_t id;
    std::vector<uint8_t> body;
    int32_t code;
  };
  // The two empty names show the order of the checks: add and delete answer the engine's own codes
  // for them, and only a usable name reaches the refusal. If the restriction were tested first,
  // all five would give `qrErrNotSupported`.
  const AliasCase changes[] = {
      {0x101, Packed({{0, "X"}, {256, out}}, 512), qrErrNotSupported},
      {0x101, Packed({{0, ""}, {256, out}}, 512), qrErrInvalidAliasName},
      {0x102, Packed({{0, "Work"}}, 256), qrErrNotSupported},
      {0x102, Packed({{0, ""}}, 256), qrErrUnknownDatabase},
      {0x103, Packed({{0, "Work"}, {256, "Work"}, {512, out}}, 768), qrErrNotSupported}};
  for (const AliasCase& c : changes)
    EXPECT_EQ(transport.Send(s, c.id, c.body).code, c.code) << std::hex << c.id;
  // The delete and the modify above both named "Work". Its unchanged path shows that neither had
  // any effect before it was refused.
  auto path = transport.Send(s, 0x105, Packed({{0, "Work"}}, 256));
  ASSERT_EQ(path.code, 0);
  EXPECT_EQ(std::string(path.body.begin() + 1, path.body.begin() + 1 + path.body[0]), work);
  handler.SetPathsRestricted(false);
  // The folder refused before now opens with the same body and the same session, so the
  // restriction is read at each request and not fixed at login.
  EXPECT_EQ(open(0x122, out).code, 0);
  EXPECT_EQ(transport.Send(s, 0x101, Packed({{0, "X"}, {256, out}}, 512)).code, 0);
  std::filesystem::remove_all(root);
}

// With a user list only its names log in, each with its own password;
// every other login answers the same code and makes no session.
TEST_F(CommandHandlerTest, AUserListRefusesEveryOtherLogin) {
  // From here on AddSession compares both name and password. The other tests set no list, which is
  // why any user can log in there.
  handler.SetUsers({{"ann", "pw"}, {"bob", "secret"}});
  struct Case {
    const char* name;
    const char* password;
    int32_t code;
  };
  // Runs along with the accepted logins and is compared with the engine after each case. A refused
  // login that left a session behind would be noticed at that case and not only at the end.
  int sessions = 0;
  // The refusals differ from an accepted pair in one way at a time: another user's password, none,
  // one character too many, one too few, a name in another case, an unknown name, and both empty.
  // They share one code, so the answer does not tell whether the name or the password was wrong.
  for (const Case& c : {Case{"ann", "pw", 0}, Case{"bob", "secret", 0}, Case{"ann", "secret", qrErrUnknownUser},
                        Case{"ann", "", qrErrUnknownUser}, Case{"ann", "pwx", qrErrUnknownUser},
                        Case{"ann", "p", qrErrUnknownUser}, Case{"Ann", "pw", qrErrUnknownUser},
                        Case{"carol", "pw", qrErrUnknownUser}, Case{"", "", qrErrUnknownUser}}) {
    uint32_t id = 0, server = 0;
    EXPECT_EQ(handler.AddSession(transport, c.name, c.password, "", 0, 20705, id, server), c.code)
        << c.name << "/" << c.password;
    sessions += c.code == 0;
    EXPECT_EQ(engine->GetObjectCount(skSessions), sessions);
  }
}

// What one session holds over the wire is bounded; the refusal leaves the
// session (and other sessions) usable.
TEST_F(CommandHandlerTest, ASessionHoldsBoundedDatabasesAndCursors) {
  DictionaryClasses classes;
  BuildTable("T");
  // The first number limits databases and the second cursors, both per session. The table was
  // built before through the engine itself and counts towards neither.
  handler.SetSessionLimits({2, 3});
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  ASSERT_NE(OpenDb(s, "/mem/other"), 0u);
  auto third = transport.Send(s, 0x121, Packed({{0, "Path"}, {256, "/mem/third"}}, 518));
  EXPECT_EQ(third.code, qrErrTooManyClients);
  // The text is read straight after the refusal, while it is still the pending one. It states the
  // limit, so the 2 here follows the number set above.
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "Too many clients. (at most 2 databases per session)");
  std::vector<uint32_t> cursors;
  // Three cursors on the same table are each counted: the limit is about open handles, not about
  // different tables.
  for (int i = 0; i < 3; ++i) cursors.push_back(OpenCursor(s, db, "T"));
  auto fourth = transport.Send(s, 0x232, Filer([&](TqrWriter& w) {
                                 w.WriteInteger(static_cast<int32_t>(db)); w.WriteString("T"); w.WriteString("");
                                 w.WriteInteger(omReadWrite); w.WriteInteger(smShared); w.WriteInteger(0); }));
  EXPECT_EQ(fourth.code, qrErrTooManyClients);
  // The refused open must not have left a cursor behind, which a check made only after opening
  // would risk.
  EXPECT_EQ(engine->GetObjectCount(skCursors), 3);
  // A closed cursor's place is free again; another session has its own.
  EXPECT_EQ(transport.Send(s, 0x3FF, U32Body({cursors.back()})).code, 0);
  EXPECT_NE(OpenCursor(s, db, "T"), 0u);
  const uint32_t other = Login("bob");
  EXPECT_NE(OpenCursor(other, OpenDb(other), "T"), 0u);
}

TEST_F(CommandHandlerTest, TransactionsOptionsAndTables) {
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  // Folds the reply into one number: the level when the request succeeds, the negated code when it
  // fails. This works because levels start at 0 and the error codes are positive. The body has
  // four bytes in both cases.
  auto level = [&] {
    auto r = transport.Send(s, 0x206, U32Body({db}));
    EXPECT_EQ(r.body.size(), 4u);
    return r.code == 0 ? static_cast<int32_t>(Handle(r.body)) : -r.code;
  };
  EXPECT_EQ(level(), -qrErrNoTransaction);
  // The two extra zero bytes complete the start body; one byte fewer is refused in the
  // malformed-body test.
  EXPECT_EQ(transport.Send(s, 0x201, U32Body({db}, 2)).code, 0);
  EXPECT_EQ(level(), 0) << "the first level is 0";
  EXPECT_EQ(transport.Send(s, 0x203, U32Body({db})).code, 0);
  EXPECT_EQ(level(), -qrErrNoTransaction);
  // A stale cursor among the handles stops the start before anything runs.
  auto startWith = transport.Send(s, 0x202, Filer([&](TqrWriter& w) {
                                    // The list holds one handle, and it is the database's own:
                                    // live, but no cursor. The level query afterwards shows that
                                    // no transaction was started on the way to the error.
                                    w.WriteInteger(static_cast<int32_t>(db));
                                    w.WriteBoolean(false);
                                    w.WriteBoolean(false);
                                    w.WriteInteger(1);
                                    w.WriteInteger(static_cast<int32_t>(db));
                                  }));
  EXPECT_EQ(startWith.code, qrErrInvalidHandle);
  EXPECT_EQ(level(), -qrErrNoTransaction);

  // The option is stored as "K" and read back as "k", so option names are found regardless of
  // case. The reply is a filer string, compared with the bytes a writer would produce.
  EXPECT_EQ(transport.Send(s, 0x2F4, Filer([&](TqrWriter& w) {
                             w.WriteInteger(static_cast<int32_t>(db));
                             w.WriteString("K");
                             w.WriteString("v1");
                           })).code,
            0);
  auto got = transport.Send(s, 0x2F5, Filer([&](TqrWriter& w) {
                              w.WriteInteger(static_cast<int32_t>(db));
                              w.WriteString("k");
                            }));
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.body, Filer([](TqrWriter& w) { w.WriteString("v1"); }));
  // The session's option messages carry no handle.
  EXPECT_EQ(transport.Send(s, 0x1F4, Filer([](TqrWriter& w) {
                             w.WriteString("S");
                             w.WriteString("x");
                           })).code,
            0);

  // The reply is a single byte, 0 for a table that does not exist. The handle is written over the
  // first four bytes after Packed has placed the name at 4.
  EXPECT_EQ(transport.Send(s, 0x221, [&] {
              auto b = Packed({{4, "T"}}, 260);
              qrPutLE32(b.data(), db);
              return b;
            }()).body,
            std::vector<uint8_t>{0});
  auto path = transport.Send(s, 0x252, U32Body({db}));
  // This reply is the bare text, with neither a length byte nor padding, unlike the alias path
  // message with its 256-byte slot.
  EXPECT_EQ(std::string(path.body.begin(), path.body.end()), "/mem/db");
  auto list = transport.Send(s, 0x223, U32Body({db}));
  EXPECT_EQ(list.code, 0);
  // A database without tables still answers the two list marks, so a client can read the list
  // without a special case.
  EXPECT_EQ(list.body, Filer([](TqrWriter& w) {
              w.WriteListBegin();
              w.WriteListEnd();
            }));
  // A recover of the first generation is not supported, with a valid handle only.
  auto recover = Packed({{4, "T"}}, 260);
  qrPutLE32(recover.data(), db);
  EXPECT_EQ(transport.Send(s, 0x21A, recover).code, qrErrNotSupported);
  // db + 1 is no handle of this session. Getting the handle error here and "not supported" above
  // shows that the handle is resolved before the message is turned down.
  qrPutLE32(recover.data(), db + 1);
  EXPECT_EQ(transport.Send(s, 0x21A, recover).code, qrErrInvalidHandle);
}

TEST_F(CommandHandlerTest, AutoIncValueBeyondTheWireIsRefused) {
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  qr::memory_engine::MemoryTable t;
  // The table is planted in the engine's folder directly, without fields or records, which spares
  // the dictionary classes. The map holds a copy of `t`, so later changes have to go through the
  // map, as the two assignments below do.
  engine->Folder("/mem/db").Tables["T"] = t;
  auto get = [&] {
    return transport.Send(s, 0x224, Filer([&](TqrWriter& w) {
                            w.WriteInteger(static_cast<int32_t>(db));
                            w.WriteString("T");
                          }));
  };
  // The reply has room for 32 bits. 2147483647 is the largest signed value that fits and must come
  // back whole; one more would turn into -2147483648 if it were simply cut, so it is refused and
  // the four bytes are zero.
  engine->Folder("/mem/db").Tables["T"].AutoInc = 2147483647;
  auto ok = get();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(Handle(ok.body), 2147483647u);
  engine->Folder("/mem/db").Tables["T"].AutoInc = 2147483648LL;
  auto big = get();
  EXPECT_EQ(big.code, qrErrInvalidParameter);
  EXPECT_EQ(big.body, std::vector<uint8_t>(4, 0)) << "never a cut value";
}

// Pack, rebuild, recover and backup answer a task handle; the task messages
// read its status record unchanged, cancel it, keep its options and close it;
// a task is found only in its own session.
TEST_F(CommandHandlerTest, TableOperationsAnswerTasks) {
  handler.SetEventLog(log.get());
  handler.SetEventLogEnabled(true);
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  // The second database is the backup's destination. The backup request carries its handle as the
  // last value, and 77 in the failing case is a handle nobody gave out.
  const uint32_t target = OpenDb(s, "/mem/copy");
  qr::memory_engine::MemoryTable t;
  // Three empty records give the task a count to report; the status record is checked for that 3
  // further down.
  for (uint64_t n : {1, 2, 3}) t.Records[n] = {};
  engine->Folder("/mem/db").Tables["T"] = t;
  const int32_t h = static_cast<int32_t>(db);
  // Builds a first-generation body: packed strings with the database handle in the first four
  // bytes. The strings must therefore start at 4 or later.
  auto first = [&](size_t size, std::initializer_list<std::pair<size_t, std::string>> sstrs) {
    auto b = Packed(sstrs, size);
    qrPutLE32(b.data(), db);
    return b;
  };
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint8_t> body;
    int32_t code;
  };
  // The same operations are sent in both generations' forms. T has no indices, so a rebuild finds
  // its handle and table and then fails for want of an index. The two short bodies are one byte
  // below the 260 and 520 that the messages need.
  const Case cases[] = {
      {"pack", 0x212, first(260, {{4, "T"}}), 0},
      {"pack2", 0x712, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); }), 0},
      {"pack of no table", 0x712, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("X"); w.WriteString(""); }),
       qrErrNoSuchTable},
      {"rebuild of a table without indices", 0x213, first(520, {{4, "T"}, {260, ""}}), qrErrNoSuchIndex},
      {"rebuild2 of a table without indices", 0x713, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T");
                                                      w.WriteString(""); w.WriteString(""); w.WriteInteger(0); }),
       qrErrNoSuchIndex},
      {"recover2", 0x71A, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); }), 0},
      {"backup", 0x21C, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString("");
                                                    w.WriteInteger(int32_t(target)); }), 0},
      {"backup to no database", 0x21C, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T");
                                                                   w.WriteString(""); w.WriteInteger(77); }),
       qrErrInvalidHandle},
      {"pack short", 0x212, std::vector<uint8_t>(259, 0), qrErrInvalidParameter},
      {"rebuild short", 0x213, std::vector<uint8_t>(519, 0), qrErrInvalidParameter},
  };
  std::vector<uint32_t> tasks;
  for (const Case& c : cases) {
    // Cleared before each request, so that the last two lines examined below belong to this
    // request.
    log->lines.clear();
    auto r = transport.Send(s, c.id, c.body);
    EXPECT_EQ(r.code, c.code) << c.what;
    // A body refused while it is being decoded gets no reply body. The failures that come later,
    // from the table or the handle, still answer four bytes holding handle 0, which the rest of
    // the loop checks.
    if (c.code == qrErrInvalidParameter) continue;
    ASSERT_EQ(r.body.size(), 4u) << c.what;
    if (c.code == 0) {
      ASSERT_NE(Handle(r.body), 0u) << c.what;
      tasks.push_back(Handle(r.body));
      char line[40];
      // The handle is logged in upper-case hex without leading zeros, after the result line. A
      // request that failed has no such line.
      std::snprintf(line, sizeof line, "  TaskID    [%X]", Handle(r.body));
      ASSERT_GE(log->lines.size(), 2u);
      EXPECT_EQ(log->lines.end()[-2], "-OK-") << c.what;
      EXPECT_EQ(log->lines.back(), line) << c.what;
    } else {
      EXPECT_EQ(Handle(r.body), 0u) << c.what;
    }
  }
  // Successful cases are collected in order, so index 1 is the task of "pack2". at() throws if
  // fewer tasks were made, rather than reading past the vector.
  const uint32_t task = tasks.at(1);
  auto status = transport.Send(s, 0x501, U32Body({task}));
  ASSERT_EQ(status.code, 0);
  // The status record has a fixed 26 bytes. The finished flag is its last byte, and the word at 8
  // holds the three records of T.
  ASSERT_EQ(status.body.size(), 26u);
  EXPECT_EQ(status.body[25], 1) << "finished";
  EXPECT_EQ(qrGetLE32(status.body.data() + 8), 3u) << "the record as the task made it";
  // The status above already said finished, so this shows that cancelling a task that has ended is
  // no error.
  EXPECT_EQ(transport.Send(s, 0x502, U32Body({task})).code, 0);
  const int32_t th = static_cast<int32_t>(task);
  EXPECT_EQ(transport.Send(s, 0x5F4, Filer([&](TqrWriter& w) { w.WriteInteger(th); w.WriteString("K");
                                                                w.WriteString("v"); })).code, 0);
  auto value = transport.Send(s, 0x5F5, Filer([&](TqrWriter& w) { w.WriteInteger(th); w.WriteString("K"); }));
  EXPECT_EQ(value.code, 0);
  EXPECT_EQ(value.body, Filer([](TqrWriter& w) { w.WriteString("v"); }));
  const uint32_t other = Login("bob");
  // These refusals cover three different things: a live task asked for from another session, a
  // live handle of another kind, and a body too short to hold a handle. Only the last is a
  // decoding error, hence its different code.
  EXPECT_EQ(transport.Send(other, 0x501, U32Body({task})).code, qrErrInvalidHandle) << "another session's task";
  EXPECT_EQ(transport.Send(s, 0x501, U32Body({db})).code, qrErrInvalidHandle) << "a database is no task";
  EXPECT_EQ(transport.Send(s, 0x501, {1, 2, 3}).code, qrErrInvalidParameter);
  EXPECT_EQ(transport.Send(s, 0x5FF, U32Body({task})).code, 0);
  EXPECT_EQ(transport.Send(s, 0x501, U32Body({task})).code, qrErrInvalidHandle) << "closed";
  auto recover1 = transport.Send(s, 0x21A, first(260, {{4, "T"}}));
  EXPECT_EQ(recover1.code, qrErrNotSupported) << "the first generation's recover";
}

TEST_F(CommandHandlerTest, MalformedBodiesGetCodes) {
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint8_t> body;
    int32_t code;
  };
  // Writes one tagged integer. Sent as an option message it supplies the handle and ends where the
  // option's name should start.
  auto i32 = [](int32_t v) { return Filer([&](TqrWriter& w) { w.WriteInteger(v); }); };
  const int32_t h = static_cast<int32_t>(db);
  // Most packed bodies here are one byte below the size their message needs, for example 517 of
  // 518 or 259 of 260. The filer bodies fail further in: a count of 1000000 with one handle behind
  // it must be refused by what is left in the body, before memory is reserved for it. The damaged
  // string announces FF FF FF 7F, that is 2147483647 characters, and holds one.
  const Case cases[] = {
      {"alias add one byte short", 0x101, std::vector<uint8_t>(511, 0), qrErrInvalidParameter},
      {"alias modify empty", 0x103, {}, qrErrInvalidParameter},
      {"database open short", 0x121, std::vector<uint8_t>(517, 0), qrErrInvalidParameter},
      {"database open bad mode", 0x121, [] { auto b = Packed({{0, "Path"}, {256, "/x"}}, 518); b[512] = 3; return b; }(),
       qrErrInvalidParameter},
      {"engines kind out of range", 0x131, {8}, qrErrInvalidParameter},
      {"context create short", 0x151, {1, 2, 3}, qrErrInvalidParameter},
      {"start short", 0x201, U32Body({db}, 1), qrErrInvalidParameter},
      {"level short", 0x206, {1, 0, 0}, qrErrInvalidParameter},
      {"timeout short", 0x2F0, U32Body({db}), qrErrInvalidParameter},
      {"exists short", 0x221, std::vector<uint8_t>(259, 0), qrErrInvalidParameter},
      {"rename short", 0x217, std::vector<uint8_t>(515, 0), qrErrInvalidParameter},
      {"drop index short", 0x216, std::vector<uint8_t>(519, 0), qrErrInvalidParameter},
      {"close short", 0x2FF, {1}, qrErrInvalidParameter},
      {"start-with negative count", 0x202, Filer([&](TqrWriter& w) {
         w.WriteInteger(h); w.WriteBoolean(false); w.WriteBoolean(false); w.WriteInteger(-1); }), qrErrInvalidParameter},
      {"start-with count past the body", 0x202, Filer([&](TqrWriter& w) {
         w.WriteInteger(h); w.WriteBoolean(false); w.WriteBoolean(false); w.WriteInteger(1000000); w.WriteInteger(1); }),
       qrErrInvalidParameter},
      {"filer body ends early", 0x2F4, i32(h), qrErrInvalidParameter},
      {"Int64 tag where an Integer is read", 0x2F5, Filer([](TqrWriter& w) { w.WriteInteger(int64_t(1) << 40); }),
       qrErrInvalidParameter},
      {"string length past the body", 0x141, {12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, qrErrInvalidParameter},
      {"open2 empty body", 0x122, {}, qrErrInvalidParameter},
      {"build with a damaged dictionary", 0x211, Filer([&](TqrWriter& w) {
         w.WriteInteger(h); w.WriteBoolean(false); w.WriteString("T"); w.WriteInteger(77); }), qrErrUnexpected},
      {"build with a scope out of range", 0x211, Filer([&](TqrWriter& w) {
         w.WriteInteger(h); w.WriteBoolean(false); w.WriteInteger(9); w.WriteString(""); w.WriteString("T"); }),
       qrErrInvalidParameter},
  };
  for (const Case& c : cases) {
    auto r = transport.Send(s, c.id, c.body);
    EXPECT_EQ(r.code, c.code) << c.what;
    // A request refused in decoding answers the code alone. Handlers that got further may send a
    // zeroed reply with their error, so an unexpected body here would mean that decoding had let
    // the request through.
    EXPECT_TRUE(r.body.empty()) << c.what;
  }
  // Nothing was opened, started or freed by the refused requests.
  EXPECT_EQ(engine->GetObjectCount(skDatabases), 1);
  // The one context is the one that OpenDb's database made for itself; none of the refused start
  // or context requests added another.
  EXPECT_EQ(engine->GetObjectCount(skTransContexts), 1);
}

// Every message with a body, as the handler reads it: the body its struct
// writes gets past decoding (whatever the object then answers), and every
// cut of it is refused with 9986 and no reply body.
TEST_F(CommandHandlerTest, EveryMessageReadsTheBodyItsStructWrites) {
  const uint32_t s = Login();
  // The bodies come from a shared list in which each case names the messages that read it. The
  // session is the real one, but no database or cursor is opened, so most requests are expected to
  // fail later, on their handles. The test asks only that the code is not the decoding one.
  for (const qr::wire_test::WireBodyCase& c : qr::wire_test::AllWireBodies()) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(c.encode(bytes)) << c.name;
    for (uint16_t id : c.messages) {
      SCOPED_TRACE(c.name + " " + std::string(qrMessageLogName(id)));
      EXPECT_NE(transport.Send(s, id, bytes).code, qrErrInvalidParameter);
      // Cuts run from the empty body up to one byte short of the whole, so a 6-byte body is tried
      // at 0 to 5 bytes. `tailFrom` ends the run earlier for bodies that may lawfully stop there;
      // lengths from that point on are not tried.
      for (size_t n = 0; n < std::min(bytes.size(), c.tailFrom); ++n) {
        // Each cut is a vector of its own with exactly n bytes, so the removed part is not lying
        // behind the body in the same buffer.
        const auto r = transport.Send(s, id, std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(n)));
        ASSERT_EQ(r.code, qrErrInvalidParameter) << "cut at " << n;
        ASSERT_TRUE(r.body.empty()) << "cut at " << n;
      }
    }
  }
}

TEST_F(CommandHandlerTest, LogLinesAreExact) {
  handler.SetEventLog(log.get());
  handler.SetEventLogEnabled(true);
  uint32_t id = 0, server = 0;
  // A refused login is logged with its fields too, and the log is attached before it, so its lines
  // open the expected list. The first session logs no handle because none was given out.
  EXPECT_EQ(handler.AddSession(transport, "alice", "pw", "", 10000, 20800, id, server), qrErrIncompatibleVersion);
  const uint32_t s = Login();
  // 250 reappears as the Timeout line. This message's log block has no SessionID line, in contrast
  // to the alias and transaction messages after it.
  auto ctx = transport.Send(s, 0x151, U32Body({250}));
  const uint32_t c = Handle(ctx.body);
  (void)transport.Send(s, 0x102, Packed({{0, "Gone"}}, 256));
  (void)transport.Send(s, 0x901, U32Body({c}, 2));
  (void)transport.Send(s, 0x906, U32Body({c}));
  // Handles are given out at run time, so their text is made from the real values and set into the
  // expected lines, in the same upper-case hex the log uses.
  char sid[16], cid[16];
  std::snprintf(sid, sizeof sid, "%X", s);
  std::snprintf(cid, sizeof cid, "%X", c);
  // The whole vector is compared, so an extra, missing or reordered line fails, and the padding
  // inside the labels counts. Field lines come before the result line, and values of the reply,
  // such as TransLvl, after "-OK-".
  const std::vector<std::string> expected = {
      "AddSession", "  UserID    [alice]", "  Timeout   [10000]", "  ClientVers[20800]",
      "*ERROR* $2F07 [Server is incompatible version.]",
      "AddSession", "  UserID    [alice]", "  Timeout   [10000]", "  ClientVers[20705]", "-OK-",
      "SessionTransContextCreate", "  Timeout   [250]", "-OK-", std::string("  TransCtx  [") + cid + "]",
      "SessionAliasDelete", std::string("  SessionID [") + sid + "]", "  Alias     [Gone]",
      "*ERROR* $271E [Unknown database.]",
      "TransContextTransactionStart", std::string("  SessionID [") + sid + "]",
      std::string("  TransCtx  [") + cid + "]", "  FailSafe  [False]", "  Snapshot  [False]", "-OK-",
      "TransContextTransactionGetLevel", std::string("  SessionID [") + sid + "]",
      std::string("  TransCtx  [") + cid + "]", "-OK-", "  TransLvl  [0]",
  };
  EXPECT_EQ(log->lines, expected);
}

// Every database handler logs its header, DBaseID and request fields, the
// result line and, after "-OK-" only, the reply's fields.
TEST_F(CommandHandlerTest, DatabaseLogLinesAreExact) {
  // Login and open happen before the log is attached, so the first line recorded belongs to the
  // first request of the list.
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  qr::memory_engine::MemoryTable t;
  // A counter planted in the table gives the auto-increment request a known value to log, [41].
  t.AutoInc = 41;
  engine->Folder("/mem/db").Tables["T"] = t;
  handler.SetEventLog(log.get());
  handler.SetEventLogEnabled(true);
  const int32_t h = static_cast<int32_t>(db);
  auto first = [&](size_t size, std::initializer_list<std::pair<size_t, std::string>> sstrs, int32_t at516 = 0) {
    auto b = Packed(sstrs, size);
    qrPutLE32(b.data(), db);
    if (size >= 520) qrPutLE32(b.data() + 516, uint32_t(at516));
    return b;
  };
  // The first four requests have fixed outcomes and are compared line by line from the start of
  // the log, so their order matters. The second one uses the handle 77, which nobody gave out; it
  // appears as [4D], its hex form, and shows that the fields are logged before the handle is
  // resolved.
  const std::pair<uint32_t, std::vector<uint8_t>> requests[] = {
      {0x221, first(260, {{4, "T"}})},
      {0x721, Filer([&](TqrWriter& w) { w.WriteInteger(77); w.WriteString("T"); w.WriteString(""); })},
      {0x217, first(516, {{4, "Nope"}, {260, "New"}})},
      {0x716, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); w.WriteString("Ix");
                                        w.WriteInteger(3); })},
      {0x21B, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); w.WriteString("p"); })},
      {0x224, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); })},
      {0x223, U32Body({db})},
      {0x251, U32Body({db})},
      {0x252, U32Body({db})},
      {0x219, first(260, {{4, "T"}})},
      {0x712, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); })},
  };
  std::vector<uint32_t> tasks;
  for (const auto& [id, body] : requests) {
    auto r = transport.Send(s, id, body);
    // The pack's handle is known only from its reply and is needed for the TaskID line expected at
    // the end.
    if (id == 0x712 && r.body.size() == 4) tasks.push_back(Handle(r.body));
  }
  ASSERT_EQ(tasks.size(), 1u);
  char sidText[16], dbText[16], taskText[16];
  std::snprintf(sidText, sizeof sidText, "%X", s);
  std::snprintf(dbText, sizeof dbText, "%X", db);
  std::snprintf(taskText, sizeof taskText, "%X", tasks[0]);
  const std::string sid = std::string("  SessionID [") + sidText + "]", dbl = std::string("  DBaseID   [") + dbText + "]";
  std::vector<std::string> expected = {
      "DatabaseTableExists", sid, dbl, "  TableName [T]", "-OK-", "  Exists    [True]",
      "DatabaseTableExists2", sid, "  DBaseID   [4D]", "  TableName [T]", "*ERROR* $2706 [Invalid handle to the function.]",
      "DatabaseTableRename", sid, dbl, "  OldName   [Nope]", "  NewName   [New]",
      "*ERROR* $2728 [Table does not exist.]",
      "DatabaseTableDropIndex2", sid, dbl, "  TableName [T]", "  IndexName [Ix]", "  IndexID   [3]",
  };
  // The outcomes of the memory engine's own operations are its business:
  // only the frame around them is fixed here.
  ASSERT_GT(log->lines.size(), expected.size());
  // Only the front of the log is compared. The expected list stops before the result line of the
  // index drop, because that outcome belongs to the engine.
  EXPECT_EQ(std::vector<std::string>(log->lines.begin(), log->lines.begin() + long(expected.size())), expected);
  std::vector<std::string> rest(log->lines.begin() + long(expected.size()), log->lines.end());
  // Gives the log from the first line equal to `name` to its end, or nothing when the name is
  // absent. The size assertions before each comparison turn a missing block into a failure and
  // keep the iterators within range.
  auto from = [&](const std::string& name) {
    auto it = std::find(rest.begin(), rest.end(), name);
    return it == rest.end() ? std::vector<std::string>{} : std::vector<std::string>(it, rest.end());
  };
  auto autoInc = from("nmDatabaseTableAutoIncGet");
  ASSERT_GE(autoInc.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(autoInc.begin(), autoInc.begin() + 6),
            (std::vector<std::string>{"nmDatabaseTableAutoIncGet", sid, dbl, "  TableName [T]", "-OK-",
                                      "  AutoInc   [41]"}));
  auto list = from("DatabaseTableGetList");
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4),
            (std::vector<std::string>{"DatabaseTableGetList", sid, dbl, "-OK-"}));
  auto path = from("DatabaseGetPath");
  ASSERT_GE(path.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(path.begin(), path.begin() + 5),
            (std::vector<std::string>{"DatabaseGetPath", sid, dbl, "-OK-", "  Path      [/mem/db]"}));
  // The pack is the last request, so its block runs to the end of the log and can be compared
  // whole, with no line allowed to follow.
  auto pack = from("DatabaseTablePack2");
  EXPECT_EQ(pack, (std::vector<std::string>{"DatabaseTablePack2", sid, dbl, "  TableName [T]", "-OK-",
                                            std::string("  TaskID    [") + taskText + "]"}));
  auto empty = from("DatabaseTableEmpty");
  ASSERT_GE(empty.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(empty.begin(), empty.begin() + 4),
            (std::vector<std::string>{"DatabaseTableEmpty", sid, dbl, "  TableName [T]"}));
  auto free = from("DatabaseGetFreeSpace");
  ASSERT_GE(free.size(), 5u);
  // rfind with position 0 tests whether the line starts with the label. The number of free bytes
  // depends on where the test runs and is left open. Index 4 is the line after the name, the two
  // handles and "-OK-".
  EXPECT_EQ(free[4].rfind("  FreeSpace [", 0), 0u) << "after -OK-: " << free[3];
}

// A cursor on a table of the memory engine through the cursor messages:
// reads answer the record (and its bookmark as a second part), inserts the
// change, the record as stored and its bookmark; sizes the cursor does not
// have are refused with 9986 before the engine sees them.
TEST_F(CommandHandlerTest, CursorMessagesReadAndChangeRecords) {
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("T");
  TqrAbstractCursor* cursor = nullptr;
  const uint32_t cur = OpenCursor(s, db, "T", &cursor);
  ASSERT_NE(cursor, nullptr);
  // The record length and the bookmark size of the open cursor; the sizes and reply offsets below
  // are worked out from these two.
  const int32_t L = RecordLengthOf(cursor), B = BookmarkSizeOf(cursor);
  const int32_t ch = static_cast<int32_t>(cur);

  // The announced record size and the block that follows it are kept equal here, so a size of L -
  // 1 or L + 1 makes a well-formed body whose record does not fit the cursor. The refusal then
  // comes from the comparison with the table and not from decoding.
  auto insert = [&](int32_t size, int32_t bookmark, uint8_t fill) {
    return transport.Send(s, 0x331, Filer([&](TqrWriter& w) {
      w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(size); w.WriteListBegin();
      std::vector<uint8_t> rec(static_cast<size_t>(size), 0);
      // The null flags follow the field data: the fill goes into the Id
      // field itself, which stays non-null.
      if (size == L) cursor->GetTableDescriptor()->GetFieldsDescriptor()->SetFieldFromVariant(rec.data(), 0, Variant(int32_t(fill)));
      else if (size > 4) rec[size - 4] = fill;
      w.Write(rec.data(), size); w.WriteListEnd(); w.WriteInteger(bookmark); }));
  };
  // The log is switched on for this one insert only, so that the counts of dump lines below are
  // not disturbed by later requests.
  handler.SetEventLog(log.get());
  handler.SetEventLogEnabled(true);
  // The Id of a record body, -1 for a null or short one.
  auto IdOf = [&](const std::vector<uint8_t>& body) -> int64_t {
    // The size is checked first because the field is read straight from the bytes, and a shorter
    // body would be read past its end. -1 is free as a marker since the test stores only
    // non-negative Ids.
    if (body.size() != size_t(L)) return -1;
    Variant v;
    cursor->GetFieldAsVariant(body.data(), 0, v);
    return v.IsNull() ? -1 : v.AsInt64();
  };
  auto ins = insert(L, B, 7);
  handler.SetEventLogEnabled(false);
  ASSERT_EQ(ins.code, 0);
  // The record dump before the insert and after the re-read: the bytes,
  // then one line per field with its value.
  std::vector<uint8_t> sent(static_cast<size_t>(L), 0);
  // The same record is built a second time in the same way, to have its expected hex without
  // taking it from the request.
  cursor->GetTableDescriptor()->GetFieldsDescriptor()->SetFieldFromVariant(sent.data(), 0, Variant(int32_t(7)));
  std::string recordHex = "  Record=";
  for (uint8_t byte : sent) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", byte);
    recordHex += hex;
  }
  const auto dump = std::find(log->lines.begin(), log->lines.end(), recordHex);
  ASSERT_NE(dump, log->lines.end());
  // The field line is read through dump[1], so the dump may not be the last line.
  ASSERT_NE(dump + 1, log->lines.end());
  EXPECT_EQ(dump[1], "    Field #0 \"Id\" qrtInt32 [7]");
  EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), "CursorRecordGet (multipart)"), 1);
  EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), recordHex), 2) << "sent and stored";
  EXPECT_EQ(ins.id, qrCompoundMessageId);
  // An insert answers three parts, each with a 12-byte header of id, size and code. The first has
  // no data, the second carries the record and the third the bookmark, which makes L + B + 36.
  // With L = 10 and B = 24 that would be 70 bytes, with parts at 0, 12 and 34. The size word
  // counts the header, hence L + 12 and B + 12.
  ASSERT_EQ(ins.body.size(), size_t(L + B + 36));
  EXPECT_EQ(qrGetLE32(ins.body.data()), 0x331u);
  EXPECT_EQ(qrGetLE32(ins.body.data() + 12), 0x321u);
  EXPECT_EQ(qrGetLE32(ins.body.data() + 16), uint32_t(L + 12));
  EXPECT_EQ(qrGetLE32(ins.body.data() + 24 + L), 0x311u);
  EXPECT_EQ(qrGetLE32(ins.body.data() + 28 + L), uint32_t(B + 12));

  auto read = [&](uint32_t id, uint16_t size, uint16_t bookmark) {
    return transport.Send(s, id, ReadBody(cur, size, bookmark));
  };
  EXPECT_EQ(transport.Send(s, 0x301, U32Body({cur})).code, 0);
  // These requests must all be turned down before the cursor is moved. The read that follows finds
  // the first record, which it would not if one of the refused reads had advanced the cursor, and
  // a second record would show up at the later read past the end.
  EXPECT_EQ(insert(L - 1, 0, 1).code, qrErrInvalidParameter) << "an insert one byte short";
  EXPECT_EQ(insert(L + 1, 0, 1).code, qrErrInvalidParameter) << "an insert one byte long";
  EXPECT_EQ(insert(L, B - 1, 1).code, qrErrInvalidParameter) << "a bookmark that cannot hold one";
  EXPECT_EQ(read(0x322, uint16_t(L + 1), 0).code, qrErrInvalidParameter) << "a read past the record";
  EXPECT_EQ(read(0x322, uint16_t(L), uint16_t(B - 1)).code, qrErrInvalidParameter) << "a short bookmark";
  auto next = read(0x322, uint16_t(L), 0);
  ASSERT_EQ(next.code, 0);
  EXPECT_EQ(next.id, 0x322u);
  ASSERT_EQ(next.body.size(), size_t(L));
  EXPECT_EQ(IdOf(next.body), 7) << "the inserted record";
  // With a bookmark size given, the reply becomes compound: the record's part takes 12 + L bytes
  // and the bookmark's part starts there. Its code is at 20 + L and its data at 24 + L, from where
  // the bookmark is saved for the requests below.
  auto withBookmark = read(0x321, uint16_t(L), uint16_t(B));
  ASSERT_EQ(withBookmark.code, 0);
  EXPECT_EQ(withBookmark.id, qrCompoundMessageId);
  ASSERT_EQ(withBookmark.body.size(), size_t(L + B + 24));
  EXPECT_EQ(qrGetLE32(withBookmark.body.data() + 12 + L), 0x311u);
  EXPECT_EQ(qrGetLE32(withBookmark.body.data() + 20 + L), 0u) << "GetBookmark's code";
  const std::vector<uint8_t> bookmark(withBookmark.body.begin() + 24 + L, withBookmark.body.end());
  // There is one record, so the next one does not exist. The bookmark asked for must not be sent
  // alone: the compound form is used only when the record was read.
  auto end = read(0x322, uint16_t(L), uint16_t(B));
  EXPECT_NE(end.code, 0) << "past the last record";
  EXPECT_TRUE(end.body.empty()) << "a failed read answers no body, also with a bookmark asked for";
  EXPECT_EQ(transport.Send(s, 0x313, Filer([&](TqrWriter& w) {
              w.WriteInteger(ch); w.WriteInteger(int64_t(B)); w.WriteListBegin();
              w.Write(bookmark.data(), B); w.WriteListEnd(); })).code, 0);
  EXPECT_EQ(transport.Send(s, 0x313, Filer([&](TqrWriter& w) {
              w.WriteInteger(ch); w.WriteInteger(int64_t(1) << 20); w.WriteListBegin();
              w.Write(bookmark.data(), B); w.WriteListEnd(); })).code, qrErrInvalidParameter)
      << "a bookmark size past the body";
  // The announced size and the bytes in each block are separate parameters, so the test can build
  // a bookmark that is honestly too short and one whose size claims more than the body holds.
  auto compare = [&](int64_t size, int32_t blockBytes) {
    return transport.Send(s, 0x312, Filer([&](TqrWriter& w) {
      w.WriteInteger(ch); w.WriteInteger(size);
      for (int i = 0; i < 2; ++i) { w.WriteListBegin(); w.Write(bookmark.data(), blockBytes); w.WriteListEnd(); }
    }));
  };
  auto same = compare(B, B);
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.body, std::vector<uint8_t>{0}) << "a bookmark equals itself";
  EXPECT_EQ(compare(B - 1, B - 1).code, qrErrInvalidParameter) << "bookmarks shorter than the index's";
  EXPECT_EQ(compare(int64_t(B) * 4, B).code, qrErrInvalidParameter) << "a size past the body";
  // The key-comparison header ends at 22, with the first key's length at 12. A length of 1000
  // points far past this 22-byte body.
  std::vector<uint8_t> keys = U32Body({cur}, 18);
  qrPutLE32(keys.data() + 12, 1000);
  EXPECT_EQ(transport.Send(s, 0x377, keys).code, qrErrInvalidParameter) << "a key length past the body";
  // The cursor was sent back to the saved bookmark above, so asking for its bookmark must give the
  // same bytes again.
  auto bm = transport.Send(s, 0x311, U32Body({cur, uint32_t(B)}));
  EXPECT_EQ(bm.code, 0);
  EXPECT_EQ(bm.body, bookmark);
  EXPECT_EQ(transport.Send(s, 0x311, U32Body({cur, 0x7FFFFFFFu})).code, qrErrInvalidParameter)
      << "a bookmark reply of 2 GiB is never made";
  auto index2 = transport.Send(s, 0x372, U32Body({cur}));
  EXPECT_EQ(index2.code, 0);
  EXPECT_EQ(index2.body.size(), 4u);
  // The word after the handle is the record's size as two bytes, low byte first. The reply is the
  // deleted record, so the client sees what was removed without a separate read.
  auto del = transport.Send(s, 0x333, [&] { auto b = U32Body({cur}, 2); b[4] = uint8_t(L); b[5] = uint8_t(L >> 8); return b; }());
  EXPECT_EQ(del.code, 0);
  ASSERT_EQ(del.body.size(), size_t(L));
  EXPECT_EQ(IdOf(del.body), 7) << "the record as it was";

  // A range set answers two parts, the range's code and the repositioning's;
  // a key shorter than a record is refused before the engine reads it.
  auto rangeBody = [&](uint32_t handle, int32_t startLength, int32_t bodyKeyBytes) {
    std::vector<uint8_t> b(32 + size_t(bodyKeyBytes), 0);
    qrPutLE32(b.data(), handle);
    qrPutLE32(b.data() + 4, 1);
    qrPutLE32(b.data() + 12, uint32_t(startLength));
    b[16] = 1;
    return b;
  };
  struct RangeCase {
    const char* what;
    std::vector<uint8_t> body;
    int32_t range, begin;
  };
  // In all three cases the outer code is 0 and the failures sit inside the parts. A refused range
  // still repositions the cursor, so the short key pairs an error with a 0; a stale handle fails
  // in both parts.
  const RangeCase ranges[] = {
      {"no keys", rangeBody(cur, 0, 0), 0, 0},
      {"a key one byte short of a record", rangeBody(cur, L - 1, L - 1), qrErrInvalidParameter, 0},
      {"a stale cursor", rangeBody(cur + 1000, 0, 0), qrErrInvalidHandle, qrErrInvalidHandle},
  };
  for (const RangeCase& rc : ranges) {
    auto r = transport.Send(s, 0x376, rc.body);
    EXPECT_EQ(r.code, 0) << rc.what;
    EXPECT_EQ(r.id, qrCompoundMessageId) << rc.what;
    // Two parts without data are two 12-byte headers. The range's code is therefore at 8 and the
    // repositioning's at 20.
    ASSERT_EQ(r.body.size(), 24u) << rc.what;
    EXPECT_EQ(qrGetLE32(r.body.data()), 0x376u);
    EXPECT_EQ(int32_t(qrGetLE32(r.body.data() + 8)), rc.range) << rc.what;
    EXPECT_EQ(qrGetLE32(r.body.data() + 12), 0x301u);
    EXPECT_EQ(int32_t(qrGetLE32(r.body.data() + 20)), rc.begin) << rc.what;
  }
  // Here the length does not even fit the body, so the request fails in decoding and is answered
  // as a plain error without parts. The short key above was announced truthfully and got as far as
  // the compound reply.
  auto past = transport.Send(s, 0x376, rangeBody(cur, 1000, 4));
  EXPECT_EQ(past.code, qrErrInvalidParameter) << "a key length past the body";
  EXPECT_NE(past.id, qrCompoundMessageId);
  // The fixed part of this message ends at 14, which leaves two bytes for a key that should be a
  // whole record.
  std::vector<uint8_t> shortKey = U32Body({cur}, 10 + 2);
  EXPECT_EQ(transport.Send(s, 0x373, shortKey).code, qrErrInvalidParameter) << "two key bytes for a record";

  // The packed messages answering a number; a duplicate is a cursor of its own.
  EXPECT_EQ(transport.Send(s, 0x316, U32Body({cur}, 1)).body.size(), 4u);
  EXPECT_EQ(transport.Send(s, 0x341, U32Body({cur}, 1)).body.size(), 1u);
  EXPECT_EQ(transport.Send(s, 0x341, [&] { auto b = U32Body({cur}, 1); b[4] = 3; return b; }()).code,
            qrErrInvalidParameter) << "a lock type out of range";
  EXPECT_EQ(transport.Send(s, 0x302, U32Body({cur, cur})).code, 0);
  EXPECT_EQ(transport.Send(s, 0x302, U32Body({cur, db})).code, qrErrInvalidHandle) << "a database is no cursor";
  // The byte after the handle is the open mode. The reply leads with the duplicate's own handle,
  // and closing it must leave the original open, which the close of `cur` afterwards confirms.
  auto dup = transport.Send(s, 0x3C1, [&] { auto b = U32Body({cur}, 1); b[4] = omReadOnly; return b; }());
  ASSERT_EQ(dup.code, 0);
  ASSERT_EQ(dup.body.size(), 8u);
  EXPECT_NE(Handle(dup.body), cur);
  EXPECT_EQ(transport.Send(s, 0x3FF, U32Body({Handle(dup.body)})).code, 0);

  EXPECT_EQ(transport.Send(s, 0x3FF, U32Body({cur})).code, 0);
  EXPECT_EQ(transport.Send(s, 0x301, U32Body({cur})).code, qrErrInvalidHandle) << "closed";
}

// The reads, changes, key comparisons and range sets log the frame every
// cursor handler shares, then the parts of their compound replies; a
// failed lookup or a refused size ends at its error line.
// A record sent for insert or modify is input down to its BLOB fields: a
// client that reads record 1 and sends it back under a new key, or sends a
// number no BLOB has, is refused and the table keeps its one record.
TEST_F(CommandHandlerTest, RecordsSentWithAnotherRecordsBlobAreRefused) {
  // The Data field holds a BLOB number inside the record. The test inserts one record with a
  // number it really owns, then sends the same bytes back under another key and with an invented
  // number.
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("B", {{"Id", TqrFieldType::qrtInt32}, {"Data", TqrFieldType::qrtBlob}});
  TqrAbstractCursor* cursor = nullptr;
  const uint32_t cur = OpenCursor(s, db, "B", &cursor);
  ASSERT_NE(cursor, nullptr);
  TqrFieldsDescriptor& fields = *cursor->GetTableDescriptor()->GetFieldsDescriptor();
  const int32_t L = RecordLengthOf(cursor);
  std::vector<uint8_t> record(static_cast<size_t>(L));
  fields.InitRecord(record.data());
  fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t(1)));
  // The BLOB is created and filled through the cursor before the record that refers to it exists;
  // the first argument is the field's index. Only the number goes into the record.
  uint64_t blob = 0;
  ASSERT_EQ(cursor->BlobCreate(1, blob), 0);
  ASSERT_EQ(cursor->BlobWrite(1, blob, 0, 3, "one"), 0);
  // The field starts out null after InitRecord. Clearing the flag makes the number count, and the
  // number is then written straight into the field's eight bytes in the record.
  fields.SetFieldNull(1, record.data(), false);
  qrPutLE64(fields.GetFieldPointer(1, record.data()), blob);
  // Insert and modify differ only in their second value: a lock type as an integer for 0x331, a
  // Boolean for 0x332. The final 0 asks for no bookmark.
  auto send = [&](uint32_t id, const std::vector<uint8_t>& rec) {
    return transport.Send(s, id, Filer([&](TqrWriter& w) {
      w.WriteInteger(static_cast<int32_t>(cur));
      if (id == 0x331) w.WriteInteger(0);
      else w.WriteBoolean(true);
      w.WriteInteger(L); w.WriteListBegin(); w.Write(rec.data(), L); w.WriteListEnd(); w.WriteInteger(0); }));
  };
  ASSERT_EQ(send(0x331, record).code, 0);
  // Taken after the insert succeeded, so the number in the copy belongs to a stored record.
  // Changing only the Id isolates the rule that a BLOB may not be shared with a new record.
  std::vector<uint8_t> copy = record;
  fields.SetFieldFromVariant(copy.data(), 0, Variant(int32_t(2)));
  EXPECT_EQ(send(0x331, copy).code, qrErrInvalidParameter) << "record 1's BLOB under a new key";
  qrPutLE64(fields.GetFieldPointer(1, copy.data()), 33214047251857408ull);
  EXPECT_EQ(send(0x331, copy).code, qrErrInvalidParameter) << "a number no BLOB has";
  EXPECT_EQ(send(0x332, copy).code, qrErrInvalidParameter) << "a modify to a number no BLOB has";
  // The control case: the same modify message passes when the number is the record's own, so the
  // refusals are about the number and not about modifying BLOB records.
  EXPECT_EQ(send(0x332, record).code, 0) << "a modify keeping the record's own BLOB";
  int64_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(CommandHandlerTest, CursorRecordLogLinesAreExact) {
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("T");
  TqrAbstractCursor* cursor = nullptr;
  const uint32_t cur = OpenCursor(s, db, "T", &cursor);
  ASSERT_NE(cursor, nullptr);
  const int32_t L = RecordLengthOf(cursor), B = BookmarkSizeOf(cursor);
  // A handle that is not open. It is used to show how far a log block gets when the cursor cannot
  // be found.
  const uint32_t stale = cur + 1000;
  std::vector<uint8_t> record(static_cast<size_t>(L), 0);
  cursor->GetTableDescriptor()->GetFieldsDescriptor()->SetFieldFromVariant(record.data(), 0, Variant(int32_t(5)));
  auto hex = [](const uint8_t* p, size_t n) {
    std::string text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02X", p[i]);
      text += b;
    }
    return text;
  };
  auto insert = [&](uint32_t handle) {
    return Filer([&](TqrWriter& w) {
      w.WriteInteger(static_cast<int32_t>(handle)); w.WriteInteger(0); w.WriteInteger(L); w.WriteListBegin();
      w.Write(record.data(), L); w.WriteListEnd(); w.WriteInteger(B); });
  };
  // The table has no index of its own: a read by key is refused, here by
  // the handler for a body without a key.
  auto forKey = [&](uint32_t handle, bool withKey) {
    // The header has 19 bytes: field count at 4, part length at 8, the flags for first match and
    // first call at 12 and 13, the record size at 14, the bookmark size at 16 and the direct-key
    // flag at 18. Only the low byte of each size is set, so L and B have to stay below 256.
    // Without the key the body ends at the header.
    auto b = U32Body({handle, 1, 0}, 7);
    b[12] = 1; b[13] = 1; b[14] = uint8_t(L); b[16] = uint8_t(B);
    if (withKey) b.insert(b.end(), record.begin(), record.end());
    return b;
  };
  // The first key is the whole record with its length at 12; the second has its length at 17 and
  // consists of zero bytes. Both follow the 22-byte header one after the other, so a second length
  // of 2 is true to the body but too short for a record.
  auto compareKeys = [&](uint32_t handle, int32_t length2) {
    auto b = U32Body({handle, 1, 0, uint32_t(L)}, 6);
    qrPutLE32(b.data() + 17, uint32_t(length2));
    b.insert(b.end(), record.begin(), record.end());
    b.insert(b.end(), size_t(length2), 0);
    return b;
  };
  // One start key of a full record, inclusive, after the 32-byte header. The second key's fields
  // remain zero, which the log shows as counts of 0 and False.
  auto range = [&](uint32_t handle) {
    auto b = U32Body({handle, 1, 0, uint32_t(L)}, 16);
    b[16] = 1;
    b.insert(b.end(), record.begin(), record.end());
    return b;
  };
  // Attached after the setup, so that the list starts with the first insert.
  handler.SetEventLog(log.get());
  handler.SetEventLogEnabled(true);
  auto ins = transport.Send(s, 0x331, insert(cur));
  ASSERT_EQ(ins.code, 0);
  ASSERT_EQ(ins.body.size(), size_t(L + B + 36));
  // The bookmark is the last part of the insert's reply and begins at 36 + L, after three 12-byte
  // headers and the record. The later read has to log the same one, since it returns the record
  // just inserted.
  const std::string bookmark = "  Bookmark=" + hex(ins.body.data() + 36 + L, size_t(B));
  EXPECT_EQ(transport.Send(s, 0x331, insert(stale)).code, qrErrInvalidHandle);
  EXPECT_EQ(transport.Send(s, 0x321, ReadBody(cur, uint16_t(L), uint16_t(B))).code, 0);
  EXPECT_EQ(transport.Send(s, 0x321, ReadBody(cur, uint16_t(L + 1), 0)).code, qrErrInvalidParameter);
  EXPECT_EQ(transport.Send(s, 0x374, forKey(cur, false)).code, qrErrInvalidParameter);
  EXPECT_EQ(transport.Send(s, 0x374, forKey(stale, true)).code, qrErrInvalidHandle);
  auto same = transport.Send(s, 0x377, compareKeys(cur, L));
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.body, std::vector<uint8_t>{0});
  EXPECT_EQ(transport.Send(s, 0x377, compareKeys(cur, 2)).code, qrErrInvalidParameter);
  EXPECT_EQ(transport.Send(s, 0x376, range(cur)).code, 0);
  // The stale handle still answers 0 here: the error is in the parts of the reply, and the log
  // shows it twice, once for the range and once for the repositioning.
  EXPECT_EQ(transport.Send(s, 0x376, range(stale)).code, 0);

  char text[16];
  std::snprintf(text, sizeof text, "%X", s);
  const std::string sid = std::string("  SessionID [") + text + "]";
  std::snprintf(text, sizeof text, "%X", cur);
  const std::string cid = std::string("  CursorID  [") + text + "]";
  std::snprintf(text, sizeof text, "%X", stale);
  const std::string gone = std::string("  CursorID  [") + text + "]";
  // The table has one field, so a dump is the line of bytes and a single field line.
  const std::string dump = "  Record=" + hex(record.data(), record.size()), field = "    Field #0 \"Id\" qrtInt32 [5]";
  const std::string l = std::to_string(L), b = std::to_string(B);
  // The codes are logged in hex: $2702 is 9986, the code of a refused body.
  const std::string invalidHandle = "*ERROR* $2706 [Invalid handle to the function.]",
                    invalidParameter = "*ERROR* $2702 [Invalid parameter.]";
  // Each block is the request's name, the handles and fields, then the result. A part of a
  // compound reply has its own name with "(multipart)" and its own result line. With the stale
  // handle, the insert dumps only the raw bytes, as there is no cursor to name the fields.
  // CursorCompareKeys ends after its fields, for the refused comparison as well as for the one
  // that succeeds.
  const std::vector<std::string> expected = {
      "CursorRecordInsert", sid, cid, "  LockType  [ltNoLock]", "  RecSize   [" + l + "]", "  BMSize    [" + b + "]",
      dump, field, "-OK-", "CursorRecordGet (multipart)", "-OK-", dump, field, "CursorGetBookmark (multipart)", "-OK-",
      bookmark,
      "CursorRecordInsert", sid, gone, "  LockType  [ltNoLock]", "  RecSize   [" + l + "]", "  BMSize    [" + b + "]",
      dump, invalidHandle,
      "CursorRecordGet", sid, cid, "  LockType  [ltNoLock]", "  RecordSize[" + l + "]", "  BookmkSize[" + b + "]",
      "-OK-", dump, field, "CursorGetBookmark (multipart)", "-OK-", bookmark,
      "CursorRecordGet", sid, cid, "  LockType  [ltNoLock]", "  RecordSize[" + std::to_string(L + 1) + "]",
      "  BookmkSize[0]", invalidParameter,
      "CursorRecordGetForKey", sid, cid, "  FldCount  [1]", "  PartLen   [0]", "  MatchFirst[True]",
      "  FirstCall [True]", "  RecordSize[" + l + "]", "  BookmkSize[" + b + "]", "  DirectKey [False]",
      invalidParameter,
      "CursorRecordGetForKey", sid, gone, "  FldCount  [1]", "  PartLen   [0]", "  MatchFirst[True]",
      "  FirstCall [True]", "  RecordSize[" + l + "]", "  BookmkSize[" + b + "]", "  DirectKey [False]", invalidHandle,
      "CursorCompareKeys", sid, cid, "  FldCount  [1]", "  PartLen   [0]", "  KeyLen1   [" + l + "]",
      "  DirectKey1[False]", "  KeyLen2   [" + l + "]", "  DirectKey2[False]",
      "CursorCompareKeys", sid, cid, "  FldCount  [1]", "  PartLen   [0]", "  KeyLen1   [" + l + "]",
      "  DirectKey1[False]", "  KeyLen2   [2]", "  DirectKey2[False]",
      "CursorRangeSet", sid, cid, "  FldCount1 [1]", "  PartLen1  [0]", "  KeyLen1   [" + l + "]", "  KeyIncl1  [True]",
      "  DirectKey1[False]", "  FldCount2 [0]", "  PartLen2  [0]", "  KeyLen2   [0]", "  KeyIncl2  [False]",
      "  DirectKey2[False]", "-OK-", "CursorSetToBegin (multipart)", "-OK-",
      "CursorRangeSet", sid, gone, "  FldCount1 [1]", "  PartLen1  [0]", "  KeyLen1   [" + l + "]", "  KeyIncl1  [True]",
      "  DirectKey1[False]", "  FldCount2 [0]", "  PartLen2  [0]", "  KeyLen2   [0]", "  KeyIncl2  [False]",
      "  DirectKey2[False]", invalidHandle, "CursorSetToBegin (multipart)", invalidHandle,
  };
  EXPECT_EQ(log->lines, expected);
}

// BLOB bodies whose lengths and offsets do not fit what is there are
// refused before the cursor is asked; a read answers what it read.
TEST_F(CommandHandlerTest, BlobBodiesAreCheckedAgainstTheirLengths) {
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("F");
  const int32_t ch = static_cast<int32_t>(OpenCursor(s, db, "F", nullptr, 0x231));
  ASSERT_NE(ch, 0);
  // The announced length and the number of bytes sent are separate, so a write can promise more
  // than it brings: write(0, 5, 4) announces five and sends four.
  auto write = [&](int32_t offset, int32_t length, size_t bytes) {
    return transport.Send(s, 0x896, Filer([&](TqrWriter& w) {
      w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1)); w.WriteInteger(offset); w.WriteInteger(length);
      std::vector<uint8_t> data(bytes, 'x');
      if (bytes) w.Write(data.data(), int32_t(bytes)); }));
  };
  auto read = [&](int32_t offset, int32_t length) {
    return transport.Send(s, 0x895, Filer([&](TqrWriter& w) {
      w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1)); w.WriteInteger(offset); w.WriteInteger(length);
      w.WriteBoolean(false); }));
  };
  struct Case {
    const char* what;
    int32_t code;
  };
  // The requests are sent while this array is being filled; the loop below only compares the codes
  // already received.
  const Case cases[] = {
      {"a write longer than its body", write(0, 5, 4).code},
      {"a write of a negative length", write(0, -1, 0).code},
      {"a write at a negative offset", write(-1, 4, 4).code},
      {"a read at a negative offset", read(-1, 4).code},
      {"a read of a negative length", read(0, -4).code},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, qrErrInvalidParameter) << c.what;
  // A read of 2 GiB - 1 is not allocated up front: the BLOB's answer comes back.
  auto big = read(0, INT32_MAX);
  EXPECT_NE(big.code, 0) << "field 0 of F holds no BLOB";
  EXPECT_TRUE(big.body.empty());
}

// The first generation's BLOB messages name no field: a read answers its
// count and then only the bytes it read, sized by what the BLOB held.
TEST_F(CommandHandlerTest, FirstGenerationBlobMessagesAnswerWhatTheyRead) {
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("F");
  const uint32_t cur = OpenCursor(s, db, "F", nullptr, 0x231);
  ASSERT_NE(cur, 0u);
  // The new BLOB's number comes back as eight raw bytes and goes into each body below. The cursor
  // was opened through the packed message, like the BLOB messages of this generation.
  auto made = transport.Send(s, 0x391, U32Body({cur}));
  ASSERT_EQ(made.code, 0);
  ASSERT_EQ(made.body.size(), 8u);
  const uint64_t blob = qrGetLE64(made.body.data());
  // BLOB number at 4, then two int32 values at 12 and 16.
  auto body = [&](size_t size, int32_t a, int32_t b) {
    std::vector<uint8_t> v(size, 0);
    qrPutLE32(v.data(), cur);
    qrPutLE64(v.data() + 4, blob);
    if (size >= 16) qrPutLE32(v.data() + 12, uint32_t(a));
    if (size >= 20) qrPutLE32(v.data() + 16, uint32_t(b));
    return v;
  };
  auto write = body(20, 0, 5);
  write.insert(write.end(), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(transport.Send(s, 0x396, write).code, 0);
  // The form of a read's reply: the count as a little-endian word, then just that many bytes. An
  // empty list gives the four zero bytes of a read at the end.
  auto counted = [](std::initializer_list<uint8_t> data) {
    std::vector<uint8_t> v(4);
    qrPutLE32(v.data(), uint32_t(data.size()));
    v.insert(v.end(), data);
    return v;
  };
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint8_t> body;
    int32_t code;
    std::vector<uint8_t> reply;
  };
  // The cases run in order on one BLOB holding "hello" and build on each other: the reads need all
  // five bytes, the truncate leaves "he" so that the next length is 2, and the delete comes before
  // the final read. A read of 100 bytes from offset 3 returns the count 2 and "lo".
  const Case cases[] = {
      {"a read within", 0x395, body(20, 1, 3), 0, counted({'e', 'l', 'l'})},
      {"a read past the end: the shorter count", 0x395, body(20, 3, 100), 0, counted({'l', 'o'})},
      {"a read at the end: count 0", 0x395, body(20, 5, 4), 0, counted({})},
      {"a read of 2 GiB - 1: what is there", 0x395, body(20, 0, INT32_MAX), 0, counted({'h', 'e', 'l', 'l', 'o'})},
      {"the length", 0x398, body(12, 0, 0), 0, {5, 0, 0, 0}},
      {"the length with ReadOrg", 0x39A, [&] { auto b = body(13, 0, 0); b[12] = 1; return b; }(), 0, {5, 0, 0, 0}},
      {"a write longer than its body", 0x396, body(20, 0, 9), qrErrInvalidParameter, {}},
      {"a read at a negative offset", 0x395, body(20, -1, 2), qrErrInvalidParameter, {}},
      {"a read of a short body", 0x395, body(16, 0, 0), qrErrInvalidParameter, {}},
      {"a truncate to 2", 0x397, body(16, 2, 0), 0, {}},
      {"the length after it", 0x398, body(12, 0, 0), 0, {2, 0, 0, 0}},
      {"a delete", 0x393, body(12, 0, 0), 0, {}},
      {"a read of a deleted BLOB", 0x395, body(20, 0, 2), qrErrInvalidBlobHandle, {}},
  };
  for (const Case& c : cases) {
    auto r = transport.Send(s, c.id, c.body);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
}

// Filters by wire id: ids are checked against the cursor's table before the
// cursor is asked, removing by id 0 takes them all, and the table forgets a
// cursor when it closes and a session when it ends.
TEST_F(CommandHandlerTest, FilterIdsAreCheckedAndForgotten) {
  // Two cursors on the same table are used, so that a filter id that is valid on one can be tried
  // on the other.
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  BuildTable("F");
  TqrAbstractCursor* live = nullptr;
  const uint32_t cur = OpenCursor(s, db, "F", &live, 0x231), other = OpenCursor(s, db, "F", nullptr, 0x231);
  ASSERT_NE(live, nullptr);
  // The records go in through the engine's cursor with the Ids 1, 2 and 3, so a filter's effect
  // can be read from the record count.
  for (int32_t id : {1, 2, 3}) {
    std::vector<uint8_t> rec(size_t(RecordLengthOf(live)), 0);
    live->GetTableDescriptor()->GetFieldsDescriptor()->SetFieldFromVariant(rec.data(), 0, Variant(id));
    ASSERT_EQ(live->RecordInsert(qrltNoLock, rec.data()), 0);
  }
  // The body is the handle followed directly by the descriptor's stream. On success the reply is a
  // four-byte id, which the later requests use.
  auto add = [&](uint32_t c, int32_t limit) {
    auto b = U32Body({c});
    const auto d = GreaterFilterStream(limit);
    b.insert(b.end(), d.begin(), d.end());
    return transport.Send(s, 0x361, b);
  };
  // -1 stands for a reply without a count, which no real count can equal.
  auto count = [&] {
    auto r = transport.Send(s, 0x3D1, U32Body({cur}));
    return r.body.size() == 4 ? int32_t(qrGetLE32(r.body.data())) : -1;
  };
  auto a = add(cur, 1), b = add(cur, 2);
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  ASSERT_EQ(a.body.size(), 4u);
  const uint32_t idA = qrGetLE32(a.body.data()), idB = qrGetLE32(b.body.data());
  EXPECT_NE(idA, idB);
  EXPECT_EQ(transport.Send(s, 0x363, U32Body({cur, idB})).code, 0);
  EXPECT_EQ(count(), 1) << "Id > 2 active";
  struct Case {
    const char* what;
    uint32_t id;
    uint32_t cursor;
    uint32_t filter;
    int32_t code;
  };
  // The order matters: A is removed and then used again to show that its id is gone. 0xFFFFFFFF is
  // a marker of this table for a body without the filter id; the loop then sends the four bytes of
  // the handle alone.
  const Case cases[] = {
      {"an id never given", 0x363, cur, 77, qrErrInvalidFilterHandle},
      {"another cursor's id", 0x363, other, idA, qrErrInvalidFilterHandle},
      {"a record id as a key filter id", 0x36B, cur, idA, qrErrInvalidFilterHandle},
      {"a short body", 0x364, cur, 0xFFFFFFFF, qrErrInvalidParameter},
      {"deactivate B", 0x364, cur, idB, 0},
      {"remove A", 0x365, cur, idA, 0},
      {"A again", 0x363, cur, idA, qrErrInvalidFilterHandle},
  };
  for (const Case& c : cases) {
    auto body = c.filter == 0xFFFFFFFF ? U32Body({c.cursor}) : U32Body({c.cursor, c.filter});
    EXPECT_EQ(transport.Send(s, c.id, body).code, c.code) << c.what;
  }
  // With B deactivated and A removed, the three records are visible again. One id is still
  // registered, B's, because deactivating a filter does not remove it.
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(handler.FilterIdCount(), 1u);
  EXPECT_EQ(transport.Send(s, 0x365, U32Body({cur, 0})).code, 0) << "all of them";
  EXPECT_EQ(handler.FilterIdCount(), 0u);
  // One filter on each of the two cursors. Closing the first must drop only its own id, and ending
  // the session the other, although neither filter was removed by a message.
  ASSERT_EQ(add(cur, 0).code, 0);
  ASSERT_EQ(add(other, 0).code, 0);
  EXPECT_EQ(transport.Send(s, 0x3FF, U32Body({cur})).code, 0);
  EXPECT_EQ(handler.FilterIdCount(), 1u) << "the closed cursor's went with it";
  EXPECT_EQ(handler.RemoveSession(transport, s), 0);
  EXPECT_EQ(handler.FilterIdCount(), 0u) << "the session's went with it";
}

// Statements: the execution reply leads with the cursor's handle; direct
// execution answers the stage and one section per stage reached, the
// output values in the form the client reads when it asked for them.
TEST_F(CommandHandlerTest, StatementsAnswerTheirStreamsAndSections) {
  DictionaryClasses classes;
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  const int32_t h = static_cast<int32_t>(db);
  BuildTable("F");
  // The reply is the statement's handle, which the prepare, execute and free messages below carry
  // first. It stays the same when another text is prepared.
  auto alloc = transport.Send(s, 0x241, U32Body({db, 1000}));
  ASSERT_EQ(alloc.code, 0);
  ASSERT_EQ(alloc.body.size(), 4u);
  const uint32_t st = Handle(alloc.body);
  auto prepare = [&](const std::u16string& text) {
    return transport.Send(s, 0x401, Filer([&](TqrWriter& w) { w.WriteInteger(int32_t(st)); w.WriteWideString(text); }));
  };
  // The single byte after the handle is the open mode for the result cursor.
  auto exec = [&] { auto b = U32Body({st}, 1); b[4] = 2; return transport.Send(s, 0x402, b); };
  EXPECT_EQ(exec().code, qrErrNotSupported) << "not prepared";
  ASSERT_EQ(prepare(u"SELECT * FROM F").code, 0);
  auto rs = exec();
  ASSERT_EQ(rs.code, 0);
  // A result set's reply starts with the cursor's handle as a raw word and more follows it. The
  // handle is then used in an ordinary cursor message to prove that it is registered with the
  // session.
  ASSERT_GT(rs.body.size(), 9u);
  const uint32_t cur = Handle(rs.body);
  EXPECT_EQ(transport.Send(s, 0x3D1, U32Body({cur})).code, 0) << "the handle names a live cursor";
  ASSERT_EQ(prepare(u"no result").code, 0);
  auto none = exec();
  // This statement yields no cursor, so a client has to test the first word before using it as a
  // handle.
  EXPECT_EQ(none.code, 0);
  // The zero handle, rows affected, rows read and no log lines.
  EXPECT_EQ(none.body, std::vector<uint8_t>(16, 0));

  // Direct execution with a parameter list of version 2 and 3.
  auto direct = [&](const std::u16string& text, int32_t version) {
    // The version decides whether parameter values come back: 2 sends none and 3 adds the output
    // section. The parameter itself is the same in both, so the replies can be compared.
    return transport.Send(s, 0x242, Filer([&](TqrWriter& w) {
      w.WriteInteger(h); w.WriteInteger(1000); w.WriteWideString(text); w.WriteInteger(1); w.WriteInteger(version);
      w.WriteString("P"); w.WriteInteger(3); w.WriteInteger(3); w.WriteInteger(2);
      w.WriteListBegin(); w.Write("ab", 2); w.WriteListEnd(); w.WriteInteger(0); }));
  };
  // The sections after the stage byte: their lengths.
  auto sections = [](const std::vector<uint8_t>& b) {
    // Walks the reply from the byte after the stage: a length word, then that many bytes, and on
    // to the next. A section of length 4 at offset 1 puts the next one at 9. Ending exactly at the
    // body's size shows that no section is cut and nothing trails behind.
    std::vector<uint32_t> lengths;
    size_t at = 1;
    while (at + 4 <= b.size()) {
      lengths.push_back(qrGetLE32(b.data() + at));
      at += 4 + lengths.back();
    }
    EXPECT_EQ(at, b.size()) << "sections end with the body";
    return lengths;
  };
  auto two = direct(u"select * from F", 2);
  EXPECT_EQ(two.code, 0);
  ASSERT_FALSE(two.body.empty());
  EXPECT_EQ(two.body[0], 4) << "no values asked back";
  EXPECT_EQ(sections(two.body).size(), 3u);
  auto three = direct(u"select * from F", 3);
  EXPECT_EQ(three.code, 0);
  ASSERT_FALSE(three.body.empty());
  EXPECT_EQ(three.body[0], 5);
  const auto lengths = sections(three.body);
  ASSERT_EQ(lengths.size(), 4u);
  // The output section: count 1, field type 3, length 2, [ab].
  const std::vector<uint8_t> output(three.body.end() - lengths[3], three.body.end());
  EXPECT_EQ(output, Filer([](TqrWriter& w) { w.WriteInteger(1); w.WriteInteger(3); w.WriteInteger(2);
                                             w.WriteListBegin(); w.Write("ab", 2); w.WriteListEnd(); }));
  // The table is looked up during execution, so the stage byte says 3 and the sections up to that
  // stage are still sent with the error.
  auto missing = direct(u"select * from Nope", 3);
  EXPECT_EQ(missing.code, qrErrNoSuchTable);
  ASSERT_FALSE(missing.body.empty());
  EXPECT_EQ(missing.body[0], 3) << "execution tried";
  EXPECT_EQ(sections(missing.body).size(), 3u);
  // A parameter value longer than the body is refused before anything runs.
  auto bad = Filer([&](TqrWriter& w) {
    w.WriteInteger(h); w.WriteInteger(1000); w.WriteWideString(u"select * from F"); w.WriteInteger(1);
    w.WriteInteger(2); w.WriteString("P"); w.WriteInteger(1); w.WriteInteger(3); w.WriteInteger(5000);
    w.WriteListBegin(); w.Write("ab", 2); w.WriteListEnd(); w.WriteInteger(0); });
  EXPECT_EQ(transport.Send(s, 0x242, bad).code, qrErrInvalidParameter);
  EXPECT_EQ(transport.Send(s, 0x4FF, U32Body({st})).code, 0);
  EXPECT_EQ(transport.Send(s, 0x402, [&] { auto b = U32Body({st}, 1); return b; }()).code, qrErrInvalidHandle);
}

// Restructure and add-index carry their descriptors in the body: the mapping
// of a first-generation list decides what is copied ("Amount=Total" fills
// Amount from Total, a bare "Notes" and an unnamed Id get no value), a second-
// generation body without a mapping asks for the default one, and without the
// mapping library's stream functions the restructure is refused before the
// table is touched.  An add-index without its leading password and flag adds
// an index that does not become the default.
TEST_F(CommandHandlerTest, RestructureAndAddIndexCarryTheirDescriptors) {
  // The mapping subsystem registers the stream functions that a restructure body needs. The table
  // is built under this same start, so no separate DictionaryClasses is held here.
  EngineStartup startup{Subsystem::Mapping};
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  const int32_t h = static_cast<int32_t>(db);
  BuildTable("R", {{"Id", TqrFieldType::qrtInt32}, {"Total", TqrFieldType::qrtInt32}});
  // A second session, opened on the engine itself, looks at the table between the wire requests
  // without depending on the messages under test.
  TqrAbstractSession* own = nullptr;
  ASSERT_EQ(engine->SessionOpen(own, "", "", "", 0), 0);
  TqrAbstractDatabase* d = nullptr;
  ASSERT_EQ(own->DatabaseOpen(d, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
  // The value of the named field of R's only record (null: INT32_MIN).
  auto valueOf = [&](const char* field) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(d->CursorOpen(c, "R", "", omReadOnly, smShared, 0, false), 0);
    if (c == nullptr) return 0;
    TqrFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    EXPECT_EQ(c->RecordGetNext(qrltNoLock, record.data()), 0);
    Variant v;
    fields->GetFieldAsVariant(record.data(), fields->FieldIndex(field), v);
    TqrAbstractServerObject::SafeFree(c);
    return v.IsNull() ? INT32_MIN : v.AsInteger();
  };
  {
    // The only record: Id 1 and Total 7. The 7 is followed through both restructures to see which
    // mapping moved it.
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(d->CursorOpen(c, "R", "", omReadWrite, smShared, 0, false), 0);
    TqrFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetFieldFromVariantByName(record.data(), "Id", Variant(1));
    fields->SetFieldFromVariantByName(record.data(), "Total", Variant(7));
    ASSERT_EQ(c->RecordInsert(qrltNoLock, record.data()), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  const auto listBody = Filer([&](TqrWriter& w) {
    w.WriteInteger(h); w.WriteString("R"); WriteInt32Dictionary(w, {"Id", "Amount", "Notes"});
    w.WriteListBegin(); w.WriteString("Amount=Total"); w.WriteString("Notes"); w.WriteListEnd(); });
  // The second-generation form has a string between the table name and the dictionary, empty here,
  // and it simply ends after the dictionary. The missing mapping is what selects the default one.
  const auto defaultBody = Filer([&](TqrWriter& w) {
    w.WriteInteger(h); w.WriteString("R"); w.WriteString(""); WriteInt32Dictionary(w, {"Id", "Amount"}); });

  // The functions are a global registration, so they are taken out only for the next two requests
  // and put back at once. The checks in between are EXPECTs, which do not leave the test; an
  // ASSERT there could return with the registration still empty for later tests.
  const TqrMapperStreams* streams = qrMapperStreams();
  ASSERT_NE(streams, nullptr) << "the mapping library's start registers its stream functions";
  qrSetMapperStreams(nullptr);
  for (uint32_t id : {0x214u, 0x714u}) {
    auto r = transport.Send(s, id, id == 0x214u ? listBody : defaultBody);
    EXPECT_EQ(r.code, qrErrNotSupported) << std::hex << id;
  }
  qrSetMapperStreams(streams);
  EXPECT_EQ(valueOf("Total"), 7) << "a refused restructure leaves the table";

  auto r = transport.Send(s, 0x214, listBody);
  ASSERT_EQ(r.code, 0);
  // The reply is a task, and the values are read right after it, so the new layout is already in
  // place when the message is answered.
  EXPECT_EQ(r.body.size(), 4u) << "the task's handle";
  EXPECT_EQ(valueOf("Amount"), 7);
  EXPECT_EQ(valueOf("Notes"), INT32_MIN);
  EXPECT_EQ(valueOf("Id"), INT32_MIN) << "a field the list does not name gets no value";
  // By name: Amount keeps its value.
  r = transport.Send(s, 0x714, defaultBody);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.body.size(), 4u);
  EXPECT_EQ(valueOf("Amount"), 7);

  // The layout is read after the restructures, since the index stream has to describe the table as
  // it is now.
  qrOwned<TqrDataDictionary> layout(qrNewDataDictionary());
  ASSERT_EQ(d->TableGetDictionary("R", "", layout.get()), 0);
  const auto index = IndexStream(*layout);
  struct Case {
    bool leading;
    bool makeDefault;
    int32_t code;
  };
  // The first case leaves out the password and the flag, the second sends both. "ByName" exists
  // after the first, so it is dropped before the second adds it again.
  for (const Case& c : {Case{false, false, 0}, Case{true, true, 0}}) {
    if (c.leading) {
      ASSERT_EQ(d->TableDropIndex("R", "", "ByName", 0), 0);
    }
    // The optional pair comes before the database handle, so the handler has to tell a leading
    // string from a leading integer. The index stream is appended raw after the table name.
    auto body = Filer([&](TqrWriter& w) {
      if (c.leading) { w.WriteString(""); w.WriteBoolean(c.makeDefault); }
      w.WriteInteger(h); w.WriteString("R"); });
    body.insert(body.end(), index.begin(), index.end());
    EXPECT_EQ(transport.Send(s, 0x215, body).code, c.code);
    qrOwned<TqrDataDictionary> now(qrNewDataDictionary());
    ASSERT_EQ(d->TableGetDictionary("R", "", now.get()), 0);
    TqrMainIndicesDescriptor* indices = now->GetIndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    TqrIndexDescriptor* added = indices->FindIndex("ByName");
    ASSERT_NE(added, nullptr) << c.makeDefault;
    // The default index is given by number, so the new index is found by name first and its number
    // compared. The one line checks both cases: equal when the flag asked for it, different when
    // it did not.
    EXPECT_EQ(indices->GetDefaultIndex() == added->GetNumber(), c.makeDefault);
  }
  // A descriptor stream cut short is a code, never a read past the body.
  auto cut = Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("R"); });
  cut.insert(cut.end(), index.begin(), index.begin() + static_cast<ptrdiff_t>(index.size() / 2));
  EXPECT_NE(transport.Send(s, 0x215, cut).code, 0);
  TqrAbstractServerObject::SafeFree(own);
}

// Mutated bodies of every served message: each request is answered once
// with some code, and nothing reads outside the body (AddressSanitizer).
TEST_F(CommandHandlerTest, FuzzedBodiesAreAnsweredOnce) {
  DictionaryClasses classes;
  // The mapper descriptors a restructure body carries are read too.
  EngineStartup mapping{Subsystem::Mapping};
  // The handles made here are live and go into the seeds. A body that keeps them intact after
  // mutation reaches the database, cursor or statement and not only the handle check.
  const uint32_t s = Login();
  const uint32_t db = OpenDb(s);
  const int32_t h = static_cast<int32_t>(db);
  BuildTable("F");
  // A live cursor on F with one record, for the cursor messages.
  TqrAbstractCursor* live = nullptr;
  const uint32_t cur = OpenCursor(s, db, "F", &live, 0x231);
  ASSERT_NE(live, nullptr);
  const int32_t L = RecordLengthOf(live);
  const int32_t ch = static_cast<int32_t>(cur);
  std::vector<uint8_t> record(static_cast<size_t>(L), 0);
  // One record, so that reads, deletes and copies have something to work on in the first rounds.
  ASSERT_EQ(live->RecordInsert(qrltNoLock, record.data()), 0);
  auto alloc = transport.Send(s, 0x241, U32Body({db, 1000}));
  ASSERT_EQ(alloc.code, 0);
  const int32_t st = static_cast<int32_t>(Handle(alloc.body));
  // Prepared, so that the execute message in the seeds can run and does not stop at "not
  // prepared".
  ASSERT_EQ(transport.Send(s, 0x401, Filer([&](TqrWriter& w) { w.WriteInteger(st); w.WriteWideString(u"select * from F"); }))
                .code, 0);
  // Each seed is a well-formed or nearly well-formed body, so that a few edits leave enough of it
  // intact to get past decoding. The messages that close a database, cursor or statement, 0x2FF,
  // 0x3FF and 0x4FF, are not in the list, as they would end the handles the other seeds use. A
  // newly served message should get a seed here.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seeds = {
      {0x101, Packed({{0, "A"}, {256, "/p"}}, 512)},
      {0x103, Packed({{0, "A"}, {256, "B"}, {512, "/q"}}, 768)},
      {0x105, Packed({{0, "A"}}, 256)},
      {0x121, Packed({{0, "Path"}, {256, "/mem/f"}}, 518)},
      {0x122, Filer([](TqrWriter& w) { w.WriteString("Path"); w.WriteString("/mem/g"); w.WriteInteger(0);
                                       w.WriteInteger(2); w.WriteInteger(1); w.WriteInteger(0); })},
      {0x131, {1}},
      {0x141, Filer([](TqrWriter& w) { w.WriteString("secret"); })},
      {0x151, U32Body({100})},
      {0x1F4, Filer([](TqrWriter& w) { w.WriteString("N"); w.WriteString("V"); })},
      {0x201, U32Body({db}, 2)},
      {0x202, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteBoolean(true); w.WriteBoolean(false);
                                        w.WriteInteger(2); w.WriteInteger(h); w.WriteInteger(h); })},
      {0x206, U32Body({db})},
      {0x2F0, U32Body({db, 100})},
      {0x2F4, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("N"); w.WriteString("V"); })},
      {0x2F7, Filer([&](TqrWriter& w) { w.WriteInteger(h); })},
      {0x211, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteBoolean(true); w.WriteInteger(0);
                                        w.WriteString(""); w.WriteString("T"); w.WriteListBegin(); w.WriteListEnd(); })},
      {0x214, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("F"); WriteInt32Dictionary(w, {"Id", "N"});
                                        w.WriteListBegin(); w.WriteString("N=Id"); w.WriteString("Id");
                                        w.WriteListEnd(); })},
      {0x714, Filer([&](TqrWriter& w) {
         w.WriteInteger(h); w.WriteString("F"); w.WriteString(""); WriteInt32Dictionary(w, {"Id", "N"});
         qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
         auto* rec = static_cast<TqrRecordMapperDescriptor*>(
             m->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
         rec->AddFieldMapping("Id", "N", TqrDataLossAction::dlaFail);
         m->WriteToWriter(w, 20705); })},
      {0x215, [&] {
         auto b = Filer([&](TqrWriter& w) { w.WriteString(""); w.WriteBoolean(true); w.WriteInteger(h);
                                            w.WriteString("F"); });
         const auto index = IndexStream(*live->GetDictionary());
         b.insert(b.end(), index.begin(), index.end());
         return b; }()},
      {0x217, [&] { auto b = Packed({{4, "A"}, {260, "B"}}, 516); qrPutLE32(b.data(), db); return b; }()},
      {0x221, [&] { auto b = Packed({{4, "A"}}, 260); qrPutLE32(b.data(), db); return b; }()},
      {0x224, Filer([&](TqrWriter& w) { w.WriteString("pw"); w.WriteInteger(h); w.WriteString("T"); })},
      {0x717, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("A"); w.WriteString("B"); w.WriteString(""); })},
      {0x722, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("A"); w.WriteString(""); })},
      {0x223, U32Body({db})},
      {0x251, U32Body({db})},
      {0x216, [&] { auto b = Packed({{4, "T"}, {260, "I"}}, 520); qrPutLE32(b.data(), db); return b; }()},
      {0x716, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString("");
                                        w.WriteString("I"); w.WriteInteger(1); })},
      {0x21B, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString("a"); w.WriteString("b"); })},
      {0x212, [&] { auto b = Packed({{4, "T"}}, 260); qrPutLE32(b.data(), db); return b; }()},
      {0x713, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString("");
                                        w.WriteString("I"); w.WriteInteger(1); })},
      {0x71A, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); })},
      {0x21C, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("T"); w.WriteString(""); w.WriteInteger(h); })},
      {0x501, U32Body({db})},
      {0x502, U32Body({db})},
      {0x5F4, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("N"); w.WriteString("V"); })},
      {0x5FF, U32Body({db})},
      {0x232, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteString("F"); w.WriteString(""); w.WriteInteger(0);
                                        w.WriteInteger(1); w.WriteInteger(0); })},
      {0x301, U32Body({cur})},
      {0x372, U32Body({cur})},
      {0x321, ReadBody(cur, uint16_t(L), 0)},
      {0x322, ReadBody(cur, uint16_t(L), 32)},
      {0x311, U32Body({cur, 32})},
      {0x313, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(int64_t(24)); w.WriteListBegin();
                                        std::vector<uint8_t> b(24, 0); w.Write(b.data(), 24); w.WriteListEnd(); })},
      {0x331, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(L); w.WriteListBegin();
                                        w.Write(record.data(), L); w.WriteListEnd(); w.WriteInteger(24); })},
      {0x332, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteBoolean(true); w.WriteInteger(L);
                                        w.WriteListBegin(); w.Write(record.data(), L); w.WriteListEnd();
                                        w.WriteInteger(0); })},
      {0x333, [&] { auto b = U32Body({cur}, 2); b[4] = uint8_t(L); return b; }()},
      {0x3F4, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteString("N"); w.WriteString("V"); })},
      {0x373, [&] { auto b = U32Body({cur}, 10 + size_t(L)); b[12] = 1; return b; }()},
      {0x317, U32Body({cur, 1}, 1)},
      {0x351, U32Body({cur})},
      {0x371, [&] { auto b = Packed({{4, ""}}, 265); qrPutLE32(b.data(), cur); return b; }()},
      {0x3C2, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteString("pw"); })},
      {0x312, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(int64_t(24)); std::vector<uint8_t> b(24, 0);
                                        for (int i = 0; i < 2; ++i) { w.WriteListBegin(); w.Write(b.data(), 24);
                                                                      w.WriteListEnd(); } })},
      {0x377, [&] { auto b = U32Body({cur}, 18 + 2 * size_t(L)); qrPutLE32(b.data() + 12, uint32_t(L));
                    qrPutLE32(b.data() + 17, uint32_t(L)); return b; }()},
      {0x376, [&] { auto b = U32Body({cur}, 28 + size_t(L)); qrPutLE32(b.data() + 12, uint32_t(L)); return b; }()},
      {0x374, [&] { auto b = U32Body({cur}, 15 + size_t(L)); b[12] = 1; b[13] = 1; b[14] = uint8_t(L);
                    b[16] = 32; return b; }()},
      {0x362, U32Body({cur, 100})},
      {0x3A1, U32Body({cur})},
      {0x381, [&] { auto b = U32Body({cur, 4096}, 1); b[8] = 2; return b; }()},
      {0x385, [&] { auto b = U32Body({cur, 4096, 2}, 1); b[12] = 4; return b; }()},
      {0x382, [&] { auto b = U32Body({cur, 0, 1, uint32_t(L)}); b.insert(b.end(), record.begin(), record.end());
                    return b; }()},
      {0x3A2, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteString("S"); w.WriteInteger(3); w.Write("abc", 3); })},
      {0x3A3, [&] { auto b = Packed({{4, "S"}}, 260); qrPutLE32(b.data(), cur); return b; }()},
      {0x3A4, [&] { auto b = Packed({{4, "S"}}, 260); qrPutLE32(b.data(), cur); return b; }()},
      {0x891, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); })},
      {0x895, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1) << 33);
                                        w.WriteInteger(0); w.WriteInteger(16); w.WriteBoolean(false); })},
      {0x896, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1) << 33);
                                        w.WriteInteger(0); w.WriteInteger(4); w.Write("abcd", 4); })},
      {0x897, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1) << 33);
                                        w.WriteInteger(2); })},
      {0x89A, Filer([&](TqrWriter& w) { w.WriteInteger(ch); w.WriteInteger(0); w.WriteInteger(int64_t(1) << 33);
                                        w.WriteBoolean(true); })},
      {0x383, [&] { auto b = U32Body({cur, cur}, 5); b[8] = 1; return b; }()},
      {0x386, [&] { auto b = U32Body({cur, cur}, 6); b[13] = 1; return b; }()},
      {0x384, U32Body({cur})},
      {0x3B1, U32Body({cur}, 1)},
      {0x3B2, [&] { auto b = U32Body({cur}, 1); b[4] = 2; return b; }()},
      {0x3B3, [&] { auto b = U32Body({cur}, 2); b[4] = 2; b[5] = 1; return b; }()},
      {0x3D1, U32Body({cur})},
      {0x3D3, [&] { auto b = U32Body({cur}, 1); b[4] = 1; return b; }()},
      {0x241, U32Body({db, 100})},
      {0x361, [&] { auto b = U32Body({cur}); const auto d = GreaterFilterStream(0); b.insert(b.end(), d.begin(), d.end());
                    return b; }()},
      {0x363, U32Body({cur, 1})},
      {0x365, U32Body({cur, 0})},
      {0x36B, U32Body({cur, 1})},
      {0x391, U32Body({cur})},
      {0x395, [&] { auto b = U32Body({cur, 1, 0, 0, 16}); return b; }()},
      {0x396, [&] { auto b = U32Body({cur, 1, 0, 0, 4}); b.insert(b.end(), {'a', 'b', 'c', 'd'}); return b; }()},
      {0x397, U32Body({cur, 1, 0, 2})},
      {0x39A, U32Body({cur, 1, 0}, 1)},
      {0x242, Filer([&](TqrWriter& w) { w.WriteInteger(h); w.WriteInteger(100); w.WriteInteger(0);
                                        w.WriteWideString(u"select * from F"); w.WriteInteger(1); w.WriteInteger(3);
                                        w.WriteString("P"); w.WriteInteger(3); w.WriteInteger(3); w.WriteInteger(2);
                                        w.WriteListBegin(); w.Write("ab", 2); w.WriteListEnd(); w.WriteInteger(0); })},
      {0x401, Filer([&](TqrWriter& w) { w.WriteInteger(st); w.WriteInteger(0); w.WriteWideString(u"x"); })},
      {0x402, [&] { auto b = U32Body({uint32_t(st)}, 1); b[4] = 2; return b; }()},
      {0x403, Filer([&](TqrWriter& w) { w.WriteInteger(st); w.WriteInteger(1); w.WriteInteger(2); w.WriteString("P");
                                        w.WriteInteger(1); w.WriteInteger(3); w.WriteInteger(2);
                                        w.WriteListBegin(); w.Write("ab", 2); w.WriteListEnd(); })},
      {0x404, Filer([&](TqrWriter& w) { w.WriteInteger(st); w.WriteInteger(1); w.WriteString("P"); w.WriteInteger(3);
                                        w.WriteInteger(3); })},
      {0x4F4, Filer([&](TqrWriter& w) { w.WriteInteger(st); w.WriteString("N"); w.WriteString("V"); })},
      {0x304, [&] { auto b = U32Body({cur}); const auto d = GreaterFilterStream(0); b.insert(b.end(), d.begin(), d.end());
                    b.push_back(1); return b; }()},
  };
  // The server-information plug-in's messages, through its plug-in handler.
  qrOwned<TqrServerInfoPlugin> info(create<TqrServerInfoPlugin>());
  info->SetName("ServerInfoPlugin");
  info->LinkTo(engine.get());
  qrOwned<TqrServerInfoPluginCommandHandler> infoHandler(create<TqrServerInfoPluginCommandHandler>());
  infoHandler->SetPluginEngine(info.get());
  // Linking hands the handler a raw pointer. The plug-in handler is given its engine plug-in
  // before the link and becomes active after it.
  handler.LinkPlugin(infoHandler.get());
  infoHandler->SetActive(true);
  // Unlinks when the test's scope ends, also when an ASSERT leaves it early. It is declared after
  // the two plug-in objects, so it is destroyed before them, and the fixture's handler, which
  // lives longer than the test body, is not left with a pointer to a freed plug-in.
  struct UnlinkInfo {
    TqrServerCommandHandler& from;
    TqrBasePluginCommandHandler* plugin;
    ~UnlinkInfo() { from.UnlinkPlugin(plugin); }
  } unlinkInfo{handler, infoHandler.get()};
  // These ten ids, 0x1A0 to 0x1A9, are served only through the linked plug-in. 422 and 423 take a
  // plug-in name in a 256-byte slot; the others start from an empty body, which the edits can only
  // lengthen at first.
  for (uint32_t id = 416; id <= 425; ++id)
    seeds.emplace_back(id, id == 422 || id == 423 ? Packed({{0, "ServerInfoPlugin"}}, 256) : std::vector<uint8_t>{});
  const char* scale = std::getenv("QR_FUZZ_SCALE");
  // The default is 150 rounds over all seeds. The environment variable multiplies that, so 4 gives
  // 600. Text that is no number reads as 0 and is raised to 1, so a bad value does not turn the
  // test off.
  const int rounds = 150 * (scale ? std::max(1, std::atoi(scale)) : 1);
  // A fixed seed gives the same sequence in each run of one build, so a failure can be repeated.
  // The numbers are drawn in the order of the seed list; inserting a seed changes the bodies that
  // follow it.
  std::mt19937 rng(4242);
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [id, seed] : seeds) {
      // The edits work on a copy. Each round starts from the intact seed again, so damage does not
      // pile up over the rounds.
      std::vector<uint8_t> b = seed;
      // One to four edits, each of one of four kinds: change a byte, cut the end, append a byte,
      // or overwrite four bytes in a row. The last is aimed at lengths, counts and handles, which
      // a single changed byte seldom makes extreme.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            break;
          case 1:
            // The remainder is below the current size, so the cut removes at least one byte and
            // may leave none. The emptiness check also prevents a division by zero.
            if (!b.empty()) b.resize(rng() % b.size());
            break;
          case 2: b.push_back(static_cast<uint8_t>(rng())); break;
          default:
            // The offset runs from 0 to size - 4, so the four bytes stay inside: with six bytes it
            // is 0, 1 or 2, and the last of these writes bytes 2 to 5.
            if (b.size() >= 4) qrPutLE32(b.data() + rng() % (b.size() - 3), static_cast<uint32_t>(rng()));
        }
      }
      auto r = transport.Send(s, id, b);
      // Stricter than Send, which accepts silence and fills in the unknown-message code. An id in
      // the seeds that no handler serves would leave 0 here and fail.
      EXPECT_EQ(transport.replies, 1) << std::hex << id;
      // A failure may carry a small zeroed reply. The largest one seen in these tests is the
      // 256-byte slot of the alias path message, which sets the limit.
      if (r.code != 0 && r.body.size() > 256) ADD_FAILURE() << "an error reply with a large body";
    }
  }
}

}  // namespace
