#!/usr/bin/env bash
# Result codes are raised, returned and compared by their qrErr... names, so a
# reader sees what a failure means and a code is changed in one place.  This
# check lists every place in the engine and its tools that still writes a bare
# number where a result code goes, in code or in a comment (comments write
# `qrErrName` (N); comment_codes.py has their rules), and fails when there is
# one.
#
# usage: bare_result_codes.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: bare_result_codes.sh SOURCE_ROOT}
errors_h="$root/QuarlDB2/foundation/qrllErrors.h"

# Every code that has a name, from the one list in the errors module.
codes=$(grep -oE '(X\(qrErr[A-Za-z0-9]+, |qrErr[A-Za-z0-9]+ = )[0-9]+' "$errors_h" | grep -oE '[0-9]+$' | sort -un | paste -sd'|')
[ -n "$codes" ] || { echo "no result codes found in $errors_h"; exit 1; }

n='-?[0-9]{4,5}\b'
patterns=(
  # a raise or an exception made with a code: first argument, after the
  # raising object, or an exception object declared with one
  "(Raise[A-Za-z]*|Exception[A-Za-z]*|Error|Overflow)(<[^<>]*>)?( +[A-Za-z_][A-Za-z0-9_]*)?[({]([^(),]*, *)?$n"
  "(Raise[A-Za-z]*|Exception[A-Za-z]*)(<[^<>]*>)?\\(.*, *-?($codes)\\b"
  # a raise whose code opens the continuation line
  "^\\s*$n,"
  "return $n;"
  # name and identifier checks take the code to answer
  "qrCheck[A-Za-z]*(<[^<>]*>)?\\([^(),]*, *$n"
  # a code kept in a constant or variable, a parameter default, a comparison,
  # a case label or a choice
  "int32_t [A-Za-z_][A-Za-z0-9_]* *= *-?($codes)\\b"
  "\\b[A-Za-z_]*([Cc]ode|[Rr]esult|[Ee]rr)[A-Za-z_]* *=+ *-?($codes)\\b"
  "(==|!=) *-?($codes)\\b"
  "case -?($codes)\\b"
  "\\?[^:;]*: *-?($codes)\\b"
  "\\? *-?($codes)\\b"
)
args=()
for p in "${patterns[@]}"; do args+=(-e "$p"); done

# Lines that are wholly comments say which code a caller gets; they stay.
scan() { grep -nHE "${args[@]}" "$@" | grep -vE '^[^:]+:[0-9]+:\s*(//|\*)' || true; }

# The patterns themselves must still see what they are meant to see.
sample=$(mktemp)
trap 'rm -f "$sample"' EXIT
cat >"$sample" <<'SAMPLE'
  throw EqrStreamException(15498);
  EqrBaseException::RaiseError(9218, "text");
  throw EqrComponentException(this, 15498);
  throw EqrBaseException::CreateOSError<EqrFileManagementException>(15393, text, e);
      15394, Format("RenameFile", {a}), e);
  return 10015;
  qrCheckItemName<EqrFieldDescriptorException>(name, 10038, false, true);
  int32_t code = 15521;
  if (result == 9990) return;
  throw EqrComponentException(static_cast<const TqrComponent*>(nullptr), 15498);
  throw typename Family::ExceptionType(15503, "Unknown %s engine", {a});
  EqrSystemFileException x(9217, kSeekText, {FileName, 0, e});
  constexpr int32_t kInvalidHandle = 9990;
  : ErrorCode(errorCode ? errorCode : 11047), OSError(osError) {
    case 8712:
SAMPLE
want=$(wc -l <"$sample")
got=$(scan "$sample" | wc -l)
if [ "$got" != "$want" ]; then
  echo "the check itself sees $got of $want bare codes in its sample:"
  scan "$sample"
  exit 1
fi
cat >"$sample" <<'SAMPLE'
  throw EqrStreamException(qrErrStreamVersion);
  // Raises EqrStreamException(15498) for a damaged stream.
  return v * 10000;
  if (codePage != 65000) return;
  if (year > 9999) return false;
  {10000, "MAC - Roman", "macintosh"},
  return Format("%d.%.4d", {qrEngineVersion / 10000, qrEngineVersion % 10000});
  constexpr int64_t qrCurrencyScale = 10000;
  TqrEventPool* pool = create<TqrEventPool>(250, 2500);
SAMPLE
if [ -n "$(scan "$sample")" ]; then
  echo "the check itself flags good lines:"
  scan "$sample"
  exit 1
fi

# Comments name codes as the code does ("raises `qrErrCorruptFile` (8962)");
# comment_codes.py finds those that cite a bare number.  Its rules must still
# see what they are meant to see.
comments="$(dirname "$0")/comment_codes.py"
cat >"$sample" <<'SAMPLE'
  // Raises 8962 when the block is damaged.
  x = 1;  // answers 9990 for a stale handle
  // 0, or 10021 for a foreign bookmark.
  // the file BLOB codes 15440/15441/15442
  // raises 10000 for an unknown type
SAMPLE
got=$( (python3 "$comments" "$root" "$sample" || true) | wc -l)
if [ "$got" != 5 ]; then
  echo "the comment check itself sees $got of 5 bare codes in its sample:"
  python3 "$comments" "$root" "$sample"
  exit 1
fi
cat >"$sample" <<'SAMPLE'
  // Raises `qrErrCorruptFile` (8962) when the block is damaged.
  // codes `qrErrBlobFileOpen` (15440)/`qrErrBlobFileRead` (15441)
  // value x 10000, rounded to 1/10000; dates up to 9999-12-31
  // the message reads "QuarlDB: Corrupt index. [$2305/8965]"
  // 10000 units of currency, version 10004.5
  s = "// 8962";  int v = 10000;
SAMPLE
if ! python3 "$comments" "$root" "$sample" >/dev/null; then
  echo "the comment check itself flags good lines:"
  python3 "$comments" "$root" "$sample"
  exit 1
fi

cd "$root"
mapfile -t files < <(find QuarlDB2 tools -type f \( -name '*.h' -o -name '*.cpp' \) ! -name 'qrllErrors.*' | sort)
hits=$(scan "${files[@]}")
comment_hits=$(python3 "$comments" "$root" || true)
if [ -n "$hits" ] || [ -n "$comment_hits" ]; then
  if [ -n "$hits" ]; then
    echo "bare result codes (use the qrErr... names from QuarlDB2/foundation/qrllErrors.h):"
    echo "$hits"
  fi
  if [ -n "$comment_hits" ]; then
    echo "comments that cite a bare result code (write \`qrErrName\` (N)):"
    echo "$comment_hits"
  fi
  exit 1
fi
echo "no bare result codes in ${#files[@]} files, code or comments"
