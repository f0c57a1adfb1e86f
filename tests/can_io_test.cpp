// CAN messages through PassThruWriteMsgs and PassThruReadMsgs on a CAN
// channel, checked against peers the library does not control: an
// independent CAN_RAW socket, candump -L and cansend.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "j2534.h"
#include "seam.h"

namespace {

// The text left by opening with a null device pointer. Tests whose call should store no text of
// its own expect to find this one still there afterwards.
const char *const T_PRIMED = T_NULL_DEVICE;  // stored by no message function

const j2534_ulong UNTOUCHED = 0xA5A5A5A5u;

using bus::canary_msg;

using bus::is_canary;

using bus::last_error;

using bus::texts;

// Sets the error text by making a call that is bound to fail, then checks that the text is in
// place. Call it straight before the call under test, since another failing call in between would
// replace the text.
void prime_error()
{
    ASSERT_EQ(PassThruOpen("vcan0", nullptr), ERR_NULL_PARAMETER);
    ASSERT_EQ(last_error(), T_PRIMED);
}

// Raw receivers registered on vcan0 (every CAN_RAW socket without filters).
int raw_receivers(const std::vector<std::string> &rcvlist)
{
    int n = 0;
    // The spaces around the name matter: a line for vcan01 does not count as one for vcan0. The
    // result is meant to be compared with an earlier count, not read as a number of programs.
    for (const std::string &line : rcvlist)
        if (line.find(" vcan0 ") != std::string::npos && line.find("raw") != std::string::npos)
            n++;
    return n;
}

// Tests work with two ends taken from the base fixture: ch, the library's channel, and peer, a raw
// socket on the same bus that sends to the channel and shows what it wrote.
class CanIo : public bus::CanChannelTest {
protected:
    // Writes one record and checks the count here, so callers need to check only the returned
    // code: the count must come back as 1 on success and 0 on failure.
    int write1(const PASSTHRU_MSG &m)
    {
        j2534_ulong n = 1;
        int r = PassThruWriteMsgs(ch, &m, &n, 0);
        EXPECT_EQ(n, r == STATUS_NOERROR ? 1u : 0u);
        return r;
    }
};

// ---- frames the library writes -------------------------------------------------

TEST_F(CanIo, WrittenFramesAsTheKernelCarriesThem)
{
    struct Case {
        std::string what;
        uint32_t id, tx_flags;
        std::vector<uint8_t> payload;
        canid_t can_id;
    };
    std::vector<Case> cases = {
        {"standard", 0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}, 0x123},
        {"largest standard", 0x7FF, 0, {0x01}, 0x7FF},
        {"extended by flag", 0x7E0, CAN_29BIT_ID, {0x02, 0x10, 0x03}, 0x7E0 | CAN_EFF_FLAG},
        {"extended by value", 0x800, 0, {0x04}, 0x800 | CAN_EFF_FLAG},
        {"largest extended", 0x1FFFFFFF, 0, {0x05}, 0x1FFFFFFF | CAN_EFF_FLAG},
        {"largest extended, by flag", 0x1FFFFFFF, CAN_29BIT_ID, {0x06}, 0x1FFFFFFF | CAN_EFF_FLAG},
        {"ISO 15765 flags ignored", 0x7E0, ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE, {0x01, 0x3E}, 0x7E0},
        {"other TxFlags ignored", 0x7E1, 0xFFFFFEFFu, {0x07}, 0x7E1},
    };
    for (uint8_t len = 0; len <= 8; len++) {
        std::vector<uint8_t> p;
        for (uint8_t i = 0; i < len; i++)
            p.push_back((uint8_t)(0x11 * (i + 1)));
        cases.push_back({"can_dlc " + std::to_string(len), 0x600u + len, 0, p, 0x600u + len});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(write1(bus::msg(CAN, c.id, c.payload, c.tx_flags)), STATUS_NOERROR) << last_error();
        can_frame f;
        memset(&f, 0x5A, sizeof f);
        ASSERT_TRUE(bus::raw_recv(peer, &f, 1000)) << "nothing on vcan0";
        EXPECT_EQ(f.can_id, c.can_id) << std::hex << f.can_id;
        EXPECT_EQ(f.can_dlc, c.payload.size());
        uint8_t want[8] = {0};
        if (!c.payload.empty())
            memcpy(want, c.payload.data(), c.payload.size());
        EXPECT_EQ(memcmp(f.data, want, 8), 0) << bus::frame_text(f);
    }
    EXPECT_TRUE(bus::raw_fenced(peer).empty()) << "one frame per record";
}

