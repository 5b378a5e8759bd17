#include "payroll/core/company_session.h"

namespace payroll {

bool BuildTablePrefix(vx::TableNaming& naming, const std::string& code, const std::string& office,
                      const std::string& year, int length, int idLength, int idStart) {
  naming.TableIDStart = idStart;
  naming.TableIDLength = idLength;
  naming.TablePrefix = code + office + year;
  return static_cast<int>(naming.TablePrefix.size()) == length;
}

bool BuildCompanyPrefix(vx::TableNaming& naming, const std::string& code, int officeIndex, const std::string& year) {
  // A year text shorter than four characters gives what it has: the prefix
  // then comes out short and is refused.
  const std::string yy = year.size() > 2 ? year.substr(2, 2) : std::string();
  return BuildTablePrefix(naming, code, "S" + std::to_string(officeIndex), yy, kTablePrefixLength, kTableIdLength,
                          kTableIdStart);
}

}  // namespace payroll
