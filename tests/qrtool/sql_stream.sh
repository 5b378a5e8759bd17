#!/usr/bin/env bash
# qrtool sql-stream reads a stored statement tree and prints its items as the
# writer writes them again, then its SQL text; refused streams exit 1 with
# the reason.  The sample file is written by the sql tests' library check.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
sample="$(dirname "$0")/sql_stream_sample.bin"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

want='node TqrSqlBlock v1
  int 2
  node TqrSqlSetPasswords v1
    int 1
    int 2
    ansi "a"
    ansi "it'"'"'s"
  node TqrSqlStatementBlock v1
    int 1
    node TqrSqlSetPasswords v1
      int 0
      int 0
    bool 1
  bool 0
sql: SET PASSWORDS ADD '"'a', 'it''s'"';BEGIN ATOMIC SET PASSWORDS; END;'
out=$("$q" sql-stream "$sample"); rc=$?
check 0 "$rc" "sample exit status"
check "$want" "$out" "sample listing"
check "$want" "$("$q" sql-stream - < "$sample")" "sample on standard input"

# A stream from before node versions (no marker) reads as version 1; names
# that need quotes get them, other texts come back escaped.
out=$(printf '\016TqrSqlNodeList\002\0\0\0\014TqrSqlColumn\003\0\0\0a b\020TqrSqlInsertItem\002\0\0\0\t\\' |
      "$q" sql-stream -)
check 'node TqrSqlNodeList v1
  int 2
  node TqrSqlColumn v1
    ansi "a b"
  node TqrSqlInsertItem v1
    ansi "\t\\"
sql: "a b", "\x09\x5C"' "$out" "old stream"

# Literals: a truth value UNKNOWN comes as version 2.
out=$(printf '\377\1\0\0\0\016TqrSqlNodeList\3\0\0\0\377\1\0\0\0\024TqrSqlIntegerLiteral\7\0\0\0\0\0\0\0\377\2\0\0\0\024TqrSqlBooleanLiteral\2\377\1\0\0\0\021TqrSqlGuidLiteral\4\0\0\0{ab}' |
      "$q" sql-stream -)
check 'node TqrSqlNodeList v1
  int 3
  node TqrSqlIntegerLiteral v1
    int64 7
  node TqrSqlBooleanLiteral v2
    byte 2
  node TqrSqlGuidLiteral v1
    ansi "{ab}"
sql: 7,  UNKNOWN,  GUID '"'{AB}'" "$out" "literals"

# Expressions: the sample written by the sql tests holds one node of every
# expression class; the listing names each, and the text is one line.
out=$("$q" sql-stream "$(dirname "$0")/sql_expr_sample.bin"); rc=$?
check 0 "$rc" "expression sample exit status"
check 59 "$(printf '%s\n' "$out" | grep -o 'node [A-Za-z]*' | sort -u | wc -l | tr -d ' ')" "expression classes listed"
check 'sql: NULL ||  UNKNOWN ||  -7 || 1.5E3 ||  DATE '"'"'2009-01-31'"'"' ||  TIME '"'"'12:30:45'"'"' ||  TIMESTAMP '"'"'2009-01-31 12:30:45'"'"' ||  GUID '"'"'{AB}'"'"' || N'"'"'it'"'"''"'"'s'"'"' ||  U&'"'"'\x5C0041'"'"' ||  [1F] ||  INTERVAL '"'"'2'"'"' DAY,  -  t.a /  ( b = 1) *  SUM( DISTINCT c) *  (SET PASSWORDS '"'"'p'"'"') *  CHAR_LENGTH('"'"'x'"'"'),  CASE   WHEN  a > ANY (SET PASSWORDS '"'"'p'"'"') THEN  1 ELSE  2 END +  CASE  a WHEN  1 THEN '"'"'one'"'"' ELSE NULL END +  COALESCE( a,  0) +  NULLIF( a ,  0) +  POSITION('"'"'b'"'"' IN  s USING OCTETS) +  SUBSTRING( s FROM  2 FOR  3) +  TRIM(LEADING  FROM  s) +  EXTRACT(YEAR FROM  d) +  OCTET_LENGTH( s) +  SYSTEM_ROW# +  CAST( s AS NCHAR(4) COLLATE '"'"'de_DE'"'"' IGNORE WIDTH ),  a BETWEEN  1 AND  2 OR a IN ( 1) OR a NOT IN (SET PASSWORDS '"'"'p'"'"') OR EXISTS (SET PASSWORDS '"'"'p'"'"') OR UNIQUE (SET PASSWORDS '"'"'p'"'"') OR a MATCH PARTIAL (SET PASSWORDS '"'"'p'"'"') OR a IS NULL OR a IS NOT NULL OR CONTAINS(body, '"'"'x'"'"') OR a LIKE '"'"'a%'"'"' ESCAPE'"'"'!'"'"' OR flag,  3' "$(printf '%s\n' "$out" | tail -n 1)" "expression sample text"

# COUNT(*); a database qualifier comes as version 2; a NOT flag other than
# 1 reads as no NOT and is written back as 0.
out=$(printf '\377\1\0\0\0\017TqrSqlAggregate\0\0\0\0\0\0' | "$q" sql-stream -)
check 'node TqrSqlAggregate v1
  int 0
  bool 0
  bool 0
