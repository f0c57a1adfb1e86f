// talvo-slcan-sim: serial-line CAN adapters at the far end of pseudo-terminals,
// on one simulated bus, for the kernel's slcan driver.
//
// Each adapter is a pty; the program prints the slave's path, one line an
// adapter, then "ready", and a user attaches it with can-utils' slcand as a
// USB-serial adapter. It speaks the LAWICEL commands the driver sends: O, L, C,
// S0..S8, tIIIL.., TIIIIIIIIL.., rIIIL, RIIIIIIIIL, answering "\r", or "\a"
// (BEL) to what it cannot do, and sends the frames it hears in the same notation.
//
// The bus carries one frame at a time, oldest first, for as long as the frame
// takes at the bit rate (47 bits and 8 a data byte for 11-bit identifiers, 67
// and 8 a byte for 29-bit ones, no stuffing: 111 bits for 8 bytes) and then
// hands it to every other adapter, and to the interface of -w (a vcan: the
// other nodes) when there is one. An adapter holds ADAPTER_FRAMES frames; while
// they are full it reads nothing more from its line, so the driver's writes
// back up into the pty and then the kernel's queue, as on a real line.
//
// Commands on stdin, one a line:
//   noack    no other node acknowledges: frames stay in the adapters
//   ack      they do again; what was held goes out, in order
//   silent   adapter 1 stops: it reads nothing more from its line, sends no
//            frame on the bus, and cuts the next frame it hands to the driver
//            after half its characters, the last it sends
//   busoff   adapter 1's controller goes bus-off: it says so to the driver
//            ("sb256256": bus-off, error counts 256) and drops what it held;
//            the frames it is given it refuses (BEL)
//   hangup   the line drops: every pty is closed, the program ends
// End of stdin ends it too.
//
// Usage: talvo-slcan-sim [-a ADAPTERS] [-b BITRATE] [-w IFNAME]

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include <deque>
#include <string>
#include <vector>

#include "core.h"  // hexval

namespace {

enum { ADAPTER_FRAMES = 16, MAX_ADAPTERS = 2 };
// S0..S8, as LAWICEL numbers them
const long RATES[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};

struct Queued {
    can_frame f;
    unsigned long seq;  // order of arrival on the bus, across sources
};

struct Adapter {
    int fd = -1;        // pty master
    std::string line;   // characters of a command not yet ended by \r
    std::deque<Queued> tx;
    bool open = false;  // O (or L) given, C not since
    bool listen = false;
    long rate = 0;      // S given; 0: the bus's
};

Adapter g_ad[MAX_ADAPTERS];
int g_nad = 1;
int g_far = -1;  // raw socket on the -w interface
std::deque<Queued> g_far_tx;
long g_rate = 500000;
unsigned long g_seq;
bool g_noack, g_silent, g_cut, g_busoff;  // g_cut: the next frame to the silent adapter is cut

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

long frame_bits(const can_frame &f)
{
    long bits = (f.can_id & CAN_EFF_FLAG) ? 67 : 47;
    if (!(f.can_id & CAN_RTR_FLAG))
        bits += 8 * (f.can_dlc > 8 ? 8 : f.can_dlc);
    return bits;
}

void put(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (w <= 0)
            return;  // the line is gone
        done += (size_t)w;
    }
}


// t/T/r/R commands into a frame; false when malformed.
bool parse_frame(const std::string &s, can_frame *f)
{
    memset(f, 0, sizeof *f);
    char k = s[0];
    bool ext = k == 'T' || k == 'R', rtr = k == 'r' || k == 'R';
    size_t idlen = ext ? 8 : 3;
    if (s.size() < 1 + idlen + 1)
        return false;
    canid_t id = 0;
    for (size_t i = 1; i <= idlen; i++) {
        int v = hexval(s[i]);
        if (v < 0)
            return false;
        id = id << 4 | (canid_t)v;
    }
    if (id > (ext ? CAN_EFF_MASK : CAN_SFF_MASK))
        return false;
    int dlc = hexval(s[1 + idlen]);
    if (dlc < 0 || dlc > 8)
        return false;
    size_t data = rtr ? 0 : (size_t)dlc;
    if (s.size() != 2 + idlen + 2 * data)
        return false;
    for (size_t i = 0; i < data; i++) {
        int hi = hexval(s[2 + idlen + 2 * i]), lo = hexval(s[3 + idlen + 2 * i]);
        if (hi < 0 || lo < 0)
            return false;
        f->data[i] = (uint8_t)(hi << 4 | lo);
    }
    f->can_id = id | (ext ? CAN_EFF_FLAG : 0) | (rtr ? CAN_RTR_FLAG : 0);
    f->can_dlc = (uint8_t)dlc;
    return true;
}

