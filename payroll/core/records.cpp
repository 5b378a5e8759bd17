/*
 * Holds the payroll's four table layouts as constant arrays and implements the `Record` that
 * stores one optional value per layout field. The `TableDef` objects only point at those arrays,
 * and a `Record` points at its `TableDef`, so all of them have to live as long as the program.
 * Access by name goes through `Require`, which turns a name into a position in both the layout and
 * the value list. Getters then convert or fall back to a default, while setters store what they
 * are given without looking at the field's type.
 */
#include "records.h"
#include "payroll/core/worker_year.h"
#include <algorithm>
#include <stdexcept>

namespace payroll {

namespace {

// The worker table's field that keeps a field of the worker-year record, as
// the record's table describes it.
consteval FieldDef Year(std::string_view name) {
  // The function runs at compile time, so reaching the `throw` stops the build. A misspelled name,
  // or a field of the worker-year record that is not stored, therefore cannot get into the table.
  const WorkerYearField* field = FindWorkerYearField(name);
  if (!field || field->Stored.At == YearStorage::None) throw "not a stored field of the worker-year record";
  return field->TableField();
}

// Field lists in record order, as the tables store them.
const FieldDef kWorkerFields[] = {
    {"Ref", FieldType::ShortString, 7},
    {"Selected", FieldType::Boolean, 0},
    {"FamilyName", FieldType::ShortString, 30},
    {"ForeName", FieldType::ShortString, 30},
    {"A1", FieldType::ShortString, 30},
    {"A2", FieldType::ShortString, 30},
    {"Zip", FieldType::ShortString, 8},
    {"City", FieldType::ShortString, 30},
    {"PrivatePhone", FieldType::ShortString, 9},
    {"WorkPhone", FieldType::ShortString, 9},
    {"BirthDate", FieldType::DateTime, 0},
    {"BornWhere", FieldType::ShortString, 20},
    {"Father", FieldType::ShortString, 25},
    {"Mother", FieldType::ShortString, 25},
    {"Nationality", FieldType::ShortString, 20},
    {"WorkType", FieldType::ShortString, 20},
    {"FormerWork", FieldType::ShortString, 20},
    Year("StartedDate"),
    Year("Used"),
    Year("LastHolidayMonth"),
    Year("LastHolidayYear"),
    Year("BrutSalaryLastYear"),
    Year("ThisHolidayMonth"),
    {"Category", FieldType::ShortString, 8},
    {"Notes", FieldType::ShortString, 80},
    Year("Bonuses"),
    {"ErrorSomewhere", FieldType::Boolean, 0},
    Year("NoSocSec"),
    Year("ManBonuses"),
    Year("OwnAccount"),
    {"PayViaBank", FieldType::Boolean, 0},
    {"AccBankAccount", FieldType::Int32, 8, ArrayKind::None, true},
    {"BankAccount", FieldType::ShortString, 20},
    {"BankName", FieldType::ShortString, 30},
    Year("HoursWeek"),
    {"ContractSalary", FieldType::Double, 12},
    {"TotWorkedFor", FieldType::Double, 0},
    {"TotReceived", FieldType::Double, 0},
    Year("Permanent"),
    Year("TaxType"),
    Year("SalaryAccount"),
    Year("SalaryDim0"),
    Year("SalaryDim1"),
    Year("SalaryDim2"),
    Year("SalaryDim3"),
    Year("ContribAccount"),
    Year("ContribDim0"),
    Year("ContribDim1"),
    Year("ContribDim2"),
    Year("ContribDim3"),
    Year("ContribPerC"),
    Year("Contrib2Account"),
    Year("Contrib2Dim0"),
    Year("Contrib2Dim1"),
    Year("Contrib2Dim2"),
    Year("Contrib2Dim3"),
    Year("Contrib2PerC"),
    Year("Days"),
    Year("Hours"),
    Year("RoundSum"),
    Year("HourlyFee"),
    Year("DailyFee"),
    Year("TaxCat"),
    Year("SocSecContribPerC"),
    Year("SocSecContribPerC2"),
    Year("BaseSalary"),
    Year("Anciennity"),
    Year("OverSum"),
    Year("AddSalTaxSoc"),
    Year("AddSalSoc"),
    Year("AddSal"),
    Year("BrutSalary"),
    Year("IndSalTax"),
    Year("IndSalSocSec"),
    Year("TaxBase"),
    Year("Tax"),
    Year("LogTax"),
    Year("SocSec"),
    Year("SocSecBase"),
    Year("SocSecContribSum"),
    Year("NetSalary"),
    Year("Advances"),
    Year("Reimburse1"),
    Year("Reimburse2"),
    Year("AdvanceTot"),
    Year("Received"),
    Year("RealCost"),
    Year("ExactHourFee"),
    Year("MnthLedgeSal"),
    Year("OverHours"),
    Year("ExtAncYears"),
    Year("ExtAncMonths"),
    Year("ExtAncDays"),
    {"AddedUser", FieldType::Byte, 3},
    {"DateAdded", FieldType::DateTime, 0},
    {"ModifiedUser", FieldType::Byte, 3},
    {"LastModified", FieldType::DateTime, 0},
};

// The fields marked `true` at the end are account numbers, in which 0x80000000 stands for empty;
// the other Int32 fields are plain numbers.
const FieldDef kCompanyFields[] = {
    {"CheckSum1", FieldType::Int32, 0},
    {"A1", FieldType::ShortString, 25},
    {"A2", FieldType::ShortString, 25},
    {"PA1", FieldType::ShortString, 25},
    {"PA2", FieldType::ShortString, 25},
    {"ZipCity", FieldType::ShortString, 25},
    {"Phone", FieldType::ShortString, 20},
    {"BackupPath", FieldType::ShortString, 80},
    {"AccBankAccount", FieldType::Int32, 8, ArrayKind::None, true},
    {"BankAccount", FieldType::ShortString, 20},
    {"BankName", FieldType::ShortString, 30},
    {"OurEmplNo", FieldType::ShortString, 20},
    {"CashAccount", FieldType::Int32, 10, ArrayKind::None, true},
    {"OurTaxRegNo", FieldType::ShortString, 20},
    {"TaxAccountNo", FieldType::Int32, 10, ArrayKind::None, true},
    {"TaxReduction", FieldType::Double, 0},
    {"OurSocSecRegNo", FieldType::ShortString, 20},
    {"SocSecAccountNo", FieldType::Int32, 0, ArrayKind::None, true},
    {"LogTaxAccountNo", FieldType::Int32, 10, ArrayKind::None, true},
    {"SocSec1", FieldType::Single, 0},
    {"SocSec2", FieldType::Single, 0},
    {"SocSec3", FieldType::Single, 0},
    {"SocSec4", FieldType::Single, 0},
    {"SocSec5", FieldType::Single, 0},
    {"SocSec6", FieldType::Single, 0},
    {"SocSec7", FieldType::Single, 0},
    {"SocSec8", FieldType::Single, 0},
    {"SocSecTot", FieldType::Single, 0},
    {"SocContrib", FieldType::Single, 0},
    {"SocContrib2", FieldType::Single, 0},
    {"LogTax", FieldType::Single, 0},
    {"OverHour1", FieldType::Single, 0},
    {"OverHour2", FieldType::Single, 0},
    {"OverHour3", FieldType::Single, 0},
    {"OverHour4", FieldType::Single, 0},
    {"MaskAcc", FieldType::ShortString, 6},
    {"MaskDim0", FieldType::ShortString, 6},
    {"MaskDim1", FieldType::ShortString, 6},
    {"MaskDim2", FieldType::ShortString, 6},
    {"MaskDim3", FieldType::ShortString, 6},
    {"RoundNet", FieldType::Int32, 0},
    {"NonStdAnciennity", FieldType::Boolean, 0},
    {"NonStdBonuses", FieldType::Boolean, 0},
    {"UseHolidayFormula", FieldType::Boolean, 0},
    {"LockedUntil", FieldType::Byte, 3},
    {"LastMonth", FieldType::Byte, 0},
    {"CurrentMonth", FieldType::Byte, 0},
    {"PaymentDate", FieldType::Byte, 0},
    {"StripeColor", FieldType::Extended, 0},
    {"BrowseUserName", FieldType::ShortString, 15},
    {"BrowseUserPwd", FieldType::ShortString, 15},
    {"NormalUserName", FieldType::ShortString, 15},
    {"NormalUserPwd", FieldType::ShortString, 15},
    {"AdminUserName", FieldType::ShortString, 15},
    {"AdminUserPwd", FieldType::ShortString, 15},
    {"CheckSum2", FieldType::Int32, 0},
    {"AddedUser", FieldType::Byte, 3},
    {"DateAdded", FieldType::DateTime, 0},
    {"ModifiedUser", FieldType::Byte, 3},
    {"LastModified", FieldType::DateTime, 0},
};

// `No` is what a worker's `Bonuses` slots refer to. Those slots are 16 bits wide while `No` is 32
// bits, so a bonus numbered above 65535 could not be named by a worker.
const FieldDef kBonusFields[] = {
    {"No", FieldType::Word32, 0},
    {"SortValue", FieldType::Word32, 0},
    {"BonusType", FieldType::Word32, 0},
    {"Name", FieldType::ShortString, 40},
    {"SocSec", FieldType::Boolean, 0},
    {"Tax", FieldType::Boolean, 0},
    {"Sum", FieldType::Double, 0},
    {"Used", FieldType::Boolean, 0},
    {"AddedUser", FieldType::Byte, 3},
    {"DateAdded", FieldType::DateTime, 0},
    {"ModifiedUser", FieldType::Byte, 3},
    {"LastModified", FieldType::DateTime, 0},
};

// `SalAccount` and the four `SalDim` fields use the empty marker for a missing number, unlike the
// amounts, where 0 is simply zero.
const FieldDef kBudgetFields[] = {
    {"Ref", FieldType::ShortString, 7},
    {"StartPer", FieldType::Byte, 0},
    {"EndPer", FieldType::Byte, 0},
    {"Percentage", FieldType::Single, 0},
    {"RefPer", FieldType::Byte, 0},
    {"RefYear", FieldType::Word16, 0},
    {"BaseSalary", FieldType::Double, 0},
    {"BrutSalary", FieldType::Double, 0},
    {"Tax", FieldType::Double, 0},
    {"NetSalary", FieldType::Double, 0},
    {"SalAccount", FieldType::Int32, 0, ArrayKind::None, true},
    {"SalDim0", FieldType::Int32, 0, ArrayKind::None, true},
    {"SalDim1", FieldType::Int32, 0, ArrayKind::None, true},
    {"SalDim2", FieldType::Int32, 0, ArrayKind::None, true},
    {"SalDim3", FieldType::Int32, 0, ArrayKind::None, true},
    {"AddedUser", FieldType::Byte, 3},
    {"DateAdded", FieldType::DateTime, 0},
    {"ModifiedUser", FieldType::Byte, 3},
    {"LastModified", FieldType::DateTime, 0},
};

// Indices in the order the tables number them.
const KeyFieldDef kWorkerByRef[] = {{"Ref", true}};
// Forenames order the workers who share a family name. Both keys ignore case.
const KeyFieldDef kWorkerByName[] = {{"FamilyName", true}, {"ForeName", true}};
// The names only order workers born on the same date.
const KeyFieldDef kWorkerByBirth[] = {{"BirthDate"}, {"FamilyName"}, {"ForeName"}};
// As with birth dates, the names settle the order among workers hired on the same day.
const KeyFieldDef kWorkerByStart[] = {{"StartedDate"}, {"FamilyName"}, {"ForeName"}};
const IndexDef kWorkerIndices[] = {
    {"idxNo", false, kWorkerByRef},
    {"idxName", false, kWorkerByName},
    {"idxBornDate", false, kWorkerByBirth},
    {"idxStartedDate", false, kWorkerByStart},
};

// The one unique key among the bonus indices: the payslips look a bonus up by this number and stop
// at the first match.
const KeyFieldDef kBonusByNo[] = {{"No"}};
// Names may repeat, so `No` gives bonuses of the same name a fixed order.
const KeyFieldDef kBonusByName[] = {{"Name", true}, {"No"}};
const KeyFieldDef kBonusBySum[] = {{"Sum"}};
// Bonuses with an equal `SortValue` fall back to the order of their numbers.
const KeyFieldDef kBonusByUser[] = {{"SortValue"}, {"No"}};
const IndexDef kBonusIndices[] = {
    {"idxNo", true, kBonusByNo},
    {"idxName", false, kBonusByName},
    {"idxSum", false, kBonusBySum},
    {"idxUser", false, kBonusByUser},
};

// The index on this key is not unique, so one worker reference may have several budget rows.
const KeyFieldDef kBudgetByRef[] = {{"Ref", true}};
// The order of the keys matters: rows group by the first dimension, then by the second within it,
// and so on.
const KeyFieldDef kBudgetByDims[] = {{"SalDim0"}, {"SalDim1"}, {"SalDim2"}, {"SalDim3"}};
const IndexDef kBudgetIndices[] = {
    {"byRef", false, kBudgetByRef},
    {"byDims", false, kBudgetByDims},
};
}  // namespace

// Gives the element count and size that cut a raw byte array. Accounts and rates share the shape
// 12 x 4 and differ in element type and in how null reads. Overtime is flat: category k (from 0)
// of month m is element (m - 1) * 4 + k, so the first category of March is element 8, at byte 32.
ArrayShape ShapeOf(ArrayKind kind) {
  switch (kind) {
    case ArrayKind::MonthFlags: return {12, 1};
    case ArrayKind::Accounts: return {12, 4};
    case ArrayKind::Rates: return {12, 4};
    case ArrayKind::Amounts: return {12, 8};
    case ArrayKind::Ledger: return {13, 8};
    case ArrayKind::OverHours: return {48, 4};
    case ArrayKind::Bonuses: return {25, 2};
    case ArrayKind::None: break;
  }
  // A field that is no array has the shape 0 x 0, so a loop over its elements does nothing.
  return {};
}

// A plain scan in layout order. The position it returns is also the field's place in a `Record`'s
// value list, so the two must stay in step.
int TableDef::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i)
    if (name == Fields[i].Name) return static_cast<int>(i);
  return -1;
}

