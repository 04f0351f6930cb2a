#!/usr/bin/python3
"""The composite analysis against multiplex signals made here with numpy from
the standards' formulas: it must measure what was put in, and it must see the
faults the composite tests exist to catch (a subcarrier 1 % off in level or
2 degrees off in phase, RDS on the wrong carrier phase, a broken checkword, a
version-B group whose third block carries C instead of C').

Takes the program's path as its first argument like every end-to-end test,
and does not use it."""
import math
import os
import sys
import unittest

import numpy as np
import scipy.signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import composite_analysis as ca  # noqa: E402

RATE = 192000
PILOT = 0.0903529
A = 0.5
G = 0.09
BIT = RATE / 1187.5


def checkword(info):
    """Remainder of info x x^10 by x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1, by
    polynomial long division written out on a list of coefficients."""
    poly = [1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1]  # x^10 down to x^0
    bits = [(info >> (15 - i)) & 1 for i in range(16)] + [0] * 10
    for i in range(16):
        if bits[i]:
            for j in range(11):
                bits[i + j] ^= poly[j]
    return int("".join(str(b) for b in bits[16:]), 2)


def group_bits(group, version_b_offset=0x350):
    """A, B, C, D; the third block of a version-B group (bit 11 of block B)
    takes `version_b_offset`, which the standard sets to C' = 0x350."""
    offsets = [0x0FC, 0x198, version_b_offset if group[1] & 0x0800 else 0x168, 0x1B4]
    out = []
    for info, offset in zip(group, offsets):
        word = (info << 10) | (checkword(info) ^ offset)
        out += [(word >> (25 - i)) & 1 for i in range(26)]
    return out


