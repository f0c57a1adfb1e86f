// One Windows process (session.h): each request made in the library, from the worker
// thread dispatch gives it, with the receive queues and periodic messages beside them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"
#include "helper.h"
#include "periodic.h"
#include "rxqueue.h"
#include "session.h"

namespace {

// The helper's own texts, for what it serves itself.
const char T_CHANNEL[] = "Канал J2534 не открыт.";
const char T_NULL_PERIODIC[] = "Пустое периодическое сообщение.";
const char T_MALFORMED[] = "Мост J2534 получил искажённый запрос.";

// What one call gives back: the answer's head fields, its text, what follows the text.
struct reply {
    int32_t status = STATUS_NOERROR;
    uint32_t flags = 0, r0 = 0;
    std::string text;
    std::vector<unsigned char> payload;

    j2534_status own(j2534_status st, const char *t)
    {
        text = t;
        flags |= TB_TEXT_SET;
        return status = st;
    }
    void put(const void *p, size_t n)
    {
        const unsigned char *b = (const unsigned char *)p;
        payload.insert(payload.end(), b, b + n);
    }
    void put_msg(const PASSTHRU_MSG &m)
    {
        size_t at = payload.size();
        payload.resize(at + tb_msg_size(&m));
        tb_put_msg(payload.data() + at, &m);
    }
};

struct session {
    library lib;
    rx_queues *rx = nullptr;
    periodics *per = nullptr;
    std::mutex mx;                                        // guards channels
    std::mutex link_mx;                                   // Connect, Disconnect, Close in turn
    std::vector<std::pair<uint32_t, uint32_t>> channels;  // channel ID, protocol

    bool protocol_of(uint32_t ch, uint32_t *proto)
    {
        std::lock_guard<std::mutex> g(mx);
        for (auto &c : channels)
            if (c.first == ch) {
                *proto = c.second;
                return true;
            }
        return false;
    }

    // After a call made in the library from this thread: its text goes with a failure.
    j2534_status library_said(reply &r, j2534_status st, bool always = false)
    {
        r.status = st;
        if (st != STATUS_NOERROR || always) {
            char t[TB_TEXT] = "";
            lib.PassThruGetLastError(t);
            t[TB_TEXT - 1] = 0;
            r.text = t;
            r.flags |= TB_TEXT_SET;
        }
        return st;
    }

    void all_channels_gone()
    {
        per->drop(0, true);
        rx->stopping(0, true);
        rx->finish();
        std::lock_guard<std::mutex> g(mx);
        channels.clear();
    }

    void open(const tb_req &q, const unsigned char *body, size_t len, reply &r)
    {
        bool no_name = q.nulls & TB_NULL_NAME;
        if (!no_name && (len == 0 || len > TB_NAME || !memchr(body, 0, len)))
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        j2534_ulong dev = 0;
        std::lock_guard<std::mutex> g(link_mx);
        j2534_status st = lib.PassThruOpen(no_name ? nullptr : (const char *)body,
                                           (q.nulls & TB_NULL_ID) ? nullptr : &dev);
        library_said(r, st, true);
        if (st == STATUS_NOERROR)
            all_channels_gone();
        r.r0 = dev;
    }

    void close(const tb_req &q, reply &r)
    {
        std::lock_guard<std::mutex> g(link_mx);
        per->drop(0, true);  // they would go with the device anyway
        if (library_said(r, lib.PassThruClose(q.a[0])) == STATUS_NOERROR)
            all_channels_gone();
    }

    void connect(const tb_req &q, reply &r)
    {
        j2534_ulong ch = 0;
        std::lock_guard<std::mutex> g(link_mx);
        j2534_status st = lib.PassThruConnect(q.a[0], q.a[1], q.a[2], q.a[3], (q.nulls & TB_NULL_ID) ? nullptr : &ch);
        if (library_said(r, st) == STATUS_NOERROR && !(q.nulls & TB_NULL_ID)) {
            {
                std::lock_guard<std::mutex> c(mx);
                channels.push_back({ch, q.a[1]});
            }
            rx->start(ch);
        }
        r.r0 = ch;
    }

    void disconnect(const tb_req &q, reply &r)
    {
        uint32_t ch = q.a[0], proto;
        std::lock_guard<std::mutex> g(link_mx);
        if (protocol_of(ch, &proto)) {
            per->drop(ch, false);
            rx->stopping(ch, false);
        }
        if (library_said(r, lib.PassThruDisconnect(ch)) != STATUS_NOERROR)
            return;
        rx->finish();
        std::lock_guard<std::mutex> c(mx);
        for (size_t i = 0; i < channels.size(); i++)
            if (channels[i].first == ch)
                channels.erase(channels.begin() + (long)i--);
    }

