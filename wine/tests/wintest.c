/*
 * j2534-wintest: a Windows J2534 application, as such programs are, for the Wine bridge.
 *
 * It finds its device under HKLM\SOFTWARE\PassThruSupport.04.04, loads FunctionLibrary and
 * resolves the fourteen functions by name; then, against ecu-sim on the bus, reads the VIN,
 * downloads 64 KiB (UDS 34/36/37) with a tester-present periodic message going, reads and
 * writes from two threads at once, passes bad input and expects the library's codes, checks
 * the error texts, and survives its helper being killed.
 *
 * Usage: j2534-wintest [-d DEVICE] [--kill-file FILE] [--periodic MS (default 500)]
 *        j2534-wintest [-d DEVICE] --demo              (the VIN and the download only)
 *        j2534-wintest -d DEVICE --autostart | --refused
 *        j2534-wintest -d DEVICE --concurrency | --bench N | --idle-read SECS   (a device on
 *                             the bus-less loop library: the bridge's own timing and cost)
 *        j2534-wintest -d DEVICE --hostile   (a device whose helper lies: talvo-wine-fake-helper)
 * Exit: 0 all checks passed, 1 a check failed, 2 bad usage or no device.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534_records.h"
#include "../../tools/crc32.h"

typedef unsigned long UL;
typedef long(__stdcall *open_fn)(void *, UL *);
typedef long(__stdcall *close_fn)(UL);
typedef long(__stdcall *connect_fn)(UL, UL, UL, UL, UL *);
typedef long(__stdcall *disconnect_fn)(UL);
typedef long(__stdcall *rw_fn)(UL, PASSTHRU_MSG *, UL *, UL);
typedef long(__stdcall *start_periodic_fn)(UL, PASSTHRU_MSG *, UL *, UL);
typedef long(__stdcall *stop_fn)(UL, UL);
typedef long(__stdcall *start_filter_fn)(UL, UL, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *, UL *);
typedef long(__stdcall *voltage_fn)(UL, UL, UL);
typedef long(__stdcall *version_fn)(UL, char *, char *, char *);
typedef long(__stdcall *last_error_fn)(char *);
typedef long(__stdcall *ioctl_fn)(UL, UL, void *, void *);

static struct {
    open_fn Open;
    close_fn Close;
    connect_fn Connect;
    disconnect_fn Disconnect;
    rw_fn ReadMsgs, WriteMsgs;
    start_periodic_fn StartPeriodicMsg;
    stop_fn StopPeriodicMsg;
    start_filter_fn StartMsgFilter;
    stop_fn StopMsgFilter;
    voltage_fn SetProgrammingVoltage;
    version_fn ReadVersion;
    last_error_fn GetLastError;
    ioctl_fn Ioctl;
} J;

/* texts this program expects, as the library and the bridge have them (UTF-8) */
static const char T_BAUD[] = "Скорость CAN берётся из набора 125000, 250000, 500000, 1000000.";
static const char T_NOT_OPEN[] = "Устройство J2534 не открыто.";
static const char T_LOST[] = "Помощник моста J2534 пропал: нужен новый PassThruOpen.";
static const char T_REFUSED[] = "Помощник моста J2534 не принял ключ.";

static int g_checks, g_failed;
static char g_key[600];  /* the device's registry key */
static const char *g_arch = sizeof(void *) == 8 ? "x86_64" : "i686";

#define CHECK(cond, ...)                                                                          \
    do {                                                                                          \
        g_checks++;                                                                               \
        if (!(cond)) {                                                                            \
            g_failed++;                                                                           \
            printf("FAIL %s:%d: ", g_arch, __LINE__);                                             \
            printf(__VA_ARGS__);                                                                  \
            printf("\n");                                                                         \
        }                                                                                         \
    } while (0)
