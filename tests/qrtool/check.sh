# Sourced by the qrtool shell checks: check EXPECTED ACTUAL WHAT, and $fail.
fail=0
check() {
  if [ "$1" != "$2" ]; then echo "FAIL $3: expected [$1] got [$2]"; fail=1; fi
}
