// blob-stress, blob-digest: BLOBs of a table file changed at random against
// an in-memory model (writes at any offset up to the length, overwrites
// inside the data, truncations, reads, rollbacks) and a digest per BLOB that
// a fresh process recomputes from the file alone.
//
// The table holds one record per BLOB: Id (its row) and Data (the BLOB).
#include "qrtool.h"
#include "record_text.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseBlobEngineSimple.h"
#include "table_support.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;

// The engines by the names the commands take.
const std::map<std::string, std::string>& EngineNames() {
  // Built on the first call and kept for the life of the program, so references and iterators into
  // it stay valid. BlobStress looks up word to engine name when it creates a table; EngineOf
  // searches the other way.
  static const std::map<std::string, std::string> names = {{"simple", qr::TqrSimpleBlobEngine::kEngineName},
                                                           {"segmented", qr::qrDefaultEngineName}};
  return names;
}

// The BLOBs of the table's first BLOB field: record RefNr -> BLOB number,
// in RefNr order.
struct BlobRows {
  // Stays -1, with numbers empty, when the table has no BLOB field or no BLOB engine; callers must
  // check for that before using it as a field index.
  int32_t field = -1;
  std::map<int64_t, uint64_t> numbers;
};

// Walks the records inside the given transaction. Both commands collect their BLOBs here, so a row
// number means the same BLOB in the output of each.
BlobRows ReadRows(qr::TqrTableHarness& table, qr::TqrBaseTransaction* t) {
  BlobRows rows;
  qr::TqrFieldsDescriptor& fields = *table.Dictionary().GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields.GetBlobFields(&blobFields);
  if (blobFields.empty() || !table.Blobs()) return rows;
  rows.field = blobFields[0];
  // One buffer serves every record: each step of the scan overwrites it, so the BLOB number must
  // be taken out before the next one.
  std::vector<uint8_t> buffer(table.Records().GetRecordLength());
  // ref is both the position to go on from and the result. The scan starts at 0 and gets 0 back
  // after the last record, so 0 is never a record's RefNr here.
  for (int64_t ref = 0;;) {
    table.Records().GetNextRecord(t, ref, ref, buffer.data());
    if (ref == 0) break;
    // A null field holds no BLOB to change or digest.
    if (const uint64_t number = BlobNumberOf(fields, rows.field, buffer.data())) rows.numbers[ref] = number;
  }
  return rows;
}

// One line per BLOB, numbered by row in RefNr order.
void PrintDigests(const std::map<int64_t, std::vector<uint8_t>>& contents) {
  // The printed number is the position in the map, not the RefNr: records 5 and 9 come out as
  // blob=1 and blob=2.
  int row = 0;
  for (const auto& entry : contents)
    std::printf("blob=%d length=%zu digest=%s\n", ++row, entry.second.size(), Hex64(BytesDigest(entry.second)).c_str());
}

// Turns the engine name stored in the dictionary back into the command's word. A name not in the
// map is returned as it is, so it matches neither word and still shows up in the mismatch message.
std::string EngineOf(qr::TqrTableHarness& table) {
  for (const auto& [word, name] : EngineNames())
    if (qr::qrSameText(table.Dictionary().GetBlobDescriptor()->GetBlobEngine(), name)) return word;
  return table.Dictionary().GetBlobDescriptor()->GetBlobEngine();
}

// --- blob-stress ----------------------------------------------------------------------------------

