#!/usr/bin/python3
"""A recorder of one port of the test's own JACK server (JackServer, dummy
backend at 192 kHz), which notes when the server tells of a missed period.

The recorder's process callback only copies each period and stamps it with the
monotonic clock; a writer thread stores the samples as float32 (a WAV file
through python3-soundfile when asked) and hands them to an optional consumer,
so a long run is analysed while it records and nothing is clipped."""
import bisect
import os
import queue
import sys
import threading
import time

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

    def stop(self):
        self._recording = False
        self._client.deactivate()
        self._client.close()
        self._queue.put(None)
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
