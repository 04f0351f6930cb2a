#!/usr/bin/python3
"""The recorder's timeline from what a loaded server hands it: periods it
missed, callbacks that ran late and read the next cycle's frame time or
samples, and a server that stood still. Periods are made here as the
recorder's writer thread stores them; no JACK server is needed.

Run with the program's path as the first argument (unused)."""
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import jack_capture  # noqa: E402

RATE = jack_capture.RATE
PERIOD = 1024
START = 4_000_000_000  # frame time of the first period: the count wraps at 2^32 during the recording


def signal(frames):
    """What the decoder played at server frames `frames`: a tone that names every sample's place."""
    return (0.5 * np.sin(2 * np.pi * 19000.0 * frames / RATE) + frames % 7919 * 1e-5).astype(np.float32)


def recording(cycles, stamps=None):
    """A capture whose callbacks got (frame time read, cycle whose samples were copied) for each of
    `cycles`; stamps: the monotonic time of each callback (on time by default)."""
    capture = jack_capture.JackCapture.__new__(jack_capture.JackCapture)
    capture.periods, capture._chunks, count = [], [], 0
    for k, (read, copied) in enumerate(cycles):
        stamp = stamps[k] if stamps is not None else 100.0 + read * PERIOD / RATE
        capture.periods.append((count, (START + read * PERIOD) % jack_capture.FRAME_WRAP, stamp))
        capture._chunks.append(signal(np.arange(copied * PERIOD, (copied + 1) * PERIOD)))
        count += PERIOD
    return capture


def on_time(cycles):
    return [(c, c) for c in cycles]


class Timeline(unittest.TestCase):
    def test_every_sample_kept_is_in_its_place_and_every_doubt_is_missed(self):
        cases = {
            "every period": (on_time(range(40)), 0, 0),
            "a missed cycle": (on_time(range(20)) + on_time(range(21, 40)), 1, 3),
            # Late: the frame time of the next cycle, the samples of its own (then on time again).
            "late, its own samples": (on_time(range(20)) + [(21, 20)] + on_time(range(21, 40)), 0, 3),
            # Late: the next cycle's frame time and samples, which the next callback copies again.
            "late, the next samples": (on_time(range(20)) + [(21, 21)] + on_time(range(21, 40)), 1, 3),
            # On time by its frame time, but the decoder had written the next cycle's samples already.
            "the next samples early": (on_time(range(20)) + [(20, 21)] + on_time(range(21, 40)), 1, 3),
            "late twice over": (on_time(range(20)) + [(22, 20), (22, 21)] + on_time(range(22, 40)), 0, 4),
        }
        # (frame time read, cycle copied) per callback; the periods lost at least and left out at most.
        for name, (cycles, lost, most) in cases.items():
            with self.subTest(name):
                capture = recording(cycles)
                x = capture.timeline()
                self.assertEqual(len(x), 40 * PERIOD)
                kept = np.isfinite(x)
                # Nothing out of place; what is in doubt is left out with the periods beside it, no more.
                np.testing.assert_array_equal(x[kept], signal(np.arange(len(x)))[kept])
                self.assertGreaterEqual(np.count_nonzero(~kept), lost * PERIOD)
                self.assertLessEqual(np.count_nonzero(~kept), most * PERIOD)
                self.assertEqual(capture.missed_in(0, len(x)), np.count_nonzero(~kept))
                self.assertEqual(sum(length for _, length in capture.missed()), np.count_nonzero(~kept))

    def test_the_clock_counts_the_time_the_server_stood_still_and_not_a_late_callback(self):
        cycles = on_time(range(200))
        rng = np.random.default_rng(1)
        # Callbacks up to 3 ms late, one of them 40 ms; the server stands still 20 ms after cycle 120.
        stamps = [100.0 + c * PERIOD / RATE + (0.020 if c > 120 else 0.0) + rng.uniform(0, 0.003) for c, _ in cycles]
        stamps[60] += 0.040
        stamps[0], stamps[199] = 100.0, 100.0 + 199 * PERIOD / RATE + 0.020  # the first and last on time
        capture = recording(cycles, stamps)
        self.assertAlmostEqual(capture.stood_still(0, 100 * PERIOD), 0.0, delta=0.003)
        self.assertAlmostEqual(capture.stood_still(0, 199 * PERIOD), 0.020, delta=1e-9)
        self.assertAlmostEqual(capture.time_of(60 * PERIOD + 10), 100.0 + (60 * PERIOD + 10) / RATE, delta=0.003)
        for position in (0, 60 * PERIOD + 10, 150 * PERIOD + 99):
            self.assertEqual(capture.position_at(capture.time_of(position)), position)
        # While the server stood still its frames did not move.
        self.assertEqual(capture.position_at(100.0 + 121 * PERIOD / RATE + 0.010), 121 * PERIOD)


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main(verbosity=2)
