// payroll-create, payroll-dump, payroll-import: a company's four tables as
// table files (through the storage's table harness until the server engine
// serves them), filled from and dumped as a fixture through the record
// codec, and the rows an import of a legacy employee file would append.
#include "foundation/platform_exceptions.h"
#include "payroll/core/company_session.h"
#include "payroll/core/legacy_import.h"
#include "payroll/core/record_codec.h"
#include "payroll/core/table_defs.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/fixture/fixture.h"
#include "payroll_company.h"
#include "qrtool.h"
#include "record_text.h"
#include "table_support.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// The payroll's messages on stderr, one line each.
class TablePrompts : public payroll::Prompts {
 public:
  // The message goes in as an argument of a fixed "%s" format, so a percent sign inside it is
  // printed as it stands.
  void ShowError(const std::string& text) override { std::fprintf(stderr, "%s\n", EscapeOneLine(text).c_str()); }
};

// Create and dump both build their paths here, so they agree on the file names: folder pc, prefix
// KXQS024 and id W give pc/KXQS024W.qr1.
std::string PayrollTablePath(const std::string& dir, const std::string& prefix, char id) {
  return (std::filesystem::path(dir) / (prefix + id + ".qr1")).string();
}

// False (with its message printed) when PREFIX cannot name the tables.
bool CheckPrefix(const char* command, const std::string& prefix, int& status) {
  // The length is counted in bytes. The set of refused characters is built with an explicit length
  // of 2, because a string made from the bare literal would end at its NUL and only the slash
  // would be looked for. A slash would make the prefix name a path below or outside the folder
  // instead of a file in it.
  if (static_cast<int>(prefix.size()) != payroll::kTablePrefixLength ||
      prefix.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    // status is written only here; on success the caller's value stays as it was, so callers
    // return it only when the result is false.
    status = BadArgument(command, "PREFIX " + Quoted(prefix) + " is not seven characters of a table name");
    return false;
  }
  return true;
}

// Works in stages that each end the command before the next begins: arguments, folder, fixture, a
// check of all target files, and only then the writing. Keep new checks ahead of the loop that
// creates tables.
int PayrollCreate(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("payroll-create", a, {"--fixture"}, o, status)) return status;
  if (o.positional.size() != 2) return Usage("payroll-create");
  const std::string& dir = o.positional[0];
  const std::string& prefix = o.positional[1];
  if (!CheckPrefix("payroll-create", prefix, status)) return status;
  std::error_code error;
  // The overload with an error code does not throw, so a missing or unreadable folder gives false
  // and ends in the message here.
  if (!std::filesystem::is_directory(dir, error)) return Failure(Escape(dir), "not a folder");
  // The fixture is read whole before any file is looked at or made: a
  // fixture error leaves the folder as it was.
  TablePrompts prompts;
  // Stays null without --fixture. The tables are then created with no records, and every count in
  // the printed line is 0.
  std::unique_ptr<payroll::FixtureSource> source;
  if (const std::string* file = o.Find("--fixture")) {
    std::vector<uint8_t> bytes;
    if (!ReadInputFile(*file, bytes)) return 1;
    try {
      // The file's bytes are handed over as one string together with its display name; the prompts
      // object receives the messages for stderr.
      source = payroll::ParseFixture(InputName(*file), std::string(bytes.begin(), bytes.end()), prompts, false);
    } catch (const qr::EAbort&) {
      // An abort ends the command with no further line from here, while the handler below prints
      // the message of other errors. Its place ahead of the general handler keeps the two cases
      // apart.
      return 1;
    } catch (const qr::Exception& e) {
      std::fprintf(stderr, "%s\n", Escape(e.Message()).c_str());
      return 1;
    }
  }
  // The tables in the order the payroll's data module names them.
  const std::vector<std::string>& ids = payroll::TPayrollData::Suffixes();
  // Every path is tested before the first table is made, so a file that exists only for the last
  // id does not leave new tables for the earlier ones. Asking for the link's own status makes a
  // link to a missing target count as existing too.
  for (const std::string& id : ids) {
    const std::string path = PayrollTablePath(dir, prefix, id[0]);
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
      return Failure(Escape(path), "exists already; payroll-create makes new tables only");
  }
  // Declared outside the loop so that it is alive for as long as any table opened below.
  TableClasses classes;
  std::string counts;
  for (const std::string& suffix : ids) {
    const char* id = suffix.c_str();
    // Holds pointers to the fixture's own records, not copies, so source has to outlive the loop.
    // Only the ids W, P and R collect anything; a table with another id is created empty.
    std::vector<const payroll::Record*> records;
    if (source) {
      if (*id == 'W')
        for (size_t i = 0; i < source->WorkerCount(); ++i) records.push_back(&source->Worker(i));
      // A fixture puts exactly one record in the company table, even when it sets nothing but
      // workers, so P is 1 with a fixture and 0 without one.
      if (*id == 'P') records.push_back(&source->Company());
      if (*id == 'R')
        for (size_t i = 0; i < source->BonusCount(); ++i) records.push_back(&source->Bonus(i));
    }
    // Built anew for each table, because Create takes over its ownership. After that call the
    // local variable must not be used.
    qr::qrOwned<qr::TqrServerDataDict> dictionary(qr::qrNewItem<qr::TqrServerDataDict>());
    payroll::DefinePayrollTable(std::string(1, *id), dictionary.get(), nullptr, nullptr);
    OpenTable t(PayrollTablePath(dir, prefix, *id));
    t.Create(std::move(dictionary), {});
    // Taken from the created table, since the local dictionary has been moved away by now. Records
    // encoded with this descriptor have the layout of the very table that receives them.
    qr::TqrFieldsDescriptor& fields = *t.table->Dictionary().GetFieldsDescriptor();
    // Each table has a transaction of its own: the commit below covers the records of one table,
    // not those of all four together.
    qr::qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
    for (const payroll::Record* record : records) {
      const std::vector<uint8_t> buffer = payroll::EncodeRecord(fields, *record);
      (void)t.table->InsertRecord(tr.get(), buffer.data());
    }
    tr->Commit();
    // Adds this table's part of the summary, with a blank before each part but the first. A
    // fixture with three workers and two bonus types adds W=3, P=1, R=2 and B=0.
    counts += (counts.empty() ? "" : " ") + std::string(1, *id) + "=" + std::to_string(records.size());
  }
  // Printed after the last commit, so the line on stdout appears only when all tables were made
  // and filled.
  std::printf("%s\n", counts.c_str());
  return 0;
}

