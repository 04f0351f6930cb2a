#!/usr/bin/python3
"""Test streams through the real receiver, decoder and player into a composite
recording (tools/render_composite), judged by the standards through the
independent analysis in composite_analysis.py: pilot (19 kHz, level, phase of
the transmitted pilot, gone when the stream's pilot flag clears), stereo
(levels, subcarrier phase, separation by a coherent decoder), RDS (level,
carrier phase, groups recovered by a biphase demodulator), the limiter's
ceiling, and the log of a clean run.

Run with the program's path as the first argument; the tools lie beside it.
The streams: six seconds, pilot byte 128 (level 0.0903529), pilot flag cleared
for the last 1.5 s, RDS byte 255 (G = 0.09), L = 1 kHz and R = 10 kHz at 0.5;
packets of 10 ms, so the twelve-packet level history holds only the stream's
own level field by 0.2 s, where the measurements start."""
import math
import os
import random
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import composite_analysis as ca  # noqa: E402

PROGRAM = None
WRITER = os.path.join(os.path.dirname(HERE), "net", "packet_writer.py")
RATE = 192000
PILOT = 128 / 255 * 0.18
G = 0.09
A = 0.5
RDS_BIT = 3072 / 19  # composite samples
MEASURE = (int(0.2 * RATE), int(4.5 * RATE))
RDS_WINDOW = (int(0.5 * RATE), int(4.5 * RATE))
PILOT_OFF = (int(4.6 * RATE), int(5.9 * RATE))



def db(ratio):
    return 20 * math.log10(ratio)


class Rendered:
    def __init__(self, recording, log):
        self.rec = recording
        self.log = log
        self.pilot = ca.pilot(recording.x, RATE, *MEASURE)