sql: COUNT(*)' "$out" "COUNT(*)"
out=$(printf '\377\2\0\0\0\016TqrSqlFieldRef\1\0\0\0a\1\0\0\0t\0\0\0\0\2\0\0\0db' | "$q" sql-stream -)
check 'node TqrSqlFieldRef v2
  ansi "a"
  ansi "t"
  int 0
  ansi "db"
sql: db.t.a' "$out" "qualified column"
out=$(printf '\377\1\0\0\0\020TqrSqlCondFactor\7\0\0\0\377\1\0\0\0\016TqrSqlCPSimple\377\1\0\0\0\026TqrSqlSimpleExpression\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' |
      "$q" sql-stream -)
check 'node TqrSqlCondFactor v1
  int 0
  node TqrSqlCPSimple v1
    node TqrSqlSimpleExpression v1
      int 0
    int 0
    int 0
    int 0
sql: ' "$out" "NOT flag 7"

# Statements: fields that older streams lack come in the next version
# (a snapshot start, a dropped table's database).
out=$(printf '\377\1\0\0\0\024TqrSqlStatementBlock\3\0\0\0\377\2\0\0\0\026TqrSqlBeginTransaction\1\377\2\0\0\0\017TqrSqlDROPTABLE\1\0\0\0t\0\2\0\0\0db\377\1\0\0\0\027TqrSqlCommitTransaction\0' |
      "$q" sql-stream -)
check 'node TqrSqlStatementBlock v1
  int 3
  node TqrSqlBeginTransaction v2
    bool 1
  node TqrSqlDROPTABLE v2
    ansi "t"
    bool 0
    ansi "db"
  node TqrSqlCommitTransaction v1
  bool 0
sql: START TRANSACTION SNAPSHOT; DROP TABLE db.t;  COMMIT WORK;' "$out" "statements"

# A query: SELECT * FROM t AS u; a version-1 TOP 0 reads as no TOP.
from="\377\1\0\0\0\022TqrSqlTableRefList\1\0\0\0\377\1\0\0\0\016TqrSqlTableRef\1\0\0\0t\0\0\0\0\0\0\1\0\0\0u\0\0\0\0\0\0\0\0"
out=$(printf "\377\2\0\0\0\014TqrSqlSELECT\0\377\377\377\377\377\377\377\377\0\0\0\0\0\0\0\0\0\0$from\0\0\0\0" |
      "$q" sql-stream -)
check 'node TqrSqlSELECT v2
  bool 0
  int -1
  int -1
  bool 0
  bool 0
  ansi ""
  ansi ""
  node TqrSqlTableRefList v1
    int 1
    node TqrSqlTableRef v1
      ansi "t"
      ansi ""
      bool 0
      bool 0
      ansi "u"
      ansi ""
      int 0
  bool 0
  bool 0
  bool 0
  bool 0
sql: SELECT * FROM t AS u' "$out" "select"
out=$(printf "\377\1\0\0\0\014TqrSqlSELECT\0\0\0\0\0\377\377\377\377\0\0\0\0\0\0\0\0\0\0$from\0\0\0\0" |
      "$q" sql-stream - | tail -n 1)
check 'sql: SELECT * FROM t AS u' "$out" "select v1 without TOP"

# Refused streams: exit 1 with "qrtool: FILE: REASON" on stderr.
size=$(wc -c < "$sample")
head -c $((size - 1)) "$sample" > "$tmp/cut"
printf '\377\1\0\0\0\011TqrSqlXYZ' > "$tmp/unknown"
{ cat "$sample"; printf 'x'; } > "$tmp/trailing"
printf '\377\1\0\0\0\016TqrSqlNodeList\377\377\377\377' > "$tmp/negative"
printf '\377\1\0\0\0\014TqrSqlFacLit\0\0\0\0\0\377\1\0\0\0\016TqrSqlFieldRef\1\0\0\0a\0\0\0\0\0\0\0\0' > "$tmp/wrongchild"
printf '\377\1\0\0\0\024TqrSqlStatementBlock\1\0\0\0\377\1\0\0\0\014TqrSqlColumn\0\0\0\0\0' > "$tmp/unexpected"
: > "$tmp/empty"
while IFS='@' read -r file reason; do
  err=$("$q" sql-stream "$tmp/$file" 2>&1 >/dev/null); rc=$?
  check 1 "$rc" "$file exit status"
  check "qrtool: $tmp/$file: $reason" "$err" "$file message"
done <<'CASES'
cut@QuarlDB: Statement-tree stream truncated [$3C8A/15498]
empty@QuarlDB: Statement-tree stream truncated [$3C8A/15498]
unknown@QuarlDB: Type TqrSqlXYZ is not registered with the PSM streaming system [$3C8A/15498]
trailing@1 bytes follow the statement tree
negative@QuarlDB: Invalid count in statement-tree stream [$3C8A/15498]
unexpected@QuarlDB: Unexpected node TqrSqlColumn in statement-tree stream [$3C8A/15498]
wrongchild@QuarlDB: Unexpected node TqrSqlFieldRef in statement-tree stream [$3C8A/15498]
CASES
"$q" sql-stream a b >/dev/null 2>&1
check 2 "$?" "two files are a usage error"
exit $fail
