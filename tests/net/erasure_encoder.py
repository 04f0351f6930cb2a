#!/usr/bin/env python3
"""Independent encoder for the redundancy blocks of the packet stream.

Written from the code's definition, not from the decoder: GF(2^8) with the
reduction polynomial x^8 + x^7 + x^2 + x + 1, generator 2; recovery row r of a
block of k normal rows and m recovery rows has one coefficient e(r, c) per normal
row c; and sub-block b of recovery row r is the XOR, over every normal row c and
every bit i set in e(r, c) * 2^b, of sub-block i of normal row c (a sub-block is
an eighth of a row). A block of a single normal row has every recovery row equal
to it.

Usage:
  erasure_encoder.py gf
      The product table (256 lines a*256+b, 512 hex digits each), then the
      quotient table (line d holds n / d for n = 0..255; division by 0 gives 0).
  erasure_encoder.py blocks K,M,B,SEED [K,M,B,SEED ...]
      For every block: a line "block K M B SEED", K lines with the random normal
      rows, then M lines with the recovery rows, all in hex. A recovery row that
      needs a coefficient we do not have is printed as "-".
"""

import random
import sys

POLY = 0x187


def gf_mul(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= POLY
    return product


def gf_inverse(d):
    """d^254, the inverse in a field of 256 elements."""
    result, power, exponent = 1, d, 254
    while exponent:
        if exponent & 1:
            result = gf_mul(result, power)
        power = gf_mul(power, power)
        exponent >>= 1
    return result


def gf_div(n, d):
    return gf_mul(n, gf_inverse(d)) if d else 0


# What we have of the code's tables: the first 16 columns of the fixed matrices
# of m = 2..6 (rows 1..m-1), the first row values X and the first column values
# Y_7[1..16], Y_8[1..8].
FIXED = {
    2: [[1, 195, 2, 4, 162, 81, 8, 194, 3, 97, 6, 163, 5, 10, 12, 20]],
    3: [[4, 16, 81, 6, 5, 80, 162, 83, 8, 235, 48, 163, 9, 178, 195, 33],
        [16, 4, 6, 81, 80, 5, 83, 162, 178, 48, 235, 9, 163, 8, 33, 195]],
    4: [[195, 2, 1, 65, 149, 99, 34, 81, 16, 163, 186, 72, 224, 243, 86, 148],
        [167, 6, 22, 235, 1, 96, 163, 138, 198, 241, 8, 160, 251, 97, 80, 162],
        [81, 154, 192, 4, 2, 162, 146, 34, 73, 163, 230, 186, 1, 46, 194, 182]],
    5: [[81, 227, 178, 171, 4, 24, 46, 101, 67, 243, 83, 10, 195, 96, 194, 162],
        [229, 4, 32, 162, 227, 213, 10, 102, 48, 44, 12, 46, 11, 6, 14, 171],
        [48, 64, 8, 81, 227, 162, 88, 80, 166, 20, 134, 97, 139, 37, 198, 140],
        [81, 8, 16, 233, 112, 25, 40, 1, 18, 101, 72, 98, 209, 183, 168, 12]],
    6: [[120, 3, 193, 22, 16, 87, 2, 233, 6, 239, 10, 101, 20, 65, 195, 179],
        [81, 162, 168, 178, 97, 194, 8, 4, 35, 152, 93, 24, 25, 10, 139, 243],
        [195, 48, 66, 64, 97, 41, 102, 71, 201, 6, 194, 100, 8, 15, 227, 19],
        [48, 140, 199, 8, 109, 198, 32, 227, 12, 165, 197, 162, 72, 97, 132, 20],
        [209, 69, 1, 80, 14, 194, 187, 235, 18, 2, 23, 242, 86, 85, 12, 231]],
}
X = [194, 3, 163, 5, 9, 80, 130, 131, 64, 128, 226, 221, 111, 54, 62, 127]
Y = {
    7: [88, 49, 27, 7, 166, 118, 21, 45, 96, 142, 41, 134, 229, 211, 196, 47],
    8: [88, 7, 118, 27, 42, 166, 49, 144],
}


def coefficient(m, r, c):
    """e(r, c), or None when our tables do not reach it."""
    if r == 0:
        return 1
    if m <= 6:
        row = FIXED[m][r - 1]
        return row[c] if c < len(row) else None
    if r - 1 >= len(X):
        return None
    if c == 0:
        y = 1
    else:
        column = Y.get(m, [])
        if c - 1 >= len(column):
            return None
        y = column[c - 1]
    return gf_div(y, X[r - 1] ^ y)


def encode(normals, coefficients, sub):
    """One recovery row from the content rule."""
    out = [0] * 8
    for data, e in zip(normals, coefficients):
        parts = [int.from_bytes(data[i * sub:(i + 1) * sub], "little") for i in range(8)]
        multiplier = e
        for b in range(8):
            for i in range(8):
                if (multiplier >> i) & 1:
                    out[b] ^= parts[i]
            multiplier = gf_mul(multiplier, 2)
    return b"".join(part.to_bytes(sub, "little") for part in out)


def write_block(k, m, size, seed, out):
    rng = random.Random(seed)
    normals = [rng.randbytes(size) for _ in range(k)]
    out.write(f"block {k} {m} {size} {seed}\n")
    for data in normals:
        out.write(data.hex() + "\n")
    for r in range(m):
        coefficients = [coefficient(m, r, c) for c in range(k)]
        if k == 1:
            # The code's contract: a block of one normal row has every recovery
            # row equal to that row, whatever the coefficients would give.
            out.write(normals[0].hex() + "\n")
        elif any(e is None for e in coefficients):
            out.write("-\n")
        else:
            out.write(encode(normals, coefficients, size // 8).hex() + "\n")


def main(argv):
    if len(argv) >= 2 and argv[1] == "gf":
        for a in range(256):
            sys.stdout.write(bytes(gf_mul(a, b) for b in range(256)).hex() + "\n")
        for d in range(256):
            sys.stdout.write(bytes(gf_div(n, d) for n in range(256)).hex() + "\n")
        return 0
    if len(argv) >= 2 and argv[1] == "blocks":
        for job in argv[2:]:
            k, m, size, seed = (int(x) for x in job.split(","))
            if size % 8:
                raise SystemExit(f"block size {size} is not a multiple of 8")
            write_block(k, m, size, seed, sys.stdout)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
