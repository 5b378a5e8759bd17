// table-create, table-insert, table-scan, table-verify, table-stress,
// table-digest, geometry: tables kept in files through the table harness,
// their records as CSV, their structures checked, seeded random changes
// against an in-memory model and a digest a fresh process recomputes.
//
// Options of table-create and the engines geometry knows are tables below:
// a record engine or index kind of a later storage module adds a row there,
// and the commands themselves stay as they are.
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdValidationEngine.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "qrtool.h"
#include "record_text.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/qrseRecordEngineVariable.h"
#include "storage/tables/table_harness.h"
#include "table_index_commands.h"
#include "table_support.h"
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;

// --- table-create ------------------------------------------------------------------------------

struct CreateSettings {
  // Collects everything the options and field arguments ask for. Ownership moves into the table at
  // Create, so the dictionary must not be touched through this struct after that.
  qrOwned<qr::TqrServerDataDict> dictionary;
  // The pass phrases handed to Create beside the dictionary. --password fills this and names the
  // encryption engine in the dictionary in one step, so the two stay in agreement.
  qr::TqrPassPhrases keys;
};

// The options table-create takes; each sets its part of the new table.
struct CreateOption {
  // The option as typed, dashes included. TableCreate uses the same string to tell ParseOptions
  // what is known and to look the value up afterwards.
  const char* name;
  // Called only when the option was given. A value it cannot accept is reported by throwing
  // EConvertError, which TableCreate turns into a bad-argument message. Being a plain function
  // pointer it captures nothing, so all state goes through the settings.
  void (*apply)(CreateSettings& s, const std::string& value);
};

// The order of the rows is the order of application, whatever the order on the command line.
// --engine has to stay ahead of --compression, because the compression is set on the record engine
// already chosen: "--compression smart --engine variable" works for that reason.
const std::vector<CreateOption>& CreateOptions() {
  static const std::vector<CreateOption> options = {
      {"--engine", [](CreateSettings& s, const std::string& v) { qr::qrUseRecordEngine(*s.dictionary, v); }},
      {"--compression",
       [](CreateSettings& s, const std::string& v) {
         // A false result means the engine now in the dictionary does not pack records, which is
         // also the case when --compression is given with the static engine.
         if (!qr::qrUseRecordCompression(*s.dictionary, v))
           throw qr::EConvertError("--compression needs a record engine that packs records (--engine variable)");
       }},
      {"--size-code",
       [](CreateSettings& s, const std::string& v) {
         // The code is a power of two step, not a byte count: block size is 4096 << code, so 2
         // means 16384 bytes. ParseInteger gets the bounds 0 and qrMaxBlockSizeCode before the
         // cast to eight bits.
         s.dictionary->GetFilesDescriptor()->GetFile(0)->SetBlockSize(
             static_cast<uint8_t>(ParseInteger(v, 0, qr::qrMaxBlockSizeCode)));
       }},
      {"--password",
       [](CreateSettings& s, const std::string& v) {
         // The engine name goes into the dictionary while the phrase itself goes only into the key
         // list.
         s.dictionary->SetEncryptionEngine(qr::TqrBlowfishRC4EncryptionEngine::kEngineName);
         s.keys.push_back(v);
       }},
      {"--blob-engine",
       [](CreateSettings& s, const std::string& v) {
         // The name is looked up among the BLOB engine classes first, so that an unknown one is
         // reported as a bad argument before the dictionary is changed.
         if (!qr::TqrBaseSubEngine::FindEngineClass<qr::TqrBaseBlobEngine>(v))
           throw qr::EConvertError("--blob-engine " + Quoted(v) + " is not a BLOB engine (qr1xSimple, ux0pPdsccau)");
         qr::qrUseBlobEngine(*s.dictionary, v);
       }},
      {"--fulltext", [](CreateSettings& s, const std::string& v) { AddFulltextIndex(*s.dictionary, v); }},
  };
  return options;
}

// Builds a dictionary from the arguments and creates the file from it. All parsing happens before
// the table is opened for creation, so a wrong field, option or index ends the command with no
// file made. The steps depend on each other: fields first, then the options, then the default BLOB
// engine, then the indices, which name fields.
int TableCreate(const Args& a) {
  std::vector<std::string> known;
  // The accepted names come from the option table itself, so a new row there is known to the
  // parser without a change here.
  for (const CreateOption& o : CreateOptions()) known.emplace_back(o.name);
  // Taken out below, where given with a value; a last one without is named.
  known.emplace_back("--index");
  // --index may be repeated, unlike the options in the table, so its values are collected here in
  // the order given and applied after everything else.
  std::vector<std::string> indexSpecs;
  Options o;
  int status = 0;
  if (!ParseOptions("table-create", TakeRepeated(a, "--index", indexSpecs), known, o, status)) return status;
  // The path and at least one field are required.
  if (o.positional.size() < 2) return Usage("table-create");
  // Declared ahead of the settings and the table, so it is destroyed after both of them. The other
  // commands keep the same order.
  TableClasses classes;
  CreateSettings s;
  s.dictionary.reset(qr::qrNewItem<qr::TqrServerDataDict>());
  try {
    // Every positional argument after the path is a field, in the order the fields get in the
    // table.
    AddSchemaFields(*s.dictionary->GetFieldsDescriptor(),
                    std::vector<std::string>(o.positional.begin() + 1, o.positional.end()));
    // Walks the option table rather than the arguments, which is what gives the fixed order of
    // application.
    for (const CreateOption& option : CreateOptions())
      if (const std::string* v = o.Find(option.name)) option.apply(s, *v);
    // BLOB fields need a BLOB engine: the default one unless named.
    if (s.dictionary->GetFieldsDescriptor()->GetBlobFields(nullptr) && !s.dictionary->GetBlobDescriptor())
      qr::qrUseBlobEngine(*s.dictionary, qr::qrDefaultEngineName);
    // Runs after the --fulltext option, so the indices given with --index are added behind the
    // full-text index.
    AddIndexSpecs(*s.dictionary, indexSpecs);
  } catch (const qr::EConvertError& e) {
    // Only conversion errors count as wrong arguments. Other exceptions, and whatever Create
    // throws further down, leave the function.
    return BadArgument("table-create", e.what());
  }
  // A name without an extension gets the one the server engine opens.
  std::string path = o.positional[0];
  // "t" becomes "t.qr1" and "t.dat" stays as it is. A name such as ".data" has no extension by the
  // rules of std::filesystem and becomes ".data.qr1". A path ending in a slash names a folder and
  // is left alone.
  if (std::filesystem::path(path).extension().empty() && !path.empty() && path.back() != '/') path += ".qr1";
  OpenTable t(path);
  // Counted now because the next statement moves the dictionary away and leaves the pointer in the
  // settings empty.
  const int32_t fields = s.dictionary->GetFieldsDescriptor()->Count();
  t.Create(std::move(s.dictionary), s.keys);
  // Record length and block size are read back from the new table rather than from the options,
  // since the block size can end up larger than the code asked for.
  std::printf("created=%s fields=%d record=%u block_size=%u\n", Escape(path).c_str(), fields,
              t.table->Records().GetRecordLength(), t.table->File()->GetBlockSize());
  return 0;
}

