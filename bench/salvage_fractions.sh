#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What --salvage recovers from damaged PNG files, beside what a copy without
# it gives.
#
#   bench/salvage_fractions.sh [build folder] [folder...]
#       (defaults: build, and the conformance images in
#       ../shared/corpus/pngsuite when they are there)
#
# The images: the sample generator's salvage set (make_examples --salvage:
# 640 x 480 gradients with noise in every layout, plain and interlaced, in
# 8 KiB IDAT chunks), salvage_damage's own (a photo-like RGB image, flat
# graphics in RGB and palette, a grey image in 512-byte IDAT chunks), and
# the PNG files of each folder named, less those whose name starts with x
# (the conformance suite's broken files).
#
# Each image is damaged in each of these ways (salvage_damage): a zeroed
# 4 KiB block in the middle of the IDAT data, 64 overwritten bytes there,
# the middle IDAT chunk dropped, two damaged places (a zeroed block at a
# third, 64 bytes at two thirds), and cuts at 50, 90 and 99 % of the file.
# For every kind and set the script sums, over the copies salvaged, the
# rows kept before the damage, the rows after them that are the original's
# (recovered exactly), the rows after them that are neither the original's
# nor fill (recovered wrongly), the fill rows, and the rows counted as kept
# that differ from the original; and it counts the copies that decode with
# and without --salvage.
#
# SALVAGE_OPTION=--salvage=approximate measures that option instead: rows
# written from decoded bytes then count as recovered where they equal the
# original's and as wrong elsewhere.
set -u
salvage=${SALVAGE_OPTION:---salvage}

build=${1:-build}
shift 1 2>/dev/null || shift $#
folders=("$@")
if [ ${#folders[@]} -eq 0 ] && [ -d ../shared/corpus/pngsuite ]; then
  folders=(../shared/corpus/pngsuite)
fi
bin=$build/chunkcure
gen=$build/make_examples
dmg=$build/salvage_damage
for tool in "$bin" "$gen" "$dmg"; do
  if [ ! -x "$tool" ]; then
    echo "salvage_fractions.sh: $tool is not an executable; build it first (make build)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/salvage_fractions.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/set" "$work/extra"
"$gen" --salvage "$work/set" >/dev/null
"$dmg" --generate "$work/extra"

# True when chunkcure reads the file in full.
decodes() { "$bin" -q -q "$1" >/dev/null 2>&1; [ $? -lt 16 ]; }

kinds=(zero4k over64 drop two cut50 cut90 cut99)

# measure LABEL FILE...: one table row for each kind of damage.
measure() {
  local label=$1
  shift
  local kind f n plain salvaged rows kept exact wrong filled kept_wrong slv rcv cmp
  for kind in "${kinds[@]}"; do
    n=0 plain=0 salvaged=0 rows=0 kept=0 exact=0 wrong=0 filled=0 kept_wrong=0
    for f in "$@"; do
      "$dmg" "$kind" "$f" "$work/bad.png" || continue
      # A file whose damage an exact repair mends is not counted.
      "$bin" -q -q "$work/bad.png" >/dev/null 2>&1
      [ $? -ge 16 ] || continue
      n=$((n + 1))
      rm -f "$work/plain.png" "$work/salvaged.png"
      "$bin" -q -q "--out=$work/plain.png" "$work/bad.png" >/dev/null 2>&1
      [ -f "$work/plain.png" ] && decodes "$work/plain.png" && plain=$((plain + 1))
      out=$("$bin" "$salvage" "--out=$work/salvaged.png" "$work/bad.png" 2>/dev/null)
      slv=$(echo "$out" | awk '$2 == "SLV" { print $4, $5 }')
      [ -n "$slv" ] && decodes "$work/salvaged.png" || continue
      cmp=$("$dmg" --compare "$f" "$work/salvaged.png" "${slv% *}") || continue
      salvaged=$((salvaged + 1))
      read -r a b <<<"$slv"
      read -r kw ex wr fi <<<"$cmp"
      rows=$((rows + b)) kept=$((kept + a)) exact=$((exact + ex)) wrong=$((wrong + wr))
      filled=$((filled + fi)) kept_wrong=$((kept_wrong + kw))
    done
    printf '%-10s %-7s %5d %5d %8d %8d %7s %8d %8s %6d %8d %8d\n' "$label" "$kind" "$n" "$plain" \
      "$salvaged" "$kept" \
      "$(awk -v k="$kept" -v r="$rows" 'BEGIN { printf "%.1f%%", (r > 0) ? 100 * k / r : 0 }')" "$exact" \
      "$(awk -v e="$exact" -v k="$kept" -v r="$rows" 'BEGIN { printf "%.1f%%", (r > k) ? 100 * e / (r - k) : 0 }')" \
      "$wrong" "$filled" "$kept_wrong"
  done
}

printf '%-10s %-7s %5s %5s %8s %8s %7s %8s %8s %6s %8s %8s\n' images damage files plain salvaged kept \
  "kept%" recovered "of rest" wrong filled "kept≠"
measure generated "$work"/set/*.png "$work"/extra/*.png
for d in "${folders[@]}"; do
  suite=()
  for p in "$d"/*.png; do
    case $(basename "$p") in x*) ;; *) suite+=("$p") ;; esac
  done
  measure "$(basename "$d")" "${suite[@]}"
done
cat <<'EOF2'
files: damaged files that an exact repair does not mend (drop: files with two or more IDAT chunks)
plain, salvaged: copies that decode in full, without and with --salvage
kept: rows decoded before the damage (kept%: of all rows of the salvaged copies)
recovered: rows after those kept that are the original's and not fill (of rest: of the rows after those kept)
wrong: rows after those kept that are neither the original's nor fill
filled: fill rows (a fill row that equals the original's counts here)
kept≠: rows counted as kept that differ from the original (only a dropped chunk, which nothing marks, may give them)
EOF2
exit 0
