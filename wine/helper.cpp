// talvo-wine-helper: the Linux side of the Wine bridge.
//
// Listens on 127.0.0.1 only. Each connection is one Windows process (bridge.c); it must
// first present the per-user token from a file only this user can read, else it is closed.
// Each accepted connection gets a child process of its own that loads libtalvo-j2534.so.1,
// so every Windows process has its own library state, as it would with a DLL of its own.
// The child makes each call in the library and also serves the periodic messages of
// J2534-1 04.04, which the library does not have: between calls and between the slices of
// a read.
//
// Exit: 0 after SIGTERM/SIGINT (or idle, --exit-idle), 1 cannot listen or no token file,
// 2 bad usage.

#include <stddef.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "j2534.h"
#include "bridge.h"
#include "core.h"

namespace {

// The library's functions, looked up as any host application does.
using library = j2534_api;

// The helper's own texts, for what it serves itself.
const char T_CHANNEL[] = "Канал J2534 не открыт.";
// These T_ texts reach the application only through own(), which puts them in session::text for
// the next TB_LAST_ERROR. The library never sees the calls refused here, so it would have no text
// of its own for them.
const char T_NULL_PERIODIC[] = "Пустое периодическое сообщение.";
const char T_INTERVAL[] = "Период сообщения берётся от 5 до 65535 мс.";
const char T_PROTOCOL[] = "Протокол периодического сообщения не совпал с каналом.";
const char T_SINGLE_FRAME[] = "Периодическое сообщение ISO 15765 должно уместиться в один кадр.";
const char T_CAN_FRAME[] = "Периодическое сообщение CAN должно уместиться в один кадр.";
const char T_TOO_MANY[] = "На канале уже десять периодических сообщений.";
const char T_MSG_ID[] = "Такого периодического сообщения нет.";
const char T_MALFORMED[] = "Мост J2534 получил искажённый запрос.";

// Filled by main before the first fork and left alone afterwards, so each child works from an
// identical copy and needs no locking.
struct options {
    int port = 50534;
    std::string token_file;
    std::string library = "libtalvo-j2534.so.1";
    int exit_idle = 0;      // seconds without a connection, 0: never
    bool detach = false;
    bool make_token = false;
    bool verbose = false;
} opt;

// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// only raises this flag; the accept loop in main looks at it on each turn.
volatile sig_atomic_t g_stop;
void on_signal(int) { g_stop = 1; }

// The monotonic clock does not jump when the wall clock is set, so the periodic due times, read
// deadlines and idle time built on it stay right.
uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Passes one string argument to fmt, so a format may hold at most one %s; a format without any
// simply ignores the extra argument.
void say(const char *fmt, const char *arg = "")
{
    if (opt.verbose) {
        fprintf(stderr, "talvo-wine-helper[%d]: ", (int)getpid());
        fprintf(stderr, fmt, arg);
        fputc('\n', stderr);
    }
}

// ---- the token -------------------------------------------------------------------------

std::string default_token_file()
{
    // An empty XDG_CONFIG_HOME counts as unset. With it unset and HOME=/root the result is
    // /root/.config/talvo-j2534/wine-token.
    const char *c = getenv("XDG_CONFIG_HOME"), *h = getenv("HOME");
    std::string dir = c && *c ? c : std::string(h ? h : "/") + "/.config";
    return dir + "/talvo-j2534/wine-token";
}

// Creates the token file when it is missing: 32 random bytes in hex, mode 0600, in a
// folder it makes 0700. 0 on success.
int make_token(const std::string &path)
{
    // Makes each parent folder in turn, outermost first. For /a/b/token, dir is /a/b, and the loop
    // makes /a at i = 2 and /a/b at i = 4; starting at 1 skips the leading slash. Errors from
    // mkdir are not looked at, because a folder that is really missing makes the open below fail.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        for (size_t i = 1; i <= dir.size(); i++)
            if (i == dir.size() || dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0700);  // existing folders stay as they are
    }
    // O_EXCL makes the check for an existing file and its creation one step, so a token already in
    // use is never overwritten; EEXIST then counts as success.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    // Half as many raw bytes as hex digits: 32 bytes give 64 digits. hex has one place more
    // because snprintf ends every pair with a NUL, which the next pair overwrites; the last NUL is
    // not written to the file.
    unsigned char raw[TB_TOKEN_LEN / 2];
    char hex[TB_TOKEN_LEN + 1];
    if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw) {
        close(fd);
        // Without the unlink an empty file would stay behind, and later starts would take it for
        // an existing token and fail in read_token.
        unlink(path.c_str());
        return -1;
    }
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    bool ok = write(fd, hex, TB_TOKEN_LEN) == (ssize_t)TB_TOKEN_LEN;
    close(fd);
    return ok ? 0 : -1;
}