    void read(const tb_req &q, reply &r)
    {
        uint32_t ch = q.a[0], proto, want = q.a[1] ? q.a[1] : 1;
        if (want > TB_BATCH)
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        if ((q.nulls & (TB_NULL_MSGS | TB_NULL_COUNT)) || !protocol_of(ch, &proto)) {
            // the library's own answer to NULL, or to a channel it does not have
            PASSTHRU_MSG m;
            j2534_ulong k = 0;
            library_said(r, lib.PassThruReadMsgs(ch, (q.nulls & TB_NULL_MSGS) ? nullptr : &m,
                                                 (q.nulls & TB_NULL_COUNT) ? nullptr : &k, 0));
            return;
        }
        std::vector<PASSTHRU_MSG> msgs(want);
        uint32_t got = 0;
        r.status = rx->take(ch, msgs.data(), want, q.a[2], &got, r.text);
        if (r.status != STATUS_NOERROR)
            r.flags |= TB_TEXT_SET;
        if (r.status == ERR_INVALID_CHANNEL_ID)
            return;
        r.flags |= TB_COUNT_SET;
        r.r0 = got;
        for (uint32_t i = 0; i < got; i++)
            r.put_msg(msgs[i]);
    }

    void write(const tb_req &q, const unsigned char *body, size_t len, reply &r)
    {
        uint32_t n = q.a[1];
        bool no_msgs = q.nulls & TB_NULL_MSGS, no_count = q.nulls & TB_NULL_COUNT;
        if (n > TB_BATCH || (no_msgs && len != 0))
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        std::vector<PASSTHRU_MSG> msgs(no_msgs ? 0 : n ? n : 1);
        if (!no_msgs && tb_get_msgs(body, body + len, msgs.data(), n) != 0)
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        j2534_ulong k = n;
        j2534_status st = lib.PassThruWriteMsgs(q.a[0], no_msgs ? nullptr : msgs.data(), no_count ? nullptr : &k, q.a[2]);
        library_said(r, st);
        if (!no_msgs && !no_count && st != ERR_INVALID_CHANNEL_ID && st != ERR_NULL_PARAMETER) {
            r.r0 = k;
            r.flags |= TB_COUNT_SET;
        }
    }

    void start_periodic(const tb_req &q, const unsigned char *body, size_t len, reply &r)
    {
        uint32_t proto;
        PASSTHRU_MSG m;
        if (!protocol_of(q.a[0], &proto))
            return (void)r.own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
        if (q.nulls & (TB_NULL_MSGS | TB_NULL_ID))
            return (void)r.own(ERR_NULL_PARAMETER, T_NULL_PERIODIC);
        if (tb_get_msgs(body, body + len, &m, 1) != 0)
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        r.status = per->start(q.a[0], proto, m, q.a[1], &r.r0, r.text);
        if (r.status != STATUS_NOERROR)
            r.flags |= TB_TEXT_SET;
    }

    void stop_periodic(const tb_req &q, reply &r)
    {
        uint32_t proto;
        if (!protocol_of(q.a[0], &proto))
            return (void)r.own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
        r.status = per->stop(q.a[0], q.a[1], r.text);
        if (r.status != STATUS_NOERROR)
            r.flags |= TB_TEXT_SET;
    }

    void start_filter(const tb_req &q, const unsigned char *body, size_t len, reply &r)
    {
        static const uint32_t bit[3] = {TB_NULL_MASK, TB_NULL_PATTERN, TB_NULL_FLOW};
        PASSTHRU_MSG m[3];
        const PASSTHRU_MSG *p[3] = {};
        const unsigned char *at = body, *end = body + len;
        for (int i = 0; i < 3; i++) {
            if (q.nulls & bit[i])
                continue;
            if (tb_get_msg(&at, end, &m[i]) != 0)
                return (void)r.own(ERR_FAILED, T_MALFORMED);
            p[i] = &m[i];
        }
        if (at != end)
            return (void)r.own(ERR_FAILED, T_MALFORMED);
        j2534_ulong id = 0;
        library_said(r, lib.PassThruStartMsgFilter(q.a[0], q.a[1], p[0], p[1], p[2],
                                                   (q.nulls & TB_NULL_ID) ? nullptr : &id));
        r.r0 = id;
    }

    void read_version(const tb_req &q, reply &r)
    {
        char v[3][TB_TEXT] = {};
        library_said(r, lib.PassThruReadVersion(q.a[0], (q.nulls & TB_NULL_FIRMWARE) ? nullptr : v[0],
                                                (q.nulls & TB_NULL_DLL) ? nullptr : v[1],
                                                (q.nulls & TB_NULL_API) ? nullptr : v[2]));
        if (r.status == STATUS_NOERROR)
            for (auto &t : v) {
                t[TB_VERSION_TEXT - 1] = 0;
                r.put(t, strlen(t) + 1);
            }
    }

