#!/usr/bin/env bash
# PEAQ of the quality coder when it changes the rate itself: every clip of
# shared/audio (44.1 and 48 kHz) coded at CODED_RATE by velqa --quality -A,
# by a second velqa binary the same way (another build, to compare), and by
# lame --resample, at the same total bitrate; graded against the clip at
# its own rate.
#
#   bench/conversion_curve.sh [-b VELQA] [-c OTHER_VELQA] [-o OUTDIR] CODED_RATE TOTAL...
#
# TOTAL is the total bitrate in kbit/s (stereo clips -B TOTAL/2, the mono
# clip -B TOTAL). Prints one row per bitrate: the mean ODG over the clips
# and the worst clip of each encoder; per-clip figures in OUTDIR/table.tsv
# (default: a temporary folder). QC_JOBS sets the parallelism.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

if [ "${1:-}" = "--encode" ]; then
  what=$2 coded=$3 total=$4 in=$5 out=$6
  per=$(per_channel_kbps "$total" "$in")
  case $what in
    velqa) exec "$VELQA" "$in" "$out" "-A$coded" "-B$per" --quality </dev/null ;;
    other) exec "$OTHER_VELQA" "$in" "$out" "-A$coded" "-B$per" --quality </dev/null ;;
    lame) exec lame --silent --resample "$(awk "BEGIN { print $coded / 1000 }")" -b "$total" "$in" "$out" ;;
  esac
  exit 2
fi

VELQA=$here/../build/velqa
OTHER_VELQA=
outdir=
while getopts "b:c:o:" opt; do
  case $opt in
    b) VELQA=$OPTARG ;;
    c) OTHER_VELQA=$OPTARG ;;
    o) outdir=$OPTARG ;;
    *) sed -n '8,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { sed -n '8,9p' "$0" >&2; exit 2; }
coded=$1
shift
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
VELQA=$(absolute "$VELQA")
[ -n "$OTHER_VELQA" ] && OTHER_VELQA=$(absolute "$OTHER_VELQA")
export VELQA OTHER_VELQA

# The shared tools beside the repository (PEAQ_TOOLS names another place).
peaq_tools=${PEAQ_TOOLS:-$here/../../shared/tools/peaq}
require_velqa_lame_peaq "$peaq_tools"
if [ -z "$outdir" ]; then
  outdir=$(mktemp -d)
  trap 'rm -rf "$outdir"' EXIT
fi
self=$here/$(basename "${BASH_SOURCE[0]}")
encoders=(velqa lame)
[ -n "$OTHER_VELQA" ] && encoders=(velqa other lame)
settings=()
for total in "$@"; do
  for what in "${encoders[@]}"; do
    settings+=("$what$total|'$self' --encode $what $coded $total \"\$IN\" \"\$OUT\"")
  done
done
"$peaq_tools/odg-curve.sh" "$outdir" "${settings[@]}" >/dev/null

echo "PEAQ ODG, clips coded at $coded Hz from their own rate (mean / worst clip); total kbit/s"
printf "%6s  %-18s %-18s %-18s\n" kbit/s "velqa --quality" "other --quality" "lame --resample"
for total in "$@"; do
  awk -F'\t' -v t="$total" '
    $3 != "NA" { s[$1] += $3; n[$1]++; if (!($1 in w) || $3 < w[$1]) w[$1] = $3 }
    function cell(k) { return n[k] ? sprintf("%6.3f / %6.3f", s[k] / n[k], w[k]) : "       -" }
    END { printf "%6d  %-18s %-18s %-18s\n", t, cell("velqa" t), cell("other" t), cell("lame" t) }
  ' "$outdir/table.tsv"
done
