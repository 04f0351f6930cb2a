#!/usr/bin/env python3
"""The update and JSON protocols of the running program, spoken by a plain
standard-library client: records of the real parameter tree over HTTP and
WebSocket, the session error, long replies, and a JSON change of the stream
port that the decoder follows at once and keeps in its settings file.

Run with the program's path as the first argument."""
import base64
import json
import os
import signal
import socket
import struct
import sys
import tempfile
import unittest
import urllib.parse

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
import e2e_support  # noqa: E402
import test_shell  # noqa: E402

PROGRAM = None
UPDATE_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
JSON_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
SESSION_TEXT = (b"Session is no longer active. If you are trying to remotely control Korvan Quendrix Decoder, use "
                b"(fake) session ID -1, so /update-1/...")


def get(port, path):
    return e2e_support.fetch(port, path, version="HTTP/1.0")


def records(body):
    """The reply records as word lists (type, L, id, view, payload...), end words checked."""
    words = struct.unpack(f"<{len(body) // 2}H", body)
    out, at = [], 0
    while at < len(words):
        length = words[at + 1]
        assert words[at + 3 + length] == 9999, words[at:at + 4 + length]
        out.append(list(words[at:at + 3 + length]))
        at += 4 + length
    return out


def text_words(text):
    data = text.encode("latin-1")
    if len(data) % 2:
        data += b"\0"
    return [data[i] << 8 | data[i + 1] for i in range(0, len(data), 2)]


