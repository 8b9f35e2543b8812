#!/usr/bin/env python3
"""Checks that the demo's system track holds the remote voice only.

The microphone track of the demo on a private sound server holds the local
voice alone. The envelopes (RMS per 50 ms) of system.wav and mic.wav are
correlated at every lag within a second; if the system track carried the
local voice too, the best correlation would be high. Exit status 1 when it
is 0.3 or more, or when either track holds no speech.

    tests/readme/demo_voices.py [DIR]      (default build/demo)
"""
import array
import math
import struct
import sys

WINDOW_S = 0.05
MAX_LAG_S = 1.0


def read_float_wav(path):
    """Samples (channels averaged) and rate of a 32-bit float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    at, channels, rate, samples = 12, 1, 48000, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            channels, rate = struct.unpack("<HI", body[2:8])
        elif tag == b"data":
            samples = array.array("f")
            samples.frombytes(body[:len(body) - len(body) % 4])
        at += 8 + size + (size & 1)
    if samples is None:
        raise SystemExit(f"{path}: no data")
    mono = [sum(samples[i:i + channels]) / channels for i in range(0, len(samples), channels)]
    return mono, rate


def envelope(samples, rate):
    n = int(rate * WINDOW_S)
    return [math.sqrt(sum(s * s for s in samples[i:i + n]) / n)
            for i in range(0, len(samples) - n + 1, n)]


def correlation(a, b):
    n = min(len(a), len(b))
    if n < 2:
        return 0.0
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    return cov / math.sqrt(va * vb) if va > 0 and vb > 0 else 0.0


def best_correlation(a, b):
    lags = int(MAX_LAG_S / WINDOW_S)
    best = -1.0
    for lag in range(-lags, lags + 1):
        best = max(best, correlation(a[lag:], b) if lag >= 0 else correlation(a, b[-lag:]))
    return best


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/demo"
    system = envelope(*read_float_wav(f"{folder}/system.wav"))
    local = envelope(*read_float_wav(f"{folder}/mic.wav"))
    for name, env in (("system.wav", system), ("mic.wav", local)):
        if not env or max(env) < 0.01:
            print(f"{name} holds no speech")
            return 1
    r = best_correlation(system, local)
    print(f"envelope correlation of system.wav with the local voice (mic.wav): {r:.3f}")
    return 0 if r < 0.3 else 1


if __name__ == "__main__":
    sys.exit(main())
