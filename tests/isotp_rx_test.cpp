// ISO 15765 reception: PassThruReadMsgs on an ISO15765 channel, with the
// kernel's ISO-TP (CAN_ISOTP) as the sending unit and a raw sniffer watching
// the library's flow control on the wire.
//
// The table runs the lengths where the framing changes, with the unit's
// frames padded and not, without a flow-control filter (0x7E8..0x7EF answer
// to identifier - 8) and with one (its fc_id, padded to 8 bytes when its
// flow-control message asked for ISO15765_FRAME_PAD). The kernel's ISO-TP
// sends no empty message, so length 0 is a single frame written by hand: one
// that says length 0 is no message (ISO 15765-2) and is ignored, and a
// single frame of one byte after it must be the first record the read gives.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"

using namespace isotp_test;

namespace {

enum FcMode { NO_FILTER, FILTER, FILTER_PAD };

struct RxRow {
    size_t len;
    bool pad;           // the unit pads its frames with 0xCC
    FcMode fc;
    uint32_t resp, dest;  // the unit's identifier; where flow control must go
};

std::string name(const RxRow &r)
{
    static const char *const mode[] = {"no filter", "flow-control filter", "flow-control filter with FRAME_PAD"};
    char b[128];
    snprintf(b, sizeof b, "len %zu %s from %X, %s, flow control to %X", r.len, r.pad ? "padded" : "unpadded", r.resp,
             mode[r.fc], r.dest);
    return b;
}

std::string fc_text(canid_t dest, bool pad)
{
    can_frame f{};
    f.can_id = dest;
    f.can_dlc = pad ? 8 : 3;
    f.data[0] = 0x30;
    return bus::frame_text(f);
}

void run_rx(const RxRow &r)
{
    SCOPED_TRACE(name(r));
    Lib lib;
    if (r.fc != NO_FILTER)
        lib.flow_control(r.resp, r.dest, r.fc == FILTER_PAD ? ISO15765_FRAME_PAD : 0);
    canid_t unit_id = wire_id(r.resp), dest_id = wire_id(r.dest);
    Sniffer sniff;
    std::vector<uint8_t> p = payload(r.len, (uint8_t)(0x30 + r.len));
    Fd unit;
    if (r.len == 0) {
        Fd raw(bus::raw_socket());
        ASSERT_GE(raw, 0);
        can_frame f{};
        f.can_id = unit_id;
        f.can_dlc = r.pad ? 8 : 1;
        memset(f.data + 1, UNIT_PAD, 7);
        bus::raw_send(raw, f);
        f.data[0] = 0x01;  // the next message: one byte
        f.data[1] = 0x5E;
        f.can_dlc = r.pad ? 8 : 2;
        bus::raw_send(raw, f);
        p = {0x5E};
    } else {
        kisotp::Options o;
        o.pad = r.pad;
        unit.fd = kisotp::open(dest_id, unit_id, o);
        ASSERT_GE(unit, 0) << strerror(errno);
        ASSERT_TRUE(kisotp::send(unit, p)) << strerror(errno);
    }

    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    uint32_t t0 = (uint32_t)bus::mono_ms();
    int st = lib.read(rec, 1, 5000, &count);
    uint32_t t1 = (uint32_t)bus::mono_ms();
    std::vector<Seen> all = sniff.fenced();

    ASSERT_EQ(st, STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], r.resp, p);
    EXPECT_LE(rec[0].Timestamp - t0, t1 - t0) << "Timestamp is not now_ms() of the read";

    std::vector<std::string> want;
    if (r.len >= 8)
        want.push_back(fc_text(dest_id, r.fc == FILTER_PAD));
    EXPECT_EQ(texts(from(all, dest_id)), want) << "the library's flow control";
    size_t others = 0;
    for (const Seen &e : all)
        others += e.f.can_id != unit_id && e.f.can_id != dest_id;
    EXPECT_EQ(others, 0u) << "frames on the wire from neither side";
}

const size_t LENGTHS[] = {0, 1, 7, 8, 62, 63, 4094, 4095};

class IsoTpRx : public BusTest {};

TEST_F(IsoTpRx, WithoutFilterTheOBDRule)
{
    for (bool pad : {false, true})
        for (size_t len : LENGTHS)
            run_rx({len, pad, NO_FILTER, 0x7E8, 0x7E0});
    run_rx({20, false, NO_FILTER, 0x7EF, 0x7E7});  // the top of the range
}

TEST_F(IsoTpRx, WithFlowControlFilter)
{
    for (size_t len : {1, 8, 4095})
        run_rx({len, false, FILTER, 0x7E8, 0x7E0});
    for (size_t len : {0, 8, 63, 4095})
        run_rx({len, true, FILTER_PAD, 0x7E8, 0x7E0});
    run_rx({100, false, FILTER, 0x641, 0x601});  // outside the OBD range
}

TEST_F(IsoTpRx, ExtendedIdentifiers)
{
    for (bool pad : {false, true})
        for (size_t len : {0, 7, 8, 4095})
            run_rx({len, pad, FILTER, 0x18DAF110, 0x18DA10F1});
    run_rx({62, false, FILTER_PAD, 0x18DAF110, 0x18DA10F1});
}

// A first frame the library cannot answer: 23 at once, nothing sent, and the
// records already filled stay filled and counted.
TEST_F(IsoTpRx, NoFlowControlDestination)
{
    struct Row {
        const char *name;
        FcMode fc;
        uint32_t resp, dest;
        std::vector<std::string> frames;
        uint32_t want_count;
    } rows[] = {
        {"below the OBD range", NO_FILTER, 0, 0, {"7E7#1014000102030405"}, 0},
        {"above the OBD range", NO_FILTER, 0, 0, {"7F0#1014000102030405"}, 0},
        {"an 11-bit unit outside it", NO_FILTER, 0, 0, {"641#1014000102030405"}, 0},
        {"a 29-bit unit", NO_FILTER, 0, 0, {"18DAF110#1014000102030405"}, 0},
        {"a filter whose fc_id is 0", FILTER, 0x7E8, 0, {"7E8#1014000102030405"}, 0},
        {"after a complete message", NO_FILTER, 0, 0, {"7E8#0162", "641#1014000102030405"}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        if (r.fc == FILTER)
            lib.flow_control(r.resp, r.dest);
        Sniffer sniff;
        send_frames(r.frames);

        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(lib.read(rec, 3, 2000, &count), ERR_NO_FLOW_CONTROL);
        EXPECT_LT(bus::mono_ms() - t0, 1000) << "it fails at the first frame, not at the deadline";
        EXPECT_EQ(last_error(), T_NO_FC_DEST);
        EXPECT_EQ(count, r.want_count);
        if (r.want_count)
            expect_record(rec[0], 0x7E8, {0x62});
        EXPECT_EQ(rec[r.want_count].DataSize, 0xA5A5A5A5u) << "the failing record was written";
        EXPECT_EQ(texts(sniff.fenced()), r.frames) << "the library sent something";
    }
}

}  // namespace
