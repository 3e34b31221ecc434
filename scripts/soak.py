#!/usr/bin/env python3
"""Soak run: kovrin-gw polls a bus of meters simulated by kovrin-sim on one
line, one of which injects every fault kind, for N cycles of each meter.
Checks every published record of every meter against that meter's snapshots,
every stored record and value report against the records, the runner's
liveness, its error counting per meter and its resident memory after
warm-up; prints the figures; exits 1 on a fault.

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
        self.slaves = list(range(1, args.slaves + 1))
        self.faults = FAULTS + (("late",) if args.late_ms else ())
        self.records = 0
        self.history = 0
        self.reports = 0
        self.thresholds = 0
        # Per meter (device id = slave address):
        self.cycles = {d: 0 for d in self.slaves}
        self.errors = {d: 0 for d in self.slaves}
        self.counters = {}         # device -> its last counters event
        self.last_report = {}
        self.keys = {d: {} for d in self.slaves}      # register tuple -> times published
        self.by_stamp = {d: {} for d in self.slaves}  # update time -> first record of it
        self.last_record = {}
        self.rss = []              # (records, kib)
        self.longest_gap = 0.0
        self.stalled = False
        self.bad_lines = 0         # lines starting with { that are not JSON

    # -- events ---------------------------------------------------------
    def on_record(self, ev):
        self.records += 1
        raw = bytes.fromhex(ev.get("hex", ""))
        device = ev.get("device_id")
        why = None
        if device not in self.cycles:
            why = f"device id {device} is no meter of the bus"
        elif ev.get("data_id") != 5156 or len(raw) != RECORD_SIZE:
            why = f"data id {ev.get('data_id')}, {len(raw)} bytes"
        elif struct.unpack("<I", raw[:4])[0] != device:
            why = "device id %d in the record of meter %s" % (struct.unpack("<I", raw[:4])[0],
                                                              device)
        if why:
            self.bad_records.append((self.records, why))
            return
        self.cycles[device] += 1
        key = record_registers(raw)
        keys = self.keys[device]
        keys[key] = keys.get(key, 0) + 1
        self.last_record[device] = raw
        stamps = self.by_stamp[device]
        stamps.setdefault(stamp_text(raw), raw)
        if len(stamps) > 64:
            stamps.pop(next(iter(stamps)))

    def on_history(self, ev):
        self.history += 1
        last = self.last_record.get(ev.get("device_id"))
        if last is None or bytes.fromhex(ev.get("hex", "")) != last:
            self.bad_records.append((self.records, "history differs from the record"))

    def on_report(self, ev):
        self.reports += 1
        device = ev.get("device_id")
        # Published only when its text changed.
        if ev.get("text") == self.last_report.get(device):
            self.bad_reports.append((self.reports, "the same text as the report before it"))
        self.last_report[device] = ev.get("text")
        try:
            report = json.loads(ev["text"])
        except (KeyError, ValueError) as e:
            self.bad_reports.append((self.reports, f"not JSON: {e}"))
            return
        if not isinstance(report, dict) or len(report) != 44:
            self.bad_reports.append((self.reports, "not the 44 members"))
            return
        # Rebuilt once per second of completion: from the first record of it.
        source = self.by_stamp.get(device, {}).get(report.get("更新时间"))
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
            device = ev.get("device_id")
            self.errors[device] = self.errors.get(device, 0) + 1
        elif kind == "threshold":
            self.thresholds += 1
        elif kind == "counters":
            self.counters[ev.get("device_id")] = ev

    # -- processes ------------------------------------------------------
    def start_sim(self):
        a = self.args
        argv = [a.sim, "--pty", "--baud", str(a.baud), "--seed", str(a.seed),
                "--slaves", f"1-{a.slaves}", "--delay-ms", str(self.delay_ms),
                "--snapshots", self.snapshots]
        if a.late_ms:
            argv += ["--late-ms", a.late_ms]
        for kind in self.faults:
            argv += ["--fault", f"{self.faulty}:{kind}:{a.rate / len(self.faults):.6f}"]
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
                "device_id": slave, "port": port, "baud": a.baud, "parity": "N",
                "slave": slave, "timeout_ms": a.timeout_ms,
                "appSetting": {"b_mode": 2}, "signals": SIGNALS,
            } for slave in self.slaves],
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
                    cycle = self.records // len(self.slaves)  # of each meter
                    if cycle >= next_sample:
                        kib = rss_kib(gw.pid)
                        if kib:
                            self.rss.append((cycle, kib))
                        next_sample += sample_every
        return gw.wait()

    # -- snapshots ------------------------------------------------------
    def match_snapshots(self):
        """Every distinct record of a meter is one of that meter's snapshots."""
        started = 0
        matched = 0
        wanted = {d: set(keys) for d, keys in self.keys.items()}
        with open(self.snapshots) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                started += 1
                snap = json.loads(line)
                regs = snap["registers"]
                key = tuple(int(regs.get(str(r), 0)) for r in REGISTERS)
                keys = wanted.get(snap.get("slave", 1), set())
                if key in keys:
                    keys.discard(key)
                    matched += 1
        for device, keys in wanted.items():
            for key in keys:
                self.bad_records.append((0, f"meter {device}: matches none of its snapshots: " +
                                         " ".join(f"{r}={v}" for r, v in zip(REGISTERS, key))))
        return started, matched

    # -- the run --------------------------------------------------------
    def run(self):
        a = self.args
        # Late, but within the time-out and the silence the master keeps after
        # it: RTU frames carry no transaction number, so a reply later still
        # cannot be told from the answer to a later request of the same shape.
        self.delay_ms = a.delay_ms if a.delay_ms is not None else a.timeout_ms * 3 // 2
        self.faulty = a.faulty if a.faulty is not None else a.slaves
        if self.faulty not in self.slaves:
            raise SystemExit(f"soak: --faulty {self.faulty} is no meter of 1..{a.slaves}")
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
            f.write("cycles,rss_kib\n")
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
        def total(name):
            absent = 0 if name == "discarded_cycles" else None  # only when not zero
            values = [c.get(name, absent) for c in self.counters.values()]
            return sum(values) if values and None not in values else "?"
        errors = sum(self.errors.values())
        distinct = sum(len(k) for k in self.keys.values())
        print(f"soak: {self.records} cycles of {a.slaves} meters on one line in {seconds:.1f} s "
              f"({self.records / max(seconds, 1e-9):.1f} cycles/s); meter {self.faulty}: "
              f"faults {a.rate:.0%} of its requests ({', '.join(self.faults)}), time-out "
              f"{a.timeout_ms} ms, late replies {self.delay_ms} ms")
        print(f"  records   {self.records}, bad {len(self.bad_records)}; "
              f"{distinct} distinct, each one of {matched} matched snapshots of its meter "
              f"({started} cycles started)")
        for d in self.slaves:
            print(f"  meter {d:<3} {self.cycles[d]} records, {self.errors.get(d, 0)} errors"
                  + (" (faulty)" if d == self.faulty else ""))
        print(f"  history   {self.history}; reports {self.reports}, bad {len(self.bad_reports)}; "
              f"threshold reports {self.thresholds}")
        print(f"  errors    {errors} error events; runner counters: "
              f"requests {total('requests')}, replies {total('replies')}, "
              f"errors {total('errors')}, silent {total('silent')}, "
              f"discarded cycles {total('discarded_cycles')}, cycles {total('cycles')}")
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
        for d in self.slaves:
            if self.cycles[d] < a.cycles:
                failures.append(f"meter {d}: only {self.cycles[d]} of {a.cycles} cycles")
        if self.bad_lines:
            failures.append(f"{self.bad_lines} event lines that are not JSON")
        if not len(self.slaves) <= self.reports <= self.records:
            failures.append(f"{self.reports} reports for {self.records} cycles")
        if self.history != self.records:
            failures.append("history and records differ in number")
        if a.rate > 0 and self.errors.get(self.faulty, 0) == 0:
            failures.append("faults were injected but no error was reported")
        for d in self.slaves:
            if d not in self.counters:
                failures.append(f"meter {d}: no counters at the end")
            # An error event is a failed exchange, or a completed cycle thrown
            # away because the line was disturbed before it proved quiet.
            elif (self.counters[d].get("errors", 0) + self.counters[d].get("discarded_cycles", 0)
                  != self.errors.get(d, 0)):
                failures.append(f"meter {d}: runner's error count differs from its error events")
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
    p.add_argument("--slaves", type=int, default=4, choices=range(1, 248), metavar="N",
                   help="meters on the line, slaves 1..N (4)")
    p.add_argument("--faulty", type=int,
                   help="the meter that injects the faults (default: the last)")
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--timeout-ms", type=int, default=30, help="the runner's response time-out")
    p.add_argument("--delay-ms", type=int,
                   help="how late a delayed reply comes (default: 1.5 response time-outs)")
    p.add_argument("--late-ms", metavar="MIN-MAX",
                   help="add late replies, this many ms late while the line polls on "
                   "(the simulator's --late-ms), to the faulty meter's kinds")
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
