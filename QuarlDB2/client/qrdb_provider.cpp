// Provider support of the indexed dataset.

#include "client/qrdb.h"
#include "foundation/class_info.h"

namespace qr {

namespace {

// The engine gives every table this index; it orders by record number, which
// a provider cannot reproduce from field values.
constexpr std::string_view kProviderSeqIndexName = "Sequential Access Index";

// A definition without fields (a key-only index) orders by nothing the
// provider can name, so it never counts as usable.
bool ProviderFieldsExist(const TqrIndexDataSet& ds, const TqrIndexDataSet::IndexDef& d) {
  if (d.Fields.empty()) return false;
  for (const std::string& name : d.Fields)
    if (!ds.FindField(name)) return false;
  return true;
}

}  // namespace

std::vector<TqrIndexDataSet::IndexDef> TqrIndexDataSet::PSGetIndexDefs() {
  UpdateIndexDefs();
  std::vector<IndexDef> defs;
  for (const IndexDef& d : indexDefs_)
    if (!qrSameText(d.Name, kProviderSeqIndexName)) defs.push_back(d);
  return defs;
}

std::optional<TqrIndexDataSet::IndexDef> TqrIndexDataSet::PSGetDefaultOrder() {
  // Taken before UpdateIndexDefs: on a closed dataset that opens the cursor
  // for a moment, which says nothing about the index the dataset will use.
  const bool open = Active();
  const int32_t current = currentIndex_;
  const std::string name = indexName_;
  UpdateIndexDefs();
  const IndexDef* chosen = nullptr;
  if (open && current >= 0 && current < static_cast<int32_t>(indexDefs_.size())) {
    chosen = &indexDefs_[current];
  } else if (!name.empty()) {
    for (const IndexDef& d : indexDefs_)
      if (qrSameText(d.Name, name)) chosen = &d;
  }
  if (chosen && ProviderFieldsExist(*this, *chosen)) return *chosen;
  const std::vector<IndexDef> defs = PSGetIndexDefs();
  for (bool IndexDef::*flag : {&IndexDef::Primary, &IndexDef::Unique})
    for (const IndexDef& d : defs)
      if (d.*flag && ProviderFieldsExist(*this, d)) return d;
  return std::nullopt;
}

std::string TqrIndexDataSet::PSGetKeyFields() {
  for (const IndexDef& d : PSGetIndexDefs()) {
    if (!d.Unique || !ProviderFieldsExist(*this, d)) continue;
    std::string names;
    for (const std::string& f : d.Fields) names += (names.empty() ? "" : ";") + f;
    return names;
  }
  return {};
}

void TqrIndexDataSet::PSSetParams(const TqrParams& params) {
  if (!params.empty()) {
    Open();
    // Both bounds take the same values: the range is the rows matching them.
    auto assign = [&] {
      for (size_t i = 0; i < params.size(); ++i) {
        const TqrParam& p = params[i];
        TField* field = p.Name.empty() ? GetIndexField(static_cast<int32_t>(i)) : FieldByName(p.Name);
        field->SetAsVariant(p.Value);
      }
      // Fewer values than key fields: the rest would bound the range as
      // nulls, so only the leading fields given count.
      const auto given = static_cast<int32_t>(params.size());
      if (given < IndexFieldCount()) SetKeyFieldCount(given);
    };
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  PSReset();
}

}  // namespace qr
