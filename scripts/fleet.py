#!/usr/bin/env python3
"""Fleet figure: N runners, each with LINES simulated RS-485 lines of METERS
meters (slaves 1..METERS of one kovrin-sim), publishing to a Mosquitto broker
of its own on a free loopback port; after the measured time the broker goes
away for a while and comes back.

Reports the share of stored records delivered, the latency from a record's
cycle to its delivery to a subscriber (median, p99), runner CPU and RSS per
meter, seq gaps across the outage and the catch-up after it, each beside its
target. Not a test: figures for BENCHMARKS.md and ./run bench.

  scripts/fleet.py BUILDDIR [--runners 20] [--lines 4] [--meters 8] [--baud 38400]
                   [--seconds 30] [--outage 30] [--interval-ms 1000] [--commit-ms MS]
                   [--no-prove-quiet] [--json OUT]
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

# Figure, target, whether larger is better.
TARGETS = (
    ("delivered_percent", 99.9, True),
    ("latency_ms_p99", 100.0, False),
    ("cpu_percent_per_meter", 0.05, False),
    # The same ratio as 0.05 % to the 0.023 % a bare master took where that
    # target was set: both measured here, in the same window.
    ("cpu_over_bare_master", 2.17, False),
    ("rss_mb_per_meter", 0.25, False),
    ("pss_mb_per_meter", 0.25, False),
    ("seq_gaps", 0, False),
)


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


def start_bare_master(build, sim, baud, cycles):
    """A bare libmodbus master polling one paced slave of its own, with the
    line's silences, for `cycles` cycles: the anchor of the runners' CPU,
    taken while they run."""
    bare = os.path.join(build, "bare-libmodbus")
    if not os.access(bare, os.X_OK):
        return None
    s = subprocess.Popen([sim, "--pty", "--baud", str(baud), "--pace"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    pty = s.stdout.readline().split("pty: ", 1)[1].strip()
    m = subprocess.Popen([bare, "--port", pty, "--baud", str(baud), "--cycles", str(cycles),
                          "--silence"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return s, m


def bare_cpu_per_cycle(started, cycles):
    """CPU seconds per cycle of the bare master, once it has ended."""
    if started is None:
        return None
    s, m = started
    _, status, usage = os.wait4(m.pid, 0)
    m.returncode = status
    s.kill()
    s.wait()
    if status != 0:
        return None
    return (usage.ru_utime + usage.ru_stime) / cycles


def proc_cpu_rss(pid):
    """CPU seconds (user + system), resident kB and proportional kB (PSS: each
    page shared with other processes, such as the runners' libraries, counted
    as its share) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return cpu, rss, pss


