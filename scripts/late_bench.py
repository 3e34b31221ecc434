#!/usr/bin/env python3
"""Late replies and prompt records, end to end: kovrin-gw polling kovrin-sim
on a pseudo-terminal (paced at 38400 baud).

1. The late-reply matrix: 1 and 4 meters on one line; 1 %, 5 % and 20 % of
   replies late (the simulator's `late` fault) by 1.5, 2, 3 and 6 response
   time-outs, while the simulator goes on answering. A record is wrong when
   its 51 registers are none of its meter's simulator snapshots (the truth).
2. Record -> broker latency at the defaults (interval, time-out, no proving
   read), 1 and 8 meters: a record event's cycle time against its receipt by
   a subscriber of a Mosquitto of its own.
Not a test: figures for BENCHMARKS.md and ./run bench.

  scripts/late_bench.py BUILDDIR [--seconds S] [--latency-seconds S] [--json OUT]
                        [--matrix-only | --latency-only]
"""
import argparse
import json
import os
import shutil
import signal
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from fleet import free_port, parse_iso, percentile, wait_listening

BLOCKS = ((2, 4), (4096, 13), (4109, 16), (4125, 1), (4131, 1), (8192, 16))
REGISTERS = tuple(r for first, count in BLOCKS for r in range(first, first + count))
BAUD = 38400
TIMEOUT_MS = 100  # the matrix's; a cycle takes about 60 ms on the wire
METERS = (1, 4)
RATES = (0.01, 0.05, 0.20)
FACTORS = (1.5, 2, 3, 6)


def start_sim(sim, slaves, seed, extra):
    argv = [sim, "--pty", "--baud", str(BAUD), "--pace", "--seed", str(seed),
            "--slaves", f"1-{slaves}" if slaves > 1 else "1"] + extra
    s = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    line = s.stdout.readline().strip()
    if not line.startswith("pty: "):
        sys.exit(f"late_bench: the simulator gave no pseudo-terminal: {line!r}")
    return s, line[5:]


def stop(p, seconds=20):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def run_gw(gw, config, out_path, seconds):
    """Runs for `seconds`; each line of its standard output goes to `out_path`
    after the time it was read at."""
    with open(out_path, "w") as out, open(out_path + ".stderr", "w") as err:
        p = subprocess.Popen([gw, "run", "--config", config, "--json"], stdout=subprocess.PIPE,
                             stderr=err)
        os.set_blocking(p.stdout.fileno(), False)
        end, buf = time.time() + seconds, b""
        while p.poll() is None or buf:
            if time.time() >= end and p.poll() is None:
                p.send_signal(signal.SIGTERM)
            ready, _, _ = select.select([p.stdout], [], [], 0.2)
            chunk = os.read(p.stdout.fileno(), 1 << 16) if ready else b""
            if ready and not chunk:
                break
            now = time.time()
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                out.write(f"{now:.6f} {line.decode('utf-8', 'replace')}\n")
        stop(p)


def events(path, kind):
    """Each event of `kind`, with the time it was read at (`read_at`)."""
    with open(path) as f:
        for line in f:
            if f'"event":"{kind}"' not in line:
                continue
            try:
                at, text = line.split(" ", 1)
                e = json.loads(text)
            except ValueError:
                continue
            e["read_at"] = float(at)
            yield e


def snapshots(path):
    """The register tuples each slave held, from the simulator's snapshots."""
    out = {}
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            snap = json.loads(line)
            regs = snap["registers"]
            out.setdefault(snap.get("slave", 1), set()).add(
                tuple(int(regs.get(str(r), 0)) for r in REGISTERS))
    return out


