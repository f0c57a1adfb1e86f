// ISO-TP throughput: 4095-byte messages with BS 0 and STmin 0 between the
// library and a kernel ISO-TP socket, in each direction, beside the same
// messages between two kernel ISO-TP sockets on the same bus. The three take
// turns message by message, so a slow moment of the machine falls on all.
//
//   bench_isotp_throughput [MESSAGES] [benchmark options]    (default 200 each way)
//
// A message's time runs from the sender's first call (PassThruWriteMsgs, or
// write on an ISO-TP socket) until the receiver holds the whole payload (the
// ISO-TP socket's read returns it, or PassThruReadMsgs does). The figures are
// the median message times of a run, and of three runs the median. After the
// timed messages, 50 more each way with a sniffer on the bus show where the
// time goes.

#include <stdlib.h>

#include "bench.h"

enum : canid_t { TESTER = 0x7E0, UNIT = 0x7E8, REF_TESTER = 0x6E0, REF_UNIT = 0x6E8 };
static constexpr size_t LEN = 4095;
static int g_messages = 200;

struct direction {
    const char *name;
    std::vector<double> subject, reference;  // ms per message
};

static bool same(const uint8_t *a, ssize_t n, const std::vector<uint8_t> &b)
{
    return n == (ssize_t)b.size() && memcmp(a, b.data(), b.size()) == 0;
}

// One message from socket `tx` to socket `rx`, both kernel ISO-TP; ms or -1.
static double kernel_to_kernel(int tx, int rx, const std::vector<uint8_t> &p)
{
    uint8_t got[4096];
    double t0 = bench::now_ms();
    if (write(tx, p.data(), p.size()) != (ssize_t)p.size())
        return -1;
    ssize_t n = kisotp::recv(rx, got, sizeof got, 2000);
    double t1 = bench::now_ms();
    return same(got, n, p) ? t1 - t0 : -1;
}

// Where one message's time goes, from a sniffer's kernel stamps (ms, medians):
// the sender's call to its first frame, that frame to the receiver's flow
// control, flow control to the first consecutive frame, the consecutive
// frames, and the last of them until the receiver holds the message.
struct phases {
    std::vector<double> to_ff, to_fc, to_cf, cfs, to_done;

    // `from`: the sender's identifier; t0 and t1 (wall clock) when the send
    // began and when the receiver had the message.
    bool add(bus::Sniffer &sniff, canid_t from, double t0, double t1)
    {
        double ff = -1, fc = -1, cf1 = -1, cfn = -1;
        for (const bus::Seen &e : sniff.collect(20)) {
            uint8_t pci = e.f.can_dlc ? e.f.data[0] & 0xF0 : 0xFF;
            if (e.f.can_id == from && pci == 0x10)
                ff = e.t_ms;
            else if (e.f.can_id != from && pci == 0x30 && fc < 0)
                fc = e.t_ms;
            else if (e.f.can_id == from && pci == 0x20)
                (cf1 < 0 ? cf1 : cfn) = e.t_ms;
        }
        if (ff < 0 || fc < 0 || cf1 < 0 || cfn < 0)
            return false;
        to_ff.push_back(ff - t0);
        to_fc.push_back(fc - ff);
        to_cf.push_back(cf1 - fc);
        cfs.push_back(cfn - cf1);
        to_done.push_back(t1 - cfn);
        return true;
    }
    void print(const char *who) const
    {
        printf("  %-18s call->FF %6.3f  FF->FC %6.3f  FC->CF1 %6.3f  CF1->last CF %6.3f  last CF->received %6.3f\n",
               who, bench::median(to_ff), bench::median(to_fc), bench::median(to_cf), bench::median(cfs),
               bench::median(to_done));
    }
};

static void report(benchmark::State &st, const direction &d)
{
    double sm = bench::median(d.subject), rm = bench::median(d.reference);
    double sa = bench::mean(d.subject), ra = bench::mean(d.reference);
    printf("%-16s %6zu  library %9.3f %9.3f   kernel %9.3f %9.3f   ratio %5.2f %5.2f\n", d.name, d.subject.size(), sm,
           sa, rm, ra, rm > 0 ? sm / rm : 0, ra > 0 ? sa / ra : 0);
    std::string n = std::string("isotp_") + d.name;
    st.counters[n + "_median_ms"] = sm;
    st.counters[n + "_ratio"] = rm > 0 ? sm / rm : 0;
    bench::record(n + "_median", sm, rm, "ms");
    bench::record(n + "_mean", sa, ra, "ms");
}

