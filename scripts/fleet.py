#!/usr/bin/env python3
"""Fleet figure: N runners, each with LINES simulated lines of METERS meters,
publishing to one local Mosquitto broker for a fixed time; then the broker
goes away for a while and comes back.

Reports records per second delivered, the latency from stored_at to receipt
(median, p99), runner CPU and RSS per meter, and the catch-up after the
outage. Not a test: figures for BENCHMARKS.md.

  scripts/fleet.py BUILDDIR [--runners 20] [--lines 4] [--meters 8]
                   [--seconds 60] [--outage 30] [--interval-ms 1000] [--json OUT]
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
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
    sys.exit("fleet: the broker does not listen")


def parse_iso(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def proc_cpu_rss(pid):
    """CPU seconds (user + system) and resident kB of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return cpu, rss


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runners", type=int, default=20)
    ap.add_argument("--lines", type=int, default=4)
    ap.add_argument("--meters", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--outage", type=float, default=30)
    ap.add_argument("--interval-ms", type=int, default=1000)
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    gw, sim = os.path.join(build, "kovrin-gw"), os.path.join(build, "kovrin-sim")
    broker_bin = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    tmp = tempfile.mkdtemp(prefix="kovrin-fleet-")
    procs = []

    port = free_port()
    conf = os.path.join(tmp, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                f"persistence true\npersistence_location {tmp}/\n"
                f"max_queued_messages 0\nlog_dest file {tmp}/broker.log\n"
                + ("user root\n" if os.geteuid() == 0 else ""))

    def start_broker():
        p = subprocess.Popen([broker_bin, "-c", conf], stderr=subprocess.DEVNULL)
        wait_listening(port)
        return p

    broker = start_broker()
    received = os.path.join(tmp, "received.txt")
    # One back end for the fleet, with a session kept across the outage.
    sub = subprocess.Popen(
        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-c", "-i",
         "fleet-backend", "-t", "fleet/+/+/record", "-F", "%U %t %p"],
        stdout=open(received, "w"), stderr=subprocess.DEVNULL)
    time.sleep(0.5)

    runners = []
    try:
        for r in range(a.runners):
            meters, dev = [], 1
            for line in range(a.lines):
                s = subprocess.Popen([sim, "--pty", "--seed", str(r * 100 + line + 1)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
                procs.append(s)
                pty = s.stdout.readline().split("pty: ", 1)[1].strip()
                for _ in range(a.meters):
                    meters.append({"device_id": dev, "port": pty, "baud": 9600, "slave": 1,
                                   "timeout_ms": 300, "appSetting": {"b_mode": 2}})
                    dev += 1
            cfg = {"interval_ms": a.interval_ms, "gateway_id": f"gw{r}",
                   "history": os.path.join(tmp, f"gw{r}.db"),
                   "mqtt": {"url": f"mqtt://127.0.0.1:{port}", "topic_prefix": f"fleet/gw{r}"},
                   "meters": meters}
            path = os.path.join(tmp, f"gw{r}.json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            out = os.path.join(tmp, f"gw{r}.events")
            p = subprocess.Popen([gw, "run", "--config", path, "--json"],
                                 stdout=open(out, "w"), stderr=subprocess.DEVNULL)
            runners.append((p, out))

        meters_total = a.runners * a.lines * a.meters
        warm = 5
        time.sleep(warm)
        t0 = time.time()
        cpu0 = [proc_cpu_rss(p.pid)[0] for p, _ in runners]
        time.sleep(a.seconds)
        t1 = time.time()
        usage = [proc_cpu_rss(p.pid) for p, _ in runners]

        # The outage.
        broker.send_signal(signal.SIGTERM)
        broker.wait()
        down = time.time()
        time.sleep(a.outage)
        broker = start_broker()
        up = time.time()
        caught, drain = {}, {}
        deadline = up + max(120, a.outage * 4)
        while len(caught) < len(runners) and time.time() < deadline:
            for i, (_, out) in enumerate(runners):
                if i in caught:
                    continue
                with open(out) as f:
                    for line in f:
                        if '"caught_up"' not in line:
                            continue
                        e = json.loads(line)
                        t = parse_iso(e["ts"])
                        if t > up:
                            caught[i] = t
                            drain[i] = float(e["detail"].split()[0])
                            break
            time.sleep(0.2)
        time.sleep(2)
    finally:
        for p, _ in runners:
            p.send_signal(signal.SIGTERM)
        for p, _ in runners:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
        for s in procs:
            s.stdin.close()
            s.terminate()
        time.sleep(1)
        sub.terminate()
        broker.terminate()

    # Receipts: "<unix time> <topic> <payload>".
    live, lat = 0, []
    backlog = 0
    seqs = {}
    with open(received) as f:
        for line in f:
            try:
                at, topic, payload = line.split(" ", 2)
                rec = json.loads(payload)
            except ValueError:
                continue
            seqs.setdefault(topic, set()).add(rec["seq"])
            got = float(at)
            stored = parse_iso(rec["stored_at"])
            if t0 <= stored < t1:
                live += 1
                lat.append(got - stored)
            elif down <= stored < up:
                backlog += 1
    # Records missing between the first and the last received of each meter.
    gaps = sum(max(v) - min(v) + 1 - len(v) for v in seqs.values())
    cpu_s = sum(u[0] for u in usage) - sum(cpu0)
    rss = [u[1] for u in usage]
    per_runner_meters = a.lines * a.meters
    catch = [caught[i] - up for i in caught]
    result = {
        "runners": a.runners, "lines": a.lines, "meters_per_line": a.meters,
        "meters": meters_total, "interval_ms": a.interval_ms, "seconds": round(t1 - t0, 1),
        "records_per_s": round(live / (t1 - t0), 1),
        "expected_per_s": round(meters_total * 1000 / a.interval_ms, 1),
        "latency_ms_median": round(1000 * statistics.median(lat), 1) if lat else None,
        "latency_ms_p99": round(1000 * percentile(lat, 99), 1) if lat else None,
        "cpu_percent_per_meter": round(100 * cpu_s / (t1 - t0) / meters_total, 3),
        "rss_kb_per_runner_median": statistics.median(rss),
        "rss_kb_per_meter": round(statistics.median(rss) / per_runner_meters, 1),
        "outage_s": round(up - down, 1),
        "records_stored_in_outage_received": backlog,
        "runners_caught_up": len(caught),
        "meters_received": len(seqs),
        "seq_gaps": gaps,
        "catch_up_s_max": round(max(catch), 1) if catch else None,
        "catch_up_s_median": round(statistics.median(catch), 1) if catch else None,
    }
    if drain:
        result["drain_after_connect_s_max"] = round(max(drain.values()), 2)
    if catch:
        result["catch_up_speed_x"] = round((up - down) / max(catch), 1)
    for k, v in result.items():
        print(f"{k:36} {v}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
