// What the ISO 15765 tests share: the library on the test's vcan0 with one
// ISO15765 channel, a sniffer that sees every frame on the bus with its kernel
// receive time, the kernel's ISO-TP (CAN_ISOTP) as the unit on the other side,
// and a raw unit that answers the library's frames from a script, for the
// answers no correct ISO-TP stack gives (WAIT, OVERFLOW, other senders).
#ifndef TALVO_TEST_ISOTP_SUPPORT_H
#define TALVO_TEST_ISOTP_SUPPORT_H

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <linux/can/raw.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"

#ifndef SOL_CAN_ISOTP
#define SOL_CAN_ISOTP (SOL_CAN_BASE + CAN_ISOTP)
#endif

namespace isotp_test {

const char T_TIMEOUT[] = "Блок не ответил за отведённое время.";
const char T_EMPTY[] = "Буфер CAN пуст.";
const char T_ISOTP_LONG[] = "Пакет ISO-TP длиннее 4095 байт.";
const char T_NO_FC[] = "Блок не прислал кадр управления потоком.";
const char T_NO_FC_DEST[] = "Для длинного ответа нет адреса кадра управления потоком.";
const char T_OVERFLOW[] = "Блок отказал: сообщение не помещается в его буфер.";

constexpr uint8_t CANARY = 0xA5;
constexpr uint8_t UNIT_PAD = 0xCC;  // what the kernel units pad their own frames with

using bus::last_error;

// A payload whose bytes differ from their neighbours and from those 256 and
// 7 places away, so a spliced, shifted or repeated frame shows.
inline std::vector<uint8_t> payload(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(seed + i * 3 + i / 251);
    return p;
}

// The can_id a J2534 identifier goes out with: extended above 0x7FF or
// when CAN_29BIT_ID asks for it.
inline canid_t wire_id(uint32_t id, uint32_t tx_flags = 0)
{
    return (tx_flags & CAN_29BIT_ID) || id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
}

inline uint32_t data_id(const PASSTHRU_MSG &m) { return bus::msg_id(m); }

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

// Every test needs the private namespace with its own vcan0.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus::setup())
            GTEST_SKIP() << "needs a private network namespace with vcan0 (root)";
    }
};

// ---- The library -----------------------------------------------------------

// The device open on the test's vcan0 with one ISO15765 channel; closed again
// at the end of the scope.
struct Lib {
    uint32_t dev = 0, ch = 0;

    Lib()
    {
        EXPECT_EQ(PassThruOpen(bus::ifname(), &dev), STATUS_NOERROR) << last_error();
        connect();
    }
    ~Lib() { PassThruClose(dev); }
    Lib(const Lib &) = delete;
    Lib &operator=(const Lib &) = delete;

    void connect() { EXPECT_EQ(PassThruConnect(dev, ISO15765, 0, 500000, &ch), STATUS_NOERROR) << last_error(); }
    void reconnect()
    {
        EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
        connect();
    }
    void reopen()
    {
        EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
        EXPECT_EQ(PassThruOpen(bus::ifname(), &dev), STATUS_NOERROR) << last_error();
        connect();
    }

    // ISO 15765 reception from resp_id; flow control to fc_id, sent with the
    // flow-control message's TxFlags (ISO15765_FRAME_PAD pads it).
    uint32_t flow_control(uint32_t resp_id, uint32_t fc_id, uint32_t fc_flags = 0)
    {
        PASSTHRU_MSG mask = bus::msg(ISO15765, 0x1FFFFFFF, {});
        PASSTHRU_MSG pattern = bus::msg(ISO15765, resp_id, {});
        PASSTHRU_MSG fc = bus::msg(ISO15765, fc_id, {}, fc_flags);
        uint32_t id = 0;
        EXPECT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &id), STATUS_NOERROR)
            << last_error();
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
    EXPECT_EQ(data_id(m), id);
    EXPECT_TRUE(record_payload(m) == p) << "payload differs";
    size_t touched = 0;
    for (size_t i = p.size() + 4; i < sizeof m.Data; i++)
        touched += m.Data[i] != CANARY;
    EXPECT_EQ(touched, 0u) << "bytes after the payload were written";
}

// ---- The bus ---------------------------------------------------------------

struct Seen {
    can_frame f;
    double t_ms;  // kernel receive time on the sniffer
    std::string text() const { return bus::frame_text(f); }
};

