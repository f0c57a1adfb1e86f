/*
 * Turns the options into a kernel ISO-TP socket and moves whole messages through it. Since the
 * socket does not block, receiving and sending poll first. A send waits for POLLOUT, so it queues
 * behind the previous message, and its success means the kernel took the message, not that it has
 * left.
 */
#include "kernel_isotp.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "bus.h"
#include "core.h"

namespace kisotp {

int open(canid_t rx, canid_t tx, const Options &o)
{
    isotp_setup s;
    s.nonblock = true;
    s.bs = o.bs;
    s.stmin = o.stmin;
    s.txpad = UNIT_PAD;
    // frame_txtime is in nanoseconds: a gap of 5000 us becomes 5000000.
    if (o.gap_us)
        s.frame_txtime = o.gap_us * 1000;
    if (o.pad)
        s.flags |= CAN_ISOTP_TX_PADDING;
    if (o.strict) {
        s.flags |= CAN_ISOTP_TX_PADDING | CAN_ISOTP_RX_PADDING | CAN_ISOTP_CHK_PAD_LEN | CAN_ISOTP_CHK_PAD_DATA;
        s.rxpad = 0x00;
    }
    return kernel_isotp_socket(bus::ifname(), rx, tx, s);
}

ssize_t recv(int s, uint8_t *buf, size_t n, int timeout_ms)
{
    pollfd p = {s, POLLIN, 0};
    // A poll that times out returns 0 and leaves errno alone, so EAGAIN is set here.
    if (poll(&p, 1, timeout_ms) <= 0) {
        errno = EAGAIN;
        return -1;
    }
    return read(s, buf, n);
}

bool recv(int s, std::vector<uint8_t> *out, int timeout_ms)
{
    uint8_t buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, timeout_ms);
    if (n < 0)
        return false;
    out->assign(buf, buf + n);
    return true;
}

bool wait_sent(int s, int timeout_ms)
{
    pollfd p = {s, POLLOUT, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

bool send(int s, const uint8_t *buf, size_t n, int timeout_ms)
{
    return wait_sent(s, timeout_ms) && write(s, buf, n) == (ssize_t)n;
}

bool send(int s, const std::vector<uint8_t> &p, int timeout_ms) { return send(s, p.data(), p.size(), timeout_ms); }

}  // namespace kisotp
