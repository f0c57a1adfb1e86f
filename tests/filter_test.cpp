// Message filters on a CAN channel, checked by traffic: an independent raw
// socket on vcan0 sends frames, PassThruReadMsgs shows which of them the
// channel's kernel receive filter let through. In the manner of the kernel's
// raw-filter selftest (tools/testing/selftests/net/can/test_raw_filter.c):
// rows of data, one loop, and a short quiet bound that catches a frame too
// many as surely as one too few.

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"

namespace {

const uint32_t UNWRITTEN = 0xDEADBEEF;

using bus::last_error;

// A filter message: the identifier in Data[0..3], then DataSize - 4 bytes
// of `fill`, which no filter may look at.
PASSTHRU_MSG filter_msg(uint32_t id, uint32_t size = 4, uint8_t fill = 0xA5)
{
    PASSTHRU_MSG m = bus::msg(CAN, id, std::vector<uint8_t>(size > 4 ? size - 4 : 0, fill));
    m.DataSize = size;
    return m;
}

class Filters : public bus::Test {
protected:
    bus::Fd peer;
    j2534_ulong ch = 0;

    void Prepare() override
    {
        open_device();
        peer.reset(bus::raw_socket("vcan0"));
        ASSERT_GE(peer, 0);
        fresh_channel();
    }

    // A new socket in slot 1: no filters, no frames queued from earlier rows.
    void fresh_channel()
    {
        if (ch) {
            ASSERT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
        }
        ch = 0;
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
        ASSERT_EQ(ch, 1u);
    }

    int start_pass(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, uint32_t *id)
    {
        return PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, id);
    }

    // The frames sent by the peer, then everything the channel holds once
    // a fence has passed.
    std::vector<std::string> through(const std::vector<const char *> &sent) { return bus::through(peer, ch, sent); }
};

using bus::texts;

// ---- the pass-filter table -------------------------------------------------

struct Filter {
    uint32_t pattern, mask;
    uint32_t pattern_size = 4, mask_size = 4;
};

