# Sourced by the qrtool shell checks: check EXPECTED ACTUAL WHAT, and $fail.
fail=0
check() {
  if [ "$1" != "$2" ]; then echo "FAIL $3: expected [$1] got [$2]"; fail=1; fi
}
# A scratch folder tmp, made the current folder and removed when the check
# ends.
scratch() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cd "$tmp"
}
