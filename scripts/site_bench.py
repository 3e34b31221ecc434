#!/usr/bin/env python3
"""A site as it runs: one `kovrin-gw run` polling METERS simulated meters on
one line at 1 s, with its history and a plain mqtt:// uplink to a Mosquitto
of its own (a subscriber takes the records). After a warm-up it measures,
over SECONDS:

- bytes written per stored record: the runner's write_bytes in
  /proc/PID/io (what it sent towards the disk: history, journal and the
  uplink's delivery marks; its standard output goes to a pipe), and wchar
  (every byte it handed to write(), the broker's socket included);
- its resident set (smaps_rollup) at the end, with the largest mappings.

Not a test: figures for BENCHMARKS.md and ./run bench.

  scripts/site_bench.py BUILDDIR [--meters 8 ...] [--seconds 60] [--json OUT]
"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("site_bench: the broker does not listen")


def proc_io(pid):
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            out[key] = int(value)
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    return 0


def largest_mappings(pid, count=8):
    """The mappings holding the most resident memory: (kB, name)."""
    by_name, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                name = fields[5] if len(fields) > 5 else "[anon]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif fields[0] == "Rss:":
                by_name[name] = by_name.get(name, 0) + int(fields[1])
    return sorted(((kb, n) for n, kb in by_name.items()), reverse=True)[:count]


def rows(db):
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
            return c.execute("SELECT COUNT(*) FROM records").fetchone()[0]
    except sqlite3.Error:
        return 0


def drain(stream):
    for _ in stream:
        pass


def run_site(build, meters, seconds, warm, tmp, uplink=True):
    gw, sim = os.path.join(build, "kovrin-gw"), os.path.join(build, "kovrin-sim")
    port = free_port()
    conf = os.path.join(tmp, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                              stderr=subprocess.DEVNULL)
    procs = [broker]
    try:
        wait_listening(port)
        procs.append(subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
             "site/+/record"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        slaves = f"1-{meters}" if meters > 1 else "1"
        s = subprocess.Popen([sim, "--pty", "--slaves", slaves, "--baud", "38400", "--pace"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        procs.append(s)
        pty = s.stdout.readline().split("pty: ", 1)[1].strip()
        db = os.path.join(tmp, f"site{meters}.db")
        cfg = {"interval_ms": 1000, "history": db,
               "meters": [{"device_id": m, "port": pty, "baud": 38400, "slave": m,
                           "timeout_ms": 300, "appSetting": {"b_mode": 2}}
                          for m in range(1, meters + 1)]}
        if uplink:
            cfg["mqtt"] = {"url": f"mqtt://127.0.0.1:{port}", "topic_prefix": "site"}
        path = os.path.join(tmp, f"site{meters}.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        p = subprocess.Popen([gw, "run", "--config", path, "--json"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        procs.append(p)
        threading.Thread(target=drain, args=(p.stdout,), daemon=True).start()
        time.sleep(warm)
        io0, rows0 = proc_io(p.pid), rows(db)
        time.sleep(seconds)
        io1, rows1 = proc_io(p.pid), rows(db)
        stored = max(rows1 - rows0, 1)
        return {
            "meters": meters,
            "uplink": uplink,
            "records": rows1 - rows0,
            "write_bytes_per_record": round((io1["write_bytes"] - io0["write_bytes"]) / stored),
            "wchar_per_record": round((io1["wchar"] - io0["wchar"]) / stored),
            "rss_kib": rss_kib(p.pid),
            "largest_kib": largest_mappings(p.pid),
        }
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--meters", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warm", type=float, default=10)
    ap.add_argument("--no-uplink", action="store_true", help="the history alone")
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    # The history on the machine's disk: write_bytes counts nothing on tmpfs.
    tmp = tempfile.mkdtemp(prefix="kovrin-site-", dir=os.environ.get("KOVRIN_BENCH_DISK"))
    results = []
    try:
        print(f"{'meters':>6} {'records':>8} {'written/rec':>12} {'wchar/rec':>10} {'RSS':>9}")
        for m in a.meters:
            r = run_site(build, m, a.seconds, a.warm, tmp, not a.no_uplink)
            results.append(r)
            print(f"{m:>6} {r['records']:>8} {r['write_bytes_per_record']:>10} B "
                  f"{r['wchar_per_record']:>8} B {r['rss_kib'] / 1024:>6.1f} MB")
            print("       largest: " + ", ".join(f"{n} {kb} kB" for kb, n in r["largest_kib"]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f)


if __name__ == "__main__":
    main()