TEST_F(Filters, PassFilterTable)
{
    const struct Row {
        const char *what;
        std::vector<Filter> filters;
        std::vector<uint32_t> stops;  // PassThruStopMsgFilter IDs after the starts
        std::vector<const char *> sent, expected;
    } rows[] = {
        {"no filter: every frame", {}, {},
         {"7E8#01", "123#02", "18DAF110#03", "000#", "1FFFFFFF#0102030405060708"},
         {"7E8#01", "123#02", "18DAF110#03", "000#", "1FFFFFFF#0102030405060708"}},
        // no flag bit in the entry: the frame format takes no part
        {"(7E8, 7FF): standard 7E8 and extended ...7E8", {{0x7E8, 0x7FF}}, {},
         {"7E8#11", "7E9#12", "000007E8#13", "1ABCDFE8#14", "000007E9#15", "0E8#16", "7E8#17"},
         {"7E8#11", "000007E8#13", "1ABCDFE8#14", "7E8#17"}},
        {"(7E8, 7FF), pattern DataSize 12", {{0x7E8, 0x7FF, 12}}, {},
         {"7E8#11", "7E9#12", "000007E8#13", "1ABCDFE8#14", "000007E9#15", "0E8#16", "7E8#17"},
         {"7E8#11", "000007E8#13", "1ABCDFE8#14", "7E8#17"}},
        // pattern above 7FF: both values carry CAN_EFF_FLAG
        {"(800, FFF): extended only", {{0x800, 0xFFF}}, {},
         {"00000800#21", "7FF#22", "000#23", "00001800#24", "00000801#25", "1FFFF800#26"},
         {"00000800#21", "00001800#24", "1FFFF800#26"}},
        // the flag comes with the pattern even where the mask has no bit 11
        {"(800, 0FF): the pattern alone makes it extended", {{0x800, 0x0FF}}, {},
         {"700#31", "000#32", "00000700#33", "12345600#34", "00000701#35"},
         {"00000700#33", "12345600#34"}},
        {"(7FF, 1FFFFFFF): no flag bits", {{0x7FF, 0x1FFFFFFF}}, {},
         {"7FF#41", "000007FF#42", "7FE#43", "100007FF#44", "00000FFF#45", "7FF#46"},
         {"7FF#41", "000007FF#42", "7FF#46"}},
        // a flag bit the caller sets goes to the kernel as it is
        {"(7E8, CAN_EFF_FLAG | 7FF): standard only", {{0x7E8, 0x800007FF}}, {},
         {"7E8#51", "000007E8#52", "7E8#53"},
         {"7E8#51", "7E8#53"}},
        {"several filters at once", {{0x7E8, 0x7FF}, {0x18DAF110, 0x1FFFFFFF}, {0x100, 0x700}}, {},
         {"7E8#61", "7E0#62", "18DAF110#63", "18DAF211#64", "123#65", "200#66", "1FF#67", "00000123#68", "7E8#69"},
         {"7E8#61", "18DAF110#63", "123#65", "1FF#67", "00000123#68", "7E8#69"}},
        {"the same filter twice", {{0x123, 0x7FF}, {0x123, 0x7FF}}, {},
         {"123#71", "124#72", "123#73"},
         {"123#71", "123#73"}},
        {"removing the only filter: every frame again", {{0x7E8, 0x7FF}}, {1},
         {"7E8#81", "123#82", "18DAF110#83", "000#84"},
         {"7E8#81", "123#82", "18DAF110#83", "000#84"}},
        {"removing the first of two: the second stays", {{0x7E8, 0x7FF}, {0x123, 0x7FF}}, {1},
         {"7E8#91", "123#92", "7E8#93"},
         {"123#92"}},
        {"removing the second of two: the first stays", {{0x7E8, 0x7FF}, {0x123, 0x7FF}}, {2},
         {"7E8#A1", "123#A2", "7E8#A3"},
         {"7E8#A1", "7E8#A3"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_channel();
        uint32_t want_id = 0;
        for (const Filter &f : r.filters) {
            PASSTHRU_MSG mask = filter_msg(f.mask, f.mask_size, 0xFF), pattern = filter_msg(f.pattern, f.pattern_size);
            uint32_t id = UNWRITTEN;
            ASSERT_EQ(start_pass(mask, pattern, &id), STATUS_NOERROR);
            EXPECT_EQ(id, ++want_id);
        }
        for (uint32_t stop : r.stops)
            ASSERT_EQ(PassThruStopMsgFilter(ch, stop), STATUS_NOERROR);
        EXPECT_EQ(through(r.sent), texts(r.expected));
    }
}

TEST_F(Filters, SixteenAndNoMore)
{
    PASSTHRU_MSG mask = filter_msg(0x7FF);
    for (uint32_t i = 0; i < 16; i++) {
        PASSTHRU_MSG pattern = filter_msg(0x100 + i);
        uint32_t id = UNWRITTEN;
        ASSERT_EQ(start_pass(mask, pattern, &id), STATUS_NOERROR);
        EXPECT_EQ(id, i + 1);
    }
    PASSTHRU_MSG pattern = filter_msg(0x7E8);
    uint32_t id = UNWRITTEN;
    EXPECT_EQ(start_pass(mask, pattern, &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(last_error(), T_FILTER_LIMIT);
    EXPECT_EQ(id, UNWRITTEN);
    // the sixteen stay in force, the seventeenth is not among them
    EXPECT_EQ(through({"100#01", "10F#02", "7E8#03", "110#04", "105#05", "0FF#06"}),
              texts({"100#01", "10F#02", "105#05"}));
    // and the list is still full
    EXPECT_EQ(start_pass(mask, pattern, &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(PassThruStopMsgFilter(ch, 16), STATUS_NOERROR);
    EXPECT_EQ(start_pass(mask, pattern, &id), STATUS_NOERROR);
    EXPECT_EQ(id, 16u);
    EXPECT_EQ(through({"10F#11", "7E8#12", "10E#13"}), texts({"7E8#12", "10E#13"}));
}

// ---- stop semantics --------------------------------------------------------

// One step of a sequence on a fresh channel. TRAFFIC sends PROBES and
// expects `pass` (in PROBES order) through the channel.
enum Op { PASS, FC, STOP, TRAFFIC };
struct Step {
    Op op;
    uint32_t arg;  // PASS: pattern (mask 7FF); FC: response identifier; STOP: filter ID
    int code;
    uint32_t id;   // PASS, FC: *pFilterID on success
    std::vector<const char *> pass;
};
const std::vector<const char *> PROBES = {"100#01", "200#02", "300#03", "400#04", "7E8#05", "18DAF110#06"};

TEST_F(Filters, StopSemantics)
{
    const struct Row {
        const char *what;
        std::vector<Step> steps;
    } rows[] = {
        {"three filters, stop 1: exactly the first goes",
         {{PASS, 0x100, 0, 1, {}}, {PASS, 0x200, 0, 2, {}}, {PASS, 0x300, 0, 3, {}},
          {TRAFFIC, 0, 0, 0, {"100#01", "200#02", "300#03"}},
          {STOP, 1, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"200#02", "300#03"}},
          {STOP, 1, ERR_INVALID_FILTER_ID, 0, {}},
          // the others kept their IDs
          {STOP, 3, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"200#02"}}}},
        {"three filters, stop 2: the middle one goes, its ID is handed out again",
         {{PASS, 0x100, 0, 1, {}}, {PASS, 0x200, 0, 2, {}}, {PASS, 0x300, 0, 3, {}},
          {STOP, 2, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"100#01", "300#03"}},
          {STOP, 2, ERR_INVALID_FILTER_ID, 0, {}},
          {PASS, 0x400, 0, 2, {}},
          {TRAFFIC, 0, 0, 0, {"100#01", "300#03", "400#04"}},
          {PASS, 0x7E8, 0, 4, {}},
          {TRAFFIC, 0, 0, 0, {"100#01", "300#03", "400#04", "7E8#05"}}}},
        {"stopping every filter in turn opens the channel again",
         {{PASS, 0x100, 0, 1, {}}, {PASS, 0x200, 0, 2, {}},
          {STOP, 2, 0, 0, {}}, {TRAFFIC, 0, 0, 0, {"100#01"}},
          {STOP, 1, 0, 0, {}}, {TRAFFIC, 0, 0, 0, PROBES}}},
        {"a flow-control filter and a pass filter get IDs of their own",
         {{FC, 0x7E8, 0, 1, {}}, {PASS, 0x100, 0, 2, {}},
          {TRAFFIC, 0, 0, 0, {"100#01"}},
          {STOP, 1, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"100#01"}},
          {STOP, 1, ERR_INVALID_FILTER_ID, 0, {}},
          {STOP, 2, 0, 0, {}},
          {STOP, 2, ERR_INVALID_FILTER_ID, 0, {}},
          {TRAFFIC, 0, 0, 0, PROBES}}},
        {"a pass filter first, then a flow-control filter",
         {{PASS, 0x100, 0, 1, {}}, {FC, 0x7E8, 0, 2, {}},
          {STOP, 1, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, PROBES},
          {STOP, 2, 0, 0, {}},
          {STOP, 2, ERR_INVALID_FILTER_ID, 0, {}}}},
        {"a second flow-control filter gets the next ID, and both stay",
         {{FC, 0x7E8, 0, 1, {}}, {FC, 0x7E9, 0, 2, {}}, {STOP, 1, 0, 0, {}}, {STOP, 1, ERR_INVALID_FILTER_ID, 0, {}},
          {FC, 0x7EA, 0, 1, {}}, {STOP, 2, 0, 0, {}}, {STOP, 1, 0, 0, {}}, {STOP, 2, ERR_INVALID_FILTER_ID, 0, {}}}},
        {"a freed ID goes to whichever kind comes next",
         {{PASS, 0x100, 0, 1, {}}, {FC, 0x7E8, 0, 2, {}}, {PASS, 0x200, 0, 3, {}},
          {STOP, 2, 0, 0, {}}, {PASS, 0x300, 0, 2, {}},
          {STOP, 1, 0, 0, {}}, {FC, 0x7E9, 0, 1, {}},
          {TRAFFIC, 0, 0, 0, {"200#02", "300#03"}}}},
        {"stop 0 without a flow-control filter changes nothing",
         {{STOP, 0, 0, 0, {}}, {PASS, 0x100, 0, 1, {}},
          {STOP, 0, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"100#01"}},
          {STOP, 1, 0, 0, {}},
          {STOP, 1, ERR_INVALID_FILTER_ID, 0, {}}}},
        {"stop 0 removes every flow-control filter, pass filters stay",
         {{FC, 0x7E8, 0, 1, {}}, {PASS, 0x200, 0, 2, {}}, {FC, 0x7E9, 0, 3, {}},
          {STOP, 0, 0, 0, {}},
          {TRAFFIC, 0, 0, 0, {"200#02"}},
          {STOP, 1, ERR_INVALID_FILTER_ID, 0, {}},
          {STOP, 3, ERR_INVALID_FILTER_ID, 0, {}},
          {STOP, 2, 0, 0, {}},
          {STOP, 2, ERR_INVALID_FILTER_ID, 0, {}}}},
        {"stop 1 with neither kind",
         {{STOP, 1, ERR_INVALID_FILTER_ID, 0, {}}, {TRAFFIC, 0, 0, 0, PROBES}, {PASS, 0x300, 0, 1, {}}}},
        {"an ID no filter holds",
         {{PASS, 0x100, 0, 1, {}}, {FC, 0x7E8, 0, 2, {}},
          {STOP, 3, ERR_INVALID_FILTER_ID, 0, {}}, {STOP, 17, ERR_INVALID_FILTER_ID, 0, {}},
          {STOP, 33, ERR_INVALID_FILTER_ID, 0, {}}, {STOP, 0xFFFFFFFF, ERR_INVALID_FILTER_ID, 0, {}},
          {TRAFFIC, 0, 0, 0, {"100#01"}}}},
        {"a flow-control filter does not filter CAN traffic",
         {{FC, 0x7E8, 0, 1, {}}, {TRAFFIC, 0, 0, 0, PROBES}}},
    };
    PASSTHRU_MSG mask = filter_msg(0x7FF), tester = filter_msg(0x7E0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_channel();
        int n = 0;
        for (const Step &s : r.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            PASSTHRU_MSG pattern = filter_msg(s.arg);
            uint32_t id = UNWRITTEN;
            switch (s.op) {
            case PASS:
                EXPECT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id), s.code);
                EXPECT_EQ(id, s.code ? UNWRITTEN : s.id);
                break;
            case FC:
                EXPECT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &tester, &id), s.code);
                EXPECT_EQ(id, s.code ? UNWRITTEN : s.id);
                break;
            case STOP:
                EXPECT_EQ(PassThruStopMsgFilter(ch, s.arg), s.code);
                if (s.code == ERR_INVALID_FILTER_ID) {
                    EXPECT_EQ(last_error(), T_FILTER_ID);
                }
                break;
            case TRAFFIC:
                EXPECT_EQ(through(PROBES), texts(s.pass));
                break;
            }
        }
    }
}

