/*
 * Turns the bytes of an old employee file into worker records. LoadLegacyEmployees reads the file
 * under a size bound and hands the bytes to ParseLegacyEmployees, which checks the total size,
 * passes over the header and the unused records, and lets a fresh RecordReader convert each
 * remaining one. The reader finds its values through fixed byte offsets and converts them with
 * Real48ToDouble, NationalLetters and LegacyDate. A file of the wrong size ends in an exception,
 * whereas a date that does not convert costs just that field and a message.
 */
#include "payroll/core/legacy_import.h"

#include "payroll/core/input_file.h"
#include "foundation/datetime.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace payroll {

namespace {

// The DOS characters 128 to 175 in code page 1252.
constexpr uint8_t kDosHigh[48] = {199, 252, 233, 226, 228, 224, 229, 231, 234, 235, 232, 239, 238, 236, 196, 197,
                                  201, 230, 198, 244, 246, 242, 251, 249, 255, 214, 220, 248, 163, 216, 188, 131,
                                  225, 237, 243, 250, 241, 209, 166, 167, 191, 169, 172, 189, 188, 161, 171, 187};

// A string[n] of the record: its length byte, then n character bytes of
// which the length byte says how many count.  A length beyond n reads as
// the first n characters, never the fields after them.
struct LegacyText {
  // Where the length byte stands; the characters begin one byte later.
  size_t Offset;
  size_t Capacity;
  const char* Field;
  // True for texts whose letters go through NationalLetters; the others are taken over byte for
  // byte.
  bool National;
};

// An entry takes Capacity + 1 bytes, and here they follow one another closely: Ref at 4 with 5
// characters ends before 10, where FamilyName begins. A changed capacity or offset must keep them
// from overlapping.
constexpr LegacyText kTexts[] = {
    {4, 5, "Ref", false},          {10, 25, "FamilyName", true}, {36, 25, "ForeName", true},
    {62, 25, "A1", true},          {88, 25, "City", true},       {114, 25, "BornWhere", true},
    {140, 25, "Father", true},     {166, 25, "Mother", true},    {192, 15, "Nationality", false},
    {208, 15, "WorkType", true},   {224, 15, "FormerWork", true}, {254, 65, "Category", false},
};
constexpr size_t kStartedDate = 240, kBirthDate = 247;  // string[6] each
constexpr size_t kOwnAccount = 320, kSalaryAccount = 324, kContribAccount = 372;
constexpr size_t kErrorSomewhere = 432, kHoursWeek = 434, kPermanent = 436;
constexpr size_t kContractSalary = 488, kTotWorkedFor = 494, kTotReceived = 500;
constexpr size_t kDays = 506, kHours = 530, kRoundSum = 554;
constexpr size_t kHourlyFee = 832, kDailyFee = 904, kTaxCat = 1408;

// Twelve monthly values from the record into a 4-byte float array field:
// signed 16-bit numbers, or 6-byte reals.
struct ArrayAt {
  size_t Offset;
  const char* Field;
};
constexpr ArrayAt kWholeArrays[] = {{kDays, "Days"}, {kHours, "Hours"}, {kRoundSum, "RoundSum"}};
constexpr ArrayAt kRealArrays[] = {{kHourlyFee, "HourlyFee"}, {kDailyFee, "DailyFee"}, {kTaxCat, "TaxCat"}};

// The result is a view into the record, so it is good only while the file's bytes are; copy it to
// keep it.
std::string_view TextAt(const uint8_t* record, size_t offset, size_t capacity) {
  const size_t length = std::min<size_t>(record[offset], capacity);
  return {reinterpret_cast<const char*>(record + offset + 1), length};
}

int32_t Int32At(const uint8_t* p) { return static_cast<int32_t>(qr::qrGetLE32(p)); }
// The cast brings the sign back: the bytes FF FF are -1, not 65535.
int16_t Int16At(const uint8_t* p) { return static_cast<int16_t>(qr::qrGetLE16(p)); }

// Twelve floats of 4 bytes make the 48 bytes of a monthly array field.
std::vector<uint8_t> FloatBytes(const float (&values)[12]) {
  std::vector<uint8_t> bytes(48);
  std::memcpy(bytes.data(), values, 48);
  return bytes;
}

// Converts one record. It keeps a pointer to the bytes without owning them, and reads at fixed
// offsets with no check of its own, so the pointer must have a whole record behind it.
class RecordReader {
 public:
  RecordReader(const uint8_t* record, int openYear, Prompts& prompts)
      : r_(record), openYear_(openYear), prompts_(prompts) {}

