#!/usr/bin/env python3
"""WAN figure: one runner polling 8 simulated meters at 1 s (the simulator's
live profile, one paced RS-485 line) with several uplinks side by side, each
to a Mosquitto broker of its own through a counting TCP relay:

  lan         today's defaults: a record message each, the state of every report
  state_60s   the same, the state at most once a minute ("state_interval_ms" alone)
  wan_json    the WAN topics ("records", "alarms", "availability", "status"),
              a record message each
  wan_10s     those topics, "records": "batch" (batch_ms 10000, its default),
              "state_interval_ms": 60000
  wan         the same with "batch_ms": 60000: the recommended WAN uplink

The relay reads the MQTT packets in both directions (fixed header, topic,
payload, PUBACKs, pings: every byte of the stream; not TCP/IP's). Per stored
record of the measured window: bytes on the wire, PUBLISH messages, packets;
the latency from a record's stored time to its PUBLISH reaching the broker
(p50, p99); and whether every stored record reached each broker, PUBACKed.
A message of records stored on both sides of the window counts by its share
of them. Not a test: figures for BENCHMARKS.md and ./run bench.

  scripts/wan.py BUILDDIR [--minutes 10] [--meters 8] [--json OUT]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

WAN_TOPICS = ["records", "alarms", "availability", "status"]
UPLINKS = (
    ("lan", {}),
    ("state_60s", {"state_interval_ms": 60000}),
    ("wan_json", {"publish": WAN_TOPICS, "discovery": False}),
    ("wan_10s", {"publish": WAN_TOPICS, "discovery": False, "records": "batch",
                 "state_interval_ms": 60000}),
    ("wan", {"publish": WAN_TOPICS, "discovery": False, "records": "batch",
             "state_interval_ms": 60000, "batch_ms": 60000}),
)
# Targets of the recommended uplinks: figure, bound, whether larger is better.
TARGETS = (("bytes_per_record", 48.0, False), ("messages_per_record", 0.02, False),
           ("delivered_percent", 100.0, True))
PUBLISH, PUBACK = 3, 4
PACKET_NAMES = {1: "CONNECT", 2: "CONNACK", 3: "PUBLISH", 4: "PUBACK", 8: "SUBSCRIBE",
                9: "SUBACK", 12: "PINGREQ", 13: "PINGRESP", 14: "DISCONNECT"}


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
    sys.exit(f"wan: nothing listens on {port}")


class Packets:
    """MQTT packets of one direction of a stream, cut from its bytes as they
    come; each kept with the time its last byte came."""

    def __init__(self, sink):
        self.buf = b""
        self.sink = sink

    def feed(self, data, at):
        self.buf += data
        while True:
            length, mult, i = 0, 1, 1
            while i < len(self.buf) and i <= 4:
                b = self.buf[i]
                length += (b & 0x7F) * mult
                mult *= 128
                i += 1
                if not b & 0x80:
                    break
            else:
                return
            if len(self.buf) < i + length:
                return
            self.sink(self.buf[:i + length], i, at)
            self.buf = self.buf[i + length:]


class Relay:
    """A TCP relay from a free port to a broker's, keeping every packet."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.lock = threading.Lock()
        self.packets = []  # (at, direction "up" | "down", type, size, packet id, topic, payload)
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def keep(self, direction):
        def sink(packet, header, at):
            kind = packet[0] >> 4
            pid, topic, payload = None, None, None
            if kind == PUBLISH:
                qos = (packet[0] >> 1) & 3
                n = int.from_bytes(packet[header:header + 2], "big")
                topic = packet[header + 2:header + 2 + n].decode(errors="replace")
                at_payload = header + 2 + n
                if qos:
                    pid = int.from_bytes(packet[at_payload:at_payload + 2], "big")
                    at_payload += 2
                payload = packet[at_payload:]
            elif kind == PUBACK:
                pid = int.from_bytes(packet[header:header + 2], "big")
            with self.lock:
                self.packets.append((at, direction, kind, len(packet), pid, topic, payload))
        return Packets(sink)

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                broker = socket.create_connection(("127.0.0.1", self.broker_port))
            except OSError:
                client.close()
                continue
            for src, dst, direction in ((client, broker, "up"), (broker, client, "down")):
                threading.Thread(target=self.pump, args=(src, dst, self.keep(direction)),
                                 daemon=True).start()

    @staticmethod
    def pump(src, dst, packets):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                packets.feed(data, time.time())
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def start_broker(tmp, name):
    port = free_port()
    conf = os.path.join(tmp, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                f"log_dest file {tmp}/{name}.log\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    p = subprocess.Popen([broker, "-c", conf], stderr=subprocess.DEVNULL)
    wait_listening(port)
    return p, port


def parse_iso(text):
    return datetime.fromisoformat(text).timestamp()


def records_of(gw, publish, cache):
    """The records a PUBLISH carries: (device, seq, stored time) each."""
    topic, payload = publish
    if topic.endswith("/record"):
        r = json.loads(payload)
        return [(r["device_id"], r["seq"], parse_iso(r["stored_at"]))]
    if not topic.endswith("/records"):
        return []
    if payload not in cache:
        out = subprocess.run([gw, "decode"], input=payload, capture_output=True, check=True)
        cache[payload] = [json.loads(line) for line in out.stdout.decode().splitlines()]
    return [(r["device_id"], r["seq"], parse_iso(r["stored_at"])) for r in cache[payload]]


def percentile(values, p):
    s = sorted(values)
    rank = max(1, -(-len(s) * p // 100))
    return s[int(rank) - 1]


def figures(gw, relay, stored, t0, t1):
    """One uplink's figures over the window [t0, t1) of stored records."""
    in_window = {k for k, at in stored.items() if t0 <= at < t1}
    with relay.lock:
        packets = list(relay.packets)
    cache = {}
    carried = {}  # packet id of a record PUBLISH not acknowledged yet -> (records, share)
    acked, latency, types = set(), {}, {}
    nbytes = messages = npackets = 0.0
    for at, direction, kind, size, pid, topic, payload in packets:
        # A packet of records counts by the share of them stored in the
        # window (its PUBACK with it), any other by its time.
        share = 1.0 if t0 <= at < t1 else 0.0
        if direction == "up" and kind == PUBLISH:
            recs = records_of(gw, (topic, payload), cache)
            if recs:
                keys = [(d, q) for d, q, _ in recs]
                share = sum(k in in_window for k in keys) / len(keys)
                carried[pid] = (keys, share)
                for d, q, stored_at in recs:
                    latency.setdefault((d, q), at - stored_at)
        elif direction == "down" and kind == PUBACK and pid in carried:
            keys, share = carried.pop(pid)
            acked.update(keys)
        nbytes += size * share
        npackets += share
        if direction == "up" and kind == PUBLISH:
            messages += share
        if t0 <= at < t1:
            name = f"{direction} {PACKET_NAMES.get(kind, kind)}"
            types[name] = types.get(name, 0) + 1
    n = len(in_window)
    lat = [latency[k] for k in in_window if k in latency]
    delivered = sum(k in acked for k in stored)
    return {
        "records_in_window": n,
        "bytes_per_record": round(nbytes / n, 1),
        "messages_per_record": round(messages / n, 4),
        "packets_per_record": round(npackets / n, 4),
        "latency_s_p50": round(statistics.median(lat), 2) if lat else None,
        "latency_s_p99": round(percentile(lat, 99), 2) if lat else None,
        "delivered": delivered,
        "stored": len(stored),
        "delivered_percent": round(100 * delivered / len(stored), 3),
        "packets_in_window": types,
    }


def start_uplinks(tmp, brokers, relays):
    """A broker and a relay to it for each uplink; the uplinks' configurations."""
    uplinks = []
    for name, keys in UPLINKS:
        p, port = start_broker(tmp, name)
        brokers.append(p)
        relays[name] = Relay(port)
        uplinks.append(dict({"name": name, "url": f"mqtt://127.0.0.1:{relays[name].port}",
                             "topic_prefix": f"kovrin/site/{name}"}, **keys))
    return uplinks


def write_config(tmp, pty, count, db, uplinks):
    """The runner's configuration: `count` meters at 1 s on the line `pty`."""
    meters = [{"device_id": d, "port": pty, "baud": 38400, "slave": d, "timeout_ms": 300,
               "appSetting": {"b_mode": 2}} for d in range(1, count + 1)]
    cfg = {"interval_ms": 1000, "gateway_id": "site", "history": db, "mqtt": uplinks,
           "meters": meters}
    path = os.path.join(tmp, "gw.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def stored_rows(gw, db):
    """Every row of the history: (device, seq) -> stored time."""
    out = subprocess.run([gw, "history", "--db", db, "--json"], capture_output=True,
                         text=True, check=True).stdout
    stored = {}
    for line in out.splitlines():
        r = json.loads(line)
        stored[(r["device_id"], r["seq"])] = parse_iso(r["stored_at"])
    return stored


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=10, help="measured time (10)")
    ap.add_argument("--meters", type=int, default=8)
    ap.add_argument("--json")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    gw, sim = os.path.join(build, "kovrin-gw"), os.path.join(build, "kovrin-sim")
    tmp = tempfile.mkdtemp(prefix="kovrin-wan-")
    brokers, relays = [], {}
    s = subprocess.Popen([sim, "--pty", "--slaves", f"1-{a.meters}", "--baud", "38400", "--pace"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    runner = None
    try:
        pty = s.stdout.readline().split("pty: ", 1)[1].strip()
        uplinks = start_uplinks(tmp, brokers, relays)
        db = os.path.join(tmp, "history.db")
        path = write_config(tmp, pty, a.meters, db, uplinks)
        runner = subprocess.Popen([gw, "run", "--config", path], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(tmp, "gw.stderr"), "w"))
        time.sleep(15)  # connected, discovery announced
        t0 = time.time()
        time.sleep(a.minutes * 60)
        t1 = time.time()
        # The window's last records go in batches of their own time, not in
        # what the stop sends at once.
        time.sleep(65)
        # The meters fall silent; the stop sends what the batches still hold.
        s.stdin.write("silent on\n")
        s.stdin.flush()
        time.sleep(2)
        runner.send_signal(signal.SIGTERM)
        runner.wait(30)
        time.sleep(1)
        stored = stored_rows(gw, db)
        result = {"meters": a.meters, "interval_ms": 1000, "minutes": round((t1 - t0) / 60, 2),
                  "uplinks": {}}
        for name, keys in UPLINKS:
            f = figures(gw, relays[name], stored, t0, t1)
            f["config"] = keys
            result["uplinks"][name] = f
    finally:
        if runner and runner.poll() is None:
            runner.kill()
        s.terminate()
        for p in brokers:
            p.terminate()
        for p in brokers + [s]:
            p.wait(10)
    report(result)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


def report(result):
    print(f"  {result['meters']} meters at {result['interval_ms']} ms, "
          f"{result['minutes']} min measured")
    cols = ("bytes_per_record", "messages_per_record", "packets_per_record", "latency_s_p50",
            "latency_s_p99", "delivered_percent")
    print(f"  {'uplink':10} " + " ".join(f"{c:>20}" for c in cols))
    for name, f in result["uplinks"].items():
        print(f"  {name:10} " + " ".join(f"{str(f[c]):>20}" for c in cols))
    for name in ("wan_10s", "wan"):
        f = result["uplinks"][name]
        batch_ms = f["config"].get("batch_ms", 10000)
        checks = [(t, f[t] >= b if larger else f[t] <= b, b, larger) for t, b, larger in TARGETS]
        checks.append(("latency_s_p99", f["latency_s_p99"] is not None and
                       f["latency_s_p99"] <= batch_ms / 1000 + 1, batch_ms / 1000 + 1, False))
        f["targets_met"] = {t: ok for t, ok, _, _ in checks}
        print(f"  {name}: " + ", ".join(
            f"{t} {'>=' if larger else '<='} {b}: {'met' if ok else 'NOT MET'}"
            for t, ok, b, larger in checks))


if __name__ == "__main__":
    main()
