// Several threads in the library at once, against the kernel's ISO-TP and
// raw peers:
//
//  - A reader waits in PassThruReadMsgs (Timeout 2000) while a writer sends
//    numbered requests on the same channel, single and multi-frame, a few
//    outstanding at a time, so answers come while a request is being sent:
//    the writer's flow control is found whichever thread reads it off the
//    socket, and the reader gets every answer once and whole. CAN and
//    ISO15765, one channel or two at once.
//  - A single-frame write beside a waiting read returns at once.
//  - A single frame to another identifier goes out beside a long message in
//    progress (a tester present during a download), one to the same unit
//    waits for its end: frames of two messages to one unit never mix.
//  - PassThruGetLastError gives the text of the calling thread's last failure.
//  - Channels connected, disconnected, the device closed and opened again
//    under reads and writes: no crash, only the codes the race allows, no
//    socket used after it was closed, none left open. A call waiting on a
//    channel closed under it returns ERR_INVALID_CHANNEL_ID at once.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "units.h"

using namespace isotp_test;

namespace {

using units::numbered;
using units::ranges;
using units::seq_of;

constexpr uint8_t REQUEST = 0x31, ANSWER = 0x71;
constexpr uint16_t END = 0xFFFF;  // the last request; its answer ends the reader
constexpr int WINDOW = 3;         // requests the writer has out before their answers
constexpr int STALL_MS = 3000;    // the writer goes on without an answer after this
constexpr int STALLS_MAX = 5;     // and gives up after this many

class Threads : public bus::Test {
protected:
    void Prepare() override { open_device(); }
};

std::string status(int st) { return j2534_status_name(st); }

// Codes and how often each came, "ERR_TIMEOUT 3, ERR_FAILED 1".
std::string code_list(const std::map<int, int> &codes)
{
    std::string s;
    for (const auto &c : codes)
        s += (s.empty() ? "" : ", ") + status(c.first) + " " + std::to_string(c.second);
    return s;
}

// ---- Numbered requests and answers on a link ------------------------------

// One channel and the unit at its other end: requests to `req`, answers from
// `resp`. ISO15765 lengths are cycled over the sequence numbers; CAN frames
// carry 8 bytes.
struct Link {
    uint32_t protocol;
    uint32_t req, resp;
    std::vector<size_t> req_len, ans_len;

    size_t request_len(uint16_t seq) const { return protocol == CAN ? 8 : req_len[seq % req_len.size()]; }
    size_t answer_len(uint16_t seq) const
    {
        return protocol == CAN ? 8 : seq == END ? 3 : ans_len[seq % ans_len.size()];
    }
    bool multi_frame() const
    {
        for (size_t n : req_len)
            if (n > 7 && protocol == ISO15765)
                return true;
        return false;
    }
};

// The channel of a link, on device 1, with the filter that lets its answers in.
uint32_t connect(const Link &l)
{
    j2534_ulong ch = 0;
    EXPECT_EQ(PassThruConnect(1, l.protocol, 0, 500000, &ch), STATUS_NOERROR) << bus::last_error();
    if (l.protocol == ISO15765) {
        EXPECT_EQ(bus::start_flow_control(ch, l.resp, l.req), STATUS_NOERROR) << bus::last_error();
    } else {
        PASSTHRU_MSG mask = bus::msg(CAN, 0x7FF, {}), pattern = bus::msg(CAN, l.resp, {});
        j2534_ulong id = 0;
        EXPECT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id), STATUS_NOERROR)
            << bus::last_error();
    }
    return ch;
}

// The unit at the other end of a link, on a thread of its own: the kernel's
// ISO-TP for ISO15765, a raw socket for CAN. It answers every request with
// the answer of the same number, in order, until the END request.
class Peer {
public:
    Peer(const Link &l) : link_(l), heard_(65536, 0)
    {
        if (l.protocol == ISO15765)
            s_.reset(kisotp::open(l.req, l.resp));
        else
            s_.reset(units::raw_listener(l.req));
        EXPECT_GE(s_, 0) << strerror(errno);
        th_ = std::thread([this] { run(); });
    }
    ~Peer() { join(); }
    void join()
    {
        stop_ = true;
        if (th_.joinable())
            th_.join();
    }
    // Requests heard more than once or not at all, of the first n, and what went wrong.
    std::string verdict(int n) const
    {
        std::vector<int> missing, twice;
        units::never_and_twice(heard_, n, &missing, &twice);
        std::string v = fault_;
        if (!missing.empty())
            v += "requests never heard: " + ranges(missing) + "; ";
        if (!twice.empty())
            v += "requests heard twice: " + ranges(twice) + "; ";
        return v;
    }

private:
    bool take(Bytes *r)
    {
        if (link_.protocol == ISO15765) {
            uint8_t buf[4096];
            ssize_t n = kisotp::recv(s_, buf, sizeof buf, 100);
            if (n < 0 && errno != EAGAIN)
                fault_ += std::string("the unit's reception failed: ") + strerror(errno) + "; ";
            if (n < 0)
                return false;
            r->assign(buf, buf + n);
            return true;
        }
        can_frame f;
        if (!bus::raw_recv(s_, &f, 100))
            return false;
        r->assign(f.data, f.data + f.can_dlc);
        return true;
    }
    bool give(const Bytes &a)
    {
        if (link_.protocol == ISO15765)
            return kisotp::send(s_, a);
        can_frame f{};
        f.can_id = link_.resp;
        f.can_dlc = (uint8_t)a.size();
        memcpy(f.data, a.data(), a.size());
        bus::raw_send(s_, f);
        return true;
    }
    void run()
    {
        while (!stop_) {
            Bytes r;
            if (!take(&r))
                continue;
            uint16_t seq = seq_of(r);
            if (r != numbered(REQUEST, seq, seq == END ? 3 : link_.request_len(seq))) {
                fault_ += "a request not as sent (" + std::to_string(r.size()) + " bytes, number " +
                          std::to_string(seq) + "); ";
                continue;
            }
            heard_[seq]++;
            if (!give(numbered(ANSWER, seq, link_.answer_len(seq))))
                fault_ += "the unit could not answer " + std::to_string(seq) + "; ";
            if (seq == END)
                return;
        }
        fault_ += "the END request never came; ";
    }

