/*
 * talvo-j2534's J2534-1 04.04 DLL for Windows applications under Wine.
 *
 * Built for i686 and x86_64 with mingw-w64. It exports the fourteen PassThru functions
 * (__stdcall, plain names from bridge.def) and forwards each call over TCP on the loopback
 * to talvo-wine-helper, a Linux process that makes the call in libtalvo-j2534.so.1 on the
 * SocketCAN interface (wire: bridge.h). Wine's Winsock has no AF_UNIX, hence TCP.
 *
 * Settings come from this DLL's own key under HKLM\SOFTWARE\PassThruSupport.04.04, the one
 * whose FunctionLibrary names this file: Interface, Address, Port, TokenFile, HelperCommand
 * and ErrorText (talvo-wine writes them).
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

#define API __stdcall
#define APP_TEXT 80           /* J2534 applications pass char[80] for every text */
#define DEFAULT_PORT 50534
#define MAX_CONFIG 4096u      /* entries of one configuration list */
#define CONNECT_WAIT_MS 5000  /* for a helper this DLL has just started */

/* The bridge's own texts, UTF-8 like the library's, delivered the same way. */
static const char T_LOST[] = "Помощник моста J2534 пропал: нужен новый PassThruOpen.";
static const char T_UNREACHABLE[] = "Помощник моста J2534 не отвечает по адресу из реестра.";
static const char T_NO_KEY[] = "Мост J2534 не записан в реестре.";
static const char T_TOKEN[] = "Файл ключа моста J2534 не читается.";
static const char T_REFUSED[] = "Помощник моста J2534 не принял ключ.";
static const char T_VOLTAGE[] = "Напряжение программирования этот интерфейс CAN не подаёт.";
static const char T_LONG_LIST[] = "Список параметров длиннее, чем передаёт мост.";
static const char T_NOT_LOOPBACK[] = "Мост J2534 соединяется только с адресом 127.x.x.x.";

enum link_state { LINK_IDLE, LINK_UP, LINK_LOST };

static HMODULE g_module;
/* Calls take turns in arrival order: a thread that ends one slice of a long read and asks
 * for the next stands behind a writer that came meanwhile. */
static CRITICAL_SECTION g_cs;
static CONDITION_VARIABLE g_turn;
static unsigned g_ticket, g_serving;

static SOCKET g_sock = INVALID_SOCKET;
static enum link_state g_link = LINK_IDLE;
static int g_wsa_up;
static const char *g_own_text = "";  /* the bridge's last failure, when it is the latest */
static int g_own_last;
static int g_utf8;                    /* ErrorText = "UTF-8": texts as the library has them */

static struct {
    char key[512];        /* the device's key, found by FunctionLibrary */
    char name[256];
    char iface[64];
    char address[64];
    DWORD port;
    char token_file[MAX_PATH];
    char helper[2048];
    int found;
} g_cfg;

#define BUF_SIZE (sizeof(tb_req) + TB_BATCH * (TB_MSG_HEAD + TB_MSG_DATA) + 4096)
static unsigned char g_out[BUF_SIZE];
static unsigned char g_in[BUF_SIZE];
static tb_rsp g_rsp;      /* head of the last answer; its body is at g_in + sizeof g_rsp */

/* ---- turns ---------------------------------------------------------------------------- */

static void lock(void)
{
    EnterCriticalSection(&g_cs);
    unsigned mine = g_ticket++;
    while (mine != g_serving)
        SleepConditionVariableCS(&g_turn, &g_cs, INFINITE);
    LeaveCriticalSection(&g_cs);
}

static void unlock(void)
{
    EnterCriticalSection(&g_cs);
    g_serving++;
    LeaveCriticalSection(&g_cs);
    WakeAllConditionVariable(&g_turn);
}

/* ---- texts ---------------------------------------------------------------------------- */

/* Into an application's 80-byte buffer: the ANSI code page (or UTF-8 as it is), cut after
 * the last whole character that fits in 79 bytes, then NUL. */
