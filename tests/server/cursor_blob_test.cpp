// BLOBs of server cursors for newer clients (the caching handler): random
// edits against a model of the stored BLOBs, and nothing left behind by
// abandoned edits once the cursor closes; BLOB copies between cursors.
#include "dictionary/index_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "storage/block_access.h"
#include "storage/qrsrBufferManager.h"
#include "storage/tables/table_harness.h"
#include "tests/server/server_world.h"
#include "tests/support/fuzz_scale.h"
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace qr::server_test {
namespace {

using Text = std::string;

class CursorBlobs : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    session = Session();
    database = Open(session, dir.path);
    qrOwned<TqrServerDataDict> d = Dictionary();
    d->GetFieldsDescriptor()->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
    ASSERT_EQ(database->TableBuild(false, "T", "", d.get(), tsPersistent, false), 0);
    editor = OpenCursor();
    reader = OpenCursor();
    record.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
  }
  TqrServerTableCursor* OpenCursor() {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(database->CursorOpen(c, "T", "", omReadWrite, smShared, 10000, false), 0);
    return static_cast<TqrServerTableCursor*>(c);
  }
  TqrFieldsDescriptor& Fields() { return *editor->GetDictionary()->GetFieldsDescriptor(); }
  // Blocks of the table file in use, as committed.
  uint32_t UsedBlocks() {
    TqrTableHarness& h = reader->RootTable()->Harness();
    qrOwned<TqrTableTransaction> t = h.StartTransaction();
    const uint32_t free = h.Access().OpenHeader(t.get(), false)->CountFreeBlocks();
    t->Rollback();
    return h.File()->CommittedBlockCount - free;
  }
  Text Read(TqrAbstractCursor* c, uint64_t number) {
    int64_t length = -1;
    EXPECT_EQ(c->BlobGetLength(1, number, length, false), 0);
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    EXPECT_EQ(c->BlobRead(1, number, 0, static_cast<int32_t>(length) + 1, s.get(), false), 0);
    return Text(static_cast<const char*>(s->Memory()), static_cast<size_t>(s->GetSize()));
  }
  void Set(int32_t id, uint64_t blob) {
    Fields().InitRecord(record.data());
    Fields().SetFieldFromVariant(record.data(), 0, Variant(id));
    if (blob) {
      Fields().SetFieldNull(1, record.data(), false);
      qrPutLE64(Fields().GetFieldPointer(1, record.data()), blob);
    }
  }
  uint64_t BlobOf(const uint8_t* r) {
    return Fields().IsFieldNull(1, r) ? 0 : qrGetLE64(Fields().GetFieldPointer(1, r));
  }
  // Puts the editor on record id and reads it into record.
  void Find(int32_t id) {
    ASSERT_EQ(editor->SetToBegin(), 0);
    for (;;) {
      ASSERT_EQ(editor->RecordGetNext(qrltNoLock, record.data()), 0) << "record " << id << " is missing";
      Variant v;
      Fields().GetFieldAsVariant(record.data(), 0, v);
      if (v.AsInteger() == id) return;
    }
  }
  // Every stored record and its BLOB as a reader without edits sees them.
  std::map<int32_t, Text> Stored() {
    std::map<int32_t, Text> seen;
    std::vector<uint8_t> r(record.size());
    EXPECT_EQ(reader->SetToBegin(), 0);
    while (reader->RecordGetNext(qrltNoLock, r.data()) == 0) {
      Variant v;
      Fields().GetFieldAsVariant(r.data(), 0, v);
      const uint64_t n = BlobOf(r.data());
      seen[v.AsInteger()] = n ? Read(reader, n) : Text();
    }
    return seen;
  }

  TqrServerSession* session = nullptr;
  TqrServerDatabase* database = nullptr;
  TqrServerTableCursor* editor = nullptr;
  TqrServerTableCursor* reader = nullptr;
  std::vector<uint8_t> record;
};

