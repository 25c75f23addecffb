#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs two builds of chunkcure and lencure side by side over the same inputs
# and reports every difference in exit status, standard output, standard
# error or written copy.  For a change that must not change behaviour.
#
#   tests/tools/compare_builds.sh OLD_DIR NEW_DIR [INPUT_DIR...]
#
# OLD_DIR and NEW_DIR hold chunkcure, lencure and make_examples (a build
# folder).  The inputs are the regression files, the sample files, the fuzz
# seeds and the salvage images make_examples writes, the benchmark corpus
# when build/bench-corpus is there, the conformance images when
# ../shared/corpus/pngsuite is there, and every PNG file in the INPUT_DIRs.
# Each file is run under several option sets, with and without a copy
# written; prints one line per difference and a count, and exits 1 when any
# run differed.
set -u
cd "$(dirname "$0")/../.."

if [ $# -lt 2 ]; then
  echo "usage: $0 OLD_DIR NEW_DIR [INPUT_DIR...]" >&2
  exit 2
fi
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd)
shift 2
for d in "$old" "$new"; do
  for tool in chunkcure lencure make_examples; do
    [ -x "$d/$tool" ] || { echo "$0: $d/$tool is missing" >&2; exit 2; }
  done
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inputs/seeds" "$work/inputs/salvage" "$work/run"
"$new/make_examples" --seeds "$work/inputs/seeds" >/dev/null
"$new/make_examples" --salvage "$work/inputs/salvage" >/dev/null

inputs=()
for f in tests/regressions/*.png examples/*.png "$work"/inputs/seeds/* "$work"/inputs/salvage/*; do
  [ -f "$f" ] && inputs+=("$f")
done
for dir in build/bench-corpus ../shared/corpus/pngsuite "$@"; do
  if [ -d "$dir" ]; then
    while IFS= read -r -d '' f; do inputs+=("$f"); done \
      < <(find "$dir" -name '*.png' -type f -print0 | sort -z)
  else
    echo "$0: $dir is absent; skipped" >&2
  fi
done

# Option sets; those with an output option write a copy, which is compared.
option_sets=(
  ""
  "-e -w"
  "-o -e"
  "-v -v -e -w"
  "-q"
  "-q -q -e"
  "-e -w --suffix=.copy"
  "-o --suffix=.copy"
  "--strip=all --max=100 -e --suffix=.copy"
  "--strip=crc --max=0 --suffix=.copy"
  "--salvage -e -w --suffix=.copy"
  "--salvage -q -q --strip=unsafe --suffix=.copy"
)

# run_one SIDE BIN RUN ARGS...: runs BIN as "NAME" in folder RUN, leaving
# status, out, err and any copy under RUN.<side>.
run_one() {
  local side=$1 bin=$2 run=$3
  shift 3
  rm -rf "$run.$side" && mkdir "$run.$side"
  (cd "$run" && exec -a "$(basename "$bin")" "$bin" "$@" >"$run.$side/out" 2>"$run.$side/err" \
      </dev/null; echo $? >"$run.$side/status")
  for c in "$run"/*.copy "$run"/lencure.out; do
    [ -e "$c" ] && mv "$c" "$run.$side/"
  done
}
# compare RUN LABEL NAME ARGS...: runs both builds' NAME in RUN and compares
# them; one line in RUN.log per run, DIFFERENT and the diff when they differ.
compare() {
  local run=$1 label=$2 name=$3
  shift 3
  run_one old "$old/$name" "$run" "$@"
  run_one new "$new/$name" "$run" "$@"
  if diff -r "$run.old" "$run.new" >"$run.diff" 2>&1; then
    echo "same" >>"$run.log"
  else
    { echo "DIFFERENT: $label: $name $*"; head -n 20 "$run.diff"; } >>"$run.log"
  fi
}
# compare_file N FILE: every option set on FILE, in a run folder of its own.
compare_file() {
  local run="$work/run$1" f=$2
  mkdir -p "$run"
  rm -f "$run"/*
  cp "$f" "$run/in.png"
  for opts in "${option_sets[@]}"; do
    # shellcheck disable=SC2086
    compare "$run" "$f" chunkcure $opts in.png
  done
  compare "$run" "$f" chunkcure --out=in.png.copy in.png in.png
  compare "$run" "$f" lencure in.png lencure.out
}

# The command line itself.
mkdir -p "$work/run0"
for args in "--help" "--version" "-h" "" "--bogus" "--max=64k" "--strip=wrong" "-x" "--out=" \
    "-- -dash.png" "--max=99999999999 missing.png" "missing.png" "."; do
  # shellcheck disable=SC2086
  compare "$work/run0" "command line" chunkcure $args
done
for args in "--help" "--version" "-x" "missing.png" "a b c"; do
  # shellcheck disable=SC2086
  compare "$work/run0" "command line" lencure $args
done

jobs=${COMPARE_JOBS:-$(nproc)}
n=0
for f in "${inputs[@]}"; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  compare_file "$n" "$f" &
done
wait

runs=$(cat "$work"/run*.log | grep -c -e '^same$' -e '^DIFFERENT')
cat "$work"/run*.log | grep -v '^same$'
differences=$(cat "$work"/run*.log | grep -c '^DIFFERENT')
echo "compare_builds: $runs runs over ${#inputs[@]} files, $differences different"
[ "$differences" -eq 0 ]
