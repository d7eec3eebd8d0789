#!/usr/bin/env bash
# Installs what the build and the tests need (apt-get, as root), then builds
# and runs the whole test suite. Exits non-zero on any failure. Works without
# a terminal or standard input (CI).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source tools/ensure_packages.sh

JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
PACKAGES=(g++ cmake pkg-config libgtest-dev libbenchmark-dev libmpg123-dev mpg123 ffmpeg)
# The aarch64 cross build: compiler, emulator, and the target's libraries
# from Debian's multiarch packages.
AARCH64_PACKAGES=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libmpg123-dev:arm64 libgtest-dev:arm64)

# Configures, builds and tests one build directory; further arguments go to
# the cmake configuration.
build_and_test() {
  local name=$1 dir=$2
  shift 2
  echo "==> [$name] configuring $dir/"
  cmake -S . -B "$dir" "$@"
  echo "==> [$name] building"
  cmake --build "$dir" -j "$JOBS"
  echo "==> [$name] testing"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" </dev/null)
}

release_build() { build_and_test release build -DCMAKE_BUILD_TYPE=Release -DVELQA_WERROR=ON; }

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report stops the test that triggered it.
sanitizer_build() {
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    build_and_test sanitizer build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELQA_SANITIZE=ON -DVELQA_BUILD_BENCH=OFF
}

# The same with clang, whose bounds checks see pointer steps past an array
# that GCC's do not; skipped when clang++ is not installed.
clang_sanitizer_build() {
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "==> [clang-sanitizer] skipped: clang++ not installed"
    return 0
  fi
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    build_and_test clang-sanitizer build-sanitize-clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQA_SANITIZE=ON -DVELQA_BUILD_BENCH=OFF
}

# The suite cross-built for aarch64 (Release, warnings as errors) and run under
# qemu-user: the stored stream digests hold there too. Skipped, with the
# reason, when its packages cannot be installed; runs everywhere else.
aarch64_build() {
  if ! (velqa_ensure_architecture arm64 && velqa_ensure_packages "${AARCH64_PACKAGES[@]}"); then
    echo "==> [aarch64] skipped: the packages for the cross build could not be installed" \
      "(${AARCH64_PACKAGES[*]})"
    return 0
  fi
  build_and_test aarch64 build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DVELQA_WERROR=ON -DVELQA_BUILD_BENCH=OFF
  echo "==> [aarch64] comparing the computed tables with the release build's"
  build/tests/velqa_table_digests >build-aarch64/tables-x86-64.txt
  qemu-aarch64 build-aarch64/tests/velqa_table_digests >build-aarch64/tables-aarch64.txt
  diff build-aarch64/tables-x86-64.txt build-aarch64/tables-aarch64.txt
  echo "==> [aarch64] $(wc -l <build-aarch64/tables-aarch64.txt) table digests identical"
}

# Each entry is one build with its own directory, run in this order.
BUILDS=(release_build sanitizer_build clang_sanitizer_build aarch64_build)

main() {
  velqa_ensure_packages "${PACKAGES[@]}"
  local build
  for build in "${BUILDS[@]}"; do
    "$build"
  done
  echo "==> test.sh: all builds and tests passed"
}

main "$@"