    Link link_;
    Fd s_;
    std::vector<int> heard_;
    std::string fault_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// A reader and a writer on the channel of one link.
class Traffic {
public:
    Traffic(const Link &l, int n) : link_(l), n_(n), ch_(connect(l)), seen_(n, 0) {}

    void start()
    {
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    void join()
    {
        writer_.join();
        reader_.join();
    }
    void verdict(const std::string &peer) const;

private:
    void write();
    void read();

    const Link link_;
    const int n_;
    const uint32_t ch_;
    // shared between the two threads
    std::mutex m_;
    std::condition_variable cv_;
    int answered_ = 0;
    bool writer_done_ = false;
    // the writer's
    std::map<int, int> write_codes_;
    int stalls_ = 0, written_ = 0;
    // the reader's
    std::vector<int> seen_;
    std::vector<int> corrupt_;
    std::map<int, int> read_codes_;
    int stray_ = 0;
    bool ended_ = false;
    std::thread reader_, writer_;
};

void Traffic::write()
{
    auto send = [&](uint16_t seq, size_t len) {
        PASSTHRU_MSG m = bus::msg(link_.protocol, link_.req, numbered(REQUEST, seq, len));
        j2534_ulong count = 1;
        int st = PassThruWriteMsgs(ch_, &m, &count, 2000);
        write_codes_[st]++;
        return st == STATUS_NOERROR && count == 1;
    };
    for (int seq = 0; seq < n_ && stalls_ < STALLS_MAX; seq++) {
        {
            std::unique_lock<std::mutex> l(m_);
            if (!cv_.wait_for(l, std::chrono::milliseconds(STALL_MS), [&] { return seq - answered_ < WINDOW; }))
                stalls_++;
        }
        written_ += send((uint16_t)seq, link_.request_len((uint16_t)seq));
    }
    send(END, 3);
    std::lock_guard<std::mutex> l(m_);
    writer_done_ = true;
}

void Traffic::read()
{
    int quiet = 0;  // reads that timed out since the writer was done
    while (!ended_) {
        PASSTHRU_MSG m;
        memset(&m, bus::CANARY, sizeof m);
        j2534_ulong count = 1;
        int st = PassThruReadMsgs(ch_, &m, &count, 2000);
        if (st == ERR_TIMEOUT && count == 0) {
            std::lock_guard<std::mutex> l(m_);
            if (writer_done_ && ++quiet >= 3)
                break;  // the END answer is not coming
            continue;
        }
        if (st != STATUS_NOERROR || count != 1) {
            read_codes_[st]++;
            if (st != STATUS_NOERROR)
                break;
            continue;
        }
        Bytes p = record_payload(m);
        uint16_t seq = seq_of(p);
        if (m.ProtocolID != link_.protocol || bus::msg_id(m) != link_.resp || p.size() < 3 || p[0] != ANSWER) {
            stray_++;
        } else if (seq == END) {
            ended_ = p == numbered(ANSWER, END, link_.answer_len(END));
        } else if (seq < n_) {
            seen_[seq]++;
            if (p != numbered(ANSWER, seq, link_.answer_len(seq)))
                corrupt_.push_back(seq);
            std::lock_guard<std::mutex> l(m_);
            answered_++;
            cv_.notify_all();
        } else {
            stray_++;
        }
    }
}

void Traffic::verdict(const std::string &peer) const
{
    std::vector<int> lost, doubled;
    units::never_and_twice(seen_, n_, &lost, &doubled);
    EXPECT_EQ(written_, n_) << "writes that succeeded; codes: " << code_list(write_codes_);
    EXPECT_EQ(write_codes_.size(), 1u) << "every write STATUS_NOERROR: " << code_list(write_codes_);
    EXPECT_EQ(stalls_, 0) << "times the writer waited " << STALL_MS << " ms for an answer in vain";
    EXPECT_TRUE(read_codes_.empty()) << "reads that failed: " << code_list(read_codes_);
    EXPECT_EQ(lost.size(), 0u) << "answers lost: " << ranges(lost);
    EXPECT_EQ(doubled.size(), 0u) << "answers delivered twice: " << ranges(doubled);
    EXPECT_EQ(corrupt_.size(), 0u) << "answers not as sent: " << ranges(corrupt_);
    EXPECT_EQ(stray_, 0) << "records that were no answer";
    EXPECT_TRUE(ended_) << "the answer to the END request never came";
    EXPECT_EQ(peer, "") << "at the unit";
}

// Requests whose transfer on the bus an answer frame came into: the
// frames of a request to `req` from its first frame to its last
// consecutive frame, and a frame from `resp` other than flow control among them.
int overlapped(const std::vector<can_frame> &wire, const Link &l)
{
    int n = 0;
    bool sending = false, crossed = false;
    for (const can_frame &f : wire) {
        if (f.can_id == l.req && f.can_dlc > 0) {
            uint8_t pci = f.data[0] & 0xF0;
            if (pci == 0x10) {
                sending = true;
                crossed = false;
            } else if (pci != 0x20 && pci != 0x30) {
                sending = false;
            }
        } else if (sending && f.can_id == l.resp && f.can_dlc > 0 && (f.data[0] & 0xF0) != 0x30) {
            crossed = true;
        }
        if (sending && crossed && f.can_id == l.req && (f.data[0] & 0xF0) == 0x20) {
            n++;
            sending = false;  // counted once
        }
    }
    return n;
}

TEST_F(Threads, AReaderAndAWriterOnEachChannel)
{
    const Link iso_sf = {ISO15765, 0x7E0, 0x7E8, {3}, {5}};
    const Link iso_mf = {ISO15765, 0x7E0, 0x7E8, {40}, {100}};
    const Link iso_mixed = {ISO15765, 0x7E0, 0x7E8, {3, 40, 7, 200}, {100, 4, 600, 7}};
    const Link iso_mixed_2 = {ISO15765, 0x7E1, 0x7E9, {60, 3}, {7, 300}};
    const Link can = {CAN, 0x7E0, 0x7E8, {}, {}};
    const Link can_2 = {CAN, 0x7E1, 0x7E9, {}, {}};
    const struct {
        const char *name;
        std::vector<Link> links;  // each on a channel of its own, with its own unit
        int requests;             // on each link
    } rows[] = {
        {"ISO 15765, single frames both ways", {iso_sf}, 400},
        {"ISO 15765, multi-frame both ways", {iso_mf}, 300},
        {"ISO 15765, single and multi-frame", {iso_mixed}, 300},
        {"CAN", {can}, 400},
        {"two ISO 15765 channels", {iso_mixed, iso_mixed_2}, 300},
        {"an ISO 15765 and a CAN channel", {iso_mixed, can_2}, 300},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        units::Tap tap;
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::unique_ptr<Traffic>> traffic;
        for (const Link &l : r.links) {
            peers.push_back(std::make_unique<Peer>(l));
            traffic.push_back(std::make_unique<Traffic>(l, r.requests));
        }
        for (auto &t : traffic)
            t->start();
        for (auto &t : traffic)
            t->join();
        for (auto &p : peers)
            p->join();
        // the bus up to the answer to each END request
        std::vector<can_frame> wire;
        for (const Link &l : r.links) {
            if (!l.multi_frame())
                continue;
            can_frame end = units::single_frame(l.resp, numbered(ANSWER, END, 3));
            bool seen = false;
            for (const can_frame &f : wire)
                seen = seen || units::Tap::same(f, end);
            if (!seen) {
                std::vector<can_frame> more = tap.until(end, 5000, &seen);
                wire.insert(wire.end(), more.begin(), more.end());
            }
            EXPECT_TRUE(seen) << "the tap never saw the answer to the END request";
        }
        for (size_t i = 0; i < r.links.size(); i++) {
            const Link &l = r.links[i];
            char name[32];
            snprintf(name, sizeof name, "the link to %03X", l.req);
            SCOPED_TRACE(name);
            traffic[i]->verdict(peers[i]->verdict(r.requests));
            // the premise: answers came while the writer was sending
            if (l.multi_frame()) {
                EXPECT_GT(overlapped(wire, l), 0) << "no answer came while a request was being sent";
            }
        }
        PassThruClose(1);
        open_device();
    }
}

// ---- A write beside a waiting read ---------------------------------------

TEST_F(Threads, ASingleFrameWriteBesideAWaitingReadReturnsAtOnce)
{
    for (uint32_t protocol : {CAN, ISO15765}) {
        SCOPED_TRACE(protocol == CAN ? "CAN" : "ISO15765");
        const Link l = {protocol, 0x7E0, 0x7E8, {3}, {3}};
        uint32_t ch = connect(l);
        Fd peer(units::raw_listener(0x7E0));  // hears the requests, never answers
        ASSERT_GE(peer, 0);
        std::atomic<long long> read_start{0}, read_end{0};
        int read_st = -1;
        j2534_ulong read_count = 1;
        std::thread reader([&] {
            PASSTHRU_MSG m;
            read_start = bus::mono_ms();
            read_st = PassThruReadMsgs(ch, &m, &read_count, 2000);
            read_end = bus::mono_ms();
        });
        while (!read_start)
            usleep(1000);
        usleep(100 * 1000);
        long long last_write = 0;
        for (uint16_t seq = 0; seq < 5; seq++) {
            SCOPED_TRACE("write " + std::to_string(seq));
            PASSTHRU_MSG m = bus::msg(protocol, 0x7E0, numbered(REQUEST, seq, l.request_len(seq)));
            j2534_ulong count = 1;
            long long t0 = bus::mono_ms();
            EXPECT_EQ(PassThruWriteMsgs(ch, &m, &count, 2000), STATUS_NOERROR) << bus::last_error();
            last_write = bus::mono_ms();
            EXPECT_LT(last_write - t0, 500) << "the write waited for the read";
            can_frame f;
            ASSERT_TRUE(bus::raw_recv(peer, &f, 2000)) << "the request never came";
            Bytes payload(f.data + (protocol == ISO15765), f.data + f.can_dlc);
            EXPECT_EQ(payload, numbered(REQUEST, seq, l.request_len(seq)));
            usleep(100 * 1000);
        }
        reader.join();
        EXPECT_EQ(read_st, ERR_TIMEOUT);
        EXPECT_EQ(read_count, 0u);
        EXPECT_GT(read_end, last_write) << "the read was over before the writes: the row proves nothing";
        EXPECT_GE(read_end - read_start, 1990) << "the read did not wait its Timeout out";
        EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
    }
}

// ---- A single frame beside a long message --------------------------------

TEST_F(Threads, ASingleFrameToAnotherUnitGoesOutBesideALongMessage)
{
    const struct Row {
        const char *name;
        uint32_t sf_id;
        bool loopback;
        bool beside;  // between the long message's first frame and its last
    } rows[] = {
        {"to another unit", 0x7DF, false, true},
        {"to another unit, LOOPBACK on", 0x7DF, true, true},
        {"to the unit the long message goes to", 0x7E0, false, false},
    };
    const Link l = {ISO15765, 0x7E0, 0x7E8, {400}, {3}};
    const Bytes long_p = payload(400, 0x40), sf_p = {0x3E, 0x80};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t ch = connect(l);
        if (r.loopback) {
            SCONFIG on = {LOOPBACK, 1};
            SCONFIG_LIST list = {1, &on};
            ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &list, nullptr), STATUS_NOERROR) << bus::last_error();
        }
        kisotp::Options o;
        o.stmin = 5;  // 57 consecutive frames: the long message takes about 300 ms
        Fd unit(kisotp::open(l.req, l.resp, o));
        Fd first(units::raw_listener(l.req));
        ASSERT_GE(unit, 0) << strerror(errno);
        ASSERT_GE(first, 0);
        Sniffer sniff;

