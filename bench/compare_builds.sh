#!/usr/bin/env bash
# CPU time of the benchmarks two builds share, in one run: the two velqa_bench
# programs run alternately ROUNDS times (default 5) and each benchmark's
# median CPU time per iteration is compared (new / old; below 1 is faster).
#
#   bench/compare_builds.sh [-n ROUNDS] [-f FILTER] OLD_BENCH NEW_BENCH
#
# FILTER is a Google Benchmark regular expression (default: every benchmark).
set -euo pipefail

rounds=5
filter=.
while getopts "n:f:" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    f) filter=$OPTARG ;;
    *) echo "usage: $0 [-n ROUNDS] [-f FILTER] OLD_BENCH NEW_BENCH" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 [-n ROUNDS] [-f FILTER] OLD_BENCH NEW_BENCH (two built velqa_bench programs)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((i = 0; i < rounds; i++)); do
  for side in old new; do
    bin=$1
    [ "$side" = new ] && bin=$2
    "$bin" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
      awk -F, -v side="$side" 'NR > 1 && $1 !~ /^"?name/ { gsub(/"/, "", $1); print side, $1, $4, $5 }' \
      >>"$work/times"
  done
done
echo "old: $1"
echo "new: $2"
echo "$rounds rounds, alternating; median CPU time per iteration"
python3 - "$work/times" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    side, name, cpu, unit = line.split()
    times.setdefault(name, {"unit": unit}).setdefault(side, []).append(float(cpu))
print(f"  {'benchmark':44} {'old':>11} {'new':>11} {'unit':>4} {'new/old':>8}")
for name, sides in times.items():
    old = statistics.median(sides["old"]) if "old" in sides else None
    new = statistics.median(sides["new"]) if "new" in sides else None
    fmt = lambda v: f"{v:11.1f}" if v is not None else f"{'-':>11}"
    ratio = f"{new / old:8.3f}" if old and new else f"{'-':>8}"
    print(f"  {name:44} {fmt(old)} {fmt(new)} {sides['unit']:>4} {ratio}")
PY
