#!/usr/bin/python3
"""Long run of the decoder in GPS mode against a JACK server of the run's own:
a 1 PPS on the card's input 0, NMEA on a pseudo-terminal, the card's output 1
looped back into its input 1, and a stream whose every whole second carries a
GPS mark and a short burst where the mark points.

Usage: gps_soak.py PROGRAM [--minutes 120] [--delay 2.0] [--reset-every 9.6]

One JACK client of the run plays the pulse (rising on a whole frame once every
192,000 frames of the server), records quendrix:mpx on the same frame count
and has the NMEA time of each pulse written a little after it, as a GPS
receiver does. The stream starts on a pulse, so the mark of second S lies on
the sample that was due at pulse S and must play a delay later.

Passes when "Acquired GPS lock" appears within 5 minutes and no later line
says the lock was lost, and, from a second after the lock on, every burst lies
within 2 frames of where the bursts lie against their pulses (their median
place), none missing."""
import argparse
import os
import queue
import re
import shutil
import sys
import tempfile
import threading
import time
import tty

import jack
import numpy as np
from scipy import signal

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
import analysis  # noqa: E402
import e2e_support  # noqa: E402
import stream_sender  # noqa: E402
import test_shell  # noqa: E402

RATE = e2e_support.JACK_RATE
PULSE_AT = 1000            # frame of each server second on which the pulse rises
PULSE_FRAMES = 3840        # 20 ms high
PULSE_LEVEL = 0.5
NMEA_AFTER = 0.15          # seconds from a pulse to the sentences naming its second
FIRST_SECOND = 12 * 3600   # the NMEA second of the server's pulse 0
LOCK_WITHIN = 300.0
TOLERANCE = 2.0            # frames
BURST_AMPLITUDE = 0.5
BURST_FRAMES = 192         # 1 ms, the burst's length
HALF = 512                 # a burst's segment reaches this far either side of its centre
SEARCH = 64                # frames the fine search reaches past the coarse centre


def hhmmss(second):
    second %= 86400
    return f"{second // 3600:02}{second // 60 % 60:02}{second % 60:02}"


def sentence(body):
    check = 0
    for c in body.encode():
        check ^= c
    return f"${body}*{check:02X}\r\n"


