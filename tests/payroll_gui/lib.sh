# Sourced by the payroll program's shell checks: check EXPECTED ACTUAL WHAT
# and $fail; a scratch folder $tmp and the list $pids of programs started in
# the background (the sourcing check removes and stops them as it needs).
fail=0
check() {  # expected actual what
  if [ "$1" != "$2" ]; then printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$3" "$1" "$2"; fail=1; fi
}
tmp=$(mktemp -d)
pids=()
# Fresh XDG folders under $tmp/$1, the program's runtime folder private to
# the user, exported for every program started after.
fresh_xdg() {
  export XDG_CONFIG_HOME="$tmp/$1/config" XDG_DATA_HOME="$tmp/$1/data" XDG_CACHE_HOME="$tmp/$1/cache"
  export XDG_RUNTIME_DIR="$tmp/$1/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}
