#!/usr/bin/env python3
"""Payloads and reference arithmetic of stream versions 0, 1 and 2.

An independent peer for the decoder's tests, written from the description of
the formats and the decoding rules only. Tree-coded blocks (versions 1 and 2)
come from the version-3 payload writer beside this script; the histogram-coded
blocks of version 0 and every reference value are computed here. Python floats
are IEEE binary64 without fused operations, so the reference arithmetic below
is exact where the decoder's is; binary32 steps are emulated by rounding.

Commands (one record a line; hex strings have no separators; a double is 16
hex digits of its big-endian bit pattern):

  levels <bitrate> [bitrate ...]
      per bitrate K, count and code width of the version-0 level table, then its levels:
      table <K> <count> <width>
      level <j> <double>
  hamming
      w16 <16 doubles>  /  w6 <6 doubles>   the analysis windows
  v0tree <T> <h0> [h1 ...]
      code <symbol> <bit string>      the codes of one version-0 tree
  v0blocks <seed> <count>
      block <T> <W> <quad 0|1> <expected> <hex> : <values...>
  encode <version> <bitrate> <packets> <duration> <split> <noquad> [header]
      closed-loop encoding of fixed test tones (header: transport header
      bytes counted in the step adaptation, 8 when not given):
      seeds <36 bytes hex>                 reset block bytes 5..40
      per packet:
      payload <hex>
      x0 / x1 / xq <m doubles>             decoded samples (channels unfiltered)
      i0 / i1 <m doubles>                  intervals (versions 1, 2) or steps (0)
      t0 / t1 / tq <m doubles>             the signals
      state <E0> <M0> <E1> <M1> <reservoir> after the packet's step adaptation
"""

import bisect
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload_writer as v3writer  # noqa: E402  (tree-coded blocks, RDS block)


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def hexd(x):
    return struct.pack('>d', x).hex()


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def to_int32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x


# ---------------------------------------------------------------------------
# Version 0: level tables, window, tree and blocks

def v0_shift(bitrate):
    if bitrate < 64:
        return 0
    return min(int(float(f32(bitrate - 64)) / 64.0 + 0.5), 8)


def v0_levels(k):
    out = []
    v = 0.0
    while True:
        out.append(v)
        s = math.sqrt(0.1 * (v * v) + 0.9 * (k * k))
        if not s > v:
            s = v
        if v < k:
            s = float(k)
        v = v + s / k
        if not v <= 65536.0:
            return out


def code_width(count):
    b = 0
    while (1 << b) < count:
        b += 1
    return b


def hamming(n):
    two_pi = f32(2 * math.pi)
    return [25 / 46 - (21 / 46) * f32(math.cos(f32(two_pi * k / (n - 1)))) for k in range(n)]


class Node:
    def __init__(self, symbol=0, zero=None, one=None):
        self.symbol, self.zero, self.one = symbol, zero, one


def v0_codes(t, hist):
    """Prefix codes {symbol: (bits, length)} of the tree for turnover t and a
    histogram of len(hist) counts (H = len(hist)); None when it cannot build."""
    size = len(hist)
    entries = []  # (weight, node), ascending; a new one goes behind equal weights

    def insert(weight, node):
        at = 0
        while at < len(entries) and entries[at][0] <= weight:
            at += 1
        entries.insert(at, (weight, node))

    for j in range(size, t + 1):
        entries.append((1, Node(j)))
        entries.append((1, Node(-j)))
    entries.append((1, Node(t + 1)))
    entries.append((1, Node(-(t + 1))))
    entries.append((2000 * hist[0] or 1, Node(0)))
    if len(entries) > 512:
        return None
    for i in range(1, size):
        insert(1000 * hist[i] or 1, Node(i))
        insert(1000 * hist[i] or 1, Node(-i))
        if len(entries) > 512 or i > t:
            return None
    while len(entries) > 1:
        (wa, a), (wb, b) = entries[0], entries[1]
        del entries[:2]
        insert(wa + wb, Node(0, a, b))
    codes = {}

    def walk(node, bits, length):
        if node.zero is None:
            codes[node.symbol] = (bits, length)
        else:
            walk(node.zero, bits << 1, length + 1)
            walk(node.one, (bits << 1) | 1, length + 1)
    walk(entries[0][1], 0, 0)
    return codes


