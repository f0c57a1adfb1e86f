// ecu-sim: a simulated diagnostic control unit on the kernel's ISO-TP sockets.
//
// It answers UDS (ISO 14229) requests over an ISO 15765-2 stack that is not
// talvo-j2534's own: the kernel's CAN_ISOTP, so a J2534 client meets a real,
// independent peer. One unit listens on 7E0 and answers on 7E8; --second adds
// a unit on 7E1 -> 7E9. Both hear the functional address 7DF.
//
// Services:
//   10 DiagnosticSessionControl   01 default, 02 programming, 03 extended
//   3E TesterPresent              00, with the suppress-positive-response bit
//   22 ReadDataByIdentifier       F190 VIN (17 bytes), F186 active session,
//                                 F1A0 4000 deterministic bytes
//   34/36/37 download             RequestDownload in the programming session,
//                                 TransferData with its block sequence counter,
//                                 RequestTransferExit answers the image's CRC-32
//   anything else                 7F SID 11 serviceNotSupported
//
// Exit: 0 after SIGTERM/SIGINT, 1 a socket could not be set up, 2 bad usage.

#include <errno.h>
#include <getopt.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/isotp.h>

#include <vector>

#include "core.h"

enum {
    SID_DSC = 0x10,
    SID_RDBI = 0x22,
    SID_RD = 0x34,
    SID_TD = 0x36,
    SID_RTE = 0x37,
    SID_TP = 0x3E,
    SID_NEGATIVE = 0x7F,
    POSITIVE = 0x40,           // added to the SID of a positive response
    SUPPRESS_POS_RSP = 0x80,   // sub-function bit: no positive response wanted
};

enum {
    NRC_SNS = 0x11,     // serviceNotSupported
    NRC_SFNS = 0x12,    // subFunctionNotSupported
    NRC_IMLOIF = 0x13,  // incorrectMessageLengthOrInvalidFormat
    NRC_RTL = 0x14,     // responseTooLong
    NRC_CNC = 0x22,     // conditionsNotCorrect
    NRC_RSE = 0x24,     // requestSequenceError
    NRC_ROOR = 0x31,    // requestOutOfRange
    NRC_UDNA = 0x70,    // uploadDownloadNotAccepted
    NRC_TDS = 0x71,     // transferDataSuspended
    NRC_WBSC = 0x73,    // wrongBlockSequenceCounter
    NRC_SNSIAS = 0x7F,  // serviceNotSupportedInActiveSession
};

enum { SESSION_DEFAULT = 1, SESSION_PROGRAMMING = 2, SESSION_EXTENDED = 3 };

static constexpr size_t ISOTP_MAX = 4095;
static constexpr int N_AS_MS = 1000;  // ISO 15765-2: how long a frame may wait to be sent
static constexpr size_t LONG_DID_LEN = 4000;
static constexpr uint32_t MAX_IMAGE = 16u << 20;  // what this unit's "flash" holds

struct unit {
    int no;               // 1 or 2
    uint32_t rx_id, tx_id;
    int sock;
    int session;
    const char *vin;
    // download in progress
    bool dl_active;
    uint32_t dl_addr, dl_size, dl_got, dl_crc;
    uint8_t dl_bsc;       // counter of the block expected next
    bool dl_last_ok;      // the previous block was taken (a repeat is acknowledged again)
};

struct pending {
    struct unit *u;
    struct timespec due;
    std::vector<uint8_t> data;
};

static struct {
    const char *ifname = "vcan0";
    uint32_t func_id = 0x7DF;
    int bs = 0, stmin = 0;
    bool pad = false;
    int delay_ms = 0;
    int gap_us = -1;      // -1: the kernel's default
    unsigned block_len = ISOTP_MAX;
    bool verbose = false;
} opt;

static volatile sig_atomic_t g_stop;

static void on_signal(int) { g_stop = 1; }

