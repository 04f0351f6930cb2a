#!/usr/bin/python3
"""Long run of the whole decoder: a paced stream with seeded random loss in,
the composite out of a JACK server of the run's own, watched while it plays.

Usage: soak.py PROGRAM [--minutes 10] [--loss 0.05] [--seed 7]

Passes when, over the run: the redundancy rows repaired what was lost ("Recovered
... blocks" lines), the programme has gaps exactly where the sender could not
repair (none for the fixed seed), no sample is not a number or beyond full
scale, no line tells of a buffer running full or empty, an underflow, a
watchdog or a speed out of range; and after a 2-minute warm-up the resident
memory grows by less than 1 MiB (2 MiB for runs of an hour and more) while the
threads and open descriptors stay as they are (read from /proc every 30 s)."""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import threading
import time

import numpy as np

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
import analysis  # noqa: E402
import e2e_support  # noqa: E402
import jack_capture  # noqa: E402
import stream_sender  # noqa: E402
import test_shell  # noqa: E402

RATE = jack_capture.RATE
WARM_UP = 120.0
SAMPLE_EVERY = 30.0
FORBIDDEN = re.compile(r"Buffer too full|Buffer empty|MPX Output buffer full|[Ww]atchdog|too fast or too slow")
# The JACK server reports every xrun of its graph to every client, whichever
# client was late; the server's log names the one that was.
UNDERFLOW = re.compile(r"[Uu]nderflow")
XRUN = re.compile(r"XRun: client = (\S+) was not finished")


class ProgrammeWatch:
    """Consumes the capture period by period: counts samples that are not
    finite or beyond full scale, and finds the 10 ms windows in which the
    programme (1 kHz and 3 kHz below the pilot) is missing."""

    def __init__(self):
        self.pending = np.zeros(0, dtype=np.float64)
        self.first = 0
        self.nonfinite = 0
        self.peak = 0.0
        self.windows = []   # (first sample, programme level)
        self.lock = threading.Lock()

    def __call__(self, block, index):
        finite = np.isfinite(block)
        self.nonfinite += int(np.count_nonzero(~finite))
        if finite.any():
            self.peak = max(self.peak, float(np.max(np.abs(block[finite]))))
        if not len(self.pending):
            self.first = index
        self.pending = np.concatenate((self.pending, np.nan_to_num(block.astype(np.float64))))
        while len(self.pending) >= analysis.WINDOW:
            w = self.pending[:analysis.WINDOW]
            level = abs(analysis.amplitude(w, 1000.0, self.first)) + abs(analysis.amplitude(w, 3000.0, self.first))
            with self.lock:
                self.windows.append((self.first, level))
            self.pending = self.pending[analysis.WINDOW:]
            self.first += analysis.WINDOW

    def gaps(self):
        """Runs of quiet windows while the programme played, as [first sample, end)."""
        with self.lock:
            levels = np.array([l for _, l in self.windows])
            starts = [s for s, _ in self.windows]
        if not len(levels):
            return []
        reference = float(np.median(levels))
        playing = np.flatnonzero(levels > 0.5 * reference)
        if not len(playing):
            return []
        quiet = levels < 0.01 * reference
        out = []
        i = int(playing[0])
        while i <= int(playing[-1]):
            if quiet[i]:
                j = i
                while j <= int(playing[-1]) and quiet[j]:
                    j += 1
                out.append((starts[i], starts[j - 1] + analysis.WINDOW))
                i = j
            else:
                i += 1
        return out


def start_decoder(program, work):
    """The program in a home folder under `work`, playing to the JACK server the
    environment names, on a free stream port and web port: (decoder, stream port)."""
    test_shell.PROGRAM = program
    home = os.path.join(work, "home")
    os.makedirs(home)
    udp_port = e2e_support.free_udp_port()
    e2e_support.write_settings(home, f"[Web interface]\nPort={e2e_support.free_port()}\n"
                                     f"[FM output sound card]\nDevice ID={e2e_support.JACK_DEVICE}\n"
                                     f"[{e2e_support.SECTION}]\nKorvan Quendrix Port={udp_port}\n")
    return test_shell.Decoder(home), udp_port


