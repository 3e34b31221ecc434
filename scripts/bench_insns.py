#!/usr/bin/env python3
"""Instructions per meter-cycle of a whole `kovrin-gw run` (plug-in, line,
history, uplink), counted by valgrind's callgrind on the native build, as a
proxy for a gateway's CPU.

The runner polls kovrin-sim over Modbus TCP at 1 s, with 1 and 8 meters,
with its history alone and with the history and an mqtt:// uplink to a
Mosquitto of its own (a subscriber takes the records at QoS 1). Each case
runs twice, for a short and a long `--cycles`; the difference over the extra
cycles drops start-up and shutdown. The instructions are split by the object
they ran in (the plug-in, the runner's own code, libmodbus, SQLite,
libmosquitto, jsoncpp, the C and C++ runtimes).

With --mipsel DIR (a cross build, its programs under qemu-mipsel) the same
slope is counted for 1 meter, history only, under qemu's one instruction per
block and its execution log: the ratio of MIPS32 to x86-64 instructions.

Not a test: figures for BENCHMARKS.md and ./run bench.

  scripts/bench_insns.py BUILDDIR [--meters 1 8] [--cycles 10 30] [--mipsel DIR]
                         [--json OUT]
"""
import argparse
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# Objects by the part of the runner they are; the first pattern that
# matches a path names it.
PARTS = [
    ("plug-in", r"kovrin\.so$"),
    ("host framework", r"libkovrin-host"),
    ("runner", r"/kovrin-gw$"),
    ("libmodbus", r"libmodbus"),
    ("SQLite", r"libsqlite3"),
    ("libmosquitto", r"libmosquitto"),
    ("jsoncpp", r"libjsoncpp"),
    ("libc", r"libc\.so|libc-|libm\.so"),
    ("libstdc++", r"libstdc\+\+|libgcc"),
    ("ssl/crypto", r"libssl|libcrypto"),
    ("ld.so", r"ld-linux|ld\.so"),
]


def part_of(obj):
    for name, pattern in PARTS:
        if re.search(pattern, obj):
            return name
    return "other"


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
    sys.exit("bench_insns: the broker does not listen")


# Threads by the work they do: the first function found among those that
# ran in a thread names it.
THREADS = [
    ("uplink", r"MqttOutput::(run|write)\("),
    ("history", r"HistoryOutput::write\("),
    ("value lines", r"(EventLines|RunJournal)::write\("),
    ("control feed", r"ControlFeed::write\("),
    ("line", r"poll_meters\("),
]


def thread_of(functions):
    for name, pattern in THREADS:
        if any(re.search(pattern, fn) for fn in functions):
            return name
    return "main, other"


def self_cost(path):
    """Instructions (self cost) per object of one callgrind file, and the
    thread it was."""
    by_obj, names, functions, obj = {}, {}, [], "?"
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key in ("ob", "cob", "fn", "cfn"):
                m = re.match(r"\((\d+)\)(?: (.*))?", value)
                if m and m.group(2):
                    names[(key[-2:], m.group(1))] = m.group(2)
                if key == "fn" and m:
                    functions.append(names.get(("fn", m.group(1)), ""))
                if key == "ob":
                    obj = names.get(("ob", m.group(1)), "?") if m else value
            elif key == "calls":
                next(f)  # the call's inclusive cost: not self cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if len(fields) >= 2:
                    by_obj[obj] = by_obj.get(obj, 0) + int(fields[1])
    return thread_of(functions), by_obj


def cost_matrix(files):
    """{(thread, part): instructions} over one run's files."""
    out = {}
    for path in files:
        thread, by_obj = self_cost(path)
        for obj, ir in by_obj.items():
            key = (thread, part_of(obj))
            out[key] = out.get(key, 0) + ir
    return out


