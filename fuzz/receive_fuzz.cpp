// libFuzzer target over the receive path: a random stream of CAN frames and
// socket events goes, through the test-build seams over read, poll, write and
// clock_gettime, into PassThruReadMsgs on a CAN or an ISO15765 channel, with
// a random flow-control filter, count, timeout and clock.
//
// Invariants, checked after every call (a breach aborts, so libFuzzer keeps
// the input):
//   - no crash, no AddressSanitizer or UndefinedBehaviorSanitizer report;
//   - a documented result code, with a text when it is a failure;
//   - at most the count wanted is reported, and every record reported has
//     4 <= DataSize <= 4099 and ExtraDataIndex == DataSize;
//   - nothing is written past the records reported (the rest of the array and
//     a whole guard record behind it keep the caller's bytes), and on an
//     ISO15765 channel nothing past each record's payload;
//   - whatever the library writes while reading is its flow-control frame.
//
// Input, read from the front; missing bytes read as 0:
//   u8  flags: bit 0 ISO15765, bit 1 flow-control filter, bit 2 its padding,
//       bit 3 clock just before the 32-bit wrap, bits 4-5 further calls (0..3),
//       bit 6 CLEAR_RX_BUFFER between calls, bit 7 FC filter ids are 29-bit
//   u8  count wanted (mod 9; 0 means 1)
//   u8  timeout: 0, 1, 10, 100, 1000, 0x7FFFFFFF, 0xFFFFFFFF, or (7) a u32 that follows
//   u8  milliseconds the clock moves per delivered frame (mod 4)
//   [u32 resp_id, u32 fc_id]  when the filter is on (big-endian)
//   events until the end: u8 kind, then
//     kind % 10 in 0..5  a frame: u32 can_id (big-endian, flag bits included), u8 can_dlc, 8 data bytes
//     6  read fails with EAGAIN      7  a short read of (u8 % 16) bytes
//     8  the end of this call's frames: poll reports nothing until the next call
//     9  u8 fault: 0 read fails (EIO), 1 poll fails (EINTR), 2 the next write fails (EIO),
//        3 the next write is refused once (EAGAIN), 4 the clock jumps by a u16 of ms,
//        other values an error frame
//
// RECEIVE_FUZZ_TRACE=1 prints one line per call (to read what an input does).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/error.h>

#include "internal.h"
#include "j2534.h"
#include "seam.h"

namespace {

struct Reader {
    const uint8_t *p, *end;
    bool empty() const { return p >= end; }
    uint8_t u8() { return p < end ? *p++ : 0; }
    uint32_t u16() { return (uint32_t)u8() << 8 | u8(); }
    uint32_t u32() { return u16() << 16 | u16(); }
};

// What the seams serve to the channel's descriptor during one input.
struct Feed {
    Reader in;
    int fd = -1;
    bool silent = false;      // kind 8: nothing more for this call
    int write_fault = 0;      // 0, EIO or EAGAIN for the next write
    uint32_t tick = 0;        // ms per delivered frame
    uint64_t clock_ms = 0;    // the library's CLOCK_MONOTONIC, in ms
    // Event read by poll, handed out by the following read.
    enum { NONE, FRAME, AGAIN, SHORT, READ_ERR, ERRFRAME } pending = NONE;
    can_frame frame;
    size_t short_len = 0;
    // Frames the library wrote.
    int writes = 0;
    bool bad_write = false;
    bool poll_fault = false;  // a poll error taken off the input by a read
};

Feed g_feed;
bool g_trace;  // RECEIVE_FUZZ_TRACE=1: one line per call, for reading a crash input
int g_can = 1, g_iso = 2;  // channel IDs

int fake_clock(clockid_t clk, struct timespec *ts)
{
    if (clk != CLOCK_MONOTONIC)
        return __real_clock_gettime(clk, ts);
    ts->tv_sec = (time_t)(g_feed.clock_ms / 1000);
    ts->tv_nsec = (long)(g_feed.clock_ms % 1000) * 1000000L;
    return 0;
}

// Takes the next event off the input into `pending`; false when the call's
// frames are over. Faults that act at once (poll error, clock jump, write
// faults) are taken here too; returns -1 for a poll error.
int next_event()
{
    Feed &f = g_feed;
    for (;;) {
        if (f.silent || f.in.empty())
            return 0;
        uint8_t kind = f.in.u8() % 10;
        if (kind <= 5) {
            memset(&f.frame, 0, sizeof f.frame);
            f.frame.can_id = f.in.u32();
            f.frame.can_dlc = f.in.u8();
            for (uint8_t &b : f.frame.data)
                b = f.in.u8();
            f.pending = Feed::FRAME;
            return 1;
        }
        switch (kind) {
        case 6: f.pending = Feed::AGAIN; return 1;
        case 7: f.pending = Feed::SHORT; f.short_len = f.in.u8() % 16; return 1;
        case 8: f.silent = true; return 0;
        default: break;
        }
        switch (uint8_t fault = f.in.u8()) {
        case 0: f.pending = Feed::READ_ERR; return 1;
        case 1: return -1;
        case 2: f.write_fault = EIO; continue;
        case 3: f.write_fault = EAGAIN; continue;
        case 4: f.clock_ms += f.in.u16(); continue;
        default:
            memset(&f.frame, 0, sizeof f.frame);
            f.frame.can_id = CAN_ERR_FLAG | (fault & CAN_ERR_MASK);
            f.frame.can_dlc = CAN_ERR_DLC;
            f.pending = Feed::ERRFRAME;
            return 1;
        }
    }
}

int fake_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    // the channel's socket first, then its wake-up descriptor, which stays quiet
    if (n < 1 || fds[0].fd != g_feed.fd)
        return __real_poll(fds, n, timeout);
    for (nfds_t i = 1; i < n; i++)
        fds[i].revents = 0;
    if (fds[0].events & POLLOUT) {  // waiting for room after a refused write
        fds[0].revents = POLLOUT;
        return 1;
    }
    if (g_feed.pending == Feed::NONE) {
        int r = g_feed.poll_fault ? -1 : next_event();
        g_feed.poll_fault = false;
        if (r < 0) {
            errno = EINTR;
            return -1;
        }
        if (r == 0) {  // nothing comes: the whole timeout passes
            g_feed.clock_ms += timeout > 0 ? (uint64_t)timeout : 0;
            fds[0].revents = 0;
            return 0;
        }
    }
    fds[0].revents = POLLIN;
    return 1;
}

