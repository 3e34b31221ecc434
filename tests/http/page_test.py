#!/usr/bin/env python3
"""The gateway's page in a real browser: headless Chromium, driven through its
WebDriver, loads the page of a running `kovrin-gw demo --http`, waits for live
values, checks the cards and the overview against the gateway's own API and
the demo's known phase A voltage, waits for the demo's alarm and for the
energy bars, takes a screenshot, then checks the page at a phone's width, the
plot's gaps and a stale meter's card.

Usage: page_test.py --gw PATH --out DIR [--skip REASON]; the screenshot is
DIR/page.png.
Exit status 77: skipped (no browser, or a cross-built runner)."""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
OVER_VOLTAGE = "110200010010"
RAISED_UA = "241.50"  # the demo pins phase A at 241.5 V to raise the alarm


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


def wait_until(what, fn, polls, pause=0.25):
    for _ in range(polls):
        v = fn()
        if v:
            return v
        time.sleep(pause)
    raise AssertionError("timed out waiting for " + what)


def browser(user_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--window-size=1200,760", "--user-data-dir=" + user_dir):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--skip")
    args = ap.parse_args()
    if args.skip:
        skip(args.skip)
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        skip("chromium or chromedriver not installed")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium not installed")

    os.makedirs(args.out, exist_ok=True)
    port = free_port()
    base = "http://127.0.0.1:%d/" % port
    log_path = os.path.join(args.out, "demo.log")
    log = open(log_path, "w")
    demo = subprocess.Popen([args.gw, "demo", "--http", "127.0.0.1:%d" % port],
                            stdout=log, stderr=subprocess.STDOUT)
    user_dir = tempfile.mkdtemp(prefix="kovrin-browser-")
    driver = None
    try:
        def said():
            with open(log_path) as f:
                return f.read()
        wait_until("the page's address", lambda: base in said() or demo.poll() is not None, 80)
        assert base in said(), "the demo did not print its page's address: " + said()
        wait_until("a first cycle", lambda: get_json(base + "api/meters")["meters"][0]["cycles"] > 0, 40)

        driver = browser(user_dir)
        driver.get(base)
        card = '.card[data-device="1"]'

        def cell(key):
            found = driver.find_elements("css selector", card + ' [data-key="%s"] .n' % key)
            return found[0].text if found else ""

        # Live values: the cards fill from the event stream.
        wait_until("live values", lambda: re.match(r"^\d+\.\d\d$", cell("ua_v")), 40)
        assert driver.find_element("id", "link").text == "live"

        # The cards show what the gateway reports (values move each cycle:
        # compare at a moment when both sides show the same report).
        fields = {f["key"]: f for f in get_json(base + "api/meters")["fields"]}

        def same_as_api():
            m = get_json(base + "api/meters")["meters"][0]
            shown = {k: cell(k) for k in ("ua_v", "ub_v", "uc_v", "ia_a", "ib_a", "ic_a",
                                          "p_total_kw", "pf_total", "f_hz", "ep_total_kwh")}
            want = {k: "%.*f" % (fields[k]["decimals"], m["values"][k]) for k in shown}
            return shown == want
        wait_until("cards equal to the API", same_as_api, 20, 0.1)

        # A named meter's card is headed by its name, its id and location beside it.
        named = get_json(base + "api/meters")["meters"][0]
        assert named["name"] and named["location"], "the demo's meter has no name: %s" % named
        top = driver.find_element("css selector", card + " .top")
        assert top.find_element("css selector", "h2").text == named["name"], top.text
        assert top.find_element("css selector", ".location").text == named["location"], top.text
        assert top.find_element("css selector", ".id").text == "meter 1", top.text

        # The report's time padded as a person reads it; the plug-in writes
        # it unpadded (2027-1-4 9:5:3), and the API keeps the plug-in's text.
        meta = driver.find_element("css selector", card + " .meta").text
        shown = re.search(r"report of (\S+ \S+)", meta)
        assert shown and re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", shown.group(1)), meta

        # The demo raises the over-voltage alarm every few cycles: it must
        # show within two cycles of being raised.
        alarm_css = card + ' .alarms li.alarm[data-signal="%s"]' % OVER_VOLTAGE
        # One snapshot of the card: the page redraws it on every event, so
        # elements found in separate calls may already be gone.
        def alarm_snapshot():
            return driver.execute_script(
                "const card = document.querySelector(arguments[0]);"
                "const a = card && card.querySelector(arguments[1]);"
                "if (!a) return null;"
                "const ua = card.querySelector('[data-key=\"ua_v\"] .n');"
                "return {raised: +a.dataset.cycle, shown: +card.dataset.cycles,"
                " ua: ua ? ua.textContent : '', alarmed: card.classList.contains('has-alarm')};",
                card, alarm_css)
        snap = wait_until("the raised alarm", alarm_snapshot, 80)
        assert snap["shown"] - snap["raised"] <= 2, \
            "alarm of cycle %d shown at cycle %d" % (snap["raised"], snap["shown"])
        assert snap["ua"] == RAISED_UA, "phase A shows %s during the alarm" % snap["ua"]
        assert snap["alarmed"], "the card of a meter in alarm is not marked"

        # The plot holds points and has drawn something.
        points = driver.execute_script(
            "const c = document.querySelector(arguments[0] + ' canvas');"
            "const ch = Chart.getChart(c); if (!ch) return -1;"
            "return ch.data.datasets.reduce((n, d) => n + d.data.length, 0);", card)
        assert points > 0, "empty plot (%s points)" % points
        inked = driver.execute_script(
            "const c = document.querySelector(arguments[0] + ' canvas');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;", card)
        assert inked > 1000, "blank plot"

        # The energy bars: today's from the demo's own counters, drawn.
        def energy_bars():
            return driver.execute_script(
                "const c = document.querySelector(arguments[0] + ' .energy canvas');"
                "const ch = c && Chart.getChart(c); if (!ch) return null;"
                "const v = ch.data.datasets[0].data.filter((x) => x !== null);"
                "return v.length && v[v.length - 1] > 0 ? v : null;", card)
        bars = wait_until("energy bars", energy_bars, 80)
        assert int(driver.find_element("css selector", card + " .energy").get_attribute(
            "data-bars")) == len(bars)
        energy_inked = driver.execute_script(
            "const c = document.querySelector(arguments[0] + ' .energy canvas');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;", card)
        assert energy_inked > 500, "blank energy bars"
        api = get_json(base + "api/meters/1/energy?period=day")
        assert len(api["periods"]) == 31 and api["periods"][-1]["ep_total_kwh"] is not None

        # The overview: a row per meter with the card's values, its alarms
        # and a sparkline of its total power.
        row = '#overview .ov-row[data-device="1"]'

        def overview_snapshot():
            return driver.execute_script(
                "const row = document.querySelector(arguments[0]);"
                "const card = document.querySelector(arguments[1]);"
                "if (!row || !card) return null;"
                "const v = (e, k) => e.querySelector('[data-key=\"' + k + '\"] .n').textContent;"
                "const keys = ['u_avg_v', 'i_avg_a', 'p_total_kw', 'pf_total'];"
                "return {rows: document.querySelectorAll('#overview .ov-row').length,"
                " name: row.querySelector('.ov-name').textContent,"
                " state: row.querySelector('.badge').textContent,"
                " health: card.dataset.health,"
                " row: keys.map((k) => v(row, k)), card: keys.map((k) => v(card, k)),"
                " alarms: row.querySelector('.ov-alarms').textContent,"
                " active: card.querySelectorAll('.alarms li.alarm').length,"
                " spark: +row.querySelector('.spark').dataset.points,"
                " lines: row.querySelectorAll('.spark polyline').length};", row, card)
        ov = wait_until("an overview row like its card", lambda: (lambda o: o if o and o["row"] == o["card"]
                        and o["state"] == o["health"] else None)(overview_snapshot()), 40, 0.1)
        assert ov["rows"] == 1 and ov["name"] == named["name"], ov
        assert re.match(r"^\d+\.\d+$", ov["row"][0]), ov
        assert (ov["active"] > 0) == ov["alarms"].startswith("⚠"), ov
        ov = wait_until("a sparkline", lambda: (lambda o: o if o["spark"] >= 2 and o["lines"] else None)(
            overview_snapshot()), 40)

        error = driver.find_element("id", "error")
        assert not error.is_displayed(), "the page shows an error: " + error.text
        driver.save_screenshot(os.path.join(args.out, "page.png"))
        logs = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not logs, "console errors: %s" % logs

        # Points further apart than a few intervals leave a gap in the plot.
        gap_cases = [
            {"name": "evenly spaced", "t": [0, 1000, 2000, 3000], "step": 1, "gaps": 0},
            {"name": "a reading missed", "t": [0, 1000, 3000, 4000], "step": 1, "gaps": 0},
            {"name": "a minute without readings", "t": [0, 1000, 2000, 62000, 63000], "step": 1,
             "gaps": 1},
            {"name": "two gaps", "t": [0, 1000, 2000, 30000, 31000, 32000, 90000, 91000],
             "step": 1, "gaps": 2},
            {"name": "buckets of a minute", "t": [0, 60000, 120000, 360000], "step": 60, "gaps": 1},
            {"name": "buckets within a few steps", "t": [0, 60000, 120000, 240000], "step": 60,
             "gaps": 0},
        ]
        for c in gap_cases:
            got = driver.execute_script(
                "const t = arguments[0];"
                "const pts = window.kovrinPage.withGaps(t.map((x) => ({x, y: 1})),"
                "  window.kovrinPage.gapLimit(t, arguments[1]));"
                "return {gaps: pts.filter((p) => p.y === null).length,"
                " kept: pts.filter((p) => p.y !== null).map((p) => p.x),"
                " ordered: pts.every((p, i) => !i || pts[i - 1].x < p.x)};", c["t"], c["step"])
            assert got == {"gaps": c["gaps"], "kept": c["t"], "ordered": True}, (c["name"], got)
        spans = driver.execute_script(
            "const ch = Chart.getChart(document.querySelector(arguments[0] + ' canvas'));"
            "return ch.data.datasets.map((d) => d.spanGaps);", card)
        assert spans and not any(spans), "the plot joins its gaps: %s" % spans

        # At a phone's width nothing is wider than the screen, and a row of
        # the overview brings its meter's card up.
        # The plots follow a resize on their own time (a resize observer):
        # the page is measured once it has settled, for up to 5 s.
        driver.set_window_size(390, 800)
        measure = ("return window.innerWidth <= 390 ? {inner: window.innerWidth,"
                   " scroll: document.documentElement.scrollWidth} : null;")
        wait_until("a window 390 wide", lambda: driver.execute_script(measure), 20)
        narrow = None
        for _ in range(20):
            narrow = driver.execute_script(measure)
            if narrow and narrow["scroll"] <= narrow["inner"]:
                break
            time.sleep(0.25)
        wide = driver.execute_script(
            "return [...document.querySelectorAll('body *')]"
            ".filter((e) => e.getBoundingClientRect().right > window.innerWidth)"
            ".slice(0, 8).map((e) => e.tagName + '.' + e.className + ' ' +"
            " Math.round(e.getBoundingClientRect().right));")
        assert narrow["scroll"] <= 390 and narrow["scroll"] <= narrow["inner"], (narrow, wide)
        driver.find_element("css selector", row).click()
        top = wait_until("the card brought up", lambda: driver.execute_script(
            "const t = document.querySelector(arguments[0]).getBoundingClientRect().top;"
            "return Math.abs(t) < 2 && window.scrollY > 0 ? {top: t} : null;", card), 20)
        assert top is not None

        # A stale meter (a snapshot of one more meter, as the gateway would
        # send it): values dimmed, the reason shown, its alarm last known.
        stale = get_json(base + "api/meters")
        ghost = dict(stale["meters"][0], device_id=9, name="Pump room", health="stale",
                     last_error="slave 9 read 2x4: no reply",
                     active_alarms=[{"signal_id": OVER_VOLTAGE, "text": "high", "label": "Phase A voltage high",
                                     "value": "245.5", "shown": "245.50 V", "state": "raised",
                                     "ts_ms": stale["now_ms"] - 120000, "cycle": 4}])
        stale["meters"].append(ghost)
        driver.execute_script("window.kovrinPage.snapshot(arguments[0]);", stale)
        seen = driver.execute_script(
            "const card = document.querySelector('.card[data-device=\"9\"]');"
            "const live = document.querySelector(arguments[0]);"
            "const n = (c) => getComputedStyle(c.querySelector('[data-key=\"ua_v\"] .n')).opacity;"
            "const reason = card.querySelector('.reason');"
            "const alarm = card.querySelector('.alarms li.alarm');"
            "return {dim: n(card), live: n(live), reason: reason.hidden ? '' : reason.textContent,"
            " live_reason: live.querySelector('.reason').hidden,"
            " alarm: alarm ? alarm.textContent : '', last_known: alarm && alarm.classList.contains('last-known'),"
            " row: document.querySelector('#overview .ov-row[data-device=\"9\"]').classList.contains('stale')};",
            card)
        assert float(seen["dim"]) < 1 and float(seen["live"]) == 1, seen
        assert "slave 9 read 2x4: no reply" in seen["reason"] and seen["live_reason"], seen
        assert seen["last_known"] and "last known value 245.50 V" in seen["alarm"], seen
        assert "active since" not in seen["alarm"] and seen["row"], seen
        assert driver.execute_script("return document.documentElement.scrollWidth;") <= 390

        # Every event stream slot taken: the page waits, and is live again
        # once a slot is free.
        def metric(pattern):
            with urllib.request.urlopen(base + "metrics", timeout=5) as r:
                text = r.read().decode()
            return int(float(re.search("^" + pattern + r" (\S+)$", text, re.M).group(1)))

        def streams_open():
            return metric("kovrin_http_event_streams_open")

        def hold_stream():
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return s

        slots = metric(r'kovrin_http_limit\{limit="event_streams"\}')
        driver.get("about:blank")
        wait_until("the page's stream closed", lambda: streams_open() == 0, 40)
        holders = [hold_stream() for _ in range(slots)]
        try:
            wait_until("every slot held", lambda: streams_open() == slots, 40)
            driver.get(base)
            wait_until("the page waiting", lambda: driver.find_element("id", "link").text == "reconnecting", 40)
            holders.pop().close()
            wait_until("the page live again", lambda: driver.find_element("id", "link").text == "live", 120)
        finally:
            for h in holders:
                h.close()
        print("ok: values, alarm at cycle %d shown at %d, %d plot points, today's energy %.2f kWh"
              % (snap["raised"], snap["shown"], points, bars[-1]))
    except Exception:
        if driver:
            driver.save_screenshot(os.path.join(args.out, "failure.png"))
            for e in driver.get_log("browser"):
                print("console:", e["level"], e["message"])
        raise
    finally:
        if driver:
            driver.quit()
        demo.terminate()
        try:
            demo.wait(timeout=10)
        except subprocess.TimeoutExpired:
            demo.kill()
        shutil.rmtree(user_dir, ignore_errors=True)
        log.close()
    assert demo.returncode == 0, "the demo ended with status %d" % demo.returncode


if __name__ == "__main__":
    main()
