#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What --salvage recovers from damaged PNG files, beside what a copy without
# it gives.  Quick check before and after a change (about 15 s on a quiet
# machine, runs in parallel):   make build && bench/salvage_fractions.sh
#
#   bench/salvage_fractions.sh [build folder] [folder...]
#       (defaults: build, and the conformance images in
#       ../shared/corpus/pngsuite when they are there)
#
# The images: the sample generator's salvage set (make_examples --salvage:
# 640 x 480 gradients with noise in every layout, plain and interlaced, in
# 8 KiB IDAT chunks), salvage_damage's own (a photo-like RGB image plain,
# interlaced and with filter None on every row, flat graphics in RGB and
# palette, a grey image in 512-byte IDAT chunks), and the PNG files of each
# folder named, less those whose name starts with x (the conformance
# suite's broken files).
#
# Each image is damaged in each of these ways (salvage_damage): a zeroed
# 4 KiB block in the middle of the IDAT data, 64 overwritten bytes there,
# the middle IDAT chunk dropped, two damaged places (a zeroed block at a
# third, 64 bytes at two thirds), cuts at 50, 90 and 99 % of the file, and
# a zeroed block then a cut at 90 % (zcut: the data after the damage do not
# reach the stream's end).  For every kind and set, and for every kind over
# all sets, the script sums over the copies salvaged: the rows kept before
# the damage, the rows after them that are the original's (recovered
# exactly), the rows after them any exact method could recover (the ceiling:
# salvage_damage --ceiling, with five variants), the rows the RCV line
# counts as recovered, the rows after those kept that are neither the
# original's nor fill (wrong), the fill rows, and the rows counted as kept
# that differ from the original; and it counts the copies that decode with
# and without --salvage.
#
# SALVAGE_OPTION=--salvage=approximate measures that option instead: rows
# written from decoded bytes then count as recovered where they equal the
# original's and as wrong elsewhere.  SALVAGE_JOBS sets the parallel runs
# (default: half the processors).
set -u
salvage=${SALVAGE_OPTION:---salvage}
kinds=(zero4k over64 drop two zcut cut50 cut90 cut99)

