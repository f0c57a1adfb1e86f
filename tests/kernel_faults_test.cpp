// Failures a real kernel produces on a channel: the interface set down or
// deleted under it, a signal during a wait or a pause, and the descriptors
// that many rounds of open, connect, disconnect and close leave behind.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "seam.h"

namespace {

using bus::CANARY;
using bus::is_canary;
using bus::last_error;

class Faults : public bus::Test {
protected:
    bus::Fd peer;
    j2534_ulong ch = 0;

    void Prepare() override
    {
        fresh();
    }
    void TearDown() override
    {
        bus::Test::TearDown();
        peer.reset();
        restore();
    }
    static void restore()
    {
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null");
        bus::add_vcan("vcan0");
    }
    // vcan0 as it was at the start, a new channel and a new peer on it
    void fresh()
    {
        PassThruClose(1);
        peer.reset();
        restore();
        open_device();
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
        peer.reset(bus::raw_socket("vcan0"));
        ASSERT_GE(peer, 0);
    }
};

// ---- the interface goes away ---------------------------------------------------

// Not a full queue: the library must not wait for room.
TEST_F(Faults, WriteFailsAtOnceWhenTheInterfaceIsGone)
{
    const struct {
        const char *what;
        const char *cmd;
    } cases[] = {
        {"set down", "ip link set vcan0 down"},
        {"deleted", "ip link del dev vcan0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        ASSERT_EQ(bus::sh("%s", c.cmd), 0);
        PASSTHRU_MSG m[3] = {bus::msg(CAN, 0x7E0, {0x01}), bus::msg(CAN, 0x7E1, {0x02}), bus::msg(CAN, 0x7E2, {0x03})};
        j2534_ulong n = 3;
        long long t0 = bus::mono_ms();
        EXPECT_EQ(PassThruWriteMsgs(ch, m, &n, 0), ERR_FAILED);
        EXPECT_LT(bus::mono_ms() - t0, 900) << "waited as for a full queue";
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(last_error(), T_SEND);
    }
    // a failed write leaves the channel; once the interface is up it sends again
    fresh();
    ASSERT_EQ(bus::sh("ip link set vcan0 down"), 0);
    PASSTHRU_MSG m = bus::msg(CAN, 0x7E0, {0x01});
    j2534_ulong n = 1;
    ASSERT_EQ(PassThruWriteMsgs(ch, &m, &n, 0), ERR_FAILED);
    ASSERT_EQ(bus::sh("ip link set vcan0 up"), 0);
    peer.reset(bus::raw_socket("vcan0"));  // the old one holds the kernel's ENETDOWN
    n = 1;
    EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 0), STATUS_NOERROR);
    can_frame f;
    ASSERT_TRUE(bus::raw_recv(peer, &f, 1000));
    EXPECT_EQ(bus::frame_text(f), "7E0#01");
}

