// The application's table class: the engine's table dataset with the few
// settings the framework needs (the application's table number, the kind of
// record identifier, whether the safe-open machinery manages the table, a
// display name, the kind of table and the auto-increment field with its
// index), and the copying of its fields and settings into an edit copy.
#pragma once

#include "client/qrdb.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {
class TqrDataDictionary;
}

namespace vx {

enum TIDFieldType : uint8_t { itAny, itInteger, itRecPay, itDimCode };
// ttDetail tables are edited as a whole, the others record by record;
// ttSingleRecord tables hold one record.
enum TTableType : uint8_t { ttNormal, ttSingleRecord, ttMaster, ttDetail };

class TQRVXTable : public qr::TqrTable {
  QR_CLASS(TQRVXTable, qr::TqrTable)
 public:
  explicit TQRVXTable(qr::TComponent* owner = nullptr) : qr::TqrTable(owner) {}

  int32_t TableNo = -1;
  std::string AutoIncField;
  std::string AutoIncFieldIndex;
  TIDFieldType IDFieldType = itAny;
  // Managed: named, checked, opened and closed by the data module.
  bool AutoOpen = false;
  TTableType TableType = ttNormal;
  std::string DisplayName;

  // The position of IndexName among the table's index names; -1 without an
  // index name or without indices.
  int32_t GetIndexNumber();
  // True when a second table on the same table, database and session,
  // opened in that index, finds the key values.
  bool KeyExistsInIndex(const std::string& indexName, const std::vector<qr::Variant>& keyValues);
  // A new field of the same class owned by (and attached to) the edit
  // table, with this field's name, size, kind and precision.
  qr::TField* CopyFieldTo(TQRVXTable& editTable, const qr::TField& field);
  // Closes the edit table, gives it every field of this table it lacks (by
  // position) and this table's field events, then opens it.
  void CopyFieldsTo(TQRVXTable& editTable);
  // AutoOpen, AutoIncField, AutoIncFieldIndex, DisplayName, TableNo,
  // TableType and IDFieldType.
  void CopyPropsTo(TQRVXTable& editTable) const;
};

// Persistent data fields for every field of a dictionary, as a data
// module's resource declares them: each field of the platform type and
// size the engine field maps to.  The table must be closed and without
// fields.
void AddPersistentFields(qr::TqrTable& table, qr::TqrDataDictionary& dictionary);

}  // namespace vx
