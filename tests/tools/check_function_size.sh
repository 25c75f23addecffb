#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that no function of the programs' sources is longer than LIMIT
# lines (60), from the first line of its signature to its closing brace,
# unless the allow-list below names it with the reason it stays whole.
# Functions are found as the code is laid out: a definition starts at
# column 0 and ends with a "}" alone at column 0.  Prints each function
# over the limit and exits 1 when one is not allowed.
#
#   tests/tools/check_function_size.sh [SOURCE_DIR]
set -u
root=${1:-$(dirname "$0")/../..}
limit=60

# file (below src/) and function, then why it is not split.
allowed=(
  # The salvage is being reworked: its long functions are split with that
  # work, not apart from it.
  "chunkcure/salvage/salvage.cpp walk_input"
  "chunkcure/salvage/salvage.cpp salvage_init"
  "chunkcure/salvage/salvage_recover.cpp salvage_recover"
)

long=$(cd "$root/src" && find chunkcure lencure manual -name '*.cpp' | sort | while IFS= read -r f; do
  awk -v file="$f" -v limit="$limit" '
    { line[NR] = $0 }
    # A line that can start a signature: at column 0, not a comment, a
    # preprocessor line or a closing brace.
    function head(s) { return s != "" && s !~ /^[ \t]/ && s !~ /^(\/\/|#|})/ }
    $0 == "}" {
      j = NR - 1
      while (j > last && !(head(line[j]) && line[j] ~ /\(/)) j--
      while (j - 1 > last && head(line[j - 1]) && line[j - 1] !~ /[;{}][ \t]*$/) j--
      if (j > last && NR - j + 1 > limit) {
        name = line[j]
        sub(/\(.*/, "", name)
        n = split(name, words, /[ \t*&]+/)
        print NR - j + 1, file, words[n]
      }
      last = NR
    }' "$f"
done)

bad=0
while read -r lines file name; do
  [ -n "${lines:-}" ] || continue
  reason="not allowed"
  for a in "${allowed[@]}"; do
    [ "$a" = "$file $name" ] && reason="allowed"
  done
  echo "$file: $name: $lines lines ($reason)"
  [ "$reason" = allowed ] || bad=1
done <<<"$long"
exit $bad