class Site:
    """A simulator on Modbus TCP and, with an uplink, a broker and a subscriber."""

    def __init__(self, build, meters, uplink, tmp):
        self.procs = []
        sim = os.path.join(build, "kovrin-sim")
        slaves = f"1-{meters}" if meters > 1 else "1"
        s = subprocess.Popen([sim, "--tcp", "127.0.0.1:0", "--slaves", slaves],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.procs.append(s)
        self.port = "tcp://" + s.stdout.readline().split("tcp: ", 1)[1].strip()
        self.mqtt = None
        if uplink:
            port = free_port()
            conf = os.path.join(tmp, "broker.conf")
            with open(conf, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                        + ("user root\n" if os.geteuid() == 0 else ""))
            self.procs.append(subprocess.Popen(
                [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                stderr=subprocess.DEVNULL))
            wait_listening(port)
            self.procs.append(subprocess.Popen(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
                 "site/+/record"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.mqtt = f"mqtt://127.0.0.1:{port}"

    def config(self, meters, db):
        cfg = {"interval_ms": 1000, "history": db,
               "meters": [{"device_id": m, "port": self.port, "slave": m, "timeout_ms": 300,
                           "appSetting": {"b_mode": 2}} for m in range(1, meters + 1)]}
        if self.mqtt:
            cfg["mqtt"] = {"url": self.mqtt, "topic_prefix": "site"}
        return cfg

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def run_counted(prefix, gw, cfg, cycles, tmp, tag):
    """Runs the runner for CYCLES under PREFIX; returns the files it left."""
    db = os.path.join(tmp, f"{tag}.db")
    for old in glob.glob(db + "*"):
        os.remove(old)
    cfg = dict(cfg, history=db)
    path = os.path.join(tmp, f"{tag}.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    out = os.path.join(tmp, f"{tag}.out")
    # As the service runs it: a line of values when a report changes.
    cmd = prefix(out) + [gw, "run", "--config", path, "--cycles", str(cycles)]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=60 + 20 * cycles)
    return sorted(glob.glob(out + "*"))


def callgrind(out):
    return ["valgrind", "--tool=callgrind", "--separate-threads=yes",
            f"--callgrind-out-file={out}"]


def measure_native(build, meters, uplink, cycles, tmp):
    gw = os.path.join(build, "kovrin-gw")
    site = Site(build, meters, uplink, tmp)
    try:
        cfg = site.config(meters, "")
        counts = []
        for n in cycles:
            files = run_counted(callgrind, gw, cfg, n, tmp, f"cg-{meters}-{int(uplink)}-{n}")
            counts.append(cost_matrix(files))
            for f in files:
                os.remove(f)
    finally:
        site.close()
    extra = (cycles[1] - cycles[0]) * meters
    keys = set(counts[0]) | set(counts[1])
    per = {k: (counts[1].get(k, 0) - counts[0].get(k, 0)) / extra for k in keys}

    def by(index):
        sums = {}
        for k, v in per.items():
            sums[k[index]] = sums.get(k[index], 0) + v
        return {n: round(v) for n, v in sorted(sums.items(), key=lambda kv: -kv[1])}

    return {"meters": meters, "uplink": uplink, "cycles": list(cycles),
            "start_ir": sum(counts[0].values()),
            "ir_per_meter_cycle": round(sum(per.values())),
            "threads": by(0), "objects": by(1),
            "matrix": {f"{t}/{p}": round(v) for (t, p), v in per.items() if round(v)}}


def qemu_count(target_exec):
    """A prefix running a mipsel program with one instruction a block, its
    executed blocks counted from qemu's log through a pipe."""
    def prefix(out):
        fifo = out + ".log"
        os.mkfifo(fifo)
        counter = subprocess.Popen(["sh", "-c", f"grep -c '^Trace' <'{fifo}' >'{out}.n'"])
        prefix.counters.append((counter, fifo))
        return ["env", "QEMU_SINGLESTEP=1", "QEMU_LOG=exec,nochain", f"QEMU_LOG_FILENAME={fifo}",
                target_exec]
    prefix.counters = []
    return prefix


def measure_mipsel(mips_build, native_build, cycles, tmp):
    gw = os.path.join(mips_build, "kovrin-gw")
    site = Site(native_build, 1, False, tmp)
    counts = []
    try:
        cfg = site.config(1, "")
        for n in cycles:
            prefix = qemu_count(os.path.join(mips_build, "target-exec"))
            run_counted(prefix, gw, cfg, n, tmp, f"qemu-{n}")
            for counter, fifo in prefix.counters:
                counter.wait(60)
                os.remove(fifo)
            with open(os.path.join(tmp, f"qemu-{n}.out.n")) as f:
                counts.append(int(f.read().strip() or 0))
    finally:
        site.close()
    return {"cycles": list(cycles), "start_insns": counts[0],
            "insns_per_meter_cycle": round((counts[1] - counts[0]) / (cycles[1] - cycles[0]))}


# A 24Kc issues one instruction a clock at best and stalls on loads that
# miss its caches, multiplies and branches: the span of instructions a
# clock assumed for it, and MIPS32's instructions per x86-64 instruction
# when not measured under qemu.
CLOCK_HZ = 580e6
IPC = (0.5, 0.7)
RATIO = (1.2, 1.5)


def on_target(ir, ratio):
    """CPU per meter at one cycle a second, in % of a 580 MHz 24Kc: (low, high)."""
    lo, hi = (ratio, ratio) if isinstance(ratio, float) else ratio
    return (round(100 * ir * lo / (CLOCK_HZ * IPC[1]), 2),
            round(100 * ir * hi / (CLOCK_HZ * IPC[0]), 2))


def shares(parts):
    return ", ".join(f"{p} {v:,}" for p, v in parts.items() if v > 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--meters", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--cycles", type=int, nargs=2, default=[10, 30])
    ap.add_argument("--mipsel", help="a mipsel build with target-exec")
    ap.add_argument("--mipsel-cycles", type=int, nargs=2, default=[5, 15])
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="kovrin-insns-")
    results = {"native": [], "mipsel": None}
    try:
        print(f"{'meters':>6} {'uplink':>7} {'Ir/meter-cycle':>15}  by object (self cost)")
        for m in a.meters:
            for uplink in (False, True):
                r = measure_native(build, m, uplink, a.cycles, tmp)
                results["native"].append(r)
                print(f"{m:>6} {'mqtt' if uplink else 'none':>7} "
                      f"{r['ir_per_meter_cycle']:>15,}  {shares(r['objects'])}")
                print(f"{'':>32}by thread: {shares(r['threads'])}", flush=True)
        if a.mipsel:
            r = measure_mipsel(os.path.abspath(a.mipsel), build, a.mipsel_cycles, tmp)
            native = next(n for n in results["native"] if n["meters"] == 1 and not n["uplink"])
            r["ratio_to_x86_64"] = round(r["insns_per_meter_cycle"]
                                         / native["ir_per_meter_cycle"], 2)
            results["mipsel"] = r
            print(f"mipsel (qemu), 1 meter, history only: {r['insns_per_meter_cycle']:,}"
                  f" instructions per cycle; {r['ratio_to_x86_64']} x x86-64")
        ratio = results["mipsel"]["ratio_to_x86_64"] if results["mipsel"] else RATIO
        said = ratio if results["mipsel"] else f"{RATIO[0]}-{RATIO[1]} (assumed)"
        print(f"CPU per meter at 1 s on a {CLOCK_HZ / 1e6:.0f} MHz 24Kc, {IPC[0]}-{IPC[1]}"
              f" instructions a clock, MIPS32/x86-64 {said}:")
        for r in results["native"]:
            r["target_cpu_pct"] = on_target(r["ir_per_meter_cycle"], ratio)
            lo, hi = r["target_cpu_pct"]
            print(f"{r['meters']:>6} {'mqtt' if r['uplink'] else 'none':>7}"
                  f" {lo:>7.2f} - {hi:.2f} %")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f)


if __name__ == "__main__":
    main()