static void print_usage(const char *prg)
{
    fprintf(stderr,
            "%s - simulated UDS control unit on the kernel's ISO-TP sockets\n\n"
            "Usage: %s [options]\n\n"
            "Options:\n"
            "  -i IFNAME   CAN interface (default vcan0)\n"
            "  -r ID       physical request identifier the unit listens on (default 7E0)\n"
            "  -t ID       identifier the unit answers on (default 7E8)\n"
            "  -f ID       functional request identifier (default 7DF)\n"
            "  -b BS       block size the unit grants in its flow control (default 0)\n"
            "  -s STMIN    separation time the unit asks for, 0x00-0xFF (default 0)\n"
            "  -p          pad every frame the unit sends to 8 bytes (0xCC)\n"
            "  -d MS       wait MS milliseconds before each response (default 0)\n"
            "  -g US       at least US microseconds between the unit's consecutive frames,\n"
            "              as a controller on a real bus (default: the kernel's)\n"
            "  -l LEN      maxNumberOfBlockLength granted for TransferData (default 4095)\n"
            "  --second    a second unit on (-r)+1 -> (-t)+1, e.g. 7E1 -> 7E9\n"
            "  -v          print every request and response\n"
            "  -h, --help  this help\n\n"
            "Identifiers are hex; above 7FF they are 29-bit. Prints \"ecu-sim: ready\" once\n"
            "its sockets are bound and ends cleanly on SIGTERM or SIGINT.\n",
            prg, prg);
}

// ---- little helpers ---------------------------------------------------------

// DID F1A0: byte i of unit n is (i * 7 + i / 256 + (n - 1) * 0x80) mod 256.
static uint8_t long_did_byte(int unit_no, size_t i)
{
    return (uint8_t)(i * 7 + i / 256 + (unit_no - 1) * 0x80);
}

