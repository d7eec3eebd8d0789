#!/usr/bin/env bash
# Runs the Python example (standard ctypes only) on the shared library for
# Layer III and Layer II and decodes both streams with libmpg123.
set -euo pipefail
python=$1
example=$2
library=$3
decode_check=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$example" "$work/tone.mp3" --library "$library"
"$python" "$example" "$work/tone.mp2" 2 --library "$library"
"$decode_check" "$work/tone.mp3"
"$decode_check" "$work/tone.mp2"
cmp -s "$work/tone.mp3" "$work/tone.mp2" && { echo "Layer III and Layer II outputs are identical"; exit 1; }
echo "python example passed"
