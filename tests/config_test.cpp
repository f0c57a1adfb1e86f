// SET_CONFIG and GET_CONFIG beyond DATA_RATE: LOOPBACK on both protocols;
// on ISO15765 also ISO15765_BS and ISO15765_STMIN (what the library's own
// flow control grants), BS_TX and STMIN_TX (what sending takes in place of
// the unit's flow control) and ISO15765_WFT_MAX (the WAIT frames a message
// accepts). Each is read back, refused outside its range and where it does
// not apply, and what it does is checked where it shows: the flow control a
// kernel ISO-TP unit receives, the frames a scripted unit is sent, and the
// records the reader gets.

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"

using namespace isotp_test;

namespace {

constexpr uint32_t C = 0xA5A5A5A5;       // an entry's value GET_CONFIG did not write
constexpr uint32_t NOT_SET = 0xFFFF;     // BS_TX, STMIN_TX: the unit's flow control decides
constexpr uint32_t T3_MAX = 0x24;        // a J2534 parameter of other protocols
constexpr uint32_t UNASSIGNED = 0x02;    // no J2534 parameter

int set_config(uint32_t ch, std::vector<SCONFIG> v)
{
    SCONFIG none;  // an empty list still has its place
    SCONFIG_LIST l = {(j2534_ulong)v.size(), v.empty() ? &none : v.data()};
    return PassThruIoctl(ch, SET_CONFIG, &l, nullptr);
}

// The values GET_CONFIG gives for `params` in one list, C where it wrote
// none; its status in *st, else it must succeed.
std::vector<uint32_t> get_config(uint32_t ch, const std::vector<uint32_t> &params, int *st = nullptr)
{
    std::vector<SCONFIG> v;
    for (uint32_t p : params)
        v.push_back({p, C});
    SCONFIG_LIST l = {(j2534_ulong)v.size(), v.data()};
    int r = PassThruIoctl(ch, GET_CONFIG, nullptr, &l);
    if (st)
        *st = r;
    else
        EXPECT_EQ(r, STATUS_NOERROR) << last_error();
    std::vector<uint32_t> out;
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].Parameter, params[i]) << "GET_CONFIG wrote a Parameter";
        out.push_back(v[i].Value);
    }
    return out;
}

// Stores a text no IOCTL stores, so a call that stores none shows.
void prime_error(uint32_t ch)
{
    j2534_ulong n = 1;
    ASSERT_EQ(PassThruReadMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER);
}

const uint32_t ISO_PARAMS[] = {ISO15765_BS, ISO15765_STMIN, BS_TX, STMIN_TX, ISO15765_WFT_MAX};

class Config : public BusTest {
protected:
    // the device open on vcan0 with an ISO15765 channel (iso->ch) and a CAN channel
    std::unique_ptr<Lib> iso;
    uint32_t can = 0;

    void Prepare() override { fresh(); }
    void TearDown() override
    {
        iso.reset();
        BusTest::TearDown();
    }
    // Both channels as connected, every parameter at its default.
    void fresh()
    {
        iso.reset();
        iso = std::make_unique<Lib>();
        ASSERT_EQ(PassThruConnect(iso->dev, CAN, 0, 500000, &can), STATUS_NOERROR) << last_error();
    }
};

// ---- values -------------------------------------------------------------------

