// passthru uds: a raw UDS request with its answers decoded, read-did, and
// download of an image with a progress display. The protocol itself is the
// tools' UDS client (tools/uds.h); here its outcomes are printed.

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "passthru.h"
#include "uds.h"

// Counted as 1 start bit, 11 id, 7 of RTR, IDE, reserved and length, 64 data, 16 of CRC and its
// delimiter, 2 ACK, 7 end of frame and 3 interframe. Stuff bits are not in it, so a rate derived
// from it is an upper bound.
static constexpr unsigned FRAME_BITS_11 = 111;  // an 8-byte data frame with an 11-bit id, interframe space included
// A consecutive frame gives one of its 8 data bytes to the ISO 15765 frame counter.
static constexpr unsigned CF_PAYLOAD = 7;

struct uds_client {
    iso_link link;
    uint32_t timeout_ms = 5000;  // a whole answer, as P2*: a long one takes its time on a slow bus
};

// The client's messages over the link's channels.
struct link_transport : uds_transport {
    const iso_link &l;
    explicit link_transport(const iso_link &link) : l(link) {}
    size_t units() const override { return l.ch.size(); }
    bool send(const uint8_t *p, size_t n, std::string *) override
    {
        iso_write(l, p, n);  // a failure ends passthru with the library's text
        return true;
    }
    int recv(std::vector<uint8_t> *msg, double deadline_s, std::string *) override
    {
        static PASSTHRU_MSG m;
        int i = iso_read(l, &m, deadline_s);
        if (i < 0)
            return UDS_DEADLINE;
        msg->assign(m.Data + 4, m.Data + m.DataSize);
        return i;
    }
};

// A failed outcome printed: a negative answer on stdout, anything else on
// stderr. False for those, true for a positive one.
static bool report(const uds_client &u, size_t i, const uds_result &r)
{
    if (r.ok())
        return true;
    const canid &rx = u.link.rx[i];
    std::string what = uds_describe(r, u.timeout_ms);
    if (r.status == UDS_NEGATIVE) {
        print_id(stdout, rx.id, rx.ext);
        printf(": %s\n", what.c_str());
    } else if (r.status == UDS_NO_RESPONSE) {
        fprintf(stderr, "passthru: ");
        print_id(stderr, rx.id, rx.ext);
        fprintf(stderr, ": %s\n", what.c_str());
    } else {
        fprintf(stderr, "passthru: %s\n", what.c_str());
    }
    return false;
}

// The first unit's positive answer; any other outcome is printed and ends passthru.
static std::vector<uint8_t> expect(const uds_client &u, const uds_result &r)
{
    if (!report(u, 0, r))
        finish(r.status == UDS_NO_RESPONSE || r.status == UDS_TRANSPORT ? EXIT_J2534 : EXIT_NEGATIVE);
    return r.data;
}

