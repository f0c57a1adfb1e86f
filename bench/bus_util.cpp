// Bus utilisation: a 64 KiB download to a unit on the kernel's ISO-TP sockets,
// over a vcan0 that a tbf qdisc paces like a 500 kbit/s bus: UDS
// RequestDownload (0x34), then TransferData (0x36) in blocks of 4093 bytes,
// each a 4095-byte ISO-TP message, and RequestTransferExit (0x37).
//
// The unit is the built ecu-sim, started as the tests start it; the clients
// are the tools' UDS client over each stack. Three clients take turns in each repetition, on the same bus:
//   - the library, with a transmit queue deep enough for a whole block;
//   - a client on the kernel's ISO-TP sockets, on the same bus (the
//     reference: it loses a frame the queue refuses, so it gets the deep
//     queue only);
//   - the library again, with a queue of 10 frames, as a real adapter has.
// The library and the kernel client take turns at going first, after one
// download of each that is not counted.
//
// The protocol limit: 11-bit frames with 8 data bytes are 111 bits each, so
// 4505 frames/s at 500 kbit/s. A block is a first frame, 585 consecutive
// frames, the unit's flow control and its answer: 588 frames for 4093 bytes,
// 31 360 B/s. tbf counts a frame as its 16-byte struct can_frame, so its rate
// is 4505 x 128 bit/s. Its bucket holds four frames: under emulation tbf's
// timer wakes late, and a smaller bucket loses that time for good, which no
// CAN controller with frames queued does; after a pause the bus then sends at
// most three frames early.
//
// Where the wire is idle: a packet socket on vcan0 sees each frame as the
// qdisc hands it to the driver (PACKET_OUTGOING), with the kernel's time
// stamp. Every gap longer than one frame's time is idle bus time, split by
// what it lies between: our first frame and the unit's first flow control;
// frames of one message (of which the part while the library waited for room
// in a full transmit queue is counted apart, from the refusals the test seam
// sees); our last frame and the unit's answer; the answer and our next
// request. Idle time while the queue still held frames (tbf's timer woke
// late) is the emulated bus's own and counted apart.

#include <arpa/inet.h>
#include <net/if.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include "bench.h"
#include "tools_support.h"
#include "uds.h"
#include "uds_links.h"

enum { TESTER = 0x7E0, UNIT = 0x7E8 };
static constexpr uint32_t IMAGE = 64 * 1024;
static constexpr uint32_t BLOCK_DATA = 4093;  // TransferData: SID, counter, 4093 bytes
static constexpr double BUS_FRAMES_PER_S = 4505;  // 500000 / 111
static constexpr double FRAME_MS = 1000.0 / BUS_FRAMES_PER_S;
static constexpr double BLOCK_FRAMES = 588;  // FF, 585 CFs, FC, answer
static constexpr double BUS_LIMIT = BUS_FRAMES_PER_S * BLOCK_DATA / BLOCK_FRAMES;  // bytes/s
// tbf's rate for 16-byte frames at 4505 frames/s; a bucket of four frames.
// The deep queue holds a whole download: vcan hands a frame to the other
// sockets as it enters the queue, so the unit answers a block while its
// frames still wait there, and the kernel's client sends the next block at
// once; it would lose a frame the queue refused.
static const char *const DEEP_QUEUE = "root tbf rate 576640bit burst 64 limit 256kb";
// A real adapter's queue of 10 frames for the tester, and one of its own for
// the unit. On vcan every node's frames pass one qdisc, where on a real bus
// each node's controller has its own queue: the unit's flow control would
// find the tester's queue full, and the kernel's ISO-TP drops a flow control
// it cannot queue. The library's socket sends at priority 1 (prio's band 2),
// the unit's ISO-TP at 0 (band 1); tbf paces both as one bus.
static const char *const QUEUE_10 = "root handle 1: tbf rate 576640bit burst 64 limit 160; "
                                    "parent 1:1 handle 10: prio bands 3; "
                                    "parent 10:2 pfifo limit 10; parent 10:3 pfifo limit 10";

static constexpr uint32_t ANSWER_MS = 5000;  // a unit's answer, P2* included