class CompositeRender(unittest.TestCase):
    cache = {}

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        rng = random.Random(21)
        cls.groups = [[0x5E21] + [rng.randrange(65536) for _ in range(3)] for _ in range(16)]
        cls.groups_file = os.path.join(cls.folder.name, "groups.txt")
        with open(cls.groups_file, "w") as f:
            for g in cls.groups:
                f.write("".join("%04x" % w for w in g) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def render(self, name, *options, tone=A):
        """The recording of a stream, made once per test run."""
        if name in self.cache:
            return self.cache[name]
        tools = os.path.dirname(PROGRAM)
        base = os.path.join(self.folder.name, name)
        descriptions = subprocess.run(
            [os.path.join(tools, "make_test_stream"), "--seconds", "6", "--packet", "1920",
             "--left", "1000:%g" % tone, "--right", "10000:%g" % tone, "--pilot-off-after", "4.5",
             "--rds-groups", self.groups_file] + list(options),
            check=True, capture_output=True, text=True).stdout
        hexes = subprocess.run(["/usr/bin/python3", WRITER, "build", "-"], input=descriptions, check=True,
                               capture_output=True, text=True).stdout
        with open(base + ".hex", "w") as f:
            f.write(hexes)
        subprocess.run([os.path.join(tools, "render_composite"), base + ".hex", base + ".wav"], check=True,
                       capture_output=True, text=True, timeout=120)
        with open(base + ".wav.log") as f:
            log = f.read()
        rendered = Rendered(ca.load(base + ".wav"), log)
        self.cache[name] = rendered
        return rendered

    def streams(self):
        return [("normal", ()), ("plus", ("--plus",))]

    def test_refuses_a_stream_longer_than_the_ring(self):
        tools = os.path.dirname(PROGRAM)
        path = os.path.join(self.folder.name, "long.hex")
        descriptions = subprocess.run([os.path.join(tools, "make_test_stream"), "--seconds", "18.1"], check=True,
                               capture_output=True, text=True).stdout
        hexes = subprocess.run(["/usr/bin/python3", WRITER, "build", "-"], input=descriptions, check=True,
                               capture_output=True, text=True).stdout
        with open(path, "w") as f:
            f.write(hexes)
        result = subprocess.run([os.path.join(tools, "render_composite"), path, path + ".wav"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the output ring holds at most 18 s", result.stderr)
        self.assertFalse(os.path.exists(path + ".wav"))

    def test_pilot(self):
        for name, options in self.streams():
            with self.subTest(stream=name):
                r = self.render(name, *options)
                p = r.pilot
                self.assertAlmostEqual(p.frequency, 19000.0, delta=0.01)
                self.assertLess(abs(db(p.level / PILOT)), 0.1)
                centre = sum(MEASURE) // 2
                sent = 2 * math.pi * (((r.rec.first_timestamp + centre) * 19) % 192) / 192
                error = (math.degrees(float(p.theta(centre)) - sent) + 180) % 360 - 180
                self.assertLess(abs(error), 0.5)
                # The stream's pilot flag clears at 4.5 s.
                gone = abs(ca.tone(r.rec.x, RATE, p.frequency, *PILOT_OFF))
                self.assertLess(db(max(gone, 1e-12) / PILOT), -80.0)

    def test_stereo(self):
        for name, options in self.streams():
            with self.subTest(stream=name):
                r = self.render(name, *options)
                x, p = r.rec.x, r.pilot
                sub = 2 * p.frequency
                for f in (1000.0, 10000.0):
                    self.assertLess(abs(db(abs(ca.tone(x, RATE, f, *MEASURE)) / (A / 2))), 0.1, f)
                    for side in (sub - f, sub + f):
                        self.assertLess(abs(db(abs(ca.tone(x, RATE, side, *MEASURE)) / (A / 4))), 0.1, side)
                self.assertLess(db(max(abs(ca.tone(x, RATE, sub, *MEASURE)), 1e-12) / A), -70.0)
                d = ca.stereo_decode(x, RATE, p)
                for f in (1000.0, 10000.0):
                    s = ca.tone(d["S"], RATE, f, *MEASURE)
                    q = ca.tone(d["Q"], RATE, f, *MEASURE)
                    self.assertLess(math.degrees(math.atan2(abs(q), abs(s))), 1.0, f)
                left_1k = abs(ca.tone(d["L"], RATE, 1000.0, *MEASURE))
                right_1k = abs(ca.tone(d["R"], RATE, 1000.0, *MEASURE))
                left_10k = abs(ca.tone(d["L"], RATE, 10000.0, *MEASURE))
                right_10k = abs(ca.tone(d["R"], RATE, 10000.0, *MEASURE))
                self.assertGreater(db(left_1k / max(right_1k, 1e-12)), 60.0)
                self.assertGreater(db(right_10k / max(left_10k, 1e-12)), 60.0)

    def test_rds(self):
        cases = self.streams() + [("quadrature", ("--quadrature",))]
        for name, options in cases:
            with self.subTest(stream=name):
                r = self.render(name, *options)
                x, p = r.rec.x, r.pilot
                quadrature = name == "quadrature"
                on, off = ca.rds_baseband(x, RATE, p, quadrature)
                self.assertLess(abs(ca.rds_phase_error_degrees(on, off, *RDS_WINDOW)), 2.0)
                band = ca.band_rms(x, RATE, 57000 - 2400, 57000 + 2400, *MEASURE)
                self.assertLess(abs(db(band / (G / 2))), 1.0)
                line = abs(ca.tone(x, RATE, 3 * p.frequency, *MEASURE)) / math.sqrt(2)
                self.assertLess(db(max(line, 1e-12) / band), -40.0)
                bits, starts = ca.rds_bits(on, RATE, p, *RDS_WINDOW)
                groups, failures = ca.rds_groups(bits, starts)
                self.assertEqual(failures, 0)
                self.assertGreaterEqual(len(groups), 40)
                for start, info in groups:
                    j = round((r.rec.first_timestamp + start) / (104 * RDS_BIT))
                    self.assertEqual(info, self.groups[j % len(self.groups)], "group %d" % j)

    def check_ceiling(self, name, options):
        reference = self.render(name, *options)
        for level in (1448, 1024):
            with self.subTest(stream=name, level=level):
                r = self.render("%s_%d" % (name, level), *options, "--level-field", str(level), tone=1.0)
                ceiling = (level / 2047) ** 2
                peak = float(np.max(np.abs(r.rec.x[MEASURE[0]:])))
                self.assertLess(abs(db(r.pilot.level / reference.pilot.level)), 0.1)
                band = ca.band_rms(r.rec.x, RATE, 54600, 59400, *MEASURE)
                band_reference = ca.band_rms(reference.rec.x, RATE, 54600, 59400, *MEASURE)
                self.assertLess(abs(db(band / band_reference)), 0.1)
                self.assertLessEqual(peak, 1.01 * ceiling)

    def test_ceiling(self):
        self.check_ceiling("normal", ())

    def test_ceiling_plus(self):
        self.check_ceiling("plus", ("--plus",))

    def test_clean_run(self):
        for name, options in self.streams():
            with self.subTest(stream=name):
                r = self.render(name, *options)
                self.assertTrue(np.all(np.isfinite(r.rec.x)))
                self.assertEqual(r.rec.first_timestamp, 0)
                # The whole stream but the last frame's advance.
                self.assertGreater(len(r.rec.x), 6 * RATE - 8192)
                self.assertEqual(r.log.count("Stream reset - Resuming playback"), 1)
                self.assertNotIn("Pilot phase shift detected", r.log)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
