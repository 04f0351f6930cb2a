#!/usr/bin/python3
"""Sends a test stream to the decoder over UDP loopback, paced in real time as
a transmitter's encoder would: version-3 payloads at 320 kbit/s (left 1 kHz,
right 3 kHz, each -12 dBFS, pilot level byte 128) from make_test_stream, the
datagrams from packet_writer.py and after every 8 normal packets the 6
recovery rows of their block. A reset packet opens the stream and follows at a
fixed interval, as an encoder sends them: without one the decoder cannot go on
after a loss its rows cannot repair. Seeded random loss, or whole blocks dropped,
stand in for the network.

The stream goes to 127.0.0.1, or to another `host` (an IPv6 address such as
::1 sends over IPv6). With a stream `key` (32 hexadecimal digits) every
datagram goes out protected, as an encoder with that key sends it.

Each datagram is sent once its last sample is due (monotonic clock); the
sender records when it went out and which blocks lost more than their rows can
repair, so a test knows where the programme must have gaps.

A stream can stop and come back, as an encoder restarted elsewhere would:
after its `seconds`, `resume=(pause, shift, more)` sends nothing for `pause`
seconds, then `more` seconds of stream whose timestamps lie `shift` samples off
the line the stream left (a reset packet opens it). A list of such triples
makes as many pauses, one after another.

Usage as a program:
  stream_sender.py --tool PATH --port P --seconds S [--host ::1] [--loss 0.05] [--seed 1]
                   [--drop-block N ...] [--reset-every S] [--record FILE]
  stream_sender.py --tool PATH --seconds S --dump
      every datagram at once, one a line: due nanoseconds, hex
A reset packet opens every --reset-every seconds (9.6). The record (JSON) holds the stream's first timestamp, the packet length, the
send time of every normal packet (null when lost) and the spans that cannot
be repaired.
"""
import argparse
import json
import os
import queue
import random
import socket
import subprocess
import sys
import threading
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "net"))
sys.path.insert(0, os.path.join(TESTS, "codec"))
import packet_writer  # noqa: E402
import redundant_stream  # noqa: E402

RATE = 192000
PACKET = 3840          # composite samples per packet (20 ms)
K, M = 8, 6            # normal packets and recovery rows per block
RESET_SECONDS = 9.6    # a reset packet this often (whole blocks): decoding restarts after a loss beyond repair
LEVEL = 10 ** (-12 / 20)
LEFT_HZ, RIGHT_HZ = 1000.0, 3000.0
PILOT_BYTE = 128


TONES = ("--left", f"{LEFT_HZ}:{LEVEL}", "--right", f"{RIGHT_HZ}:{LEVEL}")


def encode_chunk(tool, start, seconds, signal=TONES, gps_marks=None):
    """The datagrams of `seconds` of stream from timestamp `start`: a list of
    (timestamp, datagram) in stream order, the first a reset packet. `signal`
    is the tool's programme options. With `gps_marks(ts)` giving a GPS second
    of day or None, every packet whose first sample lies on a whole second
    (timestamp a multiple of RATE) carries that second as its GPS mark."""
    descriptions = subprocess.run(
        [tool, "--seconds", repr(seconds), "--packet", str(PACKET), "--start", str(start), *signal,
         "--pilot-byte", str(PILOT_BYTE)],
        check=True, capture_output=True, text=True).stdout
    descriptions = json.loads(descriptions)
    if gps_marks is not None:
        for description in descriptions:
            second = gps_marks(description["ts"]) if description["ts"] % RATE == 0 else None
            if second is not None:
                description["extended"] = [second, 0]
    return [(description["ts"], packet_writer.build(description)) for description in descriptions]


def blocks_of(chunk, version=3):
    """Groups a chunk's packets into blocks, each a list of datagrams in
    sending order: its normal packets, then its recovery rows."""
    for i in range(0, len(chunk), K):
        normals = chunk[i:i + K]
        rows = redundant_stream.recovery_datagrams(version, normals[0][0], PACKET, [d for _, d in normals], M)
        yield normals, rows


