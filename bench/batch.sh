#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One run over a whole tree against one run per file, side by side: the
# README's `find ... -exec chunkcure ... +` recipe against `-exec ... \;`.
#
#   bench/batch.sh [chunkcure] [files] [reps]
#       (defaults: build/chunkcure, 6000 files, 3 repetitions)
#
# The tree holds copies of the sample files of examples/ (small images,
# some damaged, as a photo collection's thumbnails or icons would be) in
# folders of 500.  Each repetition times both commands once, alternating;
# the median seconds of each and the median of the pairwise ratios are
# printed, never judged.
set -u

bin=${1:-build/chunkcure}
files=${2:-6000}
reps=${3:-3}
if [ ! -x "$bin" ]; then
  echo "batch.sh: $bin is not an executable; build it first (make build)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
here=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
samples=("$here"/examples/*.png)
for ((i = 0; i < files; i++)); do
  dir=$work/tree/$((i / 500))
  [ -d "$dir" ] || mkdir -p "$dir"
  cp "${samples[i % ${#samples[@]}]}" "$dir/$i.png"
done

# Seconds the command given takes, to the millisecond.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

one=() per=() ratio=()
for ((r = 0; r < reps; r++)); do
  a=$(seconds find "$work/tree" -name '*.png' -exec "$bin" -qq {} +)
  b=$(seconds find "$work/tree" -name '*.png' -exec "$bin" -qq {} \;)
  one+=("$a") per+=("$b") ratio+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f\n", b / a }')")
done
printf '%d files: one run (-exec +) %s s, one run per file (-exec \\;) %s s, ratio %s\n' \
  "$files" "$(printf '%s\n' "${one[@]}" | median)" "$(printf '%s\n' "${per[@]}" | median)" \
  "$(printf '%s\n' "${ratio[@]}" | median)"
