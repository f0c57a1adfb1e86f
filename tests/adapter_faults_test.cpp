// Faults a real adapter has, on the kernel's slcan driver: each case attaches a
// fresh simulated serial adapter (talvo-slcan-sim, with slcand) as slcan0, its
// bus's other side on vcan2, with the driver's own 10-frame queue, and makes
// the adapter fail while the library sends or reads.
//
// What the driver does with them: the adapter reads its line only while it
// has room for frames, and the driver hands the next frame to the line only
// once the last has been read, so frames that cannot leave the adapter fill
// the driver's queue, and a write is then refused (ENOBUFS). A line that
// hangs up takes the interface away: the driver unregisters it.

#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"
#include "slcan.h"

namespace {

using bus::Fd;
using bus::last_error;
using bus::mono_ms;

constexpr char ADAPTER[] = "slcan0";
constexpr char FAR[] = "vcan2";

enum Action {
    CAN_BURST,     // 100 CAN frames in one PassThruWriteMsgs
    ISO_MESSAGE,   // one 4095-byte ISO 15765 message to a unit behind the adapter
    READ,          // PassThruReadMsgs waiting 3 s on a quiet bus
};
enum After {
    HELD_FRAMES_GO,  // "ack": what went into the queue reaches the far side, in order
    STILL_BOUNDED,   // the next write fails after N_As too
    INTERFACE_GONE,  // the next PassThruConnect says the interface is gone
    STILL_OFF,       // the next write fails at once, nothing reaches the far side
};

const struct Fault {
    const char *name;
    const char *cmd;    // to the adapter
    int delay_ms;       // after the call began; -1: before it
    Action action;
    int status;
    const char *text;
    const char *or_text;  // another the fault may give, or null
    int min_ms, max_ms;   // how long the call took
    After after;
} FAULTS[] = {
    // no other node acknowledges: the frames stay in the adapter until N_As
    {"no acknowledgement, CAN", "noack", -1, CAN_BURST, ERR_FAILED, T_SEND, nullptr, 950, 3000, HELD_FRAMES_GO},
    // the first frame stays in the adapter: no flow control comes (N_Bs)
    {"no acknowledgement, ISO 15765", "noack", -1, ISO_MESSAGE, ERR_TIMEOUT, T_TIMEOUT, nullptr, 950, 3000, HELD_FRAMES_GO},
    // the adapter stops reading its line: the driver's queue stays full
    {"adapter silent mid-frame", "silent", -1, CAN_BURST, ERR_FAILED, T_SEND, nullptr, 950, 3000, STILL_BOUNDED},
    // the controller went bus-off: the interface stays UP without carrier, and
    // the kernel drops what is written there while the write succeeds
    {"bus-off", "busoff", -1, CAN_BURST, ERR_FAILED, T_OFF_BUS, nullptr, 0, 500, STILL_OFF},
    {"bus-off mid-transfer", "busoff", 300, ISO_MESSAGE, ERR_FAILED, T_OFF_BUS, nullptr, 250, 2000, STILL_OFF},
    // the driver may take the carrier away before the interface: a write in
    // between finds the adapter off the bus
    {"line hangs up mid-transfer", "hangup", 300, ISO_MESSAGE, ERR_FAILED, T_SEND, T_OFF_BUS, 250, 2000,
     INTERFACE_GONE},
    {"line hangs up during a read", "hangup", 300, READ, ERR_FAILED, T_RECV, nullptr, 250, 2000, INTERFACE_GONE},
};

PASSTHRU_MSG can_msg(int i)
{
    return bus::msg(CAN, 0x100 + (uint32_t)(i % 0x80), {(uint8_t)(i >> 8), (uint8_t)i, 0xA5, 0x5A, 1, 2, 3, 4});
}

// Waits up to 3 s until the adapter's interface is RUNNING (`running` set) or not.
bool wait_flags(short running)
{
    Fd s(socket(PF_CAN, SOCK_RAW, CAN_RAW));
    long long end = mono_ms() + 3000;
    do {
        ifreq ifr{};
        strcpy(ifr.ifr_name, ADAPTER);
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) == running)
            return true;
        usleep(5000);
    } while (mono_ms() < end);
    return false;
}

class AdapterFaults : public bus::Test {
protected:
    bus::Adapter adapter;
    j2534_ulong ch = 0;

