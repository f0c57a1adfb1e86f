// passthru: a J2534 client on the command line.
//
// It loads a J2534 library with dlopen, exactly as a host application does,
// resolves the eleven PassThru functions and drives the bus only through them.
// By default it takes libtalvo-j2534.so.1 built beside it (../ from the
// executable's folder), else the installed one; --lib names any other.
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

#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "j2534.h"

// A command-line client for a J2534 library. main reads the global options and hands the rest of
// the line to one command, which parses its own options, calls device_open and from there ends the
// process through finish. info, dump and send work on the device or a plain CAN channel; isotp and
// uds go through iso_link, which iso_open fills with one channel per responding unit and iso_write
// and iso_read then use. uds_exchange builds UDS requests and answers on top of those two. The
// open device, the loaded functions, the global options and the stop flag are file-wide state.
enum {
    EXIT_J2534 = 1,
    EXIT_USAGE = 2,
    EXIT_LIB = 3,
    EXIT_SYMBOL = 4,
    EXIT_NEGATIVE = 5,
    EXIT_FILE = 6,
    EXIT_INTERRUPTED = 130,
};

static const char LIB_SONAME[] = "libtalvo-j2534.so.1";
// The longest message iso_write accepts and the ceiling for a download block: an ISO 15765-2 first
// frame in its classic form has 12 bits for the length, and 0xFFF is 4095.
static constexpr size_t ISOTP_MAX = 4095;
static constexpr uint32_t P2_STAR_MS = 5000;   // after "response pending" (NRC 0x78)
// 47 bits of frame and spacing around 64 data bits. Stuff bits are not counted, so the bus limit
// derived from this is the ceiling a real transfer stays below.
static constexpr unsigned FRAME_BITS_11 = 111; // an 8-byte data frame with an 11-bit id, interframe space included
// Of a consecutive frame's 8 bytes the first is protocol control, which leaves 7 for payload.
static constexpr unsigned CF_PAYLOAD = 7;

// ---- the library --------------------------------------------------------------

#define J2534_FUNCTIONS(X)                                                                      \
    X(PassThruOpen, (const void *, j2534_ulong *))                                              \
    X(PassThruClose, (j2534_ulong))                                                             \
    X(PassThruConnect, (j2534_ulong, j2534_ulong, j2534_ulong, j2534_ulong, j2534_ulong *))     \
    X(PassThruDisconnect, (j2534_ulong))                                                        \
    X(PassThruReadMsgs, (j2534_ulong, PASSTHRU_MSG *, j2534_ulong *, j2534_ulong))              \
    X(PassThruWriteMsgs, (j2534_ulong, const PASSTHRU_MSG *, j2534_ulong *, j2534_ulong))       \
    X(PassThruStartMsgFilter, (j2534_ulong, j2534_ulong, const PASSTHRU_MSG *,                  \
                               const PASSTHRU_MSG *, const PASSTHRU_MSG *, j2534_ulong *))      \
    X(PassThruStopMsgFilter, (j2534_ulong, j2534_ulong))                                        \
    X(PassThruReadVersion, (j2534_ulong, char *, char *, char *))                               \
    X(PassThruGetLastError, (char *))                                                           \
    X(PassThruIoctl, (j2534_ulong, j2534_ulong, void *, void *))

// The list above is expanded here into one function pointer per entry, and once more in
// load_library to fill them, so a function added to the list is declared and resolved together.
// The pointers are null until load_library has run, hence nothing may go through api before
// device_open.
static struct {
#define X(name, args) j2534_status(*name) args;
    J2534_FUNCTIONS(X)
#undef X
} api;

static std::string g_libpath;  // the library loaded, as dlopen found it

// Indexed by the status value itself, so the order is the numbering of J2534 04.04 from 0 to 26
// and an entry must not be moved or left out. j2534_fail checks the range before it looks here.
static const char *const status_names[] = {
    "STATUS_NOERROR",        "ERR_NOT_SUPPORTED",       "ERR_INVALID_CHANNEL_ID",
    "ERR_INVALID_PROTOCOL_ID", "ERR_NULL_PARAMETER",    "ERR_INVALID_IOCTL_VALUE",
    "ERR_INVALID_FLAGS",     "ERR_FAILED",              "ERR_DEVICE_NOT_CONNECTED",
    "ERR_TIMEOUT",           "ERR_INVALID_MSG",         "ERR_INVALID_TIME_INTERVAL",
    "ERR_EXCEEDED_LIMIT",    "ERR_INVALID_MSG_ID",      "ERR_DEVICE_IN_USE",
    "ERR_INVALID_IOCTL_ID",  "ERR_BUFFER_EMPTY",        "ERR_BUFFER_FULL",
    "ERR_BUFFER_OVERFLOW",   "ERR_PIN_INVALID",         "ERR_CHANNEL_IN_USE",
    "ERR_MSG_PROTOCOL_ID",   "ERR_INVALID_FILTER_ID",   "ERR_NO_FLOW_CONTROL",
    "ERR_NOT_UNIQUE",        "ERR_INVALID_BAUDRATE",    "ERR_INVALID_DEVICE_ID",
};

// ---- global state -----------------------------------------------------------------

static struct {
    const char *ifname = nullptr;  // -i; null: the library discovers one
    uint32_t baud = 500000;
    const char *lib = nullptr;
} opt;

static char g_ifshown[64] = "?";  // the interface opened, as dump lines show it
// True from a successful PassThruOpen until finish closes the device; g_dev means something only
// in between.
static bool g_open;
static j2534_ulong g_dev;
// Set by the signal handler and polled by the read loops. The handler does nothing else, since
// stdio and the PassThru calls may not be entered from a signal handler.
static volatile sig_atomic_t g_stop;

static void on_signal(int) { g_stop = 1; }

// Goes to stdout when help was asked for and to stderr after a mistake. The text is a printf
// format whose one argument is the library name, so a literal percent sign added to it has to be
// doubled.
static void print_usage(FILE *out)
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

static void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("passthru: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputs("\nTry 'passthru --help'.\n", stderr);
    va_end(ap);
    exit(EXIT_USAGE);
}

static void finish(int code) __attribute__((noreturn));
// The way out once the device may be open. g_open guards the close, so a failure inside
// PassThruOpen itself, which arrives here through j2534_fail, does not close a device that was not
// opened. exit then flushes stdout.
static void finish(int code)
{
    if (g_open)
        api.PassThruClose(g_dev);  // closes every channel too
    g_open = false;
    exit(code);
}