ssize_t fake_read(int fd, void *buf, size_t n)
{
    if (fd != g_feed.fd)
        return __real_read(fd, buf, n);
    Feed &f = g_feed;
    // recv_frame_until reads before it polls: an event not yet taken is taken here
    if (f.pending == Feed::NONE) {
        int r = next_event();
        if (r <= 0) {
            f.poll_fault = r < 0;  // the poll that follows fails
            errno = EAGAIN;
            return -1;
        }
    }
    int kind = f.pending;
    f.pending = Feed::NONE;
    switch (kind) {
    case Feed::FRAME:
        f.clock_ms += f.tick;
        [[fallthrough]];
    case Feed::ERRFRAME: {
        size_t k = n < sizeof f.frame ? n : sizeof f.frame;
        memcpy(buf, &f.frame, k);
        return (ssize_t)k;
    }
    case Feed::SHORT: {
        size_t k = f.short_len < n ? f.short_len : n;
        memset(buf, 0x3C, k);
        return (ssize_t)k;
    }
    case Feed::READ_ERR: errno = EIO; return -1;
    default: errno = EAGAIN; return -1;
    }
}

ssize_t fake_write(int fd, const void *buf, size_t n)
{
    if (fd != g_feed.fd)
        return __real_write(fd, buf, n);
    Feed &f = g_feed;
    if (int e = f.write_fault) {
        f.write_fault = 0;
        errno = e;
        return -1;
    }
    // While reading, the library writes only its flow control: 30 00 00,
    // 3 bytes or padded to 8.
    can_frame c;
    memset(&c, 0, sizeof c);
    memcpy(&c, buf, n < sizeof c ? n : sizeof c);
    bool fc = n == sizeof c && c.data[0] == 0x30 && c.data[1] == 0 && c.data[2] == 0 &&
              (c.can_dlc == 3 || c.can_dlc == 8);
    for (int i = 3; i < 8; i++)
        fc = fc && c.data[i] == 0;
    if (!fc)
        f.bad_write = true;
    f.writes++;
    return (ssize_t)n;
}

void arm(int fd)
{
    seam::read_hook = fake_read;
    seam::poll_hook = fake_poll;
    seam::write_hook = fake_write;
    seam::clock_gettime_hook = fake_clock;
    g_feed.fd = fd;
}

void disarm() { seam::reset(); }

[[noreturn]] void breach(const char *what, int rc, uint32_t count)
{
    fprintf(stderr, "receive_fuzz: invariant broken: %s (result %d, count %u, last error \"%s\")\n", what, rc,
            count, g_error);
    abort();
}

bool documented(int rc)
{
    return rc == STATUS_NOERROR || rc == ERR_FAILED || rc == ERR_TIMEOUT || rc == ERR_BUFFER_EMPTY ||
           rc == ERR_NO_FLOW_CONTROL;
}

constexpr uint8_t CANARY = 0xA5;
constexpr uint32_t MAX_WANT = 8;

