#!/usr/bin/python3
"""The sound card as a user meets it, on JACK servers of the test's own: the
ports each stream plays through and where they are connected, a bad stream
port that must not silence the card, a card chosen with blanks around its
name, an IPv6 stream across a multicast group set and cleared and a stream
port another program holds, what a playing decoder drops said while it plays
on (a protected stream said as one only once it has come as a stream) and its
orderly stop said without a warning, a stream key missing where protection is
switched on, a new key that opens nothing, a sound server that goes away
under a running decoder and comes back, and the order a machine boots in: a
decoder that meets no server at first, meets it late, or meets one at another
rate.

Run with the program's path as the first argument."""
import datetime
import faulthandler
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import jack_capture  # noqa: E402
import numpy as np  # noqa: E402
import stream_sender  # noqa: E402
import test_shell  # noqa: E402

PROGRAM = None

PLAYING_NOW = 11715
MESSAGE_LIST = 11086
DELAY = 4648
FM_DEVICE = 9048
NEW_KEY, ACTIVATE_KEY, ACTIVE_KEY = 11286, 11287, 5350


json_values = e2e_support.json_values


def connections(server):
    """jack_lsp -c of the server: each port with the ports it is connected to."""
    listed = subprocess.run(["jack_lsp", "-c", "-s", server.name], env=server.env(), capture_output=True, text=True)
    ports = {}
    current = None
    for line in listed.stdout.splitlines():
        if line.startswith(" ") or line.startswith("\t"):
            ports[current].add(line.strip())
        elif line:
            current = line.strip()
            ports[current] = set()
    return ports


def log_text(home):
    """The log files of a run in `home`, oldest first."""
    text = ""
    for path in sorted(glob.glob(os.path.join(home, "Quendrix_Decoder.log", "quendrix_*.log"))):
        with open(path, encoding="latin-1") as f:
            text += f.read()
    return text


class Run:
    """The decoder in a temporary home playing to `server`, its output lines read as they come."""

    def __init__(self, test, server, extra="", card=e2e_support.JACK_DEVICE):
        self.home = tempfile.mkdtemp(prefix="qx_card_")
        self.web_port = e2e_support.free_port()
        self.udp_port = e2e_support.free_udp_port()
        self.settings_path = e2e_support.write_settings(
            self.home, e2e_support.settings_text(self.web_port, self.udp_port, card=card) + extra)
        self.decoder = test_shell.Decoder(self.home, server.env())
        test.addCleanup(self.close)
        test.assertTrue(e2e_support.wait_listening(self.web_port, self.decoder.proc), self.decoder.output())

    def settings(self):
        with open(self.settings_path, "rb") as f:
            return f.read().decode("latin-1")

    def close(self):
        self.decoder.close()
        shutil.rmtree(self.home, ignore_errors=True)


UDP_PORT = 4647
MULTICAST_GROUP = 5889
MULTICAST_NIC = 7395
DEMODULATE = 6671
LISTENING_ON = (f"[Demodulated output sound card]\nDemodulate output=1\nDevice ID={e2e_support.JACK_DEVICE}\n")
COMPOSITE = "quendrix:mpx"
LISTENING = ("quendrix:listen_L", "quendrix:listen_R")