  // The texts are stored first because the messages about dates need the Ref.
  Record Read(float socContrib) {
    Record w(WorkerTable());
    for (const LegacyText& t : kTexts) {
      std::string text(TextAt(r_, t.Offset, t.Capacity));
      if (t.National) text = NationalLetters(text);
      // The name must be a field of WorkerTable(), as its index is used directly. The text is then
      // cut to the width that field has there, which may be less than the old record's.
      const FieldDef& def = WorkerTable().Fields[WorkerTable().IndexOf(t.Field)];
      if (text.size() > static_cast<size_t>(def.Units)) text.resize(static_cast<size_t>(def.Units));
      w.SetString(t.Field, std::move(text));
    }
    // Must be set before the first SetDate call, which puts it into its message.
    ref_ = w.GetString("Ref");
    const std::string_view started = TextAt(r_, kStartedDate, 6);
    // A start date of another length than six is passed over with no message, and the field stays
    // unset.
    if (started.size() == 6) SetDate(w, "StartedDate", Dotted(started));
    const std::string_view born = TextAt(r_, kBirthDate, 6);
    // Birth dates come in more forms: "150350" becomes "15.03.50", a bare year "1950" becomes
    // "01.01.1950", and other texts go to LegacyDate as they stand, so an unusable one is
    // reported. Empty text is simply no date.
    if (born.size() == 6)
      SetDate(w, "BirthDate", Dotted(born));
    else if (born.size() == 4)
      SetDate(w, "BirthDate", "01.01." + std::string(born));
    else if (!born.empty())
      SetDate(w, "BirthDate", std::string(born));

    w.SetInt("OwnAccount", Int32At(r_ + kOwnAccount));
    // These 48 bytes, like those of the next array, are copied as they are, without conversion.
    w.SetBytes("SalaryAccount", std::vector<uint8_t>(r_ + kSalaryAccount, r_ + kSalaryAccount + 48));
    w.SetBytes("ContribAccount", std::vector<uint8_t>(r_ + kContribAccount, r_ + kContribAccount + 48));
    w.SetBool("ErrorSomewhere", r_[kErrorSomewhere] != 0);
    w.SetFloat("HoursWeek", Int16At(r_ + kHoursWeek));
    w.SetBytes("Permanent", std::vector<uint8_t>(r_ + kPermanent, r_ + kPermanent + 12));
    w.SetFloat("ContractSalary", Real48ToDouble(r_ + kContractSalary));
    w.SetFloat("TotWorkedFor", Real48ToDouble(r_ + kTotWorkedFor));
    w.SetFloat("TotReceived", Real48ToDouble(r_ + kTotReceived));
    for (const ArrayAt& a : kWholeArrays) {
      const size_t offset = a.Offset;
      const char* field = a.Field;
      float values[12];
      for (int m = 0; m < 12; ++m) values[m] = Int16At(r_ + offset + 2 * m);
      w.SetBytes(field, FloatBytes(values));
    }
    for (const ArrayAt& a : kRealArrays) {
      const size_t offset = a.Offset;
      const char* field = a.Field;
      // A 6-byte real stays within a 4-byte float's range (below 2^127);
      // only digits are lost.
      float values[12];
      for (int m = 0; m < 12; ++m) values[m] = static_cast<float>(Real48ToDouble(r_ + offset + 6 * m));
      w.SetBytes(field, FloatBytes(values));
    }
    float rates[12];
    // The rate is rounded to two decimals in double before it is narrowed, so 3.456 gives 3.46 in
    // all twelve months.
    std::fill(std::begin(rates), std::end(rates), static_cast<float>(std::round(double{socContrib} * 100) / 100));
    w.SetBytes("SocSecContribPerC", FloatBytes(rates));
    return w;
  }

 private:
  // The caller must have checked that there are six characters: substr throws when its start lies
  // beyond the end.
  static std::string Dotted(std::string_view six) {
    return std::string(six.substr(0, 2)) + "." + std::string(six.substr(2, 2)) + "." + std::string(six.substr(4, 2));
  }

  // "Ref: " and the five characters a Ref can have make the ten that the message keeps, as in
  // "Ref: 12345 = 31.02.50".
  void SetDate(Record& w, const char* field, const std::string& text) {
    const std::optional<double> date = LegacyDate(text, openYear_);
    if (!date) {
      prompts_.ShowError(("Ref: " + ref_).substr(0, 10) + " = " + text);
      return;
    }
    // A date number of 0 is left unset too, but without a message.
    if (*date != 0) w.SetFloat(field, *date);
  }

  const uint8_t* r_;
  int openYear_;
  Prompts& prompts_;
  std::string ref_;
};

}  // namespace