// End to end with can-utils as the receiver.
TEST_F(CanIo, CandumpSeesWhatIsWritten)
{
    int before = 0;
    bus::wait_rcvlist([&](const std::vector<std::string> &l) { return (before = raw_receivers(l)) > 0; }, 0);
    ASSERT_GT(before, 0) << "/proc/net/can/rcvlist_all does not list the channel";
    FILE *dump = popen("exec timeout 10 candump -L -n 4 vcan0", "r");
    ASSERT_NE(dump, nullptr);
    ASSERT_TRUE(bus::wait_rcvlist([&](const std::vector<std::string> &l) { return raw_receivers(l) > before; }, 5000))
        << "candump never bound to vcan0";

    PASSTHRU_MSG m[4] = {
        bus::msg(CAN, 0x123, {0xDE, 0xAD, 0xBE, 0xEF}),
        bus::msg(0, 0x12345678, {0x11}),
        bus::msg(CAN, 0x7FF, {}),
        bus::msg(CAN, 0x1FFFFFFF, {}, CAN_29BIT_ID),
    };
    j2534_ulong n = 4;
    ASSERT_EQ(PassThruWriteMsgs(ch, m, &n, 0), STATUS_NOERROR);
    EXPECT_EQ(n, 4u);

    std::vector<std::string> lines;
    char line[256];
    while (fgets(line, sizeof line, dump)) {
        // "(1700000000.123456) vcan0 123#DEADBEEF"
        const char *p = strchr(line, ')');
        std::string s = p ? p + 2 : line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        lines.push_back(s);
    }
    EXPECT_EQ(pclose(dump), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"vcan0 123#DEADBEEF", "vcan0 12345678#11", "vcan0 7FF#",
                                               "vcan0 1FFFFFFF#"}));
}

