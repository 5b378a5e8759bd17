// The converter matrix and its lookup.
#include "mapping/qrsdFieldMapperBase.h"
#include "dictionary/field_descriptors.h"
#include <array>

namespace qr {

namespace {

using Cell = std::vector<TqrFieldMapperClass>;
// Cells lie row by row by source type, in static storage with no lock, so registration has to be
// finished before lookups run beside it.
std::array<Cell, qrFieldTypeCount * qrFieldTypeCount> g_matrix;

// The index is source * qrFieldTypeCount + target, so source 2 and target 3 land at 2 *
// qrFieldTypeCount + 3. There is no range check here; both types must be below qrFieldTypeCount.
Cell& At(TqrFieldType source, TqrFieldType target) {
  return g_matrix[static_cast<size_t>(source) * qrFieldTypeCount + static_cast<size_t>(target)];
}

// Gives qrFieldMapperCell something to return by reference for an out-of-range type, so lookup
// treats that pair like one with no converter.
const Cell kEmptyCell;

}  // namespace

TqrBaseFieldMapper* TqrBaseFieldMapper::ResolveMapping(TqrFieldDescriptor&, TqrAbstractCursor*, TqrFieldDescriptor&,
                                                       TqrAbstractCursor*, const TqrFieldMapperDescriptor*,
                                                       TqrFieldMapMethod& method) {
  method.Clear();
  return nullptr;
}

void qrRegisterFieldMapper(const TqrFieldMapperClass& mapper, TqrFieldType source, TqrFieldType target) {
  At(source, target).push_back(mapper);
}

// Swapping with an empty temporary also gives up the vector's storage, which clear() would keep.
void qrClearFieldMappers() {
  for (Cell& c : g_matrix) Cell().swap(c);
}

const std::vector<TqrFieldMapperClass>& qrFieldMapperCell(TqrFieldType source, TqrFieldType target) {
  if (static_cast<int>(source) >= qrFieldTypeCount || static_cast<int>(target) >= qrFieldTypeCount) return kEmptyCell;
  return At(source, target);
}

int qrFieldMapperCellCount() {
  int n = 0;
  for (const Cell& c : g_matrix) n += c.empty() ? 0 : 1;
  return n;
}

TqrBaseFieldMapper* qrCreateFieldMapper(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,
                                        TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,
                                        const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method) {
  method.Clear();
  const Cell& cell = qrFieldMapperCell(sourceField.FieldType(), targetField.FieldType());
  // Going backwards lets a later registration override an earlier one, while the earlier class
  // still serves the pairs the later one declines.
  for (auto it = cell.rbegin(); it != cell.rend(); ++it) {
    TqrBaseFieldMapper* result =
        it->Resolve(sourceField, sourceCursor, targetField, targetCursor, descriptor, method);
    // Success is judged by the method, not by the result, because a stateless converter installs a
    // routine and still returns null.
    if (method) return result;
    free(result);
  }
  return nullptr;
}

}  // namespace qr
