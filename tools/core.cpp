/*
 * Converts between text, CAN frames and J2534 records, and opens the two ISO-TP peers: a J2534
 * library and a kernel socket. The text parsers rest on hexval(), and records store their
 * identifier through put_be() and read it back through get_be(), so byte order is decided in one
 * place. The parsers report bad input by returning false; the two functions that open something
 * also say which step failed. Nothing is kept between calls, so whatever is opened belongs to the
 * caller.
 */
#include "core.h"
#include "hex.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef SOL_CAN_ISOTP
#define SOL_CAN_ISOTP (SOL_CAN_BASE + CAN_ISOTP)
#endif

// ---- Hex ---------------------------------------------------------------------

int hexval(char c)
{
    return hex_digit((unsigned char)c);
}

bool parse_hex(const char *s, std::vector<uint8_t> *out)
{
    // The high digit waiting for its partner, or -1 between bytes. "F1" holds 15, then appends 15
    // << 4 | 1 = 0xF1.
    int hi = -1;
    for (; *s; s++) {
        if (*s == ' ' || *s == '.' || *s == '\n' || *s == '\t' || *s == '\r') {
            // A separator may not split a byte: "2 2F" is refused, not read as 22.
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

std::string hex_string(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits a byte and n - 1 spaces make 3n - 1 characters, so the string never grows in the
    // loop.
    s.reserve(n * 3);
    for (size_t i = 0; i < n; i++) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

uint32_t get_be(const uint8_t *p, size_t n)
{
    // 07 E8 gives 0x07, then 0x07E8. No bytes give 0; beyond four, the first ones would be shifted
    // out.
    uint32_t v = 0;
    while (n--)
        v = v << 8 | *p++;
    return v;
}

void put_be(uint8_t *p, size_t n, uint32_t v)
{
    // Fills from the end: n is already decremented in the body, so 0x7E8 in four bytes writes E8
    // to p[3], 07 to p[2], then zeros.
    while (n--) {
        p[n] = (uint8_t)v;
        v >>= 8;
    }
}

double mono_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// ---- CAN identifiers and frames --------------------------------------------

bool parse_canid(const char *s, size_t len, canid *out)
{
    // Eight digits just fill 32 bits, so the shift below cannot lose any.
    if (len == 0 || len > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        int d = hexval(s[i]);
        if (d < 0)
            return false;
        v = v << 4 | (uint32_t)d;
    }
    if (v > CAN_EFF_MASK)
        return false;
    out->id = v;
    // Length counts as well as value: "7E0" is an 11-bit identifier, "000007E0" a 29-bit one.
    out->ext = len == 8 || v > CAN_SFF_MASK;
    return true;
}

bool parse_canframe(const char *s, can_frame *f)
{
    const char *hash = strchr(s, '#');
    canid c;
    // The null test must come first, since the subtractions need a valid `hash`.
    if (!hash || (hash - s != 3 && hash - s != 8) || !parse_canid(s, (size_t)(hash - s), &c))
        return false;
    memset(f, 0, sizeof *f);
    f->can_id = c.ext ? c.id | CAN_EFF_FLAG : c.id;
    // Tested before the hex parser, which would refuse the R. can_dlc stays 0 from the memset.
    if ((hash[1] == 'R' || hash[1] == 'r') && hash[2] == 0) {
        f->can_id |= CAN_RTR_FLAG;
        return true;
    }
    std::vector<uint8_t> data;
    // Nothing after the '#' passes as well: "123#" is a data frame of length 0.
    if (!parse_hex(hash + 1, &data) || data.size() > CAN_MAX_DLEN)
        return false;
    f->can_dlc = (uint8_t)data.size();
    if (!data.empty())
        memcpy(f->data, data.data(), data.size());
    return true;
}

std::string sprint_canframe(const can_frame &f)
{
    // The longest text is 8 digits, '#', 16 data digits and the terminator: 26 bytes.
    char b[32];
    int n = (f.can_id & CAN_EFF_FLAG) ? snprintf(b, sizeof b, "%08X#", f.can_id & CAN_EFF_MASK)
                                      : snprintf(b, sizeof b, "%03X#", f.can_id & CAN_SFF_MASK);
    if (f.can_id & CAN_RTR_FLAG)
        return std::string(b, (size_t)n) + "R";
    // can_dlc can hold more than 8, so the second test keeps the reads inside f.data.
    for (int i = 0; i < f.can_dlc && i < CAN_MAX_DLEN; i++)
        n += snprintf(b + n, sizeof b - (size_t)n, "%02X", f.data[i]);
    return std::string(b, (size_t)n);
}

// ---- J2534 records -----------------------------------------------------------

uint32_t msg_id(const PASSTHRU_MSG &m) { return get_be(m.Data, 4); }

PASSTHRU_MSG make_msg(uint32_t protocol, uint32_t id, const uint8_t *p, size_t n, uint32_t tx_flags)
{
    PASSTHRU_MSG m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = tx_flags;
    put_be(m.Data, 4, id);
    size_t room = sizeof m.Data - 4;
    if (n)  // an empty payload may come as a null pointer, which memcpy must not get
        memcpy(m.Data + 4, p, n < room ? n : room);
    m.DataSize = (j2534_ulong)(4 + n);
    return m;
}

PASSTHRU_MSG frame_to_msg(const can_frame &f)
{
    bool ext = f.can_id & CAN_EFF_FLAG;
    // The mask strips the flag bits that share can_id with the identifier.
    uint32_t id = f.can_id & (ext ? CAN_EFF_MASK : CAN_SFF_MASK);
    if (f.can_id & CAN_RTR_FLAG)
        id |= CAN_RTR_FLAG;
    uint8_t n = f.can_dlc < CAN_MAX_DLEN ? f.can_dlc : CAN_MAX_DLEN;
    return make_msg(CAN, id, f.data, n, ext ? CAN_29BIT_ID : 0);
}

can_frame msg_to_frame(const PASSTHRU_MSG &m)
{
    can_frame f;
    memset(&f, 0, sizeof f);
    uint32_t id = msg_id(m);
    f.can_id = (m.TxFlags & CAN_29BIT_ID) || id > CAN_SFF_MASK ? id | CAN_EFF_FLAG : id;
    // DataSize is unsigned: without the test, a record shorter than its identifier would wrap to a
    // huge length. It becomes an empty frame instead.
    size_t n = m.DataSize >= 4 ? m.DataSize - 4 : 0;
    f.can_dlc = (uint8_t)(n < CAN_MAX_DLEN ? n : CAN_MAX_DLEN);
    memcpy(f.data, m.Data + 4, f.can_dlc);
    return f;
}

// ---- A J2534 library, loaded with dlopen -------------------------------------

j2534_load_result j2534_load(const char *path, j2534_api *api, std::string *loaded, std::string *why)
{
    // RTLD_NOW makes unresolved symbols fail here, not at the first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char *e = dlerror();
        *why = e ? e : "unknown error";
        *loaded = path;
        return J2534_NO_LIBRARY;
    }
    // Stored before the lookups, so the caller can dlclose() it after J2534_NO_FUNCTION too.
    api->handle = h;
    struct link_map *lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name)
        *loaded = lm->l_name;
    else
        *loaded = path;
// Expands to one lookup per listed function. The first missing name returns at once, leaving the
// later pointers in `api` unset. memcpy moves the address because C++ does not guarantee a cast
// from void * to a function pointer.
#define X(fn, args)                               \
    {                                             \
        void *s = dlsym(h, #fn);                  \
        if (!s) {                                 \
            *why = #fn;                           \
            return J2534_NO_FUNCTION;             \
        }                                         \
        memcpy(&api->fn, &s, sizeof s);           \
    }
    J2534_FUNCTIONS(X)
#undef X
    return J2534_LOADED;
}

const char *j2534_status_name(j2534_status st)
{
    // The position is the status value, from 0 for STATUS_NOERROR to 26 for ERR_INVALID_DEVICE_ID,
    // so the order must not change.
    static const char *const names[] = {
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
    if (st >= 0 && (size_t)st < sizeof names / sizeof *names)
        return names[st];
    return "unknown status";
}

// ---- The kernel's ISO-TP -----------------------------------------------------

int kernel_isotp_socket(const char *ifname, canid_t rx_id, canid_t tx_id, const isotp_setup &o, const char **step)
{
    const char *failed = nullptr;
    int s = socket(PF_CAN, SOCK_DGRAM | (o.nonblock ? SOCK_NONBLOCK : 0), CAN_ISOTP);
    if (s < 0) {
        if (step)
            *step = "socket(CAN_ISOTP)";
        return -1;
    }
    can_isotp_options opts;
    memset(&opts, 0, sizeof opts);
    opts.flags = o.flags;
    opts.txpad_content = o.txpad;
    opts.rxpad_content = o.rxpad;
    opts.frame_txtime = o.frame_txtime;
    can_isotp_fc_options fc;
    memset(&fc, 0, sizeof fc);
    fc.bs = o.bs;
    fc.stmin = o.stmin;
    sockaddr_can a;
    memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    // 0 when there is no such interface; checked before bind so that `step` names the lookup.
    a.can_ifindex = (int)if_nametoindex(ifname);
    a.can_addr.tp.rx_id = rx_id;
    a.can_addr.tp.tx_id = tx_id;
    // Both options must be set before bind, as the kernel refuses them on a bound ISO-TP socket.
    if (setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &opts, sizeof opts) < 0 ||
        setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &fc, sizeof fc) < 0)
        failed = "setsockopt(SOL_CAN_ISOTP)";
    else if (!a.can_ifindex)
        failed = "if_nametoindex";
    else if (bind(s, (sockaddr *)&a, sizeof a) < 0)
        failed = "bind";
    if (!failed)
        return s;
    // close() may overwrite errno, which the caller reads to learn why the step failed.
    int e = errno;
    close(s);
    errno = e;
    if (step)
        *step = failed;
    return -1;
}