def nmea_burst(second):
    return (sentence(f"GPGGA,{hhmmss(second)}.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
            sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"))


class GpsSite:
    """The pulse, the NMEA receiver and the recorder of mpx in one client,
    all on the server's frame count. Bursts are found on a thread of their own
    as the recording comes in: for pulse k (frame k x RATE + PULSE_AT) the
    burst is sought within half a second of the delay after it."""

    def __init__(self, server, delay):
        self.delay_frames = int(round(delay * RATE))
        self.lowpass = signal.butter(8, 15000.0, fs=RATE, output="sos")
        self.pulse = np.zeros(RATE, dtype=np.float32)
        self.pulse[PULSE_AT:PULSE_AT + PULSE_FRAMES] = PULSE_LEVEL
        master, slave = os.openpty()
        tty.setraw(slave)  # no echo back into a master nobody reads
        self.device = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(master, False)
        self.master = master
        self.error = None
        self.gaps = 0                 # cycles the recorder missed (server frames skipped)
        self.latest = None            # (frame, monotonic time) of the last cycle
        self.pulse_times = {}         # pulse number -> monotonic time of its rising edge
        self.places = {}              # pulse number -> (coarse centre, burst energy ratio) against the pulse
        self.fine = {}                # pulse number -> the burst's centre against the pulse, frames
        self.template = None          # (pulse number, first frame of the segment against the pulse, samples)
        self.template_after = None    # pulses from this monotonic time on are measured finely
        self.pulsing = True           # False: the receiver's pulse goes missing (its NMEA goes on)
        self.sending_nmea = True      # False: the receiver's sentences stop (the device stays open)
        self.delay_changes = []       # (first pulse, delay in frames) of each Delay change; the bursts follow
        self.on_block = None          # called with (server frame, samples) of every recorded block
        self._blocks = queue.Queue()
        self._pulses = queue.Queue()
        self._client = jack.Client(f"gpssite{os.getpid()}", servername=server.name, no_start_server=True)
        self._out = self._client.outports.register("pps")
        self._in = self._client.inports.register("rec")
        self._client.set_process_callback(self._process)
        self._analyser = threading.Thread(target=self._analyse, daemon=True)
        self._nmea = threading.Thread(target=self._feed_nmea, daemon=True)

    def _process(self, frames):
        first = self._client.last_frame_time
        now = time.monotonic()
        if self.pulsing:
            self._out.get_array()[:] = self.pulse.take(np.arange(first % RATE, first % RATE + frames), mode="wrap")
        else:
            self._out.get_array()[:] = 0.0
        edge = first + (PULSE_AT - first) % RATE
        if edge < first + frames:
            self._pulses.put((edge // RATE, now + (edge - first) / RATE))
        self.latest = (first, now)
        self._blocks.put((first, np.array(self._in.get_array(), dtype=np.float32, copy=True)))

    def start(self, timeout=30.0):
        self._client.activate()
        deadline = time.monotonic() + timeout
        while not self._client.get_ports("quendrix:loopback_in", is_input=True, is_audio=True):
            if time.monotonic() > deadline:
                raise RuntimeError("the decoder's card did not open on the JACK server")
            time.sleep(0.1)
        for port in ("quendrix:pps_in", "quendrix:loopback_in"):
            for source in self._client.get_all_connections(port):
                self._client.disconnect(source, port)
        self._client.connect(self._out, "quendrix:pps_in")
        self._client.connect("quendrix:loopback_out", "quendrix:loopback_in")
        self._client.connect("quendrix:mpx", self._in)
        self._nmea.start()
        self._analyser.start()
        return self

    def cut_loopback(self, cut=True):
        """Pulls the loop-back cable (True) or plugs it in again (False)."""
        if cut:
            self._client.disconnect("quendrix:loopback_out", "quendrix:loopback_in")
        else:
            self._client.connect("quendrix:loopback_out", "quendrix:loopback_in")

    def stop(self):
        if self._analyser.is_alive():
            self._client.deactivate()
        self._client.close()
        self._blocks.put(None)
        self._pulses.put(None)
        for thread, limit in ((self._analyser, 60), (self._nmea, 10)):
            if thread.is_alive():
                thread.join(timeout=limit)
        os.close(self.master)

    def delay_at(self, k):
        """The delay, in frames, at which the burst of pulse k plays."""
        delay = self.delay_frames
        for first, frames in list(self.delay_changes):
            if k >= first:
                delay = frames
        return delay

    def next_pulse(self, ahead):
        """A pulse at least `ahead` seconds from now: its number and monotonic time."""
        while self.latest is None:
            time.sleep(0.01)
        frame, at = self.latest
        k = (frame - PULSE_AT) // RATE + 1 + int(np.ceil(ahead))
        return k, at + (k * RATE + PULSE_AT - frame) / RATE

    def _feed_nmea(self):
        while True:
            item = self._pulses.get()
            if item is None:
                return
            k, at = item
            self.pulse_times[k] = at
            time.sleep(max(0.0, at + NMEA_AFTER - time.monotonic()))
            if not self.sending_nmea:
                continue
            try:
                os.write(self.master, nmea_burst(FIRST_SECOND + k).encode())
            except OSError:
                pass  # the decoder has not opened the device yet, or its buffer is full

    def _analyse(self):
        buffer = np.zeros(0, dtype=np.float32)
        first = None            # server frame of buffer[0]
        k = None                # the next pulse whose burst is sought
        try:
            while True:
                item = self._blocks.get()
                if item is None:
                    return
                frame, block = item
                if self.on_block is not None:
                    self.on_block(frame, block)
                if first is None:
                    first = frame
                    k = (frame - PULSE_AT - self.delay_frames + RATE // 2) // RATE + 1
                end = first + len(buffer)
                if frame > end:
                    self.gaps += 1
                    buffer = np.concatenate((buffer, np.zeros(frame - end, dtype=np.float32)))
                elif frame < end:
                    block = block[end - frame:]
                buffer = np.concatenate((buffer, block))
                while True:
                    centre = k * RATE + PULSE_AT + self.delay_at(k)
                    lo, hi = centre - RATE // 2, centre + RATE // 2
                    if first + len(buffer) < hi + HALF + SEARCH:
                        break
                    self._measure(k, lo, buffer, first)
                    k += 1
                drop = max(0, k * RATE + PULSE_AT + self.delay_at(k) - RATE // 2 - HALF - SEARCH - first)
                buffer = buffer[drop:]
                first += drop
        except Exception as e:
            self.error = e

    def _measure(self, k, lo, buffer, first):
        """Finds the burst of pulse k in the second from frame `lo` on: coarsely
        where the energy over its length peaks, then, once the lock is in, to a
        fraction of a frame by correlation with the first burst after it. The
        pilot and anything above the programme's band is filtered off first."""
        pulse = k * RATE + PULSE_AT
        reach = HALF + SEARCH
        begin = lo - reach
        span = signal.sosfiltfilt(self.lowpass, buffer[begin - first:lo + RATE + reach - first].astype(np.float64))
        window = span[reach:reach + RATE]
        # Energy over the burst's length (a running sum: the recorder's callback waits on this thread).
        summed = np.concatenate(([0.0], np.cumsum(window ** 2)))
        energy = summed[BURST_FRAMES:] - summed[:-BURST_FRAMES]
        peak = int(np.argmax(energy))
        ratio = float(energy[peak] / max(np.median(energy), 1e-12))
        c = lo + peak + BURST_FRAMES // 2
        self.places[k] = (c - pulse, ratio)
        at = self.pulse_times.get(k)
        if self.template_after is None or at is None or at < self.template_after or ratio < 4.0:
            return
        start = c - HALF
        if self.template is None:
            self.template = (k, start - pulse, span[start - begin:start - begin + 2 * HALF].copy())
            self.fine[k] = float(c - pulse)
            return
        segment = span[start - SEARCH - begin:start + 2 * HALF + SEARCH - begin]
        corr = np.correlate(segment, self.template[2], mode="valid")
        j = int(np.argmax(corr))
        frac = 0.0
        if 0 < j < len(corr) - 1:
            a, b, c2 = corr[j - 1], corr[j], corr[j + 1]
            if a - 2 * b + c2 != 0:
                frac = 0.5 * (a - c2) / (a - 2 * b + c2)
        self.fine[k] = float(start - SEARCH + j + frac + HALF - pulse)


def gps_soak(program, minutes, delay, reset_seconds=stream_sender.RESET_SECONDS):
    seconds = round(minutes * 60 / 0.16) * 0.16  # whole blocks
    failures = []
    work = tempfile.mkdtemp(prefix="qx_gps_soak_")
    # Long periods: the pulse goes unreliable for seconds after each period the server drops. Real-time
    # priority where the system grants it: without it, a busy machine makes the server drop periods and the
    # recorder miss them, and the run measures the machine's load instead of the decoder.
    server = e2e_support.JackServer(os.path.join(work, "jackd.log"),
                                    period=e2e_support.SOAK_JACK_PERIOD, realtime=True)
    os.environ.update(server.env())
    test_shell.PROGRAM = program
    home = os.path.join(work, "home")
    os.makedirs(home)
    udp_port = e2e_support.free_udp_port()
    site = GpsSite(server, delay)
    pilot = PilotTrack()
    site.on_block = pilot
    e2e_support.write_settings(home, f"[Web interface]\nEnable web interface=0\n"
                                     f"[FM output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n"
                                     f"[{e2e_support.SECTION}]\nKorvan Quendrix Port={udp_port}\nDelay={delay}\n"
                                     f"Enable GPS synchronization=1\n"
                                     f"Korvan Quendrix GPS NMEA device=Other input\n"
                                     f"Korvan Quendrix GPS NMEA device name={site.device}\n"
                                     f"Measure I/O reference delay=1\n")
    decoder = test_shell.Decoder(home)
    sender = None
    lock_at = None
    started = time.monotonic()
    streamed = 0
    first_pulse = last_pulse = -1
    try:
        if decoder.wait_for(rf"Now listening on port {udp_port}$") is None:
            raise RuntimeError(f"the decoder did not start: {decoder.output()}")
        site.start()
        # The stream's first sample is due on a pulse, its timestamp on a whole second.
        k, at = site.next_pulse(3.0)
        start = 6 * RATE
        sender = stream_sender.StreamSender(
            os.path.join(os.path.dirname(program), "make_test_stream"), udp_port, seconds, start=start,
            reset_seconds=reset_seconds,
            signal=("--bursts", str(BURST_AMPLITUDE)),
            gps_marks=lambda ts: (FIRST_SECOND + k + (ts - start) // RATE) % 86400)
        sender.t0 = at
        first_pulse = k
        last_pulse = k + int(np.ceil(seconds)) - 1  # the pulse of the stream's last burst
        sender.start()
        started = at
        while not sender.wait(10.0):
            if decoder.proc.poll() is not None:
                raise RuntimeError("the decoder ended")
            if lock_at is None and decoder.wait_for(r"    info: Acquired GPS lock$", timeout=0) is not None:
                lock_at = time.monotonic()
                site.template_after = lock_at + 1.0 - delay
                print(f"gps soak: lock after {lock_at - started:.0f} s", flush=True)
            fine = [site.fine[i] for i in sorted(site.fine)]
            if fine:
                print(f"gps soak: {time.monotonic() - started:6.0f} s  {len(fine)} bursts after the lock, "
                      f"spread {max(fine) - min(fine):.2f} frames", flush=True)
        streamed = len(decoder.output())  # the lock goes when the marks stop: lines after the stream do not count
        time.sleep(delay + 1.0)
        if sender.error:
            failures.append(f"sender: {sender.error}")
    finally:
        code = stop_site(site, sender, decoder, server)
    if code != 0:
        failures.append(f"exit code {code}")
    if site.error:
        failures.append(f"analysis: {site.error!r}")
    lines = decoder.output()

    acquired = [i for i, l in enumerate(lines) if l.endswith("    info: Acquired GPS lock")]
    if lock_at is None or not acquired:
        failures.append("no \"Acquired GPS lock\" line; the last GPS lines: "
                        f"{[l for l in lines if 'GPS' in l or 'NMEA' in l][-5:]}")
    else:
        if lock_at - started > LOCK_WITHIN:
            failures.append(f"the lock came {lock_at - started:.0f} s after the stream started")
        lost = [l for l in lines[acquired[0]:streamed] if "No GPS lock" in l]
        if lost or len(acquired) > 1:
            failures.append(f"the lock was not held: {lost[:3]}, {len(acquired)} acquisitions")
    measured = [k for k in sorted(site.fine) if k <= last_pulse]
    expected = [k for k in sorted(site.places) if measured[0] <= k <= last_pulse] if measured else []
    missing = sorted(set(expected) - set(measured))
    if lock_at is not None and len(measured) < 10:
        failures.append(f"only {len(measured)} bursts measured after the lock")
    if missing:
        failures.append(f"{len(missing)} bursts missing after the lock, pulses {missing[:10]}")
    if measured:
        places = np.array([site.fine[k] for k in measured])
        place = float(np.median(places))
        off = np.flatnonzero(np.abs(places - place) > TOLERANCE)
        if len(off):
            # Where a stray burst lies against the reset packets tells a decoder restart from a drift.
            after_reset = sum(1 for i in off if (measured[i] - first_pulse) % reset_seconds < 2.0)
            failures.append(f"{len(off)} bursts more than {TOLERANCE} frames from their place {place:.2f} "
                            f"({after_reset} of them within 2 s after a reset packet), the first "
                            f"{[(measured[i], round(float(places[i] - place), 2)) for i in off[:5]]}")
        print(f"gps soak: {len(measured)} bursts after the lock, {place:.2f} frames after their pulses "
              f"({place - delay * RATE:+.2f} past the delay), within {float(np.max(np.abs(places - place))):.2f} "
              f"frames of it; {site.gaps} recording gaps", flush=True)
    print(f"gps soak: {pilot.figures()}", flush=True)
    buffer_lines = [l for l in lines[:streamed] if stream_sender_trouble(l)]
    if buffer_lines:
        print(f"gps soak: {len(buffer_lines)} buffer lines, the first: {buffer_lines[:3]}", flush=True)
    if failures:
        keep_evidence(work, lines, site, first_pulse)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def stop_site(site, sender, decoder, server):
    """Stops the rig in the order that lets each end: the site's client, the
    sender, the decoder (before its JACK server), then the server. The
    decoder's exit code."""
    site.stop()
    if sender is not None:
        sender.stop()
    code = decoder.stop()
    decoder.close()
    server.stop()
    return code


class PilotTrack:
    """The pilot's complex amplitude in every 10 ms window of the recording,
    taken as the blocks come in (a dot product each, so the recorder's
    callback never waits on it); judged after the run in quarter seconds."""

    def __init__(self):
        self.first = None
        self.pending = np.zeros(0, dtype=np.float64)
        self.done = 0                # samples of the recording in whole windows so far
        self.amplitudes = []

    def __call__(self, frame, block):
        if self.first is None:
            self.first = frame
        self.pending = np.concatenate((self.pending, block.astype(np.float64)))
        while len(self.pending) >= analysis.WINDOW:
            self.amplitudes.append(analysis.amplitude(self.pending[:analysis.WINDOW], analysis.PILOT_HZ, self.done))
            self.pending = self.pending[analysis.WINDOW:]
            self.done += analysis.WINDOW

    def figures(self):
        """The pilot in every quarter second from a second after it first sounds, before the lock and after."""
        a = np.array(self.amplitudes)
        sounding = np.flatnonzero(np.abs(a) > 0.02)
        if not len(sounding):
            return "no pilot recorded"
        track = {"starts": np.arange(len(a)) * analysis.WINDOW, "phases": np.unwrap(np.angle(a))}
        begin = int(sounding[0]) * analysis.WINDOW + RATE
        end = len(a) * analysis.WINDOW - analysis.JOINT_SPAN
        quarters = analysis.quarter_offsets(track, begin, end)
        steps = analysis.joint_steps(track, begin, end)
        if not quarters:
            return "no pilot recorded"
        offsets = np.array([hz for _, hz in quarters])
        marks = [(at, f"{hz:+.2f} Hz") for at, hz in quarters if abs(hz) > 1.0]
        marks += [(at, f"{d:.0f} degrees") for at, d in steps if d > 5.0]
        shown = ", ".join(f"{(at - begin) / RATE + 1:.2f} s: {what}" for at, what in sorted(marks)[:12])
        return (f"pilot {19000 + offsets.min():.3f} to {19000 + offsets.max():.3f} Hz in {len(offsets)} quarter "
                f"seconds from the first second of sound, largest phase step "
                f"{max([0.0] + [d for _, d in steps]):.1f} degrees"
                + (f"; beyond 1 Hz or 5 degrees (seconds after the sound began) at {shown}" if marks else ""))


def keep_evidence(work, lines, site, first_pulse):
    """A failed run keeps its folder (the decoder's log files under home/, the
    server's log) with the decoder's output and every burst's place, so that a
    stray burst can be laid beside what the decoder logged at that time."""
    with open(os.path.join(work, "decoder_output.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(work, "bursts.txt"), "w") as f:
        f.write("# pulse, seconds after the stream's first pulse, coarse place, energy ratio, fine place (frames)\n")
        for k in sorted(site.places):
            coarse, ratio = site.places[k]
            fine = site.fine.get(k)
            f.write(f"{k} {k - first_pulse} {coarse} {ratio:.1f} {'' if fine is None else f'{fine:.3f}'}\n")
    print(f"gps soak: the run's files are kept in {work}", flush=True)


def stream_sender_trouble(line):
    return re.search(r"Buffer too full|Buffer empty|MPX Output buffer full|[Uu]nderflow", line) is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--minutes", type=float, default=120.0)
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--reset-every", type=float, default=stream_sender.RESET_SECONDS,
                        help="seconds between reset packets, a multiple of 0.16")
    args = parser.parse_args()
    return e2e_support.report("gps soak", gps_soak(os.path.abspath(args.program), args.minutes, args.delay, args.reset_every))


if __name__ == "__main__":
    sys.exit(main())
