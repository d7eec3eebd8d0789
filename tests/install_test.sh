#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the C++ and C
# example programs against it twice (CMake package and pkg-config), runs them
# and decodes their output with libmpg123; then checks the pkg-config files
# for a moved install and for an absolute library directory.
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
test -f "$prefix/include/velqa/velqa_c.h"
test -f "$prefix/lib/libvelqa_engine.a"
test -L "$prefix/lib/libvelqa.so"
test -L "$prefix/lib/libvelqa.so.1"
test -f "$prefix/lib/pkgconfig/velqa.pc"
test -f "$prefix/lib/pkgconfig/velqa-c.pc"
test -f "$prefix/share/man/man1/velqa.1"

# 1. find_package(velqa): velqa::engine (C++) and velqa::capi (C).
cmake -S "$source_dir/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
"$work/example/encode_tone" "$work/cmake.mp3"
"$work/example/encode_tone_c" "$work/cmake_c.mp3" >/dev/null

# 2. pkg-config: velqa (C++) and velqa-c (C, compiled as strict C99). The
# static engine needs libsoxr at link time, the shared library brings it.
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
pc --print-requires velqa | grep -qx soxr
pc --print-requires-private velqa-c | grep -qx soxr
c++ -std=c++20 "$source_dir/examples/encode_tone.cpp" $(pc --cflags --libs velqa) \
  -o "$work/tone_pc"
"$work/tone_pc" "$work/pc.mp3" 2
cc -std=c99 -pedantic -Wall -Wextra -Werror "$source_dir/examples/encode_tone.c" \
  $(pc --cflags --libs velqa-c) -lm -Wl,-rpath,"$(pc --variable=libdir velqa-c)" -o "$work/tone_c_pc"
"$work/tone_c_pc" "$work/pc_c.mp3" 2 >/dev/null

for f in "$work/cmake.mp3" "$work/pc.mp3" "$work/cmake_c.mp3" "$work/pc_c.mp3"; do
  "$decode_check" "$f"
done
cmp -s "$work/cmake.mp3" "$work/pc.mp3" && { echo "Layer III and Layer II outputs are identical"; exit 1; }
# The examples code the same samples: C and C++ give the same stream.
cmp "$work/cmake.mp3" "$work/cmake_c.mp3"
cmp "$work/pc.mp3" "$work/pc_c.mp3"

# 3. A moved install still names its own folders.
mv "$prefix" "$work/moved"
moved_flags=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags velqa-c)
test "${moved_flags% }" = "-I$work/moved/lib/pkgconfig/../../include"

# 4. An absolute library directory: the files name it, and the include
# directory below the prefix, as they are.
cmake -DCMAKE_INSTALL_PREFIX="$work/abs" -DVELQA_PC_LIBDIR="$work/abs-lib/x86_64" \
  -DVELQA_PC_INCLUDEDIR=include -DVELQA_PC_VERSION=9.9 \
  -DVELQA_PC_TEMPLATE_DIR="$source_dir/cmake" -DVELQA_PC_WORK_DIR="$work/pc-work" \
  -P "$source_dir/cmake/velqa_pc.cmake" >/dev/null
for name in velqa velqa-c; do
  abs() { PKG_CONFIG_PATH="$work/abs-lib/x86_64/pkgconfig" pkg-config "$@" "$name"; }
  test "$(abs --variable=libdir)" = "$work/abs-lib/x86_64"
  test "$(abs --variable=includedir)" = "$work/abs/include"
  flags=$(abs --cflags)
  test "${flags% }" = "-I$work/abs/include"
done
echo "install test passed"
