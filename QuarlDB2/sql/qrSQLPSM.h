// Routine and procedural statements: DROP ROUTINE, DROP TRIGGER, BREAK and
// CONTINUE, with their fields, copies, comparison, stream and SQL text.
// Running them belongs to the execution layer.
//
// Owns: nothing beyond its fields.
// Invariants:
//  1. DROP ROUTINE's kind (ROUTINE, PROCEDURE, FUNCTION) is part of its
//     meaning: a PROCEDURE or FUNCTION drop writes version 2, which carries
//     it; version 1 reads as DROP ROUTINE.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrsqlBase.h"
#include "sql/qrsqlDataDef.h"
#include "sql/statement_fields.h"
#include <span>
#include <string>

namespace qr {

// BREAK.
class TqrSqlBreakStatement : public TqrSqlFieldLeaf<TqrSqlBreakStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlBreakStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlBreakStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlBreakStatement>> Fields() { return {}; }
  std::u16string ToString() const override { return u"BREAK"; }
};

// CONTINUE.
class TqrSqlContinueStatement : public TqrSqlFieldLeaf<TqrSqlContinueStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlContinueStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlContinueStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlContinueStatement>> Fields() { return {}; }
  std::u16string ToString() const override { return u"CONTINUE"; }
};

// DROP ROUTINE | PROCEDURE | FUNCTION [database.]name [IF EXISTS].
class TqrSqlDROPROUTINE : public TqrSqlFieldLeaf<TqrSqlDROPROUTINE, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPROUTINE, TqrSqlDROP)
 public:
  enum TKind : int32_t { Routine = 0, Procedure = 1, Function = 2 };
  explicit TqrSqlDROPROUTINE(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, Name (ignoring case), IfExists, Option; Kind from
  // version 2.
  static std::span<const TqrSqlField<TqrSqlDROPROUTINE>> Fields();
  int32_t GetStreamVersion() const override { return Kind == Routine ? 1 : 2; }
  // "DROP ROUTINE " [database "."] name, " IF EXISTS".
  std::u16string ToString() const override;

  TqrSqlName DatabaseName;
  TqrSqlName Name;
  bool IfExists = false;
  bool Option = false;  // the trailing RESTRICT: kept, no effect
  int32_t Kind = Routine;
};

// DROP TRIGGER [IF EXISTS] [database.]name.
class TqrSqlDROPTRIGGER : public TqrSqlFieldLeaf<TqrSqlDROPTRIGGER, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPTRIGGER, TqrSqlDROP)
 public:
  explicit TqrSqlDROPTRIGGER(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Name, DatabaseName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPTRIGGER>> Fields();
  // "DROP TRIGGER " name.
  std::u16string ToString() const override;

  TqrSqlName Name;
  TqrSqlName DatabaseName;
  bool IfExists = false;
};

// The classes of this module, in their stream order.
void qrRegisterSqlPSM();
void qrUnregisterSqlPSM();

}  // namespace qr