class StreamSender:
    """Sends `seconds` of stream to `port` on a thread of its own."""

    def __init__(self, tool, port, seconds, loss=0.0, seed=1, drop_blocks=(), start=1 << 20,
                 reset_seconds=RESET_SECONDS, signal=TONES, gps_marks=None, resume=None, host="127.0.0.1", key=None):
        resumes = [] if resume is None else [resume] if isinstance(resume, tuple) else list(resume)
        for figure in (seconds, reset_seconds) + tuple(r[2] for r in resumes):
            if int(round(figure * RATE)) % (K * PACKET) != 0:
                raise ValueError("streams and reset intervals are whole numbers of blocks (multiples of 0.16 s)")
        self.reset_samples = int(round(reset_seconds * RATE))
        self.tool = tool
        self.signal = signal
        self.gps_marks = gps_marks
        self.port = port
        self.host = host
        self.key = bytes.fromhex(key) if key else None
        self.seconds = seconds
        self.loss = loss
        self.rng = random.Random(seed)
        self.drop_blocks = set(drop_blocks)
        self.start_ts = start
        self.resumes = resumes
        self.resume_ts = None     # the first timestamp after the (first) pause
        self.stopped_at = None    # monotonic time after the last datagram before the (first) pause
        self.resumed_at = None    # monotonic time of the first datagram after it
        self.stopped_ats = []     # the same for every pause, in order
        self.resumed_ats = []
        self._shift = None        # while resumed: the timestamps' offset from the stream's line
        self._segment = None      # while resumed: which pause the stream came back from
        self.sent = {}        # normal packet timestamp -> monotonic send time, None when lost
        # [first timestamp, end timestamp) where the programme must be missing:
        # from a normal packet beyond repair to the next reset packet.
        self.lost_spans = []
        self.blocks = 0
        self.t0 = None        # monotonic time at which the first sample was due
        self.error = None
        self.done = threading.Event()
        self._stop = threading.Event()
        self._chunks = queue.Queue(maxsize=2)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._encoder = threading.Thread(target=self._encode, daemon=True)

    def start(self):
        self._encoder.start()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self._encoder.join(timeout=120)

    def wait(self, timeout=None):
        return self.done.wait(timeout)

    def due(self, ts):
        """The monotonic time at which the sample at stream timestamp `ts` was
        due (before a pause: the timestamps after it lie off that line)."""
        return self.t0 + (ts - self.start_ts) / RATE

    def record(self):
        return {"start": self.start_ts, "packet": PACKET, "k": K, "m": M, "t0": self.t0,
                "sent": {str(ts): t for ts, t in self.sent.items()}, "lost": self.lost_spans}

    def _encode(self):
        total = int(round(self.seconds * RATE))
        offset = 0
        try:
            while offset < total and not self._stop.is_set():
                samples = min(total - offset, self.reset_samples)
                chunk = encode_chunk(self.tool, self.start_ts + offset, samples / RATE, self.signal, self.gps_marks)
                self._put(chunk)
                offset += samples
            end = self.start_ts + total
            for index, (pause, shift, more) in enumerate(self.resumes):
                first = end + int(round(pause * RATE)) + shift
                if index == 0:
                    self.resume_ts = first
                end = first + int(round(more * RATE))
                while first < end and not self._stop.is_set():
                    samples = min(end - first, self.reset_samples)
                    chunk = encode_chunk(self.tool, first, samples / RATE, self.signal, self.gps_marks)
                    self._put((index, shift, chunk))
                    first += samples
        except Exception as e:  # reported by the sending thread
            self.error = e
        # After a stop the sending thread may be gone and the queue full.
        while True:
            try:
                self._chunks.put(None, timeout=0.5)
                break
            except queue.Full:
                if self._stop.is_set():
                    break

    def _put(self, item):
        while not self._stop.is_set():
            try:
                self._chunks.put(item, timeout=0.5)
                return
            except queue.Full:
                continue

    def _run(self):
        try:
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                while not self._stop.is_set():
                    chunk = self._chunks.get()
                    if chunk is None:
                        break
                    if isinstance(chunk, tuple):
                        index, self._shift, chunk = chunk
                        if index != self._segment:
                            self._segment = index
                            self.stopped_ats.append(time.monotonic())
                            if self.stopped_at is None:
                                self.stopped_at = self.stopped_ats[0]
                    for normals, rows in blocks_of(chunk):
                        self._send_block(s, normals, rows)
                        if self._stop.is_set():
                            break
            if self.error:
                raise self.error
        except Exception as e:
            self.error = e
        finally:
            self.done.set()

    def _send_block(self, s, normals, rows):
        whole = self.blocks in self.drop_blocks
        self.blocks += 1
        # A block without the first one's reset packet never starts the stream: loss spares block 0.
        lossy = self.blocks > 1
        lost = 0
        lost_normals = []
        for ts, datagram in normals:
            due_end = ts + PACKET
            if self.t0 is None:
                self.t0 = time.monotonic() + 0.05
            self._sleep_until(self.due(due_end - (self._shift or 0)))
            if self._segment is not None and len(self.resumed_ats) < len(self.stopped_ats):
                self.resumed_ats.append(time.monotonic())
                if self.resumed_at is None:
                    self.resumed_at = self.resumed_ats[0]
            if whole or (lossy and self.rng.random() < self.loss):
                self.sent[ts] = None
                lost += 1
                lost_normals.append(ts)
                continue
            s.sendto(self._wire(datagram), (self.host, self.port))
            self.sent[ts] = time.monotonic()
        for datagram in rows:
            if whole or (lossy and self.rng.random() < self.loss):
                lost += 1
                continue
            s.sendto(self._wire(datagram), (self.host, self.port))
        if lost > M and lost_normals:
            # The decoder cannot go on before the next reset packet.
            first = lost_normals[0]
            next_reset = self.start_ts + ((first - self.start_ts) // self.reset_samples + 1) * self.reset_samples
            self.lost_spans.append([first, next_reset])

    def _wire(self, datagram):
        return packet_writer.protect(datagram, self.key) if self.key else datagram

    def _sleep_until(self, when):
        while not self._stop.is_set():
            left = when - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.05))


