#!/usr/bin/env python3
"""Black-box checks of the web port: exact answers of the fixed routes, the
white list, request reading, files and their content types, the "/html/"
folder's refusals, and the WebSocket transport, spoken with a plain socket
client against the running program.

Run with the program's path as the first argument. Every run gets its own
temporary home folder with a settings file that picks a free web port."""
import json
import os
import socket
import struct
import sys
import time
import unittest
import urllib.parse

from e2e_support import TemporaryProgram, free_port

PROGRAM = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLASSIC_FILES = os.path.join(SOURCE, "web", "files", "classic")

NOT_FOUND = b"HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\nPage not found"
REFUSED = b"HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"
MISSING_DISK = (b"HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                b"Requested file not found inside Korvan Quendrix Decoder subdirectory!")
MISSING_APP = (b"HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
               b"Requested file not found inside Korvan Quendrix Decoder binary!")
ACCESS_DENIED = (
    b"HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
    b"must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
    b"<HTML><TITLE>Error</TITLE><BODY>"
    b"<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the following "
    b"format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only from "
    b"localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> Subnet(anything that "
    b"starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> <TT>172.22.16.*</TT> "
    b"Alternative notation<BR/><TT>127.0.0.1 192.168/16 203.0.113.7</TT> Example of a complete "
    b"whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the settings here.<BR/><BR/>"
    b"<b>Your IP address is: 127.0.0.2</b><BR/>"
    b"</BODY></HTML>\r\n\r\n")
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
HANDSHAKE = (b"HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
             b"Access-Control-Allow-Origin: *\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
CLOSE = b"\x88\x00"
NOT_FOUND_FRAME = b"\x82\x10\x01\x94Page not found"


def ok_header(content_type, static=True):
    cache = (b"Cache-Control: max-age=3600\r\n" if static else
             b"Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n")
    return b"HTTP/1.0 200 OK\r\nContent-Type: " + content_type.encode() + b"\r\n" + cache + b"\r\n"


def read_file(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def receive_all(s, timeout=5.0):
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    return out


def receive_exactly(s, count, timeout=5.0):
    s.settimeout(timeout)
    out = b""
    while len(out) < count:
        chunk = s.recv(count - len(out))
        if not chunk:
            break
        out += chunk
    return out


def client_frame(opcode, payload, fin=True, mask=True, length_form=None):
    key = os.urandom(4)
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    bit = 0x80 if mask else 0
    if length_form is None:
        length_form = 0 if n < 126 else (126 if n < 65536 else 127)
    if length_form == 0:
        head = bytes([first, bit | n])
    elif length_form == 126:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if mask else payload
    return head + key + body


class WebServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.program = TemporaryProgram(PROGRAM, cls.port, f"[Web interface]\nPort={cls.port}\nWhitelist=10.0.0.1\n")

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def connect(self, source="127.0.0.1"):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s

    def ask(self, data, source="127.0.0.1", pieces=None):
        """The whole answer to `data` (sent in `pieces` when given), the client's side half-closed."""
        with self.connect(source) as s:
            for piece in (pieces or [data]):
                s.sendall(piece)
                if pieces:
                    time.sleep(0.05)
            s.shutdown(socket.SHUT_WR)
            return receive_all(s)

    def get(self, path):
        return self.ask(b"GET " + path.encode("latin-1") + b" HTTP/1.0\r\n\r\n")

    def websocket(self, extra=b"", target=b"/websocket"):
        s = self.connect()
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:" + str(self.port).encode() +
                  b"\r\nSec-WebSocket-Key: " + RFC_KEY.encode() + b"\r\n" + extra + b"\r\n")
        self.assertEqual(receive_exactly(s, len(HANDSHAKE)), HANDSHAKE)
        return s

    def json(self, document):
        reply = self.get("/json-1/" + urllib.parse.quote(json.dumps(document)))
        return json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("latin-1"))

    def test_a_button_action_refreshes_what_depends_on_it(self):
        # "Password to hash" sets a stream key: "Password protect stream" may then be switched on at once.
        self.assertEqual(self.json({"5349": {}})["5349"]["enabled"], "0")
        self.json({"11284": {"new_value": "a password"}})
        self.assertEqual(self.json({"11285": {}})["11285"]["enabled"], "1")
        self.assertEqual(self.json({"5349": {}})["5349"]["enabled"], "1")

    def test_fixed_answers_byte_for_byte(self):
        self.assertEqual(self.get("/websocket"), b"HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n")
        self.assertEqual(self.get("/log"), b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
        self.assertEqual(self.get("/instance2/log"), b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
        self.assertEqual(len(NOT_FOUND), 97)
        for path in ["x/index.html", "/instance", "/instance2abc", "/image/"]:
            self.assertEqual(self.get(path), NOT_FOUND, path)

    def test_a_peer_outside_the_white_list_gets_the_access_denied_page(self):
        self.assertEqual(self.ask(b"GET / HTTP/1.0\r\n\r\n", source="127.0.0.2"), ACCESS_DENIED)
        upgrade = b"GET /websocket HTTP/1.1\r\nSec-WebSocket-Key: " + RFC_KEY.encode() + b"\r\n\r\n"
        self.assertEqual(self.ask(upgrade, source="127.0.0.2"), ACCESS_DENIED)
        # The local machine is always admitted.
        self.assertEqual(self.get("/log")[:12], b"HTTP/1.0 302")

    def test_request_lines_and_heads(self):
        redirect = b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"
        self.assertEqual(self.ask(b"get /log HTTP/1.0\r\n\r\n"), redirect)
        self.assertEqual(self.ask(b"POST\t/log\tHTTP/1.0\r\n\r\n"), redirect)
        self.assertEqual(self.ask(b"GET /log\r\r"), redirect)
        self.assertEqual(self.ask(b"HEAD /log HTTP/1.0\r\n\r\n"), b"")
        self.assertEqual(self.ask(b"OPTIONS /log HTTP/1.0\r\n\r\n"), b"")
        self.assertEqual(self.ask(b"GE"), b"")
        self.assertEqual(self.ask(None, pieces=[b"GET /log HTTP/1.0\r\n\r", b"\n"]), redirect)
        self.assertEqual(self.ask(b"GET /log HTTP/1.0\r\nX: " + b"a" * 40000), redirect)
        # A body that came with the head stays unread and does not spoil the answer.
        self.assertEqual(self.ask(b"POST /log HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + b"b" * 100000), redirect)

    def test_files_and_content_types(self):
        # The client's page is built beside the program.
        index = read_file(os.path.join(os.path.dirname(PROGRAM), "web_client", "app"), "index.html")
        page = ok_header("text/html; charset=UTF-8") + index
        for path in ["/", "/modern/", "/stream", "/modern/gps", "/st?x", "/logs", "/instance3/"]:
            self.assertEqual(self.get(path), page, path)
        self.assertEqual(self.get("/modern/index.html"), page)
        self.assertEqual(self.get("/modern/js/"), MISSING_APP)
        self.assertEqual(self.get("/css/missing.css"), MISSING_APP)
        for path in ["/readme.txt", "/Index.HTML", "/x.JS", "/.js", "/a.b", "/html/notes", "/html/readme.txt"]:
            self.assertEqual(self.get(path), REFUSED, path)
        white = read_file(os.path.join(os.path.dirname(PROGRAM), "html", "Korvan"), "white.html")
        self.assertEqual(self.get("/html/Korvan/white.html"), ok_header("text/html; charset=UTF-8") + white)
        self.assertEqual(self.get("/html/x.html"), MISSING_DISK)
        # Classic files: the header by the last letter, no body for a name the table lacks.
        self.assertEqual(self.get("/image/missing.png"), ok_header("image/png"))
        self.assertEqual(self.get("/files/missing.gif"), ok_header("image/gif"))
        self.assertEqual(self.get("/image/missing.js"), ok_header("application/javascript; charset=UTF-8"))
        self.assertEqual(self.get("/image/missing.html"), ok_header("text/html; charset=UTF-8"))
        self.assertEqual(self.get("/image/missing.txt"), b"")
        icon = ok_header("image/x-icon") + read_file(CLASSIC_FILES, "favicon.ico")
        for path in ["/image/favicon.ico", "/favicon.ico", "/favicon.ico?v=2", "/instance2/favicon.ico"]:
            self.assertEqual(self.get(path), icon, path)
        self.assertEqual(self.get("/files/Ordavine.png"), ok_header("image/png") + read_file(CLASSIC_FILES, "Ordavine.png"))
        # The about pages are made by the build beside the program.
        built = os.path.join(os.path.dirname(PROGRAM), "web_client", "classic")
        for name in ["AboutQuendrixDecoder.html", "AboutQuendrixEncoder.html"]:
            self.assertEqual(self.get("/files/" + name), ok_header("text/html; charset=UTF-8") + read_file(built, name))

    def test_html_folder_refuses_every_way_out(self):
        hostile = ["/html/../x.html", "/html/Korvan/../../x.html", "/html//etc/x.json", "/html/..",
                   "/html/..\\x.html", "/html/Korvan\\white.html", "/html/../../../../etc/hostname.html",
                   "/instance2/html/../x.js"]
        for path in hostile:
            self.assertEqual(self.get(path), REFUSED, path)

    def test_websocket_transport(self):
        with self.websocket() as s:
            s.sendall(client_frame(9, b"abc"))
            self.assertEqual(receive_exactly(s, 5), b"\x8a\x03abc")
            s.sendall(client_frame(1, b"/nothing"))
            self.assertEqual(receive_exactly(s, len(NOT_FOUND_FRAME)), NOT_FOUND_FRAME)
            s.sendall(client_frame(2, b"/instance3/st"))
            self.assertEqual(receive_exactly(s, len(NOT_FOUND_FRAME)), NOT_FOUND_FRAME)
            s.sendall(client_frame(8, b"\x03\xe8"))
            self.assertEqual(receive_all(s), b"\x88\x02\x03\xe8")
        with self.websocket(target=b"/anything") as s:
            s.sendall(client_frame(3, b"x"))
            self.assertEqual(receive_all(s), CLOSE)
        with self.websocket() as s:
            s.sendall(client_frame(1, b"/a", fin=False))
            self.assertEqual(receive_exactly(s, len(NOT_FOUND_FRAME)), NOT_FOUND_FRAME)
            s.sendall(client_frame(0, b"b"))
            self.assertEqual(receive_all(s), CLOSE)
        with self.websocket() as s:
            s.sendall(client_frame(2, b"a" * 40000))
            self.assertEqual(receive_all(s), CLOSE)
        with self.websocket() as s:
            s.sendall(client_frame(9, b"p" * 126))
            self.assertEqual(receive_all(s), CLOSE)
        # POST upgrades too, on any path, and a key-only request is enough.
        with self.connect() as s:
            s.sendall(b"post /x HTTP/1.1\r\nsec-websocket-key:" + RFC_KEY.encode() + b"\r\n\r\n")
            self.assertEqual(receive_exactly(s, len(HANDSHAKE)), HANDSHAKE)

    def test_a_foreign_page_cannot_open_a_websocket(self):
        for extra in [b"Origin: http://evil.example\r\n", b"Sec-Fetch-Site: cross-site\r\n"]:
            answer = self.ask(b"GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:" + str(self.port).encode() +
                              b"\r\nSec-WebSocket-Key: " + RFC_KEY.encode() + b"\r\n" + extra + b"\r\n")
            self.assertEqual(answer, REFUSED, extra)
        own = b"Origin: http://127.0.0.1:" + str(self.port).encode() + b"\r\n"
        with self.websocket(extra=own) as s:
            s.sendall(client_frame(9, b""))
            self.assertEqual(receive_exactly(s, 2), b"\x8a\x00")

    def test_fake_websocket_mode(self):
        with self.connect() as s:
            s.sendall(b"GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n")
            time.sleep(0.2)
            key = b"\x01\x02\x03\x04"
            text = b"/image/\x00"
            s.sendall(b"\x00\x80" + key + bytes(c ^ key[i % 4] for i, c in enumerate(text)))
            self.assertEqual(receive_exactly(s, len(NOT_FOUND)), NOT_FOUND)
            s.sendall(b"\x00\x00" + key + b"/log\x00\x00\x00\x00")
            self.assertEqual(receive_exactly(s, 39), b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(receive_all(s), CLOSE)

    def test_parked_websockets_are_all_answered(self):
        sockets = [self.websocket() for _ in range(40)]
        try:
            for s in sockets:
                s.sendall(client_frame(1, b"/nothing"))
            for s in sockets:
                self.assertEqual(receive_exactly(s, len(NOT_FOUND_FRAME)), NOT_FOUND_FRAME)
        finally:
            for s in sockets:
                s.close()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
