#!/usr/bin/python3
"""Builds Quendrix stream datagrams for the reception tests, written from the
wire format alone: plain, reset, recovery and protected packets, the CRC-8 of
the check byte and the password-to-key derivation.

Usage:
  packet_writer.py build '<json list of packet descriptions>'   one datagram per line, hex
  packet_writer.py build -                                the same, the list read from standard input
  packet_writer.py derive <password>                      the key text
  packet_writer.py crc8 <hex>                             the check byte, hex
  packet_writer.py selftest                               checks the worked examples

A normal packet fields:
  {"kind": "normal", "version": 2, "ts": 65536, "duration": 2040,
   "reset": false, "split": false, "noquad": false, "aux": false, "padding": 0,
   "extended": [count, raw20], "scale": g11,
   "block": "<41 bytes hex>", "level": [byte, word], "side": "<hex>",
   "payload": "<hex>", "key": "<32 hex digits>", "cut": n}
"block", "level" and "side" make up the reset blocks (used when "reset" is
true); the level and side-data flags of block byte 4 follow "level" and "side".
A version-3 packet whose block byte 4 has bit 6 set sends the 33-byte form.
"cut" keeps only the first n bytes of the plain packet.
A recovery packet fields:
  {"kind": "recovery", "version": 2, "start": 65536, "duration": 2040,
   "row": 0, "k": 4, "m": 2, "rowBytes": "<hex>", "key": "..."}
A raw fields: {"kind": "raw", "hex": "<hex>", "key": "..."}.
"""

import ctypes
import ctypes.util
import json
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class BitWriter:
    """Fields MSB first, byte 0 first; the last byte is zero-filled."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        if value < 0 or value >= (1 << count):
            raise ValueError("%d does not fit in %d bits" % (value, count))
        for i in range(count - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def data(self):
        out = bytearray()
        for start in range(0, len(self.bits), 8):
            chunk = self.bits[start:start + 8]
            chunk += [0] * (8 - len(chunk))
            byte = 0
            for bit in chunk:
                byte = (byte << 1) | bit
            out.append(byte)
        return bytes(out)


def normal_header(fields):
    version = fields.get("version", 2)
    w = BitWriter()
    w.put(version, 8)
    w.put(0, 1)  # recovery
    w.put(int(fields.get("reset", False)), 1)
    w.put(int(fields.get("split", False)), 1)
    w.put(int(fields.get("noquad", False)), 1)
    w.put(fields.get("padding", 0), 2)
    w.put(int(fields.get("aux", False)), 1)
    if version >= 1:
        extended = fields.get("extended")
        w.put(1 if extended else 0, 1)
        if extended:
            w.put(extended[0], 17)
            w.put(extended[1], 20)
    if version == 3:
        scale = fields.get("scale")
        w.put(0 if scale is None else 1, 1)
        if scale is not None:
            w.put(scale, 11)
    w.put(fields.get("ts", 0) & 0xFFFFFFFF, 32)
    w.put(fields.get("duration", 2040), 16)
    return w.data()


def reset_blocks(fields):
    block = bytearray(bytes.fromhex(fields.get("block", "00" * 41)))
    if len(block) != 41:
        raise ValueError("a reset block has 41 bytes")
    level = fields.get("level")
    side = fields.get("side")
    block[4] &= 0xCF
    if level is not None:
        block[4] |= 0x20
    if side is not None:
        block[4] |= 0x10
    if fields.get("version", 2) >= 3 and block[4] & 0x40:
        # Quendrix+ in version 3: seeds 12 to 15 of each channel stay home.
        wire = bytes(block[0:17]) + bytes(block[21:35]) + bytes(block[39:41])
    else:
        wire = bytes(block)
    out = bytearray(wire)
    if level is not None:
        out.append(level[0])
        out += level[1].to_bytes(2, "big")
    if side is not None:
        side_bytes = bytes.fromhex(side)
        out += len(side_bytes).to_bytes(2, "little")
        out += side_bytes
    return bytes(out)


def recovery_header(fields):
    w = BitWriter()
    w.put(fields.get("version", 2), 8)
    w.put(1, 1)
    w.put(fields.get("start", 0) & 0xFFFFFFFF, 32)
    w.put(fields.get("duration", 2040), 16)
    w.put(fields.get("row", 0), 8)
    w.put(fields.get("k", 1), 8)
    w.put(fields.get("m", 1), 8)
    w.put(0, 7)
    return w.data()


def crc8(data):
    """Polynomial 0x07, initial 0, no reflection, no final XOR, bit by bit."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def protect(packet, key):
    """Byte 0 in clear; then the check byte and the rest of the packet, the
    whole 16-byte blocks of that under AES-128-ECB and the tail in clear."""
    region = bytes([crc8(packet[1:])]) + packet[1:]
    whole = len(region) // 16 * 16
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    cipher = encryptor.update(region[:whole]) + encryptor.finalize()
    return packet[0:1] + cipher + region[whole:]


