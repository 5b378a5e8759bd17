// The caching BLOB handler against a model of the cache and of the table's
// BLOB contents: random creates, writes, truncations, deletions and frees
// inside edits that are inserted, modified, deleted or abandoned; reads
// through the handler show the edit's view, direct reads the table's.
// After the cursor closes, the BLOB engine holds exactly the BLOBs the
// records name (none once they are deleted): an abandoned edit leaks
// nothing and a pending deletion never reaches the table.
#include "storage/tables/caching_blob_handler.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/table_harness.h"
#include "tests/storage/folder_test_support.h"
#include "tests/support/fuzz_scale.h"
#include <map>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;
using Bytes = std::vector<uint8_t>;

// The destructor drops the handler before the table, because the handler is built on the table's
// BLOB engine and field descriptors. The folder the table lives in is a base class and goes last.
struct CachingHandler : ::testing::Test, test::FolderWorld {
  ~CachingHandler() override {
    handler.reset();
    table.reset();
  }
  // Id, Doc and Pic (BLOB fields 1 and 2) kept by the simple BLOB engine.
  void Make() {
    // Field indexes follow the order of these calls: 0 is Id, 1 is Doc, 2 is Pic. The tests
    // address the BLOB fields by the literals 1 and 2, so a field added in front would shift them.
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Doc", "", FT::qrtBlob, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Pic", "", FT::qrtBlob, 0, 0, false);
    d->CreateBlobDescriptor()->SetBlobEngine("qr1xSimple");
    table = TqrTableHarness::Create(*folder, "t.dat", std::move(d), {});
    handler.reset(qr::create<TqrCachingBlobHandler>(*table->Blobs(), *Fields(), caches));
  }
  TqrFieldsDescriptor* Fields() { return table->Dictionary().GetFieldsDescriptor(); }
  Bytes Blank(int32_t id) {
    Bytes r(table->Records().GetRecordLength(), 0);
    Fields()->InitRecord(r.data());
    Fields()->SetFieldFromVariant(r.data(), 0, Variant(id));
    return r;
  }
  // A BLOB field stores its BLOB number as 64 little-endian bits. Null reads as 0, which the tests
  // use throughout for "no BLOB".
  uint64_t BlobOf(const Bytes& r, int32_t f) {
    return Fields()->IsFieldNull(f, r.data()) ? 0 : qrGetLE64(Fields()->GetFieldPointer(f, r.data()));
  }
  // The inverse of BlobOf: 0 becomes null, and any other number first clears the null flag and
  // then fills in the bytes.
  void SetBlob(Bytes& r, int32_t f, uint64_t n) {
    if (!n) {
      Fields()->SetFieldNull(f, r.data(), true);
      return;
    }
    Fields()->SetFieldNull(f, r.data(), false);
    qrPutLE64(Fields()->GetFieldPointer(f, r.data()), n);
  }
  // Reads from offset 0 with a limit of 1 MB. The handler's answer comes back in code, so a caller
  // can tell a failed read from an empty BLOB, both of which may give empty bytes.
  Bytes Read(TqrBaseTransaction* t, bool direct, int32_t f, uint64_t n, int32_t& code) {
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    code = handler->ReadBlob(t, direct, f, n, 0, 1 << 20, *s);
    auto* p = static_cast<const uint8_t*>(s->Memory());
    return p ? Bytes(p, p + s->GetSize()) : Bytes();
  }
  // Blocks of the file in use (committed state).
  uint32_t UsedBlocks() {
    // Uses a transaction of its own, so changes another transaction has not yet committed are not
    // counted. Call it only after the commit whose effect is to be measured.
    auto t = table->StartTransaction();
    const uint32_t free = table->Access().OpenHeader(t.get(), false)->CountFreeBlocks();
    t->Rollback();
    return table->File()->CommittedBlockCount - free;
  }

  TqrMemoryBlobCaches caches;
  qrOwned<TqrTableHarness> table;
  qrOwned<TqrCachingBlobHandler> handler;
};