int BlobStress(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("blob-stress", a,
                    {"--engine", "--blobs", "--ops", "--max-size", "--seed", "--commit-every"}, o, status))
    return status;
  // Both options are required, and this check must stay ahead of the parsing below, which
  // dereferences what Find returns for them without testing it.
  if (o.positional.size() != 1 || !o.Find("--ops") || !o.Find("--seed")) return Usage("blob-stress");
  // A 0 in blobs or commitEvery means the option was not given; the parsers below accept nothing
  // under 1 for them, so the two cases cannot be confused.
  long long seed, ops, blobs = 0, maxSize = 65536, commitEvery = 0;
  if (!ParseIntIn(*o.Find("--seed"), 0, INT64_MAX, seed))
    return BadArgument("blob-stress", "--seed " + Quoted(*o.Find("--seed")) + " is not a number >= 0");
  if (!ParseIntIn(*o.Find("--ops"), 0, 1000000000, ops))
    return BadArgument("blob-stress", "--ops " + Quoted(*o.Find("--ops")) + " is not 0..1000000000");
  if (const std::string* v = o.Find("--blobs"); v && !ParseIntIn(*v, 1, 10000, blobs))
    return BadArgument("blob-stress", "--blobs " + Quoted(*v) + " is not 1..10000");
  if (const std::string* v = o.Find("--max-size"); v && !ParseIntIn(*v, 1, 64 << 20, maxSize))
    return BadArgument("blob-stress", "--max-size " + Quoted(*v) + " is not 1..67108864");
  if (const std::string* v = o.Find("--commit-every"); v && !ParseIntIn(*v, 1, 1000000000, commitEvery))
    return BadArgument("blob-stress", "--commit-every " + Quoted(*v) + " is not 1..1000000000");
  // Remains empty without --engine, which is allowed only for a file that exists.
  std::string engine;
  if (const std::string* v = o.Find("--engine")) {
    auto it = EngineNames().find(*v);
    if (it == EngineNames().end())
      return BadArgument("blob-stress", "--engine " + Quoted(*v) + " is not simple or segmented");
    engine = it->first;
  }
  const std::string path = o.positional[0];
  // Must be read before the table is opened or created. It picks between the two here and later
  // decides how many rows are added by default.
  const bool exists = std::filesystem::exists(path);
  if (!exists && engine.empty()) return BadArgument("blob-stress", "a new file needs --engine simple|segmented");
  // Declared ahead of the table, so it is constructed first and destroyed last.
  TableClasses classes;
  OpenTable t(path);
  if (exists) {
    t.Open(nullptr);
    if (!t.table->Blobs()) return Failure(path, "the table has no BLOB fields");
    if (!engine.empty() && EngineOf(*t.table) != engine)
      return Failure(path, "the table keeps its BLOBs with the " + EngineOf(*t.table) + " engine, not " + engine);
  } else {
    qrOwned<qr::TqrServerDataDict> dictionary(qr::qrNewItem<qr::TqrServerDataDict>());
    // The order counts: Id becomes field 0, which the row-adding loop below fills by that index.
    AddSchemaFields(*dictionary->GetFieldsDescriptor(), {"Id:Int32", "Data:Blob"});
    // The engine has to be set before Create, which takes over the dictionary.
    qr::qrUseBlobEngine(*dictionary, EngineNames().at(engine));
    t.Create(std::move(dictionary), {});
  }
  qr::TqrTableHarness& table = *t.table;
  qr::TqrBaseBlobEngine& engineRef = *table.Blobs();
  qr::TqrFieldsDescriptor& fields = *table.Dictionary().GetFieldsDescriptor();

  // The model starts as the file is: every BLOB read back, more rows added
  // up to --blobs in one committed transaction.
  std::map<int64_t, std::vector<uint8_t>> model;
  BlobRows rows;
  {
    // This transaction is separate from those of the operations, so a random rollback later undoes
    // changes to BLOBs but never the added rows; refs and BLOB numbers hold for the whole run.
    qrOwned<qr::TqrTableTransaction> tr = table.StartTransaction();
    rows = ReadRows(table, tr.get());
    for (const auto& [ref, number] : rows.numbers) model[ref] = ReadWholeBlob(engineRef, tr.get(), number);
    // A total, not an increment, and rows are never removed. With 6 BLOBs in the file, --blobs 3
    // adds none and all 6 are worked on; --blobs 8 adds two.
    const long long want = blobs ? blobs : (exists ? 0 : 4);
    for (auto n = static_cast<long long>(rows.numbers.size()); n < want; ++n) {
      std::vector<uint8_t> record(table.Records().GetRecordLength());
      fields.InitRecord(record.data());
      // Ids go on from the count of BLOBs found: with 2 present and 4 wanted, n runs over 2 and 3
      // and the new rows get Ids 3 and 4.
      fields.SetFieldFromVariant(record.data(), 0, qr::Variant(static_cast<int32_t>(n + 1)));
      // The empty BLOB is made first because the record stores its number.
      SetBlobNumber(fields, rows.field, record.data(), NewBlob(engineRef, tr.get(), {}));
      const int64_t ref = table.InsertRecord(tr.get(), record.data());
      rows.numbers[ref] = BlobNumberOf(fields, rows.field, record.data());
      model[ref] = {};
    }
    tr->Commit();
  }
  // Also guards the loop below, where picking from an empty refs would index past its end.
  if (rows.numbers.empty()) return Failure(path, "the table holds no BLOB to change");
  std::vector<int64_t> refs;
  for (const auto& entry : rows.numbers) refs.push_back(entry.first);

  // The standard fixes this generator's output, and the draws below use a plain remainder instead
  // of library distributions, whose results differ between implementations. The same seed on the
  // same starting file therefore repeats the run; adding or reordering a draw changes every later
  // operation.
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // Gives 0..n-1. For n = 0 it returns 0 without drawing, which also avoids a division by zero.
  auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
  auto randomBytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  // Applies one write to the file and to the model, keeping the two in step. Callers pass an
  // offset no greater than the length, so a write never leaves a gap.
  auto writeAt = [&](qr::TqrBaseTransaction* tr, int64_t ref, size_t offset, const std::vector<uint8_t>& bytes) {
    engineRef.WriteBlob(tr, static_cast<int64_t>(offset), rows.numbers[ref], bytes.data(),
                        static_cast<uint32_t>(bytes.size()));
    std::vector<uint8_t>& m = model[ref];
    // Only a write past the end lengthens the BLOB: 5 bytes at offset 8 of a 10-byte BLOB make it
    // 13 long, while 2 bytes there leave it at 10.
    if (offset + bytes.size() > m.size()) m.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  // The model as of the last commit, which is what a rollback must bring back.
  std::map<int64_t, std::vector<uint8_t>> committed = model;
  qrOwned<qr::TqrTableTransaction> tr = table.StartTransaction();
  long long untilEnd = commitEvery ? commitEvery : static_cast<long long>(1 + below(20));
  const auto max = static_cast<size_t>(maxSize);
  for (long long i = 1; i <= ops; ++i) {
    const int64_t ref = refs[below(refs.size())];
    const size_t length = model[ref].size();
    // Out of ten: 0-3 write, 4-5 overwrite, 6 truncates, 7 empties and rewrites, 8-9 read. On an
    // empty BLOB 4-5 fall through to the truncation, which then cuts to 0.
    const unsigned op = static_cast<unsigned>(below(10));
    if (op < 4) {
      // At any offset up to the length, growing at most to --max-size.
      const size_t offset = below(std::min(length, max) + 1);
      // The size is bounded by the room left and by about a quarter of the maximum. With max 65536
      // and offset 60000 the limits are 5536 and 16385, so at most 5536 bytes are written and the
      // end stays within 65536.
      writeAt(tr.get(), ref, offset, randomBytes(below(std::min<size_t>(max - offset, max / 4 + 1) + 1)));
    } else if (op < 6 && length > 0) {
      // Inside the data: the bytes after it must stay.
      const size_t offset = below(length);
      // At least one byte and never past the end: length 10 and offset 7 allow 1 to 3 bytes.
      writeAt(tr.get(), ref, offset, randomBytes(1 + below(length - offset)));
    } else if (op < 7) {
      // Both ends are included, so cutting to 0 and cutting to the present length, which changes
      // nothing, are exercised too.
      const size_t to = below(length + 1);
      engineRef.TruncateBlob(tr.get(), static_cast<int64_t>(to), rows.numbers[ref]);
      model[ref].resize(to);
    } else if (op < 8) {
      // To nothing, then a short write from the start.
      engineRef.TruncateBlob(tr.get(), 0, rows.numbers[ref]);
      model[ref].clear();
      writeAt(tr.get(), ref, 0, randomBytes(below(std::min<size_t>(max, 64)) + 1));
    } else {
      // The offset may equal the length and the count may run past the end, so reads at and across
      // the end are covered.
      const size_t offset = below(length + 1);
      const auto count = static_cast<uint32_t>(below(max + 1));
      qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
      if (int32_t r = engineRef.ReadBlob(tr.get(), static_cast<int64_t>(offset), rows.numbers[ref], count, nullptr,
                                         nullptr, *s))
        return Failure("blob-stress", "reading BLOB " + std::to_string(ref) + " answered " + std::to_string(r));
      const auto* p = static_cast<const uint8_t*>(s->Memory());
      const std::vector<uint8_t>& m = model[ref];
      // A read is expected to stop at the end of the data: length 100, offset 90 and count 50 must
      // give exactly 10 bytes. The subtraction cannot wrap, since offset was drawn up to this
      // length.
      const size_t n = std::min<size_t>(count, m.size() - offset);
      if (static_cast<size_t>(s->GetSize()) != n ||
          !std::equal(p, p + n, m.begin() + static_cast<std::ptrdiff_t>(offset)))
        return Failure("blob-stress", "operation " + std::to_string(i) + ": BLOB " + std::to_string(ref) +
                                          " reads otherwise than the model at offset " + std::to_string(offset));
    }
    // The countdown is tested first, so it runs on every operation; the last operation ends the
    // transaction whatever is left of it.
    if (--untilEnd == 0 || i == ops) {
      // The last end always commits, so the file ends as the model does.
      if (i != ops && !commitEvery && below(4) == 0) {
        tr->Rollback();
        // Without this the model would keep changes the file has just dropped, and the next read
        // of such a BLOB would be reported as a mismatch.
        model = committed;
      } else {
        tr->Commit();
        committed = model;
      }
      // Opened after the last end as well; the full comparison below reads through it.
      tr = table.StartTransaction();
      untilEnd = commitEvery ? commitEvery : static_cast<long long>(1 + below(20));
    }
  }
  if (ops == 0) tr->Commit();
  std::map<int64_t, std::vector<uint8_t>> file;
  // The random reads cover only parts of some BLOBs, so each one is now read whole and compared
  // with the model.
  for (const auto& [ref, number] : rows.numbers) file[ref] = ReadWholeBlob(engineRef, tr.get(), number);
  tr->Rollback();
  for (const auto& [ref, bytes] : model)
    if (file[ref] != bytes)
      return Failure("blob-stress", "BLOB " + std::to_string(ref) + " holds length=" +
                                        std::to_string(file[ref].size()) + " digest=" +
                                        Hex64(BytesDigest(file[ref])) + ", the model length=" +
                                        std::to_string(bytes.size()) + " digest=" + Hex64(BytesDigest(bytes)));
  // Reached only when file and model are equal, so these digests describe the file as well.
  PrintDigests(model);
  return 0;
}

