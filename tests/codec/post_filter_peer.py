#!/usr/bin/python3
"""Independent reference of the adaptive post-filter of the audio channels,
written from its definition alone: a high-pass level (first order, 7 kHz at
38,400 samples/s) and a band-pass level (400 Hz to 3 kHz) of the filter's own
output, both smoothed with weights 0.99 and 1 - 0.99; while the high level
stays below 0.55 times the band level the samples pass, above it each
sample-to-sample difference is divided by g = q + (1 - q) q with
q = (18 + 2r) / (11 r + 9). Samples, levels, ratio and divisor are single
precision (numpy float32), the level filters double precision (Python float),
and nothing is fused.

Usage: post_filter_peer.py < commands
  state <lastInput> <highLevel> <bandLevel> <band inputs x5> <band outputs x5>
        <high inputs x5> <high outputs x5>
      sets the state: floats as 8 hex digits, doubles as 16 (IEEE bits)
  block <sample> <sample> ...
      filters one block (samples as 8 hex digits, possibly none) and prints
      "block" and the filtered samples
  dump
      prints the state in the form "state" takes
"""

import struct
import sys

import numpy as np

F = np.float32
LEVEL_DECAY = F(0.99)
LEVEL_WEIGHT = F(1.0) - F(0.99)
RATIO_SCALE = F(1.0) / F(0.55)


def f_hex(text):
    return F(struct.unpack(">f", bytes.fromhex(text))[0])


def d_hex(text):
    return struct.unpack(">d", bytes.fromhex(text))[0]


def hex_f(value):
    return struct.pack(">f", value).hex()


def hex_d(value):
    return struct.pack(">d", value).hex()


def smaller(a, b):
    return a if a < b else b


def larger(a, b):
    return a if a > b else b


def guard(value, bound, floor, kind):
    if not (-bound < value < bound):  # a value that is not a number fails too
        return kind(0.0)
    if value < floor:
        return kind(floor)
    return value


class PostFilter:
    def __init__(self):
        self.last = F(0.0)
        self.high = F(0.0)
        self.band = F(0.0)
        self.band_in = [0.0] * 5
        self.band_out = [0.0] * 5
        self.high_in = [0.0] * 5
        self.high_out = [0.0] * 5

    def guard(self):
        fb, ff = F(4e27), F(-3.9e27)
        self.high = guard(self.high, fb, ff, F)
        self.band = guard(self.band, fb, ff, F)
        self.last = guard(self.last, fb, ff, F)
        for history in (self.band_in, self.band_out, self.high_in, self.high_out):
            for i in range(5):
                history[i] = guard(history[i], 4e27, -3.9e27, float)

    def process(self, samples):
        self.guard()
        out = []
        v = F(1.0) / larger(self.band, F(0.001))
        for x in samples:
            r = (v * RATIO_SCALE) * self.high
            if r < F(1.0):
                g = F(1.0)
            else:
                q = ((F(18.0) + r) + r) / ((r * F(11.0)) + F(9.0))
                g = q + (F(1.0) - q) * q
            y = ((x - self.last) / larger(g, F(0.001))) + self.last
            self.last = x
            out.append(y)

            a, b = self.high_in, self.high_out
            a[:] = a[1:] + [0.0]
            b[:] = b[1:] + [0.0]
            a[1] = float(y) / 1.644764842
            b[1] = (a[1] - a[0]) + 0.2159792992 * b[0]
            self.high = smaller((abs(F(b[1])) * LEVEL_WEIGHT) + (self.high * LEVEL_DECAY), F(1.0))

            a, b = self.band_in, self.band_out
            a[:] = a[1:] + [0.0]
            b[:] = b[1:] + [0.0]
            a[4] = float(y) / 28.70646992
            b[4] = (a[4] - 2 * a[2] + 2.465807258 * b[1] - 4.2731170649 * b[2] + 3.3547207868 * b[3] + a[0]
                    - 0.548193795 * b[0])
            self.band = smaller((abs(F(b[4])) * LEVEL_WEIGHT) + (self.band * LEVEL_DECAY), F(1.0))

            v = F(1.0) / larger(self.band, F(0.001))
        return out


def main():
    np.seterr(all="ignore")
    f = PostFilter()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "state":
            f.last, f.high, f.band = (f_hex(w) for w in words[1:4])
            doubles = [d_hex(w) for w in words[4:24]]
            f.band_in, f.band_out = doubles[0:5], doubles[5:10]
            f.high_in, f.high_out = doubles[10:15], doubles[15:20]
        elif words[0] == "block":
            out = f.process([f_hex(w) for w in words[1:]])
            print(" ".join(["block"] + [hex_f(y) for y in out]))
        elif words[0] == "dump":
            values = [hex_f(f.last), hex_f(f.high), hex_f(f.band)]
            values += [hex_d(d) for d in f.band_in + f.band_out + f.high_in + f.high_out]
            print(" ".join(["state"] + values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
