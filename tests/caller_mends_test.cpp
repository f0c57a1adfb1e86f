// Points where the library follows how J2534 applications call it, each with
// a test that fails without it (the filter IDs are in filter_test, connect and
// its sockets in connect_test):
//
//  - One flow-control filter per unit, up to 16: reception hears the units of
//    all of them and answers each with its own filter's flow control; a
//    message sent to a filter's flow-control identifier takes flow control
//    from that filter's unit only.
//  - A message in progress is abandoned when none of its frames arrived for
//    N_Cr (1000 ms), judged by the kernel's receive times, not by when the
//    application reads.
//  - Frames already queued are read before the clock is looked at, up to the
//    count, whatever the Timeout.
//  - A Timeout of 2^31 ms or more is a long wait, not a negative number.
//  - Flow control goes out with a 29-bit identifier when the filter's
//    flow-control message has CAN_29BIT_ID.

#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "isotp_support.h"
#include "j2534.h"

using namespace isotp_test;

namespace {


struct Filter {
    uint32_t resp_id, fc_id, fc_flags;
};

class CallerMends : public BusTest {};

// ---- Several flow-control filters: reception --------------------------------

// Each unit is a kernel ISO-TP socket answering in turn; the library reads
// each message whole and its flow control goes to that unit's filter, with
// that filter's padding and frame format.
TEST_F(CallerMends, EachFlowControlFilterHearsItsUnit)
{
    Lib lib;
    const struct Unit {
        Filter filter;
        canid_t rx, tx;      // the unit's own identifiers
        const char *fc;      // the library's flow control to it
    } units[] = {
        {{0x7E8, 0x7E0, 0}, 0x7E0, 0x7E8, "7E0#300000"},
        {{0x7E9, 0x7E1, ISO15765_FRAME_PAD}, 0x7E1, 0x7E9, "7E1#3000000000000000"},
        {{0x18DAF110, 0x18DA10F1, 0}, 0x18DA10F1 | CAN_EFF_FLAG, 0x18DAF110 | CAN_EFF_FLAG, "18DA10F1#300000"},
        {{0x7AB, 0x7A3, CAN_29BIT_ID}, 0x7A3 | CAN_EFF_FLAG, 0x7AB, "000007A3#300000"},
    };
    std::vector<uint32_t> ids;
    for (const Unit &u : units)
        ids.push_back(lib.flow_control(u.filter.resp_id, u.filter.fc_id, u.filter.fc_flags));
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
    for (int round = 0; round < 2; round++) {
        for (const Unit &u : units) {
            SCOPED_TRACE(u.fc);
            Fd unit(kisotp::open(u.rx, u.tx));
            ASSERT_GE(unit, 0) << strerror(errno);
            Sniffer sniff;
            Bytes p = payload(100, (uint8_t)(u.tx + round));
            ASSERT_TRUE(kisotp::send(unit, p));
            std::vector<PASSTHRU_MSG> rec;
            uint32_t count = 0;
            ASSERT_EQ(lib.read(rec, 1, 3000, &count), STATUS_NOERROR) << last_error();
            ASSERT_EQ(count, 1u);
            expect_record(rec[0], u.filter.resp_id, p);
            EXPECT_EQ(texts(from(sniff.fenced(), u.rx)), std::vector<std::string>{u.fc});
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(unit, SOL_SOCKET, SO_ERROR, &err, &len);
            EXPECT_EQ(err, 0) << "the unit's transfer failed";
        }
    }
}

// Frames queued in a given order under a set of flow-control filters; what
// reception delivers and which flow control it sends.
TEST_F(CallerMends, ReceptionUnderSeveralFlowControlFilters)
{
    Seg a(0x7E8, 20, 0x10), b(0x7E9, 20, 0x80), c(0x7EA, 20, 0x40);
    struct Row {
        const char *name;
        std::vector<Filter> filters;
        std::vector<uint32_t> stops;  // filter IDs stopped before the frames come
        std::vector<std::string> frames;
        std::vector<Rec> records;
        std::vector<std::string> fc;
    } rows[] = {
        {"two filters: both units heard, each answered at its own address",
         {{0x7E8, 0x7E0, 0}, {0x7E9, 0x7E1, 0}}, {}, cat(a.f, b.f), {{0x7E8, a.p}, {0x7E9, b.p}},
         {"7E0#300000", "7E1#300000"}},
        {"the first filter set is not replaced by the second",
         {{0x7E8, 0x7E0, 0}, {0x7E9, 0x7E1, 0}}, {}, a.f, {{0x7E8, a.p}}, {"7E0#300000"}},
        {"a unit without a filter is not heard, single frames included",
         {{0x7E8, 0x7E0, 0}, {0x7E9, 0x7E1, 0}}, {}, cat(cat({"7EA#0162"}, c.f), {"7E9#026364"}),
         {{0x7E9, {0x63, 0x64}}}, {}},
        {"each filter's padding",
         {{0x7E8, 0x7E0, ISO15765_FRAME_PAD}, {0x7E9, 0x7E1, 0}}, {}, cat(b.f, a.f), {{0x7E9, b.p}, {0x7E8, a.p}},
         {"7E1#300000", "7E0#3000000000000000"}},
        {"stopping one filter: its unit goes unheard, the other stays",
         {{0x7E8, 0x7E0, 0}, {0x7E9, 0x7E1, 0}}, {1}, cat(a.f, b.f), {{0x7E9, b.p}}, {"7E1#300000"}},
        {"two units at once: each received on its own, in the order they completed",
         {{0x7E8, 0x7E0, 0}, {0x7E9, 0x7E1, 0}}, {},
         {a.f[0], b.f[0], b.f[1], a.f[1], b.f[2], a.f[2]}, {{0x7E9, b.p}, {0x7E8, a.p}},
         {"7E0#300000", "7E1#300000"}},
        {"a filter whose flow-control identifier is 0 has nowhere to answer",
         {{0x7E8, 0, 0}, {0x7E9, 0x7E1, 0}}, {}, cat(b.f, {"7E8#0162"}), {{0x7E9, b.p}, {0x7E8, {0x62}}},
         {"7E1#300000"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        for (const Filter &f : r.filters)
            lib.flow_control(f.resp_id, f.fc_id, f.fc_flags);
        for (uint32_t id : r.stops)
            EXPECT_EQ(PassThruStopMsgFilter(lib.ch, id), STATUS_NOERROR);
        Sniffer sniff;
        send_frames(r.frames);
        expect_records(lib, r.records);
        EXPECT_EQ(library_frames(sniff.fenced(), r.frames), r.fc);
    }
}

// With a filter whose flow-control identifier is 0, a first frame from its
// unit fails as before, after the other filter's message was delivered.
TEST_F(CallerMends, FirstFrameThroughAFilterWithoutAddress)
{
    Lib lib;
    lib.flow_control(0x7E9, 0x7E1);
    lib.flow_control(0x7E8, 0);
    Seg a(0x7E8, 20, 0x10);
    send_frames({"7E9#0155", a.f[0]});
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    EXPECT_EQ(lib.read(rec, 2, 300, &count), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(last_error(), T_NO_FC_DEST);
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E9, {0x55});
}

// ---- Several flow-control filters: sending ----------------------------------

// A scripted unit answers the library's first frame; flow control from any
// other unit, another filter's unit included, is skipped.
TEST_F(CallerMends, FlowControlForASentMessageComesFromItsFiltersUnit)
{
    struct Row {
        const char *name;
        std::vector<Filter> filters;
        uint32_t id;                    // where the message goes
        std::vector<Step> script;
        int want;
        std::vector<std::string> wire;  // the library's frames by kind, the units' as sent
    } rows[] = {
        {"the first of two filters", {{0x18DAF110, 0x18DA10F1, 0}, {0x7E9, 0x7E1, 0}}, 0x18DA10F1,
         {{1, 0, "18DAF1AA#320000"}, {1, 0, "7E9#320000"}, {1, 100, "18DAF110#300000"}}, STATUS_NOERROR,
         {"FF", "18DAF1AA#320000", "7E9#320000", "18DAF110#300000", "CF", "CF"}},
        {"the second of two filters", {{0x7E9, 0x7E1, 0}, {0x18DAF110, 0x18DA10F1, 0}}, 0x18DA10F1,
         {{1, 0, "7E9#320000"}, {1, 100, "18DAF110#300000"}}, STATUS_NOERROR,
         {"FF", "7E9#320000", "18DAF110#300000", "CF", "CF"}},
        {"a filter's unit for another request is a stranger here",
         {{0x7E9, 0x7E1, 0}, {0x18DAF110, 0x18DA10F1, 0}}, 0x7E1,
         {{1, 0, "18DAF110#320000"}, {1, 100, "7E9#300000"}}, STATUS_NOERROR,
         {"FF", "18DAF110#320000", "7E9#300000", "CF", "CF"}},
        {"its unit's OVERFLOW is obeyed", {{0x7E9, 0x7E1, 0}, {0x18DAF110, 0x18DA10F1, 0}}, 0x18DA10F1,
         {{1, 0, "18DAF110#320000"}}, ERR_FAILED, {"FF", "18DAF110#320000"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        for (const Filter &f : r.filters)
            lib.flow_control(f.resp_id, f.fc_id, f.fc_flags);
        canid_t tester = wire_id(r.id);
        Sniffer sniff;
        PASSTHRU_MSG m = bus::msg(ISO15765, r.id, payload(20, 0x44));
        int st;
        {
            ScriptedUnit unit(tester, r.script);
            st = lib.write(m);
        }
        EXPECT_EQ(st, r.want) << last_error();
        if (r.want == ERR_FAILED) {
            EXPECT_EQ(last_error(), T_OVERFLOW);
        }
        EXPECT_EQ(join(wire_order(sniff.fenced(), tester)), join(r.wire));
    }
}

// ---- N_Cr: a silent unit's message expires ----------------------------------

// The case seen on the kernel: unit 0x7E8 sends a first frame and one
// consecutive frame, then nothing; 1.3 s later a kernel ISO-TP unit at 0x7E9
// sends its answer, and the library must take it.
TEST_F(CallerMends, AnotherUnitIsHeardAfterASilentOne)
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
TEST_F(CallerMends, SilenceInsideAMessageJudgedByArrival)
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

// A reader that answers the first frame at once and comes back 2 s later: the
// consecutive frames arrived in time (5 ms apart, 0.7 s in all), so the
// message is delivered.
TEST_F(CallerMends, ALateReaderStillGetsAMessageThatArrivedInTime)
{
    Lib lib;
    Fd unit(kisotp::open(0x7E0, 0x7E8, slow_unit()));
    ASSERT_GE(unit, 0) << strerror(errno);
    Bytes p = payload(1000, 0x5A);
    ASSERT_TRUE(kisotp::send(unit, p));
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    // Timeout 1: the first frame is taken and answered, then the call ends
    int st = ERR_TIMEOUT;
    for (int i = 0; i < 3 && st == ERR_TIMEOUT; i++)
        st = lib.read(rec, 1, 1, &count);
    ASSERT_EQ(st, ERR_TIMEOUT) << "the message came within the call: the test proves nothing";
    bool receiving = false;
    for (const isotp_rx &u : g_ch[lib.ch - 1].rx)
        receiving = receiving || u.state == RX_RECEIVING;
    ASSERT_TRUE(receiving) << "the first frame was not taken";
    usleep(2000 * 1000);
    // on a loaded machine the unit's frame timer may run late: its last frame first
    ASSERT_TRUE(kisotp::wait_sent(unit, 10000)) << "the unit did not finish its message";
    ASSERT_EQ(lib.read(rec, 1, 0, &count), STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, 1u);
    expect_record(rec[0], 0x7E8, p);
}

// ---- Queued frames before the clock; long timeouts --------------------------

// Frames already in the socket queue are taken, up to the count, whatever
// Timeout says; the clock bounds only the wait for more.
TEST_F(CallerMends, QueuedFramesAreTakenWhateverTheTimeout)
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
TEST_F(CallerMends, ALongTimeoutWaitsForTheFrame)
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

}  // namespace