def udp_sockets(pid):
    """The local addresses of the UDP sockets process `pid` has bound, as `ss -uanp` shows them ("*:P" takes IPv6
    and IPv4, "0.0.0.0:P" IPv4 alone)."""
    listed = subprocess.run(["ss", "-Huanp"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[3] for line in listed.splitlines() if f"pid={pid}," in line)


class OnOneServer(unittest.TestCase):
    """Decoders on one JACK server (dummy backend, two playback ports) shared by the tests."""
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server_dir = tempfile.mkdtemp(prefix="qx_jack_")
        cls.server = e2e_support.JackServer(os.path.join(cls.server_dir, "jackd.log"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.server_dir, ignore_errors=True)

    def wait_ports(self, run, names, timeout=20):
        found = e2e_support.wait_until(lambda: all(n in connections(self.server) for n in names), timeout)
        self.assertTrue(found, f"{names} not all there: {connections(self.server)!r}; {run.decoder.output()[-10:]!r}")

    def assert_apart(self, run):
        """The composite alone on the first playback port, the listening output nowhere near it."""
        wired = e2e_support.wait_until(lambda: connections(self.server).get(COMPOSITE) == {"system:playback_1"}, 10)
        ports = connections(self.server)
        self.assertTrue(wired, ports)
        self.assertEqual(ports["system:playback_1"], {COMPOSITE}, ports)
        for name in LISTENING:
            self.assertFalse(ports[name] & ports[COMPOSITE], ports)
        # PortAudio's own names are gone.
        self.assertFalse([p for p in ports if re.match(r"quendrix:(out|in)_\d+$", p)], ports)

    def test_composite_and_listening_ports_are_named_apart_wired_apart_and_keep_their_names(self):
        run = Run(self, self.server, LISTENING_ON)
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"),
                                            run.udp_port, 60.0).start()
        self.addCleanup(sender.stop)
        self.wait_ports(run, (COMPOSITE,) + LISTENING)
        self.assert_apart(run)

        # The listening output off and on again, and the composite's stream
        # reopened by its watchdog after the server stood still: the same names,
        # the same wiring.
        json_values(run.web_port, {str(DEMODULATE): {"new_value": "0"}})
        self.assertTrue(e2e_support.wait_until(lambda: LISTENING[0] not in connections(self.server), 10))
        json_values(run.web_port, {str(DEMODULATE): {"new_value": "1"}})
        self.wait_ports(run, LISTENING)
        os.kill(self.server.proc.pid, signal.SIGSTOP)
        time.sleep(6.0)
        os.kill(self.server.proc.pid, signal.SIGCONT)
        self.assertIsNotNone(run.decoder.wait_for(r"Audio callback watchdog timeout", timeout=10))
        self.assertIsNotNone(run.decoder.wait_for(r"Successfully opened sound card", timeout=20))
        self.wait_ports(run, (COMPOSITE,) + LISTENING)
        self.assert_apart(run)
        self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, run.decoder.output()[-10:])

    def test_an_unusable_stream_port_stops_reception_and_the_card_plays_on(self):
        run = Run(self, self.server)
        # Whatever the composite's port is called, it feeds the first playback port.
        playing = lambda: connections(self.server).get("system:playback_1")  # noqa: E731
        self.assertTrue(e2e_support.wait_until(playing, 20), connections(self.server))
        for bad in ("abc", "0", "70000"):
            json_values(run.web_port, {str(UDP_PORT): {"new_value": bad}})
            time.sleep(1.0)
            self.assertTrue(playing(), f"port {bad}: {connections(self.server)!r}; {run.decoder.output()[-10:]!r}")
            json_values(run.web_port, {str(UDP_PORT): {"new_value": str(run.udp_port)}})
            self.assertIsNotNone(run.decoder.wait_for(rf"Now listening on port {run.udp_port}$", timeout=10))
        self.assertFalse([l for l in run.decoder.output() if "Closing soundcard stream" in l],
                         run.decoder.output()[-20:])
        self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, run.decoder.output()[-10:])

    def test_an_ipv6_stream_plays_again_once_its_group_is_cleared_and_a_busy_port_is_taken_once_free(self):
        run = Run(self, self.server)
        d, port = run.decoder, run.udp_port
        sockets = lambda: udp_sockets(d.proc.pid)  # noqa: E731
        self.assertEqual(sockets(), [f"*:{port}"])
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"), port, 40.0,
                                            host="::1").start()
        self.addCleanup(sender.stop)
        self.assertIsNotNone(d.wait_for(r"    info: Receiving packets\.$", timeout=20), d.output()[-10:])

        # A group on NIC "lo" needs an IPv4 socket: the IPv6 stream is unheard while it is set.
        json_values(run.web_port, {str(MULTICAST_NIC): {"new_value": "lo"},
                                   str(MULTICAST_GROUP): {"new_value": "239.255.77.8"}})
        self.assertIsNotNone(d.wait_for(r"Subscribed to multicast address 239\.255\.77\.8 on nic 127\.0\.0\.1$"),
                             d.output()[-10:])
        self.assertEqual(sockets(), [f"0.0.0.0:{port}"])
        self.assertIsNotNone(d.wait_for(r"No packets in timestamp range received", timeout=10), d.output()[-10:])
        # Cleared: both families again, and the stream plays on.
        json_values(run.web_port, {str(MULTICAST_GROUP): {"new_value": ""}})
        self.assertIsNotNone(d.wait_for(r"    info: Receiving packets again", timeout=5), d.output()[-10:])
        self.assertTrue([l for l in d.output() if l.endswith("    info: Switching back to IPV6 and IPV4...")],
                        d.output()[-10:])
        self.assertEqual(sockets(), [f"*:{port}"])

        # A port another program holds: said once, listened on nowhere meanwhile, taken once it is free.
        busy = e2e_support.free_udp_port()
        holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", busy))
        json_values(run.web_port, {str(UDP_PORT): {"new_value": str(busy)}})
        refused = f"Could not bind socket for port {busy}: Address already in use (98)"
        self.assertIsNotNone(d.wait_for(re.escape(refused), timeout=5), d.output()[-10:])
        self.assertEqual(sockets(), [])

        def counted():
            """The message list's count of the refusal, 0 when it lists none."""
            status = json_values(run.web_port, {str(MESSAGE_LIST): {}})[str(MESSAGE_LIST)]
            return sum(m["count"] for m in status.values() if isinstance(m, dict) and refused in m.get("text", ""))

        # Tried again about once a second; each attempt counts up the list's line, which a clear cannot drop for good.
        self.assertTrue(e2e_support.wait_until(lambda: counted() >= 2, 5), counted())
        json_values(run.web_port, {str(MESSAGE_LIST): {"new_value": "-1"}})
        self.assertTrue(e2e_support.wait_until(counted, 3), "the refusal did not come back after a clear")
        self.assertEqual(sockets(), [])
        holder.close()
        self.assertIsNotNone(d.wait_for(rf"    info: Now listening on port {busy}$", timeout=3), d.output()[-10:])
        self.assertEqual(sockets(), [f"*:{busy}"])
        self.assertEqual(len([l for l in d.output() if refused in l]), 1, d.output()[-10:])
        self.assertEqual(d.stop(signal.SIGTERM), 0, d.output()[-10:])


    def test_a_device_id_typed_with_blanks_around_it_keeps_the_card_playing_and_is_saved_without_them(self):
        run = Run(self, self.server)
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"),
                                            run.udp_port, 60.0).start()
        self.addCleanup(sender.stop)
        sounding = []

        def listen(block, first):
            if float(np.max(np.abs(block))) > 0.01:
                sounding.append(time.monotonic())

        capture = jack_capture.JackCapture(self.server, COMPOSITE, consumer=listen, keep=False).start(timeout=20)
        self.addCleanup(capture.stop)
        self.assertTrue(e2e_support.wait_until(lambda: sounding, 20), run.decoder.output()[-10:])

        typed = f" {e2e_support.JACK_DEVICE} "
        answer = json_values(run.web_port, {str(FM_DEVICE): {"new_value": typed}})
        changed = time.monotonic()
        self.assertEqual(answer[str(FM_DEVICE)]["value"], e2e_support.JACK_DEVICE, answer)
        time.sleep(2.0)
        lines = run.decoder.output()
        self.assertGreater(sounding[-1], changed + 1.5, lines[-10:])
        self.assertFalse([l for l in lines if "not one of its choices" in l or "Changing soundcard" in l], lines[-10:])
        self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, lines[-10:])
        self.assertIn(f"[FM output sound card]\r\nDevice ID={e2e_support.JACK_DEVICE}\r\n", run.settings())

    def messages(self, run):
        listed = json_values(run.web_port, {str(MESSAGE_LIST): {}})[str(MESSAGE_LIST)]
        return [m["text"] for m in listed.values() if isinstance(m, dict)]

    def said(self, run, text, timeout=10):
        """`text` in a log line on the console and in the message list."""
        line = run.decoder.wait_for(re.escape(text), timeout=timeout)
        self.assertIsNotNone(line, run.decoder.output()[-10:])
        self.assertTrue(e2e_support.wait_until(lambda: any(text in m for m in self.messages(run)), 5),
                        self.messages(run))
        return line

    def test_what_is_dropped_is_said_and_an_orderly_stop_is_no_warning(self):
        run = Run(self, self.server)
        tool = os.path.join(os.path.dirname(PROGRAM), "make_test_stream")
        played = stream_sender.StreamSender(tool, run.udp_port, 30.08).start()
        self.addCleanup(played.stop)
        self.assertIsNotNone(run.decoder.wait_for(r"Moving to timestamp", timeout=15), run.decoder.output()[-10:])
        # A second encoder sent to the same port, its timestamps far from the first one's.
        other = stream_sender.StreamSender(tool, run.udp_port, 6.4, start=(1 << 20) + (1 << 28)).start()
        self.addCleanup(other.stop)
        another = f"Packets of another stream arrive on port {run.udp_port} and are dropped"
        self.assertIn(" warning: ", self.said(run, another))
        other.wait(15)

        # A burst of protected datagrams beside the stream played is junk, said as junk: switching protection on
        # would drop the stream.
        test_shell.send(run.udp_port, test_shell.stream_datagrams(test_shell.STREAM_KEY, first=1 << 30))
        junk = r"   error: Invalid packet received - too small for the "
        self.assertIsNotNone(run.decoder.wait_for(junk, timeout=5), run.decoder.output()[-10:])
        protected = (f"Packets received on port {run.udp_port} look protected, but stream protection is off - they "
                     "are dropped: switch on \"Password protect stream\" under Security and give it the stream's key")
        self.assertFalse([m for m in self.messages(run) if protected in m], self.messages(run))
        self.assertFalse(played.error)

        # The encoder protects its stream while protection is off here: said as such once the datagrams have come
        # as a stream's for a few seconds, naming the setting.
        played.stop()
        guarded = stream_sender.StreamSender(tool, run.udp_port, 6.4, start=1 << 30, key=test_shell.STREAM_KEY).start()
        self.addCleanup(guarded.stop)
        self.said(run, protected)
        guarded.stop()
        self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, run.decoder.output()[-10:])
        lines = run.decoder.output()
        # The first stream kept the output, and each line came once: a minute had not passed.
        self.assertFalse([l for l in lines if "Switching to another stream" in l], lines)
        for text in (another, protected):
            self.assertEqual(len([l for l in lines if text in l]), 1, lines)
        # The stop ends the card's stream: no warning, no trace dump.
        self.assertTrue([l for l in lines if l.endswith("    info: Soundcard callback stopped")], lines)
        self.assertFalse([l for l in lines if "warning: Soundcard callback stopped" in l], lines)
        log = log_text(run.home)
        self.assertIn("    info: Soundcard callback stopped\n", log)
        self.assertNotIn('Trace: around "Soundcard callback stopped"', log)


    def test_a_stream_key_missing_or_new_and_opening_nothing_is_said(self):
        first_key, second_key = test_shell.STREAM_KEY, "8f1e2d3c4b5a69788796a5b4c3d2e1f0"
        run = Run(self, self.server, "Password protect stream=1\n")
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"),
                                            run.udp_port, 30.08, key=first_key).start()
        self.addCleanup(sender.stop)
        # Protection switched on without a key: what is missing is the key, and where to give it.
        no_key = (f"Stream protection is on, but no stream key is set - packets received on port {run.udp_port} look "
                  "protected and are dropped: give the stream's key under Security (\"New password\", then "
                  "\"Password to hash\", or \"New hash\", then \"Activate hash\")")
        self.assertIn("   error: ", self.said(run, no_key))
        self.assertFalse([l for l in run.decoder.output() if "stream protection is off" in l], run.decoder.output())
        json_values(run.web_port, {str(NEW_KEY): {"new_value": first_key}})
        json_values(run.web_port, {str(ACTIVATE_KEY): {}})
        self.assertIsNotNone(run.decoder.wait_for(r"    info: Receiving packets\.$", timeout=10),
                             run.decoder.output()[-10:])

        # Another key typed while the encoder keeps the first: the stream plays on under the first, and a start
        # would take the new one alone.
        json_values(run.web_port, {str(NEW_KEY): {"new_value": second_key}})
        json_values(run.web_port, {str(ACTIVATE_KEY): {}})
        unused = ("Key change: the new stream key has opened no packet yet; the stream plays under the previous one, "
                  "and a restart would drop it - give the encoder the new key, or activate the previous one again "
                  "under Security")
        self.assertIn(" warning: ", self.said(run, unused))
        self.assertEqual(json_values(run.web_port, {str(ACTIVE_KEY): {}})[str(ACTIVE_KEY)]["value"], second_key)
        self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, run.decoder.output()[-10:])
        self.assertIn(f"Stream hash key={second_key}", run.settings())
        run.decoder.close()
        run.decoder = test_shell.Decoder(run.home, self.server.env())
        dropped = "Packets received are not protected with this decoder's stream key - they are dropped"
        self.assertIsNotNone(run.decoder.wait_for(re.escape(dropped), timeout=10), run.decoder.output()[-10:])
        self.assertFalse(sender.error)