#define EXPECT_CODE(call, want)                                                                   \
    do {                                                                                          \
        long got_ = (call);                                                                       \
        char text_[256] = "";                                                                     \
        if (got_ != (want))                                                                       \
            J.GetLastError(text_);                                                                \
        CHECK(got_ == (want), "%s = %ld, want %d (\"%s\")", #call, got_, (int)(want), text_);     \
    } while (0)

static double now_ms(void)
{
    static LARGE_INTEGER f;
    LARGE_INTEGER c;
    if (!f.QuadPart)
        QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

/* ---- finding the device, as applications do -------------------------------------------- */

static int load_device(const char *want)
{
    static const char root[] = "SOFTWARE\\PassThruSupport.04.04";
    char sub[256], lib[MAX_PATH];
    HKEY r, k;
    DWORD i, len, type;
    HMODULE m = NULL;

    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, root, 0, KEY_READ, &r)) {
        printf("wintest: no HKLM\\%s\n", root);
        return -1;
    }
    for (i = 0; len = sizeof sub, RegEnumKeyExA(r, i, sub, &len, NULL, NULL, NULL, NULL) == 0; i++) {
        if (want && strcmp(sub, want) != 0)
            continue;
        if (RegOpenKeyExA(r, sub, 0, KEY_READ, &k))
            continue;
        len = sizeof lib;
        if (RegQueryValueExA(k, "FunctionLibrary", NULL, &type, (BYTE *)lib, &len) == 0 && type == REG_SZ) {
            DWORD can = 0, iso = 0, n = sizeof can;
            RegQueryValueExA(k, "CAN", NULL, NULL, (BYTE *)&can, &n);
            n = sizeof iso;
            RegQueryValueExA(k, "ISO15765", NULL, NULL, (BYTE *)&iso, &n);
            if (can == 1 && iso == 1) {
                snprintf(g_key, sizeof g_key, "%s\\%s", root, sub);
                printf("wintest %s: device \"%s\", FunctionLibrary %s\n", g_arch, sub, lib);
                m = LoadLibraryA(lib);
                if (!m)
                    printf("wintest: LoadLibrary(%s) failed: %lu\n", lib, GetLastError());
            }
        }
        RegCloseKey(k);
        if (m || g_key[0])
            break;
    }
    RegCloseKey(r);
    if (!m)
        return -1;
#define RESOLVE(f)                                                                                \
    if (!(J.f = (void *)GetProcAddress(m, "PassThru" #f))) {                                      \
        printf("wintest: PassThru%s missing\n", #f);                                              \
        return -1;                                                                                \
    }
    RESOLVE(Open) RESOLVE(Close) RESOLVE(Connect) RESOLVE(Disconnect) RESOLVE(ReadMsgs)
    RESOLVE(WriteMsgs) RESOLVE(StartPeriodicMsg) RESOLVE(StopPeriodicMsg) RESOLVE(StartMsgFilter)
    RESOLVE(StopMsgFilter) RESOLVE(SetProgrammingVoltage) RESOLVE(ReadVersion) RESOLVE(GetLastError)
    RESOLVE(Ioctl)
#undef RESOLVE
    return 0;
}

/* ---- texts ------------------------------------------------------------------------------ */

/* What an application should get for `utf8` in the ANSI code page: every character
 * converted, cut to 79 bytes (single-byte code pages here). */
static void expect_acp(const char *utf8, char *out)
{
    WCHAR w[256];
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, 256);
    char full[512];
    int b = WideCharToMultiByte(CP_ACP, 0, w, n, full, sizeof full, NULL, NULL);
    (void)b;
    snprintf(out, 80, "%s", full);
}

/* The last error text into an 80-byte buffer inside a larger one: nothing past 80 touched. */
static void last_error(char *text80)
{
    char buf[256];
    memset(buf, 0xAA, sizeof buf);
    long st = J.GetLastError(buf);
    CHECK(st == 0, "PassThruGetLastError = %ld", st);
    size_t n = strnlen(buf, 80);
    CHECK(n <= 79, "error text not ended within 80 bytes");
    int clean = 1;
    for (int i = 80; i < 256; i++)
        clean &= (unsigned char)buf[i] == 0xAA;
    CHECK(clean, "PassThruGetLastError wrote past 80 bytes");
    memcpy(text80, buf, 80);
    text80[79] = 0;
}

/* A library text as the DLL gets it: at most 79 bytes of UTF-8, cut after a whole character. */
static const char *library_cut(const char *utf8)
{
    static char cut[80];
    size_t k = strlen(utf8);
    if (k > 79) {
        k = 79;
        while (k > 0 && ((unsigned char)utf8[k] & 0xC0) == 0x80)
            k--;
    }
    memcpy(cut, utf8, k);
    cut[k] = 0;
    return cut;
}

static void expect_text(const char *utf8)
{
    char want[80], got[80];
    expect_acp(utf8, want);
    last_error(got);
    CHECK(strcmp(got, want) == 0, "error text \"%s\", want \"%s\" (code page %u)", got, want, GetACP());
}

static void set_error_text_setting(const char *value)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, g_key, 0, KEY_SET_VALUE, &k) == 0) {
        if (value)
            RegSetValueExA(k, "ErrorText", 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
        else
            RegDeleteValueA(k, "ErrorText");
        RegCloseKey(k);
    }
}

/* ---- messages ---------------------------------------------------------------------------- */

static void set_msg(PASSTHRU_MSG *m, UL proto, UL id, const void *data, size_t n)
{
    memset(m, 0, sizeof *m);
    m->ProtocolID = proto;
    m->Data[0] = (unsigned char)(id >> 24);
    m->Data[1] = (unsigned char)(id >> 16);
    m->Data[2] = (unsigned char)(id >> 8);
    m->Data[3] = (unsigned char)id;
    memcpy(m->Data + 4, data, n);
    m->DataSize = (UL)(4 + n);
}

static UL msg_id(const PASSTHRU_MSG *m)
{
    return (UL)m->Data[0] << 24 | (UL)m->Data[1] << 16 | (UL)m->Data[2] << 8 | m->Data[3];
}

/* ---- UDS over ISO 15765 (tester 7E0, unit 7E8) ------------------------------------------- */

static UL g_dev, g_iso;

static long uds(const unsigned char *req, size_t n, unsigned char *resp, size_t *rn)
{
    PASSTHRU_MSG m;
    UL count = 1;
    long st;
    set_msg(&m, ISO15765, 0x7E0, req, n);
    if ((st = J.WriteMsgs(g_iso, &m, &count, 1000)) != 0)
        return st;
    for (;;) {
        count = 1;
        if ((st = J.ReadMsgs(g_iso, &m, &count, 2000)) != 0)
            return st;
        if (count != 1 || msg_id(&m) != 0x7E8 || m.DataSize < 5)
            continue;
        size_t len = m.DataSize - 4;
        if (len >= 3 && m.Data[4] == 0x7F && m.Data[6] == 0x78)
            continue;  /* response pending */
        memcpy(resp, m.Data + 4, len);
        *rn = len;
        return resp[0] == (unsigned char)(req[0] + 0x40) ? 0 : -1;
    }
}

static void open_iso(void)
{
    PASSTHRU_MSG mask, pattern, fc;
    UL f;
    EXPECT_CODE(J.Connect(g_dev, ISO15765, 0, 500000, &g_iso), 0);
    set_msg(&mask, ISO15765, 0x7FF, NULL, 0);
    set_msg(&pattern, ISO15765, 0x7E8, NULL, 0);
    set_msg(&fc, ISO15765, 0x7E0, NULL, 0);
    EXPECT_CODE(J.StartMsgFilter(g_iso, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &f), 0);
}

static void read_vin(void)
{
    static const unsigned char rq[] = {0x22, 0xF1, 0x90};
    unsigned char r[4200];
    size_t n = 0;
    long st = uds(rq, sizeof rq, r, &n);
    CHECK(st == 0 && n == 20, "VIN read: %ld, %u bytes", st, (unsigned)n);
    if (st == 0 && n == 20)
        printf("wintest %s: VIN %.17s\n", g_arch, (const char *)r + 3);
}

static int g_tp_interval = 500;