// What a channel starts with, and starts with again when connected anew.
TEST_F(Config, Defaults)
{
    const std::vector<uint32_t> params = {DATA_RATE, LOOPBACK, ISO15765_BS, ISO15765_STMIN,
                                          BS_TX,     STMIN_TX, ISO15765_WFT_MAX};
    const std::vector<uint32_t> iso_defaults = {500000, 0, 0, 0, NOT_SET, NOT_SET, 10};
    EXPECT_EQ(get_config(iso->ch, params), iso_defaults);
    EXPECT_EQ(get_config(can, {DATA_RATE, LOOPBACK}), (std::vector<uint32_t>{500000, 0}));
    // one entry at a time gives the same
    for (size_t i = 0; i < params.size(); i++)
        EXPECT_EQ(get_config(iso->ch, {params[i]}), std::vector<uint32_t>{iso_defaults[i]}) << "parameter " << params[i];

    ASSERT_EQ(set_config(iso->ch, {{LOOPBACK, 1}, {ISO15765_BS, 8}, {ISO15765_STMIN, 20}, {BS_TX, 2}, {STMIN_TX, 5},
                                  {ISO15765_WFT_MAX, 3}}),
              STATUS_NOERROR)
        << last_error();
    ASSERT_EQ(set_config(can, {{LOOPBACK, 1}}), STATUS_NOERROR) << last_error();
    EXPECT_EQ(get_config(iso->ch, params), (std::vector<uint32_t>{500000, 1, 8, 20, 2, 5, 3}));
    iso->reconnect();
    EXPECT_EQ(get_config(iso->ch, params), iso_defaults) << "a new channel in the same slot";
    EXPECT_EQ(get_config(can, {LOOPBACK}), std::vector<uint32_t>{1}) << "the other channel keeps its own";
}

// Each value SET_CONFIG takes is read back; one outside the parameter's range
// is refused with ERR_INVALID_IOCTL_VALUE and leaves the value before it.
TEST_F(Config, ValuesInRangeAreReadBackOthersRefused)
{
    struct Row {
        bool on_can;
        uint32_t param, value;
        int code;
    } rows[] = {
        {true, LOOPBACK, 1, STATUS_NOERROR},
        {true, LOOPBACK, 0, STATUS_NOERROR},
        {true, LOOPBACK, 2, ERR_INVALID_IOCTL_VALUE},
        {true, LOOPBACK, 0xFFFFFFFF, ERR_INVALID_IOCTL_VALUE},
        {false, LOOPBACK, 1, STATUS_NOERROR},
        {false, LOOPBACK, 2, ERR_INVALID_IOCTL_VALUE},
        {false, ISO15765_BS, 1, STATUS_NOERROR},
        {false, ISO15765_BS, 255, STATUS_NOERROR},
        {false, ISO15765_BS, 256, ERR_INVALID_IOCTL_VALUE},
        {false, ISO15765_BS, 0xFFFF, ERR_INVALID_IOCTL_VALUE},
        {false, ISO15765_STMIN, 0x7F, STATUS_NOERROR},
        {false, ISO15765_STMIN, 0xF1, STATUS_NOERROR},
        {false, ISO15765_STMIN, 0xFF, STATUS_NOERROR},
        {false, ISO15765_STMIN, 0x100, ERR_INVALID_IOCTL_VALUE},
        {false, BS_TX, 0, STATUS_NOERROR},
        {false, BS_TX, 255, STATUS_NOERROR},
        {false, BS_TX, 256, ERR_INVALID_IOCTL_VALUE},
        {false, BS_TX, 0xFFFE, ERR_INVALID_IOCTL_VALUE},
        {false, BS_TX, 0x10000, ERR_INVALID_IOCTL_VALUE},
        {false, BS_TX, 0xFFFFFFFF, ERR_INVALID_IOCTL_VALUE},
        {false, STMIN_TX, 0, STATUS_NOERROR},
        {false, STMIN_TX, 0xFF, STATUS_NOERROR},
        {false, STMIN_TX, 0x100, ERR_INVALID_IOCTL_VALUE},
        {false, STMIN_TX, 0xFFFE, ERR_INVALID_IOCTL_VALUE},
        {false, STMIN_TX, 0x1FFFF, ERR_INVALID_IOCTL_VALUE},
        {false, ISO15765_WFT_MAX, 0, STATUS_NOERROR},
        {false, ISO15765_WFT_MAX, 255, STATUS_NOERROR},
        {false, ISO15765_WFT_MAX, 256, ERR_INVALID_IOCTL_VALUE},
        {false, ISO15765_WFT_MAX, NOT_SET, ERR_INVALID_IOCTL_VALUE},
        {false, DATA_RATE, 250000, STATUS_NOERROR},
        {false, DATA_RATE, 250001, ERR_INVALID_IOCTL_VALUE},
    };
    for (const Row &r : rows) {
        char what[96];
        snprintf(what, sizeof what, "%s, parameter 0x%X, value 0x%X", r.on_can ? "CAN" : "ISO15765", r.param, r.value);
        SCOPED_TRACE(what);
        fresh();
        uint32_t ch = r.on_can ? can : iso->ch;
        uint32_t before = get_config(ch, {r.param})[0];
        prime_error(ch);
        EXPECT_EQ(set_config(ch, {{r.param, r.value}}), r.code);
        if (r.code) {
            EXPECT_EQ(last_error(), r.param == DATA_RATE ? T_RATE_VALUE : T_CONFIG_VALUE);
        } else {
            EXPECT_EQ(last_error(), T_NULL_READ) << "a call that succeeds stores no text";
        }
        EXPECT_EQ(get_config(ch, {r.param})[0], r.code ? before : r.value);
    }
}

