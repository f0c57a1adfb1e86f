// Faults: what a real kernel produces on a channel (the interface set down
// or deleted under a call, a signal during a wait or a pause, a unit that
// stops answering, descriptors left after many rounds), and, through the test
// build's link-time seams, what no kernel can be made to produce on a vcan: a
// 32-bit millisecond clock that wraps in the middle of a deadline, a kernel
// that takes part of a batch, reads that are no frame, writes that return
// long after their frame went. Each call ends with its documented error by its
// deadline, and the next transfer works.

#include <errno.h>
#include <linux/can/error.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "isotp_support.h"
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

// ==== Faults in the middle of a transfer =====================================================

constexpr uint32_t REQ_ID = 0x7E0, RESP_ID = 0x7E8;

constexpr uint32_t ISOTP_MAX = 4095;

// The guest may run under software emulation: bounds on time are loose.
constexpr long long SLACK_MS = 1000;

using bus::last_error;

void set_up_flag(const char *ifname, bool up)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
    ioctl(s, SIOCGIFFLAGS, &r);
    r.ifr_flags = (short)(up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP));
    ioctl(s, SIOCSIFFLAGS, &r);
    close(s);
}

long long realtime_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// When the kernel took the last frame read from `s` (CLOCK_REALTIME): a
// thread that is slow to read it does not shift the time.
long long arrival_ms(int s)
{
    timeval tv = {};
    ioctl(s, SIOCGSTAMP, &tv);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

class MidFault : public bus::Test {
  protected:
    void Prepare() override
    {
        open_device();
    }
    void TearDown() override
    {
        bus::Test::TearDown();
        restore_bus();
    }
    // vcan0 back as setup() made it: present, up, no qdisc, default queue.
    static void restore_bus()
    {
        bus::add_vcan("vcan0");
        bus::sh("tc qdisc del dev vcan0 root 2>/dev/null; ip link set vcan0 txqueuelen 10 up");
    }
    static uint32_t connect(uint32_t protocol)
    {
        uint32_t ch = 0;
        EXPECT_EQ(PassThruConnect(1, protocol, 0, 500000, &ch), STATUS_NOERROR);
        return ch;
    }

    // A fresh channel sends a 4095-byte message whole to a kernel unit.
    static void expect_fresh_write_works()
    {
        uint32_t ch = connect(ISO15765);
        bus::Fd peer(kisotp::open(REQ_ID, RESP_ID));
        ASSERT_GE(peer, 0);
        auto payload = bus::payload(ISOTP_MAX, 0x21);
        PASSTHRU_MSG m = bus::msg(ISO15765, REQ_ID, payload);
        uint32_t n = 1;
        EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 0), STATUS_NOERROR) << last_error();
        EXPECT_EQ(n, 1u);
        std::vector<uint8_t> got(ISOTP_MAX + 1);
        ssize_t len = kisotp::recv(peer, got.data(), got.size(), 2000);
        EXPECT_EQ(len, (ssize_t)ISOTP_MAX);
        got.resize(ISOTP_MAX);
        EXPECT_EQ(got, payload);
        PassThruDisconnect(ch);
    }

    // A fresh channel reads a CAN frame, or a 4095-byte message from a kernel unit.
    static void expect_fresh_read_works(uint32_t protocol)
    {
        uint32_t ch = connect(protocol);
        PASSTHRU_MSG m;
        memset(&m, 0, sizeof m);
        uint32_t n = 1;
        if (protocol == CAN) {
            bus::Fd s(bus::raw_socket("vcan0"));
            ASSERT_GE(s, 0);
            bus::raw_send(s, "7E8#1122334455667788");
            EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 2000), STATUS_NOERROR) << last_error();
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(m.DataSize, 12u);
            EXPECT_EQ(m.Data[11], 0x88);
        } else {
            bus::Fd peer(kisotp::open(REQ_ID, RESP_ID));
            ASSERT_GE(peer, 0);
            auto payload = bus::payload(ISOTP_MAX, 0x42);
            ASSERT_TRUE(kisotp::send(peer, payload.data(), payload.size()));
            EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 5000), STATUS_NOERROR) << last_error();
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(m.DataSize, ISOTP_MAX + 4);
            EXPECT_EQ(bus::msg_id(m), RESP_ID);
            EXPECT_EQ(memcmp(m.Data + 4, payload.data(), ISOTP_MAX), 0);
        }
        PassThruDisconnect(ch);
    }
};