TEST_F(Faults, ReadFailsWhenTheInterfaceGoesDuringTheWait)
{
    const struct {
        const char *what;
        const char *cmd;
        int waiting;  // frames queued before the call
    } cases[] = {
        {"deleted", "ip link del dev vcan0", 0},
        {"set down", "ip link set vcan0 down", 0},
        {"deleted after two records", "ip link del dev vcan0", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        for (int i = 0; i < c.waiting; i++)
            bus::raw_send(peer, bus::frame(i ? "102#02" : "101#01"));
        std::vector<PASSTHRU_MSG> m(5);
        memset(m.data(), CANARY, m.size() * sizeof m[0]);
        j2534_ulong n = 5;
        long long t0 = bus::mono_ms();
        {
            bus::Later go(200, [&] { bus::sh("%s", c.cmd); });
            EXPECT_EQ(PassThruReadMsgs(ch, m.data(), &n, 5000), ERR_FAILED);
        }
        long long ms = bus::mono_ms() - t0;
        EXPECT_GE(ms, 150);
        EXPECT_LT(ms, 4000) << "the read waited for its deadline";
        EXPECT_EQ(n, (j2534_ulong)c.waiting);
        EXPECT_EQ(last_error(), T_RECV);
        for (int i = 0; i < c.waiting; i++)
            EXPECT_EQ(bus::msg_id(m[(size_t)i]), 0x101u + (uint32_t)i);
        for (size_t i = (size_t)c.waiting; i < m.size(); i++)
            EXPECT_TRUE(is_canary(m[i])) << "record " << i;
    }
}

// ---- signals ---------------------------------------------------------------------

std::atomic<int> g_signals;
void on_signal(int) { g_signals++; }

// Tells a signalling thread when the library has begun to wait for room.
int g_watch_fd = -1;
std::atomic<long long> g_first_refusal_ms;

ssize_t watch_write(int fd, const void *buf, size_t n)
{
    ssize_t r = __real_write(fd, buf, n);
    if (r < 0 && fd == g_watch_fd && g_first_refusal_ms == 0) {
        int e = errno;
        g_first_refusal_ms = bus::mono_ms();
        errno = e;
    }
    return r;
}

// poll is not restarted, whatever SA_RESTART says; the library must not
// restart it either: the caller's signal ends the call. A read says so in its
// own text, and the records it filled before the wait stay filled and
// counted. The wait for room in a full device queue (ENOBUFS) has no row: it
// is a string of short sleeps between writes, and a signal that falls between
// two of them meets no wait.
TEST_F(Faults, SignalDuringAWaitEndsTheCall)
{
    const struct {
        const char *what;
        bool write;
        const char *tbf;  // the write's queue, refused and never drained
        int sa_flags;
        const char *text;
        uint32_t protocol = CAN;  // of the read
        int waiting = 0;          // frames queued before the read, which asks for one more
    } cases[] = {
        {"read, no SA_RESTART", false, nullptr, 0, T_INTR},
        {"read, SA_RESTART", false, nullptr, SA_RESTART, T_INTR},
        {"read after two records", false, nullptr, 0, T_INTR, CAN, 2},
        {"ISO 15765 read", false, nullptr, SA_RESTART, T_INTR, ISO15765},
        {"ISO 15765 read after two messages", false, nullptr, 0, T_INTR, ISO15765, 2},
        {"write waiting for send buffer room", true, "tbf rate 8bit burst 64 limit 4mb", 0, T_SEND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sa.sa_flags = c.sa_flags;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
        g_signals = 0;
        g_first_refusal_ms = 0;

        pthread_t me = pthread_self();
        long long t0 = bus::mono_ms(), waiting_since = t0;
        int r;
        j2534_ulong n;
        if (!c.write) {
            j2534_ulong reader = ch;
            if (c.protocol == ISO15765) {
                ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &reader), STATUS_NOERROR);
            }
            for (int i = 0; i < c.waiting; i++)
                bus::raw_send(peer, bus::frame(i ? "7E8#0202AA" : "7E8#0101"));
            std::vector<PASSTHRU_MSG> m(4);
            memset(m.data(), CANARY, m.size() * sizeof m[0]);
            std::thread kick([me] {
                usleep(200 * 1000);
                pthread_kill(me, SIGUSR1);
            });
            n = (j2534_ulong)c.waiting + 1;
            r = PassThruReadMsgs(reader, m.data(), &n, 5000);
            kick.join();
            EXPECT_EQ(n, (j2534_ulong)c.waiting);
            std::vector<std::string> got;
            for (int i = 0; i < c.waiting; i++)
                got.push_back(bus::record_text(m[(size_t)i]));
            std::vector<std::string> want;
            if (c.waiting)
                want = c.protocol == CAN ? std::vector<std::string>{"7E8#0101", "7E8#0202AA"}
                                         : std::vector<std::string>{"7E8#01", "7E8#02AA"};
            EXPECT_EQ(got, want) << "the records filled before the signal";
            for (size_t i = (size_t)c.waiting; i < m.size(); i++)
                EXPECT_TRUE(is_canary(m[i])) << "record " << i;
        } else {
            ASSERT_EQ(bus::sh("tc qdisc add dev vcan0 root %s", c.tbf), 0);
            g_watch_fd = g_ch[ch - 1].sock;
            seam::write_hook = watch_write;
            std::vector<PASSTHRU_MSG> m(1000, bus::msg(CAN, 0x7E0, {0x01, 0x02}));
            std::thread kick([me] {
                while (g_first_refusal_ms == 0)
                    usleep(1000);
                usleep(100 * 1000);  // well inside the 1000 ms wait, also on a loaded guest
                pthread_kill(me, SIGUSR1);
            });
            n = (j2534_ulong)m.size();
            r = PassThruWriteMsgs(ch, m.data(), &n, 0);
            kick.join();
            seam::reset();
            waiting_since = g_first_refusal_ms;
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, 1000u);
        }
        long long ms = bus::mono_ms() - waiting_since;
        sigaction(SIGUSR1, &old, nullptr);
        EXPECT_EQ(g_signals.load(), 1);
        EXPECT_EQ(r, ERR_FAILED);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_GE(ms, c.write ? 50 : 150);
        EXPECT_LT(ms, 900) << "the wait went on after the signal";
    }
}

