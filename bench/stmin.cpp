// STmin accuracy: the gaps between the library's consecutive frames when a
// kernel ISO-TP receiver asks for STmin 1, 5 and 10 ms in its flow control
// (CAN_ISOTP_RECV_FC). A raw-socket sniffer takes the kernel's receive
// timestamps (SO_TIMESTAMP), so the figures do not depend on when the
// benchmark gets to read them. The mean and the worst gap are set against
// the STmin asked for; the mean also against a kernel ISO-TP sender's, which
// paces its frames with a high-resolution timer, on the same bus in turn.
//
// On the echo bus (TALVO_TEST_BUS=echo: vcan0 echoes a frame as it transmits
// it, as adapters do) vcan0 is throttled to 500 kbit/s with a 10-frame queue
// and another node's bursts keep the queue busy, so a consecutive frame waits
// there and its echo, which the library paces from, comes late. The sniffer
// hears the echoes, that is the wire; stmin_N_late is how long the library's
// frames waited between their write and the wire, and stmin_N_paced the time
// from a frame on the wire (its echo) to the library's write of the next: the
// pause the library made, which the bus's wait then only lengthens.

#include <atomic>
#include <memory>
#include <thread>

#include "bench.h"
#include "slcan.h"

enum { TESTER = 0x7E0, UNIT = 0x7E8, REF_TESTER = 0x6E0, REF_UNIT = 0x6E8 };
// First frame plus 201 consecutive frames: 200 gaps per STmin.
static constexpr size_t CF_COUNT = 201;
static constexpr size_t MSG_LEN = 6 + 7 * CF_COUNT;

// The frames of the two senders only: their flow control stays out.
static const std::vector<can_filter> SENDERS = {{TESTER, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK},
                                                {REF_TESTER, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK}};

// Kernel receive times (ms) of the consecutive frames from `id` that the
// sniffer has queued.
static std::vector<double> cf_times(bus::Sniffer &sniff, canid_t id)
{
    std::vector<double> t;
    for (const bus::Seen &e : sniff.collect(0))
        if (e.f.can_id == id && e.f.can_dlc > 0 && (e.f.data[0] & 0xF0) == 0x20)
            t.push_back(e.t_ms);
    return t;
}

struct gaps {
    std::vector<double> ms;
    std::vector<double> wire;  // every frame's time
    // false when the sniffer did not see every consecutive frame
    bool add(const std::vector<double> &t)
    {
        wire.insert(wire.end(), t.begin(), t.end());
        for (size_t i = 1; i < t.size(); i++)
            ms.push_back(t[i] - t[i - 1]);
        return t.size() == CF_COUNT;
    }
    double lo() const { return *std::min_element(ms.begin(), ms.end()); }
    double hi() const { return *std::max_element(ms.begin(), ms.end()); }
};

// When the library wrote each of its consecutive frames (CLOCK_REALTIME ms).
static std::vector<double> g_written;
static ssize_t note_write(int fd, const void *buf, size_t n)
{
    const can_frame *f = (const can_frame *)buf;
    if (n == sizeof *f && f->can_id == TESTER && (f->data[0] & 0xF0) == 0x20)
        g_written.push_back(bench::wall_ms());
    return __real_write(fd, buf, n);
}

// Another node on the echo bus: bursts of 3..8 frames, 1..3 ms apart (60 %
// of the bus), each
// written as soon as the queue has room.
struct load {
    std::atomic<bool> stop{false};
    std::thread t;
    load()
        : t([this] {
              bus::Fd s(bus::raw_socket());
              can_frame f = bus::frame("7F0#0102030405060708");
              unsigned seed = 1;
              while (!stop) {
                  int burst = 3 + (int)(rand_r(&seed) % 6);
                  for (int i = 0; i < burst && !stop;)
                      if (write(s, &f, sizeof f) == (ssize_t)sizeof f)
                          i++;
                      else
                          usleep(100);
                  usleep(1000 + rand_r(&seed) % 2000);
              }
          })
    {
    }
    ~load()
    {
        stop = true;
        t.join();
    }
};

