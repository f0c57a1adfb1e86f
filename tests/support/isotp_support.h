// What the ISO 15765 tests share: the library on the test's vcan0 with one
// ISO15765 channel, what a correct sender puts on the wire, and a raw unit
// that answers the library's frames from a script, for the answers no correct
// ISO-TP stack gives (WAIT, OVERFLOW, other senders). The kernel's ISO-TP as
// the unit on the other side is kernel_isotp.h; the sniffer is bus.h's.
#ifndef TALVO_TEST_ISOTP_SUPPORT_H
#define TALVO_TEST_ISOTP_SUPPORT_H

#include <string.h>
#include <unistd.h>

#include <linux/can.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "channel.h"
#include "j2534.h"
#include "kernel_isotp.h"

namespace isotp_test {

using bus::CANARY;
using bus::Fd;
using bus::last_error;
using bus::payload;
using bus::Seen;
using bus::Sniffer;
using bus::texts;
using kisotp::UNIT_PAD;

// The can_id a J2534 identifier goes out with: extended above 0x7FF or
// when CAN_29BIT_ID asks for it.
inline canid_t wire_id(uint32_t id, uint32_t tx_flags = 0)
{
    return (tx_flags & CAN_29BIT_ID) || id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
}

// ISO 15765-2 segmentation of one message with normal addressing: the frames
// a correct sender puts on the wire, padded with 0x00 when `pad`.
inline std::vector<std::string> segment(canid_t can_id, const std::vector<uint8_t> &p, bool pad)
{
    std::vector<std::string> out;
    auto emit = [&](const uint8_t *d, size_t n) {
        can_frame f{};
        f.can_id = can_id;
        f.can_dlc = (uint8_t)(pad ? 8 : n);
        memcpy(f.data, d, n);
        out.push_back(bus::frame_text(f));
    };
    uint8_t d[8];
    size_t len = p.size();
    if (len <= 7) {
        d[0] = (uint8_t)len;
        if (len)
            memcpy(d + 1, p.data(), len);
        emit(d, len + 1);
        return out;
    }
    d[0] = (uint8_t)(0x10 | len >> 8);
    d[1] = (uint8_t)len;
    memcpy(d + 2, p.data(), 6);
    emit(d, 8);
    uint8_t sn = 1;
    for (size_t pos = 6; pos < len; sn = (sn + 1) & 0x0F) {
        size_t n = len - pos < 7 ? len - pos : 7;
        d[0] = (uint8_t)(0x20 | sn);
        memcpy(d + 1, p.data() + pos, n);
        emit(d, n + 1);
        pos += n;
    }
    return out;
}

using Bytes = std::vector<uint8_t>;

// A kernel unit that leaves 5 ms between its frames: a message that must span
// calls does, even for a reader as slow as valgrind makes it.
inline kisotp::Options slow_unit()
{
    kisotp::Options o;
    o.gap_us = 5000;
    return o;
}

// One message of `len` bytes from `id` as raw frames: f[0] the first frame,
// f[k] consecutive frame k.
struct Seg {
    uint32_t id;
    Bytes p;
    std::vector<std::string> f;
    Seg(uint32_t id_, size_t len, uint8_t seed) : id(id_), p(payload(len, seed)), f(segment(wire_id(id_), p, false)) {}
};

// Frames (cansend notation) put on the bus by a raw socket of their own.
inline void send_frames(const std::vector<std::string> &frames)
{
    Fd raw(bus::raw_socket());
    ASSERT_GE(raw, 0);
    for (const std::string &f : frames)
        bus::raw_send(raw, f.c_str());
}

inline std::vector<std::string> cat(std::vector<std::string> v, const std::vector<std::string> &w)
{
    v.insert(v.end(), w.begin(), w.end());
    return v;
}

// The library's frames in what the sniffer saw: every can_id no frame of
// `sent` carried.
inline std::vector<std::string> library_frames(const std::vector<Seen> &all, const std::vector<std::string> &sent)
{
    std::vector<std::string> out;
    for (const Seen &e : all) {
        bool theirs = false;
        for (const std::string &f : sent)
            theirs = theirs || bus::frame(f.c_str()).can_id == e.f.can_id;
        if (!theirs)
            out.push_back(e.text());
    }
    return out;
}

// Every test needs the private namespace with its own vcan0.
class BusTest : public bus::Test {};

// ---- The library -----------------------------------------------------------

// The device open on the test's vcan0 with one ISO15765 channel; closed again
// at the end of the scope. Each step is expected to succeed.
struct Lib : bus::Channel {
    Lib() : Channel(ISO15765) { EXPECT_TRUE(ok()) << error; }

