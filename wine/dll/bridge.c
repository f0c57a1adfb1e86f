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
#include "link.h"

#define API __stdcall
#define APP_TEXT 80           /* J2534 applications pass char[80] for every text */

/* The bridge's own texts, UTF-8 like the library's, delivered the same way. */
static const char T_VOLTAGE[] = "Напряжение программирования этот интерфейс CAN не подаёт.";
static const char T_LONG_LIST[] = "Список параметров длиннее, чем передаёт мост.";
static const char T_NO_MEMORY[] = "Мосту J2534 не хватило памяти.";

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


/* ---- the fourteen functions ----------------------------------------------------------- */

/* A call whose answer carries nothing but its head (and a text). */
static long plain(uint32_t op, uint32_t nulls, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                  const unsigned char *body, uint32_t len, struct answer *ans)
{
    unsigned char in[TB_TEXT];
    uint32_t a[4] = {a0, a1, a2, a3};
    int answered;
    long st = call(op, nulls, a, body, len, in, sizeof in, ans, &answered);
    if (!answered)
        ans->head.flags = 0;
    else if (ans->len != 0)
        return broken_answer();
    return st;
}

long API PassThruOpen(void *pName, unsigned long *pDeviceID)
{
    struct settings cfg;
    struct answer ans;
    const char *name = pName;
    uint32_t nulls = 0;

    link_renew(&cfg);
    /* no name, or the device's registered name: the interface the registry gives */
    if (!name || !name[0] || (cfg.name[0] && strcmp(name, cfg.name) == 0))
        name = cfg.iface[0] ? cfg.iface : NULL;
    if (!name)
        nulls |= TB_NULL_NAME;
    if (!pDeviceID)
        nulls |= TB_NULL_ID;
    char body[TB_NAME] = "";
    size_t n = name ? strnlen(name, TB_NAME - 1) + 1 : 0;
    if (n) {
        memcpy(body, name, n - 1);
        body[n - 1] = 0;
    }
    long st = plain(TB_OPEN, nulls, 0, 0, 0, 0, (const unsigned char *)body, (uint32_t)n, &ans);
    if (st == 0 && pDeviceID)
        *pDeviceID = ans.head.r0;
    return st;
}

long API PassThruClose(unsigned long DeviceID)
{
    struct answer ans;
    return plain(TB_CLOSE, 0, DeviceID, 0, 0, 0, NULL, 0, &ans);
}

long API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                         unsigned long BaudRate, unsigned long *pChannelID)
{
    struct answer ans;
    long st = plain(TB_CONNECT, pChannelID ? 0 : TB_NULL_ID, DeviceID, ProtocolID, Flags, BaudRate, NULL, 0, &ans);
    if (st == 0 && pChannelID)
        *pChannelID = ans.head.r0;
    return st;
}

long API PassThruDisconnect(unsigned long ChannelID)
{
    struct answer ans;
    return plain(TB_DISCONNECT, 0, ChannelID, 0, 0, 0, NULL, 0, &ans);
}

static uint32_t nulls_of(const void *msgs, const void *count)
{
    return (msgs ? 0 : TB_NULL_MSGS) | (count ? 0 : TB_NULL_COUNT);
}

/* The whole Timeout goes to the helper, which takes from its receive queue; more than a
 * batch is read in batches within the one deadline. */
long API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                          unsigned long Timeout)
{
    struct answer ans;
    if (!pMsg || !pNumMsgs)  /* the library names the fault */
        return plain(TB_READ, nulls_of(pMsg, pNumMsgs), ChannelID, 0, Timeout, 0, NULL, 0, &ans);
    unsigned char *in = thread_buffer();
    if (!in)
        return own_failure(ERR_FAILED, T_NO_MEMORY);
    uint32_t want = *pNumMsgs ? *pNumMsgs : 1, got = 0;
    ULONGLONG deadline = GetTickCount64() + Timeout;
    long st;
    for (;;) {
        uint32_t n = want - got > TB_BATCH ? TB_BATCH : want - got, a[4] = {ChannelID, n, 0, 0};
        ULONGLONG now = GetTickCount64();
        int answered;
        a[2] = got == 0 ? Timeout : now < deadline ? (uint32_t)(deadline - now) : 0;
        st = call(TB_READ, 0, a, NULL, 0, in, TB_TEXT + n * TB_MSG_MAX, &ans, &answered);
        if (!answered || !(ans.head.flags & TB_COUNT_SET)) {
            if (!answered || got > 0)
                *pNumMsgs = got;  /* nothing more came, and a lost link gave nothing */
            if (answered && ans.len != 0)
                return broken_answer();
            return got > 0 && answered ? 0 : st;
        }
        /* never more records than asked, each whole, nothing after them */
        if (ans.head.r0 > n || tb_get_msgs(ans.body, ans.body + ans.len, pMsg + got, ans.head.r0) != 0) {
            *pNumMsgs = got;
            return broken_answer();
        }
        got += ans.head.r0;
        if (st != 0 || ans.head.r0 < n || got >= want)
            break;
    }
    *pNumMsgs = got;
    if (st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY)
        return got > 0 ? 0 : st;
    return st;
}