static struct timespec now_plus_ms(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

static long ms_until(const struct timespec &t)
{
    struct timespec n;
    clock_gettime(CLOCK_MONOTONIC, &n);
    long ms = (t.tv_sec - n.tv_sec) * 1000 + (t.tv_nsec - n.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

// "ecu-sim: 7E0 < 22 F1 90": a request that came to `id`, or "7E8 >" an answer from it.
static void hexline(uint32_t id, const char *tag, const uint8_t *p, size_t n)
{
    size_t show = n > 24 ? 24 : n;
    printf("ecu-sim: %03X %s%s%s", id, tag, show ? " " : "", hex_string(p, show).c_str());
    if (show < n)
        printf(" ... (%zu bytes)", n);
    printf("\n");
    fflush(stdout);
}

// Hex, as passthru takes identifiers; above 7FF they are 29-bit (wire_id).
static bool parse_id(const char *s, uint32_t *id)
{
    canid c;
    if (!parse_canid(s, strlen(s), &c))
        return false;
    *id = c.id;
    return true;
}

// The number option -c gives, in `base` (0: decimal, or hex after 0x), from
// min to max; anything else ends the program with exit code 2.
static long number_arg(int c, const char *s, int base, long min, long max)
{
    char *end;
    long v = strtol(s, &end, base);
    if (*end || v < min || v > max) {
        fprintf(stderr, "ecu-sim: -%c %s: want %ld..%ld\n", c, s, min, max);
        exit(2);
    }
    return v;
}

static canid_t wire_id(uint32_t id)
{
    return id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
}

// ---- sockets ------------------------------------------------------------------

static int isotp_socket(uint32_t rx_id, uint32_t tx_id, bool listen_only)
{
    isotp_setup o;
    o.flags = listen_only ? CAN_ISOTP_LISTEN_MODE : 0;
    if (opt.pad)
        o.flags |= CAN_ISOTP_TX_PADDING;
    if (opt.gap_us >= 0) {
        // a unit on a real bus cannot put frames closer than its controller sends them
        o.flags |= CAN_ISOTP_FORCE_TXSTMIN;
        o.frame_txtime = (uint32_t)opt.gap_us * 1000;
    }
    o.bs = (uint8_t)opt.bs;
    o.stmin = (uint8_t)opt.stmin;
    const char *step = "";
    int s = kernel_isotp_socket(opt.ifname, wire_id(rx_id), wire_id(tx_id), o, &step);
    if (s >= 0)
        return s;
    if (!strcmp(step, "if_nametoindex"))
        fprintf(stderr, "ecu-sim: %s: no such interface\n", opt.ifname);
    else if (!strcmp(step, "bind"))
        fprintf(stderr, "ecu-sim: bind %s %X->%X: %s\n", opt.ifname, rx_id, tx_id, strerror(errno));
    else
        fprintf(stderr, "ecu-sim: %s: %s\n", step, strerror(errno));
    return -1;
}

// ---- UDS ------------------------------------------------------------------------

typedef std::vector<uint8_t> bytes;

static bytes negative(uint8_t sid, uint8_t nrc) { return bytes{SID_NEGATIVE, sid, nrc}; }

static bytes on_session(struct unit *u, const uint8_t *rq, size_t n)
{
    if (n != 2)
        return negative(SID_DSC, NRC_IMLOIF);
    uint8_t type = rq[1] & (uint8_t)~SUPPRESS_POS_RSP;
    if (type < SESSION_DEFAULT || type > SESSION_EXTENDED)
        return negative(SID_DSC, NRC_SFNS);
    if (u->session != type)
        u->dl_active = false;  // a session change ends a transfer
    u->session = type;
    if (rq[1] & SUPPRESS_POS_RSP)
        return bytes{};
    // P2 50 ms, P2* 5000 ms (in 10 ms units)
    return bytes{SID_DSC + POSITIVE, type, 0x00, 0x32, 0x01, 0xF4};
}

static bytes on_tester_present(const uint8_t *rq, size_t n)
{
    if (n != 2)
        return negative(SID_TP, NRC_IMLOIF);
    if ((rq[1] & (uint8_t)~SUPPRESS_POS_RSP) != 0)
        return negative(SID_TP, NRC_SFNS);
    if (rq[1] & SUPPRESS_POS_RSP)
        return bytes{};
    return bytes{SID_TP + POSITIVE, 0x00};
}

static bytes on_read_did(struct unit *u, const uint8_t *rq, size_t n)
{
    if (n < 3 || (n - 1) % 2)
        return negative(SID_RDBI, NRC_IMLOIF);
    bytes r{SID_RDBI + POSITIVE};
    for (size_t i = 1; i < n; i += 2) {
        uint16_t did = (uint16_t)(rq[i] << 8 | rq[i + 1]);
        r.push_back(rq[i]);
        r.push_back(rq[i + 1]);
        switch (did) {
        case 0xF190:
            r.insert(r.end(), u->vin, u->vin + 17);
            break;
        case 0xF186:
            r.push_back((uint8_t)u->session);
            break;
        case 0xF1A0:
            for (size_t k = 0; k < LONG_DID_LEN; k++)
                r.push_back(long_did_byte(u->no, k));
            break;
        default:
            return negative(SID_RDBI, NRC_ROOR);
        }
    }
    if (r.size() > ISOTP_MAX)
        return negative(SID_RDBI, NRC_RTL);
    return r;
}

static bytes on_request_download(struct unit *u, const uint8_t *rq, size_t n)
{
    // 34 dataFormatIdentifier addressAndLengthFormatIdentifier memoryAddress memorySize
    if (n < 3)
        return negative(SID_RD, NRC_IMLOIF);
    int size_len = rq[2] >> 4, addr_len = rq[2] & 0x0F;
    if (size_len < 1 || size_len > 4 || addr_len < 1 || addr_len > 4)
        return negative(SID_RD, NRC_ROOR);
    if (n != 3 + (size_t)addr_len + (size_t)size_len)
        return negative(SID_RD, NRC_IMLOIF);
    if (u->session != SESSION_PROGRAMMING)
        return negative(SID_RD, NRC_SNSIAS);
    if (rq[1] != 0x00)  // neither compressed nor encrypted images
        return negative(SID_RD, NRC_ROOR);
    if (u->dl_active)
        return negative(SID_RD, NRC_CNC);
    uint32_t size = get_be(rq + 3 + addr_len, (size_t)size_len);
    if (size == 0 || size > MAX_IMAGE)
        return negative(SID_RD, NRC_UDNA);
    u->dl_active = true;
    u->dl_addr = get_be(rq + 3, (size_t)addr_len);
    u->dl_size = size;
    u->dl_got = 0;
    u->dl_crc = 0;
    u->dl_bsc = 1;
    u->dl_last_ok = false;
    // lengthFormatIdentifier: two bytes of maxNumberOfBlockLength (SID and counter included)
    return bytes{SID_RD + POSITIVE, 0x20, (uint8_t)(opt.block_len >> 8), (uint8_t)opt.block_len};
}

static bytes on_transfer_data(struct unit *u, const uint8_t *rq, size_t n)
{
    if (!u->dl_active)
        return negative(SID_TD, NRC_RSE);
    if (n < 2 || n > opt.block_len)
        return negative(SID_TD, NRC_IMLOIF);
    uint8_t bsc = rq[1];
    if (bsc == (uint8_t)(u->dl_bsc - 1) && u->dl_last_ok)
        return bytes{SID_TD + POSITIVE, bsc};  // a repeated block: taken already
    if (bsc != u->dl_bsc)
        return negative(SID_TD, NRC_WBSC);
    size_t len = n - 2;
    if (len == 0 || len > u->dl_size - u->dl_got)
        return negative(SID_TD, NRC_TDS);
    u->dl_crc = crc32_update(u->dl_crc, rq + 2, len);
    u->dl_got += (uint32_t)len;
    u->dl_bsc++;  // 0xFF wraps to 0x00
    u->dl_last_ok = true;
    return bytes{SID_TD + POSITIVE, bsc};
}

static bytes on_transfer_exit(struct unit *u, size_t n)
{
    if (n != 1)
        return negative(SID_RTE, NRC_IMLOIF);
    if (!u->dl_active || u->dl_got != u->dl_size) {
        if (u->dl_active)
            printf("ecu-sim: %03X download incomplete: %u of %u bytes\n", u->tx_id, u->dl_got,
                   u->dl_size);
        fflush(stdout);
        return negative(SID_RTE, NRC_RSE);
    }
    u->dl_active = false;
    printf("ecu-sim: %03X download complete: %u bytes at 0x%08X, CRC-32 %08X\n", u->tx_id,
           u->dl_size, u->dl_addr, u->dl_crc);
    fflush(stdout);
    uint32_t c = u->dl_crc;
    return bytes{SID_RTE + POSITIVE, (uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8),
                 (uint8_t)c};
}

// The response to one request, empty when none is to be sent.
static bytes answer(struct unit *u, const uint8_t *rq, size_t n, bool functional)
{
    if (n == 0)
        return bytes{};
    bytes r;
    switch (rq[0]) {
    case SID_DSC: r = on_session(u, rq, n); break;
    case SID_TP: r = on_tester_present(rq, n); break;
    case SID_RDBI: r = on_read_did(u, rq, n); break;
    case SID_RD: r = on_request_download(u, rq, n); break;
    case SID_TD: r = on_transfer_data(u, rq, n); break;
    case SID_RTE: r = on_transfer_exit(u, n); break;
    default: r = negative(rq[0], NRC_SNS); break;
    }
    // ISO 14229-1: these negative answers stay silent on a functional request
    if (functional && r.size() == 3 && r[0] == SID_NEGATIVE &&
        (r[2] == NRC_SNS || r[2] == NRC_SFNS || r[2] == NRC_ROOR || r[2] == NRC_SNSIAS))
        return bytes{};
    return r;
}

static void send_response(struct unit *u, const bytes &r)
{
    if (opt.verbose)
        hexline(u->tx_id, ">", r.data(), r.size());
    // A blocking write waits while the unit's previous answer is still on its
    // way. A full transmit queue refuses the first frame: wait for room, as a
    // controller waits for the bus, for up to N_As.
    for (int tries = 0;; tries++) {
        if (write(u->sock, r.data(), r.size()) >= 0)
            return;
        if (errno != ENOBUFS || tries == N_AS_MS * 2) {
            fprintf(stderr, "ecu-sim: %03X: write: %s\n", u->tx_id, strerror(errno));
            return;
        }
        struct timespec half_ms = {0, 500 * 1000};
        nanosleep(&half_ms, nullptr);
    }
}

int main(int argc, char **argv)
{
    uint32_t rx_id = 0x7E0, tx_id = 0x7E8;
    bool second = false;
    static const struct option longopts[] = {
        {"second", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "i:r:t:f:b:s:pd:g:l:vh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i': opt.ifname = optarg; break;
        case 'r':
        case 't':
        case 'f':
            if (!parse_id(optarg, c == 'r' ? &rx_id : c == 't' ? &tx_id : &opt.func_id)) {
                fprintf(stderr, "ecu-sim: -%c %s: not a CAN identifier\n", c, optarg);
                return 2;
            }
            break;
        case 'b': opt.bs = (int)number_arg(c, optarg, 0, 0, 255); break;
        case 's': opt.stmin = (int)number_arg(c, optarg, 0, 0, 255); break;
        case 'p': opt.pad = true; break;
        case 'd': opt.delay_ms = (int)number_arg(c, optarg, 10, 0, 100000); break;
        case 'g': opt.gap_us = (int)number_arg(c, optarg, 10, 0, 100000); break;
        case 'l': opt.block_len = (unsigned)number_arg(c, optarg, 0, 3, (long)ISOTP_MAX); break;
        case 'S': second = true; break;
        case 'v': opt.verbose = true; break;
        case 'h': print_usage(argv[0]); return 0;
        default: print_usage(argv[0]); return 2;
        }
    }
    if (optind != argc) {
        print_usage(argv[0]);
        return 2;
    }

    struct unit units[2];
    memset(units, 0, sizeof units);
    int nunits = second ? 2 : 1;
    for (int i = 0; i < nunits; i++) {
        struct unit *u = &units[i];
        u->no = i + 1;
        u->rx_id = rx_id + (uint32_t)i;
        u->tx_id = tx_id + (uint32_t)i;
        u->session = SESSION_DEFAULT;
        u->vin = "1TLVJ2534SM000001";
        if ((u->sock = isotp_socket(u->rx_id, u->tx_id, false)) < 0)
            return 1;
    }
    // One listener for the functional address; each unit answers from its own
    // socket, where the tester's flow control for a long answer arrives.
    int fsock = isotp_socket(opt.func_id, tx_id, true);
    if (fsock < 0)
        return 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: poll returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("ecu-sim: ready on %s:", opt.ifname);
    for (int i = 0; i < nunits; i++)
        printf(" %03X->%03X", units[i].rx_id, units[i].tx_id);
    printf(", functional %03X\n", opt.func_id);
    fflush(stdout);

    std::vector<pending> queue;
    static uint8_t buf[ISOTP_MAX + 1];
    while (!g_stop) {
        struct pollfd p[3];
        int np = 0;
        for (int i = 0; i < nunits; i++)
            p[np++] = {units[i].sock, POLLIN, 0};
        p[np++] = {fsock, POLLIN, 0};
        long timeout = -1;
        for (auto &q : queue) {
            long ms = ms_until(q.due);
            if (timeout < 0 || ms < timeout)
                timeout = ms;
        }
        int r = poll(p, (nfds_t)np, (int)timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            perror("ecu-sim: poll");
            return 1;
        }
        for (int k = 0; k < np; k++) {
            if (!(p[k].revents & (POLLIN | POLLERR)))
                continue;
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n < 0) {
                // e.g. ECOMM: the tester's flow control did not come
                if (errno != EAGAIN && errno != EINTR)
                    fprintf(stderr, "ecu-sim: read: %s\n", strerror(errno));
                continue;
            }
            bool functional = p[k].fd == fsock;
            for (int i = 0; i < nunits; i++) {
                struct unit *u = &units[i];
                if (!functional && p[k].fd != u->sock)
                    continue;
                if (opt.verbose)
                    hexline(functional ? opt.func_id : u->rx_id, "<", buf, (size_t)n);
                bytes rsp = answer(u, buf, (size_t)n, functional);
                if (rsp.empty())
                    continue;
                if (opt.delay_ms == 0 && queue.empty())
                    send_response(u, rsp);
                else
                    queue.push_back({u, now_plus_ms(opt.delay_ms), rsp});
            }
        }
        while (!queue.empty() && ms_until(queue.front().due) == 0) {
            send_response(queue.front().u, queue.front().data);
            queue.erase(queue.begin());
        }
    }
    for (int i = 0; i < nunits; i++)
        close(units[i].sock);
    close(fsock);
    if (opt.verbose)
        printf("ecu-sim: stopped\n");
    return 0;
}
