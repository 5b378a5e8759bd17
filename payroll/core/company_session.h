// Naming a company's tables: company code, office and year make the prefix
// every table name of that company starts with.
#pragma once

#include "framework/uQuarlDM.h"
#include <string>

namespace payroll {

// The payroll's prefixes are seven characters; the table ID is the eighth.
constexpr int kTablePrefixLength = 7;
constexpr int kTableIdLength = 1;
constexpr int kTableIdStart = 8;

// Stores idStart and idLength, and code + office + year as the prefix, in
// `naming`; true when the prefix has `length` characters (it is stored
// either way).
bool BuildTablePrefix(vx::TableNaming& naming, const std::string& code, const std::string& office,
                      const std::string& year, int length, int idLength, int idStart);

// The company's prefix: code, "S", the office's position in the office list
// (from 0), and the third and fourth characters of the year text
// ("KXQ", 0, "2024" give "KXQS024").  True when it is seven characters.
bool BuildCompanyPrefix(vx::TableNaming& naming, const std::string& code, int officeIndex, const std::string& year);

}  // namespace payroll