// The interface goes down while a 4095-byte message is on its way, paced by
// the unit's STmin of 20 ms, so the set-down comes between two frames. A
// write refused with ENETDOWN is no full queue: the call fails at once, at
// the latest when the 1000 ms of waiting for room would be over.
//
// No variant with a full qdisc: while the kernel waits for a throttled queue
// to drain during the set-down, it swaps in a queue that drops, and writes in
// that window succeed (NET_XMIT_CN), so the end of such a call depends on
// timing, not on the library.
TEST_F(MidFault, InterfaceSetDownDuringSend)
{
    uint32_t ch = connect(ISO15765);
    kisotp::Options o;
    o.stmin = 20;  // the transfer would take 12 s
    bus::Fd peer(kisotp::open(REQ_ID, RESP_ID, o));
    ASSERT_GE(peer, 0);
    auto payload = bus::payload(ISOTP_MAX, 7);
    PASSTHRU_MSG m = bus::msg(ISO15765, REQ_ID, payload);
    uint32_t n = 1;

    long long t0 = bus::mono_ms();
    bus::Later down(300, [] { set_up_flag("vcan0", false); });
    int rc = PassThruWriteMsgs(ch, &m, &n, 0);
    long long t_end = bus::mono_ms();
    down.join();

    EXPECT_EQ(rc, ERR_FAILED);
    EXPECT_EQ(last_error(), T_SEND);
    EXPECT_EQ(n, 0u) << "a message cut short is not counted";
    EXPECT_GE(t_end, down.started()) << "the transfer was over before the fault: " << t_end - t0 << " ms";
    EXPECT_LT(t_end - down.done(), 1000 + SLACK_MS) << "ended too late after the set-down";

    peer.reset();
    PassThruDisconnect(ch);
    restore_bus();
    expect_fresh_write_works();
}

// The interface deleted or set down while a read waits, on either protocol:
// the read ends with ERR_FAILED and the closed-interface text soon after the
// fault, not at its deadline; records filled before it stay filled and
// counted, the others untouched; and a fresh channel reads again.
TEST_F(MidFault, ReadFailsWhenTheInterfaceGoesDuringTheWait)
{
    struct Row {
        const char *what;
        uint32_t protocol;
        const char *cmd;
        std::vector<const char *> waiting;  // frames queued before the call
        uint32_t records;                   // the records filled from them
    } rows[] = {
        {"CAN channel, deleted, silent bus", CAN, "ip link del dev vcan0", {}, 0},
        {"CAN channel, set down, silent bus", CAN, "ip link set vcan0 down", {}, 0},
        {"CAN channel, deleted after two records", CAN, "ip link del dev vcan0", {"101#01", "102#02"}, 2},
        {"ISO 15765 channel, deleted, silent bus", ISO15765, "ip link del dev vcan0", {}, 0},
        {"ISO 15765 channel, deleted in the middle of a message", ISO15765, "ip link del dev vcan0",
         {"7E8#1FFF000102030405"}, 0},
    };
    constexpr uint32_t TIMEOUT = 5000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t ch = connect(r.protocol);
        bus::Fd src(bus::raw_socket("vcan0"));
        ASSERT_GE(src, 0);
        for (const char *f : r.waiting)
            bus::raw_send(src, f);
        std::vector<PASSTHRU_MSG> m(5);
        memset(m.data(), bus::CANARY, m.size() * sizeof m[0]);
        uint32_t n = (uint32_t)m.size();

        long long t0 = bus::mono_ms();
        bus::Later fault(300, [&] { bus::sh("%s", r.cmd); });
        int rc = PassThruReadMsgs(ch, m.data(), &n, TIMEOUT);
        long long t_end = bus::mono_ms();
        fault.join();

        EXPECT_EQ(rc, ERR_FAILED);
        EXPECT_EQ(last_error(), T_RECV);
        EXPECT_EQ(n, r.records);
        for (uint32_t i = 0; i < r.records; i++)
            EXPECT_EQ(bus::msg_id(m[i]), 0x101u + i);
        for (size_t i = r.records; i < m.size(); i++)
            EXPECT_TRUE(bus::is_canary(m[i])) << "record " << i;
        EXPECT_GE(t_end, fault.started()) << "the read ended before the fault: " << t_end - t0 << " ms";
        EXPECT_LT(t_end - fault.done(), SLACK_MS) << "the read did not notice the fault";
        EXPECT_LT(t_end - t0, (long long)TIMEOUT) << "the read ran to its deadline";

        src.reset();
        PassThruDisconnect(ch);
        restore_bus();
        expect_fresh_read_works(r.protocol);
    }
}

