#!/usr/bin/env bash
# qrtool sql-proxy over the "#" meta-tables: the catalogue, the one-row
# table and the table list, in memory and over a server folder.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
printf 'id:Int32,name:WideString:10\n3,c\n1,a\n2,NULL\n' > t.csv

out=$("$q" sql-proxy --count '#META')
check 22 "$out" "the catalogue has 22 entries"
# Any letter case opens the same table; positions, names and descriptions in order.
out=$("$q" sql-proxy '#meta' | sed -n '1p;2p;9p;23p')
check $'METATABLE_INDEX,METATABLE_NAME,METATABLE_DESCRIPTION\n0,#META,This table\n7,#DUMMY,Virtual test table with NULL as only row/column\n21,#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS,Foreign Key Constraints Referenced Columns' \
  "$out" "catalogue rows"
out=$("$q" sql-proxy '#DUMMY')
check $'#DUMMY\nNULL' "$out" "one Null row"

# Table list: sorted, with the positions of the sorted list.
out=$("$q" sql-proxy --table ORDERS=t.csv '#TABLES' | cut -d, -f2,14)
check $'TABLE_NAME,TABLE_TYPE\nORDERS,BASE TABLE' "$out" "one base table"
out=$("$q" sql-proxy --table b=t.csv --table A=t.csv --table c=t.csv '#Tables' | cut -d, -f1,2,5,15,16)
check $'TABLE_INDEX,TABLE_NAME,COLUMNS,IS_INSERTABLE_INTO,COMMIT_ACTION\n0,A,2,YES,NULL\n1,B,2,YES,NULL\n2,C,2,YES,NULL' \
  "$out" "names sorted, positions in that order"
# "##" names are global temporary tables of the database; they commit by preserving rows.
out=$("$q" sql-proxy --table '##g=t.csv' --table x=t.csv '#TABLES' | cut -d, -f1,2,14,16)
check $'TABLE_INDEX,TABLE_NAME,TABLE_TYPE,COMMIT_ACTION\n0,##G,GLOBAL TEMPORARY,PRESERVE\n1,X,BASE TABLE,NULL' "$out" "a global temporary table"
out=$("$q" sql-proxy '#TABLES')
check 'TABLE_INDEX,TABLE_NAME,RECORD_LENGTH,FILES,COLUMNS,INDICES,ENCRYPTION_ENGINE,STREAM_ENGINE,AUTOINC_ENGINE,RECORD_ENGINE,INDEX_ENGINE,TABLE_DESCRIPTION,TABLE_SCHEMA,TABLE_TYPE,IS_INSERTABLE_INTO,COMMIT_ACTION,BLOCK_SIZE,INITIAL_SIZE,GROW_SIZE,DEFAULT_LOCALE,DEFAULT_COLLATION,DEFAULT_CODEPAGE,DEFAULT_CHARACTERSET,AUTOINC_STARTING_VALUE,AUTOINC_INCREMENT_VALUE,IGNORE_KANA_TYPE,IGNORE_NONSPACE,IGNORE_SYMBOLS,IGNORE_WIDTH,USE_STRING_SORT' \
  "$out" "a database without tables lists none"

mkdir dir
out=$("$q" sql-proxy --folder dir --table t=t.csv '#TABLES' | cut -d, -f2)
check $'TABLE_NAME\nt' "$out" "a table of the folder"
out=$("$q" sql-proxy --folder dir '#TABLES' | cut -d, -f2,10,14,17-19)
check $'TABLE_NAME,RECORD_ENGINE,TABLE_TYPE,BLOCK_SIZE,INITIAL_SIZE,GROW_SIZE\nt,Static,BASE TABLE,4096,16384,4096' \
  "$out" "the default record engine shows as Static; sizes in bytes"

# A meta-table is read-only in name: it cannot be made.
"$q" sql-proxy --table '#Meta=t.csv' '#META' >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "making a meta-table exit"
exit $fail
