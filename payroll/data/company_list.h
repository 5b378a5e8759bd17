// The company list: which companies the program serves, with each one's
// offices, years, accounting dimensions and overtime switch.  One file per
// user, $XDG_CONFIG_HOME/Wrenware/Companies.ini (else ~/.config/...), UTF-8:
// one section per company named by its three-character code, in list order,
// with Name=, Offices= and Years= (";"-separated), Dims= (0 to 4),
// Dim0=..Dim3=, Dim0Text=..Dim3Text= (0 or 1) and Overtime= (0 or 1).
// Offices are only ever appended: a company's table prefix holds its
// office's position.  The program only reads the file.
#pragma once

#include "foundation/platform_exceptions.h"
#include "payroll/core/payroll_data.h"
#include <array>
#include <string>
#include <vector>

namespace payroll {

struct CompanyEntry {
  std::string Code, Name;
  std::vector<std::string> Offices;
  std::vector<std::string> Years;
  int Dims = 0;
  std::array<std::string, 4> DimNames;
  std::array<bool, 4> DimText{};
  bool Overtime = false;
};

// The list's path; "" when neither XDG_CONFIG_HOME nor HOME names a folder.
std::string CompanyListPath();

// The entries of the list text, in order.  Lines that are blank or start
// with ";" or "#" are skipped, so is a UTF-8 byte-order mark; a key before
// any section, a repeated section, or a value out of range raises
// ECompanyListError "Companies.ini:LINE: reason".
std::vector<CompanyEntry> ParseCompanyList(const std::string& text);
// The list file read whole (at most 1 MB); a missing file is an empty list.
std::vector<CompanyEntry> LoadCompanyList(const std::string& path);

using qr::Exception;
QR_DECLARE_EXCEPTION(ECompanyListError, Exception);

// The open company a selection names: code, office and year from the list.
// An unknown code, office or year gives false and the sentence saying so.
bool SelectCompany(const std::vector<CompanyEntry>& list, const std::string& code, const std::string& office,
                   const std::string& year, OpenCompany& open, std::string& error);

}  // namespace payroll