// The UDS client of the tools over one of the two stacks; it counts failures.
struct tester {
    uds_transport &io;
    int failures = 0;
    std::string why;
    explicit tester(uds_transport &l) : io(l) {}

    bool failed(const std::string &w)
    {
        failures++;
        why = w;
        return false;
    }

    bool programming_session()
    {
        uds_result r = uds_request(io, {0x10, 0x02}, ANSWER_MS);
        return r.ok() || failed(uds_describe(r, ANSWER_MS));
    }

    // The whole download; true when every step was answered positively.
    bool download(const std::vector<uint8_t> &img)
    {
        uds_download_result d = uds_download(io, ANSWER_MS, 0, img);
        if (!d.step.ok())
            return failed(uds_describe(d.step, ANSWER_MS));
        // a CRC-32 in the answer, when the unit gives one, must be the image's
        if (d.unit_crc_given && d.unit_crc != d.image_crc)
            return failed("the unit's CRC-32 differs from the image's");
        return true;
    }
};

// ---- The wire ---------------------------------------------------------------

struct wire_frame {
    double ms;  // CLOCK_REALTIME: when the qdisc handed the frame to vcan0
    can_frame f;
};

// What the packet socket saw of one download.
struct wire {
    std::vector<wire_frame> out;  // frames as they left the qdisc, on the wire
    std::vector<double> queued;   // when each frame entered the queue (the CAN core's local copy)
};

// Sees every frame vcan0 transmits, stamped by the kernel as it leaves the
// qdisc, and the copy the CAN core hands to the local sockets as the frame
// enters the queue.
struct wire_sniffer {
    int sock = -1;
    wire_sniffer()
    {
        sock = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
        if (sock < 0)
            return;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = (int)if_nametoindex("vcan0");
        int on = 1, room = 64 << 20;
        if (bind(sock, (sockaddr *)&a, sizeof a) < 0 ||
            setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
            setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0) {
            close(sock);
            sock = -1;
        }
    }
    ~wire_sniffer()
    {
        if (sock >= 0)
            close(sock);
    }
    // Everything seen until `quiet_ms` pass without a frame: the queue is
    // empty then, as it drains at thousands of frames a second.
    wire take(int quiet_ms)
    {
        wire v;
        for (;;) {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                return v;
            wire_frame w{};
            sockaddr_ll from{};
            char ctl[CMSG_SPACE(sizeof(timespec))];
            iovec iov = {&w.f, sizeof w.f};
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            ssize_t n = recvmsg(sock, &mh, 0);
            if (n < 0)
                continue;
            if (n != (ssize_t)sizeof w.f)
                continue;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    w.ms = (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
                }
            if (from.sll_pkttype == PACKET_OUTGOING)
                v.out.push_back(w);
            else
                v.queued.push_back(w.ms);
        }
    }
};

// The library's waits for room: from a refused write of its socket to the
// next one the kernel takes, seen through the test seam (CLOCK_REALTIME ms).
struct room_waits {
    int fd = -1;
    double since = -1;
    std::vector<std::pair<double, double>> spans;

    void result(int r)
    {
        if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
            if (since < 0)
                since = bench::wall_ms();
        } else if (r > 0 && since >= 0) {
            spans.push_back({since, bench::wall_ms()});
            since = -1;
        }
    }
};
static room_waits g_waits;

static ssize_t watched_write(int fd, const void *b, size_t n)
{
    ssize_t r = __real_write(fd, b, n);
    if (fd == g_waits.fd) {
        int e = errno;
        g_waits.result((int)r);
        errno = e;
    }
    return r;
}

static int watched_sendmmsg(int fd, mmsghdr *m, unsigned n, int flags)
{
    int r = __real_sendmmsg(fd, m, n, flags);
    if (fd == g_waits.fd) {
        int e = errno;
        g_waits.result(r);
        errno = e;
    }
    return r;
}

// Idle bus time of one download, ms, by what the gap lies between.
struct idle {
    double first_fc = 0, inside = 0, full_queue = 0, answer = 0, turnaround = 0, other = 0;
    double bus = 0;           // idle while the qdisc still held frames: the emulated bus's own
    int requests = 0;         // segmented requests (first frames)
    double busy_rate = 0;     // frames/s where the bus was never idle
};

