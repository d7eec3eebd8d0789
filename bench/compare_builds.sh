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
  "$1" --benchmark_filter="$filter" --benchmark_format=json >"$work/old.$i.json" 2>/dev/null
  "$2" --benchmark_filter="$filter" --benchmark_format=json >"$work/new.$i.json" 2>/dev/null
done
echo "old: $1"
echo "new: $2"
echo "$rounds rounds, alternating; median CPU time per iteration"
python3 - "$work" <<'PY'
import glob, json, os, statistics, sys
times, units = {}, {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    side = os.path.basename(path).split(".")[0]
    for b in json.load(open(path))["benchmarks"]:
        times.setdefault(b["name"], {}).setdefault(side, []).append(b["cpu_time"])
        units[b["name"]] = b["time_unit"]
print(f"  {'benchmark':44} {'old':>11} {'new':>11} {'unit':>4} {'new/old':>8}")
for name, sides in times.items():
    old = statistics.median(sides["old"]) if "old" in sides else None
    new = statistics.median(sides["new"]) if "new" in sides else None
    fmt = lambda v: f"{v:11.2f}" if v is not None else f"{'-':>11}"
    ratio = f"{new / old:8.3f}" if old and new else f"{'-':>8}"
    print(f"  {name:44} {fmt(old)} {fmt(new)} {units[name]:>4} {ratio}")
PY