class WebSocket:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(f"GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: {key}\r\n\r\n".encode())
        e2e_support.recv_exactly(self.s, 203)

    def send(self, text):
        data = text.encode("latin-1")
        head = bytes([0x81])
        head += bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(data))
        mask = b"\x01\x02\x03\x04"
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def frame(self):
        return e2e_support.websocket_frame(self.s)

    def close(self):
        self.s.close()


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.port = e2e_support.free_port()
        self.stream_port = e2e_support.free_udp_port()
        self.settings = e2e_support.write_settings(
            self.home, e2e_support.settings_text(self.port, self.stream_port, card="Missing card"))
        test_shell.PROGRAM = PROGRAM
        self.decoder = test_shell.Decoder(self.home)
        if not e2e_support.wait_listening(self.port, self.decoder.proc):
            self.tearDown()
            raise RuntimeError("the program does not listen on its web port")

    def tearDown(self):
        self.decoder.close()
        self.tmp.cleanup()

    def update(self, path):
        answer = get(self.port, path)
        self.assertTrue(answer.startswith(UPDATE_HEADER), answer[:80])
        return records(answer[len(UPDATE_HEADER):])

    def test_records_of_the_real_tree(self):
        delay, = self.update("/update-1/4648,0,0,0,0/")
        self.assertEqual(delay[:2], [10, 21])
        self.assertEqual(delay[14:], [9, 12590, 12336, 12320, 29541, 25344, 5, 12590, 12336, 12288])
        status, = self.update("/update-1/11714,0,3,4,0/")
        value = status[10]
        self.assertEqual(status, [10, 15, 11714, 0, 3, 4, status[6], status[7], 2, 0, value, 0, 0, 0, 1,
                                  text_words(str(value))[0], 1, text_words(str(value))[0]])
        port, = self.update("/update-1/525,0,0,0,0/")
        self.assertEqual(port[:4], [13, 4 + len(text_words(str(self.port))) + 1, 525, 0])
        self.assertEqual(port[8:], text_words(str(self.port)))
        device, = self.update("/update-1/9048,0,0,0,0/")
        self.assertEqual(device[:4] + device[6:], [15, 5, 9048, 0, 55537, 65535])
        # The list emptied and answered in one request: 64 slots of index and count (unless a
        # status message of the starting decoder arrives in between).
        for _ in range(5):
            messages, = self.update("/update-1/11086,0,0,0,0,-1/")
            if messages[1] == 133:
                break
        self.assertEqual(messages[:2], [23, 133])
        receiver, = self.update("/update-1/11159,0,100,50,0/")
        self.assertEqual(receiver[0], 24)
        self.assertEqual(receiver[1], 405 if receiver[6] and receiver[7] else 5)
        heading, button = self.update("/update-1/10178,0,0,0,0/11287,0,0,0,0/")
        self.assertEqual(heading[:4], [25, 3, 10178, 0])
        self.assertEqual(button[:4], [20, 3, 11287, 0])
        switch, = self.update("/update-1/4646,0,0,0,0,7/")
        self.assertEqual(switch[:4] + switch[8:], [16 if switch[0] == 16 else 11, 6, 4646, 0, 1])
        # Unknown ids (5-3 reads 47) write nothing; their neighbours follow each other directly.
        ids = [r[2] for r in self.update("/update-1/525,0,0,0,0/5-3,0,0,0,0/13271,0,0,0,0/4646,0,0,0,0/")]
        self.assertEqual(ids, [525, 4646])
        spectrum, wave = self.update("/update-1/10251,0,400,200,1/10252,0,300,100,1/")
        self.assertEqual(spectrum[:2], [2, 5 + 6 * spectrum[4]] if spectrum[6] and spectrum[7] else [2, 5])
        self.assertEqual(wave[0], 1)

    def test_session_error_and_long_replies(self):
        answer = get(self.port, "/update777/525,0,0,0,0/")
        self.assertEqual(answer, b"HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n"
                                 b"Access-Control-Allow-Origin: *\r\n\r\n" + SESSION_TEXT)
        ws = WebSocket(self.port)
        try:
            ws.send("/update777/525,0,0,0,0/")
            first, payload = ws.frame()
            self.assertEqual(bytes([first]) + b"\x7e" + struct.pack(">H", len(payload)) + payload,
                             b"\x82\x7e\x00\x88\x01\x99" + SESSION_TEXT)
            # 1,000 message lists of 137 words pass 131,072 words once: two frames of one message.
            ws.send("/update-1/" + "11086,0,0,0,0/" * 1000)
            first, head = ws.frame()
            last, tail = ws.frame()
            self.assertEqual((first, last), (0x02, 0x80))
            self.assertEqual(head[:2], b"\0\0")
            self.assertEqual(len(records(head[2:])) + len(records(tail)), 1000)
        finally:
            ws.close()

    def test_json_moves_the_stream_port_and_the_settings_file_keeps_it(self):
        new_port = e2e_support.free_udp_port()
        while new_port == self.stream_port:
            new_port = e2e_support.free_udp_port()
        document = json.dumps({"4647": {"new_value": str(new_port)}}, separators=(",", ":"))
        answer = get(self.port, "/json-1/" + urllib.parse.quote(document))
        self.assertTrue(answer.startswith(JSON_HEADER), answer[:80])
        reply = json.loads(answer[len(JSON_HEADER):].decode("utf-8"))
        self.assertEqual(reply["4647"]["value"], str(new_port))
        self.assertIsNotNone(self.decoder.wait_for(rf"    info: Now listening on port {new_port}$"))
        test_shell.send(new_port, test_shell.stream_datagrams())
        self.assertIsNotNone(self.decoder.wait_for(r"    info: Receiving packets\.$"))
        # Items of every kind, the micro sign among them, read as JSON.
        for ids in (["6885", "4649", "9048"], ["11086", "11159", "10172", "10251"], ["4648", "4646", "525"]):
            document = json.dumps({i: {} for i in ids})
            answer = get(self.port, "/json-1/" + urllib.parse.quote(document))
            body = answer[len(JSON_HEADER):].decode("utf-8")
            self.assertEqual(sorted(json.loads(body)), sorted(ids))
        self.assertEqual(self.decoder.stop(signal.SIGTERM), 0)
        with open(self.settings, "rb") as f:
            self.assertIn(f"Korvan Quendrix Port={new_port}\r\n".encode(), f.read())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