static void put_text(char *dst, const char *utf8)
{
    size_t n = strlen(utf8);
    if (g_utf8) {
        if (n > APP_TEXT - 1) {
            n = APP_TEXT - 1;
            while (n > 0 && ((unsigned char)utf8[n] & 0xC0) == 0x80)
                n--;
        }
        memcpy(dst, utf8, n);
        dst[n] = 0;
        return;
    }
    WCHAR w[TB_TEXT];
    int wn = MultiByteToWideChar(CP_UTF8, 0, utf8, (int)(n < TB_TEXT ? n : TB_TEXT - 1), w, TB_TEXT);
    int k = 0, bytes = 0;
    while (k < wn) {
        int step = (IS_HIGH_SURROGATE(w[k]) && k + 1 < wn) ? 2 : 1;
        int b = WideCharToMultiByte(CP_ACP, 0, w, k + step, NULL, 0, NULL, NULL);
        if (b <= 0 || b > APP_TEXT - 1)
            break;
        k += step;
        bytes = b;
    }
    if (k > 0)
        WideCharToMultiByte(CP_ACP, 0, w, k, dst, APP_TEXT - 1, NULL, NULL);
    dst[bytes] = 0;
}

static long own_failure(long code, const char *text)
{
    g_own_text = text;
    g_own_last = 1;
    return code;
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

static void drop_link(enum link_state next)
{
    if (g_sock != INVALID_SOCKET)
        closesocket(g_sock);
    g_sock = INVALID_SOCKET;
    g_link = next;
}

static int send_all(const unsigned char *p, size_t n)
{
    while (n > 0) {
        int k = send(g_sock, (const char *)p, n > 0x40000000 ? 0x40000000 : (int)n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* One answer into g_in; its head into g_rsp. */
static int recv_answer(void)
{
    size_t have = 0, want = sizeof(tb_rsp);
    while (have < want) {
        int k = recv(g_sock, (char *)g_in + have, (int)(sizeof g_in - have), 0);
        if (k <= 0)
            return -1;
        have += (size_t)k;
        if (have >= sizeof(tb_rsp)) {
            memcpy(&g_rsp, g_in, sizeof g_rsp);
            if (g_rsp.size < sizeof(tb_rsp) || g_rsp.size > sizeof g_in)
                return -1;
            want = g_rsp.size;
        }
    }
    return have == want ? 0 : -1;
}

static int read_token(char *token)
{
    HANDLE f = CreateFileA(g_cfg.token_file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD got = 0;
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    BOOL ok = ReadFile(f, token, TB_TOKEN_LEN, &got, NULL);
    CloseHandle(f);
    return ok && got == TB_TOKEN_LEN ? 0 : -1;
}

/* 0 linked; else the failure's code with its text stored. */
static long try_link(const char *token, int *refused)
{
    struct sockaddr_in sa;
    struct timeval tv = {5, 0};
    fd_set rd;
    int one = 1;

    *refused = 0;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((u_short)g_cfg.port);
    sa.sin_addr.s_addr = inet_addr(g_cfg.address);
    g_sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (g_sock == INVALID_SOCKET)
        return -1;
    setsockopt(g_sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    if (connect(g_sock, (struct sockaddr *)&sa, sizeof sa) != 0) {
        drop_link(LINK_IDLE);
        return -1;
    }
    /* its own buffer: g_out may hold the request that waits for this link */
    unsigned char hello[sizeof(tb_req) + TB_TOKEN_LEN];
    tb_req *q = (tb_req *)hello;
    memset(q, 0, sizeof *q);
    q->size = sizeof hello;
    q->op = TB_HELLO;
    q->a[0] = TB_VERSION;
    memcpy(hello + sizeof *q, token, TB_TOKEN_LEN);
    /* The hello's answer is waited for 5 s at most; later answers take as long as the
     * library's call. (select, not SO_RCVTIMEO: with a receive timeout set, once, every
     * recv under Wine 8 costs about ten times as much.) */
    FD_ZERO(&rd);
    FD_SET(g_sock, &rd);
    if (send_all(hello, sizeof hello) || select(0, &rd, NULL, NULL, &tv) != 1 || recv_answer()) {
        /* a forwarding port accepts and then closes when nothing listens behind it */
        drop_link(LINK_IDLE);
        return -1;
    }
    if (g_rsp.status != 0) {
        drop_link(LINK_IDLE);
        *refused = 1;
        return -1;
    }
    g_link = LINK_UP;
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

/* Called with the turn held. STATUS_NOERROR when the link is up. */
static long ensure_link(void)
{
    char token[TB_TOKEN_LEN];
    int refused = 0;
    WSADATA wd;

    if (g_link == LINK_UP)
        return 0;
    if (g_link == LINK_LOST)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    if (!g_wsa_up) {
        if (WSAStartup(MAKEWORD(2, 2), &wd) != 0)
            return own_failure(ERR_DEVICE_NOT_CONNECTED, T_UNREACHABLE);
        g_wsa_up = 1;
    }
    load_settings();
    if (!g_cfg.found)
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_NO_KEY);
    /* The token travels in clear: only over the loopback (a forwarded port is on it too). */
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

/* One request whose body the caller has put at g_out + sizeof(tb_req). With the turn held.
 * The answer's head is in g_rsp, its body at answer(). */
static long transact(uint32_t op, const uint32_t a[6], uint32_t body)
{
    long st = ensure_link();
    if (st != 0)
        return st;
    tb_req *q = (tb_req *)g_out;
    q->size = (uint32_t)sizeof *q + body;
    q->op = op;
    memcpy(q->a, a, sizeof q->a);
    if (send_all(g_out, q->size) || recv_answer()) {
        drop_link(LINK_LOST);
        return own_failure(ERR_DEVICE_NOT_CONNECTED, T_LOST);
    }
    if (g_rsp.status != 0 || op == TB_OPEN)
        g_own_last = 0;  /* the helper's text is now the latest */
    return g_rsp.status;
}

static unsigned char *body_out(void) { return g_out + sizeof(tb_req); }
static const unsigned char *answer(void) { return g_in + sizeof(tb_rsp); }
static uint32_t answer_len(void) { return g_rsp.size - (uint32_t)sizeof(tb_rsp); }

static unsigned char *put_msg(unsigned char *p, const PASSTHRU_MSG *m)
{
    uint32_t n = m->DataSize > TB_MSG_DATA ? TB_MSG_DATA : m->DataSize;
    memcpy(p, m, TB_MSG_HEAD);
    memcpy(p + TB_MSG_HEAD, m->Data, n);
    return p + TB_MSG_HEAD + n;
}

/* 0, or -1 when the answer is short or malformed */
static int get_msg(const unsigned char **p, const unsigned char *end, PASSTHRU_MSG *m)
{
    PASSTHRU_MSG head;
    if (end - *p < (ptrdiff_t)TB_MSG_HEAD)
        return -1;
    memcpy(&head, *p, TB_MSG_HEAD);
    if (head.DataSize > TB_MSG_DATA || end - *p < (ptrdiff_t)(TB_MSG_HEAD + head.DataSize))
        return -1;
    memcpy(m, *p, TB_MSG_HEAD + head.DataSize);
    *p += TB_MSG_HEAD + head.DataSize;
    return 0;
}

/* ---- the fourteen functions ----------------------------------------------------------- */

long API PassThruOpen(void *pName, unsigned long *pDeviceID)
{
    uint32_t a[6] = {0};
    const char *name = pName;
    long st;

    lock();
    if (g_link == LINK_LOST)
        drop_link(LINK_IDLE);  /* a fresh start, perhaps of a fresh helper */
    load_settings();
    /* no name, or the device's registered name: the interface the registry gives */
    if (!name || !name[0] || (g_cfg.name[0] && strcmp(name, g_cfg.name) == 0))
        name = g_cfg.iface[0] ? g_cfg.iface : NULL;
    if (!name)
        a[TB_NULLS] |= TB_NULL(0);
    if (!pDeviceID)
        a[TB_NULLS] |= TB_NULL(1);
    size_t n = name ? strlen(name) + 1 : 0;
    if (n > 1024)
        n = 1024;
    memcpy(body_out(), name ? name : "", n);
    body_out()[n ? n - 1 : 0] = 0;
    st = transact(TB_OPEN, a, (uint32_t)n);
    if (st == 0 && pDeviceID)
        *pDeviceID = g_rsp.r[0];
    unlock();
    return st;
}

static long simple(uint32_t op, uint32_t a0, uint32_t a1)
{
    uint32_t a[6] = {a0, a1};
    lock();
    long st = transact(op, a, 0);
    unlock();
    return st;
}

long API PassThruClose(unsigned long DeviceID)
{
    return simple(TB_CLOSE, DeviceID, 0);
}

long API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                         unsigned long BaudRate, unsigned long *pChannelID)
{
    uint32_t a[6] = {DeviceID, ProtocolID, Flags, BaudRate};
    if (!pChannelID)
        a[TB_NULLS] |= TB_NULL(0);
    lock();
    long st = transact(TB_CONNECT, a, 0);
    if (st == 0 && pChannelID)
        *pChannelID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruDisconnect(unsigned long ChannelID)
{
    return simple(TB_DISCONNECT, ChannelID, 0);
}

struct read_call {
    uint32_t channel;
    PASSTHRU_MSG *msgs;
};

/* One slice of a read, with the turn held only for it. */
static int32_t read_slice(void *ctx, uint32_t index, uint32_t *n, uint32_t timeout)
{
    struct read_call *rc = ctx;
    uint32_t a[6] = {rc->channel, *n, timeout};
    lock();
    long st = transact(TB_READ, a, 0);
    *n = TB_NOT_COUNTED;
    if (g_link == LINK_UP && (g_rsp.r[1] & TB_COUNT_SET)) {
        const unsigned char *p = answer(), *end = p + answer_len();
        uint32_t k;
        for (k = 0; k < g_rsp.r[0] && k < TB_BATCH; k++)
            if (get_msg(&p, end, &rc->msgs[index + k]) != 0)
                break;
        *n = k;
    }
    unlock();
    return (int32_t)st;
}

static uint32_t dll_slice(void *ctx)
{
    (void)ctx;
    return TB_SLICE_MS;
}

static uint64_t dll_now(void)
{
    return GetTickCount64();
}

long API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                          unsigned long Timeout)
{
    if (!pMsg || !pNumMsgs) {  /* the library names the fault */
        uint32_t a[6] = {ChannelID, 0, Timeout};
        a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pNumMsgs ? 0 : TB_NULL(1));
        lock();
        long st = transact(TB_READ, a, 0);
        unlock();
        return st;
    }
    struct read_call rc = {ChannelID, pMsg};
    tb_reader r = {&rc, read_slice, dll_slice, dll_now, TB_BATCH};
    uint32_t got;
    int32_t st = tb_sliced_read(&r, *pNumMsgs, Timeout, &got);
    if (got != TB_NOT_COUNTED)
        *pNumMsgs = got;
    return st;
}

long API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                           unsigned long Timeout)
{
    uint32_t a[6] = {ChannelID, 0, Timeout};
    uint32_t total = pNumMsgs ? *pNumMsgs : 0, done = 0;
    long st;
    if (!pMsg || !pNumMsgs) {
        a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pNumMsgs ? 0 : TB_NULL(1));
        total = 0;
    }
    /* in batches; each one whole, and other threads' calls may come between them */
    do {
        uint32_t k = total - done > TB_BATCH ? TB_BATCH : total - done, i;
        unsigned char *p = body_out();
        for (i = 0; i < k; i++)
            p = put_msg(p, &pMsg[done + i]);
        a[1] = k;
        lock();
        st = transact(TB_WRITE, a, (uint32_t)(p - body_out()));
        int counted = g_link == LINK_UP && (g_rsp.r[1] & TB_COUNT_SET);
        uint32_t sent = counted ? g_rsp.r[0] : 0;
        unlock();
        if (!counted) {
            if (done > 0 && pNumMsgs)
                *pNumMsgs = done;
            return st;
        }
        done += sent;
        if (st != 0 || sent < k)
            break;
    } while (done < total);
    if (pNumMsgs)
        *pNumMsgs = done;
    return st;
}

long API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                  unsigned long TimeInterval)
{
    uint32_t a[6] = {ChannelID, TimeInterval};
    unsigned char *p = body_out();
    a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pMsgID ? 0 : TB_NULL(1));
    if (pMsg)
        p = put_msg(p, pMsg);
    lock();
    long st = transact(TB_START_PERIODIC, a, (uint32_t)(p - body_out()));
    if (st == 0 && pMsgID)
        *pMsgID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID)
{
    return simple(TB_STOP_PERIODIC, ChannelID, MsgID);
}

long API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG *pMaskMsg,
                                PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                unsigned long *pFilterID)
{
    uint32_t a[6] = {ChannelID, FilterType};
    const PASSTHRU_MSG *m[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    unsigned char *p = body_out();
    int i;
    for (i = 0; i < 3; i++) {
        if (m[i])
            p = put_msg(p, m[i]);
        else
            a[TB_NULLS] |= TB_NULL(i);
    }
    if (!pFilterID)
        a[TB_NULLS] |= TB_NULL(3);
    lock();
    long st = transact(TB_START_FILTER, a, (uint32_t)(p - body_out()));
    if (st == 0 && pFilterID)
        *pFilterID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID)
{
    return simple(TB_STOP_FILTER, ChannelID, FilterID);
}

long API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage)
{
    (void)DeviceID, (void)PinNumber, (void)Voltage;
    lock();
    long st = own_failure(ERR_NOT_SUPPORTED, T_VOLTAGE);
    unlock();
    return st;
}

