#!/usr/bin/python3
"""Headless Chromium under chromedriver for the web tests, with a profile
folder of its own that goes when it quits, and the page's console kept
(get_log("browser"))."""
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


class Chromium(webdriver.Chrome):
    def __init__(self, *extra_args, window="1280,1000"):
        self.profile = tempfile.mkdtemp(prefix="qx-chromium-")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--disable-background-networking", f"--window-size={window}",
                         f"--user-data-dir={self.profile}") + extra_args:
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            super().__init__(service=Service("/usr/bin/chromedriver"), options=options)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def quit(self):
        try:
            super().quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