// The bytes 82 00 00 00 00 20 (hex) give 2.5: the exponent is 130 - 129 = 1, the mantissa 2^37 /
// 2^39 = 0.25, and 1.25 * 2 = 2.5. The test of byte 0 comes first because a zero has no hidden
// leading 1.
double Real48ToDouble(const uint8_t* b) {
  if (b[0] == 0) return 0;
  const uint64_t mantissa = uint64_t{qr::qrGetLE32(b + 1)} | uint64_t(b[5] & 0x7F) << 32;
  const double value = std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -39), int(b[0]) - 129);
  return (b[5] & 0x80) ? -value : value;
}

// One byte becomes one byte, so the length stays the same and the caller's width limits still
// hold.
std::string NationalLetters(std::string_view dos) {
  std::string out(dos);
  for (char& c : out) {
    const uint8_t u = static_cast<uint8_t>(c);
    uint8_t to = u;
    switch (u) {
      case '[': to = 198; break;
      case '\\': to = 216; break;
      case ']': to = 197; break;
      case '{': to = 248; break;  // as the old files spell "Sørensen": S{rensen
      case '|': to = 248; break;
      case '}': to = 229; break;
      default:
        if (u >= 128 && u <= 175) to = kDosHigh[u - 128];
    }
    c = static_cast<char>(to);
  }
  return out;
}

// Collects three numbers in one pass, counting the digits of each, because the count and not the
// value decides whether a year needs a century.
std::optional<double> LegacyDate(std::string_view text, int openYear) {
  // Blanks around the text are ignored, as the old program's dates were
  // typed into fixed-width fields.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int parts[3] = {0, 0, 0};
  size_t digits[3] = {0, 0, 0};
  size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      // Checked before a digit is stored, so `part` stays a valid index into both arrays.
      if (++part > 2) return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      // Four digits at most also keep the number far from overflowing.
      if (++digits[part] > 4) return std::nullopt;
      parts[part] = parts[part] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  // Blank text ends here with no dots seen, and "1..50" because its month has no digits.
  if (part != 2 || digits[0] == 0 || digits[0] > 2 || digits[1] == 0 || digits[1] > 2 || digits[2] == 0)
    return std::nullopt;
  int year = parts[2];
  // With open year 2024, "24" is 2024 and "25" is 1925. A year of three or four digits is taken as
  // written. The double remainder keeps the comparison within 0 to 99 even for a negative open
  // year.
  if (digits[2] <= 2) year += year <= ((openYear % 100) + 100) % 100 ? 2000 : 1900;
  double date = 0;
  if (!qr::TryEncodeDate(year, parts[1], parts[0], date)) return std::nullopt;
  return date;
}

std::vector<Record> ParseLegacyEmployees(std::string_view bytes, int openYear, float socContrib, Prompts& prompts) {
  if (bytes.size() < kLegacyRecordSize)
    throw ELegacyImportError("the file holds " + std::to_string(bytes.size()) + " bytes, less than its " +
                             std::to_string(kLegacyRecordSize) + "-byte header record");
  // 5,040 bytes are a header and one employee; 5,041 are refused.
  if (bytes.size() % kLegacyRecordSize != 0)
    throw ELegacyImportError("the file's " + std::to_string(bytes.size()) + " bytes are not a whole number of " +
                             std::to_string(kLegacyRecordSize) + "-byte records: the last one is cut short");
  const size_t count = bytes.size() / kLegacyRecordSize;
  // The extra one is the header, which is not an employee.
  if (count > kLegacyMaxRecords + 1)
    throw ELegacyImportError("the file holds more than " + std::to_string(kLegacyMaxRecords) + " records");
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<Record> workers;
  // Starts at 1 to pass over the header, so a file of just a header gives an empty list and no
  // error.
  for (size_t i = 1; i < count; ++i) {
    const uint8_t* record = data + i * kLegacyRecordSize;
    if (Int32At(record) != 0) continue;
    workers.push_back(RecordReader(record, openYear, prompts).Read(socContrib));
  }
  return workers;
}

// The bound is 100,001 records of 2,520 bytes, or 252,002,520 bytes, the most that
// ParseLegacyEmployees accepts; a larger file is therefore refused while it is read.
std::vector<Record> LoadLegacyEmployees(const std::string& path, int openYear, float socContrib, Prompts& prompts) {
  std::string why;
  const std::optional<std::string> bytes = ReadInputFile(path, (kLegacyMaxRecords + 1) * kLegacyRecordSize, why);
  if (!bytes) throw ELegacyImportError(path + ": " + why);
  // Raised again so that the message begins with the path, which the parser does not know.
  try {
    return ParseLegacyEmployees(*bytes, openYear, socContrib, prompts);
  } catch (const ELegacyImportError& e) {
    throw ELegacyImportError(path + ": " + e.what());
  }
}

}  // namespace payroll
