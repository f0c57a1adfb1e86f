// The device: PassThruOpen, PassThruClose, PassThruReadVersion and the
// last-error text, on the test's own vcan0/vcan1 (bus::setup()).
//
// Each function tests its arguments in a fixed order and the first failing
// test decides code and text; the tables below put a failing argument next to
// a failing device state so that a swapped order shows as a wrong code.

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "j2534.h"
#include "seam.h"

namespace {

const char NAME16[] = "vcan0vcan0vcan01";  // 16 characters; its first 15 name nothing either

using bus::CANARY;

using bus::last_error;

// Stores a text no device function stores, so "unchanged" is visible.
void prime_error()
{
    ASSERT_EQ(PassThruDisconnect(0), ERR_INVALID_CHANNEL_ID);
    ASSERT_EQ(last_error(), T_CHANNEL);
}

bool all_canary(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)p[i] != CANARY)
            return false;
    return true;
}

struct Versions {
    char fw[32], dll[32], api[32];
    Versions()
    {
        memset(fw, CANARY, sizeof fw);
        memset(dll, CANARY, sizeof dll);
        memset(api, CANARY, sizeof api);
    }
    bool untouched() const
    {
        return all_canary(fw, sizeof fw) && all_canary(dll, sizeof dll) && all_canary(api, sizeof api);
    }
};

// Each text with its NUL, and not one byte more.
void expect_versions(const Versions &v)
{
    const struct {
        const char *buf;
        const char *text;
        size_t bytes;
    } want[] = {
        {v.fw, "socketcan", 10},
        {v.dll, "talvo-j2534 1.0", 16},
        {v.api, "04.04", 6},
    };
    for (const auto &w : want) {
        EXPECT_EQ(memcmp(w.buf, w.text, w.bytes), 0) << w.text;
        EXPECT_TRUE(all_canary(w.buf + w.bytes, sizeof v.fw - w.bytes)) << "written behind the NUL of " << w.text;
    }
}

// Probes the device state; clobbers the last-error text when closed.
bool device_open()
{
    Versions v;
    return PassThruReadVersion(1, v.fw, v.dll, v.api) == STATUS_NOERROR;
}

class Device : public bus::Test {
protected:
    bus::Fd peer;  // raw socket on vcan0, sees what the channels send

    void Prepare() override
    {
        peer.reset(bus::raw_socket("vcan0"));
        ASSERT_GE(peer, 0);
    }

    // A row starts from the device closed, or open on vcan0, with a text stored.
    void start_row(bool open)
    {
        PassThruClose(1);
        if (open)
            open_device();
        prime_error();
    }
    j2534_ulong connect_can()
    {
        j2534_ulong ch = 0;
        EXPECT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
        return ch;
    }
    // 0 when a frame written on `ch` reached the peer on `sock`, else the
    // write's code, or -1 when nothing (or something else) arrived.
    int send_and_see(j2534_ulong ch, int sock)
    {
        PASSTHRU_MSG m = bus::msg(CAN, 0x321, {0xDE, 0xAD});
        j2534_ulong n = 1;
        int r = PassThruWriteMsgs(ch, &m, &n, 0);
        if (r)
            return r;
        can_frame f;
        return bus::raw_recv(sock, &f, 1000) && bus::frame_text(f) == "321#DEAD" ? 0 : -1;
    }
};

// ---- argument order --------------------------------------------------------