        int long_st = -1;
        std::atomic<long long> long_done{0};
        std::thread writer([&] {
            PASSTHRU_MSG m = bus::msg(ISO15765, l.req, long_p);
            j2534_ulong n = 1;
            long_st = PassThruWriteMsgs(ch, &m, &n, 0);
            long_done = bus::mono_ms();
        });
        can_frame ff;
        bool started = bus::raw_recv(first, &ff, 2000) && (ff.data[0] & 0xF0) == 0x10;
        EXPECT_TRUE(started) << "the long message's first frame never came";
        PASSTHRU_MSG m = bus::msg(ISO15765, r.sf_id, sf_p);
        j2534_ulong n = 1;
        EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 0), STATUS_NOERROR) << bus::last_error();
        long long sf_done = bus::mono_ms();
        writer.join();
        EXPECT_EQ(long_st, STATUS_NOERROR);
        send_frames({bus::MARKER});

        // on the wire: where the single frame went among the long message's frames
        std::vector<Seen> all = sniff.until_marker();
        int first_at = -1, last_at = -1, sf_at = -1;
        for (size_t i = 0; i < all.size(); i++) {
            const can_frame &f = all[i].f;
            uint8_t pci = f.can_dlc ? f.data[0] & 0xF0 : 0xFF;
            if (f.can_id == l.req && pci == 0x10)
                first_at = (int)i;
            if (f.can_id == l.req && pci == 0x20)
                last_at = (int)i;
            if (f.can_id == r.sf_id && pci == 0x00)
                sf_at = (int)i;
        }
        ASSERT_GE(first_at, 0);
        ASSERT_GE(sf_at, 0) << "the single frame never went out";
        if (r.beside) {
            EXPECT_GT(sf_at, first_at);
            EXPECT_LT(sf_at, last_at) << "the single frame waited for the long message";
            EXPECT_LT(sf_done, long_done) << "the single frame's write waited for the long message";
        } else {
            EXPECT_GT(sf_at, last_at) << "a single frame went between the frames of a message to its unit";
        }
        // the unit has the long message whole (and then the single frame to it)
        Bytes got;
        EXPECT_TRUE(kisotp::recv(unit, &got, 1000));
        EXPECT_TRUE(got == long_p) << "the unit got " << got.size() << " bytes";
        if (r.sf_id == l.req) {
            EXPECT_TRUE(kisotp::recv(unit, &got, 1000));
            EXPECT_TRUE(got == sf_p);
        }
        if (r.loopback) {  // each read back once it was out: the single frame first
            PASSTHRU_MSG back[3];
            j2534_ulong k = 3;
            EXPECT_EQ(PassThruReadMsgs(ch, back, &k, 300), STATUS_NOERROR) << bus::last_error();
            ASSERT_EQ(k, 2u);
            EXPECT_EQ(back[0].RxStatus, (uint32_t)TX_MSG_TYPE);
            EXPECT_EQ(bus::msg_id(back[0]), r.sf_id);
            EXPECT_TRUE(record_payload(back[0]) == sf_p);
            EXPECT_EQ(back[1].RxStatus, (uint32_t)TX_MSG_TYPE);
            EXPECT_EQ(bus::msg_id(back[1]), l.req);
            EXPECT_TRUE(record_payload(back[1]) == long_p);
        }
        EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
    }
}