// "passthru: PassThruReadMsgs: ERR_TIMEOUT (9): <text>", then out.
static void j2534_fail(const char *fn, j2534_status st) __attribute__((noreturn));
// The error text is fetched first, because PassThruGetLastError speaks of the latest call and
// finish is about to make another one. The buffer starts empty and its last byte is forced to
// zero, so the print stays inside it. When a signal has come, the failure is taken as its
// consequence and the exit code is 130 instead of 1.
static void j2534_fail(const char *fn, j2534_status st)
{
    char text[256] = "";
    api.PassThruGetLastError(text);
    text[sizeof text - 1] = 0;
    const char *name = st >= 0 && (size_t)st < sizeof status_names / sizeof *status_names
                           ? status_names[st]
                           : "unknown status";
    fprintf(stderr, "passthru: %s: %s (%d): %s\n", fn, name, (int)st, text);
    finish(g_stop ? EXIT_INTERRUPTED : EXIT_J2534);
}

// Calls one library function and does not come back unless it returned STATUS_NOERROR, so the
// lines after a CALL may use its output arguments unchecked. The function's name is turned into
// text for the message. Calls for which other statuses are normal, such as reads, go to api
// directly.
#define CALL(fn, ...)                              \
    do {                                           \
        j2534_status st_ = api.fn(__VA_ARGS__);    \
        if (st_ != STATUS_NOERROR)                 \
            j2534_fail(#fn, st_);                  \
    } while (0)

// The folder of the running program, taken from the /proc link so that neither the working
// directory nor the way the program was started matters: /opt/t/passthru gives /opt/t. readlink
// writes no terminating zero, hence the byte kept free for it. If the link cannot be read, the
// current directory stands in.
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

// Fills api and g_libpath or ends the program with exit code 3 or 4. The handle is not kept: the
// library stays mapped until the process ends, as the pointers in api require.
static void load_library()
{
    void *h;
    std::string name;
    if (opt.lib) {
        name = opt.lib;
        h = dlopen(opt.lib, RTLD_NOW | RTLD_LOCAL);
    } else {
        // the build tree: tools/passthru beside ../libtalvo-j2534.so.1
        name = exe_dir() + "/../" + LIB_SONAME;
        // The test is for existence alone. A library that is there but does not load is reported
        // as an error and does not fall through to the installed one. The bare name has no slash,
        // which is what makes dlopen search its library paths.
        if (access(name.c_str(), F_OK) != 0)
            name = LIB_SONAME;  // installed: RUNPATH $ORIGIN/../lib..., then the system's
        // RTLD_NOW binds every undefined symbol here, so a library with a missing dependency fails
        // at this point with a message instead of in the middle of bus traffic.
        h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!h) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char *e = dlerror();
        fprintf(stderr, "passthru: cannot load the J2534 library %s: %s\n", name.c_str(),
                e ? e : "unknown error");
        exit(EXIT_LIB);
    }
    // The link map holds the path the loader settled on, which for a bare name tells which
    // installed copy was taken. If it is absent or empty, the name asked for is shown.
    struct link_map *lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name)
        g_libpath = lm->l_name;
    else
        g_libpath = name;
// Resolves one entry of the list by its own name. memcpy moves the address into the function
// pointer because dlsym returns a data pointer, and C++ does not promise a conversion between the
// two kinds.
#define X(fn, args)                                                                          \
    {                                                                                        \
        void *s = dlsym(h, #fn);                                                             \
        if (!s) {                                                                            \
            fprintf(stderr, "passthru: %s: the library has no function %s\n",                \
                    g_libpath.c_str(), #fn);                                                 \
            exit(EXIT_SYMBOL);                                                               \
        }                                                                                    \
        memcpy(&api.fn, &s, sizeof s);                                                       \
    }
    J2534_FUNCTIONS(X)
#undef X
}

// What the library's discovery picks: the first interface in /proc/net/dev
// whose type is 280 (ARPHRD_CAN). Only for showing the name; the library
// itself is asked with a null name.
static bool discovered_ifname(char *out, size_t size)
{
    FILE *f = fopen("/proc/net/dev", "r");
    if (!f)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        // The two heading lines of /proc/net/dev have no colon and are passed over here; in the
        // others the colon ends the interface name, which is padded with blanks on the left.
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = 0;
        char *name = line;
        while (*name == ' ')
            name++;
        // Linux interface names have at most 15 characters. Holding to that also keeps the path
        // below within its 64 bytes: 15 for the folder, 15 for the name, 5 for the file and the
        // final zero.
        if (!*name || strlen(name) > 15)
            continue;
        char path[64], type[16];
        snprintf(path, sizeof path, "/sys/class/net/%s/type", name);
        FILE *t = fopen(path, "r");
        if (!t)
            continue;
        if (fgets(type, sizeof type, t) && strtol(type, nullptr, 10) == 280) {
            snprintf(out, size, "%s", name);
            found = true;
        }
        fclose(t);
    }
    fclose(f);
    return found;
}

// Commands call this after their own argument checks. The order inside matters: the functions must
// be resolved before the first CALL, and g_open is set after PassThruOpen has succeeded, so that
// finish closes exactly what was opened. A null opt.ifname is passed on as it is, and the name for
// display is then looked up separately.
static void device_open()
{
    load_library();  // only now: usage errors need no library
    CALL(PassThruOpen, opt.ifname, &g_dev);
    g_open = true;
    if (opt.ifname)
        snprintf(g_ifshown, sizeof g_ifshown, "%s", opt.ifname);
    else if (!discovered_ifname(g_ifshown, sizeof g_ifshown))
        snprintf(g_ifshown, sizeof g_ifshown, "?");
}

// ---- parsing ----------------------------------------------------------------------

struct canid {
    uint32_t id;
    bool ext;  // 29-bit
};

// Takes a length because the identifier may end at a '#' or ':' instead of a zero byte. At most 8
// digits are read, so the 32-bit shift cannot lose any. The digit count carries meaning: 7E0 is an
// 11-bit identifier, 000007E0 the 29-bit one of the same value, and 800 is 29-bit by its size.
static bool parse_canid(const char *s, size_t len, canid *out)
{
    if (len == 0 || len > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        int d = s[i] >= '0' && s[i] <= '9'   ? s[i] - '0'
                : s[i] >= 'a' && s[i] <= 'f' ? s[i] - 'a' + 10
                : s[i] >= 'A' && s[i] <= 'F' ? s[i] - 'A' + 10
                                             : -1;
        if (d < 0)
            return false;
        v = v << 4 | (uint32_t)d;
    }
    if (v > 0x1FFFFFFF)
        return false;
    out->id = v;
    out->ext = len == 8 || v > 0x7FF;
    return true;
}

