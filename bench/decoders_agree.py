#!/usr/bin/env python3
"""SNR in dB of each decoded WAV against the first one (best alignment of
+-1200 samples, first channel), for checking that decoders agree.

    decoders_agree.py FIRST.wav OTHER.wav [OTHER.wav ...]
"""
import math
import struct
import sys
import wave


def read(path):
    with wave.open(path, "rb") as w:
        ch, n = w.getnchannels(), w.getnframes()
        data = struct.unpack("<%dh" % (n * ch), w.readframes(n))
    return data[0::ch]


def snr(a, b):
    seg = range(len(a) // 4, len(a) // 4 + min(30000, len(a) // 2))
    best = None
    for d in range(-1200, 1201):
        if seg[-1] + d >= len(b) or seg[0] + d < 0:
            continue
        s = sum(a[i] * b[i + d] for i in seg[::16])
        if best is None or s > best[0]:
            best = (s, d)
    d = best[1]
    sig = err = 0.0
    for i in range(max(0, -d), min(len(a), len(b) - d)):
        sig += a[i] * a[i]
        err += (a[i] - b[i + d]) ** 2
    return 10.0 * math.log10((sig + 1.0) / (err + 1.0)), d


first = read(sys.argv[1])
for path in sys.argv[2:]:
    value, d = snr(first, read(path))
    print("%-40s SNR %6.1f dB against %s (shift %d)" % (path.split("/")[-1], value,
                                                        sys.argv[1].split("/")[-1], d))