// --- table-insert, table-scan ---------------------------------------------------------------------

// "key violation on index NAME, key KEY" from the index engine's report
// (its Index: and Key: lines); the report's first line without them.
std::string KeyViolationText(const std::string& report) {
  // Returns the text after "\r\nLABEL: " up to the next line end, or up to the end of the report
  // if no line follows. A missing label gives an empty string.
  auto part = [&](const std::string& label) -> std::string {
    const size_t at = report.find("\r\n" + label + ": ");
    if (at == std::string::npos) return {};
    // The 4 covers the line break in front of the label and the colon and blank behind it. For
    // "Index" the value therefore starts 9 characters after the match.
    const size_t from = at + label.size() + 4, end = report.find("\r\n", from);
    return report.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  std::string index = part("Index"), key = part("Key");
  // Strips one pair of surrounding quotes. The size test keeps a lone quote character from
  // counting as both the opening and the closing one.
  if (index.size() >= 2 && index.front() == '"' && index.back() == '"') index = index.substr(1, index.size() - 2);
  // Without an index name the key alone would say little, so the text falls back to the bare
  // phrase.
  if (index.empty()) return "key violation";
  return "key violation on index " + index + ", key " + key;
}

// Loads the whole input in a single transaction: the header line maps columns to field numbers,
// then each line is split, turned into a record, checked against the rules and inserted. The
// errors handled here roll the transaction back and name the line, so a load is stored completely
// or not at all.
int TableInsert(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("table-insert", a, {"--password", "--separator"}, o, status, {"--empty-null"})) return status;
  if (o.positional.size() != 1) return Usage("table-insert");
  char separator = ',';
  if (const std::string* v = o.Find("--separator")) {
    // A quote would clash with quoted values and a line break with the split into lines, so
    // neither can separate values. A multi-byte UTF-8 character has more than one byte and is
    // refused by the size test.
    if (v->size() != 1 || *v == "\"" || *v == "\n" || *v == "\r")
      return BadArgument("table-insert", "--separator " + Quoted(*v) + " is not one character (not a quote)");
    separator = (*v)[0];
  }
  const bool emptyNull = o.Has("--empty-null");
  TableClasses classes;
  // CHECK conditions of a table made by SQL are evaluated by the SQL engine.
  qr::EngineStartup sqlRules(qr::Subsystem::Sql);
  OpenTable t(o.positional[0]);
  t.Open(o.Find("--password"));
  qr::TqrFieldsDescriptor& fields = *t.table->Dictionary().GetFieldsDescriptor();
  std::string line;
  // The header is required even for an empty load. A header without any records behind it is fine
  // and gives "inserted 0".
  if (!std::getline(std::cin, line)) return Failure("standard input", "no header line with the field names");
  // A byte-order mark some editors write before UTF-8 text.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  // std::getline removes only the line feed, so input with CRLF line ends still carries a carriage
  // return, which would become part of the last field name.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Position in the input line to field number: with fields Id, Name, Age and the header "Age,Id"
  // it holds {2, 0}.
  std::vector<int32_t> columns;
  for (const Token& name : SplitValues(line, separator)) {
    const int32_t n = fields.FieldIndex(name.text);
    if (n < 0) return Failure("standard input", "the header names no field " + Quoted(name.text));
    // A field named twice would take two values from each row, with no rule as to which of them
    // counts.
    if (std::find(columns.begin(), columns.end(), n) != columns.end())
      return Failure("standard input", "the header names " + Quoted(name.text) + " twice");
    columns.push_back(n);
  }
  // The table's rules (required fields, validations, CHECK conditions) hold
  // for a load as for a cursor insert: a row they refuse stops it whole.
  qrOwned<qr::TqrValidationsHandler> validations;
  try {
    validations.reset(qr::TqrValidationsHandler::CreateIfNeeded(fields, qr::TqrRuleSide::Server, nullptr));
  } catch (const qr::EqrBaseException& e) {
    return Failure(o.positional[0], std::string("the table's rules cannot be checked: ") + e.what());
  }
  qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  // A BLOB field's value is its content: "@FILE" reads it from a file.
  const BlobValueHook blobValue = [&](int32_t n, const Token& v, uint8_t* record) {
    // Only the bare word is null. The same word in quotes falls through to the end and is stored
    // as four bytes of content.
    if (!v.quoted && SameWord(v.text, "null")) return false;
    if (!t.table->Blobs()) Fail("the table has no BLOB engine");
    // file:NAME (unquoted) makes a file BLOB: the field reads the file NAME
    // of the table's folder whenever it is read.
    if (!v.quoted && v.text.rfind("file:", 0) == 0) {
      uint64_t number = 0;
      // Drops the 5 characters of "file:". What is stored is the name, not the content of the
      // file.
      t.table->Blobs()->CreateFileBlob(tr.get(), v.text.substr(5), number);
      SetBlobNumber(fields, n, record, number);
      return true;
    }
    if (!v.text.empty() && v.text[0] == '@') {
      const std::string file = v.text.substr(1);
      // "-" is refused here because standard input is already being read for the records.
      if (file.empty() || file == "-") Fail("@ needs a file name (standard input holds the records)");
      SetBlobNumber(fields, n, record, NewBlobFromFile(*t.table->Blobs(), tr.get(), file));
      return true;
    }
    // The value's own text becomes the content, byte for byte. An empty value arrives here as zero
    // bytes and so is not treated as null.
    const std::vector<uint8_t> bytes(v.text.begin(), v.text.end());
    SetBlobNumber(fields, n, record, NewBlob(*t.table->Blobs(), tr.get(), bytes));
    return true;
  };
  // Progress only for a person watching: a long load on a terminal.
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  constexpr uint64_t kProgressEvery = 100000;
  uint64_t inserted = 0, lineNo = 1;
  while (std::getline(std::cin, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped but have been counted, so the numbers in messages match what an
    // editor shows. A row with one empty value therefore cannot be written as an empty line; it
    // needs quotes or NULL.
    if (line.empty()) continue;
    std::vector<uint8_t> record;
    const std::string where = "line " + std::to_string(lineNo);
    try {
      std::vector<Token> items = SplitValues(line, separator);
      // An empty field has no number, date or truth value: it is null, and
      // so is an empty text with --empty-null.
      for (size_t i = 0; i < items.size() && i < columns.size(); ++i) {
        Token& item = items[i];
        // Quotes make an empty value explicit, so "" is left as it is even with --empty-null.
        if (item.quoted || !item.text.empty()) continue;
        const qr::TqrFieldType type = fields.GetField(columns[i])->FieldType();
        // BLOB fields keep the empty value as empty content. Text fields keep it as empty text
        // unless --empty-null was given.
        if (qr::qrIsBlobFieldType(type) || (IsTextType(type) && !emptyNull)) continue;
        // Rewritten as the word for null, so that the conversion below has a single way to see
        // one.
        item.text = "NULL";
      }
      // The column list lets the values come in any order and leaves out fields the header does
      // not name. The line text and its number are passed along for messages.
      record = MakeRecordFromValues(fields, items, line, where, &columns, blobValue);
    } catch (const qr::EConvertError& e) {
      tr->Rollback();
      return Failure("standard input", e.what());
    }
    if (validations) {
      try {
        // Runs before the insert, so a row that breaks a rule never reaches the record engine or
        // the indices.
        validations->ValidateRecord(nullptr, record.data());
      } catch (const qr::EqrBaseException& e) {
        // Takes back the rows already inserted, not just this one.
        tr->Rollback();
        // The progress text ends without a line break, so one is written first to keep the message
        // off that line. Below 100000 rows nothing has been shown and no break is needed.
        if (progress && inserted >= kProgressEvery) std::fputc('\n', stderr);
        return Failure("standard input", where + ": " + e.GetErrorText() + " (code " + std::to_string(e.ErrorCode) + ")");
      }
    }
    try {
      t.table->InsertRecord(tr.get(), record.data());
    } catch (const qr::EqrBaseException& e) {
      // A duplicate key is an error in the input and gets a message with the line. Any other
      // engine error is not about this row's data as such and is passed on.
      if (e.ErrorCode != qr::qrErrKeyViolation) throw;
      tr->Rollback();
      if (progress && inserted >= kProgressEvery) std::fputc('\n', stderr);
      return Failure("standard input", where + ": " + KeyViolationText(e.GetErrorText()) + " in " +
                                           Escape(o.positional[0]) + " (code " + std::to_string(e.ErrorCode) + ")");
    }
    ++inserted;
    // The carriage return moves back to the start of the line, so each count overwrites the one
    // before.
    if (progress && inserted % kProgressEvery == 0)
      std::fprintf(stderr, "\rqrtool table-insert: %" PRIu64 " rows", inserted);
  }
  if (progress && inserted >= kProgressEvery) std::fprintf(stderr, "\rqrtool table-insert: %" PRIu64 " rows\n", inserted);
  // The only commit of the load. The count is printed after it, so a printed number stands for
  // rows that are stored.
  tr->Commit();
  std::printf("inserted %" PRIu64 "\n", inserted);
  return 0;
}

// Prints a header and then each record in the record engine's own order. With --index anywhere in
// the arguments the whole command goes to TableScanIndex, which parses the arguments itself.
int TableScan(const Args& a) {
  if (std::find(a.begin(), a.end(), "--index") != a.end()) return TableScanIndex(a);
  Options o;
  int status = 0;
  if (!ParseOptions("table-scan", a, {"--password", "--blobs"}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("table-scan");
  const std::string* blobDir = o.Find("--blobs");
  // Checked before the table is opened, so a wrong folder is reported before any output appears.
  if (blobDir && !std::filesystem::is_directory(*blobDir))
    return BadArgument("table-scan", "--blobs " + Quoted(*blobDir) + " is not a folder");
  TableClasses classes;
  OpenTable t(o.positional[0]);
  t.Open(o.Find("--password"));
  qr::TqrFieldsDescriptor& fields = *t.table->Dictionary().GetFieldsDescriptor();
  std::string header;
  for (int32_t i = 0; i < fields.Count(); ++i) header += (i ? "," : "") + fields.GetField(i)->GetName();
  std::printf("%s\n", Escape(header).c_str());
  qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  // What the scan callback needs. The engine passes it through as an untyped pointer, and the
  // callback captures nothing, so everything it uses has to be in here.
  struct Scan {
    qr::TqrFieldsDescriptor& fields;
    // Also carries the number of the current row, which the callback advances and the error
    // message uses.
    BlobPrinter blobs;
    // Empty as long as the scan goes well. It carries the reason out of the callback, where an
    // exception may not pass.
    std::string error;
    std::string line;  // reused from row to row
  } scan{fields, {t.table->Blobs(), tr.get(), blobDir}, {}, {}};
  int64_t ref = 0;
  uint8_t* record = nullptr;
  // A failure to read a BLOB or write its file ends the scan; nothing is
  // thrown through the record engine.
  t.table->Records().ScanForward(
      tr.get(), ref, &record,
      [](void* user, intptr_t, uint8_t* r, uint32_t, uint32_t) -> int32_t {
        auto& s = *static_cast<Scan*>(user);
        // Counted before the row is formatted, so a failure is reported under the number of the
        // row that caused it, starting from 1.
        ++s.blobs.row;
        try {
          // Keeps the string's memory for the next row instead of allocating again.
          s.line.clear();
          AppendRowText(s.line, s.fields, r, &s.blobs);
          s.line += '\n';
          // The row is written only once it has been formatted completely, so a row that fails
          // leaves no partial line in the output.
          std::fwrite(s.line.data(), 1, s.line.size(), stdout);
        } catch (const std::exception& e) {
          s.error = e.what();
          return 1;
        }
        return 0;
      },
      &scan, 0, nullptr);
  // The transaction only read, so there is nothing to commit. The rows before a failure have
  // already been printed by now.
  tr->Rollback();
  if (!scan.error.empty())
    return Failure("table-scan", "row " + std::to_string(scan.blobs.row) + ": " + MessageText(scan.error));
  return 0;
}

// --- table-verify, table-digest ----------------------------------------------------------------

int TableVerify(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("table-verify", a, {"--password"}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("table-verify");
  TableClasses classes;
  OpenTable t(o.positional[0]);
  t.Open(o.Find("--password"));
  qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  std::vector<std::string> faults = t.table->Verify(tr.get());
  // The dictionary stream reads back as the dictionary in use.
  qrOwned<qr::TqrServerDataDict> stored(qr::qrNewItem<qr::TqrServerDataDict>());
  try {
    // Loads a second copy from the file instead of using the one opened with the table, which is
    // what makes the comparison below mean something.
    stored->LoadFromTableFile(t.table->Streams(), tr.get());
    if (!stored->IsEqual(t.table->Dictionary())) faults.emplace_back("DICT: reads back as another dictionary");
  } catch (const qr::EqrBaseException& e) {
    faults.push_back("DICT: " + e.GetErrorText());
  }
  int32_t records = 0;
  try {
    records = t.table->Records().GetRecordCount(tr.get());
  } catch (const qr::EqrBaseException& e) {
    faults.push_back(std::string("record count: ") + e.what());
  }
  uint32_t free = 0;
  try {
    // Walks the free list through the header, so a list that cannot be followed shows up as a
    // fault here.
    free = t.table->Access().OpenHeader(tr.get(), false)->CountFreeBlocks();
  } catch (const qr::EqrBaseException& e) {
    faults.push_back("free blocks: " + e.GetErrorText());
  }
  tr->Rollback();
  for (const std::string& f : faults) std::printf("%s\n", Escape(f).c_str());
  // Faults are results and go to standard output. The exit status of 1 is what tells a script that
  // the check did not pass.
  if (!faults.empty()) return 1;
  std::printf("ok records=%d blocks=%u free=%u\n", records, t.table->File()->CommittedBlockCount, free);
  return 0;
}

// Uses the same digest function and output format as table-stress, so the two lines can be
// compared as text: stress changes the file, and a later run of this command must print the same
// line.
int TableDigest(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("table-digest", a, {"--password"}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("table-digest");
  TableClasses classes;
  OpenTable t(o.positional[0]);
  t.Open(o.Find("--password"));
  qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  const qr::TqrRecordDigest d = qr::qrTableDigest(*t.table, tr.get());
  tr->Rollback();
  std::printf("records=%" PRIu64 " digest=%s\n", d.Count(), Hex64(d.Value()).c_str());
  return 0;
}

// --- table-stress ------------------------------------------------------------------------------

// The records a model holds, with O(1) picks of a random one.
struct Model {
  // The record bytes by reference, as they were last handed to the table.
  std::unordered_map<int64_t, std::vector<uint8_t>> records;
  // The references without gaps and in no particular order, so that an index below its size always
  // picks a live record.
  std::vector<int64_t> refs;
  // Where each reference stands in refs, which spares Erase a search.
  std::unordered_map<int64_t, size_t> at;

  // Adds a record or replaces the bytes of one already there. A replaced record keeps its place in
  // refs, so an update does not change which record a later random number picks.
  void Put(int64_t ref, std::vector<uint8_t> record) {
    if (!at.count(ref)) {
      at[ref] = refs.size();
      refs.push_back(ref);
    }
    records[ref] = std::move(record);
  }
  // Fills the gap with the last reference and shortens the list: from {5, 8, 9}, erasing 5 gives
  // {9, 8} and at[9] becomes 0. The reference must be present, since at[ref] would otherwise
  // create an entry for position 0.
  void Erase(int64_t ref) {
    const size_t i = at[ref];
    at[refs.back()] = i;
    refs[i] = refs.back();
    refs.pop_back();
    // Comes after the move above, so erasing the last reference works too: its entry is rewritten
    // with its own position and then removed here.
    at.erase(ref);
    records.erase(ref);
  }
  // A copy in ascending order of reference, the form qrMapDigest is given.
  std::map<int64_t, std::vector<uint8_t>> Sorted() const { return {records.begin(), records.end()}; }
};

// A random record in the form a cursor hands one over: null fields zero,
// strings ended inside their field with zeros after, the bitmap as
// InitRecord leaves it.  Engines that pack records keep exactly this form;
// string lengths vary, so updates grow and shrink records.  BLOB fields stay
// null: their bytes name a BLOB of the table, which random bytes do not
// (blob-stress works the BLOBs).
std::vector<uint8_t> RandomRecord(qr::TqrFieldsDescriptor& fields, size_t length, std::mt19937_64& rng) {
  std::vector<uint8_t> r(length);
  fields.InitRecord(r.data());
  // Yields 1..255. A zero inside a string would end it early and leave bytes behind the end.
  auto nonZero = [&] { return static_cast<uint8_t>(1 + rng() % 255); };
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const qr::TqrFieldDescriptor* f = fields.GetField(i);
    if (qr::qrIsBlobFieldType(f->FieldType())) continue;
    // About one field in five. The number of draws depends only on the fields and the values
    // drawn, so the same seed gives the same records.
    if (rng() % 5 == 0) continue;  // stays null
    uint8_t* p = r.data() + f->fdOffset;
    const auto size = static_cast<size_t>(f->fdLength);
    switch (f->FieldType()) {
      case qr::TqrFieldType::qrtShortString:
        // The first byte is the length, so a field of 21 bytes gets a length of 0..20 and its
        // characters fill at most p[1] to p[20].
        p[0] = static_cast<uint8_t>(rng() % size);
        for (size_t j = 1; j <= p[0]; ++j) p[j] = nonZero();
        break;
      case qr::TqrFieldType::qrtNullString:
        // At most size - 1 characters, which leaves at least one zero byte as the end of the
        // string.
        for (size_t j = 0, n = rng() % size; j < n; ++j) p[j] = nonZero();
        break;
      case qr::TqrFieldType::qrtWideString:
        // Counts in two-byte units and leaves the last one zero. Only the first byte of each unit
        // is set; the second keeps the zero it started with.
        for (size_t j = 0, n = rng() % (size / 2); j < n; ++j) p[2 * j] = nonZero();
        break;
      default:
        // Every bit pattern is allowed here, so number and date fields also get values no normal
        // input would give. The table has to keep the bytes as they are.
        for (size_t j = 0; j < size; ++j) p[j] = static_cast<uint8_t>(rng());
        break;
    }
    // Reached only by fields that were given a value. Those skipped above keep the null mark from
    // InitRecord.
    fields.SetFieldNull(i, r.data(), false);
  }
  return r;
}

// Applies each random change to the table and to an in-memory model, and stops at the first
// difference. The model is loaded from the existing records, follows each accepted change, and is
// reset to its last committed copy on a rollback. At the end the digest of the file must equal
// that of the model, and the indices must match theirs.
int TableStress(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("table-stress", a, {"--seed", "--ops", "--commit-every", "--rollback-every", "--password"}, o,
                    status))
    return status;
  if (o.positional.size() != 1 || !o.Find("--seed") || !o.Find("--ops")) return Usage("table-stress");
  // The last two hold the values used when their options are missing: a commit every 100
  // operations and no rollbacks.
  long long seed, ops, commitEvery = 100, rollbackEvery = 0;
  if (!ParseIntIn(*o.Find("--seed"), 0, INT64_MAX, seed))
    return BadArgument("table-stress", "--seed " + Quoted(*o.Find("--seed")) + " is not a number >= 0");
  if (!ParseIntIn(*o.Find("--ops"), 0, 1000000000, ops))
    return BadArgument("table-stress", "--ops " + Quoted(*o.Find("--ops")) + " is not 0..1000000000");
  if (const std::string* v = o.Find("--commit-every"); v && !ParseIntIn(*v, 1, 1000000000, commitEvery))
    return BadArgument("table-stress", "--commit-every " + Quoted(*v) + " is not 1..1000000000");
  if (const std::string* v = o.Find("--rollback-every"); v && !ParseIntIn(*v, 0, 1000000000, rollbackEvery))
    return BadArgument("table-stress", "--rollback-every " + Quoted(*v) + " is not 0..1000000000");
  TableClasses classes;
  OpenTable t(o.positional[0]);
  t.Open(o.Find("--password"));
  qr::TqrTableHarness& table = *t.table;
  const size_t length = table.Records().GetRecordLength();

  Model model;
  // The expected content of the indices. It also foretells whether a unique index will refuse a
  // record, so it has to follow each change made to the model.
  IndexModel indices(t.indices, t.fulltext);
  {
    qrOwned<qr::TqrTableTransaction> tr = table.StartTransaction();
    std::vector<uint8_t> buffer(length);
    // The same variable is the start and the result: each call replaces it with the reference of
    // the next record, and 0 means there are no more. No record can therefore have the reference
    // 0.
    for (int64_t ref = 0;;) {
      table.Records().GetNextRecord(tr.get(), ref, ref, buffer.data());
      if (ref == 0) break;
      model.Put(ref, buffer);
      indices.Add(ref, buffer.data());
    }
    tr->Rollback();
  }
  // The state a rollback returns to. Both copies are complete and are made again at each commit,
  // so a small --commit-every on a large table costs time and memory.
  Model committed = model;
  IndexModel committedIndices = indices;
  // A change a unique index refuses is taken back by the table, and the
  // model must have foreseen it.
  auto refused = [](auto&& change) {
    try {
      change();
      return false;
    } catch (const qr::EqrBaseException& e) {
      if (e.ErrorCode != qr::qrErrKeyViolation) throw;
      return true;
    }
  };
  // Called when prediction and table disagree. The argument is the prediction: true means a
  // refusal was due and the table accepted the record, false the reverse.
  auto unforeseen = [](bool expected) {
    return Failure("table-stress", expected ? "an index took a key its unique rule refuses"
                                            : "an index refused a key no other record has");
  };
  // The standard fixes this generator's output for a given seed, and the code takes remainders of
  // it instead of using library distributions, whose results may differ between implementations. A
  // seed thus stands for one sequence of operations.
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  qr::TqrFieldsDescriptor& fields = *table.Dictionary().GetFieldsDescriptor();
  auto randomRecord = [&] { return RandomRecord(fields, length, rng); };
  qrOwned<qr::TqrTableTransaction> tr = table.StartTransaction();
  // Counts finished transactions, and only when rollbacks were asked for.
  long long ends = 0;
  for (long long i = 1; i <= ops; ++i) {
    // 0..4 inserts, 5..7 deletes, 8 and 9 update.
    const unsigned op = static_cast<unsigned>(rng() % 10);
    // With no records left an insert is the only possible operation. It also keeps the pick below
    // from dividing by zero.
    if (op < 5 || model.refs.empty()) {
      std::vector<uint8_t> r = randomRecord();
      // Asked before the table is changed. The 0 stands for a record that does not exist yet, so a
      // match with any record counts as a duplicate.
      const bool refuses = indices.Refuses(0, r.data());
      int64_t ref = 0;
      if (refused([&] { ref = table.InsertRecord(tr.get(), r.data()); }) != refuses) return unforeseen(refuses);
      if (!refuses) {
        // A new record needs a reference of its own. One the model already holds would mean that a
        // live record was overwritten.
        if (ref == 0 || model.at.count(ref)) return Failure("table-stress", "insert answered a RefNr in use");
        // Has to come before Put, which moves the bytes out of r.
        indices.Add(ref, r.data());
        model.Put(ref, std::move(r));
      }
    } else {
      const int64_t ref = model.refs[rng() % model.refs.size()];
      if (op < 8) {
        table.DeleteRecord(tr.get(), ref);
        // The index entries are found through the old bytes, so they are removed while the model
        // still has the record.
        indices.Remove(ref, model.records[ref].data());
        model.Erase(ref);
      } else {
        std::vector<uint8_t> r = randomRecord();
        // Passes the record's own reference, so that keeping its present key is not taken for a
        // duplicate.
        const bool refuses = indices.Refuses(ref, r.data());
        if (refused([&] { table.UpdateRecord(tr.get(), ref, r.data()); }) != refuses) return unforeseen(refuses);
        if (!refuses) {
          // The old keys go first, while the model still holds the old bytes; Put then replaces
          // them. A refused update skips all three steps and leaves the model as it was.
          indices.Remove(ref, model.records[ref].data());
          indices.Add(ref, r.data());
          model.Put(ref, std::move(r));
        }
      }
    }
    // Compares inside the open transaction, so changes not yet committed are checked as well.
    // Doing it only now and then keeps long runs fast while still narrowing down where a
    // difference arose.
    if (i % 10000 == 0)
      if (std::string fault = indices.Compare(tr.get()); !fault.empty()) return Failure("table-stress", fault);
    // The second condition closes a last batch that is shorter than the others, so no operation is
    // left in an open transaction.
    if (i % commitEvery == 0 || i == ops) {
      // With 1000 operations, a commit every 50 and a rollback every 3 there are 20 ends: numbers
      // 3, 6, 9, 12, 15 and 18 roll back and the other 14 commit.
      if (rollbackEvery > 0 && ++ends % rollbackEvery == 0) {
        tr->Rollback();
        // The file has gone back to the last commit, so the records and the index model must both
        // go back with it.
        model = committed;
        indices = committedIndices;
      } else {
        tr->Commit();
        committed = model;
        committedIndices = indices;
      }
      // Also runs after the last operation. The final digest and index comparison use this fresh
      // transaction.
      tr = table.StartTransaction();
    }
  }
  const qr::TqrRecordDigest fileDigest = qr::qrTableDigest(table, tr.get());
  const std::string indexFault = indices.Compare(tr.get());
  tr->Rollback();
  if (!indexFault.empty()) return Failure("table-stress", indexFault);
  const qr::TqrRecordDigest modelDigest = qr::qrMapDigest(model.Sorted());
  // The count is compared as well as the digest, and the message shows both sides, so a lost
  // record can be told from a changed one.
  if (fileDigest.Value() != modelDigest.Value() || fileDigest.Count() != modelDigest.Count())
    return Failure("table-stress", "the file holds records=" + std::to_string(fileDigest.Count()) + " digest=" +
                                       Hex64(fileDigest.Value()) + ", the model records=" +
                                       std::to_string(modelDigest.Count()) + " digest=" + Hex64(modelDigest.Value()));
  std::printf("records=%" PRIu64 " digest=%s\n", modelDigest.Count(), Hex64(modelDigest.Value()).c_str());
  return 0;
}

// --- geometry ----------------------------------------------------------------------------------

// The engines geometry knows: each prints the layout of a record length in
// blocks of a size code, or the code the record needs.
struct GeometryEngine {
  const char* name;
  int (*print)(long long sizeCode, long long recordLength);
};

// Prints the layout if the record fits blocks of the given size, otherwise the smallest larger
// size code that holds it. Both are answers and return 0; only a record too long for all sizes is
// a failure.
int StaticGeometry(long long sizeCode, long long recordLength) {
  // The bytes of a block left for records and their bitmap once the block header is taken off.
  auto usable = [](long long code) {
    return qr::qrBlockSize(static_cast<uint8_t>(code)) - qr::GetHeaderBlockOverhead(qr::qrHeaderSignature2);
  };
  const qr::TqrStaticRecordGeometry g =
      qr::qrStaticRecordGeometry(usable(sizeCode), static_cast<uint32_t>(recordLength));
  // Zero records per block is how the geometry function says that the record does not fit.
  if (g.RecordsPerBlock) {
    std::printf("rpb=%u bitmap=%u slot=%u first=%u\n", g.RecordsPerBlock, g.BitmapBytes, g.SlotSize,
                g.FirstSlotOffset);
    return 0;
  }
  // Starts one above the given code, which has just failed. From code 1 it tries 2, 3 and 4 and
  // stops at the first that works.
  for (long long code = sizeCode + 1; code <= qr::qrMaxBlockSizeCode; ++code)
    if (qr::qrStaticRecordGeometry(usable(code), static_cast<uint32_t>(recordLength)).RecordsPerBlock) {
      std::printf("size-code=%lld\n", code);
      return 0;
    }
  return Failure("geometry", std::to_string(qr::qrErrRecordTooLarge) + " " +
                                 qr::qrErrorCodeToMessage(qr::qrErrRecordTooLarge));
}

const std::vector<GeometryEngine>& GeometryEngines() {
  static const std::vector<GeometryEngine> engines = {{"static", StaticGeometry}};
  return engines;
}

// Serves two forms of the command. --index anywhere hands all arguments to IndexGeometry, which
// has options of its own, so this test must come before ParseOptions, where --index is not known.
int Geometry(const Args& a) {
  for (const std::string& arg : a)
    if (arg == "--index") {
      TableClasses classes;
      return IndexGeometry(a);
    }
  Options o;
  int status = 0;
  if (!ParseOptions("geometry", a, {"--engine", "--size-code", "--reclen"}, o, status)) return status;
  // All three options are required in this form, and it takes no positional arguments.
  if (!o.positional.empty() || !o.Find("--engine") || !o.Find("--size-code") || !o.Find("--reclen"))
    return Usage("geometry");
  long long code, length;
  if (!ParseIntIn(*o.Find("--size-code"), 0, qr::qrMaxBlockSizeCode, code))
    return BadArgument("geometry", "--size-code " + Quoted(*o.Find("--size-code")) + " is not 0..4");
  if (!ParseIntIn(*o.Find("--reclen"), 1, 65535, length))
    return BadArgument("geometry", "--reclen " + Quoted(*o.Find("--reclen")) + " is not 1..65535");
  for (const GeometryEngine& e : GeometryEngines())
    if (qr::qrSameText(e.name, *o.Find("--engine"))) {
      TableClasses classes;
      return e.print(code, length);
    }
  // The names in the message come from the engine table, so it stays right when a row is added.
  std::string names;
  for (const GeometryEngine& e : GeometryEngines()) names += (names.empty() ? "" : ", ") + std::string(e.name);
  return BadArgument("geometry", "--engine " + Quoted(*o.Find("--engine")) + " is not one of: " + names);
}

}  // namespace

// The list is built at the first call and lives until the program ends, so callers may keep the
// reference. Each entry holds the name, a summary, an example, the usage, the option help and the
// function. The help repeats limits fixed in the functions above, such as 0..4 for size codes,
// 100,000 rows for progress and 10000 operations between index checks; change both together.
const std::vector<Command>& TableCommands() {
  static const std::vector<Command> commands = {
      {"table-create", "a new table file from a list of fields",
       "rm -f t.qr1 && qrtool table-create t.qr1 Id:Int32 Name:ShortString:20",
       "PATH FIELD... [--engine NAME] [--compression NAME] [--size-code N] [--password P]\n"
       "      [--blob-engine NAME] [--index NAME:FIELD[+FIELD...][:unique][:desc]]... [--fulltext FIELD[+FIELD]]",
       "  PATH             the new table file (its folder must exist); without an extension\n"
       "                   it gets .qr1, the one the server engine opens tables by\n"
       "  FIELD            NAME:TYPE[:SIZE[:DECIMALS]] (types as layout takes them); a text\n"
       "                   field is variable-length, fixed-length (read back blank-padded)\n"
       "                   with DECIMALS above 0\n"
       "  --engine NAME    the record engine: static (default), variable or another registered one\n"
       "  --compression NAME  how the variable engine packs records: null (default) or smart\n"
       "  --size-code N    blocks of 4096 << N bytes, 0..4 (raised when a record needs more)\n"
       "  --password P     encrypt the file's blocks under the pass phrase P\n"
       "  --blob-engine NAME  where BLOB fields keep their bytes: ux0pPdsccau (segmented heap items,\n"
       "                   the default for a table with BLOB fields) or qr1xSimple (block chains)\n"
       "  --index SPEC     a B*-tree index NAME on the fields (joined by +), unique or\n"
       "                   allowing duplicates (the default), descending with desc; may\n"
       "                   be given several times; the index of RefNrs every table has\n"
       "                   is \"Sequential Access Index\"\n"
       "  --fulltext F+G   a full-text index of the text fields F and G (words at blanks and\n"
       "                   punctuation, lower-cased); records are located by the first Word32\n"
       "                   or AutoInc field, which each record must hold uniquely\n",
       TableCreate},
      {"table-insert", "records from CSV on standard input into a table",
       "printf 'Id,Name\\n1,ann\\n2,NULL\\n' | qrtool table-insert t.qr1",
       "PATH [--password P] [--separator C] [--empty-null]",
       "  PATH          a table file\n"
       "  standard in   CSV: the first line names fields, each further line is one record;\n"
       "                NULL stands for a null value, fields not named stay null;\n"
       "                a BLOB field takes its bytes from the value, or from a file as @FILE\n"
       "                (a regular file, copied in pieces up to the BLOB limit of 2 GiB - 1);\n"
       "                file:NAME (unquoted) makes it a file BLOB that reads NAME, a file in\n"
       "                the table's folder, each time it is read\n"
       "                an empty value of a number, date, time or Boolean field is null; of a\n"
       "                text field the empty text (null with --empty-null); a UTF-8 byte-order\n"
       "                mark before the header is skipped\n"
       "  --password P  the pass phrase of an encrypted file\n"
       "  --separator C the character between values (default \",\"; \";\" for semicolon files)\n"
       "  --empty-null  an empty text value is null too\n"
       "A value a field cannot take or a duplicate key stops the load with nothing stored, naming\n"
       "the input line (\"line 7: key violation on index ById, key 42\").  A load of more than\n"
       "100,000 rows shows its progress on standard error when that is a terminal.\n",
       TableInsert},
      {"table-scan", "a table's records as CSV in storage order or in the order of an index", "qrtool table-scan t.qr1",
       "PATH [--password P] [--blobs DIR] [--index NAME [--from VALUES] [--to VALUES] [--desc]]",
       "  PATH           a table file; a header line of field names comes first; control\n"
       "                 characters and backslashes in values print as \\xNN; a BLOB field\n"
       "                 shows length=N\n"
       "  --password P   the pass phrase of an encrypted file\n"
       "  --blobs DIR    (storage order) also write each BLOB to DIR/ROW_FIELD.bin, shown as\n"
       "                 @FILE length=N\n"
       "  --index NAME   the rows in the order of this index of the table\n"
       "  --from VALUES  from the first entry with this key on (CSV of the index's\n"
       "                 fields' values, as table-insert reads them; fewer values than\n"
       "                 fields compare the first fields only)\n"
       "  --to VALUES    up to the last entry with this key\n"
       "  --desc         the same range from its last entry back to its first\n",
       TableScan},
      {"table-verify", "walks every structure of a table file and checks it", "qrtool table-verify t.qr1",
       "PATH [--password P]",
       "  PATH          a table file; prints ok records=N blocks=M free=F (F: blocks on\n"
       "                the file's free list), or one line per fault and exits 1; the\n"
       "                record engine's structures, every BLOB's chain or heap tree,\n"
       "                every index's tree and each index entry against its record are\n"
       "                checked\n"
       "  --password P  the pass phrase of an encrypted file\n",
       TableVerify},
      {"table-stress", "seeded random inserts, updates and deletes against a model",
       "qrtool table-stress t.qr1 --seed 1 --ops 1000 --commit-every 50 --rollback-every 3",
       "PATH --seed S --ops N [--commit-every K] [--rollback-every J] [--password P]",
       "  PATH                a table file (its records are the model's start)\n"
       "  --seed S            the random sequence\n"
       "  --ops N             operations: half inserts, 30% deletes, 20% updates; every\n"
       "                      index follows (a full-text index's token tree holds each\n"
       "                      record's tokens), and a change a unique index refuses is\n"
       "                      expected by the model and taken back\n"
       "  --commit-every K    end the transaction after every K operations (default 100)\n"
       "  --rollback-every J  every J-th end is a rollback (default 0: never)\n"
       "  --password P        the pass phrase of an encrypted file\n"
       "  prints records=N digest=HEX once the file and its indices agree with the\n"
       "  model (indices checked every 10000 operations and at the end)\n",
       TableStress},
      {"table-digest", "the digest of a table file's records", "qrtool table-digest t.qr1", "PATH [--password P]",
       "  PATH          a table file; prints records=N digest=HEX as table-stress does\n"
       "  --password P  the pass phrase of an encrypted file\n",
       TableDigest},
      {"geometry", "the block layout of a record engine or an index for a record or key length",
       "qrtool geometry --engine static --size-code 0 --reclen 100",
       "--engine NAME --size-code N --reclen L | --index --keylen K [--unique] [--size-code N]",
       "  --engine NAME    the record engine: static\n"
       "  --size-code N    blocks of 4096 << N bytes, 0..4\n"
       "  --reclen L       the record length in bytes, 1..65535\n"
       "  prints rpb=... bitmap=... slot=... first=..., or size-code=K when the record\n"
       "  needs larger blocks, or error 15495 when no block holds it\n"
       "  --index          the pages of a B*-tree index instead (size code 0 unless given)\n"
       "  --keylen K       the key length in bytes, 1..65535\n"
       "  --unique         a unique index (else duplicates, whose node entries carry the\n"
       "                   record reference)\n"
       "  prints keysize=... leaf=... node=... (entries per leaf and per node), or\n"
       "  size-code=K when the key needs larger blocks, or error 15494 when none holds it\n",
       Geometry},
  };
  return commands;
}

}  // namespace qrtool
