// The recording shapes every production of the SQL grammar is made of, for
// both passes: while recognising they try and write down what they found;
// while building they read the same records back and never search.
#pragma once

#include "sql/lex/qrSQLTok.h"
#include "sql/lex/sql_token_kinds.h"
#include "sql/parse/qrSQLParse.h"

namespace qr {

// An option: 1 and the item's records, or 0.  Answers whether the item is
// there.
template <class F>
bool TqrSQLParser::Opt(F&& item) {
  if (build_) {
    if (!NextRecord()) return false;
    item();
    return true;
  }
  PushRecord(1);
  if (item()) {
    Drop();
    return true;
  }
  PopRecord(0);
  return false;
}

// A choice: the index of the alternative taken, then its records.  Answers
// that index, or -1 when every alternative failed (position and records
// then restored).
template <class F>
int TqrSQLParser::Choice(int count, F&& alternative) {
  if (build_) {
    int taken = NextRecord();
    alternative(taken);
    return taken;
  }
  PushRecord(0);
  for (int i = 0; i < count; ++i) {
    if (i > 0) Retry(i);
    if (alternative(i)) {
      Drop();
      return i;
    }
  }
  PopRestore();
  return -1;
}

// Zero or more: 1 before each item, 0 after the last.
template <class F>
void TqrSQLParser::Many(F&& item) {
  if (build_) {
    while (NextRecord()) item();
    return;
  }
  for (;;) {
    int at = position_;
    PushRecord(1);
    if (item() && position_ > at) {
      Drop();
      continue;
    }
    PopRecord(0);
    return;
  }
}

// One or more: as Many, but nothing is kept when the first item fails.
template <class F>
bool TqrSQLParser::Many1(F&& item) {
  if (build_) {
    while (NextRecord()) item();
    return true;
  }
  Push();
  PushRecord(1);
  if (!item()) {
    PopRestore();
    return Pop(false);
  }
  Drop();
  Many(item);
  Drop();
  return true;
}

// item { separator item }: 1 item, 2 separator 1 item for each further one,
// then 0 0.  Optional: a missing first item records 0 only.
template <class I, class S>
bool TqrSQLParser::List(I&& item, S&& separator, bool optional) {
  if (build_) {
    if (!NextRecord()) return true;
    item();
    while (NextRecord() == 2) {
      separator();
      NextRecord();
      item();
    }
    NextRecord();
    return true;
  }
  PushRecord(1);
  if (!item()) {
    if (optional) {
      PopRecord(0);
      return true;
    }
    PopRestore();
    return false;
  }
  Drop();
  for (;;) {
    PushRecord(2);
    if (separator()) {
      Record(1);
      if (item()) {
        Drop();
        continue;
      }
    }
    PopRecord(0);
    break;
  }
  Record(0);
  return true;
}

template <class I>
bool TqrSQLParser::CommaList(I&& item, bool optional) {
  return List(
      item, [this] { return T(sqlk::sComma); }, optional);
}

template <class F>
bool TqrSQLParser::Memoed(int production, F&& recognise) {
  if (build_) return recognise();
  return Memo(production, recognise);
}

// Memo keys of the productions that go through it.
enum : int { kMemoQueryExpression = 1, kMemoQueryTerm, kMemoSearchCondition, kMemoValueExpression };

// A node under `parent`, owned by the caller until handed on.
template <class T>
qrOwned<T> qrSqlNew(TqrSqlNode* parent) {
  return qrOwned<T>(T::Create(parent));
}

class TqrSqlParmDef;

// SELECT * FROM (query): the query a RETURN hands back.
qrOwned<TqrSqlSELECT> qrSqlSelectAllFrom(TqrSqlNode* parent, qrOwned<TqrSqlTableExp> query);
// A TqrSqlNodeList of TqrSqlInsertItem, one per name.
qrOwned<TqrSqlNodeList> qrSqlInsertItems(TqrSqlNode* parent, const std::vector<TqrSqlTokenRef>& names);
// Type attributes onto a parameter or variable definition.
void qrSqlApplyType(TqrSqlParmDef& definition, const TqrSqlTypeAttrs& type);
// A default_value kind as a parameter definition counts it.
int32_t qrSqlParmDefaultKind(int32_t defaultKind);
// A string token's value: without its quotes, doubled quotes single.
std::string qrSqlStringTokenValue(const TqrSqlTokenRef& token);
// The same as wide text: what the source held, every character kept.
std::u16string qrSqlWideStringTokenValue(const TqrSqlTokenRef& token);

}  // namespace qr
