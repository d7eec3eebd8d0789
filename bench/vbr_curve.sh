#!/usr/bin/env bash
# Variable bitrate, measured: grade against mean bitrate for lame -V 0/2/4/6/8,
# velqa --vbr 0..9 and velqa --quality at constant bitrates 96..320 kbit/s,
# over every clip of shared/audio, and the speed of velqa --vbr 2 against
# lame -V 2 on the clips joined.
#
#   bench/vbr_curve.sh [-b VELQA_BINARY] [-o OUTDIR] [-j JOBS] [-r]
#
# Prints one row per setting: mean bitrate over the clips (bytes x 8 /
# duration, the tag frame included), mean ODG and the worst clip; then the
# interpolated grades of velqa's VBR curve at lame's mean bitrates, each
# clip's mean bitrate at --abr 96..192 against the target, and the speed
# line. Needs the PEAQ tool (shared/tools/peaq/build.sh), lame and
# ffprobe. Per-clip figures land in OUTDIR/table.tsv (default: a temporary
# folder, removed at the end). JOBS: parallel PEAQ runs (default 4). -r
# prints the rows again from an OUTDIR of an earlier run, coding nothing.
# PEAQ_MODEL=advanced grades with the advanced model (odg.sh).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
repo=$(cd "$here/.." && pwd)
velqa=$repo/build/velqa
out=""
jobs=4
report_only=0
while getopts "b:o:j:r" opt; do
  case $opt in
    b) velqa=$(cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG") ;;
    o) out=$OPTARG ;;
    j) jobs=$OPTARG ;;
    r) report_only=1 ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
peaq=$repo/../../shared/tools/peaq
[ -d "$peaq" ] || peaq=/work/shared/tools/peaq
clips=$(cd "$peaq/../../audio" && pwd)
keep=1
if [ -z "$out" ]; then out=$(mktemp -d); keep=0; fi
mkdir -p "$out"

settings=()
for v in 0 2 4 6 8; do settings+=("lame-V$v|lame --silent -V $v \"\$IN\" \"\$OUT\""); done
for q in 0 1 2 3 4 5 6 7 8 9; do settings+=("velqa-vbr$q|'$velqa' --quiet --vbr=$q \"\$IN\" \"\$OUT\""); done
for b in 96 128 160 192 256 320; do
  settings+=("velqa-cbr$b|'$velqa' --quiet --quality --bitrate $b \"\$IN\" \"\$OUT\"")
done
[ "$report_only" = 1 ] || QC_JOBS=$jobs "$peaq/odg-curve.sh" "$out" "${settings[@]}" >"$out/odg.txt"

# Mean bitrate of each setting from its coded files (odg-curve.sh keeps them
# as NAME.CLIP.mpa), and the rows.
python3 - "$out" "$clips" <<'PY'
import glob, os, subprocess, sys, wave
out, clips = sys.argv[1], sys.argv[2]
grades = {}
for line in open(os.path.join(out, "table.tsv")):
    name, clip, odg = line.rstrip("\n").split("\t")
    if odg != "NA":
        grades.setdefault(name, {})[clip] = float(odg)
def duration(clip):
    with wave.open(os.path.join(clips, clip + ".wav")) as w:
        return w.getnframes() / w.getframerate()
rows = {}
for name, g in grades.items():
    rates = [os.path.getsize(os.path.join(out, f"{name}.{c}.mpa")) * 8 / duration(c) / 1000 for c in g]
    worst = min(g, key=g.get)
    rows[name] = (sum(rates) / len(rates), sum(g.values()) / len(g), g[worst], worst, len(g))
order = [f"lame-V{v}" for v in (0, 2, 4, 6, 8)] + [f"velqa-vbr{q}" for q in range(10)] + \
        [f"velqa-cbr{b}" for b in (96, 128, 160, 192, 256, 320)]
