#!/usr/bin/env python3
"""Black-box checks that crowds at the web port cannot lock the operator out,
and that no request that has arrived whole goes unanswered:

- for a minute, one white-listed address holds 200 connections that never
  send a byte and a refused address holds 66, each renewed as soon as the
  program closes it, while the operator (127.0.0.1) asks for a page every
  second and must be answered within a second every time;
- the operator's own address holds 70 silent connections, renewed as they
  close, and 10 readers that take a large file slowly, while the operator
  asks for its JSON every 0.1 s: every request, the readers' included, is
  answered (QX_OWN_CROWD_SECONDS long, 10 s unless set);
- a dozen clients of one address send plain requests one after the other:
  every one is answered with its page (QX_PLAIN_REQUESTS of them, 20,000
  unless set).

Run with the program's path as the first argument. Every test gets its own
temporary home folder with a settings file that picks a free web port."""
import multiprocessing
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
OWN_CROWD_SECONDS = float(os.environ.get("QX_OWN_CROWD_SECONDS", "10"))
PLAIN_REQUESTS = int(os.environ.get("QX_PLAIN_REQUESTS", "20000"))
PLAIN_CLIENTS = 12
# Plain requests and the first bytes of what they answer.
PLAIN = ((b"GET /log HTTP/1.0\r\n\r\n", REDIRECT),
         (b"GET /favicon.ico HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK\r\n"),
         (b"GET /js/objectsloader-min.js HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK\r\n"))
BUSY = b"HTTP/1.0 503 SERVICE UNAVAILABLE\r\n"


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


def slow_reader(port, stop, outcomes):
    """Takes a large file 4 KiB every 10 ms through a small window (the
    program's send soon waits for it), again and again; each request's first
    bytes go to `outcomes`."""
    while not stop.is_set():
        first = b""
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
            s.settimeout(30)
            try:
                s.bind(("127.0.0.1", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET /js/encoding.js HTTP/1.0\r\n\r\n")
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    first = first or chunk[:40]
                    time.sleep(0.01)
            except OSError as e:
                first = first or repr(e).encode()
        outcomes.append(first)


def request_sent(port, request, timeout):
    """A connection to the program that has sent `request` (OSError when that fails)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
    except OSError:
        s.close()
        raise
    return s


def answer_read(s):
    """The whole answer on `s` (the program closes at its end), or the failure's text; closes `s`."""
    answer = b""
    with s:
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError as e:
            answer = answer or repr(e).encode()
    return answer


def exchange(port, request, timeout):
    """The whole answer to `request`, or the failure's text."""
    try:
        s = request_sent(port, request, timeout)
    except OSError as e:
        return repr(e).encode()
    return answer_read(s)


def ahead_of_the_crowd():
    """Puts this process before every ordinary one, the crowd's threads and the
    other programs included, where the system allows it: none of them can then
    hold a request up between its connect and its send."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except PermissionError:
        pass


def slow_readers(args):
    """`count` slow readers for `seconds`; the first bytes of their answers."""
    port, count, seconds = args
    stop = threading.Event()
    outcomes = []
    threads = [threading.Thread(target=slow_reader, args=(port, stop, outcomes)) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return outcomes


def operator_asks(args):
    """Asks for the operator's JSON every 0.1 s for `seconds`; the first bytes
    of the answers (or the failures). Each request is sent from this thread the
    moment its connection is made; only then is a thread started to read the
    answer."""
    port, seconds = args
    outcomes, reading = [], []

    def read(s):
        outcomes.append(answer_read(s)[:40])

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            s = request_sent(port, b'GET /json-1/{"4648":{}} HTTP/1.0\r\n\r\n', 30)
        except OSError as e:
            outcomes.append(repr(e).encode()[:40])
        else:
            reading.append(threading.Thread(target=read, args=(s,)))
            reading[-1].start()
        time.sleep(0.1)
    for t in reading:
        t.join()
    return outcomes


def plain_client(args):
    """`count` plain requests one after the other; those not answered with their page."""
    port, count, first = args
    failed = []
    for i in range(count):
        request, page = PLAIN[(first + i) % len(PLAIN)]
        answer = exchange(port, request, 10)
        if not answer.startswith(page):
            failed.append((request, answer[:40]))
    return failed


def answered(first_bytes):
    return first_bytes.startswith(b"HTTP/1.0 200 OK\r\n") or first_bytes.startswith(BUSY)


class EveryRequestAnsweredTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.program = TemporaryProgram(PROGRAM, self.port, f"[Web interface]\nPort={self.port}\n")

    def tearDown(self):
        self.program.close()

    def test_the_operator_beside_a_crowd_of_its_own_address(self):
        # A connection that has sent nothing gives way to a new one; a request
        # that has arrived whole keeps its place until it is answered, or, when
        # every place of its address holds one, is told at once that the
        # program is busy. Until its request arrives, a new connection is as
        # silent as the crowd's: when the other places of its address all hold
        # complete requests, the crowd's next connection takes its place, a
        # millisecond after it was made if it comes that soon. So the operator
        # and the readers send each request the moment they have connected, as
        # a browser does: from processes of their own, away from the crowd's
        # threads, that run before every ordinary process where the system
        # allows it.
        with Crowd(self.port, (("127.0.0.1", 70),)) as crowd:
            with multiprocessing.Pool(2, initializer=ahead_of_the_crowd) as pool:
                reading = pool.apply_async(slow_readers, ((self.port, 10, 1 + OWN_CROWD_SECONDS),))
                time.sleep(1)
                operator = pool.apply(operator_asks, ((self.port, OWN_CROWD_SECONDS),))
                readers = reading.get()
        pages = sum(a.startswith(b"HTTP/1.0 200") for a in operator)
        busy = sum(a.startswith(BUSY) for a in operator)
        print(f"{len(operator)} operator requests: {pages} answered with the page, {busy} busy, "
              f"{sum(not answered(a) for a in operator)} unanswered; {len(readers)} slow reads, "
              f"{sum(not answered(a) for a in readers)} unanswered; the crowd renewed {crowd.renewed} "
              f"connections", flush=True)
        self.assertEqual([a for a in operator if not answered(a)], [])
        self.assertEqual([a for a in readers if not answered(a)], [])
        self.assertGreater(pages, 0)
        self.assertGreater(crowd.renewed, 0)

    def test_plain_requests_in_a_row_from_a_dozen_clients(self):
        share = PLAIN_REQUESTS // PLAIN_CLIENTS
        before = time.monotonic()
        with multiprocessing.Pool(PLAIN_CLIENTS) as pool:
            failed = pool.map(plain_client, [(self.port, share, i) for i in range(PLAIN_CLIENTS)])
        failed = [f for client in failed for f in client]
        print(f"{share * PLAIN_CLIENTS} plain requests in {time.monotonic() - before:.1f} s, "
              f"{len(failed)} not answered with their page", flush=True)
        self.assertEqual(failed[:10], [])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
