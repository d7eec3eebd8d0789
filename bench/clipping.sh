#!/usr/bin/env bash
# Decoded clipped samples on loud masters: velqa --quality and lame at the
# same total bitrate.
#
#   bench/clipping.sh [-b VELQA_BINARY] [RATE ...]
#
# RATE in total kbit/s (default 64 96 128 160 192 256 320). The material,
# made by sox from shared/audio (44.1 kHz stereo, 10 s): a full-scale square
# (441 Hz), the castanets/drums clip through sox's limiter 10 dB up and
# normalised to 0 dBFS, the orchestral clip the same 8 dB up, the rock clip
# and the wide-stereo clip (resampled to 44.1 kHz) normalised to 0 dBFS. Each
# stream is decoded by mpg123; a sample at either end of the 16-bit range
# counts as clipped. Prints one row per clip: velqa / lame at each rate.
# SHARED names the shared folder when it is not beside the repository.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VELQA=$here/../build/velqa
while getopts "b:" opt; do
  case $opt in
    b) VELQA=$OPTARG ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- 64 96 128 160 192 256 320
for tool in lame mpg123 sox python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
clips=$(cd "${SHARED:-$here/../../shared}/audio" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sox -D -n -r 44100 -c 2 -b 16 "$work/square.wav" synth 10 square 441 gain -n 0 2>/dev/null
sox -D "$clips/castanets_drums_44k_stereo_10s.wav" "$work/drums.wav" gain -l 10 gain -n 0 2>/dev/null
sox -D "$clips/orchestral_44k_stereo_10s.wav" "$work/orchestral.wav" gain -l 8 gain -n 0 2>/dev/null
sox -D "$clips/rock_dense_44k_stereo_10s.wav" "$work/rock.wav" gain -n 0 2>/dev/null
sox -D "$clips/wide_stereo_48k_stereo_10s.wav" -r 44100 "$work/wide.wav" gain -n 0 2>/dev/null

count() {  # WAV: decoded samples at either end of the 16-bit range
  python3 - "$1" <<'PY'
import array, sys, wave
w = wave.open(sys.argv[1])
d = array.array("h", w.readframes(w.getnframes()))
print(sum(1 for x in d if x >= 32767 or x <= -32768))
PY
}
one() {  # CLIP RATE ENCODER
  local in=$work/$1.wav out=$work/$1.$2.$3
  case $3 in
    velqa) "$VELQA" "$in" "$out.mp3" "-B$(($2 / 2))" --quality </dev/null >/dev/null 2>&1 ;;
    lame) lame --silent -b "$2" "$in" "$out.mp3" ;;
  esac
  mpg123 -q -w "$out.wav" "$out.mp3" 2>/dev/null
  count "$out.wav" >"$out.n"
}
printf "%-11s" "clip"
for r in "$@"; do printf " %15s" "$r velqa/lame"; done
echo
for c in square drums orchestral rock wide; do
  for r in "$@"; do
    one $c "$r" velqa &
    one $c "$r" lame &
  done
  wait
  printf "%-11s" $c
  for r in "$@"; do printf " %15s" "$(cat "$work/$c.$r.velqa.n")/$(cat "$work/$c.$r.lame.n")"; done
  echo
done