TEST_F(Device, OpenArgumentOrder)
{
    const struct {
        const char *what;
        bool open_before;
        const char *name;
        bool null_id;
        int code;
        const char *text;     // nullptr: success, text emptied
        const char *ifname;   // g_ifname afterwards
    } cases[] = {
        {"null id, closed", false, "vcan0", true, ERR_NULL_PARAMETER, T_NULL_DEVICE, ""},
        {"null id before device state", true, "vcan0", true, ERR_NULL_PARAMETER, T_NULL_DEVICE, "vcan0"},
        {"null id before the name", false, "nosuch0", true, ERR_NULL_PARAMETER, T_NULL_DEVICE, ""},
        {"null id before discovery", false, nullptr, true, ERR_NULL_PARAMETER, T_NULL_DEVICE, ""},
        {"already open", true, "vcan1", false, ERR_DEVICE_IN_USE, T_IN_USE, "vcan0"},
        {"device state before the name", true, "nosuch0", false, ERR_DEVICE_IN_USE, T_IN_USE, "vcan0"},
        {"device state before the length", true, NAME16, false, ERR_DEVICE_IN_USE, T_IN_USE, "vcan0"},
        {"device state before discovery", true, nullptr, false, ERR_DEVICE_IN_USE, T_IN_USE, "vcan0"},
        {"16-character name", false, NAME16, false, ERR_DEVICE_NOT_CONNECTED, T_NO_IF, ""},
        {"unknown name", false, "nosuch0", false, ERR_DEVICE_NOT_CONNECTED, T_NO_IF, ""},
        {"named", false, "vcan1", false, STATUS_NOERROR, nullptr, "vcan1"},
        {"empty name: discovery", false, "", false, STATUS_NOERROR, nullptr, "vcan0"},
        {"null name: discovery", false, nullptr, false, STATUS_NOERROR, nullptr, "vcan0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_row(c.open_before);
        // *pDeviceID is a 32-bit store and nothing else
        struct {
            uint32_t before, id, after;
        } box = {0xA5A5A5A5u, 0xDEADBEEFu, 0x5A5A5A5Au};
        EXPECT_EQ(PassThruOpen(c.name, c.null_id ? nullptr : &box.id), c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : "");
        EXPECT_EQ(box.id, c.code == STATUS_NOERROR ? 1u : 0xDEADBEEFu);
        EXPECT_EQ(box.before, 0xA5A5A5A5u);
        EXPECT_EQ(box.after, 0x5A5A5A5Au);
        EXPECT_STREQ(g_ifname, c.ifname);
        EXPECT_EQ(device_open(), c.open_before || c.code == STATUS_NOERROR);
    }
}

TEST_F(Device, CloseArgumentOrder)
{
    const struct {
        const char *what;
        bool open_before;
        j2534_ulong id;
        int code;
        const char *text;  // nullptr: the earlier text stays
    } cases[] = {
        {"closed", false, 1, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed, id 0", false, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 0", true, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 2", true, 2, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 0xFFFFFFFF", true, 0xFFFFFFFFu, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 1", true, 1, STATUS_NOERROR, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PassThruClose(1);
        j2534_ulong ch = 0;
        int fds = bus::open_fds();
        if (c.open_before) {
            open_device();
            ch = connect_can();
        }
        prime_error();
        EXPECT_EQ(PassThruClose(c.id), c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : T_CHANNEL);
        bool still_open = c.open_before && c.code != STATUS_NOERROR;
        EXPECT_EQ(device_open(), still_open);
        if (c.open_before) {
            // a refused close leaves the channel working; a close shuts its socket
            EXPECT_EQ(send_and_see(ch, peer), still_open ? 0 : ERR_INVALID_CHANNEL_ID);
            EXPECT_EQ(bus::open_fds(), fds + (still_open ? bus::CHANNEL_FDS : 0));
        }
    }
}

TEST_F(Device, ReadVersionArgumentOrder)
{
    const struct {
        const char *what;
        bool open_before;
        j2534_ulong id;
        bool fw, dll, api;  // buffer given
        int code;
        const char *text;   // nullptr: the earlier text stays
    } cases[] = {
        {"closed, null buffers: device first", false, 1, false, false, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed", false, 1, true, true, true, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 2, null buffers", true, 2, false, false, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"open, id 0", true, 0, true, true, true, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"null firmware buffer", true, 1, false, true, true, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"null dll buffer", true, 1, true, false, true, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"null api buffer", true, 1, true, true, false, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"all given", true, 1, true, true, true, STATUS_NOERROR, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_row(c.open_before);
        Versions v;
        EXPECT_EQ(PassThruReadVersion(c.id, c.fw ? v.fw : nullptr, c.dll ? v.dll : nullptr,
                                      c.api ? v.api : nullptr),
                  c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : T_CHANNEL);
        if (c.code == STATUS_NOERROR)
            expect_versions(v);
        else
            EXPECT_TRUE(v.untouched()) << "a refused call wrote a version buffer";
    }
}

// ---- the last-error rule ---------------------------------------------------

TEST_F(Device, LastErrorSurvivesSuccessfulCalls)
{
    open_device();
    j2534_ulong ch = connect_can();
    prime_error();

    PASSTHRU_MSG m = bus::msg(CAN, 0x123, {1, 2, 3});
    PASSTHRU_MSG mask = bus::msg(CAN, 0x7FF, {}), pattern = bus::msg(CAN, 0x7E8, {});
    SCONFIG rate = {DATA_RATE, 0};
    SCONFIG_LIST list = {1, &rate};
    j2534_ulong n = 0, id = 0, ch2 = 0;
    char text[256];
    Versions v;
    const struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"ReadVersion", [&] { return PassThruReadVersion(1, v.fw, v.dll, v.api); }},
        {"WriteMsgs", [&] { n = 1; return PassThruWriteMsgs(ch, &m, &n, 0); }},
        {"ReadMsgs", [&] {
             bus::raw_send(peer, "7E8#0102");
             n = 1;
             return PassThruReadMsgs(ch, &m, &n, 1000);
         }},
        {"Ioctl GET_CONFIG", [&] { return PassThruIoctl(ch, GET_CONFIG, nullptr, &list); }},
        {"Ioctl CLEAR_RX_BUFFER", [&] { return PassThruIoctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr); }},
        {"StartMsgFilter", [&] { return PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id); }},
        {"StopMsgFilter", [&] { return PassThruStopMsgFilter(ch, id); }},
        {"Connect", [&] { return PassThruConnect(1, ISO15765, 0, 250000, &ch2); }},
        {"Disconnect", [&] { return PassThruDisconnect(ch2); }},
        {"GetLastError", [&] { return PassThruGetLastError(text); }},
        {"Close", [&] { return PassThruClose(1); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), STATUS_NOERROR);
        EXPECT_EQ(last_error(), T_CHANNEL);
    }
    EXPECT_EQ(rate.Value, 500000u);
    EXPECT_STREQ(text, T_CHANNEL);
}

