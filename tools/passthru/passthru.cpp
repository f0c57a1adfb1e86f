// passthru: a J2534 client on the command line.
//
// It loads a J2534 library with dlopen, exactly as a host application does,
// resolves the eleven PassThru functions and drives the bus only through them.
// By default it takes libtalvo-j2534.so.1 built beside it (../ from the
// executable's folder), else the installed one; --lib names any other.
//
// This file: the global options, the command table, and what every command
// uses. The commands: info.cpp, dump.cpp, send.cpp, isotp.cpp, uds.cpp.
//
// Exit codes:
//   0  done
//   1  a PassThru function failed (its status and PassThruGetLastError's text are printed)
//   2  bad usage
//   3  the library cannot be loaded
//   4  the library lacks one of the eleven functions
//   5  the unit answered negatively, or not as UDS expects
//   6  a file cannot be read
//   130 interrupted

#include "passthru.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

static const char LIB_SONAME[] = "libtalvo-j2534.so.1";

options opt;
j2534_api api;
volatile sig_atomic_t g_stop;

static std::string g_libpath;  // the library loaded, as dlopen found it
static bool g_open;
static j2534_ulong g_dev;

static void on_signal(int) { g_stop = 1; }

void print_usage(FILE *out)
{
    fprintf(out,
            "passthru - J2534 PassThru client\n\n"
            "Usage: passthru [-i IFNAME] [-b BAUD] [--lib PATH] COMMAND [options] [args]\n\n"
            "Commands:\n"
            "  info                                  interface and version strings\n"
            "  dump [-n N] [-t] [-f ID:MASK]...      print CAN frames until ^C or N frames\n"
            "  send FRAME...                         send CAN frames (123#DEADBEEF, 12345678#11, 123#R)\n"
            "  isotp send -t TX -r RX [-p] [HEX...]  send one ISO 15765 message (hex from stdin if none)\n"
            "  isotp recv -t TX -r RX [-p] [-n N] [-T MS]\n"
            "                                        print ISO 15765 messages from RX\n"
            "  uds [-t TX] [-r RX]... [-p] [-T MS] HEX...\n"
            "                                        send a UDS request, print the response decoded\n"
            "  uds [options] read-did DID...         ReadDataByIdentifier (0x22)\n"
            "  uds [options] download --file IMAGE [-a ADDR] [--bar]\n"
            "                                        RequestDownload, TransferData, RequestTransferExit\n\n"
            "Global options:\n"
            "  -i IFNAME   CAN interface (default: the first the kernel lists)\n"
            "  -b BAUD     bit rate given to PassThruConnect (default 500000)\n"
            "  --lib PATH  J2534 library to load (default: %s beside passthru, else installed)\n"
            "  -h, --help  this help\n\n"
            "Identifiers are hex; 8 digits or a value above 7FF make a 29-bit identifier.\n"
            "Command options:\n"
            "  -t TX       request identifier (uds default 7E0)\n"
            "  -r RX       response identifier (uds default TX+8; repeat for several units)\n"
            "  -p          pad frames to 8 bytes (ISO15765_FRAME_PAD), flow control included\n"
            "  -T MS       wait for a whole response (default 5000)\n"
            "  -n N        stop after N frames or messages (dump default: until ^C; recv default 1)\n"
            "  -t          (dump) print each record's Timestamp, s.ms\n"
            "  -f ID:MASK  (dump) pass filter, repeatable\n"
            "  -a ADDR     (download) memory address, hex (default 0)\n"
            "  --bar       (download) progress bar even when stdout is not a terminal\n\n"
            "Exit: 0 ok, 1 J2534 failure, 2 usage, 3 library not loaded, 4 function missing,\n"
            "      5 negative or unexpected response, 6 file error, 130 interrupted.\n",
            LIB_SONAME);
}

void usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("passthru: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputs("\nTry 'passthru --help'.\n", stderr);
    va_end(ap);
    exit(EXIT_USAGE);
}

void finish(int code)
{
    if (g_open)
        api.PassThruClose(g_dev);  // closes every channel too
    g_open = false;
    exit(code);
}

void j2534_fail(const char *fn, j2534_status st)
{
    char text[256] = "";
    api.PassThruGetLastError(text);
    text[sizeof text - 1] = 0;
    fprintf(stderr, "passthru: %s: %s (%d): %s\n", fn, j2534_status_name(st), (int)st, text);
    finish(g_stop ? EXIT_INTERRUPTED : EXIT_J2534);
}

