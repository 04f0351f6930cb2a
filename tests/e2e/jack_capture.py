#!/usr/bin/python3
"""A recorder of one port of the test's own JACK server (JackServer, dummy
backend at 192 kHz), which notes when the server tells of a missed period.

The recorder's process callback only copies each period and stamps it with the
monotonic clock; a writer thread stores the samples as float32 (a WAV file
through python3-soundfile when asked) and hands them to an optional consumer,
so a long run is analysed while it records and nothing is clipped.

ChildCapture runs the recorder in a process of its own and the consumer in
the caller's: a consumer that works hard holds its interpreter's lock, which a
process callback in the same interpreter would wait for, late for the server.
Run as a program (SERVER PORT), this file records PORT to standard output as
float32 until its standard input closes."""
import bisect
import os
import queue
import subprocess
import sys
import threading
import time
import types

import jack
import numpy as np

from e2e_support import JACK_RATE as RATE


class JackCapture:
    """Records the output port `source` once it appears. `consumer(block,
    first_index)` runs on the writer thread for every period; `keep` holds the
    samples in memory (samples()); `wav` writes them to a file as well."""

    def __init__(self, server, source, consumer=None, keep=True, wav=None, name="capture"):
        self.server = server
        self.source = source
        self.consumer = consumer
        self.keep = keep
        self.wav = wav
        self.stamps = []          # (index of the period's first sample, monotonic time of its cycle)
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
        now = time.monotonic()
        self._queue.put((now, np.array(self._port.get_array(), dtype=np.float32, copy=True)))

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
                stamp, block = item
                self.stamps.append((self.count, stamp))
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

    def samples(self):
        return np.concatenate(self._chunks) if self._chunks else np.zeros(0, dtype=np.float32)

    def _last_stamp_up_to(self, column, value):
        """The last (first index, time) stamp whose `column` is at most `value` (the first stamp if none)."""
        stamps = self.stamps
        return stamps[max(0, bisect.bisect_right(stamps, value, key=lambda stamp: stamp[column]) - 1)]

    def time_of(self, index):
        """The monotonic time at which sample `index` went through the graph."""
        first, stamp = self._last_stamp_up_to(0, index)
        return stamp + (index - first) / RATE

    def index_at(self, when):
        """The index of the sample that went through the graph at monotonic time `when`."""
        first, stamp = self._last_stamp_up_to(1, when)
        return max(0, first + int(round((when - stamp) * RATE)))


class ChildCapture:
    """Records `source` in a child process (this file run as a program); the
    samples come back through a pipe, and `consumer(block, first_index)` runs on
    a reader thread of this process. stop() ends the recording."""

    BLOCK = 4096  # samples read at a time

    def __init__(self, server, source, consumer):
        self.server = server
        self.source = source
        self.consumer = consumer
        self.count = 0
        self.error = None
        self._proc = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._started = threading.Event()
        self._came = False
        self._messages = None

    @property
    def recording(self):
        return self._proc is not None and self._proc.poll() is None

    def start(self, timeout=30.0):
        """Starts the child; returns once its first samples came."""
        import tempfile

        self._messages = tempfile.TemporaryFile()
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.server.name, self.source],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._messages,
                                      env=self.server.env())
        self._reader.start()
        if not self._started.wait(timeout) or not self._came:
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
        if self._proc.returncode not in (0, None) and self.error is None:
            self._messages.seek(0)
            self.error = f"the recorder ended with {self._proc.returncode}: {self._messages.read().decode()[-400:]}"
        self._messages.close()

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
    _record_to_stdout(sys.argv[1], sys.argv[2])