// The wire as a server: a frame the qdisc hands on while the previous one is
// still on the wire (tbf's bucket lets a few go together) starts when that
// one ends; a frame that finds the wire free ends an idle gap.
static idle idle_time(const wire &seen, const std::vector<std::pair<double, double>> &waits)
{
    const std::vector<wire_frame> &w = seen.out;
    std::vector<double> q = seen.queued;
    std::sort(q.begin(), q.end());
    idle d;
    size_t k = 0;  // waits are in time order, as the gaps
    double free_at = 0, busy_from = 0;
    long busy_frames = 0;
    double busy_ms = 0;
    for (size_t i = 0; i < w.size(); i++) {
        const can_frame &f = w[i].f;
        bool ours = f.can_id == TESTER;
        uint8_t pci = f.can_dlc ? f.data[0] & 0xF0 : 0xFF;
        if (ours && pci == 0x10)
            d.requests++;
        if (i == 0 || w[i].ms <= free_at) {
            if (i == 0)
                busy_from = w[i].ms;
            free_at = (i == 0 ? w[i].ms : free_at) + FRAME_MS;
            busy_frames++;
            continue;
        }
        busy_ms += free_at - busy_from;
        busy_from = w[i].ms;
        const can_frame &p = w[i - 1].f;
        uint8_t ppci = p.can_dlc ? p.data[0] & 0xF0 : 0xFF;
        double from = free_at, to = w[i].ms, gap = to - from;
        free_at = w[i].ms + FRAME_MS;
        busy_frames++;
        // frames that had entered the queue by the time the wire fell idle,
        // beyond the i that had left it: tbf's timer woke late
        size_t in = (size_t)(std::upper_bound(q.begin(), q.end(), from) - q.begin());
        if (in > i) {
            d.bus += gap;
        } else if (p.can_id == TESTER && ppci == 0x10 && !ours && pci == 0x30) {
            d.first_fc += gap;
        } else if (ours && pci == 0x20) {
            // the part of the gap while the library waited for room
            double lost = 0;
            while (k < waits.size() && waits[k].second < from)
                k++;
            for (size_t j = k; j < waits.size() && waits[j].first < to; j++)
                lost += std::max(0.0, std::min(to, waits[j].second) - std::max(from, waits[j].first));
            lost = std::min(lost, gap);
            d.full_queue += lost;
            d.inside += gap - lost;
        } else if (p.can_id == TESTER && ppci == 0x20 && !ours) {
            d.answer += gap;
        } else if (p.can_id != TESTER && ours) {
            d.turnaround += gap;
        } else {
            d.other += gap;
        }
    }
    if (!w.empty())
        busy_ms += free_at - busy_from;
    // frames per second of wire time: 4505 when tbf paces as it should
    d.busy_rate = busy_ms > 0 ? (double)busy_frames * 1e3 / busy_ms : 0;
    return d;
}

// ---- The benchmark -----------------------------------------------------------

static std::vector<uint8_t> image()
{
    std::vector<uint8_t> img = bus::payload(IMAGE, 0x5A);
    for (size_t i = 0; i < img.size(); i++)
        img[i] ^= (uint8_t)(i >> 8);
    return img;
}

// `qdiscs`: what `tc qdisc add dev vcan0` is given, one qdisc after another,
// split by ';'.
static bool throttle(const char *qdiscs)
{
    // a fresh qdisc: a replaced tbf keeps what it holds
    bus::sh("tc qdisc del dev vcan0 root 2>/dev/null");
    std::string all = qdiscs;
    for (size_t from = 0; from < all.size();) {
        size_t end = all.find(';', from);
        if (end == std::string::npos)
            end = all.size();
        if (bus::sh("tc qdisc add dev vcan0 %s", all.substr(from, end - from).c_str()) != 0)
            return false;
        from = end + 1;
    }
    return true;
}

struct run {
    double rate = 0;  // B/s on the wire, 0 when the download failed
    // B/s on a bus that never idles while it holds frames, as a CAN
    // controller does: the emulated bus's own stalls taken out
    double net_rate = 0;
    idle gaps;
};