TEST_F(Device, LastErrorNullBufferKeepsText)
{
    prime_error();
    EXPECT_EQ(PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), T_CHANNEL);
}

// The longest text of the catalogue (104 bytes), stored on a real path: an ISO
// 15765 first frame from an identifier outside 0x7E8..0x7EF with no
// flow-control filter. J2534 applications pass 80 bytes: it comes out cut
// after its last whole character within 79 bytes, terminated, and nothing
// after the terminator is written.
TEST_F(Device, LongestTextIsCutAfterAWholeCharacter)
{
    open_device();
    j2534_ulong ch = 0;
    ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &ch), STATUS_NOERROR);
    bus::raw_send(peer, "123#100A010203040506");
    PASSTHRU_MSG m;
    j2534_ulong n = 1;
    EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 1000), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(n, 0u);

    char b[256];
    memset(b, CANARY, sizeof b);
    EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
    EXPECT_EQ(memcmp(b, T_NO_FC_DEST, sizeof T_NO_FC_DEST), 0) << std::string(b, strnlen(b, sizeof b));
    EXPECT_TRUE(all_canary(b + sizeof T_NO_FC_DEST, sizeof b - sizeof T_NO_FC_DEST)) << "written behind the NUL";
    EXPECT_TRUE(bus::raw_fenced(peer).empty()) << "no flow control may go out";
}

