// One classic CAN frame out, one usable CAN frame in, on a channel's
// non-blocking CAN_RAW socket.
//
//   write refused (queue full) for N_As     -> ERR_FAILED  "Кадр CAN не ушёл в интерфейс."
//   any other write error, short write      -> ERR_FAILED  (same text)
//   interface up without carrier (bus-off)  -> ERR_FAILED  "Адаптер CAN отключился от шины."
//   poll or read error                      -> ERR_FAILED  "Интерфейс CAN закрыл чтение."
//   a signal during the wait for a frame    -> ERR_FAILED  "Ожидание кадра CAN прервал сигнал."
//   nothing usable before the deadline      -> ERR_TIMEOUT "Блок не ответил за отведённое время."
//   the channel disconnected during a wait  -> ERR_INVALID_CHANNEL_ID "Канал J2534 не открыт."

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can/raw.h>
#include <linux/sock_diag.h>

#include "internal.h"

// ISO 15765-2 N_As: how long a frame may wait for room in the transmit queue.
enum { N_AS_MS = 1000 };
// Frames handed to the kernel in one sendmmsg.
enum { SEND_BATCH = 32 };
// When poll cannot be told to wake for room in the device queue (see
// arm_room_wake), retry at this pace, well inside the ~2 ms a 10-frame
// queue takes to drain at 500 kbit/s.
static const struct timespec ENOBUFS_RETRY = {0, 500 * 1000};

// A full device queue (ENOBUFS) never makes poll wait: the socket's send
// buffer is far from full, so POLLOUT stands. Shrink the buffer to what the
// socket holds in the queue now: the kernel doubles the value set, and poll
// reports room below half of it, that is as soon as one of our frames has
// left. Writes are still allowed up to twice that, so the device queue, not
// the buffer, keeps refusing, and it stays full. False when too few of our
// frames are queued for the kernel's smallest buffer (another writer fills
// the queue): then a short sleep is the only way.
static bool arm_room_wake(int sock)
{
    uint32_t mem[SK_MEMINFO_VARS];
    socklen_t len = sizeof mem;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) < 0 || len < sizeof mem)
        return false;
    int queued = (int)mem[SK_MEMINFO_WMEM_ALLOC];
    if ((int)mem[SK_MEMINFO_SNDBUF] != 2 * queued) {
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &queued, sizeof queued);
        int now = 0;
        len = sizeof now;
        if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &now, &len) < 0 || now != 2 * queued) {
            // held at the kernel's minimum, where poll would not wait: the
            // buffer as it was, so our own frames are not held back
            int was = (int)mem[SK_MEMINFO_SNDBUF] / 2;
            setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &was, sizeof was);
            return false;
        }
    }
    return true;
}

// True once the channel of `wake` is being disconnected.
static bool woken(int wake)
{
    struct pollfd p = {wake, POLLIN, 0};
    return wake >= 0 && poll(&p, 1, 0) > 0;
}