static canid id_arg(char o, const char *s)
{
    canid c;
    if (!parse_canid(s, strlen(s), &c))
        usage_error("-%c %s: not a CAN identifier", o, s);
    return c;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the bytes of "22F190", "22 F1 90" or "22.F1.90"; false on odd digits or junk.
static bool parse_hex(const char *s, std::vector<uint8_t> *out)
{
    // The high digit waiting for its partner, or -1 between bytes. A separator or the end of the
    // string is accepted only in the second state, so "22 F1" passes while "2 2" and "22F" fail.
    // Bytes completed before a failure stay in the vector.
    int hi = -1;
    for (; *s; s++) {
        if (*s == ' ' || *s == '.' || *s == '\n' || *s == '\t' || *s == '\r') {
            if (hi >= 0)
                return false;
            continue;
        }
        int d = hexval(*s);
        if (d < 0)
            return false;
        if (hi < 0) {
            hi = d;
        } else {
            out->push_back((uint8_t)(hi << 4 | d));
            hi = -1;
        }
    }
    return hi < 0;
}

// Each argument has to hold whole bytes: "22F1 90" and "22" "F190" both give 22 F1 90, but "22F"
// "190" is refused, since a digit is not carried from one argument to the next.
static std::vector<uint8_t> hex_args(int argc, char **argv, int from)
{
    std::vector<uint8_t> b;
    for (int i = from; i < argc; i++)
        if (!parse_hex(argv[i], &b))
            usage_error("'%s': not hex bytes", argv[i]);
    return b;
}

// cansend notation: 123#DEADBEEF, 12345678#11.22, 123#R (remote)
static bool parse_frame(const char *s, PASSTHRU_MSG *m)
{
    const char *hash = strchr(s, '#');
    canid c;
    if (!hash || !parse_canid(s, (size_t)(hash - s), &c))
        return false;
    // Narrower than parse_canid, which also takes other lengths: a frame is written with exactly 3
    // or 8 digits.
    if ((size_t)(hash - s) != 3 && (size_t)(hash - s) != 8)
        return false;
    memset(m, 0, sizeof *m);
    m->ProtocolID = CAN;
    m->TxFlags = c.ext ? CAN_29BIT_ID : 0;
    uint32_t id = c.id;
    std::vector<uint8_t> data;
    if ((hash[1] == 'R' || hash[1] == 'r') && hash[2] == 0) {
        // For 123#R the identifier becomes 40000123, stored as 40 00 01 23 in the first four data
        // bytes, with no payload after it.
        id |= 0x40000000;  // CAN_RTR_FLAG: the identifier's bits 29-31 reach the kernel as given
    } else if (!parse_hex(hash + 1, &data) || data.size() > 8) {
        return false;
    }
    m->Data[0] = (uint8_t)(id >> 24);
    m->Data[1] = (uint8_t)(id >> 16);
    m->Data[2] = (uint8_t)(id >> 8);
    m->Data[3] = (uint8_t)id;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        memcpy(m->Data + 4, data.data(), data.size());
    m->DataSize = (j2534_ulong)(4 + data.size());
    return true;
}

// The first byte is widened to unsigned before its shift; as a plain int, a value of 0x80 or more
// would be moved into the sign bit.
static uint32_t msg_id(const PASSTHRU_MSG &m)
{
    return (uint32_t)m.Data[0] << 24 | (uint32_t)m.Data[1] << 16 | (uint32_t)m.Data[2] << 8 | m.Data[3];
}

// Writes the identifier most significant byte first. DataSize is raised to cover these four bytes
// but not lowered, so it is right for a record with the identifier alone, as the filters need it;
// a caller that adds payload sets DataSize afterwards.
static void set_id(PASSTHRU_MSG *m, uint32_t id)
{
    m->Data[0] = (uint8_t)(id >> 24);
    m->Data[1] = (uint8_t)(id >> 16);
    m->Data[2] = (uint8_t)(id >> 8);
    m->Data[3] = (uint8_t)id;
    if (m->DataSize < 4)
        m->DataSize = 4;
}

// The width tells the two kinds apart in the output, as it does in parse_canid: 7E8 is 11-bit,
// 000007E8 is 29-bit, and either can be given back as an argument.
static void print_id(FILE *f, uint32_t id, bool ext)
{
    fprintf(f, ext ? "%08X" : "%03X", id);
}

static void print_bytes(FILE *f, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        fprintf(f, i ? " %02X" : "%02X", p[i]);
}

// Seconds on the monotonic clock, which a change of the system time does not move, so deadlines
// and transfer rates hold. The value makes sense only as a difference to another one from here.
static double mono_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// ---- info ---------------------------------------------------------------------------

static int cmd_info(int argc, char **)
{
    if (argc > 1)
        usage_error("info takes no arguments");
    device_open();
    // J2534 lets the library write up to 80 bytes to each of the three version strings and passes
    // no size, so these buffers must not shrink.
    char fw[80] = "", dll[80] = "", apiv[80] = "";
    CALL(PassThruReadVersion, g_dev, fw, dll, apiv);
    printf("interface: %s%s\n", g_ifshown, opt.ifname ? "" : " (discovered)");
    printf("firmware:  %s\n", fw);
    printf("library:   %s\n", dll);
    printf("API:       %s\n", apiv);
    printf("loaded:    %s\n", g_libpath.c_str());
    finish(0);
}

// ---- dump and send -------------------------------------------------------------------

static j2534_ulong connect(j2534_ulong protocol)
{
    j2534_ulong ch;
    CALL(PassThruConnect, g_dev, protocol, 0, opt.baud, &ch);
    return ch;
}

// Lets through the records whose identifier, after masking, equals id. With id 7E8 and mask 7F8,
// 7E8 to 7EF pass. set_id leaves both records at 4 bytes, so the comparison covers the identifier
// and no payload. The filter's number is dropped because filters live until the device is closed.
static void pass_filter(j2534_ulong ch, uint32_t id, uint32_t mask)
{
    PASSTHRU_MSG m, p;
    memset(&m, 0, sizeof m);
    memset(&p, 0, sizeof p);
    m.ProtocolID = p.ProtocolID = CAN;
    set_id(&m, mask);
    set_id(&p, id);
    j2534_ulong fid;
    CALL(PassThruStartMsgFilter, ch, PASS_FILTER, &m, &p, nullptr, &fid);
}

// Prints frames until the count is reached or a signal comes, and both are an ordinary end with
// exit code 0. A count of 0 is the internal mark for no limit; it cannot be given with -n, which
// wants at least 1.
static int cmd_dump(int argc, char **argv)
{
    long count = 0;
    bool stamps = false;
    struct filt {
        uint32_t id, mask;
    };
    std::vector<filt> filters;
    int c;
    while ((c = getopt(argc, argv, "n:tf:h")) != -1) {
        switch (c) {
        case 'n': {
            char *end;
            count = strtol(optarg, &end, 10);
            if (*end || count < 1)
                usage_error("-n %s: want a count of 1 or more", optarg);
            break;
        }
        case 't': stamps = true; break;
        case 'f': {
            const char *colon = strchr(optarg, ':');
            canid a, b;
            if (!colon || !parse_canid(optarg, (size_t)(colon - optarg), &a) ||
                !parse_canid(colon + 1, strlen(colon + 1), &b))
                usage_error("-f %s: want ID:MASK in hex, e.g. 7E8:7FF", optarg);
            if (filters.size() == 16)
                usage_error("-f: at most 16 filters");
            filters.push_back({a.id, b.id});
            break;
        }
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("dump: bad option");
        }
    }
    if (optind != argc)
        usage_error("dump takes no arguments");

    device_open();
    j2534_ulong ch = connect(CAN);
    for (auto &f : filters)
        pass_filter(ch, f.id, f.mask);

    static PASSTHRU_MSG msgs[32];
    long seen = 0;
    while (!g_stop && (count == 0 || seen < count)) {
        // n is the room offered on the way in and the number of records delivered on the way out,
        // so it is set anew for every read. Near the end it shrinks to what is still wanted: with
        // -n 40, the reads ask for 32 and then 8 if the first one is filled.
        j2534_ulong n = 32;
        if (count && count - seen < (long)n)
            n = (j2534_ulong)(count - seen);
        // The records are printed before the status is looked at, because a read that ran into its
        // 200 ms timeout may still have delivered some. The short timeout also brings the loop
        // back to g_stop regularly.
        j2534_status st = api.PassThruReadMsgs(ch, msgs, &n, 200);
        for (j2534_ulong i = 0; i < n; i++) {
            const PASSTHRU_MSG &m = msgs[i];
            size_t len = m.DataSize >= 4 ? m.DataSize - 4 : 0;
            if (stamps)  // candump -t's place; the record's milliseconds as s.ms
                printf(" (%u.%03u)", m.Timestamp / 1000, m.Timestamp % 1000);
            printf("  %s  ", g_ifshown);
            bool ext = m.TxFlags & CAN_29BIT_ID;
            print_id(stdout, msg_id(m), ext);
            printf("   [%zu]", len);
            if (len) {
                printf("  ");
                print_bytes(stdout, m.Data + 4, len);
            }
            printf("\n");
            seen++;
        }
        if (st == STATUS_NOERROR || st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY)
            continue;
        if (g_stop)  // ^C ends the wait with ERR_FAILED
            break;
        j2534_fail("PassThruReadMsgs", st);
    }
    finish(0);
}

// All frames are parsed before the device is opened, so a typing error in the last one keeps the
// first from being sent. They go out in one call, in the order given; after a failure n holds how
// many the library took, which is printed before j2534_fail ends the program.
static int cmd_send(int argc, char **argv)
{
    if (argc < 2)
        usage_error("send: which frames? e.g. passthru send 123#DEADBEEF");
    std::vector<PASSTHRU_MSG> msgs((size_t)argc - 1);
    for (int i = 1; i < argc; i++)
        if (!parse_frame(argv[i], &msgs[(size_t)i - 1]))
            usage_error("'%s': not a frame (123#DEADBEEF, 12345678#11, 123#R)", argv[i]);
    device_open();
    j2534_ulong ch = connect(CAN);
    j2534_ulong n = (j2534_ulong)msgs.size();
    j2534_status st = api.PassThruWriteMsgs(ch, msgs.data(), &n, 1000);
    if (st != STATUS_NOERROR) {
        if (n)
            fprintf(stderr, "passthru: %u of %zu frames sent\n", n, msgs.size());
        j2534_fail("PassThruWriteMsgs", st);
    }
    finish(0);
}

// ---- ISO 15765 -------------------------------------------------------------------

// One ISO15765 channel per responding unit: each has its own flow-control
// filter, so the long answers of several units are reassembled side by side.
struct iso_link {
    canid tx;
    std::vector<canid> rx;
    std::vector<j2534_ulong> ch;
    bool pad = false;
};

// The flags depend on the identifier being sent, so the request and the flow control pass their
// own ext, which may differ within one link.
static uint32_t tx_flags(const iso_link &l, bool ext)
{
    return (l.pad ? ISO15765_FRAME_PAD : 0) | (ext ? CAN_29BIT_ID : 0);
}

// Where a unit answering on `rx` wants flow control: its physical request
// identifier. For the OBD identifiers that is rx - 8, which also serves a
// functional request on 7DF; otherwise the request identifier itself.
static canid fc_target(const iso_link &l, canid rx)
{
    if (!rx.ext && rx.id >= 0x7E8 && rx.id <= 0x7EF)
        return canid{rx.id - 8, false};
    return l.tx;
}

// Each unit gets its own channel with two filters. For 7E8 the pass filter has mask 7FF and
// pattern 7E8; the flow control filter has a full mask, the same pattern and 7E0 as the identifier
// to send flow control from. A channel joins l->ch only after both filters stand, and as a failed
// CALL does not return, ch ends up as long as rx.
static void iso_open(iso_link *l)
{
    device_open();
    if (l->rx.size() > 4)
        usage_error("at most 4 response identifiers");
    for (const canid &rx : l->rx) {
        j2534_ulong ch = connect(ISO15765);
        PASSTHRU_MSG mask, pat, fc;
        memset(&mask, 0, sizeof mask);
        memset(&pat, 0, sizeof pat);
        memset(&fc, 0, sizeof fc);
        mask.ProtocolID = pat.ProtocolID = fc.ProtocolID = ISO15765;
        // the kernel queues only this unit's frames for this channel
        set_id(&mask, rx.ext ? 0x1FFFFFFF : 0x7FF);
        set_id(&pat, rx.id);
        pat.TxFlags = mask.TxFlags = rx.ext ? CAN_29BIT_ID : 0;
        j2534_ulong fid;
        CALL(PassThruStartMsgFilter, ch, PASS_FILTER, &mask, &pat, nullptr, &fid);
        canid to = fc_target(*l, rx);
        // mask and pat are used again for the second filter. Only the mask's identifier bytes
        // change; its flags and those of the pattern stay as set for the first one.
        set_id(&mask, 0xFFFFFFFF);
        set_id(&fc, to.id);
        fc.TxFlags = tx_flags(*l, to.ext);
        CALL(PassThruStartMsgFilter, ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &fid);
        l->ch.push_back(ch);
    }
}

// Sends through the first channel whatever the number of units; the others exist to receive. The
// length check protects the copy into the record as well as the protocol limit. It ends through
// finish because the device is open here.
static void iso_write(const iso_link &l, const uint8_t *p, size_t n)
{
    if (n > ISOTP_MAX) {
        fprintf(stderr, "passthru: %zu bytes: ISO 15765 carries at most 4095\n", n);
        finish(EXIT_USAGE);
    }
    // Static because a record is over 4 KB. It is cleared on every call, so nothing of an earlier
    // message remains in its flags or data.
    static PASSTHRU_MSG m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = ISO15765;
    m.TxFlags = tx_flags(l, l.tx.ext);
    set_id(&m, l.tx.id);
    memcpy(m.Data + 4, p, n);
    m.DataSize = (j2534_ulong)(4 + n);
    j2534_ulong count = 1;
    CALL(PassThruWriteMsgs, l.ch[0], &m, &count, 1000);
}

// Next message on any of the link's channels before `deadline` (mono_s()).
// Returns the index of the channel, or -1 at the deadline.
static int iso_read(const iso_link &l, PASSTHRU_MSG *m, double deadline)
{
    size_t n = l.ch.size();
    for (size_t turn = 0;; turn++) {
        if (g_stop) {
            fprintf(stderr, "passthru: interrupted\n");
            finish(EXIT_INTERRUPTED);
        }
        double left = deadline - mono_s();
        if (left <= 0)
            return -1;
        // one unit: wait for it; several: take turns in short slices, so
        // every unit's first frame gets its flow control in time
        j2534_ulong ms = n == 1 ? (j2534_ulong)(left * 1000) + 1 : 2;
        if (n == 1 && ms > 200)
            ms = 200;  // stay responsive to ^C
        size_t i = turn % n;
        j2534_ulong cnt = 1;
        j2534_status st = api.PassThruReadMsgs(l.ch[i], m, &cnt, ms);
        if (st == STATUS_NOERROR && cnt == 1)
            return (int)i;
        if (st == STATUS_NOERROR || st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY)
            continue;
        j2534_fail("PassThruReadMsgs", st);
    }
}

static void print_msg(const PASSTHRU_MSG &m, bool ext)
{
    size_t len = m.DataSize - 4;
    print_id(stdout, msg_id(m), ext);
    printf("  [%zu]", len);
    if (len) {
        printf("  ");
        print_bytes(stdout, m.Data + 4, len);
    }
    printf("\n");
}

// Base 0 lets the user write 16 or 0x10, and makes a leading zero octal. errno is cleared first
// since strtol sets it on overflow but leaves it alone on success. The end test refuses an empty
// argument, which would otherwise read as 0.
static long number_arg(char o, const char *s, long min, long max)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || *end || end == s || v < min || v > max)
        usage_error("-%c %s: want a number from %ld to %ld", o, s, min, max);
    return v;
}

