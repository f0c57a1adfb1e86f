// STmin accuracy: the gaps between the library's consecutive frames when a
// kernel ISO-TP receiver asks for STmin 1, 5 and 10 ms in its flow control
// (CAN_ISOTP_RECV_FC). A raw-socket sniffer takes the kernel's receive
// timestamps (SO_TIMESTAMP), so the figures do not depend on when the
// benchmark gets to read them.

#include <sys/time.h>

#include <linux/can/raw.h>

#include "bench.h"

enum { TESTER = 0x7E0, UNIT = 0x7E8 };
// First frame plus 201 consecutive frames: 200 gaps per STmin.
static constexpr size_t CF_COUNT = 201;
static constexpr size_t MSG_LEN = 6 + 7 * CF_COUNT;

static int sniffer(canid_t id)
{
    int s = bus::raw_socket(nullptr, true);
    if (s < 0)
        return -1;
    can_filter f = {id, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    bench::hold_frames(s, 1000);
    return s;
}

// Kernel receive times (ms) of the consecutive frames queued on the sniffer.
static std::vector<double> cf_times(int s)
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
        if (f.can_dlc == 0 || (f.data[0] & 0xF0) != 0x20)
            continue;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof tv);
                t.push_back((double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3);
            }
    }
}

static void stmin_gaps(benchmark::State &st)
{
    const int stmin = (int)st.range(0);
    bench::lib l(ISO15765);
    if (!l.ok() || !l.flow_control(UNIT, TESTER))
        return bench::fail(st, "library: " + l.error);
    int unit = bench::isotp_socket(UNIT, TESTER, 0, (uint8_t)stmin);
    int sniff = sniffer(TESTER);
    if (unit < 0 || sniff < 0)
        return bench::fail(st, std::string("kernel sockets: ") + strerror(errno));

    std::vector<uint8_t> payload(MSG_LEN);
    bench::pattern(payload.data(), payload.size(), (unsigned)stmin);
    PASSTHRU_MSG m = bus::msg(ISO15765, TESTER, payload);
    std::vector<double> gaps;
    for (auto _ : st) {
        uint32_t n = 1;
        double t0 = bench::now_ms();
        int r = PassThruWriteMsgs(l.ch, &m, &n, 0);
        st.SetIterationTime((bench::now_ms() - t0) / 1e3);
        if (r)
            return bench::fail(st, "PassThruWriteMsgs: " + bench::last_error());
        uint8_t got[4096];
        ssize_t len = bench::isotp_read(unit, got, sizeof got, 2000);
        if (len != (ssize_t)MSG_LEN || memcmp(got, payload.data(), MSG_LEN) != 0)
            return bench::fail(st, "the kernel receiver got " + std::to_string(len) + " bytes, not the message");
        std::vector<double> t = cf_times(sniff);
        if (t.size() != CF_COUNT)
            return bench::fail(st, "the sniffer saw " + std::to_string(t.size()) + " consecutive frames");
        for (size_t i = 1; i < t.size(); i++)
            gaps.push_back(t[i] - t[i - 1]);
    }
    close(unit);
    close(sniff);

    double lo = *std::min_element(gaps.begin(), gaps.end());
    double hi = *std::max_element(gaps.begin(), gaps.end());
    // SO_TIMESTAMP has microseconds: a gap 2 us short of STmin is still STmin.
    size_t shorter = (size_t)std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g < stmin - 0.002; });
    st.counters["gaps"] = (double)gaps.size();
    st.counters["min_ms"] = lo;
    st.counters["mean_ms"] = bench::mean(gaps);
    st.counters["median_ms"] = bench::median(gaps);
    st.counters["worst_ms"] = hi;
    st.counters["shorter"] = (double)shorter;
    std::string name = "stmin_" + std::to_string(stmin);
    bench::record(name + "_mean", bench::mean(gaps), stmin, "ms");
    bench::record(name + "_worst", hi, stmin, "ms");
    bench::record_count(name + "_shorter", (double)shorter, 0, "gaps");
}

BENCHMARK(stmin_gaps)->Arg(1)->Arg(5)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
