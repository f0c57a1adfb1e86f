/*
 * The DLL's link to talvo-wine-helper: its settings in the registry, the connection on the
 * loopback, starting a helper that does not run, and the calls of every thread on it at
 * once: each request is tagged, and whichever waiting thread holds the receiving turn reads
 * the next answer and hands it to the thread whose tag it carries.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534_records.h"

#include "bridge.h"
#include "hello.h"
#include "link.h"

#define DEFAULT_PORT 50534
#define CONNECT_WAIT_MS 5000  /* for a helper this DLL has just started */

static const char T_LOST[] = "Помощник моста J2534 пропал: нужен новый PassThruOpen.";
static const char T_UNREACHABLE[] = "Помощник моста J2534 не отвечает по адресу из реестра.";
static const char T_NO_KEY[] = "Мост J2534 не записан в реестре.";
static const char T_TOKEN[] = "Файл ключа моста J2534 не читается.";
static const char T_REFUSED[] = "Помощник моста J2534 не принял ключ.";
static const char T_NOT_LOOPBACK[] = "Мост J2534 соединяется только с адресом 127.x.x.x.";

#define MAX_CALLS 64  /* calls out at once; more wait for a free place */
#define SMALL_ANSWER 512

HMODULE g_module;
int g_utf8;

static struct settings g_cfg;
static enum link_state g_link = LINK_IDLE;
static SOCKET g_sock = INVALID_SOCKET;
static SOCKET g_dead = INVALID_SOCKET;  /* a lost link's socket, closed once no call uses it */
static int g_wsa_up;

/* g_cs guards the link's state, the calls out and the receiving turn; g_link_cs is held
 * while a link is made (the first call waits for it); g_send_cs keeps requests whole. */
static CRITICAL_SECTION g_cs, g_link_cs, g_send_cs;
static CONDITION_VARIABLE g_changed;

struct pending {
    uint32_t tag;
    unsigned char *in;
    uint32_t cap;
    tb_rsp head;
    int done;  /* 1 answered, -1 no answer will come */
};
static struct pending *g_calls[MAX_CALLS];
static unsigned g_ncalls;
static uint32_t g_next_tag;
static int g_receiving;

/* ---- each thread's own: its error text and its buffer ---------------------------------- */

struct own {
    char text[TB_TEXT];
    unsigned char *buf;
};
static DWORD g_tls = TLS_OUT_OF_INDEXES;
static struct own g_fallback;  /* a thread whose own could not be made */

static struct own *own(void)
{
    struct own *o = g_tls == TLS_OUT_OF_INDEXES ? NULL : TlsGetValue(g_tls);
    if (!o && g_tls != TLS_OUT_OF_INDEXES) {
        o = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *o);
        if (o)
            TlsSetValue(g_tls, o);
    }
    return o ? o : &g_fallback;
}

const char *last_text(void)
{
    return own()->text;
}

static void set_text(const char *p, size_t n)
{
    char *t = own()->text;
    if (n >= TB_TEXT)
        n = TB_TEXT - 1;
    memcpy(t, p, n);
    t[n] = 0;
}

long own_failure(long code, const char *text)
{
    set_text(text, strlen(text));
    return code;
}

unsigned char *thread_buffer(void)
{
    struct own *o = own();
    if (o == &g_fallback)
        return NULL;
    if (!o->buf)
        o->buf = HeapAlloc(GetProcessHeap(), 0, TB_MAX_SIZE);
    return o->buf;
}

void link_thread_ends(void)
{
    struct own *o = g_tls == TLS_OUT_OF_INDEXES ? NULL : TlsGetValue(g_tls);
    if (o) {
        if (o->buf)
            HeapFree(GetProcessHeap(), 0, o->buf);
        HeapFree(GetProcessHeap(), 0, o);
        TlsSetValue(g_tls, NULL);
    }
}

void link_attach(void)
{
    InitializeCriticalSection(&g_cs);
    InitializeCriticalSection(&g_link_cs);
    InitializeCriticalSection(&g_send_cs);
    InitializeConditionVariable(&g_changed);
    g_tls = TlsAlloc();
}

