// Test support: a private network namespace with its own vcan interfaces,
// raw CAN peers and small builders for J2534 records.
#ifndef TALVO_TEST_BUS_H
#define TALVO_TEST_BUS_H

#include <linux/can.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "j2534.h"

namespace bus {

// Idempotent. On first use the process moves into a new network and mount
// namespace (fresh /sys) with vcan0 and vcan1 up, so tests may throttle, set
// down or delete interfaces, and several test binaries may run at once.
// Returns false when that is not possible (not root); the tests then use the
// existing interface named by $TALVO_TEST_IF (default vcan0).
bool setup();
bool isolated();          // true when setup() made a private namespace
const char *ifname();     // the interface the tests use ("vcan0")

// Runs a shell command (printf-style); returns its exit status.
int sh(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A raw CAN_RAW socket bound to `ifname`. It receives every frame, its own
// excluded. Blocking unless `nonblock`.
int raw_socket(const char *ifname = nullptr, bool nonblock = false);
// Waits up to timeout_ms for one frame; false on timeout.
bool raw_recv(int s, can_frame *f, int timeout_ms);
// Writes one frame and returns once the bus has handed it to every receiver,
// as a write on an unsteered vcan did: the test bus delivers from one CPU's
// backlog, after the write has returned.
void raw_send(int s, const can_frame &f);
// cansend notation: "7E8#0362F190", "12345678#11", "123#R".
can_frame frame(const char *text);
void raw_send(int s, const char *text);
// Drains and returns everything that arrives until `quiet_ms` pass with nothing.
std::vector<can_frame> raw_collect(int s, int quiet_ms);
std::string frame_text(const can_frame &f);  // "7E8#0362F190" (29-bit ids 8 digits)

// A J2534 record with the identifier in Data[0..3] big-endian and the payload after it.
PASSTHRU_MSG msg(uint32_t protocol, uint32_t id, const std::vector<uint8_t> &payload,
                 uint32_t tx_flags = 0);
uint32_t msg_id(const PASSTHRU_MSG &m);
// A received CAN record in cansend notation, 29-bit identifiers with 8 digits.
std::string record_text(const PASSTHRU_MSG &m);

// Waits until a line of the kernel's CAN receiver lists contains `needle`
// (a peer such as isotprecv has started), up to timeout_ms.
bool wait_rcvlist(const char *needle, int timeout_ms);

// Makes the vcan interfaces named (space-separated) where missing and brings
// them up with tests/vm/vcan-up, which keeps each interface's frames in the
// order they were written whichever CPU writes them. True on success.
bool add_vcan(const char *names);

// PassThruGetLastError's text (the call itself must succeed).
std::string last_error();

// Number of descriptors open in this process.
int open_fds();

long long mono_ms();

// The device open on vcan0 with one CAN channel, and an independent raw peer
// on the same bus. Seams are disarmed before and after.
class CanChannelTest : public ::testing::Test {
protected:
    int peer = -1;
    j2534_ulong ch = 0;

    void SetUp() override;
    void TearDown() override;
};

}  // namespace bus

#endif
