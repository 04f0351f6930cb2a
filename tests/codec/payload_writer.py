#!/usr/bin/env python3
"""Writes codec payloads from chosen residual codes and RDS bits.

An independent writer for the decoder's tests, made from the description of the
payload layout, the tree-coded blocks and the code-tree derivation only. Bits
are written most significant first; every block starts on a byte boundary.

Commands (all output one record a line; hex strings have no separators):

  blocks <seed> <count>
      random tree-coded blocks:
      block <version> <bitrate> <escapeWidth> <count> <hex> : <codes...>
  payloads <seed> <count>
      random version-3 payloads:
      payload <bitrate> <duration> <split> <noquad> <pilot> <rdsFlags> <rdsCount> <rdsPhase> <rdsBits> <hex>
      : <channel-0 codes> | <channel-1 codes> | <quad codes>
      (rdsBits is a string of 0 and 1, '-' when empty; split and noquad are 0 or 1)
  silent <duration> [noquad]
      the smallest version-3 payload of all-zero codes (pilot word 0x8000, no RDS bits)
  custom <bitrate> <split 0|1> <channel-0 codes> <channel-1 codes> <quad codes | ->
      one version-3 payload of the given codes (comma-separated lists; '-' for
      no quad block), pilot word 0x8000 and no RDS bits
  tree <bitrate> <escapes> <bin counts...>
      the codes of a tree: code <symbol> <bit string>
"""

import heapq
import random
import sys

ZERO_RUN = 256
ESCAPE = 255


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def code(self, code):
        bits, length = code
        self.put(bits, length)

    def to_bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        out = bytearray()
        for i in range(0, len(padded), 8):
            byte = 0
            for b in padded[i:i + 8]:
                byte = (byte << 1) | b
            out.append(byte)
        return bytes(out)


def fib_run(j):
    """Zeros of a run whose prefix has j one-bits: F(j + 5), F(1) = F(2) = 1."""
    a, b = 1, 1
    for _ in range(j + 5 - 2):
        a, b = b, a + b
    return b


def bin_layout(bitrate, count=40):
    """(first value, width) of the first `count` bins."""
    a = bitrate // 64
    t = a - 2 if a >= 4 else 2
    widths = []
    bins = []
    start = 0
    for i in range(count):
        w = 1 if i <= t else widths[i - 2] + widths[i - 1]
        widths.append(w)
        bins.append((start, w))
        start += w
    return bins


def scaled(c):
    return c * 1024 - 512 if c > 0 else 0


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def leaf_weights(hist, escapes, bitrate):
    """Leaves in insertion order: (symbol, weight)."""
    leaves = []
    if escapes:
        w = max(scaled(escapes), 1)
        leaves += [(ESCAPE, w), (-ESCAPE, w)]
    leaves.append((ZERO_RUN, 1))
    bins = bin_layout(bitrate, len(hist) + 2)
    prev_density = 0
    for i, count in enumerate(hist):
        start, width = bins[i]
        if start >= 255:
            break
        if count == 0:
            prev_density = 0
            continue
        total = scaled(count)
        d = total // width
        nxt = scaled(hist[i + 1]) // bins[i + 1][1] if i + 1 < len(hist) else 0
        h = min(abs(d - nxt), abs(prev_density - d)) // 2
        left = min(max(prev_density, d - h), d + h)
        right = min(max(nxt, d - h), d + h)
        half = width // 2
        sl = tdiv(left - d, max(half, 1))
        sr = tdiv(d - right, max(width - half, 1))
        for k in range(width):
            v = start + k
            if v > 254:
                break
            if width == 1:
                weight = total
            elif k < half:
                weight = left - min(sl * k, left)
            else:
                weight = d - min(sr * k, d)
            weight = max(weight, 1)
            if v == 0:
                leaves.append((0, 2 * total))
            else:
                leaves += [(v, weight), (-v, weight)]
        prev_density = d
    return leaves


def build_codes(hist, escapes, bitrate):
    """Symbol -> (bits, length), by merging the two lightest entries (weight,
    then insertion number); the first taken becomes the bit-0 child."""
    heap = []
    serial = 0
    for symbol, weight in leaf_weights(hist, escapes, bitrate):
        heap.append((weight, serial, ('leaf', symbol)))
        serial += 1
    heapq.heapify(heap)
    while len(heap) > 1:
        wa, _, a = heapq.heappop(heap)
        wb, _, b = heapq.heappop(heap)
        heapq.heappush(heap, (max(wa + wb, 1), serial, ('node', a, b)))
        serial += 1
    root = heap[0][2]
    codes = {}

    def walk(node, bits, length):
        if node[0] == 'leaf':
            codes[node[1]] = (bits, length) if length > 0 else (0, 1)
        else:
            walk(node[1], bits * 2, length + 1)
            walk(node[2], bits * 2 + 1, length + 1)

    walk(root, 0, 0)
    return codes


