// ISO 15765 reception: PassThruReadMsgs on an ISO15765 channel, with the
// kernel's ISO-TP (CAN_ISOTP) or scripted raw frames as the sending unit and a
// raw sniffer watching the library's flow control on the wire: every length
// where the framing changes, messages that span reads, what gives a partial
// message up, the N_Cr clock judged by arrival, several units answering at
// once, and can-utils' isotpsend as the sender.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "isotp_support.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "tools_support.h"
#include "units.h"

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

// ==== A message that spans reads, and what gives it up =======================================

class Reception : public BusTest {};

// ---- 1. A message that spans reads ----------------------------------------

// The way J2534 applications poll: Timeout 0 (or a few ms) in a loop, while
// the kernel's ISO-TP sends a 4095-byte answer. Every call that delivers
// nothing reports as it always did. The unit leaves 5 ms between frames, so
// the queue runs empty between them even for a reader slowed down many times
// (valgrind): a read takes every frame already queued, and a unit faster than
// its reader would deliver the message in one call.
TEST_F(Reception, PollingLoopCollectsTheLongestAnswer)
{
    struct Row {
        uint32_t timeout;
        int empty;  // what a call that delivers nothing returns
        const char *text;
    } rows[] = {{0, ERR_BUFFER_EMPTY, T_EMPTY}, {2, ERR_TIMEOUT, T_TIMEOUT}};
    for (const Row &r : rows) {
        SCOPED_TRACE("Timeout " + std::to_string(r.timeout));
        Lib lib;
        Fd unit(kisotp::open(0x7E0, 0x7E8, slow_unit()));
        ASSERT_GE(unit, 0) << strerror(errno);
        Bytes p = payload(4095, (uint8_t)r.timeout);
        ASSERT_TRUE(kisotp::send(unit, p));

        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        int st = -1, calls = 0, empty = 0;
        for (long long end = bus::mono_ms() + 10000; bus::mono_ms() < end;) {
            st = lib.read(rec, 1, r.timeout, &count);
            calls++;
            if (st == STATUS_NOERROR)
                break;
            ASSERT_EQ(st, r.empty) << last_error();
            ASSERT_EQ(count, 0u);
            ASSERT_EQ(last_error(), r.text);
            empty++;
        }
        ASSERT_EQ(st, STATUS_NOERROR) << "no record after " << calls << " calls";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, p);
        EXPECT_GE(empty, 1) << "the message came within one call: the test proves nothing";
        EXPECT_EQ(bus::received(lib.ch), std::vector<std::string>{}) << "a second record appeared";
    }
}

// The reader takes the first frame, answers it, and goes away while the unit
// sends the rest. When it comes back the message is whole: the channel's
// socket queue is the only buffer and holds all 585 consecutive frames of the
// longest message (the kernel's default holds about 280); N_Cr is judged by
// when each frame arrived, not by when it is read; and consecutive frames
// that come one at a time between Timeout-0 reads complete it as well. The
// kernel unit leaves 5 ms between its frames, so the call that answers the
// first frame finds none after it, however slowly it runs.
TEST_F(Reception, TheReaderTakesTheFirstFrameAndGoesAway)
{
    struct Row {
        const char *what;
        size_t len;
        bool kernel_unit;  // else raw frames, a read that does not wait after each
        int away_ms;       // how long the reader stays away once it has answered
    } rows[] = {
        {"4095 bytes from a unit: the socket queue holds every frame", 4095, true, 0},
        {"1000 bytes, the reader back 2 s later: they arrived in time", 1000, true, 2000},
        {"20 bytes, a frame at a time between Timeout-0 reads", 20, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Lib lib;
        Sniffer sniff;
        Seg a(0x7E8, r.len, 0x3C);
        Fd unit;
        if (r.kernel_unit) {
            unit.reset(kisotp::open(0x7E0, 0x7E8, slow_unit()));
            ASSERT_GE(unit, 0) << strerror(errno);
            ASSERT_TRUE(kisotp::send(unit, a.p));
        } else {
            send_frames({a.f[0]});
        }
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        // reads that do not wait, until one has taken the first frame and
        // answered it: what a call that returned sent is before the fence
        std::vector<Seen> fc;
        for (long long end = bus::mono_ms() + 5000; fc.empty() && bus::mono_ms() < end;) {
            ASSERT_EQ(lib.read(rec, 1, 0, &count), ERR_BUFFER_EMPTY) << last_error();
            ASSERT_EQ(count, 0u);
            fc = from(sniff.fenced(), 0x7E0);
        }
        ASSERT_EQ(texts(fc), std::vector<std::string>{"7E0#300000"});
        usleep((useconds_t)r.away_ms * 1000);
        if (r.kernel_unit) {
            // on a loaded machine the unit's frame timer may run late: its last frame first
            ASSERT_TRUE(kisotp::wait_sent(unit, 10000)) << "the unit did not finish its message";
        } else {
            for (size_t k = 1; k + 1 < a.f.size(); k++) {
                send_frames({a.f[k]});
                EXPECT_EQ(lib.read(rec, 1, 0, &count), ERR_BUFFER_EMPTY);
                EXPECT_EQ(count, 0u);
            }
            send_frames({a.f.back()});
        }
        ASSERT_EQ(lib.read(rec, 1, 0, &count), STATUS_NOERROR) << last_error();
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, a.p);
    }
}