// The static is built on the first call and lives until the program ends, which is what lets a
// `Record` keep a bare pointer to it.
const TableDef& WorkerTable() {
  static const TableDef table{'W', kWorkerFields, kWorkerIndices};
  return table;
}

// No index list is given, so `Indices` stays empty for this table.
const TableDef& CompanyTable() {
  static const TableDef table{'P', kCompanyFields};
  return table;
}

const TableDef& BonusTable() {
  static const TableDef table{'R', kBonusFields, kBonusIndices};
  return table;
}

const TableDef& BudgetTable() {
  static const TableDef table{'B', kBudgetFields, kBudgetIndices};
  return table;
}

// The whole text is compared, so "w" and "WP" both give null.
const TableDef* FindTable(std::string_view id) {
  if (id == "W") return &WorkerTable();
  if (id == "P") return &CompanyTable();
  if (id == "R") return &BonusTable();
  if (id == "B") return &BudgetTable();
  return nullptr;
}

// The size comes from the field's `Units`. For an account array of 48 bytes, bytes 3, 7 and so on
// up to 47 become 0x80, which makes twelve empty markers; any other array stays all zeros.
std::vector<uint8_t> NullArrayBytes(const FieldDef& field) {
  std::vector<uint8_t> bytes(field.Units, 0);
  if (field.Array == ArrayKind::Accounts)
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 0x80;  // 0x80000000, little-endian
  return bytes;
}

