#!/usr/bin/env bash
# Wall and CPU time of velqa against other encoders on the same input.
#
#   bench/compare_peers.sh [-n RUNS] [-b VELQA_BINARY] [-o OLD_VELQA_BINARY] [WAV ...]
#
# With several WAV files they are joined into one longer input first (same
# format required). Each group runs its encoders alternately RUNS times
# (default 7) and prints the median wall time, the median CPU time
# (user + sys) and velqa's speed-up against each peer. A peer that is not
# installed is skipped with a note. With -o, an older velqa build runs as one
# more peer of every group (before/after timings in one run). velqa's peak
# memory comes from /usr/bin/time -v when that is installed.
set -euo pipefail

runs=7
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
velqa=${VELQA:-$here/../build/velqa}
old_velqa=
while getopts "n:b:o:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) velqa=$OPTARG ;;
    o) old_velqa=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-b VELQA_BINARY] [-o OLD_VELQA_BINARY] [WAV ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  set -- "$here/../../shared/audio/rock_dense_44k_stereo_10s.wav"
fi
if [ ! -x "$velqa" ]; then
  echo "velqa binary not found: $velqa (build it, or pass -b)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -eq 1 ]; then
  input=$1
else
  input=$work/joined.wav
  join_wavs "$input" "$@"
fi
seconds=$(python3 -c "import sys,wave; w=wave.open(sys.argv[1]); print(f'{w.getnframes()/w.getframerate():.1f}')" "$input" 2>/dev/null || echo "?")
echo "input: $input ($seconds s), $runs runs each, one process at a time"
echo "velqa: $velqa"

# One timed run of a command string (with $IN and $OUT set): prints
# "wall user sys" in seconds, by bash's own timer (1 ms), no extra shell.
time_one() {
  local TIMEFORMAT='%3R %3U %3S'
  { time eval "$1" >/dev/null 2>&1; } 2>&1
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_group TITLE NAME1 CMD1 NAME2 CMD2 ...: commands are strings for eval,
# with $IN and $OUT set; the first one is velqa.
run_group() {
  local title=$1
  shift
  local -a names=() cmds=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    cmds+=("$2")
    shift 2
  done
  echo
  echo "== $title"
  local i k
  for ((k = 0; k < ${#names[@]}; k++)); do : >"$work/t$k"; done
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < ${#names[@]}; k++)); do
      IN=$input OUT=$work/out$k
      time_one "${cmds[$k]}" >>"$work/t$k"
    done
  done
  local base_wall base_cpu
  printf "  %-34s %10s %10s %9s %9s\n" encoder "wall ms" "cpu ms" "wall x" "cpu x"
  for ((k = 0; k < ${#names[@]}; k++)); do
    local wall cpu
    wall=$(awk '{ print $1 }' "$work/t$k" | median)
    cpu=$(awk '{ print $2 + $3 }' "$work/t$k" | median)
    if [ "$k" -eq 0 ]; then
      base_wall=$wall
      base_cpu=$cpu
      printf "  %-34s %10.1f %10.1f\n" "${names[$k]}" "$(echo "$wall * 1000" | bc -l)" \
        "$(echo "$cpu * 1000" | bc -l)"
    else
      printf "  %-34s %10.1f %10.1f %8.2fx %8.2fx\n" "${names[$k]}" \
        "$(echo "$wall * 1000" | bc -l)" "$(echo "$cpu * 1000" | bc -l)" \
        "$(echo "$wall / $base_wall" | bc -l)" "$(echo "$cpu / ($base_cpu + 0.0000001)" | bc -l)"
    fi
  done
}

have() { command -v "$1" >/dev/null 2>&1; }

# velqa reads keys from standard input: keep it away from the terminal.
v="'$velqa' \"\$IN\" \"\$OUT\""
l3=("velqa -B64 (Layer III 128k)" "$v -B64 </dev/null")
l3q=("velqa -B64 --quality (Layer III)" "$v -B64 --quality </dev/null")
l2=("velqa -L2 -B96 (Layer II 192k)" "$v -L2 -B96 </dev/null")
l1=("velqa -L1 -B192 (Layer I 384k)" "$v -L1 -B192 </dev/null")
if [ -n "$old_velqa" ]; then
  echo "old velqa: $old_velqa"
  o="'$old_velqa' \"\$IN\" \"\$OUT\""
  l3+=("old velqa -B64" "$o -B64 </dev/null")
  l3q+=("old velqa -B64 --quality" "$o -B64 --quality </dev/null")
  l2+=("old velqa -L2 -B96" "$o -L2 -B96 </dev/null")
  l1+=("old velqa -L1 -B192" "$o -L1 -B192 </dev/null")
fi
if have lame; then
  l3+=("lame -b 128" 'lame -b 128 "$IN" "$OUT"' "lame -b 128 -q 7" 'lame -b 128 -q 7 "$IN" "$OUT"')
  l3q+=("lame -b 128" 'lame -b 128 "$IN" "$OUT"' "lame -b 128 -q 7" 'lame -b 128 -q 7 "$IN" "$OUT"')
else
  echo "note: lame not installed, Layer III peers skipped"
fi
if have twolame; then
  l2+=("twolame -b 192" 'twolame -b 192 "$IN" "$OUT"')
else
  echo "note: twolame not installed, skipped"
fi
if have ffmpeg; then
  l2+=("ffmpeg -c:a mp2 -b:a 192k" 'ffmpeg -nostdin -v quiet -y -i "$IN" -c:a mp2 -b:a 192k -f mp2 "$OUT"')
else
  echo "note: ffmpeg not installed, skipped"
fi
if have mp2enc; then
  l1+=("mp2enc -l 1 -b 384" 'mp2enc -l 1 -b 384 -o "$OUT" <"$IN"')
else
  echo "note: mp2enc not installed (Debian mjpegtools), skipped"
fi

run_group "Layer III, 128 kbit/s stereo" "${l3[@]}"
run_group "Layer III quality coder, 128 kbit/s stereo" "${l3q[@]}"
run_group "Layer II, 192 kbit/s" "${l2[@]}"
run_group "Layer I, 384 kbit/s" "${l1[@]}"

echo
if [ -x /usr/bin/time ]; then
  echo "== velqa peak memory (maximum resident set size)"
  for opts in "-B64" "-B64 --quality" "-L2 -B96" "-L1 -B192"; do
    # shellcheck disable=SC2086
    kb=$(/usr/bin/time -v "$velqa" "$input" "$work/mem.out" $opts </dev/null 2>&1 >/dev/null |
      awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
    printf "  %-16s %6d KiB (%.2f MiB)\n" "$opts" "$kb" "$(echo "$kb / 1024" | bc -l)"
  done
else
  echo "note: /usr/bin/time not installed, peak memory not measured"
fi