std::string frame_line(const can_frame &f)
{
    bool ext = f.can_id & CAN_EFF_FLAG, rtr = f.can_id & CAN_RTR_FLAG;
    char b[40];
    int n = ext ? snprintf(b, sizeof b, "%c%08X%u", rtr ? 'R' : 'T', f.can_id & CAN_EFF_MASK, f.can_dlc)
                : snprintf(b, sizeof b, "%c%03X%u", rtr ? 'r' : 't', f.can_id & CAN_SFF_MASK, f.can_dlc);
    std::string s(b, (size_t)n);
    if (!rtr)
        for (int i = 0; i < f.can_dlc && i < 8; i++) {
            snprintf(b, sizeof b, "%02X", f.data[i]);
            s += b;
        }
    return s + "\r";
}

// One command from the driver, its \r taken off.
void command(Adapter &a, const std::string &s)
{
    if (s.empty()) {
        put(a.fd, "\r");  // the driver's empty commands flush the adapter's line
        return;
    }
    switch (s[0]) {
    case 'O':
    case 'L':
        a.open = true;
        a.listen = s[0] == 'L';
        put(a.fd, "\r");
        return;
    case 'C':
        a.open = false;
        put(a.fd, "\r");
        return;
    case 'S':
        if (s.size() == 2 && s[1] >= '0' && s[1] <= '8' && !a.open) {
            a.rate = RATES[s[1] - '0'];
            if (a.rate != g_rate)
                fprintf(stderr, "slcan-sim: an adapter set %ld bit/s on a %ld bit/s bus\n", a.rate, g_rate);
            put(a.fd, "\r");
        } else {
            put(a.fd, "\a");
        }
        return;
    case 't':
    case 'T':
    case 'r':
    case 'R': {
        can_frame f;
        if (!a.open || a.listen || (&a == &g_ad[0] && g_busoff) || !parse_frame(s, &f)) {
            put(a.fd, "\a");
            return;
        }
        a.tx.push_back({f, g_seq++});
        put(a.fd, "\r");
        return;
    }
    default:
        put(a.fd, "\a");
    }
}

// Reads what the line has while the adapter has room for frames.
void read_line(Adapter &a)
{
    char b[64];
    while (a.tx.size() < ADAPTER_FRAMES) {
        ssize_t n = read(a.fd, b, sizeof b);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; i++) {
            if (b[i] == '\r') {
                command(a, a.line);
                a.line.clear();
            } else if (a.line.size() < 64) {
                a.line += b[i];
            }
        }
    }
}

// The frame handed to adapter i's driver. The silent adapter 1 takes no more.
void deliver(int i, const can_frame &f)
{
    Adapter &a = g_ad[i];
    if (!a.open)
        return;
    std::string s = frame_line(f);
    if (i == 0 && g_silent) {
        if (g_cut)
            put(a.fd, s.substr(0, s.size() / 2));
        g_cut = false;
        return;
    }
    put(a.fd, s);
}

// The source whose frame is next on the bus, -1 for the far side, -2 none.
int next_source()
{
    int best = -2;
    unsigned long seq = 0;
    for (int i = 0; i < g_nad; i++) {
        if (g_ad[i].tx.empty() || (i == 0 && g_silent))
            continue;
        if (best == -2 || g_ad[i].tx.front().seq < seq) {
            best = i;
            seq = g_ad[i].tx.front().seq;
        }
    }
    if (!g_far_tx.empty() && (best == -2 || g_far_tx.front().seq < seq))
        best = -1;
    return best;
}

void control(const char *cmd)
{
    if (!strcmp(cmd, "noack"))
        g_noack = true;
    else if (!strcmp(cmd, "ack"))
        g_noack = false;
    else if (!strcmp(cmd, "silent"))
        g_silent = g_cut = true;
    else if (!strcmp(cmd, "busoff")) {
        // the state report slcan reads (state, receive and transmit error counts)
        g_busoff = true;
        g_ad[0].tx.clear();
        put(g_ad[0].fd, "sb256256\r");
    } else if (!strcmp(cmd, "hangup"))
        exit(0);  // the ptys close with the process: the driver sees a hangup
    else
        fprintf(stderr, "slcan-sim: unknown command '%s'\n", cmd);
}

