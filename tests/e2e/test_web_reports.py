#!/usr/bin/env python3
"""What the running program says through its web port, spoken with plain
requests: the message list's new stream key, given whole only to a page opened
by address; the answer to a white-list change that refuses its own sender; a
multicast group that cannot be joined, said as a warning and never as joined.

Run with the program's path as the first argument."""
import glob
import json
import os
import re
import socket
import sys
import time
import unittest
import urllib.parse

from e2e_support import TemporaryProgram, free_port, wait_until

PROGRAM = None
MESSAGE_LIST = "11086"
NEW_PASSWORD = "11284"
PASSWORD_TO_HASH = "11285"
WHITE_LIST = "4121"
MULTICAST_GROUP = "5889"
# A name of the decoder that is neither an address nor its own host name, as a DNS alias gives it.
ALIAS = "quendrix-alias.example"


def ask(port, path, host="127.0.0.1", source="127.0.0.1", read_after=0.0):
    """The whole answer to one GET from `source`, naming `host`. With
    `read_after`, the answer waits that long before it is read, through a
    small receive buffer and small segments: the server's send soon waits
    for the reader (the system grows a loopback send buffer to megabytes)."""
    with socket.socket() as s:
        s.settimeout(10)
        if read_after:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
        time.sleep(read_after)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def json_path(document):
    return "/json-1/" + urllib.parse.quote(json.dumps(document))


def body(answer):
    return answer.split(b"\r\n\r\n", 1)[1].decode("latin-1")


def update_bytes(answer):
    """An update reply's body in text order: its 16-bit words go out low byte first, texts high byte first."""
    words = answer.split(b"\r\n\r\n", 1)[1]
    return b"".join(words[i + 1:i + 2] + words[i:i + 1] for i in range(0, len(words) - 1, 2))


class Reports(unittest.TestCase):
    def start(self, settings=""):
        port = free_port()
        program = TemporaryProgram(PROGRAM, port, f"[Web interface]\nPort={port}\n{settings}")
        self.addCleanup(program.close)
        return program

    def json(self, program, document, host="127.0.0.1", source="127.0.0.1"):
        return json.loads(body(ask(program.port, json_path(document), host, source)))

    def messages(self, program, host="127.0.0.1"):
        listed = self.json(program, {MESSAGE_LIST: {}}, host)[MESSAGE_LIST]
        return [m["text"] for m in listed.values() if isinstance(m, dict)]

    def log_text(self, program):
        text = ""
        for path in sorted(glob.glob(os.path.join(program.home, "Quendrix_Decoder.log", "quendrix_*.log"))):
            with open(path, encoding="latin-1") as f:
                text += f.read()
        return text

    def test_the_new_stream_key_reaches_only_a_page_opened_by_address(self):
        program = self.start()
        self.json(program, {NEW_PASSWORD: {"new_value": "a password"}})
        self.json(program, {PASSWORD_TO_HASH: {}})

        def keys_listed():
            return re.findall(r"New authentication key: ([0-9a-f]{32})\n", "\n".join(self.messages(program)))

        self.assertTrue(wait_until(keys_listed, 10), self.messages(program))
        key = keys_listed()[0]
        hidden = "New authentication key: (hidden here: open the page by IP address or host name to see it)\n"
        for host in (ALIAS, f"{ALIAS}:{program.port}"):
            with self.subTest(host=host):
                texts = self.messages(program, host)
                self.assertTrue([t for t in texts if hidden in t and "Set this key on your server" in t], texts)
                # The page reads the list through the update protocol: the key is not there either.
                update = update_bytes(ask(program.port, f"/update-1/{MESSAGE_LIST},0,0,0,0/", host))
                self.assertIn(hidden.encode(), update)
                for answer in (json.dumps(texts).encode(), update):
                    self.assertNotIn(key.encode(), answer)
        self.assertIn(key.encode(), update_bytes(ask(program.port, f"/update-1/{MESSAGE_LIST},0,0,0,0/")))

    def test_a_white_list_change_that_refuses_its_sender_is_answered_whole(self):
        program = self.start("Whitelist=127.0.0.3\n")
        # The change, and 200 KB of message list behind it that the sender reads late.
        change = json.dumps({WHITE_LIST: {"new_value": "127.0.0.2"}})[:-1] + ", "
        change += ", ".join([f'"{MESSAGE_LIST}": {{}}'] * 1000) + "}"
        for attempt, read_after in enumerate((0.0, 0.0, 0.5, 0.5)):
            answer = ask(program.port, "/json-1/" + urllib.parse.quote(change), source="127.0.0.3",
                         read_after=read_after)
            self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), f"attempt {attempt}: {answer[:200]!r}")
            try:
                document = json.loads(body(answer))
            except ValueError:
                self.fail(f"attempt {attempt}: the answer was cut after {len(answer)} bytes")
            self.assertEqual(document[WHITE_LIST]["value"], "127.0.0.2", attempt)
            # Judged by the new list from then on.
            self.assertIn(b"Access denied.", ask(program.port, "/json-1/{}", source="127.0.0.3"))
            self.json(program, {WHITE_LIST: {"new_value": "127.0.0.3"}})

    def test_a_group_that_cannot_be_joined_is_a_warning_never_joined(self):
        program = self.start()
        for group, reason in (("239.", "not an IPv4 multicast address"),
                              ("10.1.2.3", "not an IPv4 multicast address")):
            with self.subTest(group=group):
                self.json(program, {MULTICAST_GROUP: {"new_value": group}})
                line = f"Could not subscribe to multicast address {group}: {reason}"
                self.assertTrue(wait_until(lambda: any(line in t for t in self.messages(program)), 5),
                                self.messages(program))
                self.assertTrue(wait_until(lambda: f"warning: {line}\n" in self.log_text(program), 5),
                                self.log_text(program)[-2000:])
                self.assertNotIn(f"Subscribed to multicast address {group} ", self.log_text(program))
        # A group that the system may or may not join here (it needs a multicast route):
        # joined, or a warning that names it and the system's reason, never both.
        group = "239.255.77.5"
        self.json(program, {MULTICAST_GROUP: {"new_value": group}})
        said = f"Could not subscribe to multicast address {group}: "
        joined = f"Subscribed to multicast address {group} "
        self.assertTrue(wait_until(lambda: joined in self.log_text(program) or said in self.log_text(program), 5),
                        self.log_text(program)[-3000:])
        time.sleep(0.2)
        log = self.log_text(program)
        self.assertNotEqual(joined in log, said in log, log[-2000:])
        self.assertEqual(said in log, any(said in t for t in self.messages(program)))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