/* Tester present, physical, while the program only waits: the helper's own timing. */
static void idle_periodic(void)
{
    static const unsigned char tester_present[] = {0x3E, 0x80};
    PASSTHRU_MSG tp, m;
    UL id = 0, n = 1;
    set_msg(&tp, ISO15765, 0x7E0, tester_present, sizeof tester_present);
    double t0 = now_ms();
    EXPECT_CODE(J.StartPeriodicMsg(g_iso, &tp, &id, 100), 0);
    EXPECT_CODE(J.ReadMsgs(g_iso, &m, &n, 2000), ERR_TIMEOUT);  /* the unit stays silent */
    EXPECT_CODE(J.StopPeriodicMsg(g_iso, id), 0);
    double t1 = now_ms();
    printf("wintest %s: periodic 7E0 every %d ms for %.0f ms: %d expected\n", g_arch, 100, t1 - t0,
           1 + (int)((t1 - t0) / 100));
}

/* Short calls from another thread every 50 ms while the download runs: each returns on its
 * own time, not after the TransferData write in progress. */
struct beside {
    volatile LONG stop;
    int n, bad;
    double t[1024];
};

static DWORD WINAPI beside_thread(void *p)
{
    struct beside *b = p;
    char v[3][80];
    while (!b->stop && b->n < (int)(sizeof b->t / sizeof b->t[0])) {
        Sleep(50);
        double t0 = now_ms();
        b->bad += J.ReadVersion(g_dev, v[0], v[1], v[2]) != 0;
        b->t[b->n++] = now_ms() - t0;
    }
    return 0;
}

static int cmp_double(const void *a, const void *b);

static void flash(void)
{
    enum { SIZE = 65536 };
    static unsigned char image[SIZE];
    unsigned char rq[4200], r[4200];
    size_t n;
    uint32_t x = 0x13572468u;
    for (int i = 0; i < SIZE; i++) {
        x = x * 1103515245u + 12345u;
        image[i] = (unsigned char)(x >> 16);
    }
    uint32_t mine = crc32_update(0, image, SIZE);

    PASSTHRU_MSG tp;
    UL tp_id = 0;
    static const unsigned char tester_present[] = {0x3E, 0x80};
    set_msg(&tp, ISO15765, 0x7DF, tester_present, sizeof tester_present);
    double t_tp = now_ms();
    EXPECT_CODE(J.StartPeriodicMsg(g_iso, &tp, &tp_id, (UL)g_tp_interval), 0);

    static struct beside side;
    side.stop = 0;
    side.n = side.bad = 0;
    HANDLE side_h = CreateThread(NULL, 0, beside_thread, &side, 0, NULL);
    double t0 = now_ms();
    static const unsigned char session[] = {0x10, 0x02};
    CHECK(uds(session, sizeof session, r, &n) == 0, "programming session refused");
    static const unsigned char rd[] = {0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 1, 0, 0};
    long st = uds(rd, sizeof rd, r, &n);
    CHECK(st == 0 && n >= 4 && r[1] == 0x20, "RequestDownload: %ld", st);
    size_t block = (st == 0 && n >= 4) ? ((size_t)r[2] << 8 | r[3]) - 2 : 0;
    if (block > 4093)
        block = 4093;
    unsigned bsc = 1;
    size_t off = 0;
    while (block && off < SIZE) {
        size_t k = SIZE - off < block ? SIZE - off : block;
        rq[0] = 0x36;
        rq[1] = (unsigned char)bsc;
        memcpy(rq + 2, image + off, k);
        st = uds(rq, k + 2, r, &n);
        if (st != 0 || r[1] != (unsigned char)bsc) {
            CHECK(0, "TransferData %u: %ld", bsc, st);
            break;
        }
        off += k;
        bsc = (bsc + 1) & 0xFF;
    }
    static const unsigned char exit_rq[] = {0x37};
    st = uds(exit_rq, 1, r, &n);
    double t1 = now_ms();
    InterlockedExchange(&side.stop, 1);
    WaitForSingleObject(side_h, INFINITE);
    CloseHandle(side_h);
    uint32_t unit = st == 0 && n >= 5 ? (uint32_t)r[1] << 24 | (uint32_t)r[2] << 16 | (uint32_t)r[3] << 8 | r[4] : 0;
    CHECK(st == 0 && unit == mine, "RequestTransferExit: %ld, unit CRC-32 %08X, image %08X", st, unit, mine);
    EXPECT_CODE(J.StopPeriodicMsg(g_iso, tp_id), 0);
    double t_end = now_ms();
    static const unsigned char dflt[] = {0x10, 0x01};
    uds(dflt, sizeof dflt, r, &n);
    printf("wintest %s: download: %u bytes in %.2f s, %.0f B/s\n", g_arch, (unsigned)off,
           (t1 - t0) / 1000, off / ((t1 - t0) / 1000));
    printf("wintest %s: CRC-32: image %08X, unit %08X\n", g_arch, mine, unit);
    CHECK(side.n > 0 && side.bad == 0, "short calls beside the download: %d of %d failed", side.bad, side.n);
    if (side.n > 0) {
        qsort(side.t, (size_t)side.n, sizeof side.t[0], cmp_double);
        printf("wintest %s: short calls beside the download: %d PassThruReadVersion, median %.2f ms, worst %.2f ms\n",
               g_arch, side.n, side.t[side.n / 2], side.t[side.n - 1]);
    }
    /* for the sniffer's count: one at the start, then one per interval */
    printf("wintest %s: periodic 7DF every %d ms for %.0f ms: %d expected\n", g_arch, g_tp_interval,
           t_end - t_tp, 1 + (int)((t_end - t_tp) / g_tp_interval));
}

/* ---- two threads at once ----------------------------------------------------------------- */

static UL g_can_rx, g_can_tx;
enum { FRAMES = 40 };

struct reader {
    int got, in_order;
    long last;
    double waited;
    int expect_timeout;
};

static DWORD WINAPI reader_thread(void *p)
{
    struct reader *r = p;
    PASSTHRU_MSG m;
    if (r->expect_timeout) {
        UL n = 1;
        double t0 = now_ms();
        r->last = J.ReadMsgs(g_can_rx, &m, &n, 1000);
        r->waited = now_ms() - t0;
        return 0;
    }
    while (r->got < FRAMES) {
        UL n = 1;
        r->last = J.ReadMsgs(g_can_rx, &m, &n, 1000);
        if (r->last != 0 || n != 1)
            break;
        if (msg_id(&m) == 0x5A5) {
            r->in_order &= m.DataSize == 5 && m.Data[4] == (unsigned char)r->got;
            r->got++;
        }
    }
    return 0;
}

