// What no kernel can be made to produce on a vcan, through the test build's
// link-time seams: a 32-bit millisecond clock that wraps in the middle of a
// deadline, and reads that hand back a short frame, an error frame, a length
// code above 8, or an error a non-blocking CAN_RAW socket never gives; and
// writes that return long after their frame went. Every hook acts on the
// channel's own descriptor only.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <linux/can/error.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "isotp_support.h"
#include "j2534.h"
#include "seam.h"

namespace {

using bus::last_error;

class Seam : public bus::CanChannelTest {
protected:
    void TearDown() override
    {
        bus::CanChannelTest::TearDown();
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null");
    }

    // Puts the library's now_ms() `ms_before` milliseconds before `wrap`.
    static void clock_before(unsigned long long wrap, long long ms_before)
    {
        seam::reset();
        seam::shift_clock_ms((long long)wrap - ms_before - bus::mono_ms());
    }
};

// ---- the 32-bit millisecond clock wraps ------------------------------------------

const struct Wrap {
    const char *what;
    unsigned long long at;
} WRAPS[] = {
    {"2^31: now_ms turns negative", 1ull << 31},
    {"2^32: now_ms starts again at 0", 1ull << 32},
};

// True when `ms` (a now_ms() value) lies in the second after `wrap`.
bool just_past(uint32_t ms, unsigned long long wrap) { return ms - (uint32_t)wrap < 1000u; }

TEST_F(Seam, ReadDeadlineAcrossTheClockWrap)
{
    for (const Wrap &w : WRAPS) {
        SCOPED_TRACE(w.what);
        clock_before(w.at, 25);
        ASSERT_FALSE(just_past((uint32_t)now_ms(), w.at)) << "the shift missed";
        PASSTHRU_MSG m;
        j2534_ulong n = 1;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 50), ERR_TIMEOUT);
        long long ms = bus::mono_ms() - t0;
        EXPECT_TRUE(just_past((uint32_t)now_ms(), w.at)) << "the clock did not wrap during the read";
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(last_error(), T_TIMEOUT);
        EXPECT_GE(ms, 45) << "the deadline passed at once";
        EXPECT_LT(ms, 2000) << "the deadline never came";

        // and a waiting frame is taken as ever
        clock_before(w.at, 25);
        bus::raw_send(peer, "7E8#01");
        n = 1;
        EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 50), STATUS_NOERROR);
        EXPECT_EQ(n, 1u);
    }
}

// The wait for room in a transmit queue has its own deadline (N_As).
TEST_F(Seam, WriteRefusalAcrossTheClockWrap)
{
    std::vector<PASSTHRU_MSG> m(100, bus::msg(CAN, 0x7E0, {0x02, 0x3E, 0x00}));
    for (const Wrap &w : WRAPS) {
        SCOPED_TRACE(w.what);
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null");
        // a queue that takes a few frames and never drains
        ASSERT_EQ(bus::sh("tc qdisc add dev vcan0 root tbf rate 8bit burst 64 limit 64"), 0);
        clock_before(w.at, 300);
        j2534_ulong n = (j2534_ulong)m.size();
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruWriteMsgs(ch, m.data(), &n, 0), ERR_FAILED);
        long long ms = bus::mono_ms() - t0;
        EXPECT_TRUE(just_past((uint32_t)now_ms(), w.at)) << "the clock did not wrap during the write";
        EXPECT_EQ(last_error(), T_SEND);
        EXPECT_GT(n, 0u);
        EXPECT_GE(ms, 950) << "gave up before N_As";
        EXPECT_LT(ms, 5000) << "N_As never ended";
    }
}

// ---- the kernel takes part of a batch ------------------------------------------------

// The consecutive frames of a message without a pause go to the kernel in
// batches (sendmmsg). A real kernel takes part of a batch when the queue
// fills in the middle of it; here each call of a script decides what the
// kernel does with the batch it is handed.
struct Take {
    int frames;  // >= 0: the kernel takes this many of the batch (at most all)
    int err;     // frames < 0: the call fails with this errno
    bool cut;    // the last frame taken reports a short length
};
int g_batch_fd = -1;
const Take *g_script;
size_t g_script_len, g_call;
unsigned g_widest;

