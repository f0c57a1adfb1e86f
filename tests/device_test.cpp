// The device: PassThruOpen, PassThruClose, PassThruReadVersion and the
// last-error text, on the test's own vcan0/vcan1 (bus::setup()), and how
// PassThruOpen finds the CAN interface when it is given no name.
//
// Each function tests its arguments in a fixed order and the first failing
// test decides code and text; the tables put a failing argument next to a
// failing device state so that a swapped order shows as a wrong code.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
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

using bus::prime_error;

// Compares as uint8_t because plain char may be signed, and a byte of 0x80 or more would then
// compare as a negative number and miss CANARY. With n of 0 the answer is true.
bool all_canary(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)p[i] != CANARY)
            return false;
    return true;
}

// Version buffers filled with CANARY before the call, so that a stray write shows even when the
// call was refused. The three sizes must stay equal, because expect_versions() measures the rest
// of each one with sizeof v.fw.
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
    // The byte counts include the NUL: "socketcan" is 9 characters and so 10 bytes, "talvo-j2534
    // 1.0" is 15 and so 16, "04.04" is 5 and so 6. A missing terminator therefore fails the
    // memcmp.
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
        // What follows the NUL must still be canary. For "socketcan" that is bytes 10 to 31, 22 in
        // all.
        EXPECT_TRUE(all_canary(w.buf + w.bytes, sizeof v.fw - w.bytes)) << "written behind the NUL of " << w.text;
    }
}

// Probes the device state; clobbers the last-error text when closed.
bool device_open()
{
    Versions v;
    // A closed device refuses id 1 and stores T_NOT_OPEN over the earlier text, so a test has to
    // look at last_error() before it asks this.
    return PassThruReadVersion(1, v.fw, v.dll, v.api) == STATUS_NOERROR;
}

// Fixture for tests that start with the device closed and open it themselves. The helpers build on
// each other: start_row() or open_device() first, then connect_can(), then send_and_see() with the
// channel it returned.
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
        // The result is ignored on purpose: closing a closed device is refused with an error code,
        // and that is as good a starting point as a successful close.
        PassThruClose(1);
        if (open)
            open_device();
        // Comes last because both calls above can change the text: a refused close stores
        // T_NOT_OPEN, and a successful open empties it.
        prime_error();
    }
    // Returns channel id 0 when the connect fails. The check is an EXPECT because gtest's ASSERT
    // macros return without a value and do not compile in a function that returns one.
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
        // Identifier 0x321 with data DE AD is what the peer must read back as "321#DEAD".
        PASSTHRU_MSG m = bus::msg(CAN, 0x321, {0xDE, 0xAD});
        j2534_ulong n = 1;
        int r = PassThruWriteMsgs(ch, &m, &n, 0);
        if (r)
            return r;
        can_frame f;
        // The && matters: f is uninitialised until raw_recv() has filled it, so frame_text() may
        // run only after a successful receive.
        return bus::raw_recv(sock, &f, 1000) && bus::frame_text(f) == "321#DEAD" ? 0 : -1;
    }
};

// ---- argument order --------------------------------------------------------

TEST_F(Device, OpenArgumentOrder)
{
    // The rows fix the order null id, then device state, then name or discovery. With the device
    // open and a null id, for instance, ERR_NULL_PARAMETER must win over ERR_DEVICE_IN_USE. The
    // last column shows that a refused open keeps the interface of an open device, and leaves the
    // name empty when the device was closed.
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
        // A refused open must leave the caller's id alone, so the filler 0xDEADBEEF has to
        // survive; success stores 1, the one device id there is.
        EXPECT_EQ(box.id, c.code == STATUS_NOERROR ? 1u : 0xDEADBEEFu);
        EXPECT_EQ(box.before, 0xA5A5A5A5u);
        EXPECT_EQ(box.after, 0x5A5A5A5Au);
        EXPECT_STREQ(g_ifname, c.ifname);
        // Asked last in the row, since the probe overwrites the text checked above when the device
        // is closed. A refused open must not close a device that was open.
        EXPECT_EQ(device_open(), c.open_before || c.code == STATUS_NOERROR);
    }
}

