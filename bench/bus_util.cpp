// Bus utilisation: a 64 KiB download through the library on a vcan0 that
// behaves like a 500 kbit/s bus (tbf qdisc, 10-frame transmit queue), to a
// unit on the kernel's ISO-TP sockets: UDS RequestDownload (0x34), then
// TransferData (0x36) in blocks of 4093 bytes, each a 4095-byte ISO-TP
// message, and RequestTransferExit (0x37).
//
// The unit is the built ecu-sim when it is there, else a small responder in
// this program. The figure is the download's bytes/s against the bus's
// theoretical limit: 11-bit frames with 8 data bytes are 111 bits each, so
// 4505 frames/s at 500 kbit/s, and a consecutive frame carries 7 bytes.
//
// tbf counts a frame as its 16-byte struct can_frame (128 bits, 3906 frames/s
// at 500 kbit/s), and lets a 2 KiB burst pass after a pause; a vcan delivers
// a frame to the other sockets when it enters the queue. The kernel's ISO-TP
// cannot be the sender here: at BS 0 and STmin 0 it fills the queue and
// loses the frame that is refused (ENOBUFS).

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "bench.h"

enum { TESTER = 0x7E0, UNIT = 0x7E8 };
static constexpr uint32_t IMAGE = 64 * 1024;
static constexpr uint32_t BLOCK_DATA = 4093;  // TransferData: SID, counter, 4093 bytes
static constexpr double BUS_FRAMES_PER_S = 4505;  // 500000 / 111
static constexpr double BUS_LIMIT = BUS_FRAMES_PER_S * 7;  // bytes/s

enum : uint8_t {
    SID_SESSION = 0x10,
    SESSION_PROGRAMMING = 0x02,
    SID_REQUEST_DOWNLOAD = 0x34,
    SID_TRANSFER_DATA = 0x36,
    SID_TRANSFER_EXIT = 0x37,
    SID_NEGATIVE = 0x7F,
    POSITIVE = 0x40,
    NRC_RESPONSE_PENDING = 0x78,
    NRC_SEQUENCE_ERROR = 0x24,
    NRC_WRONG_COUNTER = 0x73,
    NRC_PROGRAMMING_FAILURE = 0x72,
};

// ---- The unit: kernel ISO-TP, here or in ecu-sim ---------------------------

// A minimal download server: it checks the block counter, the length and the
// bytes against the image it expects.
struct responder {
    std::atomic<bool> stop{false};
    std::thread th;
    int sock = -1;
    const std::vector<uint8_t> *image = nullptr;

    bool start(const std::vector<uint8_t> &img)
    {
        image = &img;
        sock = bench::isotp_socket(UNIT, TESTER);
        if (sock < 0)
            return false;
        th = std::thread([this] { serve(); });
        return true;
    }
    ~responder()
    {
        stop = true;
        if (th.joinable())
            th.join();
        if (sock >= 0)
            close(sock);
    }

    // A full transmit queue refuses the answer (ENOBUFS); a CAN controller
    // would keep trying, so does this unit, for up to a second.
    void answer(std::initializer_list<uint8_t> r)
    {
        std::vector<uint8_t> v(r);
        for (int tries = 0; tries < 1000; tries++) {
            if (write(sock, v.data(), v.size()) == (ssize_t)v.size() || errno != ENOBUFS)
                return;
            usleep(1000);
        }
    }

