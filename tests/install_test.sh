#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the example program
# against it twice (CMake package and pkg-config), runs both and decodes
# their output with libmpg123.
set -euo pipefail
build_dir=$1
source_dir=$2
decode_check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/velqa"
test -f "$prefix/include/velqa/velqa.h"
test -f "$prefix/share/man/man1/velqa.1"

# 1. find_package(velqa)
cmake -S "$source_dir/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
"$work/example/encode_tone" "$work/cmake.mp3"

# 2. pkg-config
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
  c++ -std=c++20 "$source_dir/examples/encode_tone.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs velqa) -o "$work/tone_pc"
"$work/tone_pc" "$work/pc.mp3" 2

for f in "$work/cmake.mp3" "$work/pc.mp3"; do
  "$decode_check" "$f"
done
cmp -s "$work/cmake.mp3" "$work/pc.mp3" && { echo "Layer III and Layer II outputs are identical"; exit 1; }
echo "install test passed"