static void writer(UL id, double *worst, double *sum)
{
    PASSTHRU_MSG m;
    *worst = *sum = 0;
    for (int i = 0; i < FRAMES; i++) {
        unsigned char b = (unsigned char)i;
        UL n = 1;
        set_msg(&m, CAN, id, &b, 1);
        Sleep(5);
        double t0 = now_ms();
        long st = J.WriteMsgs(g_can_tx, &m, &n, 0);
        double dt = now_ms() - t0;
        CHECK(st == 0 && n == 1, "write %d during a read: %ld", i, st);
        *sum += dt;
        if (dt > *worst)
            *worst = dt;
    }
}

static void add_pass_filter(UL ch, UL id)
{
    PASSTHRU_MSG mask, pattern;
    UL f;
    set_msg(&mask, CAN, 0x7FF, NULL, 0);
    set_msg(&pattern, CAN, id, NULL, 0);
    EXPECT_CODE(J.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, NULL, &f), 0);
}

/* A reader waiting 1000 ms for what never comes, and writes meanwhile: each must end
 * well before the read does, within `bound` ms. */
static void write_beside_read(double bound)
{
    struct reader r = {0, 1, 0, 0, 1};
    double worst, sum;
    HANDLE h;

    writer(0x5A4, &worst, &sum);
    printf("wintest %s: %d writes alone: mean %.2f ms, worst %.2f ms\n", g_arch, FRAMES, sum / FRAMES, worst);
    h = CreateThread(NULL, 0, reader_thread, &r, 0, NULL);
    Sleep(20);
    writer(0x5A4, &worst, &sum);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    CHECK(r.last == ERR_TIMEOUT && r.waited >= 990 && r.waited < 1500,
          "the reader's 1000 ms wait: %ld after %.0f ms", r.last, r.waited);
    CHECK(worst < bound, "a write beside a waiting read took %.1f ms (bound %.0f)", worst, bound);
    printf("wintest %s: %d writes beside a 1000 ms read: mean %.2f ms, worst %.2f ms\n", g_arch, FRAMES,
           sum / FRAMES, worst);
}

/* Many short calls from several threads at once, with a read waiting beside them: each
 * call returns its own answer, and none waits out another's (a lost answer or a stuck
 * worker shows as a call of seconds, or a storm that never ends). */
#define STORM_THREADS 8
#define STORM_CALLS 400
#define STORM_CALL_BOUND 1000.0

struct storm {
    int k, bad;
    long bad_status;
    double worst;
};

static DWORD WINAPI storm_thread(void *p)
{
    struct storm *s = p;
    PASSTHRU_MSG m;
    char v[3][80];
    SCONFIG cfg = {DATA_RATE, 0};
    SCONFIG_LIST list = {1, &cfg};
    for (int i = 0; i < STORM_CALLS; i++) {
        UL n = 1;
        long st = 0;
        double t0 = now_ms();
        switch ((i + s->k) % 4) {
        case 0: st = J.Ioctl(g_can_tx, CLEAR_TX_BUFFER, NULL, NULL); break;
        case 1:
            st = J.ReadVersion(g_dev, v[0], v[1], v[2]);
            if (st == 0 && strcmp(v[2], "04.04") != 0)
                st = -1;
            break;
        case 2:
            cfg.Value = 0;
            st = J.Ioctl(g_can_tx, GET_CONFIG, &list, NULL);
            break;
        case 3:
            st = J.ReadMsgs(g_can_tx, &m, &n, 0);
            if (st == ERR_BUFFER_EMPTY && n == 0)
                st = 0;
            break;
        }
        double dt = now_ms() - t0;
        if (dt > s->worst)
            s->worst = dt;
        if (st != 0 && !s->bad++)
            s->bad_status = st;
    }
    return 0;
}

static void storm(void)
{
    struct storm s[STORM_THREADS];
    HANDLE h[STORM_THREADS], rh;
    struct reader r = {0, 1, 0, 0, 1};
    double worst = 0, t0 = now_ms();
    int bad = 0;

    rh = CreateThread(NULL, 0, reader_thread, &r, 0, NULL);
    for (int i = 0; i < STORM_THREADS; i++) {
        s[i] = (struct storm){i, 0, 0, 0};
        h[i] = CreateThread(NULL, 0, storm_thread, &s[i], 0, NULL);
    }
    DWORD w = WaitForMultipleObjects(STORM_THREADS, h, TRUE, 30000);
    double took = now_ms() - t0;
    CHECK(w != WAIT_TIMEOUT, "%d threads of %d short calls not done in 30 s", STORM_THREADS, STORM_CALLS);
    if (w == WAIT_TIMEOUT)
        return;  /* the threads still use the device */
    for (int i = 0; i < STORM_THREADS; i++) {
        CloseHandle(h[i]);
        bad += s[i].bad;
        if (s[i].bad)
            printf("wintest %s: storm thread %d: %d calls failed, the first with %ld\n", g_arch, i, s[i].bad,
                   s[i].bad_status);
        if (s[i].worst > worst)
            worst = s[i].worst;
    }
    WaitForSingleObject(rh, INFINITE);
    CloseHandle(rh);
    CHECK(bad == 0, "%d of %d short calls failed", bad, STORM_THREADS * STORM_CALLS);
    CHECK(worst < STORM_CALL_BOUND, "a short call among %d threads took %.0f ms", STORM_THREADS, worst);
    CHECK(r.last == ERR_TIMEOUT && r.waited >= 990 && r.waited < 1500 + STORM_CALL_BOUND,
          "the 1000 ms read beside the storm: %ld after %.0f ms", r.last, r.waited);
    printf("wintest %s: %d threads x %d short calls beside a 1000 ms read: %.0f ms, the slowest call %.1f ms\n",
           g_arch, STORM_THREADS, STORM_CALLS, took, worst);
}

/* The bound on the bus run is loose: there the helper sits in an emulated guest whose own
 * round trip takes several ms. --concurrency checks the 20 ms with the helper here. */
#define BUS_RUN_WRITE_BOUND 250

