#!/usr/bin/env python3
"""Editing in both browser interfaces, in headless Chromium against the running
program: a slider of the modern page dragged slowly or fast stands where the
pointer is, and the decoder takes that value; a text typed in a field waits
while the window shows another tab and goes out only once the operator, back,
confirms it, and a text left in a field whose page is left is dropped, so a
second client's later change stands; one click on a button that acts on a
typed password or key sends the text and acts on it.

Run with the program's path as the first argument."""
import json
import os
import socket
import sys
import time
import unittest
import urllib.parse

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium  # noqa: E402
from e2e_support import TemporaryProgram, fetch, free_port, settings_text, wait_until  # noqa: E402

PROGRAM = None
DELAY = 4648            # the stream page's delay, 0.022 to 9 s
STREAM_PORT = 4647
VOLUME = 153            # the FM output's volume, at 0 dB (the right end) to begin with
NEW_PASSWORD, PASSWORD_TO_HASH = 11284, 11285
NEW_KEY, ACTIVATE_KEY = 11286, 11287
ACTIVE_KEY = 5350
DECODER_GROUP = 11030   # the classic page of the stream decoder, with the stream port
FM_GROUP = 10191
SECURITY_GROUP = 11792
TYPED_KEY = "00112233445566778899aabbccddeeff"

# The last place the pointer went to, as the page saw it.
POINTER_WATCH = "document.addEventListener('mousemove', (e) => { window.__pointerX = e.clientX; }, true);"


def browser():
    driver = Chromium()
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": POINTER_WATCH})
    return driver


def wait(driver, condition, timeout=10):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition())


def away_in_another_tab(driver, seconds=1.0):
    """Another tab in front for a while, then this one again."""
    original = driver.current_window_handle
    driver.switch_to.new_window("tab")
    time.sleep(seconds)
    driver.close()
    driver.switch_to.window(original)


def key_button_cases():
    """Each key button with its field, the text typed there and the stream key it must make."""
    return [(NEW_PASSWORD, PASSWORD_TO_HASH, "test", DECODER.key_from("test")),
            (NEW_KEY, ACTIVATE_KEY, TYPED_KEY, TYPED_KEY)]


class Decoder(TemporaryProgram):
    def __init__(self):
        port = free_port(socket.SOCK_STREAM)
        super().__init__(PROGRAM, port, settings_text(port, free_port(socket.SOCK_DGRAM), card="Missing card"))

    def item(self, pid):
        """A parameter as the JSON protocol gives it to remote controllers."""
        reply = fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({str(pid): {}})))
        return json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("latin-1"))[str(pid)]

    def value(self, pid):
        return self.item(pid)["value"]

    def change(self, pid, value=None):
        """A change a second client makes, through the JSON protocol (a button pressed without a value)."""
        item = {} if value is None else {"new_value": value}
        fetch(self.port, "/json-1/" + urllib.parse.quote(json.dumps({str(pid): item})))

    def values_seen(self, pid, seconds):
        """The values of `pid` over a rest of `seconds`."""
        seen = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            seen.add(self.value(pid))
            time.sleep(0.1)
        return seen

    def key_from(self, password):
        self.change(NEW_PASSWORD, password)
        self.change(PASSWORD_TO_HASH)
        return self.value(ACTIVE_KEY)

    def other_key(self):
        """Another active key, and neither a password nor a key typed: both buttons disabled."""
        self.key_from("other")
        self.change(NEW_KEY, "")
        assert self.value(ACTIVE_KEY) != TYPED_KEY
        assert [self.item(b)["enabled"] for b in (PASSWORD_TO_HASH, ACTIVATE_KEY)] == ["0", "0"]


def setUpModule():
    global DECODER
    DECODER = Decoder()


def tearDownModule():
    DECODER.close()


