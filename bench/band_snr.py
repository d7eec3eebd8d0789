#!/usr/bin/python3
"""Decoded signal-to-noise ratio by frequency band, mean over time.

    bench/band_snr.py REF.wav CODED.mp3 [CODED.mp3 ...]

Each stream is decoded with mpg123 (16-bit), aligned to the reference by
cross-correlation, and cut into 1024-sample Hann frames (half overlap); per
band the ratio of reference to error energy is taken in dB in every frame
where the band carries signal and averaged over those frames, so quiet
passages count as much as loud ones. Shows where an encoder puts its noise
across the spectrum; a perceptual coder is not judged by it.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

EDGES = [0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000, 2320,
         2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20000]


def read_wav(path):
    with wave.open(path) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return x.astype(np.float64).reshape(-1, w.getnchannels()) / 32768.0, w.getframerate()


def decode(path):
    fd, out = tempfile.mkstemp(suffix=".wav")
    os.close(fd)
    try:
        subprocess.run(["mpg123", "-q", "--no-gapless", "-e", "s16", "-w", out, path],
                       check=True, stderr=subprocess.DEVNULL)
        return read_wav(out)[0]
    finally:
        os.remove(out)


def aligned(ref, y):
    a, b = ref.sum(1), y.sum(1)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    c = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    lag = int(np.argmax(c[:len(b)]))
    y = y[lag:lag + len(ref)]
    if len(y) < len(ref):
        y = np.vstack([y, np.zeros((len(ref) - len(y), y.shape[1]))])
    return y


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    ref, fs = read_wav(sys.argv[1])
    n = 1024
    window = np.hanning(n)
    freqs = np.fft.rfftfreq(n, 1.0 / fs)
    masks = [(freqs >= lo) & (freqs < hi) for lo, hi in zip(EDGES, EDGES[1:])]
    print("band top (Hz) " + " ".join(f"{e:6d}" for e in EDGES[1:]))
    for path in sys.argv[2:]:
        y = decode(path)
        if y.shape[1] != ref.shape[1]:
            sys.exit(f"{path}: channel count differs from the reference")
        y = aligned(ref, y)
        total = np.zeros(len(masks))
        count = np.zeros(len(masks))
        for c in range(ref.shape[1]):
            for s in range(0, len(ref) - n, n // 2):
                r = np.fft.rfft(ref[s:s + n, c] * window)
                d = np.fft.rfft((y[s:s + n, c] - ref[s:s + n, c]) * window)
                for k, m in enumerate(masks):
                    er = np.sum(np.abs(r[m]) ** 2)
                    if er > 1e-7 * m.sum():
                        total[k] += 10 * np.log10(er / (np.sum(np.abs(d[m]) ** 2) + 1e-20))
                        count[k] += 1
        same = len({os.path.basename(p) for p in sys.argv[2:]}) == 1
        label = os.path.basename(os.path.dirname(os.path.abspath(path)) if same else path)
        print(f"{label[-13:]:13s} " + " ".join(f"{t / max(k, 1):6.1f}" for t, k in zip(total, count)))


if __name__ == "__main__":
    main()