// The deadline passes in the middle of a message: the call ends as before
// (the records it has, or 9), and the message goes on in the next call.
TEST_F(Reception, DeadlineInTheMiddleOfAMessage)
{
    Lib lib;
    Seg a(0x7E8, 40, 0x22);
    send_frames({"7E8#0162", a.f[0], a.f[1]});
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    long long t0 = bus::mono_ms();
    EXPECT_EQ(lib.read(rec, 2, 100, &count), STATUS_NOERROR) << last_error();
    EXPECT_GE(bus::mono_ms() - t0, 90);
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E8, {0x62});
    EXPECT_EQ(rec[1].DataSize, 0xA5A5A5A5u) << "the record of the unfinished message was written";
    EXPECT_EQ(last_error(), T_TIMEOUT);

    send_frames({a.f[2], a.f[3]});
    t0 = bus::mono_ms();
    EXPECT_EQ(lib.read(rec, 1, 100, &count), ERR_TIMEOUT);
    EXPECT_GE(bus::mono_ms() - t0, 90);
    EXPECT_LT(bus::mono_ms() - t0, 2000);
    EXPECT_EQ(count, 0u);

    send_frames({a.f[4], a.f[5]});
    EXPECT_EQ(lib.read(rec, 2, 200, &count), STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E8, a.p);
}

