// One classic CAN frame out, one usable CAN frame in, on a channel's
// non-blocking CAN_RAW socket.
//
//   write refused (queue full) for N_As     -> ERR_FAILED  "Кадр CAN не ушёл в интерфейс."
//   any other write error, short write      -> ERR_FAILED  (same text)
//   poll or read error, signal included     -> ERR_FAILED  "Интерфейс CAN закрыл чтение."
//   nothing usable before the deadline      -> ERR_TIMEOUT "Блок не ответил за отведённое время."

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// ISO 15765-2 N_As: how long a frame may wait for room in the transmit queue.
enum { N_AS_MS = 1000 };
// A full device queue (ENOBUFS) never wakes poll; retry at this pace, well
// inside the ~2 ms a 10-frame queue takes to drain at 500 kbit/s.
static const struct timespec ENOBUFS_RETRY = {0, 500 * 1000};

// Waits for room after a refused write. 0: try again; else the call fails.
static int wait_room(int sock, int err, int64_t deadline)
{
    int64_t left = time_left(deadline);
    if (left < 0)
        return ERR_FAILED;
    if (err == EAGAIN) {
        struct pollfd p = {sock, POLLOUT, 0};
        return poll(&p, 1, (int)left) > 0 ? 0 : ERR_FAILED;
    }
    // a signal ends this wait as it ends every other
    return nanosleep(&ENOBUFS_RETRY, nullptr) == 0 ? 0 : ERR_FAILED;
}

int send_frame(int sock, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags)
{
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = (tx_flags & CAN_29BIT_ID) || id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
    f.can_dlc = len;
    memcpy(f.data, data, len);

    bool refused = false;
    int64_t deadline = 0;
    for (;;) {
        ssize_t n = write(sock, &f, sizeof f);
        if (n == (ssize_t)sizeof f)
            return STATUS_NOERROR;
        // A full transmit queue is the normal state of a busy bus: wait for
        // room, the same frame again, so nothing is reordered or repeated.
        int err = n < 0 ? errno : 0;
        if (err != EAGAIN && err != ENOBUFS)
            return set_error(E_SEND);
        if (!refused) {
            refused = true;
            deadline = clock_ms() + N_AS_MS;
        }
        if (wait_room(sock, err, deadline))
            return set_error(E_SEND);
    }
}

// When the kernel received the frame that `mh` brought, on the clock_ms()
// scale. The kernel stamps frames with CLOCK_REALTIME, which settimeofday and
// NTP steps move; deadlines and the receive state use CLOCK_MONOTONIC, which
// nothing steps. So the stamp is not compared with anything as it is: its age
// (wall clock now minus stamp) is taken at the read and counted back from the
// monotonic clock read beside it. A wall-clock step then misplaces only the
// frames that were queued across it, and no later one. An age below zero (the
// wall clock stepped back) counts as none; without a stamp (the kernel was
// still switching timestamps on) the read time stands in.
static int64_t arrival_ms(struct msghdr *mh)
{
    int64_t now = clock_ms();
    for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        struct timespec stamp, wall;
        memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        clock_gettime(CLOCK_REALTIME, &wall);
        int64_t age_ns = ((int64_t)wall.tv_sec - stamp.tv_sec) * 1000000000 + (wall.tv_nsec - stamp.tv_nsec);
        return age_ns > 0 ? now - age_ns / 1000000 : now;
    }
    return now;
}

// Reads first and polls only when the queue is empty: a frame already queued
// is always taken, whatever the deadline, and a burst of consecutive frames
// costs one read each instead of a poll and a read, and no clock read. The
// deadline bounds only the wait for frames that have not arrived.
int recv_frame_until(int sock, struct can_frame *f, int64_t deadline, int64_t *arrival)
{
    char ctl[CMSG_SPACE(sizeof(struct timespec))];
    for (;;) {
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
        if (n == (ssize_t)sizeof *f) {
            if (f->can_id & CAN_ERR_FLAG)
                continue;  // an error frame is no frame for the caller
            if (arrival)
                *arrival = arrival_ms(&mh);
            return STATUS_NOERROR;
        }
        if (n >= 0)
            continue;  // nor is a short read
        if (errno != EAGAIN)
            return set_error(E_RECV);
        int64_t left = time_left(deadline);
        int wait = left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        struct pollfd p = {sock, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r == 0 && wait < left)
            continue;  // poll's int cannot hold the whole wait
        if (r == 0)
            return set_error(E_TIMEOUT);
        if (r < 0)
            return set_error(E_RECV);
    }
}
