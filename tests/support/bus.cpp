#include "bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include <gtest/gtest.h>

#include "seam.h"
#include "slcan.h"

namespace bus {

static int g_state;  // 0 not yet, 1 isolated, 2 not possible

// The command is cut at 1023 characters. A shell ended by a signal, or a system() that fails with
// -1, comes back as 128, so 0 only ever means that the command ran and succeeded.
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

// Under TALVO_TEST_BUS=slcan, vcan0 is the kernel's slcan driver on a
// simulated serial adapter, named as the tests know their bus. Otherwise
// add_vcan makes it a vcan; TALVO_TEST_BUS=echo wants one that echoes a
// frame to the local sockets as it transmits it, after the qdisc (IFF_ECHO),
// as most adapters' drivers do: the vcan module loaded with echo=1.
static bool add_bus_under_test()
{
    if (echo_bus()) {
        FILE *f = fopen("/sys/module/vcan/parameters/echo", "r");
        bool on = f && fgetc(f) == 'Y';
        if (f)
            fclose(f);
        if (!on)
            fprintf(stderr, "TALVO_TEST_BUS=echo: the vcan module is not loaded with echo=1\n");
        return on;
    }
    if (!on_slcan())
        return true;
    static Adapter adapter;
    std::string why = adapter.start("vcan0", FAR_SIDE);
    // as the README's page on a real adapter sets it: the kernel's ISO-TP
    // units and can-utils send a block as fast as the queue takes it, and
    // slcan's 10 frames lose the rest
    if (why.empty() && sh("ip link set vcan0 txqueuelen 1000") != 0)
        why = "cannot set the transmit queue's length";
    if (!why.empty())
        fprintf(stderr, "TALVO_TEST_BUS=slcan: %s\n", why.c_str());
    return why.empty();
}

// The mounts are made private before /sys is detached. With shared propagation the unmount and the
// fresh sysfs would reach the namespace the process came from. Sockets opened before the call stay
// in the old network namespace.
const char *new_namespace()
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return "unshare";
    // sysfs shows the devices of the namespace that mounts it
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    umount2("/sys", MNT_DETACH);
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return "mount /sys";
    return nullptr;
}

