# SPDX-License-Identifier: MIT
"""Runs inside "relka-sim run" (line /dev/relka, the lab file
tests/relkad/lab.toml in RELKA_LAB, relkad in RELKAD): relkad's web page in
Debian's headless Chromium, driven with Selenium the way a person would:

    browser_scenario.py

rack1 (box 1): On for web1 (outlet 3); Off, the confirmation refused
(nothing sent); Off, confirmed; with the keyboard (Tab to "On outlet 2 of
rack1", Enter), then Tab, Enter and the confirmation for its Off.
rack2 (box 2): relkactl switches outlet 5 on from outside the page, which
shows it by itself within a few seconds; then the page's Cycle for it,
confirmed (rack2 pauses 1 s); then relkactl forgets rack2's state and,
with the page's reading of the lab stopped, its All on (confirmed) shows
the whole box on and its time of change from relkad's answer alone. After each switch the page's cell
state-BOX-N says the new state. No request of the page goes to another
host. Then a second relkad, with a token, on the page opened as
http://lab:TOKEN@127.0.0.1:PORT/: On for web1 again. Then a third, with
a users file where alice may switch web1 alone, opened as alice: the page
says who she is, greys out every other outlet (their buttons disabled),
leases web1 to her and ends the lease, and switches web1 off. What the
boxes received is checked afterwards from relka-sim's report
(check_relkad.py browser)."""

import hashlib

import json
import os
import re
import shutil
import tempfile
import time
import secrets
import urllib.parse

import relkad_support as rs
from relkad_support import check, say

