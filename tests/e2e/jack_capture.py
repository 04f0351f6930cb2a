#!/usr/bin/python3
"""A recorder of one port of the test's own JACK server (JackServer, dummy
backend at 192 kHz), which notes when the server tells of a missed period.

The recorder's process callback only copies each period and stamps it with the
server's frame time and the monotonic clock, so the periods it missed are known
(timeline()); a writer thread stores the samples as float32 (a WAV file
through python3-soundfile when asked) and hands them to an optional consumer,
so a long run is analysed while it records and nothing is clipped.

ChildCapture runs the recorder in a process of its own and the consumer in
the caller's: a consumer that works hard holds its interpreter's lock, which a
process callback in the same interpreter would wait for, late for the server.
ProcessCapture records in a process of its own too and keeps the periods
with their frame times. Run as a program (SERVER PORT), this file records PORT
to standard output as float32 until its standard input closes; with --periods
first, each period comes after its length, frame time and stamp."""
import bisect
import os
import queue
import struct
import subprocess
import sys
import threading
import time
import types

import jack
import numpy as np

from e2e_support import JACK_RATE as RATE

FRAME_WRAP = 1 << 32


class Periods:
    """The periods a recorder got, each with the server's frame time and the
    monotonic time of its cycle (`periods`, and `_chunks` the samples of each),
    and the times the server told of a missed period (`xruns`): the recording
    placed on the server's frame axis."""

    def samples(self):
        """What was recorded, period after period (what the recorder missed left out: see timeline())."""
        return np.concatenate(self._chunks) if self._chunks else np.zeros(0, dtype=np.float32)

    def placed(self):
        """(index into the recorded periods, timeline position) of each period whose place is sure, in
        order: the timeline counts the server's frames from the first period's. A process callback that
        ran late reads the frame time, and copies the samples, of its own cycle or of the next one (the
        server and the decoder moved on meanwhile), each on its own: a period beside a step of the frame
        time other than the period's length, or with the same samples as its neighbour (not silence),
        may be a period off, and is left out with its neighbour. Needs `keep`."""
        if getattr(self, "_placed", (None, -1))[1] == len(self.periods):
            return self._placed[0]
        first = self.periods[0][1] if self.periods else 0
        frames = [(frame - first) % FRAME_WRAP for _, frame, _ in self.periods]
        chunks = self._chunks

        def regular(k):  # period k follows period k - 1 as it should
            return (frames[k] - frames[k - 1] == len(chunks[k - 1])
                    and not (np.array_equal(chunks[k], chunks[k - 1]) and np.any(chunks[k])))

        last = len(self.periods) - 1
        placed = [(k, frames[k]) for k in range(len(self.periods))
                  if (k == 0 or regular(k)) and (k == last or regular(k + 1))]
        # The frame clock against the monotonic one: a callback comes at its cycle's start or later, and the
        # server, when it runs late itself, goes on where it stopped (its frames fall behind, never ahead).
        # So a period's offset is the least of its own and every later period's stamp less its place.
        offsets = [self.periods[k][2] - position / RATE for k, position in placed]
        for i in range(len(offsets) - 2, -1, -1):
            offsets[i] = min(offsets[i], offsets[i + 1])
        self._clock = ([position for _, position in placed], offsets)
        self._placed = (placed, len(self.periods))
        return placed

    def missed(self):
        """(timeline position, length) of every stretch of the server's frames the recorder did not get."""
        out = []
        placed = self.placed()
        for (k, position), (_, later) in zip(placed, placed[1:]):
            end = position + len(self._chunks[k])
            if later > end:
                out.append((end, later - end))
        return out

    def missed_in(self, begin, end):
        """How many frames of [begin, end) of the timeline the recorder missed (the frames before its first
        period and after its last count as missed)."""
        placed = self.placed()
        if not placed:
            return max(0, end - begin)
        last = placed[-1][1] + len(self._chunks[placed[-1][0]])
        stretches = self.missed() + [(begin, max(0, min(end, 0) - begin)), (max(begin, last), max(0, end - last))]
        return sum(max(0, min(end, at + length) - max(begin, at)) for at, length in stretches)

    def timeline(self):
        """The recording on the server's frame axis, position 0 at the first period's frame: every sample at
        the place the server played it, NaN where the recorder missed the period."""
        placed = self.placed()
        if not placed:
            return np.zeros(0, dtype=np.float32)
        out = np.full(placed[-1][1] + len(self._chunks[placed[-1][0]]), np.nan, dtype=np.float32)
        for k, position in placed:
            out[position:position + len(self._chunks[k])] = self._chunks[k]
        return out

    def time_of(self, position):
        """The monotonic time at which timeline position `position` went through the graph."""
        self.placed()
        positions, offsets = self._clock
        k = max(0, bisect.bisect_right(positions, position) - 1)
        return offsets[k] + position / RATE

    def stood_still(self, begin, end):
        """Seconds the server stood still from timeline position `begin` to `end`: running late itself, it
        went on where it stopped, and what played after came that much later."""
        return (self.time_of(end) - end / RATE) - (self.time_of(begin) - begin / RATE)

    def standing_still_at(self, begin, seconds):
        """The first timeline position from `begin` on by which the server had stood still more than
        `seconds`, or None."""
        self.placed()
        positions, offsets = self._clock
        since = self.time_of(begin) - begin / RATE
        k = bisect.bisect_right(offsets, since + seconds)
        return max(begin, positions[k]) if k < len(positions) else None

    def position_at(self, when):
        """The timeline position of the sample that went through the graph at monotonic time `when`."""
        self.placed()
        positions, offsets = self._clock
        k = max(0, bisect.bisect_right(range(len(positions)), when,
                                       key=lambda i: offsets[i] + positions[i] / RATE) - 1)
        position = max(0, int(round((when - offsets[k]) * RATE)))
        # While the server stood still its frames did not move.
        return min(position, positions[k + 1]) if k + 1 < len(positions) else position