def build(fields):
    kind = fields.get("kind", "normal")
    if kind == "normal":
        packet = normal_header(fields)
        if fields.get("reset", False):
            packet += reset_blocks(fields)
        packet += bytes.fromhex(fields.get("payload", ""))
    elif kind == "recovery":
        packet = recovery_header(fields) + bytes.fromhex(fields.get("rowBytes", ""))
    elif kind == "raw":
        packet = bytes.fromhex(fields["hex"])
    else:
        raise ValueError("unknown kind " + kind)
    if "cut" in fields:
        packet = packet[:fields["cut"]]
    if "key" in fields:
        packet = protect(packet, bytes.fromhex(fields["key"]))
    return packet


SALT = bytes.fromhex("5c19a0e47b3d8862f1c05a9e3b6d2704")
OPS_LIMIT = 4
MEM_LIMIT = 33554432
ALG_ARGON2I13 = 1


def derive_key(password):
    """Argon2i v1.3 through the system's libsodium: 16 bytes, lower-case hex."""
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    sodium = ctypes.CDLL(name)
    if sodium.sodium_init() < 0:
        raise RuntimeError("libsodium does not start")
    out = ctypes.create_string_buffer(16)
    pw = password.encode("utf-8")
    result = sodium.crypto_pwhash(out, ctypes.c_ulonglong(16), pw, ctypes.c_ulonglong(len(pw)), SALT,
                                  ctypes.c_ulonglong(OPS_LIMIT), ctypes.c_size_t(MEM_LIMIT),
                                  ctypes.c_int(ALG_ARGON2I13))
    if result != 0:
        raise RuntimeError("derivation failed")
    return out.raw.hex()


def selftest():
    checks = [
        (normal_header({"version": 2, "ts": 65536}), "02000001000007f8"),
        (normal_header({"version": 0, "ts": 65536}), "0000000200000ff0"),
        (normal_header({"version": 3, "ts": 65536}), "03000000800003fc00"),
        (normal_header({"version": 3, "ts": 65536, "scale": 0x7FF}), "0300fff0001000007f80"),
        (normal_header({"version": 1, "ts": 0x12345678, "aux": True, "extended": [1, 0xFFFFF]}),
         "01030000fffff891a2b3c03fc0"),
        (recovery_header({"version": 2, "start": 65536, "row": 0, "k": 4, "m": 2}), "028000800003fc00020100"),
        (protect(bytes.fromhex("02020001000007f8a0a1a2a3a4a5a6a7a8a9aaab"), bytes(range(16))),
         "0260aca57da2ae089069a3b6a5d465ad6fa8a9aaab"),
        (bytes([crc8(b"abc")]), "5f"),
        (bytes([crc8(b"123456789")]), "f4"),
        (bytes([crc8(b"")]), "00"),
        (bytes([crc8(bytes.fromhex("020001000007f8a0a1a2a3a4a5a6a7a8a9aaab"))]), "72"),
    ]
    failures = 0
    for got, want in checks:
        if got.hex() != want:
            print("mismatch: got %s, want %s" % (got.hex(), want))
            failures += 1
    return failures


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    command = argv[1]
    if command == "build":
        text = sys.stdin.read() if argv[2] == "-" else argv[2]
        for fields in json.loads(text):
            print(build(fields).hex())
        return 0
    if command == "derive":
        print(derive_key(argv[2] if len(argv) > 2 else ""))
        return 0
    if command == "crc8":
        print("%02x" % crc8(bytes.fromhex(argv[2])))
        return 0
    if command == "selftest":
        failures = selftest()
        print("ok" if failures == 0 else "%d failures" % failures)
        return 0 if failures == 0 else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
