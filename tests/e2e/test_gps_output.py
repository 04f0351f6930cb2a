#!/usr/bin/python3
"""The GPS-synchronised output on air, on a JACK server of the test's own
(dummy backend, 4096-frame periods) with the GPS soak's site: a 1 PPS on the
card's input 0, NMEA on a pseudo-terminal, the card's output 1 looped back
into its input 1 ("Measure I/O reference delay" on), and a stream whose every
GPS second carries a mark and a burst where the mark points.

Through the first lock, a longer Delay while locked, a lock lost while the
pulses stop for 15 seconds, the lock again, the loop-back measurement switched
off and on again, and 5 seconds without NMEA sentences while the loop-back
cable is pulled for 6 (last: a cable plugged in again may bring another
delay, which the measurement takes up only after its next 16 markers), the capture of quendrix:mpx must keep the pilot
within 1 Hz of 19 kHz in every quarter second from the first second of sound
on, with no phase step beyond 5 degrees. From the first lock on every burst
must lie within a frame of where the bursts lay against their pulses before
the Delay changed (the new Delay's difference added), those due while the
pulses are away within 2 frames; the longer Delay, the NMEA silence and the
pulled cable keep the lock. With the measurement off the bursts lie the
measured loop-back delay later, after one move; while it is measured again
they hold that place within 2 frames, and once it is in, one move brings them
back. The log says each of these, and the status says the reference is lost
while the cable is out.

Run with the program's path as the first argument."""
import faulthandler
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "soak"))
import analysis  # noqa: E402
import e2e_support  # noqa: E402
import gps_soak  # noqa: E402
import stream_sender  # noqa: E402
import test_shell  # noqa: E402

PROGRAM = None
RATE = e2e_support.JACK_RATE
DELAY = 1.0
LONGER = 2.0               # the Delay while locked
DELAY_ID = 4648            # the Delay setting's id in the JSON protocol
FIRST_LOCK_WITHIN = 100.0  # the loopback measurement locks first, about 45 s after the card opens
LOCKED = 6.0               # seconds held before the Delay changes, and after it before the pulses stop
OUTAGE = 15.0
RELOCK_WITHIN = 40.0
HELD = 6.0                 # seconds held after the lock is back
LOOPBACK_ID = 7731         # "Measure I/O reference delay"
LOOPBACK_LOCK_ID = 13028   # the read-outs "I/O loopback delay lock" and "I/O loopback delay"
LOOPBACK_TEXT_ID = 13029
NMEA_SILENCE = 5.0
CABLE_OUT = 6.0
MEASURE_OFF = 11.0         # seconds the loop-back measurement stays off: the band closes a move's rest
REMEASURE_WITHIN = 60.0    # the measurement switched on again has its delay about 26 s later
SETTLE = 1.5               # seconds after a switch in which a burst may lie at either place
SOUND_LEVEL = 0.02         # a pilot amplitude above this is sound
BREAK = int(0.3 * RATE)    # the longest a period the server found a client late for breaks the pilot's figures
LATE_SEEN = 0.5            # seconds the server's log may take to tell of a period it found a client late for


def capture(blocks):
    """The recorded blocks as one signal from the first block's frame on, and
    the spans [a, b) of samples the recorder missed."""
    first = blocks[0][0]
    end = blocks[-1][0] + len(blocks[-1][1])
    x = np.zeros(end - first, dtype=np.float32)
    covered = np.zeros(end - first, dtype=bool)
    for frame, block in blocks:
        x[frame - first:frame - first + len(block)] = block
        covered[frame - first:frame - first + len(block)] = True
    edges = np.flatnonzero(np.diff(np.concatenate(([1], covered.astype(np.int8), [1]))))
    return first, x, list(zip(edges[::2], edges[1::2]))


