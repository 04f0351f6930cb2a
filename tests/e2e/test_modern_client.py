#!/usr/bin/env python3
"""The modern browser client against the running program, in headless
Chromium: its pages and menus, whole and legible texts at common window sizes,
the instance prefix, changes made in one window reaching another, typed texts
that go out on Enter or when their field is left and never on a pause, Escape
giving the server's value back, the settings file and the JSON protocol, a
page reached by an alias name that reads and says why it changes nothing,
thirteen sessions at once and the one that a fourteenth takes over, the
connection-lost overlay and its reconnection, the fall-back to HTTP polling,
the receiver display, the wave and spectrum displays of the test tone the
program plays to a JACK server of the test's own, and a new message shown first
beside a repeated one.

Run with the program's path as the first argument."""
import base64
import json
import os
import re
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support  # noqa: E402
from chromium import Chromium  # noqa: E402
from e2e_support import fetch, free_port  # noqa: E402
from test_shell import send, stream_datagrams  # noqa: E402

PROGRAM = None
OUTPUT_PORT = "quendrix:mpx"


def webfonts():
    """The font files as the npm package ships them, in the program's build tree."""
    return os.path.join(os.path.dirname(PROGRAM), "web_client_npm", "node_modules", "@fortawesome",
                        "fontawesome-free", "webfonts")


# The menus each page shows (the meter bar's three, then the page's own).
METER_MENUS = [11797, 13232, 10264]
PAGES = {
    "/stream": [11160, 11802],
    "/soundcards": [11798, 10167, 10171, 11497],
    "/security": [11283],
    "/gps": [11498, 11794, 11793, 13023],
}


def json_values(port, ids):
    document = json.dumps({str(i): {} for i in ids})
    reply = fetch(port, "/json-1/" + urllib.parse.quote(document))
    return json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("utf-8"))


class Program(e2e_support.Program):
    """The decoder with a settings file of its own in a temporary home, stopped by SIGTERM unless told;
    started once it plays to the test's JACK server, which then feeds its display histories."""

    def __init__(self, home, port, udp_port, jack):
        if not os.path.exists(os.path.join(home, e2e_support.SETTINGS_NAME)):
            e2e_support.write_settings(
                home, e2e_support.settings_text(port, udp_port, card=e2e_support.JACK_DEVICE))
        super().__init__(PROGRAM, home, port, jack.env({}))
        if not e2e_support.wait_until(lambda: jack.has_port(OUTPUT_PORT), 20):
            self.stop()
            raise RuntimeError("the program does not play to the JACK server")

    def settings(self):
        with open(os.path.join(self.home, e2e_support.SETTINGS_NAME), "rb") as f:
            return f.read().decode("utf-8")

    def stop(self, sig=signal.SIGTERM):
        return super().stop(sig)


# Counts the update replies a page receives over WebSocket or HTTP; while
# window.__hold is set, the requests a page sends over its WebSocket wait in
# window.__held until window.__release() sends them.
REPLY_COUNTER = """
window.__replies = 0;
window.__held = [];
window.__release = () => { window.__hold = false; window.__held.splice(0).forEach(([s, d]) => s.send(d)); };
const NativeSocket = window.WebSocket;
window.WebSocket = class extends NativeSocket {
  constructor(...a) { super(...a); this.addEventListener('message', () => window.__replies++); }
  send(d) { if (window.__hold) window.__held.push([this, d]); else super.send(d); }
};
const nativeOpen = XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open = function (m, url, ...rest) {
  if (String(url).includes('/update')) this.addEventListener('load', () => window.__replies++);
  return nativeOpen.call(this, m, url, ...rest);
};
"""


# The value boxes on the page whose text does not fit: a box's own overflow,
# or its text measured in its own font wider than the room inside it.
CUT_VALUES = """
const context = document.createElement('canvas').getContext('2d');
const cut = [];
for (const e of document.querySelectorAll('input.textfield, select, .widget-value, .widget-text')) {
  const box = e.getBoundingClientRect();
  if (!box.width || !box.height) continue;
  const s = getComputedStyle(e);
  const text = e.tagName === 'SELECT' ? (e.selectedOptions[0] || {}).text || ''
             : e.tagName === 'INPUT' ? e.value : e.textContent.trim();
  context.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const room = (e.clientWidth || box.width) - (e.clientWidth ? parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) : 0);
  if (e.scrollWidth > e.clientWidth + 1 || context.measureText(text).width > room + 1)
    cut.push([e.name || e.className, text, Math.round(room), Math.round(context.measureText(text).width)]);
}
return cut;
"""

