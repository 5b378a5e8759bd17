// View statements: DROP VIEW with its fields, copies, comparison, stream
// and SQL text.  Storing, loading and dropping views belongs to the
// execution layer.
//
// Owns: nothing beyond its fields.
// Invariants:
//  1. DROP VIEW is DDL (the batch's transaction rule) but makes no
//     ATOMIC-block check.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrsqlBase.h"
#include "sql/qrsqlDataDef.h"
#include "sql/statement_fields.h"
#include <span>
#include <string>

namespace qr {

// DROP VIEW [IF EXISTS] [database.]name.
class TqrSqlDROPVIEW : public TqrSqlFieldLeaf<TqrSqlDROPVIEW, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPVIEW, TqrSqlDROP)
 public:
  explicit TqrSqlDROPVIEW(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Name, DatabaseName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPVIEW>> Fields();
  // "DROP VIEW " name, " IF EXISTS".
  std::u16string ToString() const override;

  TqrSqlName Name;
  TqrSqlName DatabaseName;
  bool IfExists = false;
};

// The classes of this module, in their stream order.
void qrRegisterSqlViews();
void qrUnregisterSqlViews();

}  // namespace qr
