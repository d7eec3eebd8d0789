#!/usr/bin/env bash
# PEAQ quality against bitrate: velqa --quality, velqa (the reference coder)
# and lame at the same total bitrate, over every clip of shared/audio.
#
#   bench/quality_curve.sh [-b VELQA_BINARY] [-o OUTDIR] [-a N] [-l] [RATE ...]
#
# RATE is a total bitrate in kbit/s (default: 96 128 160 192 256 320).
# velqa's -B is per channel: stereo clips get -B RATE/2, mono clips -B RATE,
# so every encoder codes each clip at the same total bitrate. Prints one row
# per bitrate: the mean ODG over the clips and the worst clip of each
# encoder, then velqa --quality's margin over lame. Needs the PEAQ tool
# (shared/tools/peaq/build.sh) and lame; per-clip figures land in
# OUTDIR/table.tsv (default: a temporary folder, removed at the end).
#
# -a N codes every clip N times, starting 0, 311, 622, ... samples in (sox
# trims the start), and grades each against its own trimmed reference: one
# clip's grade moves by a few hundredths with the frame alignment alone, so
# the mean over N alignments says more than one. The mean is then over
# clips x alignments, the worst clip the lowest per-clip mean.
#
# -l grades the MPEG-2 rates: every clip is first resampled to half its
# rate (sox "rate -v": 44.1 kHz clips to 22.05 kHz, 48 kHz to 24 kHz), and
# coded and graded at that rate, so that the input stage's rate converter
# plays no part. Bitrates then go up to 160 kbit/s.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

# Internal: one encode, called by the PEAQ driver.
if [ "${1:-}" = "--encode" ]; then
  what=$2 rate=$3 in=$4 out=$5
  per=$(per_channel_kbps "$rate" "$in")
  case $what in
    quality) exec "$VELQA" "$in" "$out" "-B$per" --quality </dev/null ;;
    reference) exec "$VELQA" "$in" "$out" "-B$per" </dev/null ;;
    lame) exec lame --silent -b "$rate" "$in" "$out" ;;
  esac
  exit 2
fi

VELQA=$here/../build/velqa
outdir=
alignments=1
half_rate=0
while getopts "b:o:a:l" opt; do
  case $opt in
    b) VELQA=$OPTARG ;;
    o) outdir=$OPTARG ;;
    a) alignments=$OPTARG ;;
    l) half_rate=1 ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- 96 128 160 192 256 320
VELQA=$(cd "$(dirname "$VELQA")" && pwd)/$(basename "$VELQA")
export VELQA

peaq_tools=$here/../../shared/tools/peaq
require_velqa_lame_peaq "$peaq_tools"

if [ -z "$outdir" ]; then
  outdir=$(mktemp -d)
  trap 'rm -rf "$outdir"' EXIT
fi
self=$here/$(basename "${BASH_SOURCE[0]}")
clips=$(cd "$peaq_tools/../../audio" && pwd)
if [ "$alignments" -gt 1 ] || [ "$half_rate" = 1 ]; then
  command -v sox >/dev/null || { echo "sox is not installed" >&2; exit 1; }
  mkdir -p "$outdir/clips"
  for f in "$clips"/*.wav; do
    rate=()
    [ "$half_rate" = 1 ] && rate=(rate -v "$(($(soxi -r "$f") / 2))")
    for ((k = 0; k < alignments; k++)); do
      sox -D "$f" -b 16 "$outdir/clips/$(basename "$f" .wav)@$((311 * k)).wav" "${rate[@]}" trim "$((311 * k))s"
    done
  done
  clips=$outdir/clips
fi
settings=()
for r in "$@"; do
  for what in quality reference lame; do settings+=("$what$r|'$self' --encode $what $r \"\$IN\" \"\$OUT\""); done
done
CLIPS=$clips "$peaq_tools/odg-curve.sh" "$outdir" "${settings[@]}" >/dev/null

rates="clip rates"
[ "$half_rate" = 1 ] && rates="half the clip rates (MPEG-2)"
echo "PEAQ ODG over $(ls "$peaq_tools"/../../audio/*.wav | wc -l) clips x $alignments alignment(s) at $rates (mean / worst clip); total kbit/s"
printf "%6s  %-24s %-24s %-24s %s\n" kbit/s "velqa --quality" "velqa" "lame -b N" "quality - lame (mean, worst)"
for r in "$@"; do
  awk -F'\t' -v r="$r" '
    $3 != "NA" { s[$1] += $3; n[$1]++; split($2, c, "@"); cs[$1, c[1]] += $3; cn[$1, c[1]]++ }
    END {
      for (k in cs) {
        split(k, p, SUBSEP); m = cs[k] / cn[k]
        if (!(p[1] in w) || m < w[p[1]]) w[p[1]] = m
      }
      q = "quality" r; v = "reference" r; l = "lame" r
      printf "%6d  %6.3f / %6.3f          %6.3f / %6.3f          %6.3f / %6.3f          %+6.3f, %+6.3f\n", r,
        s[q] / n[q], w[q], s[v] / n[v], w[v], s[l] / n[l], w[l], s[q] / n[q] - s[l] / n[l], w[q] - w[l]
    }' "$outdir/table.tsv"
done
