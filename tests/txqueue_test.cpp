// A full transmit queue, refused the way a real adapter refuses: vcan0 gets a
// token-bucket qdisc that throttles it to a real bus's rate. A write is then
// refused with ENOBUFS when the qdisc's own queue is full, or with EAGAIN when
// the frames held in it have used up the socket's send buffer. Either way the
// library waits for room (ISO 15765-2 N_As, 1000 ms) and writes the same frame
// again, so a burst of CAN messages goes out whole and in order.
//
// vcan has no echo of its own: the CAN core hands every frame the qdisc
// accepts to the other local sockets at once, so the raw peer sees exactly
// the frames that went into the queue, even those the trickle never drains.

#include <errno.h>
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

        std::vector<can_frame> got = bus::raw_collect(peer, 500);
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

        // the count is what went into the queue, and the peer saw just that
        std::vector<can_frame> got = bus::raw_collect(peer, 300);
        EXPECT_EQ(got.size(), (size_t)n);
        int bad = first_mismatch(got, (int)n);
        EXPECT_EQ(bad, -1) << "frame " << bad << " of " << n;

        // the failure leaves the channel usable once the queue is gone
        ASSERT_EQ(bus::sh("tc qdisc del dev vcan0 root"), 0);
        j2534_ulong one = 1;
        EXPECT_EQ(PassThruWriteMsgs(ch, &msgs[0], &one, 0), STATUS_NOERROR);
        can_frame f;
        ASSERT_TRUE(bus::raw_recv(peer, &f, 1000));
        EXPECT_EQ(first_mismatch({f}, 1), -1);
    }
}

}  // namespace
