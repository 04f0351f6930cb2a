#!/usr/bin/python3
"""Independent reference of the version-3 sample decoding: the block
reconstruction of the three channels (prediction guard and clamp, steps,
companding tables, energies, the quad step from the two intervals) and the
post-filter of channels 0 and 1, written from their definitions; the
predictors and the rate control come from the peers beside it
(predictor_peer.py, rate_control_peer.py), the post-filter from
post_filter_peer.py. Single precision is emulated exactly.

Usage:
  v3_reference.py stream <seed> <packets> <bitrate> <split 0|1> <noquad 0|1>
      Encodes tones with a little noise greedily on the reference's own
      decoding state (each code the one that brings the sample nearest its
      target), writes the payloads with the payload writer (2040 samples a
      packet; the first follows a reset whose seeds are all 0x80 and whose
      level and multiplier bytes are 0; below 320 kbit/s a Quendrix+ stream)
      and prints, per packet:
          payload <hex>
          plane<p> <408 values, 8 hex digits each>      for p = 0..4
"""


import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import payload_writer  # noqa: E402
import post_filter_peer  # noqa: E402
import predictor_peer  # noqa: E402
import rate_control_peer  # noqa: E402

f32 = predictor_peer.f32

# Quantiser tables 0 to 7: code width, knee K, growth ratio; levels j for
# j <= K, then K r^(j-K) as a running binary64 product, rounded to binary32.
TABLE_ROWS = [(5, 3, 1.42), (6, 6, 1.175), (7, 13, 1.0775), (8, 29, 1.03475), (9, 65, 1.0156),
              (10, 144, 1.00698), (11, 325, 1.003085), (12, 748, 1.00133725)]


def make_table(bits, knee, ratio):
    levels = [float(j) for j in range(knee)]
    x = float(knee)
    for _ in range(knee, 1 << bits):
        levels.append(x)
        x = x * ratio
    return [f32(v) for v in levels], knee


TABLES = [make_table(*row) for row in TABLE_ROWS]
FLOOR = 2.0 ** -15
CLIP = 1.5


def table_index(br):
    for index, top in enumerate((200, 264, 328, 424, 528, 616, 712)):
        if br < top:
            return index
    return 7


def dequantise(q, step, table):
    levels, knee = table
    a = abs(q)
    if a > knee:
        value = -levels[a] if q < 0 else levels[a]
        interval = f32(f32(levels[a] - levels[a - 1]) * step)
    else:
        value = float(q)
        interval = step
    return f32(value * step), interval


def quantise(x, table, top):
    """The code whose level lies nearest x (in steps), at most `top` in magnitude."""
    levels, knee = table
    a = abs(x)
    if a <= knee + 0.5:
        q = int(a + 0.5)
    else:
        lo, hi = knee, len(levels) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if levels[mid] <= a:
                lo = mid
            else:
                hi = mid
        q = hi if abs(levels[hi] - a) < abs(a - levels[lo]) else lo
    q = min(q, top)
    return -q if x < 0 else q


def guard(p, history):
    l1, l2 = history['last'], history['previous']
    if abs(p) > 3.0:
        t = f32(f32(l1 - l2) + l1)
        if f32(l1 * t) < 0:
            p = 0.0
        elif abs(t) > abs(l1):
            p = l1
        else:
            p = t
    history['previous'] = l1
    p = min(max(p, -CLIP), CLIP)
    history['last'] = p
    return p


class Channel:
    """Channel 0 or 1: history of 320, step state, predictor, post-filter."""

    def __init__(self):
        self.filter = post_filter_peer.PostFilter()

    def reset(self, seeds, level, multiplier):
        self.predictor = predictor_peer.ChannelPredictor()
        samples = [0.0] * 320
        for k in range(12):
            samples[k] = f32(f32(float(seeds[k]) - 128.0) / 128.0)
        self.history = {'samples': samples, 'write': 12, 'count': 12, 'rebuild': False, 'lagsums': [0.0] * 12,
                        'last': samples[11], 'previous': samples[10]}
        self.energy = f32(f32(float(level) / 255.0) * f32(float(level) / 255.0))
        m = f32(float(multiplier) / 255.0)
        self.multiplier = f32(2.0 * f32(m * m))

    def decode(self, symbols, table, targets=None, top=0, near=None, spread=0):
        """Decodes `symbols`; with `targets`, first picks each symbol that
        brings the sample nearest its target (a greedy encoder on the same
        state) and returns the symbols it picked as well."""
        h = self.history
        out, intervals = [], []
        total = 0.0
        picked = []
        for i in range(len(symbols) if targets is None else len(targets)):
            c = self.predictor.update(h)
            m = h['write']
            p = 0.0
            for k in range(1, 12):
                p = f32(p + f32(c[k - 1] * h['samples'][(m - k) % 320]))
            p = guard(p, h)
            step = f32(f32(math.sqrt(self.energy)) * self.multiplier)
            if step < FLOOR:
                step = FLOOR
            if targets is None:
                q = symbols[i]
            else:
                q = quantise((targets[i] - p) / step, table, top)
                if near is not None:  # split: within reach of channel 0's code
                    q = min(max(q, near[i] - spread), near[i] + spread)
            picked.append(q)
            residual, interval = dequantise(q, step, table)
            intervals.append(interval)
            sample = f32(p + residual)
            self.energy = f32(f32(f32(f32(0.03) * residual) * residual) + f32(f32(0.97) * self.energy))
            h['samples'][m] = sample
            h['write'] = 0 if m == 319 else m + 1
            h['count'] += 1
            out.append(sample)
            total = f32(total + f32(sample * sample))
        filtered = self.filter.process([np.float32(v) for v in out])
        return [float(v) for v in filtered], intervals, total, picked


