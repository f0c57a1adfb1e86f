// One classic CAN frame out, one usable CAN frame in, on a channel's
// non-blocking CAN_RAW socket.
//
//   write refused (queue full) for N_As     -> ERR_FAILED  "Кадр CAN не ушёл в интерфейс."
//   any other write error, short write      -> ERR_FAILED  (same text)
//   poll or read error, signal included     -> ERR_FAILED  "Интерфейс CAN закрыл чтение."
//   nothing usable before the deadline      -> ERR_TIMEOUT "Блок не ответил за отведённое время."

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// ISO 15765-2 N_As: how long a frame may wait for room in the transmit queue.
enum { N_AS_MS = 1000 };
// A full device queue (ENOBUFS) never wakes poll; retry at this pace, well
// inside the ~2 ms a 10-frame queue takes to drain at 500 kbit/s.
static const struct timespec ENOBUFS_RETRY = {0, 500 * 1000};

// Waits for room after a refused write. 0: try again; else the call fails.
static int wait_room(int sock, int err, uint32_t deadline)
{
    int32_t left = time_left(deadline);
    if (left < 0)
        return ERR_FAILED;
    if (err == EAGAIN) {
        struct pollfd p = {sock, POLLOUT, 0};
        return poll(&p, 1, left) > 0 ? 0 : ERR_FAILED;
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
    uint32_t deadline = 0;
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
            deadline = (uint32_t)now_ms() + N_AS_MS;
        }
        if (wait_room(sock, err, deadline))
            return set_error(E_SEND);
    }
}

// Reads first and polls only when the queue is empty: a burst of consecutive
// frames then costs one read each instead of a poll and a read, and no clock
// read. The frames taken and the deadline are the same: a queued frame is still
// taken after the deadline, and the call ends at the first empty poll once
// time is up.
int recv_frame_until(int sock, struct can_frame *f, uint32_t deadline)
{
    for (;;) {
        ssize_t n = read(sock, f, sizeof *f);
        if (n == (ssize_t)sizeof *f) {
            if (!(f->can_id & CAN_ERR_FLAG))
                return STATUS_NOERROR;
            continue;  // an error frame is no frame for the caller
        }
        if (n >= 0)
            continue;  // nor is a short read
        if (errno != EAGAIN)
            return set_error(E_RECV);
        int32_t left = time_left(deadline);
        struct pollfd p = {sock, POLLIN, 0};
        int r = poll(&p, 1, left < 0 ? 0 : left);
        if (r == 0)
            return set_error(E_TIMEOUT);
        if (r < 0)
            return set_error(E_RECV);
    }
}

int recv_frame(int sock, struct can_frame *f, int32_t timeout_ms)
{
    return recv_frame_until(sock, f, (uint32_t)now_ms() + (uint32_t)timeout_ms);
}
