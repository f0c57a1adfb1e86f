// Channels: PassThruConnect and PassThruDisconnect on the test's own vcan0
// and vcan1 (bus::setup()), with the kernel deciding every bind.
//
// Connect tests its arguments in a fixed order (pointer, device, protocol,
// rate, free slot); the table pairs a failing argument with a later failing
// one so that a swapped order shows as a wrong code. Descriptors are counted
// around every call: a refused connect must leave no socket behind.

#include <errno.h>
#include <fcntl.h>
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

const j2534_ulong UNTOUCHED = 0xA5A5A5A5u;

using bus::last_error;

using bus::prime_error;

// Stores a text that disconnect never stores.
void prime_error_for_disconnect()
{
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER);
    ASSERT_EQ(last_error(), T_NULL_CHANNEL);
}

class Connect : public bus::Test {
protected:
    bus::Fd peer0, peer1;  // raw sockets on vcan0 and vcan1
    std::vector<std::string> made;  // interfaces a test created

    void Prepare() override
    {
        peer0.reset(bus::raw_socket("vcan0"));
        peer1.reset(bus::raw_socket("vcan1"));
        ASSERT_GE(peer0, 0);
        ASSERT_GE(peer1, 0);
    }
    void TearDown() override
    {
        bus::Test::TearDown();
        for (const auto &name : made)
            bus::sh("ip link del dev %s 2>/dev/null", name.c_str());
    }

    void open(const char *name)
    {
        j2534_ulong dev = 0;
        ASSERT_EQ(PassThruOpen(name, &dev), STATUS_NOERROR) << name;
    }
    j2534_ulong connect(j2534_ulong protocol = CAN, j2534_ulong flags = 0)
    {
        j2534_ulong ch = UNTOUCHED;
        EXPECT_EQ(PassThruConnect(1, protocol, flags, 500000, &ch), STATUS_NOERROR);
        return ch;
    }
    // 0 when a frame written on `ch` reached `peer`, else the write's code or -1.
    int sends(j2534_ulong ch, int peer, uint32_t id = 0x321)
    {
        PASSTHRU_MSG m = bus::msg(CAN, id, {0xC0, (uint8_t)ch});
        j2534_ulong n = 1;
        int r = PassThruWriteMsgs(ch, &m, &n, 0);
        if (r)
            return r;
        can_frame f;
        return bus::raw_recv(peer, &f, 1000) && f.can_id == (id > 0x7FF ? id | CAN_EFF_FLAG : id) &&
                       f.can_dlc == 2 && f.data[1] == (uint8_t)ch
                   ? 0
                   : -1;
    }
    // The identifiers `ch` holds once a fence has passed, as records give
    // them; the fence's marker left out.
    std::vector<uint32_t> received(j2534_ulong ch)
    {
        bus::fence();
        std::vector<PASSTHRU_MSG> m(8);
        j2534_ulong n = (j2534_ulong)m.size();
        std::vector<uint32_t> ids;
        int r = PassThruReadMsgs(ch, m.data(), &n, 0);
        EXPECT_TRUE(r == STATUS_NOERROR || r == ERR_BUFFER_EMPTY) << r;
        for (j2534_ulong i = 0; i < n; i++)
            if (!bus::is_fence(bus::record_text(m[i])))
                ids.push_back(bus::msg_id(m[i]) | (m[i].TxFlags & CAN_29BIT_ID ? 0x80000000u : 0));
        return ids;
    }
};

// ---- argument order and the accepted rates ---------------------------------

