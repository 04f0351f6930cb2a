#!/usr/bin/env python3
"""Reference arithmetic of the version-3 rate control, written from its
description and nothing else, with single precision emulated exactly.

Single-precision operations are done on binary64 values and rounded once to
binary32 (for +, -, *, / and sqrt of binary32 operands this gives the correctly
rounded binary32 result, since binary64 carries more than 2 x 24 + 2 bits).
The 2^(i/64) table entries are computed to 80 digits and rounded once.

Output, one record a line (hex is the IEEE bit pattern):
    pow2table <i> <16 hex digits double> <8 hex digits single>
    pow2 <8 hex z> <8 hex result>
    factor <8 hex y> <8 hex m>
    step <bitrate> <levelMode 0|1> <8 hex s>
    bits <version> <levelMode> <budget> <used> <cap> <reservoir> -> <E> <new reservoir>
"""

import decimal
import math
import struct
import sys
from fractions import Fraction


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def hex32(x):
    return '%08x' % struct.unpack('<I', struct.pack('<f', x))[0]


def hex64(x):
    return '%016x' % struct.unpack('<Q', struct.pack('<d', x))[0]


def round_f32(q):
    """Round a Fraction to the nearest binary32 (ties to even); normal range only."""
    if q == 0:
        return 0.0
    sign = -1 if q < 0 else 1
    q = abs(q)
    e = math.floor(math.log2(q))
    while Fraction(2) ** e > q:
        e -= 1
    while Fraction(2) ** (e + 1) <= q:
        e += 1
    scaled = q / Fraction(2) ** (e - 23)  # 24 significant bits left of the point
    whole = scaled.numerator // scaled.denominator
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    return sign * float(Fraction(whole) * Fraction(2) ** (e - 23))


decimal.getcontext().prec = 80
POW2_EXACT = []
for i in range(66):
    value = decimal.Decimal(2) ** (decimal.Decimal(i) / decimal.Decimal(64))
    POW2_EXACT.append(Fraction(value))
POW2_DOUBLE = [float(q) for q in POW2_EXACT]  # float(Fraction) rounds correctly
POW2_SINGLE = [round_f32(q) for q in POW2_EXACT]


def pow2_single(z):
    whole = int(z)  # toward zero
    frac = f32(z - whole)
    if whole > 0:
        factor = f32(2.0 ** whole)
    elif whole < 0:
        factor = f32(1.0 / f32(2.0 ** -whole))
    else:
        factor = 1.0
    if frac < 0:
        frac = f32(frac + 1.0)
        factor = f32(factor * 0.5)
    a = f32(frac * 64.0)
    i = int(a)
    t = f32(a - i)
    low = (1.0 - t) * POW2_SINGLE[i]          # binary64
    high = f32(t * POW2_SINGLE[i + 1])
    inner = f32(low + high)
    return f32(factor * inner)


def fmax(a, b):
    return a if a > b else b


def step_factor(br, level_mode):
    x = f32(f32(f32(f32(float(br)) * 1000.0) / 38400.0) * 0.5)
    x = f32(x - f32(0.35))
    p = pow2_single(x)
    g1 = fmax(0.0, f32(f32(f32(float(br - 320)) * f32(0.2)) / 480.0))
    g2 = fmax(0.0, f32(f32(f32(float(br - 576)) * 0.25) / 224.0))
    g3 = fmax(0.0, f32(f32(f32(float(br - 688)) * f32(0.3)) / 112.0))
    g = f32(f32(f32(1.0 + g1) + g2) + g3)
    s = f32(f32(4.0 / p) * g)
    if br < 320:
        c3 = f32(-3.2584901e-06)
        c1 = f32(0.872836)
        cube = f32(c3 * f32(float(br * br * br)))
        lin = f32(c1 * float(br))
        poly = cube + 0.00291719 * f32(float(br * br))
        poly = poly - lin
        poly = poly + 90.35299682617188
        poly = poly - 1.016270637512207
        mn = f32(1.0 + poly / 100.0)
        if level_mode:
            mp = f32(mn + f32(f32(f32(float(max(0, br - 77))) * f32(0.065)) / 211.0))
            s = f32(s * mp)
        else:
            s = f32(s * mn)
    return s


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def effective_bits(version, level_mode, budget, used, cap, reservoir):
    r = min(reservoir + budget - used, cap)
    if version < 2:
        return max(used - r, trunc_div(3 * used, 4)), r
    if level_mode and r > 0:
        r = 0
    parts = []
    rest = r
    for _ in range(5):
        part = max(rest, -budget)
        parts.append(part)
        rest -= part
    d = sum(trunc_div(p, k) for p, k in zip(parts, (32, 16, 8, 4, 2)))
    if r > 0 and used > budget:
        e = max(used - d, budget)
    elif r < 0:
        e = used - d
    else:
        e = used
    return e, r


def step_change(y):
    m = pow2_single(y)
    m = fmax(m, f32(0.75))
    return f32(m + fmax(0.0, f32(m - 6.0)))


def main():
    out = []
    for i in range(66):
        out.append('pow2table %d %s %s' % (i, hex64(POW2_DOUBLE[i]), hex32(POW2_SINGLE[i])))
    zs = [0.0, 0.5, 1.0, -0.25, -2.0, 3.0, 0.8590686, 1.6666666, -0.0000001, 63.99, -63.5, 3.8166666]
    zs += [f32(k / 97.0 - 20.0) for k in range(0, 4000, 37)]
    for z in zs:
        z = f32(z)
        out.append('pow2 %s %s' % (hex32(z), hex32(pow2_single(z))))
        out.append('factor %s %s' % (hex32(z), hex32(step_change(z))))
    for br in list(range(160, 1001, 7)) + [160, 200, 319, 320, 576, 688, 1000]:
        for level in (0, 1):
            out.append('step %d %d %s' % (br, level, hex32(step_factor(br, level))))
    cases = [(3, 0, 3400, 4080, 3200, 0), (1, 0, 3400, 4080, 3200, 0), (3, 0, 3400, 3400 + 8000, 3200, 0),
             (3, 0, 3400, 2000, 3200, 500), (3, 1, 3400, 2000, 3200, 500), (2, 0, 3400, 5000, 3200, 2000),
             (3, 0, 3400, 30000, 3200, -40000), (1, 0, 100, 20000, 1000, 900)]
    for v, lm, budget, used, cap, res in cases:
        e, r = effective_bits(v, lm, budget, used, cap, res)
        out.append('bits %d %d %d %d %d %d -> %d %d' % (v, lm, budget, used, cap, res, e, r))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
