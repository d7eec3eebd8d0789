#!/usr/bin/env bash
# What PEAQ's grade is made of: the eleven model output variables (MOVs) of
# the basic model for each coded stream of one reference, the distorted
# frames behind ADBB, and how far each MOV moves the grade.
#
#   bench/peaq_movs.sh REF.wav CODED [CODED ...]
#
# The first CODED is the one examined: for every MOV the table gives the
# grade it would get with that one MOV taken from each other stream (the
# basic model's network, ITU-R BS.1387 weights). ADB frames: frames whose
# detection probability exceeds 0.5, with the sum of their steps above
# threshold by ear-model band (11 groups of 10 bands, 80 Hz to 18 kHz).
#
# Needs the PEAQ tool built by shared/tools/peaq/build.sh (its source tree
# under /tmp/peaq/src); builds from it, once, a copy that prints the MOVs and
# the ADB counts (PEAQ_DIAG, default /tmp/peaq-diag). Measures nothing of
# its own: the grades are those of odg.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
odg=$here/../../shared/tools/peaq/odg.sh
src=/tmp/peaq/src/gstpeaq
diag=${PEAQ_DIAG:-/tmp/peaq-diag}
[ $# -ge 2 ] || { sed -n '6p' "$0" >&2; exit 2; }
[ -d "$src/src" ] || { echo "PEAQ source missing: run shared/tools/peaq/build.sh" >&2; exit 1; }

if [ ! -x "$diag/bin/peaq" ]; then
  rm -rf "$diag" && mkdir -p "$diag/bin" "$diag/lib/gstreamer-1.0"
  cp -r "$src" "$diag/gstpeaq"
  python3 - "$diag/gstpeaq/src" <<'PY'
import sys
d = sys.argv[1]
p = d + '/peaq.c'; s = open(p).read()
s = s.replace('"console_output", FALSE', '"console_output", TRUE'); open(p, 'w').write(s)
p = d + '/movs.c'; s = open(p).read()
s = '#include <stdio.h>\n#include <stdlib.h>\n' + s
s = s.replace('''void
peaq_mov_prob_detect''', '''static double adb_steps[128]; static long adb_frames, adb_distorted; static int adb_hooked;
static void adb_report (void) {
  const char *f = getenv ("PEAQ_ADB"); FILE *o; int i;
  if (!f || !(o = fopen (f, "w"))) return;
  fprintf (o, "%ld %ld", adb_frames, adb_distorted);
  for (i = 0; i < 128; i++) fprintf (o, " %f", adb_steps[i]);
  fprintf (o, "\\n"); fclose (o);
}
void
peaq_mov_prob_detect''', 1)
s = s.replace('''  gdouble binaural_detection_steps = 0.;''', '''  gdouble binaural_detection_steps = 0.;
  gdouble band_steps[128] = {0};
  if (!adb_hooked) { adb_hooked = 1; atexit (adb_report); }''', 1)
s = s.replace('''    binaural_detection_steps += detection_steps;''', '''    binaural_detection_steps += detection_steps;
    if (i < 128) band_steps[i] = detection_steps;''', 1)
s = s.replace('''  if (binaural_detection_probability > 0.5) {''', '''  adb_frames++;
  if (binaural_detection_probability > 0.5) {
    adb_distorted++;
    for (i = 0; i < band_count && i < 128; i++) adb_steps[i] += band_steps[i];''', 1)
open(p, 'w').write(s)
PY
  make -C "$diag/gstpeaq/src" >"$diag/build.log" 2>&1 || { tail -20 "$diag/build.log"; exit 1; }
  cp "$diag/gstpeaq/src/.libs/peaq" "$diag/bin/peaq" 2>/dev/null || cp "$diag/gstpeaq/src/peaq" "$diag/bin/peaq"
  cp -L "$diag/gstpeaq/src/.libs/libgstpeaq.so" "$diag/lib/gstreamer-1.0/"
fi

ref=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
k=0
for coded in "$@"; do
  k=$((k + 1))
  PEAQ_BIN=$diag/bin/peaq PEAQ_ADB=$work/$k.adb QUALITY_KEEP=1 "$odg" "$ref" "$coded" 2>"$work/$k.log" >/dev/null ||
    { cat "$work/$k.log" >&2; exit 1; }
  kept=$(sed -n 's/.*temporary files kept in //p' "$work/$k.log")
  cp "$kept/peaq.out" "$work/$k.out" && rm -rf "$kept"
done

python3 - "$work" "$@" <<'PY'
import math, os, re, sys
work, names = sys.argv[1], sys.argv[2:]
# Basic model network of ITU-R BS.1387 (as in the PEAQ tool's nn.c).
amin = [393.916656, 361.965332, -24.045116, 1.110661, -0.206623, 0.074318, 1.113683,
        0.950345, 0.029985, 0.000101, 0.0]
amax = [921, 881.131226, 16.212030, 107.137772, 2.886017, 13.933351, 63.257874,
        1145.018555, 14.819740, 1.0, 1.0]
wx = [[-0.502657, 0.436333, 1.219602], [4.307481, 3.246017, 1.123743],
      [4.984241, -2.211189, -0.192096], [0.051056, -1.762424, 4.331315],
      [2.321580, 1.789971, -0.754560], [-5.303901, -3.452257, -10.814982],
      [2.730991, -6.111805, 1.519223], [0.624950, -1.331523, -5.955151],
      [3.102889, 0.871260, -5.922878], [-1.051468, -0.939882, -0.142913],
      [-1.804679, -0.503610, -0.620456]]
wxb, wy, wyb = [-2.518254, 0.654841, -2.207228], [-3.817048, 4.107138, 4.629582], -0.307594
sig = lambda x: 1.0 / (1.0 + math.exp(-x))
def odg(m):
    di = wyb + sum(wy[j] * sig(wxb[j] + sum(wx[i][j] * (m[i] - amin[i]) / (amax[i] - amin[i])
                                            for i in range(11))) for j in range(3))
    return -3.98 + 4.2 * sig(di)
labels = ['BandwidthRefB', 'BandwidthTestB', 'Total NMRB', 'WinModDiff1B', 'ADBB', 'EHSB',
          'AvgModDiff1B', 'AvgModDiff2B', 'RmsNoiseLoudB', 'MFPDB', 'RelDistFramesB']
movs, adb = [], []
for k in range(1, len(names) + 1):
    text = open(f'{work}/{k}.out').read()
    movs.append([float(re.search(re.escape(l) + r':\s*(-?[0-9.eE+]+)', text).group(1)) for l in labels])
    a = open(f'{work}/{k}.adb').read().split()
    steps = [float(v) for v in a[2:]]
    adb.append((int(a[0]), int(a[1]), [sum(steps[10 * g:10 * g + 10]) for g in range(11)]))
# Column labels: the folder when every stream has the same file name.
same = len({os.path.basename(n) for n in names}) == 1
short = [os.path.basename(os.path.dirname(os.path.abspath(n))) if same else os.path.basename(n)
         for n in names]
print('MOV            ' + ''.join(f'{s[-16:]:>17}' for s in short))
for i, l in enumerate(labels):
    print(f'{l:15s}' + ''.join(f'{m[i]:17.3f}' for m in movs))
print(f'{"ODG":15s}' + ''.join(f'{odg(m):17.3f}' for m in movs))
print('\nADB frames (distorted / all) and steps by band group:')
for s, (frames, dist, g) in zip(short, adb):
    print(f'  {s[-16:]:16s} {dist:4d}/{frames:<4d} steps {sum(g):8.2f} |' + ''.join(f' {v:6.1f}' for v in g))
if len(names) > 1:
    print(f'\nGrade of {short[0]} with one MOV taken from another stream (change):')
    print('MOV            ' + ''.join(f'{s[-16:]:>17}' for s in short[1:]))
    for i, l in enumerate(labels):
        row = ''
        for m in movs[1:]:
            x = list(movs[0]); x[i] = m[i]; row += f'{odg(x) - odg(movs[0]):+17.3f}'
        print(f'{l:15s}' + row)
PY
