// Test support: a private network namespace with its own vcan interfaces,
// raw CAN peers, a sniffer with kernel timestamps, builders for J2534
// records, and the fixtures every test starts from. Frame notation, hex and
// records come from the tools' core (tools/core.h), as the tools have them.
#ifndef TALVO_TEST_BUS_H
#define TALVO_TEST_BUS_H

#include <linux/can.h>
#include <stdint.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"
#include "j2534.h"
#include "texts.h"

namespace bus {

// Idempotent. On first use the process moves into a new network and mount
// namespace (fresh /sys) with vcan0 and vcan1 up, so tests may throttle, set
// down or delete interfaces, and several test binaries may run at once.
// Returns false when that is not possible (not root, no vcan): the tests then
// fail, as they run only on a bus of their own.
bool setup();
bool isolated();          // true when setup() made a private namespace
// The calling process in a network and mount namespace of its own, /sys
// mounted afresh: null, or the step that failed (errno tells why).
const char *new_namespace();
const char *ifname();     // the interface the tests use ("vcan0")

// Runs a shell command (printf-style); returns its exit status.
int sh(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes the vcan interfaces named (space-separated) where missing and brings
// them up with tests/vm/vcan-up, which keeps each interface's frames in the
// order they were written whichever CPU writes them. True on success.
bool add_vcan(const char *names);

// A descriptor closed at the end of its scope, also when an ASSERT leaves
// early: a kernel unit left bound would answer the next test's frames.
class Fd {
public:
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int f = -1);  // closes the one held
    operator int() const { return fd; }
    int fd;
};

// ---- Frames ----------------------------------------------------------------

// A raw CAN_RAW socket bound to `ifname`. It receives every frame, its own
// excluded. Blocking unless `nonblock`.
int raw_socket(const char *ifname = nullptr, bool nonblock = false);
// Waits up to timeout_ms for one frame; false on timeout.
bool raw_recv(int s, can_frame *f, int timeout_ms);
// Writes one frame and returns once the bus has handed it to every receiver,
// as a write on an unsteered vcan did: the test bus delivers from one CPU's
// backlog, after the write has returned.
void raw_send(int s, const can_frame &f);
// cansend notation (parse_canframe): "7E8#0362F190", "12345678#11", "123#R".
// A text that is no frame fails the test.
can_frame frame(const char *text);
void raw_send(int s, const char *text);
// Drains and returns everything that arrives until `quiet_ms` pass with nothing.
std::vector<can_frame> raw_collect(int s, int quiet_ms);
// The same, where frames are due: the first may take up to `first_ms` (the
// steered bus hands frames over from another CPU, late on a busy guest).
std::vector<can_frame> raw_collect(int s, int quiet_ms, int first_ms);
inline std::string frame_text(const can_frame &f) { return sprint_canframe(f); }

// A frame a test's peer sends once what it waits for has been sent: nothing
// the library sent before it can come after it, on a bus that keeps order.
// The library's units, transmitters and receivers ignore it (0x7FF, a
// protocol control byte ISO 15765 does not use).
constexpr char MARKER[] = "7FF#4D41524B";

// Puts a marker on the bus from a socket of its own, MARKER's bytes and a
// sequence number (so each fence is told from the earlier ones), and returns
// it once every receiver has it: every frame written before the call, the
// library's included, has then reached every socket it is for.
can_frame fence();
// On the slcan bus, the adapter carries frames at the bus's rate while every
// local socket has them as they are queued, so a table's rows outrun it and
// fill its queue (the kernel's ISO-TP units then lose frames). Returns once
// a marker sent now has crossed to the adapter's far side: every frame queued
// before has left. Every Channel starts with it. Nothing to do on vcan.
void drained();
// A fence's marker, this one's or an earlier one's.
bool is_fence(const can_frame &f);
bool is_fence(const std::string &text);
// What `s` received up to the marker of a fence() made now, the markers left
// out: everything the library wrote before the call, and proof that nothing
// more of it came. `s` must receive 0x7FF. Each frame may take up to timeout_ms.
std::vector<can_frame> raw_fenced(int s, int timeout_ms = 5000);

// One frame on the bus and when the kernel received it.
struct Seen {
    can_frame f;
    double t_ms;  // kernel receive time on the sniffer (SO_TIMESTAMP), CLOCK_REALTIME
    std::string text() const { return frame_text(f); }
};

// Lists as frame texts, to compare with one EXPECT_EQ.
std::vector<std::string> texts(const std::vector<can_frame> &frames);
std::vector<std::string> texts(const std::vector<Seen> &seen);
std::vector<std::string> texts(const std::vector<const char *> &v);
inline std::vector<std::string> texts(std::initializer_list<const char *> v) { return {v.begin(), v.end()}; }

// Reads one frame from `s` with its SO_TIMESTAMP; false when none was queued.
bool recv_stamped(int s, Seen *e);

// A raw socket that queues every frame on the bus (or those `filters`
// pass), the library's and its peers' alike, with the kernel's receive time.
class Sniffer {
public:
    explicit Sniffer(const char *ifname = nullptr, const std::vector<can_filter> &filters = {});
    ~Sniffer();
    Sniffer(const Sniffer &) = delete;
    Sniffer &operator=(const Sniffer &) = delete;
    // Everything until the bus has been quiet for quiet_ms.
    std::vector<Seen> collect(int quiet_ms = 100);
    // Everything up to the frame MARKER, that one included; each frame may
    // take up to timeout_ms, after which the list ends without it.
    std::vector<Seen> until_marker(int timeout_ms = 5000);
    // Everything up to the marker of a fence() made now, the markers left out.
    std::vector<Seen> fenced(int timeout_ms = 5000);

private:
    // Frames until one that `last` says ends the list (listed unless a fence's
    // marker), or until timeout_ms pass with none; *ended: which of the two.
    // Fences' markers are never listed.
    std::vector<Seen> take(int timeout_ms, const std::function<bool(const Seen &)> &last, bool *ended = nullptr);
    int s_ = -1;
};

// ---- J2534 records -----------------------------------------------------------

// A J2534 record with the identifier in Data[0..3] big-endian and the payload after it.
PASSTHRU_MSG msg(uint32_t protocol, uint32_t id, const std::vector<uint8_t> &payload,
                 uint32_t tx_flags = 0);
using ::msg_id;
// A received CAN record in cansend notation, 29-bit identifiers with 8 digits.
inline std::string record_text(const PASSTHRU_MSG &m) { return frame_text(msg_to_frame(m)); }

// Records start as canary bytes, so what the library wrote is visible.
constexpr uint8_t CANARY = 0xA5;
PASSTHRU_MSG canary_msg();
bool is_canary(const PASSTHRU_MSG &m);

// The records a channel delivers until quiet_ms pass with nothing, as record_text.
std::vector<std::string> received(uint32_t ch, uint32_t quiet_ms);
// The records a channel holds once a fence() has passed: every frame that came
// before it, and nothing that comes later. Markers, where the channel's
// filters pass them, are left out.
std::vector<std::string> received(uint32_t ch);
// The frames sent by `peer`, then what `ch` delivers of them (fenced).
std::vector<std::string> through(int peer, uint32_t ch, const std::vector<const char *> &frames);

// PassThruStartMsgFilter of a FLOW_CONTROL_FILTER on `ch`: ISO 15765
// reception from resp_id, flow control to fc_id with fc_flags as its TxFlags.
// The status; the filter ID in *id.
int start_flow_control(uint32_t ch, uint32_t resp_id, uint32_t fc_id, uint32_t fc_flags = 0,
                       uint32_t mask = 0x1FFFFFFF, uint32_t *id = nullptr);

// ---- The kernel's view ---------------------------------------------------------

// Waits until the kernel's CAN receiver lists (/proc/net/can/rcvlist_*, every
// line of all of them) satisfy `ready`, up to timeout_ms: a peer in another
// process has bound, or set its filters.
bool wait_rcvlist(const std::function<bool(const std::vector<std::string> &lines)> &ready, int timeout_ms);

// PassThruGetLastError's text, read as J2534 applications do, into 80 bytes:
// the call must succeed and write nothing past them.
std::string last_error();
// Stores T_CHANNEL (PassThruDisconnect(0)), a text that neither the device
// functions nor PassThruConnect store, so that "the text did not change" shows.
void prime_error();

// Number of descriptors open in this process.
int open_fds();
// What a connected channel holds: its CAN socket, and the eventfd that ends
// every wait on the channel when it is disconnected.
constexpr int CHANNEL_FDS = 2;

long long mono_ms();

// Runs `fault` on a thread of its own after delay_ms, while the test's thread
// waits inside the library, and records when it ran (mono_ms()).
class Later {
public:
    template <class F>
    Later(int delay_ms, F fault)
        : t_([this, delay_ms, fault] {
              usleep((useconds_t)delay_ms * 1000);
              started_ = mono_ms();
              fault();
              done_ = mono_ms();
          })
    {
    }
    ~Later() { join(); }
    void join()
    {
        if (t_.joinable())
            t_.join();
    }
    long long started() const { return started_; }
    long long done() const { return done_; }

private:
    std::atomic<long long> started_{0}, done_{0};
    std::thread t_;
};

// A payload whose bytes differ from their neighbours and from those 256 and
// 7 places away, so a spliced, shifted or repeated frame shows.
std::vector<uint8_t> payload(size_t n, uint8_t seed);

// ---- Fixtures ----------------------------------------------------------------

// Every test: the private namespace with vcan0 and vcan1, the seams
// disarmed and the device closed before and after. A fixture adds what it
// needs in Prepare(), which runs only when all that is in place.
class Test : public ::testing::Test {
protected:
    void SetUp() final;
    void TearDown() override;
    virtual void Prepare() {}
    // The device open on vcan0, ID 1.
    static void open_device();
};

// The device open on vcan0 with one CAN channel, and an independent raw peer
// on the same bus.
class CanChannelTest : public Test {
protected:
    Fd peer;
    j2534_ulong ch = 0;

    void Prepare() override;
};

}  // namespace bus

#endif
