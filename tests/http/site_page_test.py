#!/usr/bin/env python3
"""The page of a site in a real browser: `kovrin-gw run` polls 4, then 40
simulated meters in groups by location (one in alarm, one stale, one not
ready among the 40), and headless Chromium at 1280 x 800 shows the page. The
header counts the meters by health and adds up their power and today's
energy; the overview groups the meters by location with problems first, the
location in each row, and at 40 meters it fits the screen without
scrolling; sparklines keep one time base; the history and the energy per
period download as CSV. Screenshots: DIR/site-4.png and DIR/site-40.png.

Usage: site_page_test.py --gw PATH --sim PATH --out DIR [--skip REASON].
Exit status 77: skipped (no browser, or a cross-built runner)."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
OVER_VOLTAGE = "110200010010"
PROBLEMS = ["stale", "alarmed", "not ready", "fresh"]


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.headers.get("Content-Type", ""), r.read().decode()


def get_json(url):
    return json.loads(fetch(url)[1])


def wait_until(what, fn, seconds, pause=0.25):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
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
              "--window-size=1280,800", "--user-data-dir=" + user_dir):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)


def location_of(i, n):
    """Four groups of ten at 40 meters (the last without a location), two
    of two at 4."""
    if n <= 4:
        return "Panel A" if i <= 2 else "Panel B"
    return ["Panel A", "Panel B", "Plant room", ""][(i - 1) // 10]


class Site:
    """A simulator with `n` slaves and a run polling them, with its page."""

    def __init__(self, gw, sim, n, tmp, log):
        self.n = n
        self.not_ready = 7 if n > 4 else None
        self.alarmed = 3
        self.stale = n - 1 if n > 4 else 2
        sim_args = [sim, "--slaves", "1-%d" % n, "--link", os.path.join(tmp, "pty")]
        if self.not_ready:
            sim_args += ["--fault", "%d:silent:1" % self.not_ready]
        self.sim = subprocess.Popen(sim_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        self.sim.stdout.readline()
        self.sim.stdout.readline()
        self.port = free_port()
        meters = [{"device_id": i, "name": "Feeder %02d" % i, "port": os.path.join(tmp, "pty"),
                   "slave": i, "timeout_ms": 100, "appSetting": {"b_mode": 2},
                   "signals": {OVER_VOLTAGE: {"config": 1, "threshold": 242.0}}}
                  for i in range(1, n + 1)]
        for m in meters:
            if location_of(m["device_id"], n):
                m["location"] = location_of(m["device_id"], n)
        config = {"interval_ms": 1000, "history": os.path.join(tmp, "history.db"),
                  "meters": meters, "control_socket": "",
                  "http": {"listen": "127.0.0.1:%d" % self.port}}
        path = os.path.join(tmp, "gw.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.run = subprocess.Popen([gw, "run", "--config", path, "--test-clock-step", "600"],
                                    stdout=log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d/" % self.port

    def command(self, line):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()
        return self.sim.stdout.readline().strip()

    def meters(self):
        try:
            return {m["device_id"]: m for m in get_json(self.base + "api/meters")["meters"]}
        except OSError:
            return {}

    def settle(self):
        """Every answering meter fresh with a cycle, then one raised alarm
        and one stale meter."""
        answering = [i for i in range(1, self.n + 1) if i != self.not_ready]
        wait_until("every answering meter fresh", lambda: all(
            self.meters().get(i, {}).get("health") == "fresh" for i in answering), 60)
        assert self.command("%d: set 4096 25000" % self.alarmed) == "ok"
        assert self.command("%d: silent on" % self.stale) == "ok"
        wait_until("an alarm and a stale meter", lambda: (lambda m: m and
                   m[self.alarmed]["active_alarms"] and m[self.stale]["health"] == "stale")(
            self.meters()), 60)

    def stop(self):
        for p in (self.run, self.sim):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def expected_problem(m):
    if m["health"] == "stale":
        return "stale"
    if m["active_alarms"]:
        return "alarmed"
    return "fresh" if m["health"] == "fresh" else "not ready"


SNAPSHOT = """
const site = document.getElementById('site');
if (!document.getElementById('overview')) return null;
const count = (p) => +site.querySelector('[data-count="' + p + '"] .n').textContent;
const groups = [...document.querySelectorAll('#overview .ov-group')].map((g) => ({
  location: g.dataset.location,
  rows: [...g.querySelectorAll('.ov-row')].map((r) => ({
    device: +r.dataset.device, problem: r.dataset.problem,
    location: r.querySelector('.ov-loc').textContent,
    power: r.querySelector('[data-key="p_total_kw"] .n').textContent})),
}));
const ov = document.getElementById('overview').getBoundingClientRect();
return {counts: Object.fromEntries(arguments[0].map((p) => [p, count(p)])),
  power: site.querySelector('.power .n').textContent,
  today: site.querySelector('.today .n').textContent, groups,
  bottom: ov.bottom, inner: window.innerHeight, width: window.innerWidth,
  scroll: document.documentElement.scrollHeight};