inline double timeval_ms(const timeval &tv) { return (double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3; }

// The first socket that asks for SO_TIMESTAMP switches kernel receive
// timestamps on through a deferred work item; until it has run, frames are
// stamped when they are read, and the last socket to close switches them off
// again. One socket keeps them on for the whole process; its first use probes
// vcan1, away from the test's bus, until a frame carries its arrival time.
inline void keep_timestamps_on()
{
    static int keeper = -1;
    if (keeper >= 0)
        return;
    keeper = bus::raw_socket("vcan1", true);
    int probe = bus::raw_socket("vcan1");
    int on = 1;
    setsockopt(keeper, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    for (int i = 0; i < 200; i++) {
        can_frame f = bus::frame("7FF#54");
        if (write(probe, &f, sizeof f) != (ssize_t)sizeof f)
            break;
        usleep(10000);
        char ctl[CMSG_SPACE(sizeof(timeval))];
        iovec iov = {&f, sizeof f};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        if (recvmsg(keeper, &mh, 0) != (ssize_t)sizeof f)
            continue;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        timeval stamp, now;
        gettimeofday(&now, nullptr);
        if (c && c->cmsg_type == SCM_TIMESTAMP) {
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            if (timeval_ms(now) - timeval_ms(stamp) >= 5)
                break;  // stamped on arrival, 10 ms before this read
        }
    }
    close(probe);
}

// A raw socket on vcan0 that queues every frame on the bus, the library's and
// the kernel ISO-TP's alike, with its kernel timestamp.
class Sniffer {
public:
    Sniffer()
    {
        keep_timestamps_on();
        s_ = bus::raw_socket();
        EXPECT_GE(s_, 0) << strerror(errno);
        int bytes = 8 << 20;  // room for several 4095-byte messages: 586 frames each
        setsockopt(s_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        int on = 1;
        setsockopt(s_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    }
    ~Sniffer() { close(s_); }
    Sniffer(const Sniffer &) = delete;
    Sniffer &operator=(const Sniffer &) = delete;

    // Everything until the bus has been quiet for quiet_ms.
    std::vector<Seen> collect(int quiet_ms = 100)
    {
        std::vector<Seen> out;
        for (;;) {
            pollfd p = {s_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                return out;
            Seen e{};
            char ctl[CMSG_SPACE(sizeof(timeval))];
            iovec iov = {&e.f, sizeof e.f};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            if (recvmsg(s_, &mh, 0) != (ssize_t)sizeof e.f)
                return out;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    timeval tv;
                    memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    e.t_ms = timeval_ms(tv);
                }
            out.push_back(e);
        }
    }

private:
    int s_ = -1;
};

inline std::vector<Seen> from(const std::vector<Seen> &all, canid_t can_id)
{
    std::vector<Seen> out;
    for (const Seen &e : all)
        if (e.f.can_id == can_id)
            out.push_back(e);
    return out;
}

inline std::vector<std::string> texts(const std::vector<Seen> &v)
{
    std::vector<std::string> out;
    for (const Seen &e : v)
        out.push_back(e.text());
    return out;
}

// ---- Kernel ISO-TP units ---------------------------------------------------

// A descriptor closed at the end of its scope, also when an ASSERT leaves
// early: a kernel unit left bound would answer the next test's frames.
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    operator int() const { return fd; }
};

struct UnitOptions {
    uint8_t bs = 0;      // block size it grants when it receives
    uint8_t stmin = 0;   // separation time it asks for, ISO 15765-2 coding
    bool pad = false;    // pads its own frames (flow control included) to 8 bytes with UNIT_PAD
    bool strict = false; // takes only frames padded to 8 bytes with 0x00, flow control included
    uint32_t gap_us = 0; // between the frames it sends (frame_txtime); 0: the kernel's 50 us
};

// A CAN_ISOTP socket receiving on rx and sending on tx (can_ids, CAN_EFF_FLAG
// for 29 bits). Non-blocking; -1 on failure.
inline int unit_socket(canid_t rx, canid_t tx, const UnitOptions &o = UnitOptions())
{
    int s = socket(PF_CAN, SOCK_DGRAM | SOCK_NONBLOCK, CAN_ISOTP);
    if (s < 0)
        return -1;
    can_isotp_options opts{};
    opts.txpad_content = UNIT_PAD;
    opts.frame_txtime = o.gap_us * 1000;
    if (o.pad)
        opts.flags |= CAN_ISOTP_TX_PADDING;
    if (o.strict) {
        opts.flags |= CAN_ISOTP_TX_PADDING | CAN_ISOTP_RX_PADDING | CAN_ISOTP_CHK_PAD_LEN | CAN_ISOTP_CHK_PAD_DATA;
        opts.rxpad_content = 0x00;
    }
    setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &opts, sizeof opts);
    can_isotp_fc_options fc{};
    fc.bs = o.bs;
    fc.stmin = o.stmin;
    setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &fc, sizeof fc);
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = (int)if_nametoindex(bus::ifname());
    a.can_addr.tp.rx_id = rx;
    a.can_addr.tp.tx_id = tx;
    if (bind(s, (sockaddr *)&a, sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// One whole message within timeout_ms into *out; false when none came.
inline bool unit_recv(int s, std::vector<uint8_t> *out, int timeout_ms)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    uint8_t buf[4096];
    ssize_t n = read(s, buf, sizeof buf);
    if (n < 0)
        return false;
    out->assign(buf, buf + n);
    return true;
}

// Hands one message to the kernel, which sends it in the background.
inline bool unit_send(int s, const std::vector<uint8_t> &p)
{
    pollfd q = {s, POLLOUT, 0};
    if (poll(&q, 1, 5000) <= 0)
        return false;
    return write(s, p.data(), p.size()) == (ssize_t)p.size();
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

inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

}  // namespace isotp_test

#endif