// Random edits: BLOBs created, written, truncated, deleted and freed, then
// stored by inserts and modifies, deleted with their records, or abandoned.
// Other cursors see a BLOB change only once its record is stored; what the
// edit sees is the edit; after the editor closes and every record is
// deleted the file holds exactly the blocks it held before any BLOB.
TEST_F(CursorBlobs, RandomEditsAgreeWithTheModelAndAbandonedEditsLeaveNothingFuzz) {
  {
    // The baseline: the record engine's block, no BLOB.
    Set(0, 0);
    ASSERT_EQ(editor->RecordInsert(qrltNoLock, record.data()), 0);
    ASSERT_EQ(editor->RecordDelete(nullptr), 0);
  }
  const uint32_t baseline = UsedBlocks();
  std::mt19937 rng(43);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::map<int32_t, Text> model;  // stored records and their BLOB's bytes
  struct Edit {
    int32_t id = -1;  // the record a modify edits; -1 for an insert
    uint64_t blob = 0;
    Text content;
    bool removed = false;  // a modify that deletes the BLOB
  };
  bool editing = false;
  Edit e;
  int32_t nextId = 1;
  const int rounds = qr::test::FuzzRounds(400);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t op = pick(10);
    if (!editing && op < 4) {
      // A new edit: an insert with a new BLOB, or a modify of a stored record.
      e = Edit{};
      std::vector<int32_t> withBlob;
      for (auto& [id, text] : model)
        if (!text.empty()) withBlob.push_back(id);
      if (op < 2 || withBlob.empty()) {
        ASSERT_EQ(editor->BlobCreate(1, e.blob), 0);
      } else {
        e.id = withBlob[pick(static_cast<uint32_t>(withBlob.size()))];
        Find(e.id);
        e.blob = BlobOf(record.data());
        e.content = model[e.id];
        ASSERT_NE(e.blob, 0u);
      }
      editing = true;
    } else if (editing && !e.removed && op < 4) {
      const int64_t at = pick(static_cast<uint32_t>(e.content.size()) + 1);
      const Text piece(1 + pick(300), static_cast<char>('a' + pick(26)));
      ASSERT_EQ(editor->BlobWrite(1, e.blob, at, static_cast<int32_t>(piece.size()), piece.data()), 0);
      e.content.resize(std::max(e.content.size(), static_cast<size_t>(at) + piece.size()));
      e.content.replace(static_cast<size_t>(at), piece.size(), piece);
    } else if (editing && !e.removed && op == 4) {
      const uint32_t length = pick(static_cast<uint32_t>(e.content.size()) + 1);
      ASSERT_EQ(editor->BlobTruncate(1, e.blob, length), 0);
      e.content.resize(length);
    } else if (editing && op == 5 && e.id >= 0 && !e.removed) {
      ASSERT_EQ(editor->BlobDelete(1, e.blob), 0);
      e.removed = true;
    } else if (editing && op < 8) {
      // The edit is stored.
      if (e.id < 0) {
        Set(nextId, e.blob);
        ASSERT_EQ(editor->RecordInsert(qrltNoLock, record.data()), 0);
        model[nextId++] = e.content;
      } else {
        Find(e.id);
        if (e.removed) Fields().SetFieldNull(1, record.data(), true);
        ASSERT_EQ(editor->RecordModify(record.data(), true), 0);
        model[e.id] = e.removed ? Text() : e.content;
      }
      editing = false;
    } else if (editing) {
      // The edit is abandoned: the BLOB freed, or left for the close.
      if (e.id >= 0 || pick(2)) {
        ASSERT_EQ(editor->BlobFree(1, e.blob), 0);
      }
      editing = false;
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, pick(static_cast<uint32_t>(model.size())));
      Find(it->first);
      ASSERT_EQ(editor->RecordDelete(nullptr), 0);
      model.erase(it);
    }
    if (editing && !e.removed) {
      ASSERT_EQ(Read(editor, e.blob), e.content) << "the edit does not see itself";
    }
    ASSERT_EQ(Stored(), model);
  }
  ASSERT_EQ(editor->SetToBegin(), 0);
  while (editor->RecordGetNext(qrltNoLock, record.data()) == 0) ASSERT_EQ(editor->RecordDelete(nullptr), 0);
  qr::free(editor);
  editor = nullptr;
  EXPECT_EQ(UsedBlocks(), baseline) << "a BLOB outlived its records and the cursor";
}

// Copies between cursors: a whole BLOB, its first bytes, none; a copy over
// an existing BLOB replaces its content; both need a transaction.
TEST_F(CursorBlobs, CopiesMoveTheAskedBytesInsideTheCallersTransaction) {
  const Text source(3 * 1048576 / 2 + 7, 'x');
  uint64_t n = 0;
  ASSERT_EQ(editor->BlobCreate(1, n), 0);
  ASSERT_EQ(editor->BlobWrite(1, n, 0, static_cast<int32_t>(source.size()), source.data()), 0);
  uint64_t copy = 0;
  EXPECT_EQ(reader->BlobCopyFrom(editor, 1, n, 1, copy, -1), qrErrNoTransaction);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  struct Case {
    int64_t count;
    size_t expect;
  };
  for (const Case c : {Case{-1, source.size()}, Case{10, 10}, Case{0, 0}, Case{int64_t{1} << 40, source.size()}}) {
    ASSERT_EQ(reader->BlobCopyFrom(editor, 1, n, 1, copy, c.count), 0) << c.count;
    EXPECT_EQ(Read(reader, copy), source.substr(0, c.expect)) << c.count;
  }
  const Text longer(20, 'y');
  ASSERT_EQ(reader->BlobWrite(1, copy, 0, static_cast<int32_t>(longer.size()), longer.data()), 0);
  ASSERT_EQ(reader->BlobAppendFrom(editor, 1, 5, 1, copy, n), 0);
  EXPECT_EQ(Read(reader, copy), "xxxxx") << "the target keeps bytes beyond the copy";
  ASSERT_EQ(database->TransactionCommit(), 0);
}