int scripted_sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags)
{
    if (fd != g_batch_fd)
        return __real_sendmmsg(fd, msgs, n, flags);
    g_widest = n > g_widest ? n : g_widest;
    if (g_call >= g_script_len)
        return __real_sendmmsg(fd, msgs, n, flags);
    const Take &t = g_script[g_call++];
    if (t.frames < 0) {
        errno = t.err;
        return -1;
    }
    int r = __real_sendmmsg(fd, msgs, (unsigned)t.frames < n ? (unsigned)t.frames : n, flags);
    if (r > 0 && t.cut)
        msgs[r - 1].msg_len = 8;
    return r;
}

TEST_F(Seam, PartOfABatchTaken)
{
    j2534_ulong iso = 0;
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso), STATUS_NOERROR);
    int big = 4 << 20;  // the peer reads only after the write: room for every frame
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    std::vector<uint8_t> p = isotp_test::payload(4095, 0x3C);
    std::vector<std::string> all = isotp_test::segment(0x7E0, p, false);  // FF and 585 CFs

    const Take some[] = {{5, 0, false}, {1, 0, false}, {31, 0, false}};
    const Take refused[] = {{3, 0, false}, {-1, ENOBUFS, false}, {7, 0, false}, {-1, EAGAIN, false},
                            {-1, EAGAIN, false}};
    const Take cut[] = {{32, 0, false}, {4, 0, true}};
    const Take broken[] = {{32, 0, false}, {10, 0, false}, {-1, EIO, false}};
    const Take signal[] = {{-1, EINTR, false}};
    const struct {
        const char *what;
        const Take *script;
        size_t len;
        int code;
        size_t cfs;  // consecutive frames on the wire
    } rows[] = {
        {"the kernel takes 5, 1 and 31 of a batch: the rest follows, in order", some, 3, STATUS_NOERROR, 585},
        {"3 taken, a full queue refuses (ENOBUFS), 7 taken, refused twice (EAGAIN): all go", refused, 5,
         STATUS_NOERROR, 585},
        {"a frame reported short: the call fails after it, nothing follows", cut, 2, ERR_FAILED, 36},
        {"an error after 42 frames: the call fails, 42 went", broken, 3, ERR_FAILED, 42},
        {"EINTR on the first batch: fails at once, no frame after the first", signal, 1, ERR_FAILED, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bus::raw_send(peer, "7E8#300000");  // the flow control, queued before the first frame
        g_batch_fd = g_ch[iso - 1].sock;
        g_script = r.script;
        g_script_len = r.len;
        g_call = 0;
        g_widest = 0;
        seam::sendmmsg_hook = scripted_sendmmsg;
        PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, p);
        j2534_ulong n = 1;
        int code = PassThruWriteMsgs(iso, &m, &n, 0);
        seam::reset();
        EXPECT_EQ(code, r.code) << last_error();
        EXPECT_EQ(n, r.code == STATUS_NOERROR ? 1u : 0u);
        if (r.code) {
            EXPECT_EQ(last_error(), T_SEND);
        }
        EXPECT_EQ(g_call, r.len) << "the script was not played to its end";
        EXPECT_GT(g_widest, 1u) << "no batch was handed to the kernel";

        std::vector<std::string> wire;
        for (const can_frame &f : bus::raw_fenced(peer))
            wire.push_back(bus::frame_text(f));
        std::vector<std::string> want(all.begin(), all.begin() + 1 + (long)r.cfs);
        EXPECT_EQ(wire, want) << "frames lost, repeated or out of order";
    }
}

// ---- a write that returns long after its frame went ------------------------------

