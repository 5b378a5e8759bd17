// The table proxy's index questions for the schema statements: free index
// names, the primary key, index lookup by name.
#include "sql/proxy/qrsqlProxies.h"
#include <string>

namespace qr {

std::string TqrSqlTableProxy::MakeIndexName(const std::string& prefix) {
  for (int64_t n = 0;; ++n) {
    std::string name = prefix + std::to_string(n);
    if (!IndexExists(name)) return name;
  }
}

TqrIndexDescriptor* TqrSqlTableProxy::FindIndexDescriptor(std::string_view name) {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return nullptr;
  const int32_t n = indices->GetIndexNumber(name);
  return n >= 0 ? indices->GetIndex(n) : nullptr;
}

bool TqrSqlTableProxy::HasPrimaryKey() {
  const std::string name = GetDefaultIndexName();
  return !name.empty() && name != "Sequential Access Index";
}

std::string TqrSqlTableProxy::GetDefaultIndexName() {
  TqrMainIndicesDescriptor* indices = Indices();
  if (!indices) return {};
  const int32_t n = indices->GetDefaultIndex();
  return n >= 0 && n < indices->Count() ? indices->GetIndex(n)->GetName() : std::string();
}

}  // namespace qr