// A file BLOB is copied whole by sharing its file, as an empty BLOB, or
// not at all (10502); a link BLOB needs a transaction and tells where it
// points.
TEST_F(CursorBlobs, FileAndLinkBlobs) {
  const std::string file = dir.path + "/ext.txt";
  auto put = [&](const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  put("external");
  uint64_t n = 0;
  ASSERT_EQ(editor->BlobCreateFile(1, "ext.txt", n), 0);
  EXPECT_EQ(Read(editor, n), "external");
  uint64_t link = 0;
  EXPECT_EQ(reader->BlobCreateLink(1, "Other", n, link), qrErrNoTransaction);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  uint64_t copy = 0;
  EXPECT_EQ(reader->BlobCopyFrom(editor, 1, n, 1, copy, 5), qrErrFieldReadOnly);
  ASSERT_EQ(reader->BlobCopyFrom(editor, 1, n, 1, copy, 0), 0);
  EXPECT_EQ(Read(reader, copy), "");
  ASSERT_EQ(reader->BlobCopyFrom(editor, 1, n, 1, copy, -1), 0);
  put("changed");
  EXPECT_EQ(Read(reader, copy), "changed") << "the copy does not share the file";
  ASSERT_EQ(reader->BlobCreateLink(1, "Other", (uint64_t{7} << 32) | 5, link), 0);
  std::string table;
  uint64_t source = 0;
  EXPECT_TRUE(reader->GetBlobLinkInfo(1, link, table, source));
  EXPECT_EQ(table, "Other");
  EXPECT_EQ(source, (uint64_t{7} << 32) | 5);
  EXPECT_FALSE(reader->GetBlobLinkInfo(1, copy, table, source));
  EXPECT_EQ(table, "");
  ASSERT_EQ(database->TransactionCommit(), 0);
}

// An insert refused after its BLOB was taken from the edit (a key
// violation) leaves the BLOB to the edit: the same record inserted again
// under a free key is stored with the BLOB whole.
TEST_F(CursorBlobs, ARefusedInsertsBlobCanBeInsertedAgain) {
  qrOwned<TqrServerDataDict> d = Dictionary();
  d->GetFieldsDescriptor()->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
  TqrIndexDescriptor* byId = d->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
  ASSERT_EQ(database->TableBuild(false, "U", "", d.get(), tsPersistent, false), 0);
  TqrAbstractCursor *edit = nullptr, *read = nullptr;
  ASSERT_EQ(database->CursorOpen(edit, "U", "", omReadWrite, smShared, 10000, false), 0);
  ASSERT_EQ(database->CursorOpen(read, "U", "", omReadWrite, smShared, 10000, false), 0);
  Set(1, 0);
  ASSERT_EQ(edit->RecordInsert(qrltNoLock, record.data()), 0);
  const Text payload(70000, 'p');
  uint64_t n = 0;
  ASSERT_EQ(edit->BlobCreate(1, n), 0);
  ASSERT_EQ(edit->BlobWrite(1, n, 0, static_cast<int32_t>(payload.size()), payload.data()), 0);
  Set(1, n);
  EXPECT_EQ(edit->RecordInsert(qrltNoLock, record.data()), qrErrKeyViolation);
  Set(2, n);
  ASSERT_EQ(edit->RecordInsert(qrltNoLock, record.data()), 0);
  EXPECT_EQ(Read(read, n), payload);
  Set(3, n);
  EXPECT_EQ(edit->RecordInsert(qrltNoLock, record.data()), qrErrInvalidParameter)
      << "a stored BLOB is no longer the edit's";
  TqrAbstractServerObject::SafeFree(edit);
  EXPECT_EQ(Read(read, n), payload) << "closing the editor leaves the stored BLOB";
  TqrAbstractServerObject::SafeFree(read);
}

}  // namespace
}  // namespace qr::server_test