    // A fresh adapter, the device open on it, one channel of `protocol`.
    void attach(uint32_t protocol)
    {
        std::string why = adapter.start(ADAPTER, FAR);
        ASSERT_EQ(why, "");
        ASSERT_EQ(bus::sh("ip link set %s up", ADAPTER), 0);
        j2534_ulong dev = 0;
        ASSERT_EQ(PassThruOpen(ADAPTER, &dev), STATUS_NOERROR) << last_error();
        ASSERT_EQ(PassThruConnect(dev, protocol, 0, 500000, &ch), STATUS_NOERROR) << last_error();
        if (protocol == ISO15765) {
            ASSERT_EQ(bus::start_flow_control(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << last_error();
        }
    }
    void TearDown() override
    {
        bus::Test::TearDown();
        adapter.stop();
    }
};

TEST_F(AdapterFaults, Table)
{
    for (const Fault &f : FAULTS) {
        SCOPED_TRACE(f.name);
        attach(f.action == CAN_BURST ? CAN : ISO15765);
        if (HasFatalFailure())
            return;
        // the unit and a watcher on the other side of the adapter's bus
        isotp_setup o;
        o.nonblock = true;
        o.stmin = 5;  // 586 frames, 3 s: the transfer is under way when the line drops
        Fd unit(kernel_isotp_socket(FAR, 0x7E0, 0x7E8, o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Fd far(bus::raw_socket(FAR, true));
        ASSERT_GE(far, 0);
        int big = 8 << 20;
        setsockopt(far, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);

        if (f.delay_ms < 0) {
            ASSERT_TRUE(adapter.control(f.cmd));
        }
        if (f.delay_ms < 0 && f.after == STILL_OFF) {
            // the kernel shows the lost carrier once its link watch has run
            ASSERT_TRUE(wait_flags(0)) << "the interface kept its carrier";
        }
        if (!strcmp(f.cmd, "silent"))
            bus::raw_send(far, "321#C0FFEE");  // the frame the adapter cuts, its last
        std::vector<PASSTHRU_MSG> msgs;
        for (int i = 0; i < 100; i++)
            msgs.push_back(can_msg(i));
        std::vector<uint8_t> p = bus::payload(4095, 0x22);
        PASSTHRU_MSG iso = bus::msg(ISO15765, 0x7E0, p);
        j2534_ulong n = 0;
        int st;
        long long t0 = mono_ms();
        {
            bus::Later fault(f.delay_ms < 0 ? 0 : f.delay_ms, [&] {
                if (f.delay_ms >= 0)
                    adapter.control(f.cmd);
            });
            PASSTHRU_MSG got;
            switch (f.action) {
            case CAN_BURST:
                n = msgs.size();
                st = PassThruWriteMsgs(ch, msgs.data(), &n, 0);
                break;
            case ISO_MESSAGE:
                n = 1;
                st = PassThruWriteMsgs(ch, &iso, &n, 0);
                break;
            case READ:
                n = 1;
                st = PassThruReadMsgs(ch, &got, &n, 3000);
                break;
            }
        }
        long long ms = mono_ms() - t0;
        EXPECT_EQ(st, f.status);
        std::string said = last_error();
        if (f.or_text && said == f.or_text)
            said = f.text;
        EXPECT_EQ(said, f.text);
        EXPECT_GE(ms, f.min_ms);
        EXPECT_LT(ms, f.max_ms) << "the call did not give up in time";

        switch (f.after) {
        case HELD_FRAMES_GO: {
            ASSERT_TRUE(adapter.control("ack"));
            // the library's own frame after the failure ends what the far side hears
            PASSTHRU_MSG mark = bus::msg(f.action == CAN_BURST ? CAN : ISO15765, 0x7FF, {0x4D, 0x41, 0x52, 0x4B});
            j2534_ulong one = 1;
            std::vector<std::string> want;
            if (f.action == CAN_BURST) {
                EXPECT_GT(n, 0u);
                EXPECT_LT(n, msgs.size());
                for (j2534_ulong i = 0; i < n; i++)
                    want.push_back(bus::record_text(msgs[i]));
                want.push_back(bus::MARKER);
            } else {
                want = {"7E0#1FFF222528" + std::string("2B2E31"), "7FF#044D41524B"};
            }
            EXPECT_EQ(PassThruWriteMsgs(ch, &mark, &one, 0), STATUS_NOERROR) << last_error();
            std::vector<std::string> heard;
            can_frame g;
            while (heard.size() < want.size() + 600 && bus::raw_recv(far, &g, 3000)) {
                if (g.can_id == 0x7E8)
                    continue;  // the unit's flow control, once it had the first frame
                heard.push_back(bus::frame_text(g));
                if (g.can_id == 0x7FF)
                    break;
            }
            EXPECT_EQ(heard, want) << "what the adapter held, once acknowledged";
            break;
        }
        case STILL_BOUNDED: {
            j2534_ulong more = msgs.size();
            long long t1 = mono_ms();
            EXPECT_EQ(PassThruWriteMsgs(ch, msgs.data(), &more, 0), ERR_FAILED);
            long long ms2 = mono_ms() - t1;
            EXPECT_EQ(last_error(), T_SEND);
            EXPECT_GE(ms2, 950);
            EXPECT_LT(ms2, 3000);
            break;
        }
        case STILL_OFF: {
            j2534_ulong one = 1;
            long long t1 = mono_ms();
            EXPECT_EQ(PassThruWriteMsgs(ch, f.action == CAN_BURST ? msgs.data() : &iso, &one, 0), ERR_FAILED);
            EXPECT_LT(mono_ms() - t1, 500);
            EXPECT_EQ(last_error(), T_OFF_BUS);
            EXPECT_EQ(one, 0u);
            std::vector<can_frame> heard = bus::raw_collect(far, 200);
            size_t mine = 0;
            for (const can_frame &g : heard)
                mine += g.can_id != 0x7E8;
            if (f.action == CAN_BURST) {
                EXPECT_EQ(mine, 0u) << "frames reached the bus from a controller that is bus-off";
            }
            break;
        }
        case INTERFACE_GONE: {
            long long end = mono_ms() + 2000;
            while (if_nametoindex(ADAPTER) && mono_ms() < end)
                usleep(5000);
            EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
            j2534_ulong again = 0;
            EXPECT_EQ(PassThruConnect(1, CAN, 0, 500000, &again), ERR_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(last_error(), T_NO_IF);
            break;
        }
        }
        PassThruClose(1);
        adapter.stop();
    }
}

}  // namespace