long API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                           unsigned long Timeout)
{
    struct answer ans;
    if (!pMsg || !pNumMsgs)
        return plain(TB_WRITE, nulls_of(pMsg, pNumMsgs), ChannelID, 0, Timeout, 0, NULL, 0, &ans);
    unsigned char *out = thread_buffer();
    if (!out)
        return own_failure(ERR_FAILED, T_NO_MEMORY);
    uint32_t total = *pNumMsgs, done = 0;
    ULONGLONG deadline = GetTickCount64() + Timeout;
    long st;
    /* in batches within the one Timeout; other threads' calls go on beside them */
    do {
        uint32_t k = total - done > TB_BATCH ? TB_BATCH : total - done, i;
        unsigned char *p = out;
        for (i = 0; i < k; i++)
            p = tb_put_msg(p, &pMsg[done + i]);
        ULONGLONG now = GetTickCount64();
        uint32_t left = now < deadline ? (uint32_t)(deadline - now) : 0;
        if (Timeout && !left)
            left = 1;  /* Timeout 0 means "do not wait", not the end of a wait */
        st = plain(TB_WRITE, 0, ChannelID, k, done ? left : Timeout, 0, out, (uint32_t)(p - out), &ans);
        if (!(ans.head.flags & TB_COUNT_SET)) {
            if (st == ERR_DEVICE_NOT_CONNECTED || done > 0)
                *pNumMsgs = done;  /* a lost link sent nothing more */
            return st;
        }
        if (ans.head.r0 > k)
            return *pNumMsgs = done, broken_answer();
        done += ans.head.r0;
        if (st != 0 || ans.head.r0 < k)
            break;
    } while (done < total);
    *pNumMsgs = done;
    return st;
}

long API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                  unsigned long TimeInterval)
{
    struct answer ans;
    unsigned char body[TB_MSG_MAX], *p = body;
    uint32_t nulls = (pMsg ? 0 : TB_NULL_MSGS) | (pMsgID ? 0 : TB_NULL_ID);
    if (pMsg)
        p = tb_put_msg(p, pMsg);
    long st = plain(TB_START_PERIODIC, nulls, ChannelID, TimeInterval, 0, 0, p > body ? body : NULL,
                    (uint32_t)(p - body), &ans);
    if (st == 0 && pMsgID)
        *pMsgID = ans.head.r0;
    return st;
}

long API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID)
{
    struct answer ans;
    return plain(TB_STOP_PERIODIC, 0, ChannelID, MsgID, 0, 0, NULL, 0, &ans);
}

long API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG *pMaskMsg,
                                PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                unsigned long *pFilterID)
{
    static const uint32_t bit[3] = {TB_NULL_MASK, TB_NULL_PATTERN, TB_NULL_FLOW};
    const PASSTHRU_MSG *m[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    unsigned char body[3 * TB_MSG_MAX], *p = body;
    struct answer ans;
    uint32_t nulls = pFilterID ? 0 : TB_NULL_ID;
    int i;
    for (i = 0; i < 3; i++) {
        if (m[i])
            p = tb_put_msg(p, m[i]);
        else
            nulls |= bit[i];
    }
    long st = plain(TB_START_FILTER, nulls, ChannelID, FilterType, 0, 0, p > body ? body : NULL,
                    (uint32_t)(p - body), &ans);
    if (st == 0 && pFilterID)
        *pFilterID = ans.head.r0;
    return st;
}

long API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID)
{
    struct answer ans;
    return plain(TB_STOP_FILTER, 0, ChannelID, FilterID, 0, 0, NULL, 0, &ans);
}