// Parses uds options into u; returns the index of the first operand.
static int uds_options(int argc, char **argv, uds_client *u, bool *bar, const char **file, uint32_t *addr)
{
    // 'F' and 'B' are absent from the short option string below, so these two exist in their long
    // form alone and merely share the switch.
    static const struct option longopts[] = {
        {"file", required_argument, nullptr, 'F'},
        {"bar", no_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool have_tx = false;
    int c;
    while ((c = getopt_long(argc, argv, "t:r:pT:a:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 't': u->link.tx = id_arg('t', optarg); have_tx = true; break;
        case 'r': u->link.rx.push_back(id_arg('r', optarg)); break;
        case 'p': u->link.pad = true; break;
        case 'T': u->timeout_ms = (uint32_t)number_arg('T', optarg, 1, 600000); break;
        case 'F': *file = optarg; break;
        case 'B': *bar = true; break;
        case 'a': {
            char *end;
            unsigned long v = strtoul(optarg, &end, 16);
            // An empty string or one without digits leaves end at optarg, and trailing text leaves
            // *end nonzero, so "12G4" is refused instead of being read as 12.
            if (*end || end == optarg || v > 0xFFFFFFFFul)
                usage_error("-a %s: want a hex address", optarg);
            *addr = (uint32_t)v;
            break;
        }
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("uds: bad option");
        }
    }
    // Defaults wait until the loop is over, since -t and -r may come in either order.
    if (!have_tx)
        u->link.tx = canid{0x7E0, false};
    // Without -r the answering id is derived from the request id: 7E3 is answered on 7EB. The
    // functional id 7DF listens for 7E8 alone here; hearing further units takes one -r for each.
    // For other ids no rule is applied and the user must name the answer id.
    if (u->link.rx.empty()) {
        const canid &t = u->link.tx;
        if (!t.ext && t.id >= 0x7E0 && t.id <= 0x7E7)
            u->link.rx.push_back(canid{t.id + 8, false});
        else if (!t.ext && t.id == 0x7DF)
            u->link.rx.push_back(canid{0x7E8, false});
        else
            usage_error("uds: -t %X needs -r RX", t.id);
    }
    return optind;
}

static bool printable(const std::vector<uint8_t> &d, size_t from)
{
    // An empty tail counts as not printable, so a DID without data is shown as [0] and not as a
    // pair of empty quotes.
    if (from >= d.size())
        return false;
    for (size_t i = from; i < d.size(); i++)
        if (d[i] < 0x20 || d[i] > 0x7E)
            return false;
    return true;
}

// ---- uds HEX... ---------------------------------------------------------------------

static int uds_raw(uds_client &u, const std::vector<uint8_t> &rq)
{
    iso_open(&u.link);
    link_transport t(u.link);
    std::vector<uds_result> rs = uds_exchange(t, rq, u.timeout_ms);
    int answered = 0, code = 0;
    bool suppressed = uds_may_suppress(rq);
    for (size_t i = 0; i < rs.size(); i++) {
        bool got = rs[i].status != UDS_NO_RESPONSE;
        if (!got && suppressed)
            continue;  // silence is the answer asked for
        if (!report(u, i, rs[i])) {
            if (got) {
                answered++;
                code = EXIT_NEGATIVE;
            }
            continue;
        }
        answered++;
        const canid &rx = u.link.rx[i];
        print_payload(stdout, rx.id, rx.ext, "  ", rs[i].data.data(), rs[i].data.size());
        print_id(stdout, rx.id, rx.ext);
        printf(": %s\n", uds_describe(rs[i], u.timeout_ms).c_str());
    }
    if (!answered && !suppressed)
        finish(EXIT_J2534);
    finish(code);
}

// ---- uds read-did DID... ---------------------------------------------------------------

static int uds_read_did(uds_client &u, int argc, char **argv, int first)
{
    if (first >= argc)
        usage_error("read-did: which DID? e.g. F190");
    std::vector<uint8_t> rq{0x22};
    std::vector<uint16_t> dids;
    for (int i = first; i < argc; i++) {
        char *end;
        unsigned long v = strtoul(argv[i], &end, 16);
        if (*end || end == argv[i] || v > 0xFFFF)
            usage_error("'%s': not a DID (4 hex digits)", argv[i]);
        dids.push_back((uint16_t)v);
        rq.push_back((uint8_t)(v >> 8));
        rq.push_back((uint8_t)v);
    }
    iso_open(&u.link);
    link_transport t(u.link);
    std::vector<uds_result> rs = uds_exchange(t, rq, u.timeout_ms);
    int code = 0, answered = 0;
    for (size_t i = 0; i < rs.size(); i++) {
        bool got = rs[i].status != UDS_NO_RESPONSE;
        if (got)
            answered++;
        if (!report(u, i, rs[i])) {
            code = got ? EXIT_NEGATIVE : code;
            continue;
        }
        const std::vector<uint8_t> &d = rs[i].data;
        const canid &rx = u.link.rx[i];
        if (dids.size() != 1 || d.size() < 3 || (uint16_t)get_be(&d[1], 2) != dids[0]) {
            // several DIDs or an odd echo: the whole response as it came
            print_payload(stdout, rx.id, rx.ext, "  ", d.data(), d.size());
            continue;
        }
        print_id(stdout, rx.id, rx.ext);
        printf("  %04X  ", dids[0]);
        if (printable(d, 3))
            printf("\"%.*s\"\n", (int)(d.size() - 3), (const char *)d.data() + 3);
        else
            printf("[%zu]  %s\n", d.size() - 3, hex_string(d.data() + 3, d.size() - 3).c_str());
    }
    if (!answered)
        finish(EXIT_J2534);
    finish(code);
}

// ---- uds download --file IMAGE ----------------------------------------------------------

struct progress {
    // True redraws one line in place, false prints separate lines; --bar forces it when stdout is
    // no terminal.
    bool tty;
    size_t total;
    double t0;
    // The tenth printed last; -1 matches no real step, so the first call prints.
    int last_step = -1;
    double limit;  // payload bytes/s the bus carries at most
};

static void show_progress(progress *pg, size_t done, bool final)
{
    double dt = mono_s() - pg->t0;
    double rate = dt > 0 ? (double)done / dt : 0;
    int pct = pg->total ? (int)(done * 100 / pg->total) : 100;
    // Rounded to the nearest percent: 25000 B/s against a limit of 31531 B/s is 79.3, shown as 79.
    int share = (int)(rate * 100 / pg->limit + 0.5);
    if (pg->tty) {
        struct winsize ws;
        // A failed ioctl or a terminal of 60 columns or fewer counts as 80. The bar gets what 50
        // columns of text leave, capped at 50: width 80 gives 30 cells, width 61 gives 11.
        int width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 60 ? ws.ws_col : 80;
        int bar = width - 50;
        if (bar > 50)
            bar = 50;
        int fill = (int)(done * (size_t)bar / (pg->total ? pg->total : 1));
        printf("\r[");
        for (int i = 0; i < bar; i++)
            putchar(i < fill ? '#' : '.');
        printf("] %3d%%  %6.1f kB/s  %3d%% of bus ", pct, rate / 1000, share);
        if (final)
            printf("\n");
        // The line has no newline until the final call, so a line-buffered stdout would hold it
        // back.
        fflush(stdout);
        return;
    }
    // 37 % is step 3. A block that jumps several tenths prints one line, and the final call prints
    // even when its step was already shown.
    int step = pct / 10;  // plain lines: one per 10 %
    if (step == pg->last_step && !final)
        return;
    pg->last_step = step;
    printf("download: %3d%%  %zu/%zu bytes  %.0f B/s  %d%% of bus limit\n", pct, done, pg->total, rate, share);
}

static std::vector<uint8_t> read_image(const char *file)
{
    FILE *f = fopen(file, "rb");
    if (!f) {
        fprintf(stderr, "passthru: %s: %s\n", file, strerror(errno));
        exit(EXIT_FILE);
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        image.insert(image.end(), buf, buf + n);
    // The stream's error flag has to be read before fclose ends the stream.
    bool bad = ferror(f);
    fclose(f);
    // RequestDownload carries the size in four bytes, which sets the upper limit.
    if (bad || image.empty() || image.size() > 0xFFFFFFFFu) {
        fprintf(stderr, "passthru: %s: %s\n", file, bad ? "read error" : "empty or too large");
        exit(EXIT_FILE);
    }
    return image;
}

static int uds_download(uds_client &u, bool bar, const char *file, uint32_t addr)
{
    if (!file)
        usage_error("download needs --file IMAGE");
    if (u.link.rx.size() != 1)
        usage_error("download talks to one unit: one -r");
    std::vector<uint8_t> image = read_image(file);
    iso_open(&u.link);
    link_transport t(u.link);

    expect(u, uds_request(t, {0x10, 0x02}, u.timeout_ms, 2));  // programming session
    uint32_t size = (uint32_t)image.size();
    bool ext = u.link.rx[0].ext;
    double frame_bits = ext ? FRAME_BITS_11 + 20 : FRAME_BITS_11;  // 18 more id bits, SRR, IDE
    progress pg{bar || isatty(STDOUT_FILENO), image.size(), 0, -1, opt.baud / frame_bits * CF_PAYLOAD};
    double secs = 0;
    uds_download_result d = uds_download(t, u.timeout_ms, addr, image, [&](size_t chunk, size_t done) {
        if (done == 0) {
            pg.t0 = mono_s();
            printf("download: %u bytes to 0x%08X in blocks of %zu\n", size, addr, chunk);
            fflush(stdout);
            return;
        }
        show_progress(&pg, done, done == image.size());
        if (done == image.size())
            secs = mono_s() - pg.t0;
    });
    expect(u, d.step);
    double rate = secs > 0 ? image.size() / secs : 0;
    printf("download: %u bytes in %.2f s, %.0f B/s, %.0f%% of the %.0f B/s a %u bit/s bus carries\n", size, secs,
           rate, rate * 100 / pg.limit, pg.limit, opt.baud);
    if (d.unit_crc_given) {
        bool same = d.image_crc == d.unit_crc;
        printf("CRC-32: image %08X, unit %08X: %s\n", d.image_crc, d.unit_crc, same ? "equal" : "DIFFERENT");
        if (!same)
            finish(EXIT_NEGATIVE);
    } else {
        printf("CRC-32: image %08X, the unit reported none\n", d.image_crc);
    }
    finish(0);
}

// Options are parsed first, then the first operand picks the path: read-did, download, or else a
// raw request with all operands as hex bytes. The three handlers end through finish, which carries
// the exit code.
int cmd_uds(int argc, char **argv)
{
    uds_client u;
    bool bar = false;
    const char *file = nullptr;
    uint32_t addr = 0;
    int first = uds_options(argc, argv, &u, &bar, &file, &addr);
    if (first < argc && !strcmp(argv[first], "read-did"))
        return uds_read_did(u, argc, argv, first + 1);
    if (first < argc && !strcmp(argv[first], "download")) {
        if (first + 1 != argc)
            usage_error("download takes --file IMAGE, no operands");
        return uds_download(u, bar, file, addr);
    }
    if (file)
        usage_error("--file belongs to download");
    std::vector<uint8_t> rq = hex_args(argc, argv, first);
    // uds_raw reads rq[0] unconditionally, so an empty request must stop here.
    if (rq.empty())
        usage_error("uds: which request? e.g. passthru uds 22 F1 90");
    return uds_raw(u, rq);
}
