#!/usr/bin/env python3
"""Reference computation of the companding reconstruction tables.

Independent of the C++ code: every rounding is done here in exact integer
arithmetic (round to nearest, ties to even) and only then compared with what
the host's binary64 arithmetic gives, so a wrong platform cannot pass silently.

Rule, per table t (code width 5 + t bits, N = 2^bits levels, knee K, growth
ratio r = the binary64 value nearest the decimal ratio):
    D[j] = j                       for 0 <= j < K
    x = K; D[j] = x; x = x * r     for K <= j < N   (one binary64 product each)
    F[j] = D[j] rounded once to binary32
    C[j] = K * r^(j - K), exact, rounded once to binary64 (the closed form,
           which the tables are *not*; printed for comparison only)

Output, one record a line (hex is the IEEE bit pattern):
    row <t> <size> <bits> <linearLimit>
    d <t> <j> <16 hex digits>      double level, 0 <= j < N
    f <t> <j> <8 hex digits>       single level, 0 <= j < N
    c <t> <j> <16 hex digits>      closed form, K <= j < N
    crc d|f <t> <8 hex digits>     CRC-32 (zlib) of the little-endian levels 0..N-1
    ties <count>                   binary32 roundings that fell exactly on a midpoint
"""

import math
import struct
import sys
import zlib
from fractions import Fraction

# (bits, knee, decimal growth ratio) of tables 0 to 7.
ROWS = [
    (5, 3, "1.42"),
    (6, 6, "1.175"),
    (7, 13, "1.0775"),
    (8, 29, "1.03475"),
    (9, 65, "1.0156"),
    (10, 144, "1.00698"),
    (11, 325, "1.003085"),
    (12, 748, "1.00133725"),
]

DOUBLE_BITS = 53
SINGLE_BITS = 24


def round_mantissa(m, e, p):
    """Round the positive value m * 2^e to p significant bits, ties to even.

    Returns (mantissa, exponent, tie) with mantissa < 2^p.
    """
    n = m.bit_length()
    if n <= p:
        return m, e, False
    shift = n - p
    q = m >> shift
    rem = m & ((1 << shift) - 1)
    half = 1 << (shift - 1)
    tie = rem == half
    if rem > half or (tie and q & 1):
        q += 1
        if q.bit_length() > p:
            q >>= 1
            shift += 1
    return q, e + shift, tie


def nearest_double_of_decimal(text):
    """(mantissa, exponent) of the binary64 value nearest the decimal text."""
    value = Fraction(text)
    num, den = value.numerator, value.denominator
    # Scale so that the integer quotient carries well over 53 bits, keeping
    # the remainder as a sticky bit so that rounding stays exact.
    extra = DOUBLE_BITS + 8 + den.bit_length() - num.bit_length()
    scale = max(extra, 0)
    q, rem = divmod(num << scale, den)
    m = (q << 1) | (1 if rem else 0)
    m, e, _ = round_mantissa(m, -scale - 1, DOUBLE_BITS)
    return m, e


def to_float(m, e):
    # Exact: m has at most 53 bits and every value here is a normal number.
    return math.ldexp(m, e)


def double_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def single_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def main():
    out = []
    ties = 0
    for t, (bits, knee, ratio_text) in enumerate(ROWS):
        size = 1 << bits
        rm, re = nearest_double_of_decimal(ratio_text)
        r = to_float(rm, re)
        if r != float(ratio_text):
            sys.exit(f"table {t}: host decimal conversion disagrees for {ratio_text}")
        out.append(f"row {t} {size} {bits} {knee}")

        # Double levels: head, then the running product, each product rounded
        # exactly here and checked against the host's multiplication.
        doubles = [float(j) for j in range(knee)]
        xm, xe = knee, 0
        for j in range(knee, size):
            x = to_float(xm, xe)
            doubles.append(x)
            pm, pe, _ = round_mantissa(xm * rm, xe + re, DOUBLE_BITS)
            if to_float(pm, pe) != x * r:
                sys.exit(f"table {t} index {j}: host multiplication is not binary64")
            xm, xe = pm, pe

        # Single levels: each double rounded once.
        singles = []
        for j, d in enumerate(doubles):
            if d == 0.0:
                singles.append(0.0)
                continue
            # d is num / den with den a power of two, i.e. num * 2^e.
            num, den = d.as_integer_ratio()
            m, e = num, -(den.bit_length() - 1)
            sm, se, tie = round_mantissa(m, e, SINGLE_BITS)
            ties += tie
            s = to_float(sm, se)
            if struct.unpack("<f", struct.pack("<f", d))[0] != s:
                sys.exit(f"table {t} index {j}: host binary32 rounding disagrees")
            singles.append(s)

        for j, d in enumerate(doubles):
            out.append(f"d {t} {j} {double_bits(d):016x}")
        for j, s in enumerate(singles):
            out.append(f"f {t} {j} {single_bits(s):08x}")

        # Closed form K * r^n with the binary64 r, exact, rounded once.
        pm, pe = knee, 0
        for j in range(knee, size):
            cm, ce, _ = round_mantissa(pm, pe, DOUBLE_BITS)
            out.append(f"c {t} {j} {double_bits(to_float(cm, ce)):016x}")
            pm, pe = pm * rm, pe + re

        crc_d = zlib.crc32(struct.pack(f"<{size}d", *doubles)) & 0xFFFFFFFF
        crc_f = zlib.crc32(struct.pack(f"<{size}f", *singles)) & 0xFFFFFFFF
        out.append(f"crc d {t} {crc_d:08x}")
        out.append(f"crc f {t} {crc_f:08x}")
    out.append(f"ties {ties}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