// Raises rather than returning -1, since a negative index would reach outside the value list. A
// wrong field name thus fails at once instead of reading as null.
int Record::Require(std::string_view field) const {
  const int index = table_->IndexOf(field);
  if (index < 0)
    throw std::logic_error("table " + std::string(1, table_->Id) + " has no field " + std::string(field));
  return index;
}

// The way by name to tell a null from a stored 0, false or "", because the typed getters return
// the same for both.
bool Record::IsNull(std::string_view field) const { return !values_[Require(field)].has_value(); }

// An integer counts as true when it is not 0. Floats, texts and byte arrays read as false whatever
// they hold.
bool Record::GetBool(std::string_view field) const {
  const auto& v = values_[Require(field)];
  if (!v) return false;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&*v)) return *i != 0;
  return false;
}

// A float loses its fraction towards zero: 12.9 gives 12 and -12.9 gives -12. Its value must fit
// in 64 bits. Texts and byte arrays give 0.
int64_t Record::GetInt(std::string_view field) const {
  const auto& v = values_[Require(field)];
  if (!v) return 0;
  if (const int64_t* i = std::get_if<int64_t>(&*v)) return *i;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  if (const double* d = std::get_if<double>(&*v)) return static_cast<int64_t>(*d);
  return 0;
}

// Integers and Booleans are widened, true becoming 1. Integers beyond 2 to the power 53 may lose
// their lowest digits; the 32-bit numbers of the tables are far below that.
double Record::GetFloat(std::string_view field) const {
  const auto& v = values_[Require(field)];
  if (!v) return 0;
  if (const double* d = std::get_if<double>(&*v)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  return 0;
}

// Does not format numbers: a field holding an integer or a float reads as "", the same as null.
std::string Record::GetString(std::string_view field) const {
  const auto& v = values_[Require(field)];
  if (const std::string* s = v ? std::get_if<std::string>(&*v) : nullptr) return *s;
  return "";
}

// The result has exactly the layout's length, whatever was stored, so callers can cut it into
// elements without checking its size.
std::vector<uint8_t> Record::GetBytes(std::string_view field) const {
  const int index = Require(field);
  const FieldDef& def = table_->Fields[index];
  const auto& v = values_[index];
  const std::vector<uint8_t>* bytes = v ? std::get_if<std::vector<uint8_t>>(&*v) : nullptr;
  if (!bytes) return NullArrayBytes(def);
  // A stored array shorter than its layout reads as if its tail were null.
  std::vector<uint8_t> out = NullArrayBytes(def);
  // The null pattern lies underneath and the stored bytes go over it. With 40 bytes stored for a
  // 48-byte account array, the first ten elements are the stored ones and the last two are empty
  // markers. Bytes beyond the layout are dropped.
  std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
  return out;
}

// The setters keep the kind of value they are handed, so `SetInt` on a float field holds an
// integer until a getter converts it. Lengths are not cut here either; `EncodeRecord` does that
// when it writes a buffer. To make a field null, use `SetValue` with an empty optional.
void Record::SetBool(std::string_view field, bool value) { values_[Require(field)] = value; }
void Record::SetInt(std::string_view field, int64_t value) { values_[Require(field)] = value; }
void Record::SetFloat(std::string_view field, double value) { values_[Require(field)] = value; }
void Record::SetString(std::string_view field, std::string value) { values_[Require(field)] = std::move(value); }
void Record::SetBytes(std::string_view field, std::vector<uint8_t> value) { values_[Require(field)] = std::move(value); }

}  // namespace payroll