// --- blob-digest ----------------------------------------------------------------------------------

int BlobDigest(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("blob-digest", a, {}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("blob-digest");
  TableClasses classes;
  OpenTable t(o.positional[0]);
  t.Open(nullptr);
  if (!t.table->Blobs()) return Failure(o.positional[0], "the table has no BLOB fields");
  qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  const BlobRows rows = ReadRows(*t.table, tr.get());
  std::map<int64_t, std::vector<uint8_t>> contents;
  std::vector<std::string> faults;
  for (const auto& [ref, number] : rows.numbers) {
    contents[ref] = ReadWholeBlob(*t.table->Blobs(), tr.get(), number);
    // Verify belongs to the segmented engine. For any other engine the cast gives null and the
    // BLOB is only read and digested.
    if (auto* segmented = dynamic_cast<qr::TqrSegmentedBlobEngine*>(t.table->Blobs()); segmented && number)
      for (const std::string& f : segmented->Verify(tr.get(), number))
        faults.push_back("BLOB " + std::to_string(ref) + ": " + f);
  }
  tr->Rollback();
  // These lines name a BLOB by its RefNr, unlike the digest lines, which count rows.
  for (const std::string& f : faults) std::printf("%s\n", Escape(f).c_str());
  // A single fault suppresses all digests, including those of undamaged BLOBs, so output with
  // digests always means that no fault was found.
  if (!faults.empty()) return 1;
  PrintDigests(contents);
  return 0;
}

}  // namespace

