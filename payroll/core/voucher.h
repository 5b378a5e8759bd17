// The salary voucher of a month: the accounting lines that post the stored
// salaries (debit negative, credit positive), and the semicolon-separated
// file an accounting program reads.
//
// Lines are kept in the order of the voucher's index (account, then the four
// dimensions, the empty marker first), lines of equal keys in the order they
// were added; an amount joins the line of the same account, dimensions and
// text.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/source.h"
#include <cstdint>
#include <string>
#include <vector>

namespace payroll {

struct VoucherLine {
  std::string Text;
  int32_t Account = kEmptyNumber;
  int32_t Dim[4] = {kEmptyNumber, kEmptyNumber, kEmptyNumber, kEmptyNumber};
  double Sum = 0;  // negative: debit
};

class SalaryVoucher {
 public:
  void AddVoucherLine(const std::string& text, int32_t account, int32_t dim0, int32_t dim1, int32_t dim2,
                      int32_t dim3, double amount);
  // The lines in index order.
  std::vector<VoucherLine> Lines() const;
  double Debit() const;   // the debit lines' total, positive
  double Credit() const;  // the credit lines' total

 private:
  std::vector<VoucherLine> lines_;  // in the order added
};

// The worker order of the reports: "idxNo" (reference) or "idxName" (family
// name, then first name, ignoring case).
enum class WorkerOrder { ByNumber, ByName };
std::vector<const Record*> WorkersInOrder(const Source& source, WorkerOrder order);

// "FamilyName, ForeName", or the first name alone without a family name
// (UTF-8, as every text the reports show).
std::string WorkerName(const Record& worker);

// The voucher of month 1 to 12 over every worker with a net salary in it.  A
// worker without his own account or the month's salary account stops the
// build: the message names him and the month, then qr::EAbort.
SalaryVoucher BuildSalaryVoucher(const Source& source, int month, WorkerOrder order, Prompts& prompts);

// The voucher's CSV lines (code page 1252 bytes, without line ends): the
// eight-semicolon heading, then text;account;dim0;dim1;dim2;dim3;debit;credit
// per line; dimensions not in use stay empty, a ";" in a text becomes ",".
std::vector<std::string> VoucherCsvLines(const SalaryVoucher& voucher, const OpenCompany& open);

// The CSV export of a locked month: "Il faut boucler ce mois d'abord!!" for
// a month not locked; the file is written beside its name and renamed over
// it, so a failed export leaves an older file as it was.  True when the
// file was written; the program then shows kVoucherExported.
bool ExportSalaryVoucher(const Source& source, int month, WorkerOrder order, const std::string& path,
                         Prompts& prompts);
inline constexpr const char* kVoucherExported = "Piece de salaire enregistrée avec succès!";

}  // namespace payroll