// The channel's socket does not hear its own frames; another channel does.
TEST_F(CanIo, OwnFramesAreNotReadBack)
{
    j2534_ulong other = 0;
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &other), STATUS_NOERROR);
    ASSERT_EQ(write1(bus::msg(CAN, 0x7E0, {0x01})), STATUS_NOERROR);
    can_frame f;
    ASSERT_TRUE(bus::raw_recv(peer, &f, 1000));

    PASSTHRU_MSG m = canary_msg();
    j2534_ulong n = 1;
    EXPECT_EQ(PassThruReadMsgs(other, &m, &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(bus::msg_id(m), 0x7E0u);
    EXPECT_EQ(bus::received(ch), std::vector<std::string>{});
}

// ---- frames the library reads --------------------------------------------------

can_frame raw(canid_t id, std::vector<uint8_t> data)
{
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    // Callers pass at most 8 bytes, the room in f.data.
    f.can_dlc = (uint8_t)data.size();
    if (!data.empty())
        memcpy(f.data, data.data(), data.size());
    return f;
}

TEST_F(CanIo, ReadRecordFields)
{
    // An extended frame is told from a standard one by CAN_29BIT_ID in TxFlags alone: 0x7E8
    // appears in both forms. A remote frame has no mark in the record: 0x321 comes back with no
    // flags and without bit 30.
    const struct {
        const char *what;
        const char *cansend;  // sent with cansend when set, else `frame` by the raw peer
        can_frame frame;
        uint32_t id, tx_flags;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"standard", nullptr, raw(0x7E8, {0x11, 0x22}), 0x7E8, 0, {0x11, 0x22}},
        {"standard, no data", nullptr, raw(0x123, {}), 0x123, 0, {}},
        {"largest standard, 8 bytes", nullptr, raw(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), 0x7FF, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"extended 0x800, 8 bytes", nullptr, raw(0x800 | CAN_EFF_FLAG, {8, 7, 6, 5, 4, 3, 2, 1}), 0x800, CAN_29BIT_ID, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"extended, small identifier", nullptr, raw(0x7E8 | CAN_EFF_FLAG, {0x01}), 0x7E8, CAN_29BIT_ID, {0x01}},
        {"largest extended", nullptr, raw(CAN_EFF_MASK | CAN_EFF_FLAG, {0xAA}), 0x1FFFFFFF, CAN_29BIT_ID, {0xAA}},
        {"remote, standard", nullptr, raw(0x321 | CAN_RTR_FLAG, {}), 0x321, 0, {}},
        {"remote, extended, length 3", nullptr, raw(0x456 | CAN_RTR_FLAG | CAN_EFF_FLAG, {0x00, 0x00, 0x00}), 0x456, CAN_29BIT_ID, {0x00, 0x00, 0x00}},
        {"from cansend", "12345678#DEADBEEF", {}, 0x12345678, CAN_29BIT_ID, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"remote from cansend", "7DF#R", {}, 0x7DF, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PASSTHRU_MSG m[2] = {canary_msg(), canary_msg()};
        // Taken before the frame is sent, and t1 after the read returns, so the two enclose any
        // time stamp the library can give. Both are cut to 32 bits to compare with Timestamp.
        uint32_t t0 = (uint32_t)bus::mono_ms();
        if (c.cansend) {
            ASSERT_EQ(bus::sh("cansend vcan0 %s", c.cansend), 0);
        } else {
            bus::raw_send(peer, c.frame);
        }
        j2534_ulong n = 1;
        ASSERT_EQ(PassThruReadMsgs(ch, m, &n, 2000), STATUS_NOERROR) << last_error();
        uint32_t t1 = (uint32_t)bus::mono_ms();
        ASSERT_EQ(n, 1u);

        const PASSTHRU_MSG &r = m[0];
        // The identifier takes the first four bytes of Data: a payload of two bytes gives 6, for
        // both DataSize and ExtraDataIndex.
        uint32_t size = 4 + (uint32_t)c.payload.size();
        EXPECT_EQ(r.ProtocolID, CAN);
        EXPECT_EQ(r.RxStatus, 0u);
        EXPECT_EQ(r.TxFlags, c.tx_flags);
        EXPECT_EQ(r.DataSize, size);
        EXPECT_EQ(r.ExtraDataIndex, size);
        // milliseconds of CLOCK_MONOTONIC, taken while the call ran
        EXPECT_GE(r.Timestamp, t0);
        EXPECT_LE(r.Timestamp, t1);
        EXPECT_EQ(bus::msg_id(r), c.id) << std::hex << bus::msg_id(r);
        EXPECT_EQ(std::vector<uint8_t>(r.Data + 4, r.Data + size), c.payload);
        size_t stray = 0;
        // Stray bytes are counted and checked once, so a bad record gives one failure instead of
        // one for each byte of the long Data array.
        for (size_t i = size; i < sizeof r.Data; i++)
            stray += r.Data[i] != 0;
        EXPECT_EQ(stray, 0u) << "Data past the payload is not zero";
        EXPECT_TRUE(is_canary(m[1])) << "the second record was written";
    }
}

// ---- read: counts, deadlines and the text left behind ------------------------

TEST_F(CanIo, ReadEndings)
{
    // The code and the text are separate results: two records of three by the deadline is
    // STATUS_NOERROR, yet the timeout text is stored. An empty queue gives ERR_BUFFER_EMPTY with
    // Timeout 0 and ERR_TIMEOUT otherwise. The upper limits lie well under the 5000 ms Timeout, so
    // a call that waits it out fails; the lower ones allow a little slack, 90 for 100.
    const struct {
        const char *what;
        int waiting;           // frames queued before the call
        j2534_ulong count;     // *pNumMsgs on entry
        j2534_ulong timeout;
        int code;
        j2534_ulong got;
        const char *text;      // nullptr: the earlier text stays
        long long min_ms, max_ms;
    } cases[] = {
        {"count 0 is taken as 1", 2, 0, 5000, STATUS_NOERROR, 1, nullptr, 0, 2500},
        {"count reached: no wait", 2, 2, 5000, STATUS_NOERROR, 2, nullptr, 0, 2500},
        {"deadline after two of three", 2, 3, 100, STATUS_NOERROR, 2, T_TIMEOUT, 90, 2000},
        {"Timeout 0, empty queue", 0, 1, 0, ERR_BUFFER_EMPTY, 0, T_EMPTY, 0, 1000},
        {"Timeout 0, empty queue, count 5", 0, 5, 0, ERR_BUFFER_EMPTY, 0, T_EMPTY, 0, 1000},
        {"Timeout 50, silent bus", 0, 1, 50, ERR_TIMEOUT, 0, T_TIMEOUT, 45, 2000},
        // long timeouts are waits, not negative numbers: a queued frame comes at once
        {"Timeout 0xFFFFFFFF, a frame queued", 1, 1, 0xFFFFFFFFu, STATUS_NOERROR, 1, nullptr, 0, 1000},
        {"Timeout 0xC0000000, a frame queued", 1, 1, 0xC0000000u, STATUS_NOERROR, 1, nullptr, 0, 1000},
        {"Timeout 0x80000000, a frame queued", 1, 1, 0x80000000u, STATUS_NOERROR, 1, nullptr, 0, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The frames are numbered by identifier, 0x101 then 0x102, so record i must hold 0x101 +
        // i. A row can queue two at most.
        for (int i = 0; i < c.waiting; i++)
            bus::raw_send(peer, bus::frame(i ? "102#02" : "101#01"));
        std::vector<PASSTHRU_MSG> m(4, canary_msg());
        prime_error();
        j2534_ulong n = c.count;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruReadMsgs(ch, m.data(), &n, c.timeout), c.code);
        long long ms = bus::mono_ms() - t0;
        EXPECT_EQ(n, c.got);
        EXPECT_EQ(last_error(), c.text ? c.text : T_PRIMED);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        for (j2534_ulong i = 0; i < m.size(); i++) {
            if (i < c.got) {
                EXPECT_EQ(bus::msg_id(m[i]), 0x101u + i) << "record " << i;
            } else {
                EXPECT_TRUE(is_canary(m[i])) << "record " << i << " was written";
            }
        }
        // what the call did not take is still queued
        int left = c.waiting - (int)c.got;
        // Reads the remainder, which also empties the queue for the next row. With two queued and
        // one taken, one is left: this call asks for four, gets one at its deadline and succeeds.
        // With none left it times out.
        std::vector<PASSTHRU_MSG> rest(4);
        j2534_ulong r = (j2534_ulong)rest.size();
        int code = PassThruReadMsgs(ch, rest.data(), &r, 100);
        EXPECT_EQ(code, left ? STATUS_NOERROR : ERR_TIMEOUT);
        EXPECT_EQ(r, (j2534_ulong)left);
    }
}

// A refused call must change nothing: the count, the record and the queued frame are all checked
// to be as they were.
TEST_F(CanIo, ReadArguments)
{
    PASSTHRU_MSG m = canary_msg();
    // The channel is checked before the pointers, as the row with both null shows. The null rows
    // therefore need channel 1 to be connected, which is the fixture's own.
    const struct {
        const char *what;
        j2534_ulong channel;
        bool null_msg, null_count;
        int code;
        const char *text;
    } cases[] = {
        {"channel 0", 0, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"channel 5", 5, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"channel 2, not connected", 2, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"channel before null buffers", 3, true, true, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"null records", 1, true, false, ERR_NULL_PARAMETER, T_NULL_READ},
        {"null count", 1, false, true, ERR_NULL_PARAMETER, T_NULL_READ},
    };
    bus::raw_send(peer, "7E8#01");  // a frame waiting must not be taken by a refused call
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prime_error();
        j2534_ulong n = 1;
        EXPECT_EQ(PassThruReadMsgs(c.channel, c.null_msg ? nullptr : &m, c.null_count ? nullptr : &n, 100), c.code);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(n, 1u) << "the count was written";
        EXPECT_TRUE(is_canary(m));
    }
    // The frame sent before the loop is still there, so none of the refused calls took it.
    j2534_ulong n = 1;
    EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 100), STATUS_NOERROR);
    EXPECT_EQ(bus::msg_id(m), 0x7E8u);
}