// One download by `t` on a bus throttled by `tbf`, the wire watched.
static run download(tester &t, const std::vector<uint8_t> &img, const char *tbf, wire_sniffer &sniff)
{
    run out;
    if (!throttle(tbf)) {
        t.failed(std::string("cannot throttle vcan0: ") + tbf);
        return out;
    }
    if (!t.programming_session()) {
        fprintf(stderr, "DiagnosticSessionControl failed: %s\n", t.why.c_str());
        return out;
    }
    sniff.take(50);  // the session's frames

    g_waits.spans.clear();
    g_waits.since = -1;
    double t0 = bench::now_ms();
    bool ok = t.download(img);
    double ms = bench::now_ms() - t0;
    wire w = sniff.take(50);
    if (!ok) {
        fprintf(stderr, "download failed: %s (%zu frames on the wire)\n", t.why.c_str(), w.out.size());
        bus::sh("tc -s qdisc show dev vcan0 >&2");
        return out;
    }
    // The client may hold its last answer while its frames still wait in the
    // queue: the download lasts until its last frame has left the wire.
    if (w.out.empty())
        return out;
    double wire_ms = w.out.back().ms + FRAME_MS - w.out.front().ms;
    out.rate = IMAGE / (std::max(ms, wire_ms) / 1e3);
    out.gaps = idle_time(w, g_waits.spans);
    out.net_rate = IMAGE / ((std::max(ms, wire_ms) - out.gaps.bus) / 1e3);
    return out;
}

static void print_idle(const char *who, const run &r)
{
    const idle &d = r.gaps;
    double n = d.requests ? d.requests : 1;
    printf("%-24s %6.0f B/s %5.1f %% (%5.1f %% without tbf's stalls)  idle ms per request: first FC %6.3f  "
           "inside %6.3f  full queue %6.3f  answer %6.3f  turnaround %6.3f  other %6.3f  tbf late %6.3f  "
           "(%d requests, busy bus %4.0f frames/s)\n",
           who, r.rate, 100 * r.rate / BUS_LIMIT, 100 * r.net_rate / BUS_LIMIT, d.first_fc / n, d.inside / n, d.full_queue / n, d.answer / n,
           d.turnaround / n, d.other / n, d.bus / n, d.requests, d.busy_rate);
}

static void record_idle(const std::string &name, const run &lib, const run &ref)
{
    double n = lib.gaps.requests ? lib.gaps.requests : 1, m = ref.gaps.requests ? ref.gaps.requests : 1;
    bench::record(name + "_first_fc", lib.gaps.first_fc / n, ref.gaps.first_fc / m, "ms/block");
    bench::record(name + "_inside", lib.gaps.inside / n, ref.gaps.inside / m, "ms/block");
    bench::record(name + "_full_queue", lib.gaps.full_queue / n, ref.gaps.full_queue / m, "ms/block");
    bench::record(name + "_answer", lib.gaps.answer / n, ref.gaps.answer / m, "ms/block");
    bench::record(name + "_turnaround", lib.gaps.turnaround / n, ref.gaps.turnaround / m, "ms/block");
    bench::record(name + "_tbf_late", lib.gaps.bus / n, ref.gaps.bus / m, "ms/block");
}

