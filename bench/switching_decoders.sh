#!/bin/bash
# Streams with block switching decoded by libmpg123 (mpg123), libmad
# (madplay) and ffmpeg: each decoder's output against mpg123's, for the
# castanets clip coded with --quality at MPEG-1 (44.1 kHz) and at MPEG-2
# (the clip resampled to 22.05 and 16 kHz by sox), and the share of short
# granules in each stream.
#
#   bench/switching_decoders.sh [-d BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
[ "$1" = -d ] && build=$2
wav=$here/../../shared/audio/castanets_drums_44k_stereo_10s.wav
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for rate in 44100 22050 16000; do
  in=$work/in$rate.wav
  if [ $rate = 44100 ]; then cp "$wav" "$in"; else sox "$wav" -r $rate "$in"; fi
  for kbps in 32 64; do
    s=$work/q${rate}_$kbps
    "$build/bench/velqa_switching_encode" "$in" "$s.mp3" -B$kbps 2> "$s.log"
    mpg123 -q -w "$s.mpg123.wav" "$s.mp3"
    madplay -Q -o "wave:$s.mad.wav" "$s.mp3"
    ffmpeg -v error -y -i "$s.mp3" "$s.ffmpeg.wav"
    echo "$rate Hz, $kbps kbit/s per channel: $(cat "$s.log")"
    python3 "$here/decoders_agree.py" "$s.mpg123.wav" "$s.mad.wav" "$s.ffmpeg.wav"
  done
done
