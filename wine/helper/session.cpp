// One Windows process (session.h): the calls in the library, and the periodic messages of
// J2534-1 04.04, which the library does not have, between calls and between the slices of a
// read.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper.h"
#include "session.h"

namespace {


// The helper's own texts, for what it serves itself.
const char T_CHANNEL[] = "Канал J2534 не открыт.";
const char T_NULL_PERIODIC[] = "Пустое периодическое сообщение.";
const char T_INTERVAL[] = "Период сообщения берётся от 5 до 65535 мс.";
const char T_PROTOCOL[] = "Протокол периодического сообщения не совпал с каналом.";
const char T_SINGLE_FRAME[] = "Периодическое сообщение ISO 15765 должно уместиться в один кадр.";
const char T_CAN_FRAME[] = "Периодическое сообщение CAN должно уместиться в один кадр.";
const char T_TOO_MANY[] = "На канале уже десять периодических сообщений.";
const char T_MSG_ID[] = "Такого периодического сообщения нет.";
const char T_MALFORMED[] = "Мост J2534 получил искажённый запрос.";

struct periodic {
    uint32_t channel, id, interval;
    PASSTHRU_MSG msg;
    uint64_t due;
};

struct session {
    int fd;
    library lib;
    std::vector<periodic> periodics;
    std::vector<std::pair<uint32_t, uint32_t>> channels;  // channel ID, protocol
    std::string text;                                      // what PassThruGetLastError gives
    std::vector<unsigned char> in, out;
    std::vector<PASSTHRU_MSG> msgs;

    const uint32_t *protocol_of(uint32_t ch) const
    {
        for (auto &c : channels)
            if (c.first == ch)
                return &c.second;
        return nullptr;
    }

    void drop_periodics(bool all, uint32_t ch)
    {
        for (size_t i = periodics.size(); i-- > 0;)
            if (all || periodics[i].channel == ch)
                periodics.erase(periodics.begin() + (long)i);
    }

    // After a call made for the application: the library's text is what it reports next.
    // Periodic transmissions in between do not touch this copy.
    void take_text(j2534_status st, uint32_t op)
    {
        if (st != STATUS_NOERROR || op == TB_OPEN || op == TB_READ) {
            char t[TB_TEXT] = "";
            lib.PassThruGetLastError(t);
            t[TB_TEXT - 1] = 0;
            text = t;
        }
    }

    j2534_status own(j2534_status st, const char *t)
    {
        text = t;
        return st;
    }

    // Sends every periodic message that is due; gives the ms to the next one.
    uint32_t serve_periodics()
    {
        uint64_t now = now_ms(), next = UINT64_MAX;
        for (auto &p : periodics) {
            if (p.due <= now) {
                j2534_ulong one = 1;
                lib.PassThruWriteMsgs(p.channel, &p.msg, &one, 0);  // a failure waits for the next turn
                p.due += p.interval;
                if (p.due <= now)  // late by a whole interval or more: keep the rhythm, skip
                    p.due = now + p.interval - (now - p.due) % p.interval;
            }
            if (p.due < next)
                next = p.due;
        }
        if (next == UINT64_MAX)
            return UINT32_MAX;
        now = now_ms();
        return next <= now ? 0 : (uint32_t)(next - now);
    }

    bool get_msg(const unsigned char *&p, const unsigned char *end, PASSTHRU_MSG &m)
    {
        if (end - p < (ptrdiff_t)TB_MSG_HEAD)
            return false;
        memcpy(&m, p, TB_MSG_HEAD);
        uint32_t n = m.DataSize > TB_MSG_DATA ? TB_MSG_DATA : m.DataSize;
        if (end - p < (ptrdiff_t)(TB_MSG_HEAD + n))
            return false;
        memcpy(m.Data, p + TB_MSG_HEAD, n);
        p += TB_MSG_HEAD + n;
        return true;
    }

    void put_msg(const PASSTHRU_MSG &m)
    {
        uint32_t n = m.DataSize > TB_MSG_DATA ? TB_MSG_DATA : m.DataSize;
        const unsigned char *b = (const unsigned char *)&m;
        out.insert(out.end(), b, b + TB_MSG_HEAD);
        out.insert(out.end(), m.Data, m.Data + n);
    }