// Flow-control filters, one per unit, are counted apart from the pass
// filters: 16 of each on one channel, and every ID different.
TEST_F(Filters, SixteenFlowControlFiltersBesideSixteenPassFilters)
{
    PASSTHRU_MSG mask = filter_msg(0x7FF);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 16; i++) {
        PASSTHRU_MSG resp = filter_msg(0x700 + i), tester = filter_msg(0x600 + i);
        uint32_t id = UNWRITTEN;
        ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), STATUS_NOERROR)
            << last_error();
        ids.push_back(id);
    }
    PASSTHRU_MSG resp = filter_msg(0x7E8), tester = filter_msg(0x7E0);
    uint32_t id = UNWRITTEN;
    EXPECT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(last_error(), T_FILTER_LIMIT);
    EXPECT_EQ(id, UNWRITTEN);
    for (uint32_t i = 0; i < 16; i++) {
        PASSTHRU_MSG pattern = filter_msg(0x100 + i);
        id = UNWRITTEN;
        ASSERT_EQ(start_pass(mask, pattern, &id), STATUS_NOERROR) << last_error();
        ids.push_back(id);
    }
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 32; i++)
        want.push_back(i);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(through({"100#01", "10F#02", "110#03", "700#04"}), texts({"100#01", "10F#02"}));
    // a stopped flow-control filter makes room for one more, under its ID
    EXPECT_EQ(PassThruStopMsgFilter(ch, 5), STATUS_NOERROR);
    id = UNWRITTEN;
    EXPECT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), STATUS_NOERROR);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &resp, &tester, &id), ERR_EXCEEDED_LIMIT);
    // and stop 0 takes them all
    EXPECT_EQ(PassThruStopMsgFilter(ch, 0), STATUS_NOERROR);
    for (uint32_t i = 1; i <= 16; i++)
        EXPECT_EQ(PassThruStopMsgFilter(ch, i), ERR_INVALID_FILTER_ID) << "ID " << i;
    EXPECT_EQ(through({"100#01", "10F#02", "110#03"}), texts({"100#01", "10F#02"}));
}