void one_read(int channel, bool iso, uint32_t want, uint32_t timeout)
{
    // want records plus one guard record, all the caller's canary
    static PASSTHRU_MSG recs[MAX_WANT + 1];
    memset(recs, CANARY, sizeof recs);
    uint32_t count = want;
    g_error[0] = '\0';
    int rc = PassThruReadMsgs((uint32_t)channel, recs, &count, timeout);

    uint32_t wanted = want ? want : 1;
    if (g_trace) {
        fprintf(stderr, "read channel %d want %u timeout %u: result %d, count %u", channel, want, timeout, rc, count);
        for (uint32_t k = 0; k < count && k < wanted; k++)
            fprintf(stderr, ", record %u: id %08X DataSize %u", k, be32(recs[k].Data), recs[k].DataSize);
        fprintf(stderr, " (%d frames written)\n", g_feed.writes);
    }
    if (!documented(rc))
        breach("undocumented result", rc, count);
    if (rc != STATUS_NOERROR && g_error[0] == '\0')
        breach("a failure without a text", rc, count);
    if (count > wanted)
        breach("more records than wanted", rc, count);
    if (rc == STATUS_NOERROR && count == 0)
        breach("success without a record", rc, count);
    for (uint32_t k = 0; k < count; k++) {
        const PASSTHRU_MSG &m = recs[k];
        if (m.DataSize < 4 || m.DataSize > 4099)
            breach("DataSize out of 4..4099", rc, count);
        if (m.ExtraDataIndex != m.DataSize)
            breach("ExtraDataIndex differs from DataSize", rc, count);
        if (m.ProtocolID != (iso ? ISO15765 : CAN) || m.RxStatus != 0)
            breach("ProtocolID or RxStatus", rc, count);
        if (!iso && m.DataSize > 12)
            breach("a CAN record longer than one frame", rc, count);
        if (iso) {
            if (m.TxFlags != 0)
                breach("TxFlags on an ISO15765 record", rc, count);
            for (size_t i = m.DataSize; i < sizeof m.Data; i++)
                if (m.Data[i] != CANARY)
                    breach("written past the payload of an ISO15765 record", rc, count);
        }
    }
    const uint8_t *rest = (const uint8_t *)&recs[count];
    const uint8_t *end = (const uint8_t *)&recs[MAX_WANT + 1];
    for (const uint8_t *q = rest; q < end; q++)
        if (*q != CANARY)
            breach("written past the records reported", rc, count);
}

uint32_t pick_timeout(Reader &in)
{
    static const uint32_t table[] = {0, 1, 10, 100, 1000, 0x7FFFFFFF, 0xFFFFFFFF};
    uint8_t s = in.u8() % 8;
    return s < 7 ? table[s] : in.u32();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_trace = getenv("RECEIVE_FUZZ_TRACE") != nullptr;
    uint32_t dev, c, i;
    if (PassThruOpen("vcan0", &dev) == STATUS_NOERROR && PassThruConnect(1, CAN, 0, 500000, &c) == STATUS_NOERROR &&
        PassThruConnect(1, ISO15765, 0, 500000, &i) == STATUS_NOERROR) {
        g_can = (int)c;
        g_iso = (int)i;
        return 0;
    }
    // No SocketCAN here (a host without vcan): the seams serve every call, so
    // the channels may stand on any descriptor.
    fprintf(stderr, "receive_fuzz: no vcan0, channels stand on /dev/null\n");
    g_open = 1;
    for (int k = 0; k < 2; k++) {
        memset(&g_ch[k], 0, sizeof g_ch[k]);
        g_ch[k].in_use = 1;
        g_ch[k].sock = open("/dev/null", O_RDWR);
        g_ch[k].wake = -1;
        g_ch[k].protocol_id = k == 0 ? CAN : ISO15765;
        g_ch[k].baud_rate = 500000;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, data + size};
    uint8_t flags = in.u8();
    bool iso = flags & 1;
    int channel = iso ? g_iso : g_can;
    uint32_t want = in.u8() % (MAX_WANT + 1);
    uint32_t timeout = pick_timeout(in);
    uint32_t tick = in.u8() % 4;

    // Every input starts from a channel with no filter and nothing received.
    PassThruIoctl((uint32_t)channel, CLEAR_MSG_FILTERS, nullptr, nullptr);
    PassThruIoctl((uint32_t)channel, CLEAR_RX_BUFFER, nullptr, nullptr);
    if (flags & 2) {
        uint32_t resp = in.u32(), fc = in.u32();
        if (flags & 0x80)
            resp |= 0x800, fc |= 0x800;
        PASSTHRU_MSG mask, pat, fcm;
        memset(&mask, 0, sizeof mask);
        mask.DataSize = 4;
        pat = mask;
        fcm = mask;
        put_be32(pat.Data, resp);
        put_be32(fcm.Data, fc);
        fcm.TxFlags = (flags & 4) ? ISO15765_FRAME_PAD : 0;
        uint32_t id;
        PassThruStartMsgFilter((uint32_t)channel, FLOW_CONTROL_FILTER, &mask, &pat, &fcm, &id);
    }

    g_feed = Feed();
    g_feed.in = in;
    g_feed.tick = tick;
    // A clock that starts just before the 32-bit millisecond wrap now and then.
    g_feed.clock_ms = (flags & 8) ? 0xFFFFFFFFull - 20 : 1000000;
    int calls = 1 + ((flags >> 4) & 3);
    for (int c = 0; c < calls; c++) {
        g_feed.silent = false;
        arm(g_ch[channel - 1].sock);
        if (c > 0 && (flags & 0x40))
            PassThruIoctl((uint32_t)channel, CLEAR_RX_BUFFER, nullptr, nullptr);
        one_read(channel, iso, want, timeout);
        disarm();
        if (g_feed.bad_write)
            breach("the library wrote something other than its flow control", -1, 0);
    }
    return 0;
}