    void put_text(const char *t)
    {
        out.insert(out.end(), t, t + strlen(t) + 1);
    }

    j2534_status start_periodic(const tb_req &q, const unsigned char *body, const unsigned char *end,
                                uint32_t &id)
    {
        const uint32_t *proto = protocol_of(q.a[0]);
        PASSTHRU_MSG m;
        if (!proto)
            return own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
        if (q.a[TB_NULLS] & (TB_NULL(0) | TB_NULL(1)))
            return own(ERR_NULL_PARAMETER, T_NULL_PERIODIC);
        if (!get_msg(body, end, m))
            return own(ERR_FAILED, T_MALFORMED);
        if (q.a[1] < 5 || q.a[1] > 65535)
            return own(ERR_INVALID_TIME_INTERVAL, T_INTERVAL);
        if (m.ProtocolID != *proto)
            return own(ERR_MSG_PROTOCOL_ID, T_PROTOCOL);
        // four identifier bytes, then what one frame carries: 7 in an ISO 15765 single frame
        if (*proto == ISO15765 && (m.DataSize < 4 || m.DataSize > 4 + 7))
            return own(ERR_INVALID_MSG, T_SINGLE_FRAME);
        if (*proto == CAN && (m.DataSize < 4 || m.DataSize > 4 + 8))
            return own(ERR_INVALID_MSG, T_CAN_FRAME);
        unsigned used = 0;
        bool taken[TB_MAX_PERIODIC + 1] = {};
        for (auto &p : periodics)
            if (p.channel == q.a[0]) {
                used++;
                taken[p.id] = true;
            }
        if (used >= TB_MAX_PERIODIC)
            return own(ERR_EXCEEDED_LIMIT, T_TOO_MANY);
        // the first one goes out now, so the library judges the message itself
        j2534_ulong one = 1;
        j2534_status st = lib.PassThruWriteMsgs(q.a[0], &m, &one, 0);
        if (st != STATUS_NOERROR) {
            take_text(st, TB_WRITE);
            return st;
        }
        for (id = 1; taken[id]; id++) {
        }
        periodics.push_back({q.a[0], id, q.a[1], m, now_ms() + q.a[1]});
        return STATUS_NOERROR;
    }

    j2534_status stop_periodic(uint32_t ch, uint32_t id)
    {
        if (!protocol_of(ch))
            return own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
        for (size_t i = 0; i < periodics.size(); i++)
            if (periodics[i].channel == ch && periodics[i].id == id) {
                periodics.erase(periodics.begin() + (long)i);
                return STATUS_NOERROR;
            }
        return own(ERR_INVALID_MSG_ID, T_MSG_ID);
    }

    static int32_t read_some(void *ctx, uint32_t index, uint32_t *n, uint32_t timeout)
    {
        auto *s = (session *)ctx;
        j2534_ulong k = *n;
        j2534_status st = s->lib.PassThruReadMsgs(s->reading, s->msgs.data() + index, &k, timeout);
        // the library writes the count once its argument checks pass
        *n = (st == ERR_INVALID_CHANNEL_ID || st == ERR_NULL_PARAMETER) ? TB_NOT_COUNTED : k;
        return st;
    }

    static uint32_t slice(void *ctx) { return ((session *)ctx)->serve_periodics(); }

    uint32_t reading = 0;