// ---- write: the count on every ending --------------------------------------------

PASSTHRU_MSG sized(uint32_t protocol, uint32_t id, uint32_t data_size)
{
    std::vector<uint8_t> p;
    // Each byte holds its own index in Data, so DataSize 12 gives 04 to 0B. The bound of 16 keeps
    // the payload at 12 bytes even when the size asked for is 0xFFFFFFFF.
    for (uint32_t i = 4; i < data_size && i < 16; i++)
        p.push_back((uint8_t)i);
    PASSTHRU_MSG m = bus::msg(protocol, id, p);
    // Set last, so that the size can disagree with the real payload: 0 and 3 are too short even
    // for the identifier.
    m.DataSize = data_size;
    return m;
}

TEST_F(CanIo, WriteTable)
{
    const PASSTHRU_MSG A = bus::msg(CAN, 0x101, {0xA1}), B = bus::msg(CAN, 0x102, {0xB2}),
                       C = bus::msg(CAN, 0x103, {0xC3});
    const struct {
        const char *what;
        j2534_ulong protocol;   // of the channel written to; 0: no channel (ID 3)
        std::vector<PASSTHRU_MSG> msgs;
        bool null_msgs, null_count;
        j2534_ulong count;
        j2534_ulong timeout;
        int code;
        const char *text;       // nullptr: the earlier text stays
        j2534_ulong count_out;
        std::vector<std::string> frames;
    } cases[] = {
        {"channel not connected, null records", 0, {}, true, false, 1, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 1, {}},
        {"null records", CAN, {}, true, false, 1, 0, ERR_NULL_PARAMETER, T_NULL_WRITE, 1, {}},
        {"null count", CAN, {A}, false, true, 1, 0, ERR_NULL_PARAMETER, T_NULL_WRITE, 1, {}},
        {"count 0", CAN, {A}, false, false, 0, 0, STATUS_NOERROR, nullptr, 0, {}},
        {"three records", CAN, {A, B, C}, false, false, 3, 0, STATUS_NOERROR, nullptr, 3, {"101#A1", "102#B2", "103#C3"}},
        {"count below the array", CAN, {A, B, C}, false, false, 2, 0, STATUS_NOERROR, nullptr, 2, {"101#A1", "102#B2"}},
        {"Timeout plays no part", CAN, {A}, false, false, 1, 0xFFFFFFFFu, STATUS_NOERROR, nullptr, 1, {"101#A1"}},
        {"ProtocolID 0 on CAN", CAN, {bus::msg(0, 0x123, {0x01})}, false, false, 1, 0, STATUS_NOERROR, nullptr, 1, {"123#01"}},
        {"ProtocolID 6 on CAN after one sent", CAN, {A, bus::msg(ISO15765, 0x7E0, {0x01}), C}, false, false, 3, 0, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 1, {"101#A1"}},
        {"ProtocolID 7 on CAN", CAN, {bus::msg(7, 0x7E0, {0x01})}, false, false, 1, 0, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 0, {}},
        {"ProtocolID 5 on ISO15765", ISO15765, {bus::msg(CAN, 0x7E0, {0x01})}, false, false, 1, 0, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 0, {}},
        {"DataSize 0", CAN, {sized(CAN, 0x7E0, 0)}, false, false, 1, 0, ERR_INVALID_MSG, T_MSG_NO_ID, 0, {}},
        {"DataSize 3", CAN, {sized(CAN, 0x7E0, 3)}, false, false, 1, 0, ERR_INVALID_MSG, T_MSG_NO_ID, 0, {}},
        {"DataSize 3 on ISO15765", ISO15765, {sized(0, 0x7E0, 3)}, false, false, 1, 0, ERR_INVALID_MSG, T_MSG_NO_ID, 0, {}},
        {"DataSize 4: empty frame", CAN, {sized(CAN, 0x7E0, 4)}, false, false, 1, 0, STATUS_NOERROR, nullptr, 1, {"7E0#"}},
        {"DataSize 12: 8 bytes", CAN, {sized(CAN, 0x7E0, 12)}, false, false, 1, 0, STATUS_NOERROR, nullptr, 1, {"7E0#0405060708090A0B"}},
        {"DataSize 13", CAN, {sized(CAN, 0x7E0, 13)}, false, false, 1, 0, ERR_INVALID_MSG, T_CAN_LONG, 0, {}},
        {"DataSize 0xFFFFFFFF", CAN, {sized(CAN, 0x7E0, 0xFFFFFFFFu)}, false, false, 1, 0, ERR_INVALID_MSG, T_CAN_LONG, 0, {}},
        {"middle record without identifier", CAN, {A, sized(CAN, 0x7E0, 3), C}, false, false, 3, 0, ERR_INVALID_MSG, T_MSG_NO_ID, 1, {"101#A1"}},
        {"third record too long", CAN, {A, B, sized(CAN, 0x7E0, 13)}, false, false, 3, 0, ERR_INVALID_MSG, T_CAN_LONG, 2, {"101#A1", "102#B2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        j2534_ulong id = 3;
        if (c.protocol) {
            ASSERT_EQ(PassThruConnect(1, c.protocol, 0, 500000, &id), STATUS_NOERROR);
        }
        prime_error();
        j2534_ulong n = c.count;
        EXPECT_EQ(PassThruWriteMsgs(id, c.null_msgs ? nullptr : c.msgs.data(), c.null_count ? nullptr : &n, c.timeout),
                  c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : T_PRIMED);
        EXPECT_EQ(n, c.count_out);
        EXPECT_EQ(texts(bus::raw_fenced(peer)), c.frames);
        if (c.protocol) {
            ASSERT_EQ(PassThruDisconnect(id), STATUS_NOERROR);
        }
    }
}

// ==== A full transmit queue is waited out: vcan0 throttled by a token-bucket qdisc ===========

const int N = 1000;

using bus::last_error;

// Counts the kernel's refusals on the channel's socket and changes nothing:
// every call goes to the real write.
int g_watch_fd = -1;

int g_eagain, g_enobufs;

ssize_t watch_write(int fd, const void *buf, size_t n)
{
    ssize_t r = __real_write(fd, buf, n);
    if (r < 0 && fd == g_watch_fd) {
        int e = errno;
        g_eagain += e == EAGAIN;
        g_enobufs += e == ENOBUFS;
        errno = e;
    }
    return r;
}

// Message i: identifiers cycle through standard and extended ones, the
// payload carries i, so a lost, repeated or swapped frame shows.
PASSTHRU_MSG message(int i)
{
    static const uint32_t ids[] = {0x7E0, 0x123, 0x18DA10F1, 0x7FF, 0x800};
    uint8_t b0 = (uint8_t)(i >> 8), b1 = (uint8_t)i;
    return bus::msg(CAN, ids[i % 5], {b0, b1, 0x5A, (uint8_t)~b1, b0, b1, 0xA5, (uint8_t)(i % 7)});
}

// The frame message i goes out as.
can_frame expected(int i) { return msg_to_frame(message(i)); }

// The first index at which `got` departs from messages 0..want-1, or -1.
int first_mismatch(const std::vector<can_frame> &got, int want)
{
    for (int i = 0; i < want; i++) {
        if (i >= (int)got.size())
            return i;
        can_frame e = expected(i);
        if (got[i].can_id != e.can_id || got[i].can_dlc != 8 || memcmp(got[i].data, e.data, 8) != 0)
            return i;
    }
    return got.size() == (size_t)want ? -1 : want;
}

class TxQueue : public bus::CanChannelTest {
protected:
    std::vector<PASSTHRU_MSG> msgs;

    void Prepare() override
    {
        bus::CanChannelTest::Prepare();
        if (HasFatalFailure())
            return;
        // room for every frame of the burst: the peer reads only afterwards
        int big = 32 << 20;
        ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0) << strerror(errno);
        for (int i = 0; i < N; i++)
            msgs.push_back(message(i));
        g_watch_fd = g_ch[ch - 1].sock;
        g_eagain = g_enobufs = 0;
        seam::write_hook = watch_write;
    }
    void TearDown() override
    {
        bus::CanChannelTest::TearDown();
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null; ip link set vcan0 txqueuelen 1000");
    }

    // A fresh qdisc: a replaced tbf keeps what it holds.
    void throttle(const char *tbf)
    {
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null");
        ASSERT_EQ(bus::sh("ip link set vcan0 txqueuelen 10 && tc qdisc add dev vcan0 root %s", tbf), 0) << tbf;
        g_eagain = g_enobufs = 0;
    }
    int refusals(int err) const { return err == EAGAIN ? g_eagain : g_enobufs; }
};

const struct Queue {
    const char *what;
    const char *tbf;
    int refusal;  // what the kernel answers a write while the queue is full
    int sndbuf;   // the channel socket's send buffer, bytes (0: as connect left it)
} BUSY[] = {
    // 500 kbit/s, with a queue bigger than the socket's send buffer holds; the
    // smallest send buffer keeps the writer ahead of the bus on a slow guest too
    {"send buffer full", "tbf rate 500kbit burst 2kb latency 50ms", EAGAIN, 4096},
    // 500 kbit/s, with a queue of ten frames, as a real adapter has
    {"device queue full", "tbf rate 500kbit burst 2kb limit 160", ENOBUFS, 0},
}, STUCK[] = {
    // 8 bit/s: a 16-byte frame every 16 s, so nothing drains during a test
    {"device queue cannot drain", "tbf rate 8bit burst 64 limit 64", ENOBUFS, 0},
    {"send buffer cannot drain", "tbf rate 8bit burst 64 limit 4mb", EAGAIN, 0},
};

TEST_F(TxQueue, BurstOnABusyBusArrivesWholeAndInOrder)
{
    for (const Queue &q : BUSY) {
        SCOPED_TRACE(q.what);
        throttle(q.tbf);
        if (q.sndbuf) {
            ASSERT_EQ(setsockopt(g_ch[ch - 1].sock, SOL_SOCKET, SO_SNDBUF, &q.sndbuf, sizeof q.sndbuf), 0);
        }
        j2534_ulong n = N;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruWriteMsgs(ch, msgs.data(), &n, 0), STATUS_NOERROR) << last_error();
        long long ms = bus::mono_ms() - t0;
        EXPECT_EQ(n, (j2534_ulong)N);
        ASSERT_GT(refusals(q.refusal), 0) << "the kernel never refused a write: the case shows nothing";

        // vcan hands a frame to the other sockets as it enters the queue: with the
        // queue gone, a fence behind the last one ends what the peer heard
        ASSERT_EQ(bus::sh("tc qdisc del dev vcan0 root"), 0);
        std::vector<can_frame> got = bus::raw_fenced(peer);
        EXPECT_EQ(got.size(), (size_t)N);
        int bad = first_mismatch(got, N);
        EXPECT_EQ(bad, -1) << "frame " << bad << " lost, repeated or out of order";
        RecordProperty(q.what, std::to_string(ms) + " ms");
    }
}