// Every record of a table file, decoded into the layout of its table ID.
std::vector<payroll::Record> ReadPayrollTable(const std::string& path, char id) {
  CheckTablePath(path, true);
  OpenTable t(path);
  t.Open(nullptr);
  // The scan's callback is a lambda without captures that gets its state through one untyped
  // pointer. This struct is that state: the descriptor and layout to decode with, the records
  // gathered so far and the text of a failure.
  struct Scan {
    qr::TqrFieldsDescriptor& fields;
    const payroll::TableDef& table;
    std::vector<payroll::Record> records;
    // Doubles as the failure flag: empty after the scan means that each record visited was
    // decoded.
    std::string error;
  } scan{*t.table->Dictionary().GetFieldsDescriptor(), *payroll::FindTable(std::string(1, id)), {}, {}};
  // The scan needs a transaction although nothing is written; it is rolled back afterwards, as
  // there is nothing to commit.
  qr::qrOwned<qr::TqrTableTransaction> tr = t.table->StartTransaction();
  int64_t ref = 0;
  uint8_t* record = nullptr;
  // Nothing is thrown through the record engine: a failure ends the scan.
  t.table->Records().ScanForward(
      tr.get(), ref, &record,
      [](void* user, intptr_t, uint8_t* r, uint32_t, uint32_t) -> int32_t {
        // The cast has to name the type of the object whose address is passed as the user argument
        // below; the compiler cannot check that the two agree.
        auto& s = *static_cast<Scan*>(user);
        try {
          // A new record for each row, so that no field value of the row before can remain in it.
          payroll::Record decoded(s.table);
          payroll::DecodeRecord(s.fields, r, decoded);
          s.records.push_back(std::move(decoded));
        } catch (const std::exception& e) {
          // The text is copied out because the exception ends with this handler. The non-zero
          // result then stops the scan, and the caller throws once the engine has returned.
          s.error = e.what();
          return 1;
        }
        // Zero asks the scan to go on with the next record.
        return 0;
      },
      &scan, 0, nullptr);
  tr->Rollback();
  // The records decoded before the failure are dropped with the exception, so a caller gets the
  // whole table or an error naming the file, never a part of it.
  if (!scan.error.empty()) throw qr::EConvertError(path + ": " + scan.error);
  // A member of a local struct is not moved implicitly on return; without the explicit move the
  // whole vector would be copied.
  return std::move(scan.records);
}

