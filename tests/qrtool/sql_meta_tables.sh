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

# Table list: sorted without case, with the positions of the sorted list;
# names keep the case they were given, as on the server engine.
out=$("$q" sql-proxy --table ORDERS=t.csv '#TABLES' | cut -d, -f2,14)
check $'TABLE_NAME,TABLE_TYPE\nORDERS,BASE TABLE' "$out" "one base table"
out=$("$q" sql-proxy --table b=t.csv --table A=t.csv --table c=t.csv '#Tables' | cut -d, -f1,2,5,15,16)
check $'TABLE_INDEX,TABLE_NAME,COLUMNS,IS_INSERTABLE_INTO,COMMIT_ACTION\n0,A,2,YES,NULL\n1,b,2,YES,NULL\n2,c,2,YES,NULL' \
  "$out" "names sorted, positions in that order"
# "##" names are global temporary tables of the database; they commit by preserving rows.
out=$("$q" sql-proxy --table '##g=t.csv' --table x=t.csv '#TABLES' | cut -d, -f1,2,14,16)
check $'TABLE_INDEX,TABLE_NAME,TABLE_TYPE,COMMIT_ACTION\n0,##g,GLOBAL TEMPORARY,PRESERVE\n1,x,BASE TABLE,NULL' "$out" "a global temporary table"
out=$("$q" sql-proxy '#TABLES')
check 'TABLE_INDEX,TABLE_NAME,RECORD_LENGTH,FILES,COLUMNS,INDICES,ENCRYPTION_ENGINE,STREAM_ENGINE,AUTOINC_ENGINE,RECORD_ENGINE,INDEX_ENGINE,TABLE_DESCRIPTION,TABLE_SCHEMA,TABLE_TYPE,IS_INSERTABLE_INTO,COMMIT_ACTION,BLOCK_SIZE,INITIAL_SIZE,GROW_SIZE,DEFAULT_LOCALE,DEFAULT_COLLATION,DEFAULT_CODEPAGE,DEFAULT_CHARACTERSET,AUTOINC_STARTING_VALUE,AUTOINC_INCREMENT_VALUE,IGNORE_KANA_TYPE,IGNORE_NONSPACE,IGNORE_SYMBOLS,IGNORE_WIDTH,USE_STRING_SORT' \
  "$out" "a database without tables lists none"

mkdir dir
out=$("$q" sql-proxy --folder dir --table t=t.csv '#TABLES' | cut -d, -f2)
check $'TABLE_NAME\nt' "$out" "a table of the folder"
out=$("$q" sql-proxy --folder dir '#TABLES' | cut -d, -f2,10,14,17-19)
check $'TABLE_NAME,RECORD_ENGINE,TABLE_TYPE,BLOCK_SIZE,INITIAL_SIZE,GROW_SIZE\nt,Static,BASE TABLE,4096,16384,4096' \
  "$out" "the default record engine shows as Static; sizes in bytes"
out=$("$q" sql-proxy --folder dir '#FILES' | cut -d, -f2-5)
check $'TABLE_NAME,FILE_INDEX,FILE_EXTENSION,FILE_BLOCKSIZE\nt,0,qr1,4096' "$out" "the table's file"
out=$("$q" sql-proxy --folder dir '#FIELDS' | cut -d, -f1-10,13,15,19,25)
check $'TABLE_INDEX,TABLE_NAME,FIELD_INDEX,FIELD_NAME,FIELD_TYPE_SQL,FIELD_TYPE_QUARL,FIELD_LENGTH,FIELD_UNITS,FIELD_DECIMALS,FIELD_OFFSET,FIELD_HASDEFAULT,FIELD_COLLATION,FIELD_DEFAULTVALUE,LOCALE_DEFINED_AT\n0,t,0,id,INTEGER,qrtInt32,4,10,0,0,false,<Default>,NULL,TABLE\n0,t,1,name,NATIONAL CHARACTER VARYING,qrtWideString,22,10,0,4,false,<Default>,NULL,TABLE' \
  "$out" "the table's fields"
out=$("$q" sql-proxy --table a=t.csv --table b=t.csv '#FILES' | cut -d, -f1,2,3)
check $'TABLE_INDEX,TABLE_NAME,FILE_INDEX\n0,a,0\n1,b,0' "$out" "files of every table"

