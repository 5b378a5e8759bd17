#!/usr/bin/env bash
# qrtool srv references: a detail for a missing master, a block-delete that
# changes nothing, a cascade-delete inside the deleting transaction, skip on
# null, a modify of the master key (cascade, block), a reference to the
# table itself, and bad --ref specs.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

head_lines() { printf 'ok state=Started\nok\nok path=%s/' "$dir"; }

# Runs the commands on stdin in the folder after building Customers
# (Id, Name; unique ById) with the reference $1 and Orders (OrderId,
# CustId; ByCust) with the reference $2 (either may be empty), and opening
# cursor C on Customers and O on Orders.
with_tables() {
  {
    printf 'engine start\nsession S\nS open D path %s\n' "$dir"
    printf 'D build Customers Id:Int32 Name:ShortString:10 --index ById:Id:unique%s\n' "${1:+ --ref $1}"
    printf 'D build Orders OrderId:Int32 CustId:Int32 --index ByCust:CustId%s\n' "${2:+ --ref $2}"
    printf 'D cursor C Customers\nD cursor O Orders\n'
    cat
  } | srv
}
# What the lines of with_tables print before the commands' own output.
tables_head() { printf '%s\nok\nok\nok index=0\nok index=0' "$(head_lines)"; }

# Orders reference Customers.ById (required); Customers refuse to lose a
# customer that has orders (block-delete).
fresh
out=$(with_tables "Blk:Id>Orders.ByCust:block-delete" "Cust:CustId>Customers.ById:required" <<EOF
C insert 1,Ann
O insert 10,2
O first
O scan
O insert 10,1
C delete
C first
C scan
EOF
)
check "$(tables_head)
ok
error=9733 Referential Integrity Violation. Orders(CustId) -> Customers(Id): Master record missing.
ok
  OrderId,CustId
ok count=0
ok
error=9734 Referential Integrity Violation. Customers(Id) -> Orders(CustId): Master has detail records. Cannot delete or modify.
ok
  Id,Name
  1,Ann
ok count=1" "$out" "required and block-delete"

# Cascade-delete: the orders go with the customer, inside the transaction
# that deletes it (a rollback brings both back); a null key with skipnull
# needs no master.
fresh
out=$(with_tables "Del:Id>Orders.ByCust:cascade-delete" "Cust:CustId>Customers.ById:required:skipnull" <<EOF
C insert 1,Ann
O insert 10,1
O insert 11,1
O insert 12,null
D start
C first
C next
C delete
O first
O scan
D rollback
O first
O scan
C first
C next
C delete
O first
O scan
EOF
)
check "$(tables_head)
ok
ok
ok
ok
ok
ok
ok 1,Ann
ok
ok
  OrderId,CustId
  12,NULL
ok count=1
ok
ok
  OrderId,CustId
  10,1
  11,1
  12,NULL
ok count=3
ok
ok 1,Ann
ok
ok
  OrderId,CustId
  12,NULL
ok count=1" "$out" "cascade-delete and skipnull"

# A change of the master key: cascade-modify moves the orders along and
# block-modify refuses; a change of another field runs no action.  Each
# case scans cursor $2 at the end and prints its last six lines.
modify_case() {
  fresh
  with_tables "Mod:Id>Orders.ByCust:$1" "" <<EOF | tail -n 6
C insert 1,Ann
O insert 10,1
C first
C next
C modify Name=Bea
C modify Id=5
$2 first
$2 scan
EOF
}
check "ok
ok
ok
  OrderId,CustId
  10,5
ok count=1" "$(modify_case cascade-modify O)" "cascade-modify"
check "ok
error=9734 Referential Integrity Violation. Customers(Id) -> Orders(CustId): Master has detail records. Cannot delete or modify.
ok
  Id,Name
  1,Bea
ok count=1" "$(modify_case block-modify C)" "block-modify"

# A reference to the table itself (a clone of the cursor is the target):
# deleting the head of a chain takes the whole chain.
fresh
check "ok
  Id,Parent
  9,NULL
ok count=1" "$(srv <<EOF | tail -n 4
engine start
session S
S open D path $dir
D build N Id:Int32 Parent:Int32 --index ById:Id:unique --index ByParent:Parent --ref Down:Id>N.ByParent:cascade-delete
D cursor C N
C insert 1,null
C insert 2,1
C insert 3,2
C insert 4,3
C insert 9,NULL
C index ById
C first
C next
C delete
C first
C scan
EOF
)" "self reference"

# Bad specs are script errors (exit 2, nothing run).
fresh
for spec in "R:CustId" "R:Nope>T.I:required" "R:Id>T.I:explode" "R:Id>TI:required" "R:Id>T.I:required:other"; do
  out=$(printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32 --ref %s\n' "$dir" "$spec" | srv 2>&1 >/dev/null)
  status=$?
  check "2" "$status" "--ref $spec exits 2"
  case "$out" in *"--ref"*) ;; *) check "a --ref message" "$out" "--ref $spec names the option";; esac
done

exit $fail
