// Five points where this library's ISO 15765 transport goes past the plain
// rules, each with a test that fails without it:
//
//  1. A message that spans two reads is completed: the reassembly state is
//     per channel and outlives the call (Timeout-0 polling, short timeouts).
//     CLEAR_RX_BUFFER, CLEAR_MSG_FILTERS, a flow-control filter started or
//     stopped, disconnect, close and open reset it.
//  2. Consecutive frames count only from the sender of the first frame.
//  3. A single or first frame from that sender restarts reception; a single
//     frame from another unit is delivered and the message kept.
//  4. Flow control is taken only from the expected sender, and its flow
//     status is obeyed: WAIT (up to N_WFTmax = 10 in a row), OVERFLOW.
//  5. Flow control goes out padded to 8 bytes when the flow-control filter's
//     message has ISO15765_FRAME_PAD, and with a 29-bit identifier when it
//     has CAN_29BIT_ID.
//
// Raw frames written by the test play the units where they must misbehave in
// a given order; the kernel's ISO-TP plays them where a real stack will do.

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"

using namespace isotp_test;

namespace {

class IsoTpMends : public BusTest {};

// ---- 1. A message that spans reads ----------------------------------------

// The way J2534 applications poll: Timeout 0 (or a few ms) in a loop, while
// the kernel's ISO-TP sends a 4095-byte answer. Every call that delivers
// nothing reports as it always did. The unit leaves 5 ms between frames, so
// the queue runs empty between them even for a reader slowed down many times
// (valgrind): a read takes every frame already queued, and a unit faster than
// its reader would deliver the message in one call.
TEST_F(IsoTpMends, PollingLoopCollectsTheLongestAnswer)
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

// An application that answers the first frame and then looks away while the
// unit sends the whole message: the channel's socket queue is the only buffer,
// and it must hold all 585 consecutive frames (the kernel default holds ~280).
// The unit leaves 5 ms between frames, so the call that answers the first
// frame finds the queue empty after it, however slowly it runs.
TEST_F(IsoTpMends, TheSocketQueueHoldsAWholeMessage)
{
    Lib lib;
    Sniffer sniff;
    Fd unit(kisotp::open(0x7E0, 0x7E8, slow_unit()));
    ASSERT_GE(unit, 0) << strerror(errno);
    Bytes p = payload(4095, 0x3C);
    ASSERT_TRUE(kisotp::send(unit, p));
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    // Timeout-0 polls until one has taken the first frame and answered it;
    // the sniffer then waits while the unit sends everything, unread.
    std::vector<Seen> fc;
    for (int i = 0; i < 200 && fc.empty(); i++) {
        ASSERT_EQ(lib.read(rec, 1, 0, &count), ERR_BUFFER_EMPTY) << last_error();
        fc = from(sniff.collect(50), 0x7E0);
    }
    ASSERT_EQ(texts(fc), std::vector<std::string>{"7E0#300000"});
    // The bus falls quiet for 50 ms before the end too when a loaded machine
    // runs the unit's frame timer late: wait until it has sent its last frame.
    ASSERT_TRUE(kisotp::wait_sent(unit, 10000)) << "the unit did not finish its message";
    ASSERT_EQ(lib.read(rec, 1, 2000, &count), STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E8, p);
}

// The same, frame by frame: with only a first frame waiting, Timeout 0 gives
// ERR_BUFFER_EMPTY and count 0 after sending flow control; the consecutive
// frames that come later complete the message.
TEST_F(IsoTpMends, TimeoutZeroWithOnlyTheFirstFrameWaiting)
{
    Lib lib;
    Sniffer sniff;
    Seg a(0x7E8, 20, 0x11);
    send_frames({a.f[0]});
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    std::vector<Seen> fc;
    // Timeout 0 reads nothing when the millisecond turns at the wrong moment:
    // call until the flow control shows.
    for (int i = 0; i < 100 && fc.empty(); i++) {
        ASSERT_EQ(lib.read(rec, 1, 0, &count), ERR_BUFFER_EMPTY);
        ASSERT_EQ(count, 0u);
        fc = from(sniff.collect(10), 0x7E0);
    }
    ASSERT_EQ(texts(fc), std::vector<std::string>{"7E0#300000"});
    send_frames({a.f[1]});
    EXPECT_EQ(lib.read(rec, 1, 0, &count), ERR_BUFFER_EMPTY);
    EXPECT_EQ(count, 0u);
    send_frames({a.f[2]});
    int st = ERR_BUFFER_EMPTY;
    for (int i = 0; i < 100 && st == ERR_BUFFER_EMPTY; i++)
        st = lib.read(rec, 1, 0, &count);
    EXPECT_EQ(st, STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E8, a.p);
}

// The deadline passes in the middle of a message: the call ends as before
// (the records it has, or 9), and the message goes on in the next call.
TEST_F(IsoTpMends, DeadlineInTheMiddleOfAMessage)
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
TEST_F(IsoTpMends, WhatDiscardsAPartialMessage)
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
TEST_F(IsoTpMends, FramesReadAheadStandWhereTheyWereQueued)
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
TEST_F(IsoTpMends, ConsecutiveFramesFromTheFirstFramesSenderOnly)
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
        Sniffer sniff;
        send_frames(r.frames);
        expect_records(lib, r.records);
        EXPECT_EQ(library_frames(sniff.fenced(), r.frames), r.fc);
    }
}

