// A write beside a waiting read: the time of a single-frame PassThruWriteMsgs
// on an ISO15765 channel while another thread waits in PassThruReadMsgs with
// Timeout 2000 on the same channel, against the same write while no read
// waits. A kernel ISO-TP socket is the unit the requests go to; it never
// answers, so every read ends at its timeout.
//
//   bench_write_beside_read [WRITES] [benchmark options]    (default 200 of each)
//
// The two take turns a read's length at a time: 40 writes during one read,
// then 40 with the reader thread idle, then the other way round. Within a
// turn the writes are 36 ms apart plus up to 20 ms of jitter, from 100 ms
// after the read began until about 1.5 s into it, so they meet a waiting
// read at every point of whatever it does while it waits. Each write's
// request is taken off the unit's socket before the next, and must be the one
// sent; the read must end at its Timeout with nothing. A library call that
// does not come back within 15 s ends the program: FAILED, exit 1.

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "bench.h"

namespace {

enum : canid_t { TESTER = 0x7E0, UNIT = 0x7E8 };
constexpr uint32_t READ_MS = 2000;  // the reader's Timeout
constexpr int PER_TURN = 40;        // writes in one turn
constexpr double FIRST_MS = 100, STEP_MS = 36, JITTER_MS = 20;
constexpr double LAST_START_MS = READ_MS - 300;  // no write starts later into a read
constexpr int STUCK_MS = 15000;  // a call this long has hung
int g_writes = 200;

// Ends the process, failed, when the main thread or the reader has been
// inside one library call for STUCK_MS: a hung call must not hang the run.
class watchdog {
public:
    struct slot {
        std::atomic<const char *> call{nullptr};  // the call it is in, or null
        std::atomic<double> since{0};
        void enter(const char *what)
        {
            since = bench::now_ms();
            call = what;
        }
        void leave() { call = nullptr; }
    };
    slot main, reader;

    watchdog() : t_([this] { watch(); }) {}
    ~watchdog()
    {
        stop_ = true;
        t_.join();
    }

private:
    void watch()
    {
        while (!stop_) {
            usleep(100 * 1000);
            for (slot *s : {&main, &reader}) {
                const char *what = s->call;
                if (what && bench::now_ms() - s->since > STUCK_MS) {
                    fprintf(stderr, "FAILED: %s has not returned for %d s\n", what, STUCK_MS / 1000);
                    bench::print_results();
                    fflush(stderr);
                    _exit(1);
                }
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// The thread that waits in PassThruReadMsgs, one read each time it is asked.
class reader {
public:
    reader(uint32_t ch, watchdog &dog) : ch_(ch), dog_(dog), t_([this] { run(); }) {}
    ~reader()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    // Starts one read and returns once the reader is about to call.
    double start()
    {
        std::unique_lock<std::mutex> g(m_);
        asked_++;
        cv_.notify_all();
        cv_.wait(g, [this] { return began_ == asked_; });
        return began_ms_;
    }
    bool waiting()
    {
        std::lock_guard<std::mutex> g(m_);
        return done_ < asked_;
    }
    // Waits for the read started last (the watchdog bounds the wait).
    void finish(int *status, uint32_t *count, double *took_ms)
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return done_ == asked_; });
        *status = status_;
        *count = count_;
        *took_ms = took_ms_;
    }

private:
    void run()
    {
        PASSTHRU_MSG msg;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return quit_ || began_ < asked_; });
                if (quit_)
                    return;
                began_++;
                began_ms_ = bench::now_ms();
            }
            cv_.notify_all();
            uint32_t n = 1;
            dog_.reader.enter("PassThruReadMsgs (Timeout 2000)");
            double t0 = bench::now_ms();
            int r = PassThruReadMsgs(ch_, &msg, &n, READ_MS);
            double t1 = bench::now_ms();
            dog_.reader.leave();
            {
                std::lock_guard<std::mutex> g(m_);
                status_ = r;
                count_ = n;
                took_ms_ = t1 - t0;
                done_++;
            }
            cv_.notify_all();
        }
    }

    uint32_t ch_;
    watchdog &dog_;
    std::mutex m_;
    std::condition_variable cv_;
    int asked_ = 0, began_ = 0, done_ = 0;
    bool quit_ = false;
    double began_ms_ = 0;
    int status_ = 0;
    uint32_t count_ = 0;
    double took_ms_ = 0;
    std::thread t_;
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1) + 0.5)];
}

struct turn_result {
    std::vector<double> ms;  // each write's time
    int failures = 0;
};

void complain(int *shown, const std::string &why)
{
    if ((*shown)++ < 10)
        fprintf(stderr, "write_beside_read: %s\n", why.c_str());
}

}  // namespace