// Waits for room after a refused write. 0: try again; else the call fails.
static int wait_room(int sock, int wake, int err, int64_t deadline)
{
    int64_t left = time_left(deadline);
    if (left < 0)
        return set_error(E_SEND);
    if (err == ENOBUFS && !arm_room_wake(sock)) {
        // a signal ends this wait as it ends every other
        if (nanosleep(&ENOBUFS_RETRY, nullptr) != 0)
            return set_error(E_SEND);
        return woken(wake) ? set_error(E_CHANNEL) : 0;
    }
    struct pollfd p[2] = {{sock, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, (int)left);
    if (r > 0 && (p[1].revents & POLLIN))
        return set_error(E_CHANNEL);
    return r > 0 ? 0 : set_error(E_SEND);
}

void build_frame(struct can_frame *f, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags)
{
    memset(f, 0, sizeof *f);
    f->can_id = (tx_flags & CAN_29BIT_ID) || id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
    f->can_dlc = len;
    memcpy(f->data, data, len);
}

// Hands f[0..n) to the kernel in one sendmmsg, up to SEND_BATCH of them; the
// number taken, or -1 with errno. CAN_RAW takes a frame whole or not at all.
static int send_batch(int sock, const struct can_frame *f, uint32_t n)
{
    struct mmsghdr mm[SEND_BATCH];
    struct iovec iov[SEND_BATCH];
    if (n > SEND_BATCH)
        n = SEND_BATCH;
    memset(mm, 0, n * sizeof mm[0]);
    for (uint32_t i = 0; i < n; i++) {
        iov[i].iov_base = (void *)&f[i];
        iov[i].iov_len = sizeof f[i];
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(sock, mm, n, 0);
    for (int i = 0; i < r; i++)
        if (mm[i].msg_len != sizeof f[i]) {
            errno = 0;  // a frame cut short: no refusal to wait out
            return -1;
        }
    return r;
}

// A controller gone bus-off (can-dev's can_bus_off) leaves its interface up
// without carrier. The kernel then drops every frame written there and the
// write still succeeds, the echo of a driver without IFF_ECHO included: the
// interface's flags are the only sign. IFF_RUNNING follows the carrier once
// the kernel's link watch has run, up to a second later, also after the
// interface was set up: the carrier itself (sysfs) decides, and only when
// the flags say so, as reading it costs three calls. Unreadable (/sys of
// another namespace): not off the bus, the safe side. g_ifname stays as it is
// while a call on a channel is in progress.
static bool carrier_lost(void)
{
    char path[64], c = '1';
    snprintf(path, sizeof path, "/sys/class/net/%s/carrier", g_ifname);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool lost = read(fd, &c, 1) == 1 && c == '0';
    close(fd);
    return lost;
}

static bool off_bus(int sock)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, g_ifname, sizeof ifr.ifr_name);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return false;  // gone: the write says so
    return (ifr.ifr_flags & IFF_UP) && !(ifr.ifr_flags & IFF_RUNNING) && carrier_lost();
}

int send_frames(int sock, int wake, const struct can_frame *f, uint32_t n)
{
    bool refused = false;
    int64_t deadline = 0;
    if (n > 0 && off_bus(sock))
        return set_error(E_OFF_BUS);
    for (uint32_t done = 0; done < n;) {
        int taken;
        if (n - done == 1) {
            ssize_t w = write(sock, &f[done], sizeof f[done]);
            taken = w == (ssize_t)sizeof f[done] ? 1 : -1;
            if (w >= 0 && taken < 0)
                errno = 0;  // a short write
        } else {
            taken = send_batch(sock, f + done, n - done);
        }
        if (taken > 0) {
            done += (uint32_t)taken;
            refused = false;
            continue;
        }
        // A full transmit queue is the normal state of a busy bus: wait for
        // room, the same frame again, so nothing is reordered or repeated.
        int err = taken < 0 ? errno : 0;
        if (err != EAGAIN && err != ENOBUFS)
            return set_error(E_SEND);
        if (!refused) {
            refused = true;  // N_As runs from each frame's first refusal
            deadline = clock_ms() + N_AS_MS;
        }
        int r = wait_room(sock, wake, err, deadline);
        // a queue that stopped for good may have been stopped by the bus-off
        if (r != ERR_INVALID_CHANNEL_ID && off_bus(sock))
            return set_error(E_OFF_BUS);
        if (r)
            return r;
    }
    return STATUS_NOERROR;
}

int send_frame(int sock, int wake, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags)
{
    struct can_frame f;
    build_frame(&f, id, data, len, tx_flags);
    return send_frames(sock, wake, &f, 1);
}

// The kernel's receive stamp (CLOCK_REALTIME) among the control data of `mh`.
static bool stamp_of(struct msghdr *mh, struct timespec *stamp)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
            return true;
        }
    return false;
}