/* ---- settings ------------------------------------------------------------------------- */

static int reg_string(HKEY k, const char *name, char *out, DWORD size)
{
    DWORD type, len = size - 1;
    if (RegQueryValueExA(k, name, NULL, &type, (BYTE *)out, &len) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        out[0] = 0;
        return 0;
    }
    out[len < size ? len : size - 1] = 0;
    return 1;
}

static const char *base_name(const char *p)
{
    const char *b = p;
    for (; *p; p++)
        if (*p == '\\' || *p == '/')
            b = p + 1;
    return b;
}

/* This DLL's key: the device whose FunctionLibrary is this file (by path, else by name). */
static void load_settings(void)
{
    char self[MAX_PATH], lib[MAX_PATH], sub[256];
    HKEY root, k;
    DWORD i, len, type, dw;
    int best = 0;

    memset(&g_cfg, 0, sizeof g_cfg);
    if (!GetModuleFileNameA(g_module, self, sizeof self))
        return;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ, &root))
        return;
    for (i = 0; len = sizeof sub, RegEnumKeyExA(root, i, sub, &len, NULL, NULL, NULL, NULL) == 0; i++) {
        if (RegOpenKeyExA(root, sub, 0, KEY_READ, &k))
            continue;
        if (reg_string(k, "FunctionLibrary", lib, sizeof lib)) {
            int score = _stricmp(lib, self) == 0 ? 2 : _stricmp(base_name(lib), base_name(self)) == 0;
            if (score > best) {
                best = score;
                snprintf(g_cfg.key, sizeof g_cfg.key, "SOFTWARE\\PassThruSupport.04.04\\%s", sub);
            }
        }
        RegCloseKey(k);
    }
    RegCloseKey(root);
    if (!best || RegOpenKeyExA(HKEY_LOCAL_MACHINE, g_cfg.key, 0, KEY_READ, &k))
        return;
    g_cfg.found = 1;
    reg_string(k, "Name", g_cfg.name, sizeof g_cfg.name);
    reg_string(k, "Interface", g_cfg.iface, sizeof g_cfg.iface);
    if (!reg_string(k, "Address", g_cfg.address, sizeof g_cfg.address))
        strcpy(g_cfg.address, "127.0.0.1");
    len = sizeof dw;
    g_cfg.port = RegQueryValueExA(k, "Port", NULL, &type, (BYTE *)&dw, &len) == 0 && type == REG_DWORD
                     ? dw : DEFAULT_PORT;
    reg_string(k, "TokenFile", g_cfg.token_file, sizeof g_cfg.token_file);
    reg_string(k, "HelperCommand", g_cfg.helper, sizeof g_cfg.helper);
    reg_string(k, "ErrorText", lib, sizeof lib);
    g_utf8 = _stricmp(lib, "UTF-8") == 0;
    RegCloseKey(k);
}

/* ---- the link ------------------------------------------------------------------------- */

