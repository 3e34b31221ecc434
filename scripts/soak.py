#!/usr/bin/env python3
"""Soak run: kovrin-gw polls kovrin-sim, which injects every fault kind, for N
cycles. Checks every published record against the simulator's snapshots,
every stored record and value report against the records, the runner's
liveness, its error counting and its resident memory after warm-up; prints
the figures; exits 1 on a fault.

    soak.py --gw PATH --sim PATH --plugin PATH --workdir DIR [--cycles N] ...
"""
import argparse
import json
import os
import select
import struct
import subprocess
import sys
import time

# Duplicate and stacked replies put bytes behind or before a whole reply: a
# master that takes the first frame and drops the rest publishes a mixed record.
FAULTS = ("silent", "crc", "exception", "short", "delay", "wrongslave", "duplicate", "stacked")
# The six blocks of a cycle: first register, count. Record bytes 4..105 hold
# them in this order, one little-endian word per register.
BLOCKS = ((2, 4), (4096, 13), (4109, 16), (4125, 1), (4131, 1), (8192, 16))
REGISTERS = tuple(r for first, count in BLOCKS for r in range(first, first + count))
RECORD_SIZE = 113
# The history's page cache (bounded to 256 KiB) fills as the history grows:
# in about 1500 cycles. Memory is judged after it is full.
HISTORY_CACHE_KIB = 256
HISTORY_WARMUP = 2000
SIGNALS = {  # a few alarm signals, so that every cycle evaluates some
    "110200010010": {"config": 1, "threshold": 235.0},
    "110200020010": {"config": 1, "threshold": 210.0},
    "110200160010": {"config": 1, "threshold": 30.0},
    "120200220010": {"config": 1, "threshold": 0},
}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def record_registers(raw):
    return struct.unpack("<51H", raw[4:106])


def s32(hi, lo):
    v = (hi << 16) | lo
    return v - (1 << 32) if v & 0x80000000 else v


def stamp_text(raw):
    year, month, day, hour, minute, second = struct.unpack("<HBBBBB", raw[106:113])
    return f"{year}-{month}-{day} {hour}:{minute}:{second}"


def expected_report(raw):
    """A few members of the value report as the device computes them."""
    regs = dict(zip(REGISTERS, record_registers(raw)))
    ct = int(s32(regs[4], regs[5]) / 10000)
    pt = int(s32(regs[2], regs[3]) / 10000)
    ctf = f32(ct)
    return {
        "PT": pt,
        "CT": ct,
        "A相电压": f32(f32(regs[4096]) / 100.0),
        "A相电流": f32(f32(regs[4104]) / f32(1000.0 / ctf)) if ct else 0.0,
        "频率": f32(f32(regs[4125]) / 100.0),
        "正向有功总电能": f32(f32(f32(s32(regs[8198], regs[8199])) / 10000.0) * ctf),
        "更新时间": stamp_text(raw),
    }