// A paced sender measures STmin from when its frame went, as the CAN core
// hands it on (the frame's echo), not from when its write returned: a write
// held up after the frame left (the process preempted, say) then does not
// lengthen the pause, and on an adapter that echoes on transmission a frame
// that waited in the queue does not shorten the next gap on the wire.
int g_slow_fd = -1;
ssize_t late_write(int fd, const void *b, size_t n)
{
    ssize_t r = __real_write(fd, b, n);
    if (fd == g_slow_fd) {
        struct timespec d = {0, 30 * 1000000};
        nanosleep(&d, nullptr);
    }
    return r;
}

TEST_F(Seam, StminRunsFromTheFrameNotFromItsWrite)
{
    j2534_ulong iso = 0;
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso), STATUS_NOERROR);
    bus::Sniffer sniff(nullptr, {{0x7E0, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK}});
    bus::raw_send(peer, "7E8#300014");  // CTS, BS 0, STmin 20 ms, queued before the first frame
    std::vector<uint8_t> p = isotp_test::payload(6 + 7 * 8, 0x21);  // FF and 8 CFs
    g_slow_fd = g_ch[iso - 1].sock;
    seam::write_hook = late_write;
    PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, p);
    j2534_ulong n = 1;
    int code = PassThruWriteMsgs(iso, &m, &n, 0);
    seam::reset();
    ASSERT_EQ(code, STATUS_NOERROR) << last_error();

    std::vector<double> cf;
    std::vector<std::string> wire;
    for (const bus::Seen &e : sniff.collect(200)) {
        wire.push_back(e.text());
        if ((e.f.data[0] & 0xF0) == 0x20)
            cf.push_back(e.t_ms);
    }
    EXPECT_EQ(wire, isotp_test::segment(0x7E0, p, false));
    ASSERT_EQ(cf.size(), 8u);
    double sum = 0;
    for (size_t i = 1; i < cf.size(); i++) {
        double gap = cf[i] - cf[i - 1];
        EXPECT_GE(gap, 20 - 0.002) << "gap " << i << " shorter than STmin";
        sum += gap;
    }
    // Each write returns 30 ms after its frame went, past the 20 ms due: the
    // next frame goes at once, about 30 ms after the previous one. Counted
    // from the write's return the gaps would be 50 ms.
    EXPECT_LT(sum / 7, 40) << "the pause ran from the write's return";
}

// ---- a millisecond that turns between two clock reads ----------------------------

// Every look at the clock finds a millisecond more: the tick always falls
// between the read that fixes the deadline and any later one. A frame already
// queued must still be read with Timeout 0, and the call end at the first
// empty poll.
int g_ticks;
int ticking_clock(clockid_t clk, struct timespec *ts)
{
    int r = __real_clock_gettime(clk, ts);
    if (r == 0 && clk == CLOCK_MONOTONIC) {
        long long ns = ts->tv_nsec + (long long)++g_ticks * 1000000;
        ts->tv_sec += ns / 1000000000;
        ts->tv_nsec = ns % 1000000000;
    }
    return r;
}

TEST_F(Seam, AQueuedFrameIsReadWhenTheMillisecondTurns)
{
    j2534_ulong iso = 0;
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso), STATUS_NOERROR);
    const struct {
        const char *what;
        j2534_ulong channel;
        int queued;
        j2534_ulong want;
    } rows[] = {
        {"CAN, one frame", ch, 1, 1},
        {"CAN, three frames, five wanted", ch, 3, 5},
        {"ISO15765, one single frame", iso, 1, 1},
        {"ISO15765, three single frames, three wanted", iso, 3, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < r.queued; i++)
            bus::raw_send(peer, "7E8#0162");
        g_ticks = 0;
        seam::clock_gettime_hook = ticking_clock;
        std::vector<PASSTHRU_MSG> m(r.want);
        j2534_ulong n = r.want;
        int code = PassThruReadMsgs(r.channel, m.data(), &n, 0);
        seam::reset();
        EXPECT_GT(g_ticks, 1) << "the clock was read once only: the tick proves nothing";
        EXPECT_EQ(code, STATUS_NOERROR) << last_error();
        EXPECT_EQ(n, (j2534_ulong)r.queued);
        // and nothing is left behind on either channel
        std::vector<PASSTHRU_MSG> rest(4);
        j2534_ulong left = 4;
        EXPECT_EQ(PassThruReadMsgs(r.channel, rest.data(), &left, 0), ERR_BUFFER_EMPTY);
        left = 4;
        PassThruReadMsgs(r.channel == ch ? iso : ch, rest.data(), &left, 0);
    }
}

