// The result-set printer of `qrtool sql` (see sql_result_printer.h).
#include "sql_result_printer.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/bcd.h"
#include "foundation/datetime.h"
#include "foundation/decimal_number.h"
#include "foundation/hex.h"
#include "foundation/memory_stream.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace qrtool {
namespace {

using qr::qrOwned;

using FT = qr::TqrFieldType;

// Without a precision, to_chars writes the fewest digits that read back to the same double, which
// fits well within the buffer.
std::string Shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The float overload matters: 0.1f prints as 0.1, while the same value widened to double would
// print as 0.10000000149011612.
std::string ShortestSingle(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// Writes units divided by ten to the power of scale, using integers alone. Units -1205 at scale 2
// give -12.05. Units 5 at scale 3 are first padded to 0005, so that one digit is left before the
// point: 0.005. The scale must not be negative.
std::string Fixed(__int128 units, int scale, bool trimZeros) {
  const bool negative = units < 0;
  // The sign is removed in unsigned arithmetic because the lowest __int128 has no positive
  // counterpart.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(units) : units;
  std::string digits;
  // The loop body runs at least once, so zero yields the digit 0 and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (digits.size() <= static_cast<size_t>(scale))
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  std::string fraction = digits.substr(digits.size() - static_cast<size_t>(scale));
  digits.resize(digits.size() - static_cast<size_t>(scale));
  // With trimming, 12500 at scale 4 becomes 1.25, and 20000 becomes 2 without a point.
  if (trimZeros)
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return (negative ? "-" : "") + digits + (fraction.empty() ? "" : "." + fraction);
}

// An exact numeric at its column's scale, from the exact value: a decimal
// of 18 digits and more does not pass through a double.  Values beyond 38
// digits print as they are.
std::string ExactText(const qr::Variant& value, int32_t decimals) {
  // The type the variant holds, not the column's type, picks the conversion. Only the BCD and
  // double conversions can report that they were not exact.
  qr::DecimalNumber d;
  bool exact = true;
  if (value.VarType() == qr::varFMTBcd) {
    exact = qr::qrBcdToDecimal(value.AsBcd(), d);
  } else if (value.VarType() == qr::varCurrency) {
    d = qr::DecimalFromInt64(value.AsCurrency().Value);
    // A currency counts ten-thousandths, so 12345 with the exponent lowered by 4 stands for
    // 1.2345.
    d.exponent -= 4;
  } else if (value.VarType() == qr::varUInt64) {
    // Taken before the general ordinal case because the upper half of the unsigned range does not
    // fit AsInt64.
    d = qr::DecimalFromUInt64(value.AsUInt64());
  } else if (value.IsOrdinal()) {
    d = qr::DecimalFromInt64(value.AsInt64());
  } else {
    exact = qr::DecimalFromDouble(value.AsDouble(), d);
  }
  __int128 units = 0;
  // A negative decimals or a value that cannot be scaled falls through to the plain text of the
  // exact decimal. A value without an exact decimal is printed as the shortest double.
  if (exact && decimals >= 0 && qr::DecimalToScaledInt128(d, decimals, units)) return Fixed(units, decimals, false);
  return exact ? qr::DecimalToPlainText(d, '.') : Shortest(value.AsDouble());
}

std::string PrintedDateText(qr::TDateTime t) {
  int y = 0, m = 0, d = 0;
  qr::DecodeDate(t, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string PrintedTimeText(qr::TDateTime t) {
  int h = 0, mi = 0, s = 0, ms = 0;
  qr::DecodeTime(t, h, mi, s, ms);
  char buf[32];
  // Milliseconds show only when there are some: 08:05:00, but 08:05:00.250.
  if (ms != 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, ms);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  return buf;
}

std::string HexText(const std::vector<uint8_t>& bytes) { return "X'" + qr::qrBytesToHex(bytes) + "'"; }

// An empty text is quoted so that it differs from a null, which PrintCursor writes without quotes
// and which is empty by default. Spaces at either end are quoted so that they stay visible as part
// of the value.
bool NeedsQuotes(const std::string& text) {
  if (text.empty()) return true;
  if (text.find_first_of(",\"\r\n") != std::string::npos) return true;
  return text.front() == ' ' || text.back() == ' ';
}

// A quote inside the text is doubled: say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& text) {
  if (!NeedsQuotes(text)) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool RightAligned(FT type) {
  const auto category = qr::qrFieldTypeTraits(type).category;
  return category == qr::TqrFieldCategory::Integer || category == qr::TqrFieldCategory::Float ||
         category == qr::TqrFieldCategory::Decimal;
}

// Characters as a terminal counts them: UTF-8 lead bytes.
size_t Width(const std::string& text) {
  // Continuation bytes have the top bits 10 and are skipped, so é, two bytes in UTF-8, counts as
  // one.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// The field type's category picks the spelling, and the type itself then settles the exceptions
// within a category. The caller must have dealt with nulls before.
std::string SqlValueText(FT type, int32_t decimals, const qr::Variant& value) {
  switch (qr::qrFieldTypeTraits(type).category) {
    case qr::TqrFieldCategory::Boolean: return value.AsInt64() != 0 ? "TRUE" : "FALSE";
    case qr::TqrFieldCategory::Integer:
      if (value.VarType() == qr::varUInt64) return std::to_string(value.AsUInt64());
      return std::to_string(value.AsInt64());
    case qr::TqrFieldCategory::Float:
      return type == FT::qrtSingle ? ShortestSingle(static_cast<float>(value.AsDouble())) : Shortest(value.AsDouble());
    case qr::TqrFieldCategory::Decimal:
      // Currency ignores the column's decimals: four places with trailing zeros dropped, where
      // other decimals keep the column's full scale.
      if (type == FT::qrtCurrency) return Fixed(value.AsCurrency().Value, 4, true);
      return ExactText(value, decimals);
    case qr::TqrFieldCategory::Temporal:
      if (type == FT::qrtInterval) return qr::qrWideToUtf8(value.AsWideString());
      if (type == FT::qrtDate) return PrintedDateText(value.AsDateTime());
      if (type == FT::qrtTime) return PrintedTimeText(value.AsDateTime());
      return PrintedDateText(value.AsDateTime()) + " " + PrintedTimeText(value.AsDateTime());
    case qr::TqrFieldCategory::Guid: {
      std::string text = qr::qrWideToUtf8(value.AsWideString());
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold.
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    }
    case qr::TqrFieldCategory::Bytes: return HexText(value.Bytes());
    case qr::TqrFieldCategory::Blob:
      if (type == FT::qrtBlobMemo || type == FT::qrtBlobWideMemo) return qr::qrWideToUtf8(value.AsWideString());
      return HexText(value.Bytes());
    default: return qr::qrWideToUtf8(value.AsWideString());
  }
}

// Collects the text of the rows first and prints afterwards, since column widths depend on the
// longest value. Memory use therefore grows with the result set in both formats.
void PrintCursor(qr::TqrAbstractCursor& cursor, const SqlPrintOptions& options, std::string& out) {
  qr::TqrFieldsDescriptor& fields = *cursor.GetDictionary()->GetFieldsDescriptor();
  // Maps a printed column to its field number. Hidden fields make the two differ: with field 0
  // hidden, column 0 is field 1.
  std::vector<int32_t> shown;
  for (int32_t i = 0; i < fields.Count(); ++i)
    if (!fields.GetField(i)->GetHidden()) shown.push_back(i);
  std::vector<std::vector<std::string>> rows;
  // Nulls are flagged apart from their text because a real value may be spelled just like
  // options.null.
  std::vector<std::vector<bool>> nulls;
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  qr::qrCheckErrorCode(cursor.SetToBegin());
  while (cursor.RecordGetNext(qr::qrltNoLock, record.data()) == 0) {
    std::vector<std::string> row;
    std::vector<bool> rowNulls;
    for (int32_t i : shown) {
      qr::TqrFieldDescriptor* field = fields.GetField(i);
      if (fields.IsFieldNull(i, record.data())) {
        row.push_back(options.null);
        rowNulls.push_back(true);
        continue;
      }
      qr::Variant value;
      if (field->IsBlob()) {
        uint64_t blob = 0;
        // The record stores the BLOB's number and not its content; memcpy reads it without relying
        // on the alignment of the field.
        std::memcpy(&blob, fields.GetFieldPointer(i, record.data()), sizeof blob);
        int64_t length = 0;
        qr::qrCheckErrorCode(cursor.BlobGetLength(i, blob, length, false));
        qrOwned<qr::TqrMemoryStream> data(qr::create<qr::TqrMemoryStream>());
        if (length > 0) qr::qrCheckErrorCode(cursor.BlobRead(i, blob, 0, static_cast<int32_t>(length), data.get(), false));
        const auto* p = static_cast<const uint8_t*>(data->Memory());
        std::vector<uint8_t> bytes(p, p + data->GetSize());
        if (field->FieldType() == FT::qrtBlobWideMemo) {
          // An odd last byte is left out: five bytes make two UTF-16 units, and the copy takes
          // four bytes.
          std::u16string text(bytes.size() / 2, u'\0');
          std::memcpy(text.data(), bytes.data(), text.size() * 2);
          value = qr::Variant(text);
        } else if (field->FieldType() == FT::qrtBlobMemo) {
          value = qr::Variant(qr::qrUtf8ToWide(std::string(bytes.begin(), bytes.end())));
        } else {
          value = qr::Variant::FromBytes(bytes);
        }
      } else {
        field->DataToVariant(fields.GetFieldPointer(i, record.data()), value);
      }
      row.push_back(SqlValueText(field->FieldType(), field->GetDecimals(), value));
      rowNulls.push_back(false);
    }
    rows.push_back(std::move(row));
    nulls.push_back(std::move(rowNulls));
  }
  std::vector<std::string> names;
  for (int32_t i : shown) names.push_back(fields.GetField(i)->GetName());
  if (!options.column) {
    auto line = [&](const std::vector<std::string>& cells, const std::vector<bool>* isNull) {
      for (size_t c = 0; c < cells.size(); ++c) {
        if (c) out += ',';
        // A null's text goes out as it is, even if it is empty or has a comma. Field names have no
        // null flags and are quoted like values.
        out += isNull && (*isNull)[c] ? cells[c] : CsvField(cells[c]);
      }
      out += '\n';
    };
    if (options.header) line(names, nullptr);
    for (size_t r = 0; r < rows.size(); ++r) line(rows[r], &nulls[r]);
    return;
  }
  std::vector<size_t> widths(names.size(), 0);
  for (size_t c = 0; c < names.size(); ++c) {
    if (options.header) widths[c] = Width(names[c]);
    for (const auto& row : rows) widths[c] = std::max(widths[c], Width(row[c]));
  }
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c) text += "  ";
      // Cannot go below zero, since widths holds the largest width of the column, with the names
      // counted whenever they are printed.
      const size_t pad = widths[c] - Width(cells[c]);
      // Numbers are set to the right so that their digits line up; the header and the dashes stay
      // on the left.
      const bool right = !header && RightAligned(fields.GetField(shown[c])->FieldType());
      if (right) text += std::string(pad, ' ');
      text += cells[c];
      if (!right) text += std::string(pad, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + '\n';
  };
  if (options.header) {
    line(names, true);
    // The dashes pass through the same function as a header row, which keeps them in line with the
    // columns.
    std::vector<std::string> rules;
    for (size_t w : widths) rules.push_back(std::string(w, '-'));
    line(rules, true);
  }
  for (const auto& row : rows) line(row, false);
  out += rows.size() == 1 ? "(1 row)\n" : "(" + std::to_string(rows.size()) + " rows)\n";
}

}  // namespace qrtool
