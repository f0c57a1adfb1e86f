// Idle cost: the CPU time the process spends inside PassThruReadMsgs with
// Timeout 1000 on a silent bus, against the wall time the call takes. Near
// zero CPU means the call sleeps in poll instead of spinning.

#include <sys/resource.h>

#include "bench.h"

static double cpu_ms()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

static void idle_read(benchmark::State &st, uint32_t protocol, const char *name)
{
    bench::lib l(protocol);
    if (!l.ok())
        return bench::fail(st, "connect: " + l.error);
    if (protocol == ISO15765 && !l.flow_control(0x7E8, 0x7E0))
        return bench::fail(st, "flow-control filter: " + l.error);
    std::vector<PASSTHRU_MSG> msgs(4);
    double cpu = 0, wall = 0;
    for (auto _ : st) {
        uint32_t n = (uint32_t)msgs.size();
        double c0 = cpu_ms(), t0 = bench::now_ms();
        int r = PassThruReadMsgs(l.ch, msgs.data(), &n, 1000);
        double t1 = bench::now_ms(), c1 = cpu_ms();
        st.SetIterationTime((t1 - t0) / 1e3);
        if (r != ERR_TIMEOUT || n != 0)
            return bench::fail(st, "a silent bus gave status " + std::to_string(r) + ", " +
                                       std::to_string(n) + " messages");
        cpu += c1 - c0;
        wall += t1 - t0;
    }
    double iters = (double)st.iterations();
    st.counters["cpu_ms"] = cpu / iters;
    st.counters["wall_ms"] = wall / iters;
    bench::record(name, cpu / iters, wall / iters, "ms");
}

BENCHMARK_CAPTURE(idle_read, can, CAN, "idle_can_cpu")
    ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_read, iso15765, ISO15765, "idle_iso15765_cpu")
    ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
