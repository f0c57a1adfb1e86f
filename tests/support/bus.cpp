#include "bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include <gtest/gtest.h>

#include "seam.h"

namespace bus {

static int g_state;  // 0 not yet, 1 isolated, 2 shared interface
static std::string g_if = "vcan0";

int sh(const char *fmt, ...)
{
    char cmd[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    int r = system(cmd);
    return WIFEXITED(r) ? WEXITSTATUS(r) : 128;
}

static void watch(const char *name);

bool setup()
{
    if (g_state)
        return g_state == 1;
    g_state = 2;
    if (const char *e = getenv("TALVO_TEST_IF"))
        g_if = e;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
        // sysfs shows the devices of the namespace that mounts it
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        umount2("/sys", MNT_DETACH);
        mount("sysfs", "/sys", "sysfs", 0, nullptr);
        sh("ip link set lo up");
        if (add_vcan("vcan0 vcan1")) {
            g_state = 1;
            g_if = "vcan0";
            watch("vcan0");  // before any test counts descriptors
            watch("vcan1");
        }
    }
    return g_state == 1;
}

bool isolated() { return setup(); }

bool add_vcan(const char *names)
{
    return sh("%s/tests/vm/vcan-up %s", TALVO_SOURCE_DIR, names) == 0;
}

const char *ifname()
{
    setup();
    return g_if.c_str();
}

int raw_socket(const char *name, bool nonblock)
{
    setup();
    int s = socket(PF_CAN, SOCK_RAW | (nonblock ? SOCK_NONBLOCK : 0), CAN_RAW);
    if (s < 0)
        return -1;
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = (int)if_nametoindex(name ? name : ifname());
    if (bind(s, (sockaddr *)&a, sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

bool raw_recv(int s, can_frame *f, int timeout_ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    return read(s, f, sizeof *f) == (ssize_t)sizeof *f;
}

// One private receiver per interface (and thread) that raw_send() watches for
// the frame it wrote. The test bus hands every frame to one CPU's backlog
// (tests/vm/vcan-up), so a write returns before the other sockets have the
// frame; this one is served in the same pass as all of them.
static int witness(int ifindex)
{
    thread_local std::vector<std::pair<int, int>> w;  // ifindex, socket
    for (const auto &e : w)
        if (e.first == ifindex)
            return e.second;
    int s = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = ifindex;
    // no filter: it hears nothing and stands in no receiver list between sends
    if (s >= 0 && (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0 ||
                   bind(s, (sockaddr *)&a, sizeof a) < 0)) {
        close(s);
        s = -1;
    }
    w.push_back({ifindex, s});
    return s;
}

static void watch(const char *name)
{
    if (unsigned i = if_nametoindex(name))
        witness((int)i);
}

void raw_send(int s, const can_frame &f)
{
    sockaddr_can a{};
    socklen_t alen = sizeof a;
    int w = getsockname(s, (sockaddr *)&a, &alen) == 0 && a.can_ifindex ? witness(a.can_ifindex) : -1;
    if (w >= 0) {  // hears this identifier only, and nothing from before this write
        can_filter only = {f.can_id, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK};
        setsockopt(w, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only);
        can_frame old;
        while (recv(w, &old, sizeof old, 0) > 0) {
        }
    }
    ssize_t n = write(s, &f, sizeof f);
    int e = errno;
    if (w >= 0 && n != (ssize_t)sizeof f)
        setsockopt(w, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);
    ASSERT_EQ(n, (ssize_t)sizeof f) << strerror(e);
    if (w < 0)
        return;
    // recv and the real poll: a test's armed read or poll seam is not for us
    long long end = mono_ms() + 2000;
    can_frame seen;
    bool arrived = false;
    do {
        long long left = end - mono_ms();
        pollfd p{w, POLLIN, 0};
        arrived = __real_poll(&p, 1, left > 0 ? (int)left : 0) > 0 &&
                  recv(w, &seen, sizeof seen, 0) == (ssize_t)sizeof seen && seen.can_id == f.can_id &&
                  seen.can_dlc == f.can_dlc && memcmp(seen.data, f.data, f.can_dlc < 8 ? f.can_dlc : 8) == 0;
    } while (!arrived && mono_ms() < end);
    setsockopt(w, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);
    EXPECT_TRUE(arrived) << "frame " << frame_text(f) << " written but never received on the bus";
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

can_frame frame(const char *text)
{
    can_frame f{};
    const char *hash = strchr(text, '#');
    if (!hash)
        return f;
    size_t idlen = (size_t)(hash - text);
    f.can_id = (canid_t)strtoul(std::string(text, idlen).c_str(), nullptr, 16);
    if (idlen == 8)
        f.can_id |= CAN_EFF_FLAG;
    const char *p = hash + 1;
    if (*p == 'R') {
        f.can_id |= CAN_RTR_FLAG;
        return f;
    }
    while (p[0] && p[1] && f.can_dlc < 8) {
        if (*p == '.') {
            p++;
            continue;
        }
        f.data[f.can_dlc++] = (uint8_t)(hexval(p[0]) << 4 | hexval(p[1]));
        p += 2;
    }
    return f;
}

void raw_send(int s, const char *text) { raw_send(s, frame(text)); }

std::vector<can_frame> raw_collect(int s, int quiet_ms)
{
    std::vector<can_frame> out;
    can_frame f;
    while (raw_recv(s, &f, quiet_ms))
        out.push_back(f);
    return out;
}

std::string frame_text(const can_frame &f)
{
    char b[64];
    int n = (f.can_id & CAN_EFF_FLAG) ? snprintf(b, sizeof b, "%08X#", f.can_id & CAN_EFF_MASK)
                                      : snprintf(b, sizeof b, "%03X#", f.can_id & CAN_SFF_MASK);
    if (f.can_id & CAN_RTR_FLAG)
        return std::string(b, (size_t)n) + "R";
    for (int i = 0; i < f.can_dlc && i < 8; i++)
        n += snprintf(b + n, sizeof b - (size_t)n, "%02X", f.data[i]);
    return std::string(b, (size_t)n);
}

PASSTHRU_MSG msg(uint32_t protocol, uint32_t id, const std::vector<uint8_t> &payload, uint32_t tx_flags)
{
    PASSTHRU_MSG m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = tx_flags;
    m.Data[0] = (uint8_t)(id >> 24);
    m.Data[1] = (uint8_t)(id >> 16);
    m.Data[2] = (uint8_t)(id >> 8);
    m.Data[3] = (uint8_t)id;
    size_t n = payload.size() < sizeof m.Data - 4 ? payload.size() : sizeof m.Data - 4;
    if (n)  // an empty vector's data() may be null, which memcpy must not get
        memcpy(m.Data + 4, payload.data(), n);
    m.DataSize = (uint32_t)(4 + payload.size());
    return m;
}

uint32_t msg_id(const PASSTHRU_MSG &m)
{
    return (uint32_t)m.Data[0] << 24 | (uint32_t)m.Data[1] << 16 | (uint32_t)m.Data[2] << 8 | m.Data[3];
}

std::string record_text(const PASSTHRU_MSG &m)
{
    char b[64];
    int n = snprintf(b, sizeof b, (m.TxFlags & CAN_29BIT_ID) ? "%08X#" : "%03X#", msg_id(m));
    for (uint32_t i = 4; i < m.DataSize && i < 12; i++)
        n += snprintf(b + n, sizeof b - (size_t)n, "%02X", m.Data[i]);
    return std::string(b, (size_t)n);
}

bool wait_rcvlist(const char *needle, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    do {
        // ISO-TP and filtered raw sockets register per identifier, the rest for all
        for (const char *list : {"/proc/net/can/rcvlist_all", "/proc/net/can/rcvlist_sff",
                                 "/proc/net/can/rcvlist_eff"}) {
            FILE *f = fopen(list, "r");
            if (!f)
                continue;
            char line[512];
            bool found = false;
            while (fgets(line, sizeof line, f))
                if (strstr(line, needle))
                    found = true;
            fclose(f);
            if (found)
                return true;
        }
        usleep(5000);
    } while (mono_ms() < end);
    return false;
}

std::string last_error()
{
    char b[256];
    memset(b, 0x5A, sizeof b);  // a missing terminator shows as garbage
    EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
    return std::string(b, strnlen(b, sizeof b));
}

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the directory stream itself
}

long long mono_ms()
{
    timespec ts;
    __real_clock_gettime(CLOCK_MONOTONIC, &ts);  // the test's own clock is never shifted
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void CanChannelTest::SetUp()
{
    ASSERT_TRUE(setup()) << "needs a private network namespace with vcan0 and vcan1";
    seam::reset();
    PassThruClose(1);
    j2534_ulong dev = 0;
    ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
    peer = raw_socket("vcan0");
    ASSERT_GE(peer, 0);
}

void CanChannelTest::TearDown()
{
    seam::reset();
    PassThruClose(1);
    if (peer >= 0)
        close(peer);
}

}  // namespace bus
