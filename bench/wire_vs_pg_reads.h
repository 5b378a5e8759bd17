// Reads over the wire for bench_wire_vs_pg: a table shaped like the peer's
// pgbench accounts (Aid, Bid, Abalance, an 84-character filler; an index on
// Aid) is loaded through the remote engine into `qrtool serve`, then
//   - point reads: each client its own transport, session and cursor,
//     RecordGetForKey on random keys, every row checked to carry its key;
//   - scans: RecordGetBatch in 64 KiB batches from the first row to the end,
//     the row count checked.
// Included by wire_vs_pg.cpp only (each bench source is one program).
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/vector_stream.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace wire_reads {

// Where the served engine keeps the table: the server engine by alias, the
// memory engine by path.
struct Target {
  uint16_t Port = 0;
  std::string AliasType, Alias;
};

// One client: transport, remote engine, session, database and a cursor on
// the accounts table.
class Client {
 public:
  ~Client() { Close(); }
  bool Open(const Target& target, bool build, std::string& why) {
    transport_.Mode = qr::qrtmSend;
    transport_.ServerName = "127.0.0.1";
    transport_.Port = target.Port;
    transport_.Timeout = 10000;
    try {
      transport_.Start();
      remote_.reset(qr::create<qr::TqrRemoteServerEngine>());
      remote_->SetTransport(&transport_);
      remote_->SetActive(true);
    } catch (const qr::EqrBaseException& e) {
      why = "no connection: " + e.GetErrorText();
      return false;
    }
    int32_t r = remote_->SessionOpen(session_, "bench", "", "", 10000);
    if (r == 0) r = session_->TransContextCreate(context_, 10000);
    if (r == 0)
      r = session_->DatabaseOpen(db_, target.AliasType, target.Alias, context_, qr::omReadWrite, qr::smShared, 0);
    if (r == 0 && build) r = Build();
    if (r == 0) r = db_->CursorOpen(cursor_, "accounts", "", qr::omReadWrite, qr::smShared, 10000, false);
    if (r == 0) r = cursor_->SwitchToIndex("ByAid", 0, false);
    if (r != 0) {
      why = "opening the accounts table: " + std::to_string(r) + " " + qr::qrErrorCodeToMessage(r);
      return false;
    }
    fields_ = cursor_->GetTableDescriptor()->GetFieldsDescriptor();
    record_.assign(static_cast<size_t>(fields_->GetRecordLength()), 0);
    key_ = record_;
    return true;
  }
  void Close() {
    if (session_ != nullptr) qr::TqrAbstractServerObject::SafeFree(session_);
    session_ = nullptr;
    remote_.reset();
    transport_.Stop();
  }
  // Rows 1 .. rows, committed every 10,000.
  bool Load(int32_t rows, std::string& why) {
    const std::string filler(84, ' ');
    for (int32_t aid = 1; aid <= rows; ++aid) {
      if ((aid - 1) % 10000 == 0) (void)context_->TransactionStart(false, false);
      fields_->InitRecord(record_.data());
      fields_->SetFieldFromVariant(record_.data(), 0, qr::Variant(aid));
      fields_->SetFieldFromVariant(record_.data(), 1, qr::Variant(int32_t(1)));
      fields_->SetFieldFromVariant(record_.data(), 2, qr::Variant(int32_t(0)));
      fields_->SetFieldFromVariant(record_.data(), 3, qr::Variant(filler));
      const int32_t r = cursor_->RecordInsert(qr::qrltNoLock, record_.data());
      if (r != 0) {
        why = "insert of row " + std::to_string(aid) + ": " + std::to_string(r) + " " + qr::qrErrorCodeToMessage(r);
        return false;
      }
      if (aid % 10000 == 0 || aid == rows) (void)context_->TransactionCommit();
    }
    return true;
  }
  // The row of `aid`: 0 when found and carrying that key, -1 when another
  // row came back, else the code.
  int32_t Read(int32_t aid) {
    fields_->SetFieldFromVariant(key_.data(), 0, qr::Variant(aid));
    const int32_t r = cursor_->RecordGetForKey(0, 0, false, key_.data(), record_.data(), true, true);
    if (r != 0) return r;
    qr::Variant v;
    cursor_->GetFieldAsVariant(record_.data(), 0, v);
    return v.AsInt64() == aid ? 0 : -1;
  }
  // One pass over the table in batches of `bytes`: the rows read, or -1
  // with the code in `code`.
  int64_t Scan(int32_t bytes, int32_t& code) {
    code = cursor_->SetToBegin();
    if (code != 0) return -1;
    int64_t rows = 0;
    for (;;) {
      code = cursor_->RecordGetBatch(bytes, 0, stream_.get(), 0, true);
      if (code != 0) return -1;
      const auto* p = static_cast<const uint8_t*>(stream_->Memory());
      if (stream_->GetSize() < 8) {
        code = qr::qrErrLostConnection;
        return -1;
      }
      const auto status = static_cast<int32_t>(qr::qrGetLE32(p));
      const uint32_t count = qr::qrGetLE32(p + 4);
      rows += count;
      if (status == qr::qrErrEndOfTable || (status == 0 && count == 0)) return rows;
      if (status != 0) {
        code = status;
        return -1;
      }
    }
  }

 private:
  int32_t Build() {
    qr::qrOwned<qr::TqrDataDictionary> dict(qr::qrNewDataDictionary());
    qr::TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("Aid", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Bid", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Abalance", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Filler", "", qr::TqrFieldType::qrtShortString, 84, 0, false);
    qr::TqrIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("ByAid", 0, nullptr, nullptr, "", 0);
    static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    return db_->TableBuild(true, "accounts", "", dict.get(), qr::tsPersistent, false);
  }
  qr::TqrWinsockTransport transport_;
  qr::qrOwned<qr::TqrRemoteServerEngine> remote_;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractTransContext* context_ = nullptr;
  qr::TqrAbstractDatabase* db_ = nullptr;
  qr::TqrAbstractCursor* cursor_ = nullptr;
  qr::TqrFieldsDescriptor* fields_ = nullptr;
  std::vector<uint8_t> record_, key_;
  qr::qrOwned<qr::TqrVectorStream> stream_{qr::create<qr::TqrVectorStream>()};
};

struct Result {
  double PerSecond = 0;
  uint64_t Mismatches = 0, Errors = 0;
  int32_t FirstError = 0;
};

inline Result RunPointReads(const Target& target, int clients, double seconds, int32_t rows) {
  std::atomic<uint64_t> done{0}, mismatches{0}, errors{0};
  std::atomic<int32_t> firstError{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Client client;
      std::string why;
      if (!client.Open(target, false, why)) {
        errors.fetch_add(1);
        ready.fetch_add(1);
        return;
      }
      ready.fetch_add(1);
      std::mt19937 random(static_cast<uint32_t>(1234 + c));
      std::uniform_int_distribution<int32_t> key(1, rows);
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load()) {
        const int32_t r = client.Read(key(random));
        if (r == -1) {
          mismatches.fetch_add(1);
        } else if (r != 0) {
          int32_t none = 0;
          (void)firstError.compare_exchange_strong(none, r);
          errors.fetch_add(1);
          break;
        }
        ++n;
      }
      done.fetch_add(n);
    });
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, mismatches.load(), errors.load(), firstError.load()};
}

// Rows per second over whole passes, at least one pass.
inline Result RunScans(const Target& target, double seconds, int32_t rows) {
  Result out;
  Client client;
  std::string why;
  if (!client.Open(target, false, why)) {
    out.Errors = 1;
    return out;
  }
  int64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    int32_t code = 0;
    const int64_t n = client.Scan(64 * 1024, code);
    if (n < 0) {
      out.Errors = 1;
      out.FirstError = code;
      return out;
    }
    if (n != rows) ++out.Mismatches;
    total += n;
  } while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.PerSecond = static_cast<double>(total) / elapsed;
  return out;
}

}  // namespace wire_reads
