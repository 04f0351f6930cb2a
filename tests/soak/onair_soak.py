#!/usr/bin/python3
"""The decoder on air at short periods: the decoder and a real-time JACK server
of the run's own (dummy backend) share two processor cores, with or without two
busy loops of normal priority beside them; the stream sender and the capture
run on a third core. Counts the sound card's underflows (the decoder's lines,
repeats included, and the periods the server found a client late for), says
which scheduling the decoder's threads got, and follows the pilot in every
quarter second of the capture.

Before each run, JACK's example client (jack_simple_client, a sine wave and
nothing else) plays on the same cores, beside the same loops, for
--baseline seconds: the periods it misses are the machine's own, which no
program can meet. The server tells every client of a period some client
missed, and the decoder logs each as an underflow; so a run fails when the
server names the decoder late, or when the decoder logs underflows the server
names no client for, unless the example client missed periods too (the run is
then reported as beyond the machine). The recorder of the capture is a client
as well: the periods it misses show as underflows, and are named as its.

Usage: onair_soak.py PROGRAM [--minutes 10] [--period 1024] [--busy 0|2]
                     [--cores 12,13] [--helper-core 14] [--loss 0.02]
                     [--baseline 120]
       onair_soak.py PROGRAM --all [--minutes 10]
           the four runs: 1024 and 256 frames, quiet and with two busy loops

The server's name is fixed ("qx_onair"), so a killed run's server gives its
place in JACK's table back to the next."""
import argparse
import os
import re
import shutil
import signal
import subprocess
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
import soak  # noqa: E402
import stream_sender  # noqa: E402

SERVER = "qx_onair"
UNDERFLOW = re.compile(r"Soundcard output underflow detected(?:.*\((\d+) repeats left out\))?")
XRUN = re.compile(r"XRun: client = (\S+) was not finished|XRun")
SCHEDULING = re.compile(r"Decoding threads run real-time.*|Real-time scheduling refused.*")


class PilotWatch:
    """Consumes the capture: the pilot's frequency in every quarter second and
    the largest phase step, from the pilot's phase in 10 ms windows."""

    def __init__(self):
        self.pending = np.zeros(0, dtype=np.float64)
        self.first = 0
        self.offsets = []
        self.largest_step = 0.0
        self.marks = []  # (second of the capture, what): the quarters off by more than 1 Hz, steps beyond 5 degrees
        self.lock = threading.Lock()

    # The capture's first second is left out: it begins with the recorder's connection, before which it
    # takes silence.
    SKIP = analysis.RATE

    def __call__(self, block, index):
        if index + len(block) <= self.SKIP:
            return
        if index < self.SKIP:
            block, index = block[self.SKIP - index:], self.SKIP
        if not len(self.pending):
            self.first = index
        self.pending = np.concatenate((self.pending, np.nan_to_num(block.astype(np.float64))))
        # A quarter second and the windows either side that its joints' steps need.
        span = analysis.QUARTER + 2 * analysis.JOINT_SPAN
        while len(self.pending) >= span:
            track = analysis.pilot_track(self.pending[:span], self.first)
            inner = (analysis.JOINT_SPAN, analysis.JOINT_SPAN + analysis.QUARTER)
            quarters = analysis.quarter_offsets(track, *inner)
            steps = analysis.joint_steps(track, *inner)
            with self.lock:
                self.offsets.extend(hz for _, hz in quarters)
                self.largest_step = max([self.largest_step] + [d for _, d in steps])
                self.marks += [((self.first + at) / analysis.RATE, f"{hz:+.2f} Hz") for at, hz in quarters
                               if abs(hz) > 1.0]
                self.marks += [((self.first + at) / analysis.RATE, f"{d:.0f} degrees") for at, d in steps if d > 5.0]
            self.pending = self.pending[analysis.QUARTER:]
            self.first += analysis.QUARTER

    def figures(self):
        with self.lock:
            offsets = np.array(self.offsets)
        if not len(offsets):
            return "no pilot measured"
        with self.lock:
            marks = sorted(self.marks)
        shown = ", ".join(f"{at:.2f} s: {what}" for at, what in marks[:12])
        return (f"pilot {19000 + offsets.min():.3f} to {19000 + offsets.max():.3f} Hz in {len(offsets)} quarter "
                f"seconds, largest phase step {self.largest_step:.1f} degrees"
                + (f"; beyond 1 Hz or 5 degrees at {shown}{' ...' if len(marks) > 12 else ''}" if marks else ""))


def thread_scheduling(pid):
    """The decoder's threads by name, each with its policies and priorities, e.g. {'Playout': ['FIFO 1']}
    (threads that share a name, such as those the sound library starts, are listed together)."""
    seen = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # Fields 18 (priority) and 41 (policy) of the stat line, counted from 1.
        policy, rt = int(fields[41 - 3]), int(fields[40 - 3])
        seen.setdefault(name, []).append({0: "OTHER", 1: f"FIFO {rt}", 2: f"RR {rt}"}.get(policy, str(policy)))
    return seen


def busy_loops(count, cores):
    return [subprocess.Popen(["taskset", "-c", cores, "/bin/sh", "-c", "while :; do :; done"],
                             stdin=subprocess.DEVNULL, start_new_session=True) for _ in range(count)]