// ---- The last error, per thread ----------------------------------------------

TEST_F(Threads, EachThreadReadsTheTextOfItsOwnLastFailure)
{
    j2534_ulong ch = 0;
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR);
    const struct Failure {
        const char *name;
        std::function<int()> call;
        int code;
        const char *text;
    } failures[] = {
        {"an empty read", [&] { PASSTHRU_MSG m; j2534_ulong n = 1; return PassThruReadMsgs(ch, &m, &n, 0); },
         ERR_BUFFER_EMPTY, T_EMPTY},
        {"a protocol the library does not open",
         [] { j2534_ulong c; return PassThruConnect(1, 99, 0, 500000, &c); }, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"a bit rate outside the set", [] { j2534_ulong c; return PassThruConnect(1, CAN, 0, 12345, &c); },
         ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"a filter that is not there", [&] { return PassThruStopMsgFilter(ch, 77); }, ERR_INVALID_FILTER_ID,
         T_FILTER_ID},
        {"an unknown IOCTL", [&] { return PassThruIoctl(ch, 0x7777, nullptr, nullptr); }, ERR_INVALID_IOCTL_ID,
         T_IOCTL_ID},
        {"a CAN frame of 9 bytes",
         [&] {
             PASSTHRU_MSG m = bus::msg(CAN, 0x7E0, Bytes(9, 0x55));
             j2534_ulong n = 1;
             return PassThruWriteMsgs(ch, &m, &n, 0);
         },
         ERR_INVALID_MSG, T_CAN_LONG},
        {"a channel that is not open",
         [] { PASSTHRU_MSG m; j2534_ulong n = 1; return PassThruReadMsgs(4, &m, &n, 0); }, ERR_INVALID_CHANNEL_ID,
         T_CHANNEL},
        {"the device opened twice", [] { j2534_ulong d; return PassThruOpen("vcan0", &d); }, ERR_DEVICE_IN_USE,
         T_IN_USE},
    };
    // this thread's own failure, before the others make theirs
    EXPECT_EQ(PassThruReadMsgs(ch, nullptr, nullptr, 0), ERR_NULL_PARAMETER);
    ASSERT_EQ(bus::last_error(), T_NULL_READ);

    constexpr int ROUNDS = 200;
    const size_t n = sizeof failures / sizeof failures[0];
    units::Barrier met((int)n);
    std::vector<int> wrong_code(n, 0), wrong_text(n, 0);
    std::vector<std::string> example(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            for (int round = 0; round < ROUNDS; round++) {
                wrong_code[i] += failures[i].call() != failures[i].code;
                met.arrive_and_wait();  // every thread has failed since this one did
                std::string text = bus::last_error();
                if (text != failures[i].text) {
                    wrong_text[i]++;
                    example[i] = text;
                }
                met.arrive_and_wait();
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(failures[i].name);
        EXPECT_EQ(wrong_code[i], 0) << "rounds whose call did not fail with " << status(failures[i].code);
        EXPECT_EQ(wrong_text[i], 0) << "rounds that read another text, such as \"" << example[i] << "\"";
    }
    EXPECT_EQ(bus::last_error(), T_NULL_READ) << "this thread's text, after the others failed";
    std::string fresh;
    std::thread([&] { fresh = bus::last_error(); }).join();
    EXPECT_EQ(fresh, "") << "a thread that made no call that failed";
}

