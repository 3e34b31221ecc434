#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a few inputs per harness that
reach each path the harness drives (see the harness sources for the input
layout). The batch seeds are compressed by the zstd program (Debian's zstd)."""
import json
import os
import struct
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
NAMED = {206: 0, 210: 1, 310: 2, 320: 3, 801: 4, 803: 5, 0: 6, 802: 7}


def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v & 0xFFFF)
def i32(v): return struct.pack('<i', v)
def f32(v): return struct.pack('<f', v)
def words(*ws): return b''.join(u16(w) for w in ws)


def control(code, body=b'', out_len=0, in_len=None):
    b = u8(2) + u8(NAMED[code]) + u16(len(body)) + body
    b += u8(0) if in_len is None else u8(0xF0) + i32(in_len)
    return b + i32(out_len)


def control_seeds():
    cycle = u8(0) + u8(1)
    return {
        'report': cycle + control(801, out_len=4096) + control(803, out_len=8),
        'report-small': control(801, out_len=4) + control(803, out_len=3),
        'write-one': control(206, words(0x10, 1)) + u8(1) + control(802, out_len=4),
        'write-many': control(210, words(0x20, 1, 2, 3, 4)) + u8(1) + control(0, out_len=4),
        'write-short': control(206, words(0x10), in_len=-2) + control(210, words(1, 2, 3), 5),
        'signal-query': control(310, b'{"signal_id":"110200010010"}') + control(320),
        'signal-comment': control(310, b'// query\n{"signal_id":1}') + control(310, b'[1,'),
        'signal-deep': control(310, b'[' * 1100),
        'readback-tiny': control(802, out_len=-5) + control(0, out_len=3),
    }


def reply_ok(*ws): return u8(4) + words(*ws)


def acquisition_config(b_mode2=True, signals=True):
    b = u8(1 if b_mode2 else 0)
    for i in range(28):
        if signals and i % 3 == 0:
            b += u8(1) + i32(1) + f32(230.0 if i < 24 else 10.0)
        else:
            b += u8(0)
    return b + u8(1) + f32(5.0)


BLOCKS = [(2, 4), (4096, 13), (4109, 16), (4125, 1), (4131, 1), (8192, 16)]


def full_cycle():
    b = u8(0)
    for first, count in BLOCKS:
        vals = [(first * 7 + i * 13) & 0xFFFF for i in range(count)]
        if first == 2:
            vals = [1, 0x86A0, 3, 0x0D40]
        b += u8(1) + reply_ok(*vals)
    return b


def acquisition_seeds():
    record = bytes(range(113))
    return {
        'cycle-report': acquisition_config() + full_cycle() + u8(6) + u8(1) + u8(7) + u8(0),
        'cycle-faults': acquisition_config() + u8(0) + u8(1) + u8(0) + u8(1) + u8(1)
        + u8(1) + u8(2) + u8(3) + words(*range(3)) + u8(2) + full_cycle(),
        'write-echo': acquisition_config(False) + u8(4) + u8(0) + u8(4) + words(16, 7)
        + u8(1) + u8(3) + u8(4) + u8(1) + u8(10) + words(16, 1, 2, 3, 4) + u8(1) + u8(3),
        'cache-load': acquisition_config() + u8(5) + u8(1) + record + u8(1) + u8(6) + u8(1)
        + u8(5) + u8(0) + u8(112) + record[:112] + u8(0),
        'stray-replies': acquisition_config(signals=False) + u8(3) + u8(16) + words(*range(16))
        + u8(0) + u8(1) + reply_ok(1, 2, 3, 4) + u8(3) + u8(128) + words(*range(128)),
    }


def settings_seeds():
    full = {
        "device_id": 1, "port": "/dev/null", "baud": 9600, "parity": "N", "slave": 1,
        "appSetting": {"b_mode": 2},
        "signals": {"110200010010": {"config": 1, "threshold": 250.0}},
    }
    docs = {
        'empty': {}, 'full': full,
        'mode-number': {"appSetting": {"b_mode": 2.5}},
        'mode-text': {"appSetting": {"b_mode": "-1.5"}},
        'mode-bool': {"appSetting": {"b_mode": True}},
        'mode-array': {"appSetting": {"b_mode": [2]}},
        'app-array': {"appSetting": [{"b_mode": 2}]},
        'app-null': {"appSetting": None, "baud": 19200, "parity": "E"},
        'not-object': [{"appSetting": {"b_mode": 2}}],
    }
    out = {k: json.dumps(v).encode() for k, v in docs.items()}
    out['comment'] = b'// meter\n{"appSetting": {"b_mode": "2"}, "slave": 3}'
    return out


def http_seeds():
    get = b'GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
    return {
        'get': get,
        'query': b'GET /api/meters/1/history?since=-1h&fields=ua_v%2Cia_a&step=60 HTTP/1.1\r\n'
                 b'Host: 127.0.0.1:8080\r\nAccept-Encoding: gzip, br\r\n\r\n',
        'bare-lf': b'GET /metrics HTTP/1.1\nHost: localhost\nConnection: close\n\n',
        'pipelined': get + b'HEAD / HTTP/1.1\r\nHost: [::1]\r\n\r\n',
        'body': b'POST /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello',
        'one-zero': b'\r\nGET /page.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n',
        'two-lengths': b'GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\ncontent-length: 2\r\n'
                       b'\r\nab',
        'folded': b'GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  more\r\n\r\n',
        'chunked': b'GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
    }


def varint(v):
    out = b''
    while v >= 0x80:
        out += u8((v & 0x7f) | 0x80)
        v >>= 7
    return out + u8(v)


def zigzag(v): return varint((v << 1) ^ (v >> 63))


def batch(count, length, body, seq=1, ms=1798761600040, device=5):
    """A batch payload (docs/mqtt.md), its body compressed by the zstd program."""
    frame = subprocess.run(['zstd', '-q', '-c', '-3'], input=body, stdout=subprocess.PIPE,
                           check=True).stdout
    head = b'KVBT' + u8(1) + varint(device) + varint(seq) + varint(count) + zigzag(ms)
    return head + varint(length) + frame


def batch_seeds():
    record = bytes(range(113))
    three = (varint(2) * 2 + zigzag(1000) + zigzag(-3) +
             b''.join(bytes([b, 1, 0]) for b in record))
    return {
        'one': batch(1, 113, record),
        'three': batch(3, 113, three, seq=17),
        'short-records': batch(2, 4, varint(2) + varint(2) + bytes([1, 0, 2, 0, 3, 0, 4, 1])),
        'count-too-high': batch(4, 4, varint(2) + varint(2) + bytes([1, 0, 2, 0, 3, 0, 4, 1])),
        'zeros': batch(1, 100, bytes(4096)),
        'header-only': b'KVBT' + u8(1) + varint(5) + varint(1) + varint(1) + zigzag(0) + u8(113),
    }


for name, seeds in (('control', control_seeds()), ('acquisition', acquisition_seeds()),
                    ('settings', settings_seeds()), ('http', http_seeds()),
                    ('batch', batch_seeds())):
    d = os.path.join(here, 'corpus', name)
    os.makedirs(d, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(d, seed), 'wb') as f:
            f.write(data)
