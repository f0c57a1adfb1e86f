// End to end over ISO 15765-2: a UDS request and its answer with a unit on
// the kernel's ISO-TP, and 4095-byte messages to and from can-utils'
// isotprecv and isotpsend, run as their own processes.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "tools_support.h"
#include "j2534.h"

using namespace isotp_test;

namespace {

using Bytes = std::vector<uint8_t>;

class IsoTpEndToEnd : public BusTest {};

// ReadDataByIdentifier F190 (VIN): a single-frame request, a 20-byte answer
// in a first frame and two consecutive frames, with the flow-control filter
// set the way J2534 applications set it.
TEST_F(IsoTpEndToEnd, ReadVinFromAUnit)
{
    const Bytes REQUEST = {0x22, 0xF1, 0x90};
    const std::string VIN = "WVWZZZ1KZAW000001";
    Bytes answer = {0x62, 0xF1, 0x90};
    for (char c : VIN)
        answer.push_back((uint8_t)c);

    struct Row {
        const char *name;
        uint32_t req, resp;
        bool pad;  // ISO15765_FRAME_PAD on request and flow control; the unit takes padded frames only
    } rows[] = {
        {"11-bit", 0x7E0, 0x7E8, false},
        {"11-bit, a unit that takes padded frames only", 0x7E0, 0x7E8, true},
        {"29-bit", 0x18DA10F1, 0x18DAF110, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        uint32_t pad = r.pad ? ISO15765_FRAME_PAD : 0;
        lib.flow_control(r.resp, r.req, pad);
        kisotp::Options o;
        o.strict = r.pad;
        Fd unit(kisotp::open(wire_id(r.req), wire_id(r.resp), o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Bytes heard;
        std::thread ecu([&] {
            if (kisotp::recv(unit, &heard, 3000) && heard == REQUEST)
                kisotp::send(unit, answer);
        });

        EXPECT_EQ(lib.write(bus::msg(ISO15765, r.req, REQUEST, pad)), STATUS_NOERROR) << last_error();
        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 3000, &count), STATUS_NOERROR) << last_error();
        ecu.join();
        EXPECT_EQ(heard, REQUEST) << "what the unit received";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], r.resp, answer);
    }
}

// ---- can-utils ---------------------------------------------------------------

// An ISO-TP socket in another process has bound its receive identifier:
// the kernel's receiver lists hold a line for it.
bool wait_isotp_bound(canid_t rx, int timeout_ms)
{
    char id[16];
    snprintf(id, sizeof id, " %03x ", rx);
    return bus::wait_rcvlist(
        [&](const std::vector<std::string> &lines) {
            for (const std::string &line : lines)
                if (line.find(id) != std::string::npos && line.find(" isotp\n") != std::string::npos)
                    return true;
            return false;
        },
        timeout_ms);
}

struct ToolRow {
    const char *name;
    std::vector<std::string> options;
    bool pad;  // the library pads: ISO15765_FRAME_PAD on the message, or on the flow control
};

const ToolRow TOOL_ROWS[] = {
    {"plain", {}, false},
    // pads its own frames with 0xAA, takes only frames padded with 0x00
    {"padding checked", {"-p", "AA:00", "-P", "a"}, true},
};

TEST_F(IsoTpEndToEnd, LibraryToIsotprecv)
{
    for (const ToolRow &r : TOOL_ROWS) {
        SCOPED_TRACE(r.name);
        Lib lib;
        std::vector<std::string> argv = {"isotprecv", "-s", "7e8", "-d", "7e0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        argv.push_back(bus::ifname());
        tools::Proc c;
        ASSERT_TRUE(c.start(argv));
        ASSERT_TRUE(wait_isotp_bound(0x7E0, 5000)) << "isotprecv did not start";

        Bytes p = payload(4095, 0x5C);
        EXPECT_EQ(lib.write(bus::msg(ISO15765, 0x7E0, p, r.pad ? ISO15765_FRAME_PAD : 0)), STATUS_NOERROR)
            << last_error();
        EXPECT_EQ(c.wait(10000), 0);
        Bytes got;
        EXPECT_TRUE(parse_hex(c.out.c_str(), &got) && got == p) << "isotprecv printed " << c.out.size()
                                                                << " characters";
    }
}

TEST_F(IsoTpEndToEnd, IsotpsendToLibrary)
{
    signal(SIGPIPE, SIG_IGN);  // a tool that died shows in its exit status, not as the test's death
    for (const ToolRow &r : TOOL_ROWS) {
        SCOPED_TRACE(r.name);
        Lib lib;
        if (r.pad)
            lib.flow_control(0x7E8, 0x7E0, ISO15765_FRAME_PAD);
        std::vector<std::string> argv = {"isotpsend", "-s", "7e8", "-d", "7e0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        argv.push_back(bus::ifname());
        tools::Proc c;
        ASSERT_TRUE(c.start(argv, {}, true));
        Bytes p = payload(4095, 0xC5);
        EXPECT_TRUE(c.give_stdin(hex_string(p.data(), p.size()) + "\n"));

        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 5000, &count), STATUS_NOERROR) << last_error();
        EXPECT_EQ(c.wait(10000), 0) << "isotpsend did not complete its transfer";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, p);
    }
}

}  // namespace
