// The kernel's own ISO 15765-2 (CAN_ISOTP) as the unit on the other side of
// the bus: an implementation the library does not share a line with.
#ifndef TALVO_TEST_KERNEL_ISOTP_H
#define TALVO_TEST_KERNEL_ISOTP_H

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/isotp.h>

#include <stdint.h>

namespace kisotp {

struct Options {
    uint8_t bs = 0;     // block size this unit asks for when it receives
    uint8_t stmin = 0;  // separation time it asks for (ISO 15765-2 coding)
    bool pad = false;   // pad the frames it sends to 8 bytes
};

// A socket that receives messages sent to `rx_id` and sends from `tx_id`
// (flow control included). 29-bit identifiers carry CAN_EFF_FLAG.
inline int open(const char *ifname, uint32_t rx_id, uint32_t tx_id, const Options &o = Options())
{
    int s = socket(PF_CAN, SOCK_DGRAM | SOCK_NONBLOCK, CAN_ISOTP);
    if (s < 0)
        return -1;
    can_isotp_fc_options fc = {o.bs, o.stmin, 0};
    setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &fc, sizeof fc);
    if (o.pad) {
        can_isotp_options opts = {};
        opts.flags = CAN_ISOTP_TX_PADDING;
        opts.txpad_content = 0xCC;
        opts.rxpad_content = 0xCC;
        opts.frame_txtime = CAN_ISOTP_DEFAULT_FRAME_TXTIME;
        setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &opts, sizeof opts);
    }
    sockaddr_can a = {};
    a.can_family = AF_CAN;
    a.can_ifindex = (int)if_nametoindex(ifname);
    a.can_addr.tp.rx_id = rx_id;
    a.can_addr.tp.tx_id = tx_id;
    if (bind(s, (sockaddr *)&a, sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// One whole message within timeout_ms: its length, or -1.
inline ssize_t recv(int s, uint8_t *buf, size_t n, int timeout_ms)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        errno = EAGAIN;
        return -1;
    }
    return read(s, buf, n);  // a transfer the kernel gave up: -1 with its errno
}

// Starts sending one message (the kernel finishes it in the background);
// waits up to timeout_ms for the previous one to leave.
inline bool send(int s, const uint8_t *buf, size_t n, int timeout_ms = 5000)
{
    pollfd p = {s, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    return write(s, buf, n) == (ssize_t)n;
}

}  // namespace kisotp

#endif