static void threads(void)
{
    double worst, sum;
    HANDLE h;

    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &g_can_rx), 0);
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &g_can_tx), 0);
    add_pass_filter(g_can_rx, 0x5A5);
    write_beside_read(BUS_RUN_WRITE_BOUND);
    /* the reader takes every frame the writer sends */
    struct reader r2 = {0, 1, 0, 0, 0};
    h = CreateThread(NULL, 0, reader_thread, &r2, 0, NULL);
    writer(0x5A5, &worst, &sum);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    CHECK(r2.got == FRAMES && r2.in_order, "reader thread got %d of %d frames (%s), last %ld", r2.got,
          FRAMES, r2.in_order ? "in order" : "out of order", r2.last);
    CHECK(worst < BUS_RUN_WRITE_BOUND, "a write beside a reading thread took %.1f ms", worst);
}

/* ---- periodic messages --------------------------------------------------------------------- */

/* frames of `id` the observer channel receives in `ms` */
static int count_frames(UL ch, UL id, int ms)
{
    PASSTHRU_MSG m[16];
    int count = 0;
    double end = now_ms() + ms;
    while (now_ms() < end) {
        UL n = 16;
        long st = J.ReadMsgs(ch, m, &n, 20);
        if (st != 0 && st != ERR_TIMEOUT)
            break;
        for (UL i = 0; i < n; i++)
            count += msg_id(&m[i]) == id;
    }
    return count;
}

static void periodic_rules(void)
{
    PASSTHRU_MSG m;
    UL id, ids[10];
    static const unsigned char d[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    set_msg(&m, CAN, 0x5B0, d, 2);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 4), ERR_INVALID_TIME_INTERVAL);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 65536), ERR_INVALID_TIME_INTERVAL);
    EXPECT_CODE(J.StartPeriodicMsg(77, &m, &id, 100), ERR_INVALID_CHANNEL_ID);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, NULL, &id, 100), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, NULL, 100), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.StopPeriodicMsg(g_can_tx, 7), ERR_INVALID_MSG_ID);
    set_msg(&m, ISO15765, 0x7DF, d, 8);
    EXPECT_CODE(J.StartPeriodicMsg(g_iso, &m, &id, 100), ERR_INVALID_MSG);  /* not one frame */
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 100), ERR_MSG_PROTOCOL_ID);
    set_msg(&m, CAN, 0x5B2, d, 8);
    for (int i = 0; i < 10; i++)
        EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &ids[i], 65535), 0);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 65535), ERR_EXCEEDED_LIMIT);
    EXPECT_CODE(J.StopPeriodicMsg(g_can_tx, ids[3]), 0);
    EXPECT_CODE(J.StopPeriodicMsg(g_can_tx, ids[3]), ERR_INVALID_MSG_ID);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 65535), 0);
    EXPECT_CODE(J.Ioctl(g_can_tx, CLEAR_PERIODIC_MSGS, NULL, NULL), 0);
    EXPECT_CODE(J.StopPeriodicMsg(g_can_tx, ids[0]), ERR_INVALID_MSG_ID);

    /* on the wire about once per interval, and gone with the channel */
    add_pass_filter(g_can_rx, 0x5B0);
    set_msg(&m, CAN, 0x5B0, d, 2);
    EXPECT_CODE(J.StartPeriodicMsg(g_can_tx, &m, &id, 20), 0);
    int seen = count_frames(g_can_rx, 0x5B0, 400);
    CHECK(seen >= 14 && seen <= 23, "periodic 20 ms: %d frames in 400 ms", seen);
    EXPECT_CODE(J.Disconnect(g_can_tx), 0);
    Sleep(30);
    EXPECT_CODE(J.Ioctl(g_can_rx, CLEAR_RX_BUFFER, NULL, NULL), 0);
    seen = count_frames(g_can_rx, 0x5B0, 200);
    CHECK(seen == 0, "periodic still sent after its channel was disconnected: %d frames", seen);

    /* and gone with the device */
    UL ch;
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &ch), 0);
    set_msg(&m, CAN, 0x5B1, d, 2);
    EXPECT_CODE(J.StartPeriodicMsg(ch, &m, &id, 20), 0);
    EXPECT_CODE(J.Close(g_dev), 0);
    EXPECT_CODE(J.Open(NULL, &g_dev), 0);
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &ch), 0);
    add_pass_filter(ch, 0x5B1);
    seen = count_frames(ch, 0x5B1, 200);
    CHECK(seen == 0, "periodic still sent after PassThruClose: %d frames", seen);
    EXPECT_CODE(J.Disconnect(ch), 0);
}

/* ---- bad input, codes and texts ------------------------------------------------------------ */