// ---- Channels changed under reads and writes ------------------------------------

// Descriptors free a moment after a channel's socket was closed, where its
// number is likely to come back: a pipe made then takes it, and a write the
// library made to the closed socket's number ends up in the pipe; a read,
// recvmmsg on a pipe, fails and shows in the call's code.
class Decoys {
public:
    void take(int pipes)
    {
        for (int i = 0; i < pipes; i++) {
            int p[2];
            if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0)
                held_.push_back({p[0], p[1]});
        }
    }
    // Closes them; the bytes found in them.
    size_t release()
    {
        size_t found = 0;
        for (const auto &p : held_) {
            char b[256];
            ssize_t n;
            while ((n = read(p.first, b, sizeof b)) > 0)
                found += (size_t)n;
            close(p.first);
            close(p.second);
        }
        held_.clear();
        return found;
    }

private:
    std::vector<std::pair<int, int>> held_;
};

// The calls of a race, by kind, and the codes each returned; for a code the
// race does not allow, the text the call left.
class Codes {
public:
    void add(const char *call, int st, const std::set<int> &allowed)
    {
        std::string text = allowed.count(st) ? "" : bus::last_error();
        std::lock_guard<std::mutex> l(m_);
        seen_[call][st]++;
        if (!allowed.count(st))
            bad_[call][st] = text;
    }
    int count(const char *call, int st) const
    {
        auto c = seen_.find(call);
        if (c == seen_.end())
            return 0;
        auto s = c->second.find(st);
        return s == c->second.end() ? 0 : s->second;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &c : seen_)
            s += c.first + ": " + code_list(c.second) + "; ";
        return s;
    }
    // "PassThruReadMsgs: ERR_FAILED 3 times, "text"; ..." for the codes not allowed
    std::string bad() const
    {
        std::string s;
        for (const auto &c : bad_)
            for (const auto &b : c.second)
                s += c.first + ": " + status(b.first) + " " + std::to_string(count(c.first.c_str(), b.first)) +
                     " times, \"" + b.second + "\"; ";
        return s;
    }

