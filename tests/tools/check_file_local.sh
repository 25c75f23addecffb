#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every function or object of the namespace that one of the
# library's object files defines with external linkage is used by another
# object file: one used only in the file that defines it belongs in that
# file, `static` or in an anonymous namespace.  The other object files are
# the library's own and those of the programs, tests and benchmarks that
# use it.  Prints each one used nowhere else and exits 1 when there is one
# that the allow-list below does not name.
#
#   tests/tools/check_file_local.sh LIBRARY_OBJECT... -- OTHER_OBJECT...
set -u
library=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do library+=("$1"); shift; done
[ $# -gt 0 ] && shift

# Demangled names, and why each stays external.
allowed=(
)

# A symbol an object file uses is undefined in it, so the union of the
# undefined symbols of all the object files is what some other file uses.
declare -A used
for o in "${library[@]}" "$@"; do
  for symbol in $(nm -u "$o" | awk '{ print $NF }' | grep '^_ZN9chunkcure'); do used[$symbol]=1; done
done
bad=0 count=0
for o in "${library[@]}"; do
  for symbol in $(nm --defined-only "$o" | awk 'NF == 3 && $2 ~ /[TDRB]/ { print $3 }' | grep '^_ZN9chunkcure'); do
    [ -n "${used[$symbol]:-}" ] && continue
    name=$(echo "$symbol" | c++filt)
    reason="used only where it is defined"
    for a in "${allowed[@]}"; do [ "$a" = "$name" ] && reason="allowed"; done
    echo "$(basename "$o"): $name ($reason)"
    [ "$reason" = allowed ] || bad=1
    count=$((count + 1))
  done
done
[ "$bad" -eq 0 ] && echo "check_file_local: every external function is used by another file ($count allowed)"
exit "$bad"