int open_far(const char *ifname)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = (int)if_nametoindex(ifname);
    if (s < 0 || !a.can_ifindex || bind(s, (sockaddr *)&a, sizeof a) < 0) {
        fprintf(stderr, "slcan-sim: %s: %s\n", ifname, strerror(errno));
        exit(1);
    }
    return s;
}

int open_pty()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0) {
        perror("slcan-sim: pty");
        exit(1);
    }
    // no echo, no line editing on the master's side of the line
    termios t;
    if (tcgetattr(m, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *far = nullptr;
    for (int o; (o = getopt(argc, argv, "a:b:w:")) != -1;) {
        switch (o) {
        case 'a':
            g_nad = atoi(optarg);
            break;
        case 'b':
            g_rate = atol(optarg);
            break;
        case 'w':
            far = optarg;
            break;
        default:
            fprintf(stderr, "usage: %s [-a ADAPTERS] [-b BITRATE] [-w IFNAME]\n", argv[0]);
            return 2;
        }
    }
    if (g_nad < 1 || g_nad > MAX_ADAPTERS || g_rate <= 0) {
        fprintf(stderr, "slcan-sim: 1 or 2 adapters, a positive bit rate\n");
        return 2;
    }
    if (far)
        g_far = open_far(far);
    for (int i = 0; i < g_nad; i++) {
        g_ad[i].fd = open_pty();
        printf("%s\n", ptsname(g_ad[i].fd));
    }
    printf("ready\n");
    fflush(stdout);

    std::string ctl;
    bool busy = false;  // a frame on the bus until `end`
    int src = -2;
    Queued cur{};
    long long end = 0;
    for (;;) {
        long long now = now_ns();
        if (busy && now >= end) {
            for (int i = 0; i < g_nad; i++)
                if (i != src)
                    deliver(i, cur.f);
            if (src >= 0) {
                if (g_far >= 0 && write(g_far, &cur.f, sizeof cur.f) < 0)
                    fprintf(stderr, "slcan-sim: far side: %s\n", strerror(errno));
                g_ad[src].tx.pop_front();
                read_line(g_ad[src]);  // room again
            } else {
                g_far_tx.pop_front();
            }
            busy = false;
        }
        if (!busy && !g_noack && (src = next_source()) != -2) {
            cur = src >= 0 ? g_ad[src].tx.front() : g_far_tx.front();
            busy = true;
            end = now + frame_bits(cur.f) * 1000000000LL / g_rate;
            continue;
        }

        pollfd p[MAX_ADAPTERS + 2];
        int n = 0;
        p[n++] = {0, POLLIN, 0};
        p[n++] = {g_far, POLLIN, 0};
        for (int i = 0; i < g_nad; i++) {
            bool room = g_ad[i].tx.size() < ADAPTER_FRAMES && !(i == 0 && g_silent);
            p[n++] = {g_ad[i].fd, (short)(room ? POLLIN : 0), 0};
        }
        timespec wait, *tw = nullptr;
        if (busy) {
            long long left = end - now_ns();
            if (left < 0)
                left = 0;
            wait = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
            tw = &wait;
        }
        if (ppoll(p, (nfds_t)n, tw, nullptr) < 0 && errno != EINTR)
            return 1;
        if (p[0].revents) {
            char b[256];
            ssize_t r = read(0, b, sizeof b);
            if (r <= 0)
                return 0;
            for (ssize_t i = 0; i < r; i++) {
                if (b[i] == '\n') {
                    control(ctl.c_str());
                    ctl.clear();
                } else {
                    ctl += b[i];
                }
            }
        }
        if (g_far >= 0 && (p[1].revents & POLLIN)) {
            can_frame f;
            while (read(g_far, &f, sizeof f) == (ssize_t)sizeof f)
                g_far_tx.push_back({f, g_seq++});
        }
        bool hup = false;
        for (int i = 0; i < g_nad; i++) {
            if (p[2 + i].revents & POLLIN)
                read_line(g_ad[i]);
            else if (p[2 + i].revents & POLLHUP)
                hup = true;  // no one has the line open (yet, or any more)
        }
        if (hup && !busy) {
            timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
}