# One file damaged one way: "label kind files plain salvaged rows kept
# exact claimed wrong filled kept_wrong", with files 0 when the damage does
# not apply or an exact repair mends it.
if [ "${1:-}" = --one ]; then
  bin=$2 dmg=$3 label=$4 kind=$5 f=$6
  work=$(mktemp -d "${TMPDIR:-/tmp}/salvage_one.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  decodes() { "$bin" -q -q "$1" >/dev/null 2>&1; [ $? -lt 16 ]; }
  zero() { echo "$label $kind 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"; exit 0; }
  "$dmg" "$kind" "$f" "$work/bad.png" || zero
  "$bin" -q -q "$work/bad.png" >/dev/null 2>&1
  [ $? -ge 16 ] || zero
  plain=0
  "$bin" -q -q "--out=$work/plain.png" "$work/bad.png" >/dev/null 2>&1
  [ -f "$work/plain.png" ] && decodes "$work/plain.png" && plain=1
  out=$("$bin" "$salvage" "--out=$work/salvaged.png" "$work/bad.png" 2>/dev/null)
  read -r kept rows <<<"$(echo "$out" | awk '$2 == "SLV" { print $4, $5 }')"
  claimed=$(echo "$out" | awk '$2 == "RCV" { print $4 }')
  if [ -z "${kept:-}" ] || ! decodes "$work/salvaged.png" ||
    ! cmp=$("$dmg" --compare "$f" "$work/salvaged.png" "$kept"); then
    echo "$label $kind 1 $plain 0 0 0 0 0 0 0 0 0 0 0 0 0 0"
    exit 0
  fi
  read -r kw ex wr fi <<<"$cmp"
  read -r direct ceiling known chunk block end <<<"$("$dmg" --ceiling "$kind" "$f" "$kept" || echo 0 0 0 0 0 0)"
  echo "$label $kind 1 $plain 1 $rows $kept $ex ${claimed:-0} $wr $fi $kw $ceiling $known $direct $chunk $block $end"
  exit 0
fi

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
jobs=${SALVAGE_JOBS:-$((($(nproc) + 1) / 2))}

work=$(mktemp -d "${TMPDIR:-/tmp}/salvage_fractions.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/set" "$work/extra"
"$gen" --salvage "$work/set" >/dev/null
"$dmg" --generate "$work/extra"

# The runs: one line "label kind file" each, then one result line each.
{
  for kind in "${kinds[@]}"; do
    for f in "$work"/set/*.png "$work"/extra/*.png; do echo "generated $kind $f"; done
    for d in "${folders[@]}"; do
      for p in "$d"/*.png; do
        case $(basename "$p") in x*) ;; *) echo "$(basename "$d") $kind $p" ;; esac
      done
    done
  done
} | xargs -P "$jobs" -L 1 "$0" --one "$bin" "$dmg" >"$work/results"

# The table: one row per set and kind, then one per kind over all sets.
labels=generated
for d in "${folders[@]}"; do labels+=" $(basename "$d")"; done
awk -v kinds="${kinds[*]}" -v labels="$labels" '
  function row(label, k,   rows, kept) {
    rows = s[k, "rows"]; kept = s[k, "kept"]
    printf "%-10s %-7s %5d %5d %8d %8d %7s %8d %7s %8d %7s %7d %7d %7d %7d %7d %7d %6d %8d %6d\n", label, kind_of[k],
      s[k, "n"], s[k, "plain"], s[k, "salvaged"], kept, sprintf("%.1f%%", rows > 0 ? 100 * kept / rows : 0),
      s[k, "exact"], share(s[k, "exact"], rows - kept), s[k, "ceiling"], share(s[k, "ceiling"], rows - kept),
      s[k, "known"], s[k, "direct"], s[k, "chunk"], s[k, "block"], s[k, "end"], s[k, "claimed"], s[k, "wrong"], s[k, "filled"], s[k, "kw"]
  }
  function share(n, of) { return sprintf("%.1f%%", of > 0 ? 100 * n / of : 0) }
  function add(k, kind) {
    kind_of[k] = kind
    s[k, "n"] += $3; s[k, "plain"] += $4; s[k, "salvaged"] += $5; s[k, "rows"] += $6
    s[k, "kept"] += $7; s[k, "exact"] += $8; s[k, "claimed"] += $9; s[k, "wrong"] += $10
    s[k, "filled"] += $11; s[k, "kw"] += $12; s[k, "ceiling"] += $13; s[k, "known"] += $14
    s[k, "direct"] += $15; s[k, "chunk"] += $16; s[k, "block"] += $17; s[k, "end"] += $18
  }
  # A row recovered that the ceiling does not allow (a lost byte decoded to
  # its own value, or a fault in either count) is worth a look.
  $8 > $13 { over[$2] += 1 }
  BEGIN {
    printf "%-10s %-7s %5s %5s %8s %8s %7s %8s %7s %8s %7s %7s %7s %7s %7s %7s %7s %6s %8s %6s\n", "images", "damage",
      "files", "plain", "salvaged", "kept", "kept%", "recov.", "of rest", "ceiling", "of rest", "bytes", "direct",
      "chunk", "block", "end", "counted", "wrong", "filled", "kept≠"
  }
  { add($1 SUBSEP $2, $2); add("all" SUBSEP $2, $2) }
  END {
    split(kinds, kind, " ")
    split(labels " all", label, " ")
    for (l = 1; l in label; ++l)
      for (i = 1; i in kind; ++i)
        if ((label[l] SUBSEP kind[i]) in kind_of) row(label[l], label[l] SUBSEP kind[i])
    for (i = 1; i in kind; ++i)
      if (kind[i] in over) printf "%s: %d copies recover more rows than their ceiling\n", kind[i], over[kind[i]]
  }' "$work/results"
cat <<'EOF2'
files: damaged files that an exact repair does not mend (drop: files with two or more IDAT chunks)
plain, salvaged: copies that decode in full, without and with --salvage
kept: rows decoded before the damage (kept%: of all rows of the salvaged copies)
recov.: rows after those kept that are the original's and not fill (of rest: of the rows after those kept)
ceiling: rows after those kept that any exact method could recover: none of their bytes made by damaged
  or missing bits of the stream or copied from such bytes, and a filter that needs no row above (None,
  Sub), or the first row of a pass, or the row above recoverable or before the damage
bytes: the same without the filter rule (rows whose bytes alone survive the damage)
direct: the ceiling with copies of lost bytes taken as known (only the bytes the damaged bits made lost)
chunk: the ceiling when every IDAT chunk the damage touches is lost whole (all a CRC check shows)
block: the chunk ceiling when decoding starts again only at a block header after the damage
end: of those, the rows after the last byte the damage took, which the stream's end places (none after a cut)
counted: rows the RCV line counts as recovered
wrong: rows after those kept that are neither the original's nor fill
filled: fill rows (a fill row that equals the original's counts here)
kept≠: rows counted as kept that differ from the original (only a dropped chunk, which nothing marks, may give them)
EOF2
exit 0