    void serve()
    {
        uint8_t req[4096];
        uint32_t size = 0, got = 0;
        uint8_t counter = 0;
        bool active = false;
        while (!stop) {
            ssize_t n = kisotp::recv(sock, req, sizeof req, 100);
            if (n <= 0)
                continue;
            switch (req[0]) {
            case SID_SESSION:
                answer({SID_SESSION + POSITIVE, req[1], 0x00, 0x32, 0x01, 0xF4});
                break;
            case SID_REQUEST_DOWNLOAD:  // 34 00 44 address(4) size(4)
                size = n >= 11 ? get_be(req + 7, 4) : 0;
                got = 0;
                counter = 1;
                active = size == image->size();
                if (active)
                    answer({SID_REQUEST_DOWNLOAD + POSITIVE, 0x20, 0x0F, 0xFF});  // 4095-byte blocks
                else
                    answer({SID_NEGATIVE, SID_REQUEST_DOWNLOAD, NRC_PROGRAMMING_FAILURE});
                break;
            case SID_TRANSFER_DATA: {
                uint32_t len = n >= 2 ? (uint32_t)n - 2 : 0;
                if (!active || n < 2 || req[1] != counter) {
                    answer({SID_NEGATIVE, SID_TRANSFER_DATA, active ? NRC_WRONG_COUNTER : NRC_SEQUENCE_ERROR});
                } else if (got + len > size || memcmp(req + 2, image->data() + got, len) != 0) {
                    answer({SID_NEGATIVE, SID_TRANSFER_DATA, NRC_PROGRAMMING_FAILURE});
                } else {
                    got += len;
                    answer({SID_TRANSFER_DATA + POSITIVE, counter});
                    counter++;
                }
                break;
            }
            case SID_TRANSFER_EXIT:
                if (active && got == size) {
                    uint32_t c = crc32_update(0, image->data(), size);
                    answer({SID_TRANSFER_EXIT + POSITIVE, (uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8),
                            (uint8_t)c});
                } else {
                    answer({SID_NEGATIVE, SID_TRANSFER_EXIT, NRC_SEQUENCE_ERROR});
                }
                active = false;
                break;
            default:
                answer({SID_NEGATIVE, req[0], 0x11});
            }
        }
    }
};

// ---- The tester: the library -----------------------------------------------

// One ISO-TP request out, one response in.
struct transport {
    virtual ~transport() = default;
    virtual bool send(const std::vector<uint8_t> &req, std::string *why) = 0;
    virtual bool recv(std::vector<uint8_t> *rsp, std::string *why) = 0;
};

struct lib_link : transport {
    bench::lib &l;
    PASSTHRU_MSG m;
    explicit lib_link(bench::lib &lib) : l(lib) {}
    bool send(const std::vector<uint8_t> &req, std::string *why) override
    {
        m = bus::msg(ISO15765, TESTER, req);
        uint32_t n = 1;
        if (PassThruWriteMsgs(l.ch, &m, &n, 0) == 0)
            return true;
        *why = "PassThruWriteMsgs: " + bench::last_error();
        return false;
    }
    bool recv(std::vector<uint8_t> *rsp, std::string *why) override
    {
        uint32_t n = 1;
        if (PassThruReadMsgs(l.ch, &m, &n, 5000) || n != 1 || m.DataSize < 4) {
            *why = "PassThruReadMsgs: " + bench::last_error();
            return false;
        }
        rsp->assign(m.Data + 4, m.Data + m.DataSize);
        return true;
    }
};

struct tester {
    transport &io;
    int failures = 0;
    std::string why;
    explicit tester(transport &l) : io(l) {}

    bool failed(const std::string &w)
    {
        failures++;
        why = w;
        return false;
    }

    // One request and its positive response (pending answers skipped).
    bool request(const std::vector<uint8_t> &req, std::vector<uint8_t> *rsp)
    {
        if (!io.send(req, &why))
            return failed(why);
        for (;;) {
            if (!io.recv(rsp, &why))
                return failed(why);
            const std::vector<uint8_t> &d = *rsp;
            if (d.size() >= 3 && d[0] == SID_NEGATIVE && d[2] == NRC_RESPONSE_PENDING)
                continue;
            if (d[0] == req[0] + POSITIVE)
                return true;
            char t[64];
            snprintf(t, sizeof t, "request %02X answered %02X %02X %02X", req[0], d[0],
                     d.size() > 1 ? d[1] : 0, d.size() > 2 ? d[2] : 0);
            return failed(t);
        }
    }

    bool programming_session()
    {
        std::vector<uint8_t> rsp;
        return request({SID_SESSION, SESSION_PROGRAMMING}, &rsp);
    }

