#!/usr/bin/env bash
# Speed of velqa's Layer II quality coder against twolame (and ffmpeg mp2) in
# one run, at 192 and 256 kbit/s total.
#
#   bench/layer2_quality_speed.sh [-n RUNS] [-b VELQA_BINARY] [-o OLD_VELQA_BINARY] [WAV ...]
#
# Several WAV files (same format) are joined into one input. Encoders run
# alternately RUNS times (default 5); prints the median CPU time (user + sys)
# of each and twolame's time over velqa's ("x": how many times faster velqa is).
# With -o, an older velqa build runs both of its settings alongside (before
# and after in one run) and the new / old ratios are printed.
set -euo pipefail
runs=5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
velqa=$here/../build/velqa
old_velqa=
while getopts "n:b:o:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) velqa=$OPTARG ;;
    o) old_velqa=$OPTARG ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- "$here"/../../shared/audio/{castanets_drums,harpsichord,orchestral,rock_dense}_44k_stereo_10s.wav
command -v twolame >/dev/null || { echo "twolame not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/joined.wav
join_wavs "$input" "$@"
echo "input: $# clips joined, $runs runs each"
cpu_one() {
  local TIMEFORMAT='%3U %3S'
  { time eval "$1" >/dev/null 2>&1 </dev/null; } 2>&1 | awk '{ print $1 + $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for total in 192 256; do
  names=("velqa -L2 --quality" "velqa -L2" "twolame -b $total" "ffmpeg mp2 ${total}k")
  cmds=("'$velqa' '$input' '$work/o0' -L2 -B$((total / 2)) --quality"
        "'$velqa' '$input' '$work/o1' -L2 -B$((total / 2))"
        "twolame --quiet -b $total '$input' '$work/o2'"
        "ffmpeg -nostdin -v quiet -y -i '$input' -c:a mp2 -b:a ${total}k -f mp2 '$work/o3'")
  if [ -n "$old_velqa" ]; then
    names+=("old velqa -L2 --quality" "old velqa -L2")
    cmds+=("'$old_velqa' '$input' '$work/o4' -L2 -B$((total / 2)) --quality"
           "'$old_velqa' '$input' '$work/o5' -L2 -B$((total / 2))")
  fi
  for ((k = 0; k < ${#cmds[@]}; k++)); do : >"$work/t$k"; done
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < ${#cmds[@]}; k++)); do cpu_one "${cmds[$k]}" >>"$work/t$k"; done
  done
  echo
  echo "== $total kbit/s"
  q=$(median <"$work/t0")
  for ((k = 0; k < ${#cmds[@]}; k++)); do
    t=$(median <"$work/t$k")
    printf "  %-24s cpu %7.3f s\n" "${names[$k]}" "$t"
  done
  tw=$(median <"$work/t2")
  printf "  velqa --quality is %.1fx as fast as twolame\n" "$(echo "$tw / $q" | bc -l)"
  if [ -n "$old_velqa" ]; then
    printf "  new / old: --quality %.3f, reference %.3f\n" \
      "$(echo "$q / $(median <"$work/t4")" | bc -l)" \
      "$(echo "$(median <"$work/t1") / $(median <"$work/t5")" | bc -l)"
  fi
done