// The token, from a regular file of this user's that nobody else may read or write.
int read_token(const std::string &path, char *token)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use fstat
    // on the open descriptor, so they concern the very file that is read, even if the path is
    // changed meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0)
        return -1;
    // Any permission bit for group or others refuses the file: mode 0640 & 077 leaves 040, while
    // 0600 leaves 0. The token is exactly TB_TOKEN_LEN bytes with no NUL after it, so it must not
    // be used as a C string.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || read(fd, token, TB_TOKEN_LEN) != (ssize_t)TB_TOKEN_LEN) {
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Compares exactly TB_TOKEN_LEN bytes and looks for no terminator; both buffers must be at least
// that long.
bool same_token(const char *a, const char *b)
{
    unsigned char d = 0;  // every byte compared, whatever the first difference
    for (unsigned i = 0; i < TB_TOKEN_LEN; i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

// ---- one Windows process ---------------------------------------------------------------

int recv_all(int fd, void *p, size_t n)
{
    // TCP keeps no message borders, so one recv may give only part of a record; the loop goes on
    // until n bytes are there. The end of the stream and a receive timeout (EAGAIN) both give -1,
    // and n = 0 succeeds at once, as for a request without a body.
    char *c = (char *)p;
    while (n > 0) {
        ssize_t k = recv(fd, c, n, 0);
        if (k <= 0) {
            if (k < 0 && errno == EINTR)
                continue;
            return -1;
        }
        c += k;
        n -= (size_t)k;
    }
    return 0;
}

int send_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) {
            if (k < 0 && errno == EINTR)
                continue;
            return -1;
        }
        c += k;
        n -= (size_t)k;
    }
    return 0;
}

// One message that the helper repeats by itself. id is unique within its channel and lies in 1 to
// TB_MAX_PERIODIC, which start_periodic relies on when it uses it as an array index. msg is a full
// copy, since the request buffer is reused; due is a now_ms() time.
struct periodic {
    uint32_t channel, id, interval;
    PASSTHRU_MSG msg;
    uint64_t due;
};

// The state of one Windows process, living in the child that serves it. Requests are handled one
// at a time, so in, out and msgs are reused from call to call. channels mirrors the successful
// connects, because periodic calls are checked here without asking the library.
struct session {
    int fd;
    library lib;
    std::vector<periodic> periodics;
    std::vector<std::pair<uint32_t, uint32_t>> channels;  // channel ID, protocol
    std::string text;                                      // what PassThruGetLastError gives
    std::vector<unsigned char> in, out;
    std::vector<PASSTHRU_MSG> msgs;

    // Gives nullptr for a channel that is not open. The pointer leads into the channels vector, so
    // it is good only until a channel is added or removed.
    const uint32_t *protocol_of(uint32_t ch) const
    {
        for (auto &c : channels)
            if (c.first == ch)
                return &c.second;
        return nullptr;
    }

    void drop_periodics(bool all, uint32_t ch)
    {
        // Runs from the back, so erasing an entry shifts only those already looked at. With all
        // set, ch is ignored.
        for (size_t i = periodics.size(); i-- > 0;)
            if (all || periodics[i].channel == ch)
                periodics.erase(periodics.begin() + (long)i);
    }