class JackCapture(Periods):
    """Records the output port `source` once it appears. `consumer(block,
    first_index)` runs on the writer thread for every period; `keep` holds the
    samples in memory (samples()); `wav` writes them to a file as well."""

    def __init__(self, server, source, consumer=None, keep=True, wav=None, name="capture"):
        self.server = server
        self.source = source
        self.consumer = consumer
        self.keep = keep
        self.wav = wav
        # Per period recorded: (index of its first sample, the server's frame time of its first sample,
        # monotonic time of its cycle). A period the recorder missed shows as a step of the frame time.
        self.periods = []
        self.xruns = []           # monotonic times at which the server told of a period some client missed
        self.count = 0
        self.error = None
        self._chunks = []
        self._queue = queue.Queue()
        # The process callback needs the interpreter's lock, which another thread of the test may hold for
        # the whole switch interval (5 ms by default, about one 1024-frame period): the server then misses the
        # period for the whole graph, and the card under test plays slower than real time. Hand it over sooner.
        sys.setswitchinterval(min(sys.getswitchinterval(), 0.0005))
        self._client = jack.Client(f"{name}{os.getpid()}", servername=server.name, no_start_server=True)
        self._port = self._client.inports.register("in")
        self._client.set_process_callback(self._process)
        self._client.set_xrun_callback(lambda delay: self.xruns.append(time.monotonic()))
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._recording = False

    def _process(self, frames):
        if not self._recording:
            return
        frame = self._client.last_frame_time
        now = time.monotonic()
        self._queue.put((frame, now, np.array(self._port.get_array(), dtype=np.float32, copy=True)))

    def start(self, timeout=30.0):
        """Activates the client and connects it once `source` exists."""
        self._client.activate()
        deadline = time.monotonic() + timeout
        while not self._client.get_ports(self.source, is_output=True, is_audio=True):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no port {self.source} on {self.server.name}")
            time.sleep(0.1)
        self._writer.start()
        self._client.connect(self.source, self._port)
        self._recording = True
        return self

    @property
    def recording(self):
        return self._recording

    def stop(self):
        self._recording = False
        self._client.deactivate()
        self._client.close()
        self._queue.put(None)
        if self._writer.ident is not None:  # started: the source's port appeared in time
            self._writer.join(timeout=60)

    def _write(self):
        wav = None
        try:
            if self.wav:
                import soundfile
                wav = soundfile.SoundFile(self.wav, "w", samplerate=RATE, channels=1, subtype="FLOAT")
            while True:
                item = self._queue.get()
                if item is None:
                    break
                frame, stamp, block = item
                self.periods.append((self.count, frame, stamp))
                if wav is not None:
                    wav.write(block)
                if self.keep:
                    self._chunks.append(block)
                if self.consumer is not None:
                    self.consumer(block, self.count)
                self.count += len(block)
        except Exception as e:
            self.error = e
        finally:
            if wav is not None:
                wav.close()