// The model: what the engine holds, the cache rows, the stored records.
struct Model {
  // Only a changed row uses copy. The bytes of a created BLOB are kept in engine from the start,
  // and a pending deletion leaves the stored bytes there untouched.
  struct Row {
    uint8_t state;
    Bytes copy;
    int32_t field;
  };
  std::map<uint64_t, Bytes> engine;
  std::map<uint64_t, Row> rows;
  // What an edit sees: the private copy if there is one, otherwise the engine's bytes. Callers
  // sort out pending deletions first, since those have no visible content; an unknown number
  // throws from at().
  const Bytes& Visible(uint64_t n) const {
    auto r = rows.find(n);
    return r != rows.end() && r->second.state == qrBlobCacheChanged ? r->second.copy : engine.at(n);
  }
};

TEST_F(CachingHandler, RandomEditsAgreeWithTheModelAndTheCloseLeavesTheBaselineFuzz) {
  Make();
  {
    // The baseline: a record engine with its data block, no BLOB.
    auto t = table->StartTransaction();
    table->DeleteRecord(t.get(), table->InsertRecord(t.get(), Blank(0).data()));
    t->Commit();
  }
  const uint32_t baseline = UsedBlocks();
  std::mt19937 rng(20000);
  // Gives 0 to n - 1; n must not be 0, so callers check for empty containers or add 1 to a size.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Model m;
  // The key is the reference InsertRecord returned, the value the record image as last stored.
  // That image later serves as the old record for FinishModify.
  std::map<int64_t, Bytes> records;
  struct Edit {
    bool active = false, insert = false;
    int64_t ref = 0;
    Bytes record;
  } edit;
  // One transaction spans all the rounds, so edits given up along the way are not undone by any
  // rollback; their rows and created BLOBs remain for the handler to deal with.
  auto t = table->StartTransaction();
  const int rounds = test::FuzzRounds(1500);
  int32_t nextId = 1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    if (!edit.active) {
      edit = {};
      edit.active = true;
      // Below 30 records an edit is an insert half of the time; from 30 on it is a modification,
      // which bounds the table. With no records, an insert is the only choice.
      edit.insert = records.empty() || (records.size() < 30 && pick(2) == 0);
      if (edit.insert) {
        edit.record = Blank(nextId++);
      } else {
        auto it = std::next(records.begin(), pick(static_cast<uint32_t>(records.size())));
        edit.ref = it->first;
        // The edit works on a copy, so giving it up leaves the stored image in records as it was.
        edit.record = it->second;
      }
    }
    const int32_t f = 1 + static_cast<int32_t>(pick(2));
    const uint64_t n = BlobOf(edit.record, f);
    const auto row = m.rows.find(n);
    const int state = n && row != m.rows.end() ? row->second.state : -1;  // -1: no row
    // The ranges below weight the operations out of 100: create 12, write 28, truncate 10, delete
    // 8, free 6, post 20, delete a record 6, abandon 10. An operation that does not apply skips
    // the round with continue, and with it the checks at the loop's end.
    const uint32_t op = pick(100);
    if (op < 12) {  // create
      if (n) continue;
      uint64_t made = 0;
      ASSERT_EQ(handler->CreateBlob(t.get(), f, made), 0);
      // A created BLOB is in the engine at once, so direct reads see it too. Its row only records
      // that no posted record owns it yet.
      m.engine[made] = {};
      m.rows[made] = {qrBlobCacheCreated, {}, f};
      SetBlob(edit.record, f, made);
    } else if (op < 40) {  // write
      if (!n) continue;
      // Both arms yield a temporary, whose life the reference extends. It is therefore a snapshot
      // that later changes to the model do not disturb.
      const Bytes& seen = state == qrBlobCacheDeletePending ? Bytes() : m.Visible(n);
      // The offset runs from 0 to the current size, so a write may append but never leaves a gap.
      const int64_t at = pick(static_cast<uint32_t>(seen.size()) + 1);
      Bytes data(1 + pick(3000));
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      const int32_t r = handler->WriteBlob(t.get(), f, n, at, static_cast<uint32_t>(data.size()), data.data());
      if (state == qrBlobCacheDeletePending) {
        ASSERT_EQ(r, qrErrBlobError);
        continue;
      }
      ASSERT_EQ(r, 0);
      // The first write to a stored BLOB copies its bytes into a row, and this and later writes go
      // to the copy. A created BLOB is written in the engine directly.
      if (state == -1) m.rows[n] = {qrBlobCacheChanged, m.engine[n], f};
      Bytes& target = m.rows[n].state == qrBlobCacheChanged ? m.rows[n].copy : m.engine[n];
      // A write past the end grows the BLOB, one inside it keeps the tail: 5 bytes at offset 8 of
      // a 10-byte BLOB make 13, at offset 2 the size stays 10.
      if (target.size() < at + data.size()) target.resize(at + data.size());
      std::copy(data.begin(), data.end(), target.begin() + at);
    } else if (op < 50) {  // truncate
      if (!n) continue;
      const Bytes& seen = state == qrBlobCacheDeletePending ? Bytes() : m.Visible(n);
      // Only shrinks or keeps the size. Length 0 leaves an empty BLOB, which the post then turns
      // into a null field.
      const int64_t length = pick(static_cast<uint32_t>(seen.size()) + 1);
      const int32_t r = handler->TruncateBlob(t.get(), f, n, length);
      if (state == qrBlobCacheDeletePending) {
        ASSERT_EQ(r, qrErrBlobError);
        continue;
      }
      ASSERT_EQ(r, 0);
      if (state == -1) m.rows[n] = {qrBlobCacheChanged, m.engine[n], f};
      Bytes& target = m.rows[n].state == qrBlobCacheChanged ? m.rows[n].copy : m.engine[n];
      target.resize(static_cast<size_t>(length));
    } else if (op < 58) {  // delete: the client clears the field
      if (!n) continue;
      const int32_t r = handler->DeleteBlob(t.get(), f, n);
      if (state == qrBlobCacheDeletePending) {
        ASSERT_EQ(r, qrErrBlobError);
        continue;
      }
      ASSERT_EQ(r, 0);
      // A BLOB created by an edit can go at once, since no stored record names it. A stored one is
      // only marked, and any changed copy is dropped with the old row.
      if (state == qrBlobCacheCreated) {
        m.engine.erase(n);
        m.rows.erase(n);
      } else {
        m.rows[n] = {qrBlobCacheDeletePending, {}, f};
      }
      SetBlob(edit.record, f, 0);
    } else if (op < 64) {  // free: a created BLOB goes, a copy or a pending deletion is forgotten
      if (!n) continue;
      // Starts as true so that the check below proves the handler set it to false.
      bool deleted = true;
      ASSERT_EQ(handler->FreeBlob(t.get(), f, n, deleted), 0);
      EXPECT_FALSE(deleted);
      if (state == qrBlobCacheCreated) {
        m.engine.erase(n);
        SetBlob(edit.record, f, 0);
      }
      // Without its row a stored BLOB shows the table's bytes again, and the field keeps its
      // number. Erasing a row that does not exist changes nothing.
      m.rows.erase(n);
    } else if (op < 84) {  // post: predicted on a copy of the model, applied when it holds
      Model next = m;
      Bytes record = edit.record;
      bool ok = true;
      // This first pass predicts the Prepare calls, which may change the record; the second pass,
      // for modifications, predicts FinishModify, which settles the rows against the old record.
      for (int32_t g : {1, 2}) {
        const uint64_t b = BlobOf(record, g);
        if (!b) continue;
        auto r = next.rows.find(b);
        const int s = r == next.rows.end() ? -1 : r->second.state;
        if (edit.insert) {
          if (s != -1 && s != qrBlobCacheCreated) ok = false;
          next.rows.erase(b);
          if (ok && next.engine[b].empty()) {
            next.engine.erase(b);
            SetBlob(record, g, 0);
          }
        } else if (s == -1 || s == qrBlobCacheCreated) {
          if (next.engine[b].empty()) {
            next.engine.erase(b);
            next.rows.erase(b);
            SetBlob(record, g, 0);
          }
        } else if (s == qrBlobCacheChanged) {
          // A stored BLOB truncated to nothing becomes a pending deletion with a null field; the
          // second pass then finds an old number without a new one and removes it from the engine.
          if (r->second.copy.empty()) {
            r->second = {qrBlobCacheDeletePending, {}, g};
            SetBlob(record, g, 0);
          }
        } else {
          // The field still names a BLOB that an abandoned edit marked for deletion, so the post
          // must fail.
          ok = false;
        }
      }
      if (!edit.insert && ok) {
        const Bytes& old = records[edit.ref];
        for (int32_t g : {1, 2}) {
          // The old and new numbers decide the case. If the record held BLOB 5 and the edit
          // deleted it and created 9, row 5 is pending and row 9 created: 5 leaves the engine, 9
          // stays, and both rows go.
          const uint64_t o = BlobOf(old, g), w = BlobOf(record, g);
          auto ro = next.rows.find(o), rw = next.rows.find(w);
          const int so = o && ro != next.rows.end() ? ro->second.state : -1;
          const int sw = w && rw != next.rows.end() ? rw->second.state : -1;
          if (o && o == w) {
            if (so == -1) continue;
            if (so != qrBlobCacheChanged) ok = false;
            // The same BLOB was kept but changed: only now does the copy replace the table's
            // bytes.
            next.engine[o] = ro->second.copy;
            next.rows.erase(o);
          } else if (o && w) {
            if (so != qrBlobCacheDeletePending || sw != qrBlobCacheCreated) ok = false;
            next.engine.erase(o);
            next.rows.erase(o);
            next.rows.erase(w);
          } else if (o) {
            if (so == -1) continue;
            if (so != qrBlobCacheDeletePending) ok = false;
            next.engine.erase(o);
            next.rows.erase(o);
          } else if (w) {
            if (sw != qrBlobCacheCreated) ok = false;
            next.rows.erase(w);
          }
        }
      }
      // The handler is not asked to post here, and next is dropped, so the model keeps the rows
      // the edit leaves behind.
      if (!ok) {
        edit.active = false;  // the client gives the edit up
        continue;
      }
      if (edit.insert) {
        // Must run before the insert, because it nulls fields in the buffer whose BLOBs were
        // empty; the stored record must not name them.
        ASSERT_EQ(handler->PrepareInsert(t.get(), edit.record.data()), 0);
        ASSERT_EQ(edit.record, record) << "empty BLOBs leave the record null";
        records[table->InsertRecord(t.get(), edit.record.data())] = edit.record;
      } else {
        ASSERT_EQ(handler->PrepareModify(t.get(), edit.record.data()), 0);
        ASSERT_EQ(edit.record, record);
        table->UpdateRecord(t.get(), edit.ref, edit.record.data());
        // Needs the image from before the update, so records is overwritten only afterwards.
        ASSERT_EQ(handler->FinishModify(t.get(), records[edit.ref].data(), edit.record.data()), 0);
        records[edit.ref] = edit.record;
      }
      m = std::move(next);
      edit.active = false;
    } else if (op < 90) {  // delete a stored record with its BLOBs
      if (records.empty()) continue;
      auto it = std::next(records.begin(), pick(static_cast<uint32_t>(records.size())));
      // Takes the BLOB numbers from the stored image, not from an edit's copy. The rows of these
      // BLOBs go as well, whichever edit made them.
      ASSERT_EQ(handler->ReleaseRecordBlobs(t.get(), it->second.data()), 0);
      for (int32_t g : {1, 2})
        if (const uint64_t b = BlobOf(it->second, g)) {
          m.rows.erase(b);
          m.engine.erase(b);
        }
      table->DeleteRecord(t.get(), it->first);
      // The edit has lost its record. BLOBs it created keep their rows and stay in the engine
      // until the cursor closes.
      if (edit.active && edit.ref == it->first) edit.active = false;
      records.erase(it);
    } else {  // abandon the edit: its rows stay until the close
      edit.active = false;
    }
    // The edit's view and the table's of every BLOB the model knows.
    ASSERT_EQ(handler->HasPendingBlobs(), !m.rows.empty());
    for (const auto& [b, bytes] : m.engine) {
      const auto r = m.rows.find(b);
      // Without a row there is no field to match, so -1 is passed; with one, the field must be the
      // row's own.
      const int32_t g = r == m.rows.end() ? -1 : r->second.field;
      int32_t code = 0;
      // A direct read gives the engine's bytes even while a changed copy or a pending deletion
      // exists.
      ASSERT_EQ(Read(t.get(), true, g, b, code), bytes) << "direct read of BLOB " << b;
      ASSERT_EQ(code, 0);
      const Bytes seen = Read(t.get(), false, g, b, code);
      if (r != m.rows.end() && r->second.state == qrBlobCacheDeletePending) {
        ASSERT_EQ(code, qrErrBlobError);
        continue;
      }
      ASSERT_EQ(code, 0);
      ASSERT_EQ(seen, m.Visible(b)) << "BLOB " << b;
      int64_t length = -1;
      ASSERT_EQ(handler->GetBlobLength(t.get(), false, g, b, length), 0);
      ASSERT_EQ(length, static_cast<int64_t>(seen.size()));
      bool cached = false;
      ASSERT_EQ(handler->IsBlobCached(b, cached), 0);
      ASSERT_EQ(cached, r != m.rows.end());
    }
  }
  // Every record goes, then the cursor closes.
  for (const auto& [ref, record] : records) {
    ASSERT_EQ(handler->ReleaseRecordBlobs(t.get(), record.data()), 0);
    table->DeleteRecord(t.get(), ref);
  }
  // The rows left now belong to abandoned edits. Closing needs the transaction still open, since
  // it must remove the BLOBs those edits created, and the commit has to follow before UsedBlocks
  // can see the result.
  ASSERT_EQ(handler->CursorClosing(t.get()), 0);
  EXPECT_FALSE(handler->HasPendingBlobs());
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  t->Commit();
  EXPECT_EQ(UsedBlocks(), baseline) << "a BLOB outlived the records and the cursor";
}