    // After a call made for the application: the library's text is what it reports next.
    // Periodic transmissions in between do not touch this copy.
    void take_text(j2534_status st, uint32_t op)
    {
        // Fetches the text on any failure, and after an open or a read even on success:
        // tb_sliced_read can give 0 although its last library call timed out. After other
        // successful calls the earlier text stays.
        if (st != STATUS_NOERROR || op == TB_OPEN || op == TB_READ) {
            char t[TB_TEXT] = "";
            lib.PassThruGetLastError(t);
            t[TB_TEXT - 1] = 0;
            text = t;
        }
    }

    // For calls answered without the library: records the text and hands the code back, so that a
    // check can be one return statement.
    j2534_status own(j2534_status st, const char *t)
    {
        text = t;
        return st;
    }

    // Sends every periodic message that is due; gives the ms to the next one.
    uint32_t serve_periodics()
    {
        // run() calls this before each poll and tb_sliced_read calls it, through slice(), before
        // each library read. The result is therefore also the longest time either may wait.
        uint64_t now = now_ms(), next = UINT64_MAX;
        for (auto &p : periodics) {
            if (p.due <= now) {
                // A timeout of 0 keeps a periodic write from holding up the request or read that
                // waits behind it.
                j2534_ulong one = 1;
                lib.PassThruWriteMsgs(p.channel, &p.msg, &one, 0);  // a failure waits for the next turn
                // Counts from the planned time, not from now, so small delays do not add up.
                // Example with interval 100: due 1000 served at 1250 becomes 1100, which is past
                // too, so the next line gives 1250 + 100 - 150 % 100 = 1300, still on the old 100
                // ms grid and without a burst for the missed turns.
                p.due += p.interval;
                if (p.due <= now)  // late by a whole interval or more: keep the rhythm, skip
                    p.due = now + p.interval - (now - p.due) % p.interval;
            }
            if (p.due < next)
                next = p.due;
        }
        // UINT32_MAX means that there are no periodic messages: run() then waits without limit,
        // and a read is bounded by its own timeout alone.
        if (next == UINT64_MAX)
            return UINT32_MAX;
        // The clock is read again because the writes above took time; the wait must count from
        // now, or the next message would go out late.
        now = now_ms();
        return next <= now ? 0 : (uint32_t)(next - now);
    }

    bool get_msg(const unsigned char *&p, const unsigned char *end, PASSTHRU_MSG &m)
    {
        // Compares the bytes left with the size needed instead of moving p first, so a short body
        // is refused before anything beyond it is read. p advances only on success, which lets
        // callers take records one after another.
        if (end - p < (ptrdiff_t)TB_MSG_HEAD)
            return false;
        memcpy(&m, p, TB_MSG_HEAD);
        // Only the copy is capped; m.DataSize keeps what the application gave. A DataSize of 5000
        // copies 4128 bytes and moves p by 4152, and the library still sees 5000 and can refuse it
        // itself. Bytes of m.Data after the copied part are not set.
        uint32_t n = m.DataSize > TB_MSG_DATA ? TB_MSG_DATA : m.DataSize;
        if (end - p < (ptrdiff_t)(TB_MSG_HEAD + n))
            return false;
        memcpy(m.Data, p + TB_MSG_HEAD, n);
        p += TB_MSG_HEAD + n;
        return true;
    }

    void put_msg(const PASSTHRU_MSG &m)
    {
        // The same cap as in get_msg, so the head and the number of bytes after it agree by one
        // rule in both directions.
        uint32_t n = m.DataSize > TB_MSG_DATA ? TB_MSG_DATA : m.DataSize;
        const unsigned char *b = (const unsigned char *)&m;
        out.insert(out.end(), b, b + TB_MSG_HEAD);
        out.insert(out.end(), m.Data, m.Data + n);
    }

    void put_text(const char *t)
    {
        // The + 1 sends the NUL too; it is what separates the three texts of a TB_READ_VERSION
        // answer.
        out.insert(out.end(), t, t + strlen(t) + 1);
    }