bool setup()
{
    if (g_state)
        return g_state == 1;
    g_state = 2;
    if (!new_namespace()) {
        sh("ip link set lo up");
        if (add_bus_under_test() && add_vcan("vcan0 vcan1")) {
            g_state = 1;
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
    return "vcan0";
}

int raw_socket(const char *name, bool nonblock)
{
    setup();
    int s = socket(PF_CAN, SOCK_RAW | (nonblock ? SOCK_NONBLOCK : 0), CAN_RAW);
    if (s < 0)
        return -1;
    // The socket's own name carries the interface index from here on; raw_send() reads it back
    // with getsockname() to find the matching witness.
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = (int)if_nametoindex(name ? name : ifname());
    if (bind(s, (sockaddr *)&a, sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// One frame, fences' markers included.
static bool recv_any(int s, can_frame *f, int timeout_ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    return read(s, f, sizeof *f) == (ssize_t)sizeof *f;
}

bool raw_recv(int s, can_frame *f, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    for (;;) {
        long long left = end - mono_ms();
        if (!recv_any(s, f, left > 0 ? (int)left : 0))
            return false;
        if (!is_fence(*f))  // an earlier fence's marker is for the fenced reads alone
            return true;
    }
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
    // A failure is stored as -1 as well, so that interface is not tried again on this thread and
    // raw_send() goes without the wait there.
    w.push_back({ifindex, s});
    return s;
}

static void watch(const char *name)
{
    if (unsigned i = if_nametoindex(name))
        witness((int)i);
}

// Works in four steps: open the witness's filter for this identifier, empty its queue, write, then
// read the witness until the same frame turns up. The filter is closed again on both the failing
// and the normal path, so the witness collects nothing between sends.
void raw_send(int s, const can_frame &f)
{
    sockaddr_can a{};
    socklen_t alen = sizeof a;
    // A socket bound to no particular interface has index 0 and gets no witness; the function then
    // returns straight after the write.
    int w = getsockname(s, (sockaddr *)&a, &alen) == 0 && a.can_ifindex ? witness(a.can_ifindex) : -1;
    if (w >= 0) {  // hears this identifier only, and nothing from before this write
        // The mask includes the EFF and RTR flags, so 11-bit 123 does not let through 29-bit
        // 00000123 or a remote frame with the same number.
        can_filter only = {f.can_id, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK};
        setsockopt(w, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only);
        can_frame old;
        while (recv(w, &old, sizeof old, 0) > 0) {
        }
    }
    ssize_t n = write(s, &f, sizeof f);
    // Kept because the setsockopt() below may overwrite errno before the assertion prints it.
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
        // The order matters: recv() runs only once poll() reports data, and seen is compared only
        // after a full frame was read. Another sender's frame with this identifier but other data
        // is dropped and the loop waits on for the rest of the 2 seconds. Data bytes beyond the
        // length code are not compared.
        arrived = __real_poll(&p, 1, left > 0 ? (int)left : 0) > 0 &&
                  recv(w, &seen, sizeof seen, 0) == (ssize_t)sizeof seen && seen.can_id == f.can_id &&
                  seen.can_dlc == f.can_dlc && memcmp(seen.data, f.data, f.can_dlc < 8 ? f.can_dlc : 8) == 0;
    } while (!arrived && mono_ms() < end);
    setsockopt(w, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);
    EXPECT_TRUE(arrived) << "frame " << frame_text(f) << " written but never received on the bus";
}

can_frame frame(const char *text)
{
    can_frame f;
    if (!parse_canframe(text, &f)) {
        ADD_FAILURE() << "'" << text << "' is no frame in cansend notation";
        // The test has failed by now but goes on, so the caller gets a defined frame: identifier
        // 0, no data.
        memset(&f, 0, sizeof f);
    }
    return f;
}

void raw_send(int s, const char *text) { raw_send(s, frame(text)); }

std::vector<can_frame> raw_collect(int s, int quiet_ms, int first_ms)
{
    std::vector<can_frame> out;
    can_frame f;
    if (raw_recv(s, &f, first_ms)) {
        out.push_back(f);
        for (const can_frame &g : raw_collect(s, quiet_ms))
            out.push_back(g);
    }
    return out;
}

// The quiet time starts anew with each frame. With quiet_ms 20, frames at 0, 15 and 30 ms are all
// collected and the call returns at about 50 ms; traffic with shorter gaps keeps it going without
// limit.
std::vector<can_frame> raw_collect(int s, int quiet_ms)
{
    std::vector<can_frame> out;
    can_frame f;
    while (raw_recv(s, &f, quiet_ms))
        out.push_back(f);
    return out;
}

can_frame fence()
{
    static std::atomic<uint32_t> seq{0};
    can_frame m = frame(MARKER);
    put_be(m.data + m.can_dlc, 4, ++seq);
    m.can_dlc += 4;
    Fd s(raw_socket());
    EXPECT_GE(s, 0) << strerror(errno);
    if (s >= 0)
        raw_send(s, m);
    return m;
}

void drained()
{
    if (!on_slcan())
        return;
    Fd far(raw_socket(FAR_SIDE));
    EXPECT_GE(far, 0) << strerror(errno);
    if (far < 0)
        return;
    can_frame m = fence(), f;
    long long end = mono_ms() + 10000;
    while (mono_ms() < end && recv_any(far, &f, (int)(end - mono_ms())))
        if (f.can_id == m.can_id && f.can_dlc == m.can_dlc && memcmp(f.data, m.data, m.can_dlc) == 0)
            return;
    ADD_FAILURE() << "the adapter did not carry a marker to " << FAR_SIDE << " within 10 s";
}

bool is_fence(const std::string &text)
{
    return text.size() > sizeof MARKER - 1 && text.compare(0, sizeof MARKER - 1, MARKER) == 0;
}
bool is_fence(const can_frame &f) { return is_fence(frame_text(f)); }

static bool same(const can_frame &a, const can_frame &b)
{
    return a.can_id == b.can_id && a.can_dlc == b.can_dlc && memcmp(a.data, b.data, a.can_dlc) == 0;
}

std::vector<can_frame> raw_fenced(int s, int timeout_ms)
{
    can_frame m = fence();
    std::vector<can_frame> out;
    can_frame f;
    while (recv_any(s, &f, timeout_ms)) {
        if (same(f, m))
            return out;
        if (!is_fence(f))
            out.push_back(f);
    }
    ADD_FAILURE() << "no marker within " << timeout_ms << " ms";
    return out;
}

std::vector<std::string> texts(const std::vector<can_frame> &frames)
{
    std::vector<std::string> out;
    for (const can_frame &f : frames)
        out.push_back(frame_text(f));
    return out;
}

std::vector<std::string> texts(const std::vector<Seen> &seen)
{
    std::vector<std::string> out;
    for (const Seen &e : seen)
        out.push_back(e.text());
    return out;
}

std::vector<std::string> texts(const std::vector<const char *> &v) { return {v.begin(), v.end()}; }

// Takes ownership of f. The old descriptor is closed first, so f must not be the one already held.
void Fd::reset(int f)
{
    if (fd >= 0)
        close(fd);
    fd = f;
}

// ---- The sniffer ---------------------------------------------------------------

static double timeval_ms(const timeval &tv) { return (double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3; }

bool recv_stamped(int s, Seen *e)
{
    // Leaves t_ms at 0 when the frame carries no timestamp, which keep_timestamps_on() tests for.
    memset(e, 0, sizeof *e);
    char ctl[CMSG_SPACE(sizeof(timeval))];
    iovec iov = {&e->f, sizeof e->f};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    // MSG_DONTWAIT keeps this from blocking on a blocking socket too, such as the Sniffer's.
    if (recvmsg(s, &mh, MSG_DONTWAIT) != (ssize_t)sizeof e->f)
        return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            timeval tv;
            memcpy(&tv, CMSG_DATA(c), sizeof tv);
            e->t_ms = timeval_ms(tv);
        }
    return true;
}

// The first socket that asks for SO_TIMESTAMP switches kernel receive
// timestamps on through a deferred work item; until it has run, frames are
// stamped when they are read, and the last socket to close switches them off
// again. One socket keeps them on for the whole process; its first use probes
// vcan1, away from the test's bus, until a frame carries its arrival time.
static void keep_timestamps_on()
{
    static int keeper = -1;
    if (keeper >= 0)
        return;
    keeper = raw_socket("vcan1", true);
    int probe = raw_socket("vcan1");
    int on = 1;
    setsockopt(keeper, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    // At most 200 rounds of 10 ms, so about 2 seconds if timestamps never come on.
    for (int i = 0; i < 200; i++) {
        can_frame f = frame("7FF#54");
        if (write(probe, &f, sizeof f) != (ssize_t)sizeof f)
            break;
        usleep(10000);
        Seen e;
        if (!recv_stamped(keeper, &e))
            continue;
        timeval now;
        gettimeofday(&now, nullptr);
        // A frame stamped only when read is about 0 ms old here, one stamped on arrival about 10
        // ms; 5 separates the two.
        if (e.t_ms > 0 && timeval_ms(now) - e.t_ms >= 5)
            break;  // stamped on arrival, 10 ms before this read
    }
    close(probe);
}

Sniffer::Sniffer(const char *ifname, const std::vector<can_filter> &filters)
{
    keep_timestamps_on();
    s_ = raw_socket(ifname);
    EXPECT_GE(s_, 0) << strerror(errno);
    // An empty list must not reach setsockopt(): a filter of length zero receives nothing, while a
    // socket left alone receives every frame.
    if (!filters.empty())
        setsockopt(s_, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(), (socklen_t)(filters.size() * sizeof(can_filter)));
    // The 586 comes from 6 bytes in the first frame and 7 in each consecutive one: 4089 / 7 rounds
    // up to 585, plus the first. SO_RCVBUFFORCE goes past the system's rmem_max limit, which
    // SO_RCVBUF would not.
    int bytes = 8 << 20;  // room for several 4095-byte messages: 586 frames each
    setsockopt(s_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    int on = 1;
    setsockopt(s_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

Sniffer::~Sniffer() { close(s_); }

std::vector<Seen> Sniffer::take(int timeout_ms, const std::function<bool(const Seen &)> &last, bool *ended)
{
    std::vector<Seen> out;
    for (;;) {
        pollfd p = {s_, POLLIN, 0};
        Seen e;
        if (poll(&p, 1, timeout_ms) <= 0 || !recv_stamped(s_, &e))
            break;
        bool stop = last(e);
        if (!is_fence(e.f))
            out.push_back(e);
        if (stop) {
            if (ended)
                *ended = true;
            return out;
        }
    }
    if (ended)
        *ended = false;
    return out;
}

std::vector<Seen> Sniffer::collect(int quiet_ms)
{
    return take(quiet_ms, [](const Seen &) { return false; });
}

std::vector<Seen> Sniffer::until_marker(int timeout_ms)
{
    return take(timeout_ms, [](const Seen &e) { return e.text() == MARKER; });
}

std::vector<Seen> Sniffer::fenced(int timeout_ms)
{
    can_frame m = fence();
    bool ended;
    std::vector<Seen> out = take(timeout_ms, [&](const Seen &e) { return same(e.f, m); }, &ended);
    if (!ended)
        ADD_FAILURE() << "no marker within " << timeout_ms << " ms";
    return out;
}

// ---- J2534 records -----------------------------------------------------------

PASSTHRU_MSG msg(uint32_t protocol, uint32_t id, const std::vector<uint8_t> &payload, uint32_t tx_flags)
{
    return make_msg(protocol, id, payload.data(), payload.size(), tx_flags);
}

std::vector<uint8_t> payload(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    // Neighbours differ by 3 or 4. At a distance of 256 the term i * 3 adds 768, which is 0 modulo
    // 256, so only i / 251 tells the bytes apart: with seed 0, p[0] is 0 and p[256] is 769, stored
    // as 1.
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(seed + i * 3 + i / 251);
    return p;
}

PASSTHRU_MSG canary_msg()
{
    PASSTHRU_MSG m;
    memset(&m, CANARY, sizeof m);
    return m;
}

bool is_canary(const PASSTHRU_MSG &m)
{
    const uint8_t *p = (const uint8_t *)&m;
    for (size_t i = 0; i < sizeof m; i++)
        if (p[i] != CANARY)
            return false;
    return true;
}

std::vector<std::string> received(uint32_t ch, uint32_t quiet_ms)
{
    std::vector<std::string> got;
    for (;;) {
        PASSTHRU_MSG m;
        j2534_ulong n = 1;
        int r = PassThruReadMsgs(ch, &m, &n, quiet_ms);
        if ((r == ERR_TIMEOUT || r == ERR_BUFFER_EMPTY) && n == 0)
            break;
        EXPECT_EQ(r, STATUS_NOERROR);
        EXPECT_EQ(n, 1u);
        if (r != STATUS_NOERROR || n != 1)
            break;
        got.push_back(record_text(m));
    }
    return got;
}

std::vector<std::string> received(uint32_t ch)
{
    fence();
    std::vector<std::string> got;
    for (std::string r : received(ch, 0))
        if (!is_fence(r))
            got.push_back(r);
    return got;
}

std::vector<std::string> through(int peer, uint32_t ch, const std::vector<const char *> &frames)
{
    for (const char *f : frames)
        raw_send(peer, f);
    return received(ch);
}

int start_flow_control(uint32_t ch, uint32_t resp_id, uint32_t fc_id, uint32_t fc_flags, uint32_t mask, uint32_t *id)
{
    PASSTHRU_MSG m = msg(ISO15765, mask, {});
    PASSTHRU_MSG pattern = msg(ISO15765, resp_id, {});
    PASSTHRU_MSG fc = msg(ISO15765, fc_id, {}, fc_flags);
    uint32_t fid = 0;
    // Mask, pattern and flow control are records with an identifier and no payload. A caller that
    // passes no id still gives the library a valid place to write the filter ID.
    return PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &pattern, &fc, id ? id : &fid);
}

// ---- The kernel's view ---------------------------------------------------------

bool wait_rcvlist(const std::function<bool(const std::vector<std::string> &)> &ready, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    // The condition is checked at least once, even with timeout_ms 0, and each pass reads the
    // lists anew. A list that cannot be opened adds no lines.
    do {
        std::vector<std::string> lines;
        for (const char *list : {"all", "fil", "sff", "eff", "inv"}) {
            FILE *f = fopen((std::string("/proc/net/can/rcvlist_") + list).c_str(), "r");
            if (!f)
                continue;
            char line[512];
            while (fgets(line, sizeof line, f))
                lines.push_back(line);
            fclose(f);
        }
        if (ready(lines))
            return true;
        usleep(5000);
    } while (mono_ms() < end);
    return false;
}

void prime_error()
{
    ASSERT_EQ(PassThruDisconnect(0), ERR_INVALID_CHANNEL_ID);
    ASSERT_EQ(last_error(), T_CHANNEL);
}

std::string last_error()
{
    char b[256];
    memset(b, 0x5A, sizeof b);  // a missing terminator shows as garbage
    EXPECT_EQ(PassThruGetLastError(b), STATUS_NOERROR);
    size_t beyond = 0;  // J2534 applications pass 80 bytes
    for (size_t i = 80; i < sizeof b; i++)
        beyond += b[i] != 0x5A;
    EXPECT_EQ(beyond, 0u) << "PassThruGetLastError wrote past 80 bytes";
    return std::string(b, strnlen(b, 80));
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

// ---- Fixtures ----------------------------------------------------------------

void Test::SetUp()
{
    ASSERT_TRUE(setup()) << "needs root, for a private network namespace with vcan0 and vcan1 (tests/vm/run)";
    // Disarmed before the close, so that no fault left armed by an earlier test hits it. The close
    // clears a device left open; its status is ignored because normally there is none.
    seam::reset();
    PassThruClose(1);
    Prepare();
}

// Runs before the fixture's members are destroyed, so descriptors such as peer are still open
// while the device closes.
void Test::TearDown()
{
    seam::reset();
    PassThruClose(1);
}

void Test::open_device()
{
    j2534_ulong dev = 0;
    ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR) << last_error();
    // The fixtures connect to and close device 1 by that literal number, so any other ID has to
    // fail here.
    ASSERT_EQ(dev, 1u);
}

void CanChannelTest::Prepare()
{
    open_device();
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR) << last_error();
    peer.reset(raw_socket("vcan0"));
    ASSERT_GE(peer, 0);
}

}  // namespace bus
