#!/usr/bin/python3
"""The whole decoder from outside: a paced stream over UDP loopback in, the
composite out of a JACK server of the test's own, analysed with numpy.

Run with the program's path as the first argument; make_test_stream lies
beside it. Each run gets a temporary home folder (settings file, log folder).
Without test names after it, the tests run in the groups GROUPS names, side
by side.
QX_E2E_KEEP=PATH keeps the first test's capture (PATH, numpy) and output lines
(PATH.log) for a closer look; QX_E2E_FIGURES=1 prints the pilot's figures of
the events' test.

The recorder is a client of a server that may run without real-time priority:
on a busy machine it misses periods now and then, and the server itself may
stand still for a while. Every measure works on the server's frame axis
(ProcessCapture.timeline()) from the periods that came; where the recorder missed
too much of what a measure needs, that measure is taken again with a new run,
at most RETAKES times (DELAY_RETAKES for the short runs of the Delay), and
the test says so on its error output."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from scipy import signal as scipy_signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import analysis  # noqa: E402
import e2e_support  # noqa: E402
import jack_capture  # noqa: E402
import stream_sender  # noqa: E402
import test_shell  # noqa: E402

RATE = jack_capture.RATE
PROGRAM = None
OUTPUT_PORT = "quendrix:mpx"
CHANNEL_LEVEL = stream_sender.LEVEL
PILOT_LEVEL = stream_sender.PILOT_BYTE / 255 * 0.18
BLOCK_SAMPLES = stream_sender.K * stream_sender.PACKET
DELAY = 4648  # the Delay setting's id
# The stream stops for 3 s and comes back 90,000 samples (0.47 s) behind the
# line it left, for 4.8 s.
RESUME = (3.0, -90_000, 4.8)
RESET_SECONDS = stream_sender.RESET_SECONDS
RETAKES = 4
DELAY_RETAKES = 8
EDGE = analysis.EDGE_REACH
STOOD_STILL = 0.001  # seconds the server may stand still before a latency or a pilot speed is judged


def db(ratio):
    return 20 * np.log10(ratio)


def set_delay(seconds):
    """An action that sets the Delay through the JSON protocol."""
    return lambda run: e2e_support.json_values(run.web_port, {str(DELAY): {"new_value": str(seconds)}})


def settings_text(udp_port, web_port, delay):
    return e2e_support.settings_text(web_port, udp_port, card=e2e_support.JACK_DEVICE) + f"Delay={delay}\n"


class Run:
    """One decoder run with its stream and capture; what a test analyses."""

    def __init__(self, test, delay, seconds, drop_block, reset_seconds, resume=None, actions=(),
                 signal=stream_sender.TONES, longest_delay=None):
        self.home = tempfile.mkdtemp(prefix="qx_e2e_")
        self.udp_port = e2e_support.free_udp_port()
        self.web_port = e2e_support.free_port()
        e2e_support.write_settings(self.home, settings_text(self.udp_port, self.web_port, delay))
        self.decoder = test_shell.Decoder(self.home)
        self.test = test
        self.delay = delay
        self.drop_block = drop_block
        self.sender = None
        self.capture = None
        self.sent_until = None
        self.done = []  # (monotonic time, action) of the actions taken
        self.signal = signal
        self.longest_delay = max(delay, longest_delay or 0.0)  # the last packets play out after it
        try:
            self._play(seconds, reset_seconds, resume, actions)
        except BaseException:
            self.close()
            raise

    def _play(self, seconds, reset_seconds, resume, actions):
        listening = self.decoder.wait_for(rf"Now listening on port {self.udp_port}$")
        self.test.assertIsNotNone(listening, self.decoder.output())
        tool = os.path.join(os.path.dirname(PROGRAM), "make_test_stream")
        dropped = [] if self.drop_block is None else [self.drop_block]
        # The recording runs from before the stream's first sample: the server's standing still counts from there.
        self.capture = jack_capture.ProcessCapture(type(self.test).server, OUTPUT_PORT).start()
        self.sender = stream_sender.StreamSender(tool, self.udp_port, seconds, drop_blocks=dropped,
                                                  reset_seconds=reset_seconds, resume=resume,
                                                  signal=self.signal).start()
        # Each action once its time after the stream's first sample has come.
        for after, action in actions:
            while self.sender.t0 is None or time.monotonic() < self.sender.t0 + after:
                time.sleep(0.01)
            action(self)
            self.done.append((time.monotonic(), action))
        extra = resume[0] + resume[2] if resume else 0.0
        self.test.assertTrue(self.sender.wait(seconds + extra + 60), "the sender did not finish")
        self.test.assertIsNone(self.sender.error)
        self.sent_until = time.monotonic()
        # The last packets play out after the delay.
        time.sleep(self.longest_delay + 0.5)
        self.capture.stop()
        self.test.assertIsNone(self.capture.error)

    def stop(self):
        """Stops the decoder (before its JACK server) and returns its output lines."""
        return self.test.stop(self.decoder)

    def close(self):
        if self.capture is not None and self.capture.recording:
            self.capture.stop()
        if self.sender is not None:
            self.sender.stop()
        self.decoder.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def gap_stream_start(self):
        return self.sender.start_ts + self.drop_block * BLOCK_SAMPLES

    def clear(self, begin, end):
        """Whether [begin, end) of the timeline came whole and the server told of no missed period within
        RATE / 20 of it (a client late: the decoder's output there may be a period behind)."""
        begin, end = begin - RATE // 20, end + RATE // 20
        return (self.capture.missed_in(begin, end) == 0
                and not any(begin <= self.capture.position_at(t) < end for t in self.capture.xruns))


class Missed(Exception):
    """What a measure needs of a run and the recorder did not get."""


class DecoderRuns(unittest.TestCase):
    """Decoder runs on a JACK server of the class's own, at PERIOD frames."""
    server = None
    PERIOD = e2e_support.JACK_PERIOD

    @classmethod
    def setUpClass(cls):
        cls.server_dir = tempfile.mkdtemp(prefix="qx_jack_")
        # Real-time where the system grants it: a server without drops periods on a busy machine.
        cls.server = e2e_support.JackServer(os.path.join(cls.server_dir, "jackd.log"), period=cls.PERIOD,
                                            realtime=True)
        os.environ.update(cls.server.env())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.server_dir, ignore_errors=True)

    def stop(self, decoder):
        code = decoder.stop()
        self.assertEqual(code, 0, f"exit code {code}; stderr {decoder.stderr!r}")
        return decoder.output()

    def run_decoder(self, delay, seconds, drop_block, reset_seconds, resume=None, actions=(),
                    signal=stream_sender.TONES, longest_delay=None):
        """A run with a dropped block (None: none); `actions` are (seconds after the stream's first sample, f(run));
        `longest_delay` the longest Delay they set, after which the capture ends."""
        run = Run(self, delay, seconds, drop_block, reset_seconds, resume, actions, signal, longest_delay)
        self.addCleanup(run.close)
        return run

    def measure(self, what, take, retakes=RETAKES):
        """What take() answers, taken again while it raises Missed (the recorder
        missed too much of what it needs, or the server stood still where it
        must not), at most `retakes` times."""
        for attempt in range(retakes + 1):
            try:
                return take()
            except Missed as e:
                missed = e
            print(f"\n{what}: {missed}" + (", taken again" if attempt < retakes else ""),
                  file=sys.stderr)
        self.fail(f"{what} in each of {retakes + 1} runs: {missed}")


