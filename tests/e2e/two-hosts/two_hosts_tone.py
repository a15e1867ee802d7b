#!/usr/bin/env python3
"""The tone in a recording of raw 16 kHz mono signed 16-bit audio.

    two_hosts_tone.py FILE

Prints the strongest frequency between 100 and 4,000 Hz of the recording's last half second (to 1 Hz), its
share of the half second's power, and the half second's RMS level, as "HERTZ SHARE RMS"; exits 1 when the
file holds less than half a second. A pure tone's share is near 1, noise's or silence's near 0.
"""
import math
import struct
import sys

RATE = 16000
FRAMES = RATE // 2


def power(samples, hertz):
    # Goertzel: the power of one frequency, normalised so that a full-scale sine gives about 1/4.
    w = 2 * math.pi * hertz / RATE
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(samples) ** 2)


def main():
    data = open(sys.argv[1], 'rb').read()
    count = len(data) // 2
    if count < FRAMES:
        print(f'only {count} samples', file=sys.stderr)
        return 1
    samples = [v / 32768 for v in struct.unpack(f'<{FRAMES}h', data[2 * (count - FRAMES):2 * count])]
    # Windowed, so that a tone between the scan's steps does not leak into its neighbours.
    windowed = [v * (0.5 - 0.5 * math.cos(2 * math.pi * i / (FRAMES - 1))) for i, v in enumerate(samples)]
    best = max(range(100, 4001, 10), key=lambda f: power(windowed, f))
    best = max(range(best - 10, best + 11), key=lambda f: power(windowed, f))
    mean_square = sum(v * v for v in samples) / FRAMES
    # A sine of amplitude A has mean square A²/2 and (unwindowed) tone power A²/4.
    share = 2 * power(samples, best) / mean_square if mean_square > 0 else 0.0
    print(f'{best} {min(share, 1.0):.3f} {math.sqrt(mean_square):.4f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