# Labels of disabled widgets: their colour and background.
DISABLED_LABELS = """
const shown = (l) => l.getBoundingClientRect().width > 0 && !l.classList.contains('sr-only');
const look = (l) => [l.textContent.trim(), getComputedStyle(l).color, getComputedStyle(l).backgroundColor];
return [Array.from(document.querySelectorAll('.element-disabled label')).filter(shown).map(look),
        Array.from(document.querySelectorAll('label')).filter((l) => shown(l) && !l.closest('.element-disabled'))
          .map(look)];
"""


# The texts of the widgets whose contrast to what is behind them is below 4.5 to 1 (the least a text needs to be
# read by most eyes): the text's colour, faded by its own and its parents' opacity, against the first background
# found under it.
UNREADABLE = """
const rgba = (c) => { const v = (c.match(/[\\d.]+/g) || []).map(Number); return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]; };
const luminance = (c) => {
  const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
};
const low = [];
for (const e of document.querySelectorAll('.param-widget :is(input.textfield, select, .widget-text, .widget-value, label, .element-button)')) {
  const box = e.getBoundingClientRect();
  const text = e.tagName === 'SELECT' ? (e.selectedOptions[0] || {}).text || ''
             : e.tagName === 'INPUT' ? e.value : e.textContent.trim();
  if (box.width <= 1 || box.height <= 1 || !text || e.classList.contains('sr-only')) continue;
  let colour = rgba(getComputedStyle(e).color), opacity = 1, under = [0, 0, 0, 1];
  for (let n = e; n && n.nodeType === 1; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
  for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
    const b = rgba(getComputedStyle(n).backgroundColor);
    if (b[3] > 0) { under = b; break; }
  }
  const a = colour[3] * opacity;
  const shown = [0, 1, 2].map((i) => colour[i] * a + under[i] * (1 - a));
  const [l1, l2] = [luminance(shown), luminance(under)].sort((x, y) => y - x);
  const ratio = (l1 + 0.05) / (l2 + 0.05);
  if (ratio < 4.5) low.push([e.name || e.className, text, getComputedStyle(e).color, String(under), ratio.toFixed(2)]);
}
return low;
"""


def brightness(css_colour):
    red, green, blue = (int(v) for v in re.findall(r"\d+", css_colour)[:3])
    return 0.299 * red + 0.587 * green + 0.114 * blue


BLOCK_WEBSOCKETS = """
const Reachable = window.WebSocket;
window.WebSocket = class extends Reachable {
  constructor(url, ...rest) { super('ws://127.0.0.1:9/', ...rest); window.__socketsTried = (window.__socketsTried || 0) + 1; }
};
"""


# A name of the decoder that is neither an address nor its own host name, as a DNS alias gives it.
ALIAS = "quendrix-alias.example"


class Browser:
    def __init__(self, *extra_args):
        self.driver = Chromium(*extra_args)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": REPLY_COUNTER})

    def open(self, url, ready_css=".qiv-nav-item"):
        self.driver.get(url)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ready_css))

    def wait(self, condition, timeout=10):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition)

    def errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def replies(self):
        return self.driver.execute_script("return window.__replies")

    def close(self):
        self.driver.quit()


class WebSocketClient:
    """A remote page of its own: a session from objects.js, then update requests
    over a WebSocket, one outstanding at a time and at most one per animation
    frame, as a page asks, counting the replies."""

    FRAME = 1 / 60

    def __init__(self, port):
        script = fetch(port, "/objects.js").decode("latin-1")
        self.session = re.search(r'var GUI_INDEX = "(-?\d+)";', script).group(1)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.replies = 0
        self.codes = []

    def _message(self):
        payload = b""
        while True:
            first, data = e2e_support.websocket_frame(self.sock)
            payload += data
            if first & 0x80:
                return payload

    def request(self):
        text = f"/update{self.session}/11159,0,200,60,1/4648,0,0,0,1/".encode()
        mask = os.urandom(4)
        masked = bytes(c ^ mask[i % 4] for i, c in enumerate(text))
        self.sock.sendall(bytes([0x81, 0x80 | len(text)]) + mask + masked)
        payload = self._message()
        self.codes.append(payload[0] * 256 + payload[1])
        self.replies += 1

    def run_for(self, seconds):
        end = time.monotonic() + seconds
        frame = time.monotonic()
        while frame < end:
            time.sleep(max(0.0, frame - time.monotonic()))
            self.request()
            frame = max(frame + self.FRAME, time.monotonic())

    def close(self):
        self.sock.close()


class ModernClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.port = free_port(socket.SOCK_STREAM)
        cls.udp_port = free_port(socket.SOCK_DGRAM)
        cls.jack = e2e_support.JackServer()
        cls.program = Program(cls.tmp.name, cls.port, cls.udp_port, cls.jack)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.jack.stop()
        cls.tmp.cleanup()

    def browser(self, *extra_args):
        b = Browser(*extra_args)
        self.addCleanup(b.close)
        return b

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def title_label(self):
        script = fetch(self.port, "/objects.js?-1").decode("latin-1")
        return re.search(r'AddHeader\(11030,\w+,\w+,\["([^"]*)"', script).group(1)

    def test_0_icon_font_is_the_package_unchanged(self):
        for ext in ("eot", "svg", "ttf", "woff", "woff2"):
            reply = fetch(self.port, "/fonts/fa-solid-900." + ext)
            head, body = reply.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK"), ext)
            with open(os.path.join(webfonts(), "fa-solid-900." + ext), "rb") as f:
                self.assertEqual(body, f.read(), ext)

    def test_1_pages_and_menus(self):
        b = self.browser()
        title = self.title_label()
        for path, menus in [("/", PAGES["/stream"])] + list(PAGES.items()):
            with self.subTest(path=path):
                b.open(self.url(path))
                # The bare address opens the first page.
                b.wait(lambda d: all(d.find_elements(By.ID, f"menu{m}") for m in menus))
                self.assertTrue(b.driver.find_element(By.ID, f"menu{menus[0]}").is_displayed())
                meters = b.driver.find_elements(By.CSS_SELECTOR, ".meter-bar .element-meter-block h6")
                self.assertEqual(len(meters), len(METER_MENUS))
                self.assertEqual(b.driver.title, title)
                nav = [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, "#qiv-navbar .qiv-nav-item")]
                self.assertEqual(len(nav), 4)
                about = b.driver.find_element(By.ID, "qiv-about")
                self.assertEqual((about.text, about.get_attribute("href")),
                                 ("ABOUT QUENDRIX", self.url("/files/AboutQuendrixDecoder.html")))
                time.sleep(0.5)
                self.assertNotIn("UNKNOWN COMPONENT", b.text())
                self.assertEqual(b.errors(), [])
        # Under an instance prefix the catalogue and the routes go under it too.
        b.open(self.url("/instance3/gps"))
        b.wait(lambda d: d.find_elements(By.ID, "menu11498"))
        resources = b.driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertIn(self.url("/instance3/objects.js"), resources)
        b.wait(lambda d: not d.find_elements(By.ID, "qiv-connection-error-display"))
        b.driver.find_elements(By.CSS_SELECTOR, "#qiv-navbar .nav-link")[0].click()
        b.wait(lambda d: d.current_url == self.url("/instance3/stream"))
        b.wait(lambda d: d.find_elements(By.ID, "menu11160"))
        self.assertEqual(b.errors(), [])

        # At each size every value box holds its whole text, every text of a widget,
        # disabled or not, stands out from what is behind it, a disabled label is
        # dimmed text without a bar, and the message list opens below its button
        # at least 30 pixels inside the viewport.
        for width, height in ((600, 900), (1024, 900), (1280, 800), (1920, 1080)):
            b.driver.set_window_size(width, height)
            for path, menus in PAGES.items():
                with self.subTest(width=width, path=path):
                    b.open(self.url(path))
                    b.wait(lambda d: all(d.find_elements(By.ID, f"menu{m}") for m in menus))
                    shown = b.replies()
                    b.wait(lambda d: b.replies() > shown + 2)
                    e2e_support.wait_until(lambda: not b.driver.execute_script(CUT_VALUES), 3)
                    self.assertEqual(b.driver.execute_script(CUT_VALUES), [])
                    # A page fades in: its texts are judged once the fade is over.
                    e2e_support.wait_until(lambda: not b.driver.execute_script(UNREADABLE), 3)
                    self.assertEqual(b.driver.execute_script(UNREADABLE), [])
                    disabled, enabled = b.driver.execute_script(DISABLED_LABELS)
                    for text, colour, background in disabled:
                        self.assertEqual(background, "rgba(0, 0, 0, 0)", text)
                        self.assertLess(brightness(colour), min(brightness(c) for _, c, _ in enabled), text)
            b.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
            popup = b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".errorlog-popup"))[0]
            left, right, top, button_bottom, viewport = b.driver.execute_script(
                "const p = arguments[0].getBoundingClientRect();"
                "const b = document.querySelector('.errorlog-button').getBoundingClientRect();"
                "return [p.left, p.right, p.top, b.bottom, document.documentElement.clientWidth];", popup)
            b.driver.save_screenshot(os.path.join(tempfile.gettempdir(), f"modern-client-{width}.png"))
            self.assertGreaterEqual(left, 29.5, width)
            self.assertLessEqual(right, viewport - 29.5, width)
            self.assertGreaterEqual(top, button_bottom, width)
            b.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
            b.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, ".errorlog-popup"))
        b.driver.set_window_size(1280, 1000)

        # A sound card choice made of markup shows as text, and nothing of it runs.
        hostile = "</select><img src=x onerror=document.title='injected'>"
        card = json_values(self.port, ["9048"])["9048"]["value"]
        change = lambda value: fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"9048": {"new_value": value}})))
        change(hostile)
        try:
            b.open(self.url("/soundcards"))
            option = b.wait(lambda d: [o for o in d.find_elements(By.CSS_SELECTOR, "select[name=widget9048] option")
                                       if o.get_attribute("textContent") == hostile + " (not detected)"])
            self.assertTrue(option)
            time.sleep(0.5)
            self.assertEqual(b.driver.title, title)
            self.assertEqual(b.driver.execute_script("return document.querySelectorAll('img[src=\"x\"]').length"), 0)
            self.assertEqual(b.errors(), [])
        finally:
            change(card)

    def test_2_changes_reach_another_window_the_json_and_the_settings_file(self):
        first, second = self.browser(), self.browser()
        for b in (first, second):
            b.open(self.url("/soundcards"))
            b.wait(lambda d: d.find_elements(By.NAME, "widget6671"))
        self.assertFalse(second.driver.find_element(By.NAME, "widget6671").is_selected())
        first.driver.execute_script("document.getElementsByName('widget6671')[0].click()")
        second.wait(lambda d: d.find_element(By.NAME, "widget6671").is_selected(), timeout=2)

        new_port = str(free_port(socket.SOCK_DGRAM))
        for b in (first, second):
            b.driver.find_element(By.CSS_SELECTOR, "#qiv-navbar .nav-link").click()
            b.wait(lambda d: d.find_elements(By.NAME, "widget4647"))
        old_port = json_values(self.port, [4647])["4647"]["value"]
        field = first.driver.find_element(By.NAME, "widget4647")
        # An invalid port is refused in the field, with its reason, and in the message list; nothing is sent.
        for text, key, reason in [("0", Keys.ENTER, "Out of range"), ("7x", Keys.TAB, "Not a number")]:
            field.click()   # selects the text, so typing replaces it
            field.send_keys(text + key)
            note = first.wait(lambda d: [n.text for n in d.find_elements(By.CSS_SELECTOR, "[data-field-note='4647']")
                                         if n.text.startswith(reason + ": ")], timeout=3)
            self.assertTrue(note, text)
        first.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
        listed = first.wait(lambda d: [m.text for m in d.find_elements(By.CSS_SELECTOR, ".errorlog-popup .errorlog-text")
                                       if '"7x" refused' in m.text], timeout=3)
        self.assertIn("Not a number: a port from 1 to 65535 is needed", listed[0])
        self.assertTrue([m for m in first.driver.find_elements(By.CSS_SELECTOR, ".errorlog-popup .errorlog-text")
                         if '"0" refused' in m.text])
        first.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
        self.assertEqual(json_values(self.port, [4647])["4647"]["value"], old_port)

        # Typed a digit at a time with a rest after the third, the port goes out on Enter only: no prefix of it is
        # ever applied (each would move the listener), however long the rest.
        field.click()
        seen = self.type_slowly(field, new_port, pause_after=3, watch=4647) + self.rest(watch=4647)
        self.assertEqual(set(seen), {old_port})
        field.send_keys(Keys.ENTER)
        second.wait(lambda d: d.find_element(By.NAME, "widget4647").get_attribute("value") == new_port, timeout=5)
        self.assertFalse(first.driver.find_elements(By.CSS_SELECTOR, "[data-field-note='4647']"))

        values = json_values(self.port, [6671, 4647])
        self.assertEqual(values["6671"]["value"], "1")
        self.assertEqual(values["4647"]["value"], new_port)
        self.assertEqual(first.errors() + second.errors(), [])
        # The settings file holds both once the program has stopped.
        self.program.stop(signal.SIGTERM)
        settings = self.program.settings()
        self.assertIn("Demodulate output=1", settings)
        self.assertIn(f"Korvan Quendrix Port={new_port}", settings)
        type(self).udp_port = int(new_port)
        type(self).program = Program(self.tmp.name, self.port, int(new_port), self.jack)

    def rest(self, watch=None):
        """A rest of 1.5 s, longer than any pause a field could take for the end of typing; returns the values of
        parameter `watch` seen meanwhile."""
        seen = []
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            if watch is not None:
                seen.append(self.value_of(watch))
            time.sleep(0.1)
        return seen

    def type_slowly(self, field, text, pause_after=None, watch=None):
        """Types one key at a time at an operator's pace (0.3 s a key), resting after `pause_after` keys; returns
        the values of parameter `watch` seen during the rest."""
        seen = []
        for i, key in enumerate(text):
            field.send_keys(key)
            if i + 1 == pause_after:
                seen = self.rest(watch)
            else:
                time.sleep(0.3)
        return seen

    def value_of(self, pid):
        """A value as the JSON protocol gives it. A request closed without an answer is asked again: that fault of
        the server's connection intake has tests of its own."""
        for _ in range(3):
            try:
                return json_values(self.port, [pid])[str(pid)]["value"]
            except IndexError:
                time.sleep(0.1)
        return None

    def derived_key(self, password):
        fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"11284": {"new_value": password}})))
        fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"11285": {}})))
        return self.value_of(5350)

    def test_2b_typed_texts_arrive_whole_and_numbers_only_in_range(self):
        b = self.browser()
        # A password typed at an operator's pace, with a rest in the middle, derives its own key.
        expected = self.derived_key("test")
        self.derived_key("other")
        b.open(self.url("/security"))
        field = b.wait(lambda d: d.find_elements(By.NAME, "widget11284"))[0]
        self.assertEqual(field.get_attribute("type"), "password")
        self.assertEqual(b.driver.find_element(By.NAME, "widget11286").get_attribute("type"), "password")
        field.click()
        self.type_slowly(field, "test", pause_after=2)
        field.send_keys(Keys.TAB)
        button = b.wait(lambda d: [e for e in d.find_elements(By.NAME, "widget11285") if e.is_enabled()], timeout=3)[0]
        button.click()
        b.wait(lambda d: self.value_of(5350) == expected, timeout=3)
        # Once entered, the password goes back to no page: the field says only that one was set.
        fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"11284": {"new_value": "secret words"}})))
        b.open(self.url("/security"))
        field = b.wait(lambda d: d.find_elements(By.NAME, "widget11284"))[0]
        self.assertEqual(field.get_attribute("value"), "")
        self.assertEqual(field.get_attribute("placeholder"), "set")
        self.assertNotIn("secret words", b.driver.page_source + fetch(self.port, "/objects.js").decode("latin-1"))
        self.assertEqual(json_values(self.port, [11284])["11284"]["set"], "1")

        # A plain text field, ended by leaving it: the rest while typing sends nothing.
        b.open(self.url("/stream"))
        field = b.wait(lambda d: d.find_elements(By.NAME, "widget4649"))[0]
        before = self.value_of(4649)
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        self.assertEqual(set(self.type_slowly(field, "/srv/b.wav", pause_after=4, watch=4649)), {before})
        field.send_keys(Keys.TAB)
        b.wait(lambda d: self.value_of(4649) == "/srv/b.wav", timeout=3)
        # Escape drops what was typed: the field shows the server's value again, and nothing is sent.
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("/srv/c.wav")
        field.send_keys(Keys.ESCAPE)
        self.assertEqual(field.get_attribute("value"), "/srv/b.wav")
        self.assertEqual(set(self.rest(watch=4649)), {"/srv/b.wav"})
        field.click()
        field.send_keys(Keys.TAB)
        self.assertEqual(set(self.rest(watch=4649)), {"/srv/b.wav"})

        # The delay's number field, ended by Enter; then texts that are no delay are refused with the reason.
        delay = lambda: float(self.value_of(4648) or "nan")
        field = b.driver.find_element(By.CSS_SELECTOR, ".widget-value input[name=widget4648]")
        before = self.value_of(4648)
        field.click()
        self.assertEqual(set(self.type_slowly(field, "2.5", pause_after=1, watch=4648)), {before})
        field.send_keys(Keys.ENTER)
        b.wait(lambda d: delay() == 2.5, timeout=3)
        needed = "a number from 0.022 to 9 sec is needed"
        for text, key, reason in [("1,5", Keys.ENTER, "Not a number"), ("abc", Keys.TAB, "Not a number"),
                                  ("999", Keys.ENTER, "Out of range")]:
            field.click()
            field.send_keys(text + key)
            note = b.wait(lambda d: [n.text for n in d.find_elements(By.CSS_SELECTOR, "[data-field-note='4648']")
                                     if n.text == f"{reason}: {needed}"], timeout=3)
            self.assertTrue(note, text)
        time.sleep(0.3)  # a value sent would have been taken by now
        self.assertEqual(delay(), 2.5)
        b.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
        listed = [m.text for m in b.driver.find_elements(By.CSS_SELECTOR, ".errorlog-popup .errorlog-text")]
        self.assertTrue([m for m in listed if m == f'Delay "1,5" refused\nNot a number: {needed}'], listed)
        # The list's title and the navigation bar lead to the log files.
        self.assertEqual(b.driver.find_element(By.CSS_SELECTOR, ".errorlog-title a[href='/log/']").text, "Log")
        self.assertTrue(b.driver.find_elements(By.CSS_SELECTOR, "#qiv-navbar a[href='/log/']"))
        self.assertEqual(b.errors(), [])

    def enter(self, b, field, text, key=Keys.TAB):
        """Replaces the field's text by `text`, typed (a character beyond the BMP, which the driver cannot type,
        goes in as the browser's input event), and ends it with `key`."""
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        if all(ord(c) < 0x10000 for c in text):
            field.send_keys(text)
        else:
            b.driver.execute_script("arguments[0].value = arguments[1];"
                                    "arguments[0].dispatchEvent(new Event('input'))", field, text)
        field.send_keys(key)

    def field_note(self, b, pid, text):
        return b.wait(lambda d: [n.text for n in d.find_elements(By.CSS_SELECTOR, f"[data-field-note='{pid}']")
                                 if n.text == text], timeout=3)

    def test_2d_names_outside_ascii_arrive_whole_and_no_limit_cuts_what_was_typed(self):
        b = self.browser()
        b.open(self.url("/stream"))
        for name in e2e_support.TEXT_NAMES + [e2e_support.NAME_AT_LIMIT]:
            with self.subTest(name=name):
                field = b.wait(lambda d: d.find_elements(By.NAME, "widget4649"))[0]
                self.enter(b, field, name)
                b.wait(lambda d: self.value_of(4649) == name, timeout=3)
                # A page loaded afresh shows it whole, from objects.js and from its first reply.
                b.open(self.url("/stream"))
                b.wait(lambda d: d.find_element(By.NAME, "widget4649").get_attribute("value") == name, timeout=3)
        # One byte more than the field holds is refused, whole, with the reason; nothing is sent.
        field = b.driver.find_element(By.NAME, "widget4649")
        self.enter(b, field, e2e_support.NAME_AT_LIMIT + "b")
        self.assertTrue(self.field_note(b, 4649, "Too long: 261 bytes, at most 260 fit"))
        time.sleep(0.3)  # a text sent would have been taken by now
        self.assertEqual(self.value_of(4649), e2e_support.NAME_AT_LIMIT)

        # Blanks around a port are no part of it; a port too long for its field is refused, not cut.
        field = b.driver.find_element(By.NAME, "widget4647")
        new_port = str(free_port(socket.SOCK_DGRAM))
        self.enter(b, field, "123456", Keys.ENTER)
        self.assertTrue(self.field_note(b, 4647, "Too long: 6 characters, at most 5 fit"))
        self.enter(b, field, f"  {new_port} ", Keys.ENTER)
        b.wait(lambda d: self.value_of(4647) == new_port, timeout=3)
        type(self).udp_port = int(new_port)

        # The settings file holds the name in UTF-8, and after a restart both reach the page whole.
        name = e2e_support.TEXT_NAMES[0]
        self.enter(b, b.driver.find_element(By.NAME, "widget4649"), name)
        b.wait(lambda d: self.value_of(4649) == name, timeout=3)
        self.assertEqual(b.errors(), [])
        b.close()
        self.program.stop(signal.SIGTERM)
        self.assertIn(f"Backup file={name}\r\n", self.program.settings())
        type(self).program = Program(self.tmp.name, self.port, int(new_port), self.jack)
        self.assertEqual(self.value_of(4649), name)
        b = self.browser()
        b.open(self.url("/stream"))
        b.wait(lambda d: d.find_element(By.NAME, "widget4649").get_attribute("value") == name, timeout=5)
        self.assertEqual(b.errors(), [])

    def test_2c_under_an_alias_the_page_reads_and_says_why_it_changes_nothing(self):
        rules = f"--host-resolver-rules=MAP {ALIAS} 127.0.0.1"
        # The second page does not learn of the name's rule: its change goes out and is refused with a 403.
        unaware = "Object.defineProperty(window, 'SETTINGS_READ_ONLY', { get() {}, set() {} });"
        for told in (True, False):
            with self.subTest(told=told):
                b = self.browser(rules)
                if not told:
                    b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": unaware})
                b.open(f"http://{ALIAS}:{self.port}/soundcards")
                switch = b.wait(lambda d: d.find_elements(By.NAME, "widget6671"))[0]
                before = self.value_of(6671)
                b.driver.execute_script("arguments[0].click()", switch)
                line = b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".read-only-line"), timeout=5)[0]
                self.assertEqual(line.text, "read only: open by IP address or host name to change settings")
                shown = b.replies()
                b.wait(lambda d: b.replies() > shown + 3, timeout=5)
                self.assertFalse(b.driver.find_elements(By.ID, "qiv-connection-error-display"))
                self.assertEqual(self.value_of(6671), before)
                # The page still reads: the switch follows the server again.
                b.wait(lambda d: d.find_element(By.NAME, "widget6671").is_selected() == (before == "1"), timeout=3)

    def test_3_thirteen_sessions_then_a_fourteenth_takes_over(self):
        pages = [self.browser(), self.browser()]
        for b in pages:
            b.open(self.url("/stream"))
        clients = [WebSocketClient(self.port) for _ in range(11)]
        start = [b.replies() for b in pages]
        threads = [threading.Thread(target=c.run_for, args=(20,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rates = [(b.replies() - s) / 20 for b, s in zip(pages, start)] + [c.replies / 20 for c in clients]
        for c in clients:
            self.assertEqual(set(c.codes), {0})
            c.close()
        for b in pages:
            self.assertNotIn("Session expired", b.text())
        # A request waits for the next block of display samples (at most
        # 150 ms): the card stores one every 1024 samples, 187.5 a second, and
        # a browser asks at most once per animation frame.
        self.assertGreaterEqual(min(rates), 10, rates)
        # The eleven stopped clients are the oldest: eleven new pages take their
        # slots, the twelfth takes one of the two browsers' sessions. Every
        # request ages all sessions, so the browsers hold their requests
        # meanwhile: a browser request between two new pages would make the
        # first of them older than the browsers, and the twelfth would take its
        # slot instead.
        time.sleep(1)   # both browsers poll again after the clients stopped
        for b in pages:
            b.driver.execute_script("window.__hold = true")
        time.sleep(0.5)   # a request already on its way is answered first
        for _ in range(12):
            fetch(self.port, "/objects.js")
        for b in pages:
            b.driver.execute_script("window.__release()")
        expired = [b for b in pages if "Renew session" in b.text()] or None
        end = time.monotonic() + 5
        while expired is None and time.monotonic() < end:
            time.sleep(0.1)
            expired = [b for b in pages if "Renew session" in b.text()] or None
        self.assertIsNotNone(expired)
        self.assertIn("Session expired", expired[0].text())
        self.assertIn("Connection Lost", expired[0].text())

    def test_4_websockets_blocked_falls_back_to_http(self):
        b = self.browser()
        # DevTools' URL blocking leaves WebSockets alone: every socket the page
        # opens goes to a closed port instead.
        b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": BLOCK_WEBSOCKETS})
        b.open(self.url("/stream"))
        b.wait(lambda d: d.execute_script(
            "return performance.getEntriesByType('resource').some(e => e.name.includes('/update'))"), timeout=15)
        self.assertEqual(b.driver.execute_script("return window.__socketsTried"), 5)
        b.wait(lambda d: "Connection Lost" not in b.text())
        before = b.replies()
        time.sleep(1)
        self.assertGreater(b.replies() - before, 3)
        self.assertEqual(b.driver.execute_script("return window.__socketsTried"), 5)

    def test_5_receiver_display_draws_while_a_stream_arrives(self):
        b = self.browser()
        b.open(self.url("/stream"))
        canvas = "#widget11159-canvas0 canvas"
        b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, canvas))
        picture = lambda: b.driver.execute_script(
            f"return document.querySelector('{canvas}').toDataURL()")
        time.sleep(1)
        quiet = picture()
        sender = threading.Thread(target=send, args=(self.udp_port, stream_datagrams(count=400)))
        sender.start()
        try:
            b.wait(lambda d: picture() != quiet, timeout=10)
        finally:
            sender.join()

    def test_5b_wave_and_spectrum_draw_the_test_tone(self):
        b = self.browser()
        b.open(self.url("/soundcards"))
        canvases = ["#widget10252-canvas0 canvas", "#widget10251-canvas0 canvas"]
        b.wait(lambda d: all(d.find_elements(By.CSS_SELECTOR, c) for c in canvases))
        pictures = lambda: [b.driver.execute_script(f"return document.querySelector('{c}').toDataURL()")
                            for c in canvases]
        time.sleep(1)
        quiet = pictures()
        fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"10174": {"new_value": "1"}})))
        try:
            level = lambda: float(json_values(self.port, [10252])["10252"]["value"])
            self.assertTrue(e2e_support.wait_until(level, 5, step=0.2), "the test tone does not reach the display")
            b.wait(lambda d: all(now != before for now, before in zip(pictures(), quiet)), timeout=10)
        finally:
            fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({"10174": {"new_value": "0"}})))

    def test_5c_a_new_message_shows_beside_a_repeated_one(self):
        # Eighty refusals whose texts differ only in their numbers make one line,
        # counted; a new message after them still shows, first.
        change = lambda value: fetch(self.port, "/json-1/" + urllib.parse.quote(
            json.dumps({"4648": {"new_value": value}})))
        for i in range(80):
            change(f"x{i}")
        change("abc")
        b = self.browser()
        b.open(self.url("/stream"))
        b.wait(lambda d: d.find_elements(By.ID, "menu11160"))
        b.driver.find_element(By.CSS_SELECTOR, ".errorlog-button").click()
        lines = lambda d: [(m.find_element(By.CSS_SELECTOR, ".errorlog-text").text,
                            m.find_element(By.CSS_SELECTOR, ".errorlog-footer").text)
                           for m in d.find_elements(By.CSS_SELECTOR, ".errorlog-popup .errorlog-message")]
        shown = b.wait(lambda d: [line for line in lines(d) if '"abc" refused' in line[0]] and lines(d), timeout=5)
        texts = [text for text, _ in shown]
        new = [i for i, text in enumerate(texts) if 'Delay "abc" refused' in text]
        repeated = [i for i, text in enumerate(texts) if 'Delay "x79" refused' in text]
        self.assertEqual(len(repeated), 1, shown)
        self.assertIn("80x", shown[repeated[0]][1])
        self.assertLess(new[0], repeated[0], "newest first")
        self.assertFalse([text for text, _ in shown if 'Delay "x78" refused' in text])
        self.assertEqual(b.errors(), [])

    def test_6_server_stopped_shows_the_overlay_and_reloads_when_back(self):
        b = self.browser()
        b.open(self.url("/stream"))
        b.driver.execute_script("window.__notReloaded = true")
        self.program.stop()
        b.wait(lambda d: "Connection Lost" in b.text(), timeout=10)
        self.assertIn("Server unreachable", b.text())
        b.wait(lambda d: re.search(r"Attempting to reconnect in [1-5]\.\.\.", b.text()), timeout=20)
        type(self).program = Program(self.tmp.name, self.port, self.udp_port, self.jack)
        b.wait(lambda d: not d.execute_script("return window.__notReloaded === true"), timeout=25)
        b.wait(lambda d: d.find_elements(By.ID, "menu11160"))
        self.assertNotIn("Connection Lost", b.text())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
