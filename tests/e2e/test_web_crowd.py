#!/usr/bin/env python3
"""Black-box check that a crowd of silent connections cannot lock the operator
out of the web port: for a minute, one white-listed address holds 200
connections that never send a byte and a refused address holds 66, each
renewed as soon as the program closes it, while the operator (127.0.0.1)
asks for a page every second and must be answered within a second every time.

Run with the program's path as the first argument. The test gets its own
temporary home folder with a settings file that picks a free web port."""
import os
import selectors
import socket
import sys
import threading
import time
import unittest

from e2e_support import TemporaryProgram, free_port

PROGRAM = None
DURATION = 60.0
ANSWER_LIMIT = 1.0
REDIRECT = b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"
# (address, connections): the first is on the white list, the second is not.
CROWDS = (("127.0.0.3", 200), ("127.0.0.2", 66))
# The crowd renews at most this many connections a second: the test is about
# places, not about how fast the system can open connections.
RENEWALS_PER_SECOND = 400


class Crowd:
    """Keeps `count` silent connections from each address open, renewing each
    as it ends; what the program sends is read and dropped."""

    def __init__(self, port, crowds):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.renewed = 0
        self.failed_connects = 0
        self.wanted = list(crowds)
        self.thread = threading.Thread(target=self.run)

    def open(self, source):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            self.failed_connects += 1
            return False
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ, source)
        return True

    def run(self):
        for source, count in self.wanted:
            for _ in range(count):
                self.open(source)
        pace = 1.0 / RENEWALS_PER_SECOND
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    continue
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                if not self.stop.is_set():
                    self.open(key.data)
                    self.renewed += 1
                    time.sleep(pace)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def ask_operator(port):
    """The operator's page and how long it took (the page is None when none came within the limit)."""
    before = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_LIMIT) as s:
            s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        answer = None
    return answer, time.monotonic() - before


class CrowdTest(unittest.TestCase):
    def test_the_operator_is_answered_beside_a_silent_crowd(self):
        port = free_port()
        program = TemporaryProgram(PROGRAM, port, f"[Web interface]\nPort={port}\nWhitelist=127.0.0.3\n")
        try:
            times = []
            late = []
            with Crowd(port, CROWDS) as crowd:
                time.sleep(2)  # the crowd in place
                end = time.monotonic() + DURATION
                while time.monotonic() < end:
                    answer, took = ask_operator(port)
                    times.append(took)
                    if answer != REDIRECT or took >= ANSWER_LIMIT:
                        late.append((round(DURATION - (end - time.monotonic()), 1), answer, round(took, 3)))
                    time.sleep(max(0.0, 1.0 - took))
            print(f"{len(times)} operator requests, slowest {max(times) * 1000:.0f} ms; the crowd renewed "
                  f"{crowd.renewed} connections ({crowd.failed_connects} connects failed)", flush=True)
            self.assertEqual(late, [])
            self.assertGreater(crowd.renewed, 0)
        finally:
            program.close()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
