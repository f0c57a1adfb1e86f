// PassThruIoctl: the answer to every IOCTL ID, the configuration lists of
// GET_CONFIG and SET_CONFIG, and the two operations with an effect on the
// bus side, CLEAR_RX_BUFFER and CLEAR_MSG_FILTERS, checked with real frames
// from an independent raw socket on vcan0.

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"

namespace {

// Written into fields before a call, so a field that still holds this value afterwards shows that
// the library did not write it.
const uint32_t CANARY = 0xA5A5A5A5;
const uint32_t ALL = 0xFFFFFFFF;

using bus::last_error;

// Caller's configuration entries with a canary entry on either side.
struct Entries {
    // Slots 1 to 8 are for the caller's entries. Slots 0 and 9 stay canaries, so even a full list
    // has a guard on both sides.
    SCONFIG e[10];
    SCONFIG_LIST list;
    // Takes at most 8 entries: the copy loop stops there, while NumOfParams reports the full size
    // of v.
    explicit Entries(const std::vector<SCONFIG> &v)
    {
        // The whole array is filled first, so slots after a short list are guards too. With one
        // entry, slots 2 to 9 keep the canary.
        for (SCONFIG &c : e)
            c = {CANARY, CANARY};
        for (size_t i = 0; i < v.size() && i < 8; i++)
            e[i + 1] = v[i];
        list.NumOfParams = (j2534_ulong)v.size();
        // Points into this same object. A copy of an Entries therefore has a list that still
        // refers to the array of the one it was copied from.
        list.ConfigPtr = &e[1];
    }
    bool guards_intact() const
    {
        // Starts at the first slot past the list: for 2 entries that is e[3]. Slots inside the
        // list are left to the test, because GET_CONFIG may write there.
        for (size_t i = list.NumOfParams + 1; i < 10; i++)
            if (e[i].Parameter != CANARY || e[i].Value != CANARY)
                return false;
        return e[0].Parameter == CANARY && e[0].Value == CANARY;
    }
};

PASSTHRU_MSG filter_msg(uint32_t id) { return bus::msg(CAN, id, {}); }

// Fixture with one connected CAN channel, ch, whose rate is 500000 when a test starts. The tests
// compare against that figure to see that a call left the rate alone.
class Ioctl : public bus::CanChannelTest {
protected:
    void Prepare() override
    {
        // The base class connects the channel, so ch can be checked only after this call. EveryId
        // lists its channel numbers literally and relies on ch being 1.
        bus::CanChannelTest::Prepare();
        ASSERT_EQ(ch, 1u);
    }

    // Stores a text no IOCTL stores, so a success is seen to store none.
    void prime_error()
    {
        // One message is asked for with a null array, which fails and leaves T_NULL_READ as the
        // stored text. Tests call this right before the IOCTL under test and expect that text
        // again after a success.
        j2534_ulong n = 1;
        ASSERT_EQ(PassThruReadMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER);
    }

    uint32_t rate(j2534_ulong channel)
    {
        // The entry starts as the canary, so a GET_CONFIG that reports success without writing
        // returns 0xA5A5A5A5 and fails the caller's comparison.
        Entries g({{DATA_RATE, CANARY}});
        EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, nullptr, &g.list), STATUS_NOERROR);
        return g.e[1].Value;
    }

    std::vector<std::string> received(j2534_ulong channel) { return bus::received(channel); }

    std::vector<std::string> through(j2534_ulong channel, const std::vector<const char *> &sent)
    {
        return bus::through(peer, channel, sent);
    }
};

using bus::texts;

// ---- every IOCTL ID ---------------------------------------------------------