static int cmd_isotp(int argc, char **argv)
{
    if (argc < 2 || (strcmp(argv[1], "send") && strcmp(argv[1], "recv")))
        usage_error("isotp: 'send' or 'recv'?");
    bool send = !strcmp(argv[1], "send");
    iso_link l;
    bool have_tx = false;
    long count = 1, timeout = 0;
    int c;
    // After the step argv[0] is "send" or "recv", the place where getopt expects a program name
    // and which it skips. The message below takes the word from there.
    argc--;  // options follow "send" or "recv"
    argv++;
    while ((c = getopt(argc, argv, "t:r:pn:T:h")) != -1) {
        switch (c) {
        case 't': l.tx = id_arg('t', optarg); have_tx = true; break;
        case 'r':
            if (!l.rx.empty())
                usage_error("isotp: one -r");
            l.rx.push_back(id_arg('r', optarg));
            break;
        case 'p': l.pad = true; break;
        case 'n': count = number_arg('n', optarg, 0, LONG_MAX); break;
        case 'T': timeout = number_arg('T', optarg, 0, 86400000); break;
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("isotp: bad option");
        }
    }
    // Both directions need both identifiers: a sender has to receive the flow control that comes
    // from RX, and a receiver has to send its own, for which fc_target falls back on TX.
    if (!have_tx || l.rx.empty())
        usage_error("isotp %s needs -t TX and -r RX", argv[0]);

    if (send) {
        std::vector<uint8_t> data;
        if (optind < argc) {
            data = hex_args(argc, argv, optind);
        } else {
            char buf[4096];
            while (fgets(buf, sizeof buf, stdin))
                if (!parse_hex(buf, &data))
                    usage_error("stdin: not hex bytes");
        }
        iso_open(&l);
        iso_write(l, data.data(), data.size());
        finish(0);
    }
    if (optind != argc)
        usage_error("isotp recv takes no data");
    iso_open(&l);
    static PASSTHRU_MSG m;
    for (long got = 0; count == 0 || got < count; got++) {
        // The deadline starts afresh for every message, so -T bounds the gap between messages and
        // not the whole run: -n 3 -T 500 may take up to about 1.5 s.
        double deadline = timeout ? mono_s() + (double)timeout / 1000 : 1e300;
        if (iso_read(l, &m, deadline) < 0) {
            fprintf(stderr, "passthru: no message from ");
            print_id(stderr, l.rx[0].id, l.rx[0].ext);
            fprintf(stderr, " within %ld ms\n", timeout);
            finish(EXIT_J2534);
        }
        print_msg(m, l.rx[0].ext);
    }
    finish(0);
}

