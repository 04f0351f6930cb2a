#!/usr/bin/env python3
"""The classic (frames) interface in a real browser, headless Chromium driven
by Selenium, against the running program: every settings page loads without
a console error and without a record the page cannot read, every text shows
whole at common window sizes, a switch flipped in one page reaches the
decoder and a second page, a dragged slider is saved at shutdown, a page
reached by an alias name says that it is read only and changes nothing, the
page falls back to HTTP when WebSockets fail, a session taken over by newer
ones ends in a reload, and the receiver display follows a stream.

Run with the program's path as the first argument."""
import glob
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
from chromium import Chromium  # noqa: E402
from e2e_support import (NAME_AT_LIMIT, TEXT_NAMES, JackServer, Program, TemporaryProgram, fetch, free_port,  # noqa: E402
                         json_values, listening, settings_text, stop_process, wait_until)
PROGRAM = None

FM_GROUP = 10191        # "FM Output": the test-tone switch 10174 and its frequency 10176
DECODER_GROUP = 11030   # the stream decoder: the delay 4648 and the receiver display 11159
SWITCH = 10174
FREQUENCY = 10176
DELAY = 4648
BACKUP_FILE = 4649      # a text of at most 260 bytes, on the stream decoder's page
STREAM_PORT = 4647      # a port field of five digits there
RECEIVER = 11159
WEB_GROUP = 10184       # "Web interface": its port 525 and white list 4121
DEMODULATED_GROUP = 11495  # "Demodulated Output": the longest label of the menu
SECURITY_GROUP = 11792  # the stream key: a new password (11284) and a new key (11286)
GPS_GROUP = 11796       # the GPS status read-outs, the longest "... seconds remaining (estimated)"
NEW_PASSWORD = 11284
NEW_HASH = 11286
WEB_SWITCH = 524        # "Enable web interface"
WEB_PORT = 525
WHITE_LIST = 4121
CARD = 9048             # the FM output's sound card, a choice on the FM output page
# A choice that names no card is kept and shown as "not detected": its text must stay text.
HOSTILE_CHOICE = "</select><img src=x onerror=document.title='injected'>"
# A name of the decoder that is neither an address nor its own host name, as a DNS alias gives it.
ALIAS = "quendrix-alias.example"
READ_ONLY_LINE = "read only: open by IP address or host name to change settings"
# Counts the WebSockets a page opens.
COUNT_SOCKETS = """
window.__sockets = 0;
const NativeSocket = window.WebSocket;
window.WebSocket = function (...a) { window.__sockets++; return new NativeSocket(...a); };
window.WebSocket.OPEN = NativeSocket.OPEN;
"""