static void bad_input(void)
{
    PASSTHRU_MSG m;
    UL n = 1, id;
    char v[3][80];
    SCONFIG cfg[2] = {{DATA_RATE, 0}, {DATA_RATE, 0}};
    SCONFIG_LIST list = {2, cfg};

    EXPECT_CODE(J.Open(NULL, NULL), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.Open(NULL, &id), ERR_DEVICE_IN_USE);
    EXPECT_CODE(J.Connect(g_dev, ISO15765, 0, 500000, NULL), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.Connect(g_dev + 5, CAN, 0, 500000, &id), ERR_INVALID_DEVICE_ID);
    EXPECT_CODE(J.Connect(g_dev, 99, 0, 500000, &id), ERR_INVALID_PROTOCOL_ID);
    EXPECT_CODE(J.ReadVersion(g_dev + 5, v[0], v[1], v[2]), ERR_INVALID_DEVICE_ID);
    EXPECT_CODE(J.ReadVersion(g_dev, NULL, v[1], v[2]), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.ReadMsgs(99, &m, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_CODE(J.ReadMsgs(g_iso, NULL, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.ReadMsgs(g_iso, &m, NULL, 0), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.WriteMsgs(g_iso, NULL, &n, 0), ERR_NULL_PARAMETER);
    set_msg(&m, CAN, 0x7E0, NULL, 0);
    n = 1;
    EXPECT_CODE(J.WriteMsgs(g_iso, &m, &n, 0), ERR_INVALID_PROTOCOL_ID);
    EXPECT_CODE(J.WriteMsgs(0, &m, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_CODE(J.StartMsgFilter(g_iso, PASS_FILTER, NULL, NULL, NULL, &id), ERR_NULL_PARAMETER);
    EXPECT_CODE(J.StopMsgFilter(g_iso, 77), ERR_INVALID_FILTER_ID);
    EXPECT_CODE(J.Disconnect(42), ERR_INVALID_CHANNEL_ID);
    EXPECT_CODE(J.Ioctl(g_iso, 0x7777, NULL, NULL), ERR_INVALID_IOCTL_ID);
    EXPECT_CODE(J.Ioctl(g_iso, READ_VBATT, NULL, &id), ERR_NOT_SUPPORTED);
    EXPECT_CODE(J.SetProgrammingVoltage(g_dev, 15, 5000), ERR_NOT_SUPPORTED);

    /* GET_CONFIG: the list at pInput, pOutput NULL, as applications pass it */
    EXPECT_CODE(J.Ioctl(g_iso, GET_CONFIG, &list, NULL), 0);
    CHECK(cfg[0].Value == 500000 && cfg[1].Value == 500000, "GET_CONFIG gave %lu, %lu",
          (UL)cfg[0].Value, (UL)cfg[1].Value);
    EXPECT_CODE(J.Ioctl(g_iso, GET_CONFIG, NULL, &list), ERR_NULL_PARAMETER);
    cfg[0].Value = 250000;
    list.NumOfParams = 1;
    EXPECT_CODE(J.Ioctl(g_iso, SET_CONFIG, &list, NULL), 0);
    cfg[0].Value = 0;
    EXPECT_CODE(J.Ioctl(g_iso, GET_CONFIG, &list, NULL), 0);
    CHECK(cfg[0].Value == 250000, "GET_CONFIG after SET_CONFIG 250000 gave %lu", (UL)cfg[0].Value);
    cfg[0].Parameter = 0x24; /* T3_MAX: no parameter of ISO15765 */
    cfg[0].Value = 77;
    EXPECT_CODE(J.Ioctl(g_iso, GET_CONFIG, &list, NULL), ERR_NOT_SUPPORTED);
    CHECK(cfg[0].Value == 77, "a refused GET_CONFIG entry was written");
    cfg[0].Parameter = DATA_RATE;
    cfg[0].Value = 500000;
    EXPECT_CODE(J.Ioctl(g_iso, SET_CONFIG, &list, NULL), 0);

    /* texts: the ANSI code page, cut to 79 bytes; or UTF-8 as it is, on a whole character */
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 12345, &id), ERR_INVALID_BAUDRATE);
    expect_text(library_cut(T_BAUD));
    set_error_text_setting("UTF-8");
    EXPECT_CODE(J.Open(NULL, &id), ERR_DEVICE_IN_USE);  /* an open reads the settings again */
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 12345, &id), ERR_INVALID_BAUDRATE);
    char got[80];
    last_error(got);
    size_t k = strlen(got);
    CHECK(k <= 79 && k > 70 && strncmp(got, T_BAUD, k) == 0 && ((unsigned char)T_BAUD[k] & 0xC0) != 0x80,
          "UTF-8 text: %u bytes \"%s\"", (unsigned)k, got);
    set_error_text_setting(NULL);
    EXPECT_CODE(J.Open(NULL, &id), ERR_DEVICE_IN_USE);
    EXPECT_CODE(J.ReadVersion(g_dev + 5, v[0], v[1], v[2]), ERR_INVALID_DEVICE_ID);
    expect_text(T_NOT_OPEN);
}

/* ---- the helper killed in the middle ------------------------------------------------------- */

static void helper_killed(const char *kill_file)
{
    char v[3][80];
    HANDLE f = CreateFileA(kill_file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    CHECK(f != INVALID_HANDLE_VALUE, "cannot write %s", kill_file);
    if (f == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(f);
    long st = 0;
    double until = now_ms() + 30000;
    while (now_ms() < until && (st = J.ReadVersion(g_dev, v[0], v[1], v[2])) == 0)
        Sleep(50);
    CHECK(st == ERR_DEVICE_NOT_CONNECTED, "after the kill: %ld, want %d", st, ERR_DEVICE_NOT_CONNECTED);
    expect_text(T_LOST);
    UL ch;
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &ch), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_CODE(J.Close(g_dev), ERR_DEVICE_NOT_CONNECTED);
    /* a fresh start */
    EXPECT_CODE(J.Open(NULL, &g_dev), 0);
    open_iso();
    read_vin();
    printf("wintest %s: the helper was killed, and a new PassThruOpen worked\n", g_arch);
}

/* ---- the figures --------------------------------------------------------------------------- */

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void bench(int n)
{
    PASSTHRU_MSG m;
    UL ch, back, k;
    double *t = malloc(sizeof(double) * (size_t)n);
    const char *what[3] = {"small call (IOCTL CLEAR_TX_BUFFER)", "4152-byte PassThruWriteMsgs",
                           "4152-byte PassThruReadMsgs"};
    EXPECT_CODE(J.Open(NULL, &g_dev), 0);
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &ch), 0);
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &back), 0);  /* each read takes one written */
    for (int w = 0; w < 3; w++) {
        for (int i = 0; i < n; i++) {
            memset(&m, 0x5A, sizeof m);
            m.ProtocolID = CAN;
            m.DataSize = PASSTHRU_MSG_DATA_SIZE;
            k = 1;
            if (w == 2)
                J.WriteMsgs(back, &m, &k, 0);
            double t0 = now_ms();
            long st = w == 0 ? J.Ioctl(ch, CLEAR_TX_BUFFER, NULL, NULL)
                      : w == 1 ? J.WriteMsgs(ch, &m, &k, 0)
                               : J.ReadMsgs(back, &m, &k, 100);
            t[i] = now_ms() - t0;
            if (i == 0)
                CHECK(st == 0 && (w != 2 || (k == 1 && m.DataSize == PASSTHRU_MSG_DATA_SIZE)),
                      "%s: %ld, %lu records of %lu bytes", what[w], st, k, (UL)m.DataSize);
        }
        qsort(t, (size_t)n, sizeof *t, cmp_double);
        printf("wintest %s: %-36s %d calls: median %.1f us, p90 %.1f us, p99 %.1f us\n", g_arch, what[w], n,
               t[n / 2] * 1000, t[n * 9 / 10] * 1000, t[n * 99 / 100] * 1000);
    }
    J.Close(g_dev);
    free(t);
}

