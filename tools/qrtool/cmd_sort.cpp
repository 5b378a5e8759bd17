// sort-check: seeded records through the engine's sort engine and back,
// with the runs and merges it needed and a digest of what it delivered.
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include "qrtool.h"
#include "storage/tables/qrseSortEngineMerge.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/temporary_tables.h"
#include "table_support.h"
#include <cinttypes>
#include <cstdio>
#include <random>

namespace qrtool {

namespace {

// Id:Int32 Name:ShortString:n with an index "ByName" on Name.
qr::qrOwned<qr::TqrDataDictionary> SortCheckLayout(int32_t nameLength, bool descending) {
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  d->GetFieldsDescriptor()->AddField("Id", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Name", "", qr::TqrFieldType::qrtShortString, nameLength, 0, false);
  qr::TqrIndexDescriptor* index = d->EnsureIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", 2);
  // Key field 1 is Name. SortCheck fills Id as field 0 and Name as field 1, so the order in which
  // the two fields are added above must stay as it is.
  static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1)->SetAscending(!descending);
  return d;
}

// Refuses bad options first, then finds the layout, puts the seeded records into the engine and
// drains it again. The exit code is 0 for ordered=0 too, so a script has to read the printed line.
int SortCheck(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("sort-check", a, {"--reclen", "--records", "--seed"}, o, status, {"--desc"})) return status;
  if (!o.positional.empty() || !o.Find("--reclen") || !o.Find("--records") || !o.Find("--seed"))
    return Usage("sort-check");
  long long length, records, seed;
  if (!ParseIntIn(*o.Find("--reclen"), 1, 65535, length))
    return BadArgument("sort-check", "--reclen " + Quoted(*o.Find("--reclen")) + " is not a number in 1..65535");
  if (!ParseIntIn(*o.Find("--records"), 0, 100000000, records))
    return BadArgument("sort-check",
                       "--records " + Quoted(*o.Find("--records")) + " is not a number in 0..100000000");
  if (!ParseIntIn(*o.Find("--seed"), 0, INT64_MAX, seed))
    return BadArgument("sort-check", "--seed " + Quoted(*o.Find("--seed")) + " is not a number >= 0");
  const bool descending = o.Has("--desc");
  TableClasses classes;
  qr::qrOwned<qr::TqrDataDictionary> layout;
  int32_t nameLength = 0;
  // The record length is not worked out here: each n gets a trial dictionary and its
  // GetRecordLength decides. The loop stops at the first n that fits, and nameLength keeps that n
  // for the name generator.
  for (int32_t n = 1; n <= MaxFieldUnits(qr::TqrFieldType::qrtShortString) && !layout; ++n) {
    qr::qrOwned<qr::TqrDataDictionary> d = SortCheckLayout(n, descending);
    if (d->GetFieldsDescriptor()->GetRecordLength() == length) {
      layout = std::move(d);
      nameLength = n;
    }
  }
  if (!layout)
    return BadArgument("sort-check", "no record of Id:Int32 Name:ShortString:n is " + std::to_string(length) +
                                         " bytes long");
  // Declared before the engine that gets its address, so it is destroyed after it.
  qr::TqrMemoryTemporaryTables tables;
  qr::qrOwned<qr::TqrBaseSortEngine> sort =
      qr::qrCreateSortEngine(&tables, *layout->GetIndicesDescriptor()->FindIndex("ByName"), *layout);
  qr::TqrFieldsDescriptor& fields = *layout->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(length));
  // The C++ standard fixes this generator's sequence, and plain remainders are used below instead
  // of the library's distributions, whose results may differ between platforms. The same seed
  // therefore gives the same names everywhere.
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // Names have 1 to 12 letters, or fewer when the field is shorter: n = 5 gives lengths 1 + 0..4,
  // so 1..5.
  const int32_t longest = std::min<int32_t>(nameLength, 12);
  for (long long i = 0; i < records; ++i) {
    fields.InitRecord(record.data());
    // Id is the insertion number, which tells records with the same name apart. The limit of
    // 100000000 records keeps it inside an int32.
    fields.SetFieldFromVariant(record.data(), 0, qr::Variant(static_cast<int32_t>(i)));
    std::string name(static_cast<size_t>(1 + rng() % static_cast<uint64_t>(longest)), ' ');
    for (char& c : name) c = static_cast<char>('a' + rng() % 26);
    fields.SetFieldFromVariant(record.data(), 1, qr::Variant(name));
    if (const int32_t r = sort->Put(record.data())) qr::qrCheckErrorCode(r);
  }
  qr::TqrRecordDigest digest;
  std::vector<uint8_t> previous;
  bool ordered = true;
  int32_t r;
  while ((r = sort->GetNext(record.data())) == 0) {
    // previous is empty only before the first delivery, since a record has at least one byte.
    // Records that compare as 0 count as ordered.
    if (!previous.empty() && sort->KeyEngine().CompareRecordsFull(previous.data(), record.data()) > 0)
      ordered = false;
    previous = record;
    // Count is read before the record is added, so the first one gets position 1.
    digest.Add(static_cast<int64_t>(digest.Count() + 1), record.data(), record.size());
  }
  // Any nonzero code ends the loop; the end of the table is the expected one, and other codes are
  // errors.
  if (r != qr::qrErrEndOfTable) qr::qrCheckErrorCode(r);
  // An engine of another type gives a null pointer here, and runs and passes are then printed as
  // 0.
  auto* merge = dynamic_cast<qr::TqrMergeSortEngine*>(sort.get());
  std::printf("ok records=%" PRIu64 " runs=%d passes=%d ordered=%d digest=%s\n", digest.Count(),
              merge ? merge->RunsWritten() : 0, merge ? merge->MergePasses() : 0, ordered ? 1 : 0,
              Hex64(digest.Value()).c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& SortCommands() {
  static const std::vector<Command> commands = {
      {"sort-check", "seeded records through the sort engine and back in key order",
       "qrtool sort-check --reclen 120 --records 8193 --seed 3",
       "--reclen L --records N --seed S [--desc]",
       "  --reclen L   the record length: Id:Int32 Name:ShortString:n with n chosen so\n"
       "               that a record is L bytes (refused when no n gives L)\n"
       "  --records N  how many records, 0..100000000, each with a random name\n"
       "  --seed S     the random sequence of the names\n"
       "  --desc       sort by Name descending\n"
       "  prints ok records=N runs=R passes=P ordered=0|1 digest=HEX: R sorted runs\n"
       "  written to temporary tables (the buffer at delivery counted when runs exist),\n"
       "  P five-way merges done before delivery, ordered=1 when every record came\n"
       "  back in key order, HEX as table-digest computes it with the delivery\n"
       "  position (from 1) as RefNr\n",
       SortCheck},
  };
  return commands;
}

}  // namespace qrtool
