#!/bin/bash
# Pre-echo before attacks: velqa --quality (with and without block switching)
# against lame, on the castanets clip (or the WAV given), at one total
# bitrate (default 128 kbit/s). Needs mpg123 and lame; the build directory
# holds velqa and bench/velqa_switching_encode.
#
#   bench/pre_echo.sh [-b TOTAL_KBPS] [-d BUILD_DIR] [WAV]
set -e
here=$(cd "$(dirname "$0")" && pwd)
kbps=128
build="$here/../build"
while getopts b:d: opt; do
  case $opt in
    b) kbps=$OPTARG ;;
    d) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
wav=${1:-$here/../../shared/audio/castanets_drums_44k_stereo_10s.wav}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
half=$((kbps / 2))
"$build/velqa" "$wav" "$work/quality.mp3" -B$half --quality > /dev/null 2>&1 < /dev/null
"$build/bench/velqa_switching_encode" "$wav" "$work/long_only.mp3" -B$half --long-only 2> /dev/null
"$build/velqa" "$wav" "$work/reference.mp3" -B$half > /dev/null 2>&1 < /dev/null
lame --silent -b "$kbps" "$wav" "$work/lame.mp3"
for f in quality long_only reference lame; do
  mpg123 -q -w "$work/$f.wav" "$work/$f.mp3"
done
echo "total bitrate $kbps kbit/s"
python3 "$here/pre_echo.py" "$wav" "$work/quality.wav" "$work/long_only.wav" \
  "$work/reference.wav" "$work/lame.wav"
