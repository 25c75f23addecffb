#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What --salvage recovers from PNG files cut at 50, 90 and 99 % of their
# length, beside what a copy without it gives.
#
#   bench/salvage_fractions.sh [chunkcure] [make_examples] [folder...]
#       (defaults: build/chunkcure build/make_examples, and the conformance
#       images in ../shared/corpus/pngsuite when they are there)
#
# The images are the sample generator's salvage set (make_examples
# --salvage: 640 x 480 in every layout, plain and interlaced) and the PNG
# files of each folder named, less those whose name starts with x (the
# conformance suite's broken files).  For every cut the script counts the
# copies that decode in full (chunkcure reads them with a status below 0x10)
# and, from the SLV lines, the share of the rows kept.  A cut keeps exactly
# the rows its data still hold, so that share is also what can be had.
set -u

bin=${1:-build/chunkcure}
gen=${2:-build/make_examples}
shift 2 2>/dev/null || shift $#
folders=("$@")
if [ ${#folders[@]} -eq 0 ] && [ -d ../shared/corpus/pngsuite ]; then
  folders=(../shared/corpus/pngsuite)
fi
for tool in "$bin" "$gen"; do
  if [ ! -x "$tool" ]; then
    echo "salvage_fractions.sh: $tool is not an executable; build it first (make build)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/salvage_fractions.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/set"
"$gen" --salvage "$work/set"

# True when chunkcure reads the file in full.
decodes() { "$bin" -q -q "$1" >/dev/null 2>&1; [ $? -lt 16 ]; }

# measure LABEL FILE...: one table row for each cut of the files given.
measure() {
  local label=$1
  shift
  local percent f size line kept rows n plain salvaged headless share_sum
  for percent in 50 90 99; do
    n=0 plain=0 salvaged=0 headless=0 share_sum=0
    for f in "$@"; do
      size=$(wc -c <"$f" | tr -d ' ')
      head -c $((size * percent / 100)) "$f" >"$work/cut.png"
      n=$((n + 1))
      rm -f "$work/plain.png" "$work/salvaged.png"
      "$bin" -q -q "--out=$work/plain.png" "$work/cut.png" >/dev/null 2>&1
      [ -f "$work/plain.png" ] && decodes "$work/plain.png" && plain=$((plain + 1))
      line=$("$bin" -e --salvage "--out=$work/salvaged.png" "$work/cut.png" 2>"$work/err" |
        awk '$2 == "SLV"')
      grep -q "salvage: no copy: the image header did not survive" "$work/err" &&
        headless=$((headless + 1))
      if [ -n "$line" ] && decodes "$work/salvaged.png"; then
        salvaged=$((salvaged + 1))
        read -r kept rows < <(echo "$line" | awk '{ print $4, $5 }')
        share_sum=$(awk -v s="$share_sum" -v k="$kept" -v r="$rows" 'BEGIN { printf "%.6f", s + k / r }')
      fi
    done
    printf '%-12s %-5s %6d %10d %8d %9d %10s%%\n' "$label" "$percent%" "$n" "$headless" "$plain" \
      "$salvaged" "$(awk -v s="$share_sum" -v n="$n" 'BEGIN { printf "%.1f", 100 * s / n }')"
  done
}

printf '%-12s %-5s %6s %10s %8s %9s %11s\n' "images" "cut" "files" "no header" "plain" "salvaged" \
  "rows kept"
measure "generated" "$work"/set/*.png
for f in "${folders[@]}"; do
  suite=()
  for p in "$f"/*.png; do
    case $(basename "$p") in x*) ;; *) suite+=("$p") ;; esac
  done
  measure "$(basename "$f")" "${suite[@]}"
done
cat <<'EOF'
no header: cut inside IHDR, or a palette image cut before the end of its PLTE
plain, salvaged: copies that decode in full, without and with --salvage
rows kept: the mean over the files of the rows kept out of the image's rows
EOF
exit 0