print(f"{'setting':14} {'kbit/s':>7} {'mean ODG':>9} {'worst':>7}  worst clip")
for name in order:
    if name in rows:
        r = rows[name]
        print(f"{name:14} {r[0]:7.1f} {r[1]:9.3f} {r[2]:7.3f}  {r[3]} (n={r[4]})")
def curve(prefix):
    pts = sorted((r[0], r[1]) for n, r in rows.items() if n.startswith(prefix))
    return pts
def at(pts, x):
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        if x0 <= x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return None
vbr, cbr = curve("velqa-vbr"), curve("velqa-cbr")
print("\nat lame's mean bitrates: velqa VBR (interpolated) - lame, velqa VBR - velqa CBR")
for v in (0, 2, 4, 6, 8):
    n = f"lame-V{v}"
    if n not in rows:
        continue
    x, y = rows[n][0], rows[n][1]
    a, c = at(vbr, x), at(cbr, x)
    fa = "   n/a" if a is None else f"{a - y:+6.3f}"
    fc = "   n/a" if a is None or c is None else f"{a - c:+6.3f}"
    print(f"{n:8} {x:6.1f} kbit/s  vs lame {fa}  vs CBR {fc}")
print("\nper clip: velqa's level nearest in mean bitrate against each lame level")
for v in (0, 2, 4, 6, 8):
    n = f"lame-V{v}"
    if n not in rows:
        continue
    near = min((q for q in range(10) if f"velqa-vbr{q}" in rows),
               key=lambda q: abs(rows[f"velqa-vbr{q}"][0] - rows[n][0]))
    mine = grades[f"velqa-vbr{near}"]
    d = {c: mine[c] - grades[n][c] for c in grades[n] if c in mine}
    worst = min(d, key=d.get)
    print(f"{n:8} vs --vbr {near}: worst clip {d[worst]:+6.3f} ({worst})")
levels = [rows.get(f"velqa-vbr{q}") for q in range(10)]
mono = all(a and b and a[0] >= b[0] and a[1] >= b[1] for a, b in zip(levels, levels[1:]))
print("\nlevels monotone (bitrate and mean grade fall with each level):", "yes" if mono else "NO")
PY

[ "$report_only" = 0 ] || exit 0
# Average bitrate: each clip's mean bitrate (file bytes x 8 / duration)
# against the target, the worst clip of each target.
echo
echo "average bitrate: each clip's mean against the target (worst clip)"
for n in 96 128 160 192; do
  for f in "$clips"/*.wav; do
    "$velqa" --quiet --abr "$n" "$f" "$out/abr.mp3"
    printf '%s\t%s\t%s\n' "$n" "$(basename "$f" .wav)" "$(stat -c %s "$out/abr.mp3")"
  done
done | python3 -c '
import sys, wave
rows = {}
for line in sys.stdin:
    n, clip, size = line.split()
    with wave.open(sys.argv[1] + "/" + clip + ".wav") as w:
        seconds = w.getnframes() / w.getframerate()
    rows.setdefault(int(n), []).append((int(size) * 8 / seconds / 1000 / int(n) - 1, clip))
for n, r in rows.items():
    worst = max(r, key=lambda x: abs(x[0]))
    print(f"--abr {n:3}: " + " ".join(f"{100 * d:+5.1f}%" for d, _ in r) + f"  worst {worst[1]}")
' "$clips"
# Speed: the clips of one format joined, each encoder three times, the best
# time of each.
joined=$out/joined.wav
join_wavs "$joined" "$clips"/*44k_stereo*.wav
best() {
  local best=999999
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    best=$(python3 -c "print(min($best, $t1 - $t0))")
  done
  echo "$best"
}
tv=$(best "$velqa" --quiet --vbr=2 "$joined" "$out/speed-velqa.mp3")
tl=$(best lame --silent -V 2 "$joined" "$out/speed-lame.mp3")
python3 -c "print(f'speed: velqa --vbr=2 {$tv:.3f} s, lame -V 2 {$tl:.3f} s: velqa {$tl / $tv:.1f}x as fast')"
[ "$keep" = 1 ] || rm -rf "$out"
