#!/usr/bin/env python3
"""Reference arithmetic of the version-3 predictors, written from their
description, with single precision emulated exactly (every binary32 operation
is done in binary64 and rounded once, which is exact for +, -, * and /).

A history is fed with pseudo-random samples (not with predictions, so only the
predictor is under test); before every new sample the predictor is updated and
its coefficients printed.

    predictor_peer.py channel <seed> <samples> <scale>
        one line per update: 11 coefficients of row 11 as 8 hex digits
    predictor_peer.py quad <seed> <samples> <scale>
        one line per update: 3 coefficients of row 3

The samples are (LCG value / 2^31 - 1) * scale, in binary32; with a scale of 0
the history stays at zero. The history starts as a reset leaves it: the channel
with 12 seeds (s - 128) / 128 from the same generator, the quad with 4 zeros.
"""

import math
import struct
import sys


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def hex32(x):
    return '%08x' % struct.unpack('<I', struct.pack('<f', x))[0]


class Lcg:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state


def taper_row(r):
    row = []
    for c in range(32):
        if c < r:
            n = c
        elif c >= 32 - r:
            n = 31 - c
        else:
            row.append(1.0)
            continue
        row.append(f32(0.54 - 0.46 * math.cos((2.0 * math.pi * n) / (2 * r - 1))))
    return row


FLOOR = f32(2.0 ** -114)


def levinson(r, order):
    coef = [[0.0] * (order + 1) for _ in range(order + 1)]
    e = r[0]
    for m in range(1, order + 1):
        acc = 0.0
        for j in range(1, m):
            acc = f32(acc + f32(coef[m - 1][j] * r[m - j]))
        q = f32(1.0 / (e if e > FLOOR else FLOOR))
        k = f32(f32(r[m] - acc) * q)
        for j in range(1, m):
            coef[m][j] = f32(coef[m - 1][j] - f32(k * coef[m - 1][m - j]))
        coef[m][m] = k
        e = f32(f32(1.0 - f32(k * k)) * e)
    return coef


class ChannelPredictor:
    """Order 11 over 320 samples; taper row 8 on 8 samples at each end."""

    def __init__(self):
        self.taper = taper_row(8)
        self.win = [0.0] * 360  # index i + 16 holds window entry i

    def w(self, i):
        return self.win[i + 16]

    def update(self, hist):
        n = min(hist['count'], 320)
        if n < 320:
            hist['rebuild'] = True
        if hist['rebuild']:
            for i in range(320 - n):
                self.win[i + 16] = 0.0
            oldest = (hist['write'] - n + 320) % 320
            for k in range(n):
                self.win[320 - n + k + 16] = hist['samples'][(oldest + k) % 320]
        else:
            s = hist['write']
            for i in list(range(0, 21)) + list(range(296, 320)):
                self.win[i + 16] = hist['samples'][(s + i) % 320]
        for c in range(8):
            self.win[320 - n + c + 16] = f32(self.win[320 - n + c + 16] * self.taper[c])
        for c in range(8):
            self.win[312 + c + 16] = f32(self.win[312 + c + 16] * self.taper[24 + c])

        def lane_sum(lag, m, g, positions):
            lanes = [0.0, 0.0, 0.0, 0.0]
            for i in positions:
                lanes[i % 4] = f32(lanes[i % 4] + f32(self.w(i - m) * self.w(i + 4 * g)))
            return f32(f32(f32(lanes[0] + lanes[1]) + lanes[2]) + lanes[3])

        r = [0.0] * 12
        for g in range(3):
            for m in range(4):
                lag = 4 * g + m
                if n < 320:
                    r[lag] = lane_sum(lag, m, g, range(0, 320 - 4 * g))
                    continue
                if hist['rebuild']:
                    hist['lagsums'][lag] = lane_sum(lag, m, g, range(12, 308 - 4 * g))
                # Head first, then tail, lane by lane: within each lane the head
                # positions come before the tail positions.
                edge = lane_sum(lag, m, g, list(range(0, 12)) + list(range(308 - 4 * g, 320 - 4 * g)))
                r[lag] = f32(f32(hist['lagsums'][lag]) + edge)
                d = f32(f32(self.w(308 - lag) * self.w(308)) - f32(self.w(12 - m) * self.w(12 + 4 * g)))
                hist['lagsums'][lag] = hist['lagsums'][lag] + d  # binary64
        if n == 320:
            hist['rebuild'] = False
        return levinson(r, 11)[11][1:12]


class QuadPredictor:
    """Order 3 over 32 samples; taper row 4 on 4 samples at each end."""

    def __init__(self):
        self.taper = taper_row(4)

    def update(self, hist):
        n = min(hist['count'], 32)
        win = [0.0] * (16 + 32 + 24)
        for k in range(n):
            win[16 + 32 - n + k] = hist['samples'][(hist['write'] - n + k) & 31]
        for k in range(4):
            win[16 + 32 - n + k] = f32(win[16 + 32 - n + k] * self.taper[k])
        for k in range(4):
            win[16 + 28 + k] = f32(win[16 + 28 + k] * self.taper[28 + k])
        r = []
        for lag in range(4):
            parts = [0.0] * 4
            for j in range(32):
                parts[j % 4] = f32(parts[j % 4] + f32(win[16 + j] * win[16 + j - lag]))
            r.append(f32(f32(f32(parts[0] + parts[1]) + parts[2]) + parts[3]))
        return levinson(r, 3)[3][1:4]


def main():
    kind, seed, count, scale = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    rng = Lcg(seed)
    scale = f32(scale)

    def sample():
        return f32(f32(rng.next() / 2147483648.0 - 1.0) * scale)

    out = []
    if kind == 'channel':
        hist = {'samples': [0.0] * 320, 'write': 12, 'count': 12, 'rebuild': False, 'lagsums': [0.0] * 12}
        for k in range(12):
            hist['samples'][k] = f32((rng.next() >> 24) - 128) / 128.0
        predictor = ChannelPredictor()
        period = 320
    else:
        hist = {'samples': [0.0] * 32, 'write': 4, 'count': 4}
        predictor = QuadPredictor()
        period = 32
    for _ in range(count):
        coefficients = predictor.update(hist)
        out.append(' '.join(hex32(c) for c in coefficients))
        hist['samples'][hist['write']] = sample()
        hist['write'] = (hist['write'] + 1) % period
        hist['count'] += 1
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