// ---- 4. Flow control from the expected sender, flow status obeyed ---------

// A raw unit answers the library's first frame (and blocks) from a script;
// the wire shows when the consecutive frames went.
TEST_F(IsoTpMends, FlowControlSenderAndStatus)
{
    const std::vector<std::string> CTS_ORDER = {"FF", "7E8#300000", "CF", "CF"};
    std::vector<Step> waits10, waits11;
    for (int i = 0; i < 10; i++)
        waits10.push_back({1, 10, "7E8#310000"});
    waits11 = waits10;
    waits11.push_back({1, 10, "7E8#310000"});
    std::vector<std::string> order10 = {"FF"}, order11;
    for (int i = 0; i < 10; i++)
        order10.push_back("7E8#310000");
    order11 = order10;
    order11.push_back("7E8#310000");
    waits10.push_back({1, 100, "7E8#300000"});
    order10.insert(order10.end(), {"7E8#300000", "CF", "CF"});

    struct Row {
        const char *name;
        std::vector<Step> script;
        int want;
        const char *text;               // checked when the write fails
        std::vector<std::string> wire;  // the library's frames by kind, the unit's as sent
        int min_ms, max_ms;             // how long the write takes
        size_t len = 20;                // FF and 2 CFs
        uint32_t id = 0x7E0;
        uint32_t resp = 0, fc_id = 0;   // a flow-control filter when resp is not 0
        bool sf_first = false;          // a single frame record before the segmented one
        double min_gap_ms = 0;          // shortest gap between CFs, loosely
        std::vector<Bytes> heard = {};  // the unit's frames reception has for the reader after the write
    } rows[] = {
        {"CTS", {{1, 0, "7E8#300000"}}, STATUS_NOERROR, nullptr, CTS_ORDER, 0, 900},
        {"WAIT, then CTS", {{1, 0, "7E8#310000"}, {1, 100, "7E8#300000"}}, STATUS_NOERROR, nullptr,
         {"FF", "7E8#310000", "7E8#300000", "CF", "CF"}, 90, 1500},
        {"10 WAITs, then CTS", waits10, STATUS_NOERROR, nullptr, order10, 190, 2000},
        {"11 WAITs", waits11, ERR_NO_FLOW_CONTROL, T_NO_FC, order11, 0, 900},
        {"OVERFLOW", {{1, 0, "7E8#320000"}}, ERR_FAILED, T_OVERFLOW, {"FF", "7E8#320000"}, 0, 900},
        {"a reserved flow status", {{1, 0, "7E8#330000"}}, ERR_NO_FLOW_CONTROL, T_NO_FC, {"FF", "7E8#330000"}, 0,
         900},
        // the unit's other frames are reception's: the wait for flow control goes on
        {"a single frame from the unit, then CTS", {{1, 0, "7E8#037F2278"}, {1, 100, "7E8#300000"}}, STATUS_NOERROR,
         nullptr, {"FF", "7E8#037F2278", "7E8#300000", "CF", "CF"}, 90, 1500, 20, 0x7E0, 0, 0, false, 0,
         {{0x7F, 0x22, 0x78}}},
        {"only a single frame from the unit", {{1, 0, "7E8#037F2278"}}, ERR_TIMEOUT, T_TIMEOUT,
         {"FF", "7E8#037F2278"}, 950, 1600, 20, 0x7E0, 0, 0, false, 0, {{0x7F, 0x22, 0x78}}},
        {"flow control of 2 bytes", {{1, 0, "7E8#3000"}}, ERR_NO_FLOW_CONTROL, T_NO_FC, {"FF", "7E8#3000"}, 0, 900},
        {"another unit's single frame is skipped", {{1, 0, "7E9#037F2278"}, {1, 100, "7E8#300000"}}, STATUS_NOERROR,
         nullptr, {"FF", "7E9#037F2278", "7E8#300000", "CF", "CF"}, 90, 1500},
        {"another unit's OVERFLOW is skipped", {{1, 0, "7E9#320000"}, {1, 100, "7E8#300000"}}, STATUS_NOERROR,
         nullptr, {"FF", "7E9#320000", "7E8#300000", "CF", "CF"}, 90, 1500},
        // Skipped frames do not move the deadline: 1000 ms after the FF.
        {"only other units answer", {{1, 0, "7E9#300000"}, {1, 700, "7DF#300000"}}, ERR_TIMEOUT, T_TIMEOUT,
         {"FF", "7E9#300000", "7DF#300000"}, 950, 1600},
        {"no answer, after a single frame", {}, ERR_TIMEOUT, T_TIMEOUT, {"SF", "FF"}, 950, 3000, 20, 0x7E0, 0, 0, true},
        {"WAIT at 500 ms, then silence: another 1000 ms", {{1, 500, "7E8#310000"}}, ERR_TIMEOUT, T_TIMEOUT,
         {"FF", "7E8#310000"}, 1450, 2500},
        // FF, 5 CFs in blocks of 2. The second and third flow control say BS 0
        // and STmin 0: the first CTS's BS 2 and STmin 20 ms stay.
        {"after a block: other units skipped, the first CTS's BS and STmin kept",
         {{1, 0, "7E8#300214"}, {3, 0, "7E9#037F2278"}, {3, 100, "7E8#300000"}, {5, 0, "7E8#300000"}},
         STATUS_NOERROR, nullptr,
         {"FF", "7E8#300214", "CF", "CF", "7E9#037F2278", "7E8#300000", "CF", "CF", "7E8#300000", "CF"}, 180, 3000,
         41, 0x7E0, 0, 0, false, 10},
        {"WAIT between blocks", {{1, 0, "7E8#300100"}, {2, 0, "7E8#310000"}, {2, 100, "7E8#300100"}}, STATUS_NOERROR,
         nullptr, {"FF", "7E8#300100", "CF", "7E8#310000", "7E8#300100", "CF"}, 90, 1500},
        {"with a filter, its resp_id is the sender",
         {{1, 0, "18DAF1AA#037F2278"}, {1, 100, "18DAF110#300000"}}, STATUS_NOERROR, nullptr,
         {"FF", "18DAF1AA#037F2278", "18DAF110#300000", "CF", "CF"}, 90, 1500, 20, 0x18DA10F1, 0x18DAF110,
         0x18DA10F1},
        {"a filter for another request leaves 0x7E0 to the OBD rule",
         {{1, 0, "18DAF110#037F2278"}, {1, 100, "7E8#300000"}}, STATUS_NOERROR, nullptr,
         {"FF", "18DAF110#037F2278", "7E8#300000", "CF", "CF"}, 90, 1500, 20, 0x7E0, 0x18DAF110, 0x18DA10F1},
        {"without a filter, a 29-bit request takes any sender", {{1, 0, "18DAF1AA#300000"}}, STATUS_NOERROR,
         nullptr, {"FF", "18DAF1AA#300000", "CF", "CF"}, 0, 900, 20, 0x18DA10F1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        if (r.resp)
            lib.flow_control(r.resp, r.fc_id);
        canid_t tester = wire_id(r.id);
        Sniffer sniff;
        std::vector<PASSTHRU_MSG> m;
        if (r.sf_first)
            m.push_back(bus::msg(ISO15765, r.id, {0x3E, 0x00}));
        m.push_back(bus::msg(ISO15765, r.id, payload(r.len, 0x44)));
        uint32_t count = 0;
        int st;
        long long elapsed;
        {
            ScriptedUnit unit(tester, r.script);
            long long t0 = bus::mono_ms();
            st = lib.write(m.data(), (uint32_t)m.size(), &count);
            elapsed = bus::mono_ms() - t0;
        }
        std::vector<Seen> all = sniff.fenced();

        EXPECT_EQ(st, r.want) << last_error();
        EXPECT_EQ(count, st ? m.size() - 1 : m.size());
        if (r.text) {
            EXPECT_EQ(last_error(), r.text);
        }
        EXPECT_EQ(join(wire_order(all, tester)), join(r.wire));
        EXPECT_GE(elapsed, r.min_ms);
        EXPECT_LT(elapsed, r.max_ms);
        if (!r.heard.empty()) {
            std::vector<PASSTHRU_MSG> rec;
            uint32_t n = 0;
            EXPECT_EQ(lib.read(rec, (uint32_t)r.heard.size() + 1, 0, &n), STATUS_NOERROR) << last_error();
            std::vector<Bytes> got;
            for (uint32_t i = 0; i < n; i++)
                got.push_back(record_payload(rec[i]));
            EXPECT_EQ(got, r.heard) << "what the unit sent besides flow control";
        }
        if (r.min_gap_ms > 0) {
            std::vector<double> t;
            for (const Seen &e : from(all, tester))
                if ((e.f.data[0] & 0xF0) == 0x20)
                    t.push_back(e.t_ms);
            for (size_t i = 1; i < t.size(); i++)
                EXPECT_GE(t[i] - t[i - 1], r.min_gap_ms) << "gap before CF " << i + 1;
        }
    }
}

// ---- 5. Padded flow control -------------------------------------------------

// A unit that takes only padded frames, the kind that ignores a 3-byte flow
// control: the kernel's ISO-TP with CAN_ISOTP_CHK_PAD_LEN drops the transfer
// on it (EBADMSG) and the answer never comes.
TEST_F(IsoTpMends, PaddedFlowControlWhenTheFilterAsks)
{
    struct Row {
        uint32_t fc_flags;
        int want;
        canid_t fc_can_id;  // where the library's flow control goes, and the unit listens
        const char *fc;     // the library's flow control on the wire
        int unit_error;
    } rows[] = {
        {0, ERR_TIMEOUT, 0x7E0, "7E0#300000", EBADMSG},
        {ISO15765_FRAME_PAD, STATUS_NOERROR, 0x7E0, "7E0#3000000000000000", 0},
        // the flow-control message's CAN_29BIT_ID makes 0x7E0 a 29-bit identifier
        {ISO15765_FRAME_PAD | CAN_29BIT_ID, STATUS_NOERROR, 0x7E0 | CAN_EFF_FLAG, "000007E0#3000000000000000", 0},
    };
    for (const Row &r : rows) {
        char trace[64];
        snprintf(trace, sizeof trace, "flow-control message TxFlags 0x%X", r.fc_flags);
        SCOPED_TRACE(trace);
        Lib lib;
        lib.flow_control(0x7E8, 0x7E0, r.fc_flags);
        kisotp::Options o;
        o.strict = true;
        Fd unit(kisotp::open(r.fc_can_id, 0x7E8, o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Sniffer sniff;
        Bytes p = payload(100, 0x77);
        ASSERT_TRUE(kisotp::send(unit, p));
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 1500, &count), r.want) << last_error();
        if (r.want == STATUS_NOERROR) {
            ASSERT_EQ(count, 1u);
            expect_record(rec[0], 0x7E8, p);
        }
        EXPECT_EQ(texts(from(sniff.fenced(), r.fc_can_id)), std::vector<std::string>{r.fc});
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(unit, SOL_SOCKET, SO_ERROR, &err, &len);
        EXPECT_EQ(err, r.unit_error) << "the unit's view of the flow control";
    }
}

}  // namespace