// The command functions are local to this source, so the rest of the tool reaches them through
// this table. Each entry gives name, summary, example, arguments, help text and function, in that
// order.
const std::vector<Command>& BlobCommands() {
  static const std::vector<Command> commands = {
      {"blob-stress", "seeded random BLOB writes, truncations and reads against a model",
       "rm -f b.qr1 && qrtool blob-stress b.qr1 --engine segmented --blobs 3 --ops 200 --max-size 20000 --seed 1",
       "PATH --ops M --seed S [--engine simple|segmented] [--blobs N] [--max-size BYTES] [--commit-every K]",
       "  PATH             a table file of BLOBs, made (one record per BLOB) when it does not exist\n"
       "  --engine E       simple (block chains) or segmented (heap items); needed for a new file,\n"
       "                   and must match an existing one\n"
       "  --blobs N        BLOBs to work on, 1..10000: rows are added until the table holds N\n"
       "                   (default: those it holds, 4 for a new file)\n"
       "  --ops M          operations: writes at offsets up to the length, overwrites inside the\n"
       "                   data, truncations (also to 0 followed by a write) and reads checked\n"
       "                   against the model\n"
       "  --max-size BYTES no BLOB grows beyond BYTES, 1..67108864 (default 65536)\n"
       "  --seed S         the random sequence\n"
       "  --commit-every K end the transaction after every K operations, always committing\n"
       "                   (default: after 1..20 operations, one end in four a rollback)\n"
       "  prints blob=ROW length=N digest=HEX per BLOB once the file agrees with the model\n",
       BlobStress},
      {"blob-digest", "the length and digest of every BLOB of a table file", "qrtool blob-digest b.qr1", "PATH",
       "  PATH   a table file with a BLOB field; prints blob=ROW length=N digest=HEX per record\n"
       "         as blob-stress does, or one line per damaged BLOB and exits 1\n",
       BlobDigest},
  };
  return commands;
}

}  // namespace qrtool