    j2534_status start_periodic(const tb_req &q, const unsigned char *body, const unsigned char *end,
                                uint32_t &id)
    {
        // The order of the checks decides which code the application gets when several things are
        // wrong: the channel first, then NULL pointers, the record, the interval, the protocol and
        // the length. Nothing is stored until the first transmission has succeeded.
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
        // Four identifier bytes and up to eight data bytes, so 12 passes and 13 is refused.
        // Protocols other than the exact CAN and ISO15765 IDs get no length check here and are
        // left to the library's judgement in the write below.
        if (*proto == CAN && (m.DataSize < 4 || m.DataSize > 4 + 8))
            return own(ERR_INVALID_MSG, T_CAN_FRAME);
        unsigned used = 0;
        // Index 0 stays unused because IDs start at 1.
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
        // If this fails, the library's code and text go back to the application and no message is
        // registered.
        j2534_status st = lib.PassThruWriteMsgs(q.a[0], &m, &one, 0);
        if (st != STATUS_NOERROR) {
            take_text(st, TB_WRITE);
            return st;
        }
        // Finds the lowest free ID; with 1, 2 and 4 taken it gives 3. It needs no bound because
        // fewer than TB_MAX_PERIODIC are in use here, so at least one of 1 to 10 is free. id
        // refers to r[0] of the answer.
        for (id = 1; taken[id]; id++) {
        }
        // The first copy has just gone out, so the next is due one whole interval from now.
        periodics.push_back({q.a[0], id, q.a[1], m, now_ms() + q.a[1]});
        return STATUS_NOERROR;
    }

    // An ID means something only together with its channel: two channels can both have a message
    // 1, so both values are compared.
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

    // The read_some callback of tb_reader. It must be static to fit a plain function pointer, so
    // the session comes in through ctx and the channel through the member reading.
    static int32_t read_some(void *ctx, uint32_t index, uint32_t *n, uint32_t timeout)
    {
        auto *s = (session *)ctx;
        j2534_ulong k = *n;
        // index is the number of records already read, so each slice fills msgs after the ones
        // before it.
        j2534_status st = s->lib.PassThruReadMsgs(s->reading, s->msgs.data() + index, &k, timeout);
        // the library writes the count once its argument checks pass
        *n = (st == ERR_INVALID_CHANNEL_ID || st == ERR_NULL_PARAMETER) ? TB_NOT_COUNTED : k;
        return st;
    }

    // Sends the due messages and gives the time to the next one as the slice length. With the next
    // message due in 40 ms, a read of 1000 ms first asks the library for 40 ms, then comes back
    // here to send.
    static uint32_t slice(void *ctx) { return ((session *)ctx)->serve_periodics(); }

    // The channel of the read under way; TB_READ sets it before tb_sliced_read because the
    // callback has no parameter for it.
    uint32_t reading = 0;