TEST_F(Connect, ArgumentOrder)
{
    const struct {
        const char *what;
        bool open;
        bool null_id;
        j2534_ulong device, protocol, rate;
        int code;
        const char *text;  // nullptr: success, the earlier text stays
    } cases[] = {
        {"null pointer, device closed", false, true, 1, CAN, 500000, ERR_NULL_PARAMETER, T_NULL_CHANNEL},
        {"null pointer before the device ID", true, true, 2, 7, 0, ERR_NULL_PARAMETER, T_NULL_CHANNEL},
        {"device closed", false, false, 1, CAN, 500000, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device closed before the protocol", false, false, 1, 7, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device ID 0", true, false, 0, CAN, 500000, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device ID 2", true, false, 2, CAN, 500000, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device ID 2 before the protocol", true, false, 2, 7, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"protocol 0", true, false, 1, 0, 500000, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 4", true, false, 1, 4, 500000, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 7 before the rate", true, false, 1, 7, 0, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 0xFFFFFFFF", true, false, 1, 0xFFFFFFFFu, 500000, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"ISO15765, invalid rate", true, false, 1, ISO15765, 33333, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, rate 0", true, false, 1, CAN, 0, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"ISO15765, rate 0", true, false, 1, ISO15765, 0, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, rate 124999", true, false, 1, CAN, 124999, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, rate 500001", true, false, 1, CAN, 500001, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, rate 800000", true, false, 1, CAN, 800000, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"ISO15765, rate 83333", true, false, 1, ISO15765, 83333, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, rate 0xFFFFFFFF", true, false, 1, CAN, 0xFFFFFFFFu, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"CAN, 125000", true, false, 1, CAN, 125000, STATUS_NOERROR, nullptr},
        {"CAN, 250000", true, false, 1, CAN, 250000, STATUS_NOERROR, nullptr},
        {"CAN, 500000", true, false, 1, CAN, 500000, STATUS_NOERROR, nullptr},
        {"CAN, 1000000", true, false, 1, CAN, 1000000, STATUS_NOERROR, nullptr},
        {"ISO15765, 125000", true, false, 1, ISO15765, 125000, STATUS_NOERROR, nullptr},
        {"ISO15765, 250000", true, false, 1, ISO15765, 250000, STATUS_NOERROR, nullptr},
        {"ISO15765, 500000", true, false, 1, ISO15765, 500000, STATUS_NOERROR, nullptr},
        {"ISO15765, 1000000", true, false, 1, ISO15765, 1000000, STATUS_NOERROR, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PassThruClose(1);
        if (c.open)
            open("vcan0");
        prime_error();
        int fds = bus::open_fds();
        // *pChannelID is one 32-bit store, on success only
        struct {
            uint32_t before, id, after;
        } box = {0x11111111u, UNTOUCHED, 0x22222222u};
        EXPECT_EQ(PassThruConnect(c.device, c.protocol, 0, c.rate, c.null_id ? nullptr : &box.id), c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : T_CHANNEL);
        EXPECT_EQ(box.before, 0x11111111u);
        EXPECT_EQ(box.after, 0x22222222u);
        if (c.code != STATUS_NOERROR) {
            EXPECT_EQ(box.id, UNTOUCHED);
            EXPECT_EQ(bus::open_fds(), fds) << "a refused connect left a descriptor";
            continue;
        }
        EXPECT_EQ(box.id, 1u);
        EXPECT_EQ(bus::open_fds(), fds + bus::CHANNEL_FDS);
        EXPECT_EQ(PassThruDisconnect(box.id), STATUS_NOERROR);
        EXPECT_EQ(bus::open_fds(), fds);
    }
}

// ---- slots -----------------------------------------------------------------

TEST_F(Connect, FourSlotsThenExceededLimit)
{
    open("vcan0");
    int fds = bus::open_fds();
    const j2534_ulong protocols[] = {CAN, ISO15765, ISO15765, CAN};
    for (j2534_ulong i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        j2534_ulong ch = UNTOUCHED;
        ASSERT_EQ(PassThruConnect(1, protocols[i], 0, 500000, &ch), STATUS_NOERROR);
        EXPECT_EQ(ch, i + 1);
        EXPECT_EQ(bus::open_fds(), fds + ((int)i + 1) * bus::CHANNEL_FDS);
    }
    prime_error();
    j2534_ulong ch = UNTOUCHED;
    EXPECT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(last_error(), T_NO_SLOT);
    EXPECT_EQ(ch, UNTOUCHED);
    EXPECT_EQ(bus::open_fds(), fds + 4 * bus::CHANNEL_FDS) << "the fifth connect created a socket";
    // the rate is tested before a slot is looked for
    EXPECT_EQ(PassThruConnect(1, CAN, 0, 1, &ch), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(last_error(), T_BAUDRATE);

    // the CAN ones among them send on vcan0, each from a socket of its own
    EXPECT_EQ(sends(1, peer0), 0);
    EXPECT_EQ(sends(4, peer0), 0);
}

TEST_F(Connect, FreedSlotIsTakenAgainAndStartsClean)
{
    open("vcan0");
    j2534_ulong a = connect(), b = connect(), c = connect();
    ASSERT_EQ(a, 1u);
    ASSERT_EQ(b, 2u);
    ASSERT_EQ(c, 3u);

    // channel 2 passes only 0x100 before it goes
    PASSTHRU_MSG mask = bus::msg(CAN, 0x7FF, {}), pattern = bus::msg(CAN, 0x100, {});
    j2534_ulong filter = 0;
    ASSERT_EQ(PassThruStartMsgFilter(b, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
    bus::raw_send(peer0, "200#01");
    EXPECT_TRUE(received(b).empty()) << "the pass filter did not act";

    int fds = bus::open_fds();
    prime_error_for_disconnect();
    ASSERT_EQ(PassThruDisconnect(b), STATUS_NOERROR);
    EXPECT_EQ(last_error(), T_NULL_CHANNEL) << "a disconnect stored a text";
    EXPECT_EQ(bus::open_fds(), fds - bus::CHANNEL_FDS);
    EXPECT_EQ(connect(ISO15765), 2u);
    EXPECT_EQ(bus::open_fds(), fds);
    ASSERT_EQ(PassThruDisconnect(2), STATUS_NOERROR);
    EXPECT_EQ(connect(), 2u);
    bus::raw_send(peer0, "200#02");
    EXPECT_EQ(received(2), std::vector<uint32_t>{0x200}) << "the new channel inherited the filter";

    // lowest free first
    ASSERT_EQ(PassThruDisconnect(3), STATUS_NOERROR);
    ASSERT_EQ(PassThruDisconnect(1), STATUS_NOERROR);
    EXPECT_EQ(connect(), 1u);
    EXPECT_EQ(connect(), 3u);
    EXPECT_EQ(connect(), 4u);
    for (j2534_ulong ch = 1; ch <= 4; ch++)
        EXPECT_EQ(sends(ch, peer0), 0) << "channel " << ch;
}

// CAN_29BIT_ID in Flags does not restrict a channel: the frame format is
// chosen per message, and every channel hears both formats.
TEST_F(Connect, FlagsHaveNoEffect)
{
    open("vcan0");
    const j2534_ulong flags[] = {0, CAN_29BIT_ID, ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE, 0xFFFFFFFFu};
    for (j2534_ulong f : flags) {
        SCOPED_TRACE(testing::Message() << "Flags 0x" << std::hex << f);
        j2534_ulong ch = connect(CAN, f);
        ASSERT_EQ(ch, 1u);

        PASSTHRU_MSG out[2] = {bus::msg(CAN, 0x123, {0x01}), bus::msg(CAN, 0x1234567, {0x02})};
        j2534_ulong n = 2;
        ASSERT_EQ(PassThruWriteMsgs(ch, out, &n, 0), STATUS_NOERROR);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(bus::texts(bus::raw_fenced(peer0)), (std::vector<std::string>{"123#01", "01234567#02"}));

        bus::raw_send(peer0, "321#03");
        bus::raw_send(peer0, "00000456#04");
        EXPECT_EQ(received(ch), (std::vector<uint32_t>{0x321, 0x80000456}));
        ASSERT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
    }
}

// ---- binds the kernel refuses ------------------------------------------------

// PassThruOpen accepts any existing interface by name; CAN_RAW refuses to
// bind to one whose type is not ARPHRD_CAN.
TEST_F(Connect, BindFailsOnNonCanInterface)
{
    ASSERT_EQ(bus::sh("ip link add dev dummy0 type dummy"), 0);
    made.push_back("dummy0");
    for (const char *name : {"lo", "dummy0"}) {
        SCOPED_TRACE(name);
        PassThruClose(1);
        open(name);
        int fds = bus::open_fds();
        for (j2534_ulong protocol : {CAN, ISO15765}) {
            prime_error();
            j2534_ulong ch = UNTOUCHED;
            EXPECT_EQ(PassThruConnect(1, protocol, 0, 500000, &ch), ERR_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(last_error(), T_BIND);
            EXPECT_EQ(ch, UNTOUCHED);
            EXPECT_EQ(bus::open_fds(), fds) << "the refused socket was not closed";
        }
        // the slot stayed free: nothing is connected
        EXPECT_EQ(PassThruDisconnect(1), ERR_INVALID_CHANNEL_ID);
    }
}

// What the kernel itself makes of a CAN_RAW bind to interface index 0.
int kernel_bind_index0()
{
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0)
        return -1;
    sockaddr_can a;
    memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    a.can_ifindex = 0;
    int r = bind(s, (sockaddr *)&a, sizeof a);
    close(s);
    return r;
}

// The interface named at open has gone: connect looks the index up afresh and
// gets 0. Linux would bind index 0 to every CAN interface of the host (the
// test checks that it still does), so the channel would hear vcan0 and vcan1
// alike: the library refuses instead, and leaves no socket behind. An
// interface of the same name made again is taken again.
TEST_F(Connect, InterfaceVanishedSinceOpen)
{
    ASSERT_TRUE(bus::add_vcan("vcan7"));
    made.push_back("vcan7");
    open("vcan7");
    ASSERT_EQ(bus::sh("ip link del dev vcan7"), 0);
    EXPECT_EQ(kernel_bind_index0(), 0) << "the kernel no longer binds index 0: the refusal proves less";

    for (j2534_ulong protocol : {CAN, ISO15765}) {
        SCOPED_TRACE(protocol == CAN ? "CAN" : "ISO15765");
        prime_error();
        int fds = bus::open_fds();
        j2534_ulong ch = UNTOUCHED;
        EXPECT_EQ(PassThruConnect(1, protocol, 0, 500000, &ch), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(last_error(), T_NO_IF);
        EXPECT_EQ(ch, UNTOUCHED);
        EXPECT_EQ(bus::open_fds(), fds) << "the socket was left open";
        EXPECT_EQ(g_ch[0].in_use, 0) << "the slot was taken";
    }

    ASSERT_TRUE(bus::add_vcan("vcan7"));
    bus::Fd peer7(bus::raw_socket("vcan7"));
    ASSERT_GE(peer7, 0);
    j2534_ulong ch = UNTOUCHED;
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR) << last_error();
    EXPECT_EQ(ch, 1u);
    bus::raw_send(peer0, "101#01");
    bus::raw_send(peer1, "102#02");
    bus::raw_send(peer7, "107#07");
    EXPECT_EQ(received(ch), (std::vector<uint32_t>{0x107})) << "the channel hears another interface";
}

// A channel's socket is the library's alone: a program the application
// starts does not inherit it.
TEST_F(Connect, SocketsAreClosedOnExec)
{
    open("vcan0");
    for (j2534_ulong protocol : {CAN, ISO15765}) {
        SCOPED_TRACE(protocol == CAN ? "CAN" : "ISO15765");
        j2534_ulong ch = 0;
        ASSERT_EQ(PassThruConnect(1, protocol, 0, 500000, &ch), STATUS_NOERROR);
        int fd = g_ch[ch - 1].sock;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // a shell started now looks for the descriptor in its own table
        EXPECT_EQ(bus::sh("test -e /proc/self/fd/%d", fd), 1) << "a child process inherited descriptor " << fd;
        EXPECT_EQ(bus::sh("test -e /proc/self/fd/0"), 0) << "the check itself cannot see descriptors";
        EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
    }
}

// An application without stdin (descriptor 0 closed) gets 0 for its first
// channel socket. Disconnect and close must close it like any other.
TEST_F(Connect, ASocketOnDescriptorZeroIsClosed)
{
    open("vcan0");
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    const struct {
        const char *what;
        bool by_close;
    } rows[] = {{"disconnect", false}, {"close", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        close(0);
        j2534_ulong ch = 0;
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR) << last_error();
        ASSERT_EQ(g_ch[ch - 1].sock, 0) << "the socket did not get descriptor 0";
        // the channel works on descriptor 0
        bus::raw_send(peer0, "123#01");
        EXPECT_EQ(received(ch), (std::vector<uint32_t>{0x123}));
        if (r.by_close) {
            EXPECT_EQ(PassThruClose(1), STATUS_NOERROR);
            open("vcan0");
        } else {
            EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
        }
        errno = 0;
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 is still open";
        EXPECT_EQ(errno, EBADF);
    }
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    // a free slot's zeroed record names no descriptor: the caller's 0 stays open
    j2534_ulong ch = 0;
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(1), STATUS_NOERROR);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "close closed the caller's descriptor 0";
}

// ---- disconnect ----------------------------------------------------------------

TEST_F(Connect, DisconnectRefusals)
{
    open("vcan0");
    ASSERT_EQ(connect(), 1u);
    ASSERT_EQ(connect(), 2u);
    ASSERT_EQ(PassThruDisconnect(2), STATUS_NOERROR);
    int fds = bus::open_fds();

    const struct {
        const char *what;
        j2534_ulong id;
    } cases[] = {
        {"ID 0", 0},
        {"ID 5", 5},
        {"ID 0xFFFFFFFF", 0xFFFFFFFFu},
        {"free slot 3", 3},
        {"free slot 4", 4},
        {"2 a second time", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prime_error_for_disconnect();
        EXPECT_EQ(PassThruDisconnect(c.id), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(last_error(), T_CHANNEL);
        EXPECT_EQ(bus::open_fds(), fds);
    }
    EXPECT_EQ(sends(1, peer0), 0) << "a refused disconnect touched channel 1";

    // after close the channel is gone for disconnect too, and its socket with it
    ASSERT_EQ(PassThruClose(1), STATUS_NOERROR);
    EXPECT_EQ(bus::open_fds(), fds - bus::CHANNEL_FDS);
    prime_error_for_disconnect();
    EXPECT_EQ(PassThruDisconnect(1), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(last_error(), T_CHANNEL);
}

}  // namespace
