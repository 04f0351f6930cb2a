#!/usr/bin/env python3
"""Black-box checks that slow clients of the web port hold nobody up: a client
that reads a large JSON answer a few bytes at a time leaves every other client
answered at once and the settings saved at the stop; log views of a large log
file whose readers do not read leave the stop quick.

Run with the program's path as the first argument. Every test gets its own
temporary home folder with a settings file that picks a free web port."""
import os
import signal
import socket
import statistics
import sys
import threading
import time
import unittest

from e2e_support import TemporaryProgram, fetch, free_port

PROGRAM = None
# The stop the web server promises with answers still being sent.
STOP_LIMIT = 1.5


def slow_socket(port, source="127.0.0.1"):
    """A connection whose receive buffer and segments are small: the server's
    sends soon wait for it (the system grows a connection's send buffer with
    the segment size, up to megabytes on loopback)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class SlowReaderTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.program = TemporaryProgram(PROGRAM, self.port, f"[Web interface]\nPort={self.port}\n")

    def tearDown(self):
        self.program.close()

    def json_times(self, count=10):
        """How long `count` small JSON requests take, one after the other, each in seconds."""
        times = []
        for _ in range(count):
            before = time.monotonic()
            answer = fetch(self.port, '/json-1/{"4648":{}}', timeout=5)
            times.append(time.monotonic() - before)
            self.assertIn(b'"4648"', answer)
            time.sleep(0.1)
        return times

    def test_a_slow_reader_holds_no_other_client_and_no_save(self):
        # A JSON request first waits for the displays' samples (up to 150 ms
        # while nothing plays): that wait is measured alone first.
        alone = statistics.median(self.json_times())
        # 2,500 items of the message list: half a megabyte of JSON.
        document = "{" + ",".join(['"11086":{}'] * 2500) + "}"
        stop = threading.Event()
        first_bytes = threading.Event()

        def read_slowly():
            # 256 bytes every 2 s, a new request whenever the server ends one.
            while not stop.is_set():
                with slow_socket(self.port) as s:
                    s.sendall(f"GET /json-1/{document} HTTP/1.0\r\n\r\n".encode())
                    s.settimeout(1)
                    while not stop.is_set():
                        try:
                            chunk = s.recv(256)
                        except socket.timeout:
                            continue
                        except ConnectionError:
                            break
                        if not chunk:
                            break
                        first_bytes.set()
                        stop.wait(2)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        try:
            self.assertTrue(first_bytes.wait(10))
            times = self.json_times()
            print(f"JSON answers alone: median {alone * 1000:.0f} ms; beside the slow reader: median "
                  f"{statistics.median(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms", flush=True)
            # Waiting for the settings lock would take up to its 2 s time-out.
            self.assertLess(statistics.median(times) - alone, 0.1)
            self.assertLess(max(times), 1.5)
            answer = fetch(self.port, '/json-1/{"4648":{"new_value":"1.5"}}', timeout=5)
            self.assertIn(b'"value": "1.500000"', answer)
        finally:
            before = time.monotonic()
            code = self.program.stop(signal.SIGTERM)
            stopped = time.monotonic() - before
            stop.set()
            reader.join()
        self.assertEqual(code, 0)
        self.assertLess(stopped, STOP_LIMIT)
        with open(self.program.settings, "rb") as f:
            self.assertIn(b"\r\nDelay=1.5\r\n", f.read())


class LogViewTest(unittest.TestCase):
    def test_log_views_without_readers_leave_the_stop_quick(self):
        port = free_port()
        self.program = TemporaryProgram(PROGRAM, port, f"[Web interface]\nPort={port}\n")
        try:
            folder = os.path.join(self.program.tmp.name, "Quendrix_Decoder.log")
            line = b"2026-12-17 10:00:00.000     info: " + b"x" * 64 + b"\n"
            with open(os.path.join(folder, "quendrix_big.log"), "wb") as f:
                f.write(line * 500000)  # 50 MB
            # The page of the large file holds its newest part, and links to the others.
            page = fetch(port, "/log/quendrix_big.log", timeout=10)
            self.assertLess(len(page), 2 << 20)
            self.assertIn(b'<a href="quendrix_big.log?part=0">0</a>', page)
            # Ten views from ten addresses (one address is served by a few workers only), none read.
            views = [slow_socket(port, f"127.0.0.{20 + i}") for i in range(10)]
            for view in views:
                view.sendall(b"GET /log/quendrix_big.log HTTP/1.0\r\n\r\n")
            for view in views:
                view.settimeout(10)
                self.assertTrue(view.recv(1))
            before = time.monotonic()
            code = self.program.stop(signal.SIGTERM)
            stopped = time.monotonic() - before
            for view in views:
                view.close()
            print(f"Stopped with ten log views in {stopped * 1000:.0f} ms", flush=True)
            self.assertEqual(code, 0)
            self.assertLess(stopped, STOP_LIMIT)
        finally:
            self.program.close()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