class ServerGoesAway(unittest.TestCase):
    @staticmethod
    def playing_now(run):
        return str(json_values(run.web_port, {str(PLAYING_NOW): {}})[str(PLAYING_NOW)]["value"])

    def test_a_server_killed_and_started_again_under_the_decoder_is_played_on_again(self):
        server_dir = tempfile.mkdtemp(prefix="qx_jack_")
        self.addCleanup(shutil.rmtree, server_dir, True)
        server = e2e_support.JackServer(os.path.join(server_dir, "jackd.log"))
        self.addCleanup(lambda: server.stop())
        run = Run(self, server)
        d = run.decoder
        self.assertIsNotNone(d.wait_for(r"    info: Successfully opened sound card$"), d.output())
        # A stream plays, and goes on arriving while the server is gone.
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"),
                                            run.udp_port, 60.0).start()
        self.addCleanup(sender.stop)
        self.assertTrue(e2e_support.wait_until(lambda: self.playing_now(run) == "1", 20), self.playing_now(run))
        json_values(run.web_port, {str(DELAY): {"new_value": "0.75"}})

        server.proc.send_signal(signal.SIGKILL)
        server.stop(keep_name=True)
        self.assertIsNotNone(d.wait_for(r"critical: The JACK server has gone away", timeout=5), d.output()[-10:])
        # The status shows the output down, and the message list says why.
        self.assertTrue(e2e_support.wait_until(lambda: self.playing_now(run) == "2", 5), self.playing_now(run))
        status = json_values(run.web_port, {str(MESSAGE_LIST): {}})
        texts = [m["text"] for m in status[str(MESSAGE_LIST)].values() if isinstance(m, dict) and "text" in m]
        self.assertTrue(any("The JACK server has gone away" in t for t in texts), status)
        time.sleep(3.0)  # gone for a while: the decoder waits

        server.start_again(os.path.join(server_dir, "jackd_again.log"))
        back = time.monotonic()
        # The sound-card library cannot play on it again inside the process: the decoder ends itself, its
        # settings saved, and says why.
        try:
            code = d.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        lines = d.output()
        self.assertEqual(code, 4, lines[-10:])
        self.assertTrue(any(re.search(r"critical: The JACK server is back: Quendrix ends with exit code 4, for its "
                                      r"service to start it again$", l) for l in lines), lines[-10:])
        self.assertIn("Delay=0.75", run.settings())

        # Started again as its service would (after two seconds), it plays on the server that came back.
        time.sleep(2.0)
        again = test_shell.Decoder(run.home, server.env())
        self.addCleanup(again.close)
        sounding = []

        def listen(block, first):
            if not sounding and float(np.max(np.abs(block))) > 0.01:
                sounding.append(time.monotonic())

        capture = jack_capture.JackCapture(server, COMPOSITE, consumer=listen, keep=False).start(timeout=15)
        self.addCleanup(capture.stop)
        self.assertTrue(e2e_support.wait_until(lambda: sounding, 15 - (time.monotonic() - back)),
                        again.output()[-10:])
        took = sounding[0] - back
        print(f"sound back {took:.1f} s after the JACK server", flush=True)
        self.assertLess(took, 15.0)
        self.assertEqual(again.stop(signal.SIGTERM), 0, again.output()[-10:])


