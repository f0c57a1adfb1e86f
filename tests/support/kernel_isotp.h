// The kernel's own ISO 15765-2 (CAN_ISOTP) as the unit on the other side of
// the bus: an implementation the library does not share a line with. The
// socket is set up by the tools' core (kernel_isotp_socket), as ecu-sim's.
#ifndef TALVO_TEST_KERNEL_ISOTP_H
#define TALVO_TEST_KERNEL_ISOTP_H

#include <linux/can.h>
#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace kisotp {

constexpr uint8_t UNIT_PAD = 0xCC;  // what a unit pads its own frames with

struct Options {
    uint8_t bs = 0;       // block size it grants when it receives
    uint8_t stmin = 0;    // separation time it asks for, ISO 15765-2 coding
    bool pad = false;     // pads its own frames (flow control included) to 8 bytes with UNIT_PAD
    bool strict = false;  // takes only frames padded to 8 bytes with 0x00, flow control included
    uint32_t gap_us = 0;  // between the frames it sends (frame_txtime); 0: the kernel's 50 us
};

// A non-blocking CAN_ISOTP socket on the test's interface that receives the
// messages sent to `rx` and sends from `tx`, flow control included (can_ids:
// CAN_EFF_FLAG for 29 bits); -1 on failure.
int open(canid_t rx, canid_t tx, const Options &o = Options());

// One whole message within timeout_ms: its length, or -1 (errno EAGAIN when
// none came, else the error of a transfer the kernel gave up).
ssize_t recv(int s, uint8_t *buf, size_t n, int timeout_ms);
bool recv(int s, std::vector<uint8_t> *out, int timeout_ms);

// Waits up to timeout_ms until the unit has sent the last frame of its
// message: a CAN_ISOTP socket is writable only while it sends nothing.
bool wait_sent(int s, int timeout_ms);

// Hands one message to the kernel, which sends it in the background, once
// the previous one has left (up to timeout_ms).
bool send(int s, const uint8_t *buf, size_t n, int timeout_ms = 5000);
bool send(int s, const std::vector<uint8_t> &p, int timeout_ms = 5000);

}  // namespace kisotp

#endif
