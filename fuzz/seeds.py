#!/usr/bin/env python3
"""Writes the seed corpus of receive_fuzz into fuzz/corpus/ (input format at the top of
receive_fuzz.cpp). Usage: fuzz/seeds.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
EFF, RTR = 0x80000000, 0x40000000
TIMEOUTS = {0: 0, 1: 1, 10: 2, 100: 3, 1000: 4}


def header(iso=False, want=1, timeout=1000, tick=0, fc=None, pad=False, wrap=False, calls=1,
           clear=False):
    flags = (1 if iso else 0) | (2 if fc else 0) | (4 if pad else 0) | (8 if wrap else 0)
    flags |= (calls - 1) << 4 | (0x40 if clear else 0)
    b = bytes([flags, want, TIMEOUTS[timeout], tick])
    if fc:
        b += struct.pack(">II", *fc)
    return b


def frame(can_id, data, dlc=None):
    data = bytes(data)
    return bytes([0]) + struct.pack(">I", can_id) + bytes([len(data) if dlc is None else dlc]) + \
        data.ljust(8, b"\0")[:8]


def silence():
    return bytes([8])


def fault(n):
    return bytes([9, n])


def isotp(can_id, payload, pad=False):
    """The frames of one ISO 15765-2 message with normal addressing."""
    def fill(b):
        return b.ljust(8, b"\xcc") if pad else b
    n = len(payload)
    if n <= 7:
        return [frame(can_id, fill(bytes([n]) + payload))]
    out = [frame(can_id, bytes([0x10 | n >> 8, n & 0xFF]) + payload[:6])]
    sn, pos = 1, 6
    while pos < n:
        out.append(frame(can_id, fill(bytes([0x20 | sn]) + payload[pos:pos + 7])))
        sn, pos = (sn + 1) & 15, pos + 7
    return out


def pattern(n, seed=0):
    return bytes((seed + i * 13) & 0xFF for i in range(n))


SEEDS = {
    "can-frames": header(want=4, timeout=100, tick=1) + frame(0x7E8, b"\x11\x22") +
    frame(EFF | 0x800, pattern(8)) + frame(RTR | 0x123, b"", dlc=4) + frame(0x7FF, pattern(8), dlc=15),
    "can-faults": header(want=3, timeout=10) + bytes([6]) + bytes([7, 9]) + fault(5) +
    frame(0x100, b"\x01") + fault(0),
    "iso-single": header(iso=True, timeout=1000) + b"".join(isotp(0x7E8, bytes.fromhex("62f190"))),
    "iso-20": header(iso=True, timeout=1000) + b"".join(isotp(0x7E8, pattern(20))),
    "iso-4095": header(iso=True, timeout=1000, tick=0) + b"".join(isotp(0x7E8, pattern(4095, 7))),
    "iso-filter-29bit-two-calls": header(iso=True, timeout=10, fc=(0x18DAF110, 0x18DA10F1), pad=True,
                                         calls=2) +
    b"".join(isotp(EFF | 0x18DAF110, pattern(100), pad=True)[:5]) + silence() +
    b"".join(isotp(EFF | 0x18DAF110, pattern(100), pad=True)[5:]),
    "iso-two-senders": header(iso=True, want=2, timeout=1000) +
    b"".join(a + b for a, b in zip(isotp(0x7E8, pattern(30, 1)), isotp(0x7E9, pattern(30, 2)))),
    "iso-restart": header(iso=True, timeout=1000) + b"".join(isotp(0x7E8, pattern(40))[:3]) +
    b"".join(isotp(0x7E8, pattern(12, 9))),
    "iso-timeout-wrap": header(iso=True, timeout=100, tick=3, wrap=True) +
    b"".join(isotp(0x7E8, pattern(300))),
    "iso-fc-write-refused-then-fails": header(iso=True, want=2, timeout=1000) + fault(3) +
    b"".join(isotp(0x7E8, pattern(20))) + fault(2) + b"".join(isotp(0x7E8, pattern(9))),
    "iso-clear-between": header(iso=True, timeout=0, calls=3, clear=True) +
    b"".join(isotp(0x7E8, pattern(50))[:2]) + silence() + b"".join(isotp(0x7E8, pattern(50))[2:]),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(data)
print(f"{len(SEEDS)} seeds in fuzz/corpus/")