TEST_F(TxQueue, QueueThatCannotDrainFailsAfterNAs)
{
    for (const Queue &q : STUCK) {
        SCOPED_TRACE(q.what);
        throttle(q.tbf);
        j2534_ulong n = N;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruWriteMsgs(ch, msgs.data(), &n, 0), ERR_FAILED);
        long long ms = bus::mono_ms() - t0;
        EXPECT_EQ(last_error(), T_SEND);
        ASSERT_GT(refusals(q.refusal), 0) << "the kernel never refused with the expected error";
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, (j2534_ulong)N);
        EXPECT_GE(ms, 950) << "gave up before N_As";
        EXPECT_LT(ms, 5000);

        // the count is what went into the queue, and the peer saw just that (up
        // to a fence, once the queue is gone)
        ASSERT_EQ(bus::sh("tc qdisc del dev vcan0 root"), 0);
        std::vector<can_frame> got = bus::raw_fenced(peer);
        EXPECT_EQ(got.size(), (size_t)n);
        int bad = first_mismatch(got, (int)n);
        EXPECT_EQ(bad, -1) << "frame " << bad << " of " << n;

        // the failure leaves the channel usable once the queue is gone
        j2534_ulong one = 1;
        EXPECT_EQ(PassThruWriteMsgs(ch, &msgs[0], &one, 0), STATUS_NOERROR);
        can_frame f;
        ASSERT_TRUE(bus::raw_recv(peer, &f, 1000));
        EXPECT_EQ(first_mismatch({f}, 1), -1);
    }
}

}  // namespace
