#!/usr/bin/env python3
"""Black-box checks of the program: banner, start and stop, log file, settings
file, reception of plain and protected streams on the configured port.

Run with the program's path as the first argument. Every run gets its own
temporary home folder, which holds the settings file and the log folder."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "net"))
sys.path.insert(0, os.path.join(TESTS, "codec"))
import packet_writer  # noqa: E402
import payload_writer  # noqa: E402
from e2e_support import (SECTION, fetch, free_port, free_udp_port, json_values, listening,  # noqa: E402
                         wait_listening, write_settings)

PROGRAM = None

BANNER = re.compile(r"^This is Quendrix 4\.0\.1/build ([0-9a-f]{8})\.$")
NO_SOUNDCARD = re.compile(r"Cannot retrieve default soundcard|Invalid sound device requested|Invalid device index for "
                          r"|Failed to open soundcard")
LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (   debug|   trace|    info| warning|   error|critical): ")
STREAM_KEY = "000102030405060708090a0b0c0d0e0f"
DELAY = "4648"


def stream_datagrams(key=None, count=40, first=65536):
    """A version-3 stream of silent packets: one reset packet, then normal ones."""
    duration = 2040
    m = duration // 5
    payload = payload_writer.payload(0x8000, 0, [], 0, [0] * m, [0] * m, [0] * m, False, 320).hex()
    # Pilot and RDS gain, 320 kbit/s, no flags, then per channel 16 history seeds, level and multiplier.
    block = "ff000140" + "00" + ("80" * 16 + "0000") * 2
    out = []
    for i in range(count):
        fields = {"kind": "normal", "version": 3, "ts": first + duration * i, "duration": duration, "payload": payload}
        if i == 0:
            fields["reset"] = True
            fields["block"] = block
        if key:
            fields["key"] = key
        out.append(packet_writer.build(fields))
    return out


def send(port, datagrams):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, ("127.0.0.1", port))
            time.sleep(0.001)


class Decoder:
    """The program running in `home`, its standard output read by a thread."""

    def __init__(self, home, env=None, ordinary_user=False, console_held=0.0, program=None):
        env = dict(os.environ if env is None else env, HOME=home)
        # Root writes wherever it likes: an ordinary user meets the folders' access rights.
        user = {"user": 65534, "group": 65534, "extra_groups": []} if ordinary_user and os.geteuid() == 0 else {}
        self.proc = subprocess.Popen([program or PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env, text=True, errors="replace", **user)
        self.lines = []
        self.changed = threading.Condition()
        # A console that takes nothing for a while, as a busy terminal or journal may.
        self.console_held = console_held
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.stderr = ""

    def _read(self):
        time.sleep(self.console_held)
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=20.0):
        """The first line matching `pattern`, or None after the time-out or the end of output."""
        deadline = time.monotonic() + timeout
        with self.changed:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if line is None:
                        return None
                    if re.search(pattern, line):
                        return line
                seen = len(self.lines)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.changed.wait(remaining)

    def output(self):
        with self.changed:
            return [l for l in self.lines if l is not None]

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        """Signals the program and returns its exit code (None when it hangs)."""
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        self.reader.join(timeout=5)
        self.stderr = self.proc.stderr.read()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.home_dir = tempfile.TemporaryDirectory()
        self.home = self.home_dir.name
        self.decoders = []

    def tearDown(self):
        for d in self.decoders:
            d.close()
        self.home_dir.cleanup()

    def start(self):
        d = Decoder(self.home)
        self.decoders.append(d)
        return d

    def wait_for(self, decoder, pattern, timeout=20.0):
        line = decoder.wait_for(pattern, timeout)
        self.assertIsNotNone(line, f"no line matching {pattern!r}; saw {decoder.output()!r}")
        return line

    def stop(self, decoder, sig=signal.SIGINT):
        code = decoder.stop(sig)
        self.assertEqual(code, 0, f"exit code {code}; stderr {decoder.stderr!r}; output {decoder.output()!r}")
        return decoder.output()

    def log_files(self):
        return glob.glob(os.path.join(self.home, "Quendrix_Decoder.log", "quendrix_*.log"))

    def log_text(self):
        text = ""
        for path in sorted(self.log_files()):
            with open(path, encoding="latin-1") as f:
                text += f.read()
        return text

    def stop_with(self, sig):
        d = self.start()
        self.wait_for(d, r"    info: Now listening on port 8854$")
        lines = self.stop(d, sig)

        # The banner comes first: the version line, the audio library's version text, an empty line.
        build = BANNER.match(lines[0])
        self.assertIsNotNone(build, lines[0])
        self.assertTrue(lines[1].startswith("PortAudio"), lines[1])
        self.assertEqual(lines[2], "")
        for line in lines[3:]:
            self.assertRegex(line, LOG_LINE)
        self.assertTrue(lines[3].endswith("    info: Starting Quendrix 4.0.1 / build " + build.group(1)), lines[3])
        interrupt = [i for i, l in enumerate(lines) if l.endswith("    info: Received interrupt signal, shutting down")]
        stopping = [i for i, l in enumerate(lines) if l.endswith("    info: Quendrix stopping.")]
        self.assertEqual(len(stopping), 1, lines)
        self.assertTrue(interrupt and interrupt[0] < stopping[0], lines)

        logs = self.log_files()
        self.assertEqual(len(logs), 1, logs)
        self.assertRegex(os.path.basename(logs[0]), r"^quendrix_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$")
        content = self.log_text()
        for text in ("    info: Starting Quendrix 4.0.1 / build " + build.group(1) + "\n",
                     "    info: Now listening on port 8854\n",
                     "    info: Received interrupt signal, shutting down\n",
                     "    info: Quendrix stopping.\n"):
            self.assertIn(text, content)
        # Nothing was changed in a browser: no settings file appears, only the lock file beside its place.
        self.assertEqual(sorted(os.listdir(self.home)), ["Quendrix_Decoder.ini.lock", "Quendrix_Decoder.log"])

    def test_interrupt_stops_cleanly(self):
        self.stop_with(signal.SIGINT)

    def test_terminate_stops_cleanly(self):
        self.stop_with(signal.SIGTERM)

    def test_hangup_stops_cleanly(self):
        self.stop_with(signal.SIGHUP)

    def test_stop_during_start_up(self):
        d = self.start()
        self.wait_for(d, r"^This is Quendrix")
        lines = self.stop(d, signal.SIGINT)
        self.assertTrue(any(l.endswith("    info: Quendrix stopping.") for l in lines), lines)

    def test_settings_file_is_read_and_left_alone_and_a_new_port_moves_the_listener(self):
        first = second = free_udp_port()
        while second == first:
            second = free_udp_port()
        path = write_settings(self.home, f"[{SECTION}]\nKorvan Quendrix Port={first}\n")
        with open(path, "rb") as f:
            original = f.read()
        before = os.stat(path).st_mtime_ns

        d = self.start()
        self.wait_for(d, rf"    info: Now listening on port {first}$")
        self.stop(d)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(os.stat(path).st_mtime_ns, before)
        self.assertFalse(os.path.exists(path + ".NEW"))
        self.assertFalse(os.path.exists(path + ".bak"))

        write_settings(self.home, f"[{SECTION}]\nKorvan Quendrix Port={second}\n")
        d = self.start()
        self.wait_for(d, rf"    info: Now listening on port {second}$")
        # The old port hears nothing; the new one receives the stream.
        send(first, stream_datagrams())
        self.assertIsNone(d.wait_for(r"Receiving packets\.", timeout=0.5))
        send(second, stream_datagrams())
        self.wait_for(d, r"    info: Receiving packets\.$")
        lines = self.stop(d)
        self.assertFalse(any(f"Now listening on port {first}" in l for l in lines), lines)

    def test_a_newer_file_an_interrupted_save_left_is_said_and_changes_that_keep_coming_are_saved(self):
        web = free_port()
        path = write_settings(self.home, f"[Web interface]\nPort={web}\n[{SECTION}]\nKorvan Quendrix Port="
                                         f"{free_udp_port()}\nDelay=2\n")
        # A save cut short after its new file was written whole, before the renames.
        with open(path, "rb") as f:
            newer = f.read().replace(b"Delay=2", b"Delay=3")
        with open(path + ".NEW", "wb") as f:
            f.write(newer)
        stat = os.stat(path)
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns - 10**9))

        d = self.start()
        self.wait_for(d, r"    info: Settings read from " + re.escape(path) + "$")
        self.wait_for(d, " warning: " + re.escape(
            f"A newer settings file {path}.NEW was left by an interrupted save and was not read: the settings were "
            f"read from {path}. It stays in place until the next save replaces it; to take its settings, stop the "
            f"decoder and rename it to {path}") + "$")
        self.assertTrue(wait_listening(web, d.proc), d.output()[-10:])
        self.assertEqual(float(json_values(web, {DELAY: {}})[DELAY]["value"]), 2.0)
        with open(path + ".NEW", "rb") as f:
            self.assertEqual(f.read(), newer)

        # A script that changes the Delay every 2 s: the settings file, read while the decoder runs, holds
        # the changes within 30 s of the first.
        values = [1 + i / 8 for i in range(9, 28)]  # 2.125 to 4.375, none the file held
        first = saved_after = None
        for value in values:
            json_values(web, {DELAY: {"new_value": f"{value:g}"}})
            first = first or time.monotonic()
            step_end = time.monotonic() + 2.0
            while time.monotonic() < step_end:
                try:
                    with open(path, "rb") as f:
                        text = f.read().decode("utf-8")
                except FileNotFoundError:  # between the two renames of a save
                    text = ""
                delay = re.search(r"\r\nDelay=([0-9.]+)\r\n", text)
                if delay and float(delay.group(1)) in values:
                    saved_after = time.monotonic() - first
                    break
                time.sleep(0.1)
            if saved_after is not None:
                break
        self.assertIsNotNone(saved_after, f"not saved {time.monotonic() - first:.1f} s after the first change")
        # 30 s, and a moment for a save at the lowest priority on a busy machine.
        self.assertLess(saved_after, 32.0)
        self.assertFalse(os.path.exists(path + ".NEW"))
        self.stop(d)

    def test_log_file_shows_each_line_while_running_and_keeps_them_after_sigkill(self):
        d = self.start()
        line = self.wait_for(d, r"    info: Now listening on port 8854$")
        deadline = time.monotonic() + 1.0
        while line + "\n" not in self.log_text() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn(line + "\n", self.log_text())
        d.proc.kill()
        d.proc.wait()
        content = self.log_text()
        self.assertIn("    info: Starting Quendrix 4.0.1 / build ", content)
        self.assertIn(line + "\n", content)

    def test_unusable_port_is_named_in_a_warning(self):
        write_settings(self.home, f"[{SECTION}]\nKorvan Quendrix Port=0\n")
        d = self.start()
        warning = " warning: UDP port 0 cannot be used (only 1 to 65535): reception stays off until a valid port is set"
        self.wait_for(d, re.escape(warning) + "$")
        lines = self.stop(d)
        self.assertEqual(len([l for l in lines if l.endswith(warning)]), 1, lines)
        self.assertFalse(any("Now listening" in l for l in lines), lines)
        self.assertIn(warning + "\n", self.log_text())

    def test_web_port_held_by_another_program_is_not_offered_as_the_web_interface(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            write_settings(self.home, f"[Web interface]\nPort={port}\n[{SECTION}]\nKorvan Quendrix Port=8854\n")
            d = self.start()
            self.wait_for(d, rf" warning: Web interface unavailable: cannot listen on port {port}; to use another "
                             r"port, set Port= under \[Web interface\] in the settings file$")
            lines = self.stop(d)
        self.assertFalse(any("Open web interface" in l or "View log files" in l for l in lines), lines)

    def test_web_interface_switched_off_or_on_port_zero_opens_no_port(self):
        # Switched off, the interface is no control port open to whoever reaches it; the line says how to switch
        # it on again, since no page can.
        port, udp = free_port(), free_udp_port()
        path = write_settings(self.home, f"[Web interface]\nEnable web interface=0\nPort={port}\n"
                                         f"[{SECTION}]\nKorvan Quendrix Port={udp}\n")
        off = (f" warning: Web interface off: it is switched off in the settings file {path}; to switch it on, set "
               f"Enable web interface=1 under [Web interface] there and start the decoder again")
        d = self.start()
        self.wait_for(d, re.escape(off) + "$")
        self.assertFalse(listening(port))
        lines = self.stop(d)
        self.assertFalse(any("Open web interface" in l or "View log files" in l for l in lines), lines)
        self.assertIn(off + "\n", self.log_text())

        write_settings(self.home, f"[Web interface]\nPort=0\n[{SECTION}]\nKorvan Quendrix Port={udp}\n")
        d = self.start()
        self.wait_for(d, r" warning: Web interface off: the web port is 0$")
        lines = self.stop(d)
        self.assertFalse(any("Open web interface" in l for l in lines), lines)

    def ended(self, decoder, timeout=10.0):
        """The exit code of a decoder that ends on its own, and its whole output."""
        try:
            code = decoder.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            code = None
        decoder.reader.join(timeout=5)
        return code, decoder.output()

    def test_a_second_copy_on_one_settings_file_opens_nothing_and_a_killed_copy_blocks_no_next(self):
        web, udp = free_port(), free_udp_port()
        path = write_settings(self.home, f"[Web interface]\nPort={web}\n[{SECTION}]\nKorvan Quendrix Port={udp}\n")
        with open(path, "rb") as f:
            settings = f.read()
        first = self.start()
        self.wait_for(first, rf"    info: Now listening on port {udp}$")
        self.wait_for(first, rf"    info: Open web interface: http://127\.0\.0\.1:{web}/$")

        code, lines = self.ended(self.start())
        self.assertNotIn(code, (0, None), lines)
        refusal = (f"critical: Another copy of the decoder (process {first.proc.pid}) runs on the settings file "
                   f"{path}: this one ends without opening anything")
        # The banner, then the refusal alone: no port, no sound card, no web server was tried.
        self.assertTrue(BANNER.match(lines[0]), lines)
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(lines[3].endswith(refusal), lines)
        self.assertIn(refusal + "\n", self.log_text())
        # The first copy runs on untouched: it still serves its pages, and nothing wrote the settings file.
        self.assertTrue(listening(web))
        self.stop(first)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), settings)

        # A copy killed outright leaves nothing that keeps the next one out.
        crashed = self.start()
        self.wait_for(crashed, rf"    info: Now listening on port {udp}$")
        crashed.proc.kill()
        crashed.proc.wait()
        after = self.start()
        self.wait_for(after, rf"    info: Now listening on port {udp}$")
        self.stop(after)

    def test_a_lock_that_cannot_be_taken_lets_the_decoder_run_and_says_so(self):
        lock = os.path.join(self.home, "Quendrix_Decoder.ini.lock")
        ours = os.path.join(self.home, "ours")
        with open(ours, "wb") as f:
            f.write(b"kept")
        # A folder in the lock's place, and another user's link to a file of ours, which is not followed.
        for make, why in ((os.mkdir, "Is a directory"),
                          (lambda path: os.symlink(ours, path), "a symbolic link, which is not followed")):
            make(lock)
            udp = free_udp_port()
            write_settings(self.home, f"[Web interface]\nPort=0\n[{SECTION}]\nKorvan Quendrix Port={udp}\n")
            d = self.start()
            self.wait_for(d, " warning: " + re.escape(f"Cannot lock {lock}: {why}; a second copy started on "
                                                      "this settings file would not be refused") + "$")
            self.wait_for(d, rf"    info: Now listening on port {udp}$")
            self.stop(d)
            if os.path.islink(lock):
                os.remove(lock)
            else:
                os.rmdir(lock)
        with open(ours, "rb") as f:
            self.assertEqual(f.read(), b"kept")

    def test_settings_file_mistakes_are_reported_with_their_lines_and_the_values_kept(self):
        web = free_port()
        lines = [
            "[Web interface]",
            f"Port = {web} ",                       # 2: blanks around "=" and the value are no part of them
            "Prot=8081",                            # 3: a misspelt key
            f"[{SECTION}]",
            "Korvan Quendrix Port=286220",          # 5: no port
            "Delay=1,5",                            # 6: not wholly a number
            "Backup timeout=30 sec",                # 7
            "Korvan Quendrix Enabled=yes",          # 8
            "Backup reset = 6",                     # 9: taken
            "[FM Output sound card]",               # 10: names are case-sensitive
            "Volume=0.5",
            "Stream hash key 0123",                 # 12: no "="
        ]
        write_settings(self.home, "\n".join(lines) + "\n")
        d = self.start()
        self.assertTrue(wait_listening(web, d.proc), d.output())
        expected = [
            "Settings file line 3: unknown key 'Prot' in [Web interface], ignored",
            f"Settings file line 5, [{SECTION}] Korvan Quendrix Port: 286220 is outside 0 to 65535, keeping 8854",
            f"Settings file line 6, [{SECTION}] Delay: '1,5' is not a number, keeping 1",
            f"Settings file line 7, [{SECTION}] Backup timeout: '30 sec' is not a number, keeping 60",
            f"Settings file line 8, [{SECTION}] Korvan Quendrix Enabled: 'yes' is neither 0 nor 1, keeping 1",
            "Settings file line 10: unknown section [FM Output sound card]; its keys are ignored",
            "Settings file line 12: neither a [section] nor a key=value line, ignored",
        ]
        for text in expected:
            self.wait_for(d, " warning: " + re.escape(text) + "$")
        ids = {525: str(web), 4647: "8854", 4648: "1.000000", 4650: "60.000000", 4646: "1", 6675: "6.000000",
               153: "1.000000"}
        reply = fetch(web, "/json-1/" + urllib.parse.quote(json.dumps({str(i): {} for i in ids})))
        values = json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("latin-1"))
        self.assertEqual({i: values[str(i)]["value"] for i in ids}, ids)
        output = self.stop(d)
        for text in expected:
            self.assertEqual(len([l for l in output if l.endswith(" warning: " + text)]), 1, text)
        self.assertFalse(any("Backup reset" in l or "0123" in l for l in output), output)
        content = self.log_text()
        for text in expected:
            self.assertIn(" warning: " + text + "\n", content)

    def values(self, web, ids):
        """The values of the parameters `ids` as the web interface gives them."""
        reply = fetch(web, "/json-1/" + urllib.parse.quote(json.dumps({str(i): {} for i in ids})))
        values = json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("utf-8"))
        return {i: values[str(i)]["value"] for i in ids}

    def test_hand_edited_settings_files_say_what_they_refuse_and_keep_the_rest(self):
        # Each case: the file's bytes (after the web port's line), every "Settings file" line the start says,
        # and the values in effect then.
        S = SECTION
        stray = "x" * 100000  # four pieces of the reader's line buffer
        cases = [
            ("empty values are refused",
             f"[{S}]\nKorvan Quendrix Port=\nDelay=\nKorvan Quendrix Enabled=\n",
             [f" warning: Settings file line 4, [{S}] Korvan Quendrix Port: empty, keeping 8854",
              f" warning: Settings file line 5, [{S}] Delay: empty, keeping 1",
              f" warning: Settings file line 6, [{S}] Korvan Quendrix Enabled: empty, keeping 1"],
             {4647: "8854", 4648: "1.000000", 4646: "1"}),
            ("carriage returns alone end lines",
             f"[{S}]\rDelay=2\rBackup timeout=abc\r",
             [f" warning: Settings file line 5, [{S}] Backup timeout: 'abc' is not a number, keeping 60"],
             {4648: "2.000000", 4650: "60.000000"}),
            ("a key given twice",
             f"[{S}]\nDelay=2\nBackup timeout=45\nDelay=3\n",
             [f" warning: Settings file line 6: [{S}] Delay was given on line 4 too; the value on line 6 is used"],
             {4648: "3.000000", 4650: "45.000000"}),
            ("a byte-order mark and comments",
             f"; written by hand\n[{S}]\n# the delay in seconds\nDelay=2 ; seconds\nBackup timeout=45\n",
             ["    info: Settings file line 3: comments are not kept: the decoder rewrites this file",
              f" warning: Settings file line 6, [{S}] Delay: '2 ; seconds' refused: a comment must stand on a "
              "line of its own, keeping 1"],
             {4648: "1.000000", 4650: "45.000000"}),
            # Bytes that are no UTF-8 stand here as surrogate escapes (\udcfc is the byte 0xFC).
            ("a file the Windows version wrote",
             f"[{S}]\nBackup file=/srv/audio/M\udcfcsik \udc80.wav\nKorvan Quendrix Port=49170\n"
             "Korvan Quendrix Port=4917x\n",
             ["    info: Settings file line 4: text not UTF-8, read as Windows-1252; the decoder writes this file "
              "in UTF-8",
              f" warning: Settings file line 6, [{S}] Korvan Quendrix Port: '4917x' is not a number, keeping 49170",
              f" warning: Settings file line 6: [{S}] Korvan Quendrix Port was given on line 5 too; the value on "
              "line 5 is used"],
             {4649: "/srv/audio/Müsik €.wav", 4647: "49170"}),
            ("a long stray line",
             f"{stray}\n[{S}]\nDelay=2\n",
             [" warning: Settings file line 3: neither a [section] nor a key=value line, ignored"],
             {4648: "2.000000"}),
        ]
        for name, text, expected, values in cases:
            with self.subTest(name):
                home = tempfile.mkdtemp(dir=self.home)
                web = free_port()
                bom = "\ufeff" if "byte-order" in name else ""
                end = "\r" if "carriage" in name else "\n"
                with open(os.path.join(home, "Quendrix_Decoder.ini"), "wb") as f:
                    f.write((bom + f"[Web interface]{end}Port={web}{end}" + text).encode("utf-8", "surrogateescape"))
                d = Decoder(home)
                self.decoders.append(d)
                self.assertTrue(wait_listening(web, d.proc), d.output())
                self.assertEqual(self.values(web, values), values)
                output = self.stop(d)
                said = [l[24:] for l in output if "Settings file line" in l]
                self.assertEqual(said, expected)
                with open(glob.glob(os.path.join(home, "Quendrix_Decoder.log", "quendrix_*.log"))[0],
                          encoding="utf-8") as f:
                    logged = [l[24:].rstrip("\n") for l in f if "Settings file line" in l]
                self.assertEqual(logged, expected)

    def test_a_flood_of_mistakes_is_cut_short_and_the_start_up_lines_all_stay(self):
        web, udp = free_port(), free_udp_port()
        write_settings(self.home, f"[Web interface]\nPort={web}\n[{SECTION}]\nKorvan Quendrix Port={udp}\n"
                                  + "stray line\n" * 300000)
        # The console takes nothing for the first second: the start-up lines must wait for it, not be lost.
        d = Decoder(self.home, console_held=1.0)
        self.decoders.append(d)
        for line in (rf"    info: Now listening on port {udp}$",
                     rf"    info: Open web interface: http://127\.0\.0\.1:{web}/$",
                     rf"    info: Web interface - Port: {web}, White list: /0$",
                     "    info: Log folder: " + re.escape(os.path.join(self.home, "Quendrix_Decoder.log")) + "$"):
            self.wait_for(d, line)
        output = self.stop(d)
        strays = [l for l in output if l.endswith(": neither a [section] nor a key=value line, ignored")]
        self.assertEqual(len(strays), 20, strays)
        self.assertIn(" warning: Settings file: 299980 more mistakes after line 24, not listed one by one",
                      [l[24:] for l in output])
        self.assertFalse(any("log lines dropped" in l for l in output), output[-30:])
        content = self.log_text()
        for text in (f"Now listening on port {udp}\n", f"Open web interface: http://127.0.0.1:{web}/\n",
                     f"Web interface - Port: {web}, White list: /0\n"):
            self.assertIn(text, content)

    def program_for_nobody(self):
        """The program an ordinary user can start: for root, a copy beside a copy of its html/ folder in a
        folder every user reaches, as a build folder in a private one (root's clone in its home folder) is not."""
        if os.geteuid() != 0:
            return PROGRAM
        if getattr(self, "nobody_program", None) is None:
            folder = tempfile.TemporaryDirectory(prefix="qx_program_")
            self.addCleanup(folder.cleanup)
            os.chmod(folder.name, 0o755)
            self.nobody_program = shutil.copy2(PROGRAM, os.path.join(folder.name, os.path.basename(PROGRAM)))
            html = os.path.join(os.path.dirname(PROGRAM), "html")
            if os.path.isdir(html):
                shutil.copytree(html, os.path.join(folder.name, "html"))
        return self.nobody_program

    def run_as_nobody(self, home):
        d = Decoder(home, ordinary_user=True, program=self.program_for_nobody())
        self.decoders.append(d)
        return d

    def test_a_home_that_cannot_be_written_is_said_at_start_and_a_lost_save_fails_the_stop(self):
        os.chmod(self.home, 0o755)
        home = os.path.join(self.home, "home")
        os.mkdir(home)
        web, udp = free_port(), free_udp_port()
        path = write_settings(home, f"[Web interface]\nPort={web}\n[{SECTION}]\nKorvan Quendrix Port={udp}\n")
        os.chmod(path, 0o644)
        os.chmod(home, 0o555)
        d = self.run_as_nobody(home)
        warning = (f"Settings file {path}: changes made in the browser will not be kept: its folder {home} cannot be "
                   "written (Permission denied)")
        self.wait_for(d, " warning: " + re.escape(warning) + "$")
        self.wait_for(d, " warning: " + re.escape(f"Log folder {home}/Quendrix_Decoder.log cannot be written "
                                                  "(Permission denied): no log file is kept") + "$")
        self.wait_for(d, "    info: " + re.escape(f"Settings read from {path}") + "$")
        self.wait_for(d, rf"    info: Now listening on port {udp}$")
        self.assertTrue(wait_listening(web, d.proc), d.output())
        status = json.loads(fetch(web, "/json-1/" + urllib.parse.quote(json.dumps({"11086": {}}))).split(
            b"\r\n\r\n", 1)[1].decode("latin-1"))
        texts = [m["text"] for m in status["11086"].values() if isinstance(m, dict) and "text" in m]
        # Each message starts with the time it was posted.
        self.assertEqual([t[20:] for t in texts if "will not be kept" in t], [warning], status)
        fetch(web, "/json-1/" + urllib.parse.quote('{"4648":{"new_value":"1.5"}}'))
        code = d.stop(signal.SIGTERM)
        output = d.output()
        self.assertEqual(code, 5, output[-10:])
        self.assertTrue(any(l.endswith("critical: The settings changed in the browser since the last save are lost: "
                                       f"they could not be written to {path}") for l in output), output[-10:])
        self.assertEqual(len([l for l in output if warning in l]), 1, output)

        # A HOME that is not there: the decoder runs on its defaults and says what it cannot keep.
        missing = os.path.join(self.home, "gone")
        d = self.run_as_nobody(missing)
        self.wait_for(d, "    info: " + re.escape(f"No settings file {missing}/Quendrix_Decoder.ini: the defaults are "
                                                  "used") + "$")
        self.wait_for(d, " warning: " + re.escape(f"Settings file {missing}/Quendrix_Decoder.ini: changes made in the "
                                                  f"browser will not be kept: its folder {missing} cannot be written "
                                                  "(No such file or directory)") + "$")
        self.wait_for(d, " warning: " + re.escape(f"Log folder {missing}/Quendrix_Decoder.log cannot be written (No "
                                                  "such file or directory): no log file is kept") + "$")
        self.assertEqual(d.stop(signal.SIGTERM), 0, d.output())

    def receive_stream(self, settings, key):
        port = free_udp_port()
        # The web interface off: its fixed port may be another test's at the time.
        write_settings(self.home, f"[Web interface]\nPort=0\n[{SECTION}]\nKorvan Quendrix Port={port}\n" + settings)
        d = self.start()
        self.wait_for(d, rf"    info: Now listening on port {port}$")
        send(port, stream_datagrams(key))
        self.wait_for(d, r"    info: Receiving packets\.$")
        # The reset packet was read as sent: the stream starts at its timestamp.
        self.wait_for(d, r"Moving to timestamp 65536\b")
        lines = self.stop(d)
        # Without a sound card the decoder says so and receives all the same.
        errors = [l for l in lines if re.search(r"   error: |critical: ", l) and not NO_SOUNDCARD.search(l)]
        self.assertFalse(errors, lines)
        content = self.log_text()
        self.assertIn("    info: Receiving packets.\n", content)
        self.assertIn(f"    info: Now listening on port {port}\n", content)

    def test_plain_stream_is_received(self):
        self.receive_stream("", None)

    def test_protected_stream_is_received(self):
        self.receive_stream(f"Password protect stream=1\nStream hash key={STREAM_KEY}\n", STREAM_KEY)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