// Closing takes the device id 1 and nothing else. Each row with an open device also carries a
// connected channel, so the test sees whether the channel shares the fate of the device.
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
        // Closes what the previous row may have left open, so that the descriptor count below is
        // taken without a device or channel. The peer socket is already open and is part of that
        // count.
        PassThruClose(1);
        j2534_ulong ch = 0;
        int fds = bus::open_fds();
        if (c.open_before) {
            open_device();
            ch = connect_can();
        }
        // Must follow the open and connect, because a successful open empties the text. A
        // successful close is then recognised by the primed T_CHANNEL still being there.
        prime_error();
        EXPECT_EQ(PassThruClose(c.id), c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : T_CHANNEL);
        // The device survives when it was open and the close was refused, as with id 0, 2 or
        // 0xFFFFFFFF. In the two closed rows and after id 1 it must be closed.
        bool still_open = c.open_before && c.code != STATUS_NOERROR;
        EXPECT_EQ(device_open(), still_open);
        if (c.open_before) {
            // a refused close leaves the channel working; a close shuts its socket
            EXPECT_EQ(send_and_see(ch, peer), still_open ? 0 : ERR_INVALID_CHANNEL_ID);
            // A surviving channel accounts for exactly CHANNEL_FDS descriptors over the baseline;
            // after a real close the count is back at the baseline, so neither a leak nor a socket
            // closed too early goes unnoticed.
            EXPECT_EQ(bus::open_fds(), fds + (still_open ? bus::CHANNEL_FDS : 0));
        }
    }
}

TEST_F(Device, ReadVersionArgumentOrder)
{
    // A bad device id is reported even when the buffers are null as well, so the device test comes
    // first. The three null rows each leave out one buffer and give the other two, which shows
    // that all three pointers are tested before anything is written.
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
    // Walks through successful calls with an old text stored and expects it to be unchanged after
    // each. PassThruOpen is not among them, because a successful open empties the text.
    open_device();
    j2534_ulong ch = connect_can();
    // Stored after the open and the connect, since the open would have wiped it.
    prime_error();

    PASSTHRU_MSG m = bus::msg(CAN, 0x123, {1, 2, 3});
    PASSTHRU_MSG mask = bus::msg(CAN, 0x7FF, {}), pattern = bus::msg(CAN, 0x7E8, {});
    // Value starts at 0 and GET_CONFIG has to fill in the 500000 that connect_can() asked for; the
    // check after the loop shows that the call did its work and did not merely return success.
    SCONFIG rate = {DATA_RATE, 0};
    SCONFIG_LIST list = {1, &rate};
    // These are shared between the calls below: StartMsgFilter stores the id that StopMsgFilter
    // removes, and Connect stores the ch2 that Disconnect closes.
    j2534_ulong n = 0, id = 0, ch2 = 0;
    char text[256];
    Versions v;
    // Order matters. The lambdas capture by reference and use results of earlier rows, ReadMsgs
    // overwrites the message that WriteMsgs has sent, and Close comes last because the others need
    // the open device.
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
    // The GetLastError row filled this buffer while T_CHANNEL was stored, so the text must have
    // been delivered as well as kept.
    EXPECT_STREQ(text, T_CHANNEL);
}

TEST_F(Device, LastErrorNullBufferKeepsText)
{
    // A null buffer is refused with ERR_NULL_PARAMETER, but unlike the other refusals tested here
    // it stores no text of its own, so the earlier one can still be fetched with a proper buffer.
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
    // In ISO 15765 the bytes 10 0A announce a first frame of a 10-byte message. Six data bytes, 01
    // to 06, come with it, so the other four would have to be asked for with a flow-control frame.
    bus::raw_send(peer, "123#100A010203040506");
    PASSTHRU_MSG m;
    j2534_ulong n = 1;
    EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 1000), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(n, 0u);

    // Much larger than the 80 bytes an application passes, so that a write past the limit lands in
    // canary bytes and is seen instead of damaging the stack.
    char b[256];
    memset(b, CANARY, sizeof b);
    EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
    // sizeof counts the terminator too, so this one comparison checks both the text and its NUL.
    EXPECT_EQ(memcmp(b, T_NO_FC_DEST, sizeof T_NO_FC_DEST), 0) << std::string(b, strnlen(b, sizeof b));
    EXPECT_TRUE(all_canary(b + sizeof T_NO_FC_DEST, sizeof b - sizeof T_NO_FC_DEST)) << "written behind the NUL";
    EXPECT_TRUE(bus::raw_fenced(peer).empty()) << "no flow control may go out";
}

