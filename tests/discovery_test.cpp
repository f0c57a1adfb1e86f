// Finding the CAN interface: PassThruOpen with no name takes the first
// interface of type ARPHRD_CAN (280) in the order of /proc/net/dev.
//
// Real interfaces first: each case runs in a child of its own, in a fresh
// network namespace (where /proc/net/dev lists lo and then exactly the
// interfaces the case creates, in creation order) with /sys mounted anew.
// Listing lines no kernel writes go through the fopen seam instead.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "j2534.h"
#include "seam.h"

namespace {

using bus::last_error;

// Runs PassThruOpen against interface lists from two sources and checks its code, its text, the
// chosen g_ifname and the descriptor count. For real interfaces, in_namespace forks a child,
// run_case builds the interfaces and makes the calls there, and a fixed-size Outcome comes back
// through a pipe for the parent to judge. For crafted listings, crafted_fopen answers from the row
// in g_row and records the type files asked for in g_looked. Both globals must be set up before
// the hook goes in, and the hook comes out before the results are checked.
class Discovery : public bus::Test {};

// ---- real interfaces, one namespace per case ----------------------------------

struct Outcome {
    // The struct crosses a pipe as raw bytes, so it holds arrays and integers only; a pointer or
    // std::string would mean nothing in the parent.
    char setup_error[128];  // non-empty: the namespace could not be built
    int open_code;
    char open_text[256];
    // 15 characters and the NUL, enough for the longest name in the cases.
    char ifname[16];
    int leaked_fds;
    int connect_code;
    char connect_text[256];
};

// Runs in the child: its own network and mount namespace, the interfaces
// created in order ("name:kind"), then open and, when that worked, connect.
void run_case(const std::vector<const char *> &ifs, const char *name, Outcome *o)
{
    // A null return means success; otherwise it names the step that failed, and errno must be read
    // before another call changes it.
    if (const char *step = bus::new_namespace()) {
        snprintf(o->setup_error, sizeof o->setup_error, "%s: %s", step, strerror(errno));
        return;
    }
    // Starting with "true" keeps the command valid for an empty list, as in "loopback only", and
    // lets each part begin with "&&", so the first failure stops the rest.
    std::string cmd = "true";
    for (const char *i : ifs) {
        // "d0:dummy" becomes " && ip link add dev d0 type dummy".
        std::string s(i);
        size_t colon = s.find(':');
        cmd += " && ip link add dev " + s.substr(0, colon) + " type " + s.substr(colon + 1);
    }
    if (bus::sh("%s", cmd.c_str()) != 0) {
        // The limit of 100 keeps a long command within the 128 bytes of setup_error.
        snprintf(o->setup_error, sizeof o->setup_error, "failed: %.100s", cmd.c_str());
        return;
    }
    j2534_ulong id = 0, ch = 0;
    int fds = bus::open_fds();
    o->open_code = PassThruOpen(name, &id);
    // Measured before the connect, whose channel would add descriptors of its own.
    o->leaked_fds = bus::open_fds() - fds;
    // Copied now because g_ifname and the text belong to the child's memory, and the calls below
    // may change them.
    snprintf(o->open_text, sizeof o->open_text, "%s", last_error().c_str());
    snprintf(o->ifname, sizeof o->ifname, "%s", g_ifname);
    // Marks "no connect tried"; it stays when the open failed.
    o->connect_code = -1;
    if (o->open_code == STATUS_NOERROR) {
        o->connect_code = PassThruConnect(1, CAN, 0, 500000, &ch);
        snprintf(o->connect_text, sizeof o->connect_text, "%s", last_error().c_str());
        PassThruClose(1);
    }
}

Outcome in_namespace(const std::vector<const char *> &ifs, const char *name)
{
    Outcome o;
    // All strings start empty, and an empty setup_error is what the parent takes as success.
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
        // _exit skips the exit handlers and buffers inherited from the test program. A gtest
        // failure recorded in the child would be lost, so results travel only in the Outcome.
        _exit(w == (ssize_t)sizeof o ? 0 : 1);
    }
    // Must happen before the read loop: while the parent holds a write end, a child that dies
    // early would never give end of file and the read would hang.
    close(p[1]);
    size_t got = 0;
    // A read from a pipe may return less than asked for, so the pieces are collected until the
    // struct is complete. A failed fork skips the loop.
    while (pid > 0 && got < sizeof o) {
        ssize_t r = read(p[0], (char *)&o + got, sizeof o - got);
        // 0 is end of file and a negative value an error; either leaves got short, which the check
        // below reports.
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(p[0]);
    int status = 0;
    // waitpid also reaps the child. The message replaces whatever part of the Outcome arrived, so
    // a crash is not taken for a result.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        got != sizeof o)
        snprintf(o.setup_error, sizeof o.setup_error, "the case's child died (status %#x, %zu bytes)", status,
                 got);
    return o;
}

TEST_F(Discovery, RealInterfaces)
{
    const char *const N15 = "abcdefghijklmno";
    // A given name is not tested for its type: "d0" and "lo" open with code 0, and only the
    // connect fails, with T_BIND. Without a name, the same dummies and loopback are passed over.
    // In "16-character name", cutting the name to 15 would open an interface that does exist.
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
        // Stops the whole test, since the other fields mean nothing when the interfaces were not
        // created.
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
// Sixteen zero counters, eight for each direction as in the header, with the newline that ends the
// line.
const char STATS[] = "       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n";

// Adds no padding, so leading blanks in a listing are exactly those the case puts into the name.
std::string line(const std::string &name) { return name + ":" + STATS; }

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

// The hook is a plain function without a context argument, so the current row reaches it through
// this global.
const Listing *g_row;
std::vector<std::string> g_looked;

FILE *stream_of(const std::string &content)
{
    FILE *f = tmpfile();  // a real descriptor, so one never closed shows
    if (f) {
        // Writing leaves the position at the end; without the rewind the reader would see an empty
        // file.
        fputs(content.c_str(), f);
        rewind(f);
    }
    return f;
}

FILE *crafted_fopen(const char *path, const char *mode)
{
    EXPECT_STREQ(mode, "r") << path;
    const std::string p(path), pre = "/sys/class/net/", post = "/type";
    if (p == "/proc/net/dev") {
        // Returns null with errno set, as a real failed fopen would.
        if (!g_row->listing_opens) {
            errno = ENOENT;
            return nullptr;
        }
        return stream_of(g_row->listing);
    }
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // going under zero. "/sys/class/net/vcan1/type" has 25 characters: 15 + 5 leave 5 for "vcan1".
    if (p.size() >= pre.size() + post.size() && p.compare(0, pre.size(), pre) == 0 &&
        p.compare(p.size() - post.size(), post.size(), post) == 0) {
        std::string name = p.substr(pre.size(), p.size() - pre.size() - post.size());
        // Recorded before the lookup, so a type file that cannot be opened still counts as asked
        // for.
        g_looked.push_back(name);
        auto t = g_row->types.find(name);
        if (t == g_row->types.end()) {
            errno = ENOENT;
            return nullptr;
        }
        return stream_of(t->second);
    }
    // A path outside the two known kinds fails the test but is still opened for real, so the run
    // can continue.
    ADD_FAILURE() << "discovery opened " << path;
    return __real_fopen(path, mode);
}

TEST_F(Discovery, CraftedListings)
{
    // vcan0 and vcan1 exist in the test's namespace; other names do not.
    const std::string H = HEADER;
    // looked_up shows how a line was read, not just who won. A 16-character name cut to 15 would
    // find a type file with 280 and appear there. "28" and "2800" catch a comparison by prefix,
    // and "0280" has to count as decimal 280. "15 characters are a name" passes discovery but ends
    // in T_NO_IF, because no such interface exists.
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
        // Taken before the hook is set; each stream_of result holds a real descriptor, so one left
        // open raises the later count.
        int fds = bus::open_fds();
        seam::fopen_hook = crafted_fopen;
        j2534_ulong id = 0;
        int code = PassThruOpen(nullptr, &id);
        // Taken out straight after the open, so the checks and the close below do not run through
        // the crafted files.
        seam::reset();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(last_error(), c.text ? c.text : "");
        EXPECT_STREQ(g_ifname, c.ifname);
        EXPECT_EQ(g_looked, c.looked_up);
        EXPECT_EQ(bus::open_fds(), fds) << "discovery left files open";
        // Closes the device for the next row, whose open would otherwise give ERR_DEVICE_IN_USE.
        // After a failed open it is refused, which does no harm.
        PassThruClose(1);
    }
}

}  // namespace