static void write_beside_read(benchmark::State &st)
{
    watchdog dog;
    bench::lib l(ISO15765);
    if (!l.ok())
        return bench::fail(st, "library: " + l.error);
    if (!l.flow_control(UNIT, TESTER))
        return bench::fail(st, "flow-control filter: " + l.error);
    bus::Fd unit(bench::isotp_socket(UNIT, TESTER));
    if (unit < 0)
        return bench::fail(st, std::string("kernel ISO-TP socket: ") + strerror(errno));
    reader rd(l.ch, dog);

    std::vector<double> subject, reference, reads;
    int sub_failures = 0, ref_failures = 0, shown = 0, late = 0;
    std::minstd_rand jitter(1);
    std::uniform_real_distribution<double> jit(0, JITTER_MS);
    uint32_t seq = 0;

    // One turn of writes, timed from t0 (the read's start, or a start of
    // their own); beside: a read is waiting.
    auto turn = [&](double t0, bool beside, std::vector<double> &out, int &failures) {
        for (int i = 0; i < PER_TURN && (int)out.size() < g_writes; i++) {
            double at = t0 + FIRST_MS + STEP_MS * i + jit(jitter);
            double now = bench::now_ms();
            if (at > now)
                usleep((useconds_t)((at - now) * 1000));
            if (bench::now_ms() - t0 > LAST_START_MS || (beside && !rd.waiting())) {
                late++;
                return;
            }
            uint8_t p[3] = {0x22, (uint8_t)(seq >> 8), (uint8_t)seq};
            seq++;
            PASSTHRU_MSG m = bus::msg(ISO15765, TESTER, {p[0], p[1], p[2]});
            uint32_t n = 1;
            dog.main.enter("PassThruWriteMsgs");
            double w0 = bench::now_ms();
            int r = PassThruWriteMsgs(l.ch, &m, &n, 0);
            double w1 = bench::now_ms();
            dog.main.leave();
            out.push_back(w1 - w0);
            uint8_t got[4096];
            ssize_t len = kisotp::recv(unit, got, sizeof got, 1000);
            const char *who = beside ? "beside a read" : "alone";
            if (r || n != 1) {
                failures++;
                complain(&shown, std::string("write ") + who + ": status " + std::to_string(r) + ", " +
                                     std::to_string(n) + " sent: " + bench::last_error());
            } else if (len != 3 || memcmp(got, p, 3) != 0) {
                failures++;
                complain(&shown, std::string("write ") + who + ": the unit got " +
                                     (len < 0 ? std::string("nothing") : std::to_string(len) + " bytes") +
                                     " instead of its request");
                // what came late belongs to no later write
                while (kisotp::recv(unit, got, sizeof got, 50) >= 0) {
                }
            }
        }
    };

    // As many turns of each as the writes need; a turn cut short (a write
    // that came back too late into the read, or after it) adds none.
    int turns = (g_writes + PER_TURN - 1) / PER_TURN;
    for (auto _ : st) {
        for (int k = 0; k < 2 * turns; k++) {
            if (k % 4 == 1 || k % 4 == 2) {
                turn(bench::now_ms(), false, reference, ref_failures);
                continue;
            }
            double t0 = rd.start();
            turn(t0, true, subject, sub_failures);
            int r = 0;
            uint32_t n = 0;
            double took = 0;
            rd.finish(&r, &n, &took);
            reads.push_back(took);
            // no answer comes: the read ends at its Timeout, not before
            if (r != ERR_TIMEOUT || n != 0 || took < READ_MS - 1) {
                sub_failures++;
                complain(&shown, "the read beside the writes: status " + std::to_string(r) + ", " +
                                     std::to_string(n) + " messages after " + std::to_string(took) + " ms");
            }
        }
    }

    double sm = bench::median(subject), rm = bench::median(reference);
    double s90 = quantile(subject, 0.9), r90 = quantile(reference, 0.9);
    printf("\nsingle-frame PassThruWriteMsgs, ms: beside a waiting read (%zu writes in %zu reads) / alone "
           "(%zu writes)\n",
           subject.size(), reads.size(), reference.size());
    printf("  median %8.3f / %8.3f   ratio %6.2f\n", sm, rm, rm > 0 ? sm / rm : 0);
    printf("  90%%    %8.3f / %8.3f   ratio %6.2f\n", s90, r90, r90 > 0 ? s90 / r90 : 0);
    printf("  max    %8.3f / %8.3f\n", quantile(subject, 1), quantile(reference, 1));
    printf("  the reads took %.1f ms (median) for Timeout %u; turns cut short by a write back late: %d\n",
           bench::median(reads), (unsigned)READ_MS, late);
    st.counters["beside_ms"] = sm;
    st.counters["alone_ms"] = rm;
    bench::record("write_beside_read", sm, rm, "ms");
    bench::record("write_beside_read_p90", s90, r90, "ms");
    bench::record_count("write_beside_read_failures", sub_failures, ref_failures, "calls");
}

BENCHMARK(write_beside_read)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench::run(argc, argv, &g_writes);  // a leading count of writes of each kind
}