static int send_all(SOCKET s, const unsigned char *p, size_t n)
{
    while (n > 0) {
        int k = send(s, (const char *)p, n > 0x40000000 ? 0x40000000 : (int)n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static int recv_all(SOCKET s, unsigned char *p, size_t n)
{
    while (n > 0) {
        int k = recv(s, (char *)p, n > 0x40000000 ? 0x40000000 : (int)n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* With g_cs held: no answer will come to any call out. */
static void lose_link(void)
{
    unsigned i;
    if (g_sock != INVALID_SOCKET) {
        shutdown(g_sock, SD_BOTH);  /* wakes a thread in recv; closed once no one uses it */
        if (g_dead != INVALID_SOCKET)
            closesocket(g_dead);
        g_dead = g_sock;
        g_sock = INVALID_SOCKET;
    }
    if (g_link == LINK_UP)
        g_link = LINK_LOST;
    for (i = 0; i < g_ncalls; i++)
        g_calls[i]->done = -1;
    WakeAllConditionVariable(&g_changed);
}

/* The token file: exactly 64 hex digits. */
static int read_token(char *token)
{
    char buf[TP_TOKEN_HEX + 1];
    unsigned char key[TP_KEY];
    HANDLE f = CreateFileA(g_cfg.token_file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD got = 0;
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    BOOL ok = GetFileType(f) == FILE_TYPE_DISK && ReadFile(f, buf, sizeof buf, &got, NULL);
    CloseHandle(f);
    if (!ok || got != TP_TOKEN_HEX || tp_token_key(buf, key) != 0)
        return -1;
    memcpy(token, buf, TP_TOKEN_HEX);
    return 0;
}

/* 0 linked, with g_sock set; else -1, with *refused set when a peer answered that does not
 * know the token (or refused ours): that is final, where a silent or closed one may be
 * starting. */
static long try_link(const char *token, int *refused)
{
    struct sockaddr_in sa;
    int one = 1, r;
    SOCKET s;

    *refused = 0;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((u_short)g_cfg.port);
    sa.sin_addr.s_addr = inet_addr(g_cfg.address);
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        closesocket(s);
        return -1;
    }
    /* a forwarding port accepts and then closes when nothing listens behind it: HELLO_LOST */
    r = hello_client(s, token);
    if (r != 0) {
        closesocket(s);
        *refused = r == HELLO_REFUSED;
        return -1;
    }
    g_sock = s;
    return 0;
}

static void start_helper(void)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    char cmd[sizeof g_cfg.helper];

    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    strcpy(cmd, g_cfg.helper);
    if (CreateProcessA(NULL, cmd, NULL, NULL, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, NULL,
                       NULL, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

/* With g_link_cs held: a link made when none is up. */
static long make_link(void)
{
    char token[TP_TOKEN_HEX];
    int refused = 0;
    WSADATA wd;

    if (!g_wsa_up) {
        if (WSAStartup(MAKEWORD(2, 2), &wd) != 0)
            return own_failure(ERR_DEVICE_NOT_CONNECTED, T_UNREACHABLE);
        g_wsa_up = 1;
    }
    load_settings();
    if (!g_cfg.found)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_NO_KEY);
    /* The calls travel in clear: only over the loopback (a forwarded port is on it too). */
    if ((ntohl(inet_addr(g_cfg.address)) >> 24) != 127)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_NOT_LOOPBACK);
    int have_token = read_token(token) == 0;
    if (have_token && try_link(token, &refused) == 0)
        return 0;
    if (!refused && g_cfg.helper[0]) {
        /* none runs: start the one the registry names; it makes the token when missing */
        ULONGLONG until = GetTickCount64() + CONNECT_WAIT_MS;
        start_helper();
        while (GetTickCount64() < until) {
            Sleep(20);
            if (!have_token && !(have_token = read_token(token) == 0))
                continue;
            if (try_link(token, &refused) == 0)
                return 0;
            if (refused)
                break;
        }
    }
    if (!have_token)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_TOKEN);
    return own_failure(ERR_DEVICE_NOT_CONNECTED, refused ? T_REFUSED : T_UNREACHABLE);
}

static long ensure_link(void)
{
    long st = 0;
    EnterCriticalSection(&g_cs);
    enum link_state now = g_link;
    LeaveCriticalSection(&g_cs);
    if (now == LINK_UP)
        return 0;
    if (now == LINK_LOST)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    EnterCriticalSection(&g_link_cs);
    EnterCriticalSection(&g_cs);
    now = g_link;
    LeaveCriticalSection(&g_cs);
    if (now == LINK_IDLE) {
        st = make_link();
        if (st == 0) {
            EnterCriticalSection(&g_cs);
            g_link = LINK_UP;
            LeaveCriticalSection(&g_cs);
        }
    } else if (now == LINK_LOST) {
        st = own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    }
    LeaveCriticalSection(&g_link_cs);
    return st;
}

void link_renew(struct settings *out)
{
    EnterCriticalSection(&g_link_cs);
    EnterCriticalSection(&g_cs);
    if (g_link == LINK_LOST)
        g_link = LINK_IDLE;  /* a fresh start, perhaps of a fresh helper */
    LeaveCriticalSection(&g_cs);
    load_settings();
    *out = g_cfg;
    LeaveCriticalSection(&g_link_cs);
}

long broken_answer(void)
{
    EnterCriticalSection(&g_cs);
    lose_link();
    LeaveCriticalSection(&g_cs);
    return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
}

/* The receiving turn: reads one answer and hands it to its call. -1 when the wire broke:
 * a short answer, an unknown tag, a text or a body longer than its call allows. */
static int receive_one(SOCKET s)
{
    tb_rsp h;
    struct pending *c = NULL;
    unsigned i;
    if (recv_all(s, (unsigned char *)&h, sizeof h) || h.size < sizeof h || h.text >= TB_TEXT ||
        h.text > h.size - sizeof h)
        return -1;
    EnterCriticalSection(&g_cs);
    for (i = 0; i < g_ncalls; i++)
        if (g_calls[i]->tag == h.tag && !g_calls[i]->done)
            c = g_calls[i];
    LeaveCriticalSection(&g_cs);
    /* the call waits for this answer and is not taken away meanwhile: only done frees it */
    if (!c || h.size - sizeof h > c->cap || recv_all(s, c->in, h.size - sizeof h))
        return -1;
    EnterCriticalSection(&g_cs);
    c->head = h;
    c->done = 1;
    LeaveCriticalSection(&g_cs);
    return 0;
}

/* With g_cs held: waits for c's answer, reading answers for all while no one else does. */
static void wait_answer(struct pending *c)
{
    while (!c->done) {
        if (g_receiving) {
            SleepConditionVariableCS(&g_changed, &g_cs, INFINITE);
            continue;
        }
        SOCKET s = g_sock;
        g_receiving = 1;
        LeaveCriticalSection(&g_cs);
        int k = receive_one(s);
        EnterCriticalSection(&g_cs);
        g_receiving = 0;
        if (k != 0)
            lose_link();
        WakeAllConditionVariable(&g_changed);
    }
}

long call(uint32_t op, uint32_t nulls, const uint32_t a[4], const unsigned char *body, uint32_t len,
          unsigned char *in, uint32_t cap, struct answer *ans, int *answered)
{
    struct pending c = {0, in, cap, {0}, 0};
    tb_req q = {(uint32_t)sizeof(tb_req) + len, op, 0, nulls, {a[0], a[1], a[2], a[3]}};
    unsigned i;
    long st;
    *answered = 0;
    if ((st = ensure_link()) != 0)
        return st;
    EnterCriticalSection(&g_cs);
    while (g_link == LINK_UP && g_ncalls == MAX_CALLS)
        SleepConditionVariableCS(&g_changed, &g_cs, INFINITE);
    if (g_link != LINK_UP) {
        LeaveCriticalSection(&g_cs);
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    }
    c.tag = q.tag = ++g_next_tag;
    g_calls[g_ncalls++] = &c;
    SOCKET s = g_sock;
    LeaveCriticalSection(&g_cs);

    EnterCriticalSection(&g_send_cs);
    int sent = send_all(s, (const unsigned char *)&q, sizeof q) == 0 && (len == 0 || send_all(s, body, len) == 0);
    LeaveCriticalSection(&g_send_cs);

    EnterCriticalSection(&g_cs);
    if (!sent)
        lose_link();
    wait_answer(&c);
    for (i = 0; i < g_ncalls; i++)
        if (g_calls[i] == &c)
            g_calls[i] = g_calls[--g_ncalls];
    if (g_ncalls == 0 && !g_receiving && g_dead != INVALID_SOCKET) {
        closesocket(g_dead);
        g_dead = INVALID_SOCKET;
    }
    WakeAllConditionVariable(&g_changed);
    LeaveCriticalSection(&g_cs);
    if (c.done < 0)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    ans->head = c.head;
    ans->body = in + c.head.text;
    ans->len = c.head.size - (uint32_t)sizeof(tb_rsp) - c.head.text;
    if (c.head.flags & TB_TEXT_SET)
        set_text((const char *)in, c.head.text);
    *answered = 1;
    return c.head.status;
}
