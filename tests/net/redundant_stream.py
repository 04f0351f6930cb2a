#!/usr/bin/python3
"""Packet streams with redundancy rows for the receiver's tests, built from the
format alone: the transport headers come from packet_writer.py, the code's
arithmetic from erasure_encoder.py and decodable codec payloads from the
codec's payload_writer.py.

The encoder's padding of a normal packet to the row length L: a packet of l < L
bytes gets pad = L - l zero bytes; g = 1 when pad < 256, else 2; bits 3-2 of
byte 1 are set to g, and the last g bytes hold pad big-endian. A packet of L
bytes stays as it is. Recovery row r of a block is computed over the padded
packets.

Usage:
  redundant_stream.py rows '<json>'
      {"version": 2, "start": T, "duration": D, "m": M, "normals": ["<hex>", ...],
       "rowBytes": L (optional; the longest packet rounded up to 8),
       "oneRow": "copy" | "coefficient" (a block of one packet: every row a
       copy of it, or each row through its coefficient e(r, 0))}
      One recovery datagram per line (rows 0..M-1), hex.
  redundant_stream.py stream '<json>'
      {"version": 3, "start": T, "packets": N, "duration": 2040, "k": K, "m": M,
       "seed": S, "payload": "codec" | "bytes", "bitrate": 320, "resetEvery": R,
       "key": "<32 hex digits>" (optional: every datagram protected)}
      Lines in sending order: "normal <ts> <hex>" for every packet, and after the
      K packets of each block "recovery <start> <row> <hex>" for its rows. Packet
      0 (and every R-th when R > 0) is a reset packet. "codec" payloads decode
      with the version-3 decoder; "bytes" payloads are random bytes.
"""

import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "codec"))

import erasure_encoder  # noqa: E402
import packet_writer  # noqa: E402


def pad_row(packet, length):
    pad = length - len(packet)
    if pad < 0:
        raise ValueError("packet longer than its row")
    if pad == 0:
        return bytes(packet)
    g = 1 if pad < 256 else 2
    out = bytearray(packet) + bytes(pad)
    out[1] |= g << 2
    out[length - g:] = pad.to_bytes(g, "big")
    return bytes(out)


def row_length(normals):
    longest = max(len(p) for p in normals)
    return (longest + 7) // 8 * 8


def recovery_rows(normals, m, length, one_row="copy"):
    """A block of one packet: senders either copy it into every row ("copy")
    or apply the row's coefficient like any other block ("coefficient")."""
    padded = [pad_row(p, length) for p in normals]
    k = len(padded)
    rows = []
    for r in range(m):
        if k == 1 and one_row == "copy":
            rows.append(padded[0])
            continue
        coefficients = [erasure_encoder.coefficient(m, r, c) for c in range(k)]
        if any(e is None for e in coefficients):
            raise ValueError("no coefficients for k = %d, m = %d" % (k, m))
        rows.append(erasure_encoder.encode(padded, coefficients, length // 8))
    return rows


def recovery_datagrams(version, start, duration, normals, m, length=None, one_row="copy"):
    length = length or row_length(normals)
    out = []
    for r, row in enumerate(recovery_rows(normals, m, length, one_row)):
        fields = {"kind": "recovery", "version": version, "start": start, "duration": duration, "row": r,
                  "k": len(normals), "m": m, "rowBytes": row.hex()}
        out.append(packet_writer.build(fields))
    return out


# A reset header: pilot and RDS levels, the bitrate, no flags, mid-scale seeds
# and moderate step seeds.
def reset_block(bitrate):
    block = bytearray(41)
    block[0] = 0xFF
    block[2:4] = bitrate.to_bytes(2, "big")
    for channel in range(2):
        base = 5 + 18 * channel
        block[base:base + 16] = bytes([0x80]) * 16
        block[base + 16] = 30
        block[base + 17] = 60
    return bytes(block)


def codec_payload(rng, duration, bitrate):
    import payload_writer
    m = duration // 5
    while True:
        ch0 = payload_writer.random_codes(rng, m, 20, 0.5)
        ch1 = payload_writer.random_codes(rng, m, 20, 0.5)
        quad = payload_writer.random_codes(rng, m, 10, 0.6)
        try:
            return payload_writer.payload(rng.randint(0, 65535), 0, [], 0, ch0, ch1, quad, False, bitrate)
        except ValueError:
            continue


def stream(options):
    rng = random.Random(options.get("seed", 1))
    version = options.get("version", 3)
    duration = options.get("duration", 2040)
    k = options.get("k", 4)
    m = options.get("m", 2)
    bitrate = options.get("bitrate", 320)
    every = options.get("resetEvery", 0)
    kind = options.get("payload", "codec")
    ts = options.get("start", 0)
    key = bytes.fromhex(options["key"]) if "key" in options else None

    def wire(datagram):
        return packet_writer.protect(datagram, key) if key else datagram

    block = []
    lines = []
    for i in range(options["packets"]):
        reset = i == 0 or (every > 0 and i % every == 0)
        if kind == "codec":
            payload = codec_payload(rng, duration, bitrate)
        else:
            payload = bytes(rng.randrange(256) for _ in range(rng.randint(20, 400)))
        fields = {"kind": "normal", "version": version, "ts": ts & 0xFFFFFFFF, "duration": duration,
                       "reset": reset, "payload": payload.hex()}
        if reset:
            fields["block"] = reset_block(bitrate).hex()
        packet = packet_writer.build(fields)
        lines.append("normal %d %s" % (ts & 0xFFFFFFFF, wire(packet).hex()))
        block.append((ts & 0xFFFFFFFF, packet))
        if len(block) == k:
            start = block[0][0]
            for r, datagram in enumerate(recovery_datagrams(version, start, duration, [p for _, p in block], m)):
                lines.append("recovery %d %d %s" % (start, r, wire(datagram).hex()))
            block = []
        ts += duration
    return lines


def main(argv):
    if len(argv) == 3 and argv[1] == "rows":
        options = json.loads(argv[2])
        normals = [bytes.fromhex(h) for h in options["normals"]]
        for datagram in recovery_datagrams(options.get("version", 2), options["start"], options.get("duration", 2040),
                                           normals, options["m"], options.get("rowBytes"),
                                           options.get("oneRow", "copy")):
            print(datagram.hex())
        return 0
    if len(argv) == 3 and argv[1] == "stream":
        for line in stream(json.loads(argv[2])):
            print(line)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