    // The whole download; true when every step was answered positively.
    bool download(const std::vector<uint8_t> &img)
    {
        std::vector<uint8_t> rsp;
        std::vector<uint8_t> req = {SID_REQUEST_DOWNLOAD, 0x00, 0x44, 0, 0, 0, 0};
        for (int k = 3; k >= 0; k--)
            req.push_back((uint8_t)(img.size() >> (8 * k)));
        if (!request(req, &rsp))
            return false;
        // maxNumberOfBlockLength counts the SID and the counter
        uint32_t lfi = rsp.size() > 1 ? rsp[1] >> 4 : 0, max_block = 0;
        for (uint32_t k = 0; k < lfi && 2 + k < rsp.size(); k++)
            max_block = max_block << 8 | rsp[2 + k];
        uint32_t block = max_block > 2 && max_block - 2 < BLOCK_DATA ? max_block - 2 : BLOCK_DATA;

        uint8_t counter = 1;
        for (uint32_t pos = 0; pos < img.size(); pos += block, counter++) {
            uint32_t n = (uint32_t)img.size() - pos < block ? (uint32_t)img.size() - pos : block;
            req.assign({SID_TRANSFER_DATA, counter});
            req.insert(req.end(), img.begin() + pos, img.begin() + pos + n);
            if (!request(req, &rsp))
                return false;
        }
        if (!request({SID_TRANSFER_EXIT}, &rsp))
            return false;
        // a CRC-32 in the answer, when the unit gives one, must be the image's
        if (rsp.size() >= 5 && get_be(&rsp[1], 4) != crc32_update(0, img.data(), img.size()))
            return failed("the unit's CRC-32 differs from the image's");
        return true;
    }
};

// The built ecu-sim, on the kernel's ISO-TP sockets, when it exists.
static pid_t start_ecu_sim()
{
    std::string path = std::string(TALVO_BUILD_DIR) + "/tools/ecu-sim";
    if (access(path.c_str(), X_OK) != 0)
        return 0;
    int out[2];
    if (pipe(out))
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(path.c_str(), "ecu-sim", "-i", "vcan0", (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    // ready once its sockets are bound; its first line says so
    FILE *f = fdopen(out[0], "r");
    char line[256];
    bool ready = f && fgets(line, sizeof line, f);
    if (!ready) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // keep draining its output so it never blocks on a full pipe
    std::thread([f] {
        char l[256];
        while (fgets(l, sizeof l, f))
            ;
        fclose(f);
    }).detach();
    return pid;
}

static void bus_util(benchmark::State &st)
{
    if (bus::sh("tc qdisc replace dev vcan0 root tbf rate 500kbit burst 2kb latency 50ms && "
                "ip link set vcan0 txqueuelen 10"))
        return bench::fail(st, "cannot throttle vcan0 with tc");

    std::vector<uint8_t> img = bus::payload(IMAGE, 0x5A);
    for (size_t i = 0; i < img.size(); i++)
        img[i] ^= (uint8_t)(i >> 8);

    responder own;
    pid_t sim = start_ecu_sim();
    if (sim < 0)
        return bench::fail(st, "ecu-sim did not start");
    if (sim == 0 && !own.start(img))
        return bench::fail(st, std::string("responder: ") + strerror(errno));
    st.SetLabel(sim ? "ecu-sim" : "built-in responder");

    bench::lib l(ISO15765);
    if (!l.ok() || !l.flow_control(UNIT, TESTER))
        return bench::fail(st, "library: " + l.error);
    lib_link ll(l);
    tester t(ll);
    double rate = 0;
    for (auto _ : st) {
        if (!t.programming_session()) {
            fprintf(stderr, "DiagnosticSessionControl failed: %s\n", t.why.c_str());
            continue;
        }
        double t0 = bench::now_ms();
        bool ok = t.download(img);
        double ms = bench::now_ms() - t0;
        st.SetIterationTime(ms / 1e3);
        if (ok)
            rate = IMAGE / (ms / 1e3);
        else
            fprintf(stderr, "download failed: %s\n", t.why.c_str());
    }
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    bus::sh("tc qdisc del dev vcan0 root");

    st.counters["bytes_per_s"] = rate;
    st.counters["bus_share"] = rate / BUS_LIMIT;
    st.counters["failures"] = t.failures;
    if (rate > 0)
        bench::record("bus_util", rate, BUS_LIMIT, "B/s");
    bench::record_count("bus_util_failures", t.failures, 0, "failures");
    if (t.failures)
        bench::failures()++;
}

BENCHMARK(bus_util)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

TALVO_BENCH_MAIN()