// The unit grants a block and is never heard again: the transfer waits N_Bs
// (1000 ms) after the block's last frame and ends with ERR_TIMEOUT, without
// sending another frame.
TEST_F(MidFault, PeerVanishesAfterFirstFlowControl)
{
    struct Row {
        const char *what;
        uint8_t bs;
    } rows[] = {
        {"BS 8", 8},
        {"BS 1", 1},
        {"BS 255", 255},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t ch = connect(ISO15765);
        bus::Fd unit(bus::raw_socket("vcan0"));
        ASSERT_GE(unit, 0);
        // The first SIOCGSTAMP turns stamping on, for the frames that come after it; on a
        // frame that came before, it gives its own time, which a slow reader (valgrind)
        // takes well after the frame came.
        arrival_ms(unit);
        std::atomic<long long> t_block{0};
        std::atomic<int> cfs{0}, after{0};
        std::atomic<bool> over{false};
        // The unit: one flow control for the first frame, then silence.
        std::thread peer([&] {
            can_frame f;
            for (;;) {
                if (!bus::raw_recv(unit, &f, 100)) {
                    if (over)
                        break;  // whatever the library sent is queued by now
                    continue;
                }
                if (f.can_id == REQ_ID && (f.data[0] & 0xF0) == 0x10) {
                    can_frame fc = bus::frame("7E8#300000");
                    fc.data[1] = r.bs;
                    bus::raw_send(unit, fc);
                } else if (f.can_id == REQ_ID && (f.data[0] & 0xF0) == 0x20) {
                    if (++cfs == r.bs)
                        t_block = arrival_ms(unit);
                    if (cfs > r.bs)
                        after++;
                }
            }
        });
        auto payload = bus::payload(ISOTP_MAX, 3);
        PASSTHRU_MSG m = bus::msg(ISO15765, REQ_ID, payload);
        uint32_t n = 1;
        int rc = PassThruWriteMsgs(ch, &m, &n, 0);
        long long t_end = realtime_ms();
        over = true;
        peer.join();

        EXPECT_EQ(rc, ERR_TIMEOUT);
        EXPECT_EQ(last_error(), T_TIMEOUT);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(cfs, r.bs) << "the block is sent whole, and nothing after it";
        EXPECT_EQ(after, 0);
        ASSERT_NE(t_block, 0);
        EXPECT_GE(t_end - t_block, 900) << "gave up before N_Bs";
        EXPECT_LT(t_end - t_block, 1000 + SLACK_MS) << "waited past N_Bs";

        unit.reset();
        PassThruDisconnect(ch);
        expect_fresh_write_works();
    }
}

// ==== What no kernel makes: the test build's seams ===========================================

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

std::vector<double> g_returned;  // when each slowed write returned, CLOCK_REALTIME ms
ssize_t late_write(int fd, const void *b, size_t n)
{
    ssize_t r = __real_write(fd, b, n);
    if (fd == g_slow_fd) {
        struct timespec d = {0, 30 * 1000000}, now;
        nanosleep(&d, nullptr);
        clock_gettime(CLOCK_REALTIME, &now);
        g_returned.push_back(now.tv_sec * 1e3 + now.tv_nsec / 1e6);
    }
    return r;
}

TEST_F(Seam, StminRunsFromTheFrameNotFromItsWrite)
{
    j2534_ulong iso = 0;
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso), STATUS_NOERROR);
    // the library's frames, and the fence's marker that ends them
    bus::Sniffer sniff(nullptr, {{0x7E0, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK},
                                 {0x7FF, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK}});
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
    for (const bus::Seen &e : sniff.fenced()) {
        wire.push_back(e.text());
        if ((e.f.data[0] & 0xF0) == 0x20)
            cf.push_back(e.t_ms);
    }
    EXPECT_EQ(wire, isotp_test::segment(0x7E0, p, false));
    ASSERT_EQ(cf.size(), 8u);
    for (size_t i = 1; i < cf.size(); i++)
        EXPECT_GE(cf[i] - cf[i - 1], 20 - 0.002) << "gap " << i << " shorter than STmin";
    // Each write returns 30 ms after its frame went, past the 20 ms due: the
    // next frame goes at once. Counted from the write's return, it would go
    // 20 ms after that return or later, however loaded the machine.
    std::vector<double> back;
    back.swap(g_returned);
    ASSERT_GE(back.size(), cf.size());  // the first frame's write, then each CF's
    size_t first = back.size() - cf.size();
    for (size_t i = 1; i < cf.size(); i++)
        EXPECT_LT(cf[i] - back[first + i - 1], 19.5) << "CF " << i << ": the pause ran from the write's return";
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
