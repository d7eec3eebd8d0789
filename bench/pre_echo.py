#!/usr/bin/env python3
"""Pre-echo measure: coding error in the 10 ms before each attack.

    pre_echo.py REF.wav DECODED.wav [DECODED.wav ...]

Attacks are found in the reference (both channels summed): 2.5 ms blocks of
the first difference whose energy is at least 10 times the mean of the 20 ms
before and above a floor, at least 50 ms apart. Each decoded file is aligned
to the reference (envelope, then sample cross-correlation) and, for every
attack, the error energy of the 10 ms before it is taken relative to the
signal energy there. Prints per file the mean of those ratios in dB (lower is
better), the share of attacks whose error is above the signal, and the delay.
"""
import math
import struct
import sys
import wave


def read(path):
    with wave.open(path, "rb") as w:
        ch, rate, n = w.getnchannels(), w.getframerate(), w.getnframes()
        data = struct.unpack("<%dh" % (n * ch), w.readframes(n))
    mono = [sum(data[i * ch:(i + 1) * ch]) / ch for i in range(n)]
    return mono, rate


def attacks(x, rate):
    blk = max(1, int(rate * 0.0025))
    hist = 8  # blocks of 2.5 ms: 20 ms
    energies = []
    for b in range(len(x) // blk):
        s = 0.0
        for i in range(b * blk + 1, (b + 1) * blk):
            d = x[i] - x[i - 1]
            s += d * d
        energies.append(s)
    floor = blk * 200.0 ** 2
    found, last = [], -10 ** 9
    for b in range(hist, len(energies)):
        past = sum(energies[b - hist:b]) / hist
        t = b * blk
        if energies[b] > floor and energies[b] > 10.0 * past and t - last > rate * 0.05:
            found.append(t)
            last = t
    return found


def envelope(x, blk):
    return [sum(abs(v) for v in x[i:i + blk]) for i in range(0, len(x) - blk, blk)]


def align(ref, dec, max_delay):
    blk = 32
    er, ed = envelope(ref, blk), envelope(dec, blk)
    best, best_d = -1.0, 0
    for d in range(0, max_delay // blk + 1):
        s = sum(er[i] * ed[i + d] for i in range(0, min(len(er), len(ed) - d), 4))
        if s > best:
            best, best_d = s, d
    coarse = best_d * blk
    seg = range(len(ref) // 3, len(ref) // 3 + 20000, 2)
    best, best_d = -1e300, coarse
    for d in range(max(0, coarse - blk), coarse + blk + 1):
        s = sum(ref[i] * dec[i + d] for i in seg if i + d < len(dec))
        if s > best:
            best, best_d = s, d
    return best_d


def main():
    ref, rate = read(sys.argv[1])
    onsets = attacks(ref, rate)
    span = int(rate * 0.010)
    print("%d attacks in %s" % (len(onsets), sys.argv[1]))
    print("%-28s %10s %12s %6s" % ("decoded", "pre-echo", "err>signal", "delay"))
    for path in sys.argv[2:]:
        dec, _ = read(path)
        d = align(ref, dec, 2400)
        ratios, loud = [], 0
        for t in onsets:
            if t < span or t + d >= len(dec):
                continue
            e_err = e_sig = 0.0
            for i in range(t - span, t):
                e_err += (dec[i + d] - ref[i]) ** 2
                e_sig += ref[i] ** 2
            r = 10.0 * math.log10((e_err + 1.0) / (e_sig + 1.0))
            ratios.append(r)
            loud += r > 0.0
        mean = sum(ratios) / max(1, len(ratios))
        print("%-28s %8.2f dB %10.0f %% %6d" % (path.split("/")[-1], mean,
                                               100.0 * loud / max(1, len(ratios)), d))


main()