// The ISO 15765 parameters do not apply to a CAN channel, and the ISO15765
// channel takes no parameter of other protocols: ERR_NOT_SUPPORTED, the
// entry left alone, the value unchanged.
TEST_F(Config, ParametersThatDoNotApply)
{
    struct Row {
        const char *what;
        bool on_can;
        uint32_t param;
    } rows[] = {
        {"ISO15765_BS on CAN", true, ISO15765_BS},         {"ISO15765_STMIN on CAN", true, ISO15765_STMIN},
        {"BS_TX on CAN", true, BS_TX},                     {"STMIN_TX on CAN", true, STMIN_TX},
        {"ISO15765_WFT_MAX on CAN", true, ISO15765_WFT_MAX}, {"T3_MAX on ISO15765", false, T3_MAX},
        {"0x02 on ISO15765", false, UNASSIGNED},          {"0x02 on CAN", true, UNASSIGNED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t ch = r.on_can ? can : iso->ch;
        prime_error(ch);
        EXPECT_EQ(set_config(ch, {{r.param, 1}}), ERR_NOT_SUPPORTED);
        EXPECT_EQ(last_error(), T_PARAMETER);
        prime_error(ch);
        int st = 0;
        EXPECT_EQ(get_config(ch, {r.param}, &st), std::vector<uint32_t>{C}) << "the entry was written";
        EXPECT_EQ(st, ERR_NOT_SUPPORTED);
        EXPECT_EQ(last_error(), T_PARAMETER);
    }
    // the ISO15765 channel's own are as they were
    EXPECT_EQ(get_config(iso->ch, {ISO15765_BS, ISO15765_STMIN, BS_TX, STMIN_TX, ISO15765_WFT_MAX}),
              (std::vector<uint32_t>{0, 0, NOT_SET, NOT_SET, 10}));
}

// A list is taken in order: one that fails part way leaves the entries before
// the failing one done, the failing one and those after it not.
TEST_F(Config, AListThatFailsPartWay)
{
    struct Row {
        const char *what;
        bool on_can, set;
        std::vector<SCONFIG> list;
        int code;
        const char *text;
        std::vector<uint32_t> after;  // SET: each parameter of the list read back; GET: each entry's Value
    } rows[] = {
        {"SET: a value out of range third", false, true,
         {{LOOPBACK, 1}, {ISO15765_BS, 8}, {STMIN_TX, 0x100}, {ISO15765_WFT_MAX, 3}}, ERR_INVALID_IOCTL_VALUE,
         T_CONFIG_VALUE, {1, 8, NOT_SET, 10}},
        {"SET: a parameter of other protocols second", false, true, {{ISO15765_STMIN, 5}, {T3_MAX, 0}, {BS_TX, 2}},
         ERR_NOT_SUPPORTED, T_PARAMETER, {5, C, NOT_SET}},
        {"SET on CAN: BS_TX second", true, true, {{LOOPBACK, 1}, {BS_TX, 2}, {DATA_RATE, 250000}}, ERR_NOT_SUPPORTED,
         T_PARAMETER, {1, C, 500000}},
        {"SET: a rate out of the set second", false, true, {{DATA_RATE, 250000}, {DATA_RATE, 7}, {LOOPBACK, 1}},
         ERR_INVALID_IOCTL_VALUE, T_RATE_VALUE, {250000, 250000, 0}},
        {"GET: T3_MAX second", false, false, {{ISO15765_WFT_MAX, C}, {T3_MAX, C}, {LOOPBACK, C}}, ERR_NOT_SUPPORTED,
         T_PARAMETER, {10, C, C}},
        {"GET on CAN: STMIN_TX second", true, false, {{LOOPBACK, C}, {STMIN_TX, C}, {DATA_RATE, C}},
         ERR_NOT_SUPPORTED, T_PARAMETER, {0, C, C}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        uint32_t ch = r.on_can ? can : iso->ch;
        std::vector<SCONFIG> list = r.list;
        SCONFIG_LIST l = {(j2534_ulong)list.size(), list.data()};
        EXPECT_EQ(PassThruIoctl(ch, r.set ? SET_CONFIG : GET_CONFIG, r.set ? &l : nullptr, r.set ? nullptr : &l),
                  r.code);
        EXPECT_EQ(last_error(), r.text);
        std::vector<uint32_t> after;
        for (size_t i = 0; i < list.size(); i++) {
            EXPECT_EQ(list[i].Parameter, r.list[i].Parameter);
            if (!r.set) {
                after.push_back(list[i].Value);
                continue;
            }
            EXPECT_EQ(list[i].Value, r.list[i].Value) << "SET_CONFIG wrote its list";
            int st = 0;
            after.push_back(get_config(ch, {list[i].Parameter}, &st)[0]);
        }
        EXPECT_EQ(after, r.after);
    }
}

// ---- ISO15765_BS and ISO15765_STMIN: the library's flow control ---------------

// A kernel ISO-TP unit sends a message to the library, which grants the
// block size and STmin set: its flow control goes out after the first frame
// and again after every block, and the unit paces its consecutive frames as
// asked. Without them the flow control is 30 00 00, as it always was.
TEST_F(Config, OurFlowControlGrantsTheBlockSizeAndSTminSet)
{
    struct Row {
        const char *what;
        std::vector<SCONFIG> config;
        size_t len;
        uint32_t fc_flags;  // a flow-control filter 0x7E8 -> 0x7E0 with these TxFlags when not 0
        const char *fc;     // the library's flow control, each time
        uint8_t bs;         // the block size it grants
        double min_gap_ms;  // between the unit's consecutive frames
    } rows[] = {
        {"defaults", {}, 50, 0, "7E0#300000", 0, 0},
        {"BS 3", {{ISO15765_BS, 3}}, 50, 0, "7E0#300300", 3, 0},
        {"BS 1", {{ISO15765_BS, 1}}, 20, 0, "7E0#300100", 1, 0},
        {"BS 7: the last block ends the message", {{ISO15765_BS, 7}}, 50, 0, "7E0#300700", 7, 0},
        {"BS 255 over 585 consecutive frames", {{ISO15765_BS, 255}}, 4095, 0, "7E0#30FF00", 255, 0},
        {"STmin 10 ms", {{ISO15765_STMIN, 0x0A}}, 50, 0, "7E0#30000A", 0, 10},
        {"BS 2 and STmin 0xF3, padded", {{ISO15765_BS, 2}, {ISO15765_STMIN, 0xF3}}, 30, ISO15765_FRAME_PAD,
         "7E0#3002F30000000000", 2, 0},
        {"set back to 0", {{ISO15765_BS, 4}, {ISO15765_STMIN, 9}, {ISO15765_BS, 0}, {ISO15765_STMIN, 0}}, 50, 0,
         "7E0#300000", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        if (r.fc_flags)
            iso->flow_control(0x7E8, 0x7E0, r.fc_flags);
        ASSERT_EQ(set_config(iso->ch, r.config), STATUS_NOERROR) << last_error();
        Fd unit(kisotp::open(0x7E0, 0x7E8));
        ASSERT_GE(unit, 0) << strerror(errno);
        Sniffer sniff;
        Bytes p = payload(r.len, (uint8_t)r.len);
        ASSERT_TRUE(kisotp::send(unit, p));
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        ASSERT_EQ(iso->read(rec, 1, 5000, &count), STATUS_NOERROR) << last_error();
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, p);
        std::vector<Seen> all = sniff.collect();
        EXPECT_EQ(join(wire_order(all, 0x7E8)), join(transfer_order(r.len, r.bs, r.fc)));
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(unit, SOL_SOCKET, SO_ERROR, &err, &len);
        EXPECT_EQ(err, 0) << "the unit's view of the transfer";
        if (r.min_gap_ms > 0) {
            std::vector<double> t;  // the unit's consecutive frames
            for (const Seen &e : from(all, 0x7E8))
                if ((e.f.data[0] & 0xF0) == 0x20)
                    t.push_back(e.t_ms);
            ASSERT_GE(t.size(), 2u);
            for (size_t i = 1; i < t.size(); i++)
                EXPECT_GE(t[i] - t[i - 1], r.min_gap_ms - 0.5) << "before CF " << i + 1;
        }
    }
}

// ---- BS_TX, STMIN_TX and ISO15765_WFT_MAX: sending ------------------------------

// A scripted unit answers the library's first frame, and its blocks, with
// the flow control of the row; the application's BS_TX and STMIN_TX take the
// place of its block size and STmin, 0xFFFF gives them back to it, and
// ISO15765_WFT_MAX bounds the WAIT frames before each block.
TEST_F(Config, SendingTakesTheBlockSizeSTminAndWaitLimitSet)
{
    const Step CTS = {1, 0, "7E8#300000"};
    auto cts_after = [](int frames) { return Step{frames, 0, "7E8#300000"}; };
    const std::string F = "7E8#300000", W = "7E8#310000";
    struct Row {
        const char *what;
        std::vector<SCONFIG> config;
        std::vector<Step> script;
        int want;
        std::string wire;             // the library's frames by kind, the unit's as sent
        double min_gap = 0, max_mean_gap = 0;  // from the first CTS on, between the frames, ms
        size_t len = 41;                        // a first frame and 5 consecutive frames
    } rows[] = {
        {"defaults: the unit's BS 2 and STmin 20 ms", {}, {{1, 0, "7E8#300214"}, cts_after(3), cts_after(5)},
         STATUS_NOERROR, "FF 7E8#300214 CF CF " + F + " CF CF " + F + " CF", 19.5},
        {"BS_TX 0 in place of the unit's 2", {{BS_TX, 0}}, {{1, 0, "7E8#300200"}}, STATUS_NOERROR,
         "FF 7E8#300200 CF CF CF CF CF"},
        {"BS_TX 2 in place of the unit's 0", {{BS_TX, 2}}, {CTS, cts_after(3), cts_after(5)}, STATUS_NOERROR,
         "FF " + F + " CF CF " + F + " CF CF " + F + " CF"},
        {"BS_TX 1", {{BS_TX, 1}}, {CTS, cts_after(2), cts_after(3), cts_after(4), cts_after(5)}, STATUS_NOERROR,
         "FF " + F + " CF " + F + " CF " + F + " CF " + F + " CF " + F + " CF"},
        {"STMIN_TX 20 ms in place of the unit's 0", {{STMIN_TX, 0x14}}, {CTS}, STATUS_NOERROR,
         "FF " + F + " CF CF CF CF CF", 19.5},
        {"STMIN_TX 0 in place of the unit's 100 ms", {{STMIN_TX, 0}}, {{1, 0, "7E8#300064"}}, STATUS_NOERROR,
         "FF 7E8#300064 CF CF CF CF CF", 0, 50},
        {"STMIN_TX 0xF5 in place of the unit's 100 ms", {{STMIN_TX, 0xF5}}, {{1, 0, "7E8#300064"}}, STATUS_NOERROR,
         "FF 7E8#300064 CF CF CF CF CF", 0.9, 50},
        {"BS_TX and STMIN_TX set, then 0xFFFF: the unit's again",
         {{BS_TX, 1}, {STMIN_TX, 0}, {BS_TX, NOT_SET}, {STMIN_TX, NOT_SET}},
         {{1, 0, "7E8#300214"}, cts_after(3), cts_after(5)}, STATUS_NOERROR,
         "FF 7E8#300214 CF CF " + F + " CF CF " + F + " CF", 19.5},
        {"ISO15765_WFT_MAX 0, CTS at once", {{ISO15765_WFT_MAX, 0}}, {CTS}, STATUS_NOERROR,
         "FF " + F + " CF CF CF CF CF"},
        // a CTS that comes after the failure: nothing more is sent
        {"ISO15765_WFT_MAX 0, one WAIT", {{ISO15765_WFT_MAX, 0}}, {{1, 0, W}, {1, 100, F}}, ERR_NO_FLOW_CONTROL,
         "FF " + W + " " + F},
        {"ISO15765_WFT_MAX 2, two WAITs", {{ISO15765_WFT_MAX, 2}}, {{1, 0, W}, {1, 10, W}, {1, 10, F}},
         STATUS_NOERROR, "FF " + W + " " + W + " " + F + " CF CF CF CF CF"},
        // the unit's frames queued together: the CTS behind a WAIT is not lost
        {"defaults: a WAIT and the CTS at once", {}, {{1, 0, W}, {1, 0, F}}, STATUS_NOERROR,
         "FF " + W + " " + F + " CF CF CF CF CF"},
        {"ISO15765_WFT_MAX 2, two WAITs and the CTS at once", {{ISO15765_WFT_MAX, 2}},
         {{1, 0, W}, {1, 0, W}, {1, 0, F}}, STATUS_NOERROR, "FF " + W + " " + W + " " + F + " CF CF CF CF CF"},
        {"ISO15765_WFT_MAX 2, three WAITs", {{ISO15765_WFT_MAX, 2}}, {{1, 0, W}, {1, 10, W}, {1, 10, W}, {1, 100, F}},
         ERR_NO_FLOW_CONTROL, "FF " + W + " " + W + " " + W + " " + F},
        {"ISO15765_WFT_MAX 1 counts the WAITs before each block",
         {{ISO15765_WFT_MAX, 1}},
         {{1, 0, W}, {1, 10, "7E8#300300"}, {4, 0, W}, {4, 10, "7E8#300300"}}, STATUS_NOERROR,
         "FF " + W + " 7E8#300300 CF CF CF " + W + " 7E8#300300 CF CF"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        ASSERT_EQ(set_config(iso->ch, r.config), STATUS_NOERROR) << last_error();
        Sniffer sniff;
        PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, payload(r.len, 0x44));
        int st;
        {
            ScriptedUnit unit(0x7E0, r.script);
            st = iso->write(m);
        }
        EXPECT_EQ(st, r.want) << last_error();
        if (r.want == ERR_NO_FLOW_CONTROL) {
            EXPECT_EQ(last_error(), T_NO_FC);
        }
        send_frames({bus::MARKER});
        std::vector<Seen> all = sniff.until_marker();
        ASSERT_FALSE(all.empty());
        all.pop_back();  // the marker
        EXPECT_EQ(join(wire_order(all, 0x7E0)), r.wire);
        // the unit's first CTS, then each consecutive frame
        std::vector<double> t;
        for (const Seen &e : all) {
            bool cf = e.f.can_id == 0x7E0 && (e.f.data[0] & 0xF0) == 0x20;
            bool cts = e.f.can_id == 0x7E8 && e.f.data[0] == 0x30;
            if (cf || (cts && t.empty()))
                t.push_back(e.t_ms);
        }
        if (r.min_gap > 0) {
            ASSERT_GE(t.size(), 2u);
            for (size_t i = 1; i < t.size(); i++)
                EXPECT_GE(t[i] - t[i - 1], r.min_gap) << "before CF " << i;
        }
        if (r.max_mean_gap > 0) {
            ASSERT_GE(t.size(), 2u);
            EXPECT_LT((t.back() - t.front()) / (double)(t.size() - 1), r.max_mean_gap) << "paced as the unit asked";
        }
    }
}

// ---- LOOPBACK ----------------------------------------------------------------------

// What the reader gets, one line per record: RxStatus, identifier, payload.
std::string line(const PASSTHRU_MSG &m)
{
    char b[64];
    size_t n = m.DataSize >= 4 && m.DataSize <= sizeof m.Data ? m.DataSize - 4 : 0;
    if (n <= 8)
        snprintf(b, sizeof b, "rx%u %X#%s", m.RxStatus, bus::msg_id(m), hex_string(m.Data + 4, n).c_str());
    else
        snprintf(b, sizeof b, "rx%u %X# %zu bytes, CRC %08X", m.RxStatus, bus::msg_id(m), n,
                 crc32_update(0, m.Data + 4, n));
    return b;
}

std::string line(uint32_t rx_status, uint32_t id, const Bytes &p)
{
    PASSTHRU_MSG m = bus::msg(ISO15765, id, p);
    m.RxStatus = rx_status;
    return line(m);
}

// A single frame the unit sends after the write: the last record.
const char END[] = "7E8#034D524B";

// The records of `ch` up to the one `end` describes (whatever its RxStatus),
// that one included, each within 3 s.
std::vector<std::string> records_until(uint32_t ch, uint32_t protocol, const std::string &end)
{
    std::vector<std::string> out;
    for (;;) {
        PASSTHRU_MSG m;
        memset(&m, CANARY, sizeof m);
        j2534_ulong n = 1;
        int st = PassThruReadMsgs(ch, &m, &n, 3000);
        if (st != STATUS_NOERROR || n != 1) {
            out.push_back(std::string("no marker: ") + last_error());
            return out;
        }
        EXPECT_EQ(m.ProtocolID, protocol);
        EXPECT_EQ(m.ExtraDataIndex, m.DataSize);
        out.push_back(line(m));
        if (out.back().substr(out.back().find(' ')) == end.substr(end.find(' ')))
            return out;
    }
}

// With LOOPBACK 1 each message the channel sends is delivered to its own
// reader too, with TX_MSG_TYPE in RxStatus, once it has gone out whole, in
// its place among the messages received: a unit's frame before the write,
// one the unit sends during it, and one after it. CAN: each frame as the
// kernel echoes it. ISO15765: the whole message as one record.
TEST_F(Config, LoopbackGivesTheChannelsOwnMessagesToItsReader)
{
    const Bytes LONG = payload(4095, 0x21), MID = payload(20, 0x31);
    const std::string END_CAN = "rx0 7E8#03 4D 52 4B", END_ISO = "rx0 7E8#4D 52 4B";
    const std::string BEFORE_CAN = "rx0 7E8#01 51", BEFORE_ISO = "rx0 7E8#51";
    struct Row {
        const char *what;
        uint32_t protocol;
        std::vector<SCONFIG> config;
        std::vector<PASSTHRU_MSG> msgs;
        std::vector<Step> script;  // a scripted unit at 0x7E8; none: a kernel ISO-TP unit there
        std::vector<std::string> records;
        int want = STATUS_NOERROR;  // the write's status
    } rows[] = {
        {"CAN, LOOPBACK 0", CAN, {}, {bus::msg(CAN, 0x7E0, {0x3E, 0x00})}, {}, {BEFORE_CAN, END_CAN}},
        {"CAN, LOOPBACK 1", CAN, {{LOOPBACK, 1}},
         {bus::msg(CAN, 0x7E0, {0x3E, 0x00}), bus::msg(CAN, 0x18DA10F1, {0x01}, CAN_29BIT_ID)}, {},
         {BEFORE_CAN, "rx1 7E0#3E 00", "rx1 18DA10F1#01", END_CAN}},
        {"CAN, LOOPBACK 1, then 0", CAN, {{LOOPBACK, 1}, {LOOPBACK, 0}}, {bus::msg(CAN, 0x7E0, {0x3E, 0x00})}, {},
         {BEFORE_CAN, END_CAN}},
        {"ISO15765, LOOPBACK 0", ISO15765, {}, {bus::msg(ISO15765, 0x7E0, {0x3E, 0x00})}, {}, {BEFORE_ISO, END_ISO}},
        {"ISO15765, a single frame", ISO15765, {{LOOPBACK, 1}}, {bus::msg(ISO15765, 0x7E0, {0x3E, 0x00})}, {},
         {BEFORE_ISO, "rx1 7E0#3E 00", END_ISO}},
        {"ISO15765, a 29-bit single frame", ISO15765, {{LOOPBACK, 1}},
         {bus::msg(ISO15765, 0x18DA10F1, {0x22, 0xF1, 0x90}, CAN_29BIT_ID)}, {},
         {BEFORE_ISO, "rx1 18DA10F1#22 F1 90", END_ISO}},
        {"ISO15765, 4095 bytes to a kernel unit", ISO15765, {{LOOPBACK, 1}}, {bus::msg(ISO15765, 0x7E0, LONG)}, {},
         {BEFORE_ISO, line(TX_MSG_TYPE, 0x7E0, LONG), END_ISO}},
        {"ISO15765, the unit's single frame while flow control is awaited", ISO15765, {{LOOPBACK, 1}},
         {bus::msg(ISO15765, 0x7E0, MID)}, {{1, 0, "7E8#037F2E78"}, {1, 50, "7E8#300000"}},
         {BEFORE_ISO, "rx0 7E8#7F 2E 78", line(TX_MSG_TYPE, 0x7E0, MID), END_ISO}},
        {"ISO15765, two messages", ISO15765, {{LOOPBACK, 1}},
         {bus::msg(ISO15765, 0x7E0, MID), bus::msg(ISO15765, 0x7E0, {0x3E, 0x80})}, {},
         {BEFORE_ISO, line(TX_MSG_TYPE, 0x7E0, MID), "rx1 7E0#3E 80", END_ISO}},
        {"ISO15765, a message the unit refuses", ISO15765, {{LOOPBACK, 1}}, {bus::msg(ISO15765, 0x7E0, MID)},
         {{1, 0, "7E8#320000"}}, {BEFORE_ISO, END_ISO}, ERR_FAILED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh();
        uint32_t ch = r.protocol == CAN ? can : iso->ch;
        ASSERT_EQ(set_config(ch, r.config), STATUS_NOERROR) << last_error();
        Fd unit(r.script.empty() && r.protocol == ISO15765 ? kisotp::open(0x7E0, 0x7E8) : -1);
        send_frames({"7E8#0151"});
        uint32_t count = (uint32_t)r.msgs.size();
        {
            ScriptedUnit scripted(0x7E0, r.script);
            EXPECT_EQ(PassThruWriteMsgs(ch, r.msgs.data(), &count, 0), r.want) << last_error();
        }
        EXPECT_EQ(count, r.want ? 0 : r.msgs.size());
        send_frames({END});
        EXPECT_EQ(records_until(ch, r.protocol, r.protocol == CAN ? END_CAN : END_ISO), r.records);
        if (unit >= 0) {
            for (const PASSTHRU_MSG &m : r.msgs) {
                if (bus::msg_id(m) != 0x7E0)
                    continue;  // not the kernel unit's
                std::vector<uint8_t> got;
                EXPECT_TRUE(kisotp::recv(unit, &got, 2000) && got == record_payload(m)) << "the unit's view";
            }
        }
    }
}

}  // namespace
