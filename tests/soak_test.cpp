// Soak against the kernel's ISO-TP: messages of random length both ways
// between the library and a CAN_ISOTP socket, each with its own block size,
// separation time, padding and identifier width. None may be lost, corrupted
// or duplicated.
//
//   TALVO_SOAK=N        messages in all (default 2000; the long run is 100000)
//   TALVO_SOAK_SEED=S   start of the pseudo-random sequence (default 1)
//
// The long run, on a guest of its own (2 to 3 hours under software emulation):
//   TALVO_SOAK=100000 tests/vm/run -t 12000 --env TALVO_SOAK -- build/tests/soak_test
// or in shards at once, each with its own seed:
//   TALVO_SOAK=12500 TALVO_SOAK_SEED=3 tests/vm/run --env TALVO_SOAK --env TALVO_SOAK_SEED -- build/tests/soak_test
//
// Library -> kernel covers lengths 0..4095. ISO 15765-2 has no empty
// message and the kernel's ISO-TP sends none, so kernel -> library covers
// 1..4095, and an empty message for the library to send must be refused with
// nothing on the wire, as a raw sniffer sees it up to a marker frame.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"
#include "kernel_isotp.h"

namespace {

constexpr uint32_t ISOTP_MAX = 4095;
constexpr int MAX_REPORTED = 10;  // failures shown in full before the rest are only counted

struct Addressing {
    uint32_t req, resp;  // the library sends to req, the unit answers from resp
    bool ext;
};
const Addressing ADDRS[] = {
    {0x7E0, 0x7E8, false},
    {0x18DA10F1, 0x18DAF110, true},
};

// One message's draw.
struct Draw {
    bool to_kernel;
    uint32_t len;
    const Addressing *a;
    uint8_t bs, stmin;
    bool lib_pad, kernel_pad;
    int read_style;  // kernel -> library: 0 one long read, 1 Timeout-0 polling, 2 short timeouts
};

uint8_t draw_stmin(std::mt19937_64 &rng)
{
    // Mostly back to back; sometimes paced, in both codings of ISO 15765-2.
    switch (rng() % 40) {
    case 0: return 1;                             // 1 ms
    case 1: return (uint8_t)(0xF1 + rng() % 9);   // 100..900 us
    default: return 0;
    }
}

uint8_t draw_bs(std::mt19937_64 &rng)
{
    static const uint8_t common[] = {0, 0, 0, 1, 2, 8, 15, 16, 255};
    return rng() % 4 ? common[rng() % sizeof common] : (uint8_t)(1 + rng() % 255);
}

std::string describe(const Draw &d, long i)
{
    char b[160];
    snprintf(b, sizeof b, "message %ld: %s, %u bytes, %s ids, BS %u, STmin 0x%02X, library pad %d, kernel pad %d",
             i, d.to_kernel ? "library -> kernel" : "kernel -> library", d.len, d.a->ext ? "29-bit" : "11-bit",
             d.bs, d.stmin, d.lib_pad, d.kernel_pad);
    return b;
}

// Frames the kernel dropped for a full input backlog, all CPUs together: a
// lost message with this count rising was lost before it reached any socket.
long backlog_drops()
{
    FILE *f = fopen("/proc/net/softnet_stat", "r");
    long n = 0;
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
        unsigned processed, dropped;
        if (sscanf(line, "%x %x", &processed, &dropped) == 2)
            n += dropped;
    }
    if (f)
        fclose(f);
    return n;
}

long env_long(const char *name, long dflt)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 0) : dflt;
}

class Soak : public bus::Test {
  protected:
    uint32_t ch_ = 0;
    bus::Fd sniff_;
    long failures_ = 0;