    // The answer to one request, in `out` (head included).
    void handle(const tb_req &q, const unsigned char *body, const unsigned char *end)
    {
        tb_rsp r = {0, 0, {0, 0}};
        uint32_t nulls = q.a[TB_NULLS];
        out.assign(sizeof r, 0);
        j2534_status st = STATUS_NOERROR;
        switch (q.op) {
        case TB_OPEN: {
            std::string name((const char *)body, (size_t)(end - body));
            name = name.c_str();
            j2534_ulong dev = 0;
            st = lib.PassThruOpen((nulls & TB_NULL(0)) ? nullptr : name.c_str(), (nulls & TB_NULL(1)) ? nullptr : &dev);
            take_text(st, q.op);
            if (st == STATUS_NOERROR) {
                channels.clear();
                drop_periodics(true, 0);
            }
            r.r[0] = dev;
            break;
        }
        case TB_CLOSE:
            st = lib.PassThruClose(q.a[0]);
            take_text(st, q.op);
            if (st == STATUS_NOERROR) {
                channels.clear();
                drop_periodics(true, 0);
            }
            break;
        case TB_CONNECT: {
            j2534_ulong ch = 0;
            st = lib.PassThruConnect(q.a[0], q.a[1], q.a[2], q.a[3], (nulls & TB_NULL(0)) ? nullptr : &ch);
            take_text(st, q.op);
            if (st == STATUS_NOERROR)
                channels.push_back({ch, q.a[1]});
            r.r[0] = ch;
            break;
        }
        case TB_DISCONNECT:
            st = lib.PassThruDisconnect(q.a[0]);
            take_text(st, q.op);
            if (st == STATUS_NOERROR) {
                drop_periodics(false, q.a[0]);
                for (size_t i = 0; i < channels.size(); i++)
                    if (channels[i].first == q.a[0])
                        channels.erase(channels.begin() + (long)i--);
            }
            break;
        case TB_READ: {
            uint32_t want = q.a[1] > TB_BATCH ? TB_BATCH : q.a[1], got = TB_NOT_COUNTED;
            if (nulls & (TB_NULL(0) | TB_NULL(1))) {  // the library's own answer to NULL
                j2534_ulong k = want;
                st = lib.PassThruReadMsgs(q.a[0], (nulls & TB_NULL(0)) ? nullptr : msgs.data(),
                              (nulls & TB_NULL(1)) ? nullptr : &k, q.a[2]);
            } else {
                reading = q.a[0];
                tb_reader rd = {this, read_some, slice, now_ms, 0};
                st = tb_sliced_read(&rd, want, q.a[2], &got);
            }
            take_text(st, q.op);
            if (got != TB_NOT_COUNTED) {
                r.r[0] = got;
                r.r[1] = TB_COUNT_SET;
                for (uint32_t i = 0; i < got; i++)
                    put_msg(msgs[i]);
            }
            break;
        }
        case TB_WRITE: {
            uint32_t n = q.a[1] > TB_BATCH ? TB_BATCH : q.a[1];
            for (uint32_t i = 0; i < n; i++)
                if (!get_msg(body, end, msgs[i])) {
                    st = own(ERR_FAILED, T_MALFORMED);
                    goto done;
                }
            j2534_ulong k = n;
            st = lib.PassThruWriteMsgs(q.a[0], (nulls & TB_NULL(0)) ? nullptr : msgs.data(),
                           (nulls & TB_NULL(1)) ? nullptr : &k, q.a[2]);
            take_text(st, q.op);
            if (!(nulls & (TB_NULL(0) | TB_NULL(1))) && st != ERR_INVALID_CHANNEL_ID &&
                st != ERR_NULL_PARAMETER) {
                r.r[0] = k;
                r.r[1] = TB_COUNT_SET;
            }
            break;
        }
        case TB_START_PERIODIC:
            st = start_periodic(q, body, end, r.r[0]);
            break;
        case TB_STOP_PERIODIC:
            st = stop_periodic(q.a[0], q.a[1]);
            break;
        case TB_START_FILTER: {
            PASSTHRU_MSG m[3];
            const PASSTHRU_MSG *p[3];
            for (int i = 0; i < 3; i++) {
                p[i] = nullptr;
                if (nulls & TB_NULL(i))
                    continue;
                if (!get_msg(body, end, m[i])) {
                    st = own(ERR_FAILED, T_MALFORMED);
                    goto done;
                }
                p[i] = &m[i];
            }
            j2534_ulong id = 0;
            st = lib.PassThruStartMsgFilter(q.a[0], q.a[1], p[0], p[1], p[2], (nulls & TB_NULL(3)) ? nullptr : &id);
            take_text(st, q.op);
            r.r[0] = id;
            break;
        }
        case TB_STOP_FILTER:
            st = lib.PassThruStopMsgFilter(q.a[0], q.a[1]);
            take_text(st, q.op);
            break;
        case TB_READ_VERSION: {
            char v[3][TB_TEXT] = {};
            st = lib.PassThruReadVersion(q.a[0], (nulls & TB_NULL(0)) ? nullptr : v[0],
                                  (nulls & TB_NULL(1)) ? nullptr : v[1], (nulls & TB_NULL(2)) ? nullptr : v[2]);
            take_text(st, q.op);
            if (st == STATUS_NOERROR)
                for (auto &t : v) {
                    t[TB_TEXT - 1] = 0;
                    put_text(t);
                }
            break;
        }
        case TB_LAST_ERROR:
            if (nulls & TB_NULL(0))
                st = lib.PassThruGetLastError(nullptr);  // the library's own answer to NULL
            else
                put_text(text.c_str());
            break;
        case TB_IOCTL:
            st = ioctl(q, body, end, r);
            break;
        default:
            st = own(ERR_FAILED, T_MALFORMED);
        }
    done:
        r.status = st;
        r.size = (uint32_t)out.size();
        memcpy(out.data(), &r, sizeof r);
    }

