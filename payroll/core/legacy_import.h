// The employee file of the older payroll program: fixed 2,520-byte records
// written by a DOS program (length-prefixed strings, 6-byte reals, 7-bit
// national letters, DDMMYY dates), turned into worker records of table "W".
//
// The whole file is read, checked and converted before any row is handed
// on: the caller gets every employee or an error, never part of a file, so
// an import that replaces the workers in one transaction cannot leave a
// half-filled table.  The first record is a header; a record whose first
// 32-bit value is not 0 is not in use and is skipped.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/records.h"
#include "foundation/platform_exceptions.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace payroll {

using qr::Exception;
// The file cannot be read whole.
QR_DECLARE_EXCEPTION(ELegacyImportError, Exception);

constexpr size_t kLegacyRecordSize = 2520;
// A bound on what is read into memory: far more employees than a company of
// the old program ever kept.
constexpr size_t kLegacyMaxRecords = 100000;

// The 6-byte real: byte 0 the exponent biased by 129 (0: the value 0),
// bytes 1 to 4 and the low 7 bits of byte 5 the mantissa without its leading
// 1 (lowest byte first), the top bit of byte 5 the sign.  Exact in a double.
double Real48ToDouble(const uint8_t* bytes);

// The old program's national letters as code page 1252: "[" Æ, "\" Ø,
// "]" Å, "{" ø, "|" ø, "}" å, and the DOS characters 128 to 175 (mostly
// code page 850); other characters stay.
std::string NationalLetters(std::string_view dos);

// A "D.M.Y" date text (day, month, year in that order whatever the
// workstation's settings); a year of one or two digits up to the open
// year's last two digits is 20YY, above them 19YY.  Nothing when it is no
// valid date.
std::optional<double> LegacyDate(std::string_view text, int openYear);

// The employees of a whole file's bytes, in file order.  `openYear` chooses
// the century of two-digit years, `socContrib` (the company's rate) fills
// SocSecContribPerC of every month.  A date that does not convert shows
// "Ref: REF = TEXT" through prompts and leaves its field null.  A file
// shorter than its header, not a whole number of records or of more than
// kLegacyMaxRecords records raises ELegacyImportError.
std::vector<Record> ParseLegacyEmployees(std::string_view bytes, int openYear, float socContrib, Prompts& prompts);

// The same from a file; a file that cannot be read raises ELegacyImportError
// "PATH: reason".
std::vector<Record> LoadLegacyEmployees(const std::string& path, int openYear, float socContrib, Prompts& prompts);

}  // namespace payroll