    void connect() { EXPECT_EQ(Channel::connect(), STATUS_NOERROR) << error; }
    void reconnect()
    {
        EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
        connect();
    }
    void reopen()
    {
        EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
        EXPECT_EQ(open(), STATUS_NOERROR) << error;
        connect();
    }

    // ISO 15765 reception from resp_id; flow control to fc_id (see Channel).
    uint32_t flow_control(uint32_t resp_id, uint32_t fc_id, uint32_t fc_flags = 0)
    {
        uint32_t id = 0;
        EXPECT_EQ(start_flow_control(resp_id, fc_id, fc_flags, &id), STATUS_NOERROR) << error;
        return id;
    }

    int write(const PASSTHRU_MSG *m, uint32_t n, uint32_t *count)
    {
        *count = n;
        return PassThruWriteMsgs(ch, m, count, 0);
    }
    int write(const PASSTHRU_MSG &m)
    {
        uint32_t n;
        return write(&m, 1, &n);
    }
    // Records start as canary bytes, so what the library wrote is visible.
    int read(std::vector<PASSTHRU_MSG> &recs, uint32_t want, uint32_t timeout, uint32_t *count)
    {
        recs.resize(want);
        memset(recs.data(), CANARY, recs.size() * sizeof(PASSTHRU_MSG));
        *count = want;
        return PassThruReadMsgs(ch, recs.data(), count, timeout);
    }
};

// The payload of a record filled by reception.
inline std::vector<uint8_t> record_payload(const PASSTHRU_MSG &m)
{
    size_t n = m.DataSize >= 4 && m.DataSize <= sizeof m.Data ? m.DataSize - 4 : 0;
    return std::vector<uint8_t>(m.Data + 4, m.Data + 4 + n);
}

// The fields of an ISO15765 record as reception must fill them, and the
// bytes after the payload still the caller's.
inline void expect_record(const PASSTHRU_MSG &m, uint32_t id, const std::vector<uint8_t> &p)
{
    EXPECT_EQ(m.ProtocolID, ISO15765);
    EXPECT_EQ(m.RxStatus, 0u);
    EXPECT_EQ(m.TxFlags, 0u);
    EXPECT_EQ(m.DataSize, p.size() + 4);
    EXPECT_EQ(m.ExtraDataIndex, p.size() + 4);
    EXPECT_EQ(bus::msg_id(m), id);
    EXPECT_TRUE(record_payload(m) == p) << "payload differs";
    size_t touched = 0;
    for (size_t i = p.size() + 4; i < sizeof m.Data; i++)
        touched += m.Data[i] != CANARY;
    EXPECT_EQ(touched, 0u) << "bytes after the payload were written";
}

// A record expected from reception: its identifier and payload.
using Rec = std::pair<uint32_t, Bytes>;

// Once a fence has passed (every frame sent before it is in the channel's
// queue), one read of up to records.size() + 1 that does not wait gives
// exactly `records`, in order, and ERR_BUFFER_EMPTY when there are none.
inline void expect_records(Lib &lib, const std::vector<Rec> &records)
{
    std::vector<PASSTHRU_MSG> rec;
    uint32_t count = 0;
    bus::fence();
    int st = lib.read(rec, (uint32_t)records.size() + 1, 0, &count);
    EXPECT_EQ(st, records.empty() ? ERR_BUFFER_EMPTY : STATUS_NOERROR) << last_error();
    ASSERT_EQ(count, records.size());
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        expect_record(rec[i], records[i].first, records[i].second);
    }
}

// ---- can-utils -------------------------------------------------------------

