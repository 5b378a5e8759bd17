// Evaluation context and execution scopes.
#include "sql/tree/qrSqlContext.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/value_conversion.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/sql_literals.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace qr {

namespace {

// Orders names byte by byte with only a to z folded to upper case; other bytes compare unsigned
// and unchanged, and a name that is a prefix of another comes first. Sorting in DeclareVariables
// and searching in IndexOf must both use this order, or the binary search misses names.
int FoldedCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The result is in UTC with millisecond resolution: 43200000 ms after the epoch gives 25569.5,
// noon on the first day.
TDateTime ContextNow() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Days since 1899-12-30; the Unix epoch is day 25569.
  return 25569.0 + double(ms) / 86400000.0;
}

// A text variable keeps its declared length as a column of that type does:
// a longer text is refused, never cut and never let through.
void CheckDeclaredWidth(const TqrSqlParmDef& definition, const Variant& value) {
  // A size of zero or less means no limit. The range test on DataType has to come before the cast
  // and the traits lookup below.
  if (definition.Size <= 0 || definition.DataType >= qrFieldTypeCount || value.IsNull() || value.IsEmpty()) return;
  if (qrFieldTypeTraits(static_cast<TqrFieldType>(definition.DataType)).category != TqrFieldCategory::String) return;
  const size_t length = value.AsWideString().size();
  if (length > static_cast<size_t>(definition.Size))
    throw Exception(qrTooWideMessage(length, static_cast<size_t>(definition.Size)) + " [Variable: " + definition.Name +
                    "]");
}

}  // namespace

TqrSqlContext::~TqrSqlContext() = default;

// Binary search, valid only while Names keeps the order DeclareVariables gave it. Returns -1 for
// an unknown name; otherwise the index serves both Names and Values.
int32_t TqrSqlContext::IndexOf(std::string_view name) const {
  auto it = std::lower_bound(Names.begin(), Names.end(), name,
                             [](const TqrSqlParmDef* d, std::string_view n) { return FoldedCompare(d->Name, n) < 0; });
  if (it == Names.end() || FoldedCompare((*it)->Name, name) != 0) return -1;
  return int32_t(it - Names.begin());
}

// Keeps borrowed pointers to the definitions, so they must outlive their use here. Values runs
// parallel to Names, and earlier values are discarded.
void TqrSqlContext::DeclareVariables(const std::vector<TqrSqlParmDef*>& definitions) {
  Names = definitions;
  // A stable sort keeps names that differ only in case in declaration order, so a lookup finds the
  // first one declared.
  std::stable_sort(Names.begin(), Names.end(),
                   [](const TqrSqlParmDef* a, const TqrSqlParmDef* b) { return FoldedCompare(a->Name, b->Name) < 0; });
  Values.assign(Names.size(), Variant::Null());
  // Defaults are set in name order. Each slot already exists and holds Null, so a default
  // expression evaluated against this context can look up a variable whose own turn has not come.
  for (const TqrSqlParmDef* d : Names) SetVariableDefault(d->Name);
}

void TqrSqlContext::SetVariableDefault(std::string_view name) {
  int32_t i = IndexOf(name);
  if (i < 0) throw Exception(Format("Error in TqrSqlContext.SetValue - local variable %s not found", {name}));
  Variant& v = Values[size_t(i)];
  v = Variant();
  TqrSqlParmDef* d = Names[size_t(i)];
  switch (d->DefaultKind) {
    case 0:
    case 2: v = Variant::Null(); break;
    case 1:
      if (d->Default) d->Default->GetValue(this, v);
      break;
    // Kinds 3, 4 and 5 take the date, the time or both from the stored Timestamp, not from the
    // clock, so they agree with each other: 45000.75 gives 45000, 0.75 and 45000.75.
    case 3: v = Variant::FromDateTime(std::trunc(Timestamp)); break;
    case 4: v = Variant::FromDateTime(Timestamp - std::trunc(Timestamp)); break;
    case 5: v = Variant::FromDateTime(Timestamp); break;
    default: break;
  }
}

// The returned pointer refers into Values and is invalid after the next DeclareVariables. An
// unknown name gives null for both results instead of raising.
Variant* TqrSqlContext::FindVariable(std::string_view name, TqrSqlParmDef** definition) {
  int32_t i = IndexOf(name);
  if (definition) *definition = i < 0 ? nullptr : Names[size_t(i)];
  return i < 0 ? nullptr : &Values[size_t(i)];
}

void TqrSqlContext::GetValue(std::string_view name, Variant& value) {
  Variant* v = FindVariable(name);
  if (!v) throw Exception(Format("Error in TqrSqlContext.GetValue - local variable %s not found", {name}));
  value = *v;
}