# Indices under both names, and the segments of composite keys.
for name in '#INDICES' '#indexes'; do
  out=$("$q" sql-proxy --table t=t.csv --index t:ix:id+name:unique:nocase "$name" | cut -d, -f2-5,8,10)
  check $'TABLE_NAME,INDEX_INDEX,INDEX_NAME,INDEX_ALLOWSDUPS,INDEX_KEYDESCRIPTOR,INDEX_ISDEFAULT\nt,0,Sequential Access Index,NO,TqrRefKeyDescriptor,true\nt,1,ix,NO (NULLS IGNORED),TqrCompKeyDescriptor,false' \
    "$out" "indices as $name"
done
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id+name:unique:nocase '#INDEXFIELDS' | cut -d, -f2-9)
check $'TABLE_NAME,INDEX_INDEX,INDEX_NAME,SEGMENT_INDEX,SEGMENT_FIELD,SEGMENT_ASCENDING,SEGMENT_NULLBEHAVIOR,SEGMENT_IGNORECASE\nt,1,ix,0,id,true,NULLS AT TOP,false\nt,1,ix,1,name,true,NULLS AT TOP,true' \
  "$out" "segments of a composite key only"

# The engine's lists: installed locales and code pages, known aliases.
out=$("$q" sql-proxy '#COLLATIONS' | head -1)
check 'COLLATION_ID,COLLATION_NAME' "$out" "collations header"
n=$("$q" sql-proxy --count '#CODEPAGES')
[ "$n" -gt 0 ] || check "some code pages" "$n" "code pages listed"
out=$("$q" sql-proxy '#SCHEMAS')
check 'SCHEMA_NAME,SCHEMA_PATH' "$out" "no aliases known"

# Stored routines: the batch's CREATE statements stored, listed by their meta-tables.
printf 'CREATE FUNCTION twice(num INT) RETURNS INT RETURN num * 2;\nCREATE PROCEDURE noparm() BEGIN DECLARE v INT; END;\n' > r.sql
out=$("$q" sql-proxy --table t=t.csv --routines r.sql '#FUNCTION_ARGUMENTS' | cut -d, -f2-6)
check $'FUNCTION_NAME,FUNCTION_ARGUMENT_INDEX,FUNCTION_ARGUMENT_NAME,FUNCTION_ARGUMENT_TYPE,FUNCTION_ARGUMENT_KIND\ntwice,NULL,NULL,INTEGER,RESULT\ntwice,0,num,INTEGER,IN' \
  "$out" "the result row, then the parameter"
out=$("$q" sql-proxy --table t=t.csv --routines r.sql '#PROCEDURE_ARGUMENTS')
check 'PROCEDURE_INDEX,PROCEDURE_NAME,PROCEDURE_ARGUMENT_INDEX,PROCEDURE_ARGUMENT_NAME,PROCEDURE_ARGUMENT_TYPE,PROCEDURE_ARGUMENT_KIND,PROCEDURE_ARGUMENT_UNITS,PROCEDURE_ARGUMENT_DECIMALS' \
  "$out" "a procedure without parameters has no row"
out=$("$q" sql-proxy --routines r.sql '#PROCEDURES' | cut -d, -f1-3)
check $'PROCEDURE_INDEX,PROCEDURE_NAME,PROCEDURE_DESCRIPTION\n0,noparm,""' "$out" "procedures"
printf "CREATE TRIGGER tr AFTER INSERT, DELETE ON t BEGIN DECLARE x INT; END;\nCREATE VIEW v1 DESCRIPTION 'all of t' AS SELECT * FROM t;\n" > tv.sql
out=$("$q" sql-proxy --routines tv.sql '#TRIGGERS' | cut -d, -f2,3,7-13)
check $'TRIGGER_NAME,TRIGGER_TARGET,TRIGGER_CONDITION,TRIGGER_FOR_UPDATE_OF_COLUMN_LIST,TRIGGER_TIMING,TRIGGER_EVENTS,TRIGGER_NEW_REF,TRIGGER_OLD_REF,TRIGGER_FOR_EACH\ntr,t,NULL,NULL,AFTER,INSERT DELETE ,"","",ROW' \
  "$out" "a trigger on insert and delete"