long API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage)
{
    (void)DeviceID, (void)PinNumber, (void)Voltage;
    return own_failure(ERR_NOT_SUPPORTED, T_VOLTAGE);
}

long API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                             char *pApiVersion)
{
    static const uint32_t bit[3] = {TB_NULL_FIRMWARE, TB_NULL_DLL, TB_NULL_API};
    char *out[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    unsigned char in[TB_TEXT + 3 * TB_VERSION_TEXT];
    uint32_t nulls = 0, a[4] = {DeviceID, 0, 0, 0};
    struct answer ans;
    int i, answered;
    for (i = 0; i < 3; i++)
        if (!out[i])
            nulls |= bit[i];
    long st = call(TB_READ_VERSION, nulls, a, NULL, 0, in, sizeof in, &ans, &answered);
    if (!answered)
        return st;
    if (st != 0)
        return ans.len ? broken_answer() : st;
    /* three texts, each ended within its 80 bytes, and nothing after them */
    const char *t[3], *p = (const char *)ans.body, *end = p + ans.len;
    for (i = 0; i < 3; i++) {
        size_t n = strnlen(p, (size_t)(end - p));
        if (p + n == end || n >= TB_VERSION_TEXT)
            return broken_answer();
        t[i] = p;
        p += n + 1;
    }
    if (p != end)
        return broken_answer();
    for (i = 0; i < 3; i++)
        if (out[i])  /* a helper that says yes to NULL is not believed there */
            put_text(out[i], t[i]);
    return st;
}

long API PassThruGetLastError(char *pErrorDescription)
{
    if (!pErrorDescription)
        return ERR_NULL_PARAMETER;  /* as the library answers it */
    put_text(pErrorDescription, last_text());
    return 0;
}

long API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput)
{
    uint32_t a[4] = {ChannelID, IoctlID, 0, 0}, nulls = 0, body = 0;
    struct answer ans;
    int answered;
    long st;

    if (IoctlID == GET_CONFIG || IoctlID == SET_CONFIG) {
        /* Both take their list at pInput, as J2534 applications pass it; the helper hands it
         * to the library where the library reads it. */
        SCONFIG_LIST *list = pInput;
        if (!list)
            nulls |= TB_NULL_INPUT;
        else if (!list->ConfigPtr)
            nulls |= TB_NULL_LIST;
        else if (list->NumOfParams > TB_MAX_CONFIG)
            return own_failure(ERR_EXCEEDED_LIMIT, T_LONG_LIST);
        a[2] = list ? list->NumOfParams : 0;
        if (!nulls)
            body = a[2] * (uint32_t)sizeof(SCONFIG);
        unsigned char *buf = thread_buffer();
        if (!buf)
            return own_failure(ERR_FAILED, T_NO_MEMORY);
        /* the request's entries from the caller's list; the answer's into the same buffer */
        st = call(TB_IOCTL, nulls, a, (const unsigned char *)(body ? list->ConfigPtr : NULL), body, buf,
                  TB_TEXT + (IoctlID == GET_CONFIG ? body : 0), &ans, &answered);
        if (!answered)
            return st;
        if (ans.len != 0) {
            if (IoctlID != GET_CONFIG || ans.len != body)
                return broken_answer();
            memcpy(list->ConfigPtr, ans.body, body);  /* what the library wrote, failure or not */
        }
        return st;
    }
    nulls = (pInput ? 0 : TB_NULL_INPUT) | (pOutput ? 0 : TB_NULL_OUTPUT);
    st = plain(TB_IOCTL, nulls, ChannelID, IoctlID, 0, 0, NULL, 0, &ans);
    if ((ans.head.flags & TB_VALUE_SET) && st == 0) {
        if (!pOutput)
            return broken_answer();  /* a value for no place to put it */
        *(unsigned long *)pOutput = ans.head.r0;
    }
    return st;
}

BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* nothing here that may load or wait: Winsock starts with the first call */
        g_module = inst;
        link_attach();
    } else if (reason == DLL_THREAD_DETACH) {
        link_thread_ends();
    }
    return TRUE;
}
