#!/usr/bin/env python3
"""Writes a short music-like PCM WAV file: a chord progression with bass,
a lead line and soft noise hits, 16-bit, at the rate and channel count asked.

Standard library only, deterministic (the noise has a fixed seed).

    python3 tools/make_sample_wav.py out/sample.wav [--seconds 3] [--rate 44100] [--channels 2]
"""
import argparse
import math
import random
import struct
import wave

A4 = 440.0


def note_hz(semitones_from_a4):
    return A4 * 2.0 ** (semitones_from_a4 / 12.0)


# C major, G major, A minor, F major; semitones relative to A4.
CHORDS = [(-9, -5, -2), (-14, -10, -7), (-12, -9, -5), (-16, -12, -9)]
BASS = [-33, -38, -36, -40]
LEAD = [3, 7, 10, 7, 5, 2, 3, 0]


def envelope(t, length, attack=0.02, release=0.12):
    if t < attack:
        return t / attack
    if t > length - release:
        return max(0.0, (length - t) / release)
    return 1.0 - 0.3 * (t - attack) / max(length, 1e-9)


def tone(freq, t, harmonics=(1.0, 0.5, 0.25, 0.12)):
    return sum(a * math.sin(2 * math.pi * freq * (k + 1) * t) for k, a in enumerate(harmonics))


def render(seconds, rate, channels):
    rng = random.Random(1)
    bar = 0.75
    beat = bar / 4
    total = int(seconds * rate)
    frames = bytearray()
    for n in range(total):
        t = n / rate
        bar_index = int(t / bar) % len(CHORDS)
        t_bar = t % bar
        chord = sum(tone(note_hz(s), t) for s in CHORDS[bar_index]) * envelope(t_bar, bar) * 0.11
        bass = tone(note_hz(BASS[bar_index]), t, (1.0, 0.3)) * envelope(t_bar, bar) * 0.22
        lead_index = int(t / (bar / 2)) % len(LEAD)
        t_lead = t % (bar / 2)
        vibrato = 1.0 + 0.004 * math.sin(2 * math.pi * 5.5 * t)
        lead = tone(note_hz(LEAD[lead_index]) * vibrato, t, (1.0, 0.2, 0.1)) * envelope(t_lead, bar / 2) * 0.16
        t_beat = t % beat
        hit = (rng.random() * 2 - 1) * math.exp(-t_beat * 60) * 0.08
        left = chord * 0.9 + bass + lead * 0.7 + hit * 0.6
        right = chord * 1.1 + bass + lead * 1.3 + hit * 1.4
        samples = [left, right] if channels == 2 else [0.5 * (left + right)]
        for s in samples:
            frames += struct.pack("<h", max(-32768, min(32767, int(round(s * 32767 * 0.8)))))
    return bytes(frames)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--channels", type=int, choices=(1, 2), default=2)
    args = parser.parse_args()
    with wave.open(args.output, "wb") as w:
        w.setnchannels(args.channels)
        w.setsampwidth(2)
        w.setframerate(args.rate)
        w.writeframes(render(args.seconds, args.rate, args.channels))


if __name__ == "__main__":
    main()