/* Threads waiting in PassThruReadMsgs (Timeout 1000) on a quiet channel for `secs`: what a
 * wait costs is measured around this by wine/bench (round trips on the wire, CPU). */
#define IDLE_READERS 2

struct idle {
    double until, worst_over;
    int calls, wrong;
};

static DWORD WINAPI idle_thread(void *p)
{
    struct idle *w = p;
    PASSTHRU_MSG m;
    while (now_ms() < w->until) {
        UL n = 1;
        double t0 = now_ms();
        long st = J.ReadMsgs(g_can_rx, &m, &n, 1000);
        double over = now_ms() - t0 - 1000;
        w->calls++;
        w->wrong += st != ERR_TIMEOUT || n != 0 || over < -10;
        if (over > w->worst_over)
            w->worst_over = over;
    }
    return 0;
}

static void idle_read(int secs)
{
    struct idle w[IDLE_READERS];
    HANDLE h[IDLE_READERS];
    FILETIME c0, e0, k0, u0, k1, u1;
    EXPECT_CODE(J.Open(NULL, &g_dev), 0);
    EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &g_can_rx), 0);
    GetProcessTimes(GetCurrentProcess(), &c0, &e0, &k0, &u0);
    double t0 = now_ms();
    printf("wintest %s: %d threads waiting in reads of Timeout 1000 for %d s\n", g_arch, IDLE_READERS, secs);
    for (int i = 0; i < IDLE_READERS; i++) {
        w[i] = (struct idle){t0 + secs * 1000.0, -1e9, 0, 0};
        h[i] = CreateThread(NULL, 0, idle_thread, &w[i], 0, NULL);
    }
    WaitForMultipleObjects(IDLE_READERS, h, TRUE, INFINITE);
    double took = now_ms() - t0;
    GetProcessTimes(GetCurrentProcess(), &c0, &e0, &k1, &u1);
    ULONGLONG cpu = (((ULONGLONG)k1.dwHighDateTime << 32 | k1.dwLowDateTime) -
                     ((ULONGLONG)k0.dwHighDateTime << 32 | k0.dwLowDateTime) +
                     ((ULONGLONG)u1.dwHighDateTime << 32 | u1.dwLowDateTime) -
                     ((ULONGLONG)u0.dwHighDateTime << 32 | u0.dwLowDateTime));
    int calls = 0;
    for (int i = 0; i < IDLE_READERS; i++) {
        CloseHandle(h[i]);
        CHECK(w[i].wrong == 0, "waiting reader %d: %d of %d reads not ERR_TIMEOUT after their 1000 ms", i,
              w[i].wrong, w[i].calls);
        printf("wintest %s: waiting reader %d: %d reads, each at most %.1f ms past its Timeout\n", g_arch, i,
               w[i].calls, w[i].worst_over);
        calls += w[i].calls;
    }
    printf("wintest %s: waiting reads: %.2f calls/s, the Windows process's CPU %.2f%% of a core\n", g_arch,
           calls * 1000.0 / took, cpu / 1e4 / took * 100);  /* 100 ns units */
    EXPECT_CODE(J.Close(g_dev), 0);
}

/* ---- a helper that lies (talvo-wine-fake-helper) ------------------------------------------ */

/* its cases, by the channel or device ID that asks for them (fake_helper.cpp) */
enum {
    C_MANY_RECORDS = 1, C_DATASIZE, C_LONG_TEXT, C_SHORT_ANSWER, C_COUNT_NO_RECORDS, C_WRITE_COUNT,
    C_LONG_VERSION, C_MORE_CONFIG, C_NULL_VERSION, C_VALUE_NO_OUTPUT, C_WRONG_TAG, C_GONE_IN_WRITE, C_LONG_BODY
};
#define GUARD 0xA5

static int untouched(const void *p, size_t n)
{
    const unsigned char *b = p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != GUARD)
            return 0;
    return 1;
}

/* Each case: the call ends with ERR_DEVICE_NOT_CONNECTED and the bridge's text, and writes
 * nothing past what the caller gave it (guard bytes after each buffer). */