// A pending deletion that a later edit runs into: the hook answers 11896
// and marks the level the cursor opened for the write corrupt, whose
// rollback leaves the caller's transaction usable; the deletion never
// reaches the table, also not when the cursor closes.
TEST_F(CachingHandler, AHookThatFailsMarksOnlyTheInnermostLevelAndNothingPendingIsApplied) {
  Make();
  auto t = table->StartTransaction();
  uint64_t n = 0;
  // Goes straight to the table's BLOB engine, so the handler has no row for this BLOB and treats
  // it as a stored one.
  table->Blobs()->CreateBlob(t.get(), n);
  table->Blobs()->WriteBlob(t.get(), 0, n, "abc", 3);
  Bytes record = Blank(1);
  SetBlob(record, 1, n);
  const int64_t ref = table->InsertRecord(t.get(), record.data());
  // The field in record is deliberately not cleared: the record then looks as a later edit would
  // load it, still naming the BLOB.
  ASSERT_EQ(handler->DeleteBlob(t.get(), 1, n), 0);  // then the edit is abandoned
  EXPECT_TRUE(handler->HasPendingBlobs());
  EXPECT_TRUE(handler->NeedsImplicitTransaction());
  EXPECT_EQ(handler->DeleteBlob(t.get(), 1, n), qrErrBlobError);
  EXPECT_NE(handler->WriteBlob(t.get(), 2, n, 0, 1, "x"), 0) << "a row names the field its BLOB belongs to";
  // The extra level takes the error mark, so rolling it back clears the state error while the
  // outer transaction keeps the record and BLOB made above.
  t->StartLevel();
  EXPECT_EQ(handler->PrepareModify(t.get(), record.data()), qrErrBlobError);
  EXPECT_NE(t->GetStateError(), 0);
  t->Rollback();
  EXPECT_EQ(t->GetStateError(), 0);
  int32_t code = -1;
  EXPECT_EQ(Read(t.get(), true, 1, n, code), Bytes({'a', 'b', 'c'}));
  ASSERT_EQ(handler->CursorClosing(t.get()), 0);
  EXPECT_FALSE(handler->HasPendingBlobs());
  // With the row gone, the edit's view falls back to the table's bytes, and a read that would have
  // failed before the close succeeds.
  EXPECT_EQ(Read(t.get(), false, 1, n, code), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(code, 0);
  t->Commit();
  t = table->StartTransaction();
  EXPECT_EQ(Read(t.get(), false, 1, n, code), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  table->DeleteRecord(t.get(), ref);
  t->Rollback();
}

}  // namespace
}  // namespace qr