// ---- UDS ---------------------------------------------------------------------------

struct name {
    uint8_t code;
    const char *text;
};

// Keyed by the request's identifier, not the response's, which is higher by 0x40; callers pass the
// first byte of what they sent.
static const name services[] = {
    {0x10, "DiagnosticSessionControl"},  {0x11, "ECUReset"},
    {0x14, "ClearDiagnosticInformation"}, {0x19, "ReadDTCInformation"},
    {0x22, "ReadDataByIdentifier"},      {0x23, "ReadMemoryByAddress"},
    {0x24, "ReadScalingDataByIdentifier"}, {0x27, "SecurityAccess"},
    {0x28, "CommunicationControl"},      {0x29, "Authentication"},
    {0x2A, "ReadDataByPeriodicIdentifier"}, {0x2C, "DynamicallyDefineDataIdentifier"},
    {0x2E, "WriteDataByIdentifier"},     {0x2F, "InputOutputControlByIdentifier"},
    {0x31, "RoutineControl"},            {0x34, "RequestDownload"},
    {0x35, "RequestUpload"},             {0x36, "TransferData"},
    {0x37, "RequestTransferExit"},       {0x38, "RequestFileTransfer"},
    {0x3D, "WriteMemoryByAddress"},      {0x3E, "TesterPresent"},
    {0x83, "AccessTimingParameter"},     {0x84, "SecuredDataTransmission"},
    {0x85, "ControlDTCSetting"},         {0x86, "ResponseOnEvent"},
    {0x87, "LinkControl"},
};

