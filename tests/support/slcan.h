// Test support: the kernel's slcan driver on a simulated serial-line adapter
// (talvo-slcan-sim at the far end of a pty), attached with can-utils' slcand
// as a user attaches a USB-serial adapter.
//
// tests/support/slcan-attach brings the interface into the test's private
// namespace, under the name the test gives it. Its bus has one other side, a vcan: frames from the adapter appear
// there once they have been on the wire, and frames written there reach the
// driver the same way.
#ifndef TALVO_TEST_SLCAN_H
#define TALVO_TEST_SLCAN_H

#include <sys/types.h>

#include <string>

namespace bus {

class Adapter {
public:
    Adapter() = default;
    ~Adapter() { stop(); }
    Adapter(const Adapter &) = delete;
    Adapter &operator=(const Adapter &) = delete;
    // The adapter as interface `name` (down, as slcand leaves it), its bus's
    // other side `far` (made when missing). An empty text, or what failed.
    std::string start(const char *name, const char *far);
    // A command for the simulated adapter: "noack", "ack", "silent", "hangup".
    bool control(const char *cmd);
    // Detaches the driver (slcand ends) and ends the simulator.
    void stop();
    const std::string &pty() const { return pty_; }

private:
    pid_t sim_ = -1, slcand_ = -1;
    int ctl_ = -1;
    std::string pty_, name_;
};

// The test bus of TALVO_TEST_BUS=slcan: true when vcan0 is such an adapter.
bool on_slcan();
// The test bus of TALVO_TEST_BUS=echo: true when vcan0 echoes at transmission.
bool echo_bus();
// The other side of vcan0's bus under TALVO_TEST_BUS=slcan ("vcan2").
constexpr char FAR_SIDE[] = "vcan2";

}  // namespace bus

#endif