def synthetic(seconds=5.0, first=1_000_003, subcarrier_gain=1.0, subcarrier_degrees=0.0,
              rds_quadrature=False, groups=None, corrupt_bit=None, version_b_offset=0x350):
    """Pilot on sin theta with the phase a locked encoder sends at timestamp
    first + n, L = 1 kHz and R = 10 kHz at A, stereo subcarrier on sin 2 theta,
    RDS biphase symbols (differentially coded, shaped to 2.4 kHz) on sin 3 theta
    at RMS G/2; the bit grid starts at timestamp 0."""
    n = np.arange(int(seconds * RATE))
    ts = first + n
    theta = 2 * np.pi * ((ts * 19) % 192) / 192.0
    t = ts / RATE
    left = A * np.sin(2 * np.pi * 1000 * t)
    right = A * np.sin(2 * np.pi * 10000 * t)
    x = PILOT * np.sin(theta) + (left + right) / 2
    x += subcarrier_gain * (left - right) / 2 * np.sin(2 * theta + math.radians(subcarrier_degrees))
    if groups:
        first_bit = int(first // BIT)
        count = int(len(n) // BIT) + 2
        data = []
        for k in range(first_bit, first_bit + count):
            g = groups[(k // 104) % len(groups)]
            data.append(group_bits(g, version_b_offset)[k % 104])
        if corrupt_bit is not None:
            data[corrupt_bit] ^= 1
        coded = np.bitwise_xor.accumulate(np.array(data))
        position = (ts / BIT) - first_bit  # in bits since the first
        index = np.floor(position).astype(int)
        half = (position - index) < 0.5
        symbol = np.where(coded[index] == 1, 1.0, -1.0) * np.where(half, 1.0, -1.0)
        h = scipy.signal.firwin(801, 2400, fs=RATE)
        baseband = scipy.signal.fftconvolve(symbol, h, mode="same")
        baseband *= G / 2 * math.sqrt(2) / np.sqrt(np.mean(baseband ** 2))
        carrier = np.cos(3 * theta) if rds_quadrature else np.sin(3 * theta)
        x += baseband * carrier
    return x, first


# Types 0A, 2A and 7B.
GROUPS = [[0x1234, 0x0408, 0xBEEF, 0x5A5A], [0x1234, 0x2001, 0x0000, 0xFFFF], [0xC0DE, 0x7F00, 0x4242, 0x0101]]


def measure_stereo(x):
    a, b = int(0.2 * RATE), int(4.5 * RATE)
    p = ca.pilot(x, RATE, a, b)
    d = ca.stereo_decode(x, RATE, p)
    sep1 = 20 * math.log10(abs(ca.tone(d["L"], RATE, 1000, a, b)) / abs(ca.tone(d["R"], RATE, 1000, a, b)))
    sep10 = 20 * math.log10(abs(ca.tone(d["R"], RATE, 10000, a, b)) / abs(ca.tone(d["L"], RATE, 10000, a, b)))
    s = ca.tone(d["S"], RATE, 1000, a, b)
    q = ca.tone(d["Q"], RATE, 1000, a, b)
    phase = math.degrees(math.atan2(abs(q), abs(s)))
    return p, sep1, sep10, phase


class CompositeAnalysis(unittest.TestCase):
    def test_pilot_and_stereo_as_put_in(self):
        x, first = synthetic()
        p, sep1, sep10, phase = measure_stereo(x)
        self.assertAlmostEqual(p.frequency, 19000.0, delta=0.01)
        self.assertLess(abs(20 * math.log10(p.level / PILOT)), 0.01)
        sent = 2 * math.pi * ((first * 19) % 192) / 192.0
        self.assertLess(abs((math.degrees(p.phase - sent) + 180) % 360 - 180), 0.05)
        self.assertGreater(sep1, 80.0)
        self.assertGreater(sep10, 80.0)
        self.assertLess(phase, 0.1)

    def test_subcarrier_faults_fail_the_limits(self):
        # A 1 % level error leaves 46 dB of separation; 2 degrees of phase
        # (which cost little separation) show as 2 degrees.
        _, sep1, sep10, _ = measure_stereo(synthetic(subcarrier_gain=1.01)[0])
        self.assertLess(sep1, 60.0)
        self.assertLess(sep10, 60.0)
        self.assertGreater(sep1, 40.0)
        _, _, _, phase = measure_stereo(synthetic(subcarrier_degrees=2.0)[0])
        self.assertAlmostEqual(phase, 2.0, delta=0.1)

    def test_rds_groups_level_and_carrier_phase(self):
        for quadrature in (False, True):
            with self.subTest(quadrature=quadrature):
                x, first = synthetic(groups=GROUPS, rds_quadrature=quadrature)
                a, b = int(0.5 * RATE), int(4.5 * RATE)
                p = ca.pilot(x, RATE, a, b)
                self.assertAlmostEqual(ca.band_rms(x, RATE, 54600, 59400, a, b), G / 2, delta=G / 2 * 0.01)
                on, off = ca.rds_baseband(x, RATE, p, quadrature)
                self.assertLess(abs(ca.rds_phase_error_degrees(on, off, a, b)), 0.5)
                wrong_on, wrong_off = ca.rds_baseband(x, RATE, p, not quadrature)
                self.assertGreater(abs(ca.rds_phase_error_degrees(wrong_on, wrong_off, a, b)), 80.0)
                bits, starts = ca.rds_bits(on, RATE, p, a, b)
                groups, failures = ca.rds_groups(bits, starts)
                self.assertEqual(failures, 0)
                self.assertGreaterEqual(len(groups), 44)
                for start, info in groups:
                    j = round((first + start) / (104 * BIT))
                    self.assertEqual(info, GROUPS[j % len(GROUPS)])

    def test_block_faults_are_counted(self):
        a, b = int(0.5 * RATE), int(4.5 * RATE)
        # One data bit flipped in group 30 of the grid (well inside the window);
        # C where C' belongs in the version-B group, every third of the 44 groups
        # in the window.
        cases = [("broken checkword", dict(corrupt_bit=30 * 104 + 60 - int(1_000_003 // BIT)), 1),
                 ("C in a version-B group", dict(version_b_offset=0x168), 14)]
        for name, fault, count in cases:
            with self.subTest(name):
                x, _ = synthetic(groups=GROUPS, **fault)
                p = ca.pilot(x, RATE, a, b)
                on, _ = ca.rds_baseband(x, RATE, p)
                bits, starts = ca.rds_bits(on, RATE, p, a, b)
                groups, failures = ca.rds_groups(bits, starts)
                self.assertEqual(failures, count)


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main(verbosity=2)