    // The answer to one request, in `out` (head included).
    void handle(const tb_req &q, const unsigned char *body, const unsigned char *end)
    {
        tb_rsp r = {0, 0, {0, 0}};
        uint32_t nulls = q.a[TB_NULLS];
        // Keeps room for the answer head at the front of out. Each case appends its body after it,
        // and the head is copied in last, when the status and the final size are known.
        out.assign(sizeof r, 0);
        j2534_status st = STATUS_NOERROR;
        switch (q.op) {
        case TB_OPEN: {
            // The body need not end in a NUL, so the string is first built from its length and
            // then cut at the first NUL, if there is one.
            std::string name((const char *)body, (size_t)(end - body));
            name = name.c_str();
            j2534_ulong dev = 0;
            st = lib.PassThruOpen((nulls & TB_NULL(0)) ? nullptr : name.c_str(), (nulls & TB_NULL(1)) ? nullptr : &dev);
            take_text(st, q.op);
            if (st == STATUS_NOERROR) {
                // The lists start empty again after an open, so no periodic message registered
                // before it goes on being sent.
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
                // Closing the device ends its channels too; messages left in the list would go on
                // being written to channels that no longer exist.
                channels.clear();
                drop_periodics(true, 0);
            }
            break;
        case TB_CONNECT: {
            j2534_ulong ch = 0;
            st = lib.PassThruConnect(q.a[0], q.a[1], q.a[2], q.a[3], (nulls & TB_NULL(0)) ? nullptr : &ch);
            take_text(st, q.op);
            // Recorded only on success, with the protocol the application asked for;
            // start_periodic compares later messages with it.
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
                // The i-- steps back so that the entry moved into the gap is looked at as well. At
                // i = 0 it wraps round, and the loop's i++ brings it back to 0, which is well
                // defined for size_t.
                for (size_t i = 0; i < channels.size(); i++)
                    if (channels[i].first == q.a[0])
                        channels.erase(channels.begin() + (long)i--);
            }
            break;
        case TB_READ: {
            // msgs holds TB_BATCH records, so the cap keeps the library inside it. A request for
            // 100 gives at most 64, and the count in the answer tells how many came.
            uint32_t want = q.a[1] > TB_BATCH ? TB_BATCH : q.a[1], got = TB_NOT_COUNTED;
            if (nulls & (TB_NULL(0) | TB_NULL(1))) {  // the library's own answer to NULL
                j2534_ulong k = want;
                st = lib.PassThruReadMsgs(q.a[0], (nulls & TB_NULL(0)) ? nullptr : msgs.data(),
                              (nulls & TB_NULL(1)) ? nullptr : &k, q.a[2]);
            } else {
                reading = q.a[0];
                // The batch of 0 sets no further limit, since want is already capped to the size
                // of msgs.
                tb_reader rd = {this, read_some, slice, now_ms, 0};
                st = tb_sliced_read(&rd, want, q.a[2], &got);
            }
            take_text(st, q.op);
            // Records go out even when the status is a failure, as long as a count was given: a
            // read that got two records and then failed still delivers both.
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
            // All records are unpacked before the library is called, so a malformed one refuses
            // the whole request and nothing of it is transmitted.
            for (uint32_t i = 0; i < n; i++)
                if (!get_msg(body, end, msgs[i])) {
                    st = own(ERR_FAILED, T_MALFORMED);
                    goto done;
                }
            j2534_ulong k = n;
            st = lib.PassThruWriteMsgs(q.a[0], (nulls & TB_NULL(0)) ? nullptr : msgs.data(),
                           (nulls & TB_NULL(1)) ? nullptr : &k, q.a[2]);
            take_text(st, q.op);
            // The same rule as in read_some: after these two codes, or with a NULL argument, k is
            // not a count from the library, so TB_COUNT_SET stays clear.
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
            // A NULL record takes no bytes in the body. With bit 2 set the body holds two records,
            // read into m[0] and m[1], and p[2] stays nullptr for the library.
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
            // On success there are always three texts, empty for an argument that was NULL, so
            // their places in the answer are fixed.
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
        // Malformed requests jump here as well, so every request gets an answer with a valid head
        // and the one-request, one-answer order holds.
        r.status = st;
        r.size = (uint32_t)out.size();
        memcpy(out.data(), &r, sizeof r);
    }

    j2534_status ioctl(const tb_req &q, const unsigned char *body, const unsigned char *end, tb_rsp &r)
    {
        // Three routes: clearing periodic messages is done here, the two configuration IDs carry a
        // list, and every other ID goes to the library with at most one output value coming back.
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
            // The body holds entries only when neither the list nor its array was NULL, and then
            // its length must fit the count exactly: 3 entries of two 32-bit fields are 24 bytes.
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
            // Does not depend on st, so the entries go back after a failed GET_CONFIG too, as the
            // library left them.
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
        // Only the two voltage IDs give a value back; for them outp points to value, and the test
        // after the call uses that address to tell whether there is something to return.
        void *outp = (nulls & TB_NULL(2)) ? nullptr : (id == READ_VBATT || id == READ_PROG_VOLTAGE) ? (void *)&value : stand_in;
        // Cleared before each call, because the buffer is static and may hold what an earlier call
        // left in it.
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
        // Sized once and not changed afterwards; the read, write and index code counts on TB_BATCH
        // records being there.
        msgs.resize(TB_BATCH);
        for (;;) {
            uint32_t wait = serve_periodics();
            pollfd p = {fd, POLLIN, 0};
            // Waits for a request, but no longer than to the next periodic message. The cap of
            // 60000 ms keeps the value within an int; waking early only starts another turn.
            int k = poll(&p, 1, wait == UINT32_MAX ? -1 : (int)(wait > 60000 ? 60000 : wait));
            if (k < 0 && errno != EINTR)
                return;
            if (k <= 0)
                continue;
            tb_req q;
            // The lower bound matters for the subtraction below: a size under 24 would wrap round
            // to a huge body length. After a bad size the start of the next request cannot be
            // found, so the connection ends.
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
    // The contents of why depend on the result: a whole message when no library was found, else
    // the name of what the library lacks.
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

// The child for one connection: the token first, within 5 s, then the calls.
[[noreturn]] void serve(int fd, const char *token)
{
    int one = 1;
    // Requests and answers are small and strictly alternate, so waiting to gather more bytes would
    // only add delay to each call.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tb_req q;
    char got[TB_TOKEN_LEN];
    // The size is checked before the token is read, so got is filled exactly; the order of the ||
    // operands matters.
    if (recv_all(fd, &q, sizeof q) != 0 || q.op != TB_HELLO || q.size != sizeof q + TB_TOKEN_LEN ||
        recv_all(fd, got, sizeof got) != 0 || !same_token(got, token)) {
        say("refused a connection without the token");
        tb_rsp no = {sizeof no, ERR_DEVICE_NOT_CONNECTED, {0, 0}};
        send_all(fd, &no, sizeof no);  // "refused", and nothing more
        // _exit rather than exit: the child is a fork and must not run exit handlers or flush
        // stdio buffers copied from the parent.
        _exit(0);
    }
    // Zero takes the receive timeout off again; an application may be silent for any length of
    // time between calls.
    tv = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    session s;
    s.fd = fd;
    tb_rsp r = {sizeof r, STATUS_NOERROR, {TB_VERSION, 0}};
    // The library is loaded only after the token and the version have passed. On failure the
    // answer still carries TB_VERSION in r[0], so the DLL can learn which version the helper
    // speaks.
    if (q.a[0] != TB_VERSION || resolve(s.lib) != 0)
        r.status = ERR_FAILED;
    if (send_all(fd, &r, sizeof r) != 0 || r.status != STATUS_NOERROR)
        _exit(1);
    say("serving a Windows process");
    s.run();
    say("the Windows process went away");
    _exit(0);
}

void print_usage(FILE *f, const char *prg)
{
    fprintf(f,
            "%s - the Linux side of talvo-j2534's J2534 DLL for Wine\n\n"
            "Usage: %s [options]\n\n"
            "Options:\n"
            "  -p, --port PORT        TCP port on 127.0.0.1 (default 50534)\n"
            "  -k, --token-file FILE  the per-user token (default\n"
            "                         $XDG_CONFIG_HOME/talvo-j2534/wine-token); made when missing\n"
            "  -l, --library PATH     the J2534 library (default libtalvo-j2534.so.1)\n"
            "  --exit-idle SECS       end after SECS without a Windows process (default: never)\n"
            "  --detach               go into the background once listening\n"
            "  --make-token           only make the token file when it is missing\n"
            "  -v                     tell what it does on stderr\n"
            "  -h, --help             this help\n\n"
            "Prints \"talvo-wine-helper: listening on 127.0.0.1:PORT\" once it listens.\n",
            prg, prg);
}

}  // namespace

int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"port", required_argument, nullptr, 'p'},  {"token-file", required_argument, nullptr, 'k'},
        {"library", required_argument, nullptr, 'l'}, {"exit-idle", required_argument, nullptr, 'I'},
        {"detach", no_argument, nullptr, 'D'},      {"make-token", no_argument, nullptr, 'M'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "p:k:l:vh", longopts, nullptr)) != -1) {
        char *e;
        switch (c) {
        case 'p':
            opt.port = (int)strtol(optarg, &e, 10);
            if (*e || opt.port <= 0 || opt.port > 65535) {
                fprintf(stderr, "talvo-wine-helper: bad port %s\n", optarg);
                return 2;
            }
            break;
        case 'k': opt.token_file = optarg; break;
        case 'l': opt.library = optarg; break;
        case 'I': opt.exit_idle = atoi(optarg); break;
        case 'D': opt.detach = true; break;
        case 'M': opt.make_token = true; break;
        case 'v': opt.verbose = true; break;
        case 'h': print_usage(stdout, argv[0]); return 0;
        default: print_usage(stderr, argv[0]); return 2;
        }
    }
    if (optind != argc) {
        print_usage(stderr, argv[0]);
        return 2;
    }
    if (opt.token_file.empty())
        opt.token_file = default_token_file();
    char token[TB_TOKEN_LEN];
    // An existing token is kept, then read back through the same checks as a new one. The forked
    // children inherit it in memory, so a file changed later has no effect on a running helper.
    if (make_token(opt.token_file) != 0 || read_token(opt.token_file, token) != 0) {
        fprintf(stderr, "talvo-wine-helper: %s: no token file of this user's that only it can read\n",
                opt.token_file.c_str());
        return 1;
    }
    if (opt.make_token)
        return 0;

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)opt.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
    // Lets a restarted helper bind the port while old connections are still in TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) {
        fprintf(stderr, "talvo-wine-helper: cannot listen on 127.0.0.1:%d: %s\n", opt.port, strerror(errno));
        return 1;
    }
    if (opt.detach) {
        // Forks only after listen has succeeded, so the command that started the helper gets exit
        // code 0 only when connections are already accepted by the system.
        pid_t p = fork();
        if (p < 0)
            return 1;
        if (p > 0)
            _exit(0);
        // A session of its own detaches the helper from the terminal, so closing that terminal
        // does not send it a hangup.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!opt.verbose)
            dup2(null, 2);
        close(null);
    }
    struct sigaction sa_stop = {};
    sa_stop.sa_handler = on_signal;
    sigaction(SIGTERM, &sa_stop, nullptr);
    sigaction(SIGINT, &sa_stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    printf("talvo-wine-helper: listening on 127.0.0.1:%d\n", opt.port);
    // Also empties the buffer before the first fork, so no child holds a copy of the line.
    fflush(stdout);

    int children = 0;
    uint64_t idle_since = now_ms();
    while (!g_stop) {
        // Collects every child that has ended, without waiting, so none stays a zombie and the
        // count is right before the idle test.
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            children--;
        // The idle time starts over for as long as a child lives, so --exit-idle 30 ends the
        // helper 30000 ms after the last one was collected.
        if (children > 0)
            idle_since = now_ms();
        else if (opt.exit_idle > 0 && now_ms() - idle_since >= (uint64_t)opt.exit_idle * 1000)
            break;
        pollfd p = {ls, POLLIN, 0};
        // Wakes at least every 200 ms even without a connection, so that a stop signal, ended
        // children and the idle time are noticed.
        if (poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept4(ls, (sockaddr *)&peer, &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
            close(fd);
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept the listening socket would hold the port after the parent has
            // ended.
            close(ls);
            // on_signal only sets a flag that the child's loop does not look at; the default
            // action lets these signals end it.
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            serve(fd, token);
        }
        // The child has its own copy. If the parent kept this one open, the Windows side would not
        // see the connection close when the child ends.
        close(fd);
        if (pid > 0)
            children++;
    }
    close(ls);
    return 0;
}
