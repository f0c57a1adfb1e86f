/*
 * The DLL's link to talvo-wine-helper: its settings in the registry, the connection on the
 * loopback, starting a helper that does not run, and one request with its answer.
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

HMODULE g_module;
enum link_state g_link = LINK_IDLE;
const char *g_own_text = "";
int g_own_last;
int g_utf8;
unsigned char g_out[BUF_SIZE];
unsigned char g_in[BUF_SIZE];
tb_rsp g_rsp;

static SOCKET g_sock = INVALID_SOCKET;
static int g_wsa_up;

struct settings g_cfg;

long own_failure(long code, const char *text)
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
void load_settings(void)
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

void drop_link(enum link_state next)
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

/* 0 linked; else -1, with *refused set when a peer answered that does not know the token
 * (or refused ours): that is final, where a silent or closed one may be starting. */
static long try_link(const char *token, int *refused)
{
    struct sockaddr_in sa;
    int one = 1, r;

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
    /* a forwarding port accepts and then closes when nothing listens behind it: HELLO_LOST */
    r = hello_client(g_sock, token);
    if (r != 0) {
        drop_link(LINK_IDLE);
        *refused = r == HELLO_REFUSED;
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
    char token[TP_TOKEN_HEX];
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

/* One request whose body the caller has put at g_out + sizeof(tb_req). With the turn held.
 * The answer's head is in g_rsp, its body at answer(). */
long transact(uint32_t op, const uint32_t a[6], uint32_t body)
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
