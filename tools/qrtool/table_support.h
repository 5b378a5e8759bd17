// What the table and BLOB commands share: the classes a table needs
// registered, "--name value" options after the positional arguments, a table
// file opened with every index its dictionary names kept in step, records
// printed as CSV, and BLOB fields read, written and digested.
#pragma once

#include "qrtool.h"
#include "storage/qrsrBufferManager.h"
#include "storage/table_folder.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrtool {

// The engine started through the table engines, and no deadline.
struct TableClasses : qr::EngineStartup {
  TableClasses();
};

// Positional arguments and "--name value" options in any order, each option
// known and given once; a flag (listed in flags) takes no value.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  const std::string* Find(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// False with status set (a usage error naming the option) when an option
// is unknown, repeated or lacks its value.
bool ParseOptions(const char* command, const Args& a, const std::vector<std::string>& known, Options& out,
                  int& status, const std::vector<std::string>& flags = {});

// A table file's folder, cache and harness for one command.
struct OpenTable {
  qr::qrOwned<qr::TqrBufferManager> bm;
  qr::qrOwned<qr::TqrTableFolder> folder;
  qr::qrOwned<qr::TqrTableHarness> table;
  // The table's indices, kept in step by the harness; null for a table
  // whose dictionary names none.
  qr::TqrIndicesExtension* indices = nullptr;
  // Its full-text engines, kept in step after the indices; null without a
  // full-text index.
  qr::TqrFulltextExtension* fulltext = nullptr;
  std::string name;
  std::string argument;  // the path as the command line gave it
  std::string lockFile;  // the folder's lock file
  bool lockMade = false;  // this command made it
  bool used = false;      // a table was opened or created

  // An empty path ends the command with a usage error (CommandExit).
  explicit OpenTable(const std::string& path);
  // The folder has recovered what a crashed commit left in it.  A path
  // that names no file, or a file that does not start as a table file does
  // ("PATH: not a table file", with `qrErrCorruptFile` (8962)), ends the command (CommandExit)
  // before the library is asked.  A command whose table never opened
  // removes the folder's lock file when it made it.
  void Open(const std::string* password);
  // Makes the file from the dictionary with the header of its indices.
  void Create(qr::qrOwned<qr::TqrServerDataDict> dictionary, const qr::TqrPassPhrases& keys);
  ~OpenTable();
};

std::string Hex64(uint64_t v);

// How BLOB fields print: length=N; with a folder, each BLOB is also written
// there as ROW_FIELD.bin and shown as @FILE length=N, as table-insert takes
// it.  Raises the engine's error or qr::EConvertError when a file cannot be
// written.
struct BlobPrinter {
  qr::TqrBaseBlobEngine* blobs = nullptr;
  qr::TqrBaseTransaction* t = nullptr;
  const std::string* dir = nullptr;
  uint64_t row = 0;  // the row being printed, counted from 1
  std::string Text(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) const;
};

// A record as one CSV line, as table-insert reads it (NULL for a null
// field), with control characters escaped; BLOB fields through blobs when
// the table has a BLOB engine.
std::string RowText(qr::TqrFieldsDescriptor& fields, const uint8_t* record, const BlobPrinter* blobs = nullptr);
// RowText appended to line.
void AppendRowText(std::string& line, qr::TqrFieldsDescriptor& fields, const uint8_t* record,
                   const BlobPrinter* blobs = nullptr);

// The BLOB number a record's BLOB field holds; 0 for a null field.
uint64_t BlobNumberOf(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record);
void SetBlobNumber(qr::TqrFieldsDescriptor& fields, int32_t n, uint8_t* record, uint64_t number);
// A new BLOB holding bytes.
uint64_t NewBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, const std::vector<uint8_t>& bytes);
// A new BLOB holding a regular file's bytes, copied in pieces up to the
// BLOB limit; qr::EConvertError names a file that cannot be read, is not a
// regular file (a FIFO, a device, a folder) or is larger than the limit.
uint64_t NewBlobFromFile(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, const std::string& path);
// A BLOB's whole content (nothing for number 0); the engine's error code
// raised.
std::vector<uint8_t> ReadWholeBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, uint64_t number);
// FNV-1a (64 bits) of bytes.
uint64_t BytesDigest(const std::vector<uint8_t>& bytes);

}  // namespace qrtool
