#!/usr/bin/env python3
"""An uplink at rest (not a test): one runner polling METERS simulated meters
(slaves of one kovrin-sim, paced at 38400 baud) at 1 s with its history and
one uplink to a Mosquitto broker of its own on a free loopback port. After a
warm-up, three windows of SECONDS each: record -> subscriber latency (stored_at
to mosquitto_sub's receipt), context switches of each thread (/proc), and
system calls of each thread (strace -f, which slows what it traces).
  scripts/uplink_rest.py BUILDDIR [--meters N] [--seconds S]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from datetime import datetime


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def switches(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        text = open(f"/proc/{pid}/task/{tid}/status").read()
        out[tid] = sum(int(n) for n in re.findall(r"ctxt_switches:\s+(\d+)", text))
    return out


def syscalls(pid, seconds, path):
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-p", str(pid), "-o", path])
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    per = {}
    for line in open(path):
        m = re.match(r"(\d+)\s+(\w+)\(", line)
        if m:
            calls = per.setdefault(m.group(1), {})
            calls[m.group(2)] = calls.get(m.group(2), 0) + 1
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--meters", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    gw, sim = os.path.join(a.build, "kovrin-gw"), os.path.join(a.build, "kovrin-sim")
    tmp = tempfile.mkdtemp(prefix="kovrin-rest-")
    port = free_port()
    conf = os.path.join(tmp, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    procs = []
    try:
        procs.append(subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c",
                                       conf], stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        received = os.path.join(tmp, "received.txt")
        procs.append(subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q",
                                       "1", "-t", "rest/+/record", "-F", "%U %p"],
                                      stdout=open(received, "w")))
        slaves = f"1-{a.meters}" if a.meters > 1 else "1"
        s = subprocess.Popen([sim, "--pty", "--slaves", slaves, "--baud", "38400", "--pace"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        procs.append(s)
        pty = s.stdout.readline().split("pty: ", 1)[1].strip()
        meters = [{"device_id": i, "port": pty, "baud": 38400, "slave": i, "timeout_ms": 300,
                   "appSetting": {"b_mode": 2}} for i in range(1, a.meters + 1)]
        cfg = {"interval_ms": 1000, "gateway_id": "rest", "history": os.path.join(tmp, "h.db"),
               "mqtt": {"url": f"mqtt://127.0.0.1:{port}", "topic_prefix": "rest",
                        "discovery": False},
               "meters": meters}
        path = os.path.join(tmp, "gw.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        runner = subprocess.Popen([gw, "run", "--config", path], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.insert(0, runner)
        time.sleep(6)
        t0 = time.time()
        time.sleep(a.seconds)
        t1 = time.time()
        c0 = switches(runner.pid)
        time.sleep(a.seconds)
        c1 = switches(runner.pid)
        per = syscalls(runner.pid, a.seconds, os.path.join(tmp, "trace.txt"))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
    lat = []
    for line in open(received):
        stamp, _, payload = line.partition(" ")
        at = datetime.fromisoformat(json.loads(payload)["stored_at"]).timestamp()
        if t0 <= at <= t1:
            lat.append((float(stamp) - at) * 1000)
    lat.sort()

    def pct(q):
        return lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")

    print(f"{a.meters} meter(s) at 1 s, {a.seconds:.0f} s windows")
    print(f"latency stored_at -> subscriber: {len(lat)} records, "
          f"p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms")
    total = sum(sum(c.values()) for c in per.values())
    print(f"system calls, whole runner: {total / a.seconds:.1f}/s")
    for tid, calls in sorted(per.items(), key=lambda kv: -sum(kv[1].values()))[:4]:
        top = ", ".join(f"{k} {v / a.seconds:.1f}"
                        for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:5])
        wakes = (c1.get(tid, 0) - c0.get(tid, 0)) / a.seconds
        print(f"  thread {tid}: {sum(calls.values()) / a.seconds:.1f}/s ({top}); "
              f"{wakes:.1f} context switches/s")


if __name__ == "__main__":
    main()