class ModernPageTest(unittest.TestCase):
    def setUp(self):
        self.driver = browser()
        self.addCleanup(self.driver.quit)

    def open(self, path, ready_name):
        self.driver.get(DECODER.url(path))
        wait(self.driver, lambda: self.driver.find_elements(By.NAME, ready_name))
        # The page has read its first replies.
        time.sleep(0.3)

    def nav(self, title):
        links = [a for a in self.driver.find_elements(By.CSS_SELECTOR, "#qiv-navbar .nav-link")
                 if a.text.strip().upper() == title]
        links[0].click()

    def slider(self, pid):
        """The slider's geometry and state: handle centre, one drag step in pixels, whether the server's value
        is shown (no change of the page pending)."""
        return self.driver.execute_script("""
            const w = WIDGET[arguments[0]], box = document.getElementById('widget' + arguments[0]);
            const track = box.querySelector('.slider-track').getBoundingClientRect();
            const handle = box.querySelector('.slider-handle').getBoundingClientRect();
            return { centre: handle.left + handle.width / 2, settled: !(w.dirty > 0),
                     step: w.steps_normal_drag / w.number_slider_pos * (track.width - handle.width),
                     position: Math.round(w.value * w.number_slider_pos), server: w.current_slider_pos };""", pid)

    def test_a_dragged_slider_stands_where_the_pointer_is(self):
        # Slow drags of 1 and 2 pixels an event, one event a frame or so, and a fast one.
        cases = [("/stream", DELAY, [2] * 20), ("/stream", DELAY, [-1] * 10), ("/stream", DELAY, [60]),
                 ("/soundcards", VOLUME, [-1] * 10), ("/soundcards", VOLUME, [-2] * 20)]
        shown = None
        for path, pid, moves in cases:
            with self.subTest(pid=pid, moves=f"{len(moves)} x {moves[0]} px"):
                if path != shown:
                    self.open(path, f"widget{pid}")
                    shown = path
                wait(self.driver, lambda: self.slider(pid)["settled"])
                handle = self.driver.find_element(By.CSS_SELECTOR, f"#widget{pid} .slider-handle")
                actions = ActionChains(self.driver, duration=0).move_to_element(handle).click_and_hold()
                for dx in moves:
                    actions.move_by_offset(dx, 0).pause(0.05)
                actions.perform()
                pointer = self.driver.execute_script("return window.__pointerX")
                time.sleep(0.2)   # the last move is handled at the next frame
                held = self.slider(pid)
                ActionChains(self.driver, duration=0).release().perform()
                wait(self.driver, lambda: self.slider(pid)["settled"])
                time.sleep(0.3)   # replies go on: the handle stays
                after = self.slider(pid)
                for state in (held, after):
                    self.assertLessEqual(abs(state["centre"] - pointer), state["step"] + 1, state)
                # The decoder holds the position the drag sent.
                self.assertEqual(after["server"], held["position"])

    def test_a_draft_waits_while_away_and_is_dropped_when_its_page_is_left(self):
        driver = self.driver
        self.open("/stream", f"widget{STREAM_PORT}")
        # In another tab for a while: the typed port stays in the field and goes nowhere until Enter.
        old_port = DECODER.value(STREAM_PORT)
        new_port = str(free_port(socket.SOCK_DGRAM))
        field = driver.find_element(By.NAME, f"widget{STREAM_PORT}")
        field.click()   # selects the text, so typing replaces it
        field.send_keys(new_port)
        away_in_another_tab(driver)
        self.assertEqual(DECODER.values_seen(STREAM_PORT, 1.0), {old_port})
        self.assertEqual(field.get_attribute("value"), new_port)
        field.send_keys(Keys.ENTER)
        self.assertTrue(wait_until(lambda: DECODER.value(STREAM_PORT) == new_port, 3))

        # A draft, another tab, then another page, where a second client's change comes: back on the page the
        # field shows that change, and the draft never goes out.
        delay = lambda: driver.find_element(By.CSS_SELECTOR, f".widget-value input[name=widget{DELAY}]")
        port = lambda: driver.find_element(By.NAME, f"widget{STREAM_PORT}")
        for find, pid, draft, other, shown in [(delay, DELAY, "2.25", "5", "5.000 sec"),
                                               (port, STREAM_PORT, "491", None, None)]:
            with self.subTest(pid=pid):
                other = other or str(free_port(socket.SOCK_DGRAM))
                shown = shown or other
                find().click()
                find().send_keys(draft)
                away_in_another_tab(driver, 0.5)
                self.nav("SECURITY")
                wait(driver, lambda: driver.find_elements(By.NAME, f"widget{NEW_PASSWORD}"))
                DECODER.change(pid, other)
                expected = DECODER.value(pid)
                self.nav("STREAM")
                wait(driver, lambda: find().get_attribute("value") == shown, 3)
                self.assertEqual(DECODER.values_seen(pid, 1.0), {expected})
                self.assertEqual(find().get_attribute("value"), shown)

    def test_one_click_on_a_button_sends_its_fields_text_and_acts(self):
        for field_id, button_id, text, key in key_button_cases():
            with self.subTest(button=button_id):
                DECODER.other_key()
                self.open("/security", f"widget{field_id}")
                field = self.driver.find_element(By.NAME, f"widget{field_id}")
                field.click()
                field.send_keys(text)
                self.driver.find_element(By.NAME, f"widget{button_id}").click()
                self.assertTrue(wait_until(lambda: DECODER.value(ACTIVE_KEY) == key, 3), button_id)


