#!/usr/bin/env python3
"""read_vin.py: read_vin.c through Python's ctypes.

Asks the engine control unit (request 7E0, response 7E8) for its VIN with
UDS ReadDataByIdentifier F190 over ISO 15765 and prints it.

    read_vin.py [--lib PATH] [IFNAME]

--lib defaults to the installed libtalvo-j2534.so.1. Exit: 0 VIN printed,
1 a PassThru call failed, 2 no usable answer.
"""
import ctypes
import sys

ISO15765 = 6
ISO15765_FRAME_PAD = 0x40
FLOW_CONTROL_FILTER = 3
ERR_TIMEOUT = 9

u32 = ctypes.c_uint32  # J2534's "unsigned long" is 32 bits in this library


class PASSTHRU_MSG(ctypes.Structure):
    _fields_ = [("ProtocolID", u32), ("RxStatus", u32), ("TxFlags", u32),
                ("Timestamp", u32), ("DataSize", u32), ("ExtraDataIndex", u32),
                ("Data", ctypes.c_ubyte * 4128)]


def message(can_id, payload=b"", tx_flags=0):
    m = PASSTHRU_MSG()
    m.ProtocolID = ISO15765
    m.TxFlags = tx_flags
    data = can_id.to_bytes(4, "big") + bytes(payload)
    ctypes.memmove(m.Data, data, len(data))
    m.DataSize = len(data)
    return m


def main(argv):
    lib_path, ifname = "libtalvo-j2534.so.1", None
    args = list(argv[1:])
    if args[:1] == ["--lib"] and len(args) >= 2:
        lib_path = args[1]
        del args[:2]
    if args:
        ifname = args[0].encode()
    j = ctypes.CDLL(lib_path)
    for f in ("PassThruOpen", "PassThruConnect", "PassThruStartMsgFilter",
              "PassThruWriteMsgs", "PassThruReadMsgs", "PassThruClose", "PassThruGetLastError"):
        getattr(j, f).restype = ctypes.c_int32

    def check(name, st):
        if st:
            text = ctypes.create_string_buffer(256)
            j.PassThruGetLastError(text)
            sys.stderr.write("read_vin.py: %s: status %d: %s\n"
                             % (name, st, text.value.decode("utf-8", "replace")))
            sys.exit(1)

    dev, ch, fid, n = u32(), u32(), u32(), u32()
    check("PassThruOpen", j.PassThruOpen(ifname, ctypes.byref(dev)))
    check("PassThruConnect", j.PassThruConnect(dev, u32(ISO15765), u32(0), u32(500000),
                                               ctypes.byref(ch)))
    mask, pattern = message(0xFFFFFFFF), message(0x7E8)
    fc = message(0x7E0, tx_flags=ISO15765_FRAME_PAD)
    check("PassThruStartMsgFilter",
          j.PassThruStartMsgFilter(ch, u32(FLOW_CONTROL_FILTER), ctypes.byref(mask),
                                   ctypes.byref(pattern), ctypes.byref(fc), ctypes.byref(fid)))

    req = message(0x7E0, b"\x22\xF1\x90", ISO15765_FRAME_PAD)
    n.value = 1
    check("PassThruWriteMsgs", j.PassThruWriteMsgs(ch, ctypes.byref(req), ctypes.byref(n), u32(1000)))

    rsp = PASSTHRU_MSG()
    for _ in range(10):
        n.value = 1
        st = j.PassThruReadMsgs(ch, ctypes.byref(rsp), ctypes.byref(n), u32(1000))
        if st == ERR_TIMEOUT:
            break
        check("PassThruReadMsgs", st)
        payload = bytes(rsp.Data[4:rsp.DataSize])
        if payload[:3] == b"\x62\xF1\x90":
            print("VIN: " + payload[3:].decode("ascii", "replace"))
            j.PassThruClose(dev)
            return 0
        if payload[:2] == b"\x7F\x22":
            sys.stderr.write("read_vin.py: the unit refused: NRC 0x%02X\n" % payload[2])
            break
    sys.stderr.write("read_vin.py: no VIN from 7E8\n")
    j.PassThruClose(dev)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