class GpsOutputOnAir(unittest.TestCase):
    def test_first_lock_longer_delay_pulse_loss_and_relock_keep_the_pilot_and_the_bursts_in_place(self):
        work = tempfile.mkdtemp(prefix="qx_gps_output_")
        server = e2e_support.JackServer(os.path.join(work, "jackd.log"), period=e2e_support.SOAK_JACK_PERIOD,
                                        realtime=True)
        home = os.path.join(work, "home")
        os.makedirs(home)
        udp_port = e2e_support.free_udp_port()
        web_port = e2e_support.free_port()
        site = gps_soak.GpsSite(server, DELAY)
        blocks = []
        site.on_block = lambda frame, block: blocks.append((frame, block))
        e2e_support.write_settings(home, f"[Web interface]\nPort={web_port}\n"
                                         f"[FM output sound card]\nDevice ID={e2e_support.JACK_DEVICE}\n"
                                         f"[{e2e_support.SECTION}]\nKorvan Quendrix Port={udp_port}\n"
                                         f"Delay={DELAY}\nEnable GPS synchronization=1\n"
                                         f"Korvan Quendrix GPS NMEA device=Other input\n"
                                         f"Korvan Quendrix GPS NMEA device name={site.device}\n"
                                         f"Measure I/O reference delay=1\n")
        decoder = test_shell.Decoder(home, env=server.env())
        sender = None
        times = {}
        # Each period the server found a client late for, as the span of times in which its log came to tell
        # of it: (the last look that did not see it, the first that did).
        late = []
        looked = [time.monotonic()]
        reading = threading.Lock()
        watched = threading.Event()

        def late_periods():
            """The periods the server has found a client late for so far, as its log says while it runs."""
            with reading:
                now = time.monotonic()
                with open(os.path.join(work, "jackd.log"), errors="replace") as f:
                    count = sum(1 for line in f if "XRun" in line)
                late.extend([(looked[0], now)] * (count - len(late)))
                looked[0] = now
                return count

        def watch_late():
            while not watched.wait(0.1):
                late_periods()

        watcher = threading.Thread(target=watch_late, daemon=True)
        try:
            self.assertIsNotNone(decoder.wait_for(rf"Now listening on port {udp_port}$"), decoder.output()[-10:])
            site.start()
            k, at = site.next_pulse(3.0)
            start = 6 * RATE
            sender = stream_sender.StreamSender(
                os.path.join(os.path.dirname(PROGRAM), "make_test_stream"), udp_port, 300.0, start=start,
                signal=("--bursts", str(gps_soak.BURST_AMPLITUDE)),
                gps_marks=lambda ts: (gps_soak.FIRST_SECOND + k + (ts - start) // RATE) % 86400)
            sender.t0 = at
            sender.start()

            def after(mark, text, count=1):
                return sum(1 for line in decoder.output()[mark:] if text in line) >= count

            watcher.start()
            self.assertTrue(e2e_support.wait_until(lambda: after(0, "info: Acquired GPS lock"), FIRST_LOCK_WITHIN),
                            [line for line in decoder.output() if "GPS" in line][-5:])
            times["lock"] = time.monotonic()
            frames = {"lock": site.latest[0]}
            locked = len(decoder.output())
            print(f"first lock {times['lock'] - at:.1f} s after the stream's first pulse", flush=True)
            site.template_after = times["lock"] + 1.0 - DELAY
            time.sleep(LOCKED)
            # Half-way between two bursts: the one due before plays at the old Delay, the next at the new.
            change, change_at = site.next_pulse(0.0)
            while time.monotonic() < change_at + DELAY - 0.5:
                time.sleep(0.01)
            site.delay_changes.append((change, int(round(LONGER * RATE))))
            times["delay"] = time.monotonic()
            e2e_support.json_values(web_port, {str(DELAY_ID): {"new_value": str(LONGER)}})
            frames["delay"] = site.latest[0]
            time.sleep(LONGER + LOCKED)
            site.pulsing = False
            times["off"] = time.monotonic()
            frames["off"] = site.latest[0]
            late_before = late_periods()
            time.sleep(OUTAGE)
            lost = after(locked, "No GPS lock")
            site.pulsing = True
            late_in_outage = late_periods() - late_before
            self.assertTrue(lost, "the lock held without pulses")
            self.assertTrue(e2e_support.wait_until(lambda: after(locked, "info: Acquired GPS lock"), RELOCK_WITHIN),
                            [line for line in decoder.output() if "GPS" in line][-5:])
            times["relock"] = time.monotonic()
            frames["relock"] = site.latest[0]
            print(f"lock again {times['relock'] - times['off'] - OUTAGE:.1f} s after the pulses came back", flush=True)
            time.sleep(HELD)

            # The loop-back measurement off and on again, while locked.
            switch = len(decoder.output())
            times["measure off"] = time.monotonic()
            e2e_support.json_values(web_port, {str(LOOPBACK_ID): {"new_value": "0"}})
            time.sleep(MEASURE_OFF)
            times["measure on"] = time.monotonic()
            e2e_support.json_values(web_port, {str(LOOPBACK_ID): {"new_value": "1"}})
            on = len(decoder.output())

            def moved_back():
                if "measured" not in times and after(on, "Moved the read position"):
                    times["measured"] = time.monotonic()
                return after(on, "info: Acquired GPS lock")

            self.assertTrue(e2e_support.wait_until(moved_back, REMEASURE_WITHIN),
                            [line for line in decoder.output()[switch:] if "GPS" in line][-5:])
            times["back"] = time.monotonic()
            times.setdefault("measured", times["back"])
            print(f"loop-back delay measured again {times['measured'] - times['measure on']:.1f} s after the "
                  f"switch, lock {times['back'] - times['measured']:.1f} s after that", flush=True)
            time.sleep(LONGER + 2.0)

            # The receiver's sentences stop while the loop-back cable is out.
            quiet = len(decoder.output())
            site.sending_nmea = False
            site.cut_loopback()
            times["quiet"] = time.monotonic()
            time.sleep(CABLE_OUT - 1.5)
            status = e2e_support.json_values(web_port, {str(LOOPBACK_LOCK_ID): {}, str(LOOPBACK_TEXT_ID): {}})
            cut_status = (status[str(LOOPBACK_LOCK_ID)]["value"], status[str(LOOPBACK_TEXT_ID)]["value"])
            time.sleep(NMEA_SILENCE - (CABLE_OUT - 1.5))
            site.sending_nmea = True
            time.sleep(CABLE_OUT - NMEA_SILENCE)
            site.cut_loopback(False)
            e2e_support.wait_until(lambda: after(quiet, "The loop-back reference is back"), 10.0)
            time.sleep(LONGER + 1.0)

            logged = decoder.output()
            lines = logged[locked:]
        finally:
            watched.set()
            if watcher.is_alive():
                watcher.join()
            code = gps_soak.stop_site(site, sender, decoder, server)
        self.assertEqual(code, 0, decoder.stderr[-2000:])
        self.assertIsNone(site.error)
        # The pilot, from a second after it first sounds to the end of the capture.
        first, x, gaps = capture(blocks)
        with open(os.path.join(work, "jackd.log"), errors="replace") as f:
            xruns = sum(1 for line in f if "XRun" in line)
        track = analysis.pilot_track(x)
        _, amplitudes = analysis.pilot_windows(x[:len(track["starts"]) * analysis.WINDOW])
        sounding = np.flatnonzero(np.abs(amplitudes) > SOUND_LEVEL)
        self.assertTrue(len(sounding), "no pilot on the capture")
        begin = int(track["starts"][sounding[0]]) + RATE
        end = len(x) - analysis.JOINT_SPAN

        quarters = analysis.quarter_offsets(track, begin, end)
        steps = analysis.joint_steps(track, begin, end)
        self.assertGreater(len(quarters), 4 * 30)
        hz = np.array([h for _, h in quarters])
        print("capture seconds: sound " + f"{begin / RATE - 1:.2f}, " +
              ", ".join(f"{what} {(frame - first) / RATE:.2f}" for what, frame in frames.items()), flush=True)
        print(f"pilot {19000 + hz.min():.3f} to {19000 + hz.max():.3f} Hz in {len(hz)} quarter seconds, largest "
              f"phase step {max(d for _, d in steps):.1f} degrees; {len(gaps)} recording gaps, {xruns} periods the "
              f"server found a client late for", flush=True)
        # A period the server found a client late for (the machine's load, not the decoder's doing) breaks the
        # capture for a moment: such breaks are let through, as short as that and no more of them than the
        # server reports.
        bad = sorted([(a, f"{hz:+.2f} Hz") for a, hz in quarters if abs(hz) > 1.0] +
                     [(a, f"{d:.1f} degrees") for a, d in steps if d > 5.0])
        events = []
        for a, what in bad:
            if events and a - events[-1][1] <= BREAK:
                events[-1][1] = a
                events[-1][2].append(what)
            else:
                events.append([a, a, [what]])
        long_ones = [(round(a / RATE, 2), round((b - a) / RATE, 2), what[:4]) for a, b, what in events
                     if b - a > BREAK]
        self.assertEqual(long_ones, [], "pilot beyond 1 Hz or 5 degrees (capture second, seconds, what)")
        self.assertLessEqual(len(events), xruns + len(gaps),
                             f"pilot breaks at capture seconds {[round(a / RATE, 2) for a, _, _ in events]}")

        # The bursts from the first lock on against their pulses, past their Delay: their place is where they
        # lay before the Delay changed; those due while the pulses were away (held over) may drift 2 frames.
        def past(k):
            return site.fine[k] - site.delay_at(k)

        def due(k):
            return site.pulse_times.get(k, 0.0) + site.delay_at(k) / RATE

        measured = sorted(site.fine)
        before = [k for k in measured if due(k) < times["delay"]]
        later = [k for k in measured if times["delay"] <= due(k) < times["off"]]
        held = [k for k in measured if times["off"] <= due(k) < times["relock"] + 1.0]
        again = [k for k in measured if times["relock"] + 1.0 <= due(k) < times["measure off"] + SETTLE]
        loop_off = [k for k in measured if times["measure off"] + SETTLE <= due(k) < times["measure on"]]
        measuring = [k for k in measured if times["measure on"] <= due(k) < times["measured"] - SETTLE]
        back = [k for k in measured if times["back"] + 1.0 <= due(k) < times["quiet"]]
        quiet_ones = [k for k in measured if due(k) >= times["quiet"]]
        self.assertGreaterEqual(len(before), 4)
        place = float(np.median([past(k) for k in before]))
        for name, ks in (("before the Delay change", before), ("after it", later),
                         ("without pulses", held), ("after the relock", again),
                         ("with the loop-back measurement off", loop_off),
                         ("while it is measured again", measuring), ("once it is in", back),
                         ("through the NMEA silence and the cut", quiet_ones)):
            off = [past(k) - place for k in ks]
            print(f"{len(ks)} bursts {name}: {min(off, default=0):+.2f} to {max(off, default=0):+.2f} frames "
                  f"from {place:.2f} past the Delay", flush=True)
        self.assertGreaterEqual(len(later), 5)
        self.assertGreaterEqual(len(held), OUTAGE - 3)
        self.assertGreaterEqual(len(again), 4)
        self.assertGreaterEqual(len(loop_off), 3)
        self.assertGreaterEqual(len(measuring), 15)
        self.assertGreaterEqual(len(back), 2)
        self.assertGreaterEqual(len(quiet_ones), CABLE_OUT)
        stray = [(k, round(past(k) - place, 2)) for k in before + later + again + back + quiet_ones
                 if abs(past(k) - place) > 1.0]
        self.assertEqual(stray, [], "bursts off their place (pulse, frames)")
        if late_in_outage:
            # A period the server found a client late for while the pulses were away can cost the card a whole
            # period, which nothing shows the output until the pulses are back: then the bursts due meanwhile
            # may lie whole periods off their place, and the relock closes that.
            period = e2e_support.SOAK_JACK_PERIOD
            dark = [k for k in held if due(k) < times["off"] + OUTAGE]
            drift = [(k, round(past(k) - place, 2)) for k in dark
                     if abs((past(k) - place) - period * round((past(k) - place) / period)) > 2.0]
            print(f"{late_in_outage} periods the server found a client late for while the pulses were away: the "
                  f"{len(dark)} bursts due then judged against their place by whole periods", flush=True)
        else:
            drift = [(k, round(past(k) - place, 2)) for k in held if abs(past(k) - place) > 2.0]
        self.assertEqual(drift, [], "bursts drifted without pulses (pulse, frames)")
        # Off: one move by the measured delay, which lands on the pilot's phase within 96 frames of it; the band
        # closes the rest, from one side. While measured again the output holds where it was, as a holdover does.
        shifts = [float(line.rsplit(" by ", 1)[1].split()[0]) for line in logged[switch:quiet]
                  if "The loop-back delay moved the GPS target by " in line]
        self.assertTrue(shifts, "no move of the target logged")
        loopback = shifts[0]
        side = [(k, round(past(k) - place - loopback, 2)) for k in loop_off
                if not -96.0 <= (past(k) - place - loopback) * np.sign(loopback) <= 1.0]
        self.assertEqual(side, [], "bursts with the measurement off, against the place and the loop-back delay")
        settled = [(k, round(past(k) - place - loopback, 2)) for k in loop_off[-2:]
                   if abs(past(k) - place - loopback) > 1.0]
        self.assertEqual(settled, [], "the last bursts with the measurement off, against the place and the delay")
        hold = float(np.median([past(k) for k in loop_off[-3:]]))
        # A period the server found a client late for while the output holds can cost it whole periods, as in
        # the outage (a client held up for several periods may be told of once): from the first such period of
        # the stretch on the bursts are judged against the hold by whole periods; those due before it hold
        # within 2 frames.
        late_measuring = [(a, b) for a, b in late if b >= times["measure on"] and a < times["measured"] - SETTLE]
        since = min((a for a, _ in late_measuring), default=float("inf")) - LATE_SEEN
        period = e2e_support.SOAK_JACK_PERIOD
        drifted = []
        for k in measuring:
            off = past(k) - hold
            whole = round(off / period) if due(k) >= since else 0
            if abs(off - whole * period) > 2.0:
                drifted.append((k, round(off, 2)))
        if late_measuring:
            shifted = [k for k in measuring if due(k) >= since]
            print(f"{len(late_measuring)} periods the server found a client late for while it was measured again, "
                  f"told of {since + LATE_SEEN - times['measure on']:.1f} to "
                  f"{late_measuring[-1][1] - times['measure on']:.1f} s after the switch: the {len(shifted)} bursts "
                  f"due from then judged against the hold by whole periods", flush=True)
        self.assertEqual(drifted, [], f"bursts drifted from {hold - place:+.2f} while the delay was measured")
        # A start is no fault: the pulse count taking up the first NMEA time, the modulator its first chunk and
        # the card its first samples raise no warning, and no Delay changed.
        start_up = decoder.output()[:locked]
        stamps = [line for line in start_up if "takes up NMEA second" in line]
        self.assertTrue(stamps and "    info: " in stamps[0], stamps[:3])
        cried = [line for line in start_up if "in modulator (expected 0)" in line or "Delay changed" in line]
        self.assertEqual(cried, [], start_up[-30:])
        # The losses are the forced ones, the pulses' and the measurement's, which says what it waits for: the
        # longer Delay, the NMEA silence and the pulled cable keep the lock.
        losses = [line for line in lines if "No GPS lock" in line]
        self.assertEqual(len(losses), 2, lines[-10:])
        self.assertTrue(losses[1].endswith(", measuring the loop-back delay"), losses)
        self.assertEqual(sum(1 for line in lines if line.endswith("info: Acquired GPS lock")), 2, lines[-10:])
        # Said: the NMEA silence and its end, naming the device, with no clock blamed; the reference lost and
        # back; each switch of the measurement one move of the output, and nothing else says "moving".
        quiet_lines = logged[quiet:]
        said = [line.split(": ", 1)[1] for line in quiet_lines if "NMEA" in line or "loop-back reference" in line]
        print("said: " + " | ".join(said), flush=True)
        self.assertEqual([line for line in said if "NMEA" in line][:1],
                         [f"No NMEA sentences from {site.device} for 2 s"], said)
        returned = [line for line in quiet_lines if f"info: NMEA sentences from {site.device} again after " in line]
        self.assertEqual(len(returned), 1, said)
        self.assertIn(round(float(returned[0].rsplit(" after ", 1)[1].split()[0])), (5, 6, 7), returned)
        self.assertEqual(sum(1 for line in quiet_lines if "warning: Lost the loop-back reference" in line), 1, said)
        self.assertEqual(sum(1 for line in lines if "System time offset" in line), 0)
        self.assertIn(cut_status[0], (False, 0, "0"), cut_status)
        self.assertEqual(sum(1 for line in quiet_lines if "info: The loop-back reference is back" in line), 1, said)
        self.assertTrue(str(cut_status[1]).startswith("Reference lost, keeping 21"), cut_status)
        # Each switch of the measurement moves the output once: the first move after it. A period the server
        # found a client late for in that stretch can cost the card whole periods (the bursts above are judged
        # for it), which the lock then closes with a move of its own: by whole periods, to the pilot's phase
        # (192 frames hold 19 of its periods) within 192 frames of them. No other move.
        moves = [i for i in range(switch, quiet) if "Moved the read position" in logged[i]]
        switched = [next((i for i in moves if i < on), None), next((i for i in moves if i >= on), None)]
        self.assertNotIn(None, switched, [logged[i] for i in moves])
        late_switching = [(a, b) for a, b in late if b >= times["measure off"] and a < times["quiet"]]
        pilot_cycle = 192

        def by_whole_periods(line):
            frames = float(line.split(" by ", 1)[1].split()[0])
            whole = round(frames / e2e_support.SOAK_JACK_PERIOD)
            return (whole != 0 and frames % pilot_cycle == 0
                    and abs(frames - whole * e2e_support.SOAK_JACK_PERIOD) < pilot_cycle)

        closing = [i for i in moves if i not in switched and late_switching and by_whole_periods(logged[i])]
        if closing:
            print(f"{len(late_switching)} periods the server found a client late for while the measurement was "
                  f"switched: {len(closing)} moves of the output by whole periods closed what they cost", flush=True)
        self.assertEqual([logged[i] for i in moves if i not in switched and i not in closing], [],
                         [logged[i] for i in moves])
        self.assertEqual([line for line in lines if ("NMEA" in line or "GPS" in line) and "moving" in line], [])
        self.assertEqual(len(shifts), 2, shifts)
        self.assertAlmostEqual(shifts[0], -shifts[1], delta=1.0)

        # A burst missing around the Delay change: the pause is the difference, not more.
        first_measured = min(measured)
        lost = [k for k in range(first_measured, max(measured)) if k not in site.fine
                and times["delay"] - 1.0 <= due(k) < times["off"]]
        self.assertLessEqual(len(lost), site.gaps, f"bursts missing around the Delay change: {lost}")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    test_shell.PROGRAM = PROGRAM
    unittest.main(verbosity=2)