// Whatever resets the reassembly: a message begun before it is not finished
// by consecutive frames after it.
TEST_F(Reception, WhatDiscardsAPartialMessage)
{
    struct Row {
        const char *name;
        bool filter_first;  // a flow-control filter (0x7E8 -> 0x7E0) set before the first frame
        std::function<void(Lib &, uint32_t filter_id)> event;
        bool delivered;
    } rows[] = {
        {"nothing", false, [](Lib &, uint32_t) {}, true},
        {"nothing, under a flow-control filter", true, [](Lib &, uint32_t) {}, true},
        {"CLEAR_RX_BUFFER", false,
         [](Lib &l, uint32_t) { EXPECT_EQ(PassThruIoctl(l.ch, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR); },
         false},
        {"CLEAR_MSG_FILTERS", true,
         [](Lib &l, uint32_t) { EXPECT_EQ(PassThruIoctl(l.ch, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR); },
         false},
        {"a flow-control filter started", false, [](Lib &l, uint32_t) { l.flow_control(0x7E8, 0x7E0); }, false},
        {"the flow-control filter started again", true, [](Lib &l, uint32_t) { l.flow_control(0x7E8, 0x7E0); },
         false},
        {"the flow-control filter stopped", true,
         [](Lib &l, uint32_t id) { EXPECT_EQ(PassThruStopMsgFilter(l.ch, id), STATUS_NOERROR); }, false},
        {"disconnect and connect", false, [](Lib &l, uint32_t) { l.reconnect(); }, false},
        {"close and open", false, [](Lib &l, uint32_t) { l.reopen(); }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        uint32_t filter_id = r.filter_first ? lib.flow_control(0x7E8, 0x7E0) : 0;
        Seg a(0x7E8, 20, 0x33);
        send_frames({a.f[0], a.f[1]});
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        ASSERT_EQ(lib.read(rec, 1, 50, &count), ERR_TIMEOUT) << "the first frame and CF 1 are taken";
        r.event(lib, filter_id);
        send_frames({a.f[2]});
        int st = lib.read(rec, 1, 200, &count);
        if (r.delivered) {
            EXPECT_EQ(st, STATUS_NOERROR) << last_error();
            ASSERT_EQ(count, 1u);
            expect_record(rec[0], 0x7E8, a.p);
        } else {
            EXPECT_EQ(st, ERR_TIMEOUT);
            EXPECT_EQ(count, 0u);
        }
    }
}

// While a message is coming, reception reads as many frames as it still
// needs at once. Frames that one read brought beyond what a call used stand
// where they were in the socket's queue: the next call takes them first, and
// CLEAR_RX_BUFFER empties them with the queue.
TEST_F(Reception, FramesReadAheadStandWhereTheyWereQueued)
{
    const struct {
        const char *name;
        bool clear;  // CLEAR_RX_BUFFER after the first record
    } rows[] = {
        {"the next calls take them before later frames", false},
        {"CLEAR_RX_BUFFER drops them", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        Seg a(0x7E8, 20, 0x44);  // a first frame and two consecutive frames
        // after the first frame two more frames are wanted: both single frames come in one read
        send_frames({a.f[0], "7E9#02AA01", "7E9#02BB02"});
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        ASSERT_EQ(lib.read(rec, 1, 100, &count), STATUS_NOERROR) << last_error();
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E9, {0xAA, 0x01});
        if (r.clear) {
            EXPECT_EQ(PassThruIoctl(lib.ch, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
        }
        send_frames({a.f[1], a.f[2]});
        int st = lib.read(rec, 3, 200, &count);
        if (r.clear) {
            EXPECT_EQ(st, ERR_TIMEOUT) << "a frame read before the clear was delivered, or the message kept";
            EXPECT_EQ(count, 0u);
        } else {
            EXPECT_EQ(st, STATUS_NOERROR) << last_error();
            ASSERT_EQ(count, 2u);
            expect_record(rec[0], 0x7E9, {0xBB, 0x02});
            expect_record(rec[1], 0x7E8, a.p);
        }
    }
}

// ---- 2 and 3. Who a message comes from ------------------------------------

// Frames queued in a given order; what reception makes of them.
TEST_F(Reception, ConsecutiveFramesFromTheFirstFramesSenderOnly)
{
    Seg a(0x7E8, 40, 0x10), b(0x7E9, 40, 0x80), c(0x7E8, 40, 0x55);
    Seg x(0x18DAF110, 20, 0x66), y(0x18DAF1AA, 20, 0x99);
    auto pairs = [](const Seg &first, const Seg &second, size_t from_k) {
        std::vector<std::string> v;
        for (size_t k = from_k; k < first.f.size(); k++) {
            v.push_back(first.f[k]);
            v.push_back(second.f[k]);
        }
        return v;
    };
    auto tail = [](const Seg &s, size_t from_k) {
        return std::vector<std::string>(s.f.begin() + (long)from_k, s.f.end());
    };
        struct Row {
        const char *name;
        std::vector<std::string> frames;
        std::vector<Rec> records;
        std::vector<std::string> fc;  // the library's frames, in order
        uint32_t resp = 0, fc_id = 0;  // a flow-control filter when resp is not 0
    } rows[] = {
        // Two units answer at once with the same sequence numbers; the one
        // whose first frame came second gets no flow control and is dropped.
        {"another unit's CFs come first in each pair", cat({a.f[0], b.f[0]}, pairs(b, a, 1)), {{0x7E8, a.p}},
         {"7E0#300000"}},
        {"another unit's CFs come second in each pair", cat({a.f[0], b.f[0]}, pairs(a, b, 1)), {{0x7E8, a.p}},
         {"7E0#300000"}},
        {"the other unit's first frame came first", cat({b.f[0], a.f[0]}, pairs(a, b, 1)), {{0x7E9, b.p}},
         {"7E1#300000"}},
        {"one after the other, both are received", cat(a.f, b.f), {{0x7E8, a.p}, {0x7E9, b.p}},
         {"7E0#300000", "7E1#300000"}},
        {"29-bit units under a flow-control filter", cat({x.f[0], y.f[0]}, pairs(y, x, 1)), {{0x18DAF110, x.p}},
         {"18DA10F1#300000"}, 0x18DAF110, 0x18DA10F1},
        // The same unit starts again.
        {"a new first frame from the sender restarts", cat({a.f[0], a.f[1], a.f[2]}, c.f), {{0x7E8, c.p}},
         {"7E0#300000", "7E0#300000"}},
        {"a single frame from the sender restarts", cat({a.f[0], a.f[1], "7E8#03112233"}, tail(a, 2)),
         {{0x7E8, {0x11, 0x22, 0x33}}}, {"7E0#300000"}},
        {"the sender's malformed single and first frames leave its message alone",
         cat({a.f[0], a.f[1], "7E8#00", "7E8#05AABBCCDD", "7E8#1005AABBCCDDEEFF", "7E8#1014AABBCCDDEE"}, tail(a, 2)),
         {{0x7E8, a.p}}, {"7E0#300000"}},
        {"another unit's single frame is delivered, the message kept",
         cat({a.f[0], a.f[1], "7E9#02AABB"}, tail(a, 2)), {{0x7E9, {0xAA, 0xBB}}, {0x7E8, a.p}}, {"7E0#300000"}},
        // The plain rules around them.
        {"a CF of 1 byte is dropped, the sequence number kept", cat({a.f[0], "7E8#21"}, tail(a, 1)),
         {{0x7E8, a.p}}, {"7E0#300000"}},
        {"a repeated or wrong sequence number is dropped",
         cat({a.f[0], a.f[1], a.f[1], "7E8#23FFFFFFFFFFFFFF"}, tail(a, 2)), {{0x7E8, a.p}}, {"7E0#300000"}},
        {"malformed single and first frames are dropped",
         {"7E8#05AABBCCDD", "7E8#08AABBCCDDEEFF11", "7E8#1005AABBCCDDEEFF", "7E8#1000AABBCCDDEEFF",
          "7E8#1014AABBCCDDEE", "7E8#0162"},
         {{0x7E8, {0x62}}}, {}},
        {"flow control and CFs with nothing in progress are dropped", {"7E8#300000", a.f[1], "7E8#0162"},
         {{0x7E8, {0x62}}}, {}},
        {"empty single frames, short and padded, are ignored", {"7E8#00", "7E8#00CCCCCCCCCCCCCC", "7E8#0162"},
         {{0x7E8, {0x62}}}, {}},
        {"the last CF may carry more than is needed", {"7E8#1008010203040506", "7E8#210708CCCCCCCCCC"},
         {{0x7E8, {1, 2, 3, 4, 5, 6, 7, 8}}}, {"7E0#300000"}},
        {"a flow-control filter passes its unit only", cat({"7E9#0162", "7E8#026364"}, b.f), {{0x7E8, {0x63, 0x64}}},
         {}, 0x7E8, 0x7E0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        if (r.resp)
            lib.flow_control(r.resp, r.fc_id);
        expect_reception(lib, r.frames, r.records, r.fc);
    }
}

// ==== Silence, late readers and long timeouts ================================================

// ---- N_Cr: a silent unit's message expires ----------------------------------

// The case seen on the kernel: unit 0x7E8 sends a first frame and one
// consecutive frame, then nothing; 1.3 s later a kernel ISO-TP unit at 0x7E9
// sends its answer, and the library must take it.
TEST_F(Reception, AnotherUnitIsHeardAfterASilentOne)
{
    Lib lib;
    Sniffer sniff;
    Seg a(0x7E8, 40, 0x21);
    send_frames({a.f[0], a.f[1]});
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    ASSERT_EQ(lib.read(rec, 1, 100, &count), ERR_TIMEOUT) << "the first frame and CF 1 are taken";
    usleep(1300 * 1000);

    Fd unit(kisotp::open(0x7E1, 0x7E9));
    ASSERT_GE(unit, 0) << strerror(errno);
    Bytes p = payload(200, 0x99);
    ASSERT_TRUE(kisotp::send(unit, p));
    ASSERT_EQ(lib.read(rec, 1, 3000, &count), STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E9, p);
    std::vector<Seen> all = sniff.fenced();
    EXPECT_EQ(texts(from(all, 0x7E0)), std::vector<std::string>{"7E0#300000"});
    EXPECT_EQ(texts(from(all, 0x7E1)), std::vector<std::string>{"7E1#300000"});
}

// Frames sent with silences between them, all read at the end: what counts is
// when they arrived, and the reader comes late every time.
TEST_F(Reception, SilenceInsideAMessageJudgedByArrival)
{
    Seg a(0x7E8, 40, 0x10), b(0x7E9, 20, 0x80), c(0x7E8, 20, 0x30);
    struct Part {
        int pause_ms;  // before these frames
        std::vector<std::string> frames;
    };
    struct Row {
        const char *name;
        std::vector<Part> parts;
        std::vector<Rec> records;
        std::vector<std::string> fc;
    } rows[] = {
        {"silent 1.3 s: the next unit's message is taken",
         {{0, {a.f[0], a.f[1]}}, {1300, b.f}}, {{0x7E9, b.p}}, {"7E0#300000", "7E1#300000"}},
        {"pauses of 500 ms, 2 s in all: the message is whole",
         {{0, {a.f[0], a.f[1]}}, {500, {a.f[2]}}, {500, {a.f[3], a.f[4]}}, {500, {a.f[5]}}, {500, {"7E8#0162"}}},
         {{0x7E8, a.p}, {0x7E8, {0x62}}}, {"7E0#300000"}},
        {"the sender resumes after 1.3 s: the rest of its message is dropped",
         {{0, {a.f[0], a.f[1]}}, {1300, {a.f[2], a.f[3], a.f[4], a.f[5], "7E8#0162"}}}, {{0x7E8, {0x62}}},
         {"7E0#300000"}},
        {"the sender starts again after 1.3 s: its new message is taken",
         {{0, {a.f[0], a.f[1]}}, {1300, c.f}}, {{0x7E8, c.p}}, {"7E0#300000", "7E0#300000"}},
        {"another unit's single frames do not keep the message alive",
         {{0, {a.f[0], a.f[1]}}, {700, {"7E9#02AABB"}}, {700, b.f}}, {{0x7E9, {0xAA, 0xBB}}, {0x7E9, b.p}},
         {"7E0#300000", "7E1#300000"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        Sniffer sniff;
        std::vector<std::string> sent;
        for (const Part &part : r.parts) {
            usleep((useconds_t)part.pause_ms * 1000);
            send_frames(part.frames);
            sent = cat(sent, part.frames);
        }
        expect_records(lib, r.records);  // every row has some
        EXPECT_EQ(library_frames(sniff.fenced(), sent), r.fc);
    }
}

// ---- Queued frames before the clock; long timeouts --------------------------

// Frames already in the socket queue are taken, up to the count, whatever
// Timeout says; the clock bounds only the wait for more.
TEST_F(Reception, QueuedFramesAreTakenWhateverTheTimeout)
{
    struct Row {
        const char *name;
        uint32_t protocol, timeout, queued, want;
        int code;
    } rows[] = {
        {"CAN, Timeout 0, 400 of 400", CAN, 0, 400, 400, STATUS_NOERROR},
        {"CAN, Timeout 1, 400 of 400", CAN, 1, 400, 400, STATUS_NOERROR},
        {"CAN, Timeout 0, 300 of 400 wanted", CAN, 0, 300, 400, STATUS_NOERROR},
        {"ISO15765, Timeout 0, 400 single frames", ISO15765, 0, 400, 400, STATUS_NOERROR},
        {"CAN, Timeout 0xFFFFFFFF, 400 of 400", CAN, 0xFFFFFFFFu, 400, 400, STATUS_NOERROR},
        {"ISO15765, Timeout 0x80000000, 400 of 400", ISO15765, 0x80000000u, 400, 400, STATUS_NOERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t dev = 0, ch = 0;
        ASSERT_EQ(PassThruOpen(bus::ifname(), &dev), STATUS_NOERROR);
        ASSERT_EQ(PassThruConnect(dev, r.protocol, 0, 500000, &ch), STATUS_NOERROR);
        Fd raw(bus::raw_socket());
        ASSERT_GE(raw, 0);
        for (uint32_t i = 0; i < r.queued; i++) {
            can_frame f{};
            f.can_id = 0x7E8;
            f.can_dlc = 8;
            f.data[0] = 0x03;  // a single frame of 3 bytes: the index and a mark
            f.data[1] = (uint8_t)(i >> 8);
            f.data[2] = (uint8_t)i;
            f.data[3] = 0x5A;
            bus::raw_send(raw, f);
        }
        std::vector<PASSTHRU_MSG> rec(r.want);
        uint32_t count = r.want;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruReadMsgs(ch, rec.data(), &count, r.timeout), r.code) << last_error();
        EXPECT_LT(bus::mono_ms() - t0, 5000);
        ASSERT_EQ(count, r.queued);
        size_t wrong = 0;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *d = rec[i].Data + 4 + (r.protocol == CAN ? 1 : 0);
            wrong += ((uint32_t)d[0] << 8 | d[1]) != i || d[2] != 0x5A;
        }
        EXPECT_EQ(wrong, 0u) << "records out of order or not the frames sent";
        PassThruClose(dev);
    }
}

// A long Timeout on an empty queue waits: a frame sent 300 ms into the call
// is delivered, where the 32-bit deadline gave ERR_TIMEOUT at once.
TEST_F(Reception, ALongTimeoutWaitsForTheFrame)
{
    const struct {
        uint32_t protocol, timeout;
    } rows[] = {{CAN, 0xFFFFFFFFu}, {CAN, 0x80000000u}, {ISO15765, 0xFFFFFFFFu}, {ISO15765, 0xC0000000u}};
    for (const auto &r : rows) {
        char trace[64];
        snprintf(trace, sizeof trace, "protocol %u, Timeout 0x%X", r.protocol, r.timeout);
        SCOPED_TRACE(trace);
        uint32_t dev = 0, ch = 0;
        ASSERT_EQ(PassThruOpen(bus::ifname(), &dev), STATUS_NOERROR);
        ASSERT_EQ(PassThruConnect(dev, r.protocol, 0, 500000, &ch), STATUS_NOERROR);
        std::thread later([] {
            usleep(300 * 1000);
            send_frames({"7E8#0262F1"});
        });
        PASSTHRU_MSG m;
        uint32_t count = 1;
        long long t0 = bus::mono_ms();
        int st = PassThruReadMsgs(ch, &m, &count, r.timeout);
        long long ms = bus::mono_ms() - t0;
        later.join();
        EXPECT_EQ(st, STATUS_NOERROR) << last_error();
        EXPECT_EQ(count, 1u);
        EXPECT_GE(ms, 250) << "the call did not wait";
        EXPECT_EQ(bus::msg_id(m), 0x7E8u);
        PassThruClose(dev);
    }
}

// ==== Several units answering one functional request =========================================

using units::KernelUnit;

using units::Tap;

constexpr int ROUNDS = 20;

constexpr int SILENCE_MS = 1300;  // longer than N_Cr, before the silent unit sends the rest

struct Answer {
    size_t len;
    bool silent = false;  // played on a raw socket: stops after half of its consecutive frames
};

// Unit i answers from 0x7E8 + i; its request identifier, where its flow
// control goes, is 0x7E0 + i.
struct Unit {
    uint32_t req, resp;
    Answer answer;
    KernelUnit kernel;  // hears the request; answers unless silent
    Fd raw;             // the silent unit's frames, and the library's frames to it

    Unit(size_t i, const Answer &a)
        : req(0x7E0 + (uint32_t)i), resp(0x7E8 + (uint32_t)i), answer(a), kernel(req, resp),
          raw(a.silent ? units::raw_listener(req) : -1)
    {
        if (a.silent) {
            EXPECT_GE(raw, 0) << strerror(errno);
        }
    }
    bool multi_frame() const { return answer.len > 7; }
    std::string flow_control() const
    {
        char t[32];
        snprintf(t, sizeof t, "%03X#300000", req);
        return t;
    }
};

std::string frame_list(const std::vector<can_frame> &frames)
{
    return join(bus::texts(frames));
}

std::string id_list(const std::vector<uint32_t> &ids)
{
    std::string s;
    for (uint32_t id : ids) {
        char t[16];
        snprintf(t, sizeof t, "%s%03X", s.empty() ? "" : " ", id);
        s += t;
    }
    return s;
}

// The library with one flow-control filter per unit, the units, and what
// they did over the rounds.
class Chorus {
public:
    explicit Chorus(const std::vector<Answer> &answers)
    {
        for (size_t i = 0; i < answers.size(); i++) {
            units_.push_back(std::make_unique<Unit>(i, answers[i]));
            lib_.flow_control(units_.back()->resp, units_.back()->req);
        }
        tally_.resize(answers.size());
        for (const auto &u : units_)
            if (!u->answer.silent) {
                speaker_ = u.get();  // the marker comes from a unit whose message is not in progress
                break;
            }
    }

    void round(int n);
    void verdict() const;

private:
    struct Tally {
        int heard = 0;      // the unit's kernel socket received the request
        int arrived = 0;    // records from its response identifier
        int intact = 0;     // rounds in which its answer came once, whole (for a silent unit: no record)
        int fc_due = 0;     // rounds in which the library sent it exactly the flow control due
        int fc_frames = 0;  // frames the library sent to its request identifier
        int clean = 0;      // rounds in which its kernel socket reported no failed transfer
    };

    Lib lib_;
    std::vector<std::unique_ptr<Unit>> units_;
    Unit *speaker_ = nullptr;
    std::vector<Tally> tally_;
    int ended_ = 0, in_order_ = 0, overlapped_ = 0, stray_ = 0;
    std::string first_fault_;
};

void Chorus::round(int n)
{
    const size_t count = units_.size();
    const Bytes request = {0x22, 0xF1, (uint8_t)n};
    std::vector<Bytes> answer;
    for (size_t i = 0; i < count; i++)
        answer.push_back(payload(units_[i]->answer.len, (uint8_t)(0x11 * (i + 1) + 5 * n)));
    const Rec marker = {speaker_->resp, {0x7E, 0x00, (uint8_t)n}};
    int silent_at = -1;
    for (size_t i = 0; i < count; i++)
        if (units_[i]->answer.silent)
            silent_at = (int)i;
    const Unit *silent = silent_at >= 0 ? units_[silent_at].get() : nullptr;
    const Rec after_silence = {silent ? silent->resp : 0, {0x7E, 0x01, (uint8_t)n}};
    auto frame_of = [](const Rec &r) { return units::single_frame(r.first, r.second); };
    // the silent unit's answer as raw frames: [0] the first frame, [k] consecutive frame k
    std::vector<std::string> seg;
    if (silent)
        seg = segment(silent->resp, answer[silent_at], false);
    const size_t half = seg.empty() ? 0 : (seg.size() - 1) / 2;

    if (silent) {
        can_frame old;
        while (bus::raw_recv(silent->raw, &old, 0)) {
        }
    }
    std::vector<int> heard(count, 0);
    std::string peer_fault;
    Tap tap;
    std::thread peers([&] {
        for (size_t i = 0; i < count; i++) {
            Bytes got;
            heard[i] = kisotp::recv(units_[i]->kernel.hear, &got, 5000) && got == request;
        }
        // all answer at once: the kernel sends in the background
        for (size_t i = 0; i < count; i++) {
            if ((int)i == silent_at)
                bus::raw_send(silent->raw, seg[0].c_str());
            else if (!kisotp::send(units_[i]->kernel.talk, answer[i]))
                peer_fault += "unit " + id_list({units_[i]->resp}) + " could not send; ";
        }
        long long last_cf = 0;
        if (silent) {
            can_frame f;
            bool fc = false;
            while (!fc && bus::raw_recv(silent->raw, &f, 2000))
                fc = f.can_dlc > 0 && (f.data[0] & 0xF0) == 0x30;
            for (size_t k = 1; fc && k <= half; k++)
                bus::raw_send(silent->raw, seg[k].c_str());
            if (!fc)
                peer_fault += "the silent unit got no flow control; ";
            last_cf = bus::mono_ms();
        }
        for (size_t i = 0; i < count; i++)
            if ((int)i != silent_at && !kisotp::wait_sent(units_[i]->kernel.talk, 10000))
                peer_fault += "unit " + id_list({units_[i]->resp}) + " never finished; ";
        Fd raw(bus::raw_socket());
        bus::raw_send(raw, frame_of(marker));
        if (silent) {
            long long wait = last_cf + SILENCE_MS - bus::mono_ms();
            if (wait > 0)
                usleep((useconds_t)wait * 1000);
            for (size_t k = half + 1; k < seg.size(); k++)
                bus::raw_send(silent->raw, seg[k].c_str());
            bus::raw_send(raw, frame_of(after_silence));
        }
    });

    const PASSTHRU_MSG functional = bus::msg(ISO15765, units::FUNCTIONAL, request);
    uint32_t written = 0;
    int wst = lib_.write(&functional, 1, &written);
    units::Delivery d = units::read_until(lib_.ch, marker, 30000);
    units::Delivery rest;
    if (silent)
        rest = units::read_until(lib_.ch, after_silence, 30000);
    peers.join();
    bool tapped = false;
    std::vector<can_frame> wire = tap.until(frame_of(silent ? after_silence : marker), 5000, &tapped);

    std::string fault;
    if (wst != STATUS_NOERROR || written != 1)
        fault += std::string("the request: ") + j2534_status_name(wst) + "; ";
    fault += peer_fault;
    for (const std::string &f : d.faults)
        fault += f + "; ";
    for (const std::string &f : rest.faults)
        fault += f + "; ";
    if (!d.marker || (silent && !rest.marker))
        fault += "the marker never came; ";
    else
        ended_++;
    if (!tapped)
        fault += "the tap never saw the last marker; ";

    // where each answer began and ended on the bus, before the marker
    size_t marker_at = wire.size();
    for (size_t k = 0; k < wire.size(); k++)
        if (Tap::same(wire[k], frame_of(marker))) {
            marker_at = k;
            break;
        }
    std::vector<long> first(count, -1), last(count, -1);
    std::vector<size_t> frames(count, 0);
    for (size_t k = 0; k < marker_at; k++)
        for (size_t i = 0; i < count; i++)
            if (wire[k].can_id == units_[i]->resp) {
                if (first[i] < 0)
                    first[i] = (long)k;
                last[i] = (long)k;
                frames[i]++;
            }

    std::vector<uint32_t> got_ids, due_ids;
    for (const Rec &r : d.recs)
        got_ids.push_back(r.first);
    // the answers that went out whole, in the order they completed
    std::vector<size_t> by_end;
    for (size_t i = 0; i < count; i++)
        if (!units_[i]->answer.silent && frames[i] == segment(units_[i]->resp, answer[i], false).size())
            by_end.push_back(i);
    std::sort(by_end.begin(), by_end.end(), [&](size_t a, size_t b) { return last[a] < last[b]; });
    for (size_t i : by_end)
        due_ids.push_back(units_[i]->resp);
    if (got_ids == due_ids)
        in_order_++;
    else
        fault += "records from " + id_list(got_ids) + ", answers that went out whole " + id_list(due_ids) + "; ";

    bool overlap = false;
    for (size_t a = 0; a < count; a++)
        for (size_t b = a + 1; b < count; b++)
            overlap = overlap || (first[a] >= 0 && first[b] >= 0 && first[a] < last[b] && first[b] < last[a]);
    overlapped_ += overlap;

    size_t accounted = 0;
    for (size_t i = 0; i < count; i++) {
        const Unit &u = *units_[i];
        Tally &t = tally_[i];
        t.heard += heard[i];
        int from = 0, whole = 0;
        for (const Rec &r : d.recs)
            if (r.first == u.resp) {
                from++;
                whole += r.second == answer[i];
            }
        for (const Rec &r : rest.recs)
            from += r.first == u.resp;
        t.arrived += from;
        accounted += from;
        bool intact = u.answer.silent ? from == 0 : from == 1 && whole == 1;
        t.intact += intact;
        if (!intact)
            fault += std::to_string(from) + " records from " + id_list({u.resp}) + ", " + std::to_string(whole) +
                     " whole; ";
        std::vector<can_frame> to_unit;
        for (const can_frame &f : wire)
            if (f.can_id == u.req)
                to_unit.push_back(f);
        t.fc_frames += (int)to_unit.size();
        std::string due = u.multi_frame() ? u.flow_control() : "";
        bool fc_ok = frame_list(to_unit) == due;
        t.fc_due += fc_ok;
        if (!fc_ok)
            fault += "to " + id_list({u.req}) + ": [" + frame_list(to_unit) + "], due [" + due + "]; ";
        int err = u.kernel.error();
        t.clean += err == 0;
        if (err)
            fault += "unit " + id_list({u.resp}) + ": " + strerror(err) + "; ";
    }
    int strays = (int)(d.recs.size() + rest.recs.size() - accounted);
    stray_ += strays;
    if (strays)
        fault += std::to_string(strays) + " records from no unit; ";
    if (!fault.empty() && first_fault_.empty())
        first_fault_ = "round " + std::to_string(n) + ": " + fault;
}

void Chorus::verdict() const
{
    for (size_t i = 0; i < units_.size(); i++) {
        const Unit &u = *units_[i];
        const Tally &t = tally_[i];
        SCOPED_TRACE("unit " + id_list({u.resp}) + (u.answer.silent ? ", silent halfway" : "") + ", " +
                     std::to_string(u.answer.len) + " bytes");
        EXPECT_EQ(t.heard, ROUNDS) << "rounds in which the unit heard the request";
        EXPECT_EQ(t.arrived, u.answer.silent ? 0 : ROUNDS) << "records from the unit";
        EXPECT_EQ(t.intact, ROUNDS) << "rounds in which its answer came once and whole (silent: never)";
        EXPECT_EQ(t.fc_due, ROUNDS) << "rounds in which it got the flow control due to it";
        EXPECT_EQ(t.fc_frames, u.multi_frame() ? ROUNDS : 0) << "frames the library sent to " << id_list({u.req});
        EXPECT_EQ(t.clean, ROUNDS) << "rounds in which the kernel's ISO-TP reported no failed transfer";
    }
    EXPECT_EQ(ended_, ROUNDS) << "rounds that ended at the marker";
    EXPECT_EQ(in_order_, ROUNDS) << "rounds whose records came in the order the answers completed";
    EXPECT_EQ(stray_, 0) << "records from no unit";
    size_t long_answers = 0;
    for (const auto &u : units_)
        long_answers += u->multi_frame();
    if (long_answers >= 2) {
        EXPECT_GT(overlapped_, 0) << "the answers never overlapped on the bus: the row proves nothing";
    }
    EXPECT_EQ(first_fault_, "");
}

class Units : public BusTest {};

// ROUNDS rounds of one functional request answered by these units.
void play(const std::vector<Answer> &answers)
{
    Chorus chorus(answers);
    for (int n = 0; n < ROUNDS; n++)
        chorus.round(n);
    chorus.verdict();
}

TEST_F(Units, EveryAnswerComesWhole)
{
    const struct {
        const char *name;
        std::vector<Answer> answers;
    } rows[] = {
        {"two units, single frames", {{5}, {7}}},
        {"two units, 20 and 100 bytes", {{20}, {100}}},
        {"two units, 100 bytes each", {{100}, {100}}},
        {"two units, 4095 bytes each", {{4095}, {4095}}},
        {"four units, 20, 3, 100 and 4095 bytes", {{20}, {3}, {100}, {4095}}},
        {"four units, 100 bytes each", {{100}, {100}, {100}, {100}}},
        {"four units, 4095 bytes each", {{4095}, {4095}, {4095}, {4095}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        play(r.answers);
    }
}

TEST_F(Units, ASilentUnitKeepsNoOtherAnswerOut)
{
    const struct {
        const char *name;
        std::vector<Answer> answers;
    } rows[] = {
        {"two units, the first silent after 7 of its 14 consecutive frames", {{100, true}, {100}}},
        {"two units, the second silent halfway through 4095 bytes", {{20}, {4095, true}}},
        {"four units, one silent halfway", {{4095}, {100, true}, {7}, {20}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        play(r.answers);
    }
}

// The application writes a long request to unit 0x7E8, which asks it to wait
// (WAIT every 500 ms) while other units answer; the write, the only call in
// the library then, answers their first frames with their own filters' flow
// control, and the answers are read whole once the write is over.
TEST_F(Units, AWriteWaitingForFlowControlAnswersTheOthers)
{
    constexpr int WRITE_ROUNDS = 10;
    constexpr int WAIT_EVERY_MS = 500;  // inside the write's 1000 ms wait, 10 of them at most
    const struct {
        const char *name;
        std::vector<size_t> others;  // unit i + 1: request 0x7E1 + i, response 0x7E9 + i
    } rows[] = {
        {"another unit, 100 bytes", {100}},
        {"another unit, 4095 bytes", {4095}},
        {"two other units, 20 and 4095 bytes", {20, 4095}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        lib.flow_control(0x7E8, 0x7E0);
        Fd first(units::raw_listener(0x7E0));  // the unit the write goes to
        ASSERT_GE(first, 0);
        std::vector<std::unique_ptr<KernelUnit>> others;
        for (size_t i = 0; i < r.others.size(); i++) {
            others.push_back(std::make_unique<KernelUnit>(0x7E1 + (uint32_t)i, 0x7E9 + (uint32_t)i));
            lib.flow_control(others.back()->resp, others.back()->req);
        }
        for (int n = 0; n < WRITE_ROUNDS; n++) {
            SCOPED_TRACE("round " + std::to_string(n));
            const Bytes request = payload(40, (uint8_t)(0x40 + n));  // a first frame and 5 consecutive frames
            std::vector<Bytes> answer;
            for (size_t i = 0; i < r.others.size(); i++)
                answer.push_back(payload(r.others[i], (uint8_t)(0x21 * (i + 1) + 7 * n)));
            const can_frame marker = units::single_frame(0x7E8, {0x7E, 0x00, (uint8_t)n});
            const can_frame cts = bus::frame("7E8#300000");
            std::string peer_fault;
            Tap tap;
            std::thread unit_side([&] {
                can_frame f;
                if (!bus::raw_recv(first, &f, 3000) || (f.data[0] & 0xF0) != 0x10) {
                    peer_fault += "no first frame from the write; ";
                    return;
                }
                Fd raw(bus::raw_socket());
                bus::raw_send(raw, "7E8#310000");
                for (size_t i = 0; i < others.size(); i++)
                    if (!kisotp::send(others[i]->talk, answer[i]))
                        peer_fault += "unit " + id_list({others[i]->resp}) + " could not send; ";
                long long last_wait = bus::mono_ms(), end = last_wait + 10000;
                for (bool done = false; !done && bus::mono_ms() < end;) {
                    done = true;
                    for (const auto &u : others)
                        done = done && kisotp::wait_sent(u->talk, 0);
                    if (!done && bus::mono_ms() - last_wait >= WAIT_EVERY_MS) {
                        bus::raw_send(raw, "7E8#310000");
                        last_wait = bus::mono_ms();
                    }
                    if (!done)
                        usleep(2000);
                }
                bus::raw_send(raw, cts);
                int cfs = 0;
                while (cfs < 5 && bus::raw_recv(first, &f, 3000))
                    cfs += (f.data[0] & 0xF0) == 0x20;
                if (cfs < 5)
                    peer_fault += "the write's consecutive frames did not all come; ";
                bus::raw_send(raw, marker);
            });
            uint32_t written = 0;
            const PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, request);
            int st = lib.write(&m, 1, &written);
            units::Delivery d = units::read_until(lib.ch, {0x7E8, {0x7E, 0x00, (uint8_t)n}}, 30000);
            unit_side.join();
            bool tapped = false;
            std::vector<can_frame> wire = tap.until(marker, 5000, &tapped);

            EXPECT_EQ(st, STATUS_NOERROR) << last_error();
            EXPECT_EQ(written, 1u);
            EXPECT_EQ(peer_fault, "");
            EXPECT_TRUE(d.marker) << "the marker never came";
            EXPECT_TRUE(d.faults.empty()) << join(d.faults);
            ASSERT_TRUE(tapped) << "the tap never saw the marker";
            size_t cts_at = wire.size();
            for (size_t k = 0; k < wire.size() && cts_at == wire.size(); k++)
                if (Tap::same(wire[k], cts))
                    cts_at = k;
            for (size_t i = 0; i < others.size(); i++) {
                const KernelUnit &u = *others[i];
                SCOPED_TRACE("unit " + id_list({u.resp}));
                int whole = 0;
                for (const Rec &rec : d.recs)
                    whole += rec.first == u.resp && rec.second == answer[i];
                EXPECT_EQ(whole, 1) << "its answer, once and whole";
                std::vector<can_frame> to_unit, before_cts;
                for (size_t k = 0; k < wire.size(); k++)
                    if (wire[k].can_id == u.req) {
                        to_unit.push_back(wire[k]);
                        if (k < cts_at)
                            before_cts.push_back(wire[k]);
                    }
                std::string due = r.others[i] > 7 ? id_list({u.req}) + "#300000" : "";
                EXPECT_EQ(frame_list(to_unit), due) << "the library's frames to the unit";
                EXPECT_EQ(frame_list(before_cts), due) << "sent while the write waited";
                int err = u.error();
                EXPECT_EQ(err, 0) << "the unit's transfer: " << strerror(err);
            }
            EXPECT_EQ(d.recs.size(), others.size()) << "records besides the answers";
        }
    }
}

// ==== can-utils' isotpsend as the unit =======================================================

TEST_F(Reception, IsotpsendToLibrary)
{
    signal(SIGPIPE, SIG_IGN);  // a tool that died shows in its exit status, not as the test's death
    for (const CanUtilsRow &r : CAN_UTILS_ROWS) {
        SCOPED_TRACE(r.name);
        Lib lib;
        if (r.pad)
            lib.flow_control(0x7E8, 0x7E0, ISO15765_FRAME_PAD);
        std::vector<std::string> argv = {"isotpsend", "-s", "7e8", "-d", "7e0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        argv.push_back(bus::ifname());
        tools::Proc c;
        ASSERT_TRUE(c.start(argv, {}, true));
        Bytes p = payload(4095, 0xC5);
        EXPECT_TRUE(c.give_stdin(hex_string(p.data(), p.size()) + "\n"));

        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 5000, &count), STATUS_NOERROR) << last_error();
        EXPECT_EQ(c.wait(10000), 0) << "isotpsend did not complete its transfer";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, p);
    }
}

}  // namespace
