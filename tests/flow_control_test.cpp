// Flow control both ways: the unit's flow control to a message the library
// sends (its sender, its flow status: CTS, WAIT, OVERFLOW, anything else), and
// the library's own to a first frame: from the flow-control filter the frame
// came through, to its flow-control identifier, padded and 29-bit when the
// filter asks, one filter per unit.

#include <sys/socket.h>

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

using namespace isotp_test;

namespace {

// A flow-control filter as a row gives it.
struct Filter {
    uint32_t resp_id, fc_id, fc_flags;
};

class FlowControl : public BusTest {};

// ---- 4. Flow control from the expected sender, flow status obeyed ---------

// A raw unit answers the library's first frame (and blocks) from a script;
// the wire shows when the consecutive frames went.
TEST_F(FlowControl, FlowControlSenderAndStatus)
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
TEST_F(FlowControl, PaddedFlowControlWhenTheFilterAsks)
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

// ==== One flow-control filter per unit =======================================================


// ---- Several flow-control filters: reception --------------------------------

// Each unit is a kernel ISO-TP socket answering in turn; the library reads
// each message whole and its flow control goes to that unit's filter, with
// that filter's padding and frame format.
TEST_F(FlowControl, EachFlowControlFilterHearsItsUnit)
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
TEST_F(FlowControl, ReceptionUnderSeveralFlowControlFilters)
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
        expect_reception(lib, r.frames, r.records, r.fc);
    }
}

// With a filter whose flow-control identifier is 0, a first frame from its
// unit fails as before, after the other filter's message was delivered.
TEST_F(FlowControl, FirstFrameThroughAFilterWithoutAddress)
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
TEST_F(FlowControl, FlowControlForASentMessageComesFromItsFiltersUnit)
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

}  // namespace