class ClassicPageTest(unittest.TestCase):
    def setUp(self):
        self.driver = browser()
        self.addCleanup(self.driver.quit)

    def right(self):
        self.driver.switch_to.default_content()
        self.driver.switch_to.frame("right")

    def open_group(self, group):
        """A click on the group's entry in the index; returns in the settings frame once it has read replies."""
        driver = self.driver
        driver.switch_to.default_content()
        if not driver.current_url.endswith("/st"):
            driver.get(DECODER.url("/st"))
        driver.switch_to.frame("left")
        link = wait_until(lambda: [a for a in driver.find_elements(By.TAG_NAME, "a")
                                   if f"/left/{group}?" in (a.get_attribute("href") or "")], 10)
        self.assertTrue(link, group)
        link[0].click()
        self.right()
        wait(driver, lambda: driver.execute_script(
            "return typeof korvan !== 'undefined' && location.pathname.indexOf('/right/' + arguments[0]) === 0 "
            "&& korvan.replies > 1;", group))

    def test_a_draft_waits_while_away_and_is_dropped_when_its_page_is_left(self):
        driver = self.driver
        self.open_group(DECODER_GROUP)
        field = lambda: driver.find_element(By.ID, f"slider_{STREAM_PORT}")
        old_port = DECODER.value(STREAM_PORT)
        new_port = str(free_port(socket.SOCK_DGRAM))
        field().send_keys(Keys.CONTROL, "a")
        field().send_keys(new_port)
        away_in_another_tab(driver)
        self.right()
        self.assertEqual(DECODER.values_seen(STREAM_PORT, 1.0), {old_port})
        self.assertEqual(field().get_attribute("value"), new_port)
        field().send_keys(Keys.ENTER)
        self.assertTrue(wait_until(lambda: DECODER.value(STREAM_PORT) == new_port, 3))

        # A draft, another tab, then another page, where a second client's change comes.
        field().send_keys(Keys.CONTROL, "a")
        field().send_keys("491")
        away_in_another_tab(driver, 0.5)
        self.open_group(FM_GROUP)
        other = str(free_port(socket.SOCK_DGRAM))
        DECODER.change(STREAM_PORT, other)
        self.open_group(DECODER_GROUP)
        self.assertEqual(DECODER.values_seen(STREAM_PORT, 1.0), {other})
        self.assertEqual(field().get_attribute("value"), other)

    def test_one_click_on_a_button_sends_its_fields_text_and_acts(self):
        for field_id, button_id, text, key in key_button_cases():
            with self.subTest(button=button_id):
                DECODER.other_key()
                self.open_group(DECODER_GROUP)   # the index then lists its sub-groups
                self.open_group(SECURITY_GROUP)
                self.driver.find_element(By.ID, f"string_{field_id}").send_keys(text)
                # The button's caption lies over its pictures and takes the click.
                button = self.driver.find_element(By.ID, f"button_{button_id}_M")
                ActionChains(self.driver).move_to_element(button).click().perform()
                self.assertTrue(wait_until(lambda: DECODER.value(ACTIVE_KEY) == key, 3), button_id)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
