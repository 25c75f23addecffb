#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak resident memory of chunkcure on a small PNG file and on one with 50
# times its pixels, side by side with their ratio.
#
#   bench/peak_memory.sh [chunkcure] [make_examples]
#       (defaults: build/chunkcure build/make_examples; `make bench` builds both)
#
# The files come from the project's sample generator (make_examples --bench):
# the large image has the width of the small one and 50 times its rows, so
# libpng's row buffers are the same size in both and any growth comes from
# the length of the stream.  Both hold noisy 8-bit greyscale pixels
# compressed at level 1 and cut into IDAT chunks of 8192 bytes, so the large
# file is also about 50 times the bytes and 50 times the chunks.  Both also
# come interlaced, and the salvage rows run on copies of the files cut in
# half: a salvaged copy is written row by row (pass by pass when
# interlaced), so its memory too should not grow with the image.
#
# Each case runs once: peak memory hardly varies between runs, unlike time.
# The figures are only reported, never judged.
set -u

bin=${1:-build/chunkcure}
gen=${2:-build/make_examples}
for tool in "$bin" "$gen"; do
  if [ ! -x "$tool" ]; then
    echo "peak_memory.sh: $tool is not an executable; build it first (make build)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/peak_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gen" --bench "$work"
width=400
small_rows=100
large_rows=5000

# Peak resident size in KiB of the command given, and its exit status, as
# "KIB STATUS".  GNU time when it is there, else the child's rusage.
if /usr/bin/time -v true >/dev/null 2>&1; then
  peak() {
    # GNU time exits with the status of the command it ran.
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
    local status=$?
    local kib
    kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")
    echo "${kib:-?} $status"
  }
  meter="/usr/bin/time -v"
else
  peak() {
    python3 -c '
import resource, subprocess, sys
rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, rc)' "$@"
  }
  meter="getrusage of the child"
fi

size_of() { wc -c <"$1" | tr -d ' '; }

echo "chunkcure peak resident memory (KiB, measured with $meter)"
printf '  small: %d x %d pixels, %s bytes\n' "$width" "$small_rows" "$(size_of "$work/small.png")"
printf '  large: %d x %d pixels, %s bytes (50 x the pixels)\n' "$width" "$large_rows" \
  "$(size_of "$work/large.png")"
printf '%-32s %10s %10s %12s\n' "mode" "small" "large" "large/small"

# Cut copies for the salvage rows: each file ends in the middle of its IDAT
# stream, so that half of the image is decoded and half is fill.
for f in small large small-interlaced large-interlaced; do
  head -c $(($(size_of "$work/$f.png") / 2)) "$work/$f.png" >"$work/$f-cut.png"
done

notes=()
# run_mode LABEL FILE-STEM EXPECTED-STATUS OPTIONS...: runs on the small and
# the large file of the stem.
run_mode() {
  local label=$1 stem=$2 expect=$3
  shift 3
  local s l
  read -r s s_status < <(peak "$bin" "$@" "$work/small$stem.png")
  rm -f "$work/out.png"
  read -r l l_status < <(peak "$bin" "$@" "$work/large$stem.png")
  rm -f "$work/out.png"
  local ratio
  ratio=$(awk -v a="$s" -v b="$l" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "?" }')
  printf '%-32s %10s %10s %12s\n' "$label" "$s" "$l" "$ratio"
  [ "$s_status" = "$expect" ] || notes+=("$label on the small file exited with status $s_status")
  [ "$l_status" = "$expect" ] || notes+=("$label on the large file exited with status $l_status")
}

run_mode "check" "" 0 -q
run_mode "check, write copy" "" 0 -q "--out=$work/out.png"
run_mode "--max=65536, write copy" "" 0 -q --max=65536 "--out=$work/out.png"
# A cut file exits with 0x9c: LENGTH_ERROR (the cut chunk's length runs
# past the end), TRUNCATED, UNREADABLE and SALVAGED.
run_mode "--salvage, cut at 50 %" "-cut" 156 -q --salvage "--out=$work/out.png"
run_mode "--salvage, interlaced, cut" "-interlaced-cut" 156 -q --salvage "--out=$work/out.png"

for n in "${notes[@]}"; do echo "note: $n"; done
exit 0
