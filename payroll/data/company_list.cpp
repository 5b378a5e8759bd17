/*
 * Turns the text of the company list into entries and makes one entry the open company.
 * LoadCompanyList reads the bytes and hands them to ParseCompanyList, which goes through the lines
 * once; each value line fills the entry begun by the latest section line. The first malformed line
 * ends the parse with an exception, so a caller gets the whole list or none. SelectCompany works
 * on the parsed entries alone and answers an unknown choice with false and a sentence.
 */
#include "payroll/data/company_list.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace payroll {

namespace {

constexpr size_t kMaxListBytes = 1 << 20;

// Carriage returns go too, so a file with CR LF line ends parses like one with LF alone.
std::string Trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return std::string(text.substr(b, e - b));
}

// A blank value gives no parts, but empty parts of a filled one are kept: "A;;B" gives "A", "" and
// "B". Dropping them would shift the positions that SelectCompany hands on as OfficeIndex.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> parts;
  if (Trimmed(value).empty()) return parts;
  size_t p = 0;
  for (;;) {
    const size_t semi = value.find(';', p);
    parts.push_back(Trimmed(std::string_view(value).substr(p, semi == std::string::npos ? std::string::npos : semi - p)));
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  return parts;
}

[[noreturn]] void Fail(int line, const std::string& reason) {
  throw ECompanyListError("Companies.ini:" + std::to_string(line) + ": " + reason);
}

bool Flag(const std::string& value, int line, const std::string& key) {
  if (value == "0") return false;
  if (value == "1") return true;
  Fail(line, key + " takes 0 or 1");
}

}  // namespace

std::string CompanyListPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Wrenware/Companies.ini";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.config/Wrenware/Companies.ini";
}

std::vector<CompanyEntry> ParseCompanyList(const std::string& text) {
  std::vector<CompanyEntry> list;
  std::set<std::string> codes;
  // Left in place, the mark would hide the "[" of a section on the first line.
  size_t p = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // Skipped lines are counted as well, so the number in an error is the line's number in the file.
  for (int line = 1; p < text.size(); ++line) {
    const size_t nl = text.find('\n', p);
    const std::string l = Trimmed(std::string_view(text).substr(p, nl == std::string::npos ? std::string::npos : nl - p));
    p = nl == std::string::npos ? text.size() : nl + 1;
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l.front() == '[') {
      // A lone "[" fails here, because it is also the last character; the size minus two below
      // therefore cannot wrap around.
      if (l.back() != ']') Fail(line, "a section line ends with \"]\"");
      CompanyEntry entry;
      entry.Code = Trimmed(std::string_view(l).substr(1, l.size() - 2));
      if (entry.Code.empty()) Fail(line, "a company needs a code");
      if (!codes.insert(entry.Code).second) Fail(line, "the company " + entry.Code + " is listed twice");
      list.push_back(std::move(entry));
      continue;
    }
    const size_t eq = l.find('=');
    if (eq == std::string::npos) Fail(line, "a line is NAME=VALUE");
    // This must come before list.back(), which is undefined on an empty list.
    if (list.empty()) Fail(line, "a value before the first company");
    CompanyEntry& c = list.back();
    const std::string key = Trimmed(std::string_view(l).substr(0, eq));
    // Only the first "=" separates, so "Name=A=B" gives the name "A=B".
    const std::string value = Trimmed(std::string_view(l).substr(eq + 1));
    if (key == "Name") {
      c.Name = value;
    } else if (key == "Offices") {
      c.Offices = SplitList(value);
    } else if (key == "Years") {
      // An empty Years= passes and leaves no year to select, while "2023;" fails on its empty
      // second part.
      c.Years = SplitList(value);
      for (const std::string& y : c.Years)
        if (y.size() != 4 || y.find_first_not_of("0123456789") != std::string::npos)
          Fail(line, "a year has four digits");
    } else if (key == "Dims") {
      if (value.size() != 1 || value[0] < '0' || value[0] > '4') Fail(line, "Dims takes 0 to 4");
      c.Dims = value[0] - '0';
    } else if (key.size() == 4 && key.compare(0, 3, "Dim") == 0 && key[3] >= '0' && key[3] <= '3') {
      c.DimNames[static_cast<size_t>(key[3] - '0')] = value;
    } else if (key.size() == 8 && key.compare(0, 3, "Dim") == 0 && key[3] >= '0' && key[3] <= '3' &&
               key.compare(4, 4, "Text") == 0) {
      c.DimText[static_cast<size_t>(key[3] - '0')] = Flag(value, line, key);
    } else if (key == "Overtime") {
      c.Overtime = Flag(value, line, key);
    }
    // Other names are left for later versions of the list.
  }
  return list;
}

std::vector<CompanyEntry> LoadCompanyList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // The last block is usually short and makes read fail, but gcount still reports its bytes: 5000
  // bytes arrive as 4096 and then 904.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxListBytes) throw ECompanyListError("Companies.ini: the list is larger than 1 MB");
  }
  return ParseCompanyList(text);
}

// `open` is written only after office and year are both found, so a refused selection leaves it as
// it was.
bool SelectCompany(const std::vector<CompanyEntry>& list, const std::string& code, const std::string& office,
                   const std::string& year, OpenCompany& open, std::string& error) {
  for (const CompanyEntry& c : list) {
    if (c.Code != code) continue;
    int officeIndex = -1;
    for (size_t i = 0; i < c.Offices.size(); ++i)
      if (c.Offices[i] == office) officeIndex = static_cast<int>(i);
    if (officeIndex < 0) {
      error = "The company " + code + " has no office \"" + office + "\".";
      return false;
    }
    bool known = false;
    for (const std::string& y : c.Years) known = known || y == year;
    if (!known) {
      error = "The company " + code + " has no year " + year + ".";
      return false;
    }
    open = OpenCompany{};
    open.Code = c.Code;
    open.Name = c.Name;
    open.Office = office;
    open.OfficeIndex = officeIndex;
    // ParseCompanyList has let only four-digit years into the list, so the conversion succeeds for
    // a parsed entry.
    open.Year = std::stoi(year);
    open.Dims = c.Dims;
    open.DimNames = c.DimNames;
    open.DimText = c.DimText;
    open.Overtime = c.Overtime;
    return true;
  }
  error = "The company list has no company " + code + ".";
  return false;
}

}  // namespace payroll