class _RecorderChild:
    """A recording in a child process (this file run as a program), whose
    output a reader thread of this process takes in (`_read`); stop() ends it."""

    def __init__(self, server, source):
        self.server = server
        self.source = source
        self.count = 0
        self.error = None
        self._proc = None
        self._messages = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._started = threading.Event()

    @property
    def recording(self):
        return self._proc is not None and self._proc.poll() is None

    def _launch(self, arguments, wait, came):
        """Starts the child with `arguments`; returns once `came()` holds, within `wait` seconds."""
        import tempfile

        self._messages = tempfile.TemporaryFile()
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *arguments],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._messages,
                                      env=self.server.env())
        self._reader.start()
        if not self._started.wait(wait) or not came():
            self.stop()
            raise RuntimeError(f"no samples of {self.source} on {self.server.name}: {self.error}")
        return self

    def stop(self):
        if self._proc is None:
            return
        if self._proc.stdin and not self._proc.stdin.closed:
            self._proc.stdin.close()
        try:
            self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(timeout=60)
        self._proc.stdout.close()
        if self._proc.returncode not in (0, None) and self.error is None:
            self._messages.seek(0)
            self.error = f"the recorder ended with {self._proc.returncode}: {self._messages.read().decode()[-400:]}"
        self._messages.close()


class ChildCapture(_RecorderChild):
    """Records `source` in a child process; the samples come back through a
    pipe, and `consumer(block, first_index)` runs on a reader thread of this
    process. stop() ends the recording."""

    BLOCK = 4096  # samples read at a time

    def __init__(self, server, source, consumer):
        super().__init__(server, source)
        self.consumer = consumer
        self._came = False

    def start(self, timeout=30.0):
        """Starts the child; returns once its first samples came."""
        return self._launch([self.server.name, self.source], timeout, lambda: self._came)

    def _read(self):
        pending = b""
        try:
            while True:
                data = self._proc.stdout.read1(self.BLOCK * 4)
                if not data:
                    break
                pending += data
                whole = len(pending) // 4 * 4
                if not whole:
                    continue
                block = np.frombuffer(pending[:whole], dtype=np.float32)
                pending = pending[whole:]
                self._came = True
                self._started.set()
                self.consumer(block, self.count)
                self.count += len(block)
        except Exception as e:
            self.error = e
        finally:
            self._started.set()


class ProcessCapture(_RecorderChild, Periods):
    """Records `source` as JackCapture does, in a child process (this file run
    as a program with --periods): its process callback then waits for no
    thread of the test (the decoder's output reader, the stream sender), which
    hold this interpreter's lock just when the decoder has much to say. The
    periods come back through a pipe with their frame times and stamps, and
    the server's notices of missed periods with theirs. stop() ends it."""

    HEADER = struct.Struct("<iId")  # samples (-1: a notice of a missed period), frame time, monotonic time

    def __init__(self, server, source):
        super().__init__(server, source)
        self.periods = []
        self.xruns = []
        self._chunks = []

    def start(self, timeout=30.0):
        """Starts the child; returns once its first period came."""
        # The child waits up to `timeout` for the port once its modules are loaded.
        return self._launch(["--periods", self.server.name, self.source], timeout + 10, lambda: self.periods)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self._proc.stdout.read(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                header = self._exactly(self.HEADER.size)
                if header is None:
                    break
                samples, frame, stamp = self.HEADER.unpack(header)
                if samples < 0:
                    self.xruns.append(stamp)
                    continue
                block = np.frombuffer(self._exactly(samples * 4), dtype=np.float32)
                self.periods.append((self.count, frame, stamp))
                self._chunks.append(block)
                self.count += samples
                self._started.set()
        except Exception as e:
            self.error = e
        finally:
            self._started.set()


def _record_periods_to_stdout(server_name, source):
    import gc

    gc.disable()
    out = sys.stdout.buffer
    told = [0]

    def send(block, index):
        while told[0] < len(capture.xruns):
            out.write(ProcessCapture.HEADER.pack(-1, 0, capture.xruns[told[0]]))
            told[0] += 1
        _, frame, stamp = capture.periods[-1]
        out.write(ProcessCapture.HEADER.pack(len(block), frame, stamp) + block.tobytes())

    capture = JackCapture(types.SimpleNamespace(name=server_name), source, keep=False, consumer=send)
    capture.start()
    sys.stdin.buffer.read()  # until the parent closes it
    capture.stop()
    for when in capture.xruns[told[0]:]:
        out.write(ProcessCapture.HEADER.pack(-1, 0, when))
    out.flush()
    if capture.error:
        raise SystemExit(f"recorder: {capture.error}")


def _record_to_stdout(server_name, source):
    # The process callback allocates: a collection of the cyclic garbage collector would run in it.
    import gc

    gc.disable()
    out = sys.stdout.buffer
    capture = JackCapture(types.SimpleNamespace(name=server_name), source, keep=False,
                          consumer=lambda block, index: out.write(block.tobytes()))
    capture.start()
    sys.stdin.buffer.read()  # until the parent closes it
    capture.stop()
    out.flush()
    if capture.error:
        raise SystemExit(f"recorder: {capture.error}")


if __name__ == "__main__":
    if sys.argv[1] == "--periods":
        _record_periods_to_stdout(sys.argv[2], sys.argv[3])
    else:
        _record_to_stdout(sys.argv[1], sys.argv[2])
