#!/usr/bin/python3
"""Records what the running program answers a remote page, for the objects
module's tests: its catalogue (objects.js as node builds it) and one update
reply that forces every parameter of the layout file.

Usage: record_reply.py PROGRAM OUT.json"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1]


def layout_ids(node, ids):
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("top", "page", "section", "menu", "widget", "togglePage") and isinstance(value, int):
                ids.append(value)
            layout_ids(value, ids)
    elif isinstance(node, list):
        for value in node:
            layout_ids(value, ids)


def main(program, out):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    home = tempfile.mkdtemp()
    with open(os.path.join(home, "Quendrix_Decoder.ini"), "wb") as f:
        f.write(f"[Web interface]\r\nPort={port}\r\n[FM output sound card]\r\nDevice ID=Missing card\r\n".encode())
    proc = subprocess.Popen([program], env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        script = fetch(port, "/objects.js?-1")
        with tempfile.NamedTemporaryFile(suffix=".js") as f:
            f.write(script)
            f.flush()
            dump = json.loads(subprocess.run(["node", os.path.join(SOURCE, "tests/web/objects_dump.js"), f.name],
                                             check=True, capture_output=True).stdout)
        with open(os.path.join(SOURCE, "web/client/src/modern/static/layout.json")) as f:
            ids = []
            layout_ids(json.load(f), ids)
        ids = list(dict.fromkeys(ids))
        records = "".join(f"{i},0,{'64,40' if i in (11159, 10252, 10251, 10172, 10173) else '0,0'},1/" for i in ids)
        body = fetch(port, "/update-1/" + records)
        words = [int.from_bytes(body[i:i + 2], "little") for i in range(0, len(body) - 1, 2)]
        catalogue = {i: dump["WIDGET"][i] for i in map(str, ids) if i in dump["WIDGET"]}
        with open(out, "w") as f:
            json.dump({"catalogue": catalogue, "words": words}, f)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
