#!/usr/bin/env python3
"""objects.js as the running program serves it: every widget kind of the real
parameter tree as a browser's script engine (node) builds it, sessions from the
question mark, and the answer for a session that is gone.

Run with the program's path as the first argument."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

from e2e_support import TemporaryProgram, fetch, free_port, settings_text

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DUMP = os.path.join(TESTS, "web", "objects_dump.js")
PROGRAM = None

HEAD = (b"HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
        b"Cache-Control: hmax-age=3600\r\n\r\n")
STALE = (b"HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n"
         b"Access-Control-Allow-Origin: *\r\n\r\nSession is no longer active")


def run_in_node(reply):
    with tempfile.NamedTemporaryFile(suffix=".js", delete=False) as f:
        f.write(reply)
        path = f.name
    try:
        out = subprocess.run(["node", DUMP, path], capture_output=True, check=True, timeout=30)
    finally:
        os.unlink(path)
    return json.loads(out.stdout)


class ObjectsJsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.program = TemporaryProgram(PROGRAM, cls.port,
                                       settings_text(cls.port, free_port(socket.SOCK_DGRAM), card="Missing card"))

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def test_catalogue_of_every_widget_kind(self):
        reply = fetch(self.port, "/objects.js")
        self.assertTrue(reply.startswith(HEAD))
        self.assertRegex(reply[len(HEAD):], rb"^var WEBSOCKETS_SUPPORTED = true ;\n\nvar GUI_INDEX = \"\d+\";\n\n"
                                            rb"var WIDGETTYPE = \[\];\n")
        dump = run_in_node(reply)
        w = dump["WIDGET"]
        # id, field path, value
        table = [
            (524, "type", 16), (524, "value", 1), (524, "text.label.0", "Enable web interface"),
            (4648, "type", 10), (4648, "text.value_number", "1.000"), (4648, "steps", 8978),
            (4648, "steps_normal", 10), (4648, "steps_normal_drag", 50), (4648, "steps_fast", 100),
            (11714, "type", 10), (11714, "steps", 2), (11714, "steps_normal", 1), (11714, "steps_fast", 1),
            (525, "type", 13), (525, "value", str(self.port)), (525, "max_len", 5),
            (9048, "type", 15), (9048, "value", -9999), (6673, "type", 15),
            (4121, "type", 14), (4121, "max_len", 1024), (4121, "is_password", False),
            (10252, "type", 1), (10252, "zoomable", True), (10252, "canvas_max_width", 2048),
            (10251, "type", 2), (10251, "canvas_max_width", 1024),
            (11086, "type", 23), (11086, "editable", True),
            (11159, "type", 24), (11159, "canvas_max_width", 1024),
            (11285, "type", 20), (10051, "type", 25), (10191, "type", 25),
        ]
        for pid, path, value in table:
            entry = w[str(pid)]
            for part in path.split("."):
                entry = entry[int(part)] if isinstance(entry, list) else entry[part]
            self.assertEqual(entry, value, f"{pid} {path}")
        self.assertEqual(w["4648"]["value"], w["4648"]["preset_default_value"])
        self.assertAlmostEqual(w["4648"]["value"], (1.0 - 0.022) / (9.0 - 0.022), places=6)
        self.assertEqual(w["9048"]["options"][-1], {"v": -9999, "l": 0, "t": "Missing card (not detected)"})
        self.assertEqual(len(w["11086"]["errors"]), 64)
        self.assertEqual(w["11086"]["errors"][0], {"text": "", "id": -1, "count": 0, "dirty": 0})
        helps = {int(pid) for pid, entry in w.items() if "help" in entry}
        self.assertEqual(helps, {525, 4121, 9048, 153, 10174, 10176, 461, 462, 5256, 5257, 5349, 5350, 11284,
                                 11285, 11286, 11287})
        self.assertIn('(We say "make it hard" because', w["5349"]["help"])
        self.assertIn("\n\n", w["5349"]["help"])

    def test_sessions_from_the_question_mark(self):
        index = re.compile(rb'var GUI_INDEX = "(-?\d+)";')
        first = index.search(fetch(self.port, "/objects.js")).group(1)
        second = index.search(fetch(self.port, "/objects.js")).group(1)
        self.assertNotEqual(first, second)
        # A page that names its session keeps it; the remote columns need none.
        self.assertEqual(index.search(fetch(self.port, "/objects.js?" + first.decode())).group(1), first)
        self.assertEqual(index.search(fetch(self.port, "/objects.js?-1")).group(1), b"-1")
        unknown = next(str(n) for n in range(40000, 50000) if str(n).encode() not in (first, second))
        self.assertEqual(fetch(self.port, "/objects.js?" + unknown), STALE)
        self.assertEqual(len(STALE), 128)
        # Thirteen newer pages take every slot: the first session is gone.
        for _ in range(13):
            fetch(self.port, "/objects.js")
        self.assertEqual(fetch(self.port, "/objects.js?" + first.decode()), STALE)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