// When the kernel received the frame that `mh` brought, on the clock_ms()
// scale; without a stamp (the kernel was still switching timestamps on) the
// read time stands in.
static int64_t arrival_ms(struct msghdr *mh)
{
    struct timespec stamp;
    return stamp_of(mh, &stamp) ? stamp_to_mono_ns(&stamp) / 1000000 : clock_ms();
}

// Takes up to `max` frames already queued: one recvmsg (with the kernel's
// receive time when asked), or one recvmmsg for several. Error frames and
// short reads are dropped. With `own`, own[i] tells whether frame i is one
// the socket sent itself (MSG_CONFIRM). The number of usable frames, 0 when
// every frame taken was dropped, or -1 with errno.
static int take_frames(int sock, struct can_frame *f, uint32_t max, int64_t *arrival, bool *own = nullptr)
{
    if (max == 1) {
        char ctl[CMSG_SPACE(sizeof(struct timespec))];
        struct iovec iov = {f, sizeof *f};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (arrival) {
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
        }
        ssize_t n = recvmsg(sock, &mh, 0);
        if (n < 0)
            return -1;
        // an error frame is no frame for the caller, nor is a short read
        if (n != (ssize_t)sizeof *f || (f->can_id & CAN_ERR_FLAG))
            return 0;
        if (arrival)
            *arrival = arrival_ms(&mh);
        if (own)
            *own = (mh.msg_flags & MSG_CONFIRM) != 0;
        return 1;
    }
    struct mmsghdr mm[RECV_BATCH];
    struct iovec iov[RECV_BATCH];
    char ctl[RECV_BATCH][CMSG_SPACE(sizeof(struct timespec))];
    if (max > RECV_BATCH)
        max = RECV_BATCH;
    memset(mm, 0, max * sizeof mm[0]);
    for (uint32_t i = 0; i < max; i++) {
        iov[i].iov_base = &f[i];
        iov[i].iov_len = sizeof f[i];
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
        if (arrival) {
            mm[i].msg_hdr.msg_control = ctl[i];
            mm[i].msg_hdr.msg_controllen = sizeof ctl[i];
        }
    }
    int n = recvmmsg(sock, mm, max, 0, nullptr);
    if (n < 0)
        return -1;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (mm[i].msg_len != sizeof f[i] || (f[i].can_id & CAN_ERR_FLAG))
            continue;
        if (kept != i)
            f[kept] = f[i];
        if (arrival)
            arrival[kept] = arrival_ms(&mm[i].msg_hdr);
        if (own)
            own[kept] = (mm[i].msg_hdr.msg_flags & MSG_CONFIRM) != 0;
        kept++;
    }
    return kept;
}

// A signal is the application's, not the interface's: it gets its own text.
static enum err recv_failure()
{
    return errno == EINTR ? E_INTR : E_RECV;
}

// Waits until the socket has a frame, the deadline passes or `wake` says
// the channel is going.
int link_wait(int sock, int wake, int64_t deadline)
{
    for (;;) {
        int64_t left = time_left(deadline);
        int wait = left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        struct pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = poll(p, 2, wait);
        if (r > 0 && (p[1].revents & POLLIN))
            return set_error(E_CHANNEL);
        if (r > 0)
            return STATUS_NOERROR;
        if (r == 0 && wait < left)
            continue;  // poll's int cannot hold the whole wait
        return set_error(r == 0 ? E_TIMEOUT : recv_failure());
    }
}

// Reads first and polls only when the queue is empty: a frame already queued
// is always taken, whatever the deadline, and a burst of frames costs one
// read instead of a poll and a read, and no clock read. The deadline bounds
// only the wait for frames that have not arrived.
int recv_frames_until(int sock, int wake, struct can_frame *f, bool *own, uint32_t max, int64_t deadline,
                      uint32_t *got)
{
    for (;;) {
        int n = take_frames(sock, f, max, nullptr, own);
        if (n > 0) {
            *got = (uint32_t)n;
            return STATUS_NOERROR;
        }
        if (n == 0)
            continue;
        if (errno != EAGAIN)
            return set_error(recv_failure());
        if (int r = link_wait(sock, wake, deadline))
            return r;
    }
}

