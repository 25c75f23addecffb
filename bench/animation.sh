#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cost per byte of checking an animated PNG against a still one.
#
#   bench/animation.sh [REPS]     (REPS pairs, 7 by default)
#
# Expects build/chunkcure, build/baseline and build/make_animation (make
# build); writes its pair of files once into build/bench-animation.  Each
# case runs chunkcure on the still file and on the animated one in turn,
# after one warm-up pair, and prints the median seconds of each, their
# bytes, and the median of the pairwise ratios of seconds per byte
# (animated / still): 1.00 means an animated file costs the same per byte.
# The still file's plain libpng decode ("baseline --inflate") is shown
# beside it as the floor; where valgrind is installed, the instructions per
# byte of both default checks close the run.  Figures are only printed,
# never judged.
set -u
cd "$(dirname "$0")/.."

reps=${1:-7}
bin=${BENCH_BIN:-build}
for tool in chunkcure baseline make_animation; do
  if [ ! -x "$bin/$tool" ]; then
    echo "bench/animation.sh: $bin/$tool is missing; build it first (make build)" >&2
    exit 2
  fi
done
dir=build/bench-animation
if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir" && mkdir -p "$dir" && "$bin/make_animation" "$dir" && touch "$dir/.complete" || exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

still=$dir/still.png anim=$dir/animated.png
ss=$(stat -c %s "$still") sa=$(stat -c %s "$anim")
printf '%-24s %10s %10s %10s %10s %9s\n' "case" "still (s)" "anim (s)" "still MB" "anim MB" "per byte"
# case LABEL ARGS...: chunkcure ARGS FILE on both files.
case_() {
  local label=$1
  shift
  : >"$work/s"; : >"$work/a"; : >"$work/r"
  local i ts ta
  for ((i = 0; i <= reps; i++)); do
    ts=$(seconds "$bin/chunkcure" "$@" "$still")
    ta=$(seconds "$bin/chunkcure" "$@" "$anim")
    rm -f "$work/out.png"
    [ "$i" = 0 ] && continue
    echo "$ts" >>"$work/s"; echo "$ta" >>"$work/a"
    awk -v s="$ts" -v a="$ta" -v ss="$ss" -v sa="$sa" 'BEGIN { printf "%.3f\n", (a / sa) / (s / ss) }' >>"$work/r"
  done
  printf '%-24s %10s %10s %10.2f %10.2f %9s\n' "$label" "$(median <"$work/s")" "$(median <"$work/a")" \
    "$(awk -v b="$ss" 'BEGIN { print b / 1e6 }')" "$(awk -v b="$sa" 'BEGIN { print b / 1e6 }')" "$(median <"$work/r")"
}
: >"$work/f"
for ((i = 0; i < reps; i++)); do seconds "$bin/baseline" --inflate "$still" >>"$work/f"; done
echo "floor: libpng decode of still.png, $(median <"$work/f") s"
case_ "default check"
case_ "repaired copy written" "--out=$work/out.png"
case_ "--optimize" --optimize
# Instructions per byte, which the machine's load does not move.
if command -v valgrind >/dev/null 2>&1; then
  ir() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin/chunkcure" "$1" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *//p'
  }
  is=$(ir "$still") ia=$(ir "$anim")
  awk -v is="$is" -v ia="$ia" -v ss="$ss" -v sa="$sa" 'BEGIN {
    printf "instructions per byte (callgrind, default check): still %.1f, animated %.1f, ratio %.3f\n",
      is / ss, ia / sa, (ia / sa) / (is / ss) }'
fi