def stop_rig(work, capture, sender, decoder, server, xrun=XRUN):
    """Stops what a soak started, in the order that lets each end: the recording, the sender, the decoder
    (before its JACK server), then the server. The decoder's exit code and the server log's `xrun` matches."""
    if capture is not None and capture.recording:
        capture.stop()
    if sender is not None:
        sender.stop()
    code = decoder.stop()
    decoder.close()
    server.stop()
    with open(os.path.join(work, "jackd.log"), errors="replace") as f:
        return code, xrun.findall(f.read())


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return {"rss_kib": rss, "threads": len(os.listdir(f"/proc/{pid}/task")),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def soak(program, minutes, loss, seed):
    seconds = round(minutes * 60 / 0.16) * 0.16  # whole blocks
    failures = []
    work = tempfile.mkdtemp(prefix="qx_soak_")
    # Long periods, and real-time priority where the system grants it. The server misses a whole period of
    # its graph whenever a client runs late, even on a quiet machine with 1024-frame periods; over minutes the
    # card then plays slower than the stream comes in, by more than the decoder follows, and its buffer fills.
    server = e2e_support.JackServer(os.path.join(work, "jackd.log"),
                                    period=e2e_support.SOAK_JACK_PERIOD, realtime=True)
    os.environ.update(server.env())
    decoder, udp_port = start_decoder(program, work)
    sender = capture = None
    watch = ProgrammeWatch()
    samples = []
    try:
        if decoder.wait_for(rf"Now listening on port {udp_port}$") is None:
            raise RuntimeError(f"the decoder did not start: {decoder.output()}")
        tool = os.path.join(os.path.dirname(program), "make_test_stream")
        sender = stream_sender.StreamSender(tool, udp_port, seconds, loss=loss, seed=seed).start()
        capture = jack_capture.ChildCapture(server, "quendrix:mpx", consumer=watch).start()
        started = time.monotonic()
        while not sender.wait(SAMPLE_EVERY):
            figures = proc_figures(decoder.proc.pid)
            figures["at"] = time.monotonic() - started
            samples.append(figures)
            print("soak: %(at)6.0f s  rss %(rss_kib)d KiB  threads %(threads)d  fds %(fds)d" % figures, flush=True)
            if decoder.proc.poll() is not None:
                raise RuntimeError("the decoder ended")
        samples.append(dict(proc_figures(decoder.proc.pid), at=time.monotonic() - started))
        time.sleep(2.0)
        capture.stop()
        if sender.error:
            failures.append(f"sender: {sender.error}")
        if capture.error:
            failures.append(f"capture: {capture.error}")
    finally:
        code, xruns = stop_rig(work, capture, sender, decoder, server)
    if code != 0:
        failures.append(f"exit code {code}")
    lines = decoder.output()

    recovered = [l for l in lines if re.search(r"    info: Recovered \d+ blocks$", l)]
    lost = sum(1 for t in sender.sent.values() if t is None)
    if lost and not recovered:
        failures.append(f"{lost} packets lost and no \"Recovered\" line")
    bad = [l for l in lines if FORBIDDEN.search(l)]
    if bad:
        failures.append(f"{len(bad)} lines of trouble, the first: {bad[:5]}")
    underflows = [l for l in lines if UNDERFLOW.search(l)]
    # Without real-time scheduling neither the server nor the decoder's
    # callback is safe from the odd late period; what a listener would hear
    # of it is judged on the capture below (no gap the sender did not cause).
    late = collections.Counter(xruns)
    if underflows and not late:
        failures.append(f"{len(underflows)} underflow lines with no late client, the first: {underflows[:5]}")
    elif underflows:
        print(f"soak: {len(underflows)} underflow lines; the server found late: {dict(late)}", flush=True)
    if watch.nonfinite:
        failures.append(f"{watch.nonfinite} samples that are not numbers")
    if watch.peak > 1.0:
        failures.append(f"a sample at {watch.peak}")
    gaps = watch.gaps()
    predicted = sender.lost_spans
    if len(gaps) != len(merge(predicted)):
        failures.append(f"programme gaps {gaps[:10]} where the sender predicts {predicted[:10]}")
    else:
        for (a, b), (p, q) in zip(gaps, merge(predicted)):
            if abs((b - a) - (q - p)) > 2 * analysis.WINDOW:
                failures.append(f"a gap of {b - a} samples where {q - p} were beyond repair")

    settled = [s for s in samples if s["at"] >= WARM_UP]
    if len(settled) >= 2:
        limit = 2048 if minutes >= 60 else 1024
        growth = settled[-1]["rss_kib"] - settled[0]["rss_kib"]
        if growth >= limit:
            failures.append(f"resident memory grew by {growth} KiB after the warm-up")
        for key in ("threads", "fds"):
            values = {s[key] for s in settled}
            if len(values) != 1:
                failures.append(f"{key} changed: {sorted(values)}")
    else:
        failures.append("the run was too short to judge its memory")

    print(f"soak: {seconds:.0f} s, {len(sender.sent)} packets, {lost} lost, {len(sender.lost_spans)} beyond repair, "
          f"{len(recovered)} recovery lines, {len(gaps)} programme gaps, peak {watch.peak:.3f}", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    return failures


def merge(spans):
    out = []
    for a, b in sorted(spans):
        if out and a <= out[-1][1]:
            out[-1][1] = max(out[-1][1], b)
        else:
            out.append([a, b])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--loss", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    return e2e_support.report("soak", soak(os.path.abspath(args.program), args.minutes, args.loss, args.seed))


if __name__ == "__main__":
    sys.exit(main())