long API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                             char *pApiVersion)
{
    uint32_t a[6] = {DeviceID};
    char *out[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    int i;
    for (i = 0; i < 3; i++)
        if (!out[i])
            a[TB_NULLS] |= TB_NULL(i);
    lock();
    long st = transact(TB_READ_VERSION, a, 0);
    if (st == 0) {
        const char *p = (const char *)answer(), *end = p + answer_len();
        for (i = 0; i < 3 && p < end; i++) {
            char text[TB_TEXT];
            size_t n = strnlen(p, (size_t)(end - p));
            snprintf(text, sizeof text, "%.*s", (int)n, p);
            put_text(out[i], text);
            p += n + 1;
        }
    }
    unlock();
    return st;
}

long API PassThruGetLastError(char *pErrorDescription)
{
    uint32_t a[6] = {0};
    long st = 0;
    lock();
    if (!pErrorDescription) {
        a[TB_NULLS] = TB_NULL(0);
        st = g_link == LINK_UP ? transact(TB_LAST_ERROR, a, 0) : ERR_NULL_PARAMETER;
    } else if (g_own_last || g_link != LINK_UP) {
        put_text(pErrorDescription, g_own_text);
    } else {
        st = transact(TB_LAST_ERROR, a, 0);
        if (st == 0) {
            char text[TB_TEXT];
            uint32_t n = (uint32_t)strnlen((const char *)answer(), answer_len());
            snprintf(text, sizeof text, "%.*s", (int)n, (const char *)answer());
            put_text(pErrorDescription, text);
        } else if (g_link != LINK_UP) {  /* lost on the way: the bridge's own text */
            put_text(pErrorDescription, g_own_text);
            st = 0;
        }
    }
    unlock();
    return st;
}

long API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput)
{
    uint32_t a[6] = {ChannelID, IoctlID};
    SCONFIG_LIST *list = NULL;
    long st;

    lock();
    if (IoctlID == GET_CONFIG || IoctlID == SET_CONFIG) {
        /* Both take their list at pInput, as J2534 applications pass it; the helper hands it
         * to the library where the library reads it. */
        list = pInput;
        if (!list)
            a[TB_NULLS] |= TB_NULL(0);
        else if (!list->ConfigPtr)
            a[TB_NULLS] |= TB_NULL(1);
        else if (list->NumOfParams > MAX_CONFIG) {
            st = own_failure(ERR_EXCEEDED_LIMIT, T_LONG_LIST);
            unlock();
            return st;
        }
        a[2] = list ? list->NumOfParams : 0;
        if (list && list->ConfigPtr)
            memcpy(body_out(), list->ConfigPtr, (size_t)a[2] * sizeof(SCONFIG));
    } else {
        a[TB_NULLS] = (pInput ? 0 : TB_NULL(0)) | (pOutput ? 0 : TB_NULL(2));
    }
    uint32_t body = list && list->ConfigPtr ? a[2] * (uint32_t)sizeof(SCONFIG) : 0;
    st = transact(TB_IOCTL, a, body);
    if (g_link == LINK_UP) {
        if (IoctlID == GET_CONFIG && list && list->ConfigPtr && answer_len() == body)
            memcpy(list->ConfigPtr, answer(), body);  /* what the library wrote, failure or not */
        else if (IoctlID != GET_CONFIG && IoctlID != SET_CONFIG && pOutput && (g_rsp.r[1] & 1))
            *(unsigned long *)pOutput = g_rsp.r[0];
    }
    unlock();
    return st;
}

BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* nothing here that may load or wait: Winsock starts with the first call */
        g_module = inst;
        InitializeCriticalSection(&g_cs);
        InitializeConditionVariable(&g_turn);
        DisableThreadLibraryCalls(inst);
    }
    return TRUE;
}