def machine_misses(period, busy, cores, seconds):
    """The periods JACK's example client misses in `seconds` on `cores`, beside `busy` loops."""
    work = tempfile.mkdtemp(prefix="qx_onair_base_")
    os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
    server = e2e_support.JackServer(os.path.join(work, "jackd.log"), period=period, realtime=True, name=SERVER)
    client = subprocess.Popen(["jack_simple_client"], env=server.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    loops = busy_loops(busy, cores)
    try:
        time.sleep(seconds)
    finally:
        for loop in loops + [client]:
            loop.kill()
            loop.wait()
        server.stop()
    with open(os.path.join(work, "jackd.log"), errors="replace") as f:
        missed = len(re.findall(r"XRun: client = \S+ was not finished", f.read()))
    shutil.rmtree(work, ignore_errors=True)
    return missed


def run(program, minutes, period, busy, cores, helper_core, loss, capture_on=True, seed=11, baseline=120.0):
    seconds = max(round(minutes * 60 / 0.16), 1) * 0.16  # whole blocks
    label = f"{period} frames, {'two busy loops' if busy else 'quiet'}"
    machine = machine_misses(period, busy, cores, baseline) if baseline > 0 else 0
    if baseline > 0:
        print(f"onair: {label}: JACK's example client missed {machine} periods in {baseline:.0f} s", flush=True)
    work = tempfile.mkdtemp(prefix="qx_onair_")
    failures = []
    main_cores = {int(c) for c in cores.split(",")}
    # The server and the decoder start on the two cores (they inherit this thread's affinity); the rest of
    # this script, the sender and the capture among it, on the helper core.
    os.sched_setaffinity(0, main_cores)
    server = e2e_support.JackServer(os.path.join(work, "jackd.log"), period=period, realtime=True, name=SERVER)
    os.environ.update(server.env())
    decoder, udp_port = soak.start_decoder(program, work)
    os.sched_setaffinity(0, {helper_core})
    loops = []
    sender = capture = None
    watch = PilotWatch()
    threads = {}
    try:
        if decoder.wait_for(rf"Now listening on port {udp_port}$") is None:
            raise RuntimeError(f"the decoder did not start: {decoder.output()}")
        tool = os.path.join(os.path.dirname(program), "make_test_stream")
        sender = stream_sender.StreamSender(tool, udp_port, seconds, loss=loss, seed=seed).start()
        if capture_on:  # else the decoder plays to the server's own port alone
            capture = jack_capture.ChildCapture(server, "quendrix:mpx", consumer=watch).start()
        time.sleep(5.0)
        threads = thread_scheduling(decoder.proc.pid)
        loops = busy_loops(busy, cores)
        sender.wait(seconds + 120)
        time.sleep(2.0)
        if capture is not None:
            capture.stop()
        if sender.error:
            failures.append(f"sender: {sender.error}")
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        code, xruns = soak.stop_rig(work, capture, sender, decoder, server, XRUN)
    lines = decoder.output()
    if code != 0:
        failures.append(f"exit code {code}")
    underflows = 0
    for line in lines:
        found = UNDERFLOW.search(line)
        if found:
            underflows += 1 + int(found.group(1) or 0)
    granted = next((SCHEDULING.search(l).group(0) for l in lines if SCHEDULING.search(l)), "no scheduling line")
    late = sorted({x for x in xruns if x})
    shown = {k: ", ".join(sorted(set(v))) for k, v in threads.items()
             if k in ("Receive", "PacketProcess", "Playout", "QdrxDecoder")}
    callback = {k: ", ".join(sorted({p for p in v if p.startswith("FIFO")})) for k, v in threads.items()
                if k not in shown and any(p.startswith("FIFO") for p in v)}
    print(f"onair: {label}: {seconds:.0f} s, {underflows} underflows, {len(xruns)} server xruns"
          f"{' (late: ' + ', '.join(late) + ')' if late else ''}; {granted}; threads {shown}, "
          f"others real-time {callback}; {watch.figures()}", flush=True)
    decoder_late = sum(1 for x in xruns if x.startswith("quendrix"))
    if (decoder_late or (underflows and not late)) and machine:
        print(f"onair: {label}: beyond this machine, whose example client missed periods too", flush=True)
    elif decoder_late:
        failures.append(f"{label}: the server found the decoder late for {decoder_late} periods")
    elif underflows and not late:
        failures.append(f"{label}: {underflows} underflows")
    if os.environ.get("QX_ONAIR_KEEP"):
        with open(os.path.join(work, "decoder.log"), "w") as f:
            f.write("\n".join(l for l in lines if l is not None))
        print(f"onair: kept {work}", flush=True)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    # Stopped with a signal, the run still stops its busy loops, sender, decoder and server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("onair soak: stopped"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--period", type=int, default=1024)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--cores", default="12,13")
    parser.add_argument("--helper-core", type=int, default=14)
    parser.add_argument("--loss", type=float, default=0.02)
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--no-capture", action="store_true", help="play to the server's own port instead")
    parser.add_argument("--baseline", type=float, default=120.0,
                        help="seconds of JACK's example client before each run (0: none)")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    configurations = ([(1024, 0), (1024, 2), (256, 0), (256, 2)] if args.all else [(args.period, args.busy)])
    failures = []
    for period, busy in configurations:
        failures += run(program, args.minutes, period, busy, args.cores, args.helper_core, args.loss,
                        not args.no_capture, baseline=args.baseline)
    return e2e_support.report("onair soak", failures)


if __name__ == "__main__":
    sys.exit(main())