out=$("$q" sql-proxy --routines tv.sql '#VIEWS' | cut -d, -f1-3)
check $'VIEW_INDEX,VIEW_NAME,VIEW_DESCRIPTION\n0,v1,all of t' "$out" "a view with its description"
# A name stored twice (in another letter case) fails as the dictionary words it.
printf 'CREATE FUNCTION f() RETURNS INT RETURN 1;\nCREATE FUNCTION F() RETURNS INT RETURN 2;\n' > twice.sql
"$q" sql-proxy --routines twice.sql '#FUNCTIONS' >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "a name that exists: exit"
check 'error 10009: Error in FunctionAddBegin: Function already exists: F' "$(cat "$tmp/err")" "a name that exists: message"
echo 'SELECT * FROM t;' > select.sql
"$q" sql-proxy --table t=t.csv --routines select.sql '#FUNCTIONS' >/dev/null 2>"$tmp/err"; rc=$?
check 2 "$rc" "a statement that is no CREATE of a routine is a usage error"

# Over a folder the routine tables are files of the folder no table list shows.
mkdir rdir
out=$("$q" sql-proxy --folder rdir --table t=t.csv --routines r.sql '#TABLES' | cut -d, -f2)
check $'TABLE_NAME\nt' "$out" "routine tables stay out of #TABLES"
out=$("$q" sql-proxy --folder rdir '#FILES' | cut -d, -f2-5)
check $'TABLE_NAME,FILE_INDEX,FILE_EXTENSION,FILE_BLOCKSIZE\nt,0,qr1,4096' "$out" "and out of #FILES"
out=$(cd rdir && ls '$SQL$'*.qr1 | tr '\n' ' ')
check '$SQL$FUNCTIONS.qr1 $SQL$PROCEDURES.qr1 $SQL$TRIGGERS.qr1 $SQL$VIEWS.qr1 ' "$out" "the four routine table files"
out=$("$q" sql-proxy --folder rdir '#FUNCTIONS' | cut -d, -f1,2)
check $'FUNCTION_INDEX,FUNCTION_NAME\n0,twice' "$out" "stored routines stay with the folder"

# A condition naming one table narrows the walk; #INDICES then counts tables from 0 again.
out=$("$q" sql-proxy --table a=t.csv --table b=t.csv --index b:ix:id --where "TABLE_NAME = 'b'" '#INDICES' | cut -d, -f1-4)
check $'range: none\nTABLE_INDEX,TABLE_NAME,INDEX_INDEX,INDEX_NAME\n0,b,0,Sequential Access Index\n0,b,1,ix' "$out" "indices of one table"
out=$("$q" sql-proxy --table a=t.csv --table b=t.csv --where "TABLE_NAME = 'b'" '#TABLES' | cut -d, -f1-2)
check $'range: none\nTABLE_INDEX,TABLE_NAME\n1,b' "$out" "tables keep the full list's position"

# Descriptions keep every character, made by CREATE TABLE and changed by
# ALTER TABLE, for the table and a column: characters beyond Latin-1 (the
# euro sign, one outside the basic plane) and one past the 128th of a long
# one, which the list cuts by character, never inside one.
long=$(printf '€%.0s' $(seq 130)) cut=$(printf '€%.0s' $(seq 128))
out=$("$q" sql descdb --create -c "CREATE TABLE f DESCRIPTION 'Crédit €' (id INT DESCRIPTION 'Prêt 😀'); SELECT TABLE_DESCRIPTION FROM #TABLES; SELECT FIELD_DESC FROM #FIELDS; ALTER TABLE f SET DESCRIPTION '$long'; ALTER TABLE f ALTER id SET DESCRIPTION 'Ω ∑'; SELECT TABLE_DESCRIPTION FROM #TABLES; SELECT FIELD_DESC FROM #FIELDS" 2>&1)
check "TABLE_DESCRIPTION
Crédit €

FIELD_DESC
Prêt 😀

TABLE_DESCRIPTION
$cut

FIELD_DESC
Ω ∑" "$out" "descriptions keep every character"

# A meta-table is read-only in name: it cannot be made.
"$q" sql-proxy --table '#Meta=t.csv' '#META' >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "making a meta-table exit"
exit $fail