// ---- order of the argument checks ------------------------------------------

TEST_F(Filters, StartArgumentOrder)
{
    constexpr uint32_t OK = 4;   // DataSize of a well-formed message
    constexpr uint32_t NUL = 0;  // no message at all: a null pointer
    const struct Row {
        const char *what;
        uint32_t channel, type;
        uint32_t mask, pattern, fc;  // DataSize of each message, or NUL
        bool null_id;
        int code;
        const char *text;
    } rows[] = {
        {"null mask", 1, PASS_FILTER, NUL, 3, OK, false, ERR_NULL_PARAMETER, T_NULL_FILTER},
        {"null pattern", 1, PASS_FILTER, 3, NUL, OK, false, ERR_NULL_PARAMETER, T_NULL_FILTER},
        {"flow control: null mask before its own message", 1, FLOW_CONTROL_FILTER, NUL, OK, NUL, false,
         ERR_NULL_PARAMETER, T_NULL_FILTER},
        {"flow control: null flow-control message", 1, FLOW_CONTROL_FILTER, OK, OK, NUL, false, ERR_NULL_PARAMETER,
         T_FC_NO_ADDR},
        {"BLOCK_FILTER: mask DataSize 3 before the type", 1, BLOCK_FILTER, 3, OK, OK, false, ERR_INVALID_MSG,
         T_FILTER_NO_ID},
        {"BLOCK_FILTER, well formed", 1, BLOCK_FILTER, OK, OK, OK, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE},
        {"type 0", 1, 0, OK, OK, OK, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE},
        {"type 4", 1, 4, OK, OK, OK, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE},
        {"invalid channel before null messages", 2, PASS_FILTER, NUL, NUL, NUL, true, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"channel 0", 0, FLOW_CONTROL_FILTER, OK, OK, OK, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"channel 5", 5, PASS_FILTER, OK, OK, OK, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"null pFilterID before DataSize", 1, PASS_FILTER, 3, 3, OK, true, ERR_NULL_PARAMETER, T_NULL_FILTER},
        {"pattern DataSize 3", 1, PASS_FILTER, OK, 3, OK, false, ERR_INVALID_MSG, T_FILTER_NO_ID},
        {"flow control: pattern DataSize 3 before its own message", 1, FLOW_CONTROL_FILTER, OK, 3, NUL, false,
         ERR_INVALID_MSG, T_FILTER_NO_ID},
        {"flow control: flow-control message DataSize 3", 1, FLOW_CONTROL_FILTER, OK, OK, 3, false, ERR_NULL_PARAMETER,
         T_FC_NO_ADDR},
        {"pass filter: the flow-control message is not read", 1, PASS_FILTER, OK, OK, NUL, false, STATUS_NOERROR,
         nullptr},
        {"flow control, DataSize 4 each", 1, FLOW_CONTROL_FILTER, OK, OK, OK, false, STATUS_NOERROR, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh_channel();
        PASSTHRU_MSG mask = filter_msg(0x7FF, r.mask), pattern = filter_msg(0x123, r.pattern),
                     fc = filter_msg(0x7E0, r.fc);
        // stores a text no filter call stores, so success is seen to store none
        j2534_ulong n = 1;
        ASSERT_EQ(PassThruReadMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER);
        uint32_t id = UNWRITTEN;
        EXPECT_EQ(PassThruStartMsgFilter(r.channel, r.type, r.mask ? &mask : nullptr, r.pattern ? &pattern : nullptr,
                                         r.fc ? &fc : nullptr, r.null_id ? nullptr : &id),
                  r.code);
        EXPECT_EQ(last_error(), r.text ? r.text : T_NULL_READ);
        EXPECT_EQ(id, r.code ? UNWRITTEN : 1u);
        if (r.code) {
            // a refused filter leaves neither kind behind, and the channel open to all
            EXPECT_EQ(PassThruStopMsgFilter(ch, 1), ERR_INVALID_FILTER_ID);
            EXPECT_EQ(through({"123#01", "124#02"}), texts({"123#01", "124#02"}));
        } else if (r.type == PASS_FILTER) {
            EXPECT_EQ(through({"123#01", "124#02"}), texts({"123#01"}));
        } else {
            EXPECT_EQ(PassThruStopMsgFilter(ch, 1), STATUS_NOERROR);
            EXPECT_EQ(PassThruStopMsgFilter(ch, 1), ERR_INVALID_FILTER_ID);
        }
    }
}

}  // namespace