static void isotp_throughput(benchmark::State &st)
{
    bench::lib l(ISO15765);
    if (!l.ok())
        return bench::fail(st, "library: " + l.error);
    // The channel hears only its unit, so the reference pair's frames stay
    // out of its queue; the queue holds a whole burst of 585 CFs.
    PASSTHRU_MSG mask = bus::msg(ISO15765, CAN_SFF_MASK, {}), pattern = bus::msg(ISO15765, UNIT, {});
    uint32_t fid = 0;
    if (PassThruStartMsgFilter(l.ch, PASS_FILTER, &mask, &pattern, nullptr, &fid) || !l.flow_control(UNIT, TESTER))
        return bench::fail(st, "filters: " + bench::last_error());
    bench::hold_frames(l.sock(), 1200);
    bus::Fd unit(bench::isotp_socket(UNIT, TESTER));
    bus::Fd ref_tester(bench::isotp_socket(REF_TESTER, REF_UNIT));
    bus::Fd ref_unit(bench::isotp_socket(REF_UNIT, REF_TESTER));
    if (unit < 0 || ref_tester < 0 || ref_unit < 0)
        return bench::fail(st, std::string("kernel ISO-TP sockets: ") + strerror(errno));

    direction out = {"lib_to_kernel", {}, {}}, in = {"kernel_to_lib", {}, {}};
    int reordered = 0;
    std::vector<uint8_t> p;
    PASSTHRU_MSG m, rec;
    uint8_t got[4096];
    for (auto _ : st) {
        for (int i = 0; i < g_messages; i++) {
            p = bus::payload(LEN, (uint8_t)i);
            m = bus::msg(ISO15765, TESTER, p);

            uint32_t n = 1;
            double t0, t1;
            int r;
            ssize_t len;
            for (int tries = 0;; tries++) {
                n = 1;
                t0 = bench::now_ms();
                r = PassThruWriteMsgs(l.ch, &m, &n, 0);
                errno = 0;
                len = kisotp::recv(unit, got, sizeof got, 2000);
                t1 = bench::now_ms();
                // The test bus keeps frame order (tests/vm/vcan-up steers
                // each vcan's receive processing to one CPU). A message the
                // unit drops as out of order (EILSEQ) means that broke: it
                // is counted, and sent again so that the timing goes on.
                if (r || len >= 0 || errno != EILSEQ || tries == 3)
                    break;
                reordered++;
            }
            if (r || !same(got, len, p))
                return bench::fail(st, "library -> kernel, message " + std::to_string(i) + ": " +
                                           (r ? bench::last_error()
                                              : len < 0 ? std::string("nothing read: ") + strerror(errno)
                                                        : std::to_string(len) + " bytes, payload differs"));
            out.subject.push_back(t1 - t0);

            double k = kernel_to_kernel(ref_tester, ref_unit, p);
            if (k < 0)
                return bench::fail(st, "kernel -> kernel failed");
            out.reference.push_back(k);

            n = 1;
            t0 = bench::now_ms();
            if (write(unit, p.data(), p.size()) != (ssize_t)p.size())
                return bench::fail(st, std::string("kernel write: ") + strerror(errno));
            r = PassThruReadMsgs(l.ch, &rec, &n, 2000);
            t1 = bench::now_ms();
            if (r || n != 1 || !same(rec.Data + 4, (ssize_t)rec.DataSize - 4, p))
                return bench::fail(st, "kernel -> library: " + (r ? bench::last_error() : "payload differs"));
            in.subject.push_back(t1 - t0);

            k = kernel_to_kernel(ref_unit, ref_tester, p);
            if (k < 0)
                return bench::fail(st, "kernel -> kernel (back) failed");
            in.reference.push_back(k);
        }
    }

    // The breakdown is taken apart from the timed messages: the sniffer's
    // own receive work would slow the kernel pair, whose every frame is
    // handled on the bus's receive CPU, more than the library.
    phases lk, kk, kl, kk2;
    {
        bus::Sniffer sniff;
        for (int i = 0; i < 50; i++) {
            p = bus::payload(LEN, (uint8_t)i);
            m = bus::msg(ISO15765, TESTER, p);
            uint32_t n = 1;
            double t0 = bench::wall_ms();
            int r = PassThruWriteMsgs(l.ch, &m, &n, 0);
            ssize_t len = kisotp::recv(unit, got, sizeof got, 2000);
            if (r || !same(got, len, p) || !lk.add(sniff, TESTER, t0, bench::wall_ms()))
                return bench::fail(st, "breakdown: library -> kernel");
            t0 = bench::wall_ms();
            if (kernel_to_kernel(ref_tester, ref_unit, p) < 0 || !kk.add(sniff, REF_TESTER, t0, bench::wall_ms()))
                return bench::fail(st, "breakdown: kernel -> kernel");
            t0 = bench::wall_ms();
            n = 1;
            if (write(unit, p.data(), p.size()) != (ssize_t)p.size() || PassThruReadMsgs(l.ch, &rec, &n, 2000) ||
                n != 1 || !same(rec.Data + 4, (ssize_t)rec.DataSize - 4, p) ||
                !kl.add(sniff, UNIT, t0, bench::wall_ms()))
                return bench::fail(st, "breakdown: kernel -> library");
            t0 = bench::wall_ms();
            if (kernel_to_kernel(ref_unit, ref_tester, p) < 0 || !kk2.add(sniff, REF_UNIT, t0, bench::wall_ms()))
                return bench::fail(st, "breakdown: kernel -> kernel (back)");
        }
    }

    printf("\n4095-byte ISO-TP messages, BS 0, STmin 0, ms per message (median mean)\n");
    report(st, out);
    report(st, in);
    printf("library -> kernel messages sent again after the loopback reordered their frames: %d\n", reordered);
    printf("where a message's time goes, with a sniffer on the bus (50 messages, ms, medians):\n");
    lk.print("library -> kernel");
    kk.print("kernel -> kernel");
    kl.print("kernel -> library");
    kk2.print("kernel -> kernel");
    printf("\n");
    st.counters["reordered"] = reordered;
    bench::record_count("isotp_vcan_reordered", reordered, 0, "messages");
}

BENCHMARK(isotp_throughput)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench::run(argc, argv, &g_messages);  // a leading count of messages
}
