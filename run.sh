#!/usr/bin/env bash
# Builds velqa (Release), makes a 3-second stereo sample WAV and encodes it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source tools/ensure_packages.sh

BUILD_DIR=build-run
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
SAMPLE_WAV=out/sample.wav
SAMPLE_MP3=out/sample.mp3

velqa_ensure_packages g++ cmake pkg-config libsoxr-dev libsndfile1-dev python3

echo "==> building velqa (Release) in $BUILD_DIR/"
mkdir -p "$BUILD_DIR"
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
         -DVELQA_BUILD_TESTS=OFF -DVELQA_BUILD_BENCH=OFF &&
       cmake --build "$BUILD_DIR" --target velqa -j "$JOBS"; } >"$BUILD_DIR/build.log" 2>&1; then
  cat "$BUILD_DIR/build.log"
  echo "run.sh: the build failed (log: $BUILD_DIR/build.log)" >&2
  exit 1
fi

echo "==> generating $SAMPLE_WAV (3 s, stereo, 44.1 kHz)"
mkdir -p out
python3 tools/make_sample_wav.py "$SAMPLE_WAV" --seconds 3 --rate 44100 --channels 2

echo "==> encoding with: $BUILD_DIR/velqa $SAMPLE_WAV $SAMPLE_MP3"
status=0
"$BUILD_DIR/velqa" "$SAMPLE_WAV" "$SAMPLE_MP3" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run.sh: velqa failed with exit status $status" >&2
  exit "$status"
fi
echo "==> wrote $SAMPLE_MP3 ($(wc -c <"$SAMPLE_MP3") bytes); play it with: mpg123 $SAMPLE_MP3"