try:
    from selenium import webdriver
    from selenium.common.exceptions import (StaleElementReferenceException,
                                            TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:
    raise SystemExit(f"scenario: {rs.DEBIAN_PYTHON} cannot import selenium "
                     f"({missing}): install Debian's python3-selenium")

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
REFRESH_LIMIT = 8.0  # the page reads the lab every 2 s


def browser_options(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--no-proxy-server",
                     "--disable-extensions", "--window-size=1000,900",
                     # No name resolves: a request for an outside asset
                     # fails here instead of leaving the machine.
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                     f"--user-data-dir={profile}"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses root else
    # Every request the browser makes, from its DevTools events.
    options.set_capability("goog:loggingPrefs",
                           {"performance": "ALL", "browser": "ALL"})
    # A confirm() stays open until the scenario answers it.
    options.set_capability("unhandledPromptBehavior", "ignore")
    return options


class Page:
    def __init__(self, driver, base):
        self.driver = driver
        self.base = base

    def cell(self, box, outlet):
        return self.driver.execute_script(
            "const c = document.getElementById(arguments[0]);"
            "return c ? c.textContent : null;", f"state-{box}-{outlet}")

    def wait_cell(self, box, outlet, text, limit=REFRESH_LIMIT):
        """Seconds until the cell says text; fails after limit."""
        start = time.monotonic()
        try:
            WebDriverWait(self.driver, limit, poll_frequency=0.05).until(
                lambda _: self.cell(box, outlet) == text)
        except TimeoutException:
            raise rs.ScenarioError(
                f"the page's state-{box}-{outlet} says "
                f"{self.cell(box, outlet)!r}, not {text!r}, after {limit:g} s")
        return time.monotonic() - start

    def button(self, label):
        return self.driver.find_element(By.CSS_SELECTOR,
                                        f'button[aria-label="{label}"]')

    def click(self, label):
        """Clicks the button with this aria-label. The page rebuilds its
        table every 2 s: a button replaced between finding and clicking is
        found again (a stale element is refused before any click)."""
        for _ in range(10):
            try:
                self.button(label).click()
                return
            except StaleElementReferenceException:
                continue
        raise rs.ScenarioError(f"the button {label!r} kept being replaced")

    def confirm(self, expected, accept):
        dialog = WebDriverWait(self.driver, 10).until(
            expected_conditions.alert_is_present())
        text = dialog.text
        if accept:
            dialog.accept()
        else:
            dialog.dismiss()
        check(text == expected, f"the page asked {text!r} and was "
              f"{'answered OK' if accept else 'refused'}")

    def focused(self):
        return self.driver.execute_script(
            "const e = document.activeElement;"
            "return e && e.getAttribute('aria-label');")

    def keys(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def message(self):
        return self.driver.execute_script(
            "return document.getElementById('message').textContent;")


def check_labels(page):
    """The buttons carry what they do and to which outlet, for a screen
    reader and for scripts."""
    described = page.driver.execute_script(
        "return Array.from(document.querySelectorAll('button')).map(b => "
        "[b.getAttribute('aria-label'), b.dataset.box, b.dataset.outlet, "
        "b.dataset.action, b.textContent]);")
    check(len(described) == 2 * (8 * 3 + 2), f"the page has On, Off and Cycle "
          f"for 8 outlets and All on, All off for 2 boxes: {len(described)} "
          f"buttons")
    on_web1 = [d for d in described if d[0] == "On web1 (outlet 3)"]
    check(on_web1 == [["On web1 (outlet 3)", "rack1", "3", "on", "On"]],
          f"web1's On button is labelled with its name and outlet: {on_web1}")


def switch_on_and_off(page):
    took = time.monotonic()
    page.click("On web1 (outlet 3)")
    page.wait_cell("rack1", 3, "on")
    say(f"On web1: the page says on after {time.monotonic() - took:.2f} s")

    page.click("Off web1 (outlet 3)")
    page.confirm("Switch web1 (outlet 3) off?", accept=False)
    time.sleep(0.3)  # a refused confirm sends nothing; give it a chance to
    check(page.cell("rack1", 3) == "on", "refused: web1 still on")

    took = time.monotonic()
    page.click("Off web1 (outlet 3)")
    page.confirm("Switch web1 (outlet 3) off?", accept=True)
    page.wait_cell("rack1", 3, "off")
    say(f"Off web1: the page says off after {time.monotonic() - took:.2f} s")


def tab_to(page, label, limit=12):
    """Presses Tab until label has the focus; the labels passed on the way."""
    passed = []
    for _ in range(limit):
        page.keys(Keys.TAB)
        passed.append(page.focused())
        if passed[-1] == label:
            return passed
    raise rs.ScenarioError(f"Tab never reached {label!r}: {passed}")


def keyboard_on(page):
    # Start where a person reading the page would: at its heading.
    page.driver.find_element(By.TAG_NAME, "h1").click()
    passed = tab_to(page, "On outlet 2 of rack1")
    check(passed == ["All on rack1", "All off rack1", "On outlet 1 of rack1", "Off outlet 1 of rack1",
                     "Cycle outlet 1 of rack1", "On outlet 2 of rack1"],
          f"Tab goes through the buttons in the page's order: {passed}")
    page.keys(Keys.ENTER)
    page.wait_cell("rack1", 2, "on")
    say("Enter on 'On outlet 2 of rack1': the page says on")


def outside_change(page):
    """relkactl from outside the page; the page shows it by itself. The
    focus stays on the button it was on, across the rebuilt table."""
    took = time.monotonic()
    rs.lab.must_relkactl("-q", "-b", "rack2", "on", "5")
    seconds = page.wait_cell("rack2", 5, "on", limit=REFRESH_LIMIT)
    say(f"relkactl on 5 of rack2: the page shows it after "
        f"{time.monotonic() - took:.2f} s ({seconds:.2f} s of waiting)")
    check(page.focused() == "On outlet 2 of rack1",
          f"the focus survived the page's refresh: {page.focused()!r}")


def keyboard_off(page):
    page.keys(Keys.TAB)
    check(page.focused() == "Off outlet 2 of rack1",
          f"Tab moved on to 'Off outlet 2 of rack1': {page.focused()!r}")
    page.keys(Keys.ENTER)
    page.confirm("Switch outlet 2 of rack1 off?", accept=True)
    page.wait_cell("rack1", 2, "off")
    say("Enter and OK on 'Off outlet 2 of rack1': the page says off")


def cycle(page):
    took = time.monotonic()
    page.click("Cycle outlet 5 of rack2")
    page.confirm("Power-cycle outlet 5 of rack2?", accept=True)
    WebDriverWait(page.driver, 15, poll_frequency=0.05).until(
        lambda _: page.message() == "outlet 5 of rack2: cycled")
    say(f"Cycle outlet 5 of rack2: cycled after {time.monotonic() - took:.2f} s")
    page.wait_cell("rack2", 5, "on")


def all_on_unknown(page):
    """A box whose state is unknown set from the page; its card is redrawn
    from the answer: the page's reads of the lab are held from here on."""
    rs.lab.must_relkactl("-q", "-b", "rack2", "forget")
    page.wait_cell("rack2", 5, "unknown")
    page.driver.execute_script(
        "const own = window.fetch; window.fetch = (url, options) => "
        "String(url).endsWith('/api/v1/lab') ? new Promise(() => {}) "
        ": own(url, options);")
    page.click("All on rack2")
    page.confirm("Switch all outlets of rack2 on?", accept=True)
    took = time.monotonic()
    for outlet in range(1, 9):
        page.wait_cell("rack2", outlet, "on", limit=5)
    when = page.driver.execute_script(
        "return document.getElementById('set-at-rack2').textContent;")
    check(re.fullmatch(r"Last changed \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", when) is not None,
          f"the card shows when rack2 was set: {when!r}")
    say(f"All on rack2 (unknown): the card says on after "
        f"{time.monotonic() - took:.2f} s, with the lab's reads held")


def requests_of(driver):
    """Every URL the browser asked for, from its DevTools events."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def no_other_host(page, relkad):
    """Every request since the last look went to relkad; the browser's own
    pages (chrome://) and inline data never leave it."""
    outside = []
    for url in requests_of(page.driver):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("chrome", "data", "about") and \
                (parts.hostname, parts.port) != (relkad.host, relkad.port):
            outside.append(url)
    check(outside == [], f"the browser sent no request to another host than "
          f"{relkad.host}:{relkad.port}: {outside}")


def only_own_host(page, relkad):
    no_other_host(page, relkad)
    entries = page.driver.execute_script(
        "return performance.getEntriesByType('navigation')"
        ".concat(performance.getEntriesByType('resource')).map(e => e.name);")
    check(entries and all(e.startswith(relkad.base + "/") for e in entries),
          f"the page's own timing entries are all of {relkad.base}: "
          f"{sorted(set(entries))}")
    status, html, headers = relkad.request("GET", "/")
    absolute = re.findall(
        r"""(?i)(?:\b(?:src|href|action|poster|srcset)\s*=\s*["']?\s*"""
        r"""(?:[a-z][a-z0-9+.-]*:)?//[^\s"'>]*|url\(\s*["']?\s*"""
        r"""(?:[a-z][a-z0-9+.-]*:)?//[^)]*|@import|fetch\(\s*["'`]"""
        r"""(?:[a-z][a-z0-9+.-]*:)?//[^"'`]*)""", html)
    check(status == 200 and absolute == [],
          f"the page's source names no asset of another host: {absolute}")
    policy = headers.get("content-security-policy", "")
    check("default-src 'self'" in policy,
          f"the page's Content-Security-Policy keeps it to its own origin: "
          f"{policy!r}")


def console_errors(page):
    errors = [entry["message"] for entry in page.driver.get_log("browser")
              if entry["level"] == "SEVERE" and "favicon.ico" not in
              entry["message"]]
    check(errors == [], f"the page logged no errors: {errors}")


def show_page(driver):
    """What the page said when the scenario failed, for the test's log."""
    try:
        text = driver.execute_script("return document.body.innerText;")
    except Exception as error:  # the browser may be the failure
        text = f"(cannot read the page: {error})"
    print("--- the page's text ---\n" + str(text)[:3000] +
          "\n--- end of the page's text ---", flush=True)


def drive(page, relkad):
    page.driver.set_page_load_timeout(20)
    page.driver.get(relkad.base + "/")
    check(page.driver.title == "relkad",
          f"the page's title: {page.driver.title!r}")
    page.wait_cell("rack1", 3, "off")
    page.wait_cell("rack2", 5, "off")
    check_labels(page)
    switch_on_and_off(page)
    keyboard_on(page)
    outside_change(page)
    keyboard_off(page)
    cycle(page)
    all_on_unknown(page)
    only_own_host(page, relkad)
    console_errors(page)


def with_token(page, relkad, token):
    """relkad with a token: the page opened with the token in its address
    (as for labgrid) reads the lab and switches with the credentials the
    browser keeps for the site."""
    page.driver.get(f"http://lab:{token}@{relkad.host}:{relkad.port}/")
    page.wait_cell("rack1", 3, "off")
    took = time.monotonic()
    page.click("On web1 (outlet 3)")
    page.wait_cell("rack1", 3, "on")
    say(f"with a token, On web1: the page says on after "
        f"{time.monotonic() - took:.2f} s")
    check(page.message() == "web1 (outlet 3): on",
          f"the page says what it did: {page.message()!r}")
    no_other_host(page, relkad)
    status, _, _ = relkad.request("GET", "/")
    check(status == 401, f"the page itself needs the token: {status}")


def write_users(folder, token):
    """A users file (mode 0600) where alice, with this token, may switch
    web1 alone."""
    path = os.path.join(folder, "users.toml")
    digest = hashlib.sha256(token.encode()).hexdigest()
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(f'[alice]\ntoken_sha256 = "{digest}"\nmay = ["web1"]\n')
    return path


def as_user(page, relkad, token):
    """The page as alice, who may switch web1 and nothing else."""
    page.driver.get(f"http://alice:{token}@{relkad.host}:{relkad.port}/")
    page.wait_cell("rack1", 3, "on")
    who = page.driver.execute_script(
        "return document.getElementById('user').textContent;")
    check(who.startswith("You are alice"), f"the page says who she is: {who!r}")
    disabled = page.driver.execute_script(
        "return Array.from(document.querySelectorAll('button'))"
        ".filter(b => b.disabled).map(b => b.getAttribute('aria-label'));")
    check(len(disabled) == 15 * 3 + 2 * 2 and
          not any("web1" in d for d in disabled),
          f"On, Off and Cycle of the 15 other outlets and All on, All off of "
          f"both boxes are disabled, web1's are not: {len(disabled)} disabled")
    greyed = page.driver.execute_script(
        "return document.querySelectorAll('tr.greyed').length;")
    check(greyed == 15, f"the 15 rows she may not switch are greyed: {greyed}")
    def lease():
        return page.driver.execute_script(
            "return document.getElementById('lease-rack1-3').textContent;")

    page.click("Lease 1 h web1 (outlet 3)")
    WebDriverWait(page.driver, REFRESH_LIMIT, poll_frequency=0.05).until(
        lambda _: lease().startswith("leased to alice until "))
    page.click("End lease web1 (outlet 3)")
    WebDriverWait(page.driver, REFRESH_LIMIT, poll_frequency=0.05).until(
        lambda _: lease() == "")
    say("as alice: the lease of web1 shown, then ended")
    page.click("Off web1 (outlet 3)")
    page.confirm("Switch web1 (outlet 3) off?", accept=True)
    page.wait_cell("rack1", 3, "off")
    no_other_host(page, relkad)


def main():
    start = time.monotonic()
    rs.lab.must_relkactl("-q", "-b", "rack1", "set", "0")
    rs.lab.must_relkactl("-q", "-b", "rack2", "set", "0")
    profile = tempfile.mkdtemp(prefix="relkad-chromium.")
    driver_log = os.path.join(profile, "chromedriver.log")
    token_file, token = rs.write_token(profile)
    alice_token = secrets.token_hex(16)
    users_file = write_users(profile, alice_token)
    failed = True
    try:
        with rs.running_relkad() as relkad, \
                rs.running_relkad(arguments=[f"--token-file={token_file}"]) \
                as guarded, \
                rs.running_relkad(arguments=[f"--users={users_file}"]) \
                as shared:
            service = Service(executable_path=CHROMEDRIVER,
                              log_path=driver_log,
                              env=rs.plain_environment())
            launched = time.monotonic()
            driver = webdriver.Chrome(service=service,
                                      options=browser_options(profile))
            # The browser goes first, then relkad.
            try:
                say(f"Chromium started in {time.monotonic() - launched:.2f} s")
                page = Page(driver, relkad.base)
                drive(page, relkad)
                with_token(page, guarded, token)
                as_user(page, shared, alice_token)
            except Exception:
                show_page(driver)
                raise
            finally:
                driver.quit()
            failed = False
    finally:
        if failed and os.path.exists(driver_log):
            with open(driver_log, encoding="utf-8", errors="replace") as log:
                tail = log.read()[-4000:]
            print("--- the end of chromedriver's log ---\n" + tail +
                  "--- end of chromedriver's log ---", flush=True)
        shutil.rmtree(profile, ignore_errors=True)
    rs.lab.must_relkactl("-b", "rack1", "status")
    say(f"the browser scenario took {time.monotonic() - start:.1f} s")


if __name__ == "__main__":
    rs.run_scenario(main)