// ---- Frames read ahead ------------------------------------------------------

int ahead_fill(int sock, struct rx_ahead *a)
{
    uint32_t room = RECV_BATCH - a->n, tail = (a->head + a->n) % RECV_BATCH;
    // one read into the free run at the tail; a wrapped ring is topped up
    // by the next call
    uint32_t run = tail + room > RECV_BATCH ? RECV_BATCH - tail : room;
    if (run == 0)
        return 0;
    for (;;) {
        int n = take_frames(sock, &a->f[tail], run, &a->arrival[tail]);
        if (n > 0) {
            a->n += (uint32_t)n;
            return n;
        }
        if (n == 0)
            continue;  // every frame taken was dropped: look again
        if (errno == EAGAIN)
            return 0;
        set_error(recv_failure());
        return -1;
    }
}

bool ahead_peek(const struct rx_ahead *a, const struct can_frame **f, int64_t *arrival)
{
    if (a->n == 0)
        return false;
    *f = &a->f[a->head];
    *arrival = a->arrival[a->head];
    return true;
}

void ahead_drop(struct rx_ahead *a)
{
    a->head = (a->head + 1) % RECV_BATCH;
    a->n--;
}

void ahead_clear(struct rx_ahead *a)
{
    a->head = a->n = 0;
}

// ---- Echoes of the channel's own frames -------------------------------------

// A second socket on the channel's interface that hears the frames the
// channel sends to `can_id`, stamped by the kernel as it hands them on: at
// once on vcan, when the frame has left the controller on an adapter that
// echoes (IFF_ECHO). A paced sender measures each pause from there, so a
// frame that waited in the queue does not shorten the next gap on the wire,
// nor does the time its write took after the frame went. -1 when none could
// be made; the sender then paces from its writes.
int echo_open(int sock, canid_t can_id)
{
    struct sockaddr_can a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    if (getsockname(sock, (struct sockaddr *)&a, &len) < 0)
        return -1;
    int s = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0)
        return -1;
    canid_t mask = CAN_EFF_FLAG | CAN_RTR_FLAG | ((can_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK);
    struct can_filter f = {can_id, mask};
    int on = 1;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f) < 0 ||
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 || bind(s, (struct sockaddr *)&a, len) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// When the echo socket heard frame `f`, on the CLOCK_MONOTONIC scale (ns),
// waiting for it up to `wait_ms`. Older echoes (of frames whose echo was
// not waited for) are passed over. False when it did not come in time.
bool echo_time(int echo, const struct can_frame *f, int wait_ms, int64_t *at_ns)
{
    int64_t deadline = clock_ms() + wait_ms;
    for (;;) {
        struct can_frame g;
        char ctl[CMSG_SPACE(sizeof(struct timespec))];
        struct iovec iov = {&g, sizeof g};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(echo, &mh, 0);
        if (n < 0) {
            int64_t left = time_left(deadline);
            struct pollfd p = {echo, POLLIN, 0};
            if (errno != EAGAIN || left < 0 || poll(&p, 1, (int)left) <= 0)
                return false;
            continue;
        }
        struct timespec stamp;
        if (n != (ssize_t)sizeof g || g.can_id != f->can_id || g.can_dlc != f->can_dlc ||
            memcmp(g.data, f->data, f->can_dlc < 8 ? f->can_dlc : 8) != 0 || !stamp_of(&mh, &stamp))
            continue;
        *at_ns = stamp_to_mono_ns(&stamp);
        return true;
    }
}

void echo_close(int echo)
{
    if (echo >= 0)
        close(echo);
}