def v0_block(values, t, width, quad):
    """One histogram-coded block of `values` (quad: with zero runs)."""
    direct = [abs(v) for v in values if abs(v) <= t]
    biggest_mag = max(direct) if direct else 0
    size = max(1, min(16, t + 1, biggest_mag + 1))
    counts = [0] * size
    for m in direct:
        if m < size:
            counts[m] += 1
    top = max(counts + [1])
    hist = [0 if c == 0 else max(1, min(15, (c * 15 + top - 1) // top)) for c in counts]
    codes = v0_codes(t, hist)
    if codes is None:
        raise ValueError('no tree for T = %d' % t)
    w = v3writer.BitWriter()
    w.put(size - 1, 4)
    for h in hist:
        w.put(h, 4)
    i = 0
    n = len(values)
    while i < n:
        v = values[i]
        if abs(v) > t:
            if abs(v) >= (1 << width):
                raise ValueError('value %d does not fit %d bits' % (v, width))
            w.code(codes[t + 1 if v > 0 else -(t + 1)])
            w.put(abs(v), width)
        else:
            w.code(codes[v])
        i += 1
        if quad and v == 0 and i < n:
            zeros = 0
            while i + zeros < n and values[i + zeros] == 0:
                zeros += 1
            if zeros == 0:
                k = 0
            elif i + zeros == n:  # a run may overshoot the end of the block
                k = 1
                while (1 << (k - 1)) < zeros:
                    k += 1
            else:
                k = 1
                while (1 << k) <= zeros:
                    k += 1
            w.put((1 << k) - 1, k)
            w.put(0, 1)
            if k > 0:
                i += min(1 << (k - 1), n - i)
    return w.to_bytes()


# ---------------------------------------------------------------------------
# Payloads

def v012_payload(version, bitrate, ch0, ch1, quad, split):
    out = bytes([0x80, 0x00]) + v3writer.rds_block(0, [], 0)
    channel_blocks = [ch0, [b - a for a, b in zip(ch0, ch1)]] if split else [ch0 + ch1]
    if version == 0:
        t = 1 << v0_shift(bitrate)
        width = code_width(len(v0_levels(t)))
        for values in channel_blocks:
            out += v0_block(values, t, width, False)
        if quad is not None:
            out += v0_block(quad, t, width, True)
        return out
    br = min(max(bitrate, 320), 576)
    width = v3writer.escape_width_v3(br)
    blocks = channel_blocks + ([quad] if quad is not None else [])
    return out + v3writer.encode_blocks(blocks, version, br, width)


def random_codes(rng, n, limit, zero_share):
    out = []
    while len(out) < n:
        r = rng.random()
        if r < zero_share:
            out += [0] * rng.choice([1, 2, 3, 4, 7, 16, 100])
        elif r < 0.9:
            out.append(rng.randint(-min(limit, 6), min(limit, 6)))
        else:
            out.append(rng.randint(-limit, limit))
    return out[:n]


# ---------------------------------------------------------------------------
# Reference decoding, versions 1 and 2

TABLE_ROWS = [(5, 3, '1.42'), (6, 6, '1.175'), (7, 13, '1.0775'), (8, 29, '1.03475'),
              (9, 65, '1.0156'), (10, 144, '1.00698'), (11, 325, '1.003085'), (12, 748, '1.00133725')]


def double_levels(t):
    bits, knee, ratio = TABLE_ROWS[t]
    r = float(ratio)
    levels = [float(j) for j in range(knee)]
    x = float(knee)
    for _ in range(knee, 1 << bits):
        levels.append(x)
        x = x * r
    return levels


def table_index(br):
    for limit, index in ((200, 0), (264, 1), (328, 2), (424, 3), (528, 4), (616, 5), (712, 6)):
        if br < limit:
            return index
    return 7


def taper():
    rows = []
    for r in range(17):
        row = []
        for c in range(32):
            def h(n):
                return 0.54 - 0.46 * math.cos((2.0 * math.pi * n) / (2 * r - 1))
            row.append(h(c) if c < r else (h(31 - c) if c >= 32 - r else 1.0))
        rows.append(row)
    return rows


TAPER = taper()
FLOOR = 2.0 ** -1022


def levinson(r, order):
    c = [[0.0] * (order + 1) for _ in range(order + 1)]
    g = 1.0 / (r[0] if r[0] > FLOOR else FLOOR)
    k = g * r[1]
    c[1][1] = k
    e = (1.0 - k * k) * r[0]
    for p in range(1, order):
        g = 1.0 / (e if e > FLOOR else FLOOR)
        acc = 0.0
        for j in range(1, p + 1):
            acc = acc + c[p][j] * r[p + 1 - j]
        k = (r[p + 1] - acc) * g
        for j in range(1, p + 1):
            c[p + 1][j] = c[p][j] - k * c[p][p + 1 - j]
        c[p + 1][p + 1] = k
        e = (1.0 - k * k) * e
    return c[order]


def window_of(hist, pos, count, size):
    n = min(count, size)
    win = [0.0] * (16 + size + 24)
    for k in range(n):
        win[16 + size - n + k] = hist[(pos - n + k) % size]
    return win, n


def channel_coefficients(hist, pos, count):
    win, n = window_of(hist, pos, count, 128)
    row = n // 2 if 16 <= n <= 31 else 16
    for k in range(16):
        win[16 + 128 - n + k] *= TAPER[row][k]
    for k in range(16):
        win[16 + 112 + k] *= TAPER[row][16 + k]
    r = [0.0] * 16
    for lag in range(16):
        s = [0.0] * 4
        for i in range(4 * (lag // 4), 128):
            s[i % 4] = s[i % 4] + win[16 + i] * win[16 + i - lag]
        r[lag] = ((s[0] + s[1]) + s[2]) + s[3]
    return levinson(r, 15)


def quad_coefficients(hist, pos, count):
    win, n = window_of(hist, pos, count, 64)
    row = 3 + min(16, (n - 6) & 0xFFFFFFFF) // 2
    for k in range(16):
        win[16 + 64 - n + k] *= TAPER[row][k]
    for k in range(16):
        win[16 + 48 + k] *= TAPER[row][16 + k]
    r = []
    for lag in range(6):
        even = odd = 0.0
        for j in range(0, 64, 2):
            even = even + win[16 + j] * win[16 + j - lag]
            odd = odd + win[16 + j + 1] * win[16 + j + 1 - lag]
        r.append(even + odd)
    return levinson(r, 5)


def clamp(p, limit=1.5):
    p = limit if limit < p else p
    return -limit if (-limit > p or p != p) else p


def dequantize(levels, knee, size, q):
    m = min(abs(q), size - 1) if abs(q) > knee else abs(q)
    if abs(q) <= knee:
        return float(q), 1.0
    level = levels[m]
    return (level if q > 0 else -level), level - f32(levels[m - 1])


def pow2_table():
    return [math.exp2(i / 64.0) for i in range(66)]


POW2 = pow2_table()


def pow2_double(z):
    whole = int(z)
    f = z - whole
    factor = 2.0 ** whole if whole >= 0 else 1.0 / 2.0 ** (-whole)
    if f < 0.0:
        f = f + 1.0
        factor = factor * 0.5
    a = f * 64.0
    i = int(a)
    t = f32(a - i)
    return factor * ((1.0 - t) * POW2[i] + t * POW2[i + 1])


def effective_bits(version, budget, used, cap, reservoir):
    r = min(reservoir + budget - used, cap)
    if version < 2:
        return r, max(used - r, trunc_div(3 * used, 4))
    parts = []
    rest = r
    for _ in range(5):
        part = max(rest, -budget)
        parts.append(part)
        rest -= part
    d = sum(trunc_div(p, 1 << (5 - i)) for i, p in enumerate(parts))
    if r > 0 and used > budget:
        e = max(used - d, budget)
    elif r < 0:
        e = used - d
    else:
        e = used
    return r, e


def nearest_code(levels, knee, top, t):
    """The code whose level (times the sign) comes nearest to t."""
    a = abs(t)
    if a <= knee + 0.5:
        m = min(int(a + 0.5), top)
    else:
        i = bisect.bisect_left(levels, a, knee, top + 1)
        if i > top:
            m = top
        elif i > knee and a - levels[i - 1] <= levels[i] - a:
            m = i - 1
        else:
            m = i
    return -m if t < 0 else m


class V12Stream:
    def __init__(self, seed_area, version, bitrate):
        self.version = version
        self.br = min(max(bitrate, 320), 576)
        t = table_index(self.br)
        self.levels, self.knee, self.size = double_levels(t), TABLE_ROWS[t][1], 1 << TABLE_ROWS[t][0]
        self.q_levels = double_levels(0)
        self.hist, self.pos, self.count, self.e, self.m = [], [], [], [], []
        for c in range(2):
            rec = seed_area[18 * c:18 * c + 18]
            h = [0.0] * 128
            for k in range(16):
                h[k] = (rec[k] - 128) / 128
            self.hist.append(h)
            self.pos.append(16)
            self.count.append(16)
            self.e.append((rec[16] / 255) * (rec[16] / 255))
            self.m.append(2.0 * ((rec[17] / 255) * (rec[17] / 255)))
        self.qh, self.qpos, self.qcount = [0.0] * 64, 6, 6
        self.reservoir = 0

    def channel(self, c, codes, targets):
        """Decodes `codes`, or (targets given) chooses each code closed-loop."""
        codes = list(codes) if targets is None else []
        xs, intervals = [], []
        total = 0.0
        for i in range(len(targets) if targets is not None else len(codes)):
            coeffs = channel_coefficients(self.hist[c], self.pos[c], self.count[c])
            p = 0.0
            for j in range(1, 16):
                p = p + coeffs[j] * self.hist[c][(self.pos[c] - j) % 128]
            p = clamp(p)
            s = math.sqrt(self.e[c]) * self.m[c]
            s = s if s > 2.0 ** -15 else 2.0 ** -15
            if targets is not None:
                codes.append(nearest_code(self.levels, self.knee, self.size - 1, (targets[i] - p) / s))
            q = codes[i]
            v, width = dequantize(self.levels, self.knee, self.size, q)
            intervals.append(width * s)
            r = v * s
            x = p + r
            self.e[c] = (0.1 * r) * r + 0.9 * self.e[c]
            self.count[c] += 1
            self.hist[c][self.pos[c]] = x
            self.pos[c] = (self.pos[c] + 1) % 128
            total = f32(total + x * x)
            xs.append(x)
        return codes, xs, intervals, total

    def quad(self, codes, targets, i0, i1):
        codes = list(codes) if targets is None else []
        out = []
        for i in range(len(i0)):
            coeffs = quad_coefficients(self.qh, self.qpos, self.qcount)
            p = 0.0
            for j in range(1, 6):
                p = p + coeffs[j] * self.qh[(self.qpos - j) % 64]
            p = clamp(p)
            a, b = i0[i], i1[i]
            s = (a if a > b else b) / f32(1.4142)
            s = s if s > 0.02 else 0.02
            if targets is not None:
                codes.append(nearest_code(self.q_levels, 3, 31, (targets[i] - p) / s))
            v, _ = dequantize(self.q_levels, 3, 32, codes[i])
            x = p + v * s
            self.qh[self.qpos] = x
            self.qpos = (self.qpos + 1) % 64
            self.qcount += 1
            out.append(x)
        return codes, out

    def adapt(self, microseconds, packet_bytes, value_count, sum_squares, square_count):
        if value_count == 0:
            return
        budget = to_int32(trunc_div(microseconds * self.br, 1000))
        used = packet_bytes * 8
        self.reservoir, e = effective_bits(self.version, budget, used, 10 * self.br, self.reservoir)
        y = (e - budget) / value_count
        rms = f32(math.sqrt(f32(sum_squares / max(square_count, 1))))
        m = pow2_double(y)
        m = m if m > 0.75 else 0.75
        m = m + (m - 6.0 if m - 6.0 > 0.0 else 0.0)
        for c in range(2):
            s = self.m[c]
            if m > 1.0 or rms >= f32(0.0001) or math.sqrt(self.e[c]) * s > 2.0 ** -15:
                s = s * m
                self.m[c] = s if s > 2.0 ** -15 else 2.0 ** -15


# ---------------------------------------------------------------------------
# Reference decoding, version 0

W16 = hamming(16)
W6 = hamming(6)
GUARD = 2.2250738585072014e-308


def legacy_predict(hist, pos, n, window, scale):
    x = [hist[(pos + k) % n] * window[k] for k in range(n)]
    r = []
    for lag in range(n):
        s = 0.0
        for i in range(n - lag):
            s = s + x[i] * x[i + lag]
        r.append(s * scale)
    a = [[0.0] * n for _ in range(n)]
    e = [0.0] * n
    e[0] = r[0]
    for m in range(1, n):
        acc = 0.0
        for j in range(1, m):
            acc = acc + a[m - 1][j] * r[m - j]
        k = (r[m] - acc) / (e[m - 1] + GUARD)
        for j in range(1, m):
            a[m][j] = a[m - 1][j] - k * a[m - 1][m - j]
        a[m][m] = k
        e[m] = (1.0 - k * k) * e[m - 1]
    order = 0
    for m in range(1, n):
        if e[m] < e[order]:
            order = m
    p = 0.0
    for j in range(1, order + 1):
        p = p + a[order][j] * hist[(pos - j) % n]
    return clamp(p)


class V0Stream:
    def __init__(self, seed_area, bitrate):
        self.version = 0
        self.br = bitrate
        self.shift = v0_shift(bitrate)
        self.levels = v0_levels(1 << self.shift)
        self.hist, self.pos, self.e, self.m = [], [], [], []
        for c in range(2):
            rec = seed_area[18 * c:18 * c + 18]
            self.hist.append([(rec[k] - 128) / 128 for k in range(16)])
            self.pos.append(0)
            self.e.append((rec[16] * (1 / 255)) * 0.05)
            g = (rec[17] * 8) * (1 / 255)
            self.m.append(g * g)
        self.qh, self.qpos = [0.0] * 6, 0
        self.reservoir = 0

    def level(self, q):
        v = self.levels[min(abs(q), len(self.levels) - 1)]
        return -v if q < 0 else v

    def pick(self, t):
        return nearest_code(self.levels, 1 << self.shift, len(self.levels) - 1, t)

    def channel(self, c, codes, targets):
        codes = list(codes) if targets is None else []
        xs, steps = [], []
        total = 0.0
        for i in range(len(targets) if targets is not None else len(codes)):
            p = legacy_predict(self.hist[c], self.pos[c], 16, W16, 0.0625)
            s = math.sqrt(self.e[c]) * self.m[c] / 2.0 ** self.shift
            s = s if s > 2.0 ** -15 else 2.0 ** -15
            if targets is not None:
                codes.append(self.pick((targets[i] - p) / s))
            d = self.level(codes[i]) * s
            self.e[c] = (0.1 * d) * d + 0.9 * self.e[c]
            y = p + d
            self.hist[c][self.pos[c]] = y
            self.pos[c] = (self.pos[c] + 1) % 16
            total = f32(total + y * y)
            xs.append(y)
            steps.append(s)
        return codes, xs, steps, total

    def quad(self, codes, targets, s0, s1):
        codes = list(codes) if targets is None else []
        out = []
        for i in range(len(s0)):
            p = legacy_predict(self.qh, self.qpos, 6, W6, 1 / 6)
            s = max(s0[i], s1[i]) / f32(1.4142)
            s = s if s > 0.02 else 0.02
            if targets is not None:
                codes.append(self.pick((targets[i] - p) / s))
            y = p + self.level(codes[i]) * s
            self.qh[self.qpos] = y
            self.qpos = (self.qpos + 1) % 6
            out.append(y)
        return codes, out

    def adapt(self, microseconds, packet_bytes, value_count, sum_squares, count):
        bits = packet_bytes * 8
        budget = (microseconds * self.br // 1000) & 0xFFFFFFFF
        res = self.reservoir + bits - to_int32(budget)
        res = max(res, -10 * self.br)
        self.reservoir = res
        effective = max(res, -bits) + bits
        adjusted = max(effective, 3 * (bits // 4))
        if budget == 0:
            return
        level = f32(math.sqrt(f32(sum_squares / (count or 1))))
        ratio = adjusted / budget
        for c in range(2):
            if adjusted >= budget:
                d = (ratio - 1.0) * 2.0
                self.m[c] = 0.5 * self.m[c] + 0.5 * (self.m[c] + d)
            elif level >= 0.0001:
                v = 0.5 * self.m[c] + 0.5 * (self.m[c] - (1.0 - ratio))
                self.m[c] = v if v > 0.0 else 0.0


def print_doubles(tag, values):
    print(tag, ' '.join(hexd(v) for v in values))


def signal(kind, i, rate=38400.0):
    """The test signals: two tones per channel, one for the quad channel."""
    t = i / rate
    if kind == 0:
        return 0.4 * math.sin(2 * math.pi * 440 * t) + 0.15 * math.sin(2 * math.pi * 1900 * t)
    if kind == 1:
        return 0.3 * math.sin(2 * math.pi * 700 * t + 1.0) + 0.1 * math.sin(2 * math.pi * 3100 * t)
    return 0.25 * math.sin(2 * math.pi * 250 * t + 0.5)


def encode(version, bitrate, packets, duration, split, noquad, header):
    """Closed-loop encoding of the test signals: for every sample the code whose
    reconstruction comes nearest to the signal, then the payload, then the step
    adaptation with the packet's true size. Prints the reset seed area, and per
    packet the payload, the decoded (unfiltered) samples and intervals or
    steps, the signals, and the step state after the packet."""
    m = duration // 5
    seeds = bytearray(36)
    for c in range(2):
        for k in range(16):
            seeds[18 * c + k] = max(0, min(255, 128 + int(round(signal(c, k - 16) * 128))))
        seeds[18 * c + 16] = 40
        if version == 0:
            seeds[18 * c + 17] = min(255, int(math.sqrt(0.3 * 2 ** v0_shift(bitrate)) * 255 / 8))
        else:
            seeds[18 * c + 17] = 100
    print('seeds', bytes(seeds).hex())
    stream = V0Stream(seeds, bitrate) if version == 0 else V12Stream(seeds, version, bitrate)
    start = 0
    microseconds = m * 5 * 1000000 // 192000
    for _ in range(packets):
        targets = [[signal(kind, start + i) for i in range(m)] for kind in range(3)]
        ch0, x0, i0, sum0 = stream.channel(0, None, targets[0])
        ch1, x1, i1, sum1 = stream.channel(1, None, targets[1])
        if noquad:
            quad, xq = stream.quad([0] * m, None, i0, i1)
        else:
            quad, xq = stream.quad(None, targets[2], i0, i1)
        data = v012_payload(version, bitrate, ch0, ch1, None if noquad else quad, split)
        total = f32(sum0 + sum1)
        stream.adapt(microseconds, header + len(data), 2 * m, total, 2 * m)
        print('payload', data.hex())
        print_doubles('x0', x0)
        print_doubles('x1', x1)
        print_doubles('xq', xq)
        print_doubles('i0', i0)
        print_doubles('i1', i1)
        print_doubles('t0', targets[0])
        print_doubles('t1', targets[1])
        print_doubles('tq', targets[2])
        print('state', hexd(stream.e[0]), hexd(stream.m[0]), hexd(stream.e[1]), hexd(stream.m[1]), stream.reservoir)
        start += m


# ---------------------------------------------------------------------------

def cmd_levels(bitrate):
    k = 1 << v0_shift(bitrate)
    levels = v0_levels(k)
    print('table %d %d %d' % (k, len(levels), code_width(len(levels))))
    for j, v in enumerate(levels):
        print('level %d %s' % (j, hexd(v)))


def cmd_v0tree(t, hist):
    codes = v0_codes(t, hist)
    for symbol in sorted(codes):
        bits, length = codes[symbol]
        print('code %d %s' % (symbol, format(bits, '0%db' % length) if length else '-'))


def cmd_v0blocks(seed, count):
    rng = random.Random(seed)
    written = 0
    while written < count:
        shift = rng.randint(0, 7)
        t = 1 << shift
        width = code_width(len(v0_levels(t)))
        quad = rng.random() < 0.4
        n = rng.choice([1, 2, 5, 60, 408, 816, 2048])
        values = random_codes(rng, n, min((1 << width) - 1, 300), rng.choice([0.0, 0.3, 0.8]))
        data = v0_block(values, t, width, quad)
        print('block %d %d %d %d %s : %s' % (t, width, int(quad), n, data.hex(), ' '.join(map(str, values))))
        written += 1


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ''
    if cmd == 'levels':
        for bitrate in argv[2:]:
            cmd_levels(int(bitrate))
    elif cmd == 'hamming':
        print('w16', ' '.join(hexd(v) for v in W16))
        print('w6', ' '.join(hexd(v) for v in W6))
    elif cmd == 'v0tree':
        cmd_v0tree(int(argv[2]), [int(h) for h in argv[3:]])
    elif cmd == 'v0blocks':
        cmd_v0blocks(int(argv[2]), int(argv[3]))
    elif cmd == 'encode':
        encode(int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), argv[6] == '1', argv[7] == '1',
               int(argv[8]) if len(argv) > 8 else 8)
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
