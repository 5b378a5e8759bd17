// What the table and BLOB commands share: the classes a table file needs
// registered, "--name value" options after the positional arguments, a
// table file opened in its folder, and 64-bit digests in hex.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "qrtool.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/tables/register_storage_tables.h"
#include "storage/tables/table_harness.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qrtool {

using qr::qrOwned;

// Everything a table command needs registered, and no deadline.
struct TableClasses {
  TableClasses() {
    qr::qrRegisterDictionary();
    qr::qrRegisterHeaderFormats();
    qr::qrRegisterBlowfishRC4EncryptionEngines();
    qr::qrRegisterJournalEngines();
    qr::qrRegisterStorageTables();
    qr::qrSetThreadTimeout(0, true);
  }
  ~TableClasses() {
    qr::qrUnregisterStorageTables();
    qr::qrUnregisterJournalEngines();
    qr::qrUnregisterBlowfishRC4EncryptionEngines();
    qr::qrUnregisterHeaderFormats();
    qr::qrUnregisterDictionary();
  }
};

// Options after the positional arguments: "--name value" pairs, each known
// and given once.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  const std::string* Find(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

inline bool ParseOptions(const char* command, const Args& a, const std::vector<std::string>& known, Options& out,
                  int& status) {
  size_t i = 0;
  for (; i < a.size() && a[i].rfind("--", 0) != 0; ++i) out.positional.push_back(a[i]);
  for (; i < a.size(); i += 2) {
    if (std::find(known.begin(), known.end(), a[i]) == known.end() || out.Find(a[i])) {
      status = BadArgument(command, "unknown or repeated option " + Quoted(a[i]));
      return false;
    }
    if (i + 1 >= a.size()) {
      status = BadArgument(command, "option " + Quoted(a[i]) + " needs a value");
      return false;
    }
    out.values[a[i]] = a[i + 1];
  }
  return true;
}

// A table file's folder, cache and harness for one command.
struct OpenTable {
  qrOwned<qr::TqrBufferManager> bm{qr::create<qr::TqrBufferManager>()};
  qrOwned<qr::TqrTableFolder> folder;
  qrOwned<qr::TqrTableHarness> table;
  std::string name;

  explicit OpenTable(const std::string& path) {
    const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    name = p.filename().string();
    folder.reset(qr::create<qr::TqrTableFolder>(bm.get(), p.parent_path().string()));
  }
  // The folder has recovered what a crashed commit left in it.
  void Open(const std::string* password) {
    qr::TqrPassPhrases keys;
    if (password) keys.push_back(*password);
    table = qr::TqrTableHarness::Open(*folder, name, password ? &keys : nullptr);
  }
  ~OpenTable() {
    table.reset();
    folder.reset();
  }
};

inline std::string Hex64(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

// --- BLOB fields ------------------------------------------------------------------------------

// The BLOB number a record's BLOB field holds; 0 for a null field.
inline uint64_t BlobNumberOf(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) {
  const uint8_t* p = fields.GetFieldPointer(n, record);
  return p ? qr::qrGetLE64(p) : 0;
}

inline void SetBlobNumber(qr::TqrFieldsDescriptor& fields, int32_t n, uint8_t* record, uint64_t number) {
  fields.SetFieldNull(n, record, false);
  qr::qrPutLE64(fields.GetFieldPointer(n, record), number);
}

// A new BLOB holding bytes.
inline uint64_t NewBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, const std::vector<uint8_t>& bytes) {
  uint64_t number = 0;
  blobs.CreateBlob(t, number);
  blobs.WriteBlob(t, 0, number, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return number;
}

// A BLOB's whole content (nothing for number 0); the engine's error code
// raised.
inline std::vector<uint8_t> ReadWholeBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, uint64_t number) {
  if (number == 0) return {};
  int64_t length = 0;
  if (int32_t r = blobs.GetBlobLength(t, length, number, nullptr, nullptr)) throw qr::EqrBaseException(r);
  qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  if (int32_t r = blobs.ReadBlob(t, 0, number, static_cast<uint32_t>(std::min<int64_t>(length, INT32_MAX)), nullptr,
                                 nullptr, *s))
    throw qr::EqrBaseException(r);
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}

// FNV-1a (64 bits) of bytes.
inline uint64_t BytesDigest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace qrtool
