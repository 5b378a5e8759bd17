#!/usr/bin/env bash
# qrtool dataset-run with queries: the SQL scan of markers, quotes and
# comments, parameters kept across SQL changes, the processed text's line
# breaks, and a query opened, prepared and refused on the in-memory engine
# and on the server engine with its SQL engine.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "a=NULL
count=1
text=SELECT * FROM T WHERE a = ? AND b = ':b'\\r\\n" \
  "$("$q" dataset-run $'query Q\nsql "SELECT * FROM T WHERE a = :a AND b = \':b\'"\nparams\ntext')" "marker and quoted colon"
check "count=0
text=SELECT a::b FROM T\\r\\n
my name=NULL
count=1
w=NULL
count=1
b=NULL
a=5
c=NULL
count=3
text=SELECT :a\\r\\n
text=SELECT a\\r\\nFROM T\\r\\n" \
  "$("$q" dataset-run $'query Q\nsql "SELECT a::b FROM T"\nparams\ntext
sql "SELECT 1 FROM T WHERE c = :\\"my name\\" -- :x"\nparams
sql "/* :y /* :z */ */ SELECT :w"\nparams
sql "SELECT :a, :b"\nparam a 5\nsql "SELECT :b, :a, :c"\nparams
paramcheck off\nsql "SELECT :a"\ntext\nsql "SELECT a\\x0AFROM T"\ntext')" "scan cases"
script=$'query Q\nsql "SELECT * FROM T"\nopen\nscan\nclose\nrequestlive on\nopen\ncanmodify\nclose
prepare\nprepared\nclose\nprepared\nunprepare\nprepared\nsql ""\nopen'
# A live request: the server engine's SQL answers a query of one table with
# an updatable cursor; the in-memory engine has none to give.
for engine in memory server; do
  live=0
  [ $engine = server ] && live=1
  out=$(printf 'Id,Name\n1,ann\n2,bob\n' |
    "$q" dataset-run --engine $engine --rows - Id:Int32 Name:ShortString:20 "$script" 2>&1)
  check "1,ann
2,bob
count=2
canmodify=$live readonly=0
prepared=1
prepared=1
prepared=0
error: QuarlDB: Q: No SQL statement specified [\$2702/9986]" "$out" "query on the $engine engine"
done
# Each stage says which it is, the server's text after a line break.
out=$(printf 'Id,Name\n1,ann\n' | "$q" dataset-run --engine server --rows - Id:Int32 Name:ShortString:20 \
  $'query Q\nsql "SELEC 1"\nopen\nsql "SELECT * FROM Missing"\nopen\nsql "SET PASSWORDS"\nexecsql' 2>&1)
echo "$out" | grep -q '^error: QuarlDB: Q: Query preparation failed: \\r\\x0ASyntax error at line 1 pos 7: .*\[\$3C97/15511\]$' ||
  { echo "FAIL preparation stage: $out"; fail=1; }
echo "$out" | grep -q '^error: QuarlDB: Q: Query execution failed: \\r\\x0A.*Missing' ||
  { echo "FAIL execution stage: $out"; fail=1; }
echo "$out" | grep -q -x 'rowsaffected=0' || { echo "FAIL execsql: $out"; fail=1; }
exit $fail