def dump(tool, seconds, start=1 << 20, reset_seconds=RESET_SECONDS, out=sys.stdout):
    """The whole stream at once, in sending order, no loss: one line per
    datagram, the nanoseconds after the first sample at which it is due and its
    bytes in hex."""
    reset_samples = int(round(reset_seconds * RATE))
    total = int(round(seconds * RATE))
    for offset in range(0, total, reset_samples):
        chunk = encode_chunk(tool, start + offset, min(reset_samples, total - offset) / RATE)
        for normals, rows in blocks_of(chunk):
            due = 0
            for ts, datagram in normals:
                due = (ts + PACKET - start) * 1_000_000_000 // RATE
                out.write(f"{due} {datagram.hex()}\n")
            for datagram in rows:
                out.write(f"{due} {datagram.hex()}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drop-block", type=int, action="append", default=[])
    parser.add_argument("--reset-every", type=float, default=RESET_SECONDS)
    parser.add_argument("--record")
    parser.add_argument("--dump", action="store_true", help="print the datagrams instead of sending them")
    args = parser.parse_args()
    if args.dump:
        dump(args.tool, args.seconds, reset_seconds=args.reset_every)
        return 0
    sender = StreamSender(args.tool, args.port, args.seconds, args.loss, args.seed, args.drop_block,
                           reset_seconds=args.reset_every, host=args.host).start()
    try:
        sender.wait()
    except KeyboardInterrupt:
        sender.stop()
    if args.record:
        with open(args.record, "w") as f:
            json.dump(sender.record(), f)
    if sender.error:
        print(f"stream_sender: {sender.error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
