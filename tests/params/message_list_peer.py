#!/usr/bin/env python3
"""Independent writer of the message list's binary form, from its description.

Reads one slot per line from standard input: "<count> <text as hex> <age>"
for the 64 slots in order (an empty hex field for an empty text; the age
counts the messages filed since the slot took its own, 0 for the newest).
Prints the serialised list as hex, the slots in use youngest first, then the
free ones in slot order: per slot its index and count as 16-bit big-endian
numbers; for a count above 0 the text length (up to the first zero, at most
256 bytes) rounded up to even as a 16-bit big-endian number, then that many
bytes of the text padded with zeros.
"""
import sys


def serialise(slots):
    out = bytearray()
    in_use = sorted((age, index) for index, (count, text, age) in enumerate(slots) if count > 0)
    free = [index for index, (count, text, age) in enumerate(slots) if count <= 0]
    for index in [index for age, index in in_use] + free:
        count, text, age = slots[index]
        out += (index & 0xFFFF).to_bytes(2, "big")
        out += (count & 0xFFFF).to_bytes(2, "big")
        if count > 0:
            text = text.split(b"\0", 1)[0][:256]
            length = len(text) + (len(text) % 2)
            out += length.to_bytes(2, "big")
            out += text.ljust(length, b"\0")
    return bytes(out)


def main():
    slots = []
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        parts = line.split(" ")
        count = int(parts[0])
        text = bytes.fromhex(parts[1])
        slots.append((count, text, int(parts[2])))
    if len(slots) != 64:
        sys.exit("need 64 slots, got %d" % len(slots))
    sys.stdout.write(serialise(slots).hex())


if __name__ == "__main__":
    main()
