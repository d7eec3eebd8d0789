#!/usr/bin/env bash
# The README's install commands on a machine without the test dependencies:
# configuring without GoogleTest turns the tests off with a warning that
# names what is missing, and the program and libraries still build, install
# and run.
set -euo pipefail
source_dir=$1
compiler=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure() {
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DVELQA_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  tr -s ' \n' ' ' <"$dir.log"
}

# (Without libmpg123 alone cannot be had any more: libsndfile, which the
# program needs, requires it through pkg-config.)

# Without GoogleTest: the warning, then a build and install that work.
text=$(configure "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
grep -q "the tests are off: GoogleTest" <<<"$text" || { echo "no warning about GoogleTest: $text"; exit 1; }
cmake --build "$work/no-gtest" -j "${JOBS:-4}" >/dev/null
cmake --install "$work/no-gtest" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/velqa"
test -f "$work/prefix/lib/libvelqa.so.1"
test -f "$work/prefix/share/man/man1/velqa.1"
"$work/prefix/bin/velqa" --version | grep -q '^velqa '
# A short WAV (0.1 s of a 16-bit stereo ramp) through the installed program.
python3 - "$work/in.wav" <<'PY'
import struct, sys
frames = 4410
pcm = b"".join(struct.pack("<hh", (i * 37) % 20000 - 10000, (i * 53) % 20000 - 10000)
               for i in range(frames))
header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
    "<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", len(pcm))
open(sys.argv[1], "wb").write(header + pcm)
PY
"$work/prefix/bin/velqa" --quiet "$work/in.wav" "$work/out.mp3"
test -s "$work/out.mp3"
