#!/usr/bin/python3
"""The backup file player on air, from outside: a paced stream over UDP
loopback that goes away and comes back, the decoder's composite recorded from
a JACK server of the test's own, and backup files (mono 192 kHz composites: a
tone of their own and a 19 kHz pilot at the stream's level, at a phase of
their own) changed under the player as an engineer changes them during an
outage. Each run carries several steps; each step is judged on the server's
frame axis in 5 ms windows.

Run with the program's path as the first argument; make_test_stream lies
beside it. QX_E2E_FIGURES=1 prints the figures the steps are judged by."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile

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
PILOT_LEVEL = stream_sender.PILOT_BYTE / 255 * 0.18
PROGRAMME_HZ = stream_sender.LEFT_HZ
BACKUP_ENABLED = 8097  # "Backup file player"
BACKUP_FILE = 4649     # "Backup file"
WINDOW = 960           # 5 ms: whole periods of the pilot and of every tone here
FILE_LEVEL = 0.3
# A file's tone at this share of its level or more is on air: the fade's weight after 10 ms, well above what
# a 5 ms window finds of a tone that is not there.
HEARD = 0.01
FIGURES = os.environ.get("QX_E2E_FIGURES") == "1"
# The largest sample a sound composite of these signals reaches, with room;
# a sample read through a format the file does not have goes far beyond.
SOUND_PEAK = 0.95


def backup_composite(path, tone_hz, pilot_phase, subtype, seconds=2.0, then=None):
    """A backup file: `tone_hz` at FILE_LEVEL and the pilot at the stream's
    level starting at `pilot_phase` (cycles); a whole number of pilot periods,
    so its loop keeps the pilot's phase. `then` = (tone, seconds) goes on with
    another tone for that long."""
    n = np.arange(int(seconds * RATE))
    tone = np.sin(2 * np.pi * tone_hz * n / RATE)
    if then is not None:
        more = np.arange(len(n), len(n) + int(then[1] * RATE))
        tone = np.concatenate((tone, np.sin(2 * np.pi * then[0] * more / RATE)))
        n = np.arange(len(tone))
    x = FILE_LEVEL * tone + PILOT_LEVEL * np.sin(2 * np.pi * (19000.0 * n / RATE + pilot_phase))
    soundfile.write(path, x.astype(np.float32), RATE, subtype=subtype)
    return path


def windows(x, freq):
    """The complex amplitude of `freq` in each 5 ms window of x (NaN where the recorder missed a sample)."""
    count = len(x) // WINDOW
    out = np.full(count, np.nan + 0j)
    for k in range(count):
        w = x[k * WINDOW:(k + 1) * WINDOW]
        if analysis.whole(w):
            out[k] = analysis.amplitude(w, freq, k * WINDOW)
    return out


class Run:
    """One decoder run: the stream (`seconds`, then a pause, then `more`; or
    `pauses`, a list of (pause, 0, more)), the recording, and `actions` taken
    at their times after the stream's first sample; each action's monotonic
    time is kept by its name. With a `lead` the stream starts that long after
    the recording, and the actions' times count from the recording's start."""

    def __init__(self, test, delay, seconds, pause, more, backup, actions, lead=0.0):
        self.home = tempfile.mkdtemp(prefix="qx_e2e_backup_")
        self.udp_port = e2e_support.free_udp_port()
        self.web_port = e2e_support.free_port()
        e2e_support.write_settings(
            self.home, e2e_support.settings_text(self.web_port, self.udp_port, card=e2e_support.JACK_DEVICE)
            + f"Delay={delay}\nBackup file player enabled=1\nBackup timeout=1\nBackup file={backup}\n")
        self.test = test
        self.sender = None
        self.capture = None
        self.at = {}
        self.lead = lead
        self.base = None
        self.decoder = test_shell.Decoder(self.home)
        try:
            self._play(seconds, pause, more, actions)
        except BaseException:
            self.close()
            raise

    def _play(self, seconds, pause, more, actions):
        listening = self.decoder.wait_for(rf"Now listening on port {self.udp_port}$")
        self.test.assertIsNotNone(listening, self.decoder.output())
        tool = os.path.join(os.path.dirname(PROGRAM), "make_test_stream")
        self.capture = jack_capture.ProcessCapture(self.test.server, OUTPUT_PORT).start()
        self.base = time.monotonic()
        resumes = pause if isinstance(pause, list) else [(pause, 0, more)]
        self.sender = stream_sender.StreamSender(tool, self.udp_port, seconds, resume=resumes)
        if self.lead:
            actions = sorted(list(actions) + [(self.lead, "stream", lambda run: run.sender.start())],
                             key=lambda a: a[0])
        else:
            self.sender.start()
        for after, name, action in actions:
            while self._zero() is None or time.monotonic() < self._zero() + after:
                time.sleep(0.01)
            self.at[name] = time.monotonic()
            action(self)
        length = self.lead + seconds + sum(p + m for p, _, m in resumes)
        self.test.assertTrue(self.sender.wait(length + 60), "the sender did not finish")
        self.test.assertIsNone(self.sender.error)
        self.at["end"] = time.monotonic()
        self.capture.stop()
        self.test.assertIsNone(self.capture.error)
        self.x = self.capture.timeline().astype(np.float64)

    def _zero(self):
        return self.base if self.lead else self.sender.t0

    def set(self, parameter, value):
        return e2e_support.json_values(self.web_port, {str(parameter): {"new_value": str(value)}})

    def window_at(self, when):
        """The 5 ms window that went through the graph at monotonic time `when`."""
        return self.capture.position_at(when) // WINDOW

    def close(self):
        if self.capture is not None and self.capture.recording:
            self.capture.stop()
        if self.sender is not None:
            self.sender.stop()
        self.decoder.close()
        shutil.rmtree(self.home, ignore_errors=True)


class BackupFile(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server_dir = tempfile.mkdtemp(prefix="qx_jack_")
        cls.server = e2e_support.JackServer(os.path.join(cls.server_dir, "jackd.log"), realtime=True)
        os.environ.update(cls.server.env())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.server_dir, ignore_errors=True)

    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="qx_e2e_files_")
        self.addCleanup(shutil.rmtree, self.files, True)

    def run_decoder(self, delay, seconds, pause, more, backup, actions, lead=0.0):
        run = Run(self, delay, seconds, pause, more, backup, actions, lead)
        self.addCleanup(run.close)
        code = run.decoder.stop()
        self.assertEqual(code, 0, f"exit code {code}; stderr {run.decoder.stderr!r}")
        return run

    def figure(self, text):
        if FIGURES:
            print(f"\n  {text}", file=sys.stderr)

    def assert_sound(self, run):
        peak = float(np.nanmax(np.abs(run.x)))
        self.figure(f"largest sample {peak:.3g}")
        self.assertLess(peak, SOUND_PEAK, "samples beyond a sound composite went to the card")

    def level(self, run, freq, first, last):
        """The median level of `freq` over windows [first, last)."""
        return float(np.nanmedian(np.abs(windows(run.x[first * WINDOW:last * WINDOW], freq))))

    def assert_pilot_through(self, run, name, tone_hz, rising, after=0):
        """Through the fade of the file whose tone is `tone_hz` (in when
        `rising`, the first from window `after` on; out otherwise), from 50 ms
        before its tone moves to 50 ms after it has: the pilot's level stays
        within 10 % of the stream's and its phase within 10 degrees of its
        line."""
        tone = np.abs(windows(run.x, tone_hz)) / FILE_LEVEL  # NaN where the recorder missed: neither
        if rising:
            moving = np.flatnonzero(tone[after:] > 0.03)
            self.assertTrue(len(moving), f"{name}: the tone never came")
            first = after + int(moving[0])
            arrived = np.flatnonzero(tone[first:] > 0.97)
        else:
            full = np.flatnonzero(tone > 0.97)
            self.assertTrue(len(full), f"{name}: the tone was never full")
            first = int(full[-1])
            arrived = np.flatnonzero(tone[first:] < 0.03)
        self.assertTrue(len(arrived), f"{name}: the fade never ended")
        self.assert_pilot_over(run, name, first - 10, first + int(arrived[0]) + 10)

    def assert_pilot_over(self, run, name, begin, end):
        """Over windows [begin, end): the pilot's level within 10 % of the
        stream's and its phase within 10 degrees of its line over the half
        second before, where it was on air."""
        pilot = windows(run.x, 19000.0)
        span = pilot[begin:end]
        come = np.isfinite(span)
        self.assertGreater(np.mean(come), 0.8, f"{name}: the recorder missed too much of the fade")
        levels = np.abs(span[come]) / PILOT_LEVEL
        # The pilot's line: its phase over the half second before the fade, carried on through it. A window
        # without the pilot (before the stream's first packet, say) has no phase to fit.
        before = np.arange(max(0, begin - 100), begin)
        before = before[np.isfinite(pilot[before])]
        before = before[np.abs(pilot[before]) > 0.9 * PILOT_LEVEL]
        self.assertGreater(len(before), 50, f"{name}: too little of the pilot on air before the fade")
        line = np.polyfit(before, np.unwrap(np.angle(pilot[before])), 1)
        k = np.flatnonzero(come) + begin
        off = np.angle(span[come] * np.exp(-1j * np.polyval(line, k)))
        swing = float(np.degrees(np.max(np.abs(off))))
        self.figure(f"{name}: {(end - begin) * WINDOW / RATE:.2f} s, pilot level {levels.min():.2f} to "
                    f"{levels.max():.2f} of the stream's, phase off its line before the fade by up to {swing:.1f} degrees")
        self.assertGreater(levels.min(), 0.9, f"{name}: the pilot dipped")
        self.assertLess(levels.max(), 1.1, f"{name}: the pilot rose")
        self.assertLess(swing, 10.0, f"{name}: the pilot's phase swung")

    def test_replacement_in_place_a_new_file_and_the_return_after_a_3_s_delay(self):
        """A (float) overwritten in place by a 16-bit file C, which plays from
        its start once checked; B named while C plays and crossed into at
        once; the stream's return with Delay 3 s, where B plays until the
        programme does. The pilot keeps its level and phase through every
        fade. Each step is judged on its own."""
        a = backup_composite(os.path.join(self.files, "a.wav"), 5000.0, 0.37, "FLOAT")
        b = backup_composite(os.path.join(self.files, "b.wav"), 7000.0, 0.81, "FLOAT")
        c = backup_composite(os.path.join(self.files, "c.wav"), 9000.0, 0.12, "PCM_16")

        def name_b(run):
            self.assertEqual(run.set(BACKUP_FILE, b)[str(BACKUP_FILE)]["value"], b)

        delay = 3
        run = self.run_decoder(delay, 3.2, 16.0, 6.4, a, [
            (9.0, "copy c over a", lambda run: shutil.copyfile(c, a)),
            (12.5, "name b", name_b),
        ])
        with self.subTest("no garbage"):
            self.assert_sound(run)
        copied = run.window_at(run.at["copy c over a"])
        named = run.window_at(run.at["name b"])
        returned = run.window_at(run.sender.resumed_at)
        with self.subTest("the file copied in place plays from its start"):
            # Checked again a settle time after the copy, it fades in.
            full_c = self.level(run, 9000.0, copied + 560, named) / FILE_LEVEL
            self.figure(f"C from 2.8 s after the copy at {full_c:.2f} of its level")
            self.assertGreater(full_c, 0.9, "the file copied in place did not play")
            self.assertTrue(any(re.search(rf"Backup file '{re.escape(a)}' changed while it played", line)
                                for line in run.decoder.output()), run.decoder.output()[-30:])
        with self.subTest("the new file crosses in"):
            # The watch's look, its settle time, the buffered half second and the fade.
            full_b = self.level(run, 7000.0, named + 1100, named + 1200) / FILE_LEVEL
            self.figure(f"B 5.5 s after its naming at {full_b:.2f} of its level")
            self.assertGreater(full_b, 0.9, "the new file did not cross in")
            self.assertLess(self.level(run, 9000.0, named + 1100, named + 1200) / FILE_LEVEL, 0.05)
            # From the file that played: the two tones add up to one all through.
            tone_b = np.abs(windows(run.x, 7000.0)) / FILE_LEVEL
            tone_c = np.abs(windows(run.x, 9000.0)) / FILE_LEVEL
            rising = np.flatnonzero(tone_b > 0.03)
            rising = rising[rising > named]
            if len(rising):  # up to B's full level
                full = np.flatnonzero(tone_b[rising[0]:] > 0.97)
                rising = np.arange(rising[0], rising[0] + (full[0] if len(full) else 0))
            both = float(np.nanmin(tone_b[rising] + tone_c[rising])) if len(rising) else 0.0
            self.figure(f"through the cross the two files at {both:.2f} of one's level at least")
            self.assertGreater(both, 0.9, "the new file did not cross in from the one that played")
        with self.subTest("no dead air at the return"):
            tone = np.abs(windows(run.x, 7000.0)) / FILE_LEVEL
            for f in (5000.0, 9000.0):  # on the old program another file may still play
                tone = np.fmax(tone, np.abs(windows(run.x, f)) / FILE_LEVEL)
            programme = np.abs(windows(run.x, PROGRAMME_HZ))
            programme /= np.nanmedian(programme[-100:])  # the programme's level, back on air at the end
            after = np.arange(returned, len(tone))
            programme_at = after[programme[after] > 0.5]
            self.assertTrue(len(programme_at), "the programme never came back")
            dead = after[(tone[after] < 0.1) & (programme[after] < 0.1) & (after < programme_at[0])]
            self.figure(f"dead air at the return {len(dead) * WINDOW / RATE:.3f} s")
            self.assertLess(len(dead) * WINDOW / RATE, 0.05, "dead air at the stream's return")
        # A's fade-in at the outage, after the stream's last programme (a Delay after its last datagram): the
        # one at start-up follows the pilot that the stream's first packet brings, which the loss timer does
        # not wait for, and may come too soon before it to give the pilot's line.
        outage = run.window_at(run.sender.stopped_at) + int(delay * RATE / WINDOW)
        for step, tone_hz, rising, after in (("fade-in of A", 5000.0, True, outage),
                                             ("fade-in of C", 9000.0, True, 0),
                                             ("cross into B", 7000.0, True, 0),
                                             ("fade-out of B into the programme", 7000.0, False, 0)):
            with self.subTest(step):
                self.assert_pilot_through(run, step, tone_hz, rising, after)

    def return_step(self, run, returned):
        """The largest step between two samples from 20 ms before the
        programme's first window after `returned` to 50 ms after it: where the
        programme comes in at once, its own steps (the 38 kHz subcarrier) show."""
        programme = np.abs(windows(run.x, PROGRAMME_HZ))
        programme /= np.nanmedian(programme[-100:])  # the programme's level, on air at the end
        came = np.flatnonzero(programme[returned:] > 0.01)
        self.assertTrue(len(came), "the programme never came back")
        at = returned + int(came[0])
        return float(np.nanmax(np.abs(np.diff(run.x[(at - 4) * WINDOW:(at + 10) * WINDOW]))))

    def test_start_up_metadata_a_return_in_the_fade_in_and_the_old_file_deleted_in_a_cross(self):
        """One run, Delay 0.5 s. No stream at first: the backup plays X (a tone
        that changes 2.0 s in) from its start, once; chmod, touch and a hard
        link on X change nothing on air. Then the stream, and an outage whose
        return comes while the fade-in runs: the fade turns round into the
        programme. A long outage: B named, X deleted while the cross runs, B
        plays; and at the next outage B plays again."""
        x = backup_composite(os.path.join(self.files, "x.wav"), 5000.0, 0.37, "FLOAT", then=(6000.0, 1.0))
        b = backup_composite(os.path.join(self.files, "b.wav"), 7000.0, 0.81, "FLOAT")

        def name_b(run):
            self.assertEqual(run.set(BACKUP_FILE, b)[str(BACKUP_FILE)]["value"], b)

        def delete_x_in_the_cross(run):
            crossing = rf"Backup file changed to '{re.escape(b)}' while the backup plays: crossing over to it"
            line = run.decoder.wait_for(crossing, timeout=6.0)
            run.at["delete x"] = time.monotonic()
            os.remove(x)
            run.crossed = line is not None

        lead = 9.0
        stream, outage, back = 3.2, 1.76, 3.2
        long_outage, second_outage = 9.0, 4.0
        named_at = lead + stream + outage + back + 2.4
        run = self.run_decoder(0.5, stream, [(outage, 0, back), (long_outage, 0, back), (second_outage, 0, 1.6)],
                               None, x, [
                                   (4.0, "chmod", lambda run: os.chmod(x, 0o600)),
                                   (5.6, "touch", lambda run: os.utime(x)),
                                   (7.2, "hard link", lambda run: os.link(x, x + ".bak")),
                                   (named_at, "name b", name_b),
                                   (named_at + 0.1, "wait for the cross", delete_x_in_the_cross),
                               ], lead=lead)
        lines = run.decoder.output()
        five = np.abs(windows(run.x, 5000.0)) / FILE_LEVEL
        six = np.abs(windows(run.x, 6000.0)) / FILE_LEVEL
        seven = np.abs(windows(run.x, 7000.0)) / FILE_LEVEL
        x_level = five + six
        stream_at = run.window_at(run.at["stream"])
        second = RATE / WINDOW  # windows per second
        with self.subTest("no garbage"):
            self.assert_sound(run)
        with self.subTest("at start-up X plays once from its start"):
            # The file moves on only while it is heard: a block the backup's ring cannot fill yet (a reader
            # held up at a busy start) passes without it, and the fade holds still meanwhile. So the file's
            # time is the time it was heard, from the fade's first window on, less the windows without it.
            came = np.flatnonzero(five[:stream_at] > HEARD)
            self.assertTrue(len(came), "the backup never played at start-up")
            first = int(came[0])
            turned = np.flatnonzero(six[first + 100:stream_at] > five[first + 100:stream_at])
            self.assertTrue(len(turned), "the file's 2.0 s mark never came")
            turn = first + 100 + int(turned[0])
            level = x_level[first:turn]
            unheard = int(np.count_nonzero(np.isfinite(level) & (level < HEARD)))
            # A fade of one second: its weight reaches HEARD after HEARD seconds.
            mark = (turn - first - unheard) / second + HEARD
            self.figure(f"start-up: the file's 2.0 s mark after {mark:.3f} s of it on air "
                        f"({unheard * WINDOW / RATE:.3f} s without it from the fade's start)")
            self.assertLess(abs(mark - 2.0), 0.06, "the file did not play once from its start")
            self.assertFalse(any(f"Backup file changed to '{x}'" in line for line in lines), lines[-30:])
        for name in ("chmod", "touch", "hard link"):
            with self.subTest(f"{name} on the playing file"):
                at = run.window_at(run.at[name])
                after = x_level[at:at + int(1.4 * second)]
                gap = np.count_nonzero(after[np.isfinite(after)] < 0.5) / second
                self.figure(f"{name}: {gap:.3f} s off air in the 1.4 s after it")
                self.assertGreater(np.nanmin(after), 0.9, f"{name} took the file off air")
        with self.subTest("a return during the fade-in turns the fade round"):
            stop = run.window_at(run.sender.stopped_ats[0])
            returned = run.window_at(run.sender.resumed_ats[0])
            span = np.arange(stop, returned + int(2.0 * second))
            level = np.nan_to_num(x_level[span])
            top = int(np.argmax(level))
            peak = float(level[top])
            self.figure(f"return in the fade-in: the file reached {peak:.2f} of its level")
            self.assertTrue(0.2 < peak < 0.97, f"the return did not meet the fade-in (the file at {peak:.2f})")
            gone = np.flatnonzero(level[top:] < 0.03)
            self.assertTrue(len(gone), "the file never went")
            falling = level[top:top + int(gone[0]) + 1]
            drop = float(np.max(-np.diff(falling))) if len(falling) > 1 else peak
            seconds = int(gone[0]) / second
            step = self.return_step(run, returned)
            normal = self.return_step(run, run.window_at(run.sender.resumed_ats[2]))
            self.figure(f"return in the fade-in: back to the programme over {seconds:.2f} s, largest drop in one "
                        f"window {drop:.3f}, largest sample step {step:.3f} (at a return to a backup on air {normal:.3f})")
            self.assertLess(drop, 0.05, "the file was cut off at the return")
            self.assertGreater(seconds, 0.5 * peak, "the file went faster than a crossfade")
            self.assert_pilot_over(run, "turn of the fade-in", span[0] + top - 10, span[0] + top + int(gone[0]) + 10)
        with self.subTest("the old file deleted during the cross: the new one plays"):
            self.assertTrue(run.crossed, "the new file was not crossed into")
            deleted = run.window_at(run.at["delete x"])
            returned = run.window_at(run.sender.resumed_ats[1])
            b_after = seven[deleted + int(1.6 * second):returned]
            heard = np.count_nonzero(seven[deleted:returned] > 0.5) / second
            self.figure(f"after X's deletion B plays {heard:.2f} s of the {(returned - deleted) / second:.2f} s to the return")
            self.assertGreater(np.nanmin(b_after), 0.9, "the new file did not play on")
        with self.subTest("the next outage plays the new file"):
            stop = run.window_at(run.sender.stopped_ats[2])
            returned = run.window_at(run.sender.resumed_ats[2])
            full = self.level(run, 7000.0, stop + int(2.7 * second), returned) / FILE_LEVEL
            self.figure(f"second outage: B at {full:.2f} of its level")
            self.assertGreater(full, 0.9, "the next outage did not play the new file")
            self.assertFalse(any("cannot start because player encountered an error before" in line for line in lines),
                             lines[-30:])

    def test_switch_off_and_a_file_overwritten_with_text(self):
        """Switched off over JSON, the backup fades out within its second;
        switched on again it plays; its file overwritten with text is refused
        by name and reason, and the pilot stays on air."""
        a = backup_composite(os.path.join(self.files, "a.wav"), 5000.0, 0.37, "FLOAT")

        def switch(value):
            def action(run):
                self.assertEqual(run.set(BACKUP_ENABLED, value)[str(BACKUP_ENABLED)]["value"], str(value))
            return action

        def write_text(run):
            with open(a, "w") as f:
                f.write("not a sound file\n" * 400)

        run = self.run_decoder(1, 2.4, 12.0, 0.32, a, [
            (6.0, "off", switch(0)),
            (8.0, "on", switch(1)),
            (10.5, "text", write_text),
        ])
        with self.subTest("no garbage"):
            self.assert_sound(run)
        off = run.window_at(run.at["off"])
        on = run.window_at(run.at["on"])
        text = run.window_at(run.at["text"])
        returned = run.window_at(run.sender.resumed_at)
        with self.subTest("off means off"):
            before = self.level(run, 5000.0, off - 100, off) / FILE_LEVEL
            gone = self.level(run, 5000.0, off + 260, on) / FILE_LEVEL
            self.figure(f"A before the switch-off {before:.2f}, from 1.3 s after it {gone:.3f} of its level")
            self.assertGreater(before, 0.9)
            self.assertLess(gone, 0.02, "the backup played on after its switch-off")
        with self.subTest("on again, then refused"):
            self.assertGreater(self.level(run, 5000.0, text - 100, text) / FILE_LEVEL, 0.9,
                               "switched on, it did not play")
            refused = self.level(run, 5000.0, text + 200, returned) / FILE_LEVEL
            pilot = self.level(run, 19000.0, text + 200, returned) / PILOT_LEVEL
            self.figure(f"after the text: A at {refused:.3f}, the pilot at {pilot:.2f} of the stream's")
            self.assertLess(refused, 0.02)
            self.assertGreater(pilot, 0.9, "the generated pilot was not on air")
            self.assertTrue(any(re.search(rf"Failed to open backup file '{re.escape(a)}': \S", line)
                                for line in run.decoder.output()), run.decoder.output()[-30:])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    test_shell.PROGRAM = PROGRAM
    unittest.main(verbosity=2)
