// ISO 15765 sending: PassThruWriteMsgs on an ISO15765 channel, received by
// the kernel's ISO-TP (CAN_ISOTP) as the unit, every frame checked on the
// wire by a raw sniffer.
//
// One table of transfers. The lengths are those where the framing changes:
// 1, 7 single frames; 8 the shortest segmented message; 62 ends on a full
// consecutive frame and 63 on one with a single byte; 4094 and 4095 the
// longest, where the sequence number wraps 36 times. The unit's block size
// and STmin come from CAN_ISOTP_RECV_FC. A message without data, like one
// longer than 4095 bytes, is refused before any frame goes out.

//
// Then the library against can-utils' isotprecv, and a request answered by a
// unit.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"
#include "tools_support.h"

using namespace isotp_test;

namespace {

// An STmin a unit asks for in its flow control, and the least gap the
// library leaves between its consecutive frames for it.
struct Pace {
    uint8_t stmin;
    double gap_ms;
};

constexpr Pace NO_PAUSE = {0x00, 0};

constexpr Pace MS_10 = {0x0A, 10};

// 500 us in ISO 15765-2; the library's pause is 1 ms, its sleep's honest minimum
constexpr Pace US_500 = {0xF5, 1};

// ISO 15765-2 codes 100..900 us as 0xF1..0xF9; 0x80..0xF0 and 0xFA..0xFF are
// reserved.
bool is_microseconds(uint8_t stmin)
{
    return stmin >= 0xF1 && stmin <= 0xF9;
}

struct TxRow {
    size_t len;
    uint8_t bs;         // what the unit asks for in its flow control
    Pace pace;          // its STmin
    bool pad;           // ISO15765_FRAME_PAD; the unit then takes only frames padded with 0x00
    uint32_t id, resp;  // the request identifier and the unit's
    uint32_t tx_flags;  // CAN_29BIT_ID
};

std::string name(const TxRow &r)
{
    char b[128];
    snprintf(b, sizeof b, "len %zu bs %u stmin 0x%02X %s id %X%s", r.len, r.bs, r.pace.stmin, r.pad ? "padded" : "unpadded",
             r.id, r.tx_flags & CAN_29BIT_ID ? " CAN_29BIT_ID" : "");
    return b;
}

void run_tx(const TxRow &r)
{
    SCOPED_TRACE(name(r));
    Lib lib;
    canid_t tester = wire_id(r.id, r.tx_flags), unit_id = wire_id(r.resp, r.tx_flags);
    kisotp::Options o;
    o.bs = r.bs;
    o.stmin = r.pace.stmin;
    o.strict = r.pad;
    Fd unit(kisotp::open(tester, unit_id, o));
    ASSERT_GE(unit, 0) << strerror(errno);
    Sniffer sniff;

    std::vector<uint8_t> p = payload(r.len, (uint8_t)(r.len + r.bs));
    PASSTHRU_MSG m = bus::msg(ISO15765, r.id, p, r.tx_flags | (r.pad ? ISO15765_FRAME_PAD : 0));
    uint32_t count = 0;
    int st = lib.write(&m, 1, &count);
    std::vector<uint8_t> got;
    bool received = kisotp::recv(unit, &got, 2000);
    std::vector<Seen> all = sniff.fenced();

    ASSERT_EQ(st, STATUS_NOERROR) << last_error();
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(received) << "the kernel unit received no message";
    EXPECT_TRUE(got == p) << "the kernel unit received " << got.size() << " bytes, not the payload";

    std::vector<Seen> mine = from(all, tester);
    EXPECT_EQ(texts(mine), segment(tester, p, r.pad));
    std::vector<std::string> order;
    for (const Seen &e : all) {
        if (e.f.can_id == tester)
            order.push_back(e.f.data[0] < 0x10 ? "SF" : e.f.data[0] < 0x20 ? "FF" : "CF");
        else if (e.f.can_id == unit_id && (e.f.data[0] & 0xF0) == 0x30)
            order.push_back("FC");
        else
            order.push_back(e.text());
    }
    EXPECT_EQ(join(order), join(transfer_order(r.len, r.bs)));

    // Never faster than asked. The sniffer's kernel timestamps measure the
    // gaps; a pause comes before every consecutive frame, the first after
    // each flow control included.
    std::vector<double> t;
    for (const Seen &e : mine)
        if ((e.f.data[0] & 0xF0) == 0x20)
            t.push_back(e.t_ms);
    if (r.pace.stmin && t.size() >= 2) {
        double want = r.pace.gap_ms;
        double span = t.back() - t.front();
        double shortest = 1e9;
        for (size_t i = 1; i < t.size(); i++)
            shortest = std::min(shortest, t[i] - t[i - 1]);
        EXPECT_GE(span, (double)(t.size() - 1) * want - 0.5) << "consecutive frames came faster than STmin";
        EXPECT_GE(shortest, want / 2) << "one gap far below STmin";
        if (is_microseconds(r.pace.stmin)) {
            EXPECT_LT(span / (double)(t.size() - 1), 20.0) << "STmin 0x" << std::hex << (int)r.pace.stmin
                                                           << " is 1 ms, not a count of milliseconds";
        }
    }
}

const size_t LENGTHS[] = {1, 7, 8, 62, 63, 4094, 4095};

class IsoTpTx : public BusTest {};

TEST_F(IsoTpTx, EveryLengthPaddedAndUnpadded)
{
    for (bool pad : {false, true})
        for (size_t len : LENGTHS)
            run_tx({len, 0, NO_PAUSE, pad, 0x7E0, 0x7E8, 0});
}

TEST_F(IsoTpTx, ExtendedIdentifiers)
{
    for (bool pad : {false, true})
        for (size_t len : {1, 7, 8, 63, 4095})
            run_tx({len, 0, NO_PAUSE, pad, 0x18DA10F1, 0x18DAF110, 0});
    // An 11-bit value sent as a 29-bit identifier: the flow control comes
    // from the extended 0x7E8.
    run_tx({63, 2, NO_PAUSE, false, 0x7E0, 0x7E8, CAN_29BIT_ID});
    run_tx({8, 0, NO_PAUSE, true, 0x7E0, 0x7E8, CAN_29BIT_ID});
}

TEST_F(IsoTpTx, BlockSizeAndSeparationTime)
{
    // 62: the last block of 8 ends the message, so no flow control follows it.
    for (size_t len : {62, 63})
        for (uint8_t bs : {0, 1, 2, 8})
            for (const Pace &pace : {NO_PAUSE, MS_10, US_500})
                if (bs || pace.stmin)
                    run_tx({len, bs, pace, len == 63, 0x7E0, 0x7E8, 0});
    for (uint8_t bs : {1, 2, 8})
        run_tx({4095, bs, NO_PAUSE, false, 0x7E0, 0x7E8, 0});
    run_tx({4095, 0, US_500, false, 0x7E0, 0x7E8, 0});
    run_tx({4094, 8, US_500, true, 0x7E0, 0x7E8, 0});
}

// The unit's STmin and the pause the library leaves for it, on the wire:
// 0xF1..0xF9 (100 to 900 us) at 1 ms, never shorter than asked; a reserved
// value at 127 ms, the longest valid one, as ISO 15765-2 tells a sender, not
// as 1 ms nor as a count of milliseconds. Two consecutive frames each: the
// gaps from the unit's flow control to the first and from the first to the
// second, by the sniffer's kernel receive stamps.
TEST_F(IsoTpTx, ReservedAndSubMillisecondSeparationTimes)
{
    for (uint8_t stmin : {0x80, 0xF0, 0xFA, 0xFF, 0xF1, 0xF9}) {
        char name[32];
        snprintf(name, sizeof name, "STmin 0x%02X", stmin);
        SCOPED_TRACE(name);
        Lib lib;
        kisotp::Options o;
        o.stmin = stmin;
        Fd unit(kisotp::open(0x7E0, 0x7E8, o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Sniffer sniff;
        Bytes p = payload(20, stmin);  // a first frame and two consecutive frames
        ASSERT_EQ(lib.write(bus::msg(ISO15765, 0x7E0, p)), STATUS_NOERROR) << last_error();
        std::vector<uint8_t> got;
        EXPECT_TRUE(kisotp::recv(unit, &got, 2000) && got == p) << "the unit did not receive the message whole";
        std::vector<Seen> all = sniff.fenced();
        char fc[16];
        snprintf(fc, sizeof fc, "7E8#3000%02X", stmin);
        ASSERT_EQ(join(wire_order(all, 0x7E0)), std::string("FF ") + fc + " CF CF");
        for (size_t i = 2; i < 4; i++) {
            double gap = all[i].t_ms - all[i - 1].t_ms;
            if (is_microseconds(stmin)) {
                EXPECT_GE(gap, 0.9) << "before CF " << i - 1;
                EXPECT_LT(gap, 100.0) << "before CF " << i - 1 << ": not 1 ms";
            } else {
                EXPECT_GE(gap, 126.5) << "before CF " << i - 1;
                EXPECT_LT(gap, 200.0) << "before CF " << i - 1 << ": not 127 ms";
            }
        }
    }
}

// The literal frames of the longest message, beside the table's builder.
TEST_F(IsoTpTx, LongestMessageOnTheWire)
{
    Lib lib;
    Fd unit(kisotp::open(0x7E0, 0x7E8));
    ASSERT_GE(unit, 0) << strerror(errno);
    Sniffer sniff;
    std::vector<uint8_t> p = payload(4095, 0x41);
    ASSERT_EQ(lib.write(bus::msg(ISO15765, 0x7E0, p)), STATUS_NOERROR) << last_error();
    std::vector<uint8_t> got;
    EXPECT_TRUE(kisotp::recv(unit, &got, 2000) && got == p);

    std::vector<Seen> mine = from(sniff.fenced(), 0x7E0);
    ASSERT_EQ(mine.size(), 586u);  // FF and 585 CFs
    EXPECT_EQ(mine[0].f.data[0], 0x1F);
    EXPECT_EQ(mine[0].f.data[1], 0xFF);
    EXPECT_EQ(mine[15].f.data[0], 0x2F);
    EXPECT_EQ(mine[16].f.data[0], 0x20);  // 15 wraps to 0
    EXPECT_EQ(mine[17].f.data[0], 0x21);
    // 4089 bytes after the FF: 584 full CFs, then one with the last byte,
    // sequence number 585 % 16 = 9
    char last[16];
    snprintf(last, sizeof last, "7E0#29%02X", p[4094]);
    EXPECT_EQ(mine[585].text(), last);
}

// A record the library will not send: refused with its own text before any
// of its frames, after the records before it went out, and none after it.
TEST_F(IsoTpTx, RecordsRefusedBeforeAnyFrame)
{
    struct Row {
        const char *name;
        uint32_t id;
        size_t len;
        uint32_t tx_flags;
        const char *text;
    } rows[] = {
        {"4096 bytes", 0x7E0, 4096, 0, T_ISOTP_LONG},
        {"4096 bytes, padded", 0x7E0, 4096, ISO15765_FRAME_PAD, T_ISOTP_LONG},
        // ISO 15765-2 has no message without data: a unit ignores one
        {"no data", 0x7E0, 0, 0, T_ISOTP_EMPTY},
        {"no data, padded", 0x7E0, 0, ISO15765_FRAME_PAD, T_ISOTP_EMPTY},
        {"no data, 29 bits", 0x18DA10F1, 0, 0, T_ISOTP_EMPTY},
        {"no data, CAN_29BIT_ID and padded", 0x7E0, 0, CAN_29BIT_ID | ISO15765_FRAME_PAD, T_ISOTP_EMPTY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        Sniffer sniff;
        PASSTHRU_MSG m[3] = {bus::msg(ISO15765, 0x7E0, {0x3E, 0x00}), bus::msg(ISO15765, r.id, payload(r.len, 1), r.tx_flags),
                             bus::msg(ISO15765, 0x7E0, {0x3E, 0x00})};
        uint32_t count = 0;
        EXPECT_EQ(lib.write(m, 3, &count), ERR_INVALID_MSG);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(last_error(), r.text);
        send_frames({bus::MARKER});
        EXPECT_EQ(texts(sniff.until_marker()), (std::vector<std::string>{"7E0#023E00", bus::MARKER}));
    }
}

// ==== End to end: can-utils and a unit on the kernel's ISO-TP ================================

using Bytes = std::vector<uint8_t>;

class IsoTpEndToEnd : public BusTest {};

// ReadDataByIdentifier F190 (VIN): a single-frame request, a 20-byte answer
// in a first frame and two consecutive frames, with the flow-control filter
// set the way J2534 applications set it.
TEST_F(IsoTpEndToEnd, ReadVinFromAUnit)
{
    const Bytes REQUEST = {0x22, 0xF1, 0x90};
    const std::string VIN = "WVWZZZ1KZAW000001";
    Bytes answer = {0x62, 0xF1, 0x90};
    for (char c : VIN)
        answer.push_back((uint8_t)c);

    struct Row {
        const char *name;
        uint32_t req, resp;
        bool pad;  // ISO15765_FRAME_PAD on request and flow control; the unit takes padded frames only
    } rows[] = {
        {"11-bit", 0x7E0, 0x7E8, false},
        {"11-bit, a unit that takes padded frames only", 0x7E0, 0x7E8, true},
        {"29-bit", 0x18DA10F1, 0x18DAF110, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        uint32_t pad = r.pad ? ISO15765_FRAME_PAD : 0;
        lib.flow_control(r.resp, r.req, pad);
        kisotp::Options o;
        o.strict = r.pad;
        Fd unit(kisotp::open(wire_id(r.req), wire_id(r.resp), o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Bytes heard;
        std::thread ecu([&] {
            if (kisotp::recv(unit, &heard, 3000) && heard == REQUEST)
                kisotp::send(unit, answer);
        });

        EXPECT_EQ(lib.write(bus::msg(ISO15765, r.req, REQUEST, pad)), STATUS_NOERROR) << last_error();
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 3000, &count), STATUS_NOERROR) << last_error();
        ecu.join();
        EXPECT_EQ(heard, REQUEST) << "what the unit received";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], r.resp, answer);
    }
}

// ---- can-utils ---------------------------------------------------------------

// An ISO-TP socket in another process has bound its receive identifier:
// the kernel's receiver lists hold a line for it.
bool wait_isotp_bound(canid_t rx, int timeout_ms)
{
    char id[16];
    snprintf(id, sizeof id, " %03x ", rx);
    return bus::wait_rcvlist(
        [&](const std::vector<std::string> &lines) {
            for (const std::string &line : lines)
                if (line.find(id) != std::string::npos && line.find(" isotp\n") != std::string::npos)
                    return true;
            return false;
        },
        timeout_ms);
}


TEST_F(IsoTpEndToEnd, LibraryToIsotprecv)
{
    for (const CanUtilsRow &r : CAN_UTILS_ROWS) {
        SCOPED_TRACE(r.name);
        Lib lib;
        std::vector<std::string> argv = {"isotprecv", "-s", "7e8", "-d", "7e0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        argv.push_back(bus::ifname());
        tools::Proc c;
        ASSERT_TRUE(c.start(argv));
        ASSERT_TRUE(wait_isotp_bound(0x7E0, 5000)) << "isotprecv did not start";

        Bytes p = payload(4095, 0x5C);
        EXPECT_EQ(lib.write(bus::msg(ISO15765, 0x7E0, p, r.pad ? ISO15765_FRAME_PAD : 0)), STATUS_NOERROR)
            << last_error();
        EXPECT_EQ(c.wait(10000), 0);
        Bytes got;
        EXPECT_TRUE(parse_hex(c.out.c_str(), &got) && got == p) << "isotprecv printed " << c.out.size()
                                                                << " characters";
    }
}

}  // namespace
