#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that chunkcure's sources include only the headers of their own
# layer and the layers below it, in the order of the layer map in the README:
#   format records messages output io zlib animation repair textmode chunks
#   serve driver salvage cli
# and that only the tests and the fuzz target include the umbrella header
# (src/manual/, the option tables of both programs, lies below them all).
# Given the library's object files, it also checks the calls: every function
# or object of the namespace that an object file uses is defined in its own
# layer or one below.  Prints each include or call that points up and exits
# 1 when there is one.
#
#   tests/tools/check_layers.sh [SOURCE_DIR [OBJECT...]]
set -u
root=${1:-$(dirname "$0")/../..}
shift $(($# > 0 ? 1 : 0))
src="$root/src/chunkcure"
layers=(format records messages output io zlib animation repair textmode chunks serve driver salvage cli)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}
bad=0
for f in "$src"/*/*.cpp "$src"/*/*.h; do
  layer=$(basename "$(dirname "$f")")
  own=$(rank "$layer")
  if [ "$own" -lt 0 ]; then
    echo "$f: folder $layer is not in the layer map"; bad=1; continue
  fi
  while IFS= read -r included; do
    if [ "$included" = chunkcure.h ]; then
      echo "$f: includes the umbrella header"; bad=1; continue
    fi
    # The option tables both programs share (src/manual/) stand below
    # every layer: plain text with no dependencies.
    [ "${included%%/*}" = manual ] && continue
    to=$(rank "${included%%/*}")
    if [ "$to" -lt 0 ] || [ "$to" -gt "$own" ]; then
      echo "$f: $layer includes $included"; bad=1
    fi
  done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$f")
done
# The layer of an object file: the folder of its source.
object_rank() { rank "$(basename "$(dirname "$1")")"; }
declare -A defined_in
for o in "$@"; do
  for symbol in $(nm --defined-only "$o" | awk 'NF == 3 && $2 ~ /[TDRBVW]/ { print $3 }' | grep '^_ZN9chunkcure'); do
    defined_in[$symbol]=$(object_rank "$o")
  done
done
for o in "$@"; do
  own=$(object_rank "$o")
  for symbol in $(nm -u "$o" | awk '{ print $NF }' | grep '^_ZN9chunkcure' | sort -u); do
    to=${defined_in[$symbol]:--1}
    if [ "$to" -gt "$own" ]; then
      echo "$o: calls up to ${layers[$to]}: $(echo "$symbol" | c++filt)"; bad=1
    fi
  done
done
[ "$bad" -eq 0 ] && echo "check_layers: every include${1:+ and every call} points down"
exit "$bad"