class Decoder(TemporaryProgram):
    """The program in a temporary home folder of its own; without a JACK
    server it plays to a sound card that is missing."""

    def __init__(self, jack=None):
        port = free_port(socket.SOCK_STREAM)
        self.udp = free_port(socket.SOCK_DGRAM)
        super().__init__(PROGRAM, port, settings_text(port, self.udp, card=None if jack else "Missing card"),
                         jack.env({}) if jack else None)

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=10) as reply:
            return reply.read()

    def raw(self, path):
        """The whole answer to one GET, header included."""
        return fetch(self.port, path)

    def record(self, pid, value_part="", width=0, height=0):
        """The payload words of the parameter's record, through the remote controllers' session -1."""
        reply = self.get(f"/update-1/{pid},0,{width},{height},1{value_part}/")
        words = struct.unpack(f"<{len(reply) // 2}H", reply[:len(reply) // 2 * 2])
        at = 0
        while at + 4 <= len(words):
            length = words[at + 1]
            if words[at + 2] == pid:
                return words[at + 4:at + 3 + length]
            at += length + 4
        return None

    def json_value(self, pid):
        """The value of a parameter as the JSON protocol gives it to remote controllers."""
        text = self.get(f"/json-1/%7B%22{pid}%22%3A%7B%7D%7D").decode("latin-1")
        match = re.search(r'"value": "([^"]*)"', text)
        return match.group(1) if match else None

    def switch_value(self, pid):
        return str(self.record(pid)[4])

    def slider_text(self, pid, value_part=""):
        """The value text of a slider's record ("1.000 sec")."""
        words = self.record(pid, value_part)
        count = words[10]
        text = b"".join(struct.pack(">H", w) for w in words[11:11 + (count + 1) // 2])[:count]
        return text.decode("latin-1")

    def type_into(self, pid, text):
        """A slider value typed as text, as a remote controller sends it."""
        return self.slider_text(pid, ",2" + "".join(f",{ord(c)}" for c in text))

    def new_session(self):
        """A page load elsewhere: a new session (from the frameset), then one request of it."""
        sid = re.search(rb'left/\?(-?\d+)"', self.get("/st")).group(1).decode()
        self.get(f"/update{sid}/")
        return sid


def browser(cdp_setup=None, *extra_args):
    driver = Chromium(*extra_args, window="1400,1000")
    driver.set_page_load_timeout(30)
    if cdp_setup:
        cdp_setup(driver)
    return driver


def in_right_frame(driver, script, *args):
    driver.switch_to.default_content()
    driver.switch_to.frame("right")
    return driver.execute_script(script, *args)


def open_group(driver, decoder, group):
    """The frameset, then a click on the group's entry in the index; returns
    once the settings page has read its first reply."""
    driver.switch_to.default_content()
    if not driver.current_url.endswith("/st"):
        driver.get(decoder.url("/st"))
    driver.switch_to.frame("left")
    link = wait_until(lambda: [a for a in driver.find_elements("tag name", "a")
                               if f"/left/{group}?" in (a.get_attribute("href") or "")], 10)
    assert link, f"no index entry for group {group}"
    link[0].click()
    read = wait_until(lambda: in_right_frame(
        driver, "return typeof korvan !== 'undefined' && location.pathname.indexOf('/right/' + arguments[0]) === 0 "
                "&& korvan.replies > 1;", group), 10)
    assert read, f"the settings page of group {group} read no reply"


# The texts of a settings page that do not show whole: a field's or a choice's text measured in its own font
# wider than the room inside it, and a text that overflows its element or reaches out of its box.
CUT_TEXTS = """
const context = document.createElement('canvas').getContext('2d');
const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 &&
                                                           getComputedStyle(e).visibility !== 'hidden'; };
const cut = [];
for (const e of document.querySelectorAll('input[type=text], select')) {
  if (!shown(e)) continue;
  const s = getComputedStyle(e);
  const text = e.tagName === 'SELECT' ? (e.selectedOptions[0] || {}).text || '' : e.value;
  context.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  const width = context.measureText(text).width;
  if (width > room + 1) cut.push([e.id, text, Math.round(room), Math.round(width)]);
}
for (const e of document.querySelectorAll('div')) {
  const text = e.textContent.trim();
  if (e.children.length || !text || !shown(e)) continue;
  const r = e.getBoundingClientRect(), box = e.closest('div.box, div.box-half');
  if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1 ||
      (box && r.bottom > box.getBoundingClientRect().bottom + 1))
    cut.push([e.id || e.className, text, e.clientWidth, e.scrollWidth, e.clientHeight, e.scrollHeight]);
}
return cut;
"""


def problems(driver):
    """Console errors, and the warnings of records the page could not read."""
    found = []
    for entry in driver.get_log("browser"):
        message = entry["message"]
        if entry["level"] == "SEVERE" or "Reported difference" in message or "wrong size" in message:
            found.append(message)
    return found


class ClassicInterfaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.decoder = Decoder()
        cls.drivers = []

    @classmethod
    def tearDownClass(cls):
        for driver in cls.drivers:
            driver.quit()
        cls.decoder.close()

    def driver(self, cdp_setup=None, *extra_args):
        driver = browser(cdp_setup, *extra_args)
        self.drivers.append(driver)
        return driver

    def test_each_frameset_opens_a_session_of_its_own(self):
        header = (b"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
                  b"must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n")
        self.assertEqual(len(header), 141)
        first, second = self.decoder.raw("/st"), self.decoder.raw("/st")
        ids = [re.findall(rb'(?:left|empty)/\?(\d+)"', page) for page in (first, second)]
        self.assertEqual([len(set(i)) for i in ids], [1, 1])
        self.assertNotEqual(ids[0][0], ids[1][0])
        self.assertTrue(first.startswith(header + b"<html>\n<head>\n"))
        self.assertEqual(first.replace(ids[0][0], b"ID"), second.replace(ids[1][0], b"ID"))
        empty = header + (b'<html><body bgcolor=#000000><table cellpadding=0 cellspacing=0 border=0 width=100% '
                          b'height=100%><tr valign=middle><td align=center><img src="/image/Ordavine.png" '
                          b'width="75%"></td></tr></table></body></html>')
        for path in ("/empty/", "/empty/?12", "/empty/anything"):
            self.assertEqual(self.decoder.raw(path), empty, path)
        # A frameset under an instance prefix keeps it in its frames' relative addresses.
        self.assertIn(b"<FRAMESET", self.decoder.raw("/instance2/st"))

    def test_log_pages_show_the_programs_own_log(self):
        self.assertEqual(self.decoder.raw("/log"), b"HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
        listing = self.decoder.raw("/log/")
        names = re.findall(rb'<a href="(quendrix_[^"]+\.log)">', listing)
        self.assertTrue(names, listing)
        self.assertEqual(names, sorted(names, reverse=True))
        page = self.decoder.raw("/log/" + names[0].decode())
        self.assertIn(b'<font color="#009F00">', page)  # the info lines of the start
        for name in ("../Quendrix_Decoder.ini", "..%2FQuendrix_Decoder.ini", "quendrix/../../Quendrix_Decoder.ini"):
            refused = self.decoder.raw("/log/" + name)
            self.assertIn(b"<b>File not found</b>", refused, name)
            self.assertNotIn(b"Korvan Quendrix Port", refused, name)

    def test_every_settings_page_loads_without_errors(self):
        # A sound card choice made of markup: every page shows it as text and runs nothing of it.
        choose = lambda card: self.decoder.get(
            "/json-1/" + urllib.parse.quote('{"%d":{"new_value":"%s"}}' % (CARD, card)))
        self.addCleanup(choose, self.decoder.json_value(CARD))
        choose(HOSTILE_CHOICE)
        driver = self.driver()
        driver.get(self.decoder.url("/st"))
        driver.switch_to.frame("left")
        # The group entries; the about page's link below them is none.
        groups = wait_until(lambda: [int(m.group(1)) for a in driver.find_elements("tag name", "a")
                                     if (m := re.search(r"/left/(\d+)\?", a.get_attribute("href") or ""))], 10)
        self.assertIn(10178, groups)
        self.assertIn(FM_GROUP, groups)
        self.assertIn(WEB_GROUP, groups)
        for group in groups:
            open_group(driver, self.decoder, group)
            time.sleep(0.3)  # a few more replies
            self.assertEqual(problems(driver), [], f"group {group}")
            if group == FM_GROUP:
                title, texts = in_right_frame(driver, "var s = document.getElementById('slider_' + arguments[0]);"
                                              "return [document.title, s ? Array.from(s.options).map(o => o.text) : []];",
                                              CARD)
                self.assertNotEqual(title, "injected")
                self.assertIn(HOSTILE_CHOICE + " (not detected)", texts)
                self.assertEqual(in_right_frame(driver, "return document.querySelectorAll('img[src=\"x\"]').length;"), 0)
            if group == WEB_GROUP:
                self.check_web_fields(driver)
        driver.switch_to.default_content()
        driver.save_screenshot(os.path.join(tempfile.gettempdir(), "classic-interface.png"))
        # The log pages too: the browser's request for the icon is answered.
        driver.get(self.decoder.url("/log/"))
        wait_until(lambda: "End of list." in driver.find_element("tag name", "body").text, 10)
        self.assertEqual(problems(driver), [], "log list")

    def check_web_fields(self, driver):
        """The web port refuses what is no port, with the reason under the field; once changed, the port says
        that it takes effect at the next start, the white list at the next connection."""
        in_right_frame(driver, "return 0;")
        note = lambda pid: driver.execute_script(
            "var n = document.getElementById('note_' + arguments[0]); return n ? n.textContent : '';", pid)
        port = self.decoder.json_value(WEB_PORT)
        field = driver.find_element("id", f"slider_{WEB_PORT}")
        for text, reason in [("0", "Out of range"), ("70000", "Out of range"), ("80a", "Not a number"), ("", "Empty")]:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys((text or Keys.BACKSPACE) + Keys.TAB)
            self.assertTrue(wait_until(lambda: note(WEB_PORT).startswith(reason + ": "), 2), (text, note(WEB_PORT)))
        time.sleep(0.3)  # a value sent would have been taken by now
        self.assertEqual(self.decoder.json_value(WEB_PORT), port)
        other = str(int(port) + 1 if int(port) < 65535 else int(port) - 1)
        try:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(other + Keys.TAB)
            self.assertTrue(wait_until(lambda: self.decoder.json_value(WEB_PORT) == other, 2))
            self.assertEqual(note(WEB_PORT), "Takes effect at the next start")
            self.assertTrue(driver.find_element("id", f"note_{WEB_PORT}").is_displayed())
        finally:
            self.decoder.get("/json-1/" + urllib.parse.quote('{"%d":{"new_value":"%s"}}' % (WEB_PORT, port)))

        white = self.decoder.json_value(WHITE_LIST)
        field = driver.find_element("id", f"string_{WHITE_LIST}")
        try:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("10.1.2.0/24" + Keys.TAB)
            self.assertTrue(wait_until(lambda: self.decoder.json_value(WHITE_LIST) == "10.1.2.0/24", 2))
            self.assertEqual(note(WHITE_LIST), "Takes effect at the next connection")
            self.assertTrue(driver.find_element("id", f"note_{WHITE_LIST}").is_displayed())
        finally:
            self.decoder.get("/json-1/" + urllib.parse.quote('{"%d":{"new_value":"%s"}}' % (WHITE_LIST, white)))

    def test_pages_wrap_or_widen_what_does_not_fit_at_common_window_sizes(self):
        driver = self.driver()
        for size in ((1280, 800), (1920, 1080)):
            driver.set_window_size(*size)
            driver.switch_to.default_content()
            driver.get(self.decoder.url("/st"))
            driver.switch_to.frame("left")
            # The menu leads to the log files too.
            self.assertTrue(wait_until(lambda: driver.find_elements("css selector", "a[href='/log/']"), 10))
            # The pages with displays and disabled sliders, the one of the longest label, and the one of the longest
            # read-outs (a sub-group of the decoder's).
            for group in (FM_GROUP, DECODER_GROUP, GPS_GROUP, DEMODULATED_GROUP):
                open_group(driver, self.decoder, group)
                with self.subTest(size=size, group=group):
                    driver.switch_to.default_content()
                    driver.switch_to.frame("left")
                    cut = driver.execute_script(
                        "return Array.from(document.querySelectorAll('div')).filter("
                        "d => d.scrollWidth > d.clientWidth + 1).map(d => d.textContent.trim());")
                    self.assertEqual(cut, [])
                    outside = in_right_frame(driver, """
                        const out = [];
                        for (const c of document.querySelectorAll('canvas')) {
                          const r = c.getBoundingClientRect(), box = c.closest('div.box').getBoundingClientRect();
                          if (r.left < box.left || r.right > box.right - 2) out.push([c.id, r.right, box.right]);
                        }
                        const page = document.documentElement;
                        if (page.scrollWidth > page.clientWidth) out.push(['page', page.scrollWidth, page.clientWidth]);
                        return out;""")
                    self.assertEqual(outside, [])
                    self.assertEqual(in_right_frame(driver, CUT_TEXTS), [])
                    # A disabled slider's label stands out from the grey bar under it.
                    halos = in_right_frame(driver, "return Array.from(document.querySelectorAll("
                                                   "'div.disabled div.content-slider-title-text')).map("
                                                   "t => getComputedStyle(t).textShadow);")
                    self.assertNotIn("none", halos)
            driver.switch_to.default_content()
            driver.save_screenshot(os.path.join(tempfile.gettempdir(), f"classic-interface-{size[0]}.png"))

    def test_a_typed_passphrase_is_hidden_and_never_shown_again(self):
        typed = "classic pass words"
        driver = self.driver()
        open_group(driver, self.decoder, DECODER_GROUP)  # the index then lists its sub-groups
        open_group(driver, self.decoder, SECURITY_GROUP)
        in_right_frame(driver, "return 0;")
        field = driver.find_element("id", f"string_{NEW_PASSWORD}")
        self.assertEqual(field.get_attribute("type"), "password")
        self.assertEqual(driver.find_element("id", f"string_{NEW_HASH}").get_attribute("type"), "password")
        field.send_keys(typed + Keys.TAB)
        self.assertTrue(wait_until(lambda: '"set": "1"' in self.decoder.get(
            "/json-1/%7B%22" + str(NEW_PASSWORD) + "%22%3A%7B%7D%7D").decode("latin-1"), 3))
        self.assertEqual(field.get_attribute("placeholder"), "set")
        open_group(driver, self.decoder, SECURITY_GROUP)
        field = driver.find_element("id", f"string_{NEW_PASSWORD}")
        self.assertEqual((field.get_attribute("value"), field.get_attribute("placeholder")), ("", "set"))
        self.assertNotIn(typed, driver.page_source)
        self.assertNotIn(typed.encode(), self.decoder.get(f"/right/{SECURITY_GROUP},1000"))

    def test_a_switch_flipped_in_one_page_reaches_the_decoder_and_another_page(self):
        first, second = self.driver(), self.driver()
        open_group(first, self.decoder, FM_GROUP)
        open_group(second, self.decoder, FM_GROUP)
        before = self.decoder.switch_value(SWITCH)
        self.assertIn(before, ("0", "1"))
        flipped = "1" if before == "0" else "0"
        self.assertEqual(str(in_right_frame(second, "return v[arguments[0]];", SWITCH)), before)

        first.switch_to.default_content()
        first.switch_to.frame("right")
        first.find_element("id", f"button_{SWITCH}_R").click()
        started = time.monotonic()
        self.assertTrue(wait_until(lambda: self.decoder.json_value(SWITCH) == flipped, 2),
                        "the decoder did not take the change")
        self.assertEqual(self.decoder.switch_value(SWITCH), flipped)
        shown = wait_until(lambda: str(in_right_frame(second, "return v[arguments[0]];", SWITCH)) == flipped and
                           in_right_frame(second, "return document.getElementById('button_' + arguments[0] + "
                                                  "'_M').src;", SWITCH), 2)
        self.assertTrue(shown, "the second page did not show the change")
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertIn("web__widget_on" if flipped == "1" else "web__widget_off", shown)
        self.decoder.record(SWITCH, "," + before)
        self.assertEqual(problems(first) + problems(second), [])

    def test_under_an_alias_the_page_reads_says_so_and_changes_nothing(self):
        driver = self.driver(lambda d: d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                                         {"source": COUNT_SOCKETS}),
                             f"--host-resolver-rules=MAP {ALIAS} 127.0.0.1")
        driver.get(f"http://{ALIAS}:{self.decoder.port}/st")
        open_group(driver, self.decoder, FM_GROUP)
        switch, frequency = self.decoder.switch_value(SWITCH), self.decoder.json_value(FREQUENCY)
        shown_frequency = lambda: in_right_frame(
            driver, "return document.getElementById('text_value_' + arguments[0]).textContent;", FREQUENCY)
        frequency_text = shown_frequency()
        line = in_right_frame(driver, "var l = document.querySelectorAll('.read-only-line');"
                                      "return [l.length, l.length ? l[0].textContent : '', "
                                      "l.length ? l[0].getBoundingClientRect().height : 0];")
        self.assertEqual(line[:2], [1, READ_ONLY_LINE])
        self.assertGreater(line[2], 10)
        # A switch flipped and a slider clicked: no box pops up, and the page shows the server's values again.
        driver.find_element("id", f"button_{SWITCH}_R").click()
        slider = driver.find_element("id", f"slider_{FREQUENCY}")
        ActionChains(driver).move_to_element_with_offset(slider, slider.size["width"] // 3, 0).click().perform()
        replies = in_right_frame(driver, "return korvan.replies;")
        self.assertTrue(wait_until(lambda: in_right_frame(driver, "return korvan.replies;") > replies + 5, 5))
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        self.assertEqual((self.decoder.switch_value(SWITCH), self.decoder.json_value(FREQUENCY)), (switch, frequency))
        self.assertEqual(str(in_right_frame(driver, "return v[arguments[0]];", SWITCH)), switch)
        self.assertIn("web__widget_on" if switch == "1" else "web__widget_off", in_right_frame(
            driver, "return document.getElementById('button_' + arguments[0] + '_M').src;", SWITCH))
        self.assertEqual(shown_frequency(), frequency_text)
        # A text typed and entered goes back to the server's.
        open_group(driver, self.decoder, WEB_GROUP)
        white = self.decoder.json_value(WHITE_LIST)
        field = driver.find_element("id", f"string_{WHITE_LIST}")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("10.9.9.9" + Keys.ENTER)
        self.assertTrue(wait_until(lambda: field.get_attribute("value") == white, 3), field.get_attribute("value"))
        self.assertEqual(self.decoder.json_value(WHITE_LIST), white)
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        self.assertEqual(in_right_frame(driver, "return document.querySelectorAll('.read-only-line').length;"), 1)
        # The page polls without trying a WebSocket the server refuses it, and the console stays clean.
        self.assertEqual(in_right_frame(driver, "return window.__sockets;"), 0)
        self.assertEqual(problems(driver), [])

    def test_without_websockets_the_page_polls_by_post(self):
        # Every page of the browser gets a WebSocket that never connects.
        def block_websockets(driver):
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
                window.WebSocket = function () {
                    var socket = this;
                    socket.readyState = 3;
                    setTimeout(function () {
                        if (socket.onerror) socket.onerror(new Event('error'));
                        if (socket.onclose) socket.onclose({ wasClean: false });
                    }, 10);
                };
                window.WebSocket.prototype.close = function () {};
                window.WebSocket.prototype.send = function () {};
                window.WebSocket.OPEN = 1;"""})
        driver = self.driver(block_websockets)
        open_group(driver, self.decoder, FM_GROUP)
        self.assertTrue(in_right_frame(driver, "return korvan.wsFailed;"), "the page did not give up on WebSockets")
        for hertz in ("500", "700"):
            self.decoder.type_into(FREQUENCY, hertz)
            text = wait_until(lambda: hertz in in_right_frame(
                driver, "return document.getElementById('text_value_' + arguments[0]).textContent;", FREQUENCY), 3)
            self.assertTrue(text, f"the page did not show {hertz} Hz")
        self.assertTrue(in_right_frame(driver, "return korvan.wsFailed && !korvan.wsOpen;"))

    def test_a_session_taken_over_by_newer_ones_reloads(self):
        driver = self.driver()
        open_group(driver, self.decoder, FM_GROUP)
        page = in_right_frame(driver, "return GUI_INDEX;")
        # In a tab in the background the page stops polling, like a page nobody looks at.
        original = driver.current_window_handle
        driver.switch_to.new_window("tab")
        # Thirteen newer sessions take every slot. A poll the page had under way as its tab went to the back
        # may still come after the first of them and keep its session among the newest (so does the check,
        # which finds it): then thirteen more take it over.
        refused = []

        def taken_over():
            for _ in range(13):
                self.decoder.new_session()
            try:
                self.decoder.get(f"/objects.js?{page}")
            except urllib.error.HTTPError as e:
                refused.append(e.code)
                return True
            return False
        self.assertTrue(wait_until(taken_over, 10), "newer sessions never took the page's over")
        self.assertEqual(refused, [409])
        driver.switch_to.window(original)

        def alert_text():
            try:
                return driver.switch_to.alert.text
            except NoAlertPresentException:
                return None
        self.assertEqual(wait_until(alert_text, 10), "Your session has expired")
        driver.switch_to.alert.accept()

        # The frameset loads again, with a session of its own for its frames, after that one notice: the
        # frames ask nothing more meanwhile, whose replies would bring it again and start the reload over.
        notices = []

        def index_session():
            try:
                notice = alert_text()
                if notice is not None:
                    notices.append(notice)
                    driver.switch_to.alert.accept()
                    return None
                driver.switch_to.default_content()
                driver.switch_to.frame("left")
                links = driver.find_elements("tag name", "a")
                found = links and re.search(r"\?(-?\d+)$", links[0].get_attribute("href"))
                return found and found.group(1) != page and found.group(1)
            except WebDriverException as e:
                seen.append(f"{type(e).__name__}: {e.msg}")
                # The page the driver looked at went with the reload: take up the window's new page.
                try:
                    driver.switch_to.window(original)
                    driver.switch_to.default_content()
                except WebDriverException as e2:
                    seen.append(f"{type(e2).__name__}: {e2.msg}")
                return None
        seen = []
        self.assertTrue(wait_until(index_session, 10), f"the interface did not load a new session: {seen[-3:]}")
        self.assertEqual(notices, [], "more notices while the frameset loaded again")

    def test_the_receiver_display_follows_a_stream(self):
        driver = self.driver()
        open_group(driver, self.decoder, DECODER_GROUP)
        picture = f"return document.getElementById('{RECEIVER}').toDataURL();"
        time.sleep(0.5)
        before = in_right_frame(driver, picture)
        import test_shell  # the stream writer of the program's own black-box test
        test_shell.send(self.decoder.udp, test_shell.stream_datagrams(count=200))
        if self.decoder.record(RECEIVER, width=20, height=100)[0] == 0:
            self.skipTest("the server sends no receiver picture")
        changed = wait_until(lambda: in_right_frame(driver, picture) != before, 5)
        self.assertTrue(changed, "the receiver display did not change")


class LiveDisplaysTest(unittest.TestCase):
    """The wave and composite displays while the sound card plays the test tone."""

    def test_the_wave_and_composite_displays_draw_the_test_tone(self):
        jack = JackServer()
        decoder = Decoder(jack)
        driver = browser()
        try:
            open_group(driver, decoder, FM_GROUP)
            decoder.record(SWITCH, ",1")
            # A tone spans many rows of a column; silence, or no samples at all, a row or none.
            def tallest_column():
                words = decoder.record(10252, width=40, height=50)
                spans = [words[i + 5] - words[i] for i in range(8, len(words) - 7, 8) if words[i] != 9999]
                return max(spans, default=0) > 3
            if not wait_until(tallest_column, 3, step=0.3):
                self.skipTest("the test tone does not reach the display histories")
            picture = "return document.getElementById(arguments[0]).toDataURL();"
            # The background is light: the tone draws darker, the grid lets the page show through.
            count = ("var c = document.getElementById(arguments[0]); if (!c.width) return 0;"
                     "var d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = 0;"
                     "for (var i = 0; i < d.length; i += 4) if (arguments[1] ? d[i + 2] < 200 : d[i + 3] == 255) n++;"
                     "return n;")
            first = wait_until(lambda: in_right_frame(driver, count, 10252, True) and
                               in_right_frame(driver, picture, 10252), 10)
            self.assertTrue(first, "the wave display drew nothing")
            # A steady tone is a steady picture: another frequency draws another one.
            decoder.type_into(FREQUENCY, "1500")
            self.assertTrue(wait_until(lambda: in_right_frame(driver, picture, 10252) != first, 5),
                            "the wave display stood still")
            self.assertTrue(wait_until(lambda: in_right_frame(driver, count, 10251, False), 5),
                            "the composite display drew nothing")
            self.assertEqual(problems(driver), [])
        finally:
            driver.quit()
            decoder.close()
            jack.stop()


def enter(driver, pid, element_id, text):
    """Replaces the text of a field of the settings page by `text`, typed (a character beyond the BMP, which the
    driver cannot type, goes in as the browser's change event), and leaves the field."""
    in_right_frame(driver, "return 0;")
    field = driver.find_element("id", element_id)
    field.click()
    field.send_keys(Keys.CONTROL, "a")  # the text typed replaces it; clearing the field would send the empty text
    if all(ord(c) < 0x10000 for c in text):
        field.send_keys(text + Keys.TAB)
    else:
        driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))",
                              field, text)


def field_value(driver, element_id):
    return in_right_frame(driver, "var e = document.getElementById(arguments[0]); return e ? e.value : null;",
                          element_id)


def field_note(driver, pid):
    return in_right_frame(driver, "var e = document.getElementById('note_' + arguments[0]);"
                                  "return e ? e.textContent : '';", pid)


class TextsTest(unittest.TestCase):
    def value(self, decoder, pid):
        return json_values(decoder.port, {str(pid): {}})[str(pid)]["value"]

    def test_names_outside_ascii_travel_whole_and_no_limit_cuts_what_was_typed(self):
        decoder = Decoder()
        self.addCleanup(decoder.tmp.cleanup)
        self.addCleanup(decoder.stop)
        driver = browser()
        try:
            open_group(driver, decoder, DECODER_GROUP)
            for name in TEXT_NAMES + [NAME_AT_LIMIT]:
                with self.subTest(name=name):
                    enter(driver, BACKUP_FILE, f"string_{BACKUP_FILE}", name)
                    self.assertTrue(wait_until(lambda: self.value(decoder, BACKUP_FILE) == name, 3))
                    open_group(driver, decoder, DECODER_GROUP)  # the page afresh
                    self.assertTrue(wait_until(lambda: field_value(driver, f"string_{BACKUP_FILE}") == name, 3))
            # Set by another client, the name shows whole in the page.
            json_values(decoder.port, {str(BACKUP_FILE): {"new_value": TEXT_NAMES[1]}})
            self.assertTrue(wait_until(lambda: field_value(driver, f"string_{BACKUP_FILE}") == TEXT_NAMES[1], 3))
            # One byte more than the field holds is refused, whole, with the reason.
            enter(driver, BACKUP_FILE, f"string_{BACKUP_FILE}", NAME_AT_LIMIT + "b")
            self.assertTrue(wait_until(lambda: field_note(driver, BACKUP_FILE) == "Too long: 261 bytes, at most 260 fit",
                                       3))
            time.sleep(0.3)  # a text sent would have been taken by now
            self.assertEqual(self.value(decoder, BACKUP_FILE), TEXT_NAMES[1])

            # Blanks around a port are no part of it; a port too long for its field is refused, not cut.
            new_port = str(free_port(socket.SOCK_DGRAM))
            enter(driver, STREAM_PORT, f"slider_{STREAM_PORT}", "123456")
            self.assertTrue(wait_until(lambda: field_note(driver, STREAM_PORT) ==
                                       "Too long: 6 characters, at most 5 fit", 3))
            enter(driver, STREAM_PORT, f"slider_{STREAM_PORT}", f"  {new_port} ")
            self.assertTrue(wait_until(lambda: self.value(decoder, STREAM_PORT) == new_port, 3))
            self.assertEqual(problems(driver), [])
        finally:
            driver.quit()

        # The settings file holds the name in UTF-8; after a restart the page shows it whole.
        self.assertEqual(decoder.stop(signal.SIGTERM), 0)
        with open(decoder.settings, "rb") as f:
            saved = f.read().decode("utf-8")
        self.assertIn(f"Backup file={TEXT_NAMES[1]}\r\n", saved)
        again = Program(PROGRAM, decoder.tmp.name, decoder.port)
        self.addCleanup(again.stop)
        self.assertEqual(self.value(again, BACKUP_FILE), TEXT_NAMES[1])
        driver = browser()
        try:
            open_group(driver, again, DECODER_GROUP)
            self.assertTrue(wait_until(lambda: field_value(driver, f"string_{BACKUP_FILE}") == TEXT_NAMES[1], 3))
            self.assertEqual(problems(driver), [])
        finally:
            driver.quit()


class SavedAtShutdownTest(unittest.TestCase):
    def test_a_dragged_delay_is_saved_when_the_program_stops(self):
        decoder = Decoder()
        driver = browser()
        try:
            open_group(driver, decoder, DECODER_GROUP)
            before = decoder.slider_text(DELAY).split()[0]
            capture = driver.find_element("id", f"slider_{DELAY}")
            width = capture.size["width"]
            # From the left quarter to the middle: the value follows the pointer.
            ActionChains(driver).move_to_element_with_offset(capture, -width // 4, 0).click_and_hold() \
                .move_by_offset(width // 8, 0).move_by_offset(width // 8, 0).release().perform()
            after = wait_until(lambda: (lambda v: v if v != before else None)(decoder.slider_text(DELAY).split()[0]), 3)
            self.assertTrue(after, "the drag changed nothing")
            self.assertEqual(problems(driver), [])
        finally:
            driver.quit()
        self.assertEqual(decoder.stop(signal.SIGTERM), 0)
        with open(decoder.settings, "rb") as f:
            saved = f.read().decode("latin-1")
        decoder.tmp.cleanup()
        match = re.search(r"^Delay=(.*)\r$", saved, re.M)
        self.assertTrue(match, saved)
        self.assertAlmostEqual(float(match.group(1)), float(after), places=3)
        self.assertNotAlmostEqual(float(match.group(1)), float(before), places=3)

    def test_the_web_interface_switched_off_says_when_and_the_next_start_serves_nothing(self):
        decoder = Decoder()
        driver = browser()
        try:
            open_group(driver, decoder, WEB_GROUP)
            self.assertEqual(decoder.json_value(WEB_SWITCH), "1")
            in_right_frame(driver, "return 0;")
            driver.find_element("id", f"button_{WEB_SWITCH}_R").click()
            self.assertTrue(wait_until(lambda: decoder.json_value(WEB_SWITCH) == "0", 2),
                            "the decoder did not take the change")
            note = driver.find_element("id", f"note_{WEB_SWITCH}")
            self.assertEqual(note.text, "Takes effect at the next start: the web interface is then off")
            self.assertTrue(note.is_displayed())
            self.assertEqual(in_right_frame(driver, CUT_TEXTS), [])
            driver.save_screenshot(os.path.join(tempfile.gettempdir(), "classic-web-switched-off.png"))
            # Until then it still serves.
            self.assertTrue(listening(decoder.port))
            self.assertEqual(problems(driver), [])
        finally:
            driver.quit()
        self.assertEqual(decoder.stop(signal.SIGTERM), 0)
        log_files = os.path.join(decoder.tmp.name, "Quendrix_Decoder.log", "quendrix_*.log")
        again = subprocess.Popen([PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=decoder.tmp.name))
        try:
            def said_off():
                for path in glob.glob(log_files):
                    with open(path, encoding="latin-1") as f:
                        if " warning: Web interface off: it is switched off in the settings file " in f.read():
                            return True
                return False
            self.assertTrue(wait_until(said_off, 20), "the next start did not say the web interface is off")
            self.assertFalse(listening(decoder.port))
        finally:
            stop_process(again)
            decoder.tmp.cleanup()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