def percentile(values, p):
    """The nearest-rank percentile: the smallest value with p % of them at or below it."""
    if not values:
        return float("nan")
    s = sorted(values)
    rank = max(1, -(-len(s) * p // 100))
    return s[int(rank) - 1]


def line_count(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def wait_quiet(path, quiet, longest):
    """Until `path` has not grown for `quiet` seconds (at most `longest`)."""
    end = time.time() + longest
    size, since = -1, time.time()
    while time.time() < end:
        now = os.path.getsize(path)
        if now != size:
            size, since = now, time.time()
        elif time.time() - since >= quiet:
            return
        time.sleep(0.2)


def read_records(events_path):
    """Each record event of a runner: (device, hex) -> cycle time."""
    out = {}
    with open(events_path) as f:
        for line in f:
            if '"event":"record"' not in line:
                continue
            try:
                e = json.loads(line)
                out.setdefault((e["device_id"], e["hex"]), parse_iso(e["ts"]))
            except (ValueError, KeyError):
                continue
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runners", type=int, default=20)
    ap.add_argument("--lines", type=int, default=4)
    ap.add_argument("--meters", type=int, default=8, choices=range(1, 248), metavar="N",
                    help="meters per line, slaves 1..N of one simulator (8)")
    ap.add_argument("--baud", type=int, default=38400,
                    help="line speed; the simulators pace their replies at it (38400: a "
                    "cycle of six reads takes about 60 ms on the wire)")
    ap.add_argument("--seconds", type=float, default=30, help="measured time (30)")
    ap.add_argument("--outage", type=float, default=30, help="broker outage (30)")
    ap.add_argument("--interval-ms", type=int, default=1000)
    ap.add_argument("--no-prove-quiet", action="store_true",
                    help="hold each round's last cycle for its time-out (no proving read)")
    ap.add_argument("--commit-ms", type=int,
                    help="the runners' history_commit_ms (their default, 1000, when not given)")
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    gw, sim = os.path.join(build, "kovrin-gw"), os.path.join(build, "kovrin-sim")
    broker_bin = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    tmp = tempfile.mkdtemp(prefix="kovrin-fleet-")
    sims = []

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
    slaves = f"1-{a.meters}" if a.meters > 1 else "1"
    try:
        for r in range(a.runners):
            meters, dev = [], 1
            for line in range(a.lines):
                s = subprocess.Popen([sim, "--pty", "--slaves", slaves, "--baud", str(a.baud),
                                      "--pace", "--seed", str((r * a.lines + line) * 256 + 1)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
                sims.append(s)
                pty = s.stdout.readline().split("pty: ", 1)[1].strip()
                for slave in range(1, a.meters + 1):
                    meters.append({"device_id": dev, "port": pty, "baud": a.baud, "slave": slave,
                                   "timeout_ms": 300, "appSetting": {"b_mode": 2}})
                    dev += 1
            cfg = {"interval_ms": a.interval_ms, "gateway_id": f"gw{r}",
                   "prove_quiet": not a.no_prove_quiet,
                   "history": os.path.join(tmp, f"gw{r}.db"),
                   "mqtt": {"url": f"mqtt://127.0.0.1:{port}", "topic_prefix": f"fleet/gw{r}"},
                   "meters": meters}
            if a.commit_ms is not None:
                cfg["history_commit_ms"] = a.commit_ms
            path = os.path.join(tmp, f"gw{r}.json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            out = os.path.join(tmp, f"gw{r}.events")
            p = subprocess.Popen([gw, "run", "--config", path, "--json"],
                                 stdout=open(out, "w"), stderr=open(out + ".stderr", "w"))
            runners.append((p, out))

        meters_total = a.runners * a.lines * a.meters
        warm = 5
        time.sleep(warm)
        t0 = time.time()
        # About a cycle every 100 ms at 38400 baud: done within the window.
        bare_cycles = max(20, int(a.seconds * 4 * a.baud / 38400))
        bare = start_bare_master(build, sim, a.baud, bare_cycles)
        cpu0 = [proc_cpu_rss(p.pid)[0] for p, _ in runners]
        time.sleep(a.seconds)
        t1 = time.time()
        usage = [proc_cpu_rss(p.pid) for p, _ in runners]
        bare_cycle_s = bare_cpu_per_cycle(bare, bare_cycles)
        # The records of the measured time go out before the broker does:
        # each waits for its batch to be committed (history_commit_ms, one
        # second by default), then for the uplink.
        time.sleep(3)

        # The outage.
        broker.send_signal(signal.SIGTERM)
        broker.wait()
        down = time.time()
        time.sleep(a.outage)
        broker = start_broker()
        up = time.time()
        caught, drain = {}, {}
        deadline = up + max(60, a.outage * 2)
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
        # The meters fall silent: no record is stored after this, and every
        # one stored so far has its time to be delivered.
        for s in sims:
            s.stdin.write("silent on\n")
            s.stdin.flush()
        time.sleep(1)
        wait_quiet(received, quiet=3, longest=30)
    finally:
        for p, _ in runners:
            p.send_signal(signal.SIGTERM)
        for p, _ in runners:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
        for s in sims:
            try:
                s.stdin.close()
            except OSError:
                pass
            s.terminate()
        for s in sims:
            try:
                s.wait(10)
            except subprocess.TimeoutExpired:
                s.kill()
        time.sleep(1)
        sub.terminate()
        broker.terminate()
        sub.wait()
        broker.wait()

    # What the runners stored: each record event, with its cycle time.
    stored = {}  # (runner, device, hex) -> cycle time
    for r, (_, out) in enumerate(runners):
        for (device, hexes), at in read_records(out).items():
            stored[(r, device, hexes)] = at
    # Receipts: "<unix time> fleet/gw<R>/<device>/record <payload>".
    live_lat, seqs, delivered = [], {}, set()
    backlog = 0
    with open(received) as f:
        for line in f:
            try:
                at, topic, payload = line.split(" ", 2)
                rec = json.loads(payload)
                r = int(topic.split("/")[1][2:])
            except (ValueError, IndexError):
                continue
            seqs.setdefault(topic, set()).add(rec["seq"])
            key = (r, rec["device_id"], rec["hex"])
            cycle = stored.get(key)
            if cycle is None or key in delivered:
                continue  # a repeat (delivery is at least once)
            delivered.add(key)
            if t0 <= cycle < t1:
                live_lat.append(float(at) - cycle)
            elif down <= cycle < up:
                backlog += 1
    # Records missing between the first and the last received of each meter.
    gaps = sum(max(v) - min(v) + 1 - len(v) for v in seqs.values())
    cpu_s = sum(u[0] for u in usage) - sum(cpu0)
    rss = [u[1] for u in usage]
    pss = [u[2] for u in usage]
    per_runner_meters = a.lines * a.meters
    catch = [caught[i] - up for i in caught]
    live_records = sum(1 for at in stored.values() if t0 <= at < t1)
    result = {
        "runners": a.runners, "lines": a.lines, "meters_per_line": a.meters, "baud": a.baud,
        "meters": meters_total, "interval_ms": a.interval_ms, "seconds": round(t1 - t0, 1),
        "history_commit_ms": a.commit_ms if a.commit_ms is not None else "default",
        "prove_quiet": not a.no_prove_quiet,
        "records_stored": len(stored),
        "records_delivered": len(delivered),
        "delivered_percent": round(100 * len(delivered) / max(1, len(stored)), 3),
        "records_per_s": round(live_records / (t1 - t0), 1),
        "expected_per_s": round(meters_total * 1000 / a.interval_ms, 1),
        "latency_ms_median": round(1000 * statistics.median(live_lat), 1) if live_lat else None,
        "latency_ms_p99": round(1000 * percentile(live_lat, 99), 1) if live_lat else None,
        "cpu_percent_per_meter": round(100 * cpu_s / (t1 - t0) / meters_total, 3),
        # What a bare master's cycle costs, once per interval.
        "bare_master_cpu_percent_per_meter":
            round(100 * bare_cycle_s * 1000 / a.interval_ms, 3) if bare_cycle_s else None,
        "cpu_over_bare_master":
            round(cpu_s / (t1 - t0) / meters_total / (bare_cycle_s * 1000 / a.interval_ms), 2)
            if bare_cycle_s else None,
        "rss_kb_per_runner_median": statistics.median(rss),
        "rss_mb_per_meter": round(statistics.median(rss) / 1024 / per_runner_meters, 3),
        "pss_kb_per_runner_median": statistics.median(pss),
        "pss_mb_per_meter": round(statistics.median(pss) / 1024 / per_runner_meters, 3),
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
    met = {}
    for name, target, larger in TARGETS:
        v = result.get(name)
        met[name] = v is not None and (v >= target if larger else v <= target)
    result["targets"] = {name: target for name, target, _ in TARGETS}
    result["targets_met"] = met
    for k, v in result.items():
        if k in ("targets", "targets_met"):
            continue
        mark = ""
        for name, target, larger in TARGETS:
            if k == name:
                mark = f"   target {'>=' if larger else '<='} {target}: " + \
                    ("met" if met[name] else "NOT MET")
        print(f"  {k:36} {v}{mark}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