TEST_F(Ioctl, EveryId)
{
    // Expected answers for the connected channel only. Those for the other three channels are
    // derived in the loop below.
    const struct Row {
        uint32_t ioctl;
        int code;          // on the connected channel
        const char *text;  // nullptr: none stored
    } rows[] = {
        {0, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {GET_CONFIG, STATUS_NOERROR, nullptr},
        {SET_CONFIG, STATUS_NOERROR, nullptr},
        {READ_VBATT, ERR_NOT_SUPPORTED, T_VBATT},
        {FIVE_BAUD_INIT, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {FAST_INIT, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {6, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {CLEAR_TX_BUFFER, STATUS_NOERROR, nullptr},
        {CLEAR_RX_BUFFER, STATUS_NOERROR, nullptr},
        {CLEAR_PERIODIC_MSGS, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {CLEAR_MSG_FILTERS, STATUS_NOERROR, nullptr},
        {CLEAR_FUNCT_MSG_LOOKUP_TABLE, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {READ_PROG_VOLTAGE, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {15, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
        {ALL, ERR_INVALID_IOCTL_ID, T_IOCTL_ID},
    };
    // channel 1 connected; 2 a free slot; 0 and 5 outside the table
    const j2534_ulong channels[] = {1, 2, 0, 5};
    for (const Row &r : rows) {
        for (j2534_ulong c : channels) {
            SCOPED_TRACE("ioctl " + std::to_string(r.ioctl) + " on channel " + std::to_string(c));
            bool connected = c == ch;
            // The channel is judged before the IOCTL ID, so the unknown ID 6 on channel 2 gives
            // ERR_INVALID_CHANNEL_ID, not ERR_INVALID_IOCTL_ID. READ_VBATT is the exception: it
            // gives ERR_NOT_SUPPORTED on all four channels, even 0 and 5.
            int code = connected ? r.code : r.ioctl == READ_VBATT ? ERR_NOT_SUPPORTED : ERR_INVALID_CHANNEL_ID;
            const char *text = connected ? r.text : r.ioctl == READ_VBATT ? T_VBATT : T_CHANNEL;
            // a list for SET_CONFIG at pInput, one for GET_CONFIG at pOutput;
            // every other ID leaves both alone
            Entries in({{DATA_RATE, 500000}}), out({{DATA_RATE, CANARY}});
            prime_error();
            EXPECT_EQ(PassThruIoctl(c, r.ioctl, &in.list, &out.list), code);
            EXPECT_EQ(last_error(), text ? text : T_NULL_READ);
            // Of the 68 combinations of 17 IDs and 4 channels, only GET_CONFIG on channel 1 may
            // change the output list.
            EXPECT_EQ(out.e[1].Value, connected && r.ioctl == GET_CONFIG ? 500000u : CANARY);
            EXPECT_EQ(out.e[1].Parameter, DATA_RATE);
            EXPECT_EQ(in.e[1].Parameter, DATA_RATE);
            EXPECT_EQ(in.e[1].Value, 500000u);
            EXPECT_TRUE(in.guards_intact());
            EXPECT_TRUE(out.guards_intact());
        }
    }
    // SET_CONFIG on channel 1 wrote 500000, the rate already in force, so no row may have moved
    // it.
    EXPECT_EQ(rate(ch), 500000u);
}

// ---- configuration lists ----------------------------------------------------

TEST_F(Ioctl, ListPlacement)
{
    // Says which of the two pointer arguments carries the list. The other one is passed as null,
    // so a list on the wrong side must give ERR_NULL_PARAMETER.
    enum Where { AT_INPUT, AT_OUTPUT };
    const struct Row {
        const char *what;
        uint32_t ioctl;
        Where where;
        std::vector<SCONFIG> entries;
        // A null ConfigPtr is an error even when NumOfParams is 0, whereas an empty list with a
        // valid pointer succeeds.
        bool null_config_ptr;
        int code;
        const char *text;
    } rows[] = {
        {"GET_CONFIG reads pOutput, not pInput", GET_CONFIG, AT_INPUT, {{DATA_RATE, CANARY}}, false, ERR_NULL_PARAMETER,
         T_NULL_CONFIG},
        {"SET_CONFIG reads pInput, not pOutput", SET_CONFIG, AT_OUTPUT, {{DATA_RATE, 250000}}, false,
         ERR_NULL_PARAMETER, T_NULL_CONFIG},
        {"GET_CONFIG, NumOfParams 0", GET_CONFIG, AT_OUTPUT, {}, false, STATUS_NOERROR, nullptr},
        {"SET_CONFIG, NumOfParams 0", SET_CONFIG, AT_INPUT, {}, false, STATUS_NOERROR, nullptr},
        {"GET_CONFIG, NumOfParams 0, null ConfigPtr", GET_CONFIG, AT_OUTPUT, {}, true, ERR_NULL_PARAMETER,
         T_NULL_CONFIG},
        {"SET_CONFIG, NumOfParams 0, null ConfigPtr", SET_CONFIG, AT_INPUT, {}, true, ERR_NULL_PARAMETER,
         T_NULL_CONFIG},
        {"GET_CONFIG, one entry, null ConfigPtr", GET_CONFIG, AT_OUTPUT, {{DATA_RATE, CANARY}}, true,
         ERR_NULL_PARAMETER, T_NULL_CONFIG},
        {"SET_CONFIG, one entry, null ConfigPtr", SET_CONFIG, AT_INPUT, {{DATA_RATE, 250000}}, true,
         ERR_NULL_PARAMETER, T_NULL_CONFIG},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Entries x(r.entries);
        if (r.null_config_ptr)
            x.list.ConfigPtr = nullptr;
        // Taken after ConfigPtr is settled and before the call. Only the entry arrays are compared
        // later, since the copy's list does not point to its own array.
        Entries pristine = x;
        prime_error();
        EXPECT_EQ(PassThruIoctl(ch, r.ioctl, r.where == AT_INPUT ? &x.list : nullptr,
                                r.where == AT_OUTPUT ? &x.list : nullptr),
                  r.code);
        EXPECT_EQ(last_error(), r.text ? r.text : T_NULL_READ);
        EXPECT_EQ(memcmp(x.e, pristine.e, sizeof x.e), 0) << "no entry is touched";
        // The SET_CONFIG rows that offer 250000 all fail, so the rate has to be 500000 after each
        // row.
        EXPECT_EQ(rate(ch), 500000u);
    }
}

// Entries are handled in order and the call stops at the first bad one without undoing earlier
// ones. In the first row the rate goes from 500000 to 250000, then the 0 is refused with
// ERR_INVALID_IOCTL_VALUE, and 250000 remains.
TEST_F(Ioctl, GetAndSetConfig)
{
    const uint32_t C = CANARY;
    const struct Row {
        const char *what;
        uint32_t rate_before;
        uint32_t ioctl;
        std::vector<SCONFIG> entries;
        int code;
        const char *text;
        // SET_CONFIG must leave the caller's values as they were, so its rows repeat the input.
        // GET_CONFIG rows show the rate in entries reached before a failure and the canary from
        // the failing entry on.
        std::vector<uint32_t> values_after;  // Value of each entry after the call
        uint32_t rate_after;
    } rows[] = {
        {"SET (250000, 0): the first stays done", 500000, SET_CONFIG, {{DATA_RATE, 250000}, {DATA_RATE, 0}},
         ERR_INVALID_IOCTL_VALUE, T_RATE_VALUE, {250000, 0}, 250000},
        {"SET (500000, ISO15765_BS): the first stays done", 250000, SET_CONFIG,
         {{DATA_RATE, 500000}, {ISO15765_BS, 0}}, ERR_NOT_SUPPORTED, T_PARAMETER, {500000, 0}, 500000},
        {"SET (ISO15765_BS, 125000): nothing after the failure", 500000, SET_CONFIG,
         {{ISO15765_BS, 0}, {DATA_RATE, 125000}}, ERR_NOT_SUPPORTED, T_PARAMETER, {0, 125000}, 500000},
        {"SET 1000000", 500000, SET_CONFIG, {{DATA_RATE, 1000000}}, STATUS_NOERROR, nullptr, {1000000}, 1000000},
        {"SET 125000, then 250000: the last one counts", 500000, SET_CONFIG, {{DATA_RATE, 125000}, {DATA_RATE, 250000}},
         STATUS_NOERROR, nullptr, {125000, 250000}, 250000},
        {"SET 500001", 1000000, SET_CONFIG, {{DATA_RATE, 500001}}, ERR_INVALID_IOCTL_VALUE, T_RATE_VALUE, {500001},
         1000000},
        {"GET with STMIN_TX first writes nothing", 125000, GET_CONFIG, {{STMIN_TX, C}, {DATA_RATE, C}},
         ERR_NOT_SUPPORTED, T_PARAMETER, {C, C}, 125000},
        {"GET with STMIN_TX second: the first stays written", 125000, GET_CONFIG, {{DATA_RATE, C}, {STMIN_TX, C}},
         ERR_NOT_SUPPORTED, T_PARAMETER, {125000, C}, 125000},
        {"GET with two DATA_RATE entries fills both", 1000000, GET_CONFIG, {{DATA_RATE, C}, {DATA_RATE, 0}},
         STATUS_NOERROR, nullptr, {1000000, 1000000}, 1000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Entries before({{DATA_RATE, r.rate_before}});
        // Sets the starting rate explicitly, so a row does not depend on what the row before it
        // left. An assertion, because the later checks mean nothing from another rate.
        ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &before.list, nullptr), STATUS_NOERROR);
        Entries x(r.entries);
        prime_error();
        EXPECT_EQ(r.ioctl == SET_CONFIG ? PassThruIoctl(ch, SET_CONFIG, &x.list, nullptr)
                                        : PassThruIoctl(ch, GET_CONFIG, nullptr, &x.list),
                  r.code);
        EXPECT_EQ(last_error(), r.text ? r.text : T_NULL_READ);
        for (size_t i = 0; i < r.entries.size(); i++) {
            EXPECT_EQ(x.e[i + 1].Parameter, r.entries[i].Parameter) << "entry " << i;
            EXPECT_EQ(x.e[i + 1].Value, r.values_after[i]) << "entry " << i;
        }
        EXPECT_TRUE(x.guards_intact());
        EXPECT_EQ(rate(ch), r.rate_after);
    }
}

// The rate is per channel.
TEST_F(Ioctl, RatePerChannel)
{
    j2534_ulong ch2 = 0;
    // A second channel on the same device, with another protocol and rate, so a rate stored per
    // device would show up in the last check.
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 125000, &ch2), STATUS_NOERROR);
    Entries x({{DATA_RATE, 1000000}});
    EXPECT_EQ(PassThruIoctl(ch2, SET_CONFIG, &x.list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(rate(ch2), 1000000u);
    EXPECT_EQ(rate(ch), 500000u);
}

// ---- buffers and filters ----------------------------------------------------

TEST_F(Ioctl, ClearRxBuffer)
{
    j2534_ulong ch2 = 0;
    // Connected before the frames are sent, so that both channels have the 50 queued when only ch
    // is cleared.
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch2), STATUS_NOERROR);
    bus::Fd watch(bus::raw_socket("vcan0"));
    ASSERT_GE(watch, 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; i++) {
        char f[32];
        // The payload counts from 00 to 31 hexadecimal, which makes each frame distinct: a lost,
        // repeated or reordered frame shows in the comparison with sent.
        snprintf(f, sizeof f, "123#%02X", i);
        bus::raw_send(peer, f);
        sent.push_back(f);
    }
    // every receiver of vcan0 has the 50 once the watcher has them
    EXPECT_EQ(bus::raw_fenced(watch).size(), 50u);

    EXPECT_EQ(PassThruIoctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    PASSTHRU_MSG m;
    // Goes in as the number of messages wanted and must come back as 0, the number delivered.
    j2534_ulong n = 1;
    EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(last_error(), T_EMPTY);
    // the other channel's queue is its own
    EXPECT_EQ(received(ch2), sent);
    // the cleared socket still receives, and nothing of the 50 comes back
    EXPECT_EQ(through(ch, {"7E8#01"}), texts({"7E8#01"}));
}

TEST_F(Ioctl, ClearMsgFilters)
{
    // Under the 11-bit mask 0x18DAF110 reduces to 0x110, which matches neither 0x100 nor 0x7E8.
    // Only the filter with the 29-bit mask can let that frame through.
    PASSTHRU_MSG mask = filter_msg(0x7FF), wide = filter_msg(0x1FFFFFFF);
    PASSTHRU_MSG p1 = filter_msg(0x100), p2 = filter_msg(0x18DAF110), resp = filter_msg(0x7E8), tester = filter_msg(0x7E0);
    uint32_t id;
    ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &p1, nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &wide, &p2, nullptr, &id), STATUS_NOERROR);
    // On this CAN channel the flow-control filter passes nothing itself: 7E8#05 is missing from
    // the frames received below, although its ID matches the filter's pattern.
    ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), STATUS_NOERROR);
    const std::vector<const char *> probes = {"100#01", "200#02", "18DAF110#03", "18DAF111#04", "7E8#05"};
    EXPECT_EQ(through(ch, probes), texts({"100#01", "18DAF110#03"}));

    prime_error();
    EXPECT_EQ(PassThruIoctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(last_error(), T_NULL_READ);
    // With no filter left the channel receives everything, so all five probes arrive, including
    // the two that no filter matched.
    EXPECT_EQ(through(ch, probes), texts(probes));
    // neither a pass filter nor the flow-control filter is left for ID 1
    EXPECT_EQ(PassThruStopMsgFilter(ch, 1), ERR_INVALID_FILTER_ID);
    EXPECT_EQ(last_error(), T_FILTER_ID);
    // and the list starts again at ID 1
    ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &resp, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(id, 1u);
    // The same ID that was held back under the flow-control filter now passes through a pass
    // filter, and 100#01 no longer does, so the old filters are really gone.
    EXPECT_EQ(through(ch, probes), texts({"7E8#05"}));
}

TEST_F(Ioctl, ReconnectedSlotStartsBare)
{
    PASSTHRU_MSG mask = filter_msg(0x7FF), p1 = filter_msg(0x100), resp = filter_msg(0x7E8), tester = filter_msg(0x7E0);
    uint32_t id;
    ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), STATUS_NOERROR);
    ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &p1, nullptr, &id), STATUS_NOERROR);
    const std::vector<const char *> probes = {"100#01", "200#02", "7E8#03", "18DAF110#04"};
    EXPECT_EQ(through(ch, probes), texts({"100#01"}));

    // Disconnects with both filters still set, so anything carried over to the next connection
    // would show.
    ASSERT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
    j2534_ulong again = 0;
    // The rate differs from the first connection's 500000, so the last check can tell a fresh rate
    // from a leftover one.
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 250000, &again), STATUS_NOERROR);
    // If another slot were given, the checks below would say nothing about what the old one kept.
    ASSERT_EQ(again, ch) << "the same slot";
    EXPECT_EQ(through(again, probes), texts(probes));
    EXPECT_EQ(PassThruStopMsgFilter(again, 1), ERR_INVALID_FILTER_ID);
    EXPECT_EQ(rate(again), 250000u);
}

}  // namespace
