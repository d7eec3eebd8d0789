#!/usr/bin/env bash
# Runs the libFuzzer harnesses for a given number of seconds each:
#   tools/fuzz.sh SECONDS [engine|wav_header ...]
# Builds them with clang into build-fuzz/ (skips with a message when clang++
# is missing). New inputs go to build-fuzz/corpus-<target>/, seeded from
# tools/fuzz/corpus/<target>/; crashes are written to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(engine wav_header)
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzzers not built" >&2
  exit 0
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQA_FUZZ=ON -DVELQA_BUILD_TESTS=OFF -DVELQA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2 --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus-$t
  mkdir -p "$corpus"
  cp -n tools/fuzz/corpus/$t/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$t for ${seconds}s"
  dict=()
  [ -f tools/fuzz/$t.dict ] && dict=(-dict=tools/fuzz/$t.dict)
  build-fuzz/fuzz_$t -max_total_time="$seconds" -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix=build-fuzz/crash-$t- "$corpus" 2>&1 | grep -E '^(#|stat::|==|INFO: Done|SUMMARY)' | tail -8
done
