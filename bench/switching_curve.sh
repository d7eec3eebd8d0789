#!/usr/bin/env bash
# PEAQ of velqa --quality with and without block switching, and of lame, at
# the same total bitrates over every clip of shared/audio, with the share of
# short granules per clip.
#
#   bench/switching_curve.sh [-d BUILD_DIR] [-o OUTDIR] [RATE ...]
#
# RATE: total kbit/s (default 128 256); stereo clips get -B RATE/2, mono
# clips -B RATE. "long" rows are the quality coder with block switching
# turned off (bench/velqa_switching_encode --long-only). Per-clip figures
# land in OUTDIR/table.tsv. Needs the PEAQ tool and lame.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

if [ "${1:-}" = "--encode" ]; then
  what=$2 rate=$3 in=$4 out=$5
  per=$(per_channel_kbps "$rate" "$in")
  case $what in
    switch) exec "$BUILD/velqa" "$in" "$out" "-B$per" --quality </dev/null ;;
    long) exec "$BUILD/bench/velqa_switching_encode" "$in" "$out" "-B$per" --long-only ;;
    lame) exec lame --silent -b "$rate" "$in" "$out" ;;
  esac
  exit 2
fi

BUILD=$here/../build
out=""
while getopts d:o: opt; do
  case $opt in
    d) BUILD=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
rates=("$@")
[ ${#rates[@]} -eq 0 ] && rates=(128 256)
BUILD=$(cd "$BUILD" && pwd)
export BUILD
[ -n "$out" ] || { out=$(mktemp -d); trap 'rm -rf "$out"' EXIT; }
settings=()
for r in "${rates[@]}"; do
  for w in switch long lame; do
    settings+=("$w$r|bash '$here/switching_curve.sh' --encode $w $r \"\$IN\" \"\$OUT\"")
  done
done
QC_JOBS=${QC_JOBS:-4} "$here/../../shared/tools/peaq/odg-curve.sh" "$out" "${settings[@]}"
echo
echo "per clip (ODG):"
python3 - "$out/table.tsv" <<'PY'
import sys
v, cols = {}, []
for line in open(sys.argv[1]):
    name, clip, odg = line.rstrip("\n").split("\t")
    v.setdefault(clip, {})[name] = odg
    if name not in cols:
        cols.append(name)
cols.sort()
print("%-32s" % "clip" + "".join(" %9s" % c for c in cols))
for clip in sorted(v):
    print("%-32s" % clip + "".join(" %9s" % v[clip].get(c, "-") for c in cols))
PY
echo
echo "short granules (block switching on):"
for f in "$here"/../../shared/audio/*.wav; do
  for r in "${rates[@]}"; do
    per=$(per_channel_kbps "$r" "$f")
    printf '%-32s %4s kbit/s: %s\n' "$(basename "$f" .wav)" "$r" \
      "$("$BUILD/bench/velqa_switching_encode" "$f" /dev/null "-B$per" 2>&1)"
  done
done