// The cut byte by byte: texts stored as the library stores its own, read
// into 80 bytes. What comes out is the longest prefix of at most 79 bytes
// that does not end inside a UTF-8 character, then NUL, and nothing after it.
TEST_F(Device, LastErrorIsCutAfterTheLastWholeCharacterIn79Bytes)
{
    // One character each of 2, 3 and 4 bytes in UTF-8. Written as escapes, their lengths do not
    // depend on the encoding of the source file.
    const std::string YA = "\xD0\xAF", EURO = "\xE2\x82\xAC", SMILE = "\xF0\x9F\x98\x80";
    auto a = [](size_t n) { return std::string(n, 'a'); };
    std::string cyrillic;
    for (int i = 0; i < 100; i++)
        cyrillic += YA;
    // Behind 77 letters a 3-byte character would end at byte 80, so it is dropped whole and 77
    // bytes remain; behind 76 it ends at byte 79 and stays. In the Cyrillic row byte 79 is the
    // first half of a character, so 78 bytes remain, which is 39 characters.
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
        // The text and its NUL must both fit into g_error, hence less than and not equal. This
        // guards the memcpy below, which copies size() + 1 bytes.
        ASSERT_LT(r.stored.size(), sizeof g_error);
        memcpy(g_error, r.stored.c_str(), r.stored.size() + 1);
        char b[256];
        memset(b, CANARY, sizeof b);
        EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
        EXPECT_EQ(std::string(b, strnlen(b, sizeof b)), r.stored.substr(0, r.out));
        // The check starts one byte after the NUL. With 78 bytes of output, the NUL is at index 78
        // and the canary must run from index 79 to 255.
        EXPECT_TRUE(all_canary(b + r.out + 1, sizeof b - r.out - 1)) << "written behind the NUL";
        EXPECT_EQ(last_error(), r.stored.substr(0, r.out)) << "a second read gives the same";
    }
}

// ---- open and close as a state machine ---------------------------------------