// ---- the library and the device --------------------------------------------------

static std::string exe_dir()
{
    char p[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
    if (n <= 0)
        return ".";
    p[n] = 0;
    char *slash = strrchr(p, '/');
    if (slash)
        *slash = 0;
    return p;
}

static void load_library()
{
    std::string name;
    if (opt.lib) {
        name = opt.lib;
    } else {
        // the build tree: tools/passthru beside ../libtalvo-j2534.so.1
        name = exe_dir() + "/../" + LIB_SONAME;
        if (access(name.c_str(), F_OK) != 0)
            name = LIB_SONAME;  // installed: RUNPATH $ORIGIN/../lib..., then the system's
    }
    std::string why;
    switch (j2534_load(name.c_str(), &api, &g_libpath, &why)) {
    case J2534_LOADED:
        return;
    case J2534_NO_LIBRARY:
        fprintf(stderr, "passthru: cannot load the J2534 library %s: %s\n", name.c_str(), why.c_str());
        exit(EXIT_LIB);
    case J2534_NO_FUNCTION:
        fprintf(stderr, "passthru: %s: the library has no function %s\n", g_libpath.c_str(), why.c_str());
        exit(EXIT_SYMBOL);
    }
}

void device_open()
{
    load_library();  // only now: usage errors need no library
    CALL(PassThruOpen, opt.ifname, &g_dev);
    g_open = true;
}

j2534_ulong device_id() { return g_dev; }
const char *library_path() { return g_libpath.c_str(); }

const char *ifname_given() { return opt.ifname && *opt.ifname ? opt.ifname : nullptr; }

j2534_ulong connect(j2534_ulong protocol)
{
    j2534_ulong ch;
    CALL(PassThruConnect, g_dev, protocol, 0, opt.baud, &ch);
    return ch;
}

// ---- arguments and printing --------------------------------------------------------

canid id_arg(char o, const char *s)
{
    canid c;
    if (!parse_canid(s, strlen(s), &c))
        usage_error("-%c %s: not a CAN identifier", o, s);
    return c;
}

long number_arg(char o, const char *s, long min, long max)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || *end || end == s || v < min || v > max)
        usage_error("-%c %s: want a number from %ld to %ld", o, s, min, max);
    return v;
}

std::vector<uint8_t> hex_args(int argc, char **argv, int from)
{
    std::vector<uint8_t> b;
    for (int i = from; i < argc; i++)
        if (!parse_hex(argv[i], &b))
            usage_error("'%s': not hex bytes", argv[i]);
    return b;
}

void print_id(FILE *f, uint32_t id, bool ext) { fprintf(f, ext ? "%08X" : "%03X", id); }

void print_payload(FILE *f, uint32_t id, bool ext, const char *gap, const uint8_t *p, size_t n)
{
    print_id(f, id, ext);
    fprintf(f, "%s[%zu]", gap, n);
    if (n)
        fprintf(f, "  %s", hex_string(p, n).c_str());
    fprintf(f, "\n");
}

// ---- main ---------------------------------------------------------------------------

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static const struct option longopts[] = {
        {"lib", required_argument, nullptr, 'L'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+i:b:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i': opt.ifname = optarg; break;
        case 'b': opt.baud = (uint32_t)number_arg('b', optarg, 1, 100000000); break;
        case 'L': opt.lib = optarg; break;
        case 'h': print_usage(stdout); return 0;
        default: print_usage(stderr); return EXIT_USAGE;
        }
    }
    if (optind >= argc) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: a wait ends, the loop looks at g_stop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    static const struct {
        const char *name;
        int (*run)(int, char **);
    } commands[] = {
        {"info", cmd_info}, {"dump", cmd_dump}, {"send", cmd_send},
        {"isotp", cmd_isotp}, {"uds", cmd_uds},
    };
    int first = optind;
    const char *cmd = argv[first];
    for (auto &k : commands) {
        if (strcmp(cmd, k.name))
            continue;
        optind = 0;  // each command parses its own options, in any order
        return k.run(argc - first, argv + first);
    }
    usage_error("unknown command '%s'", cmd);
}