// An application's interval timer (setitimer, SIGALRM every 3 ms) while a
// message goes out at the unit's STmin of 10 ms. A signal wakes the library's
// sleep before its time, with SA_RESTART or without: the pause goes on to its
// end, so no gap on the wire is shorter than STmin, and the write succeeds.
// The timer starts when the unit's flow control is on the bus: a signal while
// the library waits for it ends the wait, as in every wait above.
std::atomic<int> g_alarms;
pthread_t g_writer;
void on_alarm(int)
{
    if (pthread_equal(pthread_self(), g_writer))
        g_alarms++;
}

TEST_F(Faults, SignalsDoNotShortenTheSeparationTime)
{
    for (int sa_flags : {0, SA_RESTART}) {
        SCOPED_TRACE(sa_flags ? "SA_RESTART" : "no SA_RESTART");
        fresh();
        j2534_ulong iso = 0;
        ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso), STATUS_NOERROR);
        kisotp::Options o;
        o.stmin = 0x0A;
        bus::Fd unit(kisotp::open(0x7E0, 0x7E8, o));
        ASSERT_GE(unit, 0) << strerror(errno);
        bus::Sniffer sniff;
        std::vector<uint8_t> p = bus::payload(50, 0x5A);  // a first frame and 7 consecutive frames
        PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, p);

        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sa.sa_flags = sa_flags;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
        g_writer = pthread_self();
        g_alarms = 0;
        bus::Fd watch(bus::raw_socket());
        ASSERT_GE(watch, 0);
        std::thread timer([&watch] {
            sigset_t alrm;
            sigemptyset(&alrm);
            sigaddset(&alrm, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alrm, nullptr);  // the writer takes every signal
            can_frame f;
            while (bus::raw_recv(watch, &f, 2000))
                if (f.can_id == 0x7E8 && (f.data[0] & 0xF0) == 0x30) {
                    itimerval every3 = {{0, 3000}, {0, 3000}};
                    setitimer(ITIMER_REAL, &every3, nullptr);
                    return;
                }
        });
        j2534_ulong n = 1;
        int r = PassThruWriteMsgs(iso, &m, &n, 0);
        timer.join();
        int alarms = g_alarms;
        // the timer stopped, and a signal it raised meanwhile taken, before
        // SIGALRM's own action (the end of the process) is back
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
        itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        timespec now = {0, 0};
        while (sigtimedwait(&alrm, nullptr, &now) == SIGALRM) {
        }
        sigaction(SIGALRM, &old, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);

        EXPECT_EQ(r, STATUS_NOERROR) << last_error();
        EXPECT_EQ(n, 1u);
        EXPECT_GE(alarms, 10) << "too few signals came during the write: the test proves nothing";
        std::vector<uint8_t> got;
        EXPECT_TRUE(kisotp::recv(unit, &got, 2000) && got == p) << "the unit did not receive the message whole";
        // the unit's flow control, then the consecutive frames: each gap at least STmin
        std::vector<double> t;
        for (const bus::Seen &e : sniff.fenced())
            if ((e.f.can_id == 0x7E8 && (e.f.data[0] & 0xF0) == 0x30) ||
                (e.f.can_id == 0x7E0 && (e.f.data[0] & 0xF0) == 0x20))
                t.push_back(e.t_ms);
        ASSERT_EQ(t.size(), 8u) << "the flow control and 7 consecutive frames";
        for (size_t i = 1; i < t.size(); i++)
            EXPECT_GE(t[i] - t[i - 1], 9.5) << "gap before consecutive frame " << i;
    }
}

// ---- descriptors -------------------------------------------------------------------

TEST_F(Faults, NoDescriptorLeaksOverAThousandRounds)
{
    PassThruClose(1);
    int fds = bus::open_fds();
    const j2534_ulong protocols[] = {CAN, ISO15765, CAN, ISO15765};
    for (int round = 0; round < 1000; round++) {
        SCOPED_TRACE(round);
        j2534_ulong dev = 0, id = 0;
        ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR);
        for (j2534_ulong i = 0; i < 4; i++) {
            ASSERT_EQ(PassThruConnect(1, protocols[i], 0, 500000, &id), STATUS_NOERROR);
            ASSERT_EQ(id, i + 1);
        }
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &id), ERR_EXCEEDED_LIMIT);
        // two go by disconnect, two by close
        ASSERT_EQ(PassThruDisconnect(1), STATUS_NOERROR);
        ASSERT_EQ(PassThruDisconnect(3), STATUS_NOERROR);
        ASSERT_EQ(PassThruClose(1), STATUS_NOERROR);
        if (round % 100 == 0) {
            ASSERT_EQ(bus::open_fds(), fds);
        }
    }
    EXPECT_EQ(bus::open_fds(), fds);
    EXPECT_EQ(last_error(), T_NO_SLOT);
}

}  // namespace
