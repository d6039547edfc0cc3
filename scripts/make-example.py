#!/usr/bin/env python3
"""Writes the bundled example: a 16 s drum-and-bass-line groove at 124 BPM.

Kick on beats 1 and 3, snare on 2 and 4, hi-hats on every eighth, and a plucked
bass line on eighths. Mono, 22050 Hz, 16-bit WAV; deterministic (fixed seed).
"""
import math
import random
import struct
import sys
import wave

RATE = 22050
BPM = 124
SECONDS = 16
OUT = sys.argv[1] if len(sys.argv) > 1 else "resources/example-groove [bpm=124].wav"

random.seed(124)
n = RATE * SECONDS
mix = [0.0] * n
beat = 60.0 / BPM


def add(at, length, voice):
    start = int(round(at * RATE))
    for i in range(int(length * RATE)):
        if start + i >= n:
            break
        mix[start + i] += voice(i / RATE)


def kick(t):
    f = 45 + 100 * math.exp(-t * 35)
    return 0.8 * math.exp(-t * 10) * math.sin(2 * math.pi * f * t)


def snare(t):
    return math.exp(-t * 22) * (0.25 * math.sin(2 * math.pi * 180 * t) + 0.45 * random.uniform(-1, 1))


def hat(t):
    return 0.12 * math.exp(-t * 80) * random.uniform(-1, 1)


def bass(freq):
    def voice(t):
        env = math.exp(-t * 6) * min(1.0, t * 400)
        return 0.35 * env * (math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t))
    return voice


line = [55.0, 55.0, 65.41, 55.0, 73.42, 65.41, 55.0, 49.0]  # A1 A1 C2 A1 D2 C2 A1 G1
k = 0
while k * beat < SECONDS:
    at = k * beat
    add(at, 0.3, kick if k % 2 == 0 else snare)
    for half in (0, 1):
        add(at + half * beat / 2, 0.06, hat)
        add(at + half * beat / 2, beat / 2 * 0.9, bass(line[(2 * k + half) % len(line)]))
    k += 1

peak = max(abs(v) for v in mix)
with wave.open(OUT, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(RATE)
    w.writeframes(b"".join(struct.pack("<h", int(32000 * v / peak)) for v in mix))