    void Prepare() override
    {
        open_device();
        ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &ch_), STATUS_NOERROR);
        sniff_.reset(bus::raw_socket(nullptr, true));
        ASSERT_GE(sniff_, 0);
    }

    bool fail(const std::string &what)
    {
        if (++failures_ <= MAX_REPORTED)
            ADD_FAILURE() << what << " (kernel backlog drops so far: " << backlog_drops() << ")";
        return false;
    }

    // The flow-control filter for this message's addressing and padding.
    void set_filter(const Draw &d)
    {
        PassThruIoctl(ch_, CLEAR_MSG_FILTERS, nullptr, nullptr);
        ASSERT_EQ(bus::start_flow_control(ch_, d.a->resp, d.a->req, d.lib_pad ? ISO15765_FRAME_PAD : 0,
                                          d.a->ext ? 0x1FFFFFFF : 0x7FF),
                  STATUS_NOERROR);
    }

    int kernel_unit(const Draw &d)
    {
        kisotp::Options o;
        o.bs = d.bs;
        o.stmin = d.stmin;
        o.pad = d.kernel_pad;
        uint32_t eff = d.a->ext ? CAN_EFF_FLAG : 0;
        return kisotp::open(d.a->req | eff, d.a->resp | eff, o);
    }

    bool to_kernel(const Draw &d, const std::vector<uint8_t> &payload, long i)
    {
        bus::Fd unit(kernel_unit(d));
        if (unit < 0)
            return fail(describe(d, i) + ": no kernel unit");
        if (d.len == 0)
            bus::raw_collect(sniff_, 0);
        PASSTHRU_MSG m = bus::msg(ISO15765, d.a->req, payload, d.lib_pad ? ISO15765_FRAME_PAD : 0);
        uint32_t n = 1;
        int rc = PassThruWriteMsgs(ch_, &m, &n, 0);
        bool ok = true;
        if (d.len == 0) {
            std::string text = bus::last_error();
            bus::Fd marker(bus::raw_socket());
            bus::raw_send(marker, bus::MARKER);
            can_frame f;
            std::string first;  // the first frame before the marker
            bool marked = false;
            while (!marked && bus::raw_recv(sniff_, &f, 2000)) {
                marked = bus::frame_text(f) == bus::MARKER;
                if (!marked && first.empty())
                    first = bus::frame_text(f);
            }
            if (rc != ERR_INVALID_MSG || n != 0 || text != T_ISOTP_EMPTY)
                ok = fail(describe(d, i) + ": write returned " + std::to_string(rc) + " " + text);
            else if (!first.empty())
                ok = fail(describe(d, i) + ": refused, but sent " + first);
            else if (!marked)
                ok = fail(describe(d, i) + ": the marker frame did not come");
        } else if (rc != STATUS_NOERROR || n != 1) {
            ok = fail(describe(d, i) + ": write returned " + std::to_string(rc) + " " + bus::last_error());
        } else {
            std::vector<uint8_t> got(ISOTP_MAX + 1);
            ssize_t k = kisotp::recv(unit, got.data(), got.size(), 2000);
            if (k < 0)
                ok = fail(describe(d, i) + ": lost (" + (errno == EAGAIN ? "nothing came" : strerror(errno)) + ")");
            else if ((size_t)k != d.len || memcmp(got.data(), payload.data(), d.len))
                ok = fail(describe(d, i) + ": corrupted, " + std::to_string(k) + " bytes arrived");
            else if (kisotp::recv(unit, got.data(), got.size(), 1) >= 0)
                ok = fail(describe(d, i) + ": duplicated");
        }
        return ok;
    }

    bool to_library(const Draw &d, const std::vector<uint8_t> &payload, long i)
    {
        bus::Fd unit(kernel_unit(d));
        if (unit < 0)
            return fail(describe(d, i) + ": no kernel unit");
        if (!kisotp::send(unit, payload.data(), payload.size()))
            return fail(describe(d, i) + ": the kernel unit did not send");
        PASSTHRU_MSG m;
        memset(&m, 0x5A, sizeof m);
        uint32_t n = 0;
        int rc = ERR_TIMEOUT;
        long long end = bus::mono_ms() + 5000;
        // The styles of J2534 applications: one long read, Timeout-0 polling,
        // short timeouts. A message spanning several calls must come whole.
        do {
            n = 1;
            uint32_t timeout = d.read_style == 0 ? 5000 : d.read_style == 1 ? 0 : 3;
            rc = PassThruReadMsgs(ch_, &m, &n, timeout);
        } while ((rc == ERR_BUFFER_EMPTY || rc == ERR_TIMEOUT) && bus::mono_ms() < end);
        bool ok = true;
        if (rc != STATUS_NOERROR || n != 1) {
            ok = fail(describe(d, i) + ": read returned " + std::to_string(rc) + " " + bus::last_error());
        } else if (m.DataSize != d.len + 4 || bus::msg_id(m) != d.a->resp ||
                   memcmp(m.Data + 4, payload.data(), d.len) ||
                   (d.len + 4 < sizeof m.Data && m.Data[d.len + 4] != 0x5A)) {
            ok = fail(describe(d, i) + ": corrupted, DataSize " + std::to_string(m.DataSize));
        } else {
            n = 1;
            if (PassThruReadMsgs(ch_, &m, &n, 0) != ERR_BUFFER_EMPTY)
                ok = fail(describe(d, i) + ": duplicated");
        }
        return ok;
    }
};

TEST_F(Soak, RandomMessagesBothWays)
{
    long total = env_long("TALVO_SOAK", 2000);
    long seed = env_long("TALVO_SOAK_SEED", 1);
    std::mt19937_64 rng((uint64_t)seed);
    long sent[2] = {0, 0};
    unsigned long long bytes[2] = {0, 0};
    long long spent[2] = {0, 0};
    long long t0 = bus::mono_ms();
    long drops0 = backlog_drops();
    for (long i = 0; i < total; i++) {
        Draw d;
        d.to_kernel = rng() & 1;
        d.len = (uint32_t)(rng() % (ISOTP_MAX + 1));
        if (!d.to_kernel && d.len == 0)
            d.len = 1 + (uint32_t)(rng() % ISOTP_MAX);
        d.a = &ADDRS[rng() % 4 == 0];
        d.bs = draw_bs(rng);
        d.stmin = draw_stmin(rng);
        d.lib_pad = rng() & 1;
        d.kernel_pad = rng() & 1;
        d.read_style = (int)(rng() % 3);
        std::vector<uint8_t> payload(d.len);
        for (uint8_t &b : payload)
            b = (uint8_t)rng();

        set_filter(d);
        long long t = bus::mono_ms();
        if (d.to_kernel ? to_kernel(d, payload, i) : to_library(d, payload, i)) {
            sent[d.to_kernel]++;
            bytes[d.to_kernel] += d.len;
        }
        spent[d.to_kernel] += bus::mono_ms() - t;
        if (failures_ > 1000)
            break;
    }
    long long ms = bus::mono_ms() - t0;
    printf("soak: seed %ld, %ld messages in %lld ms: library -> kernel %ld (%llu bytes, %lld ms), "
           "kernel -> library %ld (%llu bytes, %lld ms), %ld failed, kernel backlog drops %ld\n",
           seed, total, ms, sent[1], bytes[1], spent[1], sent[0], bytes[0], spent[0], failures_,
           backlog_drops() - drops0);
    EXPECT_EQ(failures_, 0) << "messages lost, corrupted or duplicated";
    EXPECT_EQ(sent[0] + sent[1], total);
}

}  // namespace