    j2534_status ioctl(const tb_req &q, const unsigned char *body, const unsigned char *end, tb_rsp &r)
    {
        uint32_t ch = q.a[0], id = q.a[1], nulls = q.a[TB_NULLS];
        j2534_status st;
        if (id == CLEAR_PERIODIC_MSGS) {  // periodic messages live here, not in the library
            if (!protocol_of(ch))
                return own(ERR_INVALID_CHANNEL_ID, T_CHANNEL);
            drop_periodics(false, ch);
            return STATUS_NOERROR;
        }
        if (id == GET_CONFIG || id == SET_CONFIG) {
            uint32_t n = q.a[2];
            std::vector<SCONFIG> entries(n);
            SCONFIG_LIST list = {n, entries.data()};
            if (!(nulls & (TB_NULL(0) | TB_NULL(1)))) {
                if ((size_t)(end - body) != (size_t)n * sizeof(SCONFIG))
                    return own(ERR_FAILED, T_MALFORMED);
                memcpy(entries.data(), body, (size_t)n * sizeof(SCONFIG));
            }
            if (nulls & TB_NULL(1))
                list.ConfigPtr = nullptr;
            SCONFIG_LIST *lp = (nulls & TB_NULL(0)) ? nullptr : &list;
            // The application gave its list at pInput; the library reads GET_CONFIG's at pOutput.
            st = id == GET_CONFIG ? lib.PassThruIoctl(ch, id, nullptr, lp) : lib.PassThruIoctl(ch, id, lp, nullptr);
            take_text(st, TB_IOCTL);
            if (id == GET_CONFIG && lp && list.ConfigPtr) {
                const unsigned char *b = (const unsigned char *)entries.data();
                out.insert(out.end(), b, b + n * sizeof(SCONFIG));
            }
            return st;
        }
        // Other IDs: an output value where there is one; every other pointer the library
        // ignores, so a zeroed stand-in is enough.
        static unsigned char stand_in[TB_MSG_HEAD + TB_MSG_DATA];
        j2534_ulong value = 0;
        void *in = (nulls & TB_NULL(0)) ? nullptr : stand_in;
        void *outp = (nulls & TB_NULL(2)) ? nullptr : (id == READ_VBATT || id == READ_PROG_VOLTAGE) ? (void *)&value : stand_in;
        memset(stand_in, 0, sizeof stand_in);
        st = lib.PassThruIoctl(ch, id, in, outp);
        take_text(st, TB_IOCTL);
        if (st == STATUS_NOERROR && outp == &value) {
            r.r[0] = value;
            r.r[1] = 1;
        }
        return st;
    }

    // Serves requests until the Windows process goes away.
    void run()
    {
        msgs.resize(TB_BATCH);
        for (;;) {
            uint32_t wait = serve_periodics();
            pollfd p = {fd, POLLIN, 0};
            int k = poll(&p, 1, wait == UINT32_MAX ? -1 : (int)(wait > 60000 ? 60000 : wait));
            if (k < 0 && errno != EINTR)
                return;
            if (k <= 0)
                continue;
            tb_req q;
            if (recv_all(fd, &q, sizeof q) != 0 || q.size < sizeof q || q.size > TB_MAX_BODY)
                return;
            in.resize(q.size - sizeof q);
            if (recv_all(fd, in.data(), in.size()) != 0)
                return;
            handle(q, in.data(), in.data() + in.size());
            if (send_all(fd, out.data(), out.size()) != 0)
                return;
        }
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
    s.fd = fd;
    if (resolve(s.lib) != 0)
        _exit(1);
    say("serving a Windows process");
    s.run();
    say("the Windows process went away");
    _exit(0);
}
