// STmin accuracy: the gaps between the library's consecutive frames when a
// kernel ISO-TP receiver asks for STmin 1, 5 and 10 ms in its flow control
// (CAN_ISOTP_RECV_FC). A raw-socket sniffer takes the kernel's receive
// timestamps (SO_TIMESTAMP), so the figures do not depend on when the
// benchmark gets to read them. The mean and the worst gap are set against
// the STmin asked for; the mean also against a kernel ISO-TP sender's, which
// paces its frames with a high-resolution timer, on the same bus in turn.

#include <sys/time.h>

#include <linux/can/raw.h>

#include "bench.h"

enum { TESTER = 0x7E0, UNIT = 0x7E8, REF_TESTER = 0x6E0, REF_UNIT = 0x6E8 };
// First frame plus 201 consecutive frames: 200 gaps per STmin.
static constexpr size_t CF_COUNT = 201;
static constexpr size_t MSG_LEN = 6 + 7 * CF_COUNT;

// The frames of the two senders only: their flow control stays out.
static int sniffer()
{
    int s = bus::raw_socket(nullptr, true);
    if (s < 0)
        return -1;
    can_filter f[] = {{TESTER, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK},
                      {REF_TESTER, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK}};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, f, sizeof f);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    bench::hold_frames(s, 1000);
    return s;
}

// Kernel receive times (ms) of the consecutive frames queued on the sniffer.
static std::vector<double> cf_times(int s, canid_t id)
{
    std::vector<double> t;
    for (;;) {
        can_frame f;
        char ctl[CMSG_SPACE(sizeof(timeval))];
        iovec iov = {&f, sizeof f};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        if (recvmsg(s, &mh, 0) != (ssize_t)sizeof f)
            return t;
        if (f.can_id != id || f.can_dlc == 0 || (f.data[0] & 0xF0) != 0x20)
            continue;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof tv);
                t.push_back((double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3);
            }
    }
}

struct gaps {
    std::vector<double> ms;
    // false when the sniffer did not see every consecutive frame
    bool add(const std::vector<double> &t)
    {
        for (size_t i = 1; i < t.size(); i++)
            ms.push_back(t[i] - t[i - 1]);
        return t.size() == CF_COUNT;
    }
    double lo() const { return *std::min_element(ms.begin(), ms.end()); }
    double hi() const { return *std::max_element(ms.begin(), ms.end()); }
};

static void stmin_gaps(benchmark::State &st)
{
    const int stmin = (int)st.range(0);
    bench::lib l(ISO15765);
    if (!l.ok() || !l.flow_control(UNIT, TESTER))
        return bench::fail(st, "library: " + l.error);
    int unit = bench::isotp_socket(UNIT, TESTER, 0, (uint8_t)stmin);
    int ref_tester = bench::isotp_socket(REF_TESTER, REF_UNIT);
    int ref_unit = bench::isotp_socket(REF_UNIT, REF_TESTER, 0, (uint8_t)stmin);
    int sniff = sniffer();
    if (unit < 0 || ref_tester < 0 || ref_unit < 0 || sniff < 0)
        return bench::fail(st, std::string("kernel sockets: ") + strerror(errno));

    std::vector<uint8_t> payload(MSG_LEN);
    bench::pattern(payload.data(), payload.size(), (unsigned)stmin);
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
        ssize_t len = bench::isotp_read(unit, got, sizeof got, 5000);
        if (len != (ssize_t)MSG_LEN || memcmp(got, payload.data(), MSG_LEN) != 0)
            return bench::fail(st, "the kernel receiver got " + std::to_string(len) + " bytes, not the message");
        if (!lib.add(cf_times(sniff, TESTER)))
            return bench::fail(st, "the sniffer missed some of the library's consecutive frames");

        if (write(ref_tester, payload.data(), MSG_LEN) != (ssize_t)MSG_LEN ||
            bench::isotp_read(ref_unit, got, sizeof got, 5000) != (ssize_t)MSG_LEN)
            return bench::fail(st, std::string("kernel to kernel: ") + strerror(errno));
        if (!kernel.add(cf_times(sniff, REF_TESTER)))
            return bench::fail(st, "the sniffer missed some of the kernel's consecutive frames");
    }
    for (int s : {unit, ref_tester, ref_unit, sniff})
        close(s);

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
}

BENCHMARK(stmin_gaps)->Arg(1)->Arg(5)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
