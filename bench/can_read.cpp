// How fast PassThruReadMsgs empties a CAN channel's receive queue, against a
// bare CAN_RAW reader (read, poll only when the queue is empty) on the very
// same socket and queue.
//
// Usage: bench_can_read [N] [--benchmark_...]
//   N frames (default 10000) are queued on the channel's socket before each
//   timed drain; its receive buffer is raised so that the queue holds them.
//   Each repetition drains the queue once with the bare reader and once with
//   the library, in turn. Runs as root on a kernel with vcan (tests/vm/run).

#include <stdlib.h>

#include "bench.h"

namespace {

int g_frames = 10000;

// Frames the kernel has queued for its receive work on every CPU, not yet
// handed to the sockets (/proc/net/softnet_stat, column 12).
long backlog()
{
    FILE *f = fopen("/proc/net/softnet_stat", "r");
    if (!f)
        return 0;
    long sum = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char *p = line;
        for (int col = 0; col < 11 && p; col++)
            p = strchr(p + 1, ' ');
        if (p)
            sum += strtol(p, nullptr, 16);
    }
    fclose(f);
    return sum;
}

// Frame i carries i in its first four bytes. A writer outruns the steered
// receive CPU, and the kernel drops what exceeds its backlog: every 1000
// frames the writer lets the backlog drain.
bool fill(int writer)
{
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = 0x7E8;
    f.can_dlc = 8;
    for (int i = 0; i < g_frames; i++) {
        memcpy(f.data, &i, sizeof i);
        if (write(writer, &f, sizeof f) != (ssize_t)sizeof f)
            return false;
        while (i % 1000 == 999 && backlog() > 1000)
            usleep(100);
    }
    return true;
}

// Frames taken in order, or -1 when one is missing or out of place.
int drain_bare(int sock)
{
    can_frame f;
    int got = 0;
    while (got < g_frames) {
        ssize_t r = read(sock, &f, sizeof f);
        if (r == (ssize_t)sizeof f) {
            int i;
            memcpy(&i, f.data, sizeof i);
            if (i != got++)
                return -1;
            continue;
        }
        pollfd p = {sock, POLLIN, 0};
        if (r >= 0 || errno != EAGAIN || poll(&p, 1, 1000) <= 0)
            break;
    }
    return got;
}

int drain_library(uint32_t ch, uint32_t count)
{
    static PASSTHRU_MSG m[64];
    int got = 0;
    while (got < g_frames) {
        uint32_t n = std::min<uint32_t>(count, (uint32_t)(g_frames - got));
        int r = PassThruReadMsgs(ch, m, &n, 1000);
        for (uint32_t k = 0; k < n; k++) {
            int i;
            memcpy(&i, m[k].Data + 4, sizeof i);
            if (i != got++)
                return -1;
        }
        if (r != STATUS_NOERROR || n == 0)
            break;
    }
    return got;
}

double rate(long long frames, double ms) { return ms > 0 ? (double)frames * 1000.0 / ms : 0; }

void read_msgs(benchmark::State &st, uint32_t count)
{
    static bench::lib lib(CAN);
    static int writer = bus::raw_socket("vcan0");
    if (!lib.ok() || writer < 0) {
        bench::fail(st, "no channel on vcan0: " + lib.error);
        return;
    }
    bench::hold_frames(lib.sock(), g_frames * 2);
    std::string name = "can_read_count" + std::to_string(count);
    double subject = 0, reference = 0;
    for (auto _ : st) {
        if (!fill(writer)) {
            bench::fail(st, "could not queue the frames");
            break;
        }
        double t0 = bench::now_ms();
        int bare = drain_bare(lib.sock());
        double t1 = bench::now_ms();
        if (!fill(writer)) {
            bench::fail(st, "could not queue the frames");
            break;
        }
        double t2 = bench::now_ms();
        int got = drain_library(lib.ch, count);
        double t3 = bench::now_ms();
        if (bare != g_frames || got != g_frames) {
            bench::fail(st, "frames lost or out of order: bare " + std::to_string(bare) + ", library " +
                                std::to_string(got) + " of " + std::to_string(g_frames));
            break;
        }
        st.SetIterationTime((t3 - t2) / 1000.0);
        subject = rate(g_frames, t3 - t2);
        reference = rate(g_frames, t1 - t0);
        bench::record(name, subject, reference, "frames/s");
    }
    st.counters["frames/s"] = subject;
    st.counters["bare frames/s"] = reference;
}

void print_table()
{
    printf("\nA receive queue of %d CAN frames, drained from one CAN_RAW socket (median):\n", g_frames);
    printf("  %-30s %12s %12s %8s\n", "reader", "frames/s", "bare", "ratio");
    for (const bench::figure &f : bench::figures()) {
        double s = bench::median(f.subject), r = bench::median(f.reference);
        printf("  PassThruReadMsgs, %-12s %12.0f %12.0f %7.2fx\n", f.name.c_str() + 9, s, r, r > 0 ? s / r : 0);
    }
}

}  // namespace

BENCHMARK_CAPTURE(read_msgs, count1, 1)->Repetitions(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_msgs, count64, 64)->Repetitions(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9') {
        g_frames = atoi(argv[1]);
        if (g_frames <= 0) {
            fprintf(stderr, "Usage: %s [N] [--benchmark_...]\n", argv[0]);
            return 2;
        }
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    int r = bench::run(argc, argv);
    if (r == 0)
        print_table();
    return r;
}