// isotpsend and isotprecv as the unit, with the options of one row.
struct CanUtilsRow {
    const char *name;
    std::vector<std::string> options;
    bool pad;  // the library pads: ISO15765_FRAME_PAD on the message, or on the flow control
};
const CanUtilsRow CAN_UTILS_ROWS[] = {
    {"plain", {}, false},
    // pads its own frames with 0xAA, takes only frames padded with 0x00
    {"padding checked", {"-p", "AA:00", "-P", "a"}, true},
};

// ---- The bus ---------------------------------------------------------------

inline std::vector<Seen> from(const std::vector<Seen> &all, canid_t can_id)
{
    std::vector<Seen> out;
    for (const Seen &e : all)
        if (e.f.can_id == can_id)
            out.push_back(e);
    return out;
}

// Raw frames put on the bus, then what came of them: the channel gives exactly
// `records` (expect_records) and the library sent exactly `fc`, its frames up
// to a fence.
inline void expect_reception(Lib &lib, const std::vector<std::string> &frames, const std::vector<Rec> &records,
                             const std::vector<std::string> &fc)
{
    Sniffer sniff;
    send_frames(frames);
    expect_records(lib, records);
    EXPECT_EQ(library_frames(sniff.fenced(), frames), fc);
}

// ---- A scripted unit -------------------------------------------------------

// After the library's `after`-th frame on the tester identifier, wait
// delay_ms and send `frame` (cansend notation).
struct Step {
    int after;
    int delay_ms;
    std::string frame;
};

// Plays the unit from a script, on its own thread, while the library's write
// blocks the test's thread.
class ScriptedUnit {
public:
    ScriptedUnit(canid_t tester, std::vector<Step> script) : tester_(tester), script_(std::move(script))
    {
        s_ = bus::raw_socket();
        EXPECT_GE(s_, 0) << strerror(errno);
        th_ = std::thread([this] { run(); });
    }
    ~ScriptedUnit()
    {
        stop_ = true;
        th_.join();
        close(s_);
    }
    ScriptedUnit(const ScriptedUnit &) = delete;
    ScriptedUnit &operator=(const ScriptedUnit &) = delete;

private:
    void run()
    {
        int seen = 0;
        size_t next = 0;
        while (!stop_) {
            while (next < script_.size() && script_[next].after <= seen) {
                if (script_[next].delay_ms)
                    usleep((useconds_t)script_[next].delay_ms * 1000);
                can_frame f = bus::frame(script_[next].frame.c_str());
                if (write(s_, &f, sizeof f) != (ssize_t)sizeof f)
                    ADD_FAILURE() << "the scripted unit could not send " << script_[next].frame;
                next++;
            }
            can_frame f;
            if (bus::raw_recv(s_, &f, 20) && f.can_id == tester_)
                seen++;
        }
    }

    canid_t tester_;
    std::vector<Step> script_;
    int s_ = -1;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// The library's frames as frame kinds ("SF", "FF", "CF"), everything else as
// its cansend text: the order of a transfer on the wire at a glance.
inline std::vector<std::string> wire_order(const std::vector<Seen> &all, canid_t tester)
{
    static const char *const kind[] = {"SF", "FF", "CF", "FC"};
    std::vector<std::string> out;
    for (const Seen &e : all) {
        if (e.f.can_id == tester && e.f.can_dlc > 0 && (e.f.data[0] >> 4) < 4)
            out.push_back(kind[e.f.data[0] >> 4]);
        else
            out.push_back(e.text());
    }
    return out;
}

// The order a correct transfer of `len` bytes has on the wire when the
// receiver grants block size `bs`, the sender's frames by kind and the
// receiver's flow control as `fc`: one after the first frame and after every
// bs-th consecutive frame but the last.
inline std::vector<std::string> transfer_order(size_t len, uint8_t bs, const std::string &fc = "FC")
{
    if (len <= 7)
        return {"SF"};
    std::vector<std::string> v = {"FF", fc};
    size_t cfs = (len - 6 + 6) / 7;
    for (size_t k = 1; k <= cfs; k++) {
        v.push_back("CF");
        if (bs && k % bs == 0 && k < cfs)
            v.push_back(fc);
    }
    return v;
}

inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

}  // namespace isotp_test

#endif