def matrix_cell(a, tmp, meters, rate, factor, seed):
    name = f"m{meters}-r{rate}-x{factor}"
    snaps = os.path.join(tmp, name + ".snapshots")
    late = int(factor * TIMEOUT_MS)
    sim, pty = start_sim(a.sim, meters, seed, ["--snapshots", snaps, "--late-ms", str(late),
                                              "--fault", f"late:{rate}"])
    cfg = {"plugin": a.plugin, "interval_ms": 0,
           "meters": [{"device_id": s, "port": pty, "baud": BAUD, "slave": s,
                       "timeout_ms": TIMEOUT_MS, "appSetting": {"b_mode": 2}}
                      for s in range(1, meters + 1)]}
    path = os.path.join(tmp, name + ".json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    out = os.path.join(tmp, name + ".events")
    try:
        # One cycle in four is whole at 20 %: three times as long for as many.
        run_gw(a.gw, path, out, a.seconds * (3 if rate >= 0.2 else 1))
    finally:
        stop(sim)
    truth = snapshots(snaps)
    records = wrong = 0
    for e in events(out, "record"):
        raw = bytes.fromhex(e["hex"])
        records += 1
        regs = struct.unpack("<51H", raw[4:106])
        wrong += regs not in truth.get(e["device_id"], set())
    counters = {}
    for e in events(out, "counters"):
        counters[e["device_id"]] = e
    return {
        "meters": meters, "late_percent": round(100 * rate), "late_timeouts": factor,
        "records": records, "wrong": wrong,
        "discarded": sum(c.get("discarded_cycles", 0) for c in counters.values()),
        "late_window_ms": max((c.get("late_window_ms", 0) for c in counters.values()), default=0),
        "widest_late_ms": max((c.get("widest_late_ms", 0) for c in counters.values()), default=0),
    }


def latency(a, tmp, meters):
    """Record -> broker at the defaults: interval, time-out, no proving read."""
    broker_bin = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    port = free_port()
    conf = os.path.join(tmp, f"broker{meters}.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen([broker_bin, "-c", conf], stderr=subprocess.DEVNULL)
    wait_listening(port)
    received = os.path.join(tmp, f"received{meters}.txt")
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                            "-t", "late/+/record", "-F", "%U %t %p"],
                           stdout=open(received, "w"), stderr=subprocess.DEVNULL)
    sim, pty = start_sim(a.sim, meters, 11, [])
    cfg = {"plugin": a.plugin, "history": os.path.join(tmp, f"lat{meters}.db"),
           "mqtt": {"url": f"mqtt://127.0.0.1:{port}", "topic_prefix": "late"},
           "meters": [{"device_id": s, "port": pty, "baud": BAUD, "slave": s,
                       "appSetting": {"b_mode": 2}} for s in range(1, meters + 1)]}
    path = os.path.join(tmp, f"lat{meters}.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    out = os.path.join(tmp, f"lat{meters}.events")
    try:
        time.sleep(0.5)
        run_gw(a.gw, path, out, a.latency_seconds)
        time.sleep(1)
    finally:
        stop(sim)
        sub.terminate()
        sub.wait()
        broker.terminate()
        broker.wait()
    cycle, released = {}, []
    for e in events(out, "record"):
        t = parse_iso(e["ts"])
        cycle.setdefault((e["device_id"], e["hex"]), t)
        released.append(e["read_at"] - t)
    lat = []
    with open(received) as f:
        for line in f:
            try:
                at, _, payload = line.split(" ", 2)
                rec = json.loads(payload)
                t = cycle.pop((rec["device_id"], rec["hex"]))
            except (ValueError, KeyError):
                continue
            lat.append(float(at) - t)
    def ms(values, p):
        return round(1000 * percentile(values, p), 1) if values else None
    warm = lat[meters * 3:]  # the start-up's first rounds
    out_warm = released[meters * 3:]
    return {"meters": meters, "records": len(warm),
            "latency_ms_median": ms(warm, 50), "latency_ms_p99": ms(warm, 99),
            "stdout_ms_median": ms(out_warm, 50), "stdout_ms_p99": ms(out_warm, 99)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=15, help="per cell of the matrix, three times that at 20 %% (15)")
    ap.add_argument("--latency-seconds", type=float, default=60)
    ap.add_argument("--matrix-only", action="store_true")
    ap.add_argument("--latency-only", action="store_true")
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    a.gw, a.sim = os.path.join(build, "kovrin-gw"), os.path.join(build, "kovrin-sim")
    a.plugin = os.path.join(build, "kovrin.so")
    tmp = tempfile.mkdtemp(prefix="kovrin-late-")
    result = {"baud": BAUD, "matrix_timeout_ms": TIMEOUT_MS, "matrix": [], "latency": []}
    try:
        if not a.latency_only:
            print(f"{'meters':>6} {'late %':>6} {'x T':>4} {'records':>8} {'wrong':>6} "
                  f"{'discarded':>9} {'window ms':>9} {'widest ms':>9}")
            seed = 1
            for meters in METERS:
                for rate in RATES:
                    for factor in FACTORS:
                        c = matrix_cell(a, tmp, meters, rate, factor, seed)
                        seed += 1
                        result["matrix"].append(c)
                        print(f"{c['meters']:>6} {c['late_percent']:>6} {factor:>4} "
                              f"{c['records']:>8} {c['wrong']:>6} {c['discarded']:>9} "
                              f"{c['late_window_ms']:>9} {c['widest_late_ms']:>9}", flush=True)
        if not a.matrix_only:
            for meters in (1, 8):
                r = latency(a, tmp, meters)
                result["latency"].append(r)
                print(f"latency record -> broker, defaults, {meters} meter(s): "
                      f"median {r['latency_ms_median']} ms, p99 {r['latency_ms_p99']} ms "
                      f"({r['records']} records); record -> standard output: median "
                      f"{r['stdout_ms_median']} ms, p99 {r['stdout_ms_p99']} ms", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