// The cut byte by byte: texts stored as the library stores its own, read
// into 80 bytes. What comes out is the longest prefix of at most 79 bytes
// that does not end inside a UTF-8 character, then NUL, and nothing after it.
TEST_F(Device, LastErrorIsCutAfterTheLastWholeCharacterIn79Bytes)
{
    const std::string YA = "\xD0\xAF", EURO = "\xE2\x82\xAC", SMILE = "\xF0\x9F\x98\x80";
    auto a = [](size_t n) { return std::string(n, 'a'); };
    std::string cyrillic;
    for (int i = 0; i < 100; i++)
        cyrillic += YA;
    const struct {
        const char *what;
        std::string stored;
        size_t out;  // bytes before the NUL
    } rows[] = {
        {"empty", "", 0},
        {"79 bytes: whole", a(79), 79},
        {"80 bytes", a(80), 79},
        {"255 bytes", a(255), 79},
        {"a 2-byte character ending at byte 79", a(77) + YA + "z", 79},
        {"a 2-byte character across byte 79", a(78) + YA, 78},
        {"a 3-byte character ending at byte 79", a(76) + EURO + "z", 79},
        {"a 3-byte character, two of its bytes within 79", a(77) + EURO, 77},
        {"a 3-byte character, one of its bytes within 79", a(78) + EURO, 78},
        {"a 4-byte character ending at byte 79", a(75) + SMILE + "z", 79},
        {"a 4-byte character, three of its bytes within 79", a(76) + SMILE, 76},
        {"a 4-byte character, one of its bytes within 79", a(78) + SMILE, 78},
        {"200 bytes of Cyrillic", cyrillic, 78},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_LT(r.stored.size(), sizeof g_error);
        memcpy(g_error, r.stored.c_str(), r.stored.size() + 1);
        char b[256];
        memset(b, CANARY, sizeof b);
        EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
        EXPECT_EQ(std::string(b, strnlen(b, sizeof b)), r.stored.substr(0, r.out));
        EXPECT_TRUE(all_canary(b + r.out + 1, sizeof b - r.out - 1)) << "written behind the NUL";
        EXPECT_EQ(last_error(), r.stored.substr(0, r.out)) << "a second read gives the same";
    }
}

// ---- open and close as a state machine ---------------------------------------

TEST_F(Device, OpenCloseStates)
{
    bus::Fd peer1(bus::raw_socket("vcan1"));
    ASSERT_GE(peer1, 0);
    int fds = bus::open_fds();
    j2534_ulong dev = 0, ch = 0;

    ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
    ASSERT_EQ(ch, 1u);

    const struct {
        const char *what;
        std::function<int()> call;
        int code;
        const char *text;  // after the call; nullptr: not looked at
    } steps[] = {
        {"open twice", [&] { return PassThruOpen("vcan1", &dev); }, ERR_DEVICE_IN_USE, T_IN_USE},
        {"the channel still sends on vcan0", [&] { return send_and_see(ch, peer); }, 0, T_IN_USE},
        {"a new channel still binds to vcan0", [&] {
             j2534_ulong c2 = 0;
             int r = PassThruConnect(1, CAN, 0, 500000, &c2);
             if (r == 0)
                 r = send_and_see(c2, peer);
             return r ? r : PassThruDisconnect(c2);
         }, 0, T_IN_USE},
        {"close with id 2", [&] { return PassThruClose(2); }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"the channel survives it", [&] { return send_and_see(ch, peer); }, 0, T_NOT_OPEN},
        {"close", [&] { return PassThruClose(1); }, STATUS_NOERROR, T_NOT_OPEN},
        {"every socket closed", [&] { return bus::open_fds() - fds; }, 0, nullptr},
        {"the channel is gone", [&] { return send_and_see(ch, peer); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"close twice", [&] { return PassThruClose(1); }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"version while closed", [&] {
             Versions v;
             return PassThruReadVersion(1, v.fw, v.dll, v.api);
         }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"connect while closed", [&] { return PassThruConnect(1, CAN, 0, 500000, &ch); }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"reopen on vcan1", [&] { return PassThruOpen("vcan1", &dev); }, STATUS_NOERROR, ""},
        {"channel 1 again", [&] {
             ch = 0;
             int r = PassThruConnect(1, CAN, 0, 500000, &ch);
             return r ? r : (int)ch - 1;
         }, 0, ""},
        {"and it sends on vcan1", [&] { return send_and_see(ch, peer1); }, 0, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.call(), s.code);
        if (s.text) {
            EXPECT_EQ(last_error(), s.text);
        }
    }
    EXPECT_TRUE(bus::raw_fenced(peer).empty()) << "vcan0 after the reopen on vcan1";
}

}  // namespace