static const name nrcs[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x34, "authenticationRequired"},
    {0x35, "invalidKey"},
    {0x36, "exceedNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceived-ResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttle/PedalTooHigh"},
    {0x8B, "throttle/PedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitch(es)NotClosed"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

// The table's length is part of the template argument, so the tables need no end mark and may grow
// freely. An unknown code gives the caller's own text, so the result can go straight to printf.
template <size_t N>
static const char *lookup(const name (&table)[N], uint8_t code, const char *none)
{
    for (const name &n : table)
        if (n.code == code)
            return n.text;
    return none;
}

enum { UDS_NEGATIVE = 0x7F, UDS_POSITIVE = 0x40, NRC_PENDING = 0x78 };

struct uds_opts {
    iso_link link;
    uint32_t timeout_ms = 5000;  // a whole answer, as P2*: a long one takes its time on a slow bus
    bool bar = false;  // draw the progress bar even when stdout is no terminal
};

// data holds the response as received, from the service byte on, without the CAN identifier. When
// got is true it has at least one byte, because uds_exchange passes over empty messages;
// check_reply relies on that.
struct reply {
    bool got = false;
    std::vector<uint8_t> data;
};

// SIDs whose sub-function carries suppressPosRspMsgIndicationBit
static bool may_suppress(const std::vector<uint8_t> &rq)
{
    static const uint8_t with_subfunction[] = {0x10, 0x11, 0x19, 0x27, 0x28, 0x29, 0x31,
                                               0x3E, 0x83, 0x85, 0x86, 0x87};
    // The top bit alone does not decide it. 3E 80 asks for silence, but 22 F1 90 also has the bit
    // set in its second byte, where it is part of a data identifier, so the service must be in the
    // list too.
    if (rq.size() < 2 || !(rq[1] & 0x80))
        return false;
    return memchr(with_subfunction, rq[0], sizeof with_subfunction) != nullptr;
}

// Sends one request and collects one final answer per responding unit.
static std::vector<reply> uds_exchange(const uds_opts &u, const std::vector<uint8_t> &rq)
{
    const iso_link &l = u.link;
    std::vector<reply> out(l.ch.size());
    iso_write(l, rq.data(), rq.size());
    bool suppressed = may_suppress(rq);
    double wait = suppressed ? 0.2 : u.timeout_ms / 1000.0;  // only a negative answer can come
    double deadline = mono_s() + wait;
    size_t pending = out.size();
    static PASSTHRU_MSG m;
    while (pending) {
        int i = iso_read(l, &m, deadline);
        if (i < 0)
            break;
        const uint8_t *p = m.Data + 4;
        size_t n = m.DataSize - 4;
        // The first final answer of a unit counts, and anything it sends afterwards is dropped.
        // Without this test a second message would lower pending twice for one unit and end the
        // wait for another too early.
        if (n == 0 || out[(size_t)i].got)
            continue;
        // A 7F 22 78 in reply to a 22 request is an interim notice and not an answer, so pending
        // stays as it is. The new deadline runs from this moment and holds for all units still
        // awaited, even where the request's own wait was the short 200 ms one.
        if (n >= 3 && p[0] == UDS_NEGATIVE && p[1] == rq[0] && p[2] == NRC_PENDING) {
            deadline = mono_s() + P2_STAR_MS / 1000.0;  // the unit asks for more time
            continue;
        }
        // For a request 22 this accepts 62 as positive and 7F 22 as negative. A late 7F 10 or 50
        // from an earlier exchange is ignored instead of being taken for this request's result.
        if (p[0] != (uint8_t)(rq[0] + UDS_POSITIVE) && !(n >= 2 && p[0] == UDS_NEGATIVE && p[1] == rq[0]))
            continue;  // not an answer to this request
        out[(size_t)i].got = true;
        out[(size_t)i].data.assign(p, p + n);
        pending--;
    }
    return out;
}

// A negative answer or none: prints why and returns false.
static bool check_reply(const uds_opts &u, size_t i, const reply &r, uint8_t sid)
{
    const canid &rx = u.link.rx[i];
    if (!r.got) {
        fprintf(stderr, "passthru: ");
        print_id(stderr, rx.id, rx.ext);
        fprintf(stderr, ": no response to %s (0x%02X) within %u ms\n",
                lookup(services, sid, "service"), sid, u.timeout_ms);
        return false;
    }
    if (r.data[0] == UDS_NEGATIVE) {
        uint8_t nrc = r.data.size() >= 3 ? r.data[2] : 0;
        print_id(stdout, rx.id, rx.ext);
        printf(": negative response to %s (0x%02X): %s (0x%02X)\n", lookup(services, sid, "service"),
               sid, lookup(nrcs, nrc, "unknown NRC"), nrc);
        return false;
    }
    return true;
}

// Parses uds options into u; returns the index of the first operand.
static int uds_options(int argc, char **argv, uds_opts *u, const char **file, uint32_t *addr)
{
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
        case 'B': u->bar = true; break;
        case 'a': {
            char *end;
            unsigned long v = strtoul(optarg, &end, 16);
            if (*end || end == optarg || v > 0xFFFFFFFFul)
                usage_error("-a %s: want a hex address", optarg);
            *addr = (uint32_t)v;
            break;
        }
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("uds: bad option");
        }
    }
    if (!have_tx)
        u->link.tx = canid{0x7E0, false};
    if (u->link.rx.empty()) {
        // A missing -r is filled in for the 11-bit diagnostic identifiers: 7E1 expects 7E9, and
        // the functional 7DF expects 7E8 alone. For other request identifiers the answer's
        // identifier does not follow from the request, so the user has to name it.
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

// False when nothing follows `from`, so a record without data is shown as an empty byte list and
// not as an empty pair of quotes.
static bool printable(const std::vector<uint8_t> &d, size_t from)
{
    if (from >= d.size())
        return false;
    for (size_t i = from; i < d.size(); i++)
        if (d[i] < 0x20 || d[i] > 0x7E)
            return false;
    return true;
}

// The exit code is 5 as soon as one unit answers negatively, even if others agree, and 1 if none
// answers. A unit that stays silent beside one that answers is reported but leaves the code alone.
// After a suppressed request silence counts as success.
static int uds_raw(uds_opts &u, const std::vector<uint8_t> &rq)
{
    iso_open(&u.link);
    std::vector<reply> rs = uds_exchange(u, rq);
    int answered = 0, code = 0;
    bool suppressed = may_suppress(rq);
    for (size_t i = 0; i < rs.size(); i++) {
        if (!rs[i].got && suppressed)
            continue;  // silence is the answer asked for
        if (!check_reply(u, i, rs[i], rq[0])) {
            if (rs[i].got) {
                answered++;
                code = EXIT_NEGATIVE;
            }
            continue;
        }
        answered++;
        const canid &rx = u.link.rx[i];
        print_id(stdout, rx.id, rx.ext);
        printf("  [%zu]  ", rs[i].data.size());
        print_bytes(stdout, rs[i].data.data(), rs[i].data.size());
        printf("\n");
        print_id(stdout, rx.id, rx.ext);
        printf(": positive response to %s (0x%02X)\n", lookup(services, rq[0], "service"), rq[0]);
    }
    if (!answered && !suppressed)
        finish(EXIT_J2534);
    finish(code);
}

static int uds_read_did(uds_opts &u, int argc, char **argv, int first)
{
    if (first >= argc)
        usage_error("read-did: which DID? e.g. F190");
    // The identifiers follow the service byte, two bytes each, high byte first: F190 and F186 make
    // 22 F1 90 F1 86.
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
    std::vector<reply> rs = uds_exchange(u, rq);
    int code = 0, answered = 0;
    for (size_t i = 0; i < rs.size(); i++) {
        if (rs[i].got)
            answered++;
        if (!check_reply(u, i, rs[i], rq[0])) {
            code = rs[i].got ? EXIT_NEGATIVE : code;
            continue;
        }
        const std::vector<uint8_t> &d = rs[i].data;
        const canid &rx = u.link.rx[i];
        // The response carries no lengths, so with several identifiers there is no telling where
        // one record ends and the next begins. One identifier, echoed as asked, leaves everything
        // from the fourth byte on as its data.
        if (dids.size() != 1 || d.size() < 3 || (uint16_t)(d[1] << 8 | d[2]) != dids[0]) {
            // several DIDs or an odd echo: the whole response as it came
            print_id(stdout, rx.id, rx.ext);
            printf("  [%zu]  ", d.size());
            print_bytes(stdout, d.data(), d.size());
            printf("\n");
            continue;
        }
        print_id(stdout, rx.id, rx.ext);
        printf("  %04X  ", dids[0]);
        if (printable(d, 3)) {
            // The length is given to printf because the bytes are not zero-terminated.
            printf("\"%.*s\"\n", (int)(d.size() - 3), (const char *)d.data() + 3);
        } else {
            printf("[%zu]  ", d.size() - 3);
            print_bytes(stdout, d.data() + 3, d.size() - 3);
            printf("\n");
        }
    }
    if (!answered)
        finish(EXIT_J2534);
    finish(code);
}

// The common CRC-32, one bit at a time from the low end. Subtracting the lowest bit from 0 gives
// all ones or all zeros, so the polynomial is applied exactly when that bit was set. The start
// value and the final inversion are both all ones, hence empty input gives 0.
static uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// uds_download fills this by position, so the order of the fields matters. last_step starts at -1,
// which no tenth of the total can equal, so the first block of a plain-line run is reported.
struct progress {
    bool tty;
    size_t total;
    double t0;
    int last_step = -1;
    double limit;  // payload bytes/s the bus carries at most
};

// Called after each acknowledged block. On a terminal it redraws one line; elsewhere it prints
// when a new tenth is reached, and once more for the final block. The rate is the average since t0
// and not that of the latest block.
static void show_progress(progress *pg, size_t done, bool final)
{
    double dt = mono_s() - pg->t0;
    double rate = dt > 0 ? (double)done / dt : 0;
    int pct = pg->total ? (int)(done * 100 / pg->total) : 100;
    // Rounded by adding a half: 25000 B/s against a limit of 31532 is 79.3 and prints as 79.
    int share = (int)(rate * 100 / pg->limit + 0.5);
    if (pg->tty) {
        struct winsize ws;
        // A terminal of 60 columns or fewer, or one whose size is unknown, is treated as 80 wide.
        // 50 columns go to the figures beside the bar, so the bar has 11 cells at 61 columns, 30
        // at 80 and 50 from 100 on.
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
        fflush(stdout);
        return;
    }
    int step = pct / 10;  // plain lines: one per 10 %
    if (step == pg->last_step && !final)
        return;
    pg->last_step = step;
    printf("download: %3d%%  %zu/%zu bytes  %.0f B/s  %d%% of bus limit\n", pct, done, pg->total,
           rate, share);
}

// For the download, where every step depends on the one before: returns only a positive response
// of at least min_len bytes, service byte included, and otherwise ends the program. Callers may
// therefore index below min_len unchecked. It looks at the first unit alone.
static std::vector<uint8_t> expect(uds_opts &u, const std::vector<uint8_t> &rq, size_t min_len)
{
    std::vector<reply> rs = uds_exchange(u, rq);
    if (!check_reply(u, 0, rs[0], rq[0]))
        finish(rs[0].got ? EXIT_NEGATIVE : EXIT_J2534);
    if (rs[0].data.size() < min_len) {
        fprintf(stderr, "passthru: %s: response too short (%zu bytes)\n",
                lookup(services, rq[0], "service"), rs[0].data.size());
        finish(EXIT_NEGATIVE);
    }
    return rs[0].data;
}

// The image is read and checked in full before the device is opened, so a bad file causes no
// traffic. Then come the programming session, RequestDownload, the blocks and RequestTransferExit,
// in the order UDS requires; expect stops the sequence at the first refusal.
static int uds_download(uds_opts &u, const char *file, uint32_t addr)
{
    if (!file)
        usage_error("download needs --file IMAGE");
    if (u.link.rx.size() != 1)
        usage_error("download talks to one unit: one -r");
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
    bool bad = ferror(f);
    fclose(f);
    if (bad || image.empty() || image.size() > 0xFFFFFFFFu) {
        fprintf(stderr, "passthru: %s: %s\n", file, bad ? "read error" : "empty or too large");
        exit(EXIT_FILE);
    }
    iso_open(&u.link);

    expect(u, {0x10, 0x02}, 2);  // programming session
    uint32_t size = (uint32_t)image.size();
    // 0x00 stands for neither compression nor encryption, and 0x44 announces four bytes each of
    // size and address. The address comes first. The four size bytes are why the image may not
    // exceed 0xFFFFFFFF.
    std::vector<uint8_t> rd{0x34, 0x00, 0x44,
                            (uint8_t)(addr >> 24), (uint8_t)(addr >> 16), (uint8_t)(addr >> 8), (uint8_t)addr,
                            (uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size};
    std::vector<uint8_t> r = expect(u, rd, 2);
    // The high half of the byte says how many length bytes follow. 74 20 0F FF has 2 of them,
    // giving 4095. The check on the response's size must come before the loop that reads them.
    size_t lfi = r[1] >> 4;
    if (lfi < 1 || lfi > 4 || r.size() < 2 + lfi) {
        fprintf(stderr, "passthru: RequestDownload: no maxNumberOfBlockLength in the response\n");
        finish(EXIT_NEGATIVE);
    }
    size_t max_block = 0;
    for (size_t i = 0; i < lfi; i++)
        max_block = max_block << 8 | r[2 + i];
    if (max_block > ISOTP_MAX)
        max_block = ISOTP_MAX;  // what one ISO 15765 message carries
    // Two bytes of every block are overhead, so with less than 3 a block would carry no data and
    // the loop below could not advance.
    if (max_block < 3) {
        fprintf(stderr, "passthru: RequestDownload: block length %zu is too small\n", max_block);
        finish(EXIT_NEGATIVE);
    }
    size_t chunk = max_block - 2;  // SID and blockSequenceCounter count in

    bool ext = u.link.rx[0].ext;
    // At 500000 bit/s, 111 bits a frame and 7 bytes in each make a limit of about 31532 B/s; with
    // 29-bit identifiers it is 131 bits and about 26718 B/s.
    double frame_bits = ext ? FRAME_BITS_11 + 20 : FRAME_BITS_11;  // 18 more id bits, SRR, IDE
    progress pg{u.bar || isatty(STDOUT_FILENO), image.size(), mono_s(), -1,
                opt.baud / frame_bits * CF_PAYLOAD};
    printf("download: %u bytes to 0x%08X in blocks of %zu\n", size, addr, chunk);
    fflush(stdout);
    // The block counter starts at 1, not 0, and wraps in its 8 bits: after block 0xFF comes 0x00.
    // The unit counts the same way, so the type must stay one byte wide.
    uint8_t bsc = 1;
    size_t done = 0;
    std::vector<uint8_t> td;
    while (done < image.size()) {
        // The last block takes what is left. An image of 10000 bytes in blocks of 4093 goes out as
        // 4093, 4093 and 1814.
        size_t take = image.size() - done < chunk ? image.size() - done : chunk;
        td.assign({0x36, bsc});
        td.insert(td.end(), image.begin() + (long)done, image.begin() + (long)(done + take));
        r = expect(u, td, 2);
        // The counter echoed by the unit has to be the one just sent. done moves on after this
        // check, so the progress shows acknowledged bytes.
        if (r[1] != bsc) {
            fprintf(stderr, "passthru: TransferData: the unit acknowledged block %u, not %u\n", r[1], bsc);
            finish(EXIT_NEGATIVE);
        }
        done += take;
        bsc++;
        show_progress(&pg, done, done == image.size());
    }
    // Taken before RequestTransferExit, so that the time a unit spends on finishing does not lower
    // the transfer rate.
    double secs = mono_s() - pg.t0;
    r = expect(u, {0x37}, 1);
    uint32_t mine = crc32(image.data(), image.size());
    double rate = secs > 0 ? image.size() / secs : 0;
    printf("download: %u bytes in %.2f s, %.0f B/s, %.0f%% of the %.0f B/s a %u bit/s bus carries\n",
           size, secs, rate, rate * 100 / pg.limit, pg.limit, opt.baud);
    // The unit's checksum is expected in the four bytes after the service byte, high byte first. A
    // difference ends with exit code 5; a shorter response is accepted, and the image's own value
    // is printed for the user to compare.
    if (r.size() >= 5) {
        uint32_t theirs = (uint32_t)r[1] << 24 | (uint32_t)r[2] << 16 | (uint32_t)r[3] << 8 | r[4];
        printf("CRC-32: image %08X, unit %08X: %s\n", mine, theirs, mine == theirs ? "equal" : "DIFFERENT");
        if (mine != theirs)
            finish(EXIT_NEGATIVE);
    } else {
        printf("CRC-32: image %08X, the unit reported none\n", mine);
    }
    finish(0);
}

// The first operand decides: "read-did", "download", or else the bytes of a raw request. Options
// have been taken out by then, wherever they stood.
static int cmd_uds(int argc, char **argv)
{
    uds_opts u;
    const char *file = nullptr;
    uint32_t addr = 0;
    int first = uds_options(argc, argv, &u, &file, &addr);
    if (first < argc && !strcmp(argv[first], "read-did"))
        return uds_read_did(u, argc, argv, first + 1);
    if (first < argc && !strcmp(argv[first], "download")) {
        if (first + 1 != argc)
            usage_error("download takes --file IMAGE, no operands");
        return uds_download(u, file, addr);
    }
    if (file)
        usage_error("--file belongs to download");
    std::vector<uint8_t> rq = hex_args(argc, argv, first);
    if (rq.empty())
        usage_error("uds: which request? e.g. passthru uds 22 F1 90");
    return uds_raw(u, rq);
}

// ---- main ---------------------------------------------------------------------------

int main(int argc, char **argv)
{
    // Line buffering also when stdout is a pipe or file, so a reader of dump or recv gets each
    // line as it is printed and not in blocks.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static const struct option longopts[] = {
        {"lib", required_argument, nullptr, 'L'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // The leading '+' stops getopt at the first word that is not an option, the command. Without
    // it the command's own options would be taken here and refused as unknown.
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
        // 0 and not 1: it makes glibc's getopt start from scratch, which is needed because the
        // option string changes and the '+' mode of the first scan must not carry over. The
        // command's name becomes argv[0] of its own argument list.
        optind = 0;  // each command parses its own options, in any order
        return k.run(argc - first, argv + first);
    }
    usage_error("unknown command '%s'", cmd);
}
