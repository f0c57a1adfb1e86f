// What the benchmark programs share: the library opened on the private vcan0,
// kernel ISO-TP peers (set up by the tools' core, read with the test
// support's kisotp::recv), medians, and the RESULT lines scripts/bench
// tabulates.
//
// Every program is a Google Benchmark program. Its benchmarks print their own
// figures as counters, and hand each figure to bench::record(); after the run
// the program prints, per figure, the median over the repetitions:
//
//   RESULT <name> subject=<value> reference=<value> unit=<unit>
//
// The reference is always measured in the same process, on the same bus,
// interleaved with the subject where the two can take turns.
#ifndef TALVO_BENCH_H
#define TALVO_BENCH_H

#include <benchmark/benchmark.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus.h"
#include "channel.h"
#include "core.h"
#include "internal.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "seam.h"

namespace bench {

inline double now_ms()
{
    timespec ts;
    __real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// CLOCK_REALTIME ms, the clock of the kernel's receive stamps (SO_TIMESTAMP).
inline double wall_ms()
{
    timespec ts;
    __real_clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double sum(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s;
}

inline double mean(const std::vector<double> &v) { return v.empty() ? 0 : sum(v) / (double)v.size(); }

// ---- Figures ---------------------------------------------------------------

struct figure {
    std::string name, unit;
    std::vector<double> subject, reference;
    bool total;  // a count summed over the repetitions (failures), not a median
};

inline std::vector<figure> &figures()
{
    static std::vector<figure> f;
    return f;
}

inline int &failures()
{
    static int n;
    return n;
}

// One repetition's value of a figure; a figure recorded three times reports
// the median of the three.
inline void record(const std::string &name, double subject, double reference, const char *unit,
                   bool total = false)
{
    for (figure &f : figures())
        if (f.name == name) {
            f.subject.push_back(subject);
            f.reference.push_back(reference);
            return;
        }
    figures().push_back({name, unit, {subject}, {reference}, total});
}

// A count over all repetitions, e.g. failed transfers.
inline void record_count(const std::string &name, double count, double reference, const char *unit)
{
    record(name, count, reference, unit, true);
}

// A failed measurement: no figure from this repetition, and the program
// exits non-zero.
inline void fail(benchmark::State &st, const std::string &why)
{
    failures()++;
    fprintf(stderr, "FAILED: %s\n", why.c_str());
    st.SkipWithError(why.c_str());
}

inline void print_results()
{
    for (const figure &f : figures()) {
        double s = f.total ? sum(f.subject) : median(f.subject);
        printf("RESULT %s subject=%.6g reference=%.6g unit=%s\n", f.name.c_str(), s,
               median(f.reference), f.unit.c_str());
    }
    fflush(stdout);
}

// main() of every benchmark program.
inline int run(int argc, char **argv)
{
    if (!bus::setup()) {
        fprintf(stderr, "%s: needs root, for a private network namespace with vcan0\n", argv[0]);
        return 77;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_results();
    return failures() ? 1 : 0;
}

// main() of a program that takes a leading count (of messages, of writes)
// before Google Benchmark's arguments: a first argument that starts with
// 1..9 goes to *count.
inline int run(int argc, char **argv, int *count)
{
    if (argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9') {
        *count = atoi(argv[1]);
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    return run(argc, argv);
}

// ---- The library -----------------------------------------------------------

using bus::last_error;

// The device opened on vcan0 with one channel, as the tests open it.
struct lib : bus::Channel {
    explicit lib(uint32_t protocol) : Channel(protocol) {}

    // ISO 15765 reception from resp_id, flow control (and requests) to fc_id.
    bool flow_control(uint32_t resp_id, uint32_t fc_id) { return start_flow_control(resp_id, fc_id) == 0; }

    // The channel's own socket, for what J2534 leaves to the host (queue size).
    int sock() const { return g_ch[ch - 1].sock; }
};

// ---- Kernel peers ----------------------------------------------------------

// Raises a socket's receive queue past rmem_max (root), so a burst of
// `frames` classic CAN frames fits in it without drops.
inline void hold_frames(int s, int frames)
{
    int bytes = frames * 1024;  // an skb of a CAN frame takes well under 1 KiB
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

// A CAN_ISOTP socket on `ifname`: sends to tx, receives from rx, and as a
// receiver grants block size `bs` and separation time `stmin` in its flow
// control. The sender's frame gap is zero, not the kernel's 50 us default,
// so the kernel stack goes as fast as the library may.
inline int isotp_socket(canid_t tx, canid_t rx, uint8_t bs = 0, uint8_t stmin = 0, const char *ifname = "vcan0")
{
    isotp_setup o;
    o.txpad = o.rxpad = 0;
    o.frame_txtime = CAN_ISOTP_FRAME_TXTIME_ZERO;
    o.bs = bs;
    o.stmin = stmin;
    return kernel_isotp_socket(ifname, rx, tx, o);
}

}  // namespace bench

#define TALVO_BENCH_MAIN()                                                                         \
    int main(int argc, char **argv) { return bench::run(argc, argv); }

#endif