def same_number(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return abs(a - b) <= 1e-6 * max(1.0, abs(b))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Soak:
    def __init__(self, args):
        self.args = args
        self.bad_records = []      # (index, why)
        self.bad_reports = []
        self.records = 0
        self.history = 0
        self.reports = 0
        self.last_report = None
        self.errors = 0
        self.thresholds = 0
        self.counters = None
        self.keys = {}             # register tuple -> times published
        self.by_stamp = {}         # update time text -> first record of that second
        self.last_record = None
        self.rss = []              # (records, kib)
        self.longest_gap = 0.0
        self.stalled = False
        self.bad_lines = 0         # lines starting with { that are not JSON

    # -- events ---------------------------------------------------------
    def on_record(self, ev):
        self.records += 1
        raw = bytes.fromhex(ev.get("hex", ""))
        why = None
        if ev.get("data_id") != 5156 or len(raw) != RECORD_SIZE:
            why = f"data id {ev.get('data_id')}, {len(raw)} bytes"
        elif struct.unpack("<I", raw[:4])[0] != 1:
            why = "device id %d" % struct.unpack("<I", raw[:4])[0]
        if why:
            self.bad_records.append((self.records, why))
            return
        key = record_registers(raw)
        self.keys[key] = self.keys.get(key, 0) + 1
        self.last_record = raw
        self.by_stamp.setdefault(stamp_text(raw), raw)
        if len(self.by_stamp) > 64:
            self.by_stamp.pop(next(iter(self.by_stamp)))

    def on_history(self, ev):
        self.history += 1
        if self.last_record is None or bytes.fromhex(ev.get("hex", "")) != self.last_record:
            self.bad_records.append((self.records, "history differs from the record"))

    def on_report(self, ev):
        self.reports += 1
        # Published only when its text changed.
        if ev.get("text") == self.last_report:
            self.bad_reports.append((self.reports, "the same text as the report before it"))
        self.last_report = ev.get("text")
        try:
            report = json.loads(ev["text"])
        except (KeyError, ValueError) as e:
            self.bad_reports.append((self.reports, f"not JSON: {e}"))
            return
        if not isinstance(report, dict) or len(report) != 44:
            self.bad_reports.append((self.reports, "not the 44 members"))
            return
        # Rebuilt once per second of completion: from the first record of it.
        source = self.by_stamp.get(report.get("更新时间"))
        if source is None:
            self.bad_reports.append((self.reports, "no record of " + str(report.get("更新时间"))))
            return
        for name, want in expected_report(source).items():
            if not same_number(report.get(name), want):
                self.bad_reports.append((self.reports, f"{name} {report.get(name)} != {want}"))
                return

    def on_event(self, ev):
        kind = ev.get("event")
        if kind == "record":
            self.on_record(ev)
        elif kind == "history":
            self.on_history(ev)
        elif kind == "report":
            self.on_report(ev)
        elif kind == "error":
            self.errors += 1
        elif kind == "threshold":
            self.thresholds += 1
        elif kind == "counters":
            self.counters = ev

    # -- processes ------------------------------------------------------
    def start_sim(self):
        a = self.args
        argv = [a.sim, "--pty", "--baud", str(a.baud), "--seed", str(a.seed),
                "--delay-ms", str(self.delay_ms), "--snapshots", self.snapshots]
        for kind in FAULTS:
            argv += ["--fault", f"{kind}:{a.rate / len(FAULTS):.6f}"]
        self.sim = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        line = self.sim.stdout.readline().strip()
        if not line.startswith("pty: "):
            raise SystemExit(f"soak: the simulator gave no pseudo-terminal: {line!r}")
        return line[5:]

    def stop_sim(self):
        try:
            out, _ = self.sim.communicate(timeout=5)  # end of its input stops it
        except subprocess.TimeoutExpired:
            self.sim.terminate()
            out, _ = self.sim.communicate(timeout=5)
        served = [l for l in out.splitlines() if l.startswith("served:")]
        return served[-1] if served else "served: ?", self.sim.returncode

    def write_config(self, port):
        a = self.args
        config = {
            "plugin": a.plugin,
            "interval_ms": 0,
            "meters": [{
                "device_id": 1, "port": port, "baud": a.baud, "parity": "N", "slave": 1,
                "timeout_ms": a.timeout_ms,
                "appSetting": {"b_mode": 2}, "signals": SIGNALS,
            }],
        }
        if a.history:
            # Absolute: the runner takes relative paths from the configuration's folder.
            config["history"] = os.path.abspath(os.path.join(a.workdir, "history.db"))
        path = os.path.join(a.workdir, "config.json")
        with open(path, "w") as f:
            json.dump(config, f, ensure_ascii=False, indent=1)
        return path

    def run_gw(self, config):
        a = self.args
        # The plug-in's and the framework's own lines go to standard error:
        # kept in a file, not in the figures.
        with open(os.path.join(a.workdir, "runner.stderr"), "wb") as errors:
            gw = subprocess.Popen([a.gw, "run", "--config", config, "--cycles", str(a.cycles),
                                   "--json"], stdout=subprocess.PIPE, stderr=errors, bufsize=0)
        sample_every = max(10, a.cycles // 200)
        next_sample = 0
        buf = b""
        last_record_at = time.monotonic()
        while True:
            ready, _, _ = select.select([gw.stdout], [], [], 1.0)
            now = time.monotonic()
            if not ready:
                self.longest_gap = max(self.longest_gap, now - last_record_at)
                if now - last_record_at > a.stall_seconds:
                    self.stalled = True
                    gw.kill()
                    break
                continue
            chunk = os.read(gw.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                if not line.startswith(b"{"):
                    continue
                try:
                    ev = json.loads(line.decode("utf-8"))
                except ValueError:
                    self.bad_lines += 1
                    continue
                self.on_event(ev)
                if ev.get("event") == "record":
                    self.longest_gap = max(self.longest_gap, now - last_record_at)
                    last_record_at = now
                    if self.records >= next_sample:
                        kib = rss_kib(gw.pid)
                        if kib:
                            self.rss.append((self.records, kib))
                        next_sample += sample_every
        return gw.wait()

    # -- snapshots ------------------------------------------------------
    def match_snapshots(self):
        started = 0
        matched = 0
        wanted = set(self.keys)
        with open(self.snapshots) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                started += 1
                regs = json.loads(line)["registers"]
                key = tuple(int(regs.get(str(r), 0)) for r in REGISTERS)
                if key in wanted:
                    wanted.discard(key)
                    matched += 1
        for key in wanted:
            self.bad_records.append((0, "matches no snapshot: " +
                                     " ".join(f"{r}={v}" for r, v in zip(REGISTERS, key))))
        return started, matched

    # -- the run --------------------------------------------------------
    def run(self):
        a = self.args
        # Late, but within the time-out and the silence the master keeps after
        # it: RTU frames carry no transaction number, so a reply later still
        # cannot be told from the answer to a later request of the same shape.
        self.delay_ms = a.delay_ms if a.delay_ms is not None else a.timeout_ms * 3 // 2
        os.makedirs(a.workdir, exist_ok=True)
        self.snapshots = os.path.join(a.workdir, "snapshots.jsonl")
        for name in ("snapshots.jsonl", "history.db", "history.db-wal", "history.db-shm"):
            try:
                os.remove(os.path.join(a.workdir, name))
            except FileNotFoundError:
                pass
        port = self.start_sim()
        t0 = time.monotonic()
        try:
            status = self.run_gw(self.write_config(port))
        finally:
            served, sim_status = self.stop_sim()
        seconds = time.monotonic() - t0
        started, matched = self.match_snapshots()
        with open(os.path.join(a.workdir, "rss.csv"), "w") as f:
            f.write("records,rss_kib\n")
            for n, kib in self.rss:
                f.write(f"{n},{kib}\n")
        return self.summary(status, seconds, started, matched, served, sim_status)

    def warmup(self):
        """Cycles before memory is judged: a tenth of the run, and with a
        history long enough for its page cache to fill."""
        a = self.args
        if a.warmup is not None:
            return a.warmup
        return max(a.cycles // 10, HISTORY_WARMUP if a.history else 0)

    def memory(self, failures):
        a = self.args
        warmup = self.warmup()
        slack = a.rss_slack_kib
        after = [(n, kib) for n, kib in self.rss if n >= warmup]
        if len(after) < 2 and a.history:
            # A run shorter than the warm-up: from a tenth of the run on,
            # allowing for the history's page cache.
            warmup = a.cycles // 10
            after = [(n, kib) for n, kib in self.rss if n >= warmup]
            slack += HISTORY_CACHE_KIB
        if len(after) < 2:
            print("  memory    too few samples")
            failures.append("no memory figures")
            return
        base = after[0][1]
        top = max(kib for _, kib in after)
        growth = top - base
        span = after[-1][0] - after[0][0]
        per_cycle = (after[-1][1] - base) * 1024 / max(span, 1)
        print(f"  memory    RSS {base / 1024:.1f} MiB at cycle {after[0][0]} (after warm-up), "
              f"{after[-1][1] / 1024:.1f} MiB at the end, largest {top / 1024:.1f} MiB: "
              f"growth {growth} KiB, {per_cycle:.1f} B/cycle (allowed {slack} KiB; "
              f"{len(self.rss)} samples)")
        if growth > slack:
            failures.append(f"resident memory grew by {growth} KiB after warm-up")

    def summary(self, status, seconds, started, matched, served, sim_status):
        a = self.args
        failures = []
        c = self.counters or {}
        print(f"soak: {self.records} cycles in {seconds:.1f} s "
              f"({self.records / max(seconds, 1e-9):.1f} cycles/s), faults {a.rate:.0%} of "
              f"requests ({', '.join(FAULTS)}), time-out {a.timeout_ms} ms, "
              f"late replies {self.delay_ms} ms")
        print(f"  records   {self.records}, bad {len(self.bad_records)}; "
              f"{len(self.keys)} distinct, each one of {matched} matched snapshots "
              f"({started} cycles started)")
        print(f"  history   {self.history}; reports {self.reports}, bad {len(self.bad_reports)}; "
              f"threshold reports {self.thresholds}")
        print(f"  errors    {self.errors} error events; runner counters: "
              f"requests {c.get('requests', '?')}, replies {c.get('replies', '?')}, "
              f"errors {c.get('errors', '?')}, silent {c.get('silent', '?')}, "
              f"cycles {c.get('cycles', '?')}")
        print(f"  simulator {served}")
        self.memory(failures)
        print(f"  liveness  runner exit {status}, simulator exit {sim_status}, "
              f"longest gap between records {self.longest_gap:.1f} s"
              + (" (STALLED)" if self.stalled else ""))

        for n, why in self.bad_records[:10]:
            print(f"  bad record {n}: {why}")
        for n, why in self.bad_reports[:10]:
            print(f"  bad report {n}: {why}")
        if self.bad_records:
            failures.append(f"{len(self.bad_records)} bad records")
        if self.bad_reports:
            failures.append(f"{len(self.bad_reports)} bad reports")
        if self.stalled:
            failures.append(f"no record for {a.stall_seconds} s")
        if status != 0:
            failures.append(f"runner exit status {status}")
        if self.records < a.cycles:
            failures.append(f"only {self.records} of {a.cycles} cycles")
        if self.bad_lines:
            failures.append(f"{self.bad_lines} event lines that are not JSON")
        if not 0 < self.reports <= self.records:
            failures.append(f"{self.reports} reports for {self.records} cycles")
        if self.history != self.records:
            failures.append("history and records differ in number")
        if a.rate > 0 and self.errors == 0:
            failures.append("faults were injected but no error was reported")
        if self.counters is None:
            failures.append("no counters at the end")
        elif self.counters.get("errors") != self.errors:
            failures.append("runner's error count differs from its error events")
        if failures:
            print("soak: FAIL: " + "; ".join(failures))
            return 1
        print("soak: PASS")
        return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gw", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--cycles", type=int, default=100000)
    p.add_argument("--rate", type=float, default=0.12,
                   help="combined fault rate per request, shared by the fault kinds")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--timeout-ms", type=int, default=30, help="the runner's response time-out")
    p.add_argument("--delay-ms", type=int,
                   help="how late a delayed reply comes (default: 1.5 response time-outs)")
    p.add_argument("--no-history", dest="history", action="store_false",
                   help="run without a history database")
    p.add_argument("--stall-seconds", type=float, default=30.0)
    p.add_argument("--warmup", type=int,
                   help="cycles before memory is judged (default: a tenth of the run; "
                   f"with a history at least {HISTORY_WARMUP})")
    p.add_argument("--rss-slack-kib", type=int, default=256,
                   help="growth of resident memory allowed after warm-up")
    sys.exit(Soak(p.parse_args()).run())


if __name__ == "__main__":
    main()