class Decoder:
    def __init__(self):
        self.channels = [Channel(), Channel()]

    def reset(self, bitrate):
        for ch in self.channels:
            ch.reset([0x80] * 16, 0, 0)
        self.quad_predictor = predictor_peer.QuadPredictor()
        self.quad = {'samples': [0.0] * 32, 'write': 4, 'count': 4, 'last': 0.0, 'previous': 0.0}
        self.reservoir = 0
        # Configure: the bitrate clamped to 320 .. 1000, or from 160 for a
        # Quendrix+ stream (every stream below 320 kbit/s here).
        br = min(max(bitrate, 160 if bitrate < 320 else 320), 1000)
        self.bitrate = br
        self.step_factor = rate_control_peer.step_factor(br, False)
        self.table = table_index(br)
        for ch in self.channels:
            ch.multiplier = max(ch.multiplier, self.step_factor)

    def encode(self, targets, split, noquad, tops):
        """Greedy codes for one packet's three target signals, decoded on the
        way: returns the codes and the planes."""
        table = TABLES[self.table]
        first = tops[1] if split else tops[0]
        plane0, iv0, sum0, ch0 = self.channels[0].decode(None, table, targets[0], first)
        plane1, iv1, sum1, ch1 = self.channels[1].decode(None, table, targets[1], tops[0], ch0 if split else None,
                                                         tops[1])
        plane2, quad = self.decode_quad(None, iv0, iv1, None if noquad else targets[2])
        self.sums = f32(sum0 + sum1)
        return (ch0, ch1, quad), [plane0, plane1, plane2, iv0, iv1]

    def finish(self, n, packet_bytes):
        self.adapt(n * 5, packet_bytes, 2 * n, self.sums, 2 * n)

    def decode_quad(self, symbols, iv0, iv1, targets):
        n = len(iv0)
        plane2, picked = [], []
        h = self.quad
        for i in range(n):
            c = self.quad_predictor.update(h)
            m = h['write']
            p = 0.0
            for k in range(1, 4):
                p = f32(p + f32(c[k - 1] * h['samples'][(m - k) % 32]))
            p = guard(p, h)
            step = f32(max(iv0[i], iv1[i]) / f32(1.4142))
            if step < f32(0.02):
                step = f32(0.02)
            if targets is None:
                q = 0 if symbols is None else symbols[i]
            else:
                q = quantise((targets[i] - p) / step, TABLES[0], 31)
            picked.append(q)
            residual, _ = dequantise(q, step, TABLES[0])
            sample = f32(p + residual)
            h['samples'][m] = sample
            h['write'] = (m + 1) % 32
            h['count'] += 1
            plane2.append(sample)
        return plane2, picked

    def adapt(self, composite_samples, packet_bytes, value_count, sum_squares, square_count):
        if value_count == 0:
            return
        rate = self.bitrate
        budget = composite_samples * 1000000 // 192000 * rate // 1000
        used = packet_bytes * 8
        e, self.reservoir = rate_control_peer.effective_bits(3, False, budget, used, 10 * rate, self.reservoir)
        y = f32(f32(float(e - budget)) / f32(float(value_count)))
        rms = f32(math.sqrt(f32(sum_squares / f32(float(max(square_count, 1))))))
        m = rate_control_peer.step_change(y)
        for ch in self.channels:
            s = ch.multiplier
            if m > 1.0 or rms >= f32(0.0001) or f32(f32(math.sqrt(ch.energy)) * s) > FLOOR:
                scaled = f32(s * m)
                ch.multiplier = scaled if scaled > self.step_factor else self.step_factor


def hex32(v):
    return struct.pack('>f', v).hex()


def stream(seed, packets, bitrate, split, noquad):
    rng = random.Random(seed)
    ew = payload_writer.escape_width_v3(bitrate)
    table_top = (32 << (ew - 5)) - 1
    tops = (table_top, table_top // 2)
    decoder = Decoder()
    decoder.reset(bitrate)
    n = 408
    tones = [(rng.uniform(200, 3000), rng.uniform(0.05, 0.3)) for _ in range(3)]
    out = []
    for k in range(packets):
        targets = []
        for c in range(3):
            hz, level = tones[c if not split or c == 2 else 0]
            targets.append([f32(level * math.sin(2 * math.pi * hz * (k * n + i) / 38400.0) +
                                rng.gauss(0.0, 0.02)) for i in range(n)])
        (ch0, ch1, quad), planes = decoder.encode(targets, split, noquad, tops)
        data = payload_writer.payload(0x8000, 0, [], 0, ch0, ch1, None if noquad else quad, split, bitrate)
        decoder.finish(n, 9 + len(data))
        out.append('payload ' + data.hex())
        for p, plane in enumerate(planes):
            out.append('plane%d ' % p + ' '.join(hex32(v) for v in plane))
    return out


def main(argv):
    if len(argv) == 7 and argv[1] == 'stream':
        sys.stdout.write('\n'.join(stream(*(int(a) for a in argv[2:]))) + '\n')
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
