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
        UnitOptions o;
        o.strict = r.pad;
        Fd unit(unit_socket(wire_id(r.req), wire_id(r.resp), o));
        ASSERT_GE(unit, 0) << strerror(errno);
        Bytes heard;
        std::thread ecu([&] {
            if (unit_recv(unit, &heard, 3000) && heard == REQUEST)
                unit_send(unit, answer);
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

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;  // its stdin and stdout, when asked for
};

// Runs argv under timeout(1), so a stuck tool cannot stall the test.
Child spawn(std::vector<std::string> argv, bool with_stdin, bool with_stdout)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((with_stdin && pipe(in) < 0) || (with_stdout && pipe(out) < 0))
        return {};
    argv.insert(argv.begin(), {"timeout", "10"});
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        if (with_stdin)
            dup2(in[0], 0);
        if (with_stdout)
            dup2(out[1], 1);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);  // the pipes' other ends above all: stdin must reach EOF
        std::vector<char *> av;
        for (std::string &a : argv)
            av.push_back(&a[0]);
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    if (with_stdin) {
        close(in[0]);
        c.in = in[1];
    }
    if (with_stdout) {
        close(out[1]);
        c.out = out[0];
    }
    return c;
}

int wait_child(Child &c)
{
    if (c.in >= 0)
        close(c.in);
    if (c.out >= 0)
        close(c.out);
    int st = 0;
    if (c.pid > 0 && waitpid(c.pid, &st, 0) == c.pid && WIFEXITED(st))
        return WEXITSTATUS(st);
    return -1;
}

std::string hex_text(const Bytes &p)
{
    std::string s;
    char b[4];
    for (uint8_t x : p) {
        snprintf(b, sizeof b, "%02X ", x);
        s += b;
    }
    return s + "\n";
}

Bytes parse_hex(const std::string &s)
{
    Bytes p;
    const char *c = s.c_str();
    for (char *end;; c = end) {
        unsigned long v = strtoul(c, &end, 16);
        if (end == c)
            return p;
        p.push_back((uint8_t)v);
    }
}

// An ISO-TP socket in another process has bound its receive identifier:
// /proc/net/can/rcvlist_sff lists it (rcvlist_all holds only catch-all receivers).
bool wait_isotp_bound(canid_t rx, int timeout_ms)
{
    char id[16];
    snprintf(id, sizeof id, " %03x ", rx);
    for (long long end = bus::mono_ms() + timeout_ms; bus::mono_ms() < end; usleep(5000)) {
        FILE *f = fopen("/proc/net/can/rcvlist_sff", "r");
        if (!f)
            continue;
        char line[256];
        bool found = false;
        while (fgets(line, sizeof line, f))
            found |= strstr(line, id) && strstr(line, " isotp\n");
        fclose(f);
        if (found)
            return true;
    }
    return false;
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
        Child c = spawn(argv, false, true);
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(wait_isotp_bound(0x7E0, 5000)) << "isotprecv did not start";

        Bytes p = payload(4095, 0x5C);
        EXPECT_EQ(lib.write(bus::msg(ISO15765, 0x7E0, p, r.pad ? ISO15765_FRAME_PAD : 0)), STATUS_NOERROR)
            << last_error();
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
            out.append(buf, (size_t)n);
        EXPECT_EQ(wait_child(c), 0);
        EXPECT_TRUE(parse_hex(out) == p) << "isotprecv printed " << out.size() << " characters";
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
        Child c = spawn(argv, true, false);
        ASSERT_GT(c.pid, 0);
        Bytes p = payload(4095, 0xC5);
        std::string text = hex_text(p);
        EXPECT_EQ(write(c.in, text.data(), text.size()), (ssize_t)text.size());
        close(c.in);
        c.in = -1;

        std::vector<PASSTHRU_MSG> rec;
        uint32_t count = 0;
        EXPECT_EQ(lib.read(rec, 1, 5000, &count), STATUS_NOERROR) << last_error();
        EXPECT_EQ(wait_child(c), 0) << "isotpsend did not complete its transfer";
        ASSERT_EQ(count, 1u);
        expect_record(rec[0], 0x7E8, p);
    }
}

}  // namespace
