#!/usr/bin/env python3
"""Black-box checks of the program's start and stop: banner, log lines, exit code."""
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None

BANNER = re.compile(r"^This is Quendrix 4\.0\.1/build [0-9a-f]{8}\.$")
LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (   debug|   trace|    info| warning|   error|critical): ")


class ShellTest(unittest.TestCase):
    def start(self, home):
        env = dict(os.environ, HOME=home)
        return subprocess.Popen([PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env, text=True)

    def wait_for_line(self, proc, pattern, timeout=20.0):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            seen.append(line.rstrip("\n"))
            if re.search(pattern, line):
                return seen
        self.fail(f"no line matching {pattern!r}; saw {seen!r}")

    def stop_with(self, sig):
        with tempfile.TemporaryDirectory() as home:
            proc = self.start(home)
            try:
                first = self.wait_for_line(proc, r"Starting Quendrix")
                # The banner comes first: the version line, the audio library's version text, an empty line.
                self.assertRegex(first[0], BANNER)
                self.assertTrue(first[1].startswith("PortAudio"), first[1])
                self.assertEqual(first[2], "")
                for line in first[3:]:
                    self.assertRegex(line, LOG_LINE)
                proc.send_signal(sig)
                rest, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 0, err)
            lines = rest.splitlines()
            self.assertTrue(any(l.endswith("    info: Received interrupt signal, shutting down") for l in lines), lines)
            self.assertTrue(any(l.endswith("    info: Quendrix stopping.") for l in lines), lines)
            logs = glob.glob(os.path.join(home, "*.log", "quendrix_*.log"))
            self.assertEqual(len(logs), 1, logs)
            self.assertRegex(os.path.basename(logs[0]), r"^quendrix_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$")
            with open(logs[0], encoding="latin-1") as f:
                content = f.read()
            self.assertIn("Starting Quendrix 4.0.1 / build ", content)
            self.assertIn("Received interrupt signal, shutting down\n", content)

    def test_interrupt_stops_cleanly(self):
        self.stop_with(signal.SIGINT)

    def test_terminate_stops_cleanly(self):
        self.stop_with(signal.SIGTERM)

    def test_hangup_stops_cleanly(self):
        self.stop_with(signal.SIGHUP)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