class EndToEnd(DecoderRuns):

    def latency(self, run, gap):
        """Seconds from the time the dropped block's first sample was due to
        the capture of its place. The output holds a Delay of composite on
        average over the writer's packets: a packet's first sample, which came
        with its last, leaves half a packet before a Delay after its packet
        was sent. The recorder must have got the gap's start whole, and the
        server must not have stood still from the stream's start to there:
        the output would come that much later. (The programme's return after
        the gap is no measure of the Delay: the output takes up its fill afresh
        there.)"""
        if run.capture.missed_in(gap[0] - EDGE, gap[0] + EDGE):
            raise Missed(f"the recorder missed {run.capture.missed_in(gap[0] - EDGE, gap[0] + EDGE)} frames at the "
                         "gap's start")
        still = run.capture.stood_still(run.capture.position_at(run.sender.t0), gap[0])
        if still > STOOD_STILL:
            raise Missed(f"the server stood still {still * 1000:.1f} ms before the gap")
        return run.capture.time_of(gap[0]) - run.sender.due(run.gap_stream_start())

    def test_stream_plays_as_sent_with_its_pilot_stereo_and_a_lost_block_in_place(self):
        span = analysis.WINDOW * 10
        quarter = RATE // 4

        def take():
            run = self.run_decoder(delay=0.5, seconds=16.0, drop_block=59, reset_seconds=9.6, resume=RESUME)
            x = run.capture.timeline()
            lines = run.stop()
            # Up to the pause: the programme still plays there, a Delay ahead of the air.
            gap = analysis.find_gap(x[:run.capture.position_at(run.sender.stopped_at)], BLOCK_SAMPLES)
            self.assertIsNotNone(gap, "no gap where the block was dropped")
            # The gap's edges and the tone either side of it came whole; inside it a missed period is counted.
            for name, begin, end in (("the gap's start", gap[0] - analysis.FADE - span - EDGE, gap[0] + EDGE),
                                     ("the gap's end", gap[1] - EDGE, gap[1] + analysis.FADE + span + EDGE)):
                if run.capture.missed_in(begin, end):
                    raise Missed(f"the recorder missed {run.capture.missed_in(begin, end)} frames at {name}")
            # From half a second after the stream's return to its end, the quarter seconds that came whole.
            first = run.capture.position_at(run.sender.resumed_at + 0.5)
            last = run.capture.position_at(run.sent_until + run.delay)
            quarters = [a for a in range(first, last - quarter + 1, quarter) if analysis.whole(x[a:a + quarter])]
            if len(quarters) < 16:
                raise Missed(f"the recorder missed all but {len(quarters)} quarter seconds after the stream's return")
            return run, x, lines, gap, quarters, last

        run, x, lines, gap, quarters, last = self.measure("the lost block's run", take)
        if os.environ.get("QX_E2E_KEEP"):
            np.save(os.environ["QX_E2E_KEEP"], x)
            with open(os.environ["QX_E2E_KEEP"] + ".log", "w") as f:
                f.write("\n".join(lines))

        # The headless shell says where its web interface answers, and it does.
        address = None
        for line in lines:
            found = re.search(r"    info: Open web interface: (http://127\.0\.0\.1:(\d+)/)$", line)
            if found:
                address = found.group(1)
        self.assertEqual(address, f"http://127.0.0.1:{run.web_port}/", lines)
        self.assertTrue(any(l.endswith(f"    info: View log files: http://127.0.0.1:{run.web_port}/log/") for l in lines))
        self.assertTrue(any(l.endswith(f"    info: Web interface - Port: {run.web_port}, White list: /0") for l in lines))

        played = run.capture.samples()
        self.assertEqual(int(np.count_nonzero(~np.isfinite(played))), 0)

        steady = x[gap[0] - RATE // 5 - 4 * RATE: gap[0] - RATE // 5]
        self.assertEqual(len(steady), 4 * RATE, "the capture holds too little before the gap")

        pilot_hz = analysis.strongest(steady, 18990.0, 19010.0)
        self.assertAlmostEqual(pilot_hz, 19000.0, delta=1.0)
        tones = analysis.stereo(steady, gap[0] - RATE // 5 - 4 * RATE)
        self.assertAlmostEqual(db(tones["pilot"] / PILOT_LEVEL), 0.0, delta=0.5, msg=tones)
        self.assertAlmostEqual(db(tones["left1k"] / CHANNEL_LEVEL), 0.0, delta=0.5, msg=tones)
        self.assertAlmostEqual(db(tones["right3k"] / CHANNEL_LEVEL), 0.0, delta=0.5, msg=tones)
        self.assertLess(db(tones["right1k"] / tones["left1k"]), -30.0, tones)
        self.assertLess(db(tones["left3k"] / tones["right3k"]), -30.0, tones)

        # The dropped block: its span, within a millisecond, holds the pilot
        # alone; the programme before and after keeps its timeline.
        held = analysis.programme_gap(x, gap, tones, BLOCK_SAMPLES)
        # The programme stops where the block starts and comes back faded in after its end.
        self.assertGreaterEqual(held["length"], BLOCK_SAMPLES - RATE // 1000, held)
        self.assertLessEqual(held["length"], BLOCK_SAMPLES + analysis.FADE + RATE // 1000, held)
        self.assertLess(held["inside_db"], -60.0, held)
        self.assertLess(abs(held["tone_slip_samples"]), RATE / 1000, held)
        self.assertLess(held["pilot_step_degrees"], 1.0, held)

        # The stream comes back after its pause, its timestamps 0.47 s off: from
        # half a second after its return the pilot stays within 2 Hz of 19 kHz
        # in every quarter second (the generated pilot up to the programme, the
        # joint, the programme), so the output took up its Delay at once and
        # did not have to walk its fill back.
        first = quarters[0]
        offsets = [(round((a - first) / RATE, 2), analysis.strongest(x[a:a + quarter], 18975.0, 19025.0) - 19000.0)
                   for a in quarters]
        self.assertEqual([o for o in offsets if abs(o[1]) > 2.0], [], offsets)
        back = analysis.stereo(x[last - RATE:last - RATE // 5], last - RATE)
        self.assertAlmostEqual(db(back["left1k"] / CHANNEL_LEVEL), 0.0, delta=0.5, msg=back)

        # Nothing beyond full scale anywhere, the stream's start and its reset packets included.
        over = np.flatnonzero(np.abs(played) > 1.0)
        self.assertEqual(len(over), 0, f"{len(over)} samples beyond full scale, the first at "
                                       f"{over[:5] / RATE} s of the capture (peak {float(np.max(np.abs(played))):.4f})")

    def test_the_pilot_stays_within_a_hertz_and_in_phase_through_every_event(self):
        # A loss beyond repair 1.9 s before the next reset packet, longer than
        # the Delay (the output runs dry and the stream returns on its line);
        # the Delay changed through the JSON protocol, up, down and up while
        # the stream plays; the stream's end, and its return 0.47 s off its
        # line after a 2 s pause.
        changes = [(7.0, set_delay(2.0)), (10.0, set_delay(0.5)), (12.0, set_delay(1.0))]

        def take():
            run = self.run_decoder(delay=1.0, seconds=14.4, drop_block=18, reset_seconds=4.8,
                                   resume=(2.0, -90_000, 3.2), actions=changes)
            x = run.capture.timeline()
            lines = run.stop()
            # Every quarter second from one second after the programme started
            # to the capture's end (the generated pilot plays on after the
            # stream's end) that came whole and in which the server told of no
            # missed period.
            first = run.capture.position_at(run.sender.t0 + 2.0)
            last = len(x) - RATE // 10
            track = analysis.pilot_track(x[first:last], first)
            offsets = [(round(a / RATE, 2), round(hz, 2)) for a, hz in analysis.quarter_offsets(track, 0, last - first)
                       if run.clear(first + a, first + a + analysis.QUARTER)]
            if len(offsets) < 40:
                raise Missed(f"the recorder missed all but {len(offsets)} quarter seconds")
            return run, lines, first, last, track, offsets

        run, lines, first, last, track, offsets = self.measure("the events' run", take)
        self.assertEqual(len(run.sender.lost_spans), 1, run.sender.lost_spans)
        self.assertTrue(any("Setting readpos to" in l for l in lines), "the output did not run dry in the hole")
        self.assertGreaterEqual(len([l for l in lines if "Delay changed, moving read position" in l]), 3, lines)
        self.assertEqual([l for l in lines if "MPX Output buffer full" in l], [])

        self.assertEqual([o for o in offsets if abs(o[1]) > 1.0], [], offsets)
        steps = [(round(a / RATE, 3), round(d, 1)) for a, d in analysis.joint_steps(track, 0, last - first)
                 if run.clear(first + a - analysis.JOINT_SPAN, first + a + analysis.JOINT_SPAN + analysis.WINDOW)]
        if os.environ.get("QX_E2E_FIGURES"):
            origin = first - run.capture.position_at(run.sender.t0)
            events = {"actions": [round((t - run.sender.t0), 2) for t, _ in run.done],
                      "stopped": round(run.sender.stopped_at - run.sender.t0, 2),
                      "resumed": round(run.sender.resumed_at - run.sender.t0, 2),
                      "server missed": len(run.capture.xruns), "recorder missed": run.capture.missed()}
            print(f"\nevents (s after the stream's first sample): {events}; capture offset {origin / RATE:.2f} s",
                  file=sys.stderr)
            print(f"quarters (s, Hz off): {offsets}", file=sys.stderr)
            print(f"joints over 1 degree (s, degrees): {[s for s in steps if s[1] > 1.0]}", file=sys.stderr)
        self.assertEqual([s for s in steps if s[1] > 5.0], [], f"largest {max(s[1] for s in steps)} degrees")

    def test_the_pilot_starts_on_the_streams_and_a_shorter_delay_cuts_programme_onto_programme(self):
        # The output starts with its fill at the Delay, so the fill control
        # has nothing to take up: every quarter second of the pilot keeps
        # within a tenth of a hertz of the stream's (paced on the capture's
        # clock) up to the cut. The Delay lowered from 2 s to 0.5 s skips
        # 1.5 s of programme and plays on without a quiet moment.
        cut = 9.0

        def take():
            run = self.run_decoder(delay=2.0, seconds=12.0, drop_block=None, reset_seconds=RESET_SECONDS,
                                   actions=[(cut, set_delay(0.5))])
            x = run.capture.timeline()
            lines = run.stop()
            envelope = analysis.programme_envelope(x)
            reference = float(np.nanmedian(envelope[envelope > 0.02]))
            begin, end = analysis.playing_span(envelope, reference)
            # Every quarter second from the programme's start to the cut that
            # came whole and in which the server told of no missed period, up
            # to where the output lost time: where the server stood still, or
            # where the decoder was late and the card played its buffer again
            # while the recorder missed it. That gives the fill control a lag
            # to take up, and the pilot then follows it.
            first = begin + RATE // 10
            last = run.capture.position_at(run.done[0][0]) - RATE // 10
            still = run.capture.standing_still_at(run.capture.position_at(run.sender.t0), STOOD_STILL)
            lost = [p for p in [still] + [at for at, length in run.capture.missed()
                                          if analysis.output_lost_time(x, at, length)]
                    if p is not None and p > begin]
            if lost:
                last = min(last, min(lost))
            track = analysis.pilot_track(x[first:last], first)
            offsets = [(round(a / RATE, 2), round(hz, 3)) for a, hz in analysis.quarter_offsets(track, 0, last - first)
                       if run.clear(first + a, first + a + analysis.QUARTER)]
            # The start and the end of the programme, and the cut, came whole.
            cut_at = run.capture.position_at(run.done[0][0])
            edges = (begin, end, cut_at)
            if len(offsets) < 12:
                raise Missed(f"the recorder missed all but {len(offsets)} quarter seconds before the cut"
                             + (f" (the output may have lost time {(min(lost) - begin) / RATE:.2f} s after the "
                                "programme's start)" if lost else ""))
            for name, edge in zip(("the programme's start", "the programme's end", "the cut"), edges):
                if run.capture.missed_in(edge - EDGE, edge + EDGE):
                    raise Missed(f"the recorder missed {name}")
            return run, x, lines, envelope, reference, begin, end, offsets, cut_at

        run, x, lines, envelope, reference, begin, end, offsets, cut_at = self.measure("the cut's run", take)
        self.assertTrue(any("Delay changed, moving read position" in l for l in lines), lines[-20:])

        # A stretch the recorder missed is not quiet: it is not there.
        quiet = [(round(a / RATE, 3), round((b - a) / RATE, 3))
                 for a, b in analysis.quiet_runs(envelope, reference, RATE // 1000, ratio=0.1)
                 if begin < a and b < end]
        played = (end - begin) / RATE
        print(f"\nprogramme played {played:.3f} s of {run.sender.seconds:.1f} s sent; quiet (s, length): {quiet}; "
              f"the recorder missed {run.capture.missed()}", file=sys.stderr)
        self.assertEqual(quiet, [])
        self.assertAlmostEqual(played, run.sender.seconds - 1.5, delta=0.05)

        print(f"pilot from the start (s, Hz off): {offsets}", file=sys.stderr)
        self.assertEqual([o for o in offsets if abs(o[1]) > 0.1], [], offsets)

        # The cut keeps the pilot in phase.
        around = analysis.pilot_track(x[cut_at - RATE // 2:cut_at + RATE // 2], cut_at - RATE // 2)
        steps = [d for a, d in analysis.joint_steps(around, 0, RATE)
                 if run.clear(cut_at - RATE // 2 + a - analysis.JOINT_SPAN,
                              cut_at - RATE // 2 + a + analysis.JOINT_SPAN + analysis.WINDOW)]
        print(f"largest phase step around the cut: {max(steps, default=0.0):.2f} degrees", file=sys.stderr)
        self.assertLess(max(steps, default=0.0), 5.0)

    def test_delay_setting_moves_the_output_by_its_difference(self):
        def take(delay):
            run = self.run_decoder(delay=delay, seconds=6.4, drop_block=19, reset_seconds=3.2)
            x = run.capture.timeline()
            run.stop()
            gap = analysis.find_gap(x, BLOCK_SAMPLES)
            self.assertIsNotNone(gap, f"no gap with a delay of {delay} s")
            return self.latency(run, gap)

        # On a server without real-time priority the decoder is often late
        # just where the gap starts, and the recorder with it: these runs are
        # short, and taken again more often.
        figures = {delay: round(self.measure(f"the latency with a Delay of {delay} s", lambda: take(delay),
                                             retakes=DELAY_RETAKES), 4)
                   for delay in (0.5, 1.5)}
        print(f"\nlatencies: {figures}", file=sys.stderr)
        # The capture stamps a period when the graph runs it, and the decoder
        # reads its ring a whole period at a time: a sample's place is known to
        # within one period either way.
        period = e2e_support.JACK_PERIOD / RATE
        for delay, latency in figures.items():
            self.assertGreaterEqual(latency - delay, -period, figures)
            self.assertLessEqual(latency - delay, 0.150, figures)
        self.assertAlmostEqual(figures[1.5] - figures[0.5], 1.000, delta=0.020, msg=figures)



class DelayChangedInAPause(DecoderRuns):
    """The Delay changed around a pause of the stream, the output judged by
    each burst of the stream (one at each whole second of its timestamps)
    against its due time and the Delay in force, and by the pilot in 5 ms
    windows: in phase through the return and on 19 kHz in every second once
    the output has settled. On 4096-frame periods, as a transmitter site runs.

    - In an 8 s pause (from 1 s, 4 s into it), the stream coming back on its
      line or as a new stream of other timestamps: the output plays on as
      after a pause without a change, each burst as far past its due time and
      the Delay in force as the bursts before the pause.
    - Just after the stream's return, while the ring still fills: the output
      moves by exactly the change, as during steady play.
    - Lowered and put back while the stream's last second still plays:
      nothing that has played plays again, in the pause or after it.

    QX_E2E_PAUSE_ROWS=all adds the rows the figures of a closer look need."""
    PERIOD = e2e_support.SOAK_JACK_PERIOD
    SIGNAL = stream_sender.TONES + ("--bursts", "0.3")
    FIRST = 6.4          # seconds of stream before the pause
    PAUSE = 8.0
    AFTER = 8.0          # seconds of stream after it
    CHANGE = 4.0         # seconds into the pause
    NEW_STREAM = 30 * RATE  # the new stream's timestamps, off the line of the first
    OFFSET_HELD = 0.005  # seconds the offset may move over the pause
    # A new stream is a start: the offset a start finds lies within about 6 ms from one start to the next
    # (22-28 ms here), Delay change or not.
    START_BAND = 0.008
    STEP = 5.0           # degrees
    SETTLED = 5.0        # seconds after the return (or a change) from which the pilot is judged
    PILOT_HZ = 0.3
    PILOT_WINDOW = RATE // 200  # 5 ms: whole periods of the pilot and the tones
    BURST_REACH = 96     # the burst is a 6 kHz cosine in a Gaussian of 0.1 ms: ±0.5 ms
    SEARCH = 0.15        # seconds either side of the burst's place at the usual offset
    USUAL = 0.025        # about what the output adds to the Delay
    # Programme in the pause: the envelope below the pilot above a tenth of the programme's, for longer than the
    # output's fades take.
    LOUD = 0.1
    FADES = 0.01
    EDGES = 0.05         # seconds left out either side of the pause as played: the offset and the fades

    _lowpass = None
    _template = None

    def filtered(self, x):
        """The capture below the pilot, where the bursts and the tones are."""
        if self._lowpass is None:
            type(self)._lowpass = scipy_signal.butter(8, 15000, fs=RATE, output="sos")
            t = np.arange(-self.BURST_REACH, self.BURST_REACH + 1) / RATE
            type(self)._template = np.exp(-0.5 * (t / 1e-4) ** 2) * np.cos(2 * np.pi * 6000.0 * t)
        return scipy_signal.sosfiltfilt(self._lowpass, np.nan_to_num(x.astype(np.float64)))

    def bursts(self, run, y, stamps, delay_of, shift):
        """(timestamp, seconds from its due time and the Delay to where it played, capture position, height) of
        each burst of `stamps` that delay_of(due time) gives a Delay for, whose search span came whole and where
        the server did not stand still."""
        out = []
        for ts in stamps:
            due = run.sender.due(ts - shift)
            delay = delay_of(due)
            if delay is None:
                continue
            lo = run.capture.position_at(due + delay + self.USUAL - self.SEARCH)
            hi = run.capture.position_at(due + delay + self.USUAL + self.SEARCH)
            if (hi + self.BURST_REACH >= len(y) or not run.clear(lo, hi)
                    or run.capture.stood_still(lo, hi) > STOOD_STILL):
                continue
            corr = np.abs(np.correlate(y[lo:hi], self._template, mode="valid"))
            j = int(np.argmax(corr))
            frac = 0.0
            if 0 < j < len(corr) - 1:
                a, b, c = corr[j - 1], corr[j], corr[j + 1]
                frac = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0.0
            place = lo + j + frac + self.BURST_REACH
            out.append((ts, run.capture.time_of(place) - due - delay, place, float(corr[j])))
        return out

    def strays(self, run, y, begin, found, unjudged):
        """Capture positions from `begin` on where a burst plays that is none of the bursts `found` in their places
        (programme played twice, or out of its place), where the recorder got it whole; around the places in
        `unjudged` (where a burst may play that was not judged) none is looked for."""
        if not found:
            return []
        corr = np.abs(scipy_signal.oaconvolve(y[begin:], self._template, mode="valid"))
        height = 0.5 * min(h for _, _, _, h in found)
        peaks, _ = scipy_signal.find_peaks(corr, height=height, distance=RATE // 10)
        places = np.array([p for _, _, p, _ in found])
        centres = [begin + int(p) + self.BURST_REACH for p in peaks]
        return [c for c in centres if np.min(np.abs(places - c)) > RATE // 500
                and all(abs(u - c) > self.SEARCH * RATE for u in unjudged)
                and run.clear(c - self.BURST_REACH, c + self.BURST_REACH)]

    def pause_programme(self, run, x, y, begin, end):
        """The stretches of programme in [begin, end) of the capture, each (seconds into the stretch, length in
        seconds, the best correlation of its middle 0.1 s with the programme that played before `begin`)."""
        envelope = analysis.programme_envelope(x)
        reference = float(np.median(envelope[envelope > 0.02]))
        loud = np.nan_to_num(envelope[begin:end]) >= self.LOUD * reference
        edges = np.flatnonzero(np.diff(np.concatenate(([0], loud.astype(np.int8), [0])))).reshape(-1, 2)
        out = []
        for a, b in edges:
            if b - a < self.FADES * RATE:
                continue
            middle = begin + (a + b) // 2
            piece = y[middle - min(b - a, RATE // 10) // 2:middle + min(b - a, RATE // 10) // 2]
            before = y[run.capture.position_at(run.sender.t0):begin]
            energy = np.sqrt(np.convolve(before * before, np.ones(len(piece)), mode="valid"))
            corr = scipy_signal.oaconvolve(before, piece[::-1], mode="valid") / np.maximum(
                energy * np.sqrt(np.sum(piece * piece)), 1e-12)
            out.append((round(a / RATE, 3), round((b - a) / RATE, 3), round(float(np.max(corr)), 4)))
        return out

    def changes_run(self, what, delay, changes, shift, pause, judge):
        """The figures of a run at `delay` whose Delay is set to d at each (seconds after the stream's first
        sample was due, d) of `changes`, the stream stopping after FIRST seconds for `pause` and coming back
        `shift` samples off its line for AFTER seconds. judge(run) gives the Delay at which the bursts of each
        stream play by their due times (None: not judged) and the monotonic time from which the pilot is
        judged."""
        actions = [(at, set_delay(d)) for at, d in changes]
        longest = max([delay] + [d for _, d in changes])

        def take():
            run = self.run_decoder(delay=delay, seconds=self.FIRST, drop_block=None, reset_seconds=RESET_SECONDS,
                                   resume=(pause, shift, self.AFTER), actions=actions, signal=self.SIGNAL,
                                   longest_delay=longest)
            x = run.capture.timeline()
            lines = run.stop()
            y = self.filtered(x)
            first_delay, second_delay, settled = judge(run)
            start = run.sender.start_ts
            first_stream = range(-(-start // RATE) * RATE, start + int(self.FIRST * RATE), RATE)
            back = run.sender.resume_ts
            second_stream = range(-(-back // RATE) * RATE, back + int(self.AFTER * RATE), RATE)
            before = self.bursts(run, y, first_stream, first_delay, 0)
            after = self.bursts(run, y, second_stream, second_delay, shift)
            if len(before) < 3 or len(after) < 4:
                raise Missed(f"{len(before)} bursts came whole before the pause and {len(after)} after it")
            # The pilot from the stream's start to the end, in phase where it came whole; its frequency in
            # every second from the time judge() gives.
            begin = run.capture.position_at(run.sender.t0 + 1.0)
            end = len(x) - RATE // 10
            track = analysis.pilot_track(x[begin:end], begin, self.PILOT_WINDOW)
            returned = run.capture.position_at(run.sender.resumed_at) - begin
            reach = analysis.JOINT_WINDOWS * self.PILOT_WINDOW
            steps = [d for a, d in analysis.joint_steps(track, returned - RATE, end - begin)
                     if run.clear(begin + a - reach, begin + a + reach + self.PILOT_WINDOW)]
            seconds = []
            for a in range(run.capture.position_at(settled) - begin, end - begin - RATE + 1, RATE):
                quarters = [hz for q, hz in analysis.quarter_offsets(track, a, a + RATE)
                            if run.clear(begin + q, begin + q + analysis.QUARTER)]
                if len(quarters) == 4:
                    seconds.append(round(float(np.mean(quarters)), 3))
            if len(seconds) < 2:
                raise Missed(f"{len(seconds)} whole seconds of pilot from {settled - run.sender.t0:.1f} s")
            # The pause as it plays: from the first stream's last sample to the returning stream's first.
            last_due = run.sender.due(start + int(self.FIRST * RATE))
            back_due = run.sender.due(back - shift)
            quiet_from = run.capture.position_at(last_due + first_delay(last_due) + self.USUAL + self.EDGES)
            back_delay = second_delay(back_due)
            if back_delay is None:  # the return plays about a change: the pause is judged up to the earlier place
                back_delay = first_delay(last_due)
            quiet_to = run.capture.position_at(back_due + back_delay + self.USUAL - self.EDGES)
            if not run.clear(quiet_from, quiet_to):
                raise Missed("the recorder missed some of the pause")
            programme = self.pause_programme(run, x, y, quiet_from, quiet_to)
            # A burst that plays about a change is not judged: it may play at either Delay.
            delays = {delay} | {d for _, d in changes}
            unjudged = [run.capture.position_at(run.sender.due(ts - s) + d + self.USUAL)
                        for stamps, s, of in ((first_stream, 0, first_delay), (second_stream, shift, second_delay))
                        for ts in stamps if of(run.sender.due(ts - s)) is None for d in delays]
            strays = [round((p - quiet_from) / RATE, 3)
                      for p in self.strays(run, y, run.capture.position_at(run.sender.t0), before + after, unjudged)]
            done = [round(t - run.sender.resumed_at, 3) for t, _ in run.done]
            return {"lines": lines, "before": before, "after": after, "step": max(steps), "seconds": seconds,
                    "programme": programme, "strays": strays, "done": done}

        figures = self.measure(what, take)
        offset = float(np.median([o for _, o, _, _ in figures["before"]]))
        figures["moved"] = [round((o - offset) * 1000, 1) for _, o, _, _ in figures["after"]]
        print(f"\n{what}: changes at {figures['done']} s after the return; offset {offset * 1000:.1f} ms before "
              f"(bursts {[round(o * 1000, 1) for _, o, _, _ in figures['before']]}), after "
              f"{[round(o * 1000, 1) for _, o, _, _ in figures['after']]} ms; largest pilot step from a second "
              f"before the return {figures['step']:.2f} degrees; pilot Hz off 19 kHz per second once settled: "
              f"{figures['seconds']}; programme in the pause (s into it, length s, correlation with what played "
              f"before): {figures['programme']}; bursts out of place (s into the pause): {figures['strays']}",
              file=sys.stderr)
        return figures

    def pause_run(self, delay, shift):
        """The figures of a run whose Delay goes from 1 s to `delay` CHANGE seconds into the pause, the stream
        coming back `shift` samples off its line."""
        def judge(run):
            return (lambda due: 1.0), (lambda due: delay), run.sender.resumed_at + self.SETTLED

        return self.changes_run(
            f"Delay 1 -> {delay} s in the pause, the stream back {'on its line' if shift == 0 else 'as a new one'}",
            1.0, [(self.FIRST + self.CHANGE, delay)], shift, self.PAUSE, judge)

    def check(self, delay, shift):
        figures = self.pause_run(delay, shift)
        lines, moved, step, seconds = figures["lines"], figures["moved"], figures["step"], figures["seconds"]
        self.assertEqual([l for l in lines if "Delay changed, moving read position" in l], [])
        if shift == 0:
            self.assertTrue(any("Setting readpos to" in l for l in lines), "no return from the dry spell logged")
        held = self.OFFSET_HELD if shift == 0 else self.START_BAND
        self.assertEqual([m for m in moved if abs(m) > held * 1000], [],
                         f"bursts after the return, ms off the offset before the pause: {moved}")
        self.assertLess(step, self.STEP)
        self.assertEqual([hz for hz in seconds if abs(hz) > self.PILOT_HZ], [], seconds)

    def test_a_delay_changed_in_a_pause_plays_as_a_pause_without_a_change(self):
        rows = [(0.5, 0), (2.0, 0), (0.5, self.NEW_STREAM)]
        if os.environ.get("QX_E2E_PAUSE_ROWS") == "all":
            rows.append((2.0, self.NEW_STREAM))
        for delay, shift in rows:
            with self.subTest(delay=delay, new_stream=shift != 0):
                self.check(delay, shift)

    def test_a_delay_changed_just_after_the_return_moves_the_output_by_the_change(self):
        # The stream back on its line after a pause without a change (or as
        # a new stream, a start), the Delay set 1 -> 3 s this long after its
        # first packet.
        rows = [(0.5, 0)]
        if os.environ.get("QX_E2E_PAUSE_ROWS") == "all":
            rows += [(0.05, 0), (1.0, 0), (0.5, self.NEW_STREAM)]
        packet = stream_sender.PACKET / RATE
        for after_return, shift in rows:
            with self.subTest(after_return=after_return, new_stream=shift != 0):
                def judge(run):
                    changed = run.done[0][0]

                    def second(due):
                        # Before the change at 1 s, after it at 3 s; one that plays about the change is left out.
                        if due + 1.0 + self.USUAL + self.SEARCH < changed:
                            return 1.0
                        return 3.0 if due + 1.0 + self.USUAL - self.SEARCH > changed else None
                    return (lambda due: 1.0), second, changed + self.SETTLED

                at = self.FIRST + self.PAUSE + packet + after_return
                figures = self.changes_run(
                    f"Delay 1 -> 3 s {after_return} s after the {'return' if shift == 0 else 'new stream'}", 1.0,
                    [(at, 3.0)], shift, self.PAUSE, judge)
                moved, seconds = figures["moved"], figures["seconds"]
                held = self.OFFSET_HELD if shift == 0 else self.START_BAND
                self.assertEqual([m for m in moved if abs(m) > held * 1000], [],
                                 f"bursts after the return, ms off the offset before the pause: {moved}")
                self.assertLess(figures["step"], self.STEP)
                self.assertEqual([hz for hz in seconds if abs(hz) > self.PILOT_HZ], [], seconds)

    def test_a_delay_lowered_and_put_back_as_the_stream_ends_plays_nothing_twice(self):
        # The stream's last packet sent, the Delay lowered to 0.5 s 0.5 s
        # later and put back 1 s after that, the stream back on its line
        # after the pause.
        # At Delay 1 s the second after a 4 s pause lands on what the reader
        # left, after a 5 s pause the writer meets it; at Delay 3 s the
        # second after a 5 s pause lands on it, and the writer after an 8 s one.
        rows = [(3.0, 5.0), (1.0, 4.0)]
        if os.environ.get("QX_E2E_PAUSE_ROWS") == "all":
            rows += [(1.0, 5.0), (3.0, 8.0)]
        for delay, pause in rows:
            with self.subTest(delay=delay, pause=pause):
                def judge(run):
                    return (lambda due: delay), (lambda due: delay), run.sender.resumed_at + self.SETTLED

                figures = self.changes_run(
                    f"Delay {delay} -> 0.5 -> {delay} s as the stream ends, a {pause} s pause", delay,
                    [(self.FIRST + 0.5, 0.5), (self.FIRST + 1.5, delay)], 0, pause, judge)
                self.assertEqual(figures["programme"], [], "programme in the pause")
                self.assertEqual(figures["strays"], [], "bursts out of their places")
                self.assertEqual([l for l in figures["lines"] if "MPX Output buffer full" in l], [])
                self.assertEqual([m for m in figures["moved"] if abs(m) > self.OFFSET_HELD * 1000], [],
                                 f"bursts after the return, ms off the offset before the pause: {figures['moved']}")
                self.assertLess(figures["step"], self.STEP)
                self.assertEqual([hz for hz in figures["seconds"] if abs(hz) > self.PILOT_HZ], [],
                                 figures["seconds"])


# Run without test names, the tests go in these groups, each a process of its own with its JACK server, side by
# side: each run mostly waits on its paced stream, and a group's runs are judged on its own server's frame axis.
# Together they are what runs on the machine (CTest runs nothing beside this file).
GROUPS = (
    ("EndToEnd",),
    ("DelayChangedInAPause.test_a_delay_changed_in_a_pause_plays_as_a_pause_without_a_change",),
    ("DelayChangedInAPause.test_a_delay_changed_just_after_the_return_moves_the_output_by_the_change",
     "DelayChangedInAPause.test_a_delay_lowered_and_put_back_as_the_stream_ends_plays_nothing_twice"),
)


def run_groups():
    """Runs GROUPS side by side and prints each one's output whole once all are done; the exit code is 1 when a
    group failed or a test of the file is in no group."""
    def ids(suite):
        for t in suite:
            yield from ids(t) if isinstance(t, unittest.TestSuite) else [t.id().split(".", 1)[1]]

    names = list(ids(unittest.TestLoader().loadTestsFromModule(sys.modules[__name__])))
    grouped = [n for n in names if any(n == g or n.startswith(g + ".") for group in GROUPS for g in group)]
    left = sorted(set(names) - set(grouped))
    if left:
        print(f"tests in no group of GROUPS: {left}", file=sys.stderr)
        return 1
    runs = []
    for group in GROUPS:
        out = tempfile.TemporaryFile()
        # The group ends with this process, however it ends.
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", sys.executable, os.path.abspath(__file__),
                                 PROGRAM, *group], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        runs.append((group, proc, out))
    started = time.monotonic()
    took = {}
    while len(took) < len(runs):
        for group, proc, _ in runs:
            if group not in took and proc.poll() is not None:
                took[group] = time.monotonic() - started
        time.sleep(0.1)
    for group, proc, out in runs:
        out.seek(0)
        print(f"## {' '.join(group)}: exit code {proc.returncode} after {took[group]:.0f} s", flush=True)
        sys.stdout.buffer.write(out.read())
        sys.stdout.flush()
    return 1 if any(proc.returncode != 0 for _, proc, _ in runs) else 0


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    test_shell.PROGRAM = PROGRAM
    if len(sys.argv) > 1:
        unittest.main(verbosity=2)
    else:
        sys.exit(run_groups())