static void hostile(void)
{
    static PASSTHRU_MSG m[4];
    static char v[3][256];
    SCONFIG cfg[4];
    SCONFIG_LIST list = {1, cfg};
    UL n, dev, value;
    static const struct {
        int c;
        const char *what;
    } cases[] = {
        {C_MANY_RECORDS, "64 records for a one-record read"},
        {C_DATASIZE, "a record with DataSize 5000 for a two-record read"},
        {C_LONG_TEXT, "a 300-byte error text"},
        {C_SHORT_ANSWER, "an answer cut short in its record"},
        {C_COUNT_NO_RECORDS, "a count of 1 without its record"},
        {C_WRITE_COUNT, "2 sent for a one-record write"},
        {C_LONG_VERSION, "100-byte version texts"},
        {C_MORE_CONFIG, "two entries for a one-entry GET_CONFIG"},
        {C_VALUE_NO_OUTPUT, "an IOCTL value for a NULL pOutput"},
        {C_WRONG_TAG, "an answer to no request"},
        {C_GONE_IN_WRITE, "the link ends during a write"},
        {C_LONG_BODY, "64 KiB after an answer that carries nothing"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        UL c = (UL)cases[i].c;
        long st = -1;
        memset(m, GUARD, sizeof m);
        memset(v, GUARD, sizeof v);
        memset(cfg, GUARD, sizeof cfg);
        EXPECT_CODE(J.Open(NULL, &dev), 0);
        printf("wintest %s: the helper answers %s\n", g_arch, cases[i].what);  /* a crash names its case */
        n = 1;
        size_t mine = sizeof m[0];  /* what the call may write of m */
        switch (c) {
        case C_DATASIZE:
            n = 2;
            mine = 2 * sizeof m[0];
            st = J.ReadMsgs(c, m, &n, 0);
            CHECK(n <= 2, "%s: *pNumMsgs %lu for two asked", cases[i].what, n);
            break;
        case C_LONG_BODY:
            st = J.Ioctl(c, CLEAR_TX_BUFFER, NULL, NULL);
            break;
        case C_WRITE_COUNT:
        case C_GONE_IN_WRITE:
            set_msg(&m[0], CAN, 0x123, "\1", 1);
            memset(&m[1], GUARD, sizeof m - sizeof m[0]);
            st = J.WriteMsgs(c, m, &n, 0);
            CHECK(n == 0, "%s: *pNumMsgs %lu after the link ended", cases[i].what, n);
            break;
        case C_LONG_VERSION:
            st = J.ReadVersion(c, v[0], v[1], v[2]);
            break;
        case C_MORE_CONFIG:
            cfg[0].Parameter = DATA_RATE;
            st = J.Ioctl(c, GET_CONFIG, &list, NULL);
            CHECK(untouched(&cfg[1], sizeof cfg - sizeof cfg[0]), "%s: written past the list", cases[i].what);
            break;
        case C_VALUE_NO_OUTPUT:
            st = J.Ioctl(c, READ_VBATT, &value, NULL);
            break;
        default:
            st = J.ReadMsgs(c, m, &n, 0);
            CHECK(n <= 1, "%s: *pNumMsgs %lu for one asked", cases[i].what, n);
            break;
        }
        CHECK(st == ERR_DEVICE_NOT_CONNECTED, "%s: %ld, want %d", cases[i].what, st, ERR_DEVICE_NOT_CONNECTED);
        CHECK(untouched((char *)m + mine, sizeof m - mine), "%s: written past the caller's records", cases[i].what);
        for (int k = 0; k < 3; k++)
            CHECK(untouched(v[k] + 80, sizeof v[k] - 80), "%s: written past a version buffer", cases[i].what);
        expect_text(T_LOST);
    }
    /* a "done" to NULL arguments: the DLL writes through none of them */
    EXPECT_CODE(J.Open(NULL, &dev), 0);
    printf("wintest %s: the helper answers \"done\" to NULL version buffers\n", g_arch);
    memset(v, GUARD, sizeof v);
    EXPECT_CODE(J.ReadVersion(C_NULL_VERSION, NULL, v[1], NULL), 0);
    CHECK(strcmp(v[1], "fake") == 0 && untouched(v[1] + 5, sizeof v[1] - 5), "the one version buffer given");
    EXPECT_CODE(J.ReadVersion(C_NULL_VERSION, NULL, NULL, NULL), 0);
}

int main(int argc, char **argv)
{
    const char *device = NULL, *kill_file = NULL;
    int autostart = 0, refused = 0, bench_n = 0, concurrency = 0, demo = 0, lies = 0, idle_secs = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-d") && i + 1 < argc)
            device = argv[++i];
        else if (!strcmp(argv[i], "--kill-file") && i + 1 < argc)
            kill_file = argv[++i];
        else if (!strcmp(argv[i], "--periodic") && i + 1 < argc)
            g_tp_interval = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--bench") && i + 1 < argc)
            bench_n = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--idle-read") && i + 1 < argc)
            idle_secs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--autostart"))
            autostart = 1;
        else if (!strcmp(argv[i], "--refused"))
            refused = 1;
        else if (!strcmp(argv[i], "--concurrency"))
            concurrency = 1;
        else if (!strcmp(argv[i], "--demo"))
            demo = 1;
        else if (!strcmp(argv[i], "--hostile"))
            lies = 1;
        else {
            printf("usage: j2534-wintest [-d DEVICE] [--kill-file FILE] [--periodic MS]\n"
                   "       j2534-wintest [-d DEVICE] --demo\n"
                   "       j2534-wintest -d DEVICE --autostart | --refused | --concurrency | --bench N | --idle-read S\n"
                   "       j2534-wintest -d DEVICE --hostile       (against talvo-wine-fake-helper)\n");
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    if (load_device(device) != 0)
        return 2;
    printf("wintest %s: all 14 functions resolved; ANSI code page %u\n", g_arch, GetACP());
    char v[3][80];
    if (autostart || refused) {
        /* nothing listens yet (autostart) or a stranger's token (refused) */
        long want = autostart ? ERR_INVALID_DEVICE_ID : ERR_DEVICE_NOT_CONNECTED;
        EXPECT_CODE(J.ReadVersion(1, v[0], v[1], v[2]), want);
        expect_text(autostart ? T_NOT_OPEN : T_REFUSED);
        if (refused)
            EXPECT_CODE(J.Open(NULL, &g_dev), ERR_DEVICE_NOT_CONNECTED);
    } else if (lies) {
        hostile();
    } else if (bench_n > 0) {
        bench(bench_n);
    } else if (idle_secs > 0) {
        idle_read(idle_secs);
    } else if (demo) {  /* scripts/demo-wine: the VIN and the download only */
        EXPECT_CODE(J.Open(NULL, &g_dev), 0);
        open_iso();
        read_vin();
        flash();
        EXPECT_CODE(J.Close(g_dev), 0);
    } else if (concurrency) {
        EXPECT_CODE(J.Open(NULL, &g_dev), 0);
        EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &g_can_rx), 0);
        EXPECT_CODE(J.Connect(g_dev, CAN, 0, 500000, &g_can_tx), 0);
        write_beside_read(20);
        storm();
        EXPECT_CODE(J.Close(g_dev), 0);
    } else {
        EXPECT_CODE(J.ReadVersion(1, v[0], v[1], v[2]), ERR_INVALID_DEVICE_ID);
        expect_text(T_NOT_OPEN);
        EXPECT_CODE(J.Open(NULL, &g_dev), 0);
        if (J.ReadVersion(g_dev, v[0], v[1], v[2]) == 0)
            printf("wintest %s: versions \"%s\", \"%s\", \"%s\"\n", g_arch, v[0], v[1], v[2]);
        open_iso();
        bad_input();
        read_vin();
        flash();
        idle_periodic();
        threads();
        periodic_rules();
        open_iso();
        if (kill_file)
            helper_killed(kill_file);
        else
            printf("wintest %s: no --kill-file: the helper is not killed\n", g_arch);
        EXPECT_CODE(J.Close(g_dev), 0);
    }
    printf("wintest %s: %d checks, %d failed\n", g_arch, g_checks, g_failed);
    return g_failed ? 1 : 0;
}