def bin_of(value, bins):
    for i, (start, width) in enumerate(bins):
        if start <= value < start + width:
            return i
    return None


def tokens(codes_in, use_runs):
    """Symbols to emit: ('v', value), ('esc', value) or ('run', j)."""
    out = []
    i = 0
    n = len(codes_in)
    while i < n:
        if codes_in[i] == 0 and use_runs:
            j = i
            while j < n and codes_in[j] == 0:
                j += 1
            run = j - i
            if j == n and run >= 5:
                k = 0
                while fib_run(k) < run:
                    k += 1
                out.append(('run', k))  # cut at the end of the block
                run = 0
            while run >= 5:
                k = 0
                while fib_run(k + 1) <= run:
                    k += 1
                out.append(('run', k))
                run -= fib_run(k)
            out += [('v', 0)] * run
            i = j
            continue
        out.append(('v', codes_in[i]))
        i += 1
    return out


def encode_block(values, version, bitrate, escape_width, use_runs=True, force_escape=()):
    width = 3 if version in (1, 2) else 4
    top = (1 << width) - 1
    bins = bin_layout(bitrate)
    toks = tokens(values, use_runs)
    freq = {}
    escapes = 0
    final = []
    for kind, v in toks:
        if kind == 'v' and (abs(v) > 254 or abs(v) in force_escape):
            if abs(v) >= (1 << escape_width):
                raise ValueError('value %d does not fit an escape of %d bits' % (v, escape_width))
            final.append(('esc', v))
            escapes += 1
            continue
        if kind == 'v':
            b = bin_of(abs(v), bins)
            freq[b] = freq.get(b, 0) + 1
        final.append((kind, v))
    last = max(freq) if freq else 0
    biggest = max(list(freq.values()) + [escapes, 1])
    hist = []
    for b in range(last + 1):
        c = freq.get(b, 0)
        hist.append(0 if c == 0 else max(1, min(top, (c * top + biggest - 1) // biggest)))
    esc_count = 0 if escapes == 0 else max(1, min(top, (escapes * top + biggest - 1) // biggest))
    codes = build_codes(hist, esc_count, bitrate)
    w = BitWriter()
    w.put(len(hist) - 1, 8)
    for c in hist:
        w.put(c, width)
    w.put(esc_count, width)
    for kind, v in final:
        if kind == 'v':
            w.code(codes[v])
        elif kind == 'esc':
            w.code(codes[ESCAPE if v >= 0 else -ESCAPE])
            w.put(abs(v), escape_width)
        else:
            w.code(codes[ZERO_RUN])
            w.put((1 << v) - 1, v)
            w.put(0, 1)
    return w.to_bytes()


def encode_blocks(block_values, version, bitrate, escape_width, use_runs=True, force_escape=()):
    """Consecutive blocks that end a payload. The decoder insists on H + 3 bytes
    from a block's start to the payload's end before it reads a histogram of
    H + 1 bins, so a block that is too short for what follows it is written
    longer: first without zero runs, then with every non-zero value escaped
    (which also shrinks its histogram to one bin)."""
    def variants(values):
        everything = set(abs(v) for v in values if v != 0)
        yield encode_block(values, version, bitrate, escape_width, use_runs, force_escape)
        yield encode_block(values, version, bitrate, escape_width, False, force_escape)
        yield encode_block(values, version, bitrate, escape_width, False, everything)

    out = b''
    for values in reversed(block_values):  # a block's room depends on what follows it
        for block in variants(values):
            if len(block) + len(out) >= block[0] + 3:
                out = block + out
                break
        else:
            raise ValueError('codes too few to fill the end of a payload')
    return out


def escape_width_v3(bitrate):
    for limit, bits in ((200, 5), (264, 6), (328, 7), (424, 8), (528, 9), (616, 10), (712, 11)):
        if bitrate < limit:
            return bits
    return 12


def rds_block(flags, bits, phase):
    w = BitWriter()
    w.put(flags >> 6, 2)
    w.put(len(bits), 6)
    w.put(phase, 16)
    for b in bits:
        w.put(b, 1)
    return w.to_bytes()


def payload(pilot, rds_flags, rds_bits, rds_phase, ch0, ch1, quad, split, bitrate):
    ew = escape_width_v3(bitrate)
    out = bytes([pilot >> 8, pilot & 0xFF]) + rds_block(rds_flags, rds_bits, rds_phase)
    blocks = [ch0, [b - a for a, b in zip(ch0, ch1)]] if split else [ch0 + ch1]
    if quad is not None:
        blocks.append(quad)
    return out + encode_blocks(blocks, 3, bitrate, ew)


def random_codes(rng, n, limit, zero_share):
    out = []
    while len(out) < n:
        r = rng.random()
        if r < zero_share:
            out += [0] * rng.choice([1, 2, 4, 5, 7, 13, 40, 300])
        elif r < zero_share + 0.5 * (1 - zero_share):
            out.append(rng.randint(-3, 3))
        elif r < 0.97:
            out.append(rng.randint(-min(limit, 60), min(limit, 60)))
        else:
            out.append(rng.randint(-limit, limit))
    return out[:n]


def cmd_blocks(seed, count):
    rng = random.Random(seed)
    written = 0
    while written < count:
        version = rng.choice([1, 2, 3, 3])
        bitrate = rng.choice([160, 320, 400, 576, 700, 1000]) if version == 3 else rng.choice([320, 448, 576])
        ew = rng.randint(5, 12)
        n = rng.choice([1, 4, 5, 60, 408, 816, 2048, 4096])
        values = random_codes(rng, n, (1 << ew) - 1, rng.choice([0.0, 0.3, 0.8]))
        use_runs = rng.random() < 0.8
        force = set(rng.sample(range(1, 40), 3)) if rng.random() < 0.2 else ()
        try:
            data = encode_blocks([values], version, bitrate, ew, use_runs, force)
        except ValueError:
            continue
        print('block %d %d %d %d %s : %s' % (version, bitrate, ew, n, data.hex(), ' '.join(map(str, values))))
        written += 1


def cmd_payloads(seed, count):
    rng = random.Random(seed)
    written = 0
    while written < count:
        bitrate = rng.choice([320, 384, 448, 576, 640, 800, 1000])
        ew = escape_width_v3(bitrate)
        table_top = (32 << (ew - 5)) - 1
        duration = rng.choice([2040, 2040, 2040, 2042, 5, 9, 1000, 10244])
        m = duration // 5
        split = rng.random() < 0.4
        noquad = rng.random() < 0.3
        limit = table_top // 2 if split else table_top
        ch0 = random_codes(rng, m, limit, 0.3)
        ch1 = random_codes(rng, m, limit, 0.3)
        quad = None if noquad else random_codes(rng, m, 31, 0.5)
        pilot = rng.randint(0, 65535)
        flags = rng.choice([0, 0x40, 0x80, 0xC0])
        nbits = rng.randint(0, 63)
        bits = [rng.randint(0, 1) for _ in range(nbits)]
        phase = rng.randint(0, 65535)
        try:
            data = payload(pilot, flags, bits, phase, ch0, ch1, quad, split, bitrate)
        except ValueError:
            continue
        written += 1
        print('payload %d %d %d %d %d %d %d %d %s %s : %s | %s | %s' % (
            bitrate, duration, int(split), int(noquad), pilot, flags, nbits, phase,
            ''.join(map(str, bits)) or '-', data.hex(),
            ' '.join(map(str, ch0)), ' '.join(map(str, ch1)), ' '.join(map(str, quad or [0] * m))))


def cmd_silent(duration, noquad):
    m = duration // 5
    data = payload(0x8000, 0, [], 0, [0] * m, [0] * m, None if noquad else [0] * m, False, 320)
    print(data.hex())


def cmd_custom(bitrate, split, ch0, ch1, quad):
    def parse(text):
        return [int(v) for v in text.split(',')] if text else []
    data = payload(0x8000, 0, [], 0, parse(ch0), parse(ch1), None if quad == '-' else parse(quad), split, bitrate)
    print(data.hex())


def cmd_tree(bitrate, escapes, hist):
    codes = build_codes(hist, escapes, bitrate)
    for symbol in sorted(codes):
        bits, length = codes[symbol]
        print('code %d %s' % (symbol, format(bits, '0%db' % length)))


def main(argv):
    if argv[1] == 'blocks':
        cmd_blocks(int(argv[2]), int(argv[3]))
    elif argv[1] == 'payloads':
        cmd_payloads(int(argv[2]), int(argv[3]))
    elif argv[1] == 'silent':
        cmd_silent(int(argv[2]), len(argv) > 3 and argv[3] == 'noquad')
    elif argv[1] == 'custom':
        cmd_custom(int(argv[2]), argv[3] == '1', argv[4], argv[5], argv[6])
    elif argv[1] == 'tree':
        cmd_tree(int(argv[2]), int(argv[3]), [int(c) for c in argv[4:]])
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