    void ioctl(const tb_req &q, const unsigned char *body, size_t len, reply &r)
    {
        uint32_t ch = q.a[0], id = q.a[1], proto;
        if (id == CLEAR_PERIODIC_MSGS) {  // periodic messages live here, not in the library
            if (!protocol_of(ch, &proto))
                return (void)r.own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
            per->drop(ch, false);
            return;
        }
        if (id == GET_CONFIG || id == SET_CONFIG) {
            // nothing is allocated for a NULL list, and no more than the request carries
            bool no_list = q.nulls & TB_NULL_INPUT, no_entries = q.nulls & TB_NULL_LIST;
            uint32_t n = q.a[2];
            if ((no_list || no_entries) ? len != 0 : !tb_list_fits(n, len))
                return (void)r.own(ERR_FAILED, T_MALFORMED);
            std::vector<SCONFIG> entries(no_list || no_entries ? 0 : n);
            if (!entries.empty())
                memcpy(entries.data(), body, len);
            SCONFIG_LIST list = {n, entries.empty() ? nullptr : entries.data()};
            if (!no_list && !no_entries && n == 0)
                list.ConfigPtr = (SCONFIG *)body;  // present, and never read for 0 entries
            SCONFIG_LIST *lp = no_list ? nullptr : &list;
            // The application gave its list at pInput; the library reads GET_CONFIG's at pOutput.
            library_said(r, id == GET_CONFIG ? lib.PassThruIoctl(ch, id, nullptr, lp)
                                             : lib.PassThruIoctl(ch, id, lp, nullptr));
            if (id == GET_CONFIG && !entries.empty())
                r.put(entries.data(), entries.size() * sizeof(SCONFIG));
            return;
        }
        // Other IDs: an output value where there is one; every other pointer the library
        // ignores, so a zeroed stand-in is enough.
        unsigned char stand_in[TB_MSG_MAX] = {};
        j2534_ulong value = 0;
        void *in = (q.nulls & TB_NULL_INPUT) ? nullptr : stand_in;
        void *out = (q.nulls & TB_NULL_OUTPUT) ? nullptr
                    : (id == READ_VBATT || id == READ_PROG_VOLTAGE) ? (void *)&value : stand_in;
        library_said(r, lib.PassThruIoctl(ch, id, in, out));
        if (r.status == STATUS_NOERROR && id == CLEAR_RX_BUFFER)
            rx->clear(ch);
        if (r.status == STATUS_NOERROR && out == &value) {
            r.r0 = value;
            r.flags |= TB_VALUE_SET;
        }
    }

    void handle(const tb_req &q, const unsigned char *body, size_t len, std::vector<unsigned char> &out)
    {
        reply r;
        switch (q.op) {
        case TB_OPEN: open(q, body, len, r); break;
        case TB_CLOSE: close(q, r); break;
        case TB_CONNECT: connect(q, r); break;
        case TB_DISCONNECT: disconnect(q, r); break;
        case TB_READ: read(q, r); break;
        case TB_WRITE: write(q, body, len, r); break;
        case TB_START_PERIODIC: start_periodic(q, body, len, r); break;
        case TB_STOP_PERIODIC: stop_periodic(q, r); break;
        case TB_START_FILTER: start_filter(q, body, len, r); break;
        case TB_STOP_FILTER: library_said(r, lib.PassThruStopMsgFilter(q.a[0], q.a[1])); break;
        case TB_READ_VERSION: read_version(q, r); break;
        case TB_IOCTL: ioctl(q, body, len, r); break;
        default: r.own(ERR_FAILED, T_MALFORMED);
        }
        if (r.text.size() >= TB_TEXT)
            r.text.resize(TB_TEXT - 1);
        tb_rsp h = {0, q.tag, r.status, r.flags, r.r0, 0};
        if (r.flags & TB_TEXT_SET)
            h.text = (uint32_t)r.text.size();
        h.size = (uint32_t)(sizeof h + h.text + r.payload.size());
        out.resize(h.size);
        memcpy(out.data(), &h, sizeof h);
        if (h.text)
            memcpy(out.data() + sizeof h, r.text.data(), h.text);
        if (!r.payload.empty())
            memcpy(out.data() + sizeof h + h.text, r.payload.data(), r.payload.size());
    }
};

int resolve(library &lib)
{
    std::string loaded, why;
    switch (j2534_load(opt.library.c_str(), &lib, &loaded, &why)) {
    case J2534_LOADED:
        return 0;
    case J2534_NO_LIBRARY:
        fprintf(stderr, "talvo-wine-helper: %s\n", why.c_str());
        return -1;
    default:
        fprintf(stderr, "talvo-wine-helper: %s has no %s\n", loaded.c_str(), why.c_str());
        return -1;
    }
}

}  // namespace

// The child for one connection, proven by the listener's hello.
void serve(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session s;
    if (resolve(s.lib) != 0)
        _exit(1);
    say("serving a Windows process");
    // Never destroyed: at the end, calls may still be in the library; the process ends instead.
    s.rx = new rx_queues(s.lib);
    s.per = new periodics(s.lib);
    dispatch(fd, [&s](const tb_req &rq, const unsigned char *body, size_t len, std::vector<unsigned char> &out) {
        s.handle(rq, body, len, out);
    });
    say("the Windows process went away");
    _exit(0);
}