// ---- reads the kernel does not give ------------------------------------------------

enum Fault { SHORT_8, SHORT_0, ERROR_FRAME, DLC_15, EAGAIN_ONCE, EINTR_ONCE };

int g_fd = -1;
Fault g_fault;
int g_fired;

ssize_t faulty_read(int fd, void *buf, size_t n)
{
    if (fd != g_fd || g_fired)
        return __real_read(fd, buf, n);
    if (g_fault == EAGAIN_ONCE || g_fault == EINTR_ONCE) {
        g_fired++;
        errno = g_fault == EAGAIN_ONCE ? EAGAIN : EINTR;
        return -1;
    }
    ssize_t r = __real_read(fd, buf, n);
    if (r != (ssize_t)sizeof(can_frame))
        return r;
    g_fired++;
    can_frame *f = (can_frame *)buf;
    switch (g_fault) {
    case SHORT_8:
        return 8;
    case SHORT_0:
        return 0;
    case ERROR_FRAME:
        // what a controller reports on bus-off
        memset(f, 0, sizeof *f);
        f->can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
        f->can_dlc = CAN_ERR_DLC;
        return r;
    case DLC_15:
        f->can_dlc = 15;
        return r;
    default:
        return r;
    }
}

TEST_F(Seam, ReadsThatAreNoFrame)
{
    const struct {
        const char *what;
        Fault fault;
        int code;
        std::vector<std::string> records;  // identifier#payload, in order
        const char *text;
    } cases[] = {
        {"short read of 8 bytes: discarded", SHORT_8, STATUS_NOERROR, {"222#AABB"}, T_TIMEOUT},
        {"read of 0 bytes: discarded", SHORT_0, STATUS_NOERROR, {"222#AABB"}, T_TIMEOUT},
        {"error frame: discarded", ERROR_FRAME, STATUS_NOERROR, {"222#AABB"}, T_TIMEOUT},
        {"can_dlc 15: 8 bytes taken", DLC_15, STATUS_NOERROR, {"111#0102030405060708", "222#AABB"}, T_TIMEOUT},
        {"EAGAIN with frames queued: read again", EAGAIN_ONCE, STATUS_NOERROR, {"111#0102030405060708", "222#AABB"}, T_TIMEOUT},
        {"EINTR: the read fails, and says a signal came", EINTR_ONCE, ERR_FAILED, {}, T_INTR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bus::raw_send(peer, "111#0102030405060708");
        bus::raw_send(peer, "222#AABB");
        g_fd = g_ch[ch - 1].sock;
        g_fault = c.fault;
        g_fired = 0;
        seam::read_hook = faulty_read;

        std::vector<PASSTHRU_MSG> m(3);
        j2534_ulong n = 3;
        EXPECT_EQ(PassThruReadMsgs(ch, m.data(), &n, 200), c.code);
        seam::reset();
        EXPECT_EQ(g_fired, 1) << "the fault was not injected";
        EXPECT_EQ(last_error(), c.text);
        std::vector<std::string> got;
        for (j2534_ulong i = 0; i < n; i++)
            got.push_back(bus::record_text(m[i]));
        EXPECT_EQ(got, c.records);
        // a failed read took nothing: both frames are still queued
        std::vector<PASSTHRU_MSG> rest(3);
        j2534_ulong left = 3;
        PassThruReadMsgs(ch, rest.data(), &left, 100);
        EXPECT_EQ(left, c.code == STATUS_NOERROR ? 0u : 2u);
    }
}

}  // namespace