"""


def check_page(driver, site, out):
    driver.get(site.base)
    api = site.meters()
    want = {p: 0 for p in PROBLEMS}
    for m in api.values():
        want[expected_problem(m)] += 1

    def ready():
        s = driver.execute_script(SNAPSHOT, PROBLEMS)
        if not s:
            return None
        rows = sum(len(g["rows"]) for g in s["groups"])
        return s if rows == site.n and s["counts"] == want and s["today"] != "–" else None
    snap = wait_until("the page's %d rows and counts %s" % (site.n, want), ready, 60)

    # Grouped by location in order, the meters without one last; the
    # location in every row; problems first within each group.
    locations = [g["location"] for g in snap["groups"]]
    named = sorted(l for l in locations if l)
    assert locations == named + ([""] if "" in locations else []), locations
    for g in snap["groups"]:
        for r in g["rows"]:
            assert r["location"] == (g["location"] or "–"), (g["location"], r)
            assert r["problem"] == expected_problem(api[r["device"]]), r
        ranks = [PROBLEMS.index(r["problem"]) for r in g["rows"]]
        assert ranks == sorted(ranks), (g["location"], [r["problem"] for r in g["rows"]])
    problems = {r["device"]: r["problem"] for g in snap["groups"] for r in g["rows"]}
    assert problems[site.alarmed] == "alarmed" and problems[site.stale] == "stale", problems
    if site.not_ready:
        assert problems[site.not_ready] == "not ready", problems

    # The site's power is that of its fresh meters' rows (an alarm leaves a
    # meter fresh); today's energy a figure.
    fresh_power = sum(float(r["power"]) for g in snap["groups"] for r in g["rows"]
                      if r["problem"] in ("fresh", "alarmed") and r["power"] != "–")
    assert abs(float(snap["power"]) - fresh_power) < 0.01 * site.n + 0.01, (snap["power"], fresh_power)
    float(snap["today"])

    driver.save_screenshot(os.path.join(out, "site-%d.png" % site.n))
    if site.n >= 40:
        assert snap["width"] >= 1200, snap["width"]
        assert snap["bottom"] <= snap["inner"], \
            "the overview of %d meters ends at %d px of %d" % (site.n, snap["bottom"], snap["inner"])
    error = driver.find_element("id", "error")
    assert not error.is_displayed(), "the page shows an error: " + error.text
    return snap


def check_csv(driver, site):
    links = driver.execute_script(
        "const c = document.querySelector('.card[data-device=\"1\"]');"
        "return [c.querySelector('.history-csv').href, c.querySelector('.energy-csv').href];")
    kind, history = fetch(links[0])
    assert kind.startswith("text/csv"), kind
    lines = history.strip().split("\n")
    assert lines[0] == "time,ua_v,ub_v,uc_v", lines[0]
    assert len(lines) > 1 and lines[1].count(",") == 3, lines[:3]
    kind, energy = fetch(links[1])
    lines = energy.strip().split("\n")
    assert kind.startswith("text/csv") and \
        lines[0] == "period,start,end,ep_total_kwh,eq_total_kvarh,gap_s,marks", lines[0]
    assert len(lines) == 32, len(lines)
    kind, month = fetch(site.base + "api/meters/1/energy?period=month&format=csv")
    assert len(month.strip().split("\n")) == 13, month


# Points at `now` = 3,600,000 ms: stored ones every 60 s (step 60000), live
# ones every second (step 0).
def stored(a, b):
    return [{"x": t, "y": 1 + (t % 7), "step": 60000} for t in range(a, b, 60000)]


def live(a, b):
    return [{"x": t, "y": 2 + (t % 5), "step": 0} for t in range(a, b, 1000)]


SPARK_CASES = [
    ("stored, then live", stored(0, 3540000) + live(3541000, 3600001), 1, 0, 100),
    ("a stored stretch missing", stored(0, 1200000) + stored(1800000, 3600001), 2, 0, 100),
    ("live with a hole", live(3500000, 3540000) + live(3570000, 3600001), 2, 97.2, 100),
    ("the first minutes live", live(3480000, 3600001), 1, 96.6, 100),
]


def check_sparks(driver):
    for name, pts, lines, first, last in SPARK_CASES:
        got = driver.execute_script(
            "return window.kovrinPage.sparkLines(arguments[0], 3600000, 3600);", pts)
        assert len(got) == lines, (name, len(got))
        assert abs(got[0][0][0] - first) < 0.1 and abs(got[-1][-1][0] - last) < 0.1, \
            (name, got[0][0], got[-1][-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gw", required=True)
    ap.add_argument("--sim", required=True)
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
    user_dir = tempfile.mkdtemp(prefix="kovrin-browser-")
    driver = None
    try:
        driver = browser(user_dir)
        for n in (4, 40):
            tmp = tempfile.mkdtemp(prefix="kovrin-site-")
            with open(os.path.join(args.out, "site-%d.log" % n), "w") as log:
                site = Site(args.gw, args.sim, n, tmp, log)
                try:
                    site.settle()
                    snap = check_page(driver, site, args.out)
                    if n == 4:
                        check_csv(driver, site)
                        check_sparks(driver)
                    logs = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
                    assert not logs, "console errors: %s" % logs
                finally:
                    driver.get("about:blank")
                    site.stop()
                    shutil.rmtree(tmp, ignore_errors=True)
            print("ok: %d meters, %s, overview to %d of %d px" % (n, snap["counts"], snap["bottom"],
                                                                  snap["inner"]))
    except Exception:
        if driver:
            driver.save_screenshot(os.path.join(args.out, "site-failure.png"))
            for e in driver.get_log("browser"):
                print("console:", e["level"], e["message"])
        raise
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(user_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
