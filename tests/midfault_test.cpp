// Faults in the middle of a transfer, made by the real kernel: the interface
// set down while a 4095-byte message is going out, the interface deleted
// while a read waits, and a unit that stops answering after its first flow
// control. Each call must end with its documented error by its deadline, and
// the next transfer on a fresh channel must work.

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"
#include "kernel_isotp.h"

namespace {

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

// The interface is deleted while a read waits with a long timeout: the read
// ends with ERR_FAILED soon after, not at its deadline.
TEST_F(MidFault, InterfaceDeletedDuringRead)
{
    struct Row {
        const char *what;
        uint32_t protocol;
        const char *first;  // a frame waiting before the read; nullptr: silent bus
    } rows[] = {
        {"CAN channel, silent bus", CAN, nullptr},
        {"ISO 15765 channel, silent bus", ISO15765, nullptr},
        {"ISO 15765 channel, in the middle of a message", ISO15765, "7E8#1FFF000102030405"},
    };
    constexpr uint32_t TIMEOUT = 5000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t ch = connect(r.protocol);
        bus::Fd src(bus::raw_socket("vcan0"));
        ASSERT_GE(src, 0);
        if (r.first)
            bus::raw_send(src, r.first);
        PASSTHRU_MSG msgs[2];
        memset(msgs, 0x5A, sizeof msgs);
        uint32_t n = 2;

        long long t0 = bus::mono_ms();
        bus::Later del(300, [] { bus::sh("ip link del dev vcan0"); });
        int rc = PassThruReadMsgs(ch, msgs, &n, TIMEOUT);
        long long t_end = bus::mono_ms();
        del.join();

        EXPECT_EQ(rc, ERR_FAILED);
        EXPECT_EQ(last_error(), T_RECV);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(msgs[0].Data[0], 0x5A) << "no record is filled";
        EXPECT_GE(t_end, del.started()) << "the read ended before the fault: " << t_end - t0 << " ms";
        EXPECT_LT(t_end - del.done(), SLACK_MS) << "the read did not notice the deletion";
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

}  // namespace
