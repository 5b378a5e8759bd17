// The built-in scalar functions: 44 names registered in the process-wide
// hub's internal storage when the SQL library starts, each a small routine
// class that declares its argument count and result type and computes its
// value from the argument values and the evaluation context.
//
// Owns: nothing; each function object is owned by its record in the
// internal storage.
// Invariants:
//  1. A function object keeps no state between calls: every session's calls
//     share it.
//  2. Unless a function says otherwise, a Null argument gives a Null result
//     and no argument check runs.
//  3. A built-in never stands in a statement tree: the node operations
//     (copy, compare, stream, text) raise "not implemented".
#pragma once

#include "sql/tree/qrsqlFunctionOrganizer.h"
#include <cstdint>
#include <string_view>

namespace qr {

// The base of every built-in: the argument count.
class TqrSqlBuiltinFunc : public TqrSqlAbstractFunc {
  QR_CLASS(TqrSqlBuiltinFunc, TqrSqlAbstractFunc)
 public:
  TqrSqlBuiltinFunc(int32_t argumentCount, TqrFieldType resultType, uint8_t resultRule, int32_t resultSize,
                    int32_t resultDecimals);

  int32_t GetParamCount() const override { return ArgumentCount; }
  bool IsDeterministic() const override { return true; }
  void ReleaseRoutine() override {}
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  void Unbind() override {}
  void Bind(bool, TqrSqlContext*) override;
  int32_t Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) override;
  bool Reduce() override;
  void Assign(const TqrSqlNode&) override;
  TqrSqlNode* Clone(TqrSqlNode*) const override;
  TqrSqlNode* CreateNode(TqrSqlNode*) const override;
  bool Equals(const TqrSqlNode&) const override;
  void LoadFromReader(TqrSqlPSMReader&) override;
  void SaveToWriter(TqrSqlPSMWriter&) const override;
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override;

  int32_t ArgumentCount = 0;
};

// Registers the 44 names in the process-wide hub, making the hub when it is
// not there; the database (null at start-up) is passed to the storage.
void qrRegisterBuiltinFunctions(TqrSqlDatabaseProxy* database);
// Removes the names (all but OPTION, which goes with the storage), then
// frees the process-wide hub.
void qrUnregisterBuiltinFunctions(TqrSqlDatabaseProxy* database);

}  // namespace qr