void TqrSqlContext::SetValue(std::string_view name, const Variant& value) {
  TqrSqlParmDef* definition = nullptr;
  Variant* v = FindVariable(name, &definition);
  if (!v) throw Exception(Format("Error in TqrSqlContext.SetValue - local variable %s not found", {name}));
  // Checked before the assignment, so a refused text leaves the old value in place.
  if (definition) CheckDeclaredWidth(*definition, value);
  *v = value;
}

// An unknown name yields 0, unlike GetValue and SetValue, which raise.
uint32_t TqrSqlContext::GetVariableLocale(std::string_view name) {
  TqrSqlParmDef* d = nullptr;
  FindVariable(name, &d);
  return d ? uint32_t(d->Locale) : 0;
}

void TqrSqlContext::PushScope(std::unique_ptr<TqrSqlExecScope> scope) { Scopes.push_back(std::move(scope)); }

void TqrSqlContext::PopScope() {
  QR_CHECK(!Scopes.empty(), "qrSqlContext");
  Scopes.pop_back();
}

TqrSqlExecScope& TqrSqlContext::Innermost() {
  QR_CHECK(!Scopes.empty(), "qrSqlContext");
  return *Scopes.back();
}

void TqrSqlContext::SetStatementCount(int32_t count) { Innermost().StatementCount = count; }

// Advances first, then tests: with a count of 3, index 1 becomes 2 and gives true, then 3 and
// gives false. Break, Continue and Return rely on this by setting the index to the count, which
// makes the next call false.
bool TqrSqlContext::NextStatement() {
  TqrSqlExecScope& s = Innermost();
  ++s.StatementIndex;
  return s.StatementIndex < s.StatementCount;
}

int32_t TqrSqlContext::CurrentIndex() { return Innermost().StatementIndex; }
bool TqrSqlContext::ExitRequested() { return Innermost().Left; }
void TqrSqlContext::RefreshTimestamp() {
  Timestamp = ContextNow();
  RunSerial = NewRunSerial();
}

// The counter is shared by all contexts and is atomic, so concurrent calls get different numbers.
// The first is 1.
uint64_t TqrSqlContext::NewRunSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

// Ends each scope from the innermost outward, up to and including the nearest loop.
void TqrSqlContext::Break() {
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
    (*it)->StatementIndex = (*it)->StatementCount;
    (*it)->Left = true;
    if ((*it)->Kind == TqrSqlExecScope::Loop) return;
  }
  throw Exception("BREAK may not appear outside loops");
}

void TqrSqlContext::Continue() {
  // Find the loop first so that nothing is marked when there is none.
  auto loop = std::find_if(Scopes.rbegin(), Scopes.rend(),
                           [](const auto& s) { return s->Kind == TqrSqlExecScope::Loop; });
  if (loop == Scopes.rend()) throw Exception("CONTINUE may not appear outside loops");
  // Scopes inside the loop are marked as left. The loop itself only has its statement index moved
  // to the end and Left is not set, so ExitRequested does not report an exit for it.
  for (auto it = Scopes.rbegin(); it != loop; ++it) {
    (*it)->StatementIndex = (*it)->StatementCount;
    (*it)->Left = true;
  }
  (*loop)->StatementIndex = (*loop)->StatementCount;
}

// Works like Break but passes through loops and stops at the nearest routine scope, which is
// marked too.
void TqrSqlContext::Return() {
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
    (*it)->StatementIndex = (*it)->StatementCount;
    (*it)->Left = true;
    if ((*it)->Kind == TqrSqlExecScope::Routine) return;
  }
  throw Exception("RETURN may not appear outside loops");
}

const TqrSqlParamValue& TqrSqlContext::GetParam(int32_t index) const {
  // The negative test precedes the conversion to size_t, which would turn -1 into a huge index.
  // HasParam applies the same conditions, so a true answer there means this does not raise.
  if (!Parameters || index < 0 || size_t(index) >= Parameters->size() || !(*Parameters)[size_t(index)].Set)
    throw Exception("Error: Attempt to get parameter on non-parameterized query");
  return (*Parameters)[size_t(index)];
}

bool TqrSqlContext::HasParam(int32_t index) const {
  return Parameters && index >= 0 && size_t(index) < Parameters->size() && (*Parameters)[size_t(index)].Set;
}

// Without an option source the answer is false and value stays untouched.
bool TqrSqlContext::GetOption(std::string_view name, std::string& value) const {
  return Options && Options->GetOption(name, value);
}


}  // namespace qr
