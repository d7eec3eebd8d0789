#!/usr/bin/env bash
# PEAQ quality curve of velqa's Layer II against its peers.
#
#   bench/layer2_quality_curve.sh [-b VELQA_BINARY] [-r "RATES"] [-e "EXTRA"] [OUTDIR]
#
# Mean and worst ODG over the clips of ../shared/audio (odg-curve.sh) for
# velqa -L2 (reference and --quality), twolame -b N and ffmpeg mp2 at the
# total rates RATES (default "128 192 256 384" kbit/s). velqa's -B is per
# channel, so a stereo clip at N total takes -B N/2. Layer II mono stops at
# 192 kbit/s: a mono clip codes at min(N, 192) with every encoder alike.
# EXTRA adds velqa options to both velqa settings. Prints the odg-curve lines
# grouped by rate and a table of means and worst clips.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
velqa=$here/../build/velqa
rates="128 192 256 384"
extra=""
while getopts "b:r:e:" opt; do
  case $opt in
    b) velqa=$OPTARG ;;
    r) rates=$OPTARG ;;
    e) extra=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
out=${1:-$(mktemp -d)}
mkdir -p "$out"
curve=$here/../../shared/tools/peaq/odg-curve.sh
for tool in twolame ffmpeg mpg123; do
  command -v "$tool" >/dev/null || { echo "missing peer or decoder: $tool" >&2; exit 1; }
done
[ -x "$velqa" ] || { echo "velqa binary not found: $velqa" >&2; exit 1; }

# Per clip: the rate that clip codes at ($N total, mono capped) and velqa's -B.
rate_of=". '$here/lib.sh'; "'ch=$(wav_channels "$IN"); R=$N; if [ "$ch" = 1 ] && [ $R -gt 192 ]; then R=192; fi; if [ "$ch" = 1 ]; then B=$R; else B=$((R / 2)); fi'
settings=()
for n in $rates; do
  settings+=("velqa_ref_$n|N=$n; $rate_of; \"$velqa\" \"\$IN\" \"\$OUT\" -L2 -B\$B $extra")
  settings+=("velqa_q_$n|N=$n; $rate_of; \"$velqa\" \"\$IN\" \"\$OUT\" -L2 -B\$B --quality $extra")
  settings+=("twolame_$n|N=$n; $rate_of; twolame --quiet -b \$R \"\$IN\" \"\$OUT\"")
  settings+=("ffmpeg_$n|N=$n; $rate_of; ffmpeg -v error -y -i \"\$IN\" -c:a mp2 -b:a \${R}k -f mp2 \"\$OUT\"")
done
"$curve" "$out" "${settings[@]}" | tee "$out/summary.txt"
echo
echo "| total kbit/s | velqa -L2 | velqa -L2 --quality | twolame | ffmpeg mp2 |"
echo "|---|---|---|---|---|"
for n in $rates; do
  row="| $n"
  for k in velqa_ref velqa_q twolame ffmpeg; do
    row="$row | $(awk -v k="${k}_$n" '$1==k{printf "%s (worst %s %s)", $3, $5, $6}' "$out/summary.txt")"
  done
  echo "$row |"
done