RECEIVER = 11159
FOUND = r"    info: Sound card found: system \(JACK Audio Connection Kit\)$"


class CardAtStart(unittest.TestCase):
    """A JACK server of the test's own that is not up when the decoder starts."""

    def setUp(self):
        self.server_dir = tempfile.mkdtemp(prefix="qx_jack_")
        self.addCleanup(shutil.rmtree, self.server_dir, True)
        self.server = e2e_support.JackServer(started=False)
        self.addCleanup(lambda: self.server.stop())

    def start_server(self, rate=e2e_support.JACK_RATE, log="jackd.log"):
        """The server up at `rate`; the time it answered."""
        self.server.start_again(os.path.join(self.server_dir, log), rate=rate)
        return time.monotonic()

    def messages(self, run):
        status = json_values(run.web_port, {str(MESSAGE_LIST): {}})
        return [m["text"] for m in status[str(MESSAGE_LIST)].values() if isinstance(m, dict) and "text" in m]

    def send(self, run, seconds=60.0, **options):
        sender = stream_sender.StreamSender(os.path.join(os.path.dirname(PROGRAM), "make_test_stream"),
                                            run.udp_port, seconds, **options).start()
        self.addCleanup(sender.stop)
        return sender

    def seconds_to_sound(self, since, timeout=15.0):
        """Seconds from `since` to the first sound on the composite port, None when none came within `timeout`."""
        sounding = []

        def listen(block, first):
            if not sounding and float(np.max(np.abs(block))) > 0.01:
                sounding.append(time.monotonic())

        # Gone before the server goes: a client left on a server that stops can take the test down with it.
        capture = jack_capture.JackCapture(self.server, COMPOSITE, consumer=listen, keep=False)
        try:
            capture.start(timeout=timeout)
            e2e_support.wait_until(lambda: sounding, timeout - (time.monotonic() - since))
        except RuntimeError:
            pass
        finally:
            capture.stop()
        return sounding[0] - since if sounding else None

    def test_a_first_run_without_a_card_saves_no_card_and_the_next_start_plays(self):
        run = Run(self, self.server, card=None)
        d = run.decoder
        self.assertIsNotNone(d.wait_for(r"No sound card: ", timeout=10), d.output()[-10:])
        json_values(run.web_port, {str(DELAY): {"new_value": "0.75"}})
        self.assertEqual(d.stop(signal.SIGTERM), 0, d.output()[-10:])
        saved = run.settings()
        self.assertIn("Delay=0.75", saved)
        # No choice stays no choice: the next start takes the card there is.
        self.assertNotIn("No sound cards found", saved)

        self.start_server()
        again = test_shell.Decoder(run.home, self.server.env())
        self.addCleanup(again.close)
        self.send(run)
        self.assertIsNotNone(self.seconds_to_sound(time.monotonic()), again.output()[-10:])
        self.assertFalse([l for l in again.output() if "No sound card" in l], again.output()[-10:])
        self.assertEqual(again.stop(signal.SIGTERM), 0, again.output()[-10:])

    def test_a_decoder_started_before_its_server_plays_within_10_s_of_it(self):
        # The default device, and the device the settings name (not there at the start).
        for card in (None, e2e_support.JACK_DEVICE):
            with self.subTest(card=card):
                run = Run(self, self.server, card=card)
                try:
                    d = run.decoder
                    self.send(run)
                    self.assertIsNotNone(d.wait_for(r"No sound card: ", timeout=10), d.output()[-10:])
                    time.sleep(4.0)
                    up = self.start_server()
                    took = self.seconds_to_sound(up)
                    print(f"card {card or '(default)'}: sound {took} s after the JACK server", flush=True)
                    self.assertIsNotNone(took, d.output()[-15:])
                    self.assertLess(took, 10.0, d.output()[-15:])
                    self.assertIsNotNone(d.wait_for(FOUND, timeout=1), d.output()[-15:])
                    status = json_values(run.web_port, {str(MESSAGE_LIST): {}})
                    texts = [m["text"] for m in status[str(MESSAGE_LIST)].values()
                             if isinstance(m, dict) and "text" in m]
                    self.assertTrue(any("Sound card found: system" in t for t in texts), status)
                    self.assertEqual(d.stop(signal.SIGTERM), 0, d.output()[-10:])
                finally:
                    run.close()
                    self.server.stop(keep_name=True)

    def test_a_server_at_another_rate_is_named_and_its_successor_at_the_decoder_s_rate_is_played(self):
        self.start_server(rate=48000, log="jackd_48k.log")
        # One decoder on the card the settings name, one on the default card.
        named = Run(self, self.server)
        default = Run(self, self.server, card=None)
        wrong_rate = r"    error: The JACK server runs at 48000 Hz; the decoder needs 192000 Hz$"
        for run in (named, default):
            self.assertIsNotNone(run.decoder.wait_for(wrong_rate, timeout=10), run.decoder.output()[-10:])
        json_values(default.web_port, {str(DELAY): {"new_value": "0.75"}})
        # Past the first series of attempts and the library's new start: said once, not as a missing card.
        time.sleep(5.0)
        for run in (named, default):
            lines = run.decoder.output()
            self.assertEqual(len([l for l in lines if re.search(wrong_rate, l)]), 1, lines[-15:])
            self.assertFalse([l for l in lines if "No sound card" in l], lines[-15:])
            self.assertIn("The JACK server runs at 48000 Hz; the decoder needs 192000 Hz",
                          [t.split(" ", 2)[-1] for t in self.messages(run)])
        # What such a start says of its card, for the reader of the run.
        print("\n".join(l for l in named.decoder.output() if "sound" in l.lower() or "JACK" in l), flush=True)

        self.server.stop(keep_name=True)
        for run in (named, default):
            self.assertIsNotNone(run.decoder.wait_for(r"critical: The JACK server has gone away", timeout=5),
                                 run.decoder.output()[-10:])
        # Stopped while no server answers: the documented exit code, its settings saved.
        self.assertEqual(default.decoder.stop(signal.SIGTERM), 0, default.decoder.output()[-10:])
        self.assertNotIn("Assertion", default.decoder.stderr)
        self.assertIn("Delay=0.75", default.settings())

        # A server at the decoder's rate under the same name: the decoder ends for its service to start it again.
        up = self.start_server(log="jackd_192k.log")
        try:
            code = named.decoder.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        named.decoder.reader.join(timeout=5)
        lines = named.decoder.output()
        self.assertEqual(code, 4, lines[-10:])
        self.assertTrue([l for l in lines if re.search(r"critical: The JACK server is back: Quendrix ends with exit "
                                                       r"code 4, for its service to start it again$", l)], lines[-10:])
        self.assertNotIn("Assertion", named.decoder.proc.stderr.read())
        # Started again as its service would, it plays.
        again = test_shell.Decoder(named.home, self.server.env())
        self.addCleanup(again.close)
        self.send(named)
        took = self.seconds_to_sound(up)
        print(f"sound {took} s after the server at 192000 Hz", flush=True)
        self.assertIsNotNone(took, again.output()[-15:])
        self.assertEqual(again.stop(signal.SIGTERM), 0, again.output()[-10:])

    def test_a_server_at_another_rate_that_comes_up_late_is_named(self):
        # One decoder on the card the settings name, one on the default card; no server under its name yet.
        named = Run(self, self.server)
        default = Run(self, self.server, card=None)
        for run in (named, default):
            self.assertIsNotNone(run.decoder.wait_for(r"No sound card: ", timeout=10), run.decoder.output()[-10:])
        up = self.start_server(rate=48000, log="jackd_48k.log")
        wrong_rate = r"    error: The JACK server runs at 48000 Hz; the decoder needs 192000 Hz$"
        up_wall = time.time() - (time.monotonic() - up)
        for run in (named, default):
            # The devices are looked for again after each series of four attempts, about every five seconds.
            line = run.decoder.wait_for(wrong_rate, timeout=15 - (time.monotonic() - up))
            self.assertIsNotNone(line, run.decoder.output()[-15:])
            said = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
            print(f"rate named {said - up_wall:.1f} s after the server", flush=True)
            self.assertTrue(e2e_support.wait_until(
                lambda: "The JACK server runs at 48000 Hz; the decoder needs 192000 Hz" in
                [t.split(" ", 2)[-1] for t in self.messages(run)], 5), self.messages(run))
        # What such a start says of its card, for the reader of the run.
        print("\n".join(l for l in named.decoder.output() if "sound" in l.lower() or "JACK" in l), flush=True)
        # Stopped before the server goes: a stop is no fault.
        for run in (named, default):
            lines = run.decoder.output()
            self.assertEqual(len([l for l in lines if re.search(wrong_rate, l)]), 1, lines[-15:])
            self.assertEqual(run.decoder.stop(signal.SIGTERM), 0, lines[-10:])

    def test_without_a_card_reception_goes_on_past_a_block_lost_beyond_repair(self):
        run = Run(self, self.server, card=None)
        # Block 5 (0.8 s in) lost whole; a reset packet every 1.6 s lets decoding start again after it.
        sender = self.send(run, 17.6, drop_blocks=(5,), reset_seconds=1.6)
        self.assertTrue(e2e_support.wait_until(lambda: sender.t0 is not None, 10))
        # Packets are taken up to 9 s ahead of the playout: a playout that stopped at the loss refuses them
        # from 9.8 s on, and says so 5 s later.
        time.sleep(max(0.0, sender.t0 + 16.5 - time.monotonic()))
        lines = run.decoder.output()
        self.assertFalse([l for l in lines if "No packets in timestamp range received" in l], lines[-10:])
        # Nothing takes the composite while there is no card: the ring runs over for as long as that lasts,
        # which the log says once, then once a minute.
        overwritten = [l for l in lines if "MPX Output buffer full, output stream overwritten" in l]
        self.assertEqual(len(overwritten), 1, overwritten)
        # No stream was ever opened: the card's own lines say why, and the watchdog, which watches an open
        # stream, says nothing, in the log file (with a trace of what led to it) or on the console.
        self.assertFalse([l for l in lines if "watchdog" in l], lines[-10:])
        self.assertNotIn("watchdog", log_text(run.home))
        # The read-out covers the last 1024 stretches of 2040 samples (10.9 s): with every packet of that time
        # taken it counts 544 of them, with none taken since 9.8 s some 60 fewer.
        received = int(json_values(run.web_port, {str(RECEIVER): {}})[str(RECEIVER)]["packets_received"])
        self.assertGreater(received, 520, lines[-10:])


if __name__ == "__main__":
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    test_shell.PROGRAM = PROGRAM
    unittest.main(verbosity=2)