// Reads the W, P and R tables completely before it prints, so an error in any of them leaves
// stdout empty. The B table is not opened, and its file need not exist.
int PayrollDump(const Args& a) {
  if (a.size() != 2) return Usage("payroll-dump");
  int status = 0;
  if (!CheckPrefix("payroll-dump", a[1], status)) return status;
  TableClasses classes;
  const std::vector<payroll::Record> workers = ReadPayrollTable(PayrollTablePath(a[0], a[1], 'W'), 'W');
  const std::vector<payroll::Record> company = ReadPayrollTable(PayrollTablePath(a[0], a[1], 'P'), 'P');
  const std::vector<payroll::Record> bonuses = ReadPayrollTable(PayrollTablePath(a[0], a[1], 'R'), 'R');
  // The company table holds one record; should it hold more, the first
  // one is the company, as the program reads it.
  const std::string text = payroll::FixtureText(company.empty() ? nullptr : &company.front(), workers, bonuses);
  // Written by length rather than as a C string, so a NUL byte in the text would not cut the
  // output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// One imported field as a CSV value: NULL for null, Booleans 0/1, arrays
// as their twelve values joined by blanks, dates yyyy-mm-dd, numbers in
// their shortest form, texts as UTF-8 quoted as table-scan quotes them.
std::string ImportValue(const payroll::Record& record, const char* name) {
  const payroll::TableDef& table = record.Table();
  // The result of IndexOf is used as an index at once, so the name must be a field of the record's
  // table. The names come from the column list in PayrollImport.
  const payroll::FieldDef& field = table.Fields[table.IndexOf(name)];
  // Tested before the type is looked at, so a null of any type gives NULL and cannot be mistaken
  // for a zero, a false or an empty text.
  if (record.IsNull(name)) return "NULL";
  switch (field.Type) {
    case payroll::FieldType::ShortString: return CsvText(payroll::TextOf(record, name));
    case payroll::FieldType::Boolean: return record.GetBool(name) ? "1" : "0";
    case payroll::FieldType::DateTime: return payroll::FixtureDate(record.GetFloat(name));
    // The true argument sets Single apart from Double and Extended. The float elements of arrays
    // pass it as well, so a single-precision number is written by the same rule in both places.
    case payroll::FieldType::Single: return payroll::FixtureNumber(record.GetFloat(name), true);
    case payroll::FieldType::Double:
    case payroll::FieldType::Extended: return payroll::FixtureNumber(record.GetFloat(name));
    case payroll::FieldType::ByteArray: {
      const std::vector<uint8_t> bytes = record.GetBytes(name);
      // The shape gives the number of elements and the bytes of each, so the loop below does not
      // fix the count itself.
      const payroll::ArrayShape shape = payroll::ShapeOf(field.Array);
      std::string text;
      for (int e = 0; e < shape.Count; ++e) {
        // Elements lie one after another without gaps: with four-byte elements, number 3 starts at
        // byte 12.
        const uint8_t* at = bytes.data() + e * shape.ElementSize;
        std::string value;
        if (shape.ElementSize == 1) {
          // A one-byte element is read as unsigned, giving 0 to 255. This test comes first, so the
          // branches below see only the wider elements, which they read as four bytes.
          value = std::to_string(at[0]);
        } else if (field.Array == payroll::ArrayKind::Accounts) {
          int32_t v;
          // Copied byte by byte because a position inside a byte vector need not be aligned for a
          // four-byte value, and reading it through a cast pointer would break the aliasing rules.
          std::memcpy(&v, at, 4);
          value = std::to_string(v);
        } else {
          float f;
          std::memcpy(&f, at, 4);
          value = payroll::FixtureNumber(f, true);
        }
        // The blank goes before each value but the first. Since it is not a comma, the whole array
        // stays one CSV column.
        text += (e ? " " : "") + value;
      }
      return text;
    }
    // All remaining types are read as integers. A new field type that is not an integer needs its
    // own case above, or it ends up here unnoticed.
    default: return std::to_string(record.GetInt(name));
  }
}

int PayrollImport(const Args& a) {
  // --apply is looked for in any position and ahead of the option parser, which knows only --year
  // and --soccontrib. The other form gets the arguments unchanged and parses them by its own
  // rules.
  for (const std::string& arg : a)
    if (arg == "--apply") return PayrollImportApply(a);
  Options o;
  int status = 0;
  if (!ParseOptions("payroll-import", a, {"--year", "--soccontrib"}, o, status)) return status;
  if (o.positional.size() != 1 || !o.Find("--year") || !o.Find("--soccontrib")) return Usage("payroll-import");
  long long year = 0;
  if (!ParseIntIn(*o.Find("--year"), 1, 9999, year))
    return BadArgument("payroll-import", "--year " + Quoted(*o.Find("--year")) + " is not a year 1..9999");
  const std::string& rateText = *o.Find("--soccontrib");
  char* end = nullptr;
  // strtod accepts more than is wanted, so the test below narrows it. An end before the last
  // character refuses trailing text such as "3.6x", the finite test refuses inf and nan, and the
  // search for x and p refuses hexadecimal forms like 0x1p3, which would read as 8. Empty text
  // needs its own test, as its end equals its start.
  const double rate = std::strtod(rateText.c_str(), &end);
  if (rateText.empty() || end != rateText.c_str() + rateText.size() || !std::isfinite(rate) ||
      std::fabs(rate) > 1e6 || rateText.find_first_of("xXpP") != std::string::npos)
    return BadArgument("payroll-import", "--soccontrib " + Quoted(rateText) + " is not a rate in percent");
  TablePrompts prompts;
  std::vector<payroll::Record> workers;
  try {
    // The whole file is converted before the header is printed, so a file that is refused leaves
    // stdout empty. The rate was limited to a million either way above, so it fits a float.
    workers = payroll::LoadLegacyEmployees(o.positional[0], static_cast<int>(year), static_cast<float>(rate), prompts);
  } catch (const payroll::ELegacyImportError& e) {
    return Failure("payroll-import", Escape(e.Message()));
  }
  // Header and lines both run over this list, which keeps names and values in step. Each name must
  // be a field of the worker table, and a new column needs only an entry here.
  static const char* const kColumns[] = {
      "Ref",       "FamilyName",  "ForeName",       "A1",           "City",          "BornWhere",
      "Father",    "Mother",      "Nationality",    "WorkType",     "FormerWork",    "StartedDate",
      "BirthDate", "Category",    "OwnAccount",     "SalaryAccount", "ContribAccount", "ErrorSomewhere",
      "HoursWeek", "Permanent",   "ContractSalary", "TotWorkedFor", "TotReceived",   "Days",
      "Hours",     "RoundSum",    "HourlyFee",      "DailyFee",     "TaxCat",        "SocSecContribPerC"};
  std::string header;
  for (const char* c : kColumns) header += (header.empty() ? "" : ",") + std::string(c);
  std::printf("%s\n", header.c_str());
  for (const payroll::Record& w : workers) {
    std::string line;
    // An empty line marks the first column, so the first value must not be empty itself. Ref
    // serves for that: even a null one gives NULL.
    for (const char* c : kColumns) line += (line.empty() ? "" : ",") + ImportValue(w, c);
    std::printf("%s\n", Escape(line).c_str());
  }
  return 0;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Each entry gives the name, a summary, an example command, the syntax, the option help
// and the function that runs it; a change in what a function accepts or prints belongs in its
// texts too.
const std::vector<Command>& PayrollTableCommands() {
  static const std::vector<Command> commands = {
      {"payroll-create", "a company's four payroll tables as table files, filled from a fixture",
       "rm -rf pc && mkdir pc && printf 'company.RoundNet=5\\nworker.001.FamilyName=DIALLO\\n' | "
       "qrtool payroll-create pc KXQS024 --fixture -",
       "DIR PREFIX [--fixture FILE]",
       "  DIR        the folder of the table files\n"
       "  PREFIX     the company's seven-character table-name prefix (qrtool payroll-prefix)\n"
       "  --fixture  a fixture file (- for standard input) whose company, workers and bonuses\n"
       "             fill the tables (open. keys are not stored; open.Compute is applied first)\n"
       "makes DIR/PREFIX{W,P,R,B}.qr1 and prints W=n P=n R=n B=n, the records of each; refused\n"
       "when one of the files exists\n",
       PayrollCreate},
      {"payroll-dump", "a company's payroll tables as a fixture",
       "rm -rf pd && mkdir pd && printf 'worker.001.FamilyName=DIALLO\\n' > pd.fix && "
       "qrtool payroll-create pd KXQS024 --fixture pd.fix > /dev/null && qrtool payroll-dump pd KXQS024", "DIR PREFIX",
       "  DIR PREFIX  the table files DIR/PREFIX{W,P,R}.qr1\n"
       "prints company. lines, then each worker (reference order), then each bonus (number\n"
       "order): every non-null field, arrays as FIELD=V1,...,Vn; payroll-create --fixture reads it back\n",
       PayrollDump},
      {"payroll-import", "the workers an import of a legacy employee file would append, or appends them",
       "head -c 2520 /dev/zero > e.da9 && qrtool payroll-import e.da9 --year 2024 --soccontrib 3.6",
       "FILE --year Y --soccontrib R\n"
       "    FILE --apply --company CODE --office NAME --year YEAR [--data DIR]",
       "  FILE          the legacy file of 2520-byte records (the first is a header)\n"
       "  --year Y      the open year: a two-digit year up to its last two digits is 20YY, else 19YY\n"
       "  --soccontrib  the company's employee contribution rate (SocSecContribPerC of every month)\n"
       "prints CSV in UTF-8: a header line, then one line per employee (NULL for null, arrays as 12\n"
       "values joined by blanks); date messages \"Ref: REF = TEXT\" on stderr; a file that is not\n"
       "whole records prints its error and nothing else, exit 1\n"
       "  --apply       with the company options of payroll-company: the company's workers are\n"
       "                replaced by the file's in one transaction (year and rate from the company);\n"
       "                prints imported=N; a file that is not whole records leaves the table as it\n"
       "                was, exit 1\n",
       PayrollImport},
  };
  return commands;
}

}  // namespace qrtool