private:
    std::mutex m_;
    std::map<std::string, std::map<int, int>> seen_;
    std::map<std::string, std::map<int, std::string>> bad_;
};

// Frames on the bus while the race runs: single and multi-frame answers from
// 0x7E8 that nobody asked for, CAN frames, and flow control from 0x7E8 for
// every first frame to 0x7E0. Plain writes on its own socket, never waiting.
class Chatter {
public:
    Chatter() : s_(bus::raw_socket(nullptr, true))
    {
        EXPECT_GE(s_, 0);
        th_ = std::thread([this] { run(); });
    }
    ~Chatter()
    {
        stop_ = true;
        th_.join();
    }

private:
    void put(const char *text)
    {
        can_frame f = bus::frame(text);
        (void)!write(s_, &f, sizeof f);  // a full queue drops it: chatter
    }
    void run()
    {
        for (unsigned i = 0; !stop_; i++) {
            can_frame f;
            while (read(s_, &f, sizeof f) == (ssize_t)sizeof f)
                if (f.can_id == 0x7E0 && f.can_dlc > 0 && (f.data[0] & 0xF0) == 0x10)
                    put("7E8#300000");
            put("7E8#0262F1");
            put("123#7766554433221100");  // no ISO 15765 frame: a CAN channel's traffic
            if (i % 10 == 0)
                for (const char *t : {"7E8#101462F190414243", "7E8#2144454647484950", "7E8#2251525354555657"})
                    put(t);
            pollfd p = {s_, POLLIN, 0};
            poll(&p, 1, 2);
        }
    }
    Fd s_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

TEST_F(Threads, ChannelsChangedUnderReadsAndWrites)
{
    // ERR_NO_FLOW_CONTROL: another channel's first frame to 0x7E0, heard on an
    // ISO 15765 channel whose flow-control filters are not (or not yet) set,
    // has nowhere to send flow control
    const std::set<int> READ = {STATUS_NOERROR, ERR_TIMEOUT, ERR_BUFFER_EMPTY, ERR_INVALID_CHANNEL_ID,
                                ERR_NO_FLOW_CONTROL};
    // a write to a channel now of the other protocol; a first frame whose flow
    // control the chatter's queue dropped
    const std::set<int> WRITE = {STATUS_NOERROR, ERR_INVALID_CHANNEL_ID, ERR_INVALID_PROTOCOL_ID, ERR_TIMEOUT};
    const std::set<int> CONNECT = {STATUS_NOERROR, ERR_INVALID_DEVICE_ID, ERR_EXCEEDED_LIMIT};
    const std::set<int> DISCONNECT = {STATUS_NOERROR, ERR_INVALID_CHANNEL_ID};
    const std::set<int> FILTER = {STATUS_NOERROR, ERR_INVALID_CHANNEL_ID};
    const std::set<int> OPEN = {STATUS_NOERROR, ERR_DEVICE_IN_USE};
    const std::set<int> CLOSE = {STATUS_NOERROR, ERR_INVALID_DEVICE_ID};
    const std::set<int> IOCTL = {STATUS_NOERROR, ERR_INVALID_CHANNEL_ID};
    const std::set<int> NOERROR = {STATUS_NOERROR};

    enum Op { CONNECT_OP, DISCONNECT_OP, FILTER_OP, CLEAR_OP, CLOSE_OPEN_OP };
    const struct {
        const char *name;
        // each thread's operations, drawn at random; with one thread, its
        // model of the channels says what each call must return
        std::vector<std::vector<Op>> churners;
    } rows[] = {
        {"one thread connects, disconnects, sets filters, closes and opens",
         {{CONNECT_OP, CONNECT_OP, CONNECT_OP, DISCONNECT_OP, DISCONNECT_OP, FILTER_OP, FILTER_OP, CLEAR_OP, CLEAR_OP,
           CLOSE_OPEN_OP}}},
        {"one thread connects, disconnects and sets filters, another closes and opens",
         {{CONNECT_OP, CONNECT_OP, DISCONNECT_OP, FILTER_OP},
          {CLOSE_OPEN_OP, CLEAR_OP, CLEAR_OP, CLEAR_OP, CLEAR_OP, CLEAR_OP, CLEAR_OP, CLEAR_OP}}},
    };
    constexpr int OPS = 600;  // per churning thread

    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        PassThruClose(1);
        const int fds = bus::open_fds();
        j2534_ulong dev = 0;
        ASSERT_EQ(PassThruOpen("vcan0", &dev), STATUS_NOERROR);
        Codes codes;
        std::atomic<size_t> decoyed{0};
        std::atomic<int> bad_records{0}, bad_ids{0};
        std::atomic<bool> stop{false};
        const bool exact = r.churners.size() == 1;
        {
            Chatter chatter;
            std::vector<std::thread> threads;
            for (int k = 0; k < 2; k++)
                threads.emplace_back([&, k] {
                    PASSTHRU_MSG m[4];
                    const uint32_t timeouts[] = {0, 20, 200};
                    for (uint32_t i = (uint32_t)k; !stop; i++) {
                        j2534_ulong n = 1 + i % 2 * 3;
                        int st = PassThruReadMsgs(1 + i % 4, m, &n, timeouts[i / 4 % 3]);
                        codes.add("PassThruReadMsgs", st, READ);
                        for (j2534_ulong j = 0; st == STATUS_NOERROR && j < n && j < 4; j++)
                            if ((m[j].ProtocolID != CAN && m[j].ProtocolID != ISO15765) || m[j].DataSize < 4 ||
                                m[j].DataSize > sizeof m[j].Data)
                                bad_records++;
                    }
                });
            for (int k = 0; k < 2; k++)
                threads.emplace_back([&, k] {
                    const PASSTHRU_MSG msgs[] = {
                        bus::msg(CAN, 0x7E0, numbered(REQUEST, 1, 8)),
                        bus::msg(ISO15765, 0x7E0, numbered(REQUEST, 2, 3)),
                        bus::msg(ISO15765, 0x7E0, numbered(REQUEST, 3, 20)),
                    };
                    for (uint32_t i = (uint32_t)k; !stop; i++) {
                        j2534_ulong n = 1;
                        int st = PassThruWriteMsgs(1 + i % 4, &msgs[i % 3], &n, 1000);
                        codes.add("PassThruWriteMsgs", st, WRITE);
                    }
                });
            std::vector<std::thread> churners;
            for (size_t c = 0; c < r.churners.size(); c++)
                churners.emplace_back([&, c] {
                    unsigned seed = 1234 + (unsigned)c;
                    const std::vector<Op> &ops = r.churners[c];
                    // the protocol this thread connected channel i + 1 with; another
                    // thread's PassThruClose may have closed it since
                    int connected[4] = {0, 0, 0, 0};
                    Decoys decoys;
                    for (int op = 0; op < OPS; op++) {
                        uint32_t id = 1 + rand_r(&seed) % 4;
                        int st;
                        switch (ops[rand_r(&seed) % ops.size()]) {
                        case CONNECT_OP: {
                            uint32_t protocol = rand_r(&seed) % 2 ? CAN : ISO15765;
                            j2534_ulong ch = 0;
                            st = PassThruConnect(1, protocol, 0, 500000, &ch);
                            bool full = connected[0] && connected[1] && connected[2] && connected[3];
                            codes.add("PassThruConnect", st,
                                      exact ? std::set<int>{full ? ERR_EXCEEDED_LIMIT : STATUS_NOERROR} : CONNECT);
                            if (st != STATUS_NOERROR)
                                break;
                            if (ch < 1 || ch > 4 || (exact && connected[ch - 1]))
                                bad_ids++;
                            else
                                connected[ch - 1] = (int)protocol;
                            if (protocol == ISO15765)
                                codes.add("PassThruStartMsgFilter", bus::start_flow_control(ch, 0x7E8, 0x7E0),
                                          exact ? NOERROR : FILTER);
                            break;
                        }
                        case DISCONNECT_OP:
                            st = PassThruDisconnect(id);
                            codes.add("PassThruDisconnect", st,
                                      exact ? std::set<int>{connected[id - 1] ? STATUS_NOERROR
                                                                              : ERR_INVALID_CHANNEL_ID}
                                            : DISCONNECT);
                            connected[id - 1] = 0;
                            decoys.take(1);  // the channel's descriptors
                            break;
                        case CLOSE_OPEN_OP: {
                            st = PassThruClose(1);
                            codes.add("PassThruClose", st, exact ? NOERROR : CLOSE);
                            for (int &p : connected)
                                p = 0;
                            decoys.take(4);  // room for the descriptors of four channels
                            j2534_ulong d = 0;
                            usleep((useconds_t)(rand_r(&seed) % 3000));
                            st = PassThruOpen("vcan0", &d);
                            codes.add("PassThruOpen", st, exact ? NOERROR : OPEN);
                            break;
                        }
                        case FILTER_OP:
                            // flow-control filters anew on an ISO 15765 channel this thread connected
                            if (connected[id - 1] != ISO15765)
                                break;
                            codes.add("PassThruStopMsgFilter", PassThruStopMsgFilter(id, 0), exact ? NOERROR : FILTER);
                            codes.add("PassThruStartMsgFilter", bus::start_flow_control(id, 0x7E8, 0x7E0),
                                      exact ? NOERROR : FILTER);
                            break;
                        case CLEAR_OP:
                            st = PassThruIoctl(id, CLEAR_RX_BUFFER, nullptr, nullptr);
                            codes.add("PassThruIoctl", st,
                                      exact ? std::set<int>{connected[id - 1] ? STATUS_NOERROR
                                                                              : ERR_INVALID_CHANNEL_ID}
                                            : IOCTL);
                            break;
                        }
                        usleep((useconds_t)(rand_r(&seed) % 3000));
                        decoyed += decoys.release();
                    }
                });
            for (std::thread &t : churners)
                t.join();
            stop = true;
            for (std::thread &t : threads)
                t.join();
        }
        EXPECT_EQ(codes.bad(), "") << "codes the race does not allow";
        EXPECT_EQ(decoyed, 0u) << "bytes written to descriptors after the library closed them";
        EXPECT_EQ(bad_records, 0) << "records read that are no CAN or ISO15765 record";
        EXPECT_EQ(bad_ids, 0) << "channel IDs handed out that were not free";
        // the premise: the calls met open channels and closed ones
        EXPECT_GT(codes.count("PassThruReadMsgs", STATUS_NOERROR), 0) << codes.all();
        EXPECT_GT(codes.count("PassThruReadMsgs", ERR_INVALID_CHANNEL_ID), 0) << codes.all();
        EXPECT_GT(codes.count("PassThruWriteMsgs", STATUS_NOERROR), 0) << codes.all();
        EXPECT_GT(codes.count("PassThruWriteMsgs", ERR_INVALID_CHANNEL_ID), 0) << codes.all();
        PassThruClose(1);
        EXPECT_EQ(bus::open_fds(), fds) << "descriptors left open";
        // and the library still works
        open_device();
        j2534_ulong ch = 0;
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &ch), STATUS_NOERROR) << bus::last_error();
        Fd peer(bus::raw_socket());
        for (const char *f : {"7E8#0102", "7E8#0304", "7E8#FF"})
            bus::raw_send(peer, f);
        std::vector<std::string> got;
        PASSTHRU_MSG m;
        j2534_ulong n = 1;
        while (PassThruReadMsgs(ch, &m, &n, 2000) == STATUS_NOERROR && n == 1 && bus::record_text(m) != "7E8#FF")
            got.push_back(bus::record_text(m));
        EXPECT_EQ(got, texts({"7E8#0102", "7E8#0304"})) << "what a new channel delivered, up to the marker 7E8#FF";
    }
}

