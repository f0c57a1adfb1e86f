// What the tests of several units and of several threads share: units on
// the kernel's ISO-TP that hear the functional request, a tap that takes the
// bus's frames up to a marker frame, the records a channel delivers up to a
// marker record, numbered messages, and a barrier for threads that must meet.
#ifndef TALVO_TEST_UNITS_H
#define TALVO_TEST_UNITS_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"
#include "kernel_isotp.h"

namespace units {

using bus::Fd;
using isotp_test::Bytes;
using isotp_test::Rec;

constexpr uint32_t FUNCTIONAL = 0x7DF;  // the OBD functional request identifier

// A unit on the kernel's ISO-TP. The kernel binds one receive identifier to a
// socket, so the unit hears the functional request on one bound to 0x7DF and
// answers on one bound to its own request identifier, where the library's
// flow control for the answer comes; both send from its response identifier.
struct KernelUnit {
    uint32_t req, resp;
    Fd hear, talk;

    KernelUnit(uint32_t req_, uint32_t resp_, const kisotp::Options &o = kisotp::Options())
        : req(req_), resp(resp_), hear(kisotp::open(FUNCTIONAL, resp_, o)), talk(kisotp::open(req_, resp_, o))
    {
        EXPECT_GE(hear, 0) << strerror(errno);
        EXPECT_GE(talk, 0) << strerror(errno);
    }
    // The error of a transfer the kernel gave up since the last look (0 when
    // none, ECOMM when the library's flow control did not come); looking clears it.
    int error() const
    {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(talk, SOL_SOCKET, SO_ERROR, &err, &len);
        return err;
    }
};

// A raw socket that hears only `can_id` (11-bit unless CAN_EFF_FLAG), for a
// unit played frame by frame; -1 on failure.
inline int raw_listener(canid_t can_id)
{
    int s = bus::raw_socket(nullptr, true);
    if (s < 0)
        return -1;
    can_filter only = {can_id, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only);
    return s;
}

// Every frame on the test bus from its making on, in bus order, with room
// for many 4095-byte messages.
class Tap {
public:
    Tap() : s_(bus::raw_socket())
    {
        EXPECT_GE(s_, 0) << strerror(errno);
        int bytes = 8 << 20;
        setsockopt(s_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
    // The frames up to and including the first one equal to `marker`, waiting
    // for it up to timeout_ms; *seen tells whether it came.
    std::vector<can_frame> until(const can_frame &marker, int timeout_ms, bool *seen)
    {
        std::vector<can_frame> out;
        long long end = bus::mono_ms() + timeout_ms;
        *seen = false;
        can_frame f;
        while (!*seen) {
            long long left = end - bus::mono_ms();
            if (left < 0 || !bus::raw_recv(s_, &f, (int)left))
                break;
            out.push_back(f);
            *seen = same(f, marker);
        }
        return out;
    }
    static bool same(const can_frame &a, const can_frame &b)
    {
        return a.can_id == b.can_id && a.can_dlc == b.can_dlc && memcmp(a.data, b.data, a.can_dlc) == 0;
    }

private:
    Fd s_;
};

// A single frame from `id` carrying `p` (at most 7 bytes): a marker a unit sends.
inline can_frame single_frame(uint32_t id, const Bytes &p)
{
    can_frame f{};
    f.can_id = isotp_test::wire_id(id);
    f.can_dlc = (uint8_t)(p.size() + 1);
    f.data[0] = (uint8_t)p.size();
    memcpy(f.data + 1, p.data(), p.size());
    return f;
}

// What one channel delivered until a marker record came.
struct Delivery {
    std::vector<Rec> recs;            // the records before the marker, in order
    bool marker = false;              // the marker came
    std::vector<std::string> faults;  // reads that failed, malformed records
};

// Reads ISO15765 records one at a time (Timeout read_ms) from `ch` until one
// from `marker`'s identifier with its payload comes, up to timeout_ms in all.
inline Delivery read_until(uint32_t ch, const Rec &marker, int timeout_ms, uint32_t read_ms = 2000)
{
    Delivery d;
    long long end = bus::mono_ms() + timeout_ms;
    PASSTHRU_MSG m;
    while (!d.marker && bus::mono_ms() < end) {
        memset(&m, bus::CANARY, sizeof m);
        j2534_ulong n = 1;
        int st = PassThruReadMsgs(ch, &m, &n, read_ms);
        if (st == ERR_TIMEOUT && n == 0)
            continue;
        if (st != STATUS_NOERROR || n != 1) {
            d.faults.push_back("read: " + std::string(j2534_status_name(st)) + ", " + std::to_string(n) + " records");
            if (st != ERR_TIMEOUT)
                break;
            continue;
        }
        if (m.ProtocolID != ISO15765 || m.RxStatus != 0 || m.DataSize < 4 || m.DataSize > sizeof m.Data ||
            m.ExtraDataIndex != m.DataSize) {
            d.faults.push_back("malformed record: protocol " + std::to_string(m.ProtocolID) + ", RxStatus " +
                               std::to_string(m.RxStatus) + ", DataSize " + std::to_string(m.DataSize));
            continue;
        }
        Rec r{bus::msg_id(m), isotp_test::record_payload(m)};
        if (r == marker)
            d.marker = true;
        else
            d.recs.push_back(r);
    }
    return d;
}

// ---- Numbered messages -------------------------------------------------------

// A request (kind 0x31) or answer (0x71) numbered `seq`, `len` bytes (at
// least 3): the kind, seq big-endian, then bytes that follow from kind, seq
// and len, so a message given to the wrong number, cut or spliced shows.
inline Bytes numbered(uint8_t kind, uint16_t seq, size_t len)
{
    Bytes p = bus::payload(len, (uint8_t)(kind + seq * 7 + (seq >> 8) + len));
    p[0] = kind;
    p[1] = (uint8_t)(seq >> 8);
    p[2] = (uint8_t)seq;
    return p;
}
inline uint16_t seq_of(const Bytes &p) { return p.size() >= 3 ? (uint16_t)(p[1] << 8 | p[2]) : 0; }

// "3, 7-12, 40": sequence numbers as ranges.
inline std::string ranges(const std::vector<int> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1)
            j++;
        s += (s.empty() ? "" : ", ") + std::to_string(v[i]) + (j > i ? "-" + std::to_string(v[j]) : "");
        i = j + 1;
    }
    return s;
}

// Of sequence numbers 0..n-1, counted in `times`: those never seen, and those
// seen more than once.
inline void never_and_twice(const std::vector<int> &times, int n, std::vector<int> *never, std::vector<int> *twice)
{
    for (int s = 0; s < n; s++) {
        if (times[s] == 0)
            never->push_back(s);
        if (times[s] > 1)
            twice->push_back(s);
    }
}

// ---- Threads -----------------------------------------------------------------

// Threads that wait for each other: each arrive_and_wait() returns once all
// `n` have arrived, again and again.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> l(m_);
        long long gen = gen_;
        if (++waiting_ == n_) {
            waiting_ = 0;
            gen_++;
            cv_.notify_all();
            return;
        }
        cv_.wait(l, [&] { return gen_ != gen; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, waiting_ = 0;
    long long gen_ = 0;
};

}  // namespace units

#endif