static void stmin_gaps(benchmark::State &st)
{
    const bool echo = bus::echo_bus();
    if (echo && bus::sh("tc qdisc replace dev vcan0 root stab overhead -2 mtu 16 tsize 32 "
                        "tbf rate 500kbit burst 64 limit 140") != 0)
        return bench::fail(st, "cannot throttle vcan0");
    std::unique_ptr<load> other(echo ? new load : nullptr);
    g_written.clear();
    seam::write_hook = note_write;
    const int stmin = (int)st.range(0);
    bench::lib l(ISO15765);
    if (!l.ok() || !l.flow_control(UNIT, TESTER))
        return bench::fail(st, "library: " + l.error);
    bus::Fd unit(bench::isotp_socket(UNIT, TESTER, 0, (uint8_t)stmin));
    bus::Fd ref_tester(bench::isotp_socket(REF_TESTER, REF_UNIT));
    bus::Fd ref_unit(bench::isotp_socket(REF_UNIT, REF_TESTER, 0, (uint8_t)stmin));
    if (unit < 0 || ref_tester < 0 || ref_unit < 0)
        return bench::fail(st, std::string("kernel sockets: ") + strerror(errno));
    bus::Sniffer sniff(nullptr, SENDERS);

    std::vector<uint8_t> payload = bus::payload(MSG_LEN, (uint8_t)stmin);
    PASSTHRU_MSG m = bus::msg(ISO15765, TESTER, payload);
    uint8_t got[4096];
    gaps lib, kernel;
    for (auto _ : st) {
        uint32_t n = 1;
        double t0 = bench::now_ms();
        int r = PassThruWriteMsgs(l.ch, &m, &n, 0);
        st.SetIterationTime((bench::now_ms() - t0) / 1e3);
        if (r)
            return bench::fail(st, "PassThruWriteMsgs: " + bench::last_error());
        ssize_t len = kisotp::recv(unit, got, sizeof got, 5000);
        if (len != (ssize_t)MSG_LEN || memcmp(got, payload.data(), MSG_LEN) != 0)
            return bench::fail(st, "the kernel receiver got " + std::to_string(len) + " bytes, not the message");
        if (!lib.add(cf_times(sniff, TESTER)))
            return bench::fail(st, "the sniffer missed some of the library's consecutive frames");

        if (write(ref_tester, payload.data(), MSG_LEN) != (ssize_t)MSG_LEN ||
            kisotp::recv(ref_unit, got, sizeof got, 5000) != (ssize_t)MSG_LEN)
            return bench::fail(st, std::string("kernel to kernel: ") + strerror(errno));
        if (!kernel.add(cf_times(sniff, REF_TESTER)))
            return bench::fail(st, "the sniffer missed some of the kernel's consecutive frames");
    }

    // SO_TIMESTAMP has microseconds: a gap 2 us short of STmin is still STmin.
    size_t shorter = (size_t)std::count_if(lib.ms.begin(), lib.ms.end(), [&](double g) { return g < stmin - 0.002; });
    double mean = bench::mean(lib.ms);
    st.counters["gaps"] = (double)lib.ms.size();
    st.counters["min_ms"] = lib.lo();
    st.counters["mean_ms"] = mean;
    st.counters["median_ms"] = bench::median(lib.ms);
    st.counters["worst_ms"] = lib.hi();
    st.counters["shorter"] = (double)shorter;
    st.counters["kernel_mean_ms"] = bench::mean(kernel.ms);
    st.counters["kernel_worst_ms"] = kernel.hi();
    std::string name = "stmin_" + std::to_string(stmin);
    bench::record(name + "_mean", mean, stmin, "ms");
    bench::record(name + "_mean_vs_kernel", mean, bench::mean(kernel.ms), "ms");
    bench::record(name + "_worst", lib.hi(), stmin, "ms");
    bench::record_count(name + "_shorter", (double)shorter, 0, "gaps");
    seam::write_hook = nullptr;
    if (echo) {
        // each consecutive frame's time on the wire less its write's
        std::vector<double> late, paced;
        for (size_t i = 0; i < lib.wire.size() && i < g_written.size(); i++) {
            late.push_back(lib.wire[i] - g_written[i]);
            if (i % CF_COUNT)  // not the first of a message
                paced.push_back(g_written[i] - lib.wire[i - 1]);
        }
        size_t early = (size_t)std::count_if(paced.begin(), paced.end(), [&](double g) { return g < stmin - 0.002; });
        st.counters["late_ms"] = bench::mean(late);
        st.counters["paced_ms"] = bench::mean(paced);
        bench::record(name + "_late", bench::mean(late), 0, "ms");
        bench::record(name + "_late_worst", *std::max_element(late.begin(), late.end()), 0, "ms");
        bench::record(name + "_paced", bench::mean(paced), stmin, "ms");
        bench::record_count(name + "_paced_shorter", (double)early, 0, "gaps");
    }
}

BENCHMARK(stmin_gaps)->Arg(1)->Arg(5)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