TEST_F(Device, OpenCloseStates)
{
    // A second listener, on vcan1, tells on which interface a frame went out. It is opened before
    // the descriptors are counted, so it does not disturb the comparison after the close.
    bus::Fd peer1(bus::raw_socket("vcan1"));
    ASSERT_GE(peer1, 0);
    int fds = bus::open_fds();
    j2534_ulong dev = 0, ch = 0;

    ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
    ASSERT_EQ(ch, 1u);

    // One continuous sequence: each step starts from the state the steps before it left, so rows
    // cannot be reordered or removed alone. The text column follows suit. A successful step leaves
    // the text of the last failure, until the reopen empties it.
    const struct {
        const char *what;
        std::function<int()> call;
        int code;
        const char *text;  // after the call; nullptr: not looked at
    } steps[] = {
        {"open twice", [&] { return PassThruOpen("vcan1", &dev); }, ERR_DEVICE_IN_USE, T_IN_USE},
        {"the channel still sends on vcan0", [&] { return send_and_see(ch, peer); }, 0, T_IN_USE},
        {"a new channel still binds to vcan0", [&] {
             // The refused open named vcan1. A channel connected afterwards must still reach the
             // peer on vcan0, which proves that the refused call did not change the interface used
             // by later connects.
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
             // Turns the channel id into a step result: 0 means the new channel got id 1, so
             // numbering starts again after a close.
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
    // The frames sent to vcan0 earlier were each taken off this socket by send_and_see(), so
    // anything still arriving here would have been sent to the old interface.
    EXPECT_TRUE(bus::raw_fenced(peer).empty()) << "vcan0 after the reopen on vcan1";
}

// ==== Finding the CAN interface: the first of type ARPHRD_CAN in /proc/net/dev ===============

using bus::last_error;

class Discovery : public bus::Test {};

// ---- real interfaces, one namespace per case ----------------------------------

struct Outcome {
    // The record travels through a pipe as raw bytes from child to parent. Its members must
    // therefore stay plain arrays and integers; a std::string or a pointer would refer to the
    // child's memory.
    char setup_error[128];  // non-empty: the namespace could not be built
    int open_code;
    char open_text[256];
    char ifname[16];
    int leaked_fds;
    int connect_code;
    char connect_text[256];
};

// Runs in the child: its own network and mount namespace, the interfaces
// created in order ("name:kind"), then open and, when that worked, connect.
void run_case(const std::vector<const char *> &ifs, const char *name, Outcome *o)
{
    // new_namespace() gives the name of the step that failed, or null on success. errno is read at
    // once, before another call can change it.
    if (const char *step = bus::new_namespace()) {
        snprintf(o->setup_error, sizeof o->setup_error, "%s: %s", step, strerror(errno));
        return;
    }
    // Starting with "true" lets each interface be appended with "&&" and keeps the command valid
    // when there are none. For "c1:vcan" it becomes "true && ip link add dev c1 type vcan", and
    // the first failing step fails the whole.
    std::string cmd = "true";
    for (const char *i : ifs) {
        std::string s(i);
        size_t colon = s.find(':');
        cmd += " && ip link add dev " + s.substr(0, colon) + " type " + s.substr(colon + 1);
    }
    if (bus::sh("%s", cmd.c_str()) != 0) {
        // Cut to 100 characters to fit: with the 8 of "failed: " and the NUL that makes 109 of the
        // 128 bytes.
        snprintf(o->setup_error, sizeof o->setup_error, "failed: %.100s", cmd.c_str());
        return;
    }
    j2534_ulong id = 0, ch = 0;
    int fds = bus::open_fds();
    o->open_code = PassThruOpen(name, &id);
    // Counted before the connect, whose sockets would hide a leak. The expected difference is 0
    // even after a successful open, so the open itself may not hold a descriptor.
    o->leaked_fds = bus::open_fds() - fds;
    snprintf(o->open_text, sizeof o->open_text, "%s", last_error().c_str());
    snprintf(o->ifname, sizeof o->ifname, "%s", g_ifname);
    // Stands for "no connect was tried" and stays when the open fails, so the table can tell that
    // apart from a connect that succeeded with 0.
    o->connect_code = -1;
    if (o->open_code == STATUS_NOERROR) {
        o->connect_code = PassThruConnect(1, CAN, 0, 500000, &ch);
        snprintf(o->connect_text, sizeof o->connect_text, "%s", last_error().c_str());
        PassThruClose(1);
    }
}

// Runs the case in a forked child, so the new namespace and the library state it changes end with
// that child and the next case starts from the parent's own. Trouble on the way is reported in
// setup_error, which the caller must check before the other fields.
Outcome in_namespace(const std::vector<const char *> &ifs, const char *name)
{
    Outcome o;
    // Zeroing makes each text an empty string and setup_error "no error" until something is
    // stored, which is also what connect_text must be when no connect takes place.
    memset(&o, 0, sizeof o);
    int p[2];
    if (pipe(p) != 0) {
        snprintf(o.setup_error, sizeof o.setup_error, "pipe: %s", strerror(errno));
        return o;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        run_case(ifs, name, &o);
        ssize_t w = write(p[1], &o, sizeof o);
        // _exit() leaves without running exit handlers or returning into gtest, which would
        // otherwise carry on with the remaining tests in the child.
        _exit(w == (ssize_t)sizeof o ? 0 : 1);
    }
    // While the parent held its own write end, a child that died early would never produce an end
    // of file, and the read below would wait forever.
    close(p[1]);
    size_t got = 0;
    // A pipe may deliver the record in pieces, so reading goes on until it is complete, or until
    // end of file or an error. If fork failed there is nobody to write, and the loop is skipped.
    while (pid > 0 && got < sizeof o) {
        ssize_t r = read(p[0], (char *)&o + got, sizeof o - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(p[0]);
    int status = 0;
    // Testing pid first keeps waitpid() from being called with -1, which would wait for any child.
    // A child that crashed, exited non-zero or delivered an incomplete record replaces whatever
    // setup_error held.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        got != sizeof o)
        snprintf(o.setup_error, sizeof o.setup_error, "the case's child died (status %#x, %zu bytes)", status,
                 got);
    return o;
}

TEST_F(Discovery, RealInterfaces)
{
    // 15 characters is the longest name Linux allows: the 16 bytes of an interface name include
    // the NUL.
    const char *const N15 = "abcdefghijklmno";
    // Discovery looks at the type, but a given name only has to exist: "d0" and "lo" open
    // successfully, and the connect then fails with T_BIND because they are not CAN. The "zc" and
    // "ac" row shows that the first interface listed wins, not the first in the alphabet.
    const struct {
        const char *what;
        std::vector<const char *> ifs;  // created in this order, after lo
        const char *name;               // given to PassThruOpen
        int code;
        const char *text;               // nullptr: success, text empty
        const char *ifname;
        int connect_code;               // -1: open failed, no connect
        const char *connect_text;
    } cases[] = {
        {"vcan behind a dummy", {"d0:dummy", "c1:vcan", "c2:vcan"}, nullptr, 0, nullptr, "c1", 0, ""},
        {"listing order, not name order", {"zc:vcan", "d0:dummy", "ac:vcan"}, nullptr, 0, nullptr, "zc", 0, ""},
        {"between dummies", {"d0:dummy", "d1:dummy", "c9:vcan", "d2:dummy"}, nullptr, 0, nullptr, "c9", 0, ""},
        {"empty name runs discovery", {"d0:dummy", "c1:vcan"}, "", 0, nullptr, "c1", 0, ""},
        {"15-character name found whole", {"d0:dummy", "abcdefghijklmno:vcan"}, nullptr, 0, nullptr, N15, 0, ""},
        {"dummies only", {"d0:dummy", "d1:dummy"}, nullptr, ERR_DEVICE_NOT_CONNECTED, T_NO_CAN_IF, "", -1, ""},
        {"loopback only", {}, nullptr, ERR_DEVICE_NOT_CONNECTED, T_NO_CAN_IF, "", -1, ""},
        {"named non-CAN interface", {"c1:vcan", "d0:dummy"}, "d0", 0, nullptr, "d0", ERR_DEVICE_NOT_CONNECTED,
         T_BIND},
        {"named loopback", {"c1:vcan"}, "lo", 0, nullptr, "lo", ERR_DEVICE_NOT_CONNECTED, T_BIND},
        {"named CAN behind another", {"c1:vcan", "c2:vcan"}, "c2", 0, nullptr, "c2", 0, ""},
        {"15-character name", {"abcdefghijklmno:vcan"}, N15, 0, nullptr, N15, 0, ""},
        // its first 15 characters name an interface that exists
        {"16-character name", {"abcdefghijklmno:vcan"}, "abcdefghijklmnop", ERR_DEVICE_NOT_CONNECTED, T_NO_IF,
         "", -1, ""},
        {"name from another namespace", {"c1:vcan"}, "vcan0", ERR_DEVICE_NOT_CONNECTED, T_NO_IF, "", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = in_namespace(c.ifs, c.name);
        // Ends the test when the case could not be set up, since the other fields would then say
        // nothing about the library.
        ASSERT_STREQ(o.setup_error, "");
        EXPECT_EQ(o.open_code, c.code);
        EXPECT_STREQ(o.open_text, c.text ? c.text : "");
        EXPECT_STREQ(o.ifname, c.ifname);
        EXPECT_EQ(o.leaked_fds, 0) << "discovery left files open";
        EXPECT_EQ(o.connect_code, c.connect_code);
        EXPECT_STREQ(o.connect_text, c.connect_text);
    }
}

// ---- listings no kernel writes, through the fopen seam --------------------------

const char HEADER[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";
// Sixteen counters, eight for receive and eight for transmit, matching the columns of HEADER, and
// the newline that ends the entry.
const char STATS[] = "       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n";

// Adds no padding of its own. Leading blanks are part of what the rows test, so they go into name.
std::string line(const std::string &name) { return name + ":" + STATS; }

// One made-up system: what the listing and the type files contain, and what discovery must make of
// it. Names in types are matched exactly, so a name that was trimmed or cut by mistake finds a
// different entry, or none.
struct Listing {
    const char *what;
    bool listing_opens;
    std::string listing;
    std::map<std::string, const char *> types;  // name -> content of its type file; absent: cannot be opened
    std::vector<std::string> looked_up;         // type files opened, in order
    int code;
    const char *text;                           // nullptr: success
    const char *ifname;
};

// The fopen hook receives just a path and a mode, so the current row reaches it through this
// pointer. It must be set before the hook is installed.
const Listing *g_row;

std::vector<std::string> g_looked;

// Hands out content as a readable stream. The rewind is needed because writing leaves the position
// at the end, where a reader would find nothing. If tmpfile() fails, the null goes to the caller
// like a failed fopen.
FILE *stream_of(const std::string &content)
{
    FILE *f = tmpfile();  // a real descriptor, so one never closed shows
    if (f) {
        fputs(content.c_str(), f);
        rewind(f);
    }
    return f;
}

// Takes the place of fopen during discovery: it answers for the listing and the type files from
// the current row and records which types were asked for. Any other path fails the test.
FILE *crafted_fopen(const char *path, const char *mode)
{
    EXPECT_STREQ(mode, "r") << path;
    const std::string p(path), pre = "/sys/class/net/", post = "/type";
    if (p == "/proc/net/dev") {
        if (!g_row->listing_opens) {
            errno = ENOENT;
            return nullptr;
        }
        return stream_of(g_row->listing);
    }
    // The length test keeps prefix and suffix from sharing characters: "/sys/class/net/type" has
    // 19, starts with one and ends with the other, but contains no name. It also keeps the
    // subtractions from wrapping below zero.
    if (p.size() >= pre.size() + post.size() && p.compare(0, pre.size(), pre) == 0 &&
        p.compare(p.size() - post.size(), post.size(), post) == 0) {
        // For "/sys/class/net/vcan1/type" that is 25 - 15 - 5 = 5 characters from position 15,
        // "vcan1".
        std::string name = p.substr(pre.size(), p.size() - pre.size() - post.size());
        // Recorded before the lookup, so that a type file that cannot be opened still counts as
        // looked up.
        g_looked.push_back(name);
        auto t = g_row->types.find(name);
        if (t == g_row->types.end()) {
            errno = ENOENT;
            return nullptr;
        }
        return stream_of(t->second);
    }
    ADD_FAILURE() << "discovery opened " << path;
    // The test has failed by now; going to the real fopen avoids this hook and lets the call
    // finish normally.
    return __real_fopen(path, mode);
}

TEST_F(Discovery, CraftedListings)
{
    // vcan0 and vcan1 exist in the test's namespace; other names do not.
    const std::string H = HEADER;
    // The third-last columns of types often hold a trap. "vcan1" plus eleven x is 16 characters,
    // and its 15-character cut is listed as CAN, so cutting would show in looked_up. "28" and
    // "2800" must not pass for 280, while "0280" must, so the number is read as decimal and not as
    // octal. The abcdefghijklmno row passes the type test but fails to open, as no such interface
    // exists.
    const Listing cases[] = {
        {"leading spaces are not part of the name", true, H + line("    lo") + line("  vcan1"),
         {{"lo", "772\n"}, {"vcan1", "280\n"}}, {"lo", "vcan1"}, 0, nullptr, "vcan1"},
        {"the first of two CAN interfaces", true, H + line("vcan1") + line("vcan0"),
         {{"vcan1", "280\n"}, {"vcan0", "280\n"}}, {"vcan1"}, 0, nullptr, "vcan1"},
        {"16 characters pass the line over, uncut", true, H + line("vcan1xxxxxxxxxxx") + line("vcan0"),
         {{"vcan1xxxxxxxxxx", "280\n"}, {"vcan1", "280\n"}, {"vcan0", "280\n"}}, {"vcan0"}, 0, nullptr, "vcan0"},
        {"40 characters too", true, H + line("  " + std::string(40, 'v')) + line("vcan0"),
         {{"vcan0", "280\n"}}, {"vcan0"}, 0, nullptr, "vcan0"},
        {"15 characters are a name", true, H + line("abcdefghijklmno"),
         {{"abcdefghijklmno", "280\n"}}, {"abcdefghijklmno"}, ERR_DEVICE_NOT_CONNECTED, T_NO_IF, ""},
        // however the line is read, its name is the one it carries
        {"a line of over 400 characters", true, H + line(std::string(300, ' ') + "vcan1"),
         {{"vcan1", "280\n"}}, {"vcan1"}, 0, nullptr, "vcan1"},
        {"a tab is not skipped", true, H + line("\tvcan1") + line("vcan0"),
         {{"vcan1", "280\n"}, {"vcan0", "280\n"}}, {"\tvcan1", "vcan0"}, 0, nullptr, "vcan0"},
        {"trailing space stays in the name", true, H + line("vcan1 ") + line("vcan0"),
         {{"vcan1", "280\n"}, {"vcan0", "280\n"}}, {"vcan1 ", "vcan0"}, 0, nullptr, "vcan0"},
        {"no name before the colon", true, H + line("") + line("      ") + "no colon here\n" + line("vcan1"),
         {{"", "280\n"}, {"vcan1", "280\n"}}, {"vcan1"}, 0, nullptr, "vcan1"},
        {"type file missing", true, H + line("vcan1") + line("vcan0"),
         {{"vcan0", "280\n"}}, {"vcan1", "vcan0"}, 0, nullptr, "vcan0"},
        {"type file empty", true, H + line("vcan1") + line("vcan0"),
         {{"vcan1", ""}, {"vcan0", "280\n"}}, {"vcan1", "vcan0"}, 0, nullptr, "vcan0"},
        {"type as a decimal number", true, H + line("lo") + line("vcan1") + line("vcan0"),
         {{"lo", "28\n"}, {"vcan1", "2800\n"}, {"vcan0", "0280\n"}}, {"lo", "vcan1", "vcan0"}, 0, nullptr, "vcan0"},
        {"type with leading blanks, no newline", true, H + line("vcan1"),
         {{"vcan1", "  280"}}, {"vcan1"}, 0, nullptr, "vcan1"},
        {"no interface of type 280", true, H + line("lo") + line("vcan0"),
         {{"lo", "772\n"}, {"vcan0", "1\n"}}, {"lo", "vcan0"}, ERR_DEVICE_NOT_CONNECTED, T_NO_CAN_IF, ""},
        {"empty listing", true, "", {}, {}, ERR_DEVICE_NOT_CONNECTED, T_NO_CAN_IF, ""},
        {"listing cannot be opened", false, "", {{"vcan0", "280\n"}}, {}, ERR_DEVICE_NOT_CONNECTED, T_NO_CAN_IF, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_row = &c;
        g_looked.clear();
        int fds = bus::open_fds();
        // The hook is active for the open alone. The code is kept in a variable so that reset()
        // runs before the checks, and the descriptor count and gtest use the real fopen again.
        seam::fopen_hook = crafted_fopen;
        j2534_ulong id = 0;
        int code = PassThruOpen(nullptr, &id);
        seam::reset();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : "");
        EXPECT_STREQ(g_ifname, c.ifname);
        EXPECT_EQ(g_looked, c.looked_up);
        EXPECT_EQ(bus::open_fds(), fds) << "discovery left files open";
        // Needed after rows that opened the device, or the next open would be refused with
        // ERR_DEVICE_IN_USE. After the other rows it is refused, which does no harm.
        PassThruClose(1);
    }
}

}  // namespace