static void bus_util(benchmark::State &st)
{
    std::vector<uint8_t> img = image();
    wire_sniffer sniff;
    if (sniff.sock < 0)
        return bench::fail(st, std::string("packet socket on vcan0: ") + strerror(errno));

    // the unit's answers may meet a full queue too: ecu-sim waits for room
    tools::Sim sim;
    if (sim.ready.empty())
        return bench::fail(st, "ecu-sim did not start: " + sim.p.err);
    st.SetLabel("ecu-sim");

    int failures = 0;
    std::string why;
    run lib_deep, kernel_deep, lib_q10;
    // The library's two downloads, and the kernel client's, each with a
    // fresh client; false when one could not be set up.
    auto library = [&](bool deep, bool q10) {
        bench::lib l(ISO15765);
        if (!l.ok() || !l.flow_control(UNIT, TESTER)) {
            bench::fail(st, "library: " + l.error);
            return false;
        }
        bus::LibraryLink ll(l.ch, TESTER);
        tester t(ll);
        g_waits.fd = l.sock();
        seam::write_hook = watched_write;
        seam::sendmmsg_hook = watched_sendmmsg;
        if (deep)
            lib_deep = download(t, img, DEEP_QUEUE, sniff);
        int band = 1;  // see QUEUE_10
        if (q10 && setsockopt(l.sock(), SOL_SOCKET, SO_PRIORITY, &band, sizeof band) == 0)
            lib_q10 = download(t, img, QUEUE_10, sniff);
        seam::reset();
        g_waits.fd = -1;
        failures += t.failures;
        if (t.failures)
            why = t.why;
        return true;
    };
    auto kernel = [&]() {
        int s = bench::isotp_socket(TESTER, UNIT);
        if (s < 0) {
            bench::fail(st, std::string("kernel ISO-TP client: ") + strerror(errno));
            return false;
        }
        bus::KernelLink kl(s);
        tester t(kl);
        kernel_deep = download(t, img, DEEP_QUEUE, sniff);
        close(s);
        failures += t.failures;
        if (t.failures)
            why = t.why;
        return true;
    };
    // One download of each, not counted: the first one in a fresh process
    // pays for cold caches, and that must fall on neither.
    if (!library(true, false) || !kernel())
        return;
    int turn = 0;
    for (auto _ : st) {
        // the two clients take turns at going first
        bool ok = turn++ % 2 ? kernel() && library(true, true) : library(true, true) && kernel();
        if (!ok)
            break;
        st.SetIterationTime(IMAGE / (lib_deep.rate > 0 ? lib_deep.rate : 1));
        print_idle("library", lib_deep);
        print_idle("kernel ISO-TP client", kernel_deep);
        print_idle("library, 10-frame queue", lib_q10);
        if (lib_deep.rate > 0) {
            bench::record("bus_util", lib_deep.rate, BUS_LIMIT, "B/s");
            record_idle("flash_idle", lib_deep, kernel_deep);
        }
        // With a queue that holds the download both clients keep the wire
        // busy, and the emulated bus's stalls (tbf's timer waking late) are
        // most of what parts them: the comparison is made without them, and
        // shown with them.
        if (lib_deep.rate > 0 && kernel_deep.rate > 0) {
            bench::record("bus_util_vs_kernel", lib_deep.net_rate, kernel_deep.net_rate, "B/s");
            bench::record("bus_util_vs_kernel_raw", lib_deep.rate, kernel_deep.rate, "B/s");
        }
        if (kernel_deep.rate > 0)
            bench::record("bus_util_kernel", kernel_deep.rate, BUS_LIMIT, "B/s");
        if (lib_q10.rate > 0) {
            bench::record("bus_util_queue10", lib_q10.rate, BUS_LIMIT, "B/s");
            record_idle("flash_q10_idle", lib_q10, kernel_deep);
        }
    }
    // The kernel's client on a real adapter's 10-frame queue, once: its
    // ISO-TP does not wait for room in a full queue, so this is shown beside
    // the library's figure, not compared.
    if (int s = bench::isotp_socket(TESTER, UNIT); s >= 0) {
        bus::KernelLink kl(s);
        tester t(kl);
        run k10 = download(t, img, QUEUE_10, sniff);
        close(s);
        if (k10.rate > 0)
            print_idle("kernel client, 10 frames", k10);
        else
            printf("kernel ISO-TP client, 10-frame queue: the download failed: %s\n", t.why.c_str());
        bench::record("bus_util_kernel_queue10", k10.rate, BUS_LIMIT, "B/s");
    }
    sim.stop();
    bus::sh("tc qdisc del dev vcan0 root");

    st.counters["bytes_per_s"] = lib_deep.rate;
    st.counters["bus_share"] = lib_deep.rate / BUS_LIMIT;
    st.counters["failures"] = failures;
    bench::record_count("bus_util_failures", failures, 0, "failures");
    if (failures) {
        fprintf(stderr, "last failure: %s\n", why.c_str());
        bench::failures()++;
    }
}

BENCHMARK(bus_util)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