// ---- A call waiting on a channel closed under it ----------------------------------

TEST_F(Threads, ACallWaitingOnAChannelClosedUnderItReturnsAtOnce)
{
    enum What { READ, READ_MID_MESSAGE, WRITE };
    const struct {
        const char *name;
        uint32_t protocol;
        What what;
        bool close_device;  // PassThruClose, else PassThruDisconnect
    } rows[] = {
        {"a CAN read, disconnected", CAN, READ, false},
        {"a CAN read, the device closed", CAN, READ, true},
        {"an ISO 15765 read, disconnected", ISO15765, READ, false},
        {"an ISO 15765 read in the middle of a message, disconnected", ISO15765, READ_MID_MESSAGE, false},
        {"an ISO 15765 read in the middle of a message, the device closed", ISO15765, READ_MID_MESSAGE, true},
        {"a write waiting for flow control, disconnected", ISO15765, WRITE, false},
        {"a write waiting for flow control, the device closed", ISO15765, WRITE, true},
    };
    constexpr int PROMPT_MS = 1500;  // well inside what the call would wait otherwise
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        PassThruClose(1);
        open_device();
        j2534_ulong ch = 0;
        ASSERT_EQ(PassThruConnect(1, r.protocol, 0, 500000, &ch), STATUS_NOERROR);
        Fd unit(units::raw_listener(0x7E0));
        ASSERT_GE(unit, 0);
        std::atomic<long long> start{0}, end{0};
        int st = -1;
        j2534_ulong count = 1;
        std::thread call([&] {
            start = bus::mono_ms();
            if (r.what == WRITE) {
                PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, payload(100, 0x42));
                st = PassThruWriteMsgs(ch, &m, &count, 5000);
            } else {
                PASSTHRU_MSG m;
                st = PassThruReadMsgs(ch, &m, &count, 5000);
            }
            end = bus::mono_ms();
        });
        Fd raw(bus::raw_socket());
        can_frame f;
        if (r.what == READ_MID_MESSAGE) {
            // the read answers the first frame, then waits for the rest
            bus::raw_send(raw, "7E8#1064000102030405");
            ASSERT_TRUE(bus::raw_recv(unit, &f, 3000)) << "no flow control";
            bus::raw_send(raw, "7E8#2106070809101112");
        }
        if (r.what == WRITE) {
            // the unit asks it to wait, again and again: the write waits until its channel goes
            ASSERT_TRUE(bus::raw_recv(unit, &f, 3000)) << "no first frame";
            bus::raw_send(raw, "7E8#310000");
        }
        while (!start)
            usleep(1000);
        usleep(200 * 1000);
        std::atomic<bool> gone{false};
        std::thread waits([&] {
            for (int i = 0; i < 8 && r.what == WRITE && !gone; i++) {
                usleep(300 * 1000);
                if (!gone)
                    bus::raw_send(raw, "7E8#310000");
            }
        });
        long long closed = bus::mono_ms();
        EXPECT_EQ(end.load(), 0) << "the call was over before its channel went: the row proves nothing";
        if (r.close_device)
            EXPECT_EQ(PassThruClose(1), STATUS_NOERROR);
        else
            EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
        call.join();
        gone = true;
        waits.join();
        EXPECT_EQ(st, ERR_INVALID_CHANNEL_ID) << status(st);
        EXPECT_EQ(count, 0u);
        EXPECT_LT(end - closed, PROMPT_MS) << "the call went on after its channel was closed";
    }
}

}  // namespace
